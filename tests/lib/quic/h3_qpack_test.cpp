// QPACK: the kept Huffman table against its own canonical form and the RFC 7541 examples, prefix
// integers, field sections encoded and decoded over the static table, and the refusals of
// anything that needs a dynamic table or breaks a length, padding or limit rule.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/quic/h3.h"
#include "support/test_hex.h"

namespace {

// The field borrows both strings without copying, so they must outlive it. Lengths come from
// strlen, which rules out values with embedded zero bytes.
H3Field qpack_test_field(const char* name, const char* value) {
    return H3Field{(const u8*)name, (const u8*)value, (u32)strlen(name), (u32)strlen(value)};
}

std::string qpack_test_encode(const std::vector<H3Field>& fields) {
    u8 buf[1024];
    QuicWriter w;
    quic_wr_init(&w, buf, sizeof buf);
    qpack_encode(&w, fields.data(), (u32)fields.size());
    EXPECT_EQ(w.error, 0u);
    return test_hex(buf, quic_wr_offset(&w, buf));
}

struct QpackDecoded {
    u32 result;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Decoded fields point into the section, the static table or the local huff buffer, so they are
// copied into strings before huff goes away. The copy also runs after a failure, for as many
// fields as count reports.
QpackDecoded qpack_test_decode(const std::vector<u8>& section, u32 capacity = 64, u64 limit = 16384) {
    std::vector<H3Field> fields(capacity + 1);
    std::vector<u8> huff(qpack_huffman_decoded_max((u32)section.size()));
    u32 count = 0;
    QpackDecoded out;
    out.result = qpack_decode(section.data(), (u32)section.size(), fields.data(), capacity, &count, huff.data(),
                              (u32)huff.size(), limit);
    for (u32 i = 0; i < count; i++) {
        out.fields.emplace_back(std::string((const char*)fields[i].name, fields[i].name_len),
                                std::string((const char*)fields[i].value, fields[i].value_len));
    }
    return out;
}

// On failure the text is empty whatever was written to the buffer, so callers must look at ok to
// tell a failure from an empty string.
std::string qpack_test_huff_decode(const std::vector<u8>& coded, int* ok) {
    std::vector<u8> out(qpack_huffman_decoded_max((u32)coded.size()));
    u32 n = 0;
    *ok = qpack_huffman_decode(coded.data(), (u32)coded.size(), out.data(), (u32)out.size(), &n);
    return std::string((const char*)out.data(), *ok ? n : 0);
}

}  // namespace

TEST(H3Qpack, huffman_table_is_a_complete_canonical_code) {
    // Kraft sum exactly 1 (as 2^30 units) and codes counting up within each length in symbol
    // order: what the length-by-length decoder assumes of the kept table.
    u64 kraft = 0;
    std::vector<std::pair<u32, u32>> order;
    // Symbols 0 to 255 are the byte values and 256 is the end-of-string code.
    for (u32 s = 0; s < 257; s++) {
        u32 code, bits;
        qpack_huffman_code(s, &code, &bits);
        ASSERT_GE(bits, 5u);
        ASSERT_LE(bits, 30u);
        // A code of b bits takes up 2^(30 - b) of the 2^30 possible 30-bit patterns. A sum of
        // exactly 2^30 means that no pattern is left over or claimed twice.
        kraft += 1ull << (30 - bits);
        order.push_back({bits, s});
    }
    EXPECT_EQ(kraft, 1ull << 30);
    std::sort(order.begin(), order.end());
    u32 expect = 0, prev_bits = order[0].first;
    for (size_t i = 0; i < order.size(); i++) {
        u32 code, bits;
        qpack_huffman_code(order[i].second, &code, &bits);
        // The next code is the previous one plus 1, shifted left by the growth in length. The ten
        // 5-bit codes run from 0 to 9, so the first 6-bit code is (9 + 1) << 1 = 20, binary
        // 010100.
        if (i > 0) expect = (expect + 1) << (bits - prev_bits);
        prev_bits = bits;
        ASSERT_EQ(code, expect) << "symbol " << order[i].second;
    }
    u32 eos, eos_bits;
    // The end-of-string code is all ones, and padding is made of its leading bits; that is why a
    // whole one inside a string must be refused.
    qpack_huffman_code(256, &eos, &eos_bits);
    EXPECT_EQ(eos, 0x3fffffffu);
    EXPECT_EQ(eos_bits, 30u);
}

TEST(H3Qpack, huffman_strings_of_rfc7541_c4_and_c6_both_ways) {
    struct Row {
        const char* text;
        const char* coded;
    } rows[] = {
        {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
        {"no-cache", "a8eb10649cbf"},
        {"custom-key", "25a849e95ba97d7f"},
        {"custom-value", "25a849e95bb8e8b4bf"},
        {"302", "6402"},
        {"307", "640eff"},
        {"private", "aec3771a4b"},
        {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
        {"Mon, 21 Oct 2013 20:13:22 GMT", "d07abe941054d444a8200595040b8166e084a62d1bff"},
        {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
        {"gzip", "9bd9ab"},
        {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
         "94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"},
    };
    // "302" takes 6 + 5 + 5 = 16 bits and needs no padding. "307" takes 17, so its last byte
    // carries seven one bits, the longest padding allowed.
    for (const Row& r : rows) {
        u32 n = (u32)strlen(r.text);
        std::vector<u8> coded(qpack_huffman_encoded_len((const u8*)r.text, n));
        // The encoder gets no capacity, so the buffer must already have the length that
        // qpack_huffman_encoded_len reports.
        qpack_huffman_encode((const u8*)r.text, n, coded.data());
        EXPECT_EQ(test_hex(coded), r.coded) << r.text;
        int ok = 0;
        // Decodes the published bytes rather than the encoder's output, so matching mistakes in
        // the two directions cannot hide each other.
        EXPECT_EQ(qpack_test_huff_decode(test_unhex(r.coded), &ok), r.text);
        EXPECT_EQ(ok, 1) << r.text;
    }
}

TEST(H3Qpack, huffman_decoding_enforces_padding_eos_and_room) {
    struct Row {
        const char* coded;
        int ok;
        const char* why;
    } rows[] = {
        {"", 1, "empty string"},
        {"1f", 1, "'a' (00011) then three one bits"},
        {"1fff", 0, "padding of eleven bits"},
        {"ff", 0, "eight one bits of padding"},
        {"1e", 0, "padding with a zero bit"},
        {"fffffffc", 0, "EOS (30 ones) inside the string"},
        {"6402", 1, "'302' ends on a byte boundary"},
    };
    for (const Row& r : rows) {
        // Starting from -1 makes a result that was never set fail in either kind of row.
        int ok = -1;
        qpack_test_huff_decode(test_unhex(r.coded), &ok);
        EXPECT_EQ(ok, r.ok) << r.why;
    }
    // A destination one byte short fails instead of writing past it.
    std::vector<u8> coded = test_unhex("f1e3c2e5f23a6ba0ab90f4ff");
    u8 out[15];
    u32 n = 0;
    EXPECT_EQ(qpack_huffman_decode(coded.data(), (u32)coded.size(), out, 14, &n), 0);
    EXPECT_EQ(qpack_huffman_decode(coded.data(), (u32)coded.size(), out, 15, &n), 1);
    EXPECT_EQ(n, 15u);
}

TEST(H3Qpack, prefix_integers_read_back_and_refuse_overlong_forms) {
    struct Row {
        u32 n;
        u64 value;
        const char* bytes;
    } rows[] = {
        {5, 10, "0a"},   {5, 1337, "1f9a0a"}, {8, 42, "2a"},   {6, 62, "3e"},
        {6, 63, "3f00"}, {7, 0, "00"},        {4, 98, "0f53"}, {8, (1ull << 62) - 1, "ff80feffffffffffff3f"},
    };
    for (const Row& r : rows) {
        u8 buf[16];
        QuicWriter w;
        quic_wr_init(&w, buf, sizeof buf);
        // A value that does not fit below the all-ones prefix continues in 7-bit groups, lowest
        // first. 1337 with 5 bits leaves 1337 - 31 = 1306 = 10 * 128 + 26, giving 1f 9a 0a. 63
        // with 6 bits fills the prefix exactly and still needs a zero byte after it.
        qpack_int_write(&w, 0, r.n, r.value);
        EXPECT_EQ(test_hex(buf, quic_wr_offset(&w, buf)), r.bytes) << r.value;
        std::vector<u8> in = test_unhex(r.bytes);
        u32 pos = 0;
        u64 v = 0;
        EXPECT_EQ(qpack_int_read(in.data(), (u32)in.size(), &pos, r.n, &v), 1);
        EXPECT_EQ(v, r.value);
        EXPECT_EQ(pos, in.size());
        // Any shorter input, the empty one included, must be refused rather than read as a smaller
        // number. pos is reset because the successful read above moved it.
        for (u32 cut = 0; cut < in.size(); cut++) {
            pos = 0;
            EXPECT_EQ(qpack_int_read(in.data(), cut, &pos, r.n, &v), 0) << r.bytes << " cut at " << cut;
        }
    }
    // The pattern's high bits stay in the first byte.
    u8 buf[4];
    QuicWriter w;
    quic_wr_init(&w, buf, sizeof buf);
    qpack_int_write(&w, 0xC0, 6, 15);
    EXPECT_EQ(buf[0], 0xCF);
    struct Bad {
        const char* bytes;
        const char* why;
    } bad[] = {
        {"ff81feffffffffffff3f", "2^62"},
        {"ff8080808080808080808000", "a tenth continuation byte"},
    };
    // The first row is one more than the largest value accepted above: only its first continuation
    // byte differs, 81 instead of 80. The limit matches the 62-bit range of QUIC integers.
    for (const Bad& b : bad) {
        std::vector<u8> in = test_unhex(b.bytes);
        u32 pos = 0;
        u64 v = 0;
        EXPECT_EQ(qpack_int_read(in.data(), (u32)in.size(), &pos, 8, &v), 0) << b.why;
    }
}

TEST(H3Qpack, field_sections_encode_to_static_references_and_shortest_literals) {
    struct Row {
        std::vector<H3Field> fields;
        const char* section;
    } rows[] = {
        {{qpack_test_field(":method", "CONNECT")}, "0000cf"},
        {{qpack_test_field(":path", "/qv")}, "000051032f7176"},  // Huffman would also take 3 bytes
        {{qpack_test_field(":status", "200")}, "0000d9"},
        {{qpack_test_field("content-length", "1024")}, "000054830804d7"},
        {{qpack_test_field("x-frame-options", "sameorigin")}, "0000ff23"},
    };
    // The leading 0000 says that no dynamic entries are needed. cf is 0xC0 plus static index 15,
    // and 51 is 0x50 plus name index 1 with a literal value. ff23 is index 63 + 35 = 98, too large
    // for the 6-bit prefix.
    for (Row& r : rows) EXPECT_EQ(qpack_test_encode(r.fields), r.section);
    // A name outside the table goes out as a literal name (pattern 0x20 with its H flag).
    std::string wt = qpack_test_encode({qpack_test_field("sec-webtransport-http3-draft", "draft02")});
    std::vector<u8> bytes = test_unhex(wt.c_str());
    ASSERT_GE(bytes.size(), 3u);
    // The mask keeps only the three pattern bits, so the check holds whether or not the name is
    // Huffman coded and however long it is.
    EXPECT_EQ(bytes[2] & 0xE0, 0x20);
    QpackDecoded d = qpack_test_decode(bytes);
    ASSERT_EQ(d.result, 0u);
    ASSERT_EQ(d.fields.size(), 1u);
    EXPECT_EQ(d.fields[0].first, "sec-webtransport-http3-draft");
    EXPECT_EQ(d.fields[0].second, "draft02");
}

TEST(H3Qpack, rfc9204_b1_decodes_and_dynamic_table_examples_are_refused) {
    QpackDecoded b1 = qpack_test_decode(test_unhex("0000510b2f696e6465782e68746d6c"));
    ASSERT_EQ(b1.result, 0u);
    ASSERT_EQ(b1.fields.size(), 1u);
    EXPECT_EQ(b1.fields[0].first, ":path");
    EXPECT_EQ(b1.fields[0].second, "/index.html");
    // The field sections of B.2 to B.5 all lean on inserted entries.
    const char* dynamic[] = {"03811011", "0381d980", "0500808111", "0400828180"};
    // Each section begins with a nonzero Required Insert Count, which a decoder without a dynamic
    // table cannot meet. Result 1 is the refusal of the section itself, distinct from 2 for a
    // limit.
    for (const char* s : dynamic) EXPECT_EQ(qpack_test_decode(test_unhex(s)).result, 1u) << s;
}

TEST(H3Qpack, decoding_refuses_malformed_sections_and_reports_limits) {
    struct Row {
        const char* section;
        u32 result;
        const char* why;
    } rows[] = {
        {"", 1, "empty section"},
        {"0100", 1, "Required Insert Count 1"},
        {"0000ff24", 1, "static index 99"},
        {"000080", 1, "dynamic indexed line"},
        {"000040", 1, "dynamic name reference"},
        {"000010", 1, "post-base indexed line"},
        {"000000", 1, "post-base name reference"},
        {"0000510b2f696e646578", 1, "value shorter than its length"},
        {"00005181ff", 1, "Huffman value with eight bits of padding"},
        {"000023616263", 1, "literal name without its value"},
        {"00", 1, "Delta Base missing"},
        {"0000", 0, "prefix alone is an empty section"},
    };
    // ff24 is 63 + 36 = 99, one past the last static entry; the next check shows that 98 still
    // decodes.
    for (const Row& r : rows) EXPECT_EQ(qpack_test_decode(test_unhex(r.section)).result, r.result) << r.why;
    QpackDecoded x = qpack_test_decode(test_unhex("0000ff23"));
    ASSERT_EQ(x.fields.size(), 1u);
    EXPECT_EQ(x.fields[0].first, "x-frame-options");
    EXPECT_EQ(x.fields[0].second, "sameorigin");
    // Capacity and size limit: ":status" "200" counts 7 + 3 + 32 = 42.
    EXPECT_EQ(qpack_test_decode(test_unhex("0000d9d9"), 1).result, 2u);
    EXPECT_EQ(qpack_test_decode(test_unhex("0000d9d9"), 2).result, 0u);
    // Two such lines count 84, so a limit of 83 refuses them and 84 lets them through: the limit
    // is inclusive. Result 2 tells the caller that the section was too large, not malformed.
    EXPECT_EQ(qpack_test_decode(test_unhex("0000d9d9"), 64, 83).result, 2u);
    EXPECT_EQ(qpack_test_decode(test_unhex("0000d9d9"), 64, 84).result, 0u);
}

TEST(H3Qpack, any_field_set_survives_a_round_trip) {
    // 300 characters force a length with continuation bytes even in Huffman form: 299 codes of 7
    // bits and one of 28 make 2121 bits, or 266 bytes, beyond the 126 that fit in a 7-bit prefix.
    std::string long_value(300, 'v');
    long_value[7] = (char)0xFE;  // a byte with a 28-bit code
    std::vector<H3Field> fields = {
        qpack_test_field(":method", "GET"),
        qpack_test_field(":scheme", "https"),
        qpack_test_field(":authority", "localhost"),
        qpack_test_field(":path", "/files/a.bin?x=1"),
        qpack_test_field("user-agent", "qv"),
        qpack_test_field("x-custom-name", ""),
        H3Field{(const u8*)"x-long", (const u8*)long_value.data(), 6, (u32)long_value.size()},
    };
    // The set mixes full static matches, static names with other values, names outside the table
    // and an empty value, so the different line forms go through one section.
    std::vector<u8> section = test_unhex(qpack_test_encode(fields).c_str());
    QpackDecoded d = qpack_test_decode(section);
    ASSERT_EQ(d.result, 0u);
    ASSERT_EQ(d.fields.size(), fields.size());
    for (size_t i = 0; i < fields.size(); i++) {
        EXPECT_EQ(d.fields[i].first, std::string((const char*)fields[i].name, fields[i].name_len));
        EXPECT_EQ(d.fields[i].second, std::string((const char*)fields[i].value, fields[i].value_len));
    }
    // Every cut short of the whole either fails or decodes a prefix of the lines, never more.
    for (size_t cut = 0; cut < section.size(); cut++) {
        // A cut that falls between two lines leaves a valid shorter section, so success is allowed
        // here and only the number of fields is bounded.
        QpackDecoded c = qpack_test_decode(std::vector<u8>(section.begin(), section.begin() + cut));
        EXPECT_LE(c.fields.size(), fields.size());
    }
}
