// libFuzzer target: the descriptor stream of a device (what usbfs read() gives) walked into a
// device record.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tests/support/memory_source.h"
#include "usbsrv/usbtable.h"

// The walk reports bad counts and lengths on standard error: libFuzzer closes it for the target
// (keeping its own reports) when told so before it reads its flags.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args(*argv, *argv + *argc);
  static char quiet[] = "-close_fd_mask=2";
  args.push_back(quiet);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UsbPortRec rec;
  usbtabletest::MemoryStream stream{data, size};
  int result = fetchDescriptorsFrom(rec, stream.source());
  if (result != 0 && result != 1) __builtin_trap();
  // The walk never reads past the end of what it was given, and its counts fit the table.
  if (rec.configCount > rec.configs.size()) __builtin_trap();
  for (const UsbConfigEntry& c : rec.configs)
    if (c.interfaceCount > kUsbConfigInterfaces) __builtin_trap();
  return 0;
}
