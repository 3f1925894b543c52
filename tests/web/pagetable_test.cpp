// The page table: the URL rows, the lookup, uploads, the installed table; finding the template
// of a path under a private root; the template copy; show_page and the HTTPS-only rule.
#include "web/pagetable.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "params/param.h"
#include "params/table.h"
#include "tests/support/param_testing.h"
#include "web/httpconn.h"
#include "web_testing.h"

namespace {

using kvdtest::TempRoot;
using kvdtest::writeFile;
using webtest::ConnPair;

// Matching is exact and case sensitive. A trailing slash or "/INDEX.HTML" does not find row 1.
// Some unknown paths give 0 and others -1, as the cases show.
TEST(PageTable, Lookup) {
  const PageTable& table = httpPageTable();
  const struct {
    const char* path;
    int row;
  } cases[] = {
      {"/index.html", 1},     {"/start.html", 2},       {"/unknown.html", -1},
      {"/a.html", -1},        {".html", 0},             {"/pics/logo.png", 0},
      {"/", 0},               {"/info/dev", 79},        {"/bin/cpu.bmp", 82},
      {"/index.html/", 0},    {"/INDEX.HTML", 0},       {"/help/helpde.html", 64},
      {"/security/certpstore.cgi", 39},
  };
  for (const auto& c : cases) EXPECT_EQ(table.lookup(c.path), c.row) << c.path;
}

// The table has 83 rows. fileNameOf returns the whole path and sets the directory to the offset of
// the last slash. For example, "/network/ipv4.html" gives 8, and a top-level file gives 0.
TEST(PageTable, Rows) {
  const PageTable& table = httpPageTable();
  ASSERT_EQ(table.count(), 83);
  const struct {
    const char* path;
    int level, mode, refresh;
    const char* fileName;
    int directory;
  } cases[] = {
      {"soSimple", kPageOpen, kPageRaw, 0, "soSimple", 0},
      {"/index.html", kPageOpen, kPageTemplate, 0, "index.html", 0},
      {"/contact.html", kPageLoginOptional, kPageTemplate, 1, "contact.html", 0},
      {"/exit.html", kPageUser, kPageTemplate, 1, "exit.html", 0},
      {"/network/ipv4.html", kPageAdmin, kPageTemplate, 1, "ipv4.html", 8},
      {"/maintenance/updatecheck.html", kPageAdmin, kPageTemplate, 0, "updatecheck.html", 12},
      {"/help/helpit.html", kPageOpen, kPageTemplate, 0, "helpit.html", 5},
      {"/txt/hidden.txt", kPageAdmin, kPageRaw, 1, "hidden.txt", 4},
      {"/info/wlan", kPageAdmin, kPageRaw, 1, "wlan", 5},
      {"/bin/cpu.bmp", kPageOpen, kPageRaw, 0, "cpu.bmp", 4},
  };
  for (const auto& c : cases) {
    const int row = table.lookup(c.path);
    ASSERT_GE(row, 0) << c.path;
    const PageEntry& entry = table.row(row);
    EXPECT_EQ(entry.level, c.level) << c.path;
    EXPECT_EQ(entry.mode, c.mode) << c.path;
    EXPECT_EQ(entry.refresh, c.refresh) << c.path;
    EXPECT_STREQ(entry.fileName, c.fileName);
    EXPECT_EQ(table.isRaw(row), c.mode == kPageRaw) << c.path;
    EXPECT_FALSE(table.isMode2(row));
    int directory = -1;
    EXPECT_STREQ(table.fileNameOf(row, &directory), c.path);
    EXPECT_EQ(directory, c.directory) << c.path;
  }
  // Every path is its own row: no path is listed twice.
  for (int row = 0; row < table.count(); ++row) EXPECT_EQ(table.lookup(table.row(row).path), row);
}

// Rows -1, 83 and 1000 are outside the 83-row table. They report no raw, mode-2 or upload flag, an
// empty file name, and a directory reset to 0.
TEST(PageTable, BadIndexAndHandlers) {
  const PageTable& table = httpPageTable();
  for (int row : {-1, 83, 1000}) {
    EXPECT_FALSE(table.isRaw(row));
    EXPECT_FALSE(table.isMode2(row));
    int directory = 7;
    EXPECT_STREQ(table.fileNameOf(row, &directory), "");
    EXPECT_EQ(directory, 0);
    EXPECT_FALSE(table.takesUpload(row));
  }
  static PageEntry rows[] = {
      {"soSimple", kPageOpen, kPageRaw, 0, nullptr},
      {"/x/made.html", kPageOpen, kPageScript, 0, [](HttpConn&) { return 77 * 256 + 9; }},
  };
  // A table built from rows given by the caller.
  PageTable own(rows, 2);
  ConnPair pair;
  // A row without a handler gives 1. A handler's result is passed through unchanged. A row past
  // the end gives 0.
  EXPECT_EQ(own.callHandler(0, *pair.conn), 1);
  EXPECT_EQ(own.callHandler(1, *pair.conn), 77 * 256 + 9);
  EXPECT_EQ(own.callHandler(2, *pair.conn), 0);
  EXPECT_TRUE(own.isMode2(1));
  // The table fills in the file name from the last part of the path, because the row gave none.
  EXPECT_STREQ(rows[1].fileName, "made.html");
  EXPECT_EQ(own.checkAccess(1, *pair.conn), 1);
}

// Only the listed certificate, parameter and update-check rows accept an upload. Pages on the same
// paths, such as update.html or restart.cgi, do not.
TEST(PageTable, UploadRows) {
  const PageTable& table = httpPageTable();
  for (const char* path :
       {"/maintenance/setparams.cgi", "/security/certcastore.cgi", "/security/certmstore.cgi",
        "/security/certdstore.cgi", "/security/certpstore.cgi", "/maintenance/updatecheck.html"})
    EXPECT_TRUE(table.takesUpload(table.lookup(path))) << path;
  for (const char* path : {"soSimple", "/index.html", "/security/certgen.cgi",
                           "/maintenance/update.html", "/maintenance/restart.cgi"})
    EXPECT_FALSE(table.takesUpload(table.lookup(path))) << path;
}

// Passing nullptr to setCurrentPageTable brings back the built-in table, so a test that installs
// its own table must reset it.
TEST(PageTable, InstalledTable) {
  EXPECT_EQ(currentPageTable(), &httpPageTable());
  static PageEntry rows[] = {{"soSimple", kPageOpen, kPageRaw, 0, nullptr}};
  PageTable own(rows, 1);
  setCurrentPageTable(&own);
  EXPECT_EQ(currentPageTable(), &own);
  setCurrentPageTable(nullptr);
  EXPECT_EQ(currentPageTable(), &httpPageTable());
}

// A root with a template tree.
class TemplateTest : public ::testing::Test {
 protected:
  // Each file's content is its own path, so a test can tell which file was found.
  void SetUp() override {
    for (const char* dir : {"/romfs/templates/pics", "/romfs/templates/guide",
                            "/romfs/templates/sub", "/romfs/templates/empty", "/romfs/QRX100",
                            "/romfs/other"})
      std::filesystem::create_directories(root_(dir));
    for (const char* file :
         {"/romfs/templates/index.html", "/romfs/templates/start.html",
          "/romfs/templates/pics/logo.png", "/romfs/templates/guide/page.htm",
          "/romfs/templates/guide/tool.cgi", "/romfs/templates/sub/index.mlc",
          "/romfs/templates/sub/index.php", "/romfs/templates/unknown.html",
          "/romfs/QRX100/index.html", "/romfs/other/secret.png"})
      writeFile(root_(file), file);
  }

  TempRoot root_;
  ConnPair pair_;
};

// The cases cover alternate endings (.htm for .html, .cgi for .php), an index.mlc for a directory,
// and a refusal of "..". A table row whose template is missing still gives its row.
TEST_F(TemplateTest, FindsTheFileOfAPath) {
  const struct {
    const char* path;
    int row;
    const char* file;  // under the root; "" when none
  } cases[] = {
      {"/", 1, "/romfs/templates/index.html"},
      {"/index.html", 1, "/romfs/templates/index.html"},
      {"/index.htm", 1, "/romfs/templates/index.html"},
      {"/start.html", 2, "/romfs/templates/start.html"},
      {"/network/ipv4.html", 6, "/romfs/templates/network/ipv4.html"},  // the row, even missing
      {"/pics/logo.png", 0, "/romfs/templates/pics/logo.png"},
      {"/guide/page.html", 0, "/romfs/templates/guide/page.htm"},
      {"/guide/tool.php", 0, "/romfs/templates/guide/tool.cgi"},
      {"/sub", 0, "/romfs/templates/sub/index.mlc"},
      {"/sub/", 0, "/romfs/templates/sub/index.mlc"},
      {"/empty", -1, ""},
      {"/unknown.html", -1, ""},
      {"/missing.png", -1, ""},
      {"/guide/page", -1, ""},
      {"/../other/secret.png", -1, ""},
      {"/pics/../../other/secret.png", -1, ""},
  };
  for (const auto& c : cases) {
    HttpConn& conn = *pair_.conn;
    // "stale" is set first, so a failed lookup is seen to clear templateFile rather than leave the
    // old value.
    conn.templateFile = "stale";
    EXPECT_EQ(conn.templatePath(c.path), c.row) << c.path;
    EXPECT_EQ(conn.templateFile, *c.file ? root_(c.file) : "") << c.path;
  }
}

// A file in the model directory takes the place of the shared one. start.html is not in QRX100, so
// it comes from the shared templates. A model directory of "../other" is not followed, and the
// shared file is served.
TEST_F(TemplateTest, ModelDirectoryOverridesTheSharedTemplates) {
  static PageEntry rows[] = {
      {"soSimple", kPageOpen, kPageRaw, 0, nullptr},
      {"/index.html", kPageOpen, kPageTemplate, 0, nullptr},
      {"/start.html", kPageUser, kPageTemplate, 1, nullptr},
  };
  PageTable model(rows, 3);
  model.modelDirectory = "QRX100";
  setCurrentPageTable(&model);
  HttpConn& conn = *pair_.conn;
  EXPECT_EQ(conn.templatePath("/"), 1);
  EXPECT_EQ(conn.templateFile, root_("/romfs/QRX100/index.html"));
  EXPECT_EQ(conn.templatePath("/start.html"), 2);
  EXPECT_EQ(conn.templateFile, root_("/romfs/templates/start.html"));
  model.modelDirectory = "../other";
  EXPECT_EQ(conn.templatePath("/index.html"), 1);
  EXPECT_EQ(conn.templateFile, root_("/romfs/templates/index.html"));
  // Restores the built-in table for the tests that follow.
  setCurrentPageTable(nullptr);
}

// The model with its own templates gets its directory from the page table, and its start page
// is the one of that directory; other models use the shared one.
TEST(HttpPageTableModels, OwnTemplatesOfTheQrxModel) {
  // Only qrx100 gets a model directory. The other model leaves it null, which is compared here as
  // "".
  for (const char* model : {"qrx100", "dyr-1101w"}) {
    SCOPED_TRACE(model);
    TempRoot root;
    kvdtest::buildForModel(paramTable(), root, model);
    HttpPageTable table;
    const bool own = std::string(model) == "qrx100";
    EXPECT_STREQ(table.modelDirectory ? table.modelDirectory : "", own ? "QRX100" : "");
  }
}

// 3000 lines of 14 bytes (42000) expand to 3000 lines of 8 bytes (24000), because the unknown
// variable becomes empty.
TEST_F(TemplateTest, BufferReadExpandsTheTemplate) {
  HttpConn& conn = *pair_.conn;
  std::string page, expanded;
  for (int i = 0; i < 3000; ++i) page += "<p>{line}</p>\n";
  for (int i = 0; i < 3000; ++i) expanded += "<p></p>\n";
  writeFile(root_("/romfs/templates/start.html"), page);
  ASSERT_EQ(conn.templatePath("/start.html"), 2);
  conn.pageRow = 2;
  conn.fd = open(conn.templateFile.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(conn.fd, 0);
  conn.state = kHttpBufferRead;
  // One call reads and expands the whole file, closes the descriptor and moves on to writing.
  EXPECT_EQ(conn.bufferRead(), 1);
  EXPECT_EQ(conn.state, kHttpBufferWrite);
  EXPECT_EQ(conn.fd, -1);
  EXPECT_EQ(conn.output, expanded);
  // The statistics must record an output at least as large as this one.
  EXPECT_GE(httpStats().largestOutput.load(), static_cast<int>(expanded.size()));
  EXPECT_LE(httpStats().smallestRoom.load(),
            static_cast<int>(57344 + page.size() - expanded.size()));

  // Nothing open, or output already made: on to DONE.
  conn.state = kHttpBufferRead;
  // With no descriptor left open, the call goes straight to done.
  EXPECT_EQ(conn.bufferRead(), 1);
  EXPECT_EQ(conn.state, kHttpDone);
}

// show_page returns descriptor × 256 + next state. The descriptor is a pipe holding one include
// line for the page, 15 bytes here. The call also sets text/html and clears any attachment name.
TEST(ShowPage, IncludeThroughAPipe) {
  ConnPair pair;
  HttpConn& conn = *pair.conn;
  conn.attachmentName = "x.bin";
  const int result = show_page(conn, "/wait4.html");
  ASSERT_GT(result, 256);
  EXPECT_EQ(result % 256, kHttpBufferRead);
  EXPECT_STREQ(conn.contentType, "text/html");
  EXPECT_TRUE(conn.attachmentName.empty());
  char text[64] = {};
  EXPECT_EQ(read(result / 256, text, sizeof text), 15);
  EXPECT_STREQ(text, "{./wait4.html}\n");
  close(result / 256);

  // A path of 600 characters is refused with -1.
  EXPECT_EQ(show_page(conn, std::string(600, 'n').c_str()), -1);

  // The HTTPS redirect uses the same return form. It sets a refresh delay of -3 to /start.html and
  // includes the redirector page.
  const int https = redirectHttps(conn);
  ASSERT_GT(https, 256);
  EXPECT_EQ(conn.refreshDelay, -3);
  EXPECT_STREQ(conn.refreshTarget, "/start.html");
  char redirector[64] = {};
  EXPECT_GT(read(https / 256, redirector, sizeof redirector), 0);
  EXPECT_STREQ(redirector, "{./redirector.html}\n");
  close(https / 256);
}

// The rule applies only when HTTP is off and cert_pkey.pem or cert_fsrv.pem exists. Any other
// certificate file does not count.
TEST(HttpsOnly, NeedsHttpOffAndACertificate) {
  TempRoot root;
  paramTable().build();
  const struct {
    const char* httpAllowed;
    const char* certificate;  // nullptr: none
    bool applies;
  } cases[] = {
      {"off", "/flash/cert_pkey.pem", true},  {"off", "/flash/cert_fsrv.pem", true},
      {"off", nullptr, false},                {"on", "/flash/cert_pkey.pem", false},
      {"off", "/flash/cert_other.pem", false},
  };
  for (const auto& c : cases) {
    // The flash directory is emptied for each case, so a certificate left from an earlier case
    // cannot make the rule apply.
    std::filesystem::remove_all(root("/flash"));
    std::filesystem::create_directories(root("/flash"));
    if (c.certificate) writeFile(root(c.certificate), "pem");
    ASSERT_GT(paramTable().find("http_allowed")->setFromString(c.httpAllowed, -1), 0);
    ConnPair pair;
    EXPECT_EQ(httpsOnlyApplies(*pair.conn), c.applies)
        << c.httpAllowed << " " << (c.certificate ? c.certificate : "none");
  }
  // Clears the table built at the start, so later tests do not inherit http_allowed.
  paramTable().clear();
}

}  // namespace
