// Certificates from outside: a PEM file uploaded into a certificate file, a key with its
// certificate as PKCS#12, and the S/MIME signing and encryption of outgoing mails.
//
// Every writer parses first, writes a temporary file beside its target and renames it into
// place under cert::mtx, so that no TLS handshake and no reader sees a half-written file or a
// key of one pair with the certificate of another; a refused upload changes nothing.
#pragma once

#include <openssl/types.h>

#include <cstddef>

#include "runtime/bytebuffer.h"

// The largest upload CertRdWrite takes, in bytes.
inline constexpr int kCertUploadLimit = 20480;
// The largest S/MIME entity handed to an output buffer, in bytes (1 MB); larger ones fail.
inline constexpr int kSmimeOutputLimit = 1048576;

// Stores the uploaded file (fd, read from its start; the caller keeps the descriptor) as
// certificate file index; for index 9 (a CA certificate) as /flash/<subject hash>.0. Keys
// (0 to 2) must parse as a private key, the request (6) as a request, every other index as a
// certificate; nothing changes unless the upload parses. 1 stored (and, except for index 9 and
// the keys, read into the attribute object), 0 refused.
int CertRdWrite(int index, int fd);
// Imports key and certificate from a PKCS#12 file; *fd is taken over (set to -1) once opened.
// Only a key with its matching certificate replaces pair 1, both files at once. 1 imported,
// 0 failed (the reason on standard error).
int importPkcs12(int* fd, const char* password);
// Signs (or, with smtp_encrypt on, encrypts to /flash/cert_mime.pem) the input into the output:
// from a file or a buffer, into a file or a buffer (file names are used as given). An output
// buffer is filled from its start and made larger when the entity needs it, up to 1 MB. 1
// written, 0 failed.
int smimeSignOrEncrypt(const char* inputPath, const ByteBuffer* input, ByteBuffer* output,
                       const char* outputPath);
// The mail client's S/MIME hand-off (mail/mailclient.h: setSmimeSigner).
int smimeForMail(const ByteBuffer& body, ByteBuffer& out);

// The parse an upload of index must pass: 1 when size bytes of data hold what the index stores
// (see CertRdWrite), 0 otherwise. For a certificate, *subjectHash (when given) receives its
// subject-name hash.
int parseCertUpload(int index, const char* data, size_t size, unsigned long* subjectHash);
// Reads a PKCS#12 structure from data and opens it with the password; 1 with *key and
// *certificate set when both are present and belong together (the caller frees them), else 0
// (nothing to free). quiet: no messages on standard error.
int parsePkcs12(const void* data, size_t size, const char* password, EVP_PKEY** key,
                X509** certificate, bool quiet);
