#include "mail/mailclient.h"

#include "runtime/streamconnection.h"

MailStatus mailStatus;

namespace {
std::atomic<SmimeSigner> smimeSigner{nullptr};
}  // namespace

const char* mailStatusText(int) { return "unknown"; }

void raiseMailProgress(std::atomic<int>& progress, int value) {
  int current = progress.load();
  while (current < value && !progress.compare_exchange_weak(current, value)) {
  }
}

int mailCipherText(int, char* buffer, size_t size) {
  if (size > 0) buffer[0] = '\0';
  return 0;
}

void setSmimeSigner(SmimeSigner signer) { smimeSigner.store(signer); }

MailClient::MailClient(Task* owner) : owner_(owner) { smtp_.smtp = true; }

MailClient::~MailClient() { closeSessions(); }

int MailClient::processMail(const MailListEntry&) { return 0; }

int MailClient::sendMail(const char* const*, const char*, const ByteBuffer&) { return 0; }

int MailClient::pop3Session() { return 0; }

void MailClient::closeSessions() {
  messages_.clear();
  raiseMailProgress(mailStatus.smtpProgress, kMailTcpClosed);
  raiseMailProgress(mailStatus.pop3Progress, kMailTcpClosed);
}
