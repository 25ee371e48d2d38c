// import_primitive.cpp: the stream list, triangle lists, gather and weld of glTF primitives.
#include "engine/assets/import/import_primitive.h"

#include <string.h>

#include "lib/checksum.h"
#include "lib/memory.h"
#include "os/os_log.h"

// Presents a primitive's vertex attributes as a list of pointers into the primitive's own fields,
// so the reshaping code loops over streams without knowing which attributes exist. A triangle list
// supplies the vertex numbers for a gather, which leaves one vertex per corner; the weld then
// folds equal vertices together and writes the index buffer. The gather does not touch the old
// indices, so they no longer match the vertices until the weld replaces them. Both steps check
// stream lengths before writing through the pointers.
const u64 import_weld_secret[4] = {0xa0761d6478bd642full, 0xe7037ed1a0b428dbull, 0x8ebc6af09c88c6e3ull,
                                   0x589965cc75374cc3ull};

namespace {

// A request for zero bytes becomes four, so empty primitives take the same path as full ones.
void* primitive_alloc(Allocator* a, u64 bytes) {
    return a->alloc(a->user, bytes ? bytes : 4, 16, 0);
}

// Stores the addresses of the count and data fields, not their values, so a later write through
// the entry changes the primitive itself. An absent attribute takes no entry.
void primitive_add_stream(ImportStream* out, u32* n, u32* count, void** data, u32 element_size, u32 components) {
    if (*count == 0) return;
    out[(*n)++] = {count, data, element_size, components};
}

void primitive_add_floats(ImportStream* out, u32* n, GltfFloatArray* f, u32 components) {
    primitive_add_stream(out, n, &f->count, (void**)&f->data, components * 4, components);
}

// Every listed stream holds the vertex count's elements and has data.
bool primitive_streams_cover(const GltfPrimitive* p, const ImportStream* streams, u32 n) {
    for (u32 s = 0; s < n; s++) {
        // The division rounds down, so a partly filled last vertex does not count: 11 floats of 3
        // components cover 3 vertices.
        if (!*streams[s].data || *streams[s].count / streams[s].components < p->vertex_count) {
            QV_LOG_ERROR("assets", "glb: primitive stream % holds % values for % vertices", s, *streams[s].count,
                         p->vertex_count);
            return false;
        }
    }
    return true;
}

// Only the value 1 selects 32-bit indices; anything else reads as 16-bit.
u32 primitive_index_width(const GltfPrimitive* p) {
    return p->index32 == 1 ? 4 : 2;
}

}  // namespace

// An upper bound for sizing the array, absent streams included: two morph targets give 8 + 3 x 2 =
// 14 entries.
u32 import_primitive_max_streams(const GltfPrimitive* p) {
    return QV_IMPORT_PRIMITIVE_BASE_STREAMS + 3 * p->target_count;
}

u32 import_primitive_streams(GltfPrimitive* p, ImportStream* out) {
    u32 n = 0;
    primitive_add_floats(out, &n, &p->positions, 3);
    primitive_add_floats(out, &n, &p->normals, 3);
    primitive_add_floats(out, &n, &p->tangents, 4);
    primitive_add_floats(out, &n, &p->texcoord0, 2);
    primitive_add_floats(out, &n, &p->texcoord1, 2);
    primitive_add_floats(out, &n, &p->colors, 4);
    // Eight bytes per vertex: four joint numbers of 16 bits.
    primitive_add_stream(out, &n, &p->joint_count, (void**)&p->joints, 8, 4);
    primitive_add_floats(out, &n, &p->weights, 4);
    for (u32 t = 0; t < p->target_count; t++) {
        // Morph tangent deltas have three components, while the base tangent has a fourth.
        primitive_add_floats(out, &n, &p->targets[t].positions, 3);
        primitive_add_floats(out, &n, &p->targets[t].normals, 3);
        primitive_add_floats(out, &n, &p->targets[t].tangents, 3);
    }
    return n;
}

u32 import_primitive_flags(const GltfPrimitive* p) {
    return (p->joint_count ? IMPORT_PRIMITIVE_SKINNED : 0u) | (p->target_count ? IMPORT_PRIMITIVE_MORPHED : 0u);
}

bool import_primitive_is_skinned(const GltfPrimitive* p) {
    return p->joint_count != 0;
}

u32 import_primitive_index(const GltfPrimitive* p, u32 i) {
    u32 width = primitive_index_width(p);
    // The end of the index is computed in 64 bits so that a large i cannot wrap past the check: i
    // = 5 at width 2 needs 12 bytes.
    if (i >= p->index_count || !p->index_data || ((u64)i + 1) * width > p->index_data_size) return 0xFFFFFFFFu;
    if (width == 4) {
        u32 v;
        // Copied bytewise, so the index data needs no particular alignment.
        memcpy(&v, (const u8*)p->index_data + (u64)i * 4, 4);
        return v;
    }
    u16 v;
    memcpy(&v, (const u8*)p->index_data + (u64)i * 2, 2);
    return v;
}

u32* import_primitive_triangle_list(const GltfPrimitive* p, u32* out_count, Allocator* a) {
    *out_count = 0;
    if (p->mode != 4 && p->mode != 5 && p->mode != 6) return nullptr;
    bool indexed = p->index_count != 0;
    if (indexed && (u64)p->index_count * primitive_index_width(p) > p->index_data_size) {
        QV_LOG_ERROR("assets", "glb: primitive has % indices in % bytes", p->index_count, p->index_data_size);
        return nullptr;
    }
    u32 n = indexed ? p->index_count : p->vertex_count;
    // A list of 7 corners gives 2 triangles, a strip or fan of 5 gives 3. The test for n >= 3
    // keeps the unsigned n - 2 from wrapping.
    u32 triangles = p->mode == 4 ? n / 3 : n >= 3 ? n - 2 : 0;
    if (p->mode == 4 && n % 3)
        QV_LOG_WARN("assets", "glb: triangle list of % indices is not a multiple of 3, % dropped", n, n % 3);
    // The extra entry keeps the request above zero bytes even without triangles; an empty result
    // is thus a count of 0, not a refusal.
    u32* out = (u32*)primitive_alloc(a, ((u64)triangles * 3 + 1) * 4);
    for (u32 d = 0; d < triangles; d++) {
        u32 pos[3];
        if (p->mode == 4) {
            pos[0] = 3 * d, pos[1] = 3 * d + 1, pos[2] = 3 * d + 2;
        } else if (p->mode == 5) {
            // Odd strip triangles swap their first two corners to keep the winding: d = 0 gives 0,
            // 1, 2 and d = 1 gives 2, 1, 3.
            pos[0] = d % 2 ? d + 1 : d, pos[1] = d % 2 ? d : d + 1, pos[2] = d + 2;
        } else {
            // The fan's centre comes last, a rotation of the corners that keeps the winding: d = 0
            // gives 1, 2, 0.
            pos[0] = d + 1, pos[1] = d + 2, pos[2] = 0;
        }
        for (u32 k = 0; k < 3; k++) out[3 * d + k] = indexed ? import_primitive_index(p, pos[k]) : pos[k];
    }
    *out_count = triangles * 3;
    return out;
}

i32 import_primitive_gather(GltfPrimitive* p, const u32* vertices, u32 count, Allocator* a) {
    ImportStream* streams = (ImportStream*)primitive_alloc(a, (u64)import_primitive_max_streams(p) * sizeof(ImportStream));
    u32 n = import_primitive_streams(p, streams);
    if (!primitive_streams_cover(p, streams, n)) return 0;
    // The whole list is checked before the first stream is replaced, so a refusal cannot leave
    // streams of different lengths.
    for (u32 i = 0; i < count; i++) {
        if (vertices[i] >= p->vertex_count) {
            QV_LOG_ERROR("assets", "glb: primitive index % out of range (% vertices)", vertices[i], p->vertex_count);
            return 0;
        }
    }
    for (u32 s = 0; s < n; s++) {
        u32 size = streams[s].element_size;
        const u8* src = (const u8*)*streams[s].data;
        // A new array is needed because the list may repeat or reorder vertices; with 2, 0, 0,
        // writing in place would overwrite vertex 0 before it is read.
        u8* dst = (u8*)primitive_alloc(a, (u64)count * size);
        for (u32 i = 0; i < count; i++) memcpy(dst + (u64)i * size, src + (u64)vertices[i] * size, size);
        *streams[s].data = dst;
        *streams[s].count = count * streams[s].components;
    }
    p->vertex_count = count;
    return 1;
}

// Takes the vertices in their stored order as the corners and ignores any existing indices, so an
// indexed primitive must be gathered first. Vertices A, B, A, C give source 0, 1, 3 and remap 0,
// 1, 0, 2.
i32 import_primitive_weld(GltfPrimitive* p, Allocator* a) {
    ImportStream* streams = (ImportStream*)primitive_alloc(a, (u64)import_primitive_max_streams(p) * sizeof(ImportStream));
    u32 n = import_primitive_streams(p, streams);
    if (!primitive_streams_cover(p, streams, n)) return 0;
    u32 vertices = p->vertex_count;
    // At least twice as many slots as vertices, so probing always meets an empty one: 3 vertices
    // get 8 slots.
    u64 slots = 1;
    while (slots < 2ull * vertices) slots <<= 1;
    u32* table = (u32*)primitive_alloc(a, slots * 4);
    // Every byte 0xFF makes each entry 0xFFFFFFFF, the empty mark. Used entries hold the number of
    // a unique vertex, not its old position.
    memset(table, 0xFF, slots * 4);
    u32* remap = (u32*)primitive_alloc(a, (u64)vertices * 4);
    u32* source = (u32*)primitive_alloc(a, (u64)vertices * 4);
    u32 unique = 0;
    for (u32 v = 0; v < vertices; v++) {
        // Each stream's hash seeds the next, so one value covers the whole vertex.
        u64 h = 0;
        for (u32 s = 0; s < n; s++)
            h = wyhash((const u8*)*streams[s].data + (u64)v * streams[s].element_size, streams[s].element_size, h,
                       import_weld_secret);
        u64 slot = h & (slots - 1);
        for (;; slot = (slot + 1) & (slots - 1)) {
            u32 number = table[slot];
            if (number == 0xFFFFFFFFu) {
                table[slot] = unique;
                source[unique] = v;
                remap[v] = unique++;
                break;
            }
            // A shared slot proves nothing, so the bytes decide. Equality is bitwise: 0.0 and -0.0
            // stay separate vertices.
            u32 u = source[number];
            bool equal = true;
            for (u32 s = 0; s < n && equal; s++) {
                u32 size = streams[s].element_size;
                const u8* d = (const u8*)*streams[s].data;
                equal = memcmp(d + (u64)u * size, d + (u64)v * size, size) == 0;
            }
            if (equal) {
                remap[v] = number;
                break;
            }
        }
    }
    // Sources ascend and never pass their new place, so the streams compact in place.
    for (u32 s = 0; s < n; s++) {
        u32 size = streams[s].element_size;
        u8* d = (u8*)*streams[s].data;
        for (u32 u = 0; u < unique; u++)
            if (source[u] != u) memcpy(d + (u64)u * size, d + (u64)source[u] * size, size);
        *streams[s].count = unique * streams[s].components;
    }
    // Must be set before the indices are installed, since the index width is chosen from it.
    p->vertex_count = unique;
    import_primitive_set_indices(p, remap, vertices, a);
    return 1;
}

void import_primitive_set_indices(GltfPrimitive* p, const u32* indices, u32 count, Allocator* a) {
    // With 65535 vertices the highest index is 65534, so 16-bit indices never use 65535, which
    // glTF reserves for primitive restart.
    if (p->vertex_count > 65535) {
        u32* out = (u32*)primitive_alloc(a, (u64)count * 4);
        memcpy(out, indices, (u64)count * 4);
        p->index32 = 1;
        p->index_data = out;
        p->index_data_size = count * 4;
    } else {
        u16* out = (u16*)primitive_alloc(a, (u64)count * 2);
        for (u32 i = 0; i < count; i++) out[i] = (u16)indices[i];
        p->index32 = 0;
        p->index_data = out;
        p->index_data_size = count * 2;
    }
    p->index_count = count;
    p->mode = 4;
}
