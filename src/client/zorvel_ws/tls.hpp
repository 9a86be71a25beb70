#pragma once
// TLS for wss:// URLs: the context a connection's TLS stream is made with, the
// checks of the server's certificate, and why a TLS handshake failed.
#include "zorvel_talk/result.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <openssl/ssl.h>
#include <string>

namespace zorvel_ws {

// With `verify`, the server's certificate must chain to a certificate of
// `cafile` or, without one, of the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR are honoured). The error says why the context cannot be made.
zorvel_talk::Result<boost::asio::ssl::context, std::string> tls_context(const std::string& cafile, bool verify);

// Names the server for the connection `ssl` (SNI, unless `host` is an address)
// and, with `verify`, has its certificate checked for `host`. An error text, or
// empty.
std::string expect_server(SSL* ssl, const std::string& host, bool verify);

// Why the TLS handshake of `ssl` failed with `e`, in words a user can act on;
// empty when `e` is no failure of TLS itself (a timeout, say).
std::string tls_handshake_failure(const boost::system::error_code& e, SSL* ssl);

} // namespace zorvel_ws
