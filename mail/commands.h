// The command mails: the answer to "get", the "set parameters" and "update" commands and the
// help text, as the Notify task's processMail hook.
#pragma once

#include "mail/mailclient.h"

class Notify;

// Handles one command mail whose headers readHeaders has read into client.parsed(): a mail
// whose size in KB exceeds pop3_limit is rejected unanswered, "re:" mails are rejected, the
// others are answered, applied or installed by their command code. Counts the mail in
// notifyCounters.commandsDone or commandsRejected (unknown commands, answered with the help
// text, count as rejected). true when handled, false when it was rejected or failed.
bool handleCommandMail(MailClient& client, const MailListEntry& entry);
// handleCommandMail for the Notify task's mail client: the task's processMail hook.
bool processCommandMail(Notify& notify, const MailListEntry& entry);
