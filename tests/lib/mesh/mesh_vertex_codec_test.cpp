/*
 * Tests the vertex attribute streams from quantising to reading back, the 16-bit joint split, and
 * the parser for a block of several streams. An attribute round trip builds the corner table and
 * traversal from the index list, encodes along that order, and hands the same table and order to
 * the reader. The refusal cases check that sizes stored in the bytes must agree exactly with the
 * length passed in.
 */
#include "lib/mesh/mesh_vertex_codec.h"

#include <gtest/gtest.h>
#include <math.h>

#include <vector>

#include "lib/mesh/mesh_corner_table.h"
#include "mesh_test_util.h"
#include "support/test_arena.h"

namespace {

// Encodes one stream and reads it back into vertex order as values in [0, 1].
std::vector<f32> codec_round_trip(const std::vector<u16>& list, const std::vector<f32>& values, u32 components,
                                  u32 bits, Allocator* a, std::vector<u8>* bytes_out = nullptr) {
    u32 vertices = (u32)(values.size() / components);
    MeshTestOrder o = mesh_test_order(list, vertices, a);
    // Sized for the worst case first, because the encoder takes no capacity; its return value
    // trims the buffer.
    std::vector<u8> bytes(mesh_vertex_encode_bound(vertices, true));
    bytes.resize(mesh_attr_encode(values.data(), vertices, components, 0.0f, 1.0f, bits, o.order.data(),
                                  o.reach.data(), vertices, &o.table, bytes.data(), a));
    if (bytes_out) *bytes_out = bytes;
    std::vector<i16> residuals(values.size());
    std::vector<u32> q(values.size());
    EXPECT_EQ(mesh_stream_read(bytes.data(), (u32)bytes.size(), vertices, components, bits, &o.table, o.order.data(),
                               o.reach.data(), residuals.data(), q.data(), a),
              1);
    const f32* table = mesh_dequant_table(bits, a);
    std::vector<f32> out(values.size());
    for (u32 v = 0; v < vertices; v++)
        for (u32 c = 0; c < components; c++) out[v * components + c] = table[q[o.order[v] * components + c]];
    return out;
}

}  // namespace

TEST(MeshVertexCodec, every_attribute_width_round_trips_within_half_a_step) {
    TestArena arena;
    std::vector<u16> grid = mesh_test_grid(12, 9);
    u32 vertices = 13 * 10;
    Pcg32 g;
    pcg32_seed(&g, 42, 9);
    struct Kind {
        const char* pins;
        u32 components, bits;
    } kinds[] = {{"positions", 3, 11}, {"normals", 3, 8}, {"tangents", 4, 8}, {"uv sets", 2, 12},
                 {"colours", 4, 8},    {"joints", 4, 8},  {"weights", 4, 8}};
    for (const Kind& k : kinds) {
        std::vector<f32> values((size_t)vertices * k.components);
        for (u32 v = 0; v < vertices; v++)
            for (u32 c = 0; c < k.components; c++)  // smooth over the grid with some noise
                values[v * k.components + c] = 0.5f + 0.4f * sinf(0.1f * (f32)(v % 13) + (f32)c) *
                                                          cosf(0.2f * (f32)(v / 13)) +
                                               0.01f * (f32)pcg32_range_u32(&g, 0, 100) / 100.0f;
        std::vector<u8> first, second;
        std::vector<f32> back = codec_round_trip(grid, values, k.components, k.bits, arena.get(), &first);
        f32 step = 1.0f / (f32)((1u << k.bits) - 1);
        // Rounding to the nearest code errs by at most half a step: 11 bits have 2047 steps, so
        // about 0.000244. The added 1e-6 leaves room for float rounding.
        for (size_t i = 0; i < values.size(); i++) ASSERT_NEAR(back[i], values[i], 0.5f * step + 1e-6f) << k.pins;
        codec_round_trip(grid, values, k.components, k.bits, arena.get(), &second);
        EXPECT_EQ(first, second) << k.pins << ": output not deterministic";
    }
}

TEST(MeshVertexCodec, quantiser_edges) {
    f32 values[] = {-1.0f, 0.0f, 2.0f, 4.0f, 5.0f, NAN, INFINITY, -INFINITY};
    u32 q[8];
    // 2.0 is half of the range, 0.5 * 2047 = 1023.5, which rounds up to 1024. Values outside the
    // range and the infinities clamp to the nearest end, and NaN codes 0.
    mesh_attr_quantize(values, 8, 1, 0.0f, 4.0f, 11, q);
    u32 expect[] = {0, 0, 1024, 2047, 2047, 0, 2047, 0};
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(q[i], expect[i]) << i;
    mesh_attr_quantize(values, 8, 1, 1.0f, 1e-8f, 8, q);  // no extent: every value codes 0
    for (u32 i = 0; i < 8; i++) EXPECT_EQ(q[i], 0u) << i;
    f32 normal[] = {0.5f, 0.5f, 1.0f};
    // Three components of one vertex this time: 0.5 * 255 = 127.5 rounds up to 128.
    mesh_attr_quantize(normal, 1, 3, 0.0f, 1.0f, 8, q);
    EXPECT_EQ(q[0], 128u);
    EXPECT_EQ(q[2], 255u);
}

TEST(MeshVertexCodec, joints16_split_round_trips_and_refuses_bad_sizes) {
    TestArena arena;
    // Two vertices of four joints. 255 and 256 differ in both their low and high bytes, so mixing
    // up the halves would show.
    std::vector<u16> joints = {0, 255, 256, 65535, 300, 1, 2, 3};
    std::vector<u8> bytes(mesh_vertex_encode_bound(2, true));
    bytes.resize(mesh_u16_split_encode(joints.data(), 2, 4, bytes.data(), arena.get()));
    std::vector<u16> back(8);
    ASSERT_EQ(mesh_joints16_decode(bytes.data(), (u32)bytes.size(), 2, 4, back.data(), arena.get()), 1);
    EXPECT_EQ(back, joints);
    EXPECT_EQ(mesh_joints16_decode(bytes.data(), (u32)bytes.size() - 1, 2, 4, back.data(), arena.get()), 0);
    // The refused call must clear what the accepted call left in back, not keep the old joints.
    EXPECT_EQ(back, std::vector<u16>(8, 0));
    bytes[0] ^= 1;  // the low size no longer matches the pair
    EXPECT_EQ(mesh_joints16_decode(bytes.data(), (u32)bytes.size(), 2, 4, back.data(), arena.get()), 0);
}

TEST(MeshVertexCodec, block_parse_refuses_headers_that_disagree) {
    // Little-endian 32-bit fields: two streams, sizes 3 and 1, then the bytes 9 9 9 and 7. The
    // header takes 4 + 2 * 4 = 12 bytes and the streams fill the other 4 exactly.
    std::vector<u8> block = {2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 9, 9, 9, 7};
    MeshVertexBlock b;
    ASSERT_EQ(mesh_vertex_block_parse(block.data(), (u32)block.size(), &b), 1);
    EXPECT_EQ(b.stream_count, 2u);
    EXPECT_EQ(b.sizes[1], 1u);
    EXPECT_EQ(*b.streams[1], 7);
    struct Case {
        const char* pins;
        std::vector<u8> bytes;
    } cases[] = {
        {"sizes past the end", {2, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 9, 9, 9, 7}},
        {"bytes left over", {2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 7}},
        {"no streams", {0, 0, 0, 0}},
        {"nine streams", {9, 0, 0, 0}},
        {"size table cut", {2, 0, 0, 0, 0, 0}},
        {"huge size", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1}},
    };
    // With 4 stream bytes present, sizes 3 + 2 overrun and 3 + 0 leave one over. The huge size
    // tests the addition itself: 8 + FFFFFFFF wraps to 7 in 32 bits, which would look as if it
    // fitted the 9-byte block.
    for (const Case& c : cases)
        EXPECT_EQ(mesh_vertex_block_parse(c.bytes.data(), (u32)c.bytes.size(), &b), 0) << c.pins;
}
