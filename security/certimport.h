// Certificates from outside: a PEM file uploaded into a certificate file, a key with its
// certificate as PKCS#12, and the S/MIME signing and encryption of outgoing mails.
#pragma once

#include "runtime/bytebuffer.h"

// Stores the uploaded file (fd, read from its start) as certificate file index; for index 9 (a CA
// certificate) as /flash/<subject hash>.0. Nothing changes unless the upload parses. 1 stored
// (and, except for index 9, read into the attribute object), 0 refused.
int CertRdWrite(int index, int fd);
// Imports key and certificate from a PKCS#12 file; *fd is taken over (set to -1) once opened.
// Only a key with its matching certificate replaces pair 1. 1 imported, 0 failed.
int importPkcs12(int* fd, const char* password);
// Signs (or, with smtp_encrypt on, encrypts to /flash/cert_mime.pem) the input into the output:
// from a file or a buffer, into a file or a buffer. 1 written, 0 failed.
int smimeSignOrEncrypt(const char* inputPath, const ByteBuffer* input, ByteBuffer* output,
                       const char* outputPath);
// The mail client's S/MIME hand-off (mail/mailclient.h: setSmimeSigner).
int smimeForMail(const ByteBuffer& body, ByteBuffer& out);
