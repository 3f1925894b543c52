// The file and directory views of the information pages (/info/file, /info/dir).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "runtime/text.h"
#include "web/htmlstream.h"
#include "web/httpconn.h"
#include "web/httpparse.h"

namespace {

bool hasPrefixDir(const std::string& path, const std::string& dir) {
  return path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// The file-system path of a path as the user gives it: made absolute and cleaned of dot
// segments (no climbing above "/"), then mapped under the path root unless it lies in the live
// kernel views /proc and /sys.
std::string hostPath(const std::string& asked) {
  const std::string absolute = !asked.empty() && asked.front() == '/' ? asked : "/" + asked;
  const std::string clean = std::filesystem::path(absolute).lexically_normal().string();
  if (hasPrefixDir(clean, "/proc") || hasPrefixDir(clean, "/sys")) return clean;
  return platform::kvdPath(clean);
}

// A resolved file-system path as the user sees it: without the path root's prefix.
std::string shownPath(const std::string& real) {
  if (platform::root().empty()) return real;
  char* rootReal = realpath(platform::root().c_str(), nullptr);
  std::string shown = real;
  if (rootReal && hasPrefixDir(real, rootReal)) {
    shown = real.substr(std::strlen(rootReal));
    if (shown.empty()) shown = "/";
  }
  free(rootReal);
  return shown;
}

// The ten-character mode text as ls shows it.
void modeText(mode_t mode, char text[11]) {
  text[0] = S_ISLNK(mode)   ? 'l'
            : S_ISDIR(mode) ? 'd'
            : S_ISCHR(mode) ? 'c'
            : S_ISBLK(mode) ? 'b'
            : S_ISFIFO(mode) ? 'p'
            : S_ISSOCK(mode) ? 's'
                             : '-';
  const char* const rwx = "rwx";
  for (int i = 0; i < 9; ++i) text[1 + i] = (mode & (0400 >> i)) ? rwx[i % 3] : '-';
  const auto special = [&](int at, mode_t bit, char set) {
    if (mode & bit) text[at] = text[at] == '-' ? static_cast<char>(set - 'a' + 'A') : set;
  };
  special(3, S_ISUID, 's');
  special(6, S_ISGID, 's');
  special(9, S_ISVTX, 't');
  text[10] = '\0';
}

// The name cell of one entry (st from lstat); realDir is the directory's resolved path.
void nameCell(HtmlStream& stream, int dirFd, const char* name, const struct stat& st,
              const std::string& realDir, const std::string& linkDir) {
  const bool special = S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) ||
                       S_ISSOCK(st.st_mode);
  const std::string shownName = htmlEscape(name);
  if (special || !(st.st_mode & S_IROTH)) {
    stream.printf("<td style=\"color:brown;\">%s</td>", shownName.c_str());
    return;
  }
  struct stat target;
  if (S_ISLNK(st.st_mode) && fstatat(dirFd, name, &target, 0) == 0) {
    if (char* resolved = realpath((realDir + "/" + name).c_str(), nullptr)) {
      const std::string shown = shownPath(resolved);
      free(resolved);
      const bool isDir = S_ISDIR(target.st_mode);
      stream.printf("<td><a href=\"%s?%s\" style=\"color:%s;\"> %s </a> -> %s</td>",
                    isDir ? "dir" : "file", urlEncodePath(shown).c_str(),
                    isDir ? "darkblue" : "darkgreen", shownName.c_str(),
                    htmlEscape(shown).c_str());
      return;
    }
  }
  const bool isDir = S_ISDIR(st.st_mode);
  stream.printf("<td><a href=\"%s?%s\" style=\"color:%s;\">%s</a></td>", isDir ? "dir" : "file",
                urlEncodePath(linkDir + "/" + name).c_str(), isDir ? "darkblue" : "darkgreen",
                shownName.c_str());
}

// The table rows of the listed entries.
void entryRows(HtmlStream& stream, int dirFd, dirent** entries, int count,
               const std::string& realDir, const std::string& linkDir) {
  for (int i = 0; i < count; ++i) {
    const char* name = entries[i]->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      stream.printf("<pre>stat(\"%s\"): %s</pre>", htmlEscape(name).c_str(), strerror(errno));
      continue;
    }
    char mode[11];
    modeText(st.st_mode, mode);
    char when[64] = "";
    struct tm local;
    if (localtime_r(&st.st_mtime, &local)) strftime(when, sizeof when, "%Y-%m-%d %T%z", &local);
    stream.printf("<tr><td>%s</td><td>%d</td><td>%d</td><td>%lld</td><td>%s</td>", mode,
                  static_cast<int>(st.st_uid), static_cast<int>(st.st_gid),
                  static_cast<long long>(st.st_size), when);
    nameCell(stream, dirFd, name, st, realDir, linkDir);
    stream.printf("</tr>\n");
  }
}

// The query of the request, %-decoded: the path of a view.
std::string queryPath(const HttpConn& connection) {
  if (!connection.formStart || !connection.formEnd) return "";
  return urlDecoded({connection.formStart,
                     static_cast<size_t>(connection.formEnd - connection.formStart)});
}

}  // namespace

int dirStreamBody(HtmlStream& stream) {
  const std::string& asked = static_cast<HtmlPathStream&>(stream).path;
  const std::string dir = asked.empty() ? "/" : asked;
  stream.printf("<hr><h3>File System Info</h3>\n");

  // Everything is read relative to the directory's descriptor: the process's working directory,
  // shared by all threads, stays as it is.
  const std::string host = hostPath(dir);
  const int dirFd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  dirent** entries = nullptr;
  const int count = dirFd >= 0 ? scandirat(dirFd, ".", &entries, nullptr, alphasort) : -1;
  if (count < 0) {
    stream.printf("<pre>scandir(\"%s\"): %s</pre>", htmlEscape(dir).c_str(), strerror(errno));
    if (dirFd >= 0) close(dirFd);
    return 0;
  }

  char* resolved = realpath(host.c_str(), nullptr);
  const bool hasReal = resolved != nullptr;
  const std::string realDir = hasReal ? resolved : host;
  free(resolved);
  const std::string shown = hasReal ? shownPath(realDir) : dir;
  stream.printf("<h3>%s</h3>\n", htmlEscape(shown).c_str());
  if (shown != "/") {
    const size_t slash = shown.rfind('/');
    const std::string parent = slash == 0 || slash == std::string::npos ? "/" : shown.substr(0, slash);
    stream.printf("<tr><td><a href=\"%s?%s\">&lt;parent directory&gt;</a></td></tr>\n", "dir",
                  urlEncodePath(parent).c_str());
  }
  stream.printf("<table><font face=\"courier\"><thead>\n");
  stream.printf(
      "<tr><td width=\"100\"></td><td width=\"40\"></td><td width=\"40\"></td><td "
      "width=\"80\"></td><td width=\"200\"></td><td> </td></tr>\n");
  stream.printf("</thead><tbody>\n");

  // Links name the directory as asked, without trailing '/' ("" for "/").
  std::string linkDir = dir;
  while (!linkDir.empty() && linkDir.back() == '/') linkDir.pop_back();
  entryRows(stream, dirFd, entries, count, realDir, linkDir);

  stream.printf("\n</tbody></font></table>\n");
  for (int i = 0; i < count; ++i) free(entries[i]);
  free(entries);
  close(dirFd);
  return 0;
}

int fileStreamBody(HtmlStream& stream) {
  const auto& pathStream = static_cast<HtmlPathStream&>(stream);
  const std::string host = hostPath(pathStream.path);
  // Only regular files are served: a FIFO would block the reader for ever, a device may never
  // end or act on being opened. Non-blocking, so that a FIFO put in place meanwhile cannot block.
  struct stat st;
  if (stat(host.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return stream.printf("%s", pathStream.deniedText);
  const int fd = open(host.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return stream.printf("\n  Sorry, \"%s\" is unavailable (%s)\n", pathStream.path.c_str(),
                         strerror(errno));
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IROTH)) {
    stream.printf("%s", pathStream.deniedText);
  } else {
    char buffer[512];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
      if (got > 0 && stream.write(buffer, static_cast<size_t>(got)) != 0) break;
  }
  close(fd);
  return 0;
}

int dirStreamStart(HttpConn& connection) {
  auto* stream = new HtmlPathStream("DirStream", queryPath(connection).c_str());
  stream->body = dirStreamBody;
  return startHtmlStream(connection, stream, "text/html");
}

int fileStreamStart(HttpConn& connection) {
  auto* stream = new HtmlPathStream("FileStream", queryPath(connection).c_str());
  stream->body = fileStreamBody;
  stream->deniedText = connection.translate("Access denied");
  return startHtmlStream(connection, stream, "text/plain");
}
