// The thumbprint of the certificate that a TLS server presents: the SHA-1
// digest of its DER form as colon-separated upper-case hexadecimal pairs
// ("AB:CD:..."), which the disk library compares with what the server shows
// it.
#pragma once

#include <string>

// Connects to `host` (a name or an address) on `port`, makes the TLS
// handshake and computes the thumbprint of the server's certificate. With a
// CA file the certificate must verify against it and name `host`;
// otherwise it is taken as presented. `timeout_seconds` bounds the
// connection to each address of the host, and the whole TLS handshake
// however slowly the server sends. False, with the reason in `error`, on
// any failure.
bool get_server_thumbprint(const std::string& host, unsigned port, const std::string& ca_file, int timeout_seconds,
                           std::string& thumbprint, std::string& error);
