// The setting pages of romfs/templates rendered by the server, as an administrator, on every
// model fixture: no overrun; every form field is a settable parameter present on the model (or
// one of the few action fields); every settable parameter is a field of some page; every form
// posts within the request buffer; a per-port form carries one port only; list choices show the
// key as value and the label as text.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "params/param.h"
#include "params/table.h"
#include "tests/support/param_testing.h"
#include "web/pagetable.h"
#include "web_fixture.h"

namespace {

namespace fs = std::filesystem;

// A browser's header takes about 1 KB of the 8192-byte input buffer: a form's body stays below.
constexpr size_t kMaxFormBody = 6 * 1024;

// Fields that are no parameter: the form's own switch, the login's name and password, and the
// action buttons and inputs of the handlers (certificate attributes are "self_" + attribute).
const std::set<std::string> kActionFields = {
    "action",      "name",        "pwd",         "disconnect",  "cold",        "scanNow",
    "checknow",    "clear",       "EAProot",     "RSAbits",     "sub_cert",    "sub_req",
    "file",        "delete_cert", "delete_forg", "delete_requ", "delete_mime", "delete_ca",
};

// Settable parameters that no page shows, each for a reason.
const std::map<std::string, const char*> kNotOnPages = {
    {"language", "chosen by the language of the requested page"},
    {"debugflags", "the maker's diagnostics switch, set through a parameter file"},
};

// The parameters a page may set on this model: present, not read-only, not volatile.
std::vector<const Param*> settableParams() {
  std::vector<const Param*> out;
  int count = 0;
  Param* const* params = paramTable().entries(&count);
  for (int i = 0; i < count; ++i)
    if (!params[i]->hasAnyFlag(kFlagAbsent | kFlagReadOnly | kFlagVolatile | kFlagNeverPresent))
      out.push_back(params[i]);
  return out;
}

// One tag's attributes (name -> value; a bare attribute has the empty value).
using Attributes = std::map<std::string, std::string>;

struct Tag {
  std::string name;  // lower case, "/form" for a closing tag
  Attributes attributes;
  size_t end = 0;    // offset after the tag
};

// The tags of an HTML text in order.
std::vector<Tag> tagsOf(const std::string& html) {
  static const std::regex tag(R"(<(/?[a-zA-Z0-9]+)([^>]*)>)");
  static const std::regex attribute(R"(([a-zA-Z_:-]+)(?:=\"([^\"]*)\")?)");
  std::vector<Tag> tags;
  for (std::sregex_iterator it(html.begin(), html.end(), tag), end; it != end; ++it) {
    Tag t;
    t.name = (*it)[1];
    for (char& c : t.name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    t.end = static_cast<size_t>(it->position() + it->length());
    const std::string rest = (*it)[2];
    for (std::sregex_iterator a(rest.begin(), rest.end(), attribute); a != end; ++a)
      t.attributes[(*a)[1]] = (*a)[2];
    tags.push_back(std::move(t));
  }
  return tags;
}

// One <form> of a page: its fields (name, value as the browser would post them).
struct Form {
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> names;  // every field name, also unchecked radios and buttons
  std::string text;                // the form's HTML
};

std::vector<Form> formsOf(const std::string& html) {
  std::vector<Form> forms;
  Form* form = nullptr;
  size_t formStart = 0;
  std::string select;
  std::string firstOption, selectedOption;
  const std::vector<Tag> tags = tagsOf(html);
  for (const Tag& t : tags) {
    const auto attr = [&t](const char* key) {
      auto it = t.attributes.find(key);
      return it == t.attributes.end() ? std::string() : it->second;
    };
    if (t.name == "form") {
      forms.emplace_back();
      form = &forms.back();
      formStart = t.end;
    } else if (t.name == "/form" && form) {
      form->text = html.substr(formStart, t.end - formStart);
      form = nullptr;
    } else if (!form) {
      continue;
    } else if (t.name == "input" || t.name == "select" || t.name == "textarea") {
      const std::string name = attr("name");
      if (name.empty()) continue;
      form->names.push_back(name);
      const std::string type = attr("type");
      if (t.name == "select") {
        select = name;
        firstOption.clear();
        selectedOption.clear();
      } else if ((type != "radio" && type != "submit" && type != "file") ||
                 (type == "radio" && t.attributes.count("checked"))) {
        form->fields.emplace_back(name, attr("value"));
      }
    } else if (t.name == "option" && !select.empty()) {
      if (firstOption.empty()) firstOption = attr("value");
      if (t.attributes.count("selected")) selectedOption = attr("value");
    } else if (t.name == "/select" && !select.empty()) {
      form->fields.emplace_back(select, selectedOption.empty() ? firstOption : selectedOption);
      select.clear();
    }
  }
  return forms;
}

// The form's body as application/x-www-form-urlencoded.
std::string encodedBody(const Form& form) {
  std::string body;
  const auto encode = [&body](const std::string& text) {
    for (unsigned char c : text) {
      if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*') {
        body += static_cast<char>(c);
      } else {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", c);
        body += hex;
      }
    }
  };
  for (const auto& [name, value] : form.fields) {
    if (!body.empty()) body += '&';
    encode(name);
    body += '=';
    encode(value);
  }
  return body;
}

// The port number of a per-port parameter's name, 0 for any other name.
int portOf(const std::string& name) {
  const Param* p = paramTable().find(name.c_str());
  if (!p || !p->hasAnyFlag(kFlagPerPort)) return 0;
  return std::atoi(name.c_str() + name.rfind('_') + 1);
}

// The setting pages, served from a copy of romfs/templates with a table of the URL rows
// without their handlers (what the templates show before any handler sets a variable).
class SettingPages : public webtest::WebTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    kvdtest::buildForModel(paramTable(), root_, GetParam());
    fs::copy(std::string(KVD_SOURCE_DIR) + "/romfs/templates", root_("/romfs/templates"),
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    const PageTable& urls = httpPageTable();
    for (int i = 0; i < urls.count(); ++i) {
      PageEntry row = urls.row(i);
      row.handler = nullptr;
      rows_.push_back(row);
    }
    table_ = std::make_unique<PageTable>(rows_.data(), static_cast<int>(rows_.size()));
  }

  // Every settable text at its longest, so sizes are measured at their worst.
  static void fillTexts() {
    for (const Param* p : settableParams()) {
      if (p->type() != ::ParamType::String || p->hasAnyFlag(kFlagSecret)) continue;
      const std::string longest(static_cast<size_t>(p->limits().max), 'x');
      const_cast<Param*>(p)->set(longest.c_str(), static_cast<int>(longest.size()));
    }
  }

  // The template rows of the URL table whose file exists (all of the setting directories must).
  std::vector<std::string> templateRows() {
    std::vector<std::string> paths;
    for (const PageEntry& row : rows_) {
      if (row.mode != kPageTemplate) continue;
      const std::string path = row.path;
      const bool mine = path.rfind("/network/", 0) == 0 || path.rfind("/device/", 0) == 0 ||
                        path.rfind("/security/", 0) == 0;
      const bool exists = fs::exists(root_("/romfs/templates" + path));
      EXPECT_TRUE(exists || !mine) << path << " has no template";
      if (exists) paths.push_back(path);
    }
    return paths;
  }

  // The page's body; a failure when it is not answered 200.
  std::string get(const std::string& path) {
    webtest::Client client(port_);
    EXPECT_TRUE(client.connected());
    client.send("GET " + path + " HTTP/1.1\r\nHost: 198.51.100.7\r\nConnection: close\r\n\r\n");
    const webtest::Response response = client.next();
    EXPECT_TRUE(response.complete) << path;
    EXPECT_EQ(response.status, 200) << path;
    return response.body;
  }

  std::vector<PageEntry> rows_;
  std::unique_ptr<PageTable> table_;
};

TEST_P(SettingPages, EverySettingOnAPageAndEveryFieldASetting) {
  fillTexts();
  start(table_.get());
  std::set<std::string> shown;
  for (const std::string& path : templateRows()) {
    SCOPED_TRACE(path);
    const std::string body = get(path);
    EXPECT_EQ(body.find("ERROR BUFFER OVERRUN"), std::string::npos);
    // A value that failed to look up shows as its placeholder.
    static const std::regex placeholder(R"(\{[A-Za-z_][A-Za-z0-9_#-]*\})");
    std::smatch left;
    EXPECT_FALSE(std::regex_search(body, left, placeholder)) << left.str();

    // Every label names a field of the page, every id once.
    std::set<std::string> ids;
    std::vector<std::string> labels;
    for (const Tag& t : tagsOf(body)) {
      if (auto id = t.attributes.find("id"); id != t.attributes.end()) {
        EXPECT_TRUE(ids.insert(id->second).second) << "id " << id->second << " twice";
      }
      if (auto label = t.attributes.find("for"); t.name == "label" && label != t.attributes.end())
        labels.push_back(label->second);
    }
    for (const std::string& label : labels) EXPECT_TRUE(ids.count(label)) << "label " << label;

    for (const Form& form : formsOf(body)) {
      EXPECT_EQ(form.text.find_first_of("{}"), std::string::npos) << "unexpanded: " << form.text;
      EXPECT_EQ(form.text.find("ML("), std::string::npos);
      EXPECT_LE(encodedBody(form).size(), kMaxFormBody) << form.text.substr(0, 300);
      std::set<int> ports;
      for (const std::string& name : form.names) {
        if (kActionFields.count(name) || name.rfind("self_", 0) == 0) continue;
        const Param* p = paramTable().find(name.c_str());
        if (!p) {
          ADD_FAILURE() << "field " << name << " is no parameter of this model";
          continue;
        }
        EXPECT_FALSE(p->hasAnyFlag(kFlagReadOnly | kFlagVolatile)) << name;
        shown.insert(name);
        if (const int port = portOf(name)) ports.insert(port);
      }
      EXPECT_LE(ports.size(), 1u) << "a form with fields of several ports";
    }
  }
  for (const Param* p : settableParams()) {
    if (!kNotOnPages.count(p->name())) {
      EXPECT_TRUE(shown.count(p->name())) << p->name() << " is on no page";
    }
  }
}

// Every model fixture: its process-wide identity is loaded by each test's set-up.
INSTANTIATE_TEST_SUITE_P(Models, SettingPages,
                         ::testing::Values("dyr-1002w", "dyr-1101w", "dyr-6004", "dyr-6004w",
                                           "dyr-6020d", "dyr-d4", "dyr-k2", "dyr-k3", "dyr-r4",
                                           "qrx100", "unknown"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// The options of a select: (value, text, selected).
struct Option {
  std::string value, text;
  bool selected;
  bool operator==(const Option&) const = default;
};

std::vector<Option> optionsOf(const std::string& html, const std::string& select) {
  std::vector<Option> options;
  const size_t from = html.find("<select id=\"" + select + "\"");
  if (from == std::string::npos) return options;
  const size_t to = html.find("</select>", from);
  static const std::regex option(R"re(<option value="([^"]*)"( selected)?>([^<]*)</option>)re");
  const std::string part = html.substr(from, to - from);
  for (std::sregex_iterator it(part.begin(), part.end(), option), end; it != end; ++it)
    options.push_back({(*it)[1], (*it)[3], (*it)[2].matched});
  return options;
}

class ListChoices : public SettingPages {};

// A list's option value is the row's key, its text the row's label; the current row is selected.
TEST_P(ListChoices, KeyAsValueLabelAsTextCurrentSelected) {
  ASSERT_GT(paramTable().find("sslmethod")->set("tls11", 5), 0);
  start(table_.get());

  const std::vector<Option> tls = optionsOf(get("/security/ssl.html"), "sslmethod");
  const std::vector<Option> want = {{"any", "Any", false},
                                    {"tls10", "TLS 1.0", false},
                                    {"tls11", "TLS 1.1", true},
                                    {"tls12", "TLS 1.2", false}};
  EXPECT_EQ(tls, want);

  // The time zones: group rows become groups, the rest options; the default row is selected
  // (and every other row of the same key, which a set by key cannot tell apart).
  const std::string time = get("/device/time.html");
  const std::vector<Option> zones = optionsOf(time, "ntp_tzone");
  EXPECT_EQ(zones.size(), 188u);
  size_t groups = 0;
  for (size_t at = 0; (at = time.find("<optgroup label=\"UTC", at)) != std::string::npos; ++at)
    ++groups;
  EXPECT_EQ(groups, 37u);
  EXPECT_NE(time.find("<optgroup label=\"UTC-11:00\"><option value=\"NUT\">NUT</option>"),
            std::string::npos);
  std::vector<std::string> selected;
  for (const Option& o : zones)
    if (o.selected) selected.push_back(o.text);
  EXPECT_EQ(selected, std::vector<std::string>{"CET/CEST (EU)"});

  // A secret shows the mask, never its value.
  ASSERT_GT(paramTable().find("smtp_pwd")->set("s3cret-pass", 11), 0);
  const std::string email = get("/network/email.html");
  EXPECT_NE(email.find("name=\"smtp_pwd\" value=\"****\""), std::string::npos);
  EXPECT_EQ(email.find("s3cret-pass"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Model, ListChoices, ::testing::Values("dyr-6004"));

}  // namespace
