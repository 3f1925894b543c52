/*
 * Stores uploaded certificate files and PKCS#12 bundles, and makes S/MIME entities for mail.
 * CertRdWrite reads an upload from a descriptor and checks that it parses as the kind its index
 * needs. It writes the upload to a temporary file with a fixed mode, renames it into place under
 * cert::mtx and syncs the directory. The file is then copied to the SD card, and the attribute
 * object is refilled. importPkcs12 encodes the bundle's key and certificate as PEM in memory
 * before writing anything, then puts both in place through installCertPair. smimeSignOrEncrypt
 * uses the parameters smtp_encrypt and smtp_attpkey to choose between encryption and signing.
 */
#include "security/certimport.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "params/table.h"
#include "platform/paths.h"
#include "runtime/files.h"
#include "security/cert.h"

namespace {

// PEM password callback: encrypted content is refused, never prompted for.
int noPassword(char*, int, int, void*) { return 0; }

bool isKeyIndex(int index) {
  return index == kCertKey || index == kCertImportedKey || index == kCertRequestKey;
}

// Certificates and the request are readable by all; keys, the S/MIME recipient and the CA
// certificates stay the owner's.
mode_t uploadMode(int index) { return index >= kCertSelf && index <= kCertRequest ? 0744 : 0700; }

// Writes data into a new temporary file beside target with exactly mode (the process's umask
// does not apply), synced and closed. The temporary's name in *temporary; false (and nothing
// left behind) when any step fails.
bool writeTemporary(const std::string& target, const char* data, size_t size, mode_t mode,
                    std::string* temporary) {
  // The temporary sits in the target's directory, so the later rename never crosses file systems.
  std::string name = target + ".XXXXXX";
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    perror("CertRdWrite");
    return false;
  }
  bool ok = fchmod(fd, mode) == 0;
  // Short writes continue from where they stopped and EINTR is retried; a write of 0 bytes counts
  // as failure.
  for (size_t done = 0; ok && done < size;) {
    const ssize_t written = write(fd, data + done, size - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(written);
  }
  ok = ok && fsync(fd) == 0;
  if (!ok) perror("CertRdWrite");
  if (close(fd) != 0) ok = false;
  if (!ok) {
    unlink(name.c_str());
    return false;
  }
  *temporary = std::move(name);
  return true;
}

// Reads at most limit + 1 bytes of the descriptor from its start into out.
bool readUpload(int fd, int limit, std::string* out) {
  // One byte more than the limit is requested so that an oversize file shows up. Example: with a
  // limit of 100, a 101-byte file gives total 101 and false. pread reads from offset 0, whatever
  // the descriptor's position.
  out->assign(static_cast<size_t>(limit) + 1, '\0');
  size_t total = 0;
  while (total < out->size()) {
    const ssize_t got = pread(fd, out->data() + total, out->size() - total,
                              static_cast<off_t>(total));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    total += static_cast<size_t>(got);
  }
  out->resize(total);
  return total <= static_cast<size_t>(limit);
}

// The PKCS#12 structure of in, opened with the password; see parsePkcs12.
int readPkcs12(BIO* in, const char* password, EVP_PKEY** key, X509** certificate, bool quiet) {
  *key = nullptr;
  *certificate = nullptr;
  // quiet only suppresses the messages; the error queue is cleared on every failure path.
  PKCS12* p12 = d2i_PKCS12_bio(in, nullptr);
  if (!p12) {
    if (!quiet) {
      fprintf(stderr, "Error reading PKCS#12 file\n");
      ERR_print_errors_fp(stderr);
    }
    ERR_clear_error();
    return 0;
  }
  EVP_PKEY* foundKey = nullptr;
  X509* foundCertificate = nullptr;
  // No CA stack is asked for, so CA certificates in the bundle are dropped.
  const int parsed = PKCS12_parse(p12, password, &foundKey, &foundCertificate, nullptr);
  PKCS12_free(p12);
  if (!parsed) {
    if (!quiet) {
      fprintf(stderr, "Error parsing PKCS#12 file\n");
      ERR_print_errors_fp(stderr);
    }
    ERR_clear_error();
    return 0;
  }
  // The bundle must hold a key that matches its certificate; otherwise neither is returned.
  if (!foundKey || !foundCertificate || X509_check_private_key(foundCertificate, foundKey) != 1) {
    if (!quiet) fprintf(stderr, "Error PKCS#12 file has no key with its certificate\n");
    ERR_clear_error();
    EVP_PKEY_free(foundKey);
    X509_free(foundCertificate);
    return 0;
  }
  *key = foundKey;
  *certificate = foundCertificate;
  return 1;
}

// The bytes of a memory BIO.
std::string_view bioBytes(BIO* bio) {
  // The view points into the BIO's own buffer and is valid only while the BIO is unchanged and
  // alive.
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 && data ? std::string_view(data, static_cast<size_t>(size)) : std::string_view();
}

}  // namespace

int parseCertUpload(int index, const char* data, size_t size, unsigned long* subjectHash) {
  // The size is capped at INT32_MAX because BIO_new_mem_buf takes an int length.
  if (index < 0 || index >= kCertFiles || !data || size == 0 || size > INT32_MAX) return 0;
  BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
  if (!in) return 0;
  int ok = 0;
  // Indices 0 to 2 must hold a private key and 6 a request; every other index must hold a
  // certificate, and only a certificate yields the subject hash.
  if (isKeyIndex(index)) {
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, noPassword, nullptr);
    ok = key != nullptr;
    EVP_PKEY_free(key);
  } else if (index == kCertRequest) {
    X509_REQ* request = PEM_read_bio_X509_REQ(in, nullptr, noPassword, nullptr);
    ok = request != nullptr;
    X509_REQ_free(request);
  } else {
    X509* certificate = PEM_read_bio_X509(in, nullptr, noPassword, nullptr);
    ok = certificate != nullptr;
    if (ok && subjectHash) *subjectHash = X509_subject_name_hash(certificate);
    X509_free(certificate);
  }
  BIO_free(in);
  ERR_clear_error();
  return ok;
}

int CertRdWrite(int index, int fd) {
  if (index < 0 || index >= kCertFiles || fd < 0) return 0;
  struct stat status;
  // The size is checked before reading; readUpload checks it again in case the file grew
  // meanwhile.
  if (fstat(fd, &status) != 0 || status.st_size > kCertUploadLimit) return 0;
  std::string upload;
  if (!readUpload(fd, kCertUploadLimit, &upload)) return 0;
  unsigned long hash = 0;
  if (!parseCertUpload(index, upload.data(), upload.size(), &hash)) {
    fprintf(stderr, "CertRdWrite: upload for file %d does not parse\n", index);
    return 0;
  }

  std::string target;
  if (index == kCertUpload) {
    char name[32];
    // Example: hash 0x1a2b3c4d names "/flash/1a2b3c4d.0". The mask keeps 8 hex digits where
    // unsigned long is 64 bits wide.
    snprintf(name, sizeof name, "/flash/%08lx.0", hash & 0xffffffffUL);
    target = name;
  } else {
    target = certFilePath(index);
  }
  const std::string mapped = platform::kvdPath(target);
  std::string temporary;
  if (!writeTemporary(mapped, upload.data(), upload.size(), uploadMode(index), &temporary))
    return 0;
  bool placed;
  {
    cert::Guard guard;
    placed = renameCertFile(temporary, mapped);
  }
  if (!placed) {
    unlink(temporary.c_str());
    return 0;
  }
  // Syncing the directory makes the rename itself durable, not only the file's contents.
  syncDirectoryOf(mapped);
  mirrorToSdCard(target.c_str());

  // The pages show what was stored: the attribute object is refilled from the new file.
  if (isKeyIndex(index)) return 1;
  releaseCertInfo();
  if (index == kCertUpload) {
    const int stored = open(mapped.c_str(), O_RDONLY | O_CLOEXEC);
    // The stored CA file is not file 9 of the table, so it is read through a descriptor, which
    // readCertInfo closes. The result is 1 whether or not this read succeeds.
    if (stored >= 0) readCertInfo(kCertUpload, nullptr, stored);
    return 1;
  }
  // The result is readCertInfo's, so 0 can come back although the new file is already in place.
  return readCertInfo(index, nullptr, -1);
}

int parsePkcs12(const void* data, size_t size, const char* password, EVP_PKEY** key,
                X509** certificate, bool quiet) {
  *key = nullptr;
  *certificate = nullptr;
  // Outputs are cleared first, so the caller sees null on every failure.
  if (!data || size > INT32_MAX) return 0;
  BIO* in = BIO_new_mem_buf(data, static_cast<int>(size));
  if (!in) return 0;
  const int result = readPkcs12(in, password, key, certificate, quiet);
  BIO_free(in);
  return result;
}

int importPkcs12(int* fd, const char* password) {
  // The descriptor is rewound to read the bundle from its start. On this refusal the descriptor
  // stays the caller's.
  if (!fd || *fd < 0 || lseek(*fd, 0, SEEK_SET) != 0) {
    fprintf(stderr, "Error illegal file:%d\n", fd ? *fd : -1);
    return 0;
  }
  FILE* file = fdopen(*fd, "rb");
  if (!file) {
    fprintf(stderr, "Error open file:%d %m\n", *fd);
    close(*fd);
    *fd = -1;
    return 0;
  }
  *fd = -1;
  BIO* in = BIO_new_fp(file, BIO_NOCLOSE);
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  const int parsed = in && readPkcs12(in, password, &key, &certificate, false);
  BIO_free(in);
  fclose(file);
  if (!parsed) return 0;

  // Both PEM texts are made before anything is written; the key's in memory that is cleared
  // when freed.
  BIO* keyText = BIO_new(BIO_s_secmem());
  BIO* certificateText = BIO_new(BIO_s_mem());
  const bool encoded =
      keyText && certificateText &&
      PEM_write_bio_PrivateKey(keyText, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
      PEM_write_bio_X509(certificateText, certificate) == 1;
  // Key and certificate are no longer needed once their PEM texts exist.
  EVP_PKEY_free(key);
  X509_free(certificate);

  const char* keyTarget = certFilePath(kCertImportedKey);
  const char* certificateTarget = certFilePath(kCertImported);
  const std::string keyPath = platform::kvdPath(keyTarget);
  const std::string certificatePath = platform::kvdPath(certificateTarget);
  std::string keyTemporary;
  std::string certificateTemporary;
  bool ok = encoded;
  if (!encoded) {
    fprintf(stderr, "Error encoding PKCS#12 contents\n");
    ERR_print_errors_fp(stderr);
  } else {
    const std::string_view keyBytes = bioBytes(keyText);
    const std::string_view certificateBytes = bioBytes(certificateText);
    // The key is written before the certificate. If the certificate's temporary fails, the key's
    // temporary is removed below.
    ok = writeTemporary(keyPath, keyBytes.data(), keyBytes.size(), 0600, &keyTemporary);
    if (!ok) {
      fprintf(stderr, "Error opening file %s\n", keyTarget);
    } else {
      ok = writeTemporary(certificatePath, certificateBytes.data(), certificateBytes.size(), 0744,
                          &certificateTemporary);
      if (!ok) fprintf(stderr, "Error opening file %s\n", certificateTarget);
    }
  }
  BIO_free(keyText);
  BIO_free(certificateText);

  ok = ok && installCertPair(keyTemporary, keyPath, certificateTemporary, certificatePath);
  // installCertPair leaves its remaining temporaries to the caller, so both are removed if they
  // were created.
  if (!ok) {
    if (!keyTemporary.empty()) unlink(keyTemporary.c_str());
    if (!certificateTemporary.empty()) unlink(certificateTemporary.c_str());
    return 0;
  }
  // Copied to the SD card only after both files are in place.
  mirrorToSdCard(keyTarget);
  mirrorToSdCard(certificateTarget);
  return 1;
}

namespace {

// The S/MIME entity of in: encrypted to the recipient certificate with smtp_encrypt on, else a
// detached signature with the device key pair. nullptr when it cannot be made.
PKCS7* makeSmime(BIO* in, int flags, bool encrypt) {
  if (encrypt) {
    X509* recipient = nullptr;
    {
      cert::Guard guard;
      // The recipient file is read under cert::mtx so a concurrent upload cannot replace it
      // mid-read.
      FILE* file = fopen(platform::kvdPath(certFilePath(kCertMime)).c_str(), "re");
      if (file) {
        recipient = PEM_read_X509(file, nullptr, noPassword, nullptr);
        fclose(file);
      }
    }
    if (!recipient) return nullptr;
    STACK_OF(X509)* recipients = sk_X509_new_null();
    PKCS7* p7 = nullptr;
    if (recipients && sk_X509_push(recipients, recipient) > 0)
      p7 = PKCS7_encrypt(recipients, in, EVP_des_ede3_cbc(), flags);
    sk_X509_free(recipients);
    X509_free(recipient);
    return p7;
  }
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  // Signs with the pair loadKeyPair selects: the imported pair when both its files are non-empty,
  // else the device's own.
  if (!loadKeyPair(&key, &certificate)) return nullptr;
  PKCS7* p7 = PKCS7_sign(certificate, key, nullptr, in, flags);
  EVP_PKEY_free(key);
  X509_free(certificate);
  return p7;
}

}  // namespace

int smimeSignOrEncrypt(const char* inputPath, const ByteBuffer* input, ByteBuffer* output,
                       const char* outputPath) {
  BIO* in = nullptr;
  if (inputPath)
    in = BIO_new_file(inputPath, "rb");
  else if (input && (input->data || input->length == 0) && input->length >= 0)
    in = BIO_new_mem_buf(input->data ? input->data : "", input->length);
  if (!in || (!outputPath && !output)) {
    BIO_free(in);
    return 0;
  }

  const ParamTable& params = paramTable();
  const bool encrypt = params.isOn("smtp_encrypt");
  // Encryption embeds the text. Signing adds a detached signature and leaves out the signer's
  // certificate unless smtp_attpkey is on.
  int flags = PKCS7_TEXT | PKCS7_CRLFEOL;
  if (!encrypt) {
    flags |= PKCS7_DETACHED;
    if (!params.isOn("smtp_attpkey")) flags |= PKCS7_NOCERTS;
  }
  PKCS7* p7 = makeSmime(in, flags, encrypt);
  BIO* out = nullptr;
  if (p7) out = outputPath ? BIO_new_file(outputPath, "wb") : BIO_new(BIO_s_mem());
  // The detached signature is written with its text part: the input is read once more.
  int ok = out && BIO_reset(in) >= 0 && SMIME_write_PKCS7(out, p7, in, flags) == 1 &&
           BIO_flush(out) == 1;
  if (ok && !outputPath) {
    const std::string_view entity = bioBytes(out);
    // The entity must be strictly smaller than kSmimeOutputLimit.
    ok = entity.size() < static_cast<size_t>(kSmimeOutputLimit);
    if (!ok) fprintf(stderr, "smimeSignOrEncrypt: %zu bytes exceed the limit\n", entity.size());
    const int size = static_cast<int>(entity.size());
    // The entity is written from the buffer's start; a smaller buffer is made large enough.
    if (ok && (!output->data || output->capacity - (output->data - output->base) < size))
      ok = output->reserve(size);
    if (ok) {
      memcpy(output->data, entity.data(), entity.size());
      output->length = size;
    }
  }
  if (!ok) ERR_print_errors_fp(stderr);
  BIO_free(out);
  PKCS7_free(p7);
  BIO_free(in);
  return ok;
}

int smimeForMail(const ByteBuffer& body, ByteBuffer& out) {
  // Signs or encrypts the mail body from memory into out, with no files involved.
  return smimeSignOrEncrypt(nullptr, &body, &out, nullptr);
}
