// printf-style formatting into a string: short texts, and texts longer than the stack buffer the
// formatter tries first, which must come out whole rather than cut.
#include <gtest/gtest.h>

#include <string>

#include "platform/format.h"

namespace {

TEST(FormatTest, WholeTextAtAnyLength) {
  EXPECT_EQ(platform::format("%03d/%03d", 1, 12), "001/012");
  EXPECT_EQ(platform::format("%s", ""), "");
  for (size_t length : {255u, 256u, 257u, 5000u}) {
    SCOPED_TRACE(length);
    const std::string text(length, 'x');
    EXPECT_EQ(platform::format("%s", text.c_str()), text);
    EXPECT_EQ(platform::format("<%s>%d", text.c_str(), 7), "<" + text + ">7");
  }
}

}  // namespace
