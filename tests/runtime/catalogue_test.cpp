// The message catalogues read directly from their compiled files: the lookup in both byte
// orders, the checks of a damaged file, where a language's file is found, the device's language
// of getmuText, and translations in several languages from several threads at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"
#include "runtime/text.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = std::string(KVD_SOURCE_DIR) + "/tests/fixtures/locale/";

std::string readAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A directory of this process's own (tests run in parallel), removed when the process ends.
struct OwnTempDir {
  OwnTempDir() {
    std::string pattern = testing::TempDir() + "kvd-catalogue-XXXXXX";
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~OwnTempDir() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string path;
};
std::string ownTempDir() {
  static const OwnTempDir dir;
  return dir.path;
}

// The catalogue of a fixture compiled by msgfmt (extra options such as the byte order).
std::string compiled(const std::string& po, const std::string& options = "") {
  const std::string out = ownTempDir() + "/" + po + std::to_string(options.size()) + ".mo";
  const std::string command =
      "msgfmt " + options + " -o " + out + " " + kFixtures + po + ".po 2>/dev/null";
  EXPECT_EQ(system(command.c_str()), 0) << command << " (package gettext)";
  return readAll(out);
}

void putWord(std::string& bytes, size_t offset, uint32_t value) {
  memcpy(bytes.data() + offset, &value, sizeof value);
}
uint32_t getWord(const std::string& bytes, size_t offset) {
  uint32_t value;
  memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

TEST(MessageCatalogue, FindsTranslationsInBothByteOrders) {
  for (const char* order : {"--endianness=little", "--endianness=big"}) {
    SCOPED_TRACE(order);
    MessageCatalogue catalogue;
    ASSERT_TRUE(catalogue.load(compiled("de", order)));
    EXPECT_EQ(catalogue.count(), 7u);
    EXPECT_STREQ(catalogue.find("Save"), "Speichern");
    EXPECT_STREQ(catalogue.find("connected"), "verbunden");
    EXPECT_STREQ(catalogue.find("%d device"), "%d Gerät") << "the first plural form";
    EXPECT_STREQ(catalogue.find("port\x04" "free"), "frei");
    EXPECT_EQ(catalogue.find("free"), nullptr) << "only with its context";
    EXPECT_EQ(catalogue.find("Sav"), nullptr);
    EXPECT_EQ(catalogue.find("Saves"), nullptr);
    EXPECT_EQ(catalogue.find("not yet translated"), nullptr);
  }
}

TEST(MessageCatalogue, RefusesDamagedFiles) {
  const std::string good = compiled("de", "--endianness=little");
  ASSERT_GT(good.size(), 28u);
  const uint32_t originals = getWord(good, 12);
  const uint32_t translations = getWord(good, 16);
  struct Case {
    const char* name;
    void (*damage)(std::string& bytes, uint32_t originals, uint32_t translations);
  } cases[] = {
      {"empty", [](std::string& b, uint32_t, uint32_t) { b.clear(); }},
      {"header cut", [](std::string& b, uint32_t, uint32_t) { b.resize(27); }},
      {"wrong magic", [](std::string& b, uint32_t, uint32_t) { putWord(b, 0, 0x950412df); }},
      {"major revision 2", [](std::string& b, uint32_t, uint32_t) { putWord(b, 4, 0x20000); }},
      {"count past the tables",
       [](std::string& b, uint32_t, uint32_t) { putWord(b, 8, 0x20000000); }},
      {"original table past the end",
       [](std::string& b, uint32_t, uint32_t) { putWord(b, 12, static_cast<uint32_t>(b.size())); }},
      {"translation table offset wraps",
       [](std::string& b, uint32_t, uint32_t) { putWord(b, 16, 0xfffffff8); }},
      {"string offset past the end",
       [](std::string& b, uint32_t o, uint32_t) { putWord(b, o + 4, 0xfffffff0); }},
      {"string length past the end",
       [](std::string& b, uint32_t, uint32_t t) { putWord(b, t + 8, 0x7fffffff); }},
      {"string without its NUL",
       [](std::string& b, uint32_t o, uint32_t) {
         const uint32_t length = getWord(b, o + 8);
         putWord(b, o + 8, length - 1);
       }},
      {"file cut inside the last string",
       [](std::string& b, uint32_t, uint32_t) { b.resize(b.size() - 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes, originals, translations);
    MessageCatalogue catalogue;
    EXPECT_FALSE(catalogue.load(bytes));
    EXPECT_EQ(catalogue.count(), 0u);
    EXPECT_EQ(catalogue.find("Save"), nullptr);
  }
}

// A root whose /romfs/locale holds German under its code, French under its locale name, a
// damaged Italian file, and Spanish only under a name that does not start with "es_".
class CatalogueFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = ownTempDir() + "/root";
    const std::string locale = root_ + "/romfs/locale/";
    const auto install = [&](const std::string& dir, const std::string& bytes) {
      fs::create_directories(locale + dir + "/LC_MESSAGES");
      std::ofstream(locale + dir + "/LC_MESSAGES/kvd.mo", std::ios::binary) << bytes;
    };
    install("de", compiled("de"));
    install("fr_CA.UTF-8", "not a catalogue");  // first in name order
    install("fr_FR.UTF-8", compiled("fr"));
    install("it", compiled("de").substr(0, 40));
    install("esx", compiled("fr"));
    setenv("KVD_ROOT", root_.c_str(), 1);
    platform::reloadEnvironment();
  }
  static void TearDownTestSuite() {
    setCatalogueLanguage("");
    unsetenv("KVD_ROOT");
    platform::reloadEnvironment();
  }
  static std::string root_;
};
std::string CatalogueFiles::root_;

TEST_F(CatalogueFiles, EachLanguageFromItsOwnFile) {
  EXPECT_EQ(cataloguePath("de"), root_ + "/romfs/locale/de/LC_MESSAGES/kvd.mo");
  // The first directory in name order that starts with "fr_" is fr_CA, which is damaged.
  EXPECT_EQ(cataloguePath("fr"), root_ + "/romfs/locale/fr_CA.UTF-8/LC_MESSAGES/kvd.mo");
  EXPECT_EQ(cataloguePath("es"), "");
  EXPECT_EQ(cataloguePath("pt"), "");

  const char* save = "Save";
  EXPECT_STREQ(translateIn("de", save), "Speichern");
  EXPECT_EQ(translateIn("fr", save), save) << "a damaged catalogue translates nothing";
  EXPECT_EQ(translateIn("it", save), save);
  EXPECT_EQ(translateIn("es", save), save);
  EXPECT_EQ(translateIn("pt", save), save);
  for (const char* notACode : {"", "d", "DE", "de_DE", "d\n", "../de"})
    EXPECT_EQ(translateIn(notACode, save), save) << notACode;
  EXPECT_EQ(translateIn(nullptr, save), save);
  const char* unknown = "no such text";
  EXPECT_EQ(translateIn("de", unknown), unknown);
  // The result stays valid: the catalogue is kept, not read again.
  const char* first = translateIn("de", "Network");
  EXPECT_EQ(translateIn("de", "Network"), first);
}

TEST_F(CatalogueFiles, GetmuTextFollowsTheDeviceLanguage) {
  setCatalogueLanguage("de");
  EXPECT_STREQ(getmuText("Restart"), "Neustart");
  setCatalogueLanguage("en");
  EXPECT_STREQ(getmuText("Restart"), "Restart");
  setCatalogueLanguage("no language");
  EXPECT_STREQ(getmuText("Restart"), "Restart");
}

TEST_F(CatalogueFiles, ConcurrentRequestsInTheirOwnLanguages) {
  // Languages asked for the first time, so that the threads race for the first load too.
  fs::create_directories(root_ + "/romfs/locale/sv/LC_MESSAGES");
  fs::copy_file(root_ + "/romfs/locale/fr_FR.UTF-8/LC_MESSAGES/kvd.mo",
                root_ + "/romfs/locale/sv/LC_MESSAGES/kvd.mo");
  fs::create_directories(root_ + "/romfs/locale/nl_NL/LC_MESSAGES");
  fs::copy_file(root_ + "/romfs/locale/de/LC_MESSAGES/kvd.mo",
                root_ + "/romfs/locale/nl_NL/LC_MESSAGES/kvd.mo");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      const bool dutch = t % 2 == 0;
      for (int i = 0; i < 2000; ++i) {
        const char* got = translateIn(dutch ? "nl" : "sv", "Network");
        if (strcmp(got, dutch ? "Netzwerk" : "Réseau") != 0) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
