// The byte cursor: varints against RFC 9000's sample encodings, the sticky error, length-prefixed
// sub-readers and counting mode.
#include "lib/quic/quic_cursor.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/test_hex.h"

namespace {

// Checks the reader and writer cursors on small fixed buffers, comparing the returned value, the
// error flag and the cursor position after each call. The varint table drives a read and then a
// write back of the same value. The other tests go through failures, length-prefixed sub-readers,
// and a null buffer that only counts. Throughout, a failed call must leave the cursor where it was
// and set a flag that stays set until the cursor is initialised again.
struct VarintCase {
    const char* hex;
    u64 value;
};

// RFC 9000 Appendix A.1, plus the two-byte form of 37 that is not the shortest.
const VarintCase k_rfc_varints[] = {
    {"c2197c5eff14e88c", 151288809941952652ull}, {"9d7f3e7d", 494878333}, {"7bbd", 15293}, {"25", 37}, {"4025", 37},
};

}  // namespace

TEST(QuicCursor, rfc9000_sample_varints_read_to_their_values_and_shortest_forms_write_back) {
    for (const VarintCase& c : k_rfc_varints) {
        std::vector<u8> bytes = test_unhex(c.hex);
        QuicReader r = quic_rd_init(bytes.data(), (u32)bytes.size());
        EXPECT_EQ(quic_rd_varint(&r), c.value) << c.hex;
        EXPECT_EQ(r.error, 0u);
        EXPECT_EQ(quic_rd_remaining(&r), 0u) << c.hex;
        // Only "4025" begins with a 4. Its top bits 01 select the two-byte form of 37, which the
        // writer would emit as "25".
        if (c.hex[0] == '4') continue;  // not the shortest form
        u8 out[8];
        QuicWriter w;
        quic_wr_init(&w, out, sizeof out);
        quic_wr_varint(&w, c.value);
        EXPECT_EQ(test_hex(out, quic_wr_offset(&w, out)), c.hex);
        EXPECT_EQ(quic_varint_len(c.value), bytes.size());
    }
}

TEST(QuicCursor, failures_set_the_sticky_flag_and_leave_the_cursor_in_place) {
    const u8 five[] = {0xC0, 1, 2, 3, 4};  // announces 8 bytes
    QuicReader r = quic_rd_init(five, sizeof five);
    EXPECT_EQ(quic_rd_varint(&r), 0u);
    EXPECT_EQ(r.error, 1u);
    EXPECT_EQ(r.cur, five);
    // Remaining reads as 0 once the flag is set, although five bytes are still unread, so a loop
    // on it ends.
    EXPECT_EQ(quic_rd_remaining(&r), 0u);
    EXPECT_EQ(quic_rd_u8(&r), 0u) << "a set flag fails every later read";
    EXPECT_EQ(r.cur, five);

    QuicReader empty = quic_rd_init(nullptr, 0);
    EXPECT_EQ(quic_rd_varint(&empty), 0u);
    EXPECT_EQ(empty.error, 1u);

    QuicReader at_end = quic_rd_init(five, sizeof five);
    quic_rd_bytes(&at_end, 5);
    // An empty read at the very end succeeds and returns the end pointer, not null.
    EXPECT_EQ(quic_rd_bytes(&at_end, 0), five + 5);
    EXPECT_EQ(at_end.error, 0u);

    u8 out[8] = {};
    QuicWriter w;
    quic_wr_init(&w, out, sizeof out);
    quic_wr_varint(&w, QUIC_VARINT_MAX + 1);
    EXPECT_EQ(w.error, 1u);
    EXPECT_EQ(w.cur, out);
    EXPECT_EQ(quic_wr_remaining(&w), 0u);
    quic_wr_init(&w, out, sizeof out);
    quic_wr_varint(&w, QUIC_VARINT_MAX);
    EXPECT_EQ(test_hex(out, 8), "ffffffffffffffff");
    quic_wr_init(&w, out, sizeof out);
    // One byte holds varints up to 63, so 300 is refused. In four bytes it becomes 0x80000000 |
    // 0x12c, written 8000012c.
    quic_wr_varint_n(&w, 300, 1);
    EXPECT_EQ(w.error, 1u);
    quic_wr_init(&w, out, sizeof out);
    quic_wr_varint_n(&w, 300, 4);
    EXPECT_EQ(test_hex(out, quic_wr_offset(&w, out)), "8000012c");
    // With room for three bytes, the first u16 takes two and the second finds only one. It writes
    // no half value, so the offset stays at 2.
    quic_wr_init(&w, out, 3);
    quic_wr_u16(&w, 0x0102);
    quic_wr_u16(&w, 0x0304);
    EXPECT_EQ(w.error, 1u);
    EXPECT_EQ(quic_wr_offset(&w, out), 2u);
}

TEST(QuicCursor, length_prefixed_vectors_give_sub_readers_or_fail_without_consuming) {
    // The prefix promises three bytes and two follow. The parent goes back to before the prefix,
    // not just past it.
    const u8 short_body[] = {0x00, 0x03, 'a', 'b'};
    QuicReader r = quic_rd_init(short_body, sizeof short_body);
    QuicReader sub = quic_rd_vec(&r, QUIC_VEC_U16);
    EXPECT_EQ(sub.error, 1u);
    EXPECT_EQ(sub.cur, nullptr);
    EXPECT_EQ(r.error, 1u);
    EXPECT_EQ(r.cur, short_body);

    const u8 body[] = {0x02, 'a', 'b', 0x07};
    r = quic_rd_init(body, sizeof body);
    QuicReader bad_kind = quic_rd_vec(&r, 4);
    EXPECT_EQ(bad_kind.error, 1u);
    EXPECT_EQ(r.cur, body);

    // A length of 2 has the same single byte as a varint and as a u8, so both kinds must give the
    // same body and leave the parent on 0x07.
    for (u32 kind : {(u32)QUIC_VEC_VARINT, (u32)QUIC_VEC_U8}) {
        r = quic_rd_init(body, sizeof body);
        sub = quic_rd_vec(&r, kind);
        EXPECT_EQ(sub.error, 0u);
        EXPECT_EQ(quic_rd_remaining(&sub), 2u);
        EXPECT_EQ(quic_rd_u16(&sub), 0x6162u);
        EXPECT_EQ(quic_rd_u8(&r), 7u);
    }
    const u8 u24[] = {0x00, 0x00, 0x01, 0x42};
    r = quic_rd_init(u24, sizeof u24);
    sub = quic_rd_vec(&r, QUIC_VEC_U24);
    EXPECT_EQ(quic_rd_u8(&sub), 0x42u);
    EXPECT_EQ(quic_rd_remaining(&r), 0u);
}

TEST(QuicCursor, counting_mode_measures_without_touching_memory) {
    QuicWriter w;
    quic_wr_init(&w, nullptr, 20);
    quic_wr_u8(&w, 1);
    quic_wr_u24(&w, 2);
    // 16384 is the first value to need a four-byte varint, so the count runs 1 + 3 + 4 + 3 + 4 =
    // 15 of 20.
    quic_wr_varint(&w, 16384);
    EXPECT_EQ(quic_wr_reserve(&w, 3), nullptr);
    EXPECT_EQ(w.error, 0u);
    quic_wr_bytes(&w, "abcd", 4);
    EXPECT_EQ(quic_wr_offset(&w, nullptr), 15u);
    EXPECT_EQ(quic_wr_remaining(&w), 5u);
    quic_wr_u32(&w, 0);
    quic_wr_u16(&w, 0);
    // The u32 brought the count to 19, so one byte is left and the u16 is refused without moving
    // the offset.
    EXPECT_EQ(w.error, 1u) << "room is checked exactly as for a real buffer";
    EXPECT_EQ(quic_wr_offset(&w, nullptr), 19u);

    QuicReader r;
    quic_wr_init(&r, nullptr, 4);
    QuicReader sub = quic_rd_vec(&r, QUIC_VEC_U8);  // counted as a zero length
    EXPECT_EQ(sub.error, 1u);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(quic_rd_remaining(&r), 3u);
}
