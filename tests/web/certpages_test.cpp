// The certificate pages through the in-process server: the delete order and the refusal of
// names that are no subject hash, the CA list, showCaPage, the generation form's answers and
// the four uploads with their fallback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "security/cert.h"
#include "security/certgen.h"
#include "tests/support/task_helpers.h"
#include "tests/support/tlstesting.h"
#include "tests/web/web_fixture.h"
#include "web/pages.h"
#include "web/seams.h"

namespace webtest {
namespace {

namespace fs = std::filesystem;
using tlstest::shell;

// Two generation paths share certGenCgi and four upload paths share certStoreCgi; the info row
// cleans up.
PageEntry gRows[] = {
    {"soSimple", kPageOpen, kPageRaw, 0, nullptr},
    {"/security/certificate.html", kPageAdmin, kPageTemplate, 1, certificatePage},
    {"/security/showcert.html", kPageAdmin, kPageTemplate, 1, showCertPage},
    {"/security/showforg.html", kPageAdmin, kPageTemplate, 1, showForgPage},
    {"/security/showca.html", kPageAdmin, kPageTemplate, 1, showCaPage},
    {"/security/certgen.cgi", kPageAdmin, kPageTemplate, 1, certGenCgi},
    {"/security/certreq.cgi", kPageAdmin, kPageTemplate, 1, certGenCgi},
    {"/security/certcastore.cgi", kPageAdmin, kPageTemplate, 1, certStoreCgi},
    {"/security/certmstore.cgi", kPageAdmin, kPageTemplate, 1, certStoreCgi},
    {"/security/certdstore.cgi", kPageAdmin, kPageTemplate, 1, certStoreCgi},
    {"/security/certpstore.cgi", kPageAdmin, kPageTemplate, 1, certStoreCgi},
    {"/info/cleancerts", kPageAdmin, kPageRaw, 1, cleanCertsPage},
};

class CertTable : public PageTable {
 public:
  CertTable() : PageTable(gRows, sizeof gRows / sizeof gRows[0]) {}
  // Answers 1 for every row and connection, so the tests reach the handlers without logging in.
  int checkAccess(int, HttpConn&) override { return 1; }
};

// A file that cannot be opened reads as an empty string.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Certificates made with openssl once for the program: a root CA (its common name with markup),
// an intermediate CA signed by it, the device's request key with its request and the root's
// answer to it, and a PKCS#12 file of the intermediate with its password on the last line.
struct Material {
  // The openssl commands run in one shell in the temporary directory; each step needs the one
  // before, and && stops at the first failure.
  Material() {
    const std::string d = dir.path;
    const std::string script =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=<i>Root&Co' "
        "-keyout root.key -out root.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=Inter -keyout inter.key -out inter.csr"
        " && openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial "
        "-days 30 -out inter.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=device.test -keyout req.key "
        "-out req.csr"
        " && openssl x509 -req -in req.csr -CA root.pem -CAkey root.key -CAcreateserial "
        "-days 30 -out answer.pem"
        " && openssl pkcs12 -export -inkey inter.key -in inter.pem -passout pass:Geheim-1 "
        "-out inter.p12 && printf '\\nGeheim-1\\n' >> inter.p12";
    // Output is discarded; only the exit status is checked.
    EXPECT_EQ(shell("(" + script + ") >/dev/null 2>&1"), 0) << script;
    rootHash = tlstest::commandOutput("openssl x509 -hash -noout -in " + d + "/root.pem");
    // Keeps the 8 hex digits of the subject hash and drops the line end; the CA files are named by
    // this hash with ".0".
    rootHash.resize(8);
    interHash = tlstest::commandOutput("openssl x509 -hash -noout -in " + d + "/inter.pem");
    interHash.resize(8);
  }
  std::string file(const std::string& name) const { return readAll(dir.path + "/" + name); }
  tlstest::CertDir dir;
  std::string rootHash, interHash;
};

const Material& material() {
  // Built once, on the first call, and shared by all tests, since making the keys is slow.
  static const Material m;
  return m;
}

// The refresh's target as the page writes it: in the device's language.
std::string refreshTarget(const std::string& path) {
  // Inserts "_en" before the last dot and adds the closing quote, e.g. "/security/certgen.cgi"
  // gives "/security/certgen_en.cgi\""; a path without a dot throws out_of_range.
  return path.substr(0, path.rfind('.')) + "_en" + path.substr(path.rfind('.')) + "\"";
}

// Whether the page is the wait page with the message.
bool isWaitPage(const std::string& body, const std::string& message) {
  // rfind from position 0 only matches at the start, so this is a prefix test.
  return body.rfind("wait:" + message + "|", 0) == 0;
}

const char kBoundary[] = "------------------------c3r7c3r7c3r7";

class CertPagesTest : public WebTest {
 protected:
  void SetUp() override {
    WebTest::SetUp();
    // The certificate variables are read through getCertVar while the tests run; TearDown removes
    // the source again.
    setCertVarSource(getCertVar);
    fs::create_directories(root_("/flash"));
    templateFile("/wait4.html", "wait:{DisplayMsg}|{MetaAutoRefresh}");
    // The list shows the count and, for each CA, ';' followed by five '|'-separated fields: own
    // hash, root mark, name, issuer name and issuer hash.
    templateFile("/security/certificate.html",
                 "n={CAcerts#}{[CAcerts+1];{CAcertOHash_}|{CAcertRoot_}|{CAcertCN_}|"
                 "{CAcertIss_}|{CAcertIHash_}}");
    templateFile("/security/showcert.html", "showcert:{certself_cn}");
    templateFile("/security/showrequ.html", "showrequ:{certrequ_cn}");
    templateFile("/security/showforg.html", "showforg:{certClPub_cn}");
    templateFile("/security/showmime.html", "showmime:{certmime_cn}");
    templateFile("/security/showca.html",
                 "showca:{CAcertOHash}|{CaCertRoot}|{CaCertiNo}|{certca_cn}");
    templateFile("/info/index.html", "index\n");
    start(&table_);
  }
  // Resets the generation state and releases the certificate data, so no test starts with
  // another's results.
  void TearDown() override {
    WebTest::TearDown();
    setCertVarSource(nullptr);
    certGenerationState = kCertNone;
    releaseCertInfo();
  }

  std::string flash(const std::string& name) { return root_("/flash/" + name); }
  void put(const std::string& name, const std::string& content) {
    kvdtest::writeFile(flash(name), content);
  }
  // The names of the files and links in /flash.
  std::set<std::string> flashFiles() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_("/flash")))
      names.insert(entry.path().filename().string());
    return names;
  }
  void linkRoot(const std::string& target) {
    // The old link is removed first because create_symlink fails on an existing name; remove on a
    // missing name does nothing.
    fs::remove(flash("cert_root.pem"));
    fs::create_symlink(flash(target), flash("cert_root.pem"));
  }

  Response request(const std::string& method, const std::string& target,
                   const std::string& body = "") {
    Client client(port_);
    std::string text =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (method == "POST")
      text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n";
    EXPECT_TRUE(client.send(text + "\r\n" + body));
    return client.next();
  }
  // A file upload as a browser sends it.
  Response upload(const std::string& target, const std::string& content) {
    // One multipart part named "file"; Content-Length counts the part's head, the content and the
    // closing boundary.
    const std::string before = std::string("--") + kBoundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; "
                               "filename=\"cert.pem\"\r\nContent-Type: application/octet-stream"
                               "\r\n\r\n";
    const std::string after = std::string("\r\n--") + kBoundary + "--\r\n";
    Client client(port_);
    EXPECT_TRUE(client.send(
        "POST " + target +
        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: multipart/form-data; "
        "boundary=" +
        kBoundary + "\r\nContent-Length: " +
        std::to_string(before.size() + content.size() + after.size()) + "\r\n\r\n" + before +
        content + after));
    return client.next();
  }

  CertTable table_;
};

// The answer every upload gives when nothing could be stored.
const char kNotInstalled[] =
    "wait:The certificate could not be installed. The cause is unknown.<br>It may have an "
    "incorrect format. Make sure that it is encoded in Base64.|";

// The handler checks the delete fields in a fixed order (cert, forg, mime, ca, requ), not the
// form's order: "delete_forg=1&delete_cert=1" removes the server pair.
TEST_F(CertPagesTest, FirstDeleteFieldPresentIsActedOn) {
  const Material& m = material();
  const std::string ca = m.rootHash + ".0";
  const struct {
    const char* form;
    std::set<std::string> gone;
  } cases[] = {
      {"delete_forg=1&delete_cert=1", {"cert_srv.pem", "cert_pkey.pem"}},
      {"delete_mime=1&delete_forg=1", {"cert_fsrv.pem", "cert_fpkey.pem"}},
      {"delete_ca=@&delete_mime=1", {"cert_mime.pem"}},
      {"delete_requ=1&delete_ca=@", {ca, "cert_root.pem"}},
      // The imported certificate is there: its key stays.
      {"delete_requ=1", {"cert_req.pem"}},
  };
  // Every case starts from the same full set of files and a root link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    for (const char* name : {"cert_srv.pem", "cert_pkey.pem", "cert_fsrv.pem", "cert_fpkey.pem",
                             "cert_mime.pem", "cert_req.pem"})
      put(name, "x");
    put(ca, m.file("root.pem"));
    linkRoot(ca);
    const std::set<std::string> before = flashFiles();
    std::string form = c.form;
    // '@' stands for the root hash, which is known only at run time.
    if (const size_t at = form.find('@'); at != std::string::npos) form.replace(at, 1, m.rootHash);
    const Response r = request("POST", "/security/certificate.html", form);
    EXPECT_EQ(r.status, 200);
    std::set<std::string> gone;
    for (const std::string& name : before)
      if (!fs::exists(fs::symlink_status(flash(name)))) gone.insert(name);
    EXPECT_EQ(gone, c.gone);
  }
  // Without the imported certificate the request's delete takes the lone imported key along.
  fs::remove(flash("cert_fsrv.pem"));
  request("POST", "/security/certificate.html", "delete_requ=1");
  EXPECT_FALSE(fs::exists(flash("cert_req.pem")));
  EXPECT_FALSE(fs::exists(flash("cert_fpkey.pem")));
}

// Neither a delete nor a display may act on a name that is not exactly 8 hex digits: a 7-character
// prefix, a ninth digit, the full file name, letters, a path with or without percent-encoding,
// another file's name or an empty name.
TEST_F(CertPagesTest, NamesThatAreNoSubjectHashTouchNoFile) {
  const Material& m = material();
  put(m.rootHash + ".0", m.file("root.pem"));
  put("cert_pkey.pem", "key");
  put("abcdefgh.0", "not hex");
  fs::create_directories(root_("/etc"));
  kvdtest::writeFile(root_("/etc/x.0"), "outside");
  const std::set<std::string> before = flashFiles();
  for (const std::string& name : std::vector<std::string>{
           m.rootHash.substr(0, 7), m.rootHash + "0", m.rootHash + ".0", "abcdefgh", "../etc/x",
        "cert_pkey.pem", "%2e%2e%2fetc%2fx", ""}) {
    SCOPED_TRACE(name);
    request("POST", "/security/certificate.html", "delete_ca=" + name);
    EXPECT_TRUE(isWaitPage(request("GET", "/security/showca.html?no=1&name=" + name).body,
                           "Unable to open certificate"));
  }
  EXPECT_EQ(flashFiles(), before);
  // The file outside /flash is still there.
  EXPECT_TRUE(fs::exists(root_("/etc/x.0")));
}

// The list is sorted by hash, marks the root with a link to the EAP page in the request's
// language, escapes markup in names, and deletes a file that does not parse.
TEST_F(CertPagesTest, CaListMarksRootsAndTheEapLinkAndDropsUnreadableFiles) {
  const Material& m = material();
  put(m.rootHash + ".0", m.file("root.pem"));
  put(m.interHash + ".0", m.file("inter.pem"));
  put("0badf00d.0", "-----BEGIN CERTIFICATE-----\nbroken\n");
  linkRoot(m.rootHash + ".0");

  const std::string root = m.rootHash + "|<a href=\"./authentication_de.html\"> EAP </a>|"
                           "&lt;i&gt;Root&amp;Co|&lt;i&gt;Root&amp;Co|" + m.rootHash;
  const std::string inter = m.interHash + "||Inter|&lt;i&gt;Root&amp;Co|" + m.rootHash;
  // The order follows the string order of the two hashes.
  const std::string listed = m.rootHash < m.interHash ? ";" + root + ";" + inter
                                                      : ";" + inter + ";" + root;
  EXPECT_EQ(request("GET", "/security/certificate_de.html").body, "n=2" + listed);
  EXPECT_FALSE(fs::exists(flash("0badf00d.0")));

  // A root link to an unreadable file goes with it.
  put(m.rootHash + ".0", "garbage");
  const std::string after = request("GET", "/security/certificate.html").body;
  EXPECT_EQ(after, "n=1;" + inter);
  EXPECT_FALSE(fs::exists(fs::symlink_status(flash("cert_root.pem"))));
}

// The no field numbers the title, and the root is marked with 1.
TEST_F(CertPagesTest, ShowCaPageNamesRootAndOtherCertificates) {
  const Material& m = material();
  put(m.rootHash + ".0", m.file("root.pem"));
  put(m.interHash + ".0", m.file("inter.pem"));
  // A truncated copy of the root that does not parse.
  put("00000001.0", m.file("root.pem").substr(0, 99));
  EXPECT_EQ(request("GET", "/security/showca.html?name=" + m.rootHash + "&no=2").body,
            "showca:" + m.rootHash + "|1|CA certificate 2 (root certificate)|&lt;i&gt;Root&amp;Co");
  EXPECT_EQ(request("GET", "/security/showca.html?name=" + m.interHash + "&no=1").body,
            "showca:" + m.interHash + "||CA certificate 1|Inter");
  // A zero or missing number, a file that does not parse, a missing file and a missing name all
  // give the wait page.
  for (const std::string& query :
       std::vector<std::string>{"name=" + m.rootHash + "&no=0", "name=" + m.rootHash,
                                "name=00000001&no=1", "name=00000002&no=1", "no=1"}) {
    SCOPED_TRACE(query);
    EXPECT_TRUE(isWaitPage(request("GET", "/security/showca.html?" + query).body,
                           "Unable to open certificate"));
  }
}

// A form without a sub_ field shows the page; a submission with missing or bad fields gets the
// refusal and a refresh back to its form page, and none of them starts a generation.
TEST_F(CertPagesTest, GenerationFormAnswers) {
  const std::string refused =
      "wait:One ore more required fields have not been completed or have been completed "
      "incorrectly.|";
  const std::string request_ = "self_cn=dev&self_on=Org&self_ln=Town&self_ctry=DE&sub_req=1";
  const struct {
    const char* path;
    std::string form;
    std::string answer;  // the body up to the refresh
    const char* refreshTo;
  } cases[] = {
      {"/security/certgen.cgi", "", "showcert:", nullptr},
      {"/security/certreq.cgi", "self_cn=x", "showrequ:", nullptr},
      // A self-signed certificate needs valid dates in order.
      {"/security/certgen.cgi", "self_cn=dev&self_on=Org&self_ln=Town&self_ctry=DE&sub_cert=1",
       refused, "/security/sscert.html"},
      {"/security/certreq.cgi", "self_cn=&self_on=Org&self_ln=Town&self_ctry=DE&sub_req=1", refused,
       "/security/rqcert.html"},
      // The generator does not make these key sizes: the form's answer, not a start.
      {"/security/certreq.cgi", request_ + "&RSAbits=1024", refused, "/security/rqcert.html"},
      {"/security/certreq.cgi", request_ + "&RSAbits=2048x", refused, "/security/rqcert.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string body = request("POST", c.path, c.form).body;
    EXPECT_EQ(body.substr(0, c.answer.size()), c.answer);
    if (c.refreshTo) {
      EXPECT_NE(body.find(refreshTarget(c.refreshTo)), std::string::npos) << body;
    }
    EXPECT_EQ(certGenerationState.load(), kCertNone);
  }

  // Every "self_" field reaches its attribute; the others keep theirs.
  request("POST", "/security/certgen.cgi", "self_i_mail=a%40b&self_dc=one%2Ftwo&self_ou=U");
  const CertInfo info = certInfoCopy();
  EXPECT_STREQ(info.attribute(kAttrIssuerMail), "a@b");
  EXPECT_STREQ(info.attribute(kAttrDc), "one/two");
  EXPECT_STREQ(info.attribute(kAttrCn), "dev");

  // While a generation runs the form waits for it.
  certGenerationState = kCertGenerating;
  const std::string busy = request("POST", "/security/certgen.cgi", request_).body;
  EXPECT_EQ(busy.rfind("wait:The certificate is being generated.|", 0), 0u) << busy;
  EXPECT_NE(busy.find(refreshTarget("/security/certgen.cgi")), std::string::npos) << busy;
  certGenerationState = kCertNone;

  // A complete request starts the generator (2048 bits when the form names none).
  const std::string started = request("POST", "/security/certreq.cgi", request_).body;
  EXPECT_EQ(started.rfind("wait:Starting to generate a new certificate.|", 0), 0u) << started;
  EXPECT_NE(started.find(refreshTarget("/security/certreq.cgi")), std::string::npos) << started;
  // Waits, with a limit of 120000, until the key and request are made in the background.
  EXPECT_TRUE(eventually([] { return certGenerationState.load() == kCertDone; }, 120000));
  EXPECT_EQ(request("GET", "/security/certreq.cgi").body, "showrequ:dev\n");
  // The generated request is written to cert_req.pem.
  EXPECT_NE(readAll(flash("cert_req.pem")).find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
}

TEST_F(CertPagesTest, UploadsStoreWhatParsesAndAnswerTheFallbackOtherwise) {
  const Material& m = material();
  const std::set<std::string> before = flashFiles();
  // A POST without a file gives the fallback; its refresh returns to the certificate page after 4.
  EXPECT_EQ(request("POST", "/security/certcastore.cgi", "x=1").body.rfind(kNotInstalled, 0), 0u);
  const std::string fallbackRefresh = request("POST", "/security/certmstore.cgi", "x=1").body;
  EXPECT_NE(fallbackRefresh.find("content=\"4;"), std::string::npos) << fallbackRefresh;
  EXPECT_NE(fallbackRefresh.find(refreshTarget("/security/certificate.html")), std::string::npos);
  for (const char* path : {"/security/certcastore.cgi", "/security/certmstore.cgi",
                           "/security/certdstore.cgi", "/security/certpstore.cgi"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(upload(path, "-----BEGIN CERTIFICATE-----\nno\n").body.rfind(kNotInstalled, 0), 0u);
  }
  // No upload that failed left a file.
  EXPECT_EQ(flashFiles(), before);

  // A CA upload is stored as the hash with ".0", with the same bytes as the upload.
  EXPECT_EQ(upload("/security/certcastore.cgi", m.file("root.pem")).body,
            "showca:|||&lt;i&gt;Root&amp;Co\n");
  EXPECT_EQ(readAll(flash(m.rootHash + ".0")), m.file("root.pem"));
  EXPECT_EQ(upload("/security/certmstore.cgi", m.file("inter.pem")).body, "showmime:Inter\n");

  // PKCS#12: a wrong password keeps the imported pair; the right one replaces it.
  tlstest::installPair(root_.path(), 1, "before");
  const std::string p12 = m.file("inter.p12");
  // The last 9 bytes are "Geheim-1\n"; replacing them gives the same file with a wrong password.
  const std::string wrong = p12.substr(0, p12.size() - 9) + "Geheim-2\n";
  EXPECT_EQ(upload("/security/certpstore.cgi", wrong).body.rfind(kNotInstalled, 0), 0u);
  // The wrong password left the earlier imported certificate in place.
  EXPECT_EQ(readAll(flash("cert_fsrv.pem")),
            readAll(tlstest::makeCertificate("before").certificate));
  EXPECT_EQ(upload("/security/certpstore.cgi", p12).body, "showforg:Inter\n");
  EXPECT_EQ(readAll(flash("cert_fsrv.pem")), m.file("inter.pem"));

  // The answer to the request: refused for another key (and removed), taken for its own.
  put("cert_rpriv.pem", m.file("req.key"));
  put("cert_req.pem", m.file("req.csr"));
  // A certificate for another key is refused, its copy in cert_rcert.pem is removed, and the
  // imported pair stays.
  EXPECT_EQ(upload("/security/certdstore.cgi", m.file("inter.pem")).body.rfind(kNotInstalled, 0),
            0u);
  EXPECT_FALSE(fs::exists(flash("cert_rcert.pem")));
  EXPECT_EQ(readAll(flash("cert_fsrv.pem")), m.file("inter.pem"));
  EXPECT_EQ(upload("/security/certdstore.cgi", m.file("answer.pem")).body,
            "showforg:device.test\n");
  // The accepted answer installs the request's key as the imported key, readable and writable only
  // by the owner.
  EXPECT_EQ(readAll(flash("cert_fpkey.pem")), m.file("req.key"));
  EXPECT_EQ(readAll(flash("cert_fsrv.pem")), m.file("answer.pem"));
  EXPECT_FALSE(fs::exists(flash("cert_rcert.pem")));
  EXPECT_EQ(fs::status(flash("cert_fpkey.pem")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The clean-up row leaves no certificate file.
  EXPECT_EQ(request("GET", "/info/cleancerts").body.rfind("index\n", 0), 0u);
  std::set<std::string> left = before;
  left.insert(m.rootHash + ".0");
  EXPECT_EQ(flashFiles(), left);
}

}  // namespace
}  // namespace webtest
