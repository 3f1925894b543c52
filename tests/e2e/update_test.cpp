// Firmware and software updates through the web interface of the daemon in the test bed,
// uploaded with curl from the peer namespace onto the simulated 4 MiB firmware partition: a
// firmware written with its header and read back, the progress up to "The device is
// restarting." and the exit status of the restart; two uploads at once; the refusals and
// failures (image larger than the partition, missing partition, a write failure at half, bad
// checksum, foreign product), which end in state 1 with their code and keep the daemon running;
// and a software package installed with exit status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "security/update_header.h"
#include "tests/support/update_testing.h"
#include "usbdaemon_fixture.h"

namespace {

using testbed::eventually;
using testbed::readFile;
using usbe2e::kDut;

constexpr size_t kPartitionSize = 4 * 1024 * 1024;
constexpr uint32_t kCompat = 0x00200080;  // the model's compatibility id (level 3)

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// An update file of the type for this model with a payload of size bytes.
std::string updateFile(uint32_t type, size_t size, uint32_t compat = kCompat, int crcDelta = 0) {
  return kvdtest::updateFileContent(type, size, compat, crcDelta);
}

// One ustar header block of a regular file of size bytes (mode 0644, owner 0).
std::string tarHeader(const std::string& name, size_t size) {
  std::string block(512, '\0');
  block.replace(0, name.size(), name);
  auto octal = [&](size_t at, size_t width, unsigned long value) {
    char field[16];
    snprintf(field, sizeof field, "%0*lo", static_cast<int>(width - 1), value);
    block.replace(at, width - 1, field);
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, size);
  octal(136, 12, 1700000000);
  block[156] = '0';
  block.replace(257, 8, std::string("ustar\0" "00", 8));
  block.replace(148, 8, "        ");
  unsigned long sum = 0;
  for (unsigned char c : block) sum += c;
  char field[8];
  snprintf(field, sizeof field, "%06lo", sum);
  block.replace(148, 7, field, 7);
  return block;
}

// A software package for this model (software id 7) holding one file.
std::string packageFile(const std::string& name, const std::string& content) {
  std::string archive = tarHeader(name, content.size()) + content;
  archive.resize((archive.size() + 511) / 512 * 512, '\0');
  archive.append(1024, '\0');
  UpdateHeader h;
  h.init(kUpdateMagic, kUpdateTypeSoftware);
  h.setWord(8, updateCrc32(0, archive.data(), archive.size()));
  h.setWord(12, static_cast<uint32_t>(archive.size()));
  h.setWord(16, kCompat);
  h.setWord(24, 7);
  return std::string(reinterpret_cast<const char*>(h.bytes), sizeof h.bytes) + archive;
}

class UpdateTest : public usbe2e::UsbDaemonTest {
 protected:
  // Starts the daemon (failure points as given) and logs in as the administrator.
  void boot(const std::string& failpoints = "") {
    bed_->writeParams({{"sessKeys", "on"}});
    if (!failpoints.empty()) {
      std::ofstream(bed_->path("/sim/failpoints")) << failpoints;
    }
    ASSERT_NO_FATAL_FAILURE(bootDaemon());
    ASSERT_TRUE(waitForWeb());
    admin_ = logInAs("Admin");
    ASSERT_FALSE(admin_.empty()) << daemon_->errorText();
  }

  // Writes the content as an upload file; its path.
  std::string upload(const std::string& name, const std::string& content) {
    const std::string path = bed_->path("/" + name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string post(const std::string& file) {
    return curlPeer("-b " + admin_ + " -F file=@" + file + " 'http://" + std::string(kDut) +
                    "/maintenance/updatecheck.html'");
  }
  std::string page(const std::string& path) {
    return curlPeer("-b " + admin_ + " 'http://" + std::string(kDut) + path + "'");
  }

  // Waits until the update page shows the text; the last page read.
  std::string waitForUpdatePage(const std::string& text) {
    std::string last;
    eventually([&] { return contains(last = page("/maintenance/update.html"), text); }, 30000);
    return last;
  }

  std::string partition() { return readFile(bed_->path("/dev/mtdblock2")); }

  std::string admin_;
};

TEST_F(UpdateTest, FirmwareIsWrittenAndTheDeviceRestarts) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_EQ(partition().size(), kPartitionSize);
  const std::string firmware = updateFile(kUpdateTypeFirmware, 1024 * 1024);
  const std::string file = upload("fw.bin", firmware);

  // The update page as it is polled from the upload on, until the daemon stops answering after
  // "The device is restarting." (the restart follows 3 s after the update task's end).
  std::atomic<bool> stop{false};
  auto restartShown = std::async(std::launch::async, [&] {
    while (!stop) {
      const std::string shown = page("/maintenance/update.html");
      if (contains(shown, "The device is restarting.")) return shown;
    }
    return std::string();
  });

  // Two uploads at once: one claims the update, the other is refused.
  auto first = std::async(std::launch::async, [&] { return post(file); });
  const std::string second = post(file);
  const std::string answers[] = {first.get(), second};
  int verified = 0, refused = 0;
  for (const std::string& answer : answers) {
    verified += contains(answer, "Update file is verified. Please wait...");
    refused += contains(answer, "Unrecognizable update file: the file is wrong or corrupted.");
  }
  EXPECT_EQ(verified, 1) << answers[0] << answers[1];
  EXPECT_EQ(refused, 1) << answers[0] << answers[1];

  EXPECT_EQ(daemon_->waitExit(30000), 2) << daemon_->errorText();
  daemon_.reset();
  stop = true;
  const std::string restarting = restartShown.get();
  EXPECT_TRUE(contains(restarting, "The device is restarting.")) << "not shown before the exit";
  EXPECT_TRUE(contains(restarting, "firmware 200080.3")) << restarting;
  const std::string written = partition();
  ASSERT_EQ(written.size(), kPartitionSize);
  EXPECT_TRUE(written.compare(0, firmware.size(), firmware) == 0) << "header and image differ";
}

TEST_F(UpdateTest, RefusedAndFailedFirmwareKeepsTheDaemonRunning) {
  // The 33rd write of the partition fails: half of a 1 MiB image.
  ASSERT_NO_FATAL_FAILURE(boot("flash.write 1 32\n"));
  const std::string blank = partition();
  const struct {
    const char* what;
    std::string content;
    bool removePartition;
    const char* error;
    bool untouched;
  } kCases[] = {
      {"bad checksum", updateFile(kUpdateTypeFirmware, 4096, kCompat, 1), false, "Error:7 ", true},
      {"foreign product", updateFile(kUpdateTypeFirmware, 4096, 0x80), false, "Error:255 ", true},
      {"larger than the partition", updateFile(kUpdateTypeFirmware, kPartitionSize), false,
       "Error:255 ", true},
      {"write failure at half", updateFile(kUpdateTypeFirmware, 1024 * 1024), false, "Error:101 ",
       false},
      {"missing partition", updateFile(kUpdateTypeFirmware, 4096), true, "Error:101 ", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.removePartition) std::filesystem::remove(bed_->path("/dev/mtdblock2"));
    const std::string answer = post(upload("case.bin", c.content));
    EXPECT_TRUE(contains(answer, "Update file is verified.")) << answer;
    const std::string shown = waitForUpdatePage("Error:");
    EXPECT_TRUE(contains(shown, c.error)) << shown;
    if (c.removePartition) {
      EXPECT_FALSE(std::filesystem::exists(bed_->path("/dev/mtdblock2")));
    } else if (c.untouched) {
      EXPECT_TRUE(partition() == blank) << "the partition was written";
    }
  }
  // No restart: the daemon still answers, and a SIGTERM ends it with status 0.
  EXPECT_TRUE(contains(page("/maintenance/update.html"), "Error:101 ")) << daemon_->errorText();
  stopDaemon();
}

TEST_F(UpdateTest, PackageIsInstalledAndTheApplicationRestarts) {
  ASSERT_NO_FATAL_FAILURE(boot());
  const std::string blank = partition();
  const std::string package = packageFile("/flash/e2e-package.txt", "installed by the package\n");
  const std::string answer = post(upload("sw.bin", package));
  EXPECT_TRUE(contains(answer, "Update file is verified.")) << answer;
  EXPECT_EQ(daemon_->waitExit(30000), 1) << daemon_->errorText();
  daemon_.reset();
  EXPECT_EQ(readFile(bed_->path("/flash/e2e-package.txt")), "installed by the package\n");
  // software.bin: the update header and the archive's header block.
  EXPECT_EQ(readFile(bed_->path("/flash/software.bin")), package.substr(0, 128 + 512));
  EXPECT_TRUE(partition() == blank) << "a package wrote the firmware partition";
}

}  // namespace
