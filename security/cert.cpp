/*
 * Reads certificate and request PEM files from the flash store, parses them with OpenSSL into the
 * process-wide CertInfo, and serves its attributes by name. CertInfo keeps every attribute as a
 * NUL-terminated text in one character pool, with a slot per attribute holding its pool offset
 * plus one. readCertInfo parses a file into a local ParsedCert and, only on success and under
 * cert::Guard, replaces gInfo and the hash and mode atomics; getCertVar formats values from a copy
 * taken under the same guard. The remaining functions manage the files: deletion together with the
 * SD card copy, the root CA symbolic link, restoring from a directory, loading the key pair, and
 * installing a key and certificate with rollback.
 */
#include "security/cert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "platform/failpoint.h"
#include "platform/paths.h"
#include "runtime/files.h"

// releaseCertInfo leaves gInfo alone while this is kCertRequested or kCertGenerating, and
// otherwise resets it to kCertNone.
std::atomic<int> certGenerationState{kCertNone};
// Index of the file that readCertInfo last parsed successfully; set for requests too.
std::atomic<int> certMode{0};
// Name hashes of the last certificate parsed; parsing a request leaves both unchanged.
std::atomic<unsigned long> certSubjectHash{0};
std::atomic<unsigned long> certIssuerHash{0};

namespace {

// Indexed by the kCert* file constants through certFilePath; restoreCertFiles uses the last path
// element of each entry to find the file in a backup directory.
const char* const kCertFileTable[kCertFiles] = {
    "/flash/cert_pkey.pem", "/flash/cert_fpkey.pem", "/flash/cert_rpriv.pem",
    "/flash/cert_srv.pem",  "/flash/cert_fsrv.pem",  "/flash/cert_rcert.pem",
    "/flash/cert_req.pem",  "/flash/cert_mime.pem",  "/flash/cert_root.pem",
    "/flash/cert.tmp",
};

// Names in slot order, so position i must match the kAttr* constant with value i;
// certAttributeIndex searches this list linearly.
const char* const kAttributeNames[kCertAttributes] = {
    "cn",    "on",   "ou",   "ln",    "sn",   "ctry",   "dc",    "san",   "ser",    "kid",  "mail",
    "syear", "smon", "sday", "eyear", "emon", "eday",   "start", "end",   "ct",     "sha1", "sha2",
    "i_cn",  "i_on", "i_ou", "i_ln",  "i_sn", "i_ctry", "i_dc",  "i_kid", "i_mail",
};

// The link that linkRootCert points at a CA file and fixRootCertLink repairs; opening it follows
// the link.
constexpr const char kRootLink[] = "/flash/cert_root.pem";
// The most of a certificate or request file that is read; uploads are far smaller.
constexpr size_t kMaxCertFileBytes = 64 * 1024;
// The most of the request file that "text" shows.
constexpr size_t kRequestTextBytes = 4096;

// The process's attribute object; under cert::mtx.
CertInfo gInfo;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ReqFree {
  void operator()(X509_REQ* x) const { X509_REQ_free(x); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
struct ExtensionsFree {
  void operator()(STACK_OF(X509_EXTENSION) * list) const {
    sk_X509_EXTENSION_pop_free(list, X509_EXTENSION_free);
  }
};

// Whether name is a CA file name as the store writes them: eight hex digits and ".0".
bool isCertHashName(const char* name) {
  // strnlen with a cap of 11 bounds the scan; the length must be exactly 10. "1a2b3c4d.0" passes,
  // "1a2b3c4d.1" and "1a2b3c4d.00" fail. Because the first eight characters are hex digits, no '/'
  // can occur, so the name cannot leave /flash.
  if (!name || strnlen(name, 11) != 10 || strcmp(name + 8, ".0") != 0) return false;
  return std::all_of(name, name + 8,
                     [](char c) { return isxdigit(static_cast<unsigned char>(c)); });
}

// The last path element of a table path.
const char* baseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Reads at most kMaxCertFileBytes of the descriptor (closed) or the appliance path into text.
bool readBounded(const char* path, int fd, std::string& text) {
  // A passed descriptor is used as is; otherwise the path is mapped through kvdPath.
  if (fd < 0) fd = open(platform::kvdPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The string is sized to the cap first and read into in place, so a larger file is cut at 64 KiB
  // and still counts as read.
  text.resize(kMaxCertFileBytes);
  size_t have = 0;
  bool ok = true;
  while (have < text.size()) {
    const ssize_t n = read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    // After a read error the loop ends with ok false, but text keeps the bytes read before the
    // error.
    if (n < 0) ok = false;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  // The descriptor is closed on every path past the open, including one passed by the caller.
  close(fd);
  text.resize(have);
  return ok;
}

// Stores the values of the name entries with the NID (several joined by '/'; none: an empty
// text) as attribute index + offset. The values are taken entry by entry, so that a '/' or
// "CN=" inside another value cannot pass for a component of its own.
void storeNameEntries(CertInfo& info, const X509_NAME* name, int nid, int index, int offset) {
  // The first value is written fresh and later ones append. setAttribute picks the separator: '/'
  // for kAttrDc, ',' for every other attribute.
  bool any = false;
  for (int at = X509_NAME_get_index_by_NID(name, nid, -1); at >= 0;
       at = X509_NAME_get_index_by_NID(name, nid, at)) {
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    // An entry that does not convert to UTF-8 is skipped.
    if (length < 0) continue;
    info.setAttribute(index, reinterpret_cast<const char*>(utf8), length, offset, nullptr, any);
    OPENSSL_free(utf8);
    any = true;
  }
  // With no entry of this NID the slot still gets an empty pool text.
  if (!any) info.setAttribute(index, "", 0, offset, nullptr, false);
}

// The subject's (offset 0) or issuer's (kIssuerOffset) name attributes.
void storeName(CertInfo& info, const X509_NAME* name, int offset) {
  static const struct {
    int index;
    int nid;
  } kEntries[] = {{kAttrCn, NID_commonName},
                  {kAttrOn, NID_organizationName},
                  {kAttrOu, NID_organizationalUnitName},
                  {kAttrLn, NID_localityName},
                  {kAttrSn, NID_stateOrProvinceName},
                  {kAttrCtry, NID_countryName},
                  {kAttrDc, NID_domainComponent},
                  {kAttrMail, NID_pkcs9_emailAddress}};
  // Each NID is scanned in full before the next, so appends always continue the same slot.
  for (const auto& entry : kEntries) storeNameEntries(info, name, entry.nid, entry.index, offset);
}

// The alternative names: "DNS:name" and "IP:address", from the second on with a leading blank,
// joined by ','. Names of other kinds, DNS names holding a NUL and addresses of neither 4 nor 16
// bytes are left out.
void storeAltNames(CertInfo& info, const GENERAL_NAMES* names) {
  // A fresh, empty entry: a certificate without the extension, or without a usable name, still has
  // the slot set.
  info.setAttribute(kAttrSan, "", 0, 0, nullptr, false);
  if (!names) return;
  bool first = true;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    const ASN1_STRING* value =
        static_cast<const ASN1_STRING*>(GENERAL_NAME_get0_value(name, &type));
    if (!value) continue;
    const char* bytes = reinterpret_cast<const char*>(ASN1_STRING_get0_data(value));
    const int length = ASN1_STRING_length(value);
    char address[INET6_ADDRSTRLEN] = "";
    const char* prefix = nullptr;
    const char* text = nullptr;
    int textLength = 0;
    if (type == GEN_DNS) {
      if (memchr(bytes, '\0', static_cast<size_t>(length))) continue;
      prefix = first ? "DNS:" : " DNS:";
      text = bytes;
      textLength = length;
    } else if (type == GEN_IPADD && (length == 4 || length == 16)) {
      if (!inet_ntop(length == 4 ? AF_INET : AF_INET6, bytes, address, sizeof address)) continue;
      prefix = first ? "IP:" : " IP:";
      text = address;
      textLength = -1;
    } else {
      continue;
    }
    info.setAttribute(kAttrSan, text, textLength, 0, prefix, !first);
    first = false;
  }
}

// Year, month and day of a validity time as "yyyy", "mm", "dd" into the three attributes from
// index on. A UTCTime's year 50..99 is 19xx (RFC 5280).
void storeDate(CertInfo& info, const ASN1_TIME* time, int index) {
  struct tm parts = {};
  // On a failed conversion the three attributes are left as they were, which after clear() reads
  // as "".
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1) return;
  char text[16];
  // tm_year counts from 1900 and tm_mon from 0; 20301231235959Z becomes "2030", "12", "31".
  snprintf(text, sizeof text, "%04d", parts.tm_year + 1900);
  info.setAttribute(index, text, -1, 0, nullptr, false);
  snprintf(text, sizeof text, "%02d", parts.tm_mon + 1);
  info.setAttribute(index + 1, text, -1, 0, nullptr, false);
  snprintf(text, sizeof text, "%02d", parts.tm_mday);
  info.setAttribute(index + 2, text, -1, 0, nullptr, false);
}

// The digest of the certificate as upper-case "XX:XX:.." into the attribute.
void storeFingerprint(CertInfo& info, const X509* certificate, const EVP_MD* digest, int index) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, digest, bytes, &length) != 1 || length == 0) return;
  // Three characters per byte with a trailing ':'. For the longest digest the last snprintf has
  // room only for the two digits and the NUL, and that final ':' is dropped anyway by the length 3
  // * length - 1; SHA-256's 32 bytes give 95 characters.
  char text[EVP_MAX_MD_SIZE * 3];
  for (unsigned int i = 0; i < length; ++i)
    snprintf(text + 3 * i, sizeof text - 3 * i, "%02X:", bytes[i]);
  info.setAttribute(index, text, static_cast<int>(3 * length - 1), 0, nullptr, false);
}

int keyBitsOf(const EVP_PKEY* key) {
  const int bits = key ? EVP_PKEY_get_bits(key) : 0;
  // No key, or a size OpenSSL cannot tell, yields 8.
  return bits > 0 ? bits : 8;
}

// Parsing goes into this local object so that gInfo and the hashes change only after a complete,
// successful parse.
struct ParsedCert {
  CertInfo info;
  bool certificate = false;  // else a request
  unsigned long subjectHash = 0;
  unsigned long issuerHash = 0;
};

// Parses the PEM text as a request (index 6) or a certificate into out. false when it does not
// parse.
bool parseCertText(int index, const std::string& text, ParsedCert& out) {
  // The BIO reads text in place, so text must outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  CertInfo& info = out.info;
  info.clear();
  // A request yields only key size, subject and alternative names; issuer, serial, dates, key ids
  // and fingerprints stay unset and the hashes stay 0.
  if (index == kCertRequest) {
    std::unique_ptr<X509_REQ, ReqFree> request(
        PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
    if (!request) {
      // Clearing the OpenSSL error queue keeps a failed parse from surfacing in a later
      // ERR_print_errors_fp, such as loadKeyPair's.
      ERR_clear_error();
      return false;
    }
    info.keyBits = keyBitsOf(X509_REQ_get0_pubkey(request.get()));
    storeName(info, X509_REQ_get_subject_name(request.get()), 0);
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> extensions(
        X509_REQ_get_extensions(request.get()));
    // X509V3_get_d2i returns nullptr when the request carries no alternative names, which
    // storeAltNames turns into an empty attribute.
    std::unique_ptr<GENERAL_NAMES, NamesFree> names(
        extensions ? static_cast<GENERAL_NAMES*>(
                         X509V3_get_d2i(extensions.get(), NID_subject_alt_name, nullptr, nullptr))
                   : nullptr);
    storeAltNames(info, names.get());
    ERR_clear_error();
    out.certificate = false;
    return true;
  }
  std::unique_ptr<X509, X509Free> certificate(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) {
    ERR_clear_error();
    return false;
  }
  X509* x = certificate.get();
  info.keyBits = keyBitsOf(X509_get0_pubkey(x));
  storeName(info, X509_get_subject_name(x), 0);
  storeName(info, X509_get_issuer_name(x), kIssuerOffset);
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  storeAltNames(info, names.get());
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  // Serial bytes as lower-case "xx:xx" in stored order.
  if (serial && serial->length > 0)
    setHexAttribut(info, kAttrSer, false, serial->data, serial->length, 0);
  storeDate(info, X509_get0_notBefore(x), kAttrSyear);
  storeDate(info, X509_get0_notAfter(x), kAttrEyear);
  if (const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x); id && id->length > 0)
    setHexAttribut(info, kAttrKid, false, id->data, id->length, 0);
  // The authority key id lands in the issuer's kid slot through the offset kAttrIssuerKid -
  // kAttrKid.
  if (const ASN1_OCTET_STRING* id = X509_get0_authority_key_id(x); id && id->length > 0)
    setHexAttribut(info, kAttrKid, false, id->data, id->length, kAttrIssuerKid - kAttrKid);
  storeFingerprint(info, x, EVP_sha1(), kAttrSha1);
  storeFingerprint(info, x, EVP_sha256(), kAttrSha2);
  // fixRootCertLink names a root file after this subject hash.
  out.subjectHash = X509_subject_name_hash(x);
  out.issuerHash = X509_issuer_name_hash(x);
  out.certificate = true;
  ERR_clear_error();
  return true;
}

// Makes link a symbolic link to target, replacing whatever link is (host paths).
bool replaceWithSymlink(const std::string& target, const std::string& link) {
  // The new link is built under a temporary name and renamed over the old one, so link always
  // names something during the switch.
  const std::string temporary = link + ".lnk";
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0) {
    perror("linkRootCert");
    return false;
  }
  if (rename(temporary.c_str(), link.c_str()) != 0) {
    perror("linkRootCert");
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// The SD card task's copy and removal of a file's copy on the card (setSdCardCopies); none
// without the task.
std::atomic<bool (*)(const char*)> sdCardMirror{nullptr};
std::atomic<bool (*)(const char*)> sdCardRemover{nullptr};

// A deleted certificate file's copy on the SD card goes too.
void deleteSdCopy(const char* path) {
  // Does nothing until setSdCardCopies installs a remover.
  if (auto remove = sdCardRemover.load()) remove(path);
}

}  // namespace

const char* certFilePath(int index) {
  // nullptr outside the table; callers use it as their range check.
  return index >= 0 && index < kCertFiles ? kCertFileTable[index] : nullptr;
}

const char* certAttributeName(int index) {
  return index >= 0 && index < kCertAttributes ? kAttributeNames[index] : nullptr;
}

int certAttributeIndex(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < kCertAttributes; ++i)
    if (strcmp(name, kAttributeNames[i]) == 0) return i;
  return -1;
}

const char* CertInfo::attribute(int index) const {
  // Slots hold offset plus one so that 0 can mean unset; an unset or out-of-range attribute reads
  // as "".
  if (index < 0 || index >= kCertAttributes || slots_[index] == 0) return "";
  return pool_ + slots_[index] - 1;
}

int CertInfo::setAttribute(int index, const char* text, int length, int offset, const char* prefix,
                           bool append) {
  // The issuer's attributes follow at kIssuerOffset, but its mail would land beyond the table:
  // it has a slot of its own.
  const bool inTable =
      index >= 0 && offset >= 0 && index < kCertAttributes && offset < kCertAttributes;
  // An index or offset out of range moves slot to kCertAttributes, which the next check refuses;
  // so does an in-range pair whose sum passes the table, apart from the issuer's mail.
  int slot = inTable ? index + offset : kCertAttributes;
  if (index == kAttrMail && offset == kIssuerOffset) slot = kAttrIssuerMail;
  if (slot >= kCertAttributes) {
    fprintf(stderr, "ERROR: illegal idx:%d\n", index);
    return 1;
  }
  if (!text) text = "";
  const size_t textLength = length < 0 ? strlen(text) : static_cast<size_t>(length);
  const size_t prefixLength = prefix ? strlen(prefix) : 0;
  // Appending continues the previous pool text only when it is this attribute's.
  append = append && lastSlot_ == slot && cursor_ > 0;
  const size_t start = append ? static_cast<size_t>(cursor_) - 1 : static_cast<size_t>(cursor_);
  const size_t need = append + prefixLength + textLength + 1;
  // Written as a subtraction from the pool size so the sum cannot wrap; start never passes
  // kPoolSize since cursor_ only grows to start + need.
  if (need > static_cast<size_t>(kPoolSize) - start) {
    fprintf(stderr, "ERROR: no room for %s\n", kAttributeNames[slot]);
    return 1;
  }
  char* out = pool_ + start;
  if (append) *out++ = index == kAttrDc ? '/' : ',';
  memcpy(out, prefix ? prefix : "", prefixLength);
  memcpy(out + prefixLength, text, textLength);
  out[prefixLength + textLength] = '\0';
  // Only a fresh text moves the slot; an append leaves it at the text's start. Returns 0 on
  // success and 1 on refusal.
  if (!append) slots_[slot] = static_cast<int16_t>(start + 1);
  cursor_ = static_cast<int>(start + need);
  lastSlot_ = slot;
  return 0;
}

// Old texts stay in the pool bytes but no slot points at them any more.
void CertInfo::clear() {
  pool_[0] = '\0';
  cursor_ = 0;
  std::fill(std::begin(slots_), std::end(slots_), 0);
  lastSlot_ = -1;
}

int setHexAttribut(CertInfo& info, int index, bool reversed, const uint8_t* bytes, int count,
                   int offset) {
  // Three bytes per byte: a serial or key id longer than the pool could hold is refused whole.
  if (index < 0 || index >= kCertAttributes || !bytes || count < 1 ||
      count > CertInfo::kPoolSize / 3) {
    // Returns 0 on refusal and 1 on success, the reverse of setAttribute's convention.
    fprintf(stderr, "%s ERROR: illegal idx:%d valen:%d or no object:%p\n", "setHexAttribut", index,
            count, static_cast<void*>(&info));
    return 0;
  }
  char text[CertInfo::kPoolSize];
  for (int i = 0; i < count; ++i) {
    // With reversed set, the bytes are taken from the end first.
    const uint8_t byte = bytes[reversed ? count - 1 - i : i];
    snprintf(text + 3 * i, sizeof text - 3 * static_cast<size_t>(i), "%02x:", byte);
  }
  return info.setAttribute(index, text, 3 * count - 1, offset, nullptr, false) == 0 ? 1 : 0;
}

// Returning a copy lets callers read attributes without holding the guard.
CertInfo certInfoCopy() {
  cert::Guard guard;
  return gInfo;
}

void certInfoStore(const CertInfo& info) {
  cert::Guard guard;
  gInfo = info;
}

// While a generation is requested or running, the info is kept.
void releaseCertInfo() {
  cert::Guard guard;
  const int state = certGenerationState.load();
  if (state == kCertRequested || state == kCertGenerating) return;
  gInfo = CertInfo{};
  certGenerationState.store(kCertNone);
}

int readCertInfo(int index, const char* path, int fd) {
  // The table path applies only when neither a path nor a descriptor was given.
  if (!path && fd < 0) path = certFilePath(index);
  if (index < 0 || index >= kCertFiles || (!path && fd < 0)) {
    // A passed descriptor is closed even when the index is refused.
    if (fd >= 0) close(fd);
    return 0;
  }
  ParsedCert parsed;
  cert::Guard guard;
  std::string text;
  // Read and parse happen under the guard; on failure gInfo and the atomics are left unchanged.
  if (!readBounded(path, fd, text) || !parseCertText(index, text, parsed)) return 0;
  gInfo = parsed.info;
  if (parsed.certificate) {
    certSubjectHash.store(parsed.subjectHash);
    certIssuerHash.store(parsed.issuerHash);
  }
  certMode.store(index);
  return 1;
}

int loadCertFile(int index) {
  const char* path = certFilePath(index);
  if (!path) return 0;
  // Indices from kCertRequestKey on are parsed into gInfo, after clearing it unless a generation
  // is running; lower indices are only tested for being openable.
  if (index >= kCertRequestKey) {
    releaseCertInfo();
    return readCertInfo(index, nullptr, -1);
  }
  const int fd = open(platform::kvdPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

int deleteCertFile(int index, const char* name) {
  const char* path = certFilePath(index);
  if (!path) return 0;
  std::string chosen = path;
  // Only the upload entry takes a caller's name, and only in the eight-hex-digit ".0" form, so it
  // stays within /flash.
  if (index == kCertUpload && name && *name) {
    if (!isCertHashName(name)) {
      fprintf(stderr, "deleteCertFile: refused name\n");
      return 0;
    }
    chosen = std::string("/flash/") + name;
  }
  // The SD copy is removed first, whether or not the flash unlink then succeeds.
  deleteSdCopy(chosen.c_str());
  return unlink(platform::kvdPath(chosen).c_str()) == 0 ? 1 : 0;
}

int linkRootCert(const char* path) {
  // Only a CA file of /flash as the store names them.
  if (!path || strncmp(path, "/flash/", 7) != 0 || !isCertHashName(path + 7)) return 0;
  const std::string target = platform::kvdPath(path);
  struct stat status;
  // stat follows links, so the target must resolve to a regular file.
  if (stat(target.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  return replaceWithSymlink(target, platform::kvdPath(kRootLink)) ? 1 : 0;
}

void fixRootCertLink() {
  const std::string link = platform::kvdPath(kRootLink);
  struct stat status;
  // lstat sees the link itself; with nothing at the root path there is nothing to repair.
  if (lstat(link.c_str(), &status) != 0) return;
  std::string text;
  ParsedCert parsed;
  // A dangling link does not read either.
  if (!readBounded(kRootLink, -1, text) || !parseCertText(kCertRoot, text, parsed)) {
    fprintf(stderr, "fixRootCertLink: removing unreadable %s\n", kRootLink);
    unlink(link.c_str());
    return;
  }
  // A link or other non-regular entry that parses is kept; only a plain file is moved.
  if (!S_ISREG(status.st_mode)) return;
  char name[32];
  // Masked to 32 bits so a 64-bit long still gives exactly eight hex digits, matching
  // isCertHashName.
  snprintf(name, sizeof name, "/flash/%08lx.0", parsed.subjectHash & 0xffffffffUL);
  if (rename(link.c_str(), platform::kvdPath(name).c_str()) != 0) {
    perror("fixRootCertLink");
    return;
  }
  linkRootCert(name);
}

void restoreCertFiles(const char* directory) {
  if (!directory) return;
  const std::string from = platform::kvdPath(directory);
  // Each file present as a regular file in the directory replaces its flash counterpart; the two
  // key files are then made readable by the owner only.
  static const int kRestored[] = {kCertImportedKey, kCertRequestKey, kCertImported, kCertIssued,
                                  kCertRequest,     kCertMime,       kCertRoot};
  for (const int index : kRestored) {
    const std::string source = from + "/" + baseName(kCertFileTable[index]);
    struct stat status;
    if (stat(source.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    const std::string destination = platform::kvdPath(kCertFileTable[index]);
    // The guard is held per file, only around its copy.
    cert::Guard guard;
    if (!copyFileReplacing(source.c_str(), destination.c_str()))
      fprintf(stderr, "restoreCertFiles: %s not restored\n", kCertFileTable[index]);
    else if (index == kCertImportedKey || index == kCertRequestKey)
      chmod(destination.c_str(), 0600);
  }
  glob_t found = {};
  const std::string pattern = from + "/????????.0";
  if (glob(pattern.c_str(), 0, globErr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) {
      const char* name = baseName(found.gl_pathv[i]);
      // '?' in the pattern matches any character, so each match is checked to be eight hex digits.
      if (!isCertHashName(name)) continue;
      const std::string destination = platform::kvdPath(std::string("/flash/") + name);
      cert::Guard guard;
      if (!copyFileReplacing(found.gl_pathv[i], destination.c_str()))
        fprintf(stderr, "restoreCertFiles: %s not restored\n", name);
    }
  }
  // found was zero-initialised, so it is freed whether or not glob matched.
  globfree(&found);
}

int getCertVar(int index, const char* name, char* buffer, int size) {
  // A buffer below 32 bytes is refused with 0; put returns the characters written, capped at size
  // - 1 when the text was cut.
  if (!buffer || size < 32) return 0;
  const auto put = [&](const char* text) {
    const int length = snprintf(buffer, static_cast<size_t>(size), "%s", text);
    return std::min(length, size - 1);
  };
  if (!name) return put("-- internal error --");
  if (strcmp(name, "state") == 0) {
    // The certificate indices report the state of their key file. For indices from kCertRequestKey
    // on, loadCertFile also re-parses the file into gInfo.
    const int file = index == kCertSelf       ? kCertKey
                     : index == kCertImported ? kCertImportedKey
                                              : index;
    return put(loadCertFile(file) ? "ISSUED" : "MISSING");
  }
  if (strcmp(name, "text") == 0 && index == kCertRequest) {
    std::string text;
    {
      cert::Guard guard;
      if (!readBounded(kCertFileTable[kCertRequest], -1, text)) text.clear();
    }
    // The request text is cut at 4096 bytes and at the buffer's room.
    const size_t length = std::min({text.size(), kRequestTextBytes, static_cast<size_t>(size) - 1});
    memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
    return static_cast<int>(length);
  }
  const CertInfo info = certInfoCopy();
  if (strcmp(name, "bits") == 0)
    return snprintf(buffer, static_cast<size_t>(size), "%d", info.keyBits);
  const bool start = strcmp(name, "start") == 0;
  if (start || strcmp(name, "end") == 0) {
    const int from = start ? kAttrSyear : kAttrEyear;
    // "2030/12/31"; without dates it gives "//".
    const int length = snprintf(buffer, static_cast<size_t>(size), "%s/%s/%s", info.attribute(from),
                                info.attribute(from + 1), info.attribute(from + 2));
    return std::min(length, size - 1);
  }
  const int attribute = certAttributeIndex(name);
  if (attribute < 0) return put("-- internal error --");
  const char* text = info.attribute(attribute);
  // A value that does not fit gives an empty result rather than a cut one.
  if (strlen(text) >= static_cast<size_t>(size)) {
    buffer[0] = '\0';
    return 0;
  }
  return put(text);
}

int loadKeyPair(EVP_PKEY** key, X509** certificate) {
  if (!key || !certificate) return 0;
  *key = nullptr;
  *certificate = nullptr;
  const auto nonEmpty = [](int index) {
    struct stat status;
    // Only a regular file with at least one byte counts.
    return stat(platform::kvdPath(kCertFileTable[index]).c_str(), &status) == 0 &&
           S_ISREG(status.st_mode) && status.st_size > 0;
  };
  int keyIndex = -1;
  // The imported pair wins over the self pair, and each pair needs both its files.
  if (nonEmpty(kCertImportedKey) && nonEmpty(kCertImported))
    keyIndex = kCertImportedKey;
  else if (nonEmpty(kCertKey) && nonEmpty(kCertSelf))
    keyIndex = kCertKey;
  if (keyIndex < 0) return 0;
  const int certIndex = keyIndex == kCertKey ? kCertSelf : kCertImported;
  cert::Guard guard;
  std::string keyText;
  std::string certText;
  if (!readBounded(kCertFileTable[keyIndex], -1, keyText) ||
      !readBounded(kCertFileTable[certIndex], -1, certText))
    return 0;
  std::unique_ptr<BIO, BioFree> keyBio(
      BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
  std::unique_ptr<BIO, BioFree> certBio(
      BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size())));
  EVP_PKEY* loadedKey =
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr;
  X509* loadedCert =
      certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr;
  // The key's PEM text is wiped once parsed.
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (!loadedKey || !loadedCert) {
    ERR_print_errors_fp(stderr);
    // Both frees accept nullptr, so a half-loaded pair is released. On success the caller owns
    // both objects.
    EVP_PKEY_free(loadedKey);
    X509_free(loadedCert);
    return 0;
  }
  *key = loadedKey;
  *certificate = loadedCert;
  return 1;
}

bool renameCertFile(const std::string& from, const std::string& to) {
  // A set fail point makes the rename fail with EIO without touching the files.
  if (platform::failPoint("file.rename")) {
    errno = EIO;
  } else if (rename(from.c_str(), to.c_str()) == 0) {
    return true;
  }
  fprintf(stderr, "rename to %s: %s\n", to.c_str(), strerror(errno));
  return false;
}

bool installCertPair(const std::string& keyTemp, const std::string& key,
                     const std::string& certificateTemp, const std::string& certificate) {
  const std::string keyBackup = key + ".old";
  bool installed = false;
  {
    cert::Guard guard;
    unlink(keyBackup.c_str());
    // A hard link keeps the old key reachable; hadKey is false when no key existed.
    const bool hadKey = link(key.c_str(), keyBackup.c_str()) == 0;
    // The key moves first. If the certificate then fails, the old key comes back from the backup,
    // or the new key is removed when there was none, so key and certificate stay paired.
    if (renameCertFile(keyTemp, key)) {
      installed = renameCertFile(certificateTemp, certificate);
      if (!installed &&
          (hadKey ? rename(keyBackup.c_str(), key.c_str()) != 0 : unlink(key.c_str()) != 0))
        fprintf(stderr, "restoring %s: %s\n", key.c_str(), strerror(errno));
    }
    // The backup is removed in every case.
    unlink(keyBackup.c_str());
  }
  // The directory is synced after the guard is released.
  syncDirectoryOf(key);
  return installed;
}

bool mirrorToSdCard(const char* path) {
  auto mirror = sdCardMirror.load();
  // false while no mirror is installed.
  return mirror && mirror(path);
}

// Installs both callbacks; a nullptr turns that operation off.
void setSdCardCopies(const SdCardCopies& copies) {
  sdCardMirror.store(copies.mirror);
  sdCardRemover.store(copies.remove);
}
