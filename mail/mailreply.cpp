// The answer to a received command mail: "Re: <subject>" to the one address of its From header,
// marked as an automatic reply. Received headers are outside text: the address must be one
// plain token (it goes into "RCPT TO:<%s>" and the To header), and mailer daemons, postmasters
// and automatic mails get no answer, so that two responders never answer each other for ever.
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "mail/mailclient.h"

bool replyAddressUsable(const char* from) {
  if (!from || !*from) return false;
  for (const char* c = from; *c; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte <= ' ' || byte == 0x7f || *c == '<' || *c == '>' || *c == ',') return false;
  }
  // The local part is everything before the last '@' (a quoted local part may hold one).
  const char* at = strrchr(from, '@');
  const size_t localLength = at ? static_cast<size_t>(at - from) : strlen(from);
  for (const char* automatic : {"mailer-daemon", "postmaster"})
    if (localLength == strlen(automatic) && strncasecmp(from, automatic, localLength) == 0)
      return false;
  return true;
}

void replySubject(const char* received, char* subject, size_t size) {
  snprintf(subject, size, "Re: %s", received ? received : "");
  for (char* c = subject; *c; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte < ' ' || byte == 0x7f) *c = ' ';
  }
}

int MailClient::reply(const ByteBuffer& body) {
  if (parsed_.autoSubmitted || !replyAddressUsable(parsed_.from)) return 0;
  char subject[kMailHeaderText + 8];
  replySubject(parsed_.subject, subject, sizeof subject);
  const char* recipients[] = {parsed_.from, nullptr};
  return sendMail(recipients, subject, body, true);
}
