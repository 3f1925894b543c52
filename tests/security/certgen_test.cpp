// Key, certificate and request generation, checked with the openssl command: the self-signed
// certificate verifies against itself, carries the device serial and its extensions only with a
// san; the request verifies and keeps its subject order; refused sizes and failures mid-way
// keep the old pair byte for byte; a running 4096-bit generation does not hold up handshakes.
#include "security/certgen.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

#include "params/product.h"
#include "platform/failpoint.h"
#include "runtime/streamconnection.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"
#include "tests/support/tlstesting.h"

namespace {

using kvdtest::readFile;

// Runs a shell command; its exit status, with its standard output in *out.
int run(const std::string& command, std::string* out = nullptr) {
  int status = -1;
  std::string text = tlstest::commandOutput(command, &status);
  if (out) *out = std::move(text);
  return status;
}

// Attributes given as index and text.
CertInfo inputs(std::initializer_list<std::pair<int, const char*>> attributes, int bits = 2048) {
  CertInfo info;
  for (const auto& [index, text] : attributes) info.setAttribute(index, text, -1, 0, "", false);
  info.keyBits = bits;
  return info;
}

// A complete set of inputs: two DC parts, a san of two names and an address, end in 2051.
CertInfo fullInputs(int bits = 2048) {
  return inputs({{kAttrCtry, "DE"},
                 {kAttrSn, "Bayern"},
                 {kAttrLn, "Harlund"},
                 {kAttrOn, "Example Org"},
                 {kAttrOu, "Lab"},
                 {kAttrCn, "dev.example.com"},
                 {kAttrDc, "example/com"},
                 {kAttrSan, "DNS:dev.example.com, DNS:alt.example.com, IP:192.0.2.7"},
                 {kAttrMail, "admin@example.com"},
                 {kAttrSyear, "2024"},
                 {kAttrSmon, "3"},
                 {kAttrSday, "1"},
                 {kAttrEyear, "2051"},
                 {kAttrEmon, "6"},
                 {kAttrEday, "1"}},
                bits);
}

// Only the required fields, from 2024-01-<startDay> to 2024-01-<endDay>.
CertInfo minimalInputs(const char* startDay, const char* endDay) {
  return inputs({{kAttrCtry, "DE"}, {kAttrLn, "Harlund"}, {kAttrOn, "Org"}, {kAttrCn, "plain"},
                 {kAttrSyear, "2024"}, {kAttrSmon, "1"}, {kAttrSday, startDay},
                 {kAttrEyear, "2024"}, {kAttrEmon, "1"}, {kAttrEday, endDay}});
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A test root with the demo model's identity (project 150, made 2023-08, serial 1008) and the
// process umask the daemon runs with.
class CertGenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.useModel("dyr-6004");
    oldMask_ = umask(077);
    certGenerationState = kCertNone;
  }
  void TearDown() override {
    platform::disarmFailPoints();
    EXPECT_TRUE(waitForNoTasks(60000));
    umask(oldMask_);
  }

  std::string flash(const char* name) const { return root_("/flash/") + name; }
  std::string x509(const std::string& options) const {
    std::string out;
    EXPECT_EQ(run("openssl x509 -noout -in " + flash("cert_srv.pem") + " " + options, &out), 0);
    return out;
  }
  // The key belongs to the certificate or request (openssl command "x509" or "req"); keys are
  // 0600 and the others 0644 under the daemon's umask 077.
  void expectPair(const char* key, const char* command, const char* file) const {
    std::string keyModulus, fileModulus;
    EXPECT_EQ(run("openssl rsa -noout -modulus -in " + flash(key), &keyModulus), 0);
    EXPECT_EQ(run(std::string("openssl ") + command + " -noout -modulus -in " + flash(file),
                  &fileModulus),
              0);
    EXPECT_EQ(keyModulus, fileModulus);
    EXPECT_EQ(modeOf(flash(key)), 0600u);
    EXPECT_EQ(modeOf(flash(file)), 0644u);
  }
  // Nothing but the table's files: no temporary or backup file left behind.
  void expectNoLeftovers() const {
    for (const auto& entry : std::filesystem::directory_iterator(root_("/flash")))
      EXPECT_EQ(entry.path().string().find(".pem."), std::string::npos) << entry.path();
  }

  kvdtest::TempRoot root_;
  mode_t oldMask_ = 0;
};

TEST(CertGenDates, ValidDate) {
  const struct {
    int year, month, day;
    bool valid;
  } cases[] = {
      {2024, 2, 29, true},  {2023, 2, 29, false}, {2100, 2, 29, false}, {2000, 2, 29, true},
      {2024, 4, 30, true},  {2024, 4, 31, false}, {2024, 12, 31, true}, {2024, 13, 1, false},
      {2024, 0, 1, false},  {2024, 1, 0, false},  {1999, 12, 31, false}, {9999, 12, 31, true},
      {10000, 1, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validDate(c.year, c.month, c.day), c.valid)
        << c.year << "-" << c.month << "-" << c.day;
}

TEST(CertGenDates, CheckCertRequest) {
  const auto with = [](int index, const char* text, int bits = 2048) {
    CertInfo info = fullInputs(bits);
    CertInfo changed;
    for (int i = 0; i < kCertAttributes; ++i)
      changed.setAttribute(i, i == index ? text : info.attribute(i), -1, 0, "", false);
    return changed;
  };
  const struct {
    const char* what;
    CertInfo info;
    int mode;
    int accepted;
  } cases[] = {
      {"complete", fullInputs(), 3, 1},
      {"no locality", with(kAttrLn, ""), 3, 0},
      {"no locality, request", with(kAttrLn, ""), 6, 0},
      {"no common name", with(kAttrCn, ""), 6, 0},
      {"no country", with(kAttrCtry, ""), 3, 0},
      {"no organisation", with(kAttrOn, ""), 3, 0},
      {"no unit, state or mail", minimalInputs("1", "1"), 3, 1},
      {"end before start", with(kAttrEyear, "2023"), 3, 0},
      {"end a day before start", minimalInputs("2", "1"), 3, 0},
      {"end year 10000", with(kAttrEyear, "10000"), 3, 0},
      {"year not a number", with(kAttrSyear, "20x4"), 3, 0},
      {"year with a sign", with(kAttrSyear, "+2024"), 3, 0},
      {"no end date", with(kAttrEday, ""), 3, 0},
      {"request ignores dates", with(kAttrEyear, "garbage"), 6, 1},
      {"request ignores order", with(kAttrEyear, "1999"), 6, 1},
  };
  for (const auto& c : cases) {
    certGenerationState = kCertNone;
    EXPECT_EQ(checkCertRequest(c.info, c.mode), c.accepted) << c.what;
    EXPECT_EQ(certGenerationState.load(), c.accepted ? kCertRequested : kCertNone) << c.what;
    EXPECT_EQ(certMode.load(), c.mode) << c.what;
  }
  certGenerationState = kCertNone;
}

TEST(CertGenSerial, DecimalDigitsAsHex) {
  const struct {
    int project, year, month, serial;
    uint64_t value;
  } cases[] = {
      {12, 2024, 5, 345, 0x00122024050345ULL},
      {150, 2023, 8, 1008, 0x01502023081008ULL},
      {9999, 9999, 12, 9999, 0x99999999129999ULL},
      // From 10000 on the thousands group is no decimal digit; from 16000 on it reaches into
      // the month's group.
      {12, 2024, 5, 10000, 0x0012202405A000ULL},
      {12, 2024, 4, 16000, 0x00122024050000ULL},  // ORed into month 4: it reads 5
  };
  for (const auto& c : cases)
    EXPECT_EQ(certSerialNumber(c.project, c.year, c.month, c.serial), c.value) << c.serial;
}

TEST_F(CertGenTest, SelfSignedCertificate) {
  ASSERT_EQ(generateCertificate(fullInputs(), kCertSelf), 1);
  EXPECT_TRUE(isCertGenerated());
  const std::string cert = flash("cert_srv.pem");
  std::string out;
  EXPECT_EQ(run("openssl verify -attime 1893456000 -CAfile " + cert + " " + cert, &out), 0) << out;
  EXPECT_EQ(x509("-serial"), "serial=01502023081008\n");
  EXPECT_EQ(x509("-subject"),
            "subject=C = DE, ST = Bayern, L = Harlund, O = Example Org, OU = Lab, "
            "CN = dev.example.com, DC = example, DC = com, emailAddress = admin@example.com\n");
  EXPECT_EQ(x509("-issuer").substr(7), x509("-subject").substr(8));
  // Up to 2049 UTCTime, from 2050 GeneralizedTime: an end in 2051 is not one in 1951.
  EXPECT_EQ(x509("-startdate"), "notBefore=Mar  1 00:00:00 2024 GMT\n");
  EXPECT_EQ(x509("-enddate"), "notAfter=Jun  1 00:00:00 2051 GMT\n");
  EXPECT_EQ(run("openssl x509 -noout -checkend 0 -in " + cert + " >/dev/null"), 0);

  const std::string text = x509("-text");
  for (const char* expected :
       {"DNS:dev.example.com, DNS:alt.example.com, IP Address:192.0.2.7", "CA:FALSE",
        "TLS Web Server Authentication, TLS Web Client Authentication",
        "Digital Signature, Non Repudiation, Key Encipherment", "Public-Key: (2048 bit)",
        "Version: 3 (0x2)", "sha256WithRSAEncryption"})
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  // The authority key id is the subject key id.
  const std::string ids = x509("-ext subjectKeyIdentifier,authorityKeyIdentifier");
  const size_t skid = ids.find("Subject Key Identifier:");
  const size_t akid = ids.find("Authority Key Identifier:");
  ASSERT_NE(skid, std::string::npos);
  ASSERT_NE(akid, std::string::npos);
  const std::string skidValue = ids.substr(ids.find_first_not_of(" \n", ids.find('\n', skid)), 59);
  EXPECT_NE(ids.find(skidValue, akid), std::string::npos) << ids;

  expectPair("cert_pkey.pem", "x509", "cert_srv.pem");
  expectNoLeftovers();
}

TEST_F(CertGenTest, CertificateRequest) {
  tlstest::installPair(root_.path(), 0, "kept");
  kvdtest::writeFile(flash("cert_rcert.pem"), "the certificate of an earlier request");
  const std::string oldKey = readFile(flash("cert_pkey.pem"));

  ASSERT_EQ(generateCertificate(fullInputs(), kCertRequest), 1);
  const std::string request = flash("cert_req.pem");
  std::string out;
  EXPECT_EQ(run("openssl req -verify -noout -in " + request + " 2>&1", &out), 0) << out;
  EXPECT_EQ(run("openssl req -noout -subject -in " + request, &out), 0);
  EXPECT_EQ(out,
            "subject=C = DE, ST = Bayern, L = Harlund, O = Example Org, OU = Lab, "
            "CN = dev.example.com, DC = example, DC = com, emailAddress = admin@example.com\n");
  EXPECT_EQ(run("openssl req -noout -text -in " + request, &out), 0);
  EXPECT_NE(out.find("DNS:dev.example.com, DNS:alt.example.com, IP Address:192.0.2.7"),
            std::string::npos)
      << out;
  expectPair("cert_rpriv.pem", "req", "cert_req.pem");
  // The certificate issued for the earlier request goes; the self-signed pair stays.
  EXPECT_FALSE(std::filesystem::exists(flash("cert_rcert.pem")));
  EXPECT_EQ(readFile(flash("cert_pkey.pem")), oldKey);
  expectNoLeftovers();
}

TEST_F(CertGenTest, WithoutSanNoExtensionsButKeyIds) {
  CertInfo info = minimalInputs("1", "1");
  info.setAttribute(kAttrDc, "one", -1, 0, "", false);
  ASSERT_EQ(generateCertificate(info, kCertSelf), 1);
  const std::string text = x509("-text");
  for (const char* absent : {"Alternative Name", "Basic Constraints", "Key Usage"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
  EXPECT_NE(text.find("Subject Key Identifier"), std::string::npos);
  // Empty fields are left out of the subject; the end may equal the start.
  EXPECT_EQ(x509("-subject"), "subject=C = DE, L = Harlund, O = Org, CN = plain, DC = one\n");
  EXPECT_EQ(x509("-startdate").substr(10), x509("-enddate").substr(9));

  ASSERT_EQ(generateCertificate(info, kCertRequest), 1);
  std::string out;
  EXPECT_EQ(run("openssl req -noout -text -in " + flash("cert_req.pem"), &out), 0);
  EXPECT_EQ(out.find("X509v3"), std::string::npos) << out;
}

// Refused key sizes and failures on the way leave the old pair as it was and the state at 0.
TEST_F(CertGenTest, FailuresKeepTheOldPair) {
  tlstest::installPair(root_.path(), 0, "kept");
  const std::string oldKey = readFile(flash("cert_pkey.pem"));
  const std::string oldCert = readFile(flash("cert_srv.pem"));
  const auto expectKept = [&](const char* what) {
    EXPECT_EQ(certGenerationState.load(), kCertNone) << what;
    EXPECT_EQ(readFile(flash("cert_pkey.pem")), oldKey) << what;
    EXPECT_EQ(readFile(flash("cert_srv.pem")), oldCert) << what;
    EXPECT_EQ(checkCertPair(0), 1) << what;
    expectNoLeftovers();
  };

  for (int bits : {0, 1024, 2047, 4097, 100000}) {
    certInfoStore(fullInputs(bits));
    ASSERT_EQ(checkCertRequest(certInfoCopy(), kCertSelf), 1);
    EXPECT_EQ(startCertGenerator(), 0) << bits;
    expectKept(std::to_string(bits).c_str());
  }

  const struct {
    const char* what;
    const char* point;
    int skip;
    const char* san;
  } cases[] = {
      {"signing fails", "cert.sign", 0, nullptr},
      {"the key's rename fails", "file.rename", 0, nullptr},
      {"the certificate's rename fails", "file.rename", 1, nullptr},
      {"a san the library refuses", nullptr, 0, "bogus"},
  };
  for (const auto& c : cases) {
    CertInfo info = fullInputs();
    if (c.san) info.setAttribute(kAttrSan, c.san, -1, 0, "", false);
    if (c.point) platform::armFailPoint(c.point, 1, c.skip);
    EXPECT_EQ(generateCertificate(info, kCertSelf), 0) << c.what;
    platform::disarmFailPoints();
    expectKept(c.what);
  }
  // The request's signature failing keeps the request pair too.
  kvdtest::writeFile(flash("cert_req.pem"), "old request");
  platform::armFailPoint("cert.sign");
  EXPECT_EQ(generateCertificate(fullInputs(), kCertRequest), 0);
  EXPECT_EQ(readFile(flash("cert_req.pem")), "old request");
  EXPECT_FALSE(std::filesystem::exists(flash("cert_rpriv.pem")));
}

// A second start while one generation is under way starts nothing.
TEST_F(CertGenTest, OneGeneratorPerCheck) {
  certInfoStore(fullInputs());
  ASSERT_EQ(checkCertRequest(certInfoCopy(), kCertSelf), 1);
  EXPECT_GT(startCertGenerator(), 0);
  EXPECT_EQ(startCertGenerator(), 0);
  ASSERT_TRUE(eventually([] { return isCertGenerated(); }, 60000));
  EXPECT_EQ(startCertGenerator(), 0);
  EXPECT_EQ(checkCertPair(0), 1);
}

// The first start: an imported key without its certificate goes, and without a device key the
// generator makes the default certificate, valid for two years from the production month.
TEST_F(CertGenTest, FirstStart) {
  kvdtest::writeFile(flash("cert_fpkey.pem"), "an imported key");
  startCertificates();
  EXPECT_FALSE(std::filesystem::exists(flash("cert_fpkey.pem")));
  ASSERT_TRUE(eventually([] { return isCertGenerated(); }, 60000));
  ASSERT_TRUE(waitForNoTasks(60000));
  EXPECT_EQ(x509("-subject"),
            "subject=C = DE, ST = Germany, L = Harlund, O = Zav Systemtechnik GmbH, "
            "CN = ZAV109608, emailAddress = support@zav-systemtechnik.example\n");
  EXPECT_EQ(x509("-startdate -enddate"),
            "notBefore=Aug  1 00:00:00 2023 GMT\nnotAfter=Aug  1 00:00:00 2025 GMT\n");
  const std::string cert = flash("cert_srv.pem");
  EXPECT_EQ(run("openssl verify -attime 1717200000 -CAfile " + cert + " " + cert + " >/dev/null"),
            0);
  // The generator refilled the object from the new certificate.
  EXPECT_STREQ(certInfoCopy().attribute(kAttrCn), "ZAV109608");
  EXPECT_EQ(checkCertPair(0), 1);

  // With a device key, a later start generates nothing but removes what a generation cut off
  // left; a complete imported pair stays.
  const std::string key = readFile(flash("cert_pkey.pem"));
  tlstest::installPair(root_.path(), 1, "imported");
  kvdtest::writeFile(flash("cert_srv.pem.gen"), "left by a generation cut off");
  certGenerationState = kCertNone;
  startCertificates();
  EXPECT_EQ(certGenerationState.load(), kCertNone);
  EXPECT_FALSE(std::filesystem::exists(flash("cert_srv.pem.gen")));
  EXPECT_EQ(readFile(flash("cert_pkey.pem")), key);
  EXPECT_TRUE(std::filesystem::exists(flash("cert_fpkey.pem")));
  stopCertificates();
  EXPECT_EQ(certGenerationState.load(), kCertNone);
}

// TLS handshakes, each loading the device pair, complete while a 4096-bit key is made: the
// generation holds cert::mtx only to put its files in place.
TEST_F(CertGenTest, HandshakesWhileGenerating) {
  tlstest::installPair(root_.path(), 0, "kept");
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop) {
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      SSL* session = createSslContext(true);
      if (!session) {
        close(fd);
        continue;
      }
      SSL_set_fd(session, fd);
      // Served until the client's close_notify, so that closing sends it no reset.
      char byte;
      if (SSL_accept(session) == 1)
        while (SSL_read(session, &byte, 1) > 0) {
        }
      SSL_shutdown(session);
      closeSsl(session);
    }
  });
  const std::string client = "openssl s_client -connect 127.0.0.1:" +
                             std::to_string(ntohs(address.sin_port)) + " </dev/null 2>&1";

  // Handshakes that began and ended while the generation ran; a key found very fast (which
  // leaves no room for one) is made once more.
  int during = 0;
  for (int attempt = 0; attempt < 3 && during == 0; ++attempt) {
    std::atomic<bool> done{false};
    std::thread generator([&] {
      EXPECT_EQ(generateCertificate(fullInputs(4096), kCertSelf), 1);
      done = true;
    });
    while (!done) {
      if (certGenerationState != kCertGenerating) continue;
      std::string out;
      const bool ok = run(client, &out) == 0;
      if (!done && certGenerationState == kCertGenerating) {
        EXPECT_TRUE(ok) << out;
        during += ok;
      }
    }
    generator.join();
  }
  EXPECT_GT(during, 0);
  stop = true;
  run(client);
  server.join();
  close(listener);
  std::string out;
  EXPECT_EQ(run("openssl x509 -noout -text -in " + flash("cert_srv.pem"), &out), 0);
  EXPECT_NE(out.find("Public-Key: (4096 bit)"), std::string::npos);
}

}  // namespace
