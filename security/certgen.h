// The device's own RSA key with a self-signed certificate or a certificate request, made in the
// task "CertGenerator" from the attribute object's inputs.
#pragma once

#include "security/cert.h"

// Whether year/month/day is a date from 2000 on (and at most 9999).
bool validDate(int year, int month, int day);
// Checks the inputs for mode (6: a request; else a self-signed certificate, whose dates must be
// valid and in order) and stores the mode; 1 accepted (state 2), 0 refused (state unchanged).
int checkCertRequest(const CertInfo& info, int mode);
// Starts the generator on a copy of the object's inputs when the state is 2 and the key bits lie
// in 2048..4096. The new task's id; 0 when refused (the state becomes 0 for bad key bits); -1
// when the task cannot be created.
int startCertGenerator();
// Whether the last generation ended (state 4).
bool isCertGenerated();
// The generation itself (what the task runs): key and output go to temporary files in /flash
// and replace the old ones, under cert::mtx, only when every step worked. 1 done, 0 failed
// (the old files kept, errors printed, state 0).
int generateCertificate(const CertInfo& inputs, int mode);
// The serial number of the self-signed certificate from the device identity.
uint64_t certSerialNumber(int project, int year, int month, int serial);
