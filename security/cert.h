// The device's certificate files and the certificate attribute object.
//
// Keys and certificates are PEM files under /flash, in a fixed table of ten. The attribute object
// holds the readable attributes of one certificate or request for the pages, and the inputs of a
// generation. There is one object for the process; it is filled and read under cert::mtx
// (runtime/certlock.h), and whoever reads it takes a copy, so that no page holds a pointer into
// texts a refill replaces.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <openssl/types.h>

#include "runtime/certlock.h"

// Indices of the certificate file table.
enum CertIndex : int {
  kCertKey = 0,           // /flash/cert_pkey.pem: key of the self-signed certificate
  kCertImportedKey = 1,   // /flash/cert_fpkey.pem: key of an imported certificate (PKCS#12)
  kCertRequestKey = 2,    // /flash/cert_rpriv.pem: key of the certificate request
  kCertSelf = 3,          // /flash/cert_srv.pem: self-signed server certificate
  kCertImported = 4,      // /flash/cert_fsrv.pem: imported server certificate
  kCertIssued = 5,        // /flash/cert_rcert.pem: certificate issued for the request
  kCertRequest = 6,       // /flash/cert_req.pem: certificate signing request
  kCertMime = 7,          // /flash/cert_mime.pem: the S/MIME recipient's certificate
  kCertRoot = 8,          // /flash/cert_root.pem: link to the root CA /flash/<hash>.0
  kCertUpload = 9,        // /flash/cert.tmp: CA certificate being uploaded
  kCertFiles = 10,
};
// The table file of an index 0..9 (a path on the appliance; platform::kvdPath maps it), or
// nullptr for any other index.
const char* certFilePath(int index);

// Attribute indices; certAttributeName gives the name the pages and forms use.
enum CertAttribute : int {
  kAttrCn = 0, kAttrOn, kAttrOu, kAttrLn, kAttrSn, kAttrCtry, kAttrDc, kAttrSan, kAttrSer,
  kAttrKid, kAttrMail, kAttrSyear, kAttrSmon, kAttrSday, kAttrEyear, kAttrEmon, kAttrEday,
  kAttrStart, kAttrEnd, kAttrCt, kAttrSha1, kAttrSha2, kAttrIssuerCn, kAttrIssuerOn,
  kAttrIssuerOu, kAttrIssuerLn, kAttrIssuerSn, kAttrIssuerCtry, kAttrIssuerDc, kAttrIssuerKid,
  kAttrIssuerMail,
  kCertAttributes = 31,
};
// Slot offset of the issuer's attributes (cn..dc go to 22..28; the issuer's mail goes to 30).
inline constexpr int kIssuerOffset = 22;
// "cn", "on", ... "i_mail"; nullptr outside 0..30.
const char* certAttributeName(int index);
// The index of a name, -1 when it names no attribute.
int certAttributeIndex(const char* name);

// The attribute texts of one certificate or request, kept in a pool of 1988 bytes. A plain
// value: copies are independent.
class CertInfo {
 public:
  static constexpr int kPoolSize = 1988;

  // The attribute's text, "" when unset or outside 0..30.
  const char* attribute(int index) const;
  // Stores prefix + text (length bytes, -1: up to its NUL) as attribute index + offset; with
  // append the text continues the previous pool text, joined by '/' for dc, else by ','.
  // 0 stored; 1 when the pool has no room or index + offset is not below 31 (reported).
  int setAttribute(int index, const char* text, int length, int offset, const char* prefix,
                   bool append);
  // Empties the pool and every attribute; the key bits stay.
  void clear();

  int keyBits = 2048;

 private:
  char pool_[kPoolSize] = {};
  int cursor_ = 0;
  int16_t slots_[kCertAttributes] = {};  // pool offset + 1; 0 = unset
  int lastSlot_ = -1;                    // the attribute the last store went to (append)
};
// Stores count bytes as lower-case "xx:xx:.." (reversed: last byte first) as attribute index +
// offset. 1 stored, 0 refused (bad index, count below 1, no room: reported).
int setHexAttribut(CertInfo& info, int index, bool reversed, const uint8_t* bytes, int count,
                   int offset);

// The process's object; each takes cert::mtx.
CertInfo certInfoCopy();
void certInfoStore(const CertInfo& info);
// CertInfo::release: empties the object and sets the generation state to 0, unless a generation
// is requested or running (state 2 or 3): then nothing happens.
void releaseCertInfo();

// Process-wide values kept with the object.
enum CertState : int { kCertNone = 0, kCertRequested = 2, kCertGenerating = 3, kCertDone = 4 };
extern std::atomic<int> certGenerationState;
extern std::atomic<int> certMode;            // the index of the last file read; 6 = request
extern std::atomic<unsigned long> certSubjectHash;
extern std::atomic<unsigned long> certIssuerHash;

// Fills the object from the file of index (path nullptr: the table's file, else an appliance
// path; fd >= 0: read from the descriptor instead, which is closed), index 6 as a request, any
// other as a certificate; at most 64 KiB are read. Takes cert::mtx. 1 read; 0 failed, the object
// unchanged.
int readCertInfo(int index, const char* path, int fd);
// 1 when the file of index could be read; for indices 2 and above the object is released and
// refilled (takes cert::mtx).
int loadCertFile(int index);
// Deletes the table file of index (0..9; for 9 the name when it is non-empty, which must be
// exactly 8 hex digits + ".0") and its SD copy. 1 deleted, 0 refused or missing. Takes no lock.
int deleteCertFile(int index, const char* name);
// Makes /flash/cert_root.pem a symbolic link to path, which must be an existing CA file
// "/flash/" + 8 hex digits + ".0". 1 on success, 0 refused or failed (the old link kept).
int linkRootCert(const char* path);
// Start-up repair of the root certificate link: a link or file that does not read as a
// certificate is removed; a plain file becomes /flash/<subject hash>.0 with the link to it.
void fixRootCertLink();
// Copies certificate files back from the SD card directory (an appliance path): files 1, 2, 4
// to 8 and the CA files "????????.0", each replacing its /flash file only when copied whole
// (under cert::mtx).
void restoreCertFiles(const char* directory);
// The text of a certificate template variable of file index into buffer; the length written.
// "state" (ISSUED/MISSING; loads the file, for 3 and 4 their key), "text" of 6 (the request's
// PEM, at most 4096 bytes), "bits", "start", "end" and the attribute names; any other name gives
// "-- internal error --". Nothing is written into buffers smaller than 32 bytes.
int getCertVar(int index, const char* name, char* buffer, int size);
// Loads the device key pair for S/MIME: pair 1 when both files are non-empty, else pair 0.
// 1 with *key and *certificate set (the caller frees them), else 0.
int loadKeyPair(EVP_PKEY** key, X509** certificate);

// The writers' renames, under the "file.rename" failure point; a failure is reported. The
// caller holds cert::mtx.
bool renameCertFile(const std::string& from, const std::string& to);
// Puts a new key and its certificate (temporary files beside them) in place under cert::mtx, the
// key first. When the certificate cannot follow, the old key comes back, so that /flash never
// holds the key of one pair and the certificate of another. The directory is synced. Whether
// both went in; the caller removes the temporaries that remain.
bool installCertPair(const std::string& keyTemp, const std::string& key,
                     const std::string& certificateTemp, const std::string& certificate);

// What the SD card subsystem offers the certificate writers; either member may be null.
struct SdCardCopies {
  // Copies a written file below /flash to the card; whether it did.
  bool (*mirror)(const char* path) = nullptr;
  // Deletes the card's copy of a file below /flash; whether it did.
  bool (*remove)(const char* path) = nullptr;
};
// Installs them (the SD card subsystem's start); an empty record removes them.
void setSdCardCopies(const SdCardCopies& copies);
// Copies a written certificate file (a path below /flash) to the SD card; false without an
// installed mirror or when it did not copy the file.
bool mirrorToSdCard(const char* path);
// Start-up (step 16): drops an imported key without certificate, repairs the root link, sets
// up TLS and, without a device key, fills the first-start attributes and starts the generator.
void startCertificates();
// The orderly exit's part: releases the attribute object.
void stopCertificates();
