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

// Triangles decoded between two slides of the vertex history.
constexpr u32 k_index_block = 512;

// The vertex FIFO as a history that grows downward: entry i is at[1 + i], a push writes at[0] and
// moves at down one. Each block of triangles starts with the newest 16 entries slid back to the
// top, so the block's pushes (at most three a triangle) stay inside. The block's code bytes are
// copied out with a free-path code after them, which sends the loop to the free path's branch at
// the block's end instead of testing the position on every triangle.
struct IndexBlock {
    u32 slots[16 + 3 * k_index_block + 1];
    u32* at;
    u8 ops[k_index_block + 1];
};

void index_history_slide(IndexBlock* h) {
    u32* top = h->slots + 3 * k_index_block;
    memmove(top + 1, h->at + 1, 16 * sizeof(u32));
    h->at = top;
}

// One zig-zag varint: the position after it (null when it runs past end) and the value.
struct IndexDelta {
    const u8* next;
    u32 delta;
};

IndexDelta index_read_delta(const u8* p, const u8* end) {
    u32 z = 0;
    for (u32 shift = 0; shift < 35; shift += 7) {
        if (p >= end) break;
        u8 byte = *p++;
        z |= (u32)(byte & 0x7F) << shift;
        if (!(byte & 0x80)) return {p, (z >> 1) ^ (0u - (z & 1))};
    }
    return {nullptr, 0};
}

// Edge FIFO entry `entry` (2 to 15) for triangle t, rebuilt from the triangles already written:
// each edge-coded triangle pushed (c, b) then (a, c), each free one (b, a), (c, b), (a, c). The
// decoder keeps only the two newest edges, which are the last triangle's (a, c) and (c, b); older
// entries are rare enough to walk back for. False when fewer edges were pushed (an empty entry).
bool index_edge_from_history(const u8* code, const u16* out, u32 t, u32 entry, u32* a, u32* b) {
    while (t > 0) {
        t--;
        u32 pushed = code[t] >= 0xF0 ? 3 : 2;
        if (entry < pushed) {
            const u16* x = out + 3 * t;
            // entry 0: (a, c); 1: (c, b); 2: (b, a).
            *a = x[entry == 0 ? 0 : entry == 1 ? 2 : 1];
            *b = x[entry == 0 ? 2 : entry == 1 ? 1 : 0];
            return true;
        }
        entry -= pushed;
    }
    return false;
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

// The decoder keeps the last triangle (a, b, c) in registers, which are the two newest edges: a
// triangle naming one of them waits on no store. Every value is checked once where it first
// appears (read from the vertex FIFO, which may hold an empty entry, taken from last +- 1 or the
// data, or from `next`); one past 16 bits refuses the whole stream, so decoding on past it is
// harmless (every read is bounded) and the output is zeroed at the end.
i32 mesh_index_decode(const u8* data, u32 length, u32 index_count, u16* out) {
    u32 triangles = index_count / 3;
    // The first triangle has no edge to name.
    bool framed = data && length >= 1 + QV_MESH_INDEX_TABLE_SIZE && data[0] == QV_MESH_INDEX_HEADER &&
                  (u64)triangles <= length - 1 - QV_MESH_INDEX_TABLE_SIZE && (!triangles || data[1] >= 0xF0);
    if (!framed) goto refuse;
    {
        const u8* code = data + 1;
        const u8* table = data + length - QV_MESH_INDEX_TABLE_SIZE;
        const u8* rd = code + triangles;
        // Only the 16 entries above the first block's start are read before they are written.
        IndexBlock h;
        h.at = h.slots + 3 * k_index_block;
        memset(h.at + 1, 0xFF, 16 * sizeof(u32));
        u32 a = 0, b = 0, c = 0, next = 0, last = 0;
        // OR of the values taken from the vertex FIFO, last +- 1 and explicit data; `next` is
        // checked at each block's end and before it restarts (it grows by at most 3 a triangle).
        u32 wide = 0;
        u16* o = out;
        for (u32 t0 = 0; t0 < triangles; t0 += k_index_block) {
            index_history_slide(&h);
            u32* v = h.at;
            u32 count = triangles - t0 < k_index_block ? triangles - t0 : k_index_block;
            memcpy(h.ops, code + t0, count);
            h.ops[count] = 0xFF;
            for (const u8* cp = h.ops;; cp++, o += 3) {
                u32 op = *cp;
                if (op < 0x20) [[likely]] {
                    // Entry 0 is (a, c), entry 1 is (c, b).
                    bool second = op >= 0x10;
                    u32 na = second ? c : a, nb = second ? b : c;
                    a = na;
                    b = nb;
                } else if (op < 0xF0) {
                    u32 t = t0 + (u32)(cp - h.ops);
                    if (!index_edge_from_history(code, out, t, op >> 4, &a, &b)) goto refuse;
                }
                if (op < 0xF0) [[likely]] {
                    u32 fec = op & 15;
                    if (fec == 0) {
                        c = next++;
                        *v-- = c;
                    } else if (fec <= 12) {
                        c = v[1 + fec];
                        wide |= c;
                    } else {
                        if (fec == 15) [[unlikely]] {
                            IndexDelta d = index_read_delta(rd, table);
                            if (!d.next) goto refuse;
                            rd = d.next;
                            last += d.delta;
                        } else {
                            last += 2 * fec - 27;  // 13: one below, 14: one above
                        }
                        c = last;
                        wide |= c;
                        *v-- = c;
                    }
                } else [[unlikely]] {
                    if (cp == h.ops + count) break;
                    u32 aux;
                    if (op < 0xFE) {
                        aux = table[op & 15];
                    } else {
                        if (rd >= table) goto refuse;
                        aux = *rd++;
                        if (aux == 0) {
                            if (next > 0x10000) goto refuse;
                            next = 0;
                        }
                    }
                    u32 feb = aux >> 4, fec = aux & 15;
                    // Both FIFO reads come before any push of this triangle. Through the table a
                    // nonzero nibble always names a FIFO entry; after an explicit code-aux byte 15
                    // is explicit.
                    bool aux_byte = op >= 0xFE;
                    bool explicit_b = aux_byte && feb == 15, explicit_c = aux_byte && fec == 15;
                    u32 x[3];
                    x[0] = op == 0xFF ? 0 : next++;
                    x[1] = feb == 0 ? next++ : explicit_b ? 0 : v[feb];
                    x[2] = fec == 0 ? next++ : explicit_c ? 0 : v[fec];
                    bool explicit_x[3] = {op == 0xFF, explicit_b, explicit_c};
                    for (u32 k = 0; k < 3; k++) {
                        if (!explicit_x[k]) continue;
                        IndexDelta d = index_read_delta(rd, table);
                        if (!d.next) goto refuse;
                        rd = d.next;
                        last += d.delta;
                        x[k] = last;
                    }
                    a = x[0];
                    b = x[1];
                    c = x[2];
                    wide |= a | b | c;
                    *v-- = a;
                    if (feb == 0 || explicit_b) *v-- = b;
                    if (fec == 0 || explicit_c) *v-- = c;
                }
                o[0] = (u16)a;
                o[1] = (u16)b;
                o[2] = (u16)c;
            }
            h.at = v;
            if (wide > 0xFFFF || next > 0x10000) goto refuse;
        }
        if (rd != table) goto refuse;
        for (u32 i = 3 * triangles; i < index_count; i++) out[i] = 0;
        return 1;
    }
refuse:
    if (index_count) memset(out, 0, (u64)index_count * sizeof(u16));
    return 0;
}
