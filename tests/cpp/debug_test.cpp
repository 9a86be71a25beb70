#include "zorvel_talk/debug.hpp"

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
