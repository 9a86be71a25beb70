#include "zorvel_ws/tls.hpp"
#include "zorvel_talk/debug.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstdlib>
#include <filesystem>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zorvel_ws {

namespace ssl = boost::asio::ssl;

namespace {

// Where other systems keep their trust store as one file, for a build of OpenSSL
// whose own default (its build's directory) is not there.
constexpr const char* KNOWN_BUNDLES[] = {
    "/etc/ssl/certs/ca-certificates.crt",                // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                  // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", // RHEL 7 and later
    "/etc/ssl/ca-bundle.pem",                            // openSUSE
    "/etc/ssl/cert.pem",                                 // Alpine
};

std::string openssl_reason(const boost::system::error_code& e) {
    if (e.category() == boost::asio::error::get_ssl_category()) {
        if (const char* text = ERR_reason_error_string(static_cast<unsigned long>(e.value())))
            return text;
    }
    return e.message();
}

} // namespace

zorvel_talk::Result<ssl::context, std::string> tls_context(const std::string& cafile, bool verify) {
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    if (!verify) {
        ctx.set_verify_mode(ssl::verify_none);
        return ctx;
    }
    ctx.set_verify_mode(ssl::verify_peer);
    boost::system::error_code e;
    if (!cafile.empty()) {
        ctx.load_verify_file(cafile, e);
        if (e)
            return zorvel_talk::err("cannot use the CA file " + zorvel_talk::debug::quoted(cafile) + ": " +
                                    openssl_reason(e));
        return ctx;
    }
    ctx.set_default_verify_paths(e); // honours SSL_CERT_FILE and SSL_CERT_DIR
    if (!std::getenv(X509_get_default_cert_file_env()) && !std::getenv(X509_get_default_cert_dir_env()) &&
        !std::filesystem::exists(X509_get_default_cert_file())) {
        for (const char* bundle : KNOWN_BUNDLES) {
            if (std::filesystem::exists(bundle)) {
                ctx.load_verify_file(bundle, e);
                break;
            }
        }
    }
    return ctx;
}

std::string expect_server(SSL* ssl, const std::string& host, bool verify) {
    boost::system::error_code not_an_address;
    boost::asio::ip::make_address(host, not_an_address);
    const bool address = !not_an_address;
    if (!address && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
        return "TLS: the server name " + zorvel_talk::debug::quoted(host) + " cannot be sent";
    if (!verify)
        return {};
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (set != 1)
        return "TLS: the server's name " + zorvel_talk::debug::quoted(host) + " cannot be checked";
    return {};
}

std::string tls_handshake_failure(const boost::system::error_code& e, SSL* ssl) {
    const std::string head = "TLS handshake failed: ";
    // A TLS server that turns a client away says why first (an alert); one that hangs up
    // without a word could not read the client's hello.
    if (e == ssl::error::stream_truncated)
        return head + "the server closed the connection (the server does not speak TLS)";
    if (e.category() != boost::asio::error::get_ssl_category())
        return {};
    std::string out = head + openssl_reason(e);
    switch (ERR_GET_REASON(static_cast<unsigned long>(e.value()))) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
        return out + " (" + X509_verify_cert_error_string(SSL_get_verify_result(ssl)) + ")";
    // What a TLS client reads when the server answers in plain text (HTTP, most likely).
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
        return out + " (the server does not speak TLS)";
    default:
        return out;
    }
}

} // namespace zorvel_ws
