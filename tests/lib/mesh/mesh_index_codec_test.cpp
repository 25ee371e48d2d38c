/*
 * Checks the 16-bit index codec by exact bytes for small lists, by round trips, and by streams
 * that must be refused. A stream is a header byte, one code byte per triangle, extra data bytes,
 * then a 16-byte table at the very end; the helpers append that table so a case lists just what
 * comes before it. The last test runs the fast decoder beside the plain one from
 * mesh_index_reference.h and demands the same verdict and output. Round trips compare least
 * rotations, because a decoded triangle keeps its place and winding but may start at another
 * corner.
 */
#include "lib/mesh/mesh_index_codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/mesh/mesh_vertex_cache.h"
#include "mesh_index_reference.h"
#include "mesh_test_util.h"
#include "support/test_arena.h"

namespace {

// The plain decoder reads entry op & 15 for codes F0 to FD: the high nibble describes the second
// corner and the low nibble the third, where 0 is a new vertex and n is vertex FIFO entry n - 1.
// The first entry, 00, thus makes F0 a triangle of three new vertices. Codes FE and FF carry an
// aux byte in the data instead.
const u8 k_codec_table[16] = {0x00, 0x76, 0x87, 0x56, 0x67, 0x78, 0xA9, 0x86,
                              0x65, 0x89, 0x68, 0x98, 0x01, 0x69, 0x00, 0x00};

std::vector<u8> codec_encode(const std::vector<u16>& list) {
    // The encoder is given no capacity, so the buffer has to have the worst-case size before the
    // call; the returned length then trims it.
    std::vector<u8> out(mesh_index_encode_bound((u32)list.size()));
    out.resize(mesh_index_encode(list.data(), (u32)list.size(), out.data()));
    return out;
}

std::vector<u8> codec_bytes(std::vector<u8> head) {
    head.insert(head.end(), k_codec_table, k_codec_table + 16);
    return head;
}

}  // namespace

TEST(MeshIndexCodec, worked_streams) {
    struct Case {
        const char* pins;
        std::vector<u16> list;
        std::vector<u8> bytes;  // before the table
    } cases[] = {
        {"empty list: header and table", {}, {0xE1}},
        {"first triangle: free path, all new, code-aux 0 from the table", {0, 1, 2}, {0xE1, 0xF0}},
        {"edge (2, 1) at FIFO entry 1 with a new third vertex", {0, 1, 2, 2, 1, 3}, {0xE1, 0xF0, 0x10}},
        {"(0, 1, 2) on the free path after numbering restarts it: FE and code-aux 00",
         {0, 1, 2, 3, 4, 5, 0, 1, 2},
         {0xE1, 0xF0, 0xF0, 0xFE, 0x00}},
        {"explicit third vertex (zig-zag 10 = 0x14), then one below last without data",
         {0, 1, 2, 2, 1, 10, 10, 1, 9},
         {0xE1, 0xF0, 0x1F, 0x1D, 0x14}},
        {"one above last", {0, 1, 2, 2, 1, 10, 10, 1, 11}, {0xE1, 0xF0, 0x1F, 0x1E, 0x14}},
    };
    // In the third case F0 pushes edges (1, 0), (2, 1) and (0, 2), so high nibble 1 of code 10
    // counts back from the newest to (2, 1), and low nibble 0 takes new vertex 3. In the fifth,
    // the explicit index is a delta from last = 0: +10 zig-zags to 20, and code 1D then gives 10 -
    // 1 = 9.
    for (const Case& c : cases) {
        std::vector<u8> got = codec_encode(c.list);
        EXPECT_EQ(got, codec_bytes(c.bytes)) << c.pins;
        std::vector<u16> back(c.list.size());
        ASSERT_EQ(mesh_index_decode(got.data(), (u32)got.size(), (u32)back.size(), back.data()), 1) << c.pins;
        EXPECT_EQ(mesh_test_canonical(back), mesh_test_canonical(c.list)) << c.pins;
    }
}

TEST(MeshIndexCodec, round_trips_keep_triangles_in_order) {
    std::vector<u16> strip, fan, degenerate, duplicate, wide;
    for (u16 i = 0; i + 2 < 40; i++) {
        // Odd triangles swap their first two corners to keep one winding: i = 0 gives (0, 1, 2)
        // and i = 1 gives (2, 1, 3), which runs the shared edge the other way.
        if (i % 2)
            strip.insert(strip.end(), {(u16)(i + 1), i, (u16)(i + 2)});
        else
            strip.insert(strip.end(), {i, (u16)(i + 1), (u16)(i + 2)});
        fan.insert(fan.end(), {(u16)(i + 1), (u16)(i + 2), 0});
    }
    degenerate = {0, 0, 1, 1, 2, 2, 3, 3, 3, 0, 1, 2, 2, 2, 1};
    duplicate = {0, 1, 2, 0, 1, 2, 2, 1, 0, 0, 1, 2};
    Pcg32 g;
    pcg32_seed(&g, 7, 3);
    for (u32 i = 0; i < 3000; i++) wide.push_back((u16)pcg32_range_u32(&g, 65000, 65535));
    struct Case {
        const char* pins;
        std::vector<u16> list;
    } cases[] = {
        {"strip", strip},
        {"fan", fan},
        {"grid", mesh_test_grid(30, 20)},
        {"shuffled grid", mesh_test_shuffled(mesh_test_grid(30, 20), 5)},
        {"degenerate triangles", degenerate},
        {"duplicate triangles", duplicate},
        {"one vertex", {0, 0, 0, 0, 0, 0}},
        {"indices up to 65534 in random order", wide},
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = codec_encode(c.list);
        EXPECT_LE(bytes.size(), mesh_index_encode_bound((u32)c.list.size())) << c.pins;
        std::vector<u16> back(c.list.size());
        ASSERT_EQ(mesh_index_decode(bytes.data(), (u32)bytes.size(), (u32)back.size(), back.data()), 1) << c.pins;
        EXPECT_EQ(mesh_test_canonical(back), mesh_test_canonical(c.list)) << c.pins;
    }
}

TEST(MeshIndexCodec, decoder_refuses_streams_that_disagree_with_the_count) {
    std::vector<u16> grid = mesh_test_grid(6, 6);
    std::vector<u8> good = codec_encode(grid);
    u32 count = (u32)grid.size();
    struct Case {
        const char* pins;
        std::vector<u8> bytes;
        u32 count;
    } cases[] = {
        {"wrong header",
         [&] {
             auto b = good;
             b[0] = 0xE0;
             return b;
         }(),
         count},
        {"one byte short", std::vector<u8>(good.begin(), good.end() - 1), count},
        {"one byte extra",
         [&] {
             auto b = good;
             b.push_back(0);
             return b;
         }(),
         count},
        {"more triangles than code bytes", good, count + 300},
        {"table only", std::vector<u8>(good.end() - 16, good.end()), count},
        {"nothing", {}, count},
    };
    // The table is located from the end of the stream, so losing or gaining one byte shifts where
    // it is read. The bare table has 16 bytes, one fewer than the smallest stream of header plus
    // table.
    for (const Case& c : cases) {
        // The nonzero fill shows that a refusal clears the whole output: a decoder that returned 0
        // but left partial triangles or untouched entries would fail below.
        std::vector<u16> out(c.count, 0xAAAA);
        EXPECT_EQ(mesh_index_decode(c.bytes.data(), (u32)c.bytes.size(), c.count, out.data()), 0) << c.pins;
        for (u16 v : out) ASSERT_EQ(v, 0) << c.pins;
    }
    // A count that is not a multiple of 3 decodes the whole triangles and zeroes the rest.
    std::vector<u16> out(count + 2, 0xAAAA);
    // count is 216 (36 quads of two triangles), so count + 2 still divides down to 72 triangles
    // and uses the same code bytes.
    ASSERT_EQ(mesh_index_decode(good.data(), (u32)good.size(), count + 2, out.data()), 1);
    EXPECT_EQ(out[count], 0);
    EXPECT_EQ(out[count + 1], 0);
    // An explicit index past 16 bits: (0, 1, 2) then an edge with an explicit 70000.
    std::vector<u8> wide = {0xE1, 0xF0, 0x1F, 0xE0, 0xA2, 0x08};
    wide.insert(wide.end(), k_codec_table, k_codec_table + 16);
    std::vector<u16> six(6);
    // An index that does not fit the u16 output must refuse the whole stream, not be cut to its
    // low 16 bits.
    EXPECT_EQ(mesh_index_decode(wide.data(), (u32)wide.size(), 6, six.data()), 0);
}

namespace {

// Both decoders over one stream: the same verdict and the same output, refused or not.
void codec_expect_same_as_reference(const std::vector<u8>& bytes, u32 count, const char* pins) {
    // The two fills differ, so an entry that neither decoder writes shows up as a mismatch.
    std::vector<u16> fast(count, 0xAAAA), plain(count, 0x5555);
    i32 got = mesh_index_decode(bytes.data(), (u32)bytes.size(), count, fast.data());
    i32 want = mesh_ref_index_decode(bytes.data(), (u32)bytes.size(), count, plain.data());
    ASSERT_EQ(got, want) << pins;
    ASSERT_EQ(fast, plain) << pins;
}

// A code byte drawn mostly from the shapes encoders write, now and then anything.
u8 codec_random_op(Pcg32* g) {
    static const u8 common[] = {0x00, 0x10, 0x0D, 0x1D, 0x0E, 0x1E, 0x05, 0x1C, 0x2F, 0x30,
                                0xE0, 0xEF, 0xF0, 0xF1, 0xFD, 0xFE, 0xFF, 0x0F, 0x1F};
    // The upper end of the range is exclusive: one draw in four is uniform over all 256 byte
    // values, the rest pick from the list.
    if (pcg32_range_u32(g, 0, 4) == 0) return (u8)pcg32_range_u32(g, 0, 256);
    return common[pcg32_range_u32(g, 0, sizeof common)];
}

}  // namespace

TEST(MeshIndexCodec, decoder_matches_the_plain_decoder) {
    TestArena arena;
    // A vertex-cache ordered, renumbered grid of 65,280 triangles: long runs of shared edges across
    // many of the decoder's blocks.
    std::vector<u16> ordered = mesh_test_grid(255, 128);
    u32 grid_vertices = 256 * 129;
    mesh_optimize_vertex_cache(ordered.data(), (u32)ordered.size(), grid_vertices, arena.get());
    std::vector<u32> remap(grid_vertices);
    // Renumbering has to follow the cache ordering, since it numbers vertices by first use in the
    // final triangle order. First uses then count upward, as the new-vertex codes need.
    mesh_fetch_remap(ordered.data(), (u32)ordered.size(), grid_vertices, remap.data());
    std::vector<u16> strip, fan, wide;
    for (u16 i = 0; i + 2 < 2000; i++) {
        strip.insert(strip.end(), {(u16)(i + (i & 1)), (u16)(i + 1 - (i & 1)), (u16)(i + 2)});
        fan.insert(fan.end(), {(u16)(i + 1), (u16)(i + 2), 0});
    }
    Pcg32 g;
    pcg32_seed(&g, 63, 7);
    // The end is 65536 here, so that index 65535 can occur.
    for (u32 i = 0; i < 3000; i++) wide.push_back((u16)pcg32_range_u32(&g, 65000, 65536));
    // Numbering past 16 bits: one free triangle and then only new vertices, the last index at
    // 65,535 (accepted) or 65,536 (refused); several blocks long.
    auto only_new = [](u32 triangles) {
        std::vector<u8> s = {0xE1, 0xF0};
        // The size covers the header and one code per triangle, so F0 is followed by triangles - 1
        // codes of 00, each the newest edge plus a new vertex. Indices run from 0 to triangles +
        // 1: 65534 triangles end at 65535.
        s.resize(1 + triangles, 0x00);
        s.insert(s.end(), k_codec_table, k_codec_table + 16);
        return s;
    };
    // The same, then a free triangle whose code-aux byte 0 restarts the numbering.
    auto restart_after = [&](u32 run) {
        std::vector<u8> s = only_new(run + 1);
        // FE becomes the last code and 00 the only data byte, so both must go in front of the
        // table. The numbered run ends at index run + 2, and the count is (run + 2) * 3. With run
        // = 65534 the restart comes too late: index 65536 has already made the stream invalid.
        s.insert(s.end() - 16, {0xFE, 0x00});
        return s;
    };
    struct Case {
        const char* pins;
        std::vector<u8> bytes;
        u32 count;
    } cases[] = {
        {"ordered grid", codec_encode(ordered), (u32)ordered.size()},
        {"ordered grid, two trailing indices", codec_encode(ordered), (u32)ordered.size() + 2},
        {"shuffled grid: explicit indices and old edges", codec_encode(mesh_test_shuffled(ordered, 9)),
         (u32)ordered.size()},
        {"strip", codec_encode(strip), (u32)strip.size()},
        {"fan", codec_encode(fan), (u32)fan.size()},
        {"indices up to 65535", codec_encode(wide), (u32)wide.size()},
        {"degenerate", codec_encode({0, 0, 1, 1, 2, 2, 3, 3, 3, 0, 1, 2, 2, 2, 1}), 15},
        {"last index 65535", only_new(65534), 65534 * 3},
        {"last index 65536", only_new(65535), 65535 * 3},
        {"first triangle names an edge", codec_bytes({0xE1, 0x00}), 3},
        {"edge entry not yet pushed", codec_bytes({0xE1, 0xF0, 0x50}), 6},
        {"empty vertex FIFO entry", codec_bytes({0xE1, 0xF0, 0x0C}), 6},
        {"one below last from 0", codec_bytes({0xE1, 0xF0, 0x1D}), 6},
        {"restart after the last index reached 65535", restart_after(65533), 65535 * 3},
        {"restart after the last index reached 65536", restart_after(65534), 65536 * 3},
        {"explicit data cut short", codec_bytes({0xE1, 0xF0, 0x0F, 0x80}), 6},
    };
    // Empty FIFO entries hold all ones in the plain decoder, so a triangle that names one exceeds
    // FFFF and is refused; code 50 asks for edge entry 5 when three edges exist. Code 1D with last
    // still 0 wraps to all ones and fails the same way.
    for (const Case& c : cases) codec_expect_same_as_reference(c.bytes, c.count, c.pins);
    // Seeded random lists with locality (shared edges old and new, FIFO hits, explicit indices,
    // restarted numbering), which both accept, and random streams, which they mostly refuse.
    for (u32 round = 0; round < 3000; round++) {
        u32 triangles = pcg32_range_u32(&g, 1, round % 8 == 0 ? 1500 : 40);
        std::vector<u16> list;
        for (u32 t = 0; t < triangles; t++) {
            u32 pick = pcg32_range_u32(&g, 0, 8), n = (u32)list.size();
            if (pick == 0 || n < 3) {
                list.insert(list.end(), {0, 1, 2});
            } else if (pick < 5) {
                // Picks the start of one of the latest triangles, at most seven back. With n = 6
                // the draw is 1 or 2, so from is 3 or 0.
                u32 from = n - 3 * pcg32_range_u32(&g, 1, n / 3 < 8 ? n / 3 + 1 : 8);
                u32 k = pcg32_range_u32(&g, 0, 3);
                u16 far = (u16)pcg32_range_u32(&g, 0, 4000),
                    near = list[n - 1 - pcg32_range_u32(&g, 0, n < 30 ? n : 30)];
                // The edge is taken reversed, as a neighbour with the same winding would have it.
                // The third corner comes from the last 30 indices, or for pick 4 from anywhere
                // below 4000.
                list.insert(list.end(), {list[from + (k + 1) % 3], list[from + k], pick == 4 ? far : near});
            } else {
                for (u32 k = 0; k < 3; k++) list.push_back((u16)pcg32_range_u32(&g, 0, pick == 7 ? 65536 : 64));
            }
        }
        codec_expect_same_as_reference(codec_encode(list), (u32)list.size(), "random list");
        std::vector<u8> s = {0xE1, 0xF0};
        // Starts at 1 because F0 is already the code of the first triangle.
        for (u32 t = 1; t < triangles; t++) s.push_back(codec_random_op(&g));
        for (u32 k = pcg32_range_u32(&g, 0, 24); k > 0; k--) s.push_back((u8)pcg32_range_u32(&g, 0, 256));
        s.insert(s.end(), k_codec_table, k_codec_table + 16);
        // The offset from the end is 0 to 15, so the changed byte always lies in the table.
        if (round % 3 == 0) s[s.size() - 1 - pcg32_range_u32(&g, 0, 16)] = (u8)pcg32_range_u32(&g, 0, 256);
        // Adds up to two trailing indices. Every 50th round asks for one triangle fewer, which
        // turns the last code byte into data.
        u32 count = 3 * triangles + pcg32_range_u32(&g, 0, 3) - (round % 50 == 0 ? 3 : 0);
        codec_expect_same_as_reference(s, count, "random stream");
        // ASSERT in the helper returns from the helper alone, so the loop has to stop itself after
        // a mismatch.
        if (HasFatalFailure()) return;
    }
}
