// The index stream decoder in its plain form, one triangle at a time over two 16-entry FIFOs, as
// the reference the fast decoder must match byte for byte: the same return value and the same
// output for every stream, accepted or refused. Tests and the fuzz entry only.
#pragma once

#include <string.h>

#include "lib/base.h"
#include "lib/mesh/mesh_index_codec.h"

struct MeshRefFifos {
    u32 edges[16][2];
    u32 vertices[16];
    u32 edge_pos, vertex_pos;
};

inline void mesh_ref_push_edge(MeshRefFifos* f, u32 a, u32 b) {
    f->edges[f->edge_pos][0] = a;
    f->edges[f->edge_pos][1] = b;
    f->edge_pos = (f->edge_pos + 1) & 15;
}

inline void mesh_ref_push_vertex(MeshRefFifos* f, u32 v) {
    f->vertices[f->vertex_pos] = v;
    f->vertex_pos = (f->vertex_pos + 1) & 15;
}

// Entry i, 0 the newest; empty entries hold all ones.
inline u32 mesh_ref_vertex(const MeshRefFifos* f, u32 i) {
    return f->vertices[(f->vertex_pos - 1 - i) & 15];
}

struct MeshRefReader {
    const u8* data;
    const u8* end;
    bool ok;
};

inline u32 mesh_ref_explicit(MeshRefReader* r, u32* last) {
    u32 z = 0;
    for (u32 shift = 0; shift < 35; shift += 7) {
        if (r->data >= r->end) break;
        u8 byte = *r->data++;
        z |= (u32)(byte & 0x7F) << shift;
        if (!(byte & 0x80)) {
            *last += (z >> 1) ^ (0u - (z & 1));
            return *last;
        }
    }
    r->ok = false;
    return *last;
}

inline i32 mesh_ref_index_decode(const u8* data, u32 length, u32 index_count, u16* out) {
    u32 triangles = index_count / 3;
    if (index_count) memset(out, 0, (u64)index_count * sizeof(u16));
    if (!data || length < 1 + QV_MESH_INDEX_TABLE_SIZE || data[0] != QV_MESH_INDEX_HEADER) return 0;
    if ((u64)triangles > length - 1 - QV_MESH_INDEX_TABLE_SIZE) return 0;
    const u8* code = data + 1;
    const u8* table = data + length - QV_MESH_INDEX_TABLE_SIZE;
    MeshRefReader r = {code + triangles, table, true};
    MeshRefFifos f;
    memset(&f, 0xFF, sizeof f.edges + sizeof f.vertices);
    f.edge_pos = f.vertex_pos = 0;
    u32 next = 0, last = 0;
    for (u32 t = 0; t < triangles && r.ok; t++) {
        u32 op = code[t], a, b, c;
        if (op < 0xF0) {
            const u32* e = f.edges[(f.edge_pos - 1 - (op >> 4)) & 15];
            a = e[0];
            b = e[1];
            u32 fec = op & 15;
            if (fec == 0) {
                c = next++;
                mesh_ref_push_vertex(&f, c);
            } else if (fec <= 12) {
                c = mesh_ref_vertex(&f, fec);
            } else {
                c = fec == 13 ? last - 1 : fec == 14 ? last + 1 : mesh_ref_explicit(&r, &last);
                last = c;
                mesh_ref_push_vertex(&f, c);
            }
            mesh_ref_push_edge(&f, c, b);
            mesh_ref_push_edge(&f, a, c);
        } else {
            u32 aux;
            if (op < 0xFE) {
                aux = table[op & 15];
            } else {
                if (r.data >= r.end) {
                    r.ok = false;
                    break;
                }
                aux = *r.data++;
                if (aux == 0) next = 0;
            }
            u32 feb = aux >> 4, fec = aux & 15;
            // Through the table a nonzero nibble names a FIFO entry; after a code-aux byte 15 is
            // explicit. Both FIFO reads come before any push.
            bool aux_byte = op >= 0xFE;
            bool b_explicit = aux_byte && feb == 15, c_explicit = aux_byte && fec == 15;
            a = op == 0xFF ? 0 : next++;
            b = feb == 0 ? next++ : b_explicit ? 0 : mesh_ref_vertex(&f, feb - 1);
            c = fec == 0 ? next++ : c_explicit ? 0 : mesh_ref_vertex(&f, fec - 1);
            if (op == 0xFF) a = mesh_ref_explicit(&r, &last);
            if (b_explicit) b = mesh_ref_explicit(&r, &last);
            if (c_explicit) c = mesh_ref_explicit(&r, &last);
            mesh_ref_push_vertex(&f, a);
            if (feb == 0 || b_explicit) mesh_ref_push_vertex(&f, b);
            if (fec == 0 || c_explicit) mesh_ref_push_vertex(&f, c);
            mesh_ref_push_edge(&f, b, a);
            mesh_ref_push_edge(&f, c, b);
            mesh_ref_push_edge(&f, a, c);
        }
        if ((a | b | c) > 0xFFFF) r.ok = false;
        out[3 * t] = (u16)a;
        out[3 * t + 1] = (u16)b;
        out[3 * t + 2] = (u16)c;
    }
    if (!r.ok || r.data != r.end) {
        if (index_count) memset(out, 0, (u64)index_count * sizeof(u16));
        return 0;
    }
    return 1;
}
