// The update header: checksum, the receivers' pre-check with its claim, and the compatibility
// test against the device identity.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/param_testing.h"
#include "security/update_header.h"

namespace {

using kvdtest::TempRoot;

TEST(UpdateCrc, KnownValues) {
  // The CRC is seeded with 0, and empty input keeps the seed.
  EXPECT_EQ(updateCrc32(0, "abc", 3), 0xCA6598D0u);
  EXPECT_EQ(updateCrc32(0, "", 0), 0u);
  // Piecewise equals whole.
  EXPECT_EQ(updateCrc32(updateCrc32(0, "ab", 2), "c", 1), 0xCA6598D0u);
}

TEST(UpdateHeaderWords, BigEndian) {
  UpdateHeader h;
  // Filling with 0xee first shows that init clears all the bytes up to the last one, index 127.
  memset(h.bytes, 0xee, sizeof h.bytes);
  h.init(kUpdateMagic, kUpdateTypeFirmware);
  // The first eight bytes hold the magic followed by the type.
  EXPECT_EQ(memcmp(h.bytes, "LBPRfw\0\0", 8), 0);
  EXPECT_EQ(h.bytes[127], 0);
  EXPECT_TRUE(hasUpdateMagic(h));
  // setWord stores big-endian: for 0x01020304, byte 12 gets 1 and byte 15 gets 4.
  h.setWord(12, 0x01020304);
  EXPECT_EQ(h.bytes[12], 1);
  EXPECT_EQ(h.bytes[15], 4);
  EXPECT_EQ(h.length(), 0x01020304u);
  h.init(0, 0);
  EXPECT_FALSE(hasUpdateMagic(h));
}

// An update file in the test root: a header with the given length word followed by payload
// bytes.
class PrecheckTest : public testing::Test {
 protected:
  void SetUp() override { setUpdateState(kUpdateIdle); }
  void TearDown() override {
    if (fd >= 0) close(fd);
    setUpdateState(kUpdateIdle);
  }
  int makeFile(uint32_t magic, uint32_t length, size_t payload, size_t cut = 0) {
    UpdateHeader h;
    h.init(magic, kUpdateTypeSoftware);
    h.setWord(12, length);
    std::string content(reinterpret_cast<const char*>(h.bytes), sizeof h.bytes);
    content.append(payload, 'p');
    // cut drops bytes from the end. With payload 0 and cut 1, the header itself is one byte short.
    content.resize(content.size() - cut);
    kvdtest::writeFile(root("/update.bin"), content);
    if (fd >= 0) close(fd);
    // Each call reopens the file and closes the descriptor from the previous call.
    fd = open(root("/update.bin").c_str(), O_RDONLY);
    return fd;
  }
  TempRoot root;
  int fd = -1;
};

TEST_F(PrecheckTest, Results) {
  struct Case {
    const char* what;
    uint32_t magic;
    uint32_t length;
    size_t payload;
    size_t cut;
    int result;
  };
  const Case cases[] = {
      {"exact size", kUpdateMagic, 1000, 1000, 0, 0},
      {"trailing bytes", kUpdateMagic, 1000, 1200, 0, 0},
      {"one byte short", kUpdateMagic, 1000, 999, 0, -EAGAIN},
      {"length near 4 GiB", kUpdateMagic, 0xFFFFFFF0u, 100, 0, -EAGAIN},
      {"short header", kUpdateMagic, 0, 0, 1, -ECHILD},
      {"wrong magic", 0x4C425053, 10, 10, 0, -ENOMEM},
  };
  for (const Case& c : cases) {
    // Every case starts from the failed state. A pass claims the update as alive, and any refusal
    // leaves it idle.
    setUpdateState(kUpdateFailed);  // a failed update does not block a new one
    EXPECT_EQ(precheckUpdateFile(makeFile(c.magic, c.length, c.payload, c.cut)), c.result) << c.what;
    EXPECT_EQ(updateState(), c.result == 0 ? kUpdateAlive : kUpdateIdle) << c.what;
    releaseUpdateClaim();
  }
  // Descriptor 0 is refused just like -1.
  EXPECT_EQ(precheckUpdateFile(0), -EBADF);
  EXPECT_EQ(precheckUpdateFile(-1), -EBADF);
}

TEST_F(PrecheckTest, RunningOrWaitingUpdateIsLeftAlone) {
  setUpdateError(7);
  setUpdatePercent(40);
  setUpdateInfoText("firmware 40080.3");
  for (int state : {kUpdateAlive, kUpdateVerifying, kUpdateWorking, kUpdateWaitingRestart, kUpdateRestarting}) {
    setUpdateState(state);
    // While any of these states holds, a valid file is turned away, and the state, error and info
    // text stay untouched.
    EXPECT_EQ(precheckUpdateFile(makeFile(kUpdateMagic, 10, 10)), -E2BIG) << state;
    EXPECT_EQ(updateState(), state);
  }
  EXPECT_EQ(updateError(), 7);
  EXPECT_EQ(updateInfoText(), "firmware 40080.3");
  setUpdateState(kUpdateFailed);
  // A pass from the failed state clears the error, the percent and the info text left by the
  // earlier run.
  EXPECT_EQ(precheckUpdateFile(makeFile(kUpdateMagic, 10, 10)), 0);
  EXPECT_EQ(updateError(), 0);
  EXPECT_EQ(updatePercent(), 0);
  EXPECT_EQ(updateInfoText(), "");
}

TEST_F(PrecheckTest, OnlyOneReceiverPasses) {
  makeFile(kUpdateMagic, 10, 10);
  EXPECT_EQ(precheckUpdateFile(fd), 0);
  // The first pass holds the claim until it is released; releasing returns the state to idle.
  EXPECT_EQ(precheckUpdateFile(fd), -E2BIG);  // claimed by the first
  releaseUpdateClaim();
  EXPECT_EQ(updateState(), kUpdateIdle);

  // Eight threads race in each round, and exactly one may pass. This shows the check and the claim
  // happen as one step.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> passed{0};
    std::vector<std::thread> receivers;
    for (int t = 0; t < 8; ++t)
      receivers.emplace_back([&] {
        if (precheckUpdateFile(fd) == 0) ++passed;
      });
    for (auto& r : receivers) r.join();
    EXPECT_EQ(passed.load(), 1);
    releaseUpdateClaim();
  }
}

class CompatibilityTest : public testing::Test {
 protected:
  void SetUp() override { root.useModel("dyr-d4"); }  // compat 0x40080, level 3, software id 7
  // The words at offsets 32, 36 and 40 form the version shown as 4.2.17 in the software text.
  UpdateHeader header(uint32_t type, uint32_t compat, uint32_t level, uint32_t software = 7) {
    UpdateHeader h;
    h.init(kUpdateMagic, type);
    h.setWord(16, compat);
    h.setWord(20, level);
    h.setWord(24, software);
    h.setWord(32, 4);
    h.setWord(36, 2);
    h.setWord(40, 17);
    return h;
  }
  TempRoot root;
};

TEST_F(CompatibilityTest, Cases) {
  struct Case {
    const char* what;
    UpdateHeader header;
    int result;
    const char* text;
  };
  UpdateHeader noMagic = header(kUpdateTypeFirmware, 0x40080, 3);
  noMagic.setWord(0, 0);
  const Case cases[] = {
      {"firmware, extra bits", header(kUpdateTypeFirmware, 0xff0fff, 3), 0, "firmware ff0fff.3"},
      {"firmware, equal level", header(kUpdateTypeFirmware, 0x40080, 3), 0, "firmware 40080.3"},
      {"firmware, missing bit", header(kUpdateTypeFirmware, 0x40000, 3), 255, "incompatible firmware id"},
      {"firmware, lower level", header(kUpdateTypeFirmware, 0x40080, 2), 255, "incompatible firmware level"},
      {"software", header(kUpdateTypeSoftware, 0x40080, 0), 0, "Software: 40080.7 Version: 4.2.17"},
      {"software, missing bit", header(kUpdateTypeSoftware, 0x80, 0), 255, "incompatible software/product id"},
      {"software, other id", header(kUpdateTypeSoftware, 0x40080, 0, 8), 255, "incompatible software id"},
      {"serb", header(kUpdateTypeSerb, 0, 0), 0, "serboard"},
      {"fpga", header(kUpdateTypeFpga, 0, 0), 0, "fpga image info not supported"},
      {"unknown type", header(0x41424344, 0x40080, 3), 255, "incompatible type:1094861636"},
      {"no magic", noMagic, 255, "incompatible"},
  };
  for (const Case& c : cases) {
    // The text starts as "x", so each expected string shows the call overwrote it.
    char text[80] = "x";
    testing::internal::CaptureStderr();
    EXPECT_EQ(checkUpdateHeader(c.header, text, sizeof text), c.result) << c.what;
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(text, c.text) << c.what;
    if (std::string(c.what) == "firmware, missing bit") {
      EXPECT_EQ(log, "invalid compat_id:00040000 (product:00040080)\n");
    }
    if (std::string(c.what) == "firmware, lower level") {
      EXPECT_EQ(log, "invalid compat_level:2 (firmware:3)\n");
    }
  }
  char small[9];
  // The text is cut to fit the buffer: 8 characters and a NUL fill 9 bytes, while the result stays
  // 0.
  EXPECT_EQ(checkUpdateHeader(header(kUpdateTypeSoftware, 0x40080, 0), small, sizeof small), 0);
  EXPECT_STREQ(small, "Software");
}

}  // namespace
