#include "security/certgen.h"

#include "runtime/streamconnection.h"

void startCertificates() { initSsl(); }

void stopCertificates() {}
