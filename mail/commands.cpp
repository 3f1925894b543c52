// The command mails that the POP3 poll hands to the Notify task: "get" commands are answered
// with a report, "set parameters" applies the body, "update" hands the attached file to the
// update task, and everything else gets the help text. The TAN in a banner goes only to the
// configured recipients (tanMayGoTo): any other sender gets the same answer with "-" for it.
#include "mail/commands.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "mail/compose.h"
#include "mail/notify.h"
#include "params/product.h"
#include "params/table.h"
#include "runtime/bytebuffer.h"
#include "runtime/random.h"
#include "security/update.h"
#include "security/update_header.h"

namespace {

// The bodies of the help and error answers.
constexpr int kShortReplySize = 4096;

// The help text after the banner.
void appendHelpText(ByteBuffer& body) {
  const char* product = productInfo().product_name;
  // clang-format off
  body.appendf(
    "\r\n"
    " The command in the subject line seems to contain a syntax error.\r\n"
    " Please check the syntax\r\n"
    "\r\n"
    "\r\n"
    " Syntax   : cmd: <command> <comment>\r\n"
    "\r\n"
    " <command>:\r\n"
    "            \"help\"              sends this help page\r\n"
    "            \"get status\"        sends status information and parameters\r\n"
    "            \"get parameters\"    sends a list of parameters\r\n"
    "\r\n"
    "            \"update %s\"        updates attached software or firmware files\r\n"
    "            \"set parameters\"    sets parameters on the device\r\n"
    "                                  Email body has to contain the parameter in syntax:\r\n"
    "                                  \"<parameter> = <value>\"\r\n"
    "\r\n"
    " ! Important for \"set\" and \"update\":\r\n"
    " !         - forbidden if Control Center access is restricted\r\n"
    " !         - the valid TAN has to be the first tuple in the mail body\r\n"
    " !         - there should be at least one space between every item!\r\n"
    "\r\n"
    "\r\n"
    " Note:\r\n"
    "         - It is not recommended to use your personal email account\r\n"
    "           since the %s server will delete your emails on the\r\n"
    "           server without any comment!\r\n"
    "         - Base64 encoding is highly recommended for the update of files.\r\n"
    "\r\n"
    "  Please take care to send pure ASCII mails to the %s server.\r\n"
    "\r\n",
    "dyr", product, product);
  // clang-format on
}

// The text of an extractAttachment error code.
const char* attachmentErrorText(int code) {
  switch (code) {
    case -1:
      return "corrupted/wrong mail attachment";
    case -2:
      return "wrong TAN or restricted access";
    case -4:
      return "reading multipart message";
    default:
      return "misc failure";
  }
}

// Sends the body as the answer to the received mail and frees it.
void sendReply(MailClient& client, ByteBuffer& body) {
  if (body.data) client.reply(body);
  body.release();
}

// An answer made of the banner alone (the update errors).
void replyWithBanner(MailClient& client, const char* title, bool showTan) {
  ByteBuffer body;
  if (body.reserve(kShortReplySize)) appendBanner(body, title, showTan);
  sendReply(client, body);
}

// The update command: the attachment goes to the update task, errors are answered.
bool handleUpdate(MailClient& client, const MailListEntry& entry, bool showTan) {
  const int body = client.retrieve(entry);
  if (body < 0) return false;
  if (body == 0) return true;  // nothing to read: nothing to install
  const int fd = client.extractAttachment(currentTan());
  if (fd < 0) {
    char title[96];
    snprintf(title, sizeof title, "Error : Update failed on %s!?", attachmentErrorText(fd));
    replyWithBanner(client, title, showTan);
    return false;
  }
  // extractAttachment has spent the TAN: a captured update mail does not work twice, whatever
  // the file turns out to be.
  if (precheckUpdateFile(fd) == 0) {
    // The task owns the claimed file from here on (it closes it and gives the claim back when
    // it cannot start); the device restarts once the update is written.
    return startUpdateTask(fd, true) >= 0;
  }
  close(fd);
  replyWithBanner(client, "Error : Update file validation failed!?", showTan);
  return false;
}

}  // namespace

bool handleCommandMail(MailClient& client, const MailListEntry& entry) {
  const MailParseState& mail = client.parsed();
  if (entry.size / 1024 > paramTable().intOr("pop3_limit", 8192)) {
    notifyCounters.commandsRejected++;
    return false;
  }
  const char* const recipients[] = {mail.from, nullptr};
  const bool showTan = tanMayGoTo(recipients);
  bool handled = true;
  bool rejected = false;
  switch (mail.command) {
    case kMailCmdGetStatus: {
      ByteBuffer body;
      buildStatusReport(body, "get status", showTan);
      sendReply(client, body);
      break;
    }
    case kMailCmdGetServicePage:
    case kMailCmdGetParameters: {
      ByteBuffer body;
      buildFullStatus(body, mail.command == kMailCmdGetParameters, showTan);
      sendReply(client, body);
      break;
    }
    case kMailCmdSetParameters: {
      const int body = client.retrieve(entry);
      handled = body > 0 ? client.setParameters(currentTan()) == 1 : body == 0;
      break;
    }
    case kMailCmdUpdate:
      handled = handleUpdate(client, entry, showTan);
      break;
    case kMailCmdReply:
      handled = false;
      break;
    default: {
      const bool asked = strstr(mail.subject, "help") || strstr(mail.subject, "HELP");
      rejected = !asked;
      ByteBuffer body;
      if (body.reserve(kShortReplySize)) {
        appendBanner(body, asked ? "Help info" : "Received unknown command", showTan);
        appendHelpText(body);
      }
      sendReply(client, body);
      break;
    }
  }
  (handled && !rejected ? notifyCounters.commandsDone : notifyCounters.commandsRejected)++;
  return handled;
}

bool processCommandMail(Notify& notify, const MailListEntry& entry) {
  return handleCommandMail(notify, entry);
}
