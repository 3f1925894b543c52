// Uploads, PKCS#12 import and S/MIME against the openssl command: fixtures are made at test time,
// the results are checked by openssl as a mail reader or TLS client would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/failpoint.h"
#include "runtime/streamconnection.h"
#include "security/cert.h"
#include "security/certimport.h"
#include "tests/support/param_testing.h"
#include "tests/support/tlstesting.h"

namespace {

namespace fs = std::filesystem;
using kvdtest::TempRoot;
using tlstest::commandOutput;
using tlstest::shell;
using kvdtest::setParam;

std::string slurp(const std::string& path) { return kvdtest::readFile(path); }

// Writes the bytes unchanged, in binary mode. A failed open only returns from this helper, so the
// calling test goes on and its later checks of the file fail instead.
void spill(const std::string& path, const std::string& content) {
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  fwrite(content.data(), 1, content.size(), file);
  fclose(file);
}

// Keeps the setuid, setgid and sticky bits as well as the permissions. A file that cannot be
// stat'ed reads as mode 0, so a missing file fails every mode check.
mode_t modeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The fixtures of this program, made once with openssl.
class Fixtures {
 public:
  // A function-local static: one fixture directory for the whole test program, made on first use
  // and removed by the destructor at exit. Pairs and PKCS#12 files made by one test are reused by
  // the next.
  static Fixtures& get() {
    static Fixtures fixtures;
    return fixtures;
  }
  // Key and self-signed certificate "<name>.key" and "<name>.pem" for the subject.
  std::string make(const std::string& name, const std::string& subject) {
    const std::string base = dir_ + "/" + name;
    // An existing pair is returned as it is, whatever subject this call passes. The later
    // make("issued", "") relies on this to reach the key made with the real subject.
    if (!fs::exists(base + ".pem")) {
      EXPECT_EQ(shell("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '" + subject +
                      "' -keyout " + base + ".key -out " + base + ".pem 2>/dev/null"),
                0)
          << name;
    }
    return base;
  }
  // A PKCS#12 file of the pair base with the extra pkcs12 options and the password.
  std::string pkcs12(const std::string& base, const std::string& options,
                     const std::string& password, const std::string& name) {
    const std::string path = dir_ + "/" + name + ".p12";
    // Files are cached by name, so a later call with the same name ignores its options and
    // password. Callers put the options into the name ("p" and "p-legacy") to keep the variants
    // apart.
    if (!fs::exists(path)) {
      EXPECT_EQ(shell("openssl pkcs12 -export " + options + " -inkey " + base + ".key -in " +
                      base + ".pem -passout pass:" + password + " -out " + path + " 2>/dev/null"),
                0)
          << name;
    }
    return path;
  }
  const std::string& dir() const { return dir_; }

 private:
  Fixtures() {
    std::string pattern = testing::TempDir() + "kvd-certimport-XXXXXX";
    dir_ = mkdtemp(pattern.data());
  }
  ~Fixtures() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  std::string dir_;
};

// An upload file with the content, open for reading.
int uploadOf(const std::string& content) {
  // Every upload reuses the same path. Unlinking it right after open keeps the content readable
  // through the descriptor and leaves no file behind in the fixture directory.
  const std::string path = Fixtures::get().dir() + "/upload";
  spill(path, content);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  unlink(path.c_str());
  return fd;
}

// Hands the descriptor to CertRdWrite and closes it afterwards, whatever the result.
int upload(int index, const std::string& content) {
  const int fd = uploadOf(content);
  const int result = CertRdWrite(index, fd);
  close(fd);
  return result;
}

// The files of /flash whose names are not in the list (temporary files left behind); the
// model's own software.bin is always there.
std::string strayFiles(const TempRoot& root, std::initializer_list<std::string> known) {
  // Returns the stray names joined with trailing spaces, so an empty string means nothing was left
  // over.
  std::string stray;
  for (const auto& entry : fs::directory_iterator(root("/flash"))) {
    const std::string name = entry.path().filename();
    if (name != "software.bin" && std::find(known.begin(), known.end(), name) == known.end())
      stray += name + " ";
  }
  return stray;
}

class CertImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004");
    initSsl();
    // With umask 077 in force, a written file that should be 0744 or 0600 shows that the code sets
    // its modes explicitly.
    previousMask_ = umask(077);
  }
  void TearDown() override {
    platform::disarmFailPoints();
    umask(previousMask_);
  }
  TempRoot root_;
  mode_t previousMask_ = 0;
};

// A certificate upload of the given size: the PEM text followed by filler lines, which the
// reader skips.
std::string paddedCertificate(const std::string& pem, size_t size) {
  std::string text = pem;
  // Each filler line gets at most 63 x's, and never more than leaves room for its newline. For
  // example, with 10 bytes missing, 9 x's and "\n" reach the size exactly. With 1 byte missing,
  // only "\n" is added.
  while (text.size() < size)
    text += std::string(std::min<size_t>(63, size - text.size() - 1), 'x') + "\n";
  // Pads or trims to exactly the size, including when the PEM text alone is already longer.
  text.resize(size, '\n');
  return text;
}

TEST_F(CertImportTest, UploadSizeLimitAndModes) {
  const std::string pem = slurp(Fixtures::get().make("issued", "/CN=issued.example") + ".pem");
  const std::string old = slurp(Fixtures::get().make("older", "/CN=older.example") + ".pem");
  spill(root_("/flash/cert_rcert.pem"), old);

  // One byte over the limit changes nothing; the limit itself is taken.
  EXPECT_EQ(upload(kCertIssued, paddedCertificate(pem, kCertUploadLimit + 1)), 0);
  EXPECT_EQ(slurp(root_("/flash/cert_rcert.pem")), old);
  const std::string exact = paddedCertificate(pem, kCertUploadLimit);
  EXPECT_EQ(upload(kCertIssued, exact), 1);
  EXPECT_EQ(slurp(root_("/flash/cert_rcert.pem")), exact);
  // A taken issued certificate refills the shared certificate info, so its common name is read
  // back from it.
  EXPECT_STREQ(certInfoCopy().attribute(kAttrCn), "issued.example");

  // Modes do not follow the umask (077 here, and it stays so).
  const std::string key = slurp(Fixtures::get().make("issued", "") + ".key");
  // A request for the same key as the issued certificate, printed as PEM on standard output.
  const std::string request = commandOutput("openssl req -new -key " + Fixtures::get().dir() +
                                     "/issued.key -subj /CN=req.example 2>/dev/null");
  // content is a reference; the strings it binds to live until the end of the test.
  struct Case {
    int index;
    const std::string& content;
    const char* file;
    mode_t mode;
  } cases[] = {
      {kCertIssued, pem, "/flash/cert_rcert.pem", 0744},
      {kCertRequest, request, "/flash/cert_req.pem", 0744},
      {kCertMime, pem, "/flash/cert_mime.pem", 0700},
      {kCertRequestKey, key, "/flash/cert_rpriv.pem", 0700},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upload(c.index, c.content), 1) << c.file;
    EXPECT_EQ(slurp(root_(c.file)), c.content) << c.file;
    EXPECT_EQ(modeOf(root_(c.file)), c.mode) << c.file;
  }
  // umask returns the previous mask, so 077 shows that no upload left a different umask behind.
  EXPECT_EQ(umask(077), 077);
  EXPECT_EQ(strayFiles(root_, {"cert_rcert.pem", "cert_req.pem", "cert_mime.pem",
                               "cert_rpriv.pem"}),
            "");
}

TEST_F(CertImportTest, RefusedUploadKeepsTheOldFile) {
  const std::string base = Fixtures::get().make("kept", "/CN=kept.example");
  const std::string pem = slurp(base + ".pem");
  const std::string key = slurp(base + ".key");
  struct Case {
    int index;
    const char* file;
    std::string content;
  } cases[] = {
      {kCertIssued, "/flash/cert_rcert.pem", "garbage\n"},
      {kCertMime, "/flash/cert_mime.pem", ""},
      {kCertIssued, "/flash/cert_rcert.pem", key},               // a key is no certificate
      {kCertRequest, "/flash/cert_req.pem", pem},                 // a certificate is no request
      {kCertImportedKey, "/flash/cert_fpkey.pem", pem},           // nor a key
      {kCertMime, "/flash/cert_mime.pem", pem.substr(0, 400)},  // cut short
  };
  for (const Case& c : cases) {
    // Each case starts from known old content, so a refused upload shows as that content left
    // unchanged.
    spill(root_(c.file), "old content\n");
    EXPECT_EQ(upload(c.index, c.content), 0) << c.file;
    EXPECT_EQ(slurp(root_(c.file)), "old content\n") << c.file;
  }
  // Neither index names a slot, so the upload is refused before anything is written.
  EXPECT_EQ(CertRdWrite(kCertFiles, uploadOf(pem)), 0);
  EXPECT_EQ(CertRdWrite(-1, uploadOf(pem)), 0);
  EXPECT_EQ(strayFiles(root_, {"cert_rcert.pem", "cert_mime.pem", "cert_req.pem",
                               "cert_fpkey.pem"}),
            "");
}

TEST_F(CertImportTest, CaCertificateLandsUnderItsSubjectHash) {
  const std::string first = Fixtures::get().make("ca1", "/O=Example Trust/CN=Example Root");
  // Same subject as ca1 but a separate key and certificate, so both land under one subject hash.
  const std::string second = Fixtures::get().make("ca2", "/O=Example Trust/CN=Example Root");
  const std::string hash = commandOutput("openssl x509 -subject_hash -noout -in " + first + ".pem");
  // openssl prints the hash as 8 hex digits plus a newline.
  ASSERT_EQ(hash.size(), 9u);
  const std::string stored = root_("/flash/" + hash.substr(0, 8) + ".0");

  EXPECT_EQ(upload(kCertUpload, slurp(first + ".pem")), 1);
  EXPECT_EQ(slurp(stored), slurp(first + ".pem"));
  EXPECT_EQ(modeOf(stored), 0700u);
  // The stored hash is the numeric value of those hex digits.
  EXPECT_EQ(certSubjectHash.load(), std::stoul(hash, nullptr, 16));
  // The same subject with another key replaces it; garbage keeps it.
  EXPECT_EQ(upload(kCertUpload, slurp(second + ".pem")), 1);
  EXPECT_EQ(slurp(stored), slurp(second + ".pem"));
  // A PEM frame around a body that decodes to no certificate is refused and leaves the stored file
  // unchanged.
  EXPECT_EQ(upload(kCertUpload, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
            0);
  EXPECT_EQ(slurp(stored), slurp(second + ".pem"));
  EXPECT_FALSE(fs::exists(root_("/flash/cert.tmp")));
  EXPECT_EQ(strayFiles(root_, {hash.substr(0, 8) + ".0"}), "");
}

// Runs one TLS server handshake on a loopback listener with the device's context while
// openssl s_client connects; the subject line s_client printed.
std::string tlsPeerSubject() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address asks for port 0, which lets the kernel pick a free loopback port;
  // getsockname reads that port back for the client.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return "no listener";
  }
  std::thread server([listener] {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    SSL* session = fd >= 0 ? createSslContext(true) : nullptr;
    if (session && SSL_set_fd(session, fd) == 1 && SSL_accept(session) == 1) {
      char byte;
      // s_client reaches end of input on /dev/null and closes, which ends this read; the thread
      // then frees the session and joins.
      SSL_read(session, &byte, 1);  // until the client closes
    }
    if (session) SSL_free(session);
    if (fd >= 0) close(fd);
  });
  const std::string text = commandOutput("openssl s_client -connect 127.0.0.1:" +
                                  std::to_string(ntohs(address.sin_port)) +
                                  " </dev/null 2>/dev/null");
  server.join();
  close(listener);
  const size_t at = text.find("subject=");
  // Returns only the "subject=" line, or an empty string when s_client printed none, for example
  // after a failed handshake.
  return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

TEST_F(CertImportTest, Pkcs12ImportReplacesPairOneAndTlsServesIt) {
  const std::string base = Fixtures::get().make("imported", "/CN=imported.example");
  const std::string self = Fixtures::get().make("self", "/CN=self.example");
  fs::copy_file(self + ".key", root_("/flash/cert_pkey.pem"));
  fs::copy_file(self + ".pem", root_("/flash/cert_srv.pem"));
  // Before any import, TLS serves the device pair 0 copied in just above.
  EXPECT_EQ(tlsPeerSubject(), "subject=CN = self.example");

  // Covers both the default PKCS#12 encoding and the -legacy one.
  for (const char* options : {"", "-legacy"}) {
    SCOPED_TRACE(options);
    // Empties pair 1 so each round shows its own import writing the files.
    fs::remove(root_("/flash/cert_fpkey.pem"));
    fs::remove(root_("/flash/cert_fsrv.pem"));
    const std::string file =
        Fixtures::get().pkcs12(base, options, "s3cret", std::string("p") + options);
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(importPkcs12(&fd, "s3cret"), 1);
    // importPkcs12 takes the descriptor by pointer and leaves it at -1, both on success and on
    // failure.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(modeOf(root_("/flash/cert_fpkey.pem")), 0600u);
    EXPECT_EQ(checkCertPair(1), 1);
    EXPECT_EQ(commandOutput("openssl x509 -noout -subject -in " + root_("/flash/cert_fsrv.pem")),
              "subject=CN = imported.example\n");
  }
  // Once pair 1 exists, the TLS server presents it instead of pair 0.
  EXPECT_EQ(tlsPeerSubject(), "subject=CN = imported.example");
  EXPECT_EQ(strayFiles(root_, {"cert_pkey.pem", "cert_srv.pem", "cert_fpkey.pem",
                               "cert_fsrv.pem"}),
            "");
}

// Imports alternate between two pairs while TLS contexts are made: with only pair 1 on the
// device, every context must find a key with its own certificate.
TEST_F(CertImportTest, TlsContextsNeverSeeAMixedPair) {
  const std::string files[] = {
      Fixtures::get().pkcs12(Fixtures::get().make("alpha", "/CN=alpha.example"), "", "pw", "alpha"),
      Fixtures::get().pkcs12(Fixtures::get().make("beta", "/CN=beta.example"), "", "pw", "beta"),
  };
  int fd = open(files[0].c_str(), O_RDONLY | O_CLOEXEC);
  // Pair 1 exists before the first context is made, so every context has some pair to load.
  ASSERT_EQ(importPkcs12(&fd, "pw"), 1);
  std::atomic<bool> importing{true};
  std::atomic<int> imported{0};
  std::thread writer([&] {
    for (int round = 1; round <= 30; ++round) {
      // Odd rounds import beta and even rounds import alpha, so every import replaces the pair
      // just written.
      int next = open(files[round % 2].c_str(), O_RDONLY | O_CLOEXEC);
      if (importPkcs12(&next, "pw") == 1) ++imported;
    }
    importing = false;
  });
  int contexts = 0;
  int failed = 0;
  // Makes at least one context even if the writer finishes first. A null context is counted as a
  // failure.
  while (importing.load() || contexts == 0) {
    SSL* session = createSslContext(true);
    if (!session) ++failed;
    else SSL_free(session);
    ++contexts;
  }
  writer.join();
  EXPECT_EQ(imported.load(), 30);
  EXPECT_EQ(failed, 0) << "of " << contexts;
}

TEST_F(CertImportTest, FailedPkcs12ImportKeepsPairOne) {
  const std::string base = Fixtures::get().make("newpair", "/CN=new.example");
  const std::string old = Fixtures::get().make("oldpair", "/CN=old.example");
  auto& fixtures = Fixtures::get();
  const std::string good = fixtures.pkcs12(base, "", "pw", "good");
  const std::string garbage = fixtures.dir() + "/garbage.p12";
  spill(garbage, "not a PKCS#12 file\n");
  struct Case {
    const char* what;
    std::string file;
    const char* password;
    const char* message;
  } cases[] = {
      {"wrong password", good, "other", "Error parsing PKCS#12 file"},
      {"key only", fixtures.pkcs12(base, "-nocerts", "pw", "keyonly"), "pw",
       "Error PKCS#12 file has no key with its certificate"},
      {"certificate only", fixtures.pkcs12(base, "-nokeys", "pw", "certonly"), "pw",
       "Error PKCS#12 file has no key with its certificate"},
      {"not PKCS#12", garbage, "pw", "Error reading PKCS#12 file"},
      {"second rename fails", good, "pw", "rename"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto overwrite = fs::copy_options::overwrite_existing;
    // Restores the old pair before each case, so a failed import must leave exactly these bytes.
    fs::copy_file(old + ".key", root_("/flash/cert_fpkey.pem"), overwrite);
    fs::copy_file(old + ".pem", root_("/flash/cert_fsrv.pem"), overwrite);
    // The "rename" case arms the rename failpoint with a skip of one, so the first rename succeeds
    // and the second fails. Its expected stderr text is just "rename".
    if (std::string(c.message) == "rename") platform::armFailPoint("file.rename", 1, 1);
    int fd = open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
    // Captures stderr so each refusal can be matched to its own message.
    testing::internal::CaptureStderr();
    EXPECT_EQ(importPkcs12(&fd, c.password), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(slurp(root_("/flash/cert_fpkey.pem")), slurp(old + ".key"));
    EXPECT_EQ(slurp(root_("/flash/cert_fsrv.pem")), slurp(old + ".pem"));
    EXPECT_EQ(strayFiles(root_, {"cert_fpkey.pem", "cert_fsrv.pem"}), "");
  }
  // An invalid descriptor is refused and reported with its value.
  int bad = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(importPkcs12(&bad, "pw"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error illegal file:-1"),
            std::string::npos);
}

// The CRLF form of a text with LF line ends.
std::string crlf(const std::string& text) {
  // Puts a CR before every LF; openssl smime -text writes the content in this form, so the texts
  // are compared that way.
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Adds whole lines until the size is reached, then cuts to size - 1 and appends a newline. For
// example, 3000 gives exactly 3000 bytes ending in "\n".
std::string mailText(size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line)
    text += "Line " + std::to_string(line) + " of the status report: port 1 in use.\n";
  text.resize(size - 1);
  return text + "\n";
}

// Signs or encrypts text into a buffer and writes the entity to a file for openssl.
std::string smimeFile(const std::string& text, int capacity) {
  ByteBuffer body{};
  // The body points at the string's own bytes, with capacity equal to length.
  body.data = body.base = const_cast<char*>(text.data());
  body.capacity = body.length = static_cast<int>(text.size());
  ByteBuffer out{};
  // Sets the starting capacity only; the 64-byte case checks that the output grows past it.
  out.reserve(capacity);
  const int result = smimeForMail(body, out);
  EXPECT_EQ(result, 1);
  const std::string path = Fixtures::get().dir() + "/mail.eml";
  // On failure an empty file is still written, so the openssl checks fail on it rather than on a
  // missing path.
  spill(path, result ? std::string(out.data, static_cast<size_t>(out.length)) : "");
  out.release();
  return path;
}

TEST_F(CertImportTest, SignedMailVerifies) {
  const std::string pair = Fixtures::get().make("signer", "/CN=device.example");
  fs::copy_file(pair + ".key", root_("/flash/cert_pkey.pem"));
  fs::copy_file(pair + ".pem", root_("/flash/cert_srv.pem"));
  const std::string text = mailText(3000);
  const std::string content = Fixtures::get().dir() + "/content.txt";

  // The certificate inside: the CA file alone verifies it. The buffer of 64 bytes is grown.
  std::string mail = smimeFile(text, 64);
  // A clear-signed entity: the content stays readable next to the signature.
  EXPECT_NE(slurp(mail).find("multipart/signed"), std::string::npos);
  EXPECT_EQ(shell("openssl smime -verify -text -CAfile " + pair + ".pem -in " + mail + " -out " +
                  content + " 2>/dev/null"),
            0);
  EXPECT_EQ(slurp(content), crlf(text));

  // smtp_attpkey off: none inside, so the signer's certificate must come from outside.
  setParam("smtp_attpkey", "off");
  mail = smimeFile(text, 1 << 16);
  // Without the embedded certificate, verification finds no signer; with -certfile below it
  // succeeds.
  EXPECT_NE(shell("openssl smime -verify -CAfile " + pair + ".pem -in " + mail +
                  " -out /dev/null 2>/dev/null"),
            0);
  EXPECT_EQ(shell("openssl smime -verify -text -CAfile " + pair + ".pem -certfile " + pair +
                  ".pem -in " + mail + " -out " + content + " 2>/dev/null"),
            0);
  EXPECT_EQ(slurp(content), crlf(text));
}

TEST_F(CertImportTest, EncryptedMailDecryptsWhole) {
  const std::string recipient = Fixtures::get().make("recipient", "/CN=admin@example.org");
  setParam("smtp_encrypt", "on");
  const std::string plain = Fixtures::get().dir() + "/plain.txt";
  ByteBuffer out{};
  ByteBuffer body{};
  body.data = body.base = const_cast<char*>("text\n");
  body.length = body.capacity = 5;
  // No recipient certificate exists at cert_mime.pem yet, so encryption is refused and returns 0.
  EXPECT_EQ(smimeForMail(body, out), 0);  // no recipient certificate yet
  out.release();

  fs::copy_file(recipient + ".pem", root_("/flash/cert_mime.pem"));
  // 20 KB does not fit the send buffer the mail reserves (body + 4214); 200 KB neither.
  for (size_t size : {size_t{20000}, size_t{200 * 1024}}) {
    SCOPED_TRACE(size);
    const std::string text = mailText(size);
    // Reserves exactly what the mail would reserve, body size plus 4214, which these entities
    // outgrow.
    const std::string mail = smimeFile(text, static_cast<int>(size) + 4214);
    // On failure, only the start of the entity is shown.
    EXPECT_NE(slurp(mail).find("pkcs7-mime"), std::string::npos) << slurp(mail).substr(0, 300);
    EXPECT_EQ(shell("openssl smime -decrypt -text -recip " + recipient + ".pem -inkey " +
                    recipient + ".key -in " + mail + " -out " + plain + " 2>/dev/null"),
              0);
    EXPECT_EQ(slurp(plain), crlf(text));
  }

  // An entity over 1 MB is refused whole, never cut.
  const std::string large = mailText(900 * 1024);
  // Base64 alone turns 900 KiB of text into about 1.2 MB of entity, which is above the 1 MB limit.
  body.data = body.base = const_cast<char*>(large.data());
  body.length = body.capacity = static_cast<int>(large.size());
  EXPECT_EQ(smimeForMail(body, out), 0);
  out.release();
}

TEST_F(CertImportTest, SmimeNeedsInputOutputAndAKeyPair) {
  ByteBuffer body{};
  body.data = body.base = const_cast<char*>("text\n");
  body.length = body.capacity = 5;
  ByteBuffer out{};
  // The arguments are input path, input buffer, output buffer and output path. With no input of
  // either kind, the call is refused.
  EXPECT_EQ(smimeSignOrEncrypt(nullptr, nullptr, &out, nullptr), 0);
  // With no output of either kind, the call is refused as well.
  EXPECT_EQ(smimeSignOrEncrypt(nullptr, &body, nullptr, nullptr), 0);
  // Without a device key pair, nothing is signed and the output stays empty.
  EXPECT_EQ(smimeForMail(body, out), 0);  // no device key pair
  EXPECT_EQ(out.length, 0);

  // From a file into a file.
  const std::string pair = Fixtures::get().make("signer", "/CN=device.example");
  fs::copy_file(pair + ".key", root_("/flash/cert_pkey.pem"));
  fs::copy_file(pair + ".pem", root_("/flash/cert_srv.pem"));
  const std::string in = Fixtures::get().dir() + "/in.txt";
  const std::string mail = Fixtures::get().dir() + "/file.eml";
  spill(in, "hello\n");
  // Reads the input from one path and writes the signed entity to another, with no buffers.
  EXPECT_EQ(smimeSignOrEncrypt(in.c_str(), nullptr, nullptr, mail.c_str()), 1);
  EXPECT_EQ(shell("openssl smime -verify -CAfile " + pair + ".pem -in " + mail +
                  " -out /dev/null 2>/dev/null"),
            0);
}

}  // namespace
