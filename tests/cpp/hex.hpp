/*
 * Test helpers that build byte vectors. hex parses hexadecimal text, and text_bytes frames a
 * string as a 64-bit little-endian length followed by its bytes.
 */
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Bytes from hex text; spaces and dots between bytes are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    // -1 means no high nibble is pending. Any non-hex character is skipped, not just spaces and
    // dots, and an odd final nibble is dropped, so "0a.F" gives the single byte 0x0a.
    int nibble = -1;
    for (char c : text) {
        int v = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (v < 0)
            continue;
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

inline std::vector<std::uint8_t> text_bytes(std::string_view s) {
    // For "ab" the result is ten bytes: 2, then seven zeros, then the two characters.
    std::vector<std::uint8_t> out(8 + s.size());
    std::uint64_t n = s.size();
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint8_t>(n >> (8 * i));
    for (std::size_t i = 0; i < s.size(); ++i)
        out[8 + i] = static_cast<std::uint8_t>(s[i]);
    return out;
}
