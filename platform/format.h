// printf-style formatting into a std::string, for the simulated backends' files and log lines.
#pragma once

#include <string>

namespace platform {

// The text printf would print for the format and arguments, whatever its length; "" when the
// format fails.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform
