// Fuzz entry for the submesh decoders as a renderer runs them on cooked bytes: the index stream
// alone, or the index stream followed by the corner table, the traversal and every vertex stream
// a submesh's flags name. Each part is copied into a buffer of exactly its size, so a read past a
// stream is a sanitizer report, and the index decoder is checked against the plain reference
// decoder (mesh_index_reference.h). Input: selector byte (bit 0: vertex path), u16 vertex count,
// u16 index count, flags byte, u16 index stream length, the index stream, then the vertex block.
// mesh_codec_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lib/memory.h"
#include "lib/mesh/mesh_corner_table.h"
#include "lib/mesh/mesh_index_codec.h"
#include "lib/mesh/mesh_vertex_codec.h"
#include "mesh_index_reference.h"

static void mesh_fuzz_check(bool ok) {
    if (!ok) abort();
}

static void mesh_fuzz_vertices(const u8* data, u32 size, const std::vector<u16>& indices, u32 vertices, u32 flags,
                               Allocator* a) {
    std::vector<u8> block(data, data + size);
    MeshVertexBlock b;
    if (!mesh_vertex_block_parse(block.data(), size, &b)) return;
    MeshCornerTable t;
    if (!mesh_corner_table_build(&t, indices.data(), (u32)indices.size(), vertices, a)) return;
    std::vector<i32> order(vertices), reach(vertices);
    mesh_fuzz_check(mesh_vertex_traversal(&t, vertices, order.data(), reach.data(), a) == vertices);
    for (u32 v = 0; v < vertices; v++) mesh_fuzz_check(order[v] >= 0 && (u32)order[v] < vertices);
    const u32 components[8] = {3, 3, 4, 2, 2, 4, 4, 4}, bits[8] = {11, 8, 8, 12, 12, 8, 8, 8};
    u32 streams[8], n = 0;
    for (u32 s = 0; s < 4; s++) streams[n++] = s;
    if (flags & 2) streams[n++] = 4;
    if (flags & 8) streams[n++] = 5;
    if (flags & 1) streams[n++] = 6, streams[n++] = 7;
    for (u32 i = 0; i < n && i < b.stream_count; i++) {
        std::vector<u8> bytes(b.streams[i], b.streams[i] + b.sizes[i]);
        u32 s = streams[i], c = components[s];
        if (s == 6 && (flags & 4)) {
            std::vector<u16> joints((size_t)vertices * 4);
            mesh_joints16_decode(bytes.data(), (u32)bytes.size(), vertices, 4, joints.data(), a);
            continue;
        }
        std::vector<i16> residuals((size_t)vertices * c);
        std::vector<u32> q((size_t)vertices * c);
        mesh_stream_read(bytes.data(), (u32)bytes.size(), vertices, c, bits[s], &t, order.data(), reach.data(),
                         residuals.data(), q.data(), a);
        for (u32 x : q) mesh_fuzz_check(x < (1u << bits[s]));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size > (1u << 20)) return 0;
    static Arena* arena = ARENA_CREATE(QV_MB(256), QV_KB(64));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    u32 selector = data[0], vertices = data[1] | data[2] << 8, count = data[3] | data[4] << 8, flags = data[5];
    u32 index_length = data[6] | data[7] << 8;
    data += 8;
    size -= 8;
    if (index_length > size) index_length = (u32)size;
    std::vector<u8> stream(data, data + index_length);
    std::vector<u16> indices(count);
    i32 ok = mesh_index_decode(stream.data(), index_length, count, indices.data());
    if (!ok)
        for (u16 v : indices) mesh_fuzz_check(v == 0);
    // The fast decoder gives the plain one's verdict and output on every input.
    std::vector<u16> plain(count);
    mesh_fuzz_check(mesh_ref_index_decode(stream.data(), index_length, count, plain.data()) == ok);
    mesh_fuzz_check(plain == indices);
    if (selector & 1) mesh_fuzz_vertices(data + index_length, (u32)(size - index_length), indices, vertices, flags, &a);
    return 0;
}
