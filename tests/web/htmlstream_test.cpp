// Page generators: the stream against slow and vanished readers, a generator that cannot start,
// and the file and directory views through the in-process server.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <string>

#include "tests/web/web_fixture.h"
#include "web/htmlstream.h"
#include "web/httpconn.h"
#include "web/pagetable.h"

namespace webtest {
namespace {

namespace fs = std::filesystem;

// A stream whose pipe could not be made.
class PipelessStream : public HtmlStream {
 public:
  PipelessStream() : HtmlStream("NoPipe", 0) {
    close(readEnd_);
    close(writeEnd_);
    readEnd_ = writeEnd_ = -1;
  }
};

int nothing(HtmlStream&) { return 0; }

int pipelessPage(HttpConn& connection) {
  auto* stream = new PipelessStream;
  stream->body = nothing;
  return startHtmlStream(connection, stream, nullptr);
}

PageEntry gRows[] = {
    {"soSimple", kPageOpen, kPageRaw, 0, nullptr},
    {"/info/dir", kPageAdmin, kPageRaw, 1, dirStreamStart},
    {"/info/file", kPageAdmin, kPageRaw, 1, fileStreamStart},
    {"/nopipe", kPageOpen, kPageRaw, 0, pipelessPage},
};

class StreamTable : public PageTable {
 public:
  StreamTable() : PageTable(gRows, sizeof gRows / sizeof gRows[0]) {}
  int checkAccess(int, HttpConn&) override { return 1; }
};

// What a generator body reports back to the test: its write failures and bytes written.
std::promise<long long>* gDone = nullptr;
constexpr size_t kBig = 1000 * 1000;  // far more than a pipe holds

// Writes kBig bytes of a counting pattern in 1000-byte pieces; reports bytesWritten, or -1
// when a write failed.
int patternBody(HtmlStream& stream) {
  char piece[1000];
  long long result = 0;
  for (size_t at = 0; at < kBig; at += sizeof piece) {
    for (size_t i = 0; i < sizeof piece; ++i) piece[i] = static_cast<char>((at + i) % 251);
    if (stream.write(piece, sizeof piece) != 0) {
      result = -1;
      break;
    }
  }
  if (result == 0) result = stream.bytesWritten;
  gDone->set_value(result);
  return 0;
}

// Reads from fd until end of file (or until the text holds until, when given).
std::string readAll(int fd, size_t piece, const char* until = nullptr) {
  std::string text;
  char buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, piece)) > 0) {
    text.append(buffer, static_cast<size_t>(got));
    if (until && text.find(until) != std::string::npos) break;
  }
  return text;
}

class HtmlStreamTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    WebTest::TearDown();
    gDone = nullptr;
  }

  // A GET of target on its own connection.
  Response get(const std::string& target) {
    Client client(port_);
    EXPECT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    return client.next();
  }
  // A file under the root with the text and mode.
  void file(const std::string& path, const std::string& text, mode_t mode) {
    fs::create_directories(fs::path(root_(path)).parent_path());
    kvdtest::writeFile(root_(path), text);
    chmod(root_(path).c_str(), mode);
  }
  // Starts a pattern generator and returns its reading end.
  int startPattern(std::promise<long long>& done) {
    gDone = &done;
    auto* stream = new HtmlStream("Pattern", 0);
    stream->body = patternBody;
    const int readEnd = stream->takeReadEnd();
    EXPECT_GE(readEnd, 0);
    EXPECT_GE(stream->start(kHtmlStreamStack), 0);
    return readEnd;
  }

  StreamTable table_;
};

TEST_F(HtmlStreamTest, GeneratorKeepsGoingWhileASlowReaderDrains) {
  std::promise<long long> done;
  const int readEnd = startPattern(done);
  const std::string text = readAll(readEnd, 512, nullptr);  // small reads: the pipe stays full
  close(readEnd);
  ASSERT_EQ(text.size(), kBig);
  for (size_t i = 0; i < kBig; ++i)
    ASSERT_EQ(text[i], static_cast<char>(i % 251)) << "at " << i;
  EXPECT_EQ(done.get_future().get(), static_cast<long long>(kBig));
}

TEST_F(HtmlStreamTest, WritesFailAtOnceWhenTheReaderCloses) {
  std::promise<long long> done;
  auto result = done.get_future();
  const int readEnd = startPattern(done);
  char buffer[4096];
  ASSERT_GT(read(readEnd, buffer, sizeof buffer), 0);
  close(readEnd);
  // Far below the 60 s a reader that only stalls is given.
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(result.get(), -1);
}

TEST_F(HtmlStreamTest, AGeneratorWithoutPipeAnswers500AndLeavesNoTask) {
  start(&table_);
  EXPECT_EQ(get("/nopipe").status, 500);
  // TearDown sees every task gone: the stream that could not start was deleted.
}

TEST_F(HtmlStreamTest, DirectoryViewListsEntriesWithModesLinksAndTimes) {
  file("/data/notes.txt", "hello\n", 0644);
  file("/data/secret", "x", 0600);
  file("/data/tool", "#!", 04755);
  file("/data/group", "", 02644);
  fs::create_directories(root_("/data/spool"));
  chmod(root_("/data/spool").c_str(), 01777);
  fs::create_symlink("notes.txt", root_("/data/ln"));
  fs::create_symlink("spool", root_("/data/lnd"));
  fs::create_symlink("nowhere", root_("/data/dead"));
  ASSERT_EQ(mkfifo(root_("/data/fifo").c_str(), 0666), 0);
  const timespec times[2] = {{1614834367, 0}, {1614834367, 0}};  // 2021-03-04 05:06:07 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, root_("/data/notes.txt").c_str(), times, 0), 0);
  start(&table_);

  const Response r = get("/info/dir?/data");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").rfind("text/html", 0), 0u) << r.head;
  const std::string& page = r.body;
  EXPECT_EQ(page.rfind("<hr><h3>File System Info</h3>\n<h3>/data</h3>\n"
                       "<tr><td><a href=\"dir?/\">&lt;parent directory&gt;</a></td></tr>\n"
                       "<table><font face=\"courier\"><thead>\n", 0), 0u) << page;
  for (const char* row : {
           "<tr><td>-rw-r--r--</td><td>0</td><td>0</td><td>6</td><td>2021-03-04 05:06:07+0000</td>"
           "<td><a href=\"file?/data/notes.txt\" style=\"color:darkgreen;\">notes.txt</a></td></tr>\n",
           "<tr><td>-rw-------</td><td>0</td><td>0</td><td>1</td>",
           "<td style=\"color:brown;\">secret</td></tr>\n",
           "<tr><td>-rwsr-xr-x</td>",
           "<tr><td>-rw-r-Sr--</td>",
           "<tr><td>drwxrwxrwt</td>",
           "<a href=\"dir?/data/spool\" style=\"color:darkblue;\">spool</a>",
           "<tr><td>prw-r--r--</td>",
           "<td style=\"color:brown;\">fifo</td>",
           "<tr><td>lrwxrwxrwx</td>",
           "<td><a href=\"file?/data/notes.txt\" style=\"color:darkgreen;\"> ln </a> -> /data/notes.txt</td>",
           "<td><a href=\"dir?/data/spool\" style=\"color:darkblue;\"> lnd </a> -> /data/spool</td>",
           "<td><a href=\"file?/data/dead\" style=\"color:darkgreen;\">dead</a></td>",
       })
    EXPECT_NE(page.find(row), std::string::npos) << row << "\n" << page;
  // Sorted by name, "." and ".." left out, the table closed.
  EXPECT_LT(page.find(">dead<"), page.find(">fifo<"));
  EXPECT_LT(page.find(">notes.txt<"), page.find(">tool<"));
  EXPECT_EQ(page.find("?/data/.\""), std::string::npos);
  EXPECT_EQ(page.substr(page.size() - 25), "\n</tbody></font></table>\n");
}

TEST_F(HtmlStreamTest, DirectoryViewOfTheRootAndOfMissingDirectories) {
  start(&table_);
  const Response root = get("/info/dir?");
  EXPECT_NE(root.body.find("<h3>/</h3>\n<table>"), std::string::npos) << root.body;  // no parent
  EXPECT_NE(root.body.find("<a href=\"dir?/etc\" style=\"color:darkblue;\">etc</a>"),
            std::string::npos);
  EXPECT_EQ(root.body.find("proc"), std::string::npos);  // the path root's, not the machine's

  EXPECT_EQ(get("/info/dir?/nonexistent").body,
            "<hr><h3>File System Info</h3>\n"
            "<pre>scandir(\"/nonexistent\"): No such file or directory</pre>");
  // The live kernel views are not mapped.
  EXPECT_NE(get("/info/dir?/proc").body.find("<h3>/proc</h3>"), std::string::npos);
}

TEST_F(HtmlStreamTest, NamesAndPathsAreEscapedAndLinksEncoded) {
  const std::string evil = "<img src=x onerror=alert(1)>";
  file("/x/" + evil, "payload", 0644);
  start(&table_);

  const std::string page = get("/info/dir?/x").body;
  EXPECT_EQ(page.find("<img"), std::string::npos) << page;
  const std::string link = "file?/x/%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E";
  EXPECT_NE(page.find("<a href=\"" + link + "\" style=\"color:darkgreen;\">"
                      "&lt;img src=x onerror=alert(1)&gt;</a>"),
            std::string::npos)
      << page;
  // The link leads to the file.
  EXPECT_EQ(get("/info/" + link).body, "payload");

  for (const char* query : {"<script>alert(1)</script>", "%3Cscript%3Ealert(1)%3C/script%3E"}) {
    const std::string body = get(std::string("/info/dir?") + query).body;
    EXPECT_EQ(body.find("<script"), std::string::npos) << body;
    EXPECT_NE(body.find("scandir(\"&lt;script&gt;alert(1)&lt;/script&gt;\")"), std::string::npos)
        << body;
  }
}

TEST_F(HtmlStreamTest, FileViewServesReadableRegularFilesOnly) {
  file("/etc/params.dat", "a=1\nb=2\n", 0644);
  file("/etc/private.dat", "key", 0600);
  ASSERT_EQ(mkfifo(root_("/tmp/button").c_str(), 0666), 0);
  fs::create_symlink("/dev/zero", root_("/zero"));
  start(&table_);

  const Response shown = get("/info/file?/etc/params.dat");
  EXPECT_EQ(shown.body, "a=1\nb=2\n");
  EXPECT_EQ(shown.header("Content-Type").rfind("text/plain", 0), 0u) << shown.head;
  // Refused without reading: a FIFO would block for ever, /dev/zero never ends; a directory.
  for (const char* path : {"/etc/private.dat", "/tmp/button", "/zero", "/etc"})
    EXPECT_EQ(get(std::string("/info/file?") + path).body, "Access denied") << path;
  EXPECT_EQ(get("/info/file?/nope").body,
            "\n  Sorry, \"/nope\" is unavailable (No such file or directory)\n");
  // /proc stays live.
  const Response version = get("/info/file?/proc/version");
  EXPECT_EQ(version.body, kvdtest::readFile("/proc/version"));
  EXPECT_EQ(version.body.rfind("Linux", 0), 0u);
}

// Listing a directory leaves the process's working directory alone, also while it runs: the
// test holds the generator in the middle of its table (the pipe full) and looks.
TEST_F(HtmlStreamTest, ListingLeavesTheWorkingDirectoryAlone) {
  fs::create_directories(root_("/many"));
  for (int i = 0; i < 1000; ++i) kvdtest::writeFile(root_("/many/f" + std::to_string(i)), "");
  char before[PATH_MAX];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);

  auto* stream = new HtmlPathStream("DirStream", "/many");
  stream->body = dirStreamBody;
  const int readEnd = stream->takeReadEnd();
  ASSERT_GE(stream->start(kHtmlStreamStack), 0);
  // 1000 rows are far more than the pipe holds: the body is inside its table now.
  std::string page = readAll(readEnd, 4096, "<tbody>\n");
  char during[PATH_MAX];
  ASSERT_NE(getcwd(during, sizeof during), nullptr);
  EXPECT_STREQ(during, before);
  page += readAll(readEnd, 4096);
  close(readEnd);
  EXPECT_NE(page.find(">f999</a>"), std::string::npos);
  EXPECT_NE(page.find("</table>\n"), std::string::npos);
}

}  // namespace
}  // namespace webtest
