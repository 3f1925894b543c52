#include "web/seams.h"

#include <atomic>
#include <mutex>

namespace {

std::atomic<CertVarSource> gCertVar{nullptr};
std::atomic<WifiSerialSource> gWifiSerial{nullptr};

}  // namespace

void setCertVarSource(CertVarSource source) { gCertVar.store(source); }
void setWifiSerialSource(WifiSerialSource source) { gWifiSerial.store(source); }

int getCertVar(int file, const char* attribute, char* buffer, int size) {
  const CertVarSource source = gCertVar.load();
  return source ? source(file, attribute, buffer, size) : -1;
}

int readWifiSerial(char* buffer, int size) {
  const WifiSerialSource source = gWifiSerial.load();
  if (!source) {
    if (size > 0) buffer[0] = '\0';
    return 0;
  }
  return source(buffer, size);
}

namespace {

std::mutex gInfoLock;
InfoSources gInfoSources;
InfoRunRecord gInfoRun;

}  // namespace

void setInfoSources(const InfoSources& sources) {
  std::lock_guard guard(gInfoLock);
  gInfoSources = sources;
}

InfoSources infoSources() {
  std::lock_guard guard(gInfoLock);
  return gInfoSources;
}

void setInfoRunRecord(const InfoRunRecord& record) {
  std::lock_guard guard(gInfoLock);
  gInfoRun = record;
}

InfoRunRecord infoRunRecord() {
  std::lock_guard guard(gInfoLock);
  return gInfoRun;
}
