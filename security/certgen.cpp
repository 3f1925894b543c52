/*
 * Makes the device's RSA key and, from a CertInfo's attributes, either a self-signed X.509
 * certificate or a signing request, in a background task. checkCertRequest validates the inputs,
 * records the mode in checkedMode and moves the generation state to 2. startCertGenerator then
 * copies the process's attribute object, moves the state from 2 to 3 and starts CertGenerator. The
 * task runs generateCertificate and then reads the resulting file back into the object.
 * generateCertificate writes key and output to ".gen" temporaries and hands both to
 * installCertPair; the state ends at 4 on success and 0 on failure.
 */
#include "security/certgen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "params/product.h"
#include "platform/failpoint.h"
#include "platform/paths.h"
#include "runtime/files.h"
#include "runtime/streamconnection.h"
#include "runtime/task.h"
#include "runtime/tick.h"

namespace {

// The key size range is checked both in startCertGenerator and again in generateCertificate, which
// can also be called directly.
constexpr int kMinKeyBits = 2048;
constexpr int kMaxKeyBits = 4096;
constexpr const char* kDefaultMail = "support@zav-systemtechnik.example";

// The mode of the last accepted check, for the generator it starts (certMode also follows the
// files the pages read).
std::atomic<int> checkedMode{kCertSelf};

// Adapts an OpenSSL free function to unique_ptr, so each object built below is freed on every
// early return.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;

// Frees the stack together with every extension it still holds.
void freeExtensions(STACK_OF(X509_EXTENSION) * list) {
  sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
}
using ExtListPtr =
    std::unique_ptr<STACK_OF(X509_EXTENSION), Deleter<STACK_OF(X509_EXTENSION), freeExtensions>>;

// A date attribute as a number: 1 to 4 decimal digits and nothing else; -1 otherwise.
int dateNumber(const char* text) {
  // Example: "2024" gives 2024 and "03" gives 3; "", "12345" and "3a" all give -1. The fifth
  // character is refused before it is added, so value never exceeds 9999.
  int value = 0;
  int digits = 0;
  for (; text[digits] != '\0'; ++digits) {
    if (digits >= 4 || text[digits] < '0' || text[digits] > '9') return -1;
    value = value * 10 + (text[digits] - '0');
  }
  return digits == 0 ? -1 : value;
}

// -1 marks an unparsable part; validDate refuses it, because the year check needs 2000 or more.
struct Date {
  int year = -1;
  int month = -1;
  int day = -1;
};

// Relies on year, month and day being consecutive attribute indices, as kAttrSyear..kAttrSday and
// kAttrEyear..kAttrEday are.
Date dateOf(const CertInfo& info, int yearIndex) {
  return {dateNumber(info.attribute(yearIndex)), dateNumber(info.attribute(yearIndex + 1)),
          dateNumber(info.attribute(yearIndex + 2))};
}

// Feeds the tick count (its four low bytes, repeated to 20) to the random generator.
void addTickSeed() {
  // The four tick bytes are copied five times to fill the 20 bytes. An entropy estimate of 0.0
  // mixes them in without crediting the generator with any randomness.
  const uint32_t tick = static_cast<uint32_t>(tickCount());
  unsigned char seed[20];
  for (size_t i = 0; i < sizeof seed; i += 4) memcpy(seed + i, &tick, 4);
  RAND_add(seed, sizeof seed, 0.0);
}

// Adds one subject entry; a value the library refuses (an empty country, say) is left out.
void addNameEntry(X509_NAME* name, const char* field, const char* value, int length = -1) {
  // Clearing the error keeps a skipped optional entry out of the error queue, which
  // generateCertificate prints on failure.
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(value), length, -1,
                                 0) != 1)
    ERR_clear_error();
}

// The request's subject in its fixed order: C, ST, L, O, OU, CN, every DC part, emailAddress.
NamePtr buildRequestSubject(const CertInfo& info) {
  NamePtr name(X509_NAME_new());
  if (!name) return nullptr;
  addNameEntry(name.get(), "C", info.attribute(kAttrCtry));
  addNameEntry(name.get(), "ST", info.attribute(kAttrSn));
  addNameEntry(name.get(), "L", info.attribute(kAttrLn));
  addNameEntry(name.get(), "O", info.attribute(kAttrOn));
  addNameEntry(name.get(), "OU", info.attribute(kAttrOu));
  addNameEntry(name.get(), "CN", info.attribute(kAttrCn));
  // Example: dc "example/local" adds DC=example and then DC=local. In "a//b" the empty middle part
  // is skipped, and a trailing '/' ends the loop.
  for (const char* part = info.attribute(kAttrDc); *part != '\0';) {
    const char* end = strchr(part, '/');
    const int length = end ? static_cast<int>(end - part) : static_cast<int>(strlen(part));
    if (length > 0) addNameEntry(name.get(), "DC", part, length);
    if (!end) break;
    part = end + 1;
  }
  addNameEntry(name.get(), "emailAddress", info.attribute(kAttrMail));
  return name;
}

// Adds the extension nid = value (configuration syntax, no configuration sections) to list.
bool addExtension(STACK_OF(X509_EXTENSION) * list, X509V3_CTX* context, int nid,
                  const char* value) {
  // The configuration argument is null, so a value can use only inline syntax and never refers to
  // a section.
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, context, nid, value);
  if (!extension) return false;
  // On a failed push the extension is still owned here, so it is freed before returning.
  if (sk_X509_EXTENSION_push(list, extension) <= 0) {
    X509_EXTENSION_free(extension);
    return false;
  }
  return true;
}

// The request with subject, extensions (only with a san) and public key; unsigned.
ReqPtr buildRequest(const CertInfo& info, EVP_PKEY* key) {
  // Version 0 is the only request version, written as v1.
  ReqPtr request(X509_REQ_new());
  NamePtr subject = buildRequestSubject(info);
  if (!request || !subject || X509_REQ_set_version(request.get(), 0) != 1 ||
      X509_REQ_set_subject_name(request.get(), subject.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), key) != 1)
    return nullptr;
  const char* san = info.attribute(kAttrSan);
  // Without a san the request carries no extensions at all; the self-signed certificate then gets
  // only its two key identifiers.
  if (*san == '\0') return request;
  X509V3_CTX context;
  X509V3_set_ctx(&context, nullptr, nullptr, request.get(), nullptr, 0);
  ExtListPtr list(sk_X509_EXTENSION_new_null());
  // The list and its extensions are freed by ExtListPtr on every path, including after a
  // successful X509_REQ_add_extensions.
  if (!list || !addExtension(list.get(), &context, NID_subject_alt_name, san) ||
      !addExtension(list.get(), &context, NID_basic_constraints, "CA:FALSE") ||
      !addExtension(list.get(), &context, NID_ext_key_usage, "serverAuth,clientAuth") ||
      !addExtension(list.get(), &context, NID_key_usage,
                    "digitalSignature, nonRepudiation, keyEncipherment") ||
      X509_REQ_add_extensions(request.get(), list.get()) != 1)
    return nullptr;
  return request;
}

// Sets a validity time from a date at midnight UTC: UTCTime up to 2049, GeneralizedTime after.
bool setValidity(ASN1_TIME* time, const Date& date) {
  char text[32];
  // Example: 2024-03-01 gives "20240301000000Z".
  snprintf(text, sizeof text, "%04d%02d%02d000000Z", date.year, date.month, date.day);
  return ASN1_TIME_set_string_X509(time, text) == 1;
}

// The self-signed certificate for the request.
CertPtr buildCertificate(const CertInfo& info, X509_REQ* request, EVP_PKEY* key) {
  // Issuer and subject are both the request's subject, which makes the certificate self-signed.
  // Version value 2 means X.509 v3.
  CertPtr certificate(X509_new());
  if (!certificate) return nullptr;
  X509* x = certificate.get();
  const ProductInfo& product = productInfo();
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  const bool serialSet =
      serial &&
      ASN1_INTEGER_set_uint64(serial, certSerialNumber(static_cast<int>(product.hw_project),
                                                       static_cast<int>(product.year),
                                                       static_cast<int>(product.month),
                                                       static_cast<int>(product.serial_no))) ==
          1 &&
      X509_set_serialNumber(x, serial) == 1;
  // The temporary serial is freed whether or not it was set.
  ASN1_INTEGER_free(serial);
  if (!serialSet || X509_set_version(x, 2) != 1 ||
      X509_set_issuer_name(x, X509_REQ_get_subject_name(request)) != 1 ||
      X509_set_subject_name(x, X509_REQ_get_subject_name(request)) != 1 ||
      !setValidity(X509_getm_notBefore(x), dateOf(info, kAttrSyear)) ||
      !setValidity(X509_getm_notAfter(x), dateOf(info, kAttrEyear)) ||
      X509_set_pubkey(x, key) != 1)
    return nullptr;
  // Copies the requested extensions (san, constraints, key usages) into the certificate. A request
  // without extensions yields null, and the loop is skipped.
  ExtListPtr requested(X509_REQ_get_extensions(request));
  for (int i = 0; requested && i < sk_X509_EXTENSION_num(requested.get()); ++i)
    if (X509_add_ext(x, sk_X509_EXTENSION_value(requested.get(), i), -1) != 1) return nullptr;
  X509V3_CTX context;
  // The certificate is both issuer and subject in the context, so keyid:always finds the
  // certificate's own subject key id.
  X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
  // The authority key id is taken from the subject key id, so that one goes in first.
  for (const auto& [nid, value] : {std::pair{NID_subject_key_identifier, "hash"},
                                   std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &context, nid, value);
    const bool added = extension && X509_add_ext(x, extension, -1) == 1;
    // The local extension is freed whether or not it was added.
    X509_EXTENSION_free(extension);
    if (!added) return nullptr;
  }
  // The "cert.sign" failure point makes signing fail on purpose; otherwise the certificate is
  // signed with SHA-256 by its own key.
  if (platform::failPoint("cert.sign") || X509_sign(x, key, EVP_sha256()) <= 0) return nullptr;
  return certificate;
}

// Writes a PEM file through write into path, created afresh with mode (whatever the process's
// umask) and synced. False, with the file removed, when any step fails.
template <typename Write>
bool writePemFile(const std::string& path, mode_t mode, Write write) {
  // Removing the old file first lets O_EXCL succeed. O_NOFOLLOW keeps a symbolic link at path from
  // being followed.
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    fprintf(stderr, "CertGenerator: %s: %s\n", path.c_str(), strerror(errno));
    return false;
  }
  FILE* file = fchmod(fd, mode) == 0 ? fdopen(fd, "w") : nullptr;
  if (!file) {
    close(fd);
    unlink(path.c_str());
    return false;
  }
  // The write callback must return 1, as the PEM writers do on success. fclose runs even after a
  // failed step, so the stream is always closed.
  bool written = write(file) == 1 && fflush(file) == 0 && fsync(fd) == 0;
  written = fclose(file) == 0 && written;
  if (!written) {
    fprintf(stderr, "CertGenerator: writing %s failed\n", path.c_str());
    unlink(path.c_str());
  }
  return written;
}

// The task holds its own copy of the inputs, so later changes to the process's object do not
// affect a running generation.
class CertGenerator final : public Task {
 public:
  CertGenerator(const CertInfo& inputs, int mode)
      : Task("CertGenerator"), inputs_(inputs), mode_(mode) {}

  void run() override {
    generateCertificate(inputs_, mode_);
    // The file is read back whether or not generation worked; after a failure the object shows the
    // old file again.
    readCertInfo(mode_ == kCertRequest ? kCertRequest : kCertSelf, nullptr, -1);
  }

 private:
  const CertInfo inputs_;
  const int mode_;
};

}  // namespace

// Example: 2024-02-29 is valid and 2100-02-29 is not, while 2000-02-29 is. February 30 fails
// against the table's 29, and day 29 in other months is checked by the table alone.
bool validDate(int year, int month, int day) {
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 2000 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  if (month == 2 && day == 29) return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return day <= kDays[month - 1];
}

int checkCertRequest(const CertInfo& info, int mode) {
  // Both modes are recorded even when the inputs are refused.
  certMode = mode;
  checkedMode = mode;
  for (int required : {kAttrCn, kAttrOn, kAttrLn, kAttrCtry})
    if (*info.attribute(required) == '\0') return 0;
  if (mode != kCertRequest) {
    const Date start = dateOf(info, kAttrSyear);
    const Date end = dateOf(info, kAttrEyear);
    if (!validDate(start.year, start.month, start.day) ||
        !validDate(end.year, end.month, end.day))
      return 0;
    // 372 is 12 × 31, so the key orders dates like year, month, day. Example: 2024-12-31 gives
    // 753331 and 2025-01-01 gives 753332. An end equal to the start is accepted.
    if (end.year * 372 + end.month * 31 + end.day < start.year * 372 + start.month * 31 + start.day)
      return 0;
  }
  certGenerationState = kCertRequested;
  return 1;
}

int startCertGenerator() {
  const CertInfo inputs = certInfoCopy();
  if (inputs.keyBits < kMinKeyBits || inputs.keyBits > kMaxKeyBits) {
    fprintf(stderr, "CertGenerator: %d key bits refused (%d to %d)\n", inputs.keyBits,
            kMinKeyBits, kMaxKeyBits);
    int requested = kCertRequested;
    // The state is reset only if it is still 2, so a generation another caller already started is
    // left alone.
    certGenerationState.compare_exchange_strong(requested, kCertNone);
    return 0;
  }
  // Only one start per check: the state leaves 2 here.
  int requested = kCertRequested;
  // Of two concurrent callers only one wins the exchange from 2 to 3; the other returns 0.
  if (!certGenerationState.compare_exchange_strong(requested, kCertGenerating)) return 0;
  auto* generator = new CertGenerator(inputs, checkedMode.load());
  const int id = generator->start(kDefaultStack);
  // The task was not created, so the object is deleted here and the state goes back to 0.
  if (id < 0) {
    delete generator;
    certGenerationState = kCertNone;
  }
  return id;
}

bool isCertGenerated() { return certGenerationState == kCertDone; }

int generateCertificate(const CertInfo& inputs, int mode) {
  // Set here as well, so a direct call also shows a running generation.
  certGenerationState = kCertGenerating;
  const bool request = mode == kCertRequest;
  const std::string key =
      platform::kvdPath(certFilePath(request ? kCertRequestKey : kCertKey));
  const std::string out = platform::kvdPath(certFilePath(request ? kCertRequest : kCertSelf));
  const std::string keyTemp = key + ".gen";
  const std::string outTemp = out + ".gen";

  ERR_clear_error();
  addTickSeed();
  PkeyPtr pkey;
  if (inputs.keyBits >= kMinKeyBits && inputs.keyBits <= kMaxKeyBits)
    pkey.reset(EVP_RSA_gen(static_cast<unsigned>(inputs.keyBits)));
  // In self-signed mode the unsigned request only carries the subject and extensions into
  // buildCertificate.
  ReqPtr req = pkey ? buildRequest(inputs, pkey.get()) : nullptr;
  bool ok = req && writePemFile(keyTemp, 0600, [&](FILE* f) {
              return PEM_write_PrivateKey(f, pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
            });
  if (ok && request) {
    ok = !platform::failPoint("cert.sign") &&
         X509_REQ_sign(req.get(), pkey.get(), EVP_sha256()) > 0 &&
         writePemFile(outTemp, 0644, [&](FILE* f) { return PEM_write_X509_REQ(f, req.get()); });
  } else if (ok) {
    CertPtr certificate = buildCertificate(inputs, req.get(), pkey.get());
    ok = certificate && writePemFile(outTemp, 0644, [&](FILE* f) {
           return PEM_write_X509(f, certificate.get());
         });
  }
  // Nothing under the real names changes until installCertPair runs. The unlinks that follow
  // remove whatever temporaries it did not move.
  ok = ok && installCertPair(keyTemp, key, outTemp, out);
  unlink(keyTemp.c_str());
  unlink(outTemp.c_str());
  if (!ok) {
    fprintf(stderr, "CertGenerator: no new %s, the old files are kept\n",
            request ? "certificate request" : "certificate");
    ERR_print_errors_fp(stderr);
    certGenerationState = kCertNone;
    return 0;
  }
  // A new request makes the certificate issued for the old one useless, so that file is deleted.
  // Only the request's key and the request itself are copied to the SD card.
  if (request) {
    deleteCertFile(kCertIssued, nullptr);
    mirrorToSdCard(certFilePath(kCertRequestKey));
    mirrorToSdCard(certFilePath(kCertRequest));
  }
  certGenerationState = kCertDone;
  return 1;
}

// Example: project 1234, year 2024, month 3 and serial 56 give 0x12342024030056, which is 14
// groups in 56 bits.
uint64_t certSerialNumber(int project, int year, int month, int serial) {
  // Each number in 4-bit groups that spell its decimal digits. The thousands group takes the
  // whole number / 1000 (8 bits): from 10000 on it is no decimal digit, from 16000 on it
  // reaches into the group before.
  const auto appendBcd = [](uint64_t value, uint32_t number, int digits) {
    value <<= 4 * digits;
    for (int i = 0; i < digits && i < 3; ++i) {
      value |= static_cast<uint64_t>(number % 10) << (4 * i);
      number /= 10;
    }
    if (digits == 4) value |= static_cast<uint64_t>(number & 0xff) << 12;
    return value;
  };
  uint64_t value = appendBcd(0, static_cast<uint32_t>(project), 4);
  value = appendBcd(value, static_cast<uint32_t>(year), 4);
  value = appendBcd(value, static_cast<uint32_t>(month), 2);
  return appendBcd(value, static_cast<uint32_t>(serial), 4);
}

void startCertificates() {
  // A generation cut off by the end of the process leaves its temporary files.
  for (int index : {kCertKey, kCertRequestKey, kCertSelf, kCertRequest})
    for (const char* suffix : {".gen", ".old"})
      unlink((platform::kvdPath(certFilePath(index)) + suffix).c_str());
  const std::string importedKey = platform::kvdPath(certFilePath(kCertImportedKey));
  const std::string imported = platform::kvdPath(certFilePath(kCertImported));
  // An imported key is dropped when its size is above 1 and the imported certificate's size is not
  // above 0.
  if (fileSize(importedKey.c_str(), nullptr, 0, nullptr) > 1 &&
      fileSize(imported.c_str(), nullptr, 0, nullptr) <= 0)
    deleteCertFile(kCertImportedKey, nullptr);
  fixRootCertLink();
  initSsl();
  // When the size call reports a device key (0 or more), no first-start certificate is made.
  if (fileSize(platform::kvdPath(certFilePath(kCertKey)).c_str(), nullptr, 0, nullptr) >= 0)
    return;

  const ProductInfo& product = productInfo();
  CertInfo info;
  const auto set = [&info](int index, const char* text) {
    info.setAttribute(index, text, -1, 0, "", false);
  };
  const auto setNumber = [&set](int index, long value) {
    set(index, std::to_string(value).c_str());
  };
  set(kAttrCtry, "DE");
  set(kAttrSn, "Germany");
  set(kAttrLn, "Harlund");
  set(kAttrOn, "Zav Systemtechnik GmbH");
  // The product name is bounded by its array, so a name without a terminating NUL is still cut off
  // correctly.
  info.setAttribute(kAttrCn, product.default_name,
                    static_cast<int>(strnlen(product.default_name, sizeof product.default_name)),
                    0, "", false);
  set(kAttrMail, kDefaultMail);
  // Example: production 2024-03 gives a validity from 2024-03-01 to 2026-03-01.
  setNumber(kAttrSyear, product.year);
  setNumber(kAttrSmon, product.month);
  set(kAttrSday, "1");
  setNumber(kAttrEyear, static_cast<long>(product.year) + 2);
  setNumber(kAttrEmon, product.month);
  set(kAttrEday, "1");
  // Stored before the check, because startCertGenerator takes its inputs from the process's object
  // and not from info.
  certInfoStore(info);
  if (checkCertRequest(info, kCertSelf)) startCertGenerator();
}

void stopCertificates() { releaseCertInfo(); }
