// mesh_index_codec.cpp: encoder and decoder of the triangle-list index stream.
#include "lib/mesh/mesh_index_codec.h"

#include <string.h>

namespace {

// Code-aux values (feb << 4 | fec) that fit a single code byte 0xF0 | k; the last two are unused.
const u8 k_index_code_aux[QV_MESH_INDEX_TABLE_SIZE] = {0x00, 0x76, 0x87, 0x56, 0x67, 0x78, 0xA9, 0x86,
                                                       0x65, 0x89, 0x68, 0x98, 0x01, 0x69, 0x00, 0x00};

// Both FIFOs; entry i (0 = newest) is the slot at (position - 1 - i) & 15. Empty entries hold all
// ones, which no 16-bit index equals.
struct IndexFifos {
    u32 edges[16][2];
    u32 vertices[16];
    u32 edge_pos;
    u32 vertex_pos;
};

void index_fifos_init(IndexFifos* f) {
    memset(f, 0xFF, sizeof f->edges + sizeof f->vertices);
    f->edge_pos = 0;
    f->vertex_pos = 0;
}

void index_fifo_push_edge(IndexFifos* f, u32 a, u32 b) {
    f->edges[f->edge_pos][0] = a;
    f->edges[f->edge_pos][1] = b;
    f->edge_pos = (f->edge_pos + 1) & 15;
}

void index_fifo_push_vertex(IndexFifos* f, u32 v) {
    f->vertices[f->vertex_pos] = v;
    f->vertex_pos = (f->vertex_pos + 1) & 15;
}

u32 index_fifo_vertex(const IndexFifos* f, u32 i) {
    return f->vertices[(f->vertex_pos - 1 - i) & 15];
}

// The newest entry holding v, or -1.
i32 index_fifo_find_vertex(const IndexFifos* f, u32 v) {
    for (u32 i = 0; i < 16; i++)
        if (index_fifo_vertex(f, i) == v) return (i32)i;
    return -1;
}

u8* index_write_varint(u8* out, u32 v) {
    while (v >= 0x80) {
        *out++ = (u8)(v | 0x80);
        v >>= 7;
    }
    *out++ = (u8)v;
    return out;
}

// The delta against `last`, zig-zagged in 32 bits: shifting a negative int left is undefined, so
// the sign mask comes from the unsigned top bit.
u8* index_write_explicit(u8* out, u32 v, u32* last) {
    u32 d = v - *last;
    *last = v;
    return index_write_varint(out, (d << 1) ^ (0u - (d >> 31)));
}

struct IndexReader {
    const u8* data;
    const u8* end;
    bool ok;
};

u32 index_read_varint(IndexReader* r) {
    u32 v = 0;
    for (u32 shift = 0; shift < 35; shift += 7) {
        if (r->data >= r->end) break;
        u8 b = *r->data++;
        v |= (u32)(b & 0x7F) << shift;
        if (!(b & 0x80)) return v;
    }
    r->ok = false;
    return 0;
}

u32 index_read_explicit(IndexReader* r, u32* last) {
    u32 z = index_read_varint(r);
    *last += (z >> 1) ^ (0u - (z & 1));
    return *last;
}

}  // namespace

u32 mesh_index_encode_bound(u32 index_count) {
    return index_count / 3 * 17 + 17;
}

u32 mesh_index_encode(const u16* indices, u32 index_count, u8* out) {
    u32 triangles = index_count / 3;
    IndexFifos f;
    index_fifos_init(&f);
    u32 next = 0, last = 0;
    out[0] = (u8)QV_MESH_INDEX_HEADER;
    u8* code = out + 1;
    u8* data = code + triangles;
    for (u32 t = 0; t < triangles; t++) {
        u32 x[3] = {indices[3 * t], indices[3 * t + 1], indices[3 * t + 2]};
        i32 fe = -1;
        u32 rot = 0;
        for (u32 i = 0; i < 16 && fe < 0; i++) {
            const u32* e = f.edges[(f.edge_pos - 1 - i) & 15];
            for (u32 r = 0; r < 3; r++) {
                if (e[0] == x[r] && e[1] == x[(r + 1) % 3]) {
                    fe = (i32)i;
                    rot = r;
                    break;
                }
            }
        }
        if (fe >= 0 && fe < 15) {
            u32 a = x[rot], b = x[(rot + 1) % 3], c = x[(rot + 2) % 3];
            i32 fc = index_fifo_find_vertex(&f, c);
            u32 fec;
            if (fc >= 1 && fc <= 12) {
                fec = (u32)fc;
            } else if (c == next) {
                fec = 0;
                next++;
            } else if (c + 1 == last) {
                fec = 13;
                last = c;
            } else if (c == last + 1) {
                fec = 14;
                last = c;
            } else {
                fec = 15;
            }
            *code++ = (u8)((u32)fe << 4 | fec);
            if (fec == 15) data = index_write_explicit(data, c, &last);
            if (fec == 0 || fec >= 13) index_fifo_push_vertex(&f, c);
            index_fifo_push_edge(&f, c, b);
            index_fifo_push_edge(&f, a, c);
            continue;
        }
        rot = x[1] == next ? 1 : x[2] == next ? 2 : 0;
        u32 a = x[rot], b = x[(rot + 1) % 3], c = x[(rot + 2) % 3];
        bool reset = a == 0 && b == 1 && c == 2 && next > 0;
        if (reset) {
            next = 0;
            memset(f.vertices, 0xFF, sizeof f.vertices);
        }
        i32 fb = index_fifo_find_vertex(&f, b), fc = index_fifo_find_vertex(&f, c);
        u32 fea = 15, feb = 15, fec = 15;
        if (a == next) {
            fea = 0;
            next++;
        }
        if (fb >= 0 && fb <= 13) {
            feb = (u32)fb + 1;
        } else if (b == next) {
            feb = 0;
            next++;
        }
        if (fc >= 0 && fc <= 13) {
            fec = (u32)fc + 1;
        } else if (c == next) {
            fec = 0;
            next++;
        }
        u32 aux = feb << 4 | fec;
        i32 k = -1;
        for (u32 i = 0; i < 14 && k < 0; i++)
            if (k_index_code_aux[i] == aux) k = (i32)i;
        if (fea == 0 && !reset && k >= 0) {
            *code++ = (u8)(0xF0 | (u32)k);
        } else {
            *code++ = fea == 0 ? 0xFE : 0xFF;
            *data++ = (u8)aux;
        }
        if (fea == 15) data = index_write_explicit(data, a, &last);
        if (feb == 15) data = index_write_explicit(data, b, &last);
        if (fec == 15) data = index_write_explicit(data, c, &last);
        index_fifo_push_vertex(&f, a);
        if (feb == 0 || feb == 15) index_fifo_push_vertex(&f, b);
        if (fec == 0 || fec == 15) index_fifo_push_vertex(&f, c);
        index_fifo_push_edge(&f, b, a);
        index_fifo_push_edge(&f, c, b);
        index_fifo_push_edge(&f, a, c);
    }
    memcpy(data, k_index_code_aux, QV_MESH_INDEX_TABLE_SIZE);
    data += QV_MESH_INDEX_TABLE_SIZE;
    return (u32)(data - out);
}

i32 mesh_index_decode(const u8* data, u32 length, u32 index_count, u16* out) {
    u32 triangles = index_count / 3;
    if (index_count) memset(out, 0, (u64)index_count * sizeof(u16));
    if (!data || length < 1 + QV_MESH_INDEX_TABLE_SIZE || data[0] != QV_MESH_INDEX_HEADER) return 0;
    if ((u64)triangles > length - 1 - QV_MESH_INDEX_TABLE_SIZE) return 0;
    const u8* code = data + 1;
    const u8* table = data + length - QV_MESH_INDEX_TABLE_SIZE;
    IndexReader r = {code + triangles, table, true};
    IndexFifos f;
    index_fifos_init(&f);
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
                index_fifo_push_vertex(&f, c);
            } else if (fec <= 12) {
                c = index_fifo_vertex(&f, fec);
            } else {
                c = fec == 13 ? last - 1 : fec == 14 ? last + 1 : last;
                if (fec == 15) c = index_read_explicit(&r, &last);
                last = c;
                index_fifo_push_vertex(&f, c);
            }
            index_fifo_push_edge(&f, c, b);
            index_fifo_push_edge(&f, a, c);
        } else {
            u32 aux, fea = op == 0xFF ? 15 : 0;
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
            a = fea == 0 ? next++ : 0;
            // Both FIFO reads come before any push of this triangle. Through the table a nonzero
            // nibble always names a FIFO entry; after an explicit code-aux byte 15 is explicit.
            bool aux_byte = op >= 0xFE;
            bool b_explicit = aux_byte && feb == 15, c_explicit = aux_byte && fec == 15;
            b = feb == 0 ? next++ : b_explicit ? 0 : index_fifo_vertex(&f, feb - 1);
            c = fec == 0 ? next++ : c_explicit ? 0 : index_fifo_vertex(&f, fec - 1);
            if (fea == 15) a = index_read_explicit(&r, &last);
            if (b_explicit) b = index_read_explicit(&r, &last);
            if (c_explicit) c = index_read_explicit(&r, &last);
            index_fifo_push_vertex(&f, a);
            if (feb == 0 || b_explicit) index_fifo_push_vertex(&f, b);
            if (fec == 0 || c_explicit) index_fifo_push_vertex(&f, c);
            index_fifo_push_edge(&f, b, a);
            index_fifo_push_edge(&f, c, b);
            index_fifo_push_edge(&f, a, c);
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
