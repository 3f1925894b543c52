// The certificate pages and the downloads of the daemon's web interface in the test bed, used
// with curl from the peer namespace as a browser would, in one boot: a self-signed certificate
// generated (the wait page, then its subject), a CA and an S/MIME certificate uploaded, a
// request made by the device, signed by a CA made with openssl and its answer installed,
// PKCS#12 files in the legacy and the current format, the deletes (the 500 page for the own
// certificate over HTTPS), and the parameter list as attachment and as text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "usbdaemon_fixture.h"

namespace {

using testbed::eventually;
using testbed::readFile;
using usbe2e::kDut;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The body of an answer read with -i.
std::string bodyOf(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

class CertPagesE2e : public usbe2e::UsbDaemonTest {
 protected:
  void boot() {
    bed_->writeParams({{"sessKeys", "on"}, {"smtp_pwd", "Secret-77"}});
    ASSERT_NO_FATAL_FAILURE(bootDaemon());
    ASSERT_TRUE(daemon_->waitForError("Master running on eth0", 20000)) << daemon_->errorText();
    ASSERT_TRUE(waitForWeb());
    admin_ = logInAs("Admin");
    ASSERT_FALSE(admin_.empty()) << daemon_->errorText();
    work_ = bed_->path("/e2e-certs");
    std::filesystem::create_directories(work_);
  }

  // An answer with its header; arguments are curl's before the URL.
  std::string request(const std::string& arguments, const std::string& path,
                      const std::string& scheme = "http") {
    return curlPeer("-k -i -b " + admin_ + " " + arguments + " '" + scheme + "://" + kDut + path +
                    "'");
  }
  std::string upload(const std::string& file, const std::string& path) {
    return request("-F file=@" + file, path);
  }
  // Runs openssl commands in the work directory; whether they all succeeded.
  bool openssl(const std::string& commands) {
    return tlstest::shell("(cd " + work_ + " && " + commands + ") >/dev/null 2>&1") == 0;
  }
  std::string work(const std::string& name) const { return work_ + "/" + name; }
  std::string flash(const std::string& name) const {
    return readFile(bed_->path("/flash/" + name));
  }

  // Posts a generation form and waits until the generation ended: the row's page then shows
  // the new subject. The answer to the post and the page at the end.
  std::pair<std::string, std::string> generate(const std::string& path, const std::string& form) {
    const std::string started = request(form, path);
    std::string page;
    eventually(
        [&] {
          page = request("", path);
          return !contains(page, "The certificate is being generated.");
        },
        180000);
    return {started, page};
  }

  std::string admin_;
  std::string work_;
};

TEST_F(CertPagesE2e, GenerateUploadDeleteAndDownload) {
  ASSERT_NO_FATAL_FAILURE(boot());
  ASSERT_TRUE(openssl(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj '/CN=E2E Root CA' "
      "-keyout ca.key -out ca.pem"
      " && openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=mime.e2e "
      "-keyout mime.key -out mime.pem"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=p12.e2e -keyout p12.key -out p12.csr"
      " && openssl x509 -req -in p12.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 "
      "-out p12.pem"
      " && openssl pkcs12 -export -legacy -inkey p12.key -in p12.pem -passout pass:Alt-1 "
      "-out legacy.p12 && printf '\\nAlt-1\\n' >> legacy.p12"
      " && openssl pkcs12 -export -inkey p12.key -in p12.pem -passout pass:Neu-2 "
      "-out modern.p12 && printf '\\nNeu-2\\n' >> modern.p12"));
  const std::string caHash =
      tlstest::commandOutput("openssl x509 -hash -noout -in " + work("ca.pem")).substr(0, 8);

  // A self-signed certificate of the smallest key size the generator makes.
  {
    const auto [started, page] = generate(
        "/security/certgen.cgi",
        "-d self_cn=gen.e2e -d self_on=Lab -d self_ln=Town -d self_ctry=DE -d self_syear=2025 "
        "-d self_smon=1 -d self_sday=1 -d self_eyear=2030 -d self_emon=12 -d self_eday=31 "
        "-d RSAbits=2048 -d sub_cert=Create");
    EXPECT_TRUE(contains(started, "Starting to generate a new certificate.")) << started;
    EXPECT_TRUE(contains(started, "http-equiv=\"refresh\"")) << started;
    EXPECT_TRUE(contains(page, "gen.e2e")) << page;
    const std::string shown = request("", "/security/showcert.html");
    EXPECT_TRUE(contains(shown, "gen.e2e")) << shown;
    EXPECT_TRUE(contains(shown, "2025/01/01")) << shown;
    const std::string subject =
        tlstest::commandOutput("openssl x509 -noout -subject -in " +
                               bed_->path("/flash/cert_srv.pem"));
    EXPECT_TRUE(contains(subject, "CN = gen.e2e")) << subject;
  }
  // A key size the generator does not make: the form's answer.
  EXPECT_TRUE(contains(request("-d self_cn=x -d self_on=Lab -d self_ln=Town -d self_ctry=DE "
                               "-d RSAbits=1024 -d sub_req=Create",
                               "/security/certreq.cgi"),
                       "One ore more required fields"));

  // A CA certificate, listed on the overview under its hash; an S/MIME certificate.
  std::string page = upload(work("ca.pem"), "/security/certcastore.cgi");
  EXPECT_TRUE(contains(page, "E2E Root CA")) << page;
  EXPECT_EQ(flash(caHash + ".0"), readFile(work("ca.pem")));
  page = request("", "/security/certificate.html");
  EXPECT_TRUE(contains(page, "name=" + caHash + "&amp;no=1")) << page;
  page = upload(work("mime.pem"), "/security/certmstore.cgi");
  EXPECT_TRUE(contains(page, "mime.e2e")) << page;
  EXPECT_EQ(flash("cert_mime.pem"), readFile(work("mime.pem")));

  // A request made by the device, downloaded, signed by the CA and its answer installed.
  {
    const auto [started, done] = generate(
        "/security/certreq.cgi",
        "-d self_cn=req.e2e -d self_on=Lab -d self_ln=Town -d self_ctry=DE -d sub_req=Create");
    EXPECT_TRUE(contains(started, "Starting to generate a new certificate.")) << started;
    EXPECT_TRUE(contains(done, "req.e2e")) << done;
  }
  const std::string csr = request("", "/bin/cert_req.pem");
  EXPECT_TRUE(contains(csr, "Content-Type: application/octet-stream")) << csr;
  EXPECT_TRUE(std::regex_search(csr, std::regex("filename=[A-Za-z0-9._-]+_certreq\\.csr"))) << csr;
  std::ofstream(work("device.csr")) << bodyOf(csr);
  ASSERT_TRUE(openssl("openssl x509 -req -in device.csr -CA ca.pem -CAkey ca.key "
                      "-CAcreateserial -days 30 -out answer.pem"));
  // An answer for another key is refused.
  page = upload(work("p12.pem"), "/security/certdstore.cgi");
  EXPECT_TRUE(contains(page, "The certificate could not be installed.")) << page;
  page = upload(work("answer.pem"), "/security/certdstore.cgi");
  EXPECT_TRUE(contains(page, "req.e2e")) << page;
  EXPECT_EQ(flash("cert_fsrv.pem"), readFile(work("answer.pem")));
  EXPECT_EQ(flash("cert_fpkey.pem"), flash("cert_rpriv.pem"));
  EXPECT_FALSE(std::filesystem::exists(bed_->path("/flash/cert_rcert.pem")));
  // HTTPS now serves the installed answer.
  std::string served;
  bed_->run("peer",
            "sh -c 'openssl s_client -connect " + std::string(kDut) +
                ":443 </dev/null 2>/dev/null | openssl x509 -noout -subject'",
            &served);
  EXPECT_TRUE(contains(served, "req.e2e")) << served;

  // PKCS#12 in both formats; a wrong password keeps what is installed.
  for (const char* file : {"legacy.p12", "modern.p12"}) {
    SCOPED_TRACE(file);
    std::filesystem::remove(bed_->path("/flash/cert_fsrv.pem"));
    page = upload(work(file), "/security/certpstore.cgi");
    EXPECT_TRUE(contains(page, "p12.e2e")) << page;
    EXPECT_EQ(flash("cert_fsrv.pem"), readFile(work("p12.pem")));
  }
  {
    std::string wrong = readFile(work("modern.p12"));
    wrong.replace(wrong.size() - 6, 6, "Neu-3\n");
    std::ofstream(work("wrong.p12")) << wrong;
  }
  page = upload(work("wrong.p12"), "/security/certpstore.cgi");
  EXPECT_TRUE(contains(page, "The certificate could not be installed.")) << page;
  EXPECT_EQ(flash("cert_fsrv.pem"), readFile(work("p12.pem")));

  // Deletes: the overview over HTTP, the 500 page for the own certificate over HTTPS.
  page = request("-d delete_mime=Delete", "/security/certificate.html");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_FALSE(std::filesystem::exists(bed_->path("/flash/cert_mime.pem")));
  page = request("-d delete_ca=" + caHash, "/security/certificate.html");
  EXPECT_FALSE(contains(page, "name=" + caHash)) << page;
  EXPECT_FALSE(std::filesystem::exists(bed_->path("/flash/" + caHash + ".0")));
  page = request("-d delete_cert=Delete", "/security/certificate.html", "https");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 500")) << page;
  EXPECT_FALSE(std::filesystem::exists(bed_->path("/flash/cert_srv.pem")));
  EXPECT_FALSE(std::filesystem::exists(bed_->path("/flash/cert_pkey.pem")));
  EXPECT_TRUE(std::filesystem::exists(bed_->path("/flash/cert_fsrv.pem")));

  // The parameter list: an attachment named after the device, and the same text as text/plain.
  const std::string text = readFile(bed_->path("/conf.d/product_params"));
  const size_t at = text.find("default_name=") + 13;
  const std::string defaultName = text.substr(at, text.find('\n', at) - at);
  const std::string binary = request("", "/bin/parameters");
  EXPECT_TRUE(contains(binary, "Content-Type: application/octet-stream\r\n")) << binary;
  EXPECT_TRUE(contains(binary, "filename=" + defaultName + "_parameters.txt")) << binary;
  EXPECT_TRUE(contains(bodyOf(binary), " = ****\r\n"));
  EXPECT_FALSE(contains(binary, "Secret-77"));
  const std::string plain = request("", "/txt/parameters.txt");
  EXPECT_TRUE(contains(plain, "Content-Type: text/plain")) << plain;
  EXPECT_FALSE(contains(plain, "Content-disposition")) << plain;
  EXPECT_EQ(bodyOf(plain), bodyOf(binary));
  EXPECT_TRUE(contains(bodyOf(plain), "smtp_pwd")) << bodyOf(plain);
}

}  // namespace
