// The update pages: the upload of an update file and the progress of its installation.
#include <algorithm>
#include <cstring>
#include <string>

#include "security/update.h"
#include "web/httpconn.h"
#include "web/pages.h"
#include "web/pagetable.h"

namespace {

// The translated text with its placeholder (token) replaced by value; the value after the text
// when the translation lost the placeholder. Catalogue texts are never used as formats.
std::string fillIn(const char* translated, const char* token, const std::string& value) {
  std::string text = translated;
  const size_t at = text.find(token);
  if (at == std::string::npos) return text + " " + value;
  return text.replace(at, strlen(token), value);
}

}  // namespace

int updateStatusVars(HttpConn& connection) {
  const int state = updateState();
  const std::string info = updateInfoText();
  int percent = updatePercent();
  std::string message;
  switch (state) {
    case kUpdateIdle:
      message = connection.translate("Idle (ready for update)");
      break;
    case kUpdateFailed: {
      char stateText[65];
      if (updateStateText(stateText, sizeof stateText) == 0) stateText[0] = '\0';
      message = fillIn(connection.translate("Update %s:"), "%s", info) + " " + stateText;
      break;
    }
    case kUpdateAlive:
    case kUpdateVerifying:
    case kUpdateWorking:
    case kUpdateWaitingRestart: {
      const char* path = requestRowPath(connection);
      connection.refreshTarget = path[0] ? path : "/maintenance/updater.html";
      connection.refreshDelay = 1;
      if (state == kUpdateWorking) percent = std::min(percent, 98);
      if (state == kUpdateWaitingRestart) percent = 99;
      const char* progress = "Update in progress: %d&#37; done. Please wait...";
      message = state == kUpdateAlive
                    ? connection.translate("Update is starting. Please wait...")
                    : fillIn(connection.translate(progress), "%d", std::to_string(percent));
      break;
    }
    case kUpdateRestarting:
      connection.refreshTarget = "/start.html";
      connection.refreshDelay = 15;
      percent = 100;
      message = connection.translate("The device is restarting.");
      break;
    default:
      break;
  }
  if (!info.empty()) connection.setVarText("FlasherInfo", info.c_str());
  if (!message.empty()) connection.setVar("DisplayMsg", message.c_str());
  connection.setVarf("DonePerCent", "%d", std::min(percent, 96));
  return percent;
}

int updatePage(HttpConn& connection) {
  if (updateStatusVars(connection) < 1) return 1;
  return show_page(connection, "/maintenance/updater.html");
}

int updateCheckPage(HttpConn& connection) {
  // precheckUpdateFile claims the update for this upload, or refuses it while another is claimed,
  // running or waiting for its restart.
  if (connection.uploadFd >= 0 && precheckUpdateFile(connection.uploadFd) == 0) {
    const int fd = connection.uploadFd;
    connection.uploadFd = -1;  // the task owns the file now
    // Web uploads restart the device once the update is written.
    if (startUpdateTask(fd, true) >= 0) {
      connection.refreshTarget = "/maintenance/updater.html";
      connection.refreshDelay = 2;
      connection.setVar("DisplayMsg",
                        connection.translate("Update file is verified. Please wait..."));
      return show_page(connection, "/maintenance/updater.html");
    }
  }
  connection.refreshTarget = "/maintenance/update.html";
  connection.refreshDelay = 2;
  static const char kRefused[] = "Unrecognizable update file: the file is wrong or corrupted.";
  return waitPage(connection, connection.translate(kRefused));
}
