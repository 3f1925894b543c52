// hostapd as the wired IEEE 802.1X authenticator of a test: driver "wired" on peer0 in the peer
// namespace of a test bed, with its own EAP server (users for MD5, PEAP with MSCHAPV2, TTLS with
// PAP and TLS), a test CA and its server certificate, and every file (configuration, users,
// certificates, control socket, log) under <root>/hostapd. The bed ends it.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testbed.h"

namespace testbed {

// The users the EAP server knows (identity, password).
inline constexpr const char* kMd5User = "md5user";
inline constexpr const char* kMd5Password = "md5pass";
inline constexpr const char* kPeapUser = "peapuser";
inline constexpr const char* kPeapPassword = "peappass";
inline constexpr const char* kTtlsUser = "ttlsuser";
inline constexpr const char* kTtlsPassword = "ttlspass";

// The files of the test CA and of the certificates it issued.
struct EapCertificates {
  std::string caCertificate, caKey;
  std::string serverCertificate, serverKey;
  std::string clientCertificate, clientKey;  // CN = the client name given
};

struct HostapdPeer {
  pid_t pid = -1;
  std::string dir;      // <root>/hostapd
  std::string ctrlDir;  // its control sockets
  std::string log;
  EapCertificates certificates;
};

namespace hostapd_detail {

inline int shell(const std::string& command) {
  const int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A key and a certificate for the common name, issued by the CA of dir; true when made.
inline bool issue(const std::string& dir, const std::string& name, const std::string& commonName) {
  const std::string base = dir + "/" + name;
  return shell("openssl req -newkey rsa:2048 -nodes -subj '/CN=" + commonName + "' -keyout " +
               base + ".key -out " + base + ".csr 2>/dev/null") == 0 &&
         shell("openssl x509 -req -days 3 -in " + base + ".csr -CA " + dir + "/ca.pem -CAkey " +
               dir + "/ca.key -CAcreateserial -out " + base + ".pem 2>/dev/null") == 0;
}

}  // namespace hostapd_detail

// Makes a CA, a server certificate ("radius.test") and a client certificate with the common name
// in dir; false when openssl failed.
inline bool makeEapCertificates(const std::string& dir, const std::string& clientName,
                                EapCertificates& out) {
  std::filesystem::create_directories(dir);
  if (hostapd_detail::shell("openssl req -x509 -newkey rsa:2048 -nodes -days 3 "
                            "-subj /CN=kvd-test-ca -keyout " +
                            dir + "/ca.key -out " + dir + "/ca.pem 2>/dev/null") != 0 ||
      !hostapd_detail::issue(dir, "server", "radius.test") ||
      !hostapd_detail::issue(dir, "client", clientName))
    return false;
  out = {dir + "/ca.pem",     dir + "/ca.key",     dir + "/server.pem",
         dir + "/server.key", dir + "/client.pem", dir + "/client.key"};
  return true;
}

// Starts hostapd on peer0 of the bed's peer namespace; the EAP-TLS user is clientName, the
// common name of the client certificate it issues. Ready (pid > 0) once its control socket is
// there, within 10 s; pid -1 otherwise (what was started is ended by the bed).
inline HostapdPeer startHostapdPeer(Testbed& bed, const std::string& clientName) {
  HostapdPeer peer;
  peer.dir = bed.path("/hostapd");
  peer.ctrlDir = peer.dir + "/ctrl";
  peer.log = peer.dir + "/hostapd.log";
  if (!makeEapCertificates(peer.dir + "/certs", clientName, peer.certificates)) return peer;
  std::ofstream(peer.dir + "/users", std::ios::trunc)
      << "\"" << kMd5User << "\" MD5 \"" << kMd5Password << "\"\n"
      << "\"" << kPeapUser << "\" PEAP\n"
      << "\"" << kTtlsUser << "\" TTLS\n"
      << "\"" << clientName << "\" TLS\n"
      << "\"" << kPeapUser << "\" MSCHAPV2 \"" << kPeapPassword << "\" [2]\n"
      << "\"" << kTtlsUser << "\" TTLS-PAP \"" << kTtlsPassword << "\" [2]\n";
  const EapCertificates& c = peer.certificates;
  std::ofstream(peer.dir + "/hostapd.conf", std::ios::trunc)
      << "interface=peer0\n"
      << "driver=wired\n"
      << "ctrl_interface=" << peer.ctrlDir << "\n"
      << "ieee8021x=1\n"
      << "eapol_version=2\n"
      << "use_pae_group_addr=1\n"
      << "eap_server=1\n"
      << "eap_user_file=" << peer.dir << "/users\n"
      << "ca_cert=" << c.caCertificate << "\n"
      << "server_cert=" << c.serverCertificate << "\n"
      << "private_key=" << c.serverKey << "\n"
      << "logger_stdout=-1\n"
      << "logger_stdout_level=1\n";
  const pid_t pid = bed.spawn("peer", "exec hostapd -d " + peer.dir + "/hostapd.conf", peer.log);
  if (pid < 0) return peer;
  if (eventually([&] { return std::filesystem::exists(peer.ctrlDir + "/peer0"); }, 10000))
    peer.pid = pid;
  return peer;
}

// Installs the client's files for EAP under a daemon root: the CA as /flash/cert_root.pem, the
// client certificate as /flash/cert_fsrv.pem (certificate 4) and its key as /flash/cert_fpkey.pem
// (key 1), the pair EAP-TLS presents.
inline void installEapClientFiles(const HostapdPeer& peer, const std::string& root) {
  namespace fs = std::filesystem;
  const auto replace = fs::copy_options::overwrite_existing;
  fs::create_directories(root + "/flash");
  fs::copy_file(peer.certificates.caCertificate, root + "/flash/cert_root.pem", replace);
  fs::copy_file(peer.certificates.clientCertificate, root + "/flash/cert_fsrv.pem", replace);
  fs::copy_file(peer.certificates.clientKey, root + "/flash/cert_fpkey.pem", replace);
}

// What hostapd_cli all_sta tells of the stations ("" when it cannot be asked).
inline std::string hostapdStations(Testbed& bed, const HostapdPeer& peer) {
  std::string out;
  bed.run("peer", "hostapd_cli -p " + peer.ctrlDir + " -i peer0 all_sta", &out);
  return out;
}

}  // namespace testbed
