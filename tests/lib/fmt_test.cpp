// Tests of the '%' formatter.
#include "lib/fmt.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/memory.h"
#include "lib/type_desc.h"

namespace {

// The string is built from the returned length, so zero bytes in the output survive. A size of 0
// still allocates one byte, which keeps the pointer valid.
std::string format(const char* pattern, const FmtArgs* args, u64 size = 512, i32* cut = nullptr) {
    std::vector<char> buf(size ? size : 1);
    u64 n = fmt_write(buf.data(), size, pattern, args, cut);
    return std::string(buf.data(), n);
}

TEST(Fmt, each_percent_takes_the_next_argument_and_no_escape_exists) {
    // The argument packs live until the end of the full expression, so each row is checked at once.
    auto check = [](const char* pattern, const FmtArgs* args, const std::string& out) {
        EXPECT_EQ(format(pattern, args), out) << pattern;
    };
    // Once the arguments run out, a percent sign is printed as it stands.
    check("a%b%c", FMT_ARGS(7u), "a7b%c");
    check("%%", FMT_ARGS(1, 2), "12");
    check("%%", nullptr, "%%");
    check("%%", FMT_ARGS(), "%%");
    // The surplus 99 is ignored.
    check("% and %", FMT_ARGS("x", 'y', 99), "x and y");
    check("[%]", FMT_ARGS(fmt_arg_make(42, 1, 2)), "[]");     // unknown kinds print nothing
    check("%|%", FMT_ARGS(fmt_arg_make(42, 1, 2), 5), "|5");  // ... and still consume their argument
}

TEST(Fmt, kinds_print_by_type) {
    // Widths pad with zeros up to a cap: 43 zeros and the 20 digits of UINT64_MAX make 63 bytes.
    // Sizes divide by 1024 and keep up to two decimals: 1536 / 1024 is 1.5, and 3 GB plus 10 MB is
    // 3 + 10 / 1024, about 3.0098, printed as 3.01. Plain doubles drop trailing zeros, while the
    // exact form keeps them.
    struct Case {
        FmtArg arg;
        std::string out;
    } cases[] = {
        {fmt_arg_i64(INT64_MIN), "-9223372036854775808"},
        {fmt_arg_i64(-42), "-42"},
        {fmt_arg_u64(UINT64_MAX), "18446744073709551615"},
        {fmt_arg_u64_width(7, 4), "0007"},
        {fmt_arg_u64_width(12345, 2), "12345"},
        {fmt_arg_u64_width(7, 63), std::string(62, '0') + "7"},
        {fmt_arg_u64_width(7, 255), std::string(62, '0') + "7"},  // at most 63 bytes, the digits kept
        {fmt_arg_u64_width(UINT64_MAX, 255), std::string(43, '0') + "18446744073709551615"},
        {fmt_arg_hex(0), "0"},
        {fmt_arg_hex(255, 4), "00ff"},
        {fmt_arg_hex(0xDEADBEEFull), "deadbeef"},
        {fmt_arg_hex(0, 60), std::string(47, '0') + "0"},  // at most 47 padding zeros
        {fmt_arg_char('Q'), "Q"},
        {fmt_arg_char(0), std::string(1, '\0')},
        {fmt_arg_cstr(nullptr), "(null)"},
        {fmt_arg_cstr("text"), "text"},
        {fmt_arg_bytes("abcdef", 3), "abc"},
        {fmt_arg_bytes(nullptr, 3), "(null)"},
        {fmt_arg_size(0), "0 B"},
        {fmt_arg_size(1023), "1023 B"},
        {fmt_arg_size(1536), "1.5 KB"},
        {fmt_arg_size(QV_MB(5) / 2), "2.5 MB"},
        {fmt_arg_size(QV_GB(1)), "1 GB"},
        {fmt_arg_size(QV_GB(3) + QV_MB(10)), "3.01 GB"},
        {fmt_arg_f64(0.125), "0.13"},
        {fmt_arg_f64(-0.5), "-0.5"},
        {fmt_arg_f64(1e16), "10000000000000000"},
        {fmt_arg_f64_exact(2.0, 3), "2.000"},
        {fmt_arg_f64_exact(1.23456, 3), "1.235"},
    };
    for (const Case& c : cases) {
        FmtArgs args = {&c.arg, 1};
        EXPECT_EQ(format("%", &args), c.out) << "kind " << c.arg.kind;
    }
    std::string long_text(300, 'z');
    EXPECT_EQ(format("<%>", FMT_ARGS(long_text.c_str()), 1024), "<" + long_text + ">") << "strings are not cut at 64";
    // The length bounds the text, not the terminator: 4 of the 5 letters are printed.
    String s = {"hello", 4};
    EXPECT_EQ(format("%", FMT_ARGS(s)), "hell");
}

TEST(Fmt, f64_printer_rounds_half_up_and_honours_exact_mode) {
    // Without exact, trailing zeros and a bare point are dropped; with it, the fraction is filled
    // to the requested decimals. Rounding works on the scaled value: 0.005 * 100 is 0.5 and goes
    // up to 1, giving 0.01, while 0.4 goes down to 0. A carry can reach the whole part: 99.99 at
    // one decimal scales to 999.9, rounds to 1000 and prints 100. A tiny negative value keeps its
    // sign as -0, but negative zero prints as 0.
    struct Case {
        f64 value;
        i32 decimals;
        i32 exact;
        const char* out;
    } cases[] = {
        {3.14159, 2, 0, "3.14"},
        {2.5, 2, 0, "2.5"},
        {2.0, 2, 0, "2"},
        {0.004, 2, 0, "0"},
        {0.005, 2, 0, "0.01"},
        {0.125, 2, 0, "0.13"},
        {-0.0, 2, 0, "0"},
        {-1e-9, 2, 0, "-0"},
        {0.5, 2, 1, "0.50"},
        {5.0, 0, 1, "5"},
        {9007199254740992.0, 2, 0, "9007199254740992"},
        {1e19, 2, 0, "10000000000000000000"},
        {1e18, 2, 1, "1000000000000000000.00"},
        {12.5, 17, 1, "12.50000000000000000"},
        {1000000000.5, 17, 0, "1000000000.5"},
        {1000000000.5, 17, 1, "1000000000.50000000000000000"},  // 9 digits kept, zeros pad to 17
        {1.0 / 3.0, 40, 0, "0.33333333333333331"},              // decimals clamp to 17
        {1e20, 2, 0, "1e+20"},                                  // past a u64: the exponent form
        {-1e300, 2, 1, "-1e+300"},
        {18446744073709551616.0, 0, 0, "1.8446744073709552e+19"},  // 2^64 itself
        {18446744073709549568.0, 0, 0, "18446744073709549568"},    // the largest double below it
        {1.7976931348623157e308, 17, 1, "1.7976931348623157e+308"},
        {NAN, 2, 0, "nan"},
        {INFINITY, 2, 0, "inf"},
        {-INFINITY, 2, 1, "-inf"},
        // Fraction digits are written two at a time: leading zeros stay, trailing ones go.
        {1.05, 2, 0, "1.05"},
        {-7.0009, 4, 0, "-7.0009"},
        {7.0009, 6, 1, "7.000900"},
        {0.0625, 12, 0, "0.0625"},
        {99.99, 1, 0, "100"},
        {1e-12, 12, 0, "0.000000000001"},
        {100.5, 3, 0, "100.5"},
        // A product of 2^53 or more is taken exactly: the digits are the double's own, with none
        // made up past its precision.
        {0.1, 17, 0, "0.10000000000000001"},
        {9007199254740994.0, 2, 0, "9007199254740994"},  // 2^53 + 2
        {100000000000000016.0, 2, 1, "100000000000000016.00"},
        {93056293358052144.0, 3, 1, "93056293358052144.000"},
        {-983974078718.9005, 5, 1, "-983974078718.90051"},
    };
    for (const Case& c : cases) {
        char buf[64];
        u32 n = fmt_f64(c.value, buf, c.decimals, c.exact);
        EXPECT_EQ(std::string(buf, n), c.out) << c.value << " d=" << c.decimals << " exact=" << c.exact;
        // The returned length leaves out the terminator, which must still be there.
        EXPECT_EQ(buf[n], 0);
    }
    // 12.5 goes up to 13; rounding half to even would give 12.
    EXPECT_EQ(f64_scale_round(0.125, 100), 13u);
    // A negative value gives 0, so a caller has to scale the magnitude and write the sign itself.
    EXPECT_EQ(f64_scale_round(-1.0, 10), 0u);
}

TEST(Fmt, integer_printers) {
    char buf[32];
    EXPECT_EQ(fmt_u64(0, buf), 1u);
    EXPECT_STREQ(buf, "0");
    // A sign and 19 digits. The magnitude of INT64_MIN does not fit an i64, so simply negating it
    // would overflow.
    EXPECT_EQ(fmt_i64(INT64_MIN, buf), 20u);
    EXPECT_STREQ(buf, "-9223372036854775808");
    EXPECT_EQ(fmt_hex_u64(0xABCull, buf), 3u);
    EXPECT_STREQ(buf, "abc");
    // The filler shows how far the next call writes: with room for 3, "00042" is cut to its first
    // three zeros, and the fourth byte stays x because no terminator is added.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(fmt_u64_padded(buf, 3, 42, 5), 3u) << "room bounds the padded text";
    EXPECT_EQ(std::string(buf, 4), "000x");
    EXPECT_EQ(fmt_u64_padded(buf, 32, 42, 5), 5u);
    EXPECT_EQ(std::string(buf, 5), "00042");
}

// Decimal digits go out two at a time after a count from the highest bit: each side of every
// power of ten.
TEST(Fmt, decimal_digits_at_every_power_of_ten) {
    char buf[64];
    u64 p = 1;
    // 10^19 is the last power of ten that fits a u64. The break at k == 19 leaves before the
    // multiplication that would wrap.
    for (u32 k = 0; k <= 19; k++, p *= 10) {
        // Around 1000 this gives 999, 1000 and 1001, so a digit count that is off by one on either
        // side shows up. For k = 0 the first value is 0.
        for (u64 v : {p - 1, p, p + 1}) {
            EXPECT_EQ(fmt_u64(v, buf), std::to_string(v).size()) << v;
            EXPECT_EQ(std::string(buf), std::to_string(v));
        }
        if (k == 19) break;
    }
    EXPECT_EQ(fmt_u64(UINT64_MAX, buf), 20u);
    EXPECT_STREQ(buf, "18446744073709551615");
}

TEST(Fmt, dates_by_pattern) {
    // Single-digit fields make the zero padding visible, and their distinct values expose swapped
    // fields.
    FmtDateTime d = {2024, 3, 5, 7, 8, 9};
    // Only yyyy and the doubled letters are fields. A lone letter or yy is copied as it stands, so
    // MMM gives the month followed by a plain M.
    struct Case {
        const char* pattern;
        const char* out;
    } cases[] = {
        {"yyyyMMdd_HHmmss", "20240305_070809"},
        {"yyyy-MM-dd_HH-mm-ss", "2024-03-05_07-08-09"},
        {"yyyy-MM-dd HH:mm:ss", "2024-03-05 07:08:09"},
        {"y yy M d H m s", "y yy M d H m s"},
        {"MMM", "03M"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format("%", FMT_ARGS(fmt_arg_date(d, c.pattern))), c.out) << c.pattern;
    }
    // A year below 1000 is padded to four digits.
    FmtDateTime early = {987, 1, 2, 3, 4, 5};
    EXPECT_EQ(format("%", FMT_ARGS(fmt_arg_date(early, "yyyy"))), "0987");
    // Four characters and the terminator fit, so the year is written and the month and day are
    // dropped.
    char small[5];
    EXPECT_EQ(fmt_date(d, "yyyyMMdd", small, sizeof small), 4u);
    EXPECT_STREQ(small, "2024");
}

TEST(Fmt, date_from_unix_ms_uses_the_proleptic_gregorian_calendar) {
    // The rows sit on the leap rules: 2000 is divisible by 400 and has a February 29, while 2100
    // is not a leap year, so its March 1 follows February 28. The last row ends in 999 ms, which
    // are dropped and not rounded up into the next year.
    struct Case {
        u64 ms;
        FmtDateTime d;
    } cases[] = {
        {0, {1970, 1, 1, 0, 0, 0}},
        {1709622489000ull, {2024, 3, 5, 7, 8, 9}},
        {951868799000ull, {2000, 2, 29, 23, 59, 59}},
        {4107585600000ull, {2100, 3, 1, 12, 0, 0}},
        {253402300799999ull, {9999, 12, 31, 23, 59, 59}},
    };
    for (const Case& c : cases) {
        FmtDateTime d = date_from_unix_ms(c.ms);
        // memcmp covers the whole struct, so padding bytes would take part in the comparison if
        // FmtDateTime ever gained any.
        EXPECT_EQ(memcmp(&d, &c.d, sizeof d), 0) << c.ms << " -> " << d.year << "-" << d.month << "-" << d.day << " "
                                                 << d.hour << ":" << d.minute << ":" << d.second;
    }
}

TEST(Fmt, truncation_is_flagged) {
    // The size includes the terminator: 6 bytes hold exactly "hello", and 1 byte holds only the
    // empty string. Empty text in that one byte is complete and therefore not flagged.
    struct Case {
        const char* pattern;
        u64 size;
        std::string out;
        i32 cut;
    } cases[] = {
        {"hello world", 6, "hello", 1},
        {"hello", 6, "hello", 0},
        {"x", 1, "", 1},
        {"", 1, "", 0},
    };
    for (const Case& c : cases) {
        // Starting from -1 proves that the call itself stores 0 when nothing is cut.
        i32 cut = -1;
        EXPECT_EQ(format(c.pattern, nullptr, c.size, &cut), c.out) << c.pattern;
        EXPECT_EQ(cut, c.cut) << c.pattern << " in " << c.size;
    }
    i32 cut = -1;
    EXPECT_EQ(format("x%", FMT_ARGS("abcdef"), 5, &cut), "xabc");
    EXPECT_EQ(cut, 1) << "an argument cut short sets the flag";
    cut = -1;
    char buf[4];
    // With no output buffer the call returns 0 and still clears the flag; nothing counts as cut.
    EXPECT_EQ(fmt_write(nullptr, 4, "x", nullptr, &cut), 0u);
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(fmt_write(buf, 0, "x", nullptr, &cut), 0u);
    EXPECT_EQ(fmt_write(buf, 4, nullptr, nullptr, &cut), 0u);
    // Four bytes leave room for three letters and the terminator.
    EXPECT_EQ(fmt_buf(buf, sizeof buf, "abcdef", nullptr), 3u);
    EXPECT_STREQ(buf, "abc");
}

// A date that fills the output to its last byte is whole; one that loses a digit or a letter is cut.
TEST(Fmt, date_truncation_is_flagged_only_when_cut) {
    FmtDateTime d = {2024, 3, 5, 7, 8, 9};
    struct Case {
        const char* pattern;
        u64 size;
        std::string out;
        i32 cut;
    } cases[] = {
        {"yyyy-MM-dd", 11, "2024-03-05", 0},   // exactly fits
        {"yyyy-MM-dd", 10, "2024-03-0", 1},    // the last digit is lost
        {"yyyy-MM-dd", 8, "2024-03", 1},       // a whole field is lost
        {"yyyy-MM-ddT", 11, "2024-03-05", 1},  // a letter after the fields is lost
    };
    for (const Case& c : cases) {
        i32 cut = -1;
        EXPECT_EQ(format("%", FMT_ARGS(fmt_arg_date(d, c.pattern)), c.size, &cut), c.out) << c.pattern;
        EXPECT_EQ(cut, c.cut) << c.pattern << " in " << c.size;
    }
    // The pattern has four letters but the year prints five digits, so the check for room has to
    // go by the digits and not by the pattern's length.
    FmtDateTime far = {12345, 1, 2, 3, 4, 5};
    i32 cut = -1;
    EXPECT_EQ(format("%", FMT_ARGS(fmt_arg_date(far, "yyyy")), 5, &cut), "1234");
    EXPECT_EQ(cut, 1) << "a year of five digits does not fit four bytes";
}

TEST(Fmt, reflected_value_prints_type_name_then_fields) {
    // Only the name is set, so the type has no fields and the test pins just the name, the opening
    // brace and the closing one.
    TypeDesc type = {};
    type.name = "Point";
    int value = 0;
    std::string out = format("%", FMT_ARGS(fmt_arg_reflect(&value, &type)));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(out.rfind("Point {", 0), 0u) << out;
    EXPECT_EQ(out.back(), '}') << out;
    i32 cut = 0;
    EXPECT_EQ(format("%", FMT_ARGS(fmt_arg_reflect(&value, &type)), 5, &cut), "Poin");
    EXPECT_EQ(cut, 1);
}

// Records every allocation size handed to string_fmt.
std::vector<u64> g_sizes;
Allocator* g_inner;
// The first parameter is ignored: the call is forwarded with the inner allocator's own user
// pointer, taken from g_inner.
void* recording_alloc(void*, u64 size, u64 align, u32 zero) {
    g_sizes.push_back(size);
    return g_inner->alloc(g_inner->user, size, align, zero);
}

TEST(Fmt, string_fmt_doubles_until_the_text_fits) {
    Arena* arena = arena_create_raw(QV_MB(1), 0);
    Allocator inner;
    arena_allocator(&inner, arena);
    // This points at a local of the test, so it must be set before string_fmt runs and is valid
    // only until the test returns.
    g_inner = &inner;
    g_sizes.clear();
    // A copy with only alloc replaced, so everything else behaves as in the arena's allocator.
    Allocator rec = inner;
    rec.alloc = recording_alloc;
    // Seven digits, 991 letters and two digits make 1000 bytes.
    std::string arg(991, 'a');
    String s = string_fmt(&rec, "0123456%89", FMT_ARGS(arg.c_str()));  // a 10-byte pattern, 1000 bytes out
    ASSERT_NE(s.value, nullptr);
    EXPECT_EQ(s.len, 1000u);
    EXPECT_EQ(std::string(s.value, s.len), "0123456" + arg + "89");
    EXPECT_EQ(s.value[s.len], 0);
    // With its terminator the text needs 1001 bytes. 276 and 552 are too small, so the size
    // doubles twice and 1104 is the first that fits.
    EXPECT_EQ(g_sizes, (std::vector<u64>{276, 552, 1104}));
    // The string was allocated from this arena, so the arena may go only after the last check on
    // it.
    arena_destroy(arena);
}

}  // namespace
