// Feeds arbitrary uploads to the parse a certificate upload must pass and to the PKCS#12 parse.
// The first byte picks the certificate index (its value modulo 10); the rest is the file.
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "security/certimport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the daemon's TLS set-up does: old PKCS#12 files need the legacy algorithms.
  OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER_load(nullptr, "default");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const char* file = reinterpret_cast<const char*>(data + 1);
  unsigned long hash = 0;
  parseCertUpload(data[0] % 10, file, size - 1, &hash);

  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  if (parsePkcs12(file, size - 1, "pw", &key, &certificate, true)) {
    if (!key || !certificate || X509_check_private_key(certificate, key) != 1) __builtin_trap();
    EVP_PKEY_free(key);
    X509_free(certificate);
  } else if (key || certificate) {
    __builtin_trap();
  }
  return 0;
}
