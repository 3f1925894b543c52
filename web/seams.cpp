#include "web/seams.h"

#include <atomic>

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
