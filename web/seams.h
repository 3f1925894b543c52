// What the web pages need of subsystems that come later (certificates, the WLAN card), reached
// through functions that start-up or those subsystems install. Without an installed source the
// pages show nothing for them.
#pragma once

// One attribute of a certificate file for the templates: file index (1 client key, 3 self-signed
// or server, 4 client certificate, 6 request, 7 mail, 9 CA) and attribute name ("CN", "O",
// "NotAfter", ...). The text length written into buffer (NUL-terminated), or -1 when there is
// no such certificate or attribute.
using CertVarSource = int (*)(int file, const char* attribute, char* buffer, int size);
// The serial number of the WLAN card into buffer; the length, 0 when there is none.
using WifiSerialSource = int (*)(char* buffer, int size);

// Installs the sources (nullptr: none). Call before the web server starts.
void setCertVarSource(CertVarSource source);
void setWifiSerialSource(WifiSerialSource source);

// The installed sources' answers; -1 / 0 without a source.
int getCertVar(int file, const char* attribute, char* buffer, int size);
int readWifiSerial(char* buffer, int size);
