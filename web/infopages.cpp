// The status and information pages (web/pages.h).
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "net/netif.h"
#include "params/param.h"
#include "params/product.h"
#include "params/table.h"
#include "platform/paths.h"
#include "runtime/bytebuffer.h"
#include "runtime/files.h"
#include "runtime/task.h"
#include "runtime/text.h"
#include "runtime/tick.h"
#include "usbsrv/publish.h"
#include "web/htmlstream.h"
#include "web/httpconn.h"
#include "web/pages.h"
#include "web/pagetable.h"
#include "web/seams.h"
#include "wlan/wlaninfo.h"

namespace {

// The load chart's size and its number of samples.
constexpr int kChartWidth = 768;
// Used with kChartWidth as the img tag's size; the legend beside the chart marks 100% down to 0%
// over this height.
constexpr int kChartHeight = 128;
// The page's shown cell for a figure nobody can read here.
constexpr const char* kNotAvailable = "not available";

// Starts a generator task of the name over body.
int startGenerator(HttpConn& connection, const char* name, HtmlStream::Body body) {
  auto* stream = new HtmlStream(name, 0);
  stream->body = body;
  return startHtmlStream(connection, stream, "text/html");
}

// A local time as "%d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d".
std::string localTimeText(time_t when) {
  // Zeroed first, so if localtime_r fails the text becomes "1900-01-00 00:00:00" rather than
  // garbage: tm_year 0 plus 1900, tm_mon 0 plus 1, tm_mday 0.
  struct tm parts {};
  localtime_r(&when, &parts);
  char text[64];
  snprintf(text, sizeof text, "%d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d", parts.tm_year + 1900,
           parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

// The form field pollI: a new load sampling interval (0 off .. 3600 s) is stored, saved and
// starts the load histories afresh. Texts other than a decimal number are ignored.
void takeLoadInterval(const char* text) {
  char* end = nullptr;
  // strtol reports overflow only through errno, so it is cleared first; together with the end
  // checks this rejects "", "12s" and out-of-range numbers.
  errno = 0;
  const long asked = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || asked < 0) return;
  IntParam* poll = paramTable().findInt("cpuLoadPoll");
  if (!poll) return;
  // Clamped before the cast so an over-large entry becomes the parameter's maximum instead of
  // wrapping; e.g. with a maximum of 3600, "5000" stores 3600.
  const int32_t value = static_cast<int32_t>(std::min<long>(asked, poll->limits().max));
  // Nothing is saved and the histories are kept when the value is unchanged or setInt refuses it.
  if (value == poll->value()) return;
  if (!poll->setInt(value)) return;
  applyAndSaveParams(paramTable());
  if (const auto clear = infoSources().clearLoadHistory) clear();
}

// The load chart with its time range and the sampling interval's input.
int loadChartForm(TextSink& out) {
  const InfoSources sources = infoSources();
  // The chart counts as shown only when the writer exists and reports success; otherwise the form
  // shows "not available" in its place.
  const bool chart = sources.writeLoadChart && sources.writeLoadChart();
  const int poll = paramTable().intOr("cpuLoadPoll", 0);
  const time_t now = time(nullptr);
  // The chart spans kChartWidth samples, one per poll seconds; e.g. poll 5 puts "past" 768 × 5 =
  // 3840 s back, and poll 0 makes past equal now. The product is taken in time_t.
  const std::string past = localTimeText(now - static_cast<time_t>(kChartWidth) * poll);
  if (out.printf("<form id=\"two\" action=\"/info/dev\" method=\"post\">\n"
                 "<table border=\"0\"><tbody style=\"font-size:10px;\">\n"
                 "<tr><td> past: %s </td><td align=\"center\"> <input name=\"pollI\" "
                 "type=\"text\" size=\"3\" value=\"%d\" /> second(s) [off=0...3600=1h] </td>"
                 "<td align=\"right\"> now: %s </td><td> </td></tr>\n",
                 past.c_str(), poll, localTimeText(now).c_str()) < 0)
    return -1;
  // Every write's negative result is passed on as -1, so the caller stops at the first failed
  // write.
  if (!chart) {
    if (out.printf("<tr><td colspan=\"3\"> Load chart: %s </td></tr>\n", kNotAvailable) < 0)
      return -1;
  } else if (out.printf("<tr><td colspan=\"3\"><img width=\"%d\" height=\"%d\" alt=\"cpu load\" "
                        "src=\"/bin/cpu.bmp\">\n</td>"
                        "<td valign=\"top\"> 100%%<br><br><br><br> 75%%<br><br><br><br> "
                        "50%%<br><br><br><br> 25%%<br><br><br> 0%% </td></tr>\n"
                        "<tr><td colspan=\"3\"> bars: CPU load; lines: memory used (free, "
                        "available) </td></tr>\n",
                        kChartWidth, kChartHeight) < 0) {
    return -1;
  }
  return out.printf("</tbody></table></form>\n");
}

// The page path of a statistics row, "illegal index?!" when none is set.
const char* statRowPath(int row) {
  PageTable* table = currentPageTable();
  // Guards the index held in the statistics, which can be negative or beyond the current table.
  if (row < 0 || row >= table->count()) return "illegal index?!";
  return table->row(row).path;
}

// The web server's page size statistics.
int webStatistics(TextSink& out) {
  HttpStats& s = httpStats();
  // Each figure is an atomic read of its own; the two buffer figures are read once so the Left
  // cell, capacity minus use, agrees with the two cells beside it.
  const int varUse = s.largestVarUse.load(), varCapacity = s.largestVarCapacity.load();
  return out.printf(
      "<H3> Device statistics </H3>\n<table border=\"1\" cellpadding=3><tbody>\n"
      "<tr><th align=left> Web pages<th align=left> Size<th align=left> Limit<th align=left> "
      "Left<th align=left> URL</tr>\n"
      "<tr><td> Max PageSize <td> %d <td> %d <td> %d <td> %s </tr>\n"
      "<tr><td> Min PageLeft <td> %d <td> %d <td> %d <td> %s </tr>\n"
      "<tr><td> Max VBuffer <td> %d <td> %d <td> %d <td> %s </tr>\n</tbody></table>\n",
      s.largestOutput.load(), s.largestOutputSize.load(), s.largestOutputRoom.load(),
      statRowPath(s.largestOutputRow.load()), s.smallestRoomOutput.load(),
      s.smallestRoomSize.load(), s.smallestRoom.load(), statRowPath(s.smallestRoomRow.load()),
      varUse, varCapacity, varCapacity - varUse, statRowPath(s.largestVarRow.load()));
}

// The flash partitions and file systems.
int partitionTable(TextSink& out) {
  if (out.printf("<br><table border=\"1\" cellpadding=3><tbody>\n"
                 "<tr align=left><th colspan=\"2\"> Partition  </th><th>               Mount "
                 "</th><th colspan=\"3\"> Filesystem </th></tr>\n"
                 "<tr align=left><th> Name<th> Size Kb<th> point<th> Total Kb<th> Used Kb<th> "
                 "Free Kb</tr>\n") < 0)
    return -1;
  // Partitions 0 and 1 are queried at these mount points; 2 and 3 have none, so their rows skip
  // the file-system query and show empty figures.
  static constexpr const char* kMounts[] = {"/flash", "/etc", nullptr, nullptr};
  const auto mtd = infoSources().mtdPartition;
  for (int n = 0; n < 4; ++n) {
    char name[32] = {};
    int sizeKb = 0;
    // Without the callback, or when it fails for n, the name stays null and the row shows "not
    // available" across the name and size cells.
    const bool known = mtd && mtd(n, name, sizeof name, &sizeKb);
    if (partitionRow(out, known ? name : nullptr, sizeKb, kMounts[n]) < 0) return -1;
  }
  // The RAM file system has no partition size, so 0 is shown beside its figures.
  if (partitionRow(out, "RamFS", 0, "/romfs") < 0) return -1;
  return out.printf("</tbody></table>\n");
}

// A copy of one task of the table, taken under TLOCK.
struct TaskRow {
  int id;
  // Copied as a std::string so the text stays usable after the lock is released.
  std::string name;
  uint32_t stackSize;
  // The task's threadSelf value, widened for the %lu cell.
  unsigned long thread;
};

// The process row's cells up to the thread cells.
int processCells(TextSink& out, const ProcessInfo& p) {
  const std::string name = htmlEscape(p.name);
  // The name links to the directory view of the process's /proc entry; e.g. pid 42 links to
  // /info/dir?/proc/42.
  if (out.printf("<tr><td> <a href=\"%s%d\" target=\"_blank\">%s</a> <td> %d <td> %d <td> %d%% ",
                 "/info/dir?/proc/", p.pid, name.c_str(), p.pid, p.ppid, p.sleepAvg) < 0)
    return -1;
  // A non-breaking space keeps the empty command cell drawn.
  if (p.command.empty()) return out.printf("<td> &nbsp; ");
  return out.printf("<td> %s ", htmlEscape(p.command).c_str());
}

// The task cells of a row: id, name, stack size and the unknown free stack.
int taskCells(TextSink& out, const TaskRow& task) {
  // The Free column always shows "--"; no free-stack figure is read.
  return out.printf("<td> %2d <td> %s <td> %u <td>  --  </tr>\n", task.id,
                    htmlEscape(task.name).c_str(), task.stackSize);
}

// The rows of one process: the daemon's own carries its first task and gets one more row for
// each further task (the tasks are threads of this one process).
int processRows(TextSink& out, const ProcessInfo& p, const std::vector<TaskRow>& tasks) {
  if (processCells(out, p) < 0) return -1;
  // Other processes, and this one when no tasks were copied, get one row: a blank thread id, the
  // thread count and four blank cells.
  if (p.pid != getpid() || tasks.empty())
    return out.printf("<td> &nbsp; <td> %d<td> &nbsp; <td> &nbsp; <td> &nbsp; <td> &nbsp; </tr>\n",
                      p.threads);
  for (size_t i = 0; i < tasks.size(); ++i) {
    // The first task continues the process row; each later task opens a row whose first five cells
    // are one blank span, so its cells line up under Thread and Task.
    const int lead =
        i == 0 ? out.printf("<td> %lu <td> %d", tasks[i].thread, p.threads)
               : out.printf("<tr><td colspan=\"5\"> &nbsp; <td> %lu <td> &nbsp; ", tasks[i].thread);
    if (lead < 0 || taskCells(out, tasks[i]) < 0) return -1;
  }
  // 0 on success rather than the last write's count.
  return 0;
}

}  // namespace

bool diskSpaceKb(const char* path, long long* totalKb, long long* freeKb) {
  struct statfs fs {};
  *totalKb = *freeKb = 0;
  if (statfs(platform::kvdPath(path).c_str(), &fs) != 0) return false;
  *totalKb = blocksToKb(fs.f_blocks, fs.f_bsize);
  *freeKb = blocksToKb(fs.f_bfree, fs.f_bsize);
  return true;
}

// E.g. 1000 blocks of 4096 bytes give 1000 × 4 + 1000 × 0 / 1024 = 4000 KB; 1000 blocks of 512
// bytes give 0 + 1000 × 512 / 1024 = 500 KB.
long long blocksToKb(uint64_t blocks, uint64_t blockSize) {
  // Whole kilobytes of each block plus the kilobytes the remainders make up together (512-byte
  // blocks have no whole kilobyte); no product of two full counts overflows.
  return static_cast<long long>(blocks * (blockSize >> 10) + blocks * (blockSize & 1023) / 1024);
}

int partitionRow(TextSink& out, const char* name, int sizeKb, const char* mountPoint) {
  long long totalKb = 0, freeKb = 0;
  // A failed query gives a row of the mount point and errno as left by statfs; a null mount point
  // skips the query and leaves all figures 0.
  if (mountPoint && !diskSpaceKb(mountPoint, &totalKb, &freeKb))
    return out.printf("<tr><td > %s </td><td colspan=\"4\"> %s </td></tr>\n", mountPoint,
                      strerror(errno));
  const char* mount = mountPoint ? mountPoint : "";
  const std::string shown = name ? htmlEscape(name) : std::string();
  const int head = name ? out.printf("<tr><td > %s </td><td > %d </td>", shown.c_str(), sizeKb)
                        : out.printf("<tr><td colspan=\"2\"> %s </td>", kNotAvailable);
  if (head < 0) return -1;
  // Used is derived as total minus free, e.g. 8000 total and 3000 free show 5000 used.
  return out.printf("<td > %s </td><td > %lld </td><td > %lld </td><td > %lld </td></tr>\n", mount,
                    totalKb, totalKb - freeKb, freeKb);
}

int infoIndexPage(HttpConn& connection) {
  char uptime[32];
  formatUptime(tickCount(), uptime, sizeof uptime);
  connection.setVar("Alivetime", uptime);
  const InfoRunRecord run = infoRunRecord();
  // A negative kick-off count means none is known, and Kickoffs is then left unset.
  if (run.kickOff >= 0) connection.setVarf("Kickoffs", "%d", run.kickOff);
  const auto stale = infoSources().sdStale;
  const bool staleCopy = stale && stale();
  // Shown only when something is amiss; e.g. 2 crashes, an unclean stop and a stale copy give "
  // (2)!!!": one "!" for the stop, two for the stale copy.
  if (run.crashes != 0 || !run.cleanStop || staleCopy)
    connection.setVarf("Crashes", " (%d)%s%s", run.crashes, run.cleanStop ? "" : "!",
                       staleCopy ? "!!" : "");
  // Links the file view when the USB devices file exists, otherwise the sysfs directory view.
  connection.setVar("UsbDeviceInfoPath", access("/proc/bus/usb/devices", F_OK) == 0
                                             ? "/info/file?/proc/bus/usb/devices"
                                             : "/info/dir?/sys/bus/usb/devices");
  return 1;
}

int devInfoPage(HttpConn& connection) {
  // Taken before the generator starts, so the interval input in this very page already shows the
  // stored value.
  if (const char* interval = connection.getFormField("pollI")) takeLoadInterval(interval);
  return startGenerator(connection, "DevInfo", [](HtmlStream& s) { return devInfoBody(s); });
}

int devInfoBody(TextSink& out) {
  // The || chain stops at the first failing section, so no later section is written after a failed
  // write.
  if (out.printf("<H3> CPU/Memory load </H3>\n") < 0 || loadChartForm(out) < 0 ||
      webStatistics(out) < 0)
    return -1;
  return partitionTable(out);
}

int netInfoPage(HttpConn& connection) {
  return startGenerator(connection, "NetInfo", [](HtmlStream& s) { return netInfoBody(s); });
}

int netStatsTable(TextSink& out, const char* name, const ByteBuffer& stats, const MmdValues& mmd) {
  const int n = ethtoolStatCount(stats);
  // The name cell spans the heading, the two PHY rows and the counters from the third on.
  const int rows = 3 + std::max(n - 2, 0);
  if (out.printf("<br><table border=\"1\" cellpadding=5><tbody valign=top>\n"
                 "<tr><th align=\"left\" rowspan=\"%d\"> %s <th align=\"left\"> Counter<th> "
                 "Value </tr>\n",
                 rows, htmlEscape(name).c_str()) < 0)
    return -1;
  const struct {
    const char* label;
    const char* colour;
    int value;
  } phyRows[] = {{"advertise", "#f1f1f1", mmd.advertise}, {"result", "#d1f1f1", mmd.result}};
  for (const auto& row : phyRows) {
    // A negative value marks a read that did not succeed and is shown as not available.
    const int written =
        row.value < 0
            ? out.printf("<tr bgcolor=\"%s\"><td> MMD7 eee %s <td align=\"right\"> %s </tr>\n",
                         row.colour, row.label, kNotAvailable)
            : out.printf("<tr bgcolor=\"%s\"><td> MMD7 eee %s <td align=\"right\"> 0x%02x </tr>\n",
                         row.colour, row.label, row.value);
    if (written < 0) return -1;
  }
  // Starts at index 2, as the row count above assumes; the first two statistics are not listed.
  for (int i = 2; i < n; ++i) {
    int length = 0;
    const char* counter = ethtoolStatName(stats, i, &length);
    const std::string shown = htmlEscape(std::string_view(counter, static_cast<size_t>(length)));
    // Rows alternate shades: odd indexes use the darker one, as the second PHY row does.
    if (out.printf("<tr bgcolor=\"%s\"><td> %s <td align=\"right\"> %llu </tr>\n",
                   i % 2 ? "#d1f1f1" : "#f1f1f1", shown.c_str(),
                   static_cast<unsigned long long>(ethtoolStatValue(stats, i))) < 0)
      return -1;
  }
  return out.printf("</tbody></table>\n");
}

int netInfoBody(TextSink& out) {
  if (out.printf("<H3> Net interface statistics </H3>\n") < 0) return -1;
  NetInterface& wired = eth0Interface();
  ByteBuffer stats;
  stats.init();
  // Without statistics only the heading is written and the page ends without a table.
  if (!wired.ethtoolStats(stats)) return 0;
  MmdValues mmd;
  uint16_t value = 0;
  // value is reused for both reads; a field is set only when its own read succeeds.
  if (wired.mmdAccess(7, 61, false, value)) mmd.advertise = value;
  if (wired.mmdAccess(7, 32768, false, value)) mmd.result = value;
  const int result = netStatsTable(out, wired.name(), stats, mmd);
  stats.release();
  return result;
}

int threadsPage(HttpConn& connection) {
  return startGenerator(connection, "Threads Info", [](HtmlStream& s) { return sysInfoBody(s); });
}

int sysInfoBody(TextSink& out) {
  std::vector<ProcessInfo> processes;
  listProcesses(processes);
  // Ordered by parent pid, then pid; e.g. (ppid 1, pid 5) comes before (ppid 2, pid 3).
  std::sort(processes.begin(), processes.end(), [](const ProcessInfo& a, const ProcessInfo& b) {
    return a.ppid != b.ppid ? a.ppid < b.ppid : a.pid < b.pid;
  });
  // Copied under TLOCK and written after it: a write may wait long for the reader, and every
  // task start needs the lock.
  std::vector<TaskRow> tasks;
  // Reserved up front so pushes made under the lock need no reallocation while the count stays
  // within kTaskSlots.
  tasks.reserve(kTaskSlots);
  forEachTask([&](Task& t) {
    tasks.push_back({t.id(), t.name() ? t.name() : "", t.stackSize(),
                     static_cast<unsigned long>(t.threadSelf())});
  });
  if (out.printf("<head> <title> System Information Page </title>\n</head>\n"
                 "<H2> Thread Information Table</H2>\n"
                 "<table border=\"1\" cellpadding=3><tbody valign=top>\n"
                 "<tr><th colspan=\"5\"> Process Info <th colspan=\"2\"> Thread <th "
                 "colspan=\"2\"> Task <th colspan=\"2\"> Stack </tr>\n"
                 "<tr><th> Name <th> Pid <th> PPid <th> Sleep <th> CmdLine <th>  Id   <th> # "
                 "<th>  Id   <th> Name <th> Size <th> Free </tr>\n") < 0)
    return -1;
  // Task rows are attached only to the row whose pid is this process's own.
  for (const ProcessInfo& p : processes)
    if (processRows(out, p, tasks) < 0) return -1;
  return out.printf("</tbody></table>\n");
}

int filterPage(HttpConn& connection) {
  return startGenerator(connection, "Filter Info", [](HtmlStream& s) { return ipFilterBody(s); });
}

int ipFilterBody(TextSink& out) {
  if (out.printf("<H1> IP Filter </H1>\n<table border=\"1\" cellpadding=3><tbody>\n"
                 "<tr><th align=left> No <th align=left> On <th align=left> String <th "
                 "align=left> Filter </tr>\n") < 0)
    return -1;
  ParamTable& table = paramTable();
  const int highest = table.maxIndex("ip_filter_", 10);
  // Indexes without an on-parameter are skipped, so the numbers in the No column may have gaps.
  for (int n = 1; n <= highest; ++n) {
    Param* on = table.find("ip_filter_on_", -1, n);
    if (!on) continue;
    // Cut to 63 characters before parsing and display.
    const std::string text = table.textOf("ip_filter_", n).substr(0, 63);
    char pattern[96];
    uint32_t address = 0, mask = 0;
    // A text the parser rejects is shown with "mismatch" in the Filter column.
    if (!parseIpPattern(text.c_str(), &address, &mask, pattern, sizeof pattern))
      snprintf(pattern, sizeof pattern, "mismatch");
    if (out.printf("<tr><td> %d <td> %s <td> %s <td> %s </tr>\n", n,
                   on->isOn() ? "&radic;" : "&nbsp",
                   text.empty() ? "&nbsp" : htmlEscape(text).c_str(), pattern) < 0)
      return -1;
  }
  const P3List* level = table.findList("protection_level");
  const std::string key = htmlEscape(level ? level->currentKey() : "");
  // The port in the message is fixed at 80; with http_allowed off the text reads "is  blocked".
  return out.printf(
      "HTTP Port:%d is %s blocked.<p>\nProtection level is \"%s\"<p>\n"
      "</tbody></table>\n",
      80, table.isOn("http_allowed") ? "not" : "", key.c_str());
}

int usbInfoPage(HttpConn& connection) {
  auto* stream = new HtmlStream("Usb Info", 0);
  stream->body = [](HtmlStream& s) { return usbSrvStatusPage(s); };
  // The product's physical port count is capped at kMaxPhysicalPorts.
  const int ports = static_cast<int>(std::min(productInfo().usb_ports_phy, kMaxPhysicalPorts));
  std::string table =
      "<TABLE BORDER=\"2\" WIDTH=\"100%\" CELLPADDING=\"2\">\n<tbody valign=\"top\" "
      "align=\"center\">\n<tr><th align=\"right\" width=\"110\"> Devs/Slot </th>\n";
  for (int port = 1; port <= ports; ++port) table += "<th> " + std::to_string(port) + " </th>";
  for (const bool attached : {true, false}) {
    table += attached ? "</tr>\n<tr><th align=\"right\"> attached </th>\n"
                      : "</tr>\n<tr><th align=\"right\"> connected </th>\n";
    for (int port = 1; port <= ports; ++port) {
      // One counter holds both figures: hundreds for attached, the rest for connected; e.g. 203
      // shows 2 attached and 3 connected. Negative counters count as 0.
      const int counter = std::max(portIndicatorCount(port), 0);
      table += "<td> " + std::to_string(attached ? counter / 100 : counter % 100) + " </td>";
    }
  }
  table += "</tr></tbody></TABLE><br>\n";
  // Written before the generator starts: the pipe holds far more than this table.
  stream->write(table.data(), table.size());
  return startHtmlStream(connection, stream, "text/html");
}

int showParamsPage(HttpConn& connection) {
  connection.setVarf("params#", "%d", paramTable().countVisible(3));
  return 1;
}

int sdCardPage(HttpConn& connection) {
  // Any result from the parameter form other than 1 is returned as it is and nothing here is set.
  if (const int form = setParamsPage(connection); form != 1) return form;
  const InfoSources sources = infoSources();
  // With no state source the slot counts as state 0, "not found".
  const int state = sources.sdSlotState ? sources.sdSlotState() : 0;
  static constexpr const char* kStates[] = {
      "SD card not found, please insert SD card.", "SD card found, but formatting required.",
      "SD card found, but write protected.", "SD card found."};
  if (!paramTable().isOn("autoSync")) {
    connection.setVar("SDstat", connection.translate("Parameter backup off."));
  } else if (state >= 0 && state <= 3) {
    connection.setVar("SDstat", connection.translate(kStates[state]));
    if (state == 1) connection.setVar("SDreq", connection.translate("Required (FAT32)"));
    if (state >= 2) connection.setVar("SDreq", connection.translate("not required"));
  }
  // A card in state 2 or 3 is mounted on /var/slot1.
  if (state < 2) return 1;
  long long totalKb = 0, freeKb = 0;
  // The result is ignored: a failed query leaves freeKb 0, which shows as not mounted.
  diskSpaceKb("/var/slot1", &totalKb, &freeKb);
  char label[64] = {};
  if (sources.sdVolumeLabel && sources.sdVolumeLabel(label, sizeof label) > 0)
    connection.setVarText("SDNam", label);
  if (freeKb == 0) {
    connection.setVar("SDMou", connection.translate("no"));
    return 1;
  }
  // The translation must keep the two numbers; one that does not is not used.
  const char* format = connection.translate("yes (%d/%d MB free)");
  const char* first = strstr(format, "%d");
  // Accepted only when it has "%d" twice and no other '%'; e.g. "%d%% of %d" has four '%' and
  // falls back to the English format.
  const bool usable =
      first && strstr(first + 2, "%d") && std::count(format, format + strlen(format), '%') == 2;
  // Free comes before total, matching the order of the two %d in the format.
  connection.setVarf("SDMou", usable ? format : "yes (%d/%d MB free)",
                     static_cast<int>((freeKb + 521) / 1024),
                     static_cast<int>((totalKb + 521) / 1024));
  return 1;
}

int wlanInfoPage(HttpConn& connection) {
  return startGenerator(connection, "Wifi Info", [](HtmlStream& s) { return wlanInfoBody(s); });
}

int wlanInfoBody(TextSink& out) {
  if (out.printf("<head> <title> Wifi Info Page </title>\n") < 0 || out.printf("</head>\n") < 0)
    return -1;
  WifiInfo info;
  // info.hasStats decides below whether the link row is written.
  readWifiInfo(&info);
  if (out.printf("<table border=1 cellpadding=5><tbody valign=top align=left>\n") < 0 ||
      out.printf("<TR><TD>----- Connection State -----<TD>") < 0 ||
      out.printf("<TR><TD><table border=0 cellpadding=3>\n") < 0)
    return -1;
  if (info.hasStats &&
      out.printf("<TR><TD>Link: <TD> %s <TD><TR>", htmlEscape(info.statsText).c_str()) < 0)
    return -1;
  // Runs before wifi_serial is read for the MAC row.
  readWifiSerial();
  if (out.printf("<TR><TD>CARDs MAC Addr: <TD> %s  <TD>",
                 htmlEscape(paramTable().textOf("wifi_serial")).c_str()) < 0)
    return -1;
  // Room for a colon-separated address of 17 characters and its terminator.
  char bssid[18];
  apBssidText(bssid, sizeof bssid);
  if (out.printf("<TR><TD>AP BSSID:     <TD>  %s  <TD>", bssid) < 0) return -1;
  return out.printf("\n</TR></table>\n");
}
