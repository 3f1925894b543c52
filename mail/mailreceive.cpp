// The command mails as the client receives them: headers, body, parameters and attachments.
#include "mail/mailclient.h"

int parseSubjectCommand(const char*) { return kMailCmdUnknown; }

int MailClient::readHeaders(const MailListEntry&) { return kMailRetrFailed; }
int MailClient::retrieve(const MailListEntry&) { return 0; }
int MailClient::setParameters(const std::string&) { return 0; }
int MailClient::extractAttachment(const std::string&) { return -1; }
