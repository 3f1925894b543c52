// Feeds arbitrary files to the certificate reader: the first byte picks the file index (bit 0:
// the request, index 6) and whether the rest is wrapped in PEM armour as base64 (bit 1), so that
// DER-like inputs reach the parsers too; the page variables of what was read are then taken.
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "security/cert.h"

namespace {

std::string armoured(const uint8_t* data, size_t size, bool request) {
  std::string out =
      request ? "-----BEGIN CERTIFICATE REQUEST-----\n" : "-----BEGIN CERTIFICATE-----\n";
  std::string encoded(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), data,
                                     static_cast<int>(size));
  for (int at = 0; at < length; at += 64)
    out.append(encoded, static_cast<size_t>(at), 64).append("\n");
  out += request ? "-----END CERTIFICATE REQUEST-----\n" : "-----END CERTIFICATE-----\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 32768) return 0;
  const bool request = data[0] & 1;
  const std::string text = (data[0] & 2)
                               ? armoured(data + 1, size - 1, request)
                               : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  const int fd = memfd_create("cert", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (!text.empty() && write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    close(fd);
    return 0;
  }
  lseek(fd, 0, SEEK_SET);
  const int index = request ? kCertRequest : kCertUpload;
  if (readCertInfo(index, nullptr, fd) != 1) return 0;
  char buffer[64];
  for (int i = 0; i < kCertAttributes; ++i) {
    const int length = getCertVar(index, certAttributeName(i), buffer, sizeof buffer);
    if (length < 0 || length >= static_cast<int>(sizeof buffer) ||
        strlen(buffer) != static_cast<size_t>(length))
      abort();
  }
  for (const char* name : {"bits", "start", "end"}) {
    const int length = getCertVar(index, name, buffer, sizeof buffer);
    if (length < 0 || length >= static_cast<int>(sizeof buffer)) abort();
  }
  return 0;
}
