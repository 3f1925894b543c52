// The template engine: placeholders, repetitions, conditionals, includes, script mode and
// translations into a buffer followed by guard bytes (so that any write past it is caught),
// the bounds of the output and of includes, and templates served over loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "params/param.h"
#include "params/table.h"
#include "tests/support/param_testing.h"
#include "tests/web/web_fixture.h"
#include "web/engine.h"
#include "web/httpconn.h"
#include "web/pagetable.h"
#include "web/seams.h"

namespace webtest {
namespace {

constexpr char kAttack[] = "\"><img src=x onerror=alert(1)>";
constexpr char kAttackEscaped[] = "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;";

// Compiles the German test catalogue into the root's /romfs/locale.
void installGermanCatalogue(const kvdtest::TempRoot& root) {
  const std::string directory = root("/romfs/locale/de/LC_MESSAGES");
  std::filesystem::create_directories(directory);
  const std::string command = "msgfmt -o " + directory + "/kvd.mo " + KVD_SOURCE_DIR +
                              "/tests/fixtures/locale/de.po 2>/dev/null";
  ASSERT_EQ(system(command.c_str()), 0) << command << " (package gettext)";
}

void setParam(const char* name, const char* value) {
  Param* param = paramTable().findAny(name);
  ASSERT_NE(param, nullptr) << name;
  ASSERT_NE(param->set(value, -1), 0) << name;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    kvdtest::buildForModel(paramTable(), root_, "dyr-6004");
    std::filesystem::create_directories(root_("/romfs/templates"));
    installGermanCatalogue(root_);
    conn_ = std::make_unique<HttpConn>(nullptr, false);
    std::snprintf(conn_->language, sizeof conn_->language, "de");
    conn_->setVar("x", "ABC");
    conn_->setVar("Name", "A");
    conn_->setVar("UTAB#", "2");
    conn_->setVar("Row0", "r0");
    conn_->setVar("Row1", "r1");
    conn_->setVar("Mark", "<b>bold</b>");
    setParam("sys_contact", kAttack);
    setParam("usb_vendid_2", "04b8");
  }

  // Expands text into a buffer of room bytes plus the slack, allocated at its exact size.
  // piped: the text comes through a pipe, as show_page hands it over (no seeking, and the C
  // library's own pushback is one character).
  std::string expand(const std::string& text, int32_t index = kNoIndex, int room = 65536,
                     bool piped = false) {
    FILE* stream = nullptr;
    if (piped) {
      int ends[2];
      EXPECT_EQ(pipe(ends), 0);
      EXPECT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
      close(ends[1]);
      stream = fdopen(ends[0], "r");
    } else {
      const std::string path = root_("/template.html");
      kvdtest::writeFile(path, text);
      stream = fopen(path.c_str(), "r");
    }
    EXPECT_NE(stream, nullptr);
    if (!stream) return "";
    // Guard bytes after the buffer show a write past it in any build.
    const size_t size = static_cast<size_t>(room) + kTemplateSlack;
    const std::string guard(4096, 'G');
    auto buffer = std::make_unique<char[]>(size + guard.size());
    memcpy(buffer.get() + size, guard.data(), guard.size());
    TemplateReader reader{stream, conn_.get(), 0};
    const int written = expandTemplate(reader, buffer.get(), buffer.get() + room, index, 255);
    fclose(stream);
    EXPECT_EQ(std::string(buffer.get() + size, guard.size()), guard) << "written past the end";
    EXPECT_GE(written, 0);
    EXPECT_LE(written, room + kTemplateSlack);
    return std::string(buffer.get(), static_cast<size_t>(std::max(0, written)));
  }

  void templateFile(const std::string& path, const std::string& content) {
    kvdtest::writeFile(root_("/romfs/templates" + path), content);
  }

  kvdtest::TempRoot root_;
  std::unique_ptr<HttpConn> conn_;
};

TEST_F(Engine, ExpandsTheTemplateSyntax) {
  templateFile("/inc.html", "[{x}]");
  templateFile("/self.html", "s{./self.html}");
  const struct {
    const char* text;
    std::string expected;
  } cases[] = {
      // Repetitions, counts and index texts.
      {"{[3]<li>{#}</li>}", "<li>1</li><li>2</li><li>3</li>"},
      {"{[UTAB]<{$_}>}", "<0><1>"},
      {"{[2+1]{$_}}", "12"},
      {"{[3]{$_3}}", "000001002"},
      {"{[2]{$_+5},}", "5,6,"},
      {"a{[0]x}b", "ab"},
      {"{#UTAB}", "2"},
      {"{[2-1]<{Row}>}", "<><r0>"},  // index -1 counts as no index
      {"{[4]{~?odd|even},}", "even,odd,even,odd,"},
      // Values: variables by index, unknown names, errors, the "-N" suffix, labels.
      {"{[2]{Row}}", "r0r1"},
      {"{?unknown?A|B}", "B"},
      {"a{unknown}b", "ab"},
      {"{certself_CN}|{?certself_CN?y|n}", "{certself_CN}|n"},
      {"{usb_vendid_-3}", "04b8"},
      {"{language}/{-language}", "en/English"},
      {"{[2]{-language},}", "English,Deutsch,"},
      {"{lang} {ChopProd}", "de DYR"},
      {"{Mark}", "<b>bold</b>"},
      {"{sys_contact}", kAttackEscaped},
      // Comparisons, nested references in the operand, branches.
      {"{x=abc?yes|no}", "yes"},
      {"{x!abc?yes|no}", "no"},
      {"{x={Name}BC?yes|no}", "yes"},
      {"{UTAB#>1?big|small} {UTAB#<1?big|small}", "big small"},
      {"{[2]{$_+1=#?s|d}}", "ss"},
      {"{x]?always|never}", "always"},
      {"{x=no?{x}|{x}{[2]y}}", "ABCyy"},
      {"{x=abc?{x=abc?in|out}|never}!", "in!"},
      {"{sys_contact=\\\"><img src=x onerror=alert(1)>?match|differ}", "match"},
      // Includes: found, missing, including itself.
      {"<{./inc.html}>", "<[ABC]>"},
      {"<{./none.html}>", "<>"},
      {"{./self.html}", std::string(kTemplateMaxDepth, 's')},
      // Plain braces, script elements, translations.
      {"\\{x\\}", "{x}"},
      {"a{\nb{\tc", "a{\nb{\tc"},
      {"<script >if (a) {b}</script>{x}", "<script >if (a) {b}</script>ABC"},
      {"ML(\"Restart\") Ml(\"Restart\")", "\"Neustart\" Neustart"},
      {"ML(\"Save (all)\") M MLx Ml) Mx", "\"Save (all)\" M MLx Ml) Mx"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.text), c.expected) << c.text;
}

// The look-ahead after '<' and 'M' gives back several characters, also on a pipe.
TEST_F(Engine, LookAheadThroughAPipe) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"<script >if (a) {b}</script>{x}", "<script >if (a) {b}</script>ABC"},
      {"<scrip{x}</scrip{x}", "<scripABC</scripABC"},
      {"MLx{x} Ml(\"Restart\") ML(\"Restart\")", "MLxABC Neustart \"Neustart\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand(c.text, kNoIndex, 65536, true), c.expected) << c.text;
    EXPECT_EQ(expand(c.text), c.expected) << c.text;
  }
}

TEST_F(Engine, ScriptModeFromTheFirstCall) {
  EXPECT_EQ(expand("{x}</script>{x}", kNoIndex | kScriptModeFlag), "{x}</script>ABC");
}

TEST_F(Engine, OverrunEndsTheLevelWithinTheBuffer) {
  const std::string longText(2000, 'a');
  conn_->setVar("Long", longText.c_str());
  const std::string marker = "\n<br>ERROR BUFFER OVERRUN?! (";
  for (const char* text : {"{Long}{Long}{Long}tail", "{[9]{_Long}}.", "{x=ABC?{Long}{Long}|}.",
                           "{[50]{sys_contact}}."}) {
    const std::string out = expand(text, kNoIndex, 100);
    EXPECT_EQ(out.compare(0, marker.size(), marker), 0) << text;
    EXPECT_EQ(out.find("tail"), std::string::npos) << text;
  }
  // An escaped text is cut at the room, never within an entity.
  setCertVarSource([](int, const char*, char* buffer, int size) {
    const int length = std::min(size - 1, 2000);
    memset(buffer, '<', static_cast<size_t>(length));
    buffer[length] = '\0';
    return length;
  });
  std::string entities;
  for (int i = 0; i < (102 + kTemplateSlack) / 4; ++i) entities += "&lt;";
  EXPECT_EQ(expand("{certself_CN}", kNoIndex, 102), entities);
  const std::string cut = expand("{certself_CN}.", kNoIndex, 102);
  EXPECT_EQ(cut.compare(0, marker.size(), marker), 0);
  EXPECT_EQ(cut.size(), 102u + kTemplateSlack);
  setCertVarSource(nullptr);
}

TEST_F(Engine, HugeCountsEnd) {
  conn_->setVar("BIG#", "2147483647");
  const std::string nested = expand("{[BIG]{[BIG]{[2147483647]}}}end");
  EXPECT_TRUE(nested.empty() || nested == "end") << nested;
  EXPECT_EQ(expand("{[2147483647+2147483647]}x"), "x");
  const std::string out = expand("{[BIG]ab}.", kNoIndex, 4096);
  EXPECT_LE(out.size(), 4096u + kTemplateSlack);
  EXPECT_NE(out.find("ERROR BUFFER OVERRUN"), std::string::npos);
}

int refreshPage(HttpConn& c) {
  c.refreshTarget = "/start.html";
  c.refreshDelay = 2;
  return 1;
}

// Served template pages: a parameter's value (escaped) and a translated text; the refresh
// element.
PageEntry gRows[] = {
    {"/", kPageOpen, kPageTemplate, 0, nullptr},
    {"/page.html", kPageOpen, kPageTemplate, 0, nullptr},
    {"/refresh.html", kPageOpen, kPageTemplate, 0, refreshPage},
};

class ServedTemplate : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    start(&table_);
  }
  // The response to one request on a new connection.
  Response get(const std::string& request) {
    Client client(port_);
    EXPECT_TRUE(client.send(request));
    return client.next();
  }

  PageTable table_{gRows, 3};
};

TEST_F(ServedTemplate, ShowsValuesAndTranslations) {
  installGermanCatalogue(root_);
  setParam("sys_contact", kAttack);
  templateFile("/page.html", "<p>{sys_contact}</p><p>ML(\"Save\")</p>{./part.html}");
  templateFile("/part.html", "<i>{lang}</i>");
  const Response response = get("GET /page_de.html HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response.complete);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, std::string("<p>") + kAttackEscaped +
                               "</p><p>\"Speichern\"</p><i>de</i>");
}

// Conditionals nested far deeper than a task's stack could hold: the deep part is skipped.
TEST_F(ServedTemplate, DeepNestingIsSkipped) {
  std::string page;
  for (int i = 0; i < 3000; ++i) page += "{language?";
  page += "deep";
  for (int i = 0; i < 3000; ++i) page += "|}";
  templateFile("/page.html", page + "end");
  const Response response = get("GET /page.html HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(response.complete);
  EXPECT_EQ(response.body, "end");
}

TEST_F(ServedTemplate, RefreshElementNamesOnlyAHostText) {
  templateFile("/refresh.html", "{MetaAutoRefresh}");
  const std::string tail = ":" + std::to_string(port_) + "/start_de.html\"/>\n";
  const struct {
    const char* host;
    std::string expected;
  } cases[] = {
      {"dev.example", "dev.example" + tail},
      // Not a host text: the local address (the listener is dual-stack).
      {"x\"><script>alert(1)</script>", "127.0.0.1" + tail},
  };
  for (const auto& c : cases) {
    const Response response =
        get(std::string("GET /refresh_de.html HTTP/1.1\r\nHost: ") + c.host + "\r\n\r\n");
    ASSERT_TRUE(response.complete) << c.host;
    EXPECT_EQ(response.body,
              "<meta http-equiv=\"refresh\" content=\"2; url=http://" + c.expected)
        << c.host;
  }
}

}  // namespace
}  // namespace webtest
