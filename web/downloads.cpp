// The downloads: the parameter lists, the certificate files and the load chart (web/pages.h).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"
#include "web/htmlstream.h"
#include "web/httpconn.h"
#include "web/pages.h"
#include "web/pagetable.h"

namespace {

// One downloadable file: the prefix of the row's file name, the file, the body that writes it and
// the name the browser saves it under.
struct Download {
  const char* prefix;
  const char* file;
  HtmlStream::Body body;
  const char* saveName;
};

constexpr Download kDownloads[] = {
    {"parameters", "/etc/params.dat", dumpParamsBody, "parameters.txt"},
    {"hidden", "/etc/params.dat", dumpHiddenBody, "hidden.txt"},
    {"cert_req.pem", "/flash/cert_req.pem", fileStreamBody, "certreq.csr"},
    {"cert_self.pem", "/flash/cert_srv.pem", fileStreamBody, "certssc.crt"},
    {"cert_forg.pem", "/flash/cert_fsrv.pem", fileStreamBody, "certca.pem"},
    {"cpu.bmp", "/tmp/tmp.bmp", fileStreamBody, "cpuUsage.bmp"},
};

const Download* findDownload(const char* fileName) {
  for (const Download& row : kDownloads)
    if (strncmp(fileName, row.prefix, strlen(row.prefix)) == 0) return &row;
  return nullptr;
}

// The device's default name as it may stand in a header line: letters, digits, '.', '-' and '_'
// only, so that an identity file cannot add header lines or break the file name.
std::string headerSafeName(const char* name) {
  std::string safe;
  for (const char* at = name; *at; ++at) {
    const unsigned char c = static_cast<unsigned char>(*at);
    if (isalnum(c) || c == '.' || c == '-' || c == '_') safe += static_cast<char>(c);
  }
  return safe;
}

// The parameter list of the parameters that select (their value texts, secrets as "****"), one per
// line, the names padded to the longest; "sorry" when the parameter file cannot be opened.
int dumpParams(HtmlStream& stream, bool (*select)(const Param&),
               const char* (*lineEnd)(const Param&)) {
  const auto& pathStream = static_cast<HtmlPathStream&>(stream);
  const int fd = open(platform::kvdPath(pathStream.path.c_str()).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return stream.printf("sorry, can't open %s, reason: %s\n", pathStream.path.c_str(),
                         strerror(errno));
  close(fd);
  int count = 0;
  Param* const* entries = paramTable().entries(&count);
  int width = 0;
  for (int i = 0; i < count; ++i)
    if (select(*entries[i])) width = std::max(width, static_cast<int>(strlen(entries[i]->name())));
  for (int i = 0; i < count; ++i) {
    const Param& param = *entries[i];
    if (!select(param)) continue;
    if (stream.printf(" %-*s = %s%s", width, param.name(), param.text().c_str(), lineEnd(param)) !=
        0)
      return -1;
  }
  return 0;
}

}  // namespace

int dumpParamsBody(HtmlStream& stream) {
  return dumpParams(
      stream,
      [](const Param& p) {
        return !p.hasAnyFlag(kFlagAbsent | kFlagVolatile | kFlagNoSnmp | kFlagReadOnly);
      },
      [](const Param&) { return "\r\n"; });
}

int dumpHiddenBody(HtmlStream& stream) {
  return dumpParams(
      stream,
      [](const Param& p) { return !p.absent() && p.hasAnyFlag(kFlagNoSnmp | kFlagVolatile); },
      [](const Param& p) { return p.hasAnyFlag(kFlagVolatile) ? " (temporarily)\n" : "\r\n"; });
}

int downloadFile(HttpConn& connection) {
  int directoryLength = 0;
  const char* path = currentPageTable()->fileNameOf(connection.pageRow, &directoryLength);
  const char* fileName = path + directoryLength + (path[directoryLength] == '/' ? 1 : 0);
  const Download* row = directoryLength > 0 && *fileName ? findDownload(fileName) : nullptr;
  if (!row) return waitPage(connection, connection.translate("Invalid request."));
  const bool binary = strncmp(path, "/bin/", 5) == 0;
  auto* stream = new HtmlPathStream("GetFileStream", row->file);
  stream->body = row->body;
  stream->deniedText = connection.translate("Access denied");
  const int result =
      startHtmlStream(connection, stream, binary ? "application/octet-stream" : "text/plain");
  if (result > 0 && binary)
    connection.attachmentName = headerSafeName(productInfo().default_name) + "_" + row->saveName;
  return result;
}
