/*
 * Checks that parse_url turns ws, wss, http and https URLs into a Url whose debug rendering
 * matches one built field by field, and that malformed input yields no value. Each table row pairs
 * an input with the expected rendering or "none". The parameterized test parses the input and
 * compares the two texts, so a wrong field shows up in the failure output. A separate test checks
 * that user information is removed both from shown URLs and from the text of parse errors.
 */
#include "zorvel_talk/debug.hpp"
#include "zorvel_ws/url.hpp"

#include <gtest/gtest.h>

using zorvel_ws::parse_url;

namespace {

// One table row. The name becomes the gtest test name through the lambda at instantiation, so it
// must be unique and made only of identifier characters.
struct UrlCase {
    std::string name;
    std::string url;
    std::string parsed; // the debug rendering, or "none"
};
// gtest calls this to print a failing parameter readably instead of dumping its bytes.
void PrintTo(const UrlCase& c, std::ostream* os) {
    *os << c.name << ": \"" << c.url << "\" -> " << c.parsed;
}

std::string url_of(const std::string& host, const std::string& header, const std::string& port,
                   const std::string& target, bool tls = false, const std::string& credentials = "") {
    return zorvel_talk::debug::to_string(zorvel_ws::Url{host, header, port, target, tls, credentials});
}

} // namespace

class Urls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(Urls, Parse) {
    const auto& c = GetParam();
    auto url = parse_url(c.url);
    // A failed parse renders as "none", so rows that expect rejection compare as plain text like
    // every other row.
    EXPECT_EQ(url ? zorvel_talk::debug::to_string(*url) : "none", c.parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Urls,
    ::testing::Values(UrlCase{"HostAlone", "ws://example.com", url_of("example.com", "example.com", "80", "/")},
                      UrlCase{"PortAndPath", "ws://h:8765/a/b", url_of("h", "h:8765", "8765", "/a/b")},
                      UrlCase{"QueryWithoutPath", "ws://h?x=1", url_of("h", "h", "80", "/?x=1")},
                      UrlCase{"FragmentDropped", "ws://h/p?q#frag", url_of("h", "h", "80", "/p?q")},
                      UrlCase{"SchemeInCapitals", "WS://h/", url_of("h", "h", "80", "/")},
                      UrlCase{"HttpScheme", "http://h:1/", url_of("h", "h:1", "1", "/")},
                      // User information is the credentials (for Authorization: Basic), each part decoded.
                      UrlCase{"UserInfo", "ws://user:pw@h:2", url_of("h", "h:2", "2", "/", false, "user:pw")},
                      UrlCase{"UserInfoEscaped", "wss://a%40b%3Ac:p%3A%2f%@h/x@y",
                              url_of("h", "h", "443", "/x@y", true, "a@b:c:p:/%")},
                      UrlCase{"UserAlone", "ws://u@h", url_of("h", "h", "80", "/", false, "u:")},
                      UrlCase{"Ipv6Literal", "ws://[::1]:9000/x", url_of("::1", "[::1]:9000", "9000", "/x")},
                      UrlCase{"Ipv6WithoutPort", "ws://[fe80::1]", url_of("fe80::1", "[fe80::1]", "80", "/")},
                      UrlCase{"DefaultPortLeftOut", "ws://h:80/x", url_of("h", "h", "80", "/x")},
                      UrlCase{"HighestPort", "ws://h:65535", url_of("h", "h:65535", "65535", "/")},
                      // Over TLS the default port is 443, and only that one is left out of Host.
                      UrlCase{"Secure", "wss://h/x", url_of("h", "h", "443", "/x", true)},
                      UrlCase{"SecurePort80Named", "wss://h:80", url_of("h", "h:80", "80", "/", true)},
                      UrlCase{"SecureDefaultPortLeftOut", "HTTPS://h:443", url_of("h", "h", "443", "/", true)},
                      UrlCase{"PlainPort443Named", "ws://h:443", url_of("h", "h:443", "443", "/")},
                      UrlCase{"OtherScheme", "ftp://h/", "none"}, UrlCase{"NoScheme", "h:80/", "none"},
                      UrlCase{"Empty", "", "none"}, UrlCase{"NoHost", "ws://:80/", "none"},
                      UrlCase{"PortZero", "ws://h:0", "none"}, UrlCase{"PortTooLarge", "ws://h:65536", "none"},
                      UrlCase{"PortNotANumber", "ws://h:8o", "none"}, UrlCase{"Ipv6Unclosed", "ws://[::1:80/", "none"},
                      UrlCase{"Ipv6JunkAfterBracket", "ws://[::1]x/", "none"}),
    [](const ::testing::TestParamInfo<UrlCase>& info) { return info.param.name; });

// The '@' inside a path or query is kept. Text that is not a URL comes back unchanged. When
// parsing fails, the error message quotes the input with its credentials already removed.
TEST(Urls, ShownWithoutUserInformation) {
    EXPECT_EQ(zorvel_ws::shown_url("wss://alice:s3cret@h:1/p@q?x"), "wss://h:1/p@q?x");
    EXPECT_EQ(zorvel_ws::shown_url("ws://h/a@b"), "ws://h/a@b");
    EXPECT_EQ(zorvel_ws::shown_url("no url"), "no url");
    const auto invalid = parse_url("ws://alice:s3cret@h:99999");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), "invalid URL \"ws://h:99999\"");
}
