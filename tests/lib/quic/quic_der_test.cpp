// DER primitives: length forms both ways, INTEGER and time rules, the peek on a tag mismatch,
// long names, counting-mode measurement, PBKDF2 (RFC 7914 section 11) and the base64 table.
#include "lib/quic/quic_der.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "quic_test_util.h"

namespace {

// Tests the DER writers and readers against literal encodings, then against each other for dates
// and names. Writer cases go through a function pointer into a scratch buffer and are compared as
// hex, while reader cases start from hex and check both the result and the reader's error flag.
// The two are separate on purpose: a tag mismatch returns 0 without setting the flag, whereas a
// malformed element sets it. The last test covers key derivation and base64 digit values.
std::string der_written(void (*fill)(QuicWriter*, u32), u32 arg) {
    std::vector<u8> buf(1024);
    QuicWriter w;
    quic_wr_init(&w, buf.data(), (u32)buf.size());
    fill(&w, arg);
    EXPECT_EQ(w.error, 0u);
    return test_hex(buf.data(), quic_wr_offset(&w, buf.data()));
}

// Has the same signature as quic_der_put_uint, so both can stand in one case table.
void der_fill_octets(QuicWriter* w, u32 n) {
    std::vector<u8> b(n, 0xAB);
    quic_der_put_octets(w, b.data(), n);
}

}  // namespace

TEST(QuicDer, writers_pick_the_shortest_length_and_integer_forms) {
    // Lengths up to 127 take one byte; 200 needs 81 c8 and 300 needs 82 01 2c, for totals of 129,
    // 203 and 304. INTEGER is signed, so a value whose top bit is set gets a leading zero: 0x80
    // becomes 02 02 00 80.
    struct Case {
        void (*fill)(QuicWriter*, u32);
        u32 arg;
        const char* prefix;
        size_t total;
    } cases[] = {
        {der_fill_octets, 127, "047f", 129},
        {der_fill_octets, 200, "0481c8", 203},
        {der_fill_octets, 300, "0482012c", 304},
        {quic_der_put_uint, 0, "020100", 3},
        {quic_der_put_uint, 0x80, "02020080", 4},
        {quic_der_put_uint, 0x01000000, "020401000000", 6},
        {quic_der_put_uint, 0xFFFFFFFF, "020500ffffffff", 7},
    };
    for (const Case& c : cases) {
        std::string hex = der_written(c.fill, c.arg);
        EXPECT_EQ(hex.substr(0, strlen(c.prefix)), c.prefix);
        EXPECT_EQ(hex.size(), c.total * 2) << c.prefix;
    }
    // The same element counted without a buffer measures the same length.
    QuicWriter w;
    quic_wr_init(&w, nullptr, 1000);
    der_fill_octets(&w, 300);
    EXPECT_EQ(quic_wr_offset(&w, nullptr), 304u);
    // One byte less than the 304 just measured, so the element must fail even though no memory is
    // written.
    quic_wr_init(&w, nullptr, 303);
    der_fill_octets(&w, 300);
    EXPECT_EQ(w.error, 1u) << "no room for the long-form length bytes";
}

TEST(QuicDer, reads_refuse_indefinite_and_overlong_lengths_and_peek_on_a_tag_mismatch) {
    // Refused are the indefinite form (80), four length bytes (84) even with the body complete, a
    // body shorter than its length, and a lone tag. Long forms with a needlessly large length
    // field, such as 81 05, are accepted, so the reader is laxer here than the writer.
    struct Case {
        const char* hex;
        int ok;
    } cases[] = {{"3080000000", 0},
                 {"30840000000100", 0},
                 {"30810501020304 05", 1},
                 {"308105010203", 0},
                 {"3082000100", 1},
                 {"3083000001aa", 1},
                 {"30", 0}};
    for (const Case& c : cases) {
        std::vector<u8> b = test_unhex(c.hex);
        QuicReader r = quic_rd_init(b.data(), (u32)b.size()), e;
        EXPECT_EQ(quic_der_read(&r, 0x30, &e), c.ok) << c.hex;
        EXPECT_EQ(r.error, c.ok ? 0u : 1u) << c.hex;
    }
    std::vector<u8> b = test_unhex("a003020102 0201 05");
    QuicReader r = quic_rd_init(b.data(), (u32)b.size()), e;
    // Since a mismatch consumes nothing and leaves the flag clear, a caller can probe for an
    // optional element and then try another tag on the same reader.
    EXPECT_EQ(quic_der_read(&r, QUIC_DER_INTEGER, &e), 0) << "[0] is not an INTEGER";
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(quic_der_read(&r, QUIC_DER_CONTEXT0, &e), 1) << "the mismatch left the tag in place";
    const u8* bytes;
    u32 len;
    EXPECT_EQ(quic_der_read_uint(&r, &bytes, &len), 1);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(bytes[0], 5);

    // A set top bit means a negative number and is refused, as is an empty INTEGER. A leading zero
    // stays in the returned bytes, so 00 ff has length 2.
    struct UintCase {
        const char* hex;
        int ok;
        u32 len;
    } uints[] = {{"0201ff", 0, 0}, {"0200", 0, 0}, {"020200ff", 1, 2}};
    for (const UintCase& c : uints) {
        std::vector<u8> v = test_unhex(c.hex);
        QuicReader ur = quic_rd_init(v.data(), (u32)v.size());
        len = 0;
        EXPECT_EQ(quic_der_read_uint(&ur, &bytes, &len), c.ok) << c.hex;
        EXPECT_EQ(len, c.len);
    }
}

TEST(QuicDer, times_read_and_write_across_the_2050_switch) {
    // Two-digit years from 50 mean 19xx and those below mean 20xx, so 500101 is 1950 and its
    // negative time wraps in the u64. February 29 is valid in 2000 and 2048 but not in 2049 or
    // 2100. Second 60 and hour 24 are refused, as is a four-digit year under the UTCTime tag.
    struct Case {
        const char* text;
        u8 tag;
        int ok;
        u64 seconds;
    } cases[] = {
        {"491231235959Z", QUIC_DER_UTC_TIME, 1, 2524607999ull},
        {"500101000000Z", QUIC_DER_UTC_TIME, 1, (u64)-631152000ll},
        {"20500101000000Z", QUIC_DER_GENERALIZED_TIME, 1, 2524608000ull},
        {"491331235959Z", QUIC_DER_UTC_TIME, 0, 0},
        {"491200235959Z", QUIC_DER_UTC_TIME, 0, 0},
        {"4912312359+0100", QUIC_DER_UTC_TIME, 0, 0},
        {"20500101000000Z", QUIC_DER_UTC_TIME, 0, 0},
        {"491231235959Z", QUIC_DER_OCTET_STRING, 0, 0},
        {"480229000000Z", QUIC_DER_UTC_TIME, 1, 2466547200ull},
        {"000229235959Z", QUIC_DER_UTC_TIME, 1, 951868799ull},
        {"490229000000Z", QUIC_DER_UTC_TIME, 0, 0},
        {"21000229000000Z", QUIC_DER_GENERALIZED_TIME, 0, 0},
        {"490431000000Z", QUIC_DER_UTC_TIME, 0, 0},
        {"490230000000Z", QUIC_DER_UTC_TIME, 0, 0},
        {"491231240000Z", QUIC_DER_UTC_TIME, 0, 0},
        {"491231236000Z", QUIC_DER_UTC_TIME, 0, 0},
        {"491231235960Z", QUIC_DER_UTC_TIME, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<u8> b = {c.tag, (u8)strlen(c.text)};
        b.insert(b.end(), c.text, c.text + strlen(c.text));
        QuicReader r = quic_rd_init(b.data(), (u32)b.size());
        u64 s = 0;
        EXPECT_EQ(quic_der_read_time(&r, &s), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(s, c.seconds) << c.text;
        }
    }
    // The last second of 2049 and the first of 2050: the writer must change its tag between them,
    // and both must read back unchanged.
    for (u64 s : {2524607999ull, 2524608000ull}) {
        u8 buf[32];
        QuicWriter w;
        quic_wr_init(&w, buf, sizeof buf);
        quic_der_put_time(&w, s);
        EXPECT_EQ(buf[0], s < 2524608000ull ? QUIC_DER_UTC_TIME : QUIC_DER_GENERALIZED_TIME);
        QuicReader r = quic_rd_init(buf, quic_wr_offset(&w, buf));
        u64 back = 0;
        EXPECT_EQ(quic_der_read_time(&r, &back), 1);
        EXPECT_EQ(back, s);
    }
    EXPECT_EQ(quic_unix_from_civil(1970, 1, 1, 0, 0, 0), 0u);
    // One second after 000229235959Z in the table above, so the leap day of 2000 is counted.
    EXPECT_EQ(quic_unix_from_civil(2000, 3, 1, 0, 0, 0), 951868800u);
    QuicCivilTime t;
    quic_civil_from_unix(&t, 4102444800ull);
    EXPECT_TRUE(t.year == 2100 && t.month == 1 && t.day == 1 && t.hour == 0 && t.minute == 0 && t.second == 0);
}

// Names of 128 bytes and more need long-form lengths on every enclosing element, the string's too.
TEST(QuicDer, common_names_of_any_length_read_back_whole) {
    // The lengths sit on both sides of the switch to long form. At 127 the string still has a
    // short length, but its 129 bytes and the 5 of the OID make 134, so the elements around it
    // already need the long one.
    for (u32 n : {1u, 127u, 128u, 200u, 300u}) {
        std::string name(n, 'q');
        std::vector<u8> buf(1024);
        QuicWriter w;
        quic_wr_init(&w, buf.data(), (u32)buf.size());
        quic_der_put_cn_name(&w, name.c_str());
        ASSERT_EQ(w.error, 0u);
        QuicReader r = quic_rd_init(buf.data(), quic_wr_offset(&w, buf.data())), seq, set, atv, oid, str;
        ASSERT_TRUE(quic_der_read(&r, QUIC_DER_SEQUENCE, &seq) && quic_der_read(&seq, QUIC_DER_SET, &set) &&
                    quic_der_read(&set, QUIC_DER_SEQUENCE, &atv) && quic_der_read(&atv, QUIC_DER_OID, &oid) &&
                    quic_der_read(&atv, QUIC_DER_UTF8_STRING, &str))
            << n;
        EXPECT_EQ(std::string((const char*)str.cur, quic_rd_remaining(&str)), name);
        // Nothing may be left after the outer SEQUENCE, which shows that its length covers the
        // whole name.
        EXPECT_EQ(quic_rd_remaining(&r), 0u);
    }
}

TEST(QuicDer, pbkdf2_matches_rfc7914_and_base64_values_follow_rfc4648) {
    u8 out[32];
    quic_pbkdf2_sha256("passwd", 6, (const u8*)"salt", 4, 1, out);
    EXPECT_EQ(test_hex(out, 32), "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
    quic_pbkdf2_sha256("Password", 8, (const u8*)"NaCl", 4, 80000, out);
    EXPECT_EQ(test_hex(out, 32), "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56");
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // A character's position in the alphabet is its value.
    for (i32 i = 0; i < 64; i++) EXPECT_EQ(quic_base64_value((u8)alphabet[i]), i);
    // Padding, the URL-safe digits, whitespace, NUL and bytes above 0x7F all give -1, so a decoder
    // has to deal with '=' and line breaks itself.
    for (u8 c : {(u8)'=', (u8)'-', (u8)'_', (u8)' ', (u8)'\n', (u8)0, (u8)0x80}) EXPECT_EQ(quic_base64_value(c), -1);
}
