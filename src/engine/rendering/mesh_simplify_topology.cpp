// mesh_simplify_topology.cpp: the simplifier's topology: position welding by hash, adjacency, and
// the vertex kinds with their open boundary and seam loops.
#include <string.h>

#include "engine/rendering/internal/mesh_simplify_internal.h"
#include "engine/rendering/mesh_simplify.h"
#include "os/os_assert.h"

// Allocates count × size bytes at 16-byte alignment. A null result is accepted when the request is
// for zero bytes.
void* ms_alloc(Allocator* allocator, u64 count, u64 size, bool zero) {
    // Counts are u32 and sizes small, so the product fits u64; what must hold is that it fits the
    // address space the allocator can hand out.
    QV_ASSERTF(size == 0 || count <= ((u64)1 << 47) / size, "ms: block of % × % bytes is too large", count, size);
    void* p = allocator->alloc(allocator->user, count * size, 16, zero ? 1u : 0u);
    QV_ASSERTF(p || count * size == 0, "ms: the allocator refused % bytes", count * size);
    return p;
}

// Lists, for each vertex, the triangles around it: an entry holds the other two corners in winding
// order, so next is the end of the edge leaving the vertex. It is a counting sort into two flat
// arrays: offsets needs vertex_count + 1 entries and edges index_count. With remap the lists
// gather at the primaries and duplicates end up empty.
void ms_build_adjacency(SimplifyAdjacency* adjacency, const u32* indices, u32 index_count, u32 vertex_count,
                        const u32* remap) {
    u32* offsets = adjacency->offsets;
    memset(offsets, 0, ((u64)vertex_count + 1) * sizeof(u32));
    for (u32 i = 0; i < index_count; ++i) {
        u32 v = indices[i];
        QV_ASSERTF(v < vertex_count, "ms: index out of range");
        if (remap) v = remap[v];
        // Counts go one slot up, because the slot v + 1 later serves as the write cursor of v.
        offsets[v + 1] += 1;
    }
    u32 sum = 0;
    for (u32 v = 0; v < vertex_count; ++v) {
        u32 count = offsets[v + 1];
        // The slot now holds the start of v's run. Filling advances it to the run's end, which is
        // the start of v + 1, so no second shift is needed. For counts 2, 1, 3 the array goes from
        // 0, 2, 1, 3 to 0, 0, 2, 3, and after filling to 0, 2, 3, 6.
        offsets[v + 1] = sum;
        sum += count;
    }
    QV_ASSERTF(sum == index_count, "ms: adjacency offset mismatch");
    SimplifyHalfEdge* edges = adjacency->edges;
    for (u32 i = 0; i < index_count; i += 3) {
        u32 a = indices[i], b = indices[i + 1], c = indices[i + 2];
        if (remap) {
            a = remap[a];
            b = remap[b];
            c = remap[c];
        }
        edges[offsets[a + 1]++] = {b, c};
        edges[offsets[b + 1]++] = {c, a};
        edges[offsets[c + 1]++] = {a, b};
    }
    offsets[0] = 0;
    QV_ASSERTF(offsets[vertex_count] == index_count, "ms: adjacency tail mismatch");
}

// Negative zero hashes as positive zero so that the two, which compare equal, share a bucket.
static u32 ms_hash_position(const f32* p) {
    u32 bits[3];
    memcpy(bits, p, sizeof bits);
    for (u32 k = 0; k < 3; ++k) {
        if (bits[k] == 0x80000000u) bits[k] = 0;
        // Round values such as 1.0f (0x3F800000) have zero low bits, and the bucket mask keeps low
        // bits, so the high bits are folded down before multiplying.
        bits[k] ^= bits[k] >> 17;
    }
    return (bits[0] * 73856093u) ^ (bits[1] * 19349663u) ^ (bits[2] * 83492791u);
}

// Returns the slot that holds a vertex at the same position, or the empty slot where this one
// belongs; storing it is left to the caller. A NaN coordinate compares unequal even to itself, so
// such a vertex gets an empty slot.
u32* ms_hash_lookup(u32* table, u32 bucket_count, const f32* positions, u32 stride_floats, u32 vertex) {
    QV_ASSERTF(is_power_of_two(bucket_count), "ms: hash buckets must be a power of two");
    const f32* key = positions + (u64)vertex * stride_floats;
    u32 mask = bucket_count - 1;
    u32 bucket = ms_hash_position(key) & mask;
    for (u64 probe = 0; probe <= mask; ++probe) {
        u32* slot = &table[bucket];
        if (*slot == MS_NONE) return slot;
        const f32* seen = positions + (u64)*slot * stride_floats;
        if (seen[0] == key[0] && seen[1] == key[1] && seen[2] == key[2]) return slot;
        // The step grows by one per probe, which visits each bucket once when the count is a power
        // of two. With 8 buckets from 0: 0, 1, 3, 6, 2, 7, 5, 4.
        bucket = (u32)((bucket + probe + 1) & mask);
    }
    QV_PANIC("ms: hash table is full");
}

// Fills remap with the lowest vertex index at the same position, the primary, and wedge with a
// ring through all vertices sharing that position. A vertex alone at its position points to itself
// in both.
void ms_build_position_remap(u32* remap, u32* wedge, const f32* positions, u32 vertex_count, u32 position_stride,
                             Allocator* allocator) {
    // A quarter of headroom keeps the triangular probes short.
    u64 want = (u64)vertex_count + vertex_count / 4;
    u64 buckets = 1;
    while (buckets < want) buckets *= 2;
    // The lookup takes the bucket count as u32, and 2³¹ is the largest power of two that fits.
    QV_ASSERTF(buckets <= ((u64)1 << 31), "ms: % vertices are too many for the position hash", vertex_count);
    u32* table = (u32*)ms_alloc(allocator, buckets, sizeof(u32), false);
    // All-ones bytes make each entry MS_NONE, the empty mark.
    memset(table, 0xFF, buckets * sizeof(u32));
    u32 stride_floats = position_stride / 4;
    for (u32 i = 0; i < vertex_count; ++i) {
        u32* slot = ms_hash_lookup(table, (u32)buckets, positions, stride_floats, i);
        // Going up in index makes the first vertex met the primary, so remap[i] <= i.
        // ms_classify_vertices relies on that order.
        if (*slot == MS_NONE) *slot = i;
        remap[i] = *slot;
    }
    for (u32 i = 0; i < vertex_count; ++i) wedge[i] = i;
    for (u32 i = 0; i < vertex_count; ++i) {
        u32 r = remap[i];
        if (r == i) continue;
        // Inserts i right after the primary. If 0, 2 and 5 share a position, adding 2 gives 0 → 2
        // → 0, and adding 5 gives 0 → 5 → 2 → 0.
        wedge[i] = wedge[r];
        wedge[r] = i;
    }
}

// Tests for the directed edge a → b between exactly these two vertices; an edge to another wedge
// at b's position does not count.
bool ms_has_edge(const SimplifyAdjacency* adjacency, u32 a, u32 b) {
    for (u32 e = adjacency->offsets[a]; e < adjacency->offsets[a + 1]; ++e) {
        if (adjacency->edges[e].next == b) return true;
    }
    return false;
}

// The same test by position: it walks the wedge ring of a and compares primaries, so an edge whose
// opposite lies across a seam is found.
bool ms_has_edge_welded(const SimplifyAdjacency* adjacency, u32 a, u32 b, const u32* remap, const u32* wedge) {
    u32 rb = remap[b];
    u32 v = a;
    do {
        for (u32 e = adjacency->offsets[v]; e < adjacency->offsets[v + 1]; ++e) {
            if (remap[adjacency->edges[e].next] == rb) return true;
        }
        v = wedge[v];
    } while (v != a);
    return false;
}

// Judges a position from the open edges of its wedges. In loop and loopback, MS_NONE means no open
// edge in that direction, the vertex's own index means several or a degenerate triangle, and any
// other value is the single neighbour.
static u8 ms_kind_of_primary(u32 i, const u32* loop, const u32* loopback, const u32* remap, const u32* wedge) {
    u32 openi = loopback[i], openo = loop[i];
    if (wedge[i] == i) {
        if (openi == MS_NONE && openo == MS_NONE) return SIMPLIFY_KIND_MANIFOLD;
        // One vertex touching both sides of a seam whose other side has its own wedges.
        if (openi != MS_NONE && openo != MS_NONE && remap[openi] == remap[openo] && openi != i) {
            return SIMPLIFY_KIND_SEAM;
        }
        // An own index in either direction rules out a simple boundary, so such a vertex falls
        // through to locked.
        if (openi != i && openo != i) return SIMPLIFY_KIND_BORDER;
        return SIMPLIFY_KIND_LOCKED;
    }
    u32 w = wedge[i];
    if (wedge[w] != i) return SIMPLIFY_KIND_LOCKED;  // three or more wedges
    u32 ii = loopback[i], io = loop[i], wi = loopback[w], wo = loop[w];
    // A two-wedge seam needs all four links. Where it runs from X to Y, one wedge enters from X
    // and leaves to Y while the other enters from Y and leaves to X, which is what the comparison
    // of primaries checks.
    bool set = ii != MS_NONE && io != MS_NONE && wi != MS_NONE && wo != MS_NONE;
    // Each wedge has exactly one open edge each way, and they pair up across the seam.
    if (set && ii != i && io != i && wi != w && wo != w && remap[ii] == remap[wo] && remap[io] == remap[wi] &&
        remap[ii] != remap[io]) {
        return SIMPLIFY_KIND_SEAM;
    }
    return SIMPLIFY_KIND_LOCKED;
}

// A seam or locked position stays as it is when a wedge asks to keep it, or when it lies on a real
// boundary: some edge there has no opposite even across wedges.
static bool ms_position_protected(u32 i, const SimplifyAdjacency* adjacency, const u32* remap, const u32* wedge,
                                  const u8* vertex_flags) {
    u32 v = i;
    do {
        if (vertex_flags && (vertex_flags[v] & MESH_SIMPLIFY_VERTEX_KEEP_SEAM)) return true;
        for (u32 e = adjacency->offsets[v]; e < adjacency->offsets[v + 1]; ++e) {
            if (!ms_has_edge_welded(adjacency, adjacency->edges[e].next, v, remap, wedge)) return true;
        }
        v = wedge[v];
    } while (v != i);
    return false;
}

// Fills loop and loopback from edges without an opposite, then assigns kinds in steps whose order
// matters: base kinds, loosened seams, caller locks, fixed borders. The adjacency has to be built
// without remap; welded, a seam would show no open edges.
void ms_classify_vertices(u8* kinds, u32* loop, u32* loopback, u32 vertex_count, const SimplifyAdjacency* adjacency,
                          const u32* remap, const u32* wedge, const u8* vertex_flags, u32 options) {
    memset(loop, 0xFF, (u64)vertex_count * sizeof(u32));
    memset(loopback, 0xFF, (u64)vertex_count * sizeof(u32));
    for (u32 v = 0; v < vertex_count; ++v) {
        for (u32 e = adjacency->offsets[v]; e < adjacency->offsets[v + 1]; ++e) {
            u32 t = adjacency->edges[e].next;
            if (t == v) {
                // A triangle with a repeated corner: the vertex ends up locked or complex.
                loop[v] = v;
                loopback[v] = v;
            } else if (!ms_has_edge(adjacency, t, v)) {
                // The first open edge stores its far end, and a second replaces that with the
                // vertex's own index. Open edges 4 → 7 and 9 → 7 leave loopback[7] at 4, then at
                // 7.
                loopback[t] = loopback[t] == MS_NONE ? v : t;
                loop[v] = loop[v] == MS_NONE ? t : v;
            }
        }
    }
    for (u32 i = 0; i < vertex_count; ++i) {
        if (remap[i] != i) {
            QV_ASSERTF(remap[i] < i, "ms: remap must point backwards");
            // Duplicates copy a kind already decided, since the primary has the lower index.
            kinds[i] = kinds[remap[i]];
        } else {
            kinds[i] = ms_kind_of_primary(i, loop, loopback, remap, wedge);
        }
    }
    // Seam and locked positions that nothing protects become complex. This comes before the lock
    // flags, so a vertex locked by the caller ends up locked.
    if (options & MESH_SIMPLIFY_LOOSE_SEAMS) {
        for (u32 i = 0; i < vertex_count; ++i) {
            if (kinds[i] != SIMPLIFY_KIND_SEAM && kinds[i] != SIMPLIFY_KIND_LOCKED) continue;
            if (remap[i] != i) {
                kinds[i] = kinds[remap[i]];
            } else if (!ms_position_protected(i, adjacency, remap, wedge, vertex_flags)) {
                kinds[i] = SIMPLIFY_KIND_COMPLEX;
            }
        }
    }
    if (vertex_flags) {
        for (u32 i = 0; i < vertex_count; ++i) {
            // A lock on one wedge locks the whole position. It goes to the primary first and a
            // second pass spreads it, because the flagged wedge may have a higher index than its
            // siblings.
            if (vertex_flags[i] & MESH_SIMPLIFY_VERTEX_LOCK) kinds[remap[i]] = SIMPLIFY_KIND_LOCKED;
        }
        for (u32 i = 0; i < vertex_count; ++i) {
            if (kinds[remap[i]] == SIMPLIFY_KIND_LOCKED) kinds[i] = SIMPLIFY_KIND_LOCKED;
        }
    }
    if (options & MESH_SIMPLIFY_FIXED_BORDER) {
        for (u32 i = 0; i < vertex_count; ++i) {
            if (kinds[i] == SIMPLIFY_KIND_BORDER) kinds[i] = SIMPLIFY_KIND_LOCKED;
        }
    }
}
