// STUN codec: the published test vectors (request, IPv4 and IPv6 responses, long-term credentials),
// refusal tables for malformed messages, stream framing and the writer's overflow rule.
#include "lib/net/net_stun.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/net/net_ice_candidate.h"
#include "support/test_hex.h"

namespace {

// RFC 5769 section 2.1: Binding request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME,
// MESSAGE-INTEGRITY (short-term password) and FINGERPRINT.
const char* const STUN_VECTOR_REQUEST =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
    "002400046e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf";
// Header length 0x3c gives 80 bytes in all. SOFTWARE is 11 bytes padded with a space instead of
// zero; the pad byte is covered by the HMAC and the CRC, so it can't be normalised.
const char* const STUN_VECTOR_IPV4 =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96";
// Here the address is XORed with the cookie followed by the transaction id: the first word
// 0113a9fa ^ 2112a442 gives 20010db8, the 2001:db8 of the expected text.
const char* const STUN_VECTOR_IPV6 =
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf11784c97c8292c275bfe3ed41"
    "80280004c8fb0b4c";
// The message ends with MESSAGE-INTEGRITY and has no FINGERPRINT. USERNAME is 18 bytes of UTF-8
// followed by two bytes of padding.
const char* const STUN_VECTOR_LONG_TERM =
    "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383e382afe382b90000"
    "0015001c662f2f3439396b39353464364f4c33346f4c394653547679363473410014000b6578616d706c652e6f726700"
    "00080014f67024656dd64a3e02b8e0712e85c9a28ca89666";
// Its 22 characters serve directly as the HMAC key, without hashing and without the terminator.
const char* const STUN_SHORT_TERM_PASSWORD = "VOgYmcXo6WrTqBz/QlBxDz";

// Borrows the text without copying it, so the argument must outlive the String.
String stun_str(const char* s) {
    return String{s, (u32)strlen(s)};
}

// Parsed texts point into the message and have no terminator, so the copy goes by length.
std::string stun_text(String s) {
    return std::string(s.value, s.len);
}

// Gives the address without its port, which is why the tests compare ports separately.
std::string stun_addr(const OsNetAddress& a) {
    char buf[64];
    net_address_to_text(&a, buf, sizeof buf);
    return buf;
}

// A message built by the writer: type, then the caller's attributes.
struct StunBuilt {
    // The writer keeps filling this array through w, so a copied StunBuilt would have a writer
    // that still points at the first object's bytes.
    u8 buf[600];
    StunWriter w;
    explicit StunBuilt(u16 method = STUN_METHOD_BINDING, u16 cls = STUN_CLASS_REQUEST) {
        const u8 tid[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        stun_writer_init(&w, buf, sizeof buf, method, cls, tid);
    }
    // Counts the 20-byte header as well as the attributes with their padding.
    u32 length() const { return stun_writer_length(&w); }
};

}  // namespace

TEST(NetStun, sample_request_parses_and_verifies_with_the_short_term_password) {
    std::vector<u8> b = test_unhex(STUN_VECTOR_REQUEST);
    // 20 header bytes plus the 0x58 = 88 that the length field announces.
    ASSERT_EQ(b.size(), 108u);
    StunMessage m;
    // The texts in m point into b, so the vector must stay alive and unchanged while m is read.
    ASSERT_TRUE(stun_parse(b.data(), (u32)b.size(), &m));
    EXPECT_EQ(m.method, STUN_METHOD_BINDING);
    EXPECT_EQ(m.msg_class, STUN_CLASS_REQUEST);
    EXPECT_EQ(stun_text(m.software), "STUN test client");
    EXPECT_EQ(m.priority, 0x6e0001ffu);
    EXPECT_EQ(m.tie_breaker, 0x932ff9b151263b36ull);
    EXPECT_EQ(stun_text(m.username), "evtj:h6vY");
    // Compared for equality, so a flag set by mistake fails the test just as a missing one does.
    // The controlled flag also tells the role, since ICE-CONTROLLING fills the same tie_breaker.
    const u32 want = STUN_HAS_SOFTWARE | STUN_HAS_PRIORITY | STUN_HAS_ICE_CONTROLLED | STUN_HAS_USERNAME |
                     STUN_HAS_MESSAGE_INTEGRITY | STUN_HAS_FINGERPRINT;
    EXPECT_EQ(m.flags, want);
    // The header length 0x58 includes the 8 bytes of FINGERPRINT, but the HMAC is defined over a
    // header whose length ends with MESSAGE-INTEGRITY, 0x50. The check succeeds only if it hashes
    // that shorter length.
    EXPECT_TRUE(stun_check_integrity(&m, STUN_SHORT_TERM_PASSWORD, (u32)strlen(STUN_SHORT_TERM_PASSWORD)));
    // Only the case of the last letter differs.
    EXPECT_FALSE(stun_check_integrity(&m, "VOkJxbRl1RmTxUk/WvJxBT", 22));
}

TEST(NetStun, sample_responses_give_the_mapped_address_in_both_families) {
    struct Row {
        const char* hex;
        const char* mapped;
    };
    const Row rows[] = {{STUN_VECTOR_IPV4, "192.0.2.1"}, {STUN_VECTOR_IPV6, "2001:db8:1234:5678:11:2233:4455:6677"}};
    for (const Row& r : rows) {
        std::vector<u8> b = test_unhex(r.hex);
        StunMessage m;
        ASSERT_TRUE(stun_parse(b.data(), (u32)b.size(), &m)) << r.mapped;
        EXPECT_EQ(m.msg_class, STUN_CLASS_SUCCESS);
        EXPECT_EQ(stun_text(m.software), "test vector");
        ASSERT_TRUE(m.flags & STUN_HAS_XOR_MAPPED_ADDRESS);
        EXPECT_EQ(stun_addr(m.xor_mapped), r.mapped);
        // The port is XORed with the top half of the cookie: 0xa147 ^ 0x2112 = 0x8055 = 32853, in
        // both families.
        EXPECT_EQ(m.xor_mapped.port, 32853);
        EXPECT_TRUE(m.flags & STUN_HAS_FINGERPRINT);
        EXPECT_TRUE(stun_check_integrity(&m, STUN_SHORT_TERM_PASSWORD, (u32)strlen(STUN_SHORT_TERM_PASSWORD)));

        // The writer puts the same address back into the same bytes.
        StunWriter w;
        u8 out[64];
        // The transaction id has to be the one from the vector, because the last 12 bytes of an
        // IPv6 address are XORed with it. An IPv4 address depends on the cookie alone.
        stun_writer_init(&w, out, sizeof out, STUN_METHOD_BINDING, STUN_CLASS_SUCCESS, m.transaction_id);
        stun_add_xor_address(&w, STUN_ATTR_XOR_MAPPED_ADDRESS, &m.xor_mapped);
        u32 at = 20 + 4 + 12;  // past SOFTWARE ("test vector" padded to 12)
        // Four bytes for the reserved byte, family and port, then 4 or 16 bytes of address.
        u32 vlen = m.xor_mapped.family == OS_NET_FAMILY_IPV4 ? 8 : 20;
        // The rebuilt message has no SOFTWARE, so its address attribute starts at 20 while the
        // vector's starts at 36. The four extra bytes compare the attribute header too.
        EXPECT_EQ(memcmp(out + 20, b.data() + at, 4 + vlen), 0) << r.mapped;
    }
}

TEST(NetStun, long_term_credentials_vector_verifies_with_the_md5_key) {
    std::vector<u8> b = test_unhex(STUN_VECTOR_LONG_TERM);
    StunMessage m;
    ASSERT_TRUE(stun_parse(b.data(), (u32)b.size(), &m));
    EXPECT_EQ(stun_text(m.realm), "example.org");
    EXPECT_EQ(stun_text(m.nonce), "f//499k954d6OL34oL9FSTvy64sA");
    EXPECT_EQ(stun_text(m.username), "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9");
    EXPECT_FALSE(m.flags & STUN_HAS_FINGERPRINT);
    u8 key[16];
    // The password after SASLprep; the key is MD5 of the three texts joined by ':'.
    stun_long_term_key(m.username, m.realm, stun_str("TheMatrIX"), key);
    // The key is raw binary that may contain zeros, so its length is passed as 16 and never
    // measured as text.
    EXPECT_TRUE(stun_check_integrity(&m, key, 16));
    // One letter in another case changes the whole MD5 key, so the same message must no longer
    // verify.
    stun_long_term_key(m.username, m.realm, stun_str("TheMatrix"), key);
    EXPECT_FALSE(stun_check_integrity(&m, key, 16));
}

TEST(NetStun, malformed_headers_and_attributes_refuse_the_whole_message) {
    std::vector<u8> good = test_unhex(STUN_VECTOR_REQUEST);
    struct Row {
        std::string name;
        std::vector<u8> bytes;
    };
    // Returns a copy of the valid request with one byte replaced, so each such row differs from an
    // accepted message in a single place.
    auto with = [&](u32 at, u8 value) {
        std::vector<u8> b = good;
        b[at] = value;
        return b;
    };
    std::vector<u8> fp_flip = good;
    // The last byte belongs to the CRC value of FINGERPRINT, so the attribute structure stays
    // intact and only the checksum is wrong.
    fp_flip.back() ^= 1;
    // 107 bytes remain while the length field still announces 20 + 88 = 108.
    std::vector<u8> truncated(good.begin(), good.end() - 1);
    // FINGERPRINT followed by another attribute.
    StunBuilt fp_not_last;
    stun_add_fingerprint(&fp_not_last.w);
    stun_add_u32(&fp_not_last.w, STUN_ATTR_PRIORITY, 1);
    // The code is class * 100 + number, with a class from 3 to 6. Class 2 would give 200, which is
    // no error.
    const u8 bad_error_class[] = {0, 0, 2, 0};
    // Number 100 is past the limit of 99. Without that limit class 4 would add up to 500 and pass
    // for a code of class 5.
    const u8 bad_error_number[] = {0, 0, 4, 100};
    // Family 2 is IPv6 and needs a 20-byte value, but only the 8 bytes of an IPv4 value are there.
    const u8 short_xor[8] = {0, 2, 0, 1, 1, 2, 3, 4};
    // The length fits IPv4, so only the unknown family 3 is wrong.
    const u8 bad_family[8] = {0, 3, 0, 1, 1, 2, 3, 4};
    // Each pair becomes the sole attribute of a Binding request. Braces around two pointers copy a
    // range; braces around numbers list the bytes themselves. In a short row such as PRIORITY with
    // 3 bytes, padding keeps the message length a multiple of four, so only the attribute's own
    // length is wrong.
    std::vector<std::pair<u16, std::vector<u8>>> attrs = {
        {STUN_ATTR_ERROR_CODE, {bad_error_class, bad_error_class + 4}},
        {STUN_ATTR_ERROR_CODE, {bad_error_number, bad_error_number + 4}},
        {STUN_ATTR_ERROR_CODE, {0, 0, 4}},
        {STUN_ATTR_XOR_MAPPED_ADDRESS, {short_xor, short_xor + 8}},
        {STUN_ATTR_XOR_MAPPED_ADDRESS, {bad_family, bad_family + 8}},
        {STUN_ATTR_MAPPED_ADDRESS, {0, 1, 0, 1, 1, 2, 3}},
        {STUN_ATTR_PRIORITY, {0, 0, 1}},
        {STUN_ATTR_USE_CANDIDATE, {0}},
        {STUN_ATTR_ICE_CONTROLLING, {0, 0, 0, 0}},
        {STUN_ATTR_LIFETIME, {0, 0, 0, 0, 0}},
        {STUN_ATTR_CHANNEL_NUMBER, {0x40, 0}},
        {STUN_ATTR_REQUESTED_TRANSPORT, {17}},
        {STUN_ATTR_USERNAME, std::vector<u8>(514, 'u')},
        {STUN_ATTR_REALM, std::vector<u8>(764, 'r')},
        {STUN_ATTR_NONCE, std::vector<u8>(764, 'n')},
        {STUN_ATTR_MESSAGE_INTEGRITY, std::vector<u8>(19, 0)},
        {STUN_ATTR_FINGERPRINT, {0, 0, 0}},
    };
    std::vector<Row> rows = {
        {"19 bytes", std::vector<u8>(good.begin(), good.begin() + 19)},
        {"first byte 0x40", with(0, 0x40)},
        {"first byte 4", with(0, 4)},
        {"wrong cookie", with(4, 0x22)},
        {"length field 6",
         [&] {
             // The type, the cookie and the total of 20 + 6 = 26 bytes agree with each other; what
             // is wrong is a length that isn't a multiple of four.
             std::vector<u8> b(20, 0);
             b[1] = 1;
             b[3] = 6;
             store_be32(b.data() + 4, STUN_MAGIC_COOKIE);
             b.resize(26);
             return b;
         }()},
        {"length field disagrees", truncated},
        {"fingerprint off by one bit", fp_flip},
        {"fingerprint not last", std::vector<u8>(fp_not_last.buf, fp_not_last.buf + fp_not_last.length())},
    };
    for (auto& a : attrs) {
        StunBuilt s;
        stun_add_bytes(&s.w, a.first, a.second.data(), (u32)a.second.size());
        char name[64];
        snprintf(name, sizeof name, "attribute 0x%04x of %zu bytes", a.first, a.second.size());
        // The bytes are copied into the row because s ends with this pass of the loop.
        rows.push_back({name, std::vector<u8>(s.buf, s.buf + s.length())});
    }
    for (const Row& r : rows) {
        StunMessage m;
        EXPECT_FALSE(stun_parse(r.bytes.data(), (u32)r.bytes.size(), &m)) << r.name;
    }
    // An attribute header that claims more than the message holds, with the length field consistent.
    StunBuilt over;
    u8* v = stun_add_attribute(&over.w, STUN_ATTR_SOFTWARE, 4);
    ASSERT_NE(v, nullptr);
    // v points at the value, with the type at v - 4 and the length at v - 2. Claiming 9 bytes
    // where 4 remain leaves the header length correct, so the parser has to check each attribute
    // against the end of the message.
    store_be16(v - 2, 9);
    StunMessage m;
    EXPECT_FALSE(stun_parse(over.buf, over.length(), &m));
}

TEST(NetStun, parser_keeps_what_the_rules_keep) {
    // A bare 20-byte Binding request.
    StunBuilt bare;
    // One record serves all four parses, so the checks of each message must come before the next
    // stun_parse overwrites it.
    StunMessage m;
    ASSERT_TRUE(stun_parse(bare.buf, bare.length(), &m));
    EXPECT_EQ(bare.length(), 20u);
    EXPECT_EQ(m.flags, 0u);

    // Error code: only the low three bits of the class byte count.
    StunBuilt err(STUN_METHOD_ALLOCATE, STUN_CLASS_ERROR);
    // 0x0B & 7 = 3, so the code is 3 * 100 + 38 = 338. The value is 6 bytes long, and the two
    // padding bytes after it must not end up in the reason.
    const u8 code[] = {0, 0, 0x0B, 38, 'h', 'i'};
    stun_add_bytes(&err.w, STUN_ATTR_ERROR_CODE, code, sizeof code);
    ASSERT_TRUE(stun_parse(err.buf, err.length(), &m));
    EXPECT_EQ(m.method, STUN_METHOD_ALLOCATE);
    EXPECT_EQ(m.msg_class, STUN_CLASS_ERROR);
    EXPECT_EQ(m.error_code, 338);
    EXPECT_EQ(stun_text(m.reason), "hi");

    // Nine unknown comprehension-required types keep the first eight; 0x8030 is not listed.
    StunBuilt unknown;
    // Types from 0x8000 up are optional to understand. This one comes first, so if it were listed
    // it would take slot 0 and shift all the others.
    stun_add_empty(&unknown.w, 0x8030);
    // Types 0x40 to 0x48 make nine. The last is dropped without refusing the message, so a full
    // list may be incomplete.
    for (u16 t = 0x0040; t < 0x0049; t++) stun_add_empty(&unknown.w, t);
    ASSERT_TRUE(stun_parse(unknown.buf, unknown.length(), &m));
    ASSERT_EQ(m.unknown_count, 8u);
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(m.unknown[i], 0x40 + i);

    // After MESSAGE-INTEGRITY only FINGERPRINT is read; duplicates overwrite, but the first
    // XOR-RELAYED-ADDRESS stays.
    StunBuilt order(STUN_METHOD_ALLOCATE, STUN_CLASS_SUCCESS);
    OsNetAddress r1, r2;
    net_address_parse(stun_str("198.51.100.1"), 1000, &r1);
    net_address_parse(stun_str("198.51.100.2"), 2000, &r2);
    stun_add_xor_address(&order.w, STUN_ATTR_XOR_RELAYED_ADDRESS, &r1);
    stun_add_xor_address(&order.w, STUN_ATTR_XOR_RELAYED_ADDRESS, &r2);
    stun_add_u32(&order.w, STUN_ATTR_LIFETIME, 100);
    stun_add_u32(&order.w, STUN_ATTR_LIFETIME, 600);
    stun_add_integrity(&order.w, "key", 3);
    // This attribute is added after the HMAC and isn't covered by it. Reading it would let
    // unauthenticated data into the record, so its flag must stay clear.
    stun_add_u32(&order.w, STUN_ATTR_PRIORITY, 7);
    stun_add_fingerprint(&order.w);
    ASSERT_TRUE(stun_parse(order.buf, order.length(), &m));
    EXPECT_EQ(stun_addr(m.xor_relayed), "198.51.100.1");
    EXPECT_EQ(m.xor_relayed.port, 1000);
    EXPECT_EQ(m.lifetime, 600u);
    EXPECT_FALSE(m.flags & STUN_HAS_PRIORITY);
    EXPECT_TRUE(m.flags & STUN_HAS_FINGERPRINT);
    // Still verifies although 16 bytes follow, because the HMAC covers only what stands before
    // MESSAGE-INTEGRITY.
    EXPECT_TRUE(stun_check_integrity(&m, "key", 3));
    EXPECT_FALSE(stun_check_integrity(&m, "kez", 3));
}

TEST(NetStun, writer_round_trips_every_attribute_it_writes) {
    // The mix of attributes would not occur in a real channel request. It works because the parser
    // doesn't tie attributes to the method or class.
    StunBuilt s(STUN_METHOD_CHANNEL_BIND, STUN_CLASS_REQUEST);
    OsNetAddress peer6;
    ASSERT_TRUE(net_address_parse(stun_str("2001:db8::9"), 4242, &peer6));
    // The channel number is the upper 16 bits of the value and the lower half is reserved, so
    // 0x40010000 reads back as 0x4001.
    stun_add_u32(&s.w, STUN_ATTR_CHANNEL_NUMBER, 0x40010000u);
    stun_add_xor_address(&s.w, STUN_ATTR_XOR_PEER_ADDRESS, &peer6);
    stun_add_bytes(&s.w, STUN_ATTR_USERNAME, "user", 4);
    // Five bytes are padded to eight on the wire, and data_length must still come back as 5.
    stun_add_bytes(&s.w, STUN_ATTR_DATA, "abcde", 5);
    stun_add_u64(&s.w, STUN_ATTR_ICE_CONTROLLING, 0x0102030405060708ull);
    stun_add_empty(&s.w, STUN_ATTR_USE_CANDIDATE);
    // The protocol number is the first byte of the value, followed by three reserved bytes, hence
    // the shift by 24.
    stun_add_u32(&s.w, STUN_ATTR_REQUESTED_TRANSPORT, 17u << 24);
    stun_add_error_code(&s.w, 438, stun_error_reason(438));
    stun_add_fingerprint(&s.w);
    StunMessage m;
    ASSERT_TRUE(stun_parse(s.buf, s.length(), &m));
    EXPECT_EQ(m.method, STUN_METHOD_CHANNEL_BIND);
    EXPECT_EQ(m.channel_number, 0x4001);
    EXPECT_EQ(stun_addr(m.xor_peer), "2001:db8::9");
    EXPECT_EQ(m.xor_peer.port, 4242);
    EXPECT_EQ(stun_text(m.username), "user");
    EXPECT_EQ(std::string((const char*)m.data, m.data_length), "abcde");
    EXPECT_EQ(m.tie_breaker, 0x0102030405060708ull);
    EXPECT_EQ(m.requested_transport, 17);
    EXPECT_EQ(m.error_code, 438);
    EXPECT_EQ(stun_text(m.reason), "Stale Nonce");
    EXPECT_TRUE(m.flags & STUN_HAS_USE_CANDIDATE);
    EXPECT_TRUE(m.flags & STUN_HAS_FINGERPRINT);
    // The class is two separate bits, 0x0010 and 0x0100, set between the method bits. An
    // indication sets the lower, so method 7 gives 0x0017; an error sets both, so method 3 gives
    // 0x0113; a success sets the upper, so method 1 gives 0x0101.
    EXPECT_EQ(stun_message_type(STUN_METHOD_DATA, STUN_CLASS_INDICATION), 0x0017);
    EXPECT_EQ(stun_message_type(STUN_METHOD_ALLOCATE, STUN_CLASS_ERROR), 0x0113);
    EXPECT_EQ(stun_message_type(STUN_METHOD_BINDING, STUN_CLASS_SUCCESS), 0x0101);
}

TEST(NetStun, writer_overflow_is_sticky_and_reads_as_zero_length) {
    struct Row {
        const char* name;
        u32 capacity;
        u32 value_length;
    };
    // The first row has room for 20 + 4 + 65536 bytes, so what refuses it is the 16-bit length
    // field. In the second, 9 bytes pad to 12 and need 36 of 32 bytes. In the third not even the
    // header fits.
    const Row rows[] = {{"value of 65536 bytes", 70000, 65536},
                        {"value one byte too long", 32, 9},
                        {"capacity below the header", 19, 0}};
    for (const Row& r : rows) {
        std::vector<u8> buf(r.capacity);
        StunWriter w;
        const u8 tid[12] = {};
        stun_writer_init(&w, buf.data(), r.capacity, STUN_METHOD_BINDING, STUN_CLASS_REQUEST, tid);
        EXPECT_EQ(stun_add_attribute(&w, STUN_ATTR_DATA, r.value_length), nullptr) << r.name;
        // Since the length reads 0 after any failed add, a caller can add everything and check
        // once at the end.
        EXPECT_EQ(stun_writer_length(&w), 0u) << r.name;
        // An empty attribute needs only 4 bytes and would fit in the first two buffers, so the
        // null shows that the earlier failure is remembered.
        EXPECT_EQ(stun_add_attribute(&w, STUN_ATTR_DATA, 0), nullptr) << r.name;
    }
    // Exactly full is fine.
    u8 buf[32];
    StunWriter w;
    const u8 tid[12] = {};
    stun_writer_init(&w, buf, sizeof buf, STUN_METHOD_BINDING, STUN_CLASS_REQUEST, tid);
    // 20 + 4 + 8 = 32, so the capacity itself is still allowed.
    EXPECT_NE(stun_add_attribute(&w, STUN_ATTR_DATA, 8), nullptr);
    EXPECT_EQ(stun_writer_length(&w), 32u);
}

TEST(NetStun, stream_frames_of_stun_and_channel_data) {
    struct Row {
        const char* name;
        std::vector<u8> bytes;
        u32 available;
        // 0 means that more bytes are needed, STUN_FRAME_INVALID that no valid frame starts here.
        // Any other value is the size to consume, padding included.
        u32 frame;
    };
    std::vector<u8> req = test_unhex(STUN_VECTOR_REQUEST);
    // Channel data counts 4 header bytes plus the payload rounded up to four: 4 + 5 = 9 becomes
    // 12. Bad STUN headers are refused as early as possible, a length of 3 after four bytes and a
    // wrong cookie after eight, without waiting for the full 20.
    const Row rows[] = {
        {"channel data 5 bytes padded", {0x40, 0x01, 0x00, 0x05}, 12, 12},
        {"channel data incomplete", {0x40, 0x00, 0x00, 0x04}, 7, 0},
        {"channel data last number", {0x4F, 0xFF, 0x00, 0x00}, 4, 4},
        {"channel number 0x5000", {0x50, 0x00, 0x00, 0x00}, 4, STUN_FRAME_INVALID},
        {"first byte 0x3f", {0x3F, 0x00, 0x00, 0x00}, 4, STUN_FRAME_INVALID},
        {"stun length 3", {0x00, 0x01, 0x00, 0x03}, 4, STUN_FRAME_INVALID},
        {"stun header only", {0x00, 0x01, 0x00, 0x00}, 4, 0},
        {"stun bad cookie", {0x00, 0x01, 0x00, 0x00, 1, 2, 3, 4}, 8, STUN_FRAME_INVALID},
        {"three bytes", {0x00, 0x01, 0x00}, 3, 0},
        {"whole request", req, (u32)req.size(), (u32)req.size()},
        {"request minus one", req, (u32)req.size() - 1, 0},
    };
    for (const Row& r : rows) {
        std::vector<u8> b = r.bytes;
        // Fills short rows with zeros so that every byte declared available can be read. The row
        // one byte short keeps its full vector, so only the available count makes it incomplete.
        b.resize(std::max<size_t>(b.size(), r.available));
        EXPECT_EQ(stun_frame_length(b.data(), r.available), r.frame) << r.name;
    }
}
