// Tests of the byte-order helpers.
#include "lib/byte_order.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

// Every width and order, at every alignment of a buffer: the bytes land in the stated order, the
// loads read them back, and nothing outside the value's bytes is touched.
TEST(ByteOrder, loads_and_stores_put_bytes_in_order_at_any_alignment) {
    // All eight bytes differ, so any swapped pair shows up. Narrower cases use the first 2 or 4 of
    // them.
    const u8 ordered[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    struct Case {
        const char* name;
        u32 size;
        bool big;
    } cases[] = {{"le16", 2, false}, {"le32", 4, false}, {"le64", 8, false},
                 {"be16", 2, true},  {"be32", 4, true},  {"be64", 8, true}};
    for (const Case& c : cases) {
        // Eight consecutive offsets cover every alignment modulo 8, wherever the compiler places
        // the buffer. The largest case ends at 7 + 8 = 15, leaving 9 guard bytes behind it.
        for (u32 offset = 0; offset < 8; offset++) {
            u8 buffer[24];
            // The fill value does not occur in ordered, so a value byte stored in the wrong place
            // is visible.
            memset(buffer, 0x5a, sizeof buffer);
            u8* p = buffer + offset;
            // The value whose bytes, in this order, are ordered[0..size).
            u64 value = 0;
            // For size 2 the bytes 01 23 give 0x0123 in big order (shifts 8, 0) and 0x2301 in
            // little order (shifts 0, 8).
            for (u32 i = 0; i < c.size; i++) value |= (u64)ordered[i] << (8 * (c.big ? c.size - 1 - i : i));
            // The sign carries the byte order and the magnitude the width, so be32 becomes -4. The
            // cast to i32 keeps the product signed.
            switch ((i32)c.size * (c.big ? -1 : 1)) {
                case 2:
                    store_le16(p, (u16)value);
                    break;
                case 4:
                    store_le32(p, (u32)value);
                    break;
                case 8:
                    store_le64(p, value);
                    break;
                case -2:
                    store_be16(p, (u16)value);
                    break;
                case -4:
                    store_be32(p, (u32)value);
                    break;
                case -8:
                    store_be64(p, value);
                    break;
            }
            EXPECT_EQ(memcmp(p, ordered, c.size), 0) << c.name << " at " << offset;
            for (u32 i = 0; i < sizeof buffer; i++) {
                if (i < offset || i >= offset + c.size) {
                    EXPECT_EQ(buffer[i], 0x5a) << c.name << " at " << offset;
                }
            }
            u64 loaded = 0;
            switch ((i32)c.size * (c.big ? -1 : 1)) {
                case 2:
                    loaded = load_le16(p);
                    break;
                case 4:
                    loaded = load_le32(p);
                    break;
                case 8:
                    loaded = load_le64(p);
                    break;
                case -2:
                    loaded = load_be16(p);
                    break;
                case -4:
                    loaded = load_be32(p);
                    break;
                case -8:
                    loaded = load_be64(p);
                    break;
            }
            EXPECT_EQ(loaded, value) << c.name << " at " << offset;
        }
    }
    // These helpers name the order last. The same four bytes read as 0x12345678 lowest byte first
    // and as 0x78563412 highest byte first; the store then has to leave d4 at the front and a1 at
    // the end.
    u8 word[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(load_u32_le(word), 0x12345678u);
    EXPECT_EQ(load_u32_be(word), 0x78563412u);
    store_u32_le(word, 0xa1b2c3d4u);
    EXPECT_EQ(word[0], 0xd4);
    EXPECT_EQ(word[3], 0xa1);
}

}  // namespace
