#pragma once
// The server's URL: where to connect and what the upgrade request says.
#include "zorvel_talk/describe.hpp"
#include "zorvel_talk/result.hpp"

#include <string>
#include <string_view>

namespace zorvel_ws {

struct Url {
    std::string host; // as written, brackets of an IPv6 literal removed
    std::string host_header;
    std::string port;
    std::string target;
    bool tls = false; // wss:// or https://
    // The URL's user information, "user:password" percent-decoded, for an
    // Authorization: Basic header; empty without one.
    std::string credentials;
};
ZT_RECORD(Url, (host, host_header, port, target, tls, credentials));

// ws:// and http://, or over TLS wss:// and https://. The error is why the URL
// cannot be used, in plain words.
zorvel_talk::Result<Url, std::string> parse_url(std::string_view url);

// The URL as it may be shown: without its user information (credentials are never logged).
std::string shown_url(std::string_view url);

} // namespace zorvel_ws
