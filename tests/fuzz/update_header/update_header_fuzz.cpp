// Feeds arbitrary update files to the receivers' pre-check and the compatibility test.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "params/product.h"
#include "platform/paths.h"
#include "security/update_header.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The identity of a known model, so that the compatibility test has bits to compare.
  setenv("KVD_ROOT", KVD_SOURCE_DIR "/tests/fixtures/models/dyr-d4", 1);
  platform::reloadEnvironment();
  loadProductIdentity();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = memfd_create("update", MFD_CLOEXEC);
  if (fd < 1 || ftruncate(fd, 0) != 0) return 0;
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  const int result = precheckUpdateFile(fd);
  if (result == 0 && updateState() != kUpdateAlive) abort();
  if (result != 0 && updateState() != kUpdateIdle) abort();
  releaseUpdateClaim();

  if (size >= kUpdateHeaderSize) {
    UpdateHeader header;
    memcpy(header.bytes, data, sizeof header.bytes);
    char text[128];
    checkUpdateHeader(header, text, sizeof text);
    if (strlen(text) >= sizeof text) abort();
    char tiny[2];
    checkUpdateHeader(header, tiny, size % 3);
    updateCrc32(0, data + kUpdateHeaderSize, size - kUpdateHeaderSize);
  }
  return 0;
}
