/*
 * Maps a request path to the template file that will be expanded, then expands that file into the
 * connection's output buffer. templatePath first asks the page table; otherwise it searches the
 * template tree for the name, a sibling extension or a directory's index file, and it prefers a
 * copy in the model's own directory. Each path is checked to start with '/' and hold no '..'
 * segment before it is joined to a root. bufferRead takes the connection's descriptor, sizes the
 * buffer from the file size and the USB port count, expands into it and records output statistics.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"
#include "runtime/text.h"
#include "web/engine.h"
#include "web/httpconn.h"
#include "web/pagetable.h"

namespace {

// Extensions tried in turn for a template that is not found as named.
constexpr const char* kExtensions[] = {"html", "htm", "mlc", "php", "cgi"};

// 1 regular file, 2 directory, 0 nothing (or something else).
int kindOf(const std::string& path) {
  struct stat st {};
  // A failed stat, such as for a missing file, counts as nothing.
  if (stat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return 1;
  return S_ISDIR(st.st_mode) ? 2 : 0;
}

// Whether the path starts with '/' and has no ".." segment: joined to a directory it stays
// inside it.
bool staysInside(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  // The bound <= size lets the empty segment after a trailing slash be examined too. '/a/../b'
  // fails at its '..' segment, while '/a/..b' passes, since only whole segments are compared.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

// Finds the file of relative under base: as named, else with each extension in place of its
// own, else (a directory) its index file. The relative path found, or "".
std::string searchTemplate(const std::string& base, const std::string& relative) {
  const int kind = kindOf(base + relative);
  if (kind == 1) return relative;
  if (kind == 2) {
    // A directory gets a slash appended before the index names, so '/dir' tries '/dir/index.html',
    // then '/dir/index.htm' and the rest.
    const std::string directory = relative.back() == '/' ? relative : relative + "/";
    for (const char* extension : kExtensions) {
      const std::string candidate = directory + "index." + extension;
      if (kindOf(base + candidate) == 1) return candidate;
    }
    return "";
  }
  const size_t slash = relative.rfind('/');
  const size_t dot = relative.rfind('.');
  // A last segment without a dot has no extension to swap; '/a.b/c' has its dot before the last
  // slash and yields "". For '/x/page.htm' the candidates are '/x/page.html', '/x/page.htm' and so
  // on.
  if (dot == std::string::npos || dot < slash) return "";
  for (const char* extension : kExtensions) {
    const std::string candidate = relative.substr(0, dot + 1) + extension;
    if (kindOf(base + candidate) == 1) return candidate;
  }
  return "";
}

// Stores value when it is larger than what word holds; whether it did.
bool raiseTo(std::atomic<int>& word, int value) {
  int seen = word.load(std::memory_order_relaxed);
  while (value > seen)
    if (word.compare_exchange_weak(seen, value, std::memory_order_relaxed)) return true;
  return false;
}
bool lowerTo(std::atomic<int>& word, int value) {
  int seen = word.load(std::memory_order_relaxed);
  while (value < seen)
    if (word.compare_exchange_weak(seen, value, std::memory_order_relaxed)) return true;
  return false;
}

}  // namespace

int HttpConn::templatePath(const char* path) {
  templateFile.clear();
  const PageTable& table = *currentPageTable();
  int row = table.lookup(path);
  std::string relative;
  // A page table row above 0 gives the path directly; otherwise the requested path is searched on
  // disk, and the file found must have a row of its own.
  if (row > 0) {
    relative = table.row(row).path;
  } else {
    if (!path || !staysInside(path)) return -1;
    relative = searchTemplate(platform::kvdPath("/romfs/templates"), path);
    if (relative.empty()) return -1;
    row = table.lookup(relative.c_str());
    if (row < 0) return -1;
  }
  if (!staysInside(relative)) return -1;
  // When a model directory is set and passes the check, its regular file of the same relative path
  // overrides the shared template.
  if (const char* model = table.modelDirectory) {
    const std::string directory = std::string("/") + model;
    if (staysInside(directory)) {
      const std::string own = platform::kvdPath("/romfs" + directory + relative);
      if (kindOf(own) == 1) {
        templateFile = own;
        return row;
      }
    }
  }
  templateFile = platform::kvdPath("/romfs/templates" + relative);
  return row;
}

int HttpConn::bufferRead() {
  // With no descriptor, or with output already present, there is nothing left to read, and the
  // state moves straight to done.
  if (fd < 0 || !output.empty()) {
    state = kHttpDone;
    return 1;
  }
  // The descriptor belongs to the reader from here on.
  const int source = fd;
  // Because fd is cleared before fdopen, the connection never closes this descriptor again; if
  // fdopen fails, it is closed here.
  fd = -1;
  FILE* stream = fdopen(source, "r");
  if (!stream) {
    close(source);
    return 0;
  }
  struct stat st {};
  // A failed fstat or a non-regular file sizes the buffer as if the file were empty.
  const long long fileSize = fstat(source, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
  const long long size =
      templateOutputSize(fileSize, static_cast<int>(productInfo().usb_ports_phy));
  output.assign(static_cast<size_t>(size), '\0');
  const PageTable& table = *currentPageTable();
  const bool script = pageRow >= 0 && pageRow < table.count() && table.isMode2(pageRow);
  TemplateReader reader{stream, this, 0};
  // Expansion stops kTemplateSlack bytes before the end of the buffer, and the buffer is then
  // shrunk to the bytes written.
  const int written = expandTemplate(reader, output.data(), output.data() + size - kTemplateSlack,
                                     kNoIndex | (script ? kScriptModeFlag : 0), 255);
  fclose(stream);
  output.resize(static_cast<size_t>(written));
  outputSent = 0;
  state = kHttpBufferWrite;

  HttpStats& stats = httpStats();
  const int length = static_cast<int>(output.size());
  // The buffer size is clamped to the int range for the statistics.
  const int bufferSize = static_cast<int>(std::min<long long>(size, 2147483647));
  const int room = bufferSize - length;
  // Only the call that raised the record stores the companion fields, so they describe that same
  // page.
  if (raiseTo(stats.largestOutput, length)) {
    stats.largestOutputSize.store(bufferSize, std::memory_order_relaxed);
    stats.largestOutputRoom.store(room, std::memory_order_relaxed);
    stats.largestOutputRow.store(pageRow, std::memory_order_relaxed);
  }
  if (lowerTo(stats.smallestRoom, room)) {
    stats.smallestRoomSize.store(bufferSize, std::memory_order_relaxed);
    stats.smallestRoomRow.store(pageRow, std::memory_order_relaxed);
    stats.smallestRoomOutput.store(length, std::memory_order_relaxed);
  }
  return 1;
}

const char* HttpConn::translate(const char* text) const {
  const char* code = language;
  // An empty per-connection language falls back to the current key of the language list parameter,
  // or to "" when that parameter is missing.
  if (!code[0]) {
    const P3List* setting = paramTable().findList("language");
    code = setting ? setting->currentKey() : "";
  }
  return translateIn(code, text);
}
