// Drives the submesh decoder fuzz entry (mesh_codec_fuzz.cpp) with a fixed-seed mutation loop over
// real encodings: index streams of grids and strips, and whole submeshes (indices plus a vertex
// block with every stream kind, the byte-split joint pair included), mutated byte by byte and in
// their header words.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/byte_order.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/mesh/mesh_index_codec.h"
#include "lib/mesh/mesh_vertex_codec.h"
#include "mesh_test_util.h"
#include "support/test_arena.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Header, index stream and (for the vertex path) a vertex block with the streams flags name.
std::string fuzz_seed(u32 w, u32 h, u32 flags, bool vertex_path) {
    TestArena arena;
    std::vector<u16> list = mesh_test_grid(w, h);
    u32 vertices = (w + 1) * (h + 1);
    std::vector<u8> stream(mesh_index_encode_bound((u32)list.size()));
    stream.resize(mesh_index_encode(list.data(), (u32)list.size(), stream.data()));
    std::vector<u16> decoded(list.size());
    mesh_index_decode(stream.data(), (u32)stream.size(), (u32)list.size(), decoded.data());
    std::string out(8, '\0');
    out[0] = vertex_path ? 1 : 0;
    store_le16(&out[1], (u16)vertices);
    store_le16(&out[3], (u16)list.size());
    out[5] = (char)flags;
    store_le16(&out[6], (u16)stream.size());
    out.append((const char*)stream.data(), stream.size());
    if (!vertex_path) return out;
    MeshTestOrder o = mesh_test_order(decoded, vertices, arena.get());
    u32 kinds[8][2] = {{3, 11}, {3, 8}, {4, 8}, {2, 12}}, n = 4;
    if (flags & 2) kinds[n][0] = 2, kinds[n++][1] = 12;
    if (flags & 8) kinds[n][0] = 4, kinds[n++][1] = 8;
    if (flags & 1) kinds[n][0] = 4, kinds[n++][1] = 8, kinds[n][0] = 4, kinds[n++][1] = 8;
    std::vector<u8> block(mesh_vertex_encode_bound(vertices, true));
    store_le32(block.data(), n);
    u32 at = 4 + 4 * n;
    for (u32 s = 0; s < n; s++) {
        u32 c = kinds[s][0];
        std::vector<f32> values((size_t)vertices * c);
        for (size_t i = 0; i < values.size(); i++) values[i] = (f32)((i * 37) % 101) / 100.0f;
        u32 size;
        if ((flags & 4) && s == n - 2) {
            std::vector<u16> joints((size_t)vertices * 4);
            for (size_t i = 0; i < joints.size(); i++) joints[i] = (u16)(i * 131);
            size = mesh_u16_split_encode(joints.data(), vertices, 4, block.data() + at, arena.get());
        } else {
            size = mesh_attr_encode(values.data(), vertices, c, 0.0f, 1.0f, kinds[s][1], o.order.data(),
                                    o.reach.data(), vertices, &o.table, block.data() + at, arena.get());
        }
        store_le32(block.data() + 4 + 4 * s, size);
        at += size;
    }
    out.append((const char*)block.data(), at);
    return out;
}

// A header or size word set to a value near an edge.
void fuzz_word(std::string* s, Pcg32* g) {
    static const u32 values[] = {0, 1, 2, 3, 4, 7, 8, 9, 16, 17, 255, 256, 0xFFFF, 0x10000, 0x7FFFFFFF, 0xFFFFFFFF};
    if (s->size() < 12) return;
    u32 at = pcg32_range_u32(g, 0, (u32)s->size() - 4);
    u32 v = values[pcg32_range_u32(g, 0, sizeof values / sizeof values[0])];
    memcpy(&(*s)[at], &v, 4);
}

const char k_mesh_alphabet[] = "\x00\x01\x0F\x10\x1D\x1E\x1F\x7F\x80\xE1\xF0\xFE\xFF";

}  // namespace

TEST(MeshCodecFuzz, seeded_mutations_of_real_encodings_stay_in_bounds) {
    std::vector<std::string> seeds = {fuzz_seed(5, 4, 0, false), fuzz_seed(9, 2, 0, true), fuzz_seed(4, 4, 1, true),
                                      fuzz_seed(3, 5, 15, true), fuzz_seed(0, 0, 0, true)};
    for (const std::string& s : seeds) LLVMFuzzerTestOneInput((const uint8_t*)s.data(), s.size());
    Pcg32 g;
    pcg32_seed(&g, 0x5EED, 63);
    for (u32 round = 0; round < 20000; round++) {
        std::string s = seeds[round % seeds.size()];
        for (u32 k = pcg32_range_u32(&g, 1, 6); k > 0; k--) {
            if (pcg32_range_u32(&g, 0, 3) == 0) fuzz_word(&s, &g);
            else fuzz_mutate(&s, &g, k_mesh_alphabet, sizeof k_mesh_alphabet - 1, 8192);
        }
        LLVMFuzzerTestOneInput((const uint8_t*)s.data(), s.size());
    }
}
