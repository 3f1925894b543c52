#include "daemon/startup.h"

#if defined(__SANITIZE_ADDRESS__)
// The crash report is the daemon's own: AddressSanitizer builds leave SIGSEGV to its handler.
extern "C" const char* __asan_default_options() { return "allow_user_segv_handler=1"; }
#endif

int main() { return daemonMain(); }
