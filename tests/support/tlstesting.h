// Test helpers for TLS: certificates made once per test program with the openssl command, and
// their installation as the device's certificate pairs under a test root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "daemon/runtimeglue.h"
#include "params/param.h"
#include "params/table.h"

namespace tlstest {

// Key and certificate files made with the openssl command.
struct CertFiles {
  std::string key;
  std::string certificate;
};

// Runs a shell command; its exit status.
inline int shell(const std::string& command) {
  const int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a shell command; its standard output, and its exit status in *status when asked for.
inline std::string commandOutput(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  const int code = pclose(pipe);
  if (status) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return out;
}

// The directory of the certificates made by this program; removed when the program ends.
struct CertDir {
  CertDir() {
    std::string pattern = testing::TempDir() + "kvd-certs-XXXXXX";
    path = mkdtemp(pattern.data());
  }
  ~CertDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// A self-signed RSA certificate with the common name, made once per program and name.
inline CertFiles makeCertificate(const std::string& commonName) {
  static const CertDir certs;
  const std::string& dir = certs.path;
  const CertFiles files{dir + "/" + commonName + ".key", dir + "/" + commonName + ".pem"};
  if (!std::filesystem::exists(files.certificate)) {
    const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 3 -subj /CN=" +
                                commonName + " -keyout " + files.key + " -out " +
                                files.certificate + " 2>/dev/null";
    EXPECT_EQ(shell(command), 0) << command;
  }
  return files;
}

// The files of certificate pair 0 to 2 under a root.
inline std::string pairKeyPath(const std::string& root, int pair) {
  static const char* const names[] = {"cert_pkey.pem", "cert_fpkey.pem", "cert_rpriv.pem"};
  return root + "/flash/" + names[pair];
}
inline std::string pairCertPath(const std::string& root, int pair) {
  static const char* const names[] = {"cert_srv.pem", "cert_fsrv.pem", "cert_rcert.pem"};
  return root + "/flash/" + names[pair];
}

// Installs pair n under the root: the certificate of commonName with its own key, or with the
// key of keyOf when that is given (a key that does not match).
inline void installPair(const std::string& root, int pair, const std::string& commonName,
                        const std::string& keyOf = "") {
  namespace fs = std::filesystem;
  const CertFiles files = makeCertificate(commonName);
  const std::string key = keyOf.empty() ? files.key : makeCertificate(keyOf).key;
  fs::create_directories(root + "/flash");
  fs::copy_file(key, pairKeyPath(root, pair), fs::copy_options::overwrite_existing);
  fs::copy_file(files.certificate, pairCertPath(root, pair), fs::copy_options::overwrite_existing);
}

// Removes pair n under the root.
inline void removePair(const std::string& root, int pair) {
  std::filesystem::remove(pairKeyPath(root, pair));
  std::filesystem::remove(pairCertPath(root, pair));
}

// Sets the TLS parameters of the process-wide table (security also outside its limits).
inline void setTlsParams(const char* sslmethod, int security) {
  installRuntimeGlue();  // new contexts read them through the daemon's glue
  EXPECT_GT(paramTable().findAny("sslmethod")->setFromString(sslmethod, -1), 0) << sslmethod;
  paramTable().findAny("security")->setValue(security);
}

}  // namespace tlstest
