/*
 * Holds what start-up and later subsystems install for the web pages. Single function pointers sit
 * in atomics, and records of several pointers sit in mutex-guarded slots, so a reader always gets
 * one whole record. Each reader loads one copy and then tests and calls through it, so a
 * concurrent install cannot swap the pointer between the test and the call. Without a source the
 * readers return a neutral answer.
 */
#include "web/seams.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<CertVarSource> gCertVar{nullptr};
std::atomic<WifiSerialSource> gWifiSerial{nullptr};

}  // namespace

void setCertVarSource(CertVarSource source) { gCertVar.store(source); }
void setWifiSerialSource(WifiSerialSource source) { gWifiSerial.store(source); }

int certVarThroughSource(int file, const char* attribute, char* buffer, int size) {
  const CertVarSource source = gCertVar.load();
  return source ? source(file, attribute, buffer, size) : -1;
}

int readWifiSerial(char* buffer, int size) {
  const WifiSerialSource source = gWifiSerial.load();
  if (!source) {
    // Without a source the buffer becomes an empty string, but only when it has room.
    if (size > 0) buffer[0] = '\0';
    return 0;
  }
  return source(buffer, size);
}

namespace {

// A source record any thread may install or copy at any time.
template <typename Record>
class SourceSlot {
 public:
  void set(const Record& record) {
    std::lock_guard guard(lock_);
    record_ = record;
  }
  // The copy is taken under the lock, so the caller uses it without holding the lock while another
  // thread installs a new record.
  Record get() {
    std::lock_guard guard(lock_);
    return record_;
  }

 private:
  std::mutex lock_;
  Record record_;
};

SourceSlot<InfoSources> gInfoSources;
SourceSlot<InfoRunRecord> gInfoRun;
SourceSlot<MailPageSources> gMailPage;
SourceSlot<WlanSources> gWlan;
SourceSlot<PanelSources> gPanel;
std::atomic<LinkRootCertSource> gLinkRootCert{nullptr};

}  // namespace

void setInfoSources(const InfoSources& sources) { gInfoSources.set(sources); }
InfoSources infoSources() { return gInfoSources.get(); }
void setInfoRunRecord(const InfoRunRecord& record) { gInfoRun.set(record); }
InfoRunRecord infoRunRecord() { return gInfoRun.get(); }
void setMailPageSources(const MailPageSources& sources) { gMailPage.set(sources); }
MailPageSources mailPageSources() { return gMailPage.get(); }
void setWlanSources(const WlanSources& sources) { gWlan.set(sources); }
WlanSources wlanSources() { return gWlan.get(); }
void setPanelSources(const PanelSources& sources) { gPanel.set(sources); }
PanelSources panelSources() { return gPanel.get(); }
void setLinkRootCertSource(LinkRootCertSource source) { gLinkRootCert.store(source); }
int linkRootCertThroughSource(const char* name) {
  const LinkRootCertSource source = gLinkRootCert.load();
  // Without a source the answer is 0, the same as a link that was not made.
  return source ? source(name) : 0;
}
