/*
 * Checks the debug notation helpers. quoted renders a string as a double-quoted literal with
 * escapes, and to_string renders URNs and protocol errors in a nested, constructor-like form. Each
 * table test runs its cases under SCOPED_TRACE, so a failing case names its expected text.
 */
#include "zorvel_talk/debug.hpp"
#include "zorvel_talk/error.hpp"
#include "zorvel_talk/urn.hpp"

#include <gtest/gtest.h>

TEST(DebugNotation, TextEscapes) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"'single'", R"("'single'")"},
        {"\t\r\n", R"("\t\r\n")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\xc2\x85", R"("\u{85}")"},                                                          // C1 control
        {"e\xcc\x81", R"("e\u{301}")"},                                                       // combining acute accent
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""}, // printable
        {"\xe2\x80\x8b", R"("\u{200b}")"},                                                    // zero-width space
        {"\xff", R"("\u{fffd}")"}, // never passes a malformed byte through
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(zorvel_talk::debug::quoted(c.in), c.out);
    }
}

TEST(DebugNotation, Urns) {
    using namespace zorvel_talk;
    const std::string CUR = "urn:zorvel.net/";
    auto f = FieldUrn::from_string(CUR + "field/d1/m/f");
    EXPECT_EQ(debug::to_string(*f), "FieldUrn(ZorvelUrn(\"" + CUR + "field/d1/m/f\"))");
    // URN text inside the wrapper is escaped by the same rules as quoted, as the quote and
    // backslash here show.
    EXPECT_EQ(debug::to_string(ZorvelUrn{"a\"b\\c"}), R"(ZorvelUrn("a\"b\\c"))");
    EXPECT_EQ(debug::to_string(InvalidUrn{}), "InvalidUrn");
}

TEST(DebugNotation, ProtocolErrors) {
    using namespace zorvel_talk;
    struct Case {
        Why why;
        std::string text;
    };
    const Case cases[] = {
        {why::ThreadTerminated{}, "ZorvelTalkError { why: ThreadTerminated }"},
        {why::Internal{}, "ZorvelTalkError { why: Internal }"},
        {why::DeserializationFailed{"bad \"x\""}, R"(ZorvelTalkError { why: DeserializationFailed("bad \"x\"") })"},
        {why::ConnectionMessages{{"a", "b"}}, R"(ZorvelTalkError { why: ConnectionMessages(["a", "b"]) })"},
        {why::NoEncoderForMessage{}, "ZorvelTalkError { why: NoEncoderForMessage }"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(debug::to_string(ZorvelTalkError{c.why}), c.text);
    }
    // Fixed variant indices pin the order of Why's alternatives, so inserting or reordering one
    // makes these checks fail.
    EXPECT_EQ(Why(why::Unknown{}).index(), 11u);
    EXPECT_EQ(Why(why::DeserializationFailed{}).index(), 1u);
}
