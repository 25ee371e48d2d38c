// The tests' one hex codec: lower-case hex text of byte strings and bytes of hex text, for
// known-answer tests and test-vector files.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

static inline std::string test_hex(const void* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    const uint8_t* p = (const uint8_t*)data;
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

static inline std::string test_hex(const std::vector<uint8_t>& bytes) {
    return test_hex(bytes.data(), bytes.size());
}

// Pairs of hex digits, either case; spaces between pairs are skipped and a last lone digit is
// ignored.
static inline std::vector<uint8_t> test_unhex(const char* text) {
    std::vector<uint8_t> out;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 32) - 'a' + 10; };
    for (const char* p = text; p[0] && p[1];) {
        if (*p == ' ') {
            p++;
            continue;
        }
        out.push_back((uint8_t)(nibble(p[0]) << 4 | nibble(p[1])));
        p += 2;
    }
    return out;
}

static inline std::vector<uint8_t> test_unhex(const std::string& text) {
    return test_unhex(text.c_str());
}
