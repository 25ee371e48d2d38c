#include "lib/mesh/mesh_index_codec.h"

#include <gtest/gtest.h>

#include <vector>

#include "mesh_test_util.h"

namespace {

const u8 k_codec_table[16] = {0x00, 0x76, 0x87, 0x56, 0x67, 0x78, 0xA9, 0x86,
                              0x65, 0x89, 0x68, 0x98, 0x01, 0x69, 0x00, 0x00};

std::vector<u8> codec_encode(const std::vector<u16>& list) {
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
        if (i % 2) strip.insert(strip.end(), {(u16)(i + 1), i, (u16)(i + 2)});
        else strip.insert(strip.end(), {i, (u16)(i + 1), (u16)(i + 2)});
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
        {"wrong header", [&] { auto b = good; b[0] = 0xE0; return b; }(), count},
        {"one byte short", std::vector<u8>(good.begin(), good.end() - 1), count},
        {"one byte extra", [&] { auto b = good; b.push_back(0); return b; }(), count},
        {"more triangles than code bytes", good, count + 300},
        {"table only", std::vector<u8>(good.end() - 16, good.end()), count},
        {"nothing", {}, count},
    };
    for (const Case& c : cases) {
        std::vector<u16> out(c.count, 0xAAAA);
        EXPECT_EQ(mesh_index_decode(c.bytes.data(), (u32)c.bytes.size(), c.count, out.data()), 0) << c.pins;
        for (u16 v : out) ASSERT_EQ(v, 0) << c.pins;
    }
    // A count that is not a multiple of 3 decodes the whole triangles and zeroes the rest.
    std::vector<u16> out(count + 2, 0xAAAA);
    ASSERT_EQ(mesh_index_decode(good.data(), (u32)good.size(), count + 2, out.data()), 1);
    EXPECT_EQ(out[count], 0);
    EXPECT_EQ(out[count + 1], 0);
    // An explicit index past 16 bits: (0, 1, 2) then an edge with an explicit 70000.
    std::vector<u8> wide = {0xE1, 0xF0, 0x1F, 0xE0, 0xA2, 0x08};
    wide.insert(wide.end(), k_codec_table, k_codec_table + 16);
    std::vector<u16> six(6);
    EXPECT_EQ(mesh_index_decode(wide.data(), (u32)wide.size(), 6, six.data()), 0);
}
