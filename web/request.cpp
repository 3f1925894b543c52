#include "web/httpconn.h"

int HttpConn::readHeader() { return 0; }

int HttpConn::prepareRequest() { return 0; }

int HttpConn::readBody() { return 0; }

int HttpConn::writeBody() { return 0; }

int HttpConn::parseForm() { return 0; }

const char* HttpConn::getFormField(const char*) { return nullptr; }
