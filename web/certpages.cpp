// The certificate pages (web/pages.h): the overview with its deletes and the CA list, the show
// pages, generation, the four uploads and the clean-up row.
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/paths.h"
#include "runtime/certlock.h"
#include "runtime/files.h"
#include "runtime/streamconnection.h"
#include "security/cert.h"
#include "security/certgen.h"
#include "security/certimport.h"
#include "web/httpconn.h"
#include "web/pages.h"
#include "web/pagetable.h"

namespace {

constexpr const char* kRootLink = "/flash/cert_root.pem";
// The root link counts as set only when what it points to is larger than this.
constexpr off_t kRootLinkMinSize = 512;
// A CA file shown by showCaPage must be larger than this.
constexpr off_t kCaFileMinSize = 99;
// The PKCS#12 password is the upload's last line, at most this long.
constexpr int kPasswordBytes = 64;

constexpr const char* kFieldsRefused =
    "One ore more required fields have not been completed or have been completed incorrectly.";
constexpr const char* kNotInstalled =
    "The certificate could not be installed. The cause is unknown.<br>It may have an incorrect "
    "format. Make sure that it is encoded in Base64.";

// Whether name is a CA file's subject hash: exactly eight hexadecimal digits. Nothing else from
// a form may reach a path under /flash.
bool isHashName(const char* name) {
  const auto hexDigit = [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; };
  return name && strlen(name) == 8 && std::all_of(name, name + 8, hexDigit);
}

// The appliance path of the CA file of a hash name.
std::string caFilePath(const std::string& hashName) { return "/flash/" + hashName + ".0"; }

// Whether the root link points to the CA file (appliance paths).
bool rootLinksTo(const std::string& caFile) {
  return isSymlinkTo(platform::kvdPath(kRootLink).c_str(), platform::kvdPath(caFile).c_str());
}

// The size of a file (following links), -1 when it cannot be read.
off_t sizeOf(const char* path) {
  struct stat st;
  return stat(platform::kvdPath(path).c_str(), &st) == 0 ? st.st_size : -1;
}

// Deletes the CA file of a hash name, and the root link first when it points to it.
void deleteCaFile(const std::string& hashName) {
  if (rootLinksTo(caFilePath(hashName))) deleteCertFile(kCertRoot, nullptr);
  deleteCertFile(kCertUpload, (hashName + ".0").c_str());
}

// Acts on the first delete field present. Whether it was "delete_cert" (the device's own
// certificate, which a TLS connection may be using).
bool applyDelete(HttpConn& connection) {
  cert::Guard guard;
  if (connection.getFormField("delete_cert")) {
    deleteCertFile(kCertSelf, nullptr);
    deleteCertFile(kCertKey, nullptr);
    return true;
  }
  if (connection.getFormField("delete_forg")) {
    deleteCertFile(kCertImported, nullptr);
    deleteCertFile(kCertImportedKey, nullptr);
  } else if (connection.getFormField("delete_mime")) {
    deleteCertFile(kCertMime, nullptr);
  } else if (const char* name = connection.getFormField("delete_ca")) {
    if (isHashName(name)) deleteCaFile(name);
  } else if (connection.getFormField("delete_requ")) {
    deleteCertFile(kCertRequest, nullptr);
    if (sizeOf(certFilePath(kCertImported)) <= 0) deleteCertFile(kCertImportedKey, nullptr);
  }
  return false;
}

// The certificate of a PEM file (appliance path), nullptr when it cannot be read as one.
X509* readCertificate(const std::string& path) {
  FILE* file = fopen(platform::kvdPath(path).c_str(), "re");
  if (!file) return nullptr;
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  fclose(file);
  return certificate;
}

// The common name of a certificate name, "" when it has none.
std::string commonName(const X509_NAME* name) {
  char text[256] = "";
  if (X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text) < 0) return "";
  return text;
}

// The CA certificates of /flash as CAcert*_N (N from 1) and CAcerts#. A file that does not read
// as a certificate is deleted, with the root link when it points to it.
void caListVars(HttpConn& connection) {
  DirList list;
  list.scanSorted(platform::kvdPath("/flash").c_str());
  const bool rootSet = sizeOf(kRootLink) > kRootLinkMinSize;
  bool rootShown = false;
  int n = 0;
  for (int i = 0; i < list.count; ++i) {
    const std::string name = list.entryName(i);
    if (name.size() != 10 || name.compare(8, 2, ".0") != 0) continue;
    const std::string hashName = name.substr(0, 8);
    if (!isHashName(hashName.c_str())) continue;
    const std::string path = caFilePath(hashName);
    struct stat st;
    if (stat(platform::kvdPath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    X509* certificate = readCertificate(path);
    if (!certificate) {
      cert::Guard guard;
      deleteCaFile(hashName);
      continue;
    }
    ++n;
    const unsigned long subject = X509_subject_name_hash(certificate);
    const unsigned long issuer = X509_issuer_name_hash(certificate);
    if (subject == issuer) {
      if (rootSet && !rootShown && rootLinksTo(path)) {
        rootShown = true;
        char link[96];
        snprintf(link, sizeof link, "<a href=\"./authentication%s%s.html\"> EAP </a>",
                 connection.language[0] ? "_" : "", connection.language);
        connection.setVarIdx("CAcertRoot_", n, link);
      } else {
        connection.setVarIdx("CAcertRoot_", n, "&radic;");
      }
    }
    const std::string subjectName = commonName(X509_get_subject_name(certificate));
    if (!subjectName.empty()) connection.setVarIdxText("CAcertCN_", n, subjectName.c_str());
    connection.setVarIdxf("CAcertOHash_", n, "%08lx", subject & 0xffffffffUL);
    const std::string issuerName = commonName(X509_get_issuer_name(certificate));
    if (!issuerName.empty()) connection.setVarIdxText("CAcertIss_", n, issuerName.c_str());
    connection.setVarIdxf("CAcertIHash_", n, "%08lx", issuer & 0xffffffffUL);
    X509_free(certificate);
  }
  connection.setVarf("CAcerts#", "%d", n);
}

// A show page: reads the certificate file into the attribute object for the template.
int showCertificate(int index) { return readCertInfo(index, nullptr, -1) ? 1 : -1; }

// The translation of a text with one "%d", with n in its place; the untranslated text when the
// translation does not keep exactly that one number.
std::string withNumber(HttpConn& connection, const char* text, int n) {
  std::string format = connection.translate(text);
  if (format.find("%d") == std::string::npos || std::count(format.begin(), format.end(), '%') != 1)
    format = text;
  return format.replace(format.find("%d"), 2, std::to_string(n));
}

// The refusal of a generation form: back to the form after 2 seconds.
int refuseFields(HttpConn& connection, const char* form) {
  connection.refreshTarget = form;
  connection.refreshDelay = 2;
  return waitPage(connection, connection.translate(kFieldsRefused));
}

// The attribute object with the form's "self_" fields in place of their attributes (the others
// kept), in a fresh pool, and the key bits.
CertInfo formInputs(HttpConn& connection, const CertInfo& current, int keyBits) {
  CertInfo inputs;
  inputs.keyBits = keyBits;
  for (int index = 0; index < kCertAttributes; ++index) {
    const std::string field = std::string("self_") + certAttributeName(index);
    const char* value = connection.getFormField(field.c_str());
    const char* text = value ? value : current.attribute(index);
    if (*text) inputs.setAttribute(index, text, -1, 0, nullptr, false);
  }
  return inputs;
}

// The key size of the form: the field "RSAbits", 2048 without it; 0 (refused by the generator)
// when it is no number.
int formKeyBits(HttpConn& connection) {
  const char* field = connection.getFormField("RSAbits");
  if (!field) return 2048;
  char* end = nullptr;
  errno = 0;
  const long bits = strtol(field, &end, 10);
  if (end == field || *end || errno != 0 || bits <= 0 || bits > INT_MAX) return 0;
  return static_cast<int>(bits);
}

// The request answer is in place as file 5 and matches the request's key: the request's key
// becomes the imported key and the answer the imported certificate, both at once.
bool installRequestAnswer() {
  const std::string requestKey = platform::kvdPath(certFilePath(kCertRequestKey));
  const std::string issued = platform::kvdPath(certFilePath(kCertIssued));
  const std::string key = platform::kvdPath(certFilePath(kCertImportedKey));
  const std::string certificate = platform::kvdPath(certFilePath(kCertImported));
  // The copy is made beside the key under a name of its own (two answers posted at once do not
  // share it), owner-only before a byte of the key is in it.
  std::string keyCopy = key + ".XXXXXX";
  const int fd = mkostemp(keyCopy.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool copied = fchmod(fd, 0600) == 0;
  close(fd);
  if (copied) {
    cert::Guard guard;
    // copyFile gives the copy the source's readability: a key stays the owner's alone.
    copied =
        copyFile(requestKey.c_str(), keyCopy.c_str(), nullptr) && chmod(keyCopy.c_str(), 0600) == 0;
  }
  if (!copied || !installCertPair(keyCopy, key, issued, certificate)) {
    unlink(keyCopy.c_str());
    return false;
  }
  cert::Guard guard;
  mirrorToSdCard(certFilePath(kCertImportedKey));
  mirrorToSdCard(certFilePath(kCertImported));
  return true;
}

// The PKCS#12 upload: the password on its last line. Whether the imported pair is in place.
bool storePkcs12(HttpConn& connection) {
  char password[kPasswordBytes + 1] = "";
  if (!readLastLine(connection.uploadFd, password, kPasswordBytes)) password[0] = '\0';
  password[strcspn(password, "\r\n")] = '\0';
  if (lseek(connection.uploadFd, 0, SEEK_SET) != 0) return false;
  const int imported = importPkcs12(&connection.uploadFd, password);
  OPENSSL_cleanse(password, sizeof password);
  if (!imported) return false;
  if (checkCertPair(1) && readCertInfo(kCertImported, nullptr, -1)) return true;
  cert::Guard guard;
  deleteCertFile(kCertImportedKey, nullptr);
  deleteCertFile(kCertImported, nullptr);
  return false;
}

// The signed answer to the device's request. Whether it became the imported pair.
bool storeRequestAnswer(HttpConn& connection) {
  if (!CertRdWrite(kCertIssued, connection.uploadFd)) return false;
  // The attribute object now holds the answer, which the imported certificate page shows.
  if (checkCertPair(2) && readCertInfo(kCertIssued, nullptr, -1) && installRequestAnswer())
    return true;
  cert::Guard guard;
  deleteCertFile(kCertIssued, nullptr);
  return false;
}

}  // namespace

int certificatePage(HttpConn& connection) {
  const bool deletedOwn = applyDelete(connection);
  releaseCertInfo();
  caListVars(connection);
  return deletedOwn && connection.isTls() ? 0 : 1;
}

int showCertPage(HttpConn&) { return showCertificate(kCertSelf); }
int showForgPage(HttpConn&) { return showCertificate(kCertImported); }
int showMimePage(HttpConn&) { return showCertificate(kCertMime); }
int showRequPage(HttpConn&) { return showCertificate(kCertRequest); }

int showCaPage(HttpConn& connection) {
  const char* name = connection.getFormField("name");
  const char* number = connection.getFormField("no");
  const int n = number ? atoi(number) : 0;
  if (isHashName(name) && n > 0) {
    const std::string path = caFilePath(name);
    if (sizeOf(path.c_str()) > kCaFileMinSize && readCertInfo(kCertUpload, path.c_str(), -1)) {
      connection.setVarText("CAcertOHash", name);
      const bool root = certSubjectHash.load() == certIssuerHash.load();
      if (root) connection.setVar("CaCertRoot", "1");
      const char* text = root ? "CA certificate %d (root certificate)" : "CA certificate %d";
      const std::string title = withNumber(connection, text, n);
      connection.setVarText("CaCertiNo", title.c_str());
      return 1;
    }
  }
  return waitPage(connection, connection.translate("Unable to open certificate"));
}

int certGenCgi(HttpConn& connection) {
  const int state = certGenerationState.load();
  if (state == kCertRequested || state == kCertGenerating) {
    connection.refreshTarget = requestRowPath(connection);
    connection.refreshDelay = 2;
    return waitPage(connection, connection.translate("The certificate is being generated."));
  }
  const CertInfo inputs = formInputs(connection, certInfoCopy(), formKeyBits(connection));
  certInfoStore(inputs);

  const char* form;
  if (connection.getFormField("sub_cert")) {
    form = "/security/sscert.html";
    if (!checkCertRequest(inputs, 0)) return refuseFields(connection, form);
  } else if (connection.getFormField("sub_req")) {
    form = "/security/rqcert.html";
    if (!checkCertRequest(inputs, kCertRequest)) return refuseFields(connection, form);
  } else {
    const bool request = strcmp(requestRowPath(connection), "/security/certreq.cgi") == 0;
    return show_page(connection, request ? "/security/showrequ.html" : "/security/showcert.html");
  }
  // The generator refuses key sizes it does not make; that is the form's fault, not a start.
  if (startCertGenerator() <= 0) return refuseFields(connection, form);
  connection.refreshTarget = requestRowPath(connection);
  connection.refreshDelay = 2;
  return waitPage(connection, connection.translate("Starting to generate a new certificate."));
}

int certStoreCgi(HttpConn& connection) {
  const char* path = requestRowPath(connection);
  if (connection.uploadFd >= 0 && lseek(connection.uploadFd, 0, SEEK_SET) == 0) {
    if (strcmp(path, "/security/certpstore.cgi") == 0) {
      const bool stored = storePkcs12(connection);
      if (connection.uploadFd >= 0) close(connection.uploadFd);
      connection.uploadFd = -1;
      if (stored) return show_page(connection, "/security/showforg.html");
    } else if (strcmp(path, "/security/certcastore.cgi") == 0) {
      if (CertRdWrite(kCertUpload, connection.uploadFd))
        return show_page(connection, "/security/showca.html");
    } else if (strcmp(path, "/security/certmstore.cgi") == 0) {
      if (CertRdWrite(kCertMime, connection.uploadFd))
        return show_page(connection, "/security/showmime.html");
    } else if (strcmp(path, "/security/certdstore.cgi") == 0) {
      if (storeRequestAnswer(connection)) return show_page(connection, "/security/showforg.html");
    }
  }
  connection.refreshTarget = "/security/certificate.html";
  connection.refreshDelay = 4;
  return waitPage(connection, connection.translate(kNotInstalled));
}

int cleanCertsPage(HttpConn& connection) {
  {
    cert::Guard guard;
    for (int index = 0; index < kCertFiles; ++index) deleteCertFile(index, nullptr);
  }
  return show_page(connection, "/info/index.html");
}
