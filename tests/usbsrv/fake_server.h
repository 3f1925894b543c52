// A tiny stand-in for the USB server in tests: a loopback listener whose thread accepts one
// connection (plain or TLS) and runs a script against it, plus a throwaway certificate.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hexbytes.h"
#include "usbsrv/wire.h"

namespace fake {

using hexbytes::Bytes;
using hexbytes::hex;
using hexbytes::toHex;

// A self-signed certificate and key for "localhost" and 127.0.0.1, written as PEM files into a
// temporary directory that the destructor removes.
class Certificate {
 public:
  Certificate() {
    char dirTemplate[] = "/tmp/kvd-usbcert-XXXXXX";
    dir_ = mkdtemp(dirTemplate);
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 3600);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert_, cert_, nullptr, nullptr, 0);
    for (const auto& [nid, value] :
         {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
          std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert_, key_, EVP_sha256());
    certFile_ = dir_ + "/cert.pem";
    FILE* f = fopen(certFile_.c_str(), "w");
    PEM_write_X509(f, cert_);
    fclose(f);
  }
  ~Certificate() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
    unlink(certFile_.c_str());
    rmdir(dir_.c_str());
  }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* cert() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  const std::string& file() const { return certFile_; }

 private:
  std::string dir_;
  std::string certFile_;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
};

// The server's end of one connection.
class Peer {
 public:
  Peer(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // Reads exactly n bytes within 5 s; false on close, failure or time-out.
  bool read(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (!ssl_ || SSL_pending(ssl_) == 0) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
      }
      const int r = ssl_ ? SSL_read(ssl_, out + done, static_cast<int>(n - done))
                         : static_cast<int>(recv(fd_, out + done, n - done, 0));
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  // Reads n bytes and returns them (empty on failure).
  Bytes read(size_t n) {
    Bytes out(n);
    if (!read(out.data(), n)) out.clear();
    return out;
  }
  // Reads a request header and its payload of payloadLength bytes.
  Bytes readRequest(size_t payloadLength) { return read(usbwire::kRequestHeaderSize + payloadLength); }
  // Writes all bytes.
  bool write(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const int r = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                         : static_cast<int>(send(fd_, bytes.data() + done, bytes.size() - done,
                                                 MSG_NOSIGNAL));
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }
  // Writes a reply header and its data.
  bool reply(const usbwire::ReplyHeader& header, const Bytes& data = {}) {
    Bytes bytes(usbwire::kReplyHeaderSize);
    usbwire::encodeReplyHeader(header, bytes.data());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return write(bytes);
  }
  // Writes a notice.
  bool notice(uint32_t command, uint8_t index, uint8_t port) {
    Bytes bytes(usbwire::kNoticeSize);
    usbwire::encodeNotice({command, {index, port}}, bytes.data());
    return write(bytes);
  }
  // Waits until the client closes the connection (or 5 s pass).
  void waitForClose() {
    uint8_t b;
    while (read(&b, 1)) {
    }
  }

 private:
  int fd_;
  SSL* ssl_;
};

// A listener on a loopback address whose thread serves one connection with the script.
class Server {
 public:
  Server(std::function<void(Peer&)> script, const Certificate* tls = nullptr, bool ipv6 = false)
      : script_(std::move(script)) {
    listener_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      length = sizeof *a6;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a4;
    }
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          listen(listener_, 4) == 0 &&
          getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, tls->cert());
      SSL_CTX_use_PrivateKey(ctx_, tls->key());
    }
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
    SSL_CTX_free(ctx_);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Waits for the script to end.
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        close(fd);
        return;
      }
    }
    Peer peer(fd, ssl);
    script_(peer);
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    close(fd);
  }

  std::function<void(Peer&)> script_;
  int listener_ = -1;
  int port_ = 0;
  bool ok_ = false;
  SSL_CTX* ctx_ = nullptr;
  std::thread thread_;
};

}  // namespace fake
