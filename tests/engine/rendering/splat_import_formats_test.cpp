// PLY header parsing and SPZ unwrapping, header checks and point decoding.
#include <gtest/gtest.h>
#include <math.h>

#include <string>

#include "engine/rendering/splat_import.h"
#include "engine/rendering/splat_test_util.h"
#include "support/test_log_capture.h"

namespace {

using splat_test::Splat;

// Scoped allocator for one parse. Whatever a parser takes from it dies with the object, so the
// helpers below must hand their results back by value.
struct FormatsArena {
    Arena* arena = ARENA_CREATE(QV_GB(2), QV_MB(1));
    Allocator a;
    FormatsArena() { arena_allocator(&a, arena); }
    ~FormatsArena() { arena_destroy(arena); }
};

// One header parse with its verdict, its outputs and the last log line, all owned here so that
// they outlive the arena and the log capture in parse_ply.
struct PlyParse {
    u32 ok;
    SplatPlyMap map;
    u32 count;
    u64 data_offset;
    std::string message;
};

PlyParse parse_ply(const std::string& bytes) {
    FormatsArena m;
    TestLogCapture log;
    PlyParse p = {};
    p.ok = splat_ply_parse_header((const u8*)bytes.data(), bytes.size(), &m.a, &p.map, &p.count, &p.data_offset);
    // The log is copied out while the capture is still alive. The failure cases compare this text
    // whole, so rewording a message in the parser breaks them.
    p.message = log.last();
    return p;
}

TEST(SplatPly, header_failures_name_their_reason) {
    const std::string f = "ply\nformat binary_little_endian 1.0\n";
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {"plx\n", "splat cook: not a ply file"},
        {"ply\nformat ascii 1.0\nend_header\n", "splat cook: only binary_little_endian ply is supported"},
        {"ply\nformat binary_big_endian 1.0\nend_header\n", "splat cook: only binary_little_endian ply is supported"},
        {f + "element vertex 2\nproperty double x\nend_header\n",
         "splat cook: unsupported ply property type (float only)"},
        {f + "element vertex 2\nproperty float x\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n",
         "splat cook: unsupported ply property type (float only)"},
        {f + "element vertex many\nend_header\n", "splat cook: bad ply vertex count"},
        {f + "element vertex\nend_header\n", "splat cook: bad ply vertex count"},
        // The count is bounded: past 32 bits it is refused instead of wrapping.
        {f + "element vertex 4294967296\nend_header\n", "splat cook: bad ply vertex count"},
        {f + "element vertex 99999999999999999999999\nend_header\n", "splat cook: bad ply vertex count"},
        // Rows of another element before the vertex rows would shift every column.
        {f + "element extra 3\nproperty float a\nelement vertex 2\nproperty float x\nend_header\n",
         "splat cook: ply element extra before the vertex element is not supported"},
        {f + "property float x\nelement vertex 1\nend_header\n", "splat cook: ply property before any element"},
        {f + "element vertex 2\nproperty float x\n", "splat cook: ply header missing end_header"},
        // A header read cut short may end just before end_header's newline: the rows would be
        // taken from one byte early.
        {f + "element vertex 2\nproperty float x\nend_header", "splat cook: ply header missing end_header"},
        {f + "element vertex 2\nproperty float x\nend_header\r", "splat cook: ply header missing end_header"},
    };
    // Each text must give both a zero return and its exact message. Where a header has more than
    // one thing missing, the message also pins which check runs first.
    for (const Case& c : cases) {
        PlyParse p = parse_ply(c.text);
        EXPECT_EQ(p.ok, 0u) << c.text;
        EXPECT_EQ(p.message, c.message) << c.text;
    }
}

TEST(SplatPly, columns_count_only_vertex_properties) {
    // The 44 asks for f_rest columns one short of the full 45, so the count that is read back
    // cannot be a fixed maximum.
    auto splats = splat_test::make_cloud(3, 1, 44);
    // An empty element before the vertex and a float element after it: neither widens the row.
    std::string bytes = splat_test::ply_bytes(splats, 44, "element camera 0\nproperty float fx\n");
    // The text goes in front of the first end_header, which puts the new element after the vertex
    // properties. The data rows move back by the same length, and the offset check at the end uses
    // these edited bytes.
    bytes.insert(bytes.find("end_header"), "element extra 2\nproperty float32 q\n");
    PlyParse p = parse_ply(bytes);
    ASSERT_EQ(p.ok, 1u) << p.message;
    EXPECT_EQ(p.count, 3u);
    // That is 59 columns. Counting q as well would give 60, and fx too would give 61, and each row
    // would then be read with the wrong stride.
    EXPECT_EQ(p.map.column_count, 7u + 44u + 8u);
    EXPECT_EQ(p.map.slots[0], 0);
    EXPECT_EQ(p.map.slots[3], 4);  // f_dc_0 after the normal
    // This slot holds a number of f_rest columns, unlike its neighbours, which hold column
    // indices.
    EXPECT_EQ(p.map.slots[SPLAT_PLY_SLOT_F_REST_COUNT], 44);
    EXPECT_EQ(splat_ply_has_required(&p.map), 1u);
    // The offset must point at the first data byte. The 11 bytes before it are end_header and its
    // newline, so an offset wrong by one in either direction fails the comparison.
    EXPECT_EQ(bytes.compare(p.data_offset - 11, 11, "end_header\n"), 0);
}

// The same cloud is written with both line endings. A carriage return left on a name would stop it
// matching and leave its slot unmapped, which the comparison of all slots catches.
TEST(SplatPly, crlf_lines_parse_like_lf_lines) {
    auto splats = splat_test::make_cloud(2, 2);
    PlyParse lf = parse_ply(splat_test::ply_bytes(splats, 0));
    std::string crlf_bytes = splat_test::ply_bytes(splats, 0, "", "\r\n");
    PlyParse crlf = parse_ply(crlf_bytes);
    ASSERT_EQ(crlf.ok, 1u);
    EXPECT_EQ(memcmp(lf.map.slots, crlf.map.slots, sizeof lf.map.slots), 0);
    // With a carriage return the closing line is 12 bytes long, and the data starts after the line
    // feed.
    EXPECT_EQ(crlf_bytes.compare(crlf.data_offset - 12, 12, "end_header\r\n"), 0);
}

TEST(SplatPly, property_names_map_exactly) {
    SplatPlyMap m;
    // Minus one marks a slot with no column. The f_rest count is a quantity, so it starts from 0
    // instead.
    for (i32& s : m.slots) s = -1;
    m.slots[SPLAT_PLY_SLOT_F_REST_COUNT] = 0;
    const char* names[] = {"X", "f_rest_45", "f_rest_1a", "f_rest_", "f_rest_7", "rot_3", "rot_3"};
    // The index in names doubles as the column number: f_rest_7 is column 4 and rot_3 comes as
    // columns 5 and 6.
    for (u32 i = 0; i < 7; i++) splat_ply_map_property(&m, names[i], (u32)strlen(names[i]), (i32)i);
    EXPECT_EQ(m.slots[0], -1);
    EXPECT_EQ(m.slots[SPLAT_PLY_SLOT_F_REST + 7], 4);
    // The count is the highest accepted index plus one, not the number of names seen: f_rest_7
    // alone gives 8. Had f_rest_45 been accepted, it would be 46.
    EXPECT_EQ(m.slots[SPLAT_PLY_SLOT_F_REST_COUNT], 8);
    EXPECT_EQ(m.slots[13], 6) << "a name given twice keeps its last column";
}

TEST(SplatPly, row_rotation_normalises_at_any_magnitude) {
    // A row of the 14 required columns in slot order; only the quaternion varies.
    SplatImporter im = {};
    // An identity map for the required slots, so row[k] below is simply slot k. The optional slots
    // stay unmapped.
    for (i32 i = 0; i < SPLAT_PLY_SLOTS; i++) im.ply.slots[i] = i < 14 ? i : -1;
    f32 position[3], log_scale[3];
    SplatPackedRecord pre;
    // The decoder writes record 0 through these pointers, so one local element of each is enough.
    im.positions = position, im.log_scales = log_scale, im.prepacked = &pre;
    // The squared length is 0.39, so even the row with scale 1 has to be normalised.
    const f64 unit[4] = {0.5, 0.1, -0.3, 0.2};
    struct Case {
        f64 scale;  // of the unit quaternion; 0 stands for the non-finite rows below
        f32 q[4];
    } cases[] = {
        {1.0, {}},
        {1e-25, {}},
        {1e-40, {}},
        {1e25, {}},
        {3e37, {}},
        {0.0, {0.0f, 0.0f, 0.0f, 0.0f}},
        {0.0, {NAN, 0.5f, 0.0f, 0.0f}},
        {0.0, {INFINITY, 0.0f, 0.0f, 0.0f}},
    };
    // The scales aim at the squared length in 32-bit floats: 1e-25 squared underflows to zero, and
    // 1e25 squared overflows to infinity. Rows whose length is zero or not finite must come out as
    // the identity rotation.
    for (Case& c : cases) {
        f32 row[14] = {1, 2, 3, 0.1f, 0.2f, 0.3f, 0.0f, -1, -2, -3};
        f32 want[4] = {1.0f, 0.0f, 0.0f, 0.0f};
        if (c.scale > 0.0) {
            for (u32 k = 0; k < 4; k++) c.q[k] = (f32)(unit[k] * c.scale);
            // (w, x, y, z) normalised and converted to the record order (w, -z, y, -x).
            f64 v[4], len = 0.0;
            // The expected value starts from the quaternion already narrowed to f32, not from
            // unit. At 1e-40 the components are subnormal and have lost bits, so normalising the
            // exact numbers could give a different rotation from the one in the row. The sum is
            // done in f64, where none of these squares underflow or overflow.
            for (u32 k = 0; k < 4; k++) v[k] = c.q[k], len += v[k] * v[k];
            len = sqrt(len);
            const f64 w = v[0] / len, x = v[1] / len, y = v[2] / len, z = v[3] / len;
            want[0] = (f32)w, want[1] = (f32)-z, want[2] = (f32)y, want[3] = (f32)-x;
        }
        // Slots 10 to 13 take the quaternion as w, x, y, z, which is the order of the file and not
        // that of the record.
        memcpy(row + 10, c.q, 16);
        splat_import_decode_ply_row(&im, 0, row);
        EXPECT_EQ(pre.packed_rotation, splat_pack_rotation(want)) << "scale " << c.scale << " w " << c.q[0];
    }
}

// One SPZ parse. The decompressed bytes are held as a copy, because the parser's buffer belongs to
// the arena in open_spz.
struct SpzOpen {
    u32 ok;
    u32 n, bits, v3, aa;
    std::string data;
    std::string message;
};

SpzOpen open_spz(const std::string& file) {
    FormatsArena m;
    TestLogCapture log;
    SpzOpen o = {};
    u8* data = nullptr;
    u64 size = 0;
    o.ok = splat_spz_parse_header((const u8*)file.data(), file.size(), &m.a, &data, &size, &o.n, &o.bits, &o.v3, &o.aa);
    // Copied before the arena goes, and just on success, since a refused file need not have set
    // the pointer or the size.
    if (o.ok) o.data.assign((const char*)data, size);
    o.message = log.last();
    return o;
}

TEST(SplatSpz, gzip_framings_decode_to_the_same_bytes) {
    std::string payload = splat_test::spz_payload(3, 500, 11);
    const std::string files[] = {splat_test::gzip_stored(payload), splat_test::gzip_stored(payload, true, true),
                                 splat_test::gzip_zlib(payload)};
    for (const std::string& f : files) {
        SpzOpen o = open_spz(f);
        ASSERT_EQ(o.ok, 1u) << o.message;
        // The whole decompressed stream is compared, including its 16-byte header, so the framing
        // must neither strip nor add a byte.
        EXPECT_EQ(o.data, payload);
        EXPECT_EQ(o.n, 500u);
        EXPECT_EQ(o.bits, 12u);
        EXPECT_EQ(o.v3, 1u);
        EXPECT_EQ(o.aa, 1u);
    }
}

TEST(SplatSpz, bad_files_are_refused_with_one_reason) {
    // Ten points of 19 bytes after a 16-byte header make 206 bytes. As one stored block with its
    // 5-byte block header that is 211 deflate bytes, and 211 times 1032, the highest expansion
    // deflate can reach, gives the 217752 in the messages below.
    std::string payload = splat_test::spz_payload(2, 10, 5);
    std::string good = splat_test::gzip_stored(payload);
    // Gzip ends with the CRC-32 and then the uncompressed size, four bytes each and little-endian.
    // This replaces the size in a copy and leaves good untouched. A size one too large, 207, is
    // within the bounds and is caught by inflating.
    auto with_isize = [&](u32 isize) {
        std::string f = good;
        memcpy(&f[f.size() - 4], &isize, 4);
        return f;
    };
    std::string raw_v4 = "NGSP";
    // The length is given explicitly because the text contains zero bytes, and the string would
    // otherwise stop at the first one.
    raw_v4 += std::string("\x04\0\0\0\0\0\0\0", 8);
    std::string extra_over = good;
    extra_over[3] = 4;  // FEXTRA whose length runs past the file
    // Bytes 10 and 11 are the length of the extra field, here 65535 in a file of 229 bytes.
    extra_over[10] = (char)0xFF, extra_over[11] = (char)0xFF;
    std::string name_to_end = good.substr(0, 10);
    name_to_end[3] = 8;  // FNAME never terminated
    name_to_end += std::string(20, 'a');
    std::string crc_bad = good;
    // One flipped bit in the stored checksum. The data still inflates to the right size, so the
    // checksum comparison alone can refuse it.
    crc_bad[crc_bad.size() - 8] ^= 1;
    // Thirty bytes off the end are the 8-byte trailer and 22 bytes of deflate data. Putting the
    // trailer back keeps the declared size and checksum right, so the failure comes from the
    // stream ending early.
    std::string cut = good.substr(0, good.size() - 30);
    cut += good.substr(good.size() - 8);
    struct Case {
        std::string file;
        std::string message;
    } cases[] = {
        {raw_v4, "splat cook: spz version 4 uses zstd streams and is not supported (gzip-wrapped v2/v3 only)"},
        {"PK\x03\x04 not a gzip at all", "splat cook: spz is not a gzip stream"},
        {extra_over, "splat cook: spz gzip header overruns file"},
        {name_to_end, "splat cook: spz gzip header overruns file"},
        {with_isize(0), "splat cook: spz declares zero uncompressed bytes"},
        // The trailer's size is proven before any memory is taken for it.
        {with_isize(0xFFFFFFF0u),
         "splat cook: spz declares 4294967280 uncompressed bytes; 211 deflate bytes allow 16 to 217752"},
        {with_isize(15), "splat cook: spz declares 15 uncompressed bytes; 211 deflate bytes allow 16 to 217752"},
        {with_isize((u32)payload.size() + 1), "splat cook: spz inflate failed"},
        {cut, "splat cook: spz inflate failed"},
        {crc_bad, "splat cook: spz crc-32 does not match its data"},
        {splat_test::gzip_stored(std::string(15, 'x') + "y"), "splat cook: bad spz magic"},
        {splat_test::gzip_stored(splat_test::spz_payload(4, 1, 1)), "splat cook: unsupported spz version 4"},
        {splat_test::gzip_stored(payload.substr(0, 16 + 189)), "splat cook: spz truncated payload. need 190, have 189"},
    };
    for (const Case& c : cases) {
        SpzOpen o = open_spz(c.file);
        EXPECT_EQ(o.ok, 0u) << c.message;
        EXPECT_EQ(o.message, c.message);
    }
    std::string sh = payload;
    // Byte 12 follows the magic, the version and the point count, four bytes each. Wrapping the
    // edited payload afresh gives it a matching checksum, so the parser gets as far as the degree.
    sh[12] = 1;
    EXPECT_EQ(open_spz(splat_test::gzip_stored(sh)).message, "splat cook: spz sh degree 1 not supported yet");
    EXPECT_EQ(open_spz(splat_test::gzip_stored(payload.substr(0, 16 + 190))).ok, 1u) << "190 bytes are enough";
}

TEST(SplatSpz, point_fields_decode_by_their_bit_layouts) {
    // Version 3, largest w (3): z from bits 0-9, y from 10-19, x from 20-29.
    u32 word = 3u << 30 | (0x200u | 511u) << 20 | 0u << 10 | 100u;
    f32 q[4];
    // The word is passed as its bytes in memory, which match the file's little-endian order on a
    // little-endian host. The output order is x, y, z, w.
    splat_spz_decode_rotation_v3((const u8*)&word, q);
    // Bit 9 of a field is the sign and the low nine bits the magnitude, so 0x200 with 511 means
    // -511, or about -0.7071.
    EXPECT_NEAR(q[0], -511 * 0.0013837706f, 1e-6);
    EXPECT_EQ(q[1], 0.0f);
    EXPECT_NEAR(q[2], 100 * 0.0013837706f, 1e-6);
    // The largest component is not stored but rebuilt from unit length: 1 - 0.5 - 0.0191 leaves
    // 0.4809, whose root is about 0.6934.
    EXPECT_NEAR(q[3], sqrtf(1.0f - q[0] * q[0] - q[2] * q[2]), 1e-6);
    // Largest x (0): w from bits 0-9, z from 10-19, y from 20-29.
    word = 0u << 30 | 7u << 20 | 9u << 10 | 300u;
    splat_spz_decode_rotation_v3((const u8*)&word, q);
    EXPECT_NEAR(q[3], 300 * 0.0013837706f, 1e-6);
    EXPECT_NEAR(q[2], 9 * 0.0013837706f, 1e-6);
    EXPECT_NEAR(q[1], 7 * 0.0013837706f, 1e-6);
    u8 v2[3] = {255, 0, 128};
    splat_spz_decode_rotation(v2, 0, q);
    EXPECT_FLOAT_EQ(q[0], 1.0f);
    EXPECT_FLOAT_EQ(q[1], -1.0f);
    // Three signed 24-bit little-endian integers: 0x001000 is 4096 and gives 1, 0xFFFFFF is -1,
    // and 0x800000 is the most negative value and gives -2048. The last two fail if the sign is
    // not extended from bit 23.
    u8 pos[9] = {0x00, 0x10, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80};
    f32 p[3];
    splat_spz_decode_position(pos, 1.0f / 4096.0f, p);
    EXPECT_FLOAT_EQ(p[0], 1.0f);
    EXPECT_FLOAT_EQ(p[1], -1.0f / 4096.0f);
    EXPECT_FLOAT_EQ(p[2], -8388608.0f / 4096.0f);
    f32 colour[3], opacity;
    u8 rgb[3] = {0, 255, 60};
    splat_spz_decode_colour(rgb, 255, colour, &opacity);
    EXPECT_NEAR(colour[0], -0.44031602f, 1e-6);
    EXPECT_NEAR(colour[1], 255 * 0.0073750275f - 0.44031602f, 1e-5);
    EXPECT_FLOAT_EQ(opacity, 1.0f);
    // Fractional bits 32 wrap to 0: scale 1.
    SpzOpen o = open_spz(splat_test::gzip_stored(splat_test::spz_payload(2, 3, 1, 32)));
    // The parser reports the header's value as stored, 32 and not 0.
    EXPECT_EQ(o.bits, 32u);
}

}  // namespace
