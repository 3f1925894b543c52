// The downloads: the parameter lists as text and as attachments named after the device, secrets
// masked, the hidden list's line ends, and rows outside the download table.
#include <gtest/gtest.h>

#include <string>

#include "params/param.h"
#include "params/table.h"
#include "tests/web/web_fixture.h"
#include "web/pages.h"

namespace webtest {
namespace {

PageEntry gRows[] = {
    {"soSimple", kPageOpen, kPageRaw, 0, nullptr},
    {"/txt/parameters.txt", kPageAdmin, kPageRaw, 1, downloadFile},
    {"/txt/hidden.txt", kPageAdmin, kPageRaw, 1, downloadFile},
    {"/bin/parameters", kPageAdmin, kPageRaw, 1, downloadFile},
    {"/bin/cpu.bmp", kPageOpen, kPageRaw, 0, downloadFile},
    {"/bin/unknown", kPageAdmin, kPageRaw, 1, downloadFile},
};

class DownloadTable : public PageTable {
 public:
  DownloadTable() : PageTable(gRows, sizeof gRows / sizeof gRows[0]) {}
  int checkAccess(int, HttpConn&) override { return 1; }
};

class DownloadTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    templateFile("/wait4.html", "wait:{DisplayMsg}");
    start(&table_);
  }
  Response get(const std::string& target) {
    Client client(port_);
    EXPECT_TRUE(
        client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    return client.next();
  }
  DownloadTable table_;
};

TEST_F(DownloadTest, ParameterListsAsTextAndAsAttachment) {
  ASSERT_EQ(paramTable().find("admin_pwd")->set("Secret-99", -1), 1);
  ASSERT_EQ(paramTable().save(), 0);

  const Response text = get("/txt/parameters.txt");
  EXPECT_EQ(text.status, 200);
  EXPECT_EQ(text.header("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(text.head.find("Content-disposition"), std::string::npos);
  EXPECT_NE(text.body.find(" = ****\r\n"), std::string::npos) << text.body;
  EXPECT_EQ(text.body.find("Secret-99"), std::string::npos);
  // Names are padded to the longest, so every " = " stands in the same column.
  const size_t column = text.body.find(" = ");
  for (size_t line = 0; line < text.body.size(); line = text.body.find('\n', line) + 1) {
    ASSERT_EQ(text.body.find(" = ", line), line + column) << text.body.substr(line, 80);
    if (text.body.find('\n', line) == std::string::npos) break;
  }

  const Response binary = get("/bin/parameters");
  EXPECT_EQ(binary.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(binary.header("Content-disposition"),
            "attachment; filename=ZAV109608_parameters.txt; charset=UTF-8");
  EXPECT_EQ(binary.body, text.body);
}

TEST_F(DownloadTest, HiddenListMarksVolatileParameters) {
  ASSERT_EQ(paramTable().save(), 0);
  const std::string body = get("/txt/hidden.txt").body;
  EXPECT_NE(body.find(" (temporarily)\n"), std::string::npos) << body;
  EXPECT_NE(body.find("\r\n"), std::string::npos) << body;
}

TEST_F(DownloadTest, MissingFilesAndUnknownNames) {
  // No parameter file yet: the list says so.
  EXPECT_NE(get("/txt/parameters.txt").body.find("sorry, can't open /etc/params.dat"),
            std::string::npos);
  // No chart drawn: the file view's message, not a hang or an empty 500.
  EXPECT_EQ(get("/bin/cpu.bmp").status, 200);
  EXPECT_EQ(get("/bin/unknown").body, "wait:Invalid request.\n");
}

}  // namespace
}  // namespace webtest
