#include "security/cert.h"

#include "runtime/streamconnection.h"

void mirrorToSdCard(const char*) {}

void startCertificates() { initSsl(); }

void stopCertificates() {}
