#include "zorvel_ws/tls.hpp"
#include "zorvel_talk/debug.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstdlib>
#include <filesystem>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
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

// Python's ssl.create_default_context(): forward-secret key exchange, AES-GCM, ChaCha20
// or AES-CBC with SHA-2 MACs (TLS 1.3's suites are all forward-secret and stay as they are).
constexpr const char* CIPHERS = "ECDH+AESGCM:ECDH+CHACHA20:ECDH+AES:DHE+AES:!aNULL:!eNULL:!aDSS:!SHA1:!AESCCM";

// Where a connection notes that its server asked for a certificate it did not have.
int asked_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Called by OpenSSL when the server asks for a certificate and none was given: none is sent.
int note_certificate_asked(SSL* ssl, X509**, EVP_PKEY**) {
    SSL_set_ex_data(ssl, asked_index(), ssl);
    return 0;
}

std::string quoted(const std::string& path) {
    return zorvel_talk::debug::quoted(path);
}

// The client's certificate and key.
std::string use_certificate(ssl::context& ctx, const TlsOptions& options) {
    if (options.certfile.empty()) {
        SSL_CTX_set_client_cert_cb(ctx.native_handle(), &note_certificate_asked);
        return {};
    }
    boost::system::error_code e;
    ctx.use_certificate_chain_file(options.certfile, e);
    if (e)
        return "cannot use the certificate file " + quoted(options.certfile) + ": " + openssl_reason(e);
    const std::string& keyfile = options.keyfile.empty() ? options.certfile : options.keyfile;
    ctx.set_password_callback(
        [password = options.password](std::size_t, ssl::context::password_purpose) { return password; });
    ctx.use_private_key_file(keyfile, ssl::context::pem, e);
    if (e) {
        const auto reason = ERR_GET_REASON(static_cast<unsigned long>(e.value()));
        const bool password = e.category() == boost::asio::error::get_ssl_category() &&
                              (reason == EVP_R_BAD_DECRYPT || reason == PEM_R_BAD_PASSWORD_READ ||
                               reason == PEM_R_PROBLEMS_GETTING_PASSWORD);
        return "cannot use the key file " + quoted(keyfile) + ": " +
               (password ? "it is encrypted, and the password is wrong or missing" : openssl_reason(e));
    }
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1)
        return "the key in " + quoted(keyfile) + " is not the key of the certificate in " + quoted(options.certfile);
    return {};
}

} // namespace

zorvel_talk::Result<ssl::context, std::string> tls_context(const TlsOptions& options) {
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX* native = ctx.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_security_level(native, 2);
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION);
    if (SSL_CTX_set_cipher_list(native, CIPHERS) != 1)
        return zorvel_talk::err(std::string("TLS: the cipher policy cannot be set"));
    ERR_clear_error();
    if (auto why = use_certificate(ctx, options); !why.empty())
        return zorvel_talk::err(std::move(why));
    if (!options.verify) {
        ctx.set_verify_mode(ssl::verify_none);
        return ctx;
    }
    ctx.set_verify_mode(ssl::verify_peer);
    boost::system::error_code e;
    if (!options.cafile.empty()) {
        ctx.load_verify_file(options.cafile, e);
        if (e)
            return zorvel_talk::err("cannot use the CA file " + quoted(options.cafile) + ": " + openssl_reason(e));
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
    // The name must be in subjectAltName: a certificate naming the host only as its
    // subject's common name is refused (RFC 6125; browsers do the same).
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    const int set = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                            : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (set != 1)
        return "TLS: the server's name " + zorvel_talk::debug::quoted(host) + " cannot be checked";
    return {};
}

bool certificate_asked_for(SSL* ssl) {
    return SSL_get_ex_data(ssl, asked_index()) != nullptr;
}

namespace {

// What to do about a certificate of the server that did not check out.
std::string verify_advice(long result) {
    switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        return ": the server's certificate is signed by an unknown authority: pass cafile= (or --cafile)";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return ": the certificate's subjectAltName does not name the URL's host: connect by a name it gives";
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
        return ": the server's certificate is weaker than the client accepts (RSA of 2048 bits or more, "
               "SHA-256 or better)";
    default:
        return {};
    }
}

} // namespace

std::string tls_failure(const boost::system::error_code& e, SSL* ssl) {
    const std::string head = "TLS handshake failed: ";
    const bool asked = certificate_asked_for(ssl);
    if (e == ssl::error::stream_truncated) {
        // A TLS server that turns a client away says why first (an alert); some hang up without a word.
        if (asked)
            return head + PASS_CERTIFICATE;
        if (SSL_is_init_finished(ssl))
            return {};
        if (SSL_get_state(ssl) == TLS_ST_CW_CLNT_HELLO)
            return head + "the server closed the connection before answering the client's hello (TLS 1.2 or "
                          "later): it may speak only TLS 1.1 or older, or no TLS";
        return head + "the server closed the connection during the handshake, after its hello";
    }
    if (e.category() != boost::asio::error::get_ssl_category()) // reset, say: the alert may have been lost
        return asked ? head + PASS_CERTIFICATE : std::string();
    const std::string text = openssl_reason(e);
    switch (ERR_GET_REASON(static_cast<unsigned long>(e.value()))) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED: {
        const long result = SSL_get_verify_result(ssl);
        return head + text + " (" + X509_verify_cert_error_string(result) + ")" + verify_advice(result);
    }
    // What a TLS client reads when the server answers in plain text (HTTP, most likely).
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
        return head + text + " (the server does not speak TLS: use ws://)";
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_UNSUPPORTED_PROTOCOL:
        return head + "the server offers only TLS 1.1 or older (" + text + "); the client needs TLS 1.2 or later";
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return head + PASS_CERTIFICATE;
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        return head + text + " (the server does not accept the client's certificate)";
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_NO_CIPHERS_AVAILABLE:
        if (asked)
            return head + PASS_CERTIFICATE;
        return head + text +
               " (no TLS version and cipher that both accept: the client takes TLS 1.2 or later, forward-secret "
               "key exchange and no SHA-1 MAC)";
    default:
        return asked ? head + PASS_CERTIFICATE : head + text;
    }
}

} // namespace zorvel_ws
