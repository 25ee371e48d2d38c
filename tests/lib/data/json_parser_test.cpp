// Tests of the JSON reader.
#include "lib/data/json_parser.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "json_walk.h"
#include "lib/memory.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

namespace {

using Arenas = TestArena;

// Runs the whole text through JsonWalk and hands back its canonical form, or the word ERROR when
// the walk refuses it. The result is a std::string by value, so it outlives the arena and the
// reader, which both end with this call.
std::string canon(const char* text) {
    Arenas a;
    JsonReader r;
    json_reader_init(&r, text, &a.alloc);
    TestLogCapture quiet;  // malformed rows log their complaint; the hook keeps the console clean
    return JsonWalk::run(&r);
}

TEST(JsonReader, documents_read_in_full) {
    // Each row pairs a text with the compact form expected from it: blanks between tokens go,
    // blanks inside strings stay, and numbers are written anew, so -122.026020 comes out as
    // -122.02602. The row "[1]x" shows that a complete value followed by another byte still counts
    // as an error.
    struct Case {
        const char* text;
        const char* canonical;
    } cases[] = {
        // The examples of RFC 8259, section 13.
        {R"({
      "Image": {
          "Width":  800,
          "Height": 600,
          "Title":  "View from 15th Floor",
          "Thumbnail": {
              "Url":    "http://www.example.com/image/481989943",
              "Height": 125,
              "Width":  100
          },
          "Animated" : false,
          "IDs": [116, 943, 234, 38793]
        }
    })",
         R"({"Image":{"Width":800,"Height":600,"Title":"View from 15th Floor","Thumbnail":{"Url":"http://www.example.com/image/481989943","Height":125,"Width":100},"Animated":false,"IDs":[116,943,234,38793]}})"},
        {R"([
        {
           "precision": "zip",
           "Latitude":  37.7668,
           "Longitude": -122.3959,
           "Address":   "",
           "City":      "SAN FRANCISCO",
           "State":     "CA",
           "Zip":       "94107",
           "Country":   "US"
        },
        {
           "precision": "zip",
           "Latitude":  37.371991,
           "Longitude": -122.026020,
           "Address":   "",
           "City":      "SUNNYVALE",
           "State":     "CA",
           "Zip":       "94085",
           "Country":   "US"
        }
      ])",
         R"([{"precision":"zip","Latitude":37.7668,"Longitude":-122.3959,"Address":"","City":"SAN FRANCISCO","State":"CA","Zip":"94107","Country":"US"},{"precision":"zip","Latitude":37.371991,"Longitude":-122.02602,"Address":"","City":"SUNNYVALE","State":"CA","Zip":"94085","Country":"US"}])"},
        {R"("Hello world!")", R"("Hello world!")"},
        {"42", "42"},
        {"true", "true"},
        {" null ", "null"},
        // Every blank byte separates tokens.
        {" \t\r\n\v\f{ \"a\" \t:\n[ ]\f,\v\"b\":{}}", R"({"a":[],"b":{}})"},
        {"[[[[]]],[{}]]", "[[[[]]],[{}]]"},
        // Truncated and malformed texts.
        {"", "ERROR"},
        {"{", "ERROR"},
        {"{\"a\"", "ERROR"},
        {"{\"a\":", "ERROR"},
        {"{\"a\":1", "ERROR"},
        {"{\"a\":1,", "ERROR"},
        {"[1,2", "ERROR"},
        {"[1 2]", "ERROR"},
        {"{\"a\" 1}", "ERROR"},
        {"{a:1}", "ERROR"},
        {"\"open", "ERROR"},
        {"\"ends in backslash\\", "ERROR"},
        {"tru", "ERROR"},
        {"nul", "ERROR"},
        {"[1]x", "ERROR"},
        {"}", "ERROR"},
    };
    // The source text is streamed into the failure message because every row shares this one line.
    for (const Case& c : cases) EXPECT_EQ(canon(c.text), c.canonical) << c.text;
}

TEST(JsonReader, strings_decode_their_escapes_and_pass_bytes_through) {
    // Positions count source bytes, not decoded ones. For "a\"b" the reader passes two quotes, a,
    // b and a two-byte escape, so pos ends at 6 while the result holds three bytes.
    struct Case {
        const char* text;
        const char* bytes;  // null: no string is read
        u32 pos_after;
    } cases[] = {
        {R"("a\"b")", "a\"b", 6},
        {R"("\/\\\n\r\t\b\f")", "/\\\n\r\t\b\f", 16},
        // \u escapes become UTF-8, a surrogate pair one character; written as UTF-8 it passes unchanged.
        {R"("x\u0041")", "xA", 9},
        {R"("caf\u00E9 \u20ac")", "caf\xC3\xA9 \xE2\x82\xAC", 18},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", 14},
        {R"("\\u0041")", "\\u0041", 9},  // an escaped backslash before u escapes nothing more
        // A bad or unpaired \u is no string, pos on its backslash.
        {R"("ab\u00g1")", nullptr, 3},
        {R"("\ud83d")", nullptr, 1},
        {R"("\ud83dx\ude00")", nullptr, 1},
        {R"("\ude00")", nullptr, 1},
        {R"("\u12")", nullptr, 1},
        // A NUL would cut the terminated copy short: the string is refused, not shortened.
        {R"("ab\u0000cd")", nullptr, 3},
        {R"("\u0000")", nullptr, 1},
        {"\"\xF0\x9F\x98\x80 \xC3\xA9\"", "\xF0\x9F\x98\x80 \xC3\xA9", 9},
        {"\"\\q\\'\"", "q'", 6},             // any other escaped byte stands for itself
        {"\"tab\there\"", "tab\there", 10},  // raw control bytes are copied
        {"  \"\"", "", 4},
        {"\"no end", nullptr, 7},         // unterminated: pos at the end
        {"\"esc at end\\", nullptr, 12},  // a final backslash leaves the string open
        {"  x\"a\"", nullptr, 2},         // not a string: pos on that byte
        {"", nullptr, 0},
    };
    for (const Case& c : cases) {
        // A fresh arena and reader for each row keep one row's position and memory from reaching
        // the next.
        Arenas a;
        JsonReader r;
        json_reader_init(&r, c.text, &a.alloc);
        char* s = json_reader_string(&r);
        if (c.bytes) {
            // ASSERT leaves the test at the first null result, so the comparison below has a
            // string to work on.
            ASSERT_NE(s, nullptr) << c.text;
            // The comparison runs to the terminating NUL, so this checks the terminator as well as
            // the decoded bytes.
            EXPECT_STREQ(s, c.bytes) << c.text;
        } else {
            EXPECT_EQ(s, nullptr) << c.text;
        }
        // Checked for refused strings too: where pos stops is part of the contract, since it tells
        // a caller which byte was at fault.
        EXPECT_EQ(r.pos, c.pos_after) << c.text;
    }
}

TEST(JsonReader, numbers_at_the_edges) {
    struct Case {
        const char* text;
        f64 value;
        u32 pos_after;
        // Needed because 0.0 == -0.0, so the value column cannot tell the two apart. Only "-0"
        // sets it; a lone minus sign, which is no number, must give positive zero.
        bool negative_zero;
    } cases[] = {
        {"0", 0.0, 1, false},
        {"-0", 0.0, 2, true},
        {"-12.5e+2", -1250.0, 8, false},
        {"1E3", 1000.0, 3, false},
        {"2e-3", 0.002, 4, false},
        {".5", 0.5, 2, false},
        {"5.", 5.0, 2, false},
        {"1e", 1.0, 2, false},
        {"007", 7.0, 3, false},
        {"12abc", 12.0, 2, false},
        {"9007199254740992", 9007199254740992.0, 16, false},          // 2^53
        {"18446744073709551615", 18446744073709551616.0, 20, false},  // 2^64 - 1 rounds to 2^64
        {"1.7976931348623157e308", 1.7976931348623157e308, 22, false},
        {"2.2250738585072014e-308", 2.2250738585072014e-308, 23, false},
        {"1e400", INFINITY, 5, false},
        {"-1e400", -INFINITY, 6, false},
        {"1e-400", 0.0, 6, false},
        {"123456789012345678901234567890", 1.2345678901234568e29, 30, false},
        {"  -3 ", -3.0, 4, false},
        // No number: only blanks and a minus sign are taken.
        {"+1", 0.0, 0, false},
        {"-", 0.0, 1, false},
        {" -x", 0.0, 2, false},
        {".", 0.0, 0, false},
        {"e5", 0.0, 0, false},
        {"", 0.0, 0, false},
    };
    for (const Case& c : cases) {
        Arenas a;
        JsonReader r;
        json_reader_init(&r, c.text, &a.alloc);
        f64 d = json_reader_number(&r);
        // Infinities are compared exactly. EXPECT_DOUBLE_EQ allows a distance of 4 representable
        // steps, and the largest finite double lies one step from infinity, so a result clamped to
        // that maximum would pass there.
        if (isinf(c.value))
            EXPECT_EQ(d, c.value) << c.text;
        else
            EXPECT_DOUBLE_EQ(d, c.value) << c.text;
        // The sign bit must be set for negative values and for the marked negative zero, and clear
        // otherwise, which also covers "1e-400" underflowing to positive zero.
        EXPECT_EQ(signbit(d) != 0, c.negative_zero || c.value < 0) << c.text;
        EXPECT_EQ(r.pos, c.pos_after) << c.text;
    }
}

// The decoding rule, a byte at a time: what the block-at-a-time scan must agree with.
std::string decoded_by_rule(const std::string& raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == '\\' && raw[i + 1] == 'u') {
            // A character of the first plane, as UTF-8.
            u32 cp = (u32)std::stoul(raw.substr(i + 2, 4), nullptr, 16);
            if (cp < 0x80) {
                out += (char)cp;
            } else if (cp < 0x800) {
                out += (char)(0xC0 | cp >> 6), out += (char)(0x80 | (cp & 63));
            } else {
                out += (char)(0xE0 | cp >> 12), out += (char)(0x80 | (cp >> 6 & 63)), out += (char)(0x80 | (cp & 63));
            }
            i += 5;
            continue;
        }
        if (c == '\\') {
            // Moves onto the escaped byte, so an escaped backslash or quote is consumed here and
            // is not taken as the start of another escape on the next turn.
            c = raw[++i];
            // The five letters map to control characters; anything else, such as a quote,
            // backslash or slash, stands for itself.
            c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c == 'b' ? '\b' : c == 'f' ? '\f' : c;
        }
        out += c;
    }
    return out;
}

// Strings are scanned sixteen bytes at a time while the block lies inside the text: an escape or
// the closing quote in every place of a block, strings that end the text, run off its end or end
// it with a backslash.
TEST(JsonReader, strings_read_alike_at_every_length_and_escape_position) {
    const char* escapes[] = {"\\\"", "\\\\", "\\n", "\\u00e9", "\\u20ac", "\\/"};
    Arenas a;
    // Forty bytes span two whole blocks of sixteen and a remainder of eight, so both block steps
    // and the leftover bytes are exercised.
    for (u32 length = 0; length <= 40; length++) {
        // at == length is the case with no escape at all, since the replacement below is then
        // skipped.
        for (u32 at = 0; at <= length; at++) {
            for (const char* escape : escapes) {
                std::string raw(length, 'x');
                // The alphabet repeats every 26 bytes, which is no multiple of 16, so a block
                // copied twice or to the wrong place changes the result. A run of equal letters
                // would hide that.
                for (u32 i = 0; i < length; i++) raw[i] = (char)('a' + i % 26);
                if (at < length) raw.replace(at, 1, escape);
                std::string want = decoded_by_rule(raw);
                // With no tail the closing quote is the last byte of the text, so a block starting
                // near it would reach past the end. Twenty blanks leave room for a full block
                // after the quote, and one blank lies in between.
                for (u32 tail : {0u, 1u, 20u}) {
                    std::string text = "\"" + raw + "\"" + std::string(tail, ' ');
                    JsonReader r;
                    json_reader_init(&r, text.c_str(), &a.alloc);
                    char* s = json_reader_string(&r);
                    ASSERT_NE(s, nullptr) << text;
                    EXPECT_EQ(std::string(s), want) << text;
                    // The two extra bytes are the quotes; the blanks of the tail must stay unread.
                    EXPECT_EQ(r.pos, raw.size() + 2) << text;
                }
                // The same contents without a closing quote, once plain and once with a lone
                // backslash as the last byte. An escaped quote at the end of raw must not be
                // mistaken for the closing one.
                for (const char* open_end : {"", "\\"}) {
                    std::string text = "\"" + raw + open_end;
                    JsonReader r;
                    json_reader_init(&r, text.c_str(), &a.alloc);
                    EXPECT_EQ(json_reader_string(&r), nullptr) << text;
                    // An unterminated string is consumed to the very end of the text, whatever
                    // escape came before.
                    EXPECT_EQ(r.pos, text.size()) << text;
                }
            }
        }
    }
}

// The reader gathers a number's digits as it scans; the double must be the one parse_f64 makes of
// the same token, bit for bit, wherever the digits overflow the mantissa or the exponent its cap.
TEST(JsonReader, numbers_read_bit_for_bit_as_their_token_parses) {
    // No expected values are listed, as parse_f64 supplies them. The tokens cover digit runs
    // around and beyond what 64 bits hold, long leading zeros after the point, subnormals, values
    // that overflow, huge exponents, and forms such as "1e+" whose exponent has no digits.
    std::vector<std::string> tokens = {"0",
                                       "-0",
                                       "1",
                                       "-1",
                                       "0.1",
                                       "-0.30000000000000004",
                                       "5.",
                                       "-.5",
                                       ".25",
                                       "1e",
                                       "1e+",
                                       "2E-3",
                                       "123456789012345678",
                                       "1234567890123456789",
                                       "12345678901234567890",
                                       "18446744073709551615",
                                       "184467440737095516151844674407370955161",
                                       "0.000000000000000000000000000001234567890123456789",
                                       "9999999999999999999.9999999999",
                                       "1e22",
                                       "1e23",
                                       "4.9e-324",
                                       "2.4703282292062328e-324",
                                       "1e308",
                                       "1.7976931348623159e308",
                                       "1e999999999",
                                       "1e-999999999",
                                       "123.456e-7",
                                       "-98765.4321E+12"};
    // The seed is fixed, so a failing token comes up again on every run.
    u32 seed = 12345;
    for (u32 i = 0; i < 2000; i++) {
        // Deterministic mixes of digit counts, fractions and exponents.
        seed = seed * 1664525u + 1013904223u;
        std::string t = (seed & 1) ? "-" : "";
        // Both counts range from 0 to 24, so some tokens have no integer part and others carry far
        // more digits than a double can hold.
        u32 int_digits = (seed >> 1) % 25, frac_digits = (seed >> 6) % 25;
        // The seed advances after each digit, and the varying shift takes the digit from different
        // bits of it.
        for (u32 k = 0; k < int_digits; k++) t += (char)('0' + (seed >> (k % 20)) % 10), seed = seed * 69069u + 1;
        // A token without integer digits needs the point even when frac_digits is 0; otherwise the
        // point is left out and the digit added below extends the integer.
        if (frac_digits || !int_digits) t += '.';
        // The bound is inclusive, so at least one digit is always added. With both counts at 0 the
        // token is a point and one digit, such as ".7", and not an empty number.
        for (u32 k = 0; k <= frac_digits; k++) t += (char)('0' + (seed >> (k % 20)) % 10), seed = seed * 69069u + 1;
        // Exponents run from -350 to 349, past both ends of the range of a double. The cast comes
        // before the subtraction because in unsigned arithmetic 0 - 350 would wrap to a huge
        // positive number.
        if (seed % 3 == 0) t += "e" + std::to_string((i32)(seed % 700) - 350);
        tokens.push_back(t);
    }
    Arenas a;
    for (const std::string& token : tokens) {
        // The comma makes the reader find the end of the number by itself, while parse_f64 is told
        // the exact length of the token.
        std::string text = token + ",";
        JsonReader r;
        json_reader_init(&r, text.c_str(), &a.alloc);
        f64 got = json_reader_number(&r);
        f64 want = parse_f64(token.c_str(), (u32)token.size());
        // Comparing bytes allows no rounding tolerance and tells -0 from 0, which == would not.
        EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << token << ": " << got << " vs " << want;
        EXPECT_EQ(r.pos, token.size()) << token;
    }
}

TEST(JsonReader, booleans_and_null_tell_a_wrong_value_apart) {
    struct Case {
        const char* text;
        i32 boolean;
        // A value that is no boolean leaves pos where it was, at 0 in these rows, so the caller
        // can still read it as something else.
        u32 pos_after;
        i32 logged;
    } cases[] = {
        {"true", 1, 4, 0},
        {" false", 0, 6, 0},
        {"trueish", 1, 4, 0},  // nothing after the word is looked at
        {"\"true\"", JSON_READER_NOT_BOOL, 0, 1},
        {"1", JSON_READER_NOT_BOOL, 0, 1},
        {"fals", JSON_READER_NOT_BOOL, 0, 1},
        {"", JSON_READER_NOT_BOOL, 0, 1},
    };
    for (const Case& c : cases) {
        Arenas a;
        JsonReader r;
        json_reader_init(&r, c.text, &a.alloc);
        // The capture is made anew for each row, so the number of lines belongs to this row's call
        // alone.
        TestLogCapture log;
        EXPECT_EQ(json_reader_bool(&r), c.boolean) << c.text;
        EXPECT_EQ(r.pos, c.pos_after) << c.text;
        EXPECT_EQ((i32)log.lines.size(), c.logged) << c.text;
        if (c.logged) {
            EXPECT_EQ(log.last(), "Expected boolean value");
        }
    }
    Arenas a;
    JsonReader r;
    // The first call takes the blank and the word and ends at 5. The second passes the blank there
    // and stops at 6, on the n of "nil", which it does not consume.
    json_reader_init(&r, " null nil", &a.alloc);
    TestLogCapture log;
    EXPECT_EQ(json_reader_null(&r), 1);
    EXPECT_EQ(json_reader_null(&r), 0);
    EXPECT_EQ(r.pos, 6u);
    EXPECT_EQ(log.last(), "Expected null value");
}

TEST(JsonReader, empty_text_and_blanks) {
    Arenas a;
    JsonReader r;
    json_reader_init(&r, "", &a.alloc);
    // At the end of the text peek and next_char both give 0, and next_char does not advance, so
    // repeated calls stay at the end. The string, number and skip calls below must likewise leave
    // pos at 0.
    EXPECT_EQ(json_reader_at_end(&r), 1);
    EXPECT_EQ(json_reader_peek(&r), 0);
    EXPECT_EQ(json_reader_next_char(&r), 0);
    EXPECT_EQ(r.pos, 0u);
    EXPECT_EQ(json_reader_string(&r), nullptr);
    EXPECT_EQ(json_reader_number(&r), 0.0);
    json_reader_skip_value(&r);
    EXPECT_EQ(r.pos, 0u);

    // Six blanks come first, then the brace at 6 and a byte with its high bit set at 7. The same
    // reader is initialised again, which puts pos back to 0.
    json_reader_init(&r, " \t\r\n\v\f{\xff", &a.alloc);
    EXPECT_EQ(json_reader_expect_object_end(&r), 0);
    EXPECT_EQ(r.pos, 6u);  // a failed expectation leaves pos on the byte that did not fit
    EXPECT_EQ(json_reader_expect_object(&r), 1);
    // As a signed char this byte would be -1; the reader must give 255.
    EXPECT_EQ(json_reader_peek(&r), 0xff);  // bytes read as 0 to 255
    EXPECT_EQ(json_reader_next_char(&r), 0xff);
    EXPECT_EQ(json_reader_at_end(&r), 1);
}

TEST(JsonReader, expect_key_returns_only_the_named_key) {
    Arenas a;
    JsonReader r;
    // Only a blank separates the two strings, as expect_key looks at no colon or comma. The second
    // call finds a well-formed string, yet the name differs, so it gives null and logs.
    json_reader_init(&r, R"("version" "exe")", &a.alloc);
    TestLogCapture log;
    EXPECT_STREQ(json_reader_expect_key(&r, "version"), "version");
    EXPECT_EQ(json_reader_expect_key(&r, "files"), nullptr);
    EXPECT_EQ(log.last(), "Expected specific key");
}

TEST(JsonReader, skip_value_stops_right_after_the_value) {
    // In the first row the outer closing brace is byte 32, so pos becomes 33 and the blank and
    // comma after it stay unread. In "[,,,]" each slot is empty: skipping a value there consumes
    // nothing and the commas carry the scan on to the bracket.
    struct Case {
        const char* text;
        u32 pos_after;
    } cases[] = {
        {R"({"a": [1, {"b": null}], "c": "d"} , 5)", 33},
        {R"( "s\"q" ,)", 7},
        {"[] ,", 2},
        {"{ } ,", 3},
        {"[true, false, null, -1.5e3, \"]\"]x", 32},
        {"-7,", 2},
        {"[1, 2", 5},      // truncated: consumed to the end
        {"[1 2]", 3},      // lenient: stops at the byte that does not fit
        {"{\"a\" 1}", 7},  // a missing colon is passed over
        {"x", 0},          // nothing to skip
        {"[,,,]", 5},
    };
    for (const Case& c : cases) {
        Arenas a;
        JsonReader r;
        json_reader_init(&r, c.text, &a.alloc);
        json_reader_skip_value(&r);
        EXPECT_EQ(r.pos, c.pos_after) << c.text;
    }
    Arenas a;
    JsonReader r;
    json_reader_init(&r, R"({"a": [1, {"b": null}], "c": "d"} , 5)", &a.alloc);
    json_reader_skip_value(&r);
    // Skipping stopped on the blank before the comma, so this also shows that expect_comma passes
    // blanks first.
    EXPECT_EQ(json_reader_expect_comma(&r), 1);
}

TEST(JsonReader, nesting_is_bounded_in_skips_and_counts) {
    // A value one level too deep is refused at its opening bracket, so deep text cannot exhaust
    // the stack; a value exactly at the bound is skipped whole.
    for (u32 depth : {QV_JSON_MAX_DEPTH, QV_JSON_MAX_DEPTH + 1, 100000u}) {
        // As many closing brackets as opening ones, so the text is well formed at every depth and
        // only the bound can cause a refusal.
        std::string text(depth, '[');
        text += std::string(depth, ']');
        Arenas a;
        JsonReader r;
        json_reader_init(&r, text.c_str(), &a.alloc);
        {
            // The inner braces end this capture before canon, called below, sets up its own.
            TestLogCapture log;
            json_reader_skip_value(&r);
            if (depth <= QV_JSON_MAX_DEPTH) {
                EXPECT_EQ(r.pos, r.len);
                EXPECT_TRUE(log.lines.empty());
            } else {
                // The refusal stops the skip short of the end and logs once, not once for every
                // level it unwinds.
                EXPECT_LT(r.pos, r.len) << depth;
                EXPECT_EQ(log.lines.size(), 1u);
            }
            // The skip moved pos, so the reader starts over before the count.
            json_reader_init(&r, text.c_str(), &a.alloc);
            u32 n = 99;
            // Counting an array has to skip its elements, so the same bound applies, and pos stays
            // at 0 whether or not the count succeeds.
            EXPECT_EQ(json_reader_peek_array(&r, &n), depth <= QV_JSON_MAX_DEPTH ? 1 : 0) << depth;
            EXPECT_EQ(r.pos, 0u);
        }
        // The walk reaches one level further than a skip: a depth of QV_JSON_MAX_DEPTH + 1 is
        // refused above but still read here, and only deeper text gives ERROR.
        EXPECT_EQ(canon(text.c_str()) == "ERROR", depth > QV_JSON_MAX_DEPTH + 1) << depth;
    }
}

TEST(JsonReader, raw_value_copies_the_text_as_written) {
    Arenas a;
    JsonReader r;
    // Blanks around a value are dropped and blanks inside it kept. With nothing left to read, the
    // last call gives an empty string and not null.
    json_reader_init(&r, "  { \"a\" : [1, 2] }  , 3", &a.alloc);
    EXPECT_STREQ(json_reader_raw_value(&r, &a.alloc), "{ \"a\" : [1, 2] }");
    EXPECT_EQ(json_reader_expect_comma(&r), 1);
    EXPECT_STREQ(json_reader_raw_value(&r, &a.alloc), "3");
    EXPECT_STREQ(json_reader_raw_value(&r, &a.alloc), "");
}

TEST(JsonReader, arrays_are_counted_without_moving) {
    struct Case {
        const char* text;
        // len is the result of array_len, which counts what it can even in a broken array: "[1, 2"
        // gives 2. peek_array is stricter and reports well_formed as 0 for the same text.
        u32 len;
        i32 well_formed;
        u32 count;
    } cases[] = {
        {" [1, [2, 3], {\"a\": 4}]", 3, 1, 3},
        {"{\"a\": [1]}", 0, 0, 0},
        {"[]", 0, 1, 0},
        {"[ ]", 0, 1, 0},
        {"[1, 2", 2, 0, 0},  // the closing bracket is missing
        {"[1 2]", 1, 0, 0},  // two values separated only by a blank
        {"[1,]", 2, 1, 2},   // skipping at ']' consumes nothing, so the empty slot counts
        {"[", 1, 0, 0},      // the count runs to the end of the text
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        Arenas a;
        JsonReader r;
        json_reader_init(&r, c.text, &a.alloc);
        EXPECT_EQ(json_reader_array_len(&r), c.len) << c.text;
        // Since array_len leaves pos at the start, peek_array can follow on the same reader
        // without another init.
        EXPECT_EQ(r.pos, 0u);
        u32 n = 12345;
        EXPECT_EQ(json_reader_peek_array(&r, &n), c.well_formed) << c.text;
        // The count is compared only after success; for a malformed array no value of n is
        // promised here.
        if (c.well_formed) {
            EXPECT_EQ(n, c.count) << c.text;
        }
        EXPECT_EQ(r.pos, 0u);
    }
}

TEST(JsonReader, a_launcher_style_walk_reads_a_manifest) {
    const char* text = R"({"version": "1.2.3", "exe": "qv_game", "unknown": {"x": [1, 2]},
        "files": [{"path": "bin/qv_game", "sha256": "ab", "bytes": 1024}, {"path": "data/a.pak", "bytes": 5}],
        "debug": false})";
    Arenas a;
    JsonReader r;
    json_reader_init(&r, text, &a.alloc);
    std::string version, exe, paths;
    f64 total = 0;
    // Starts at neither 0 nor 1, so the 0 expected at the end has to come from the text.
    i32 debug = -2;
    ASSERT_EQ(json_reader_expect_object(&r), 1);
    // The order inside is key, colon, value, then an optional comma. The at_end test stops the
    // loop on a truncated object, where no closing brace would turn up.
    while (!json_reader_at_end(&r) && json_reader_peek(&r) != '}') {
        char* key = json_reader_string(&r);
        ASSERT_NE(key, nullptr);
        ASSERT_EQ(json_reader_expect_colon(&r), 1);
        if (!strcmp(key, "version")) {
            version = json_reader_string(&r);
        } else if (!strcmp(key, "exe")) {
            exe = json_reader_string(&r);
        } else if (!strcmp(key, "debug")) {
            debug = json_reader_bool(&r);
        } else if (!strcmp(key, "files")) {
            ASSERT_EQ(json_reader_expect(&r, '['), 1);
            // At the closing bracket expect_object fails and leaves pos there, which ends the loop
            // and lets the expect of ']' below take it.
            while (json_reader_expect_object(&r)) {
                while (!json_reader_at_end(&r) && json_reader_peek(&r) != '}') {
                    char* k = json_reader_string(&r);
                    ASSERT_NE(k, nullptr);
                    ASSERT_EQ(json_reader_expect_colon(&r), 1);
                    if (!strcmp(k, "path"))
                        paths += std::string(json_reader_string(&r)) + ";";
                    else if (!strcmp(k, "bytes"))
                        total += json_reader_number(&r);
                    else
                        json_reader_skip_value(&r);
                    json_reader_skip_ws(&r);
                    if (json_reader_peek(&r) == ',') json_reader_next_char(&r);
                }
                ASSERT_EQ(json_reader_expect_object_end(&r), 1);
                // The result is ignored because the last element has no comma after it; the failed
                // call leaves pos on the bracket.
                json_reader_expect_comma(&r);
            }
            ASSERT_EQ(json_reader_expect(&r, ']'), 1);
        } else {
            // An unknown key still has a value, here an object with an array inside. Skipping it
            // whole puts the reader at the comma, ready for the next key.
            json_reader_skip_value(&r);
        }
        json_reader_skip_ws(&r);
        if (json_reader_peek(&r) == ',') json_reader_next_char(&r);
    }
    EXPECT_EQ(json_reader_expect_object_end(&r), 1);
    EXPECT_EQ(json_reader_at_end(&r), 1);
    EXPECT_EQ(version, "1.2.3");
    EXPECT_EQ(exe, "qv_game");
    EXPECT_EQ(paths, "bin/qv_game;data/a.pak;");
    // 1024 from the first file and 5 from the second; sha256 is skipped on the way.
    EXPECT_EQ(total, 1029.0);
    EXPECT_EQ(debug, 0);
}

TEST(JsonReader, refused_allocation_reads_as_no_string) {
    // Every request for memory through this allocator gives null, so only calls that can do
    // without memory succeed.
    Allocator refuse = {};
    refuse.alloc = [](void*, u64, u64, u32) -> void* { return nullptr; };
    JsonReader r;
    json_reader_init(&r, "\"abc\" 5", &refuse);
    EXPECT_EQ(json_reader_string(&r), nullptr);
    // The string is scanned to its end although no copy could be made, so the reader stays in step
    // and the number after it can still be read.
    EXPECT_EQ(r.pos, 5u);                    // past the closing quote
    EXPECT_EQ(json_reader_number(&r), 5.0);  // numbers need no memory
    json_reader_init(&r, "[1]", &refuse);
    // Null means that the copy failed, as distinct from the empty string that raw_value gives at
    // the end of a text.
    EXPECT_EQ(json_reader_raw_value(&r, &refuse), nullptr);
}

}  // namespace
