/*
 * Checks the certificate module against the openssl command and the OpenSSL library. A
 * process-wide Fixtures object creates a CA, RSA and EC certificates, a request, and certificates
 * with long serials and old dates once; tests copy them into a TempRoot at the paths certFilePath
 * names and compare what readCertInfo, getCertVar and certInfoCopy report with openssl's own
 * output, parsed by small helpers. Other tests cover deleting and linking CA files, repairing the
 * root link, restoring from a card, loading the key pair and the cert lock. CertTest::SetUp clears
 * the shared generation state and cached info, since both persist between tests.
 */
#include "security/cert.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "runtime/files.h"
#include "runtime/streamconnection.h"
#include "tests/support/param_testing.h"
#include "tests/support/task_helpers.h"
#include "tests/support/tlstesting.h"

namespace fs = std::filesystem;
using kvdtest::readFile;
using kvdtest::TempRoot;
using tlstest::commandOutput;
using tlstest::shell;

namespace {

std::string fileText(const std::string& path) { return readFile(path); }

// The certificates of this program, made once with the openssl command.
struct Fixtures {
  std::string dir;
  std::string caKey, ca;      // RSA CA, subject with emailAddress
  std::string rsaKey, rsa;    // RSA 2048 issued by the CA: two DNS names, an IPv4, two DC
  std::string ecKey, ec;      // P-256, self-signed, the same subject
  std::string request;        // RSA 2048 request with two DNS names and an IPv4
  std::string longSerial;     // a 2000-byte serial
  std::string fittingSerial;  // a 550-byte serial: its text still fits the pool
  std::string oldDates;       // UTCTime start 1999, GeneralizedTime end 2051

  static constexpr const char* kSubject =
      "/C=DE/ST=Berlin/L=Berlin/O=Example Devices/OU=Servers/CN=device.example.com"
      "/DC=example/DC=com/emailAddress=dev@example.com";
  static constexpr const char* kSan =
      "subjectAltName=DNS:device.example.com,DNS:alt.example.com,IP:192.0.2.7";

  // Runs the openssl commands in order inside a fresh mkdtemp directory under gtest's temp dir:
  // the RSA certificate needs the CA files first, and the request and both serial certificates
  // reuse rsaKey. -set_serial with 4000 hex digits gives a 2000-byte serial, with 1100 digits a
  // 550-byte one.
  Fixtures() {
    std::string pattern = testing::TempDir() + "kvd-certinfo-XXXXXX";
    dir = mkdtemp(pattern.data());
    caKey = dir + "/ca.key";
    ca = dir + "/ca.pem";
    rsaKey = dir + "/rsa.key";
    rsa = dir + "/rsa.pem";
    ecKey = dir + "/ec.key";
    ec = dir + "/ec.pem";
    request = dir + "/req.pem";
    longSerial = dir + "/long.pem";
    fittingSerial = dir + "/fitting.pem";
    oldDates = dir + "/dates.pem";
    const std::string quiet = " 2>/dev/null";
    const std::vector<std::string> commands = {
        "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout " + caKey + " -out " + ca +
            " -subj '/C=DE/ST=Bayern/L=Muenchen/O=Test CA/OU=Certs/CN=Test Root CA"
            "/emailAddress=ca@example.com'" +
            quiet,
        "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout " + rsaKey + " -out " + rsa +
            " -subj '" + kSubject + "' -addext '" + kSan + "' -CA " + ca + " -CAkey " + caKey +
            quiet,
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -keyout " +
            ecKey + " -out " + ec + " -subj '" + kSubject + "' -addext '" + kSan + "'" + quiet,
        "openssl req -new -key " + rsaKey + " -out " + request + " -subj '" + kSubject +
            "' -addext '" + kSan + "'" + quiet,
        "openssl req -x509 -key " + rsaKey + " -out " + longSerial +
            " -subj /CN=long -days 30 -set_serial 0x" + std::string(4000, 'a') + quiet,
        "openssl req -x509 -key " + rsaKey + " -out " + fittingSerial +
            " -subj /CN=fitting -days 30 -set_serial 0x" + std::string(1100, 'b') + quiet,
    };
    for (const std::string& command : commands) EXPECT_EQ(shell(command), 0) << command;
    makeOldDates();
  }
  // The error_code overload keeps the cleanup from throwing inside the destructor.
  ~Fixtures() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // The RSA certificate again, with dates the command cannot give: a UTCTime start in 1999 and
  // a GeneralizedTime end in 2051, signed anew with the CA key.
  void makeOldDates() {
    FILE* in = fopen(rsa.c_str(), "r");
    FILE* keyIn = fopen(caKey.c_str(), "r");
    ASSERT_TRUE(in && keyIn);
    X509* x = PEM_read_X509(in, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_PrivateKey(keyIn, nullptr, nullptr, nullptr);
    fclose(in);
    fclose(keyIn);
    ASSERT_TRUE(x && key);
    // Each set call allocates a time of the named ASN.1 type; the strings then give the UTCTime
    // start in 1999 and the GeneralizedTime end in 2051 that the bounds test expects as 1999/03/04
    // and 2051/06/07.
    ASN1_TIME* start = ASN1_UTCTIME_set(nullptr, 0);
    ASN1_TIME* end = ASN1_GENERALIZEDTIME_set(nullptr, 0);
    ASSERT_EQ(ASN1_UTCTIME_set_string(start, "990304050607Z"), 1);
    ASSERT_EQ(ASN1_GENERALIZEDTIME_set_string(end, "20510607080910Z"), 1);
    X509_set1_notBefore(x, start);
    X509_set1_notAfter(x, end);
    // The dates are part of the signed data, so the changed certificate must be signed again with
    // the CA key.
    ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
    FILE* out = fopen(oldDates.c_str(), "w");
    ASSERT_TRUE(out);
    PEM_write_X509(out, x);
    fclose(out);
    ASN1_TIME_free(start);
    ASN1_TIME_free(end);
    X509_free(x);
    EVP_PKEY_free(key);
  }
};

// Function-local static: the openssl commands run on the first call only, and the destructor
// removes the directory when the process exits.
const Fixtures& fixtures() {
  static const Fixtures made;
  return made;
}

// "K = v, K = v" of openssl's -subject/-issuer line as the object's attributes (several values
// of one key joined by '/').
std::map<std::string, std::string> nameAttributes(const std::string& line, const char* prefix) {
  // Maps openssl's attribute keys to the module's attribute names; the prefix i_ turns them into
  // issuer names. at throws on a key missing from the table, so an unexpected attribute fails the
  // test.
  static const std::map<std::string, std::string> kNames = {
      {"CN", "cn"}, {"O", "on"},   {"OU", "ou"}, {"L", "ln"},
      {"ST", "sn"}, {"C", "ctry"}, {"DC", "dc"}, {"emailAddress", "mail"}};
  std::map<std::string, std::string> out;
  size_t at = 0;
  // Splits on ', ' and each part on ' = '. Repeated keys are joined by '/', so DC = example, DC =
  // com becomes dc = example/com. After the last part, at lands two past the size and the loop
  // stops.
  while (at < line.size()) {
    size_t comma = line.find(", ", at);
    if (comma == std::string::npos) comma = line.size();
    const std::string part = line.substr(at, comma - at);
    const size_t eq = part.find(" = ");
    if (eq != std::string::npos) {
      const std::string name = std::string(prefix) + kNames.at(part.substr(0, eq));
      const std::string value = part.substr(eq + 3);
      out[name] = out.count(name) ? out[name] + "/" + value : value;
    }
    at = comma + 2;
  }
  return out;
}

// The value after "key" up to the line's end in openssl's output ("" when absent).
std::string lineAfter(const std::string& output, const std::string& key) {
  const size_t at = output.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  // With no newline after the key, find gives npos and substr takes the rest of the output.
  return output.substr(from, output.find('\n', from) - from);
}

// The line following a "X509v3 ...:" heading, without its indentation.
std::string extensionLine(const std::string& output, const std::string& heading) {
  const size_t at = output.find(heading);
  if (at == std::string::npos) return "";
  // The line after the heading; its leading spaces are removed below.
  const size_t line = output.find('\n', at) + 1;
  std::string text = output.substr(line, output.find('\n', line) - line);
  text.erase(0, text.find_first_not_of(' '));
  return text;
}

// The module writes hex in lowercase with colons, openssl's serial= line in uppercase without
// them; both sides pass through this before comparing.
std::string upperWithoutColons(std::string text) {
  std::string out;
  for (const char c : text)
    if (c != ':') out += static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string var(int index, const char* name) {
  char buffer[8192];
  // getCertVar returns the text's length; a negative result reads as an empty string.
  const int length = getCertVar(index, name, buffer, sizeof buffer);
  return std::string(buffer, static_cast<size_t>(std::max(length, 0)));
}

int readFrom(int index, const std::string& hostPath) {
  // Reads through an open descriptor instead of the installed file, so nothing has to be copied
  // into the root first.
  return readCertInfo(index, nullptr, open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
}

class CertTest : public testing::Test {
 protected:
  // Builds the fixtures before the first test uses them, then sets the generation state to none so
  // that releaseCertInfo drops the cached info instead of keeping it for a pending generation;
  // every test thus starts from an empty object.
  void SetUp() override {
    fixtures();
    certGenerationState = kCertNone;
    releaseCertInfo();
  }
  void install(const std::string& from, int index) {
    // root maps the device path to its place under this test's temporary tree.
    fs::copy_file(from, root(certFilePath(index)), fs::copy_options::overwrite_existing);
  }
  TempRoot root;
};

TEST_F(CertTest, CertificatesReadAsOpensslShowsThem) {
  const Fixtures& f = fixtures();
  const struct {
    std::string path;
    int bits;
    bool issued;  // by the CA, else self-signed
  } kCases[] = {{f.rsa, 2048, true}, {f.ec, 256, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    install(c.path, kCertSelf);
    // A null path and a descriptor of -1 read the file installed for the index.
    ASSERT_EQ(readCertInfo(kCertSelf, nullptr, -1), 1);
    const std::string shown = commandOutput(
        "openssl x509 -noout -subject -issuer -serial -subject_hash -startdate -enddate "
        "-dateopt iso_8601 -ext subjectAltName,subjectKeyIdentifier,authorityKeyIdentifier -in " +
        c.path);
    const std::string sha1 = commandOutput("openssl x509 -noout -fingerprint -sha1 -in " + c.path);
    const std::string sha2 =
        commandOutput("openssl x509 -noout -fingerprint -sha256 -in " + c.path);
    const CertInfo info = certInfoCopy();

    auto expected = nameAttributes(lineAfter(shown, "subject="), "");
    for (const auto& [name, value] : nameAttributes(lineAfter(shown, "issuer="), "i_"))
      expected[name] = value;
    // The subject has 8 keys, DC counted once after joining; the CA issuer adds 7 without DC,
    // giving 15, while the self-signed EC certificate's issuer repeats all 8, giving 16.
    EXPECT_EQ(expected.size(), c.issued ? 15u : 16u);  // the CA has no DC
    for (const auto& [name, value] : expected)
      EXPECT_EQ(info.attribute(certAttributeIndex(name.c_str())), value) << name;
    EXPECT_EQ(info.attribute(kAttrDc), std::string("example/com"));
    EXPECT_EQ(info.attribute(kAttrIssuerMail),
              std::string(c.issued ? "ca@example.com" : "dev@example.com"));

    std::string san = extensionLine(shown, "X509v3 Subject Alternative Name:");
    // openssl prints IP Address:, the module IP:; 11 is the length of the replaced text.
    san.replace(san.find("IP Address:"), 11, "IP:");
    EXPECT_EQ(info.attribute(kAttrSan), san);
    EXPECT_EQ(std::string(info.attribute(kAttrSan)),
              "DNS:device.example.com, DNS:alt.example.com, IP:192.0.2.7");

    EXPECT_EQ(upperWithoutColons(info.attribute(kAttrSer)), lineAfter(shown, "serial="));
    EXPECT_EQ(upperWithoutColons(info.attribute(kAttrKid)),
              upperWithoutColons(extensionLine(shown, "X509v3 Subject Key Identifier:")));
    std::string akid = extensionLine(shown, "X509v3 Authority Key Identifier:");
    // openssl may put keyid: before the identifier, which the module does not store.
    if (akid.rfind("keyid:", 0) == 0) akid.erase(0, 6);
    EXPECT_EQ(upperWithoutColons(info.attribute(kAttrIssuerKid)), upperWithoutColons(akid));
    EXPECT_NE(std::string(info.attribute(kAttrIssuerKid)), "");
    EXPECT_EQ(std::string(info.attribute(kAttrSha1)), lineAfter(sha1, "Fingerprint="));
    EXPECT_EQ(std::string(info.attribute(kAttrSha2)), lineAfter(sha2, "Fingerprint="));

    char hash[16];
    // The stored subject and issuer hashes must print as the same 8 hex digits as openssl's
    // -subject_hash and -issuer_hash.
    snprintf(hash, sizeof hash, "%08lx", certSubjectHash.load());
    EXPECT_EQ(hash + std::string("\n"),
              commandOutput("openssl x509 -noout -subject_hash -in " + c.path));
    snprintf(hash, sizeof hash, "%08lx", certIssuerHash.load());
    EXPECT_EQ(hash + std::string("\n"),
              commandOutput("openssl x509 -noout -issuer_hash -in " + c.path));

    // "2026-12-14 00:33:45Z" against "2026/12/14".
    const std::string start = lineAfter(shown, "notBefore=").substr(0, 10);
    const std::string end = lineAfter(shown, "notAfter=").substr(0, 10);
    // Page variables give dates as YYYY/MM/DD, so the ISO date is rearranged from its first 10
    // characters.
    EXPECT_EQ(var(kCertSelf, "start"),
              start.substr(0, 4) + "/" + start.substr(5, 2) + "/" + start.substr(8, 2));
    EXPECT_EQ(var(kCertSelf, "end"),
              end.substr(0, 4) + "/" + end.substr(5, 2) + "/" + end.substr(8, 2));
    EXPECT_EQ(info.keyBits, c.bits);
    EXPECT_EQ(var(kCertSelf, "bits"), std::to_string(c.bits));
    EXPECT_EQ(certMode.load(), kCertSelf);
  }
}

// The EC certificate is read first so its serial, dates, fingerprints and issuer fields are set;
// reading the request must clear them rather than keep the EC values, and keyBits changes from 256
// to the request's 2048. With year, month and day empty, start gives just its two slashes.
TEST_F(CertTest, RequestAfterCertificateLeavesCertificateOnlyAttributesEmpty) {
  const Fixtures& f = fixtures();
  ASSERT_EQ(readFrom(kCertSelf, f.ec), 1);
  ASSERT_EQ(certInfoCopy().keyBits, 256);
  install(f.request, kCertRequest);
  ASSERT_EQ(readCertInfo(kCertRequest, nullptr, -1), 1);
  const CertInfo info = certInfoCopy();
  EXPECT_EQ(std::string(info.attribute(kAttrCn)), "device.example.com");
  EXPECT_EQ(std::string(info.attribute(kAttrDc)), "example/com");
  EXPECT_EQ(std::string(info.attribute(kAttrMail)), "dev@example.com");
  EXPECT_EQ(std::string(info.attribute(kAttrSan)),
            "DNS:device.example.com, DNS:alt.example.com, IP:192.0.2.7");
  EXPECT_EQ(info.keyBits, 2048);
  for (int index :
       {kAttrSer, kAttrKid, kAttrSyear, kAttrSmon, kAttrSday, kAttrEyear, kAttrEmon, kAttrEday,
        kAttrSha1, kAttrSha2, kAttrIssuerCn, kAttrIssuerOn, kAttrIssuerOu, kAttrIssuerLn,
        kAttrIssuerSn, kAttrIssuerCtry, kAttrIssuerDc, kAttrIssuerKid, kAttrIssuerMail})
    EXPECT_EQ(std::string(info.attribute(index)), "") << certAttributeName(index);
  EXPECT_EQ(certMode.load(), kCertRequest);
  EXPECT_EQ(var(kCertRequest, "start"), "//");
}

TEST_F(CertTest, SerialsAndDatesAtTheirBounds) {
  const Fixtures& f = fixtures();
  // A serial whose text would not fit the pool is left out; the rest of the certificate reads.
  ASSERT_EQ(readFrom(kCertUpload, f.longSerial), 1);
  CertInfo info = certInfoCopy();
  EXPECT_EQ(std::string(info.attribute(kAttrSer)), "");
  EXPECT_EQ(std::string(info.attribute(kAttrCn)), "long");
  // A SHA-1 fingerprint is 20 bytes, written as 20 * 3 - 1 = 59 characters.
  EXPECT_EQ(std::string(info.attribute(kAttrSha1)).size(), 59u);

  ASSERT_EQ(readFrom(kCertUpload, f.fittingSerial), 1);
  info = certInfoCopy();
  std::string expected;
  // Expected text: 550 groups of bb joined by colons, 550 * 3 - 1 = 1649 characters.
  for (int i = 0; i < 550; ++i) expected += i ? ":bb" : "bb";
  EXPECT_EQ(std::string(info.attribute(kAttrSer)), expected);
  EXPECT_EQ(std::string(info.attribute(kAttrCn)), "fitting");

  // UTCTime "99" is 1999; a GeneralizedTime end keeps its four digits.
  ASSERT_EQ(readFrom(kCertUpload, f.oldDates), 1);
  EXPECT_EQ(var(kCertUpload, "start"), "1999/03/04");
  EXPECT_EQ(var(kCertUpload, "end"), "2051/06/07");
}

// After a good read of the RSA certificate, each failing read below must return 0 and leave both
// the cached attributes and certMode untouched.
TEST_F(CertTest, UnreadableInputLeavesTheObjectAsItWas) {
  const Fixtures& f = fixtures();
  ASSERT_EQ(readFrom(kCertSelf, f.rsa), 1);
  const std::string garbage = root("/flash/garbage");
  replaceFileWith(garbage, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0644);
  const struct {
    int index;
    const char* path;
    int fd;
  } kCases[] = {
      {kCertSelf, "/flash/garbage", -1},
      {kCertRequest, "/flash/garbage", -1},
      {kCertRequest, nullptr, open(f.rsa.c_str(), O_RDONLY)},  // a certificate is no request
      {kCertSelf, "/flash/missing", -1},
      {kCertMime, nullptr, -1},  // no such file
      {kCertFiles, nullptr, -1},
      {-1, "/flash/garbage", -1},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(readCertInfo(c.index, c.path, c.fd), 0) << c.index << " " << (c.path ? c.path : "");
    EXPECT_EQ(std::string(certInfoCopy().attribute(kAttrCn)), "device.example.com");
    EXPECT_EQ(certMode.load(), kCertSelf);
  }
}

// setAttribute returns 0 on success and 1 on refusal; its arguments are the slot index, the text,
// a length (-1 for all of it), an offset added to the index, a prefix and whether to append.
TEST(CertInfoTest, AttributesStayInsideSlotsAndPool) {
  CertInfo info;
  // Index and offset must land below 31; the issuer's mail has slot 30.
  EXPECT_EQ(info.setAttribute(kAttrMail, "ca@example.com", -1, kIssuerOffset, nullptr, false), 0);
  EXPECT_EQ(std::string(info.attribute(kAttrIssuerMail)), "ca@example.com");
  EXPECT_EQ(std::string(info.attribute(kAttrMail)), "");
  // Every pair is refused: sums of 31, a negative part, and INT_MAX pairs whose sum would overflow
  // int.
  for (const auto& [index, offset] : {std::pair{31, 0},
                                      {kAttrKid, kIssuerOffset},
                                      {-1, 0},
                                      {0, 31},
                                      {30, 1},
                                      {0, -1},
                                      {1, INT_MAX},
                                      {INT_MAX, 1}})
    EXPECT_EQ(info.setAttribute(index, "x", -1, offset, nullptr, false), 1)
        << index << "+" << offset;
  EXPECT_EQ(info.attribute(31), std::string(""));

  // Appends join dc by '/', anything else by ','; an append to another attribute stores anew.
  info.setAttribute(kAttrDc, "example", -1, 0, nullptr, false);
  info.setAttribute(kAttrDc, "com", -1, 0, nullptr, true);
  info.setAttribute(kAttrSan, "a", -1, 0, "DNS:", false);
  // Length 1 takes only b; the ',' join plus the prefix ' DNS:' gives ', DNS:b'.
  info.setAttribute(kAttrSan, "b", 1, 0, " DNS:", true);
  // Length 2 keeps only un of unit.
  info.setAttribute(kAttrOu, "unit", 2, 0, nullptr, true);
  EXPECT_EQ(std::string(info.attribute(kAttrDc)), "example/com");
  EXPECT_EQ(std::string(info.attribute(kAttrSan)), "DNS:a, DNS:b");
  EXPECT_EQ(std::string(info.attribute(kAttrOu)), "un");

  // A full pool refuses, and what is stored stays.
  const std::string big(CertInfo::kPoolSize, 'x');
  EXPECT_EQ(info.setAttribute(kAttrCn, big.c_str(), -1, 0, nullptr, false), 1);
  EXPECT_EQ(info.setAttribute(kAttrSan, big.c_str(), -1, 0, nullptr, true), 1);
  EXPECT_EQ(std::string(info.attribute(kAttrSan)), "DNS:a, DNS:b");
  EXPECT_EQ(std::string(info.attribute(kAttrCn)), "");
  info.clear();
  EXPECT_EQ(std::string(info.attribute(kAttrDc)), "");
  // After clear, kPoolSize - 1 characters and the terminator fill the pool exactly, so even an
  // empty text, which still needs its terminator, is refused next.
  EXPECT_EQ(info.setAttribute(kAttrCn, big.c_str(), CertInfo::kPoolSize - 1, 0, nullptr, false), 0);
  EXPECT_EQ(info.setAttribute(kAttrOn, "", -1, 0, nullptr, false), 1);

  // Hex: three bytes per byte, bounded by the pool; reversed order on request.
  CertInfo hex;
  const uint8_t bytes[] = {0x01, 0xab, 0xff};
  EXPECT_EQ(setHexAttribut(hex, kAttrKid, true, bytes, 3, 0), 1);
  EXPECT_EQ(std::string(hex.attribute(kAttrKid)), "ff:ab:01");
  EXPECT_EQ(setHexAttribut(hex, kAttrKid, false, bytes, 3, kAttrIssuerKid - kAttrKid), 1);
  EXPECT_EQ(std::string(hex.attribute(kAttrIssuerKid)), "01:ab:ff");
  const std::vector<uint8_t> serial(2000, 0x5a);
  EXPECT_EQ(setHexAttribut(hex, kAttrSer, false, serial.data(), 2000, 0), 0);
  EXPECT_EQ(setHexAttribut(hex, kAttrSer, false, bytes, 0, 0), 0);
  EXPECT_EQ(setHexAttribut(hex, 31, false, bytes, 3, 0), 0);
  EXPECT_EQ(std::string(hex.attribute(kAttrSer)), "");
}

// For each generation state, the stored form inputs survive releaseCertInfo only while a
// generation is requested or running; otherwise the state returns to none and the info to its
// defaults, an empty CN and 2048 bits. The state is reset at the end so later tests start from
// none.
TEST_F(CertTest, ReleaseKeepsThePendingGeneration) {
  for (const int state : {kCertNone, kCertRequested, kCertGenerating, kCertDone}) {
    CertInfo inputs;
    inputs.setAttribute(kAttrCn, "form", -1, 0, nullptr, false);
    inputs.keyBits = 4096;
    certInfoStore(inputs);
    certGenerationState = state;
    releaseCertInfo();
    const bool kept = state == kCertRequested || state == kCertGenerating;
    EXPECT_EQ(certGenerationState.load(), kept ? state : kCertNone);
    const CertInfo after = certInfoCopy();
    EXPECT_EQ(std::string(after.attribute(kAttrCn)), kept ? "form" : "") << state;
    EXPECT_EQ(after.keyBits, kept ? 4096 : 2048);
  }
  certGenerationState = kCertNone;
}

TEST_F(CertTest, PageVariables) {
  const Fixtures& f = fixtures();
  // "state" of 3 and 4 asks for the pair's key.
  install(f.rsa, kCertSelf);
  // The self certificate is MISSING until its key is installed for kCertKey; the mime file turns
  // ISSUED from its own file alone.
  EXPECT_EQ(var(kCertSelf, "state"), "MISSING");
  install(f.rsaKey, kCertKey);
  EXPECT_EQ(var(kCertSelf, "state"), "ISSUED");
  install(f.rsa, kCertImported);
  EXPECT_EQ(var(kCertImported, "state"), "MISSING");
  EXPECT_EQ(var(kCertMime, "state"), "MISSING");
  install(f.ec, kCertMime);
  EXPECT_EQ(var(kCertMime, "state"), "ISSUED");
  EXPECT_EQ(var(kCertMime, "bits"), "256");  // the state refilled the object from file 7
  EXPECT_EQ(var(kCertMime, "cn"), "device.example.com");
  EXPECT_EQ(var(kCertMime, "i_mail"), "dev@example.com");

  // Unknown names, text outside the request and a null name all give the 20-character error text.
  EXPECT_EQ(var(kCertMime, "nonsense"), "-- internal error --");
  EXPECT_EQ(var(kCertMime, "text"), "-- internal error --");  // only the request has a text
  EXPECT_EQ(var(kCertMime, nullptr), "-- internal error --");

  // Small buffers get nothing; a text that does not fit gives "".
  char small[31];
  memset(small, '#', sizeof small);
  // A buffer under 32 bytes gets nothing, not even a terminator, so small keeps its '#'. At 32
  // bytes the 59-character sha1 does not fit and gives an empty text, while the 20-character error
  // text and the 18-character CN do.
  EXPECT_EQ(getCertVar(kCertMime, "cn", small, sizeof small), 0);
  EXPECT_EQ(getCertVar(kCertMime, "nonsense", small, sizeof small), 0);
  EXPECT_EQ(small[0], '#');
  char exact[32];
  EXPECT_EQ(getCertVar(kCertMime, "sha1", exact, sizeof exact), 0);
  EXPECT_EQ(exact[0], '\0');
  EXPECT_EQ(getCertVar(kCertMime, "nonsense", exact, sizeof exact), 20);
  EXPECT_EQ(getCertVar(kCertMime, "cn", exact, sizeof exact), 18);

  // The request's PEM text, at most 4096 bytes of it, cut to the buffer.
  install(f.request, kCertRequest);
  const std::string pem = fileText(f.request);
  // text returns the request file itself, at most 4096 bytes of it; a 64-byte buffer gets 63 bytes
  // and the terminator.
  EXPECT_EQ(var(kCertRequest, "text"), pem.substr(0, 4096));
  char cut[64];
  EXPECT_EQ(getCertVar(kCertRequest, "text", cut, sizeof cut), 63);
  EXPECT_EQ(std::string(cut), pem.substr(0, 63));
  std::string longRequest = pem;
  while (longRequest.size() < 6000) longRequest += "# padding after the request\n";
  replaceFileWith(root(certFilePath(kCertRequest)), longRequest, 0644);
  EXPECT_EQ(var(kCertRequest, "text"), longRequest.substr(0, 4096));
  EXPECT_EQ(var(kCertRequest, "state"), "ISSUED");
  EXPECT_EQ(var(kCertRequest, "san"), "DNS:device.example.com, DNS:alt.example.com, IP:192.0.2.7");
}

// Only names of exactly eight hex digits plus .0, directly in /flash, are taken. Each refused name
// differs in one way: a path part, seven or nine digits, a non-hex letter, a longer or other
// suffix, a trailing slash or newline, or no suffix at all. Neither deleting nor linking may touch
// the victim files or create the root link.
TEST_F(CertTest, DeleteAndLinkTakeOnlyCaFileNames) {
  const Fixtures& f = fixtures();
  fs::create_directories(root("/flash/sub"));
  for (const char* victim : {"/flash/sub/abcdef01.0", "/flash/victim", "/etc/victim.0"})
    replaceFileWith(root(victim), "keep", 0644);
  fs::copy_file(f.ca, root("/flash/abcdef01.0"));
  for (const char* name :
       {"../etc/victim.0", "sub/abcdef01.0", "abcdef0.0", "abcdef012.0", "abcdefg1.0",
        "abcdef01.00", "abcdef01.1", "abcdef01.0/", "victim", "abcdef01", "abcdef01.0\n"}) {
    EXPECT_EQ(deleteCertFile(kCertUpload, name), 0) << name;
    EXPECT_EQ(linkRootCert((std::string("/flash/") + name).c_str()), 0) << name;
  }
  EXPECT_EQ(linkRootCert("/etc/victim.0"), 0);
  EXPECT_EQ(linkRootCert("/flash/0000abcd.0"), 0);  // no such file
  EXPECT_FALSE(fs::exists(fs::symlink_status(root("/flash/cert_root.pem"))));
  for (const char* victim : {"/flash/sub/abcdef01.0", "/flash/victim", "/etc/victim.0"})
    EXPECT_TRUE(fs::exists(root(victim))) << victim;

  // A valid name gets the root link pointing at it, and the root index then reads through the
  // link; a second delete returns 0 because the file is gone.
  EXPECT_EQ(linkRootCert("/flash/abcdef01.0"), 1);
  EXPECT_EQ(fs::read_symlink(root("/flash/cert_root.pem")), fs::path(root("/flash/abcdef01.0")));
  EXPECT_EQ(readCertInfo(kCertRoot, nullptr, -1), 1);
  EXPECT_EQ(deleteCertFile(kCertUpload, "abcdef01.0"), 1);
  EXPECT_FALSE(fs::exists(root("/flash/abcdef01.0")));
  EXPECT_EQ(deleteCertFile(kCertUpload, "abcdef01.0"), 0);

  // Without a name, 9 is the upload file; other indices their table file.
  install(f.ca, kCertUpload);
  install(f.rsa, kCertSelf);
  EXPECT_EQ(deleteCertFile(kCertUpload, ""), 1);
  EXPECT_EQ(deleteCertFile(kCertSelf, nullptr), 1);
  EXPECT_FALSE(fs::exists(root(certFilePath(kCertUpload))));
  EXPECT_FALSE(fs::exists(root(certFilePath(kCertSelf))));
  // kCertFiles and -1 have no file to delete.
  EXPECT_EQ(deleteCertFile(kCertFiles, nullptr), 0);
  EXPECT_EQ(deleteCertFile(-1, nullptr), 0);
}

TEST_F(CertTest, RootLinkRepairAtStart) {
  const Fixtures& f = fixtures();
  const std::string link = root("/flash/cert_root.pem");
  // openssl's subject hash names the file the repair creates, <hash>.0 in /flash.
  const std::string hash =
      commandOutput("openssl x509 -noout -subject_hash -in " + f.ca).substr(0, 8);
  const std::string caFile = root("/flash/" + hash + ".0");

  // No link: nothing happens.
  fixRootCertLink();
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

  // A plain file that is no certificate, and a link whose target is gone: removed.
  replaceFileWith(link, "not a certificate", 0644);
  fixRootCertLink();
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  // A link whose target does not exist.
  fs::create_symlink(root("/flash/01234567.0"), link);
  fixRootCertLink();
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

  // A plain certificate becomes <hash>.0 (replacing an old one) with the link to it.
  replaceFileWith(caFile, "old", 0644);
  // The link path now holds a plain copy of the CA, while <hash>.0 already holds other content.
  fs::copy_file(f.ca, link);
  fixRootCertLink();
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), fs::path(caFile));
  EXPECT_EQ(fileText(caFile), fileText(f.ca));

  // A good link stays.
  fixRootCertLink();
  EXPECT_EQ(fs::read_symlink(link), fs::path(caFile));
  EXPECT_EQ(fileText(link), fileText(f.ca));
}

TEST_F(CertTest, RestoreFromCardKeepsFlashFilesItCannotCopy) {
  const Fixtures& f = fixtures();
  const std::string card = root("/var/slot1/");
  // On the card: the imported pair, the request key, a CA file, a self-signed pair that is never
  // restored, and a non-CA name.
  fs::copy_file(f.rsaKey, card + "cert_fpkey.pem");
  fs::copy_file(f.rsa, card + "cert_fsrv.pem");
  fs::copy_file(f.rsaKey, card + "cert_rpriv.pem");
  fs::copy_file(f.ec, card + "cert_srv.pem");
  fs::copy_file(f.ecKey, card + "cert_pkey.pem");
  fs::copy_file(f.ca, card + "0badcafe.0");
  fs::copy_file(f.ca, card + "notahash.0");
  fs::copy_file(f.request, card + "cert_req.pem");
  // On /flash: a request whose copy cannot be written (its temporary name is taken by a
  // directory): it stays as it was.
  replaceFileWith(root("/flash/cert_req.pem"), "flash request", 0644);
  fs::create_directories(root("/flash/cert_req.pem.new"));
  // The card key is made 0644, so the 0600 found on /flash must be set by the restore rather than
  // carried over.
  chmod((card + "cert_fpkey.pem").c_str(), 0644);

  restoreCertFiles("/var/slot1");

  EXPECT_EQ(fileText(root("/flash/cert_fpkey.pem")), fileText(f.rsaKey));
  EXPECT_EQ(fileText(root("/flash/cert_fsrv.pem")), fileText(f.rsa));
  EXPECT_EQ(fileText(root("/flash/cert_rpriv.pem")), fileText(f.rsaKey));
  EXPECT_EQ(fileText(root("/flash/0badcafe.0")), fileText(f.ca));
  struct stat status;
  ASSERT_EQ(stat(root("/flash/cert_fpkey.pem").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(root("/flash/cert_srv.pem")));
  EXPECT_FALSE(fs::exists(root("/flash/cert_pkey.pem")));
  EXPECT_FALSE(fs::exists(root("/flash/notahash.0")));
  // The blocked temporary path leaves the flash request as it was.
  EXPECT_EQ(fileText(root("/flash/cert_req.pem")), "flash request");
}

// Without files no pair loads. An empty imported key makes loadKeyPair fall back to the self pair,
// EC with 256 bits; once the imported key exists, the imported RSA pair of 2048 bits is chosen.
// Each loaded key matches its certificate, and the caller frees both.
TEST_F(CertTest, KeyPairPrefersTheImportedPair) {
  const Fixtures& f = fixtures();
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  EXPECT_EQ(loadKeyPair(&key, &certificate), 0);
  install(f.ecKey, kCertKey);
  install(f.ec, kCertSelf);
  install(f.rsa, kCertImported);
  replaceFileWith(root(certFilePath(kCertImportedKey)), "", 0600);  // empty: pair 0
  ASSERT_EQ(loadKeyPair(&key, &certificate), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
  EXPECT_EQ(X509_check_private_key(certificate, key), 1);
  EVP_PKEY_free(key);
  X509_free(certificate);
  install(f.rsaKey, kCertImportedKey);
  ASSERT_EQ(loadKeyPair(&key, &certificate), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(X509_check_private_key(certificate, key), 1);
  EVP_PKEY_free(key);
  X509_free(certificate);
}

// A TLS context takes its pair under the lock: a writer holding it can swap the pair, and the
// context waiting for it gets the new pair whole.
TEST_F(CertTest, TlsContextLoadsItsPairUnderTheLock) {
  // The test holds cert::lock, so the task's createSslContext waits for it; the posted message is
  // served only during that wait, which tells the test the task is blocked. The pair is then
  // swapped to EC while still locked, and the 256-bit results show the context read its pair only
  // after the lock was released.
  const Fixtures& f = fixtures();
  install(f.rsaKey, kCertKey);
  install(f.rsa, kCertSelf);
  std::promise<void> served;
  SSL* session = nullptr;
  cert::lock();
  auto* task = new FunctionTask(
      "TlsContext", [&](FunctionTask&) { session = createSslContext(true); },
      [&](const TaskMessage& message) {
        served.set_value();
        return message.flags;
      });
  auto finished = task->finished();
  const bool started = task->start() != -1;
  TaskMessage message;
  message.flags = 0x100;
  // Posts only if the task started, and waits at most 30 seconds, so a failed start cannot hang
  // the test here.
  const bool waiting =
      started && task->post(message) == 0 &&
      served.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (waiting) {
    install(f.ecKey, kCertKey);
    install(f.ec, kCertSelf);
  }
  // Unlocking before the assertion keeps a failed wait from returning with the lock still held.
  cert::unlock();
  ASSERT_TRUE(waiting);
  finished.wait();
  ASSERT_TRUE(session);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(SSL_get_certificate(session))), 256);
  EXPECT_EQ(EVP_PKEY_get_bits(SSL_get_privatekey(session)), 256);
  SSL_free(session);
  // No task may be left running afterwards.
  EXPECT_TRUE(waitForNoTasks());
}

// A PKCS#12 file of the older kind (RC2-40) parses once initSsl has loaded the providers.
TEST_F(CertTest, LegacyPkcs12ParsesAfterInitSsl) {
  const Fixtures& f = fixtures();
  const std::string p12 = root("/tmp/legacy.p12");
  fs::create_directories(root("/tmp"));
  ASSERT_EQ(shell("openssl pkcs12 -export -legacy -passout pass:secret -inkey " + f.rsaKey +
                  " -in " + f.rsa + " -out " + p12 + " 2>/dev/null"),
            0);
  initSsl();
  FILE* in = fopen(p12.c_str(), "rb");
  ASSERT_TRUE(in);
  PKCS12* parsed = d2i_PKCS12_fp(in, nullptr);
  fclose(in);
  ASSERT_TRUE(parsed);
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  // The export password must open the legacy file and yield both a key and a certificate.
  EXPECT_EQ(PKCS12_parse(parsed, "secret", &key, &certificate, nullptr), 1);
  EXPECT_TRUE(key && certificate);
  EVP_PKEY_free(key);
  X509_free(certificate);
  PKCS12_free(parsed);
}

// A task waiting for the lock serves its messages; misuse is reported.
TEST(CertLockTest, TaskServesMessagesWhileItWaits) {
  // The main thread holds the lock; the task's Guard waits, serves the posted message meanwhile,
  // and sets locked only once unlock lets it in; the Guard releases again at the end of the
  // lambda.
  std::promise<void> served;
  std::atomic<bool> locked{false};
  cert::lock();
  auto* task = new FunctionTask(
      "CertWaiter",
      [&](FunctionTask&) {
        cert::Guard guard;
        locked = true;
      },
      [&](const TaskMessage& message) {
        served.set_value();
        return message.flags;
      });
  auto finished = task->finished();
  ASSERT_NE(task->start(), -1);
  TaskMessage message;
  message.flags = 0x100;
  ASSERT_EQ(task->post(message), 0);
  served.get_future().wait();  // only the lock's wait serves it
  EXPECT_FALSE(locked.load());
  cert::unlock();
  finished.wait();
  EXPECT_TRUE(locked.load());
  EXPECT_TRUE(waitForNoTasks());

#ifndef KVD_TSAN  // the thread sanitizer reports the misuse itself
  // An unlock without holding the lock only prints a message to stderr; taking Guard twice in one
  // thread ends the process with taken twice, which EXPECT_DEATH checks in a child process.
  testing::internal::CaptureStderr();
  cert::unlock();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("unlock cert::mtx failed?!"),
            std::string::npos);
  EXPECT_DEATH(
      {
        cert::Guard first;
        cert::Guard second;
      },
      "taken twice");
#endif
}

}  // namespace
