#pragma once
// TLS for wss:// URLs: the context a connection's TLS stream is made with, the
// checks of the server's certificate, and why a TLS handshake failed.
#include "zorvel_talk/result.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>
#include <string>

namespace zorvel_ws {

struct TlsOptions {
    // The CA certificates (PEM) the server's must chain to, instead of the system's trust store.
    std::string cafile;
    // Whether the server's certificate is checked at all.
    bool verify = true;
    // The client's certificate (PEM, with its chain) and its key (PEM, in `certfile` when
    // empty; encrypted with `password` if at all), for a server that asks for one.
    std::string certfile, keyfile, password;
};

// The context of `options`. Its policy is that of Python's ssl.create_default_context():
// TLS 1.2 or later, forward-secret key exchange only, no SHA-1 MACs, security level 2
// (no RSA or DH key under 2048 bits, no SHA-1 signature). With `verify`, the server's
// certificate must chain to a certificate of `cafile` or, without one, of the system's
// trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured). The error says why the
// context cannot be made.
zorvel_talk::Result<boost::asio::ssl::context, std::string> tls_context(const TlsOptions& options);

// Names the server for the connection `ssl` (SNI, unless `host` is an address)
// and, with `verify`, has its certificate checked for `host` against its
// subjectAltName alone, as browsers do. An error text, or empty.
std::string expect_server(SSL* ssl, const std::string& host, bool verify);

// Whether the server of `ssl` asked for a client certificate that the client did not have.
bool certificate_asked_for(SSL* ssl);

// What to do about a server that asks for a client certificate.
inline constexpr const char* PASS_CERTIFICATE =
    "the server asks for a client certificate: pass certfile= and keyfile= (or --certfile and --keyfile)";

// Why the TLS connection `ssl` failed with `e`, during its handshake or after it,
// in words a user can act on; empty when `e` is no failure of TLS itself (a timeout, say).
std::string tls_failure(const boost::system::error_code& e, SSL* ssl);

} // namespace zorvel_ws
