#include "zorvel_ws/url.hpp"
#include "zorvel_talk/debug.hpp"

#include <cctype>
#include <utility>

namespace zorvel_ws {

namespace {

// Where the authority of `url` starts and ends; npos when it has no "://".
std::pair<std::size_t, std::size_t> authority_of(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos)
        return {std::string_view::npos, std::string_view::npos};
    const std::size_t begin = colon + 3;
    const auto end = url.find_first_of("/?#", begin);
    return {begin, end == std::string_view::npos ? url.size() : end};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// %XX escapes decoded; a '%' that starts none stays as it is.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two more characters: "a%41" decodes to "aA", while "%4" at the end or
        // "%zz" is copied as it stands.
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

std::string shown_url(std::string_view url) {
    const auto [begin, end] = authority_of(url);
    if (begin == std::string_view::npos)
        return std::string(url);
    const auto at = url.substr(begin, end - begin).rfind('@');
    if (at == std::string_view::npos)
        return std::string(url);
    return std::string(url.substr(0, begin)) + std::string(url.substr(begin + at + 1));
}

zorvel_talk::Result<Url, std::string> parse_url(std::string_view url) {
    // The URL is quoted through shown_url, so a bad URL's password is not put into the error text.
    const auto invalid = [&] { return zorvel_talk::err("invalid URL " + zorvel_talk::debug::quoted(shown_url(url))); };
    const auto colon = url.find("://");
    if (colon == std::string_view::npos)
        return invalid();
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const bool tls = scheme == "wss" || scheme == "https";
    if (!tls && scheme != "ws" && scheme != "http")
        return zorvel_talk::err("unsupported URL scheme " + zorvel_talk::debug::quoted(scheme));
    const std::string_view default_port = tls ? "443" : "80";
    std::string_view rest = url.substr(colon + 3);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    Url out;
    // The last '@' ends the user information, the same rule shown_url uses, so what is shown
    // matches what is parsed.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        // The first ':' splits the user from the password, so the password may hold ':'. For
        // example, "a%3Ab:c:d" gives user "a:b", password "c:d" and credentials "a:b:c:d".
        const auto colon_at = info.find(':');
        // "user:password", each decoded alone: an escaped ':' belongs to the user name.
        out.credentials = percent_decoded(info.substr(0, colon_at)) + ":" +
                          (colon_at == std::string_view::npos ? "" : percent_decoded(info.substr(colon_at + 1)));
        authority.remove_prefix(at + 1);
    }
    out.tls = tls;
    std::string_view port;
    // For "[::1]:8080", host becomes "::1" (for connecting and certificate checks) and host_header
    // keeps "[::1]", with the port added below.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return invalid();
        out.host = std::string(authority.substr(1, close - 1));
        out.host_header = std::string(authority.substr(0, close + 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return invalid();
            port = after.substr(1);
        }
    } else {
        // With no ':', substr takes the whole authority as host. "h:" leaves the port empty, so
        // the default is used.
        const auto c = authority.rfind(':');
        out.host = std::string(authority.substr(0, c));
        out.host_header = out.host;
        if (c != std::string_view::npos)
            port = authority.substr(c + 1);
    }
    if (out.host.empty())
        return invalid();
    if (port.empty()) {
        out.port = std::string(default_port);
    } else {
        if (port != default_port)
            out.host_header += ":" + std::string(port);
        unsigned p = 0;
        for (char ch : port) {
            // Each digit is checked as it is added, so "65536" fails at its last digit before p
            // can overflow. A sign or space also fails.
            if (ch < '0' || ch > '9' || (p = p * 10 + static_cast<unsigned>(ch - '0')) > 65535)
                return invalid();
        }
        // A zero port is refused, whether written "0" or "00".
        if (p == 0)
            return invalid();
        out.port = std::string(port);
    }
    if (auto hash = tail.find('#'); hash != std::string_view::npos)
        tail = tail.substr(0, hash);
    // The fragment is never sent. An empty tail becomes "/", and a query-only tail "?a=1" becomes
    // "/?a=1".
    out.target = tail.empty() ? "/" : (tail[0] == '?' ? "/" + std::string(tail) : std::string(tail));
    return out;
}

} // namespace zorvel_ws
