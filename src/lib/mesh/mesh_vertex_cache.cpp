// mesh_vertex_cache.cpp: greedy vertex-cache triangle order and first-use renumbering.
#include "lib/mesh/mesh_vertex_cache.h"

#include <string.h>

#include "lib/memory.h"

namespace {

// Reorders triangles greedily so that those emitted close together reuse recently used vertices,
// and renumbers vertices by first use. A vertex is scored by its place in a simulated cache and by
// how many unemitted triangles still use it, and a triangle by the sum over its corners. After
// each emission only the vertices in or just pushed out of the cache are rescored, and the
// differences are passed on to their triangles. The renumbering is a separate pass over whatever
// order the list then has.
const f32 k_cache_score[QV_MESH_VERTEX_CACHE_SIZE + 1] = {0.0f,   1.000f, 1.000f, 1.000f, 0.453f, 0.561f,
                                                          0.490f, 0.459f, 0.179f, 0.526f, 0.000f, 0.227f,
                                                          0.184f, 0.490f, 0.112f, 0.050f, 0.131f};
const f32 k_live_score[9] = {0.0f, 0.956f, 0.786f, 0.577f, 0.558f, 0.618f, 0.549f, 0.499f, 0.489f};

template <typename T>
T* cache_alloc(Allocator* a, u64 count) {
    return (T*)a->alloc(a->user, count ? count * sizeof(T) : 4, 8, 1);
}

}  // namespace

// Position 3 with two live triangles scores 0.453 + 0.786 = 1.239. The position has to lie between
// -1 and 15, as it is not checked.
f32 mesh_vertex_cache_score(i32 cache_position, u32 live_triangles) {
    return k_cache_score[1 + cache_position] + k_live_score[live_triangles < 8 ? live_triangles : 8];
}

void mesh_optimize_vertex_cache(u16* indices, u32 index_count, u32 vertex_count, Allocator* a) {
    u32 triangles = index_count / 3;
    if (triangles == 0 || vertex_count == 0) return;
    u32* live = cache_alloc<u32>(a, vertex_count);
    u32* offset = cache_alloc<u32>(a, vertex_count);
    u32* lists = cache_alloc<u32>(a, (u64)triangles * 3);
    f32* vertex_score = cache_alloc<f32>(a, vertex_count);
    f32* tri_score = cache_alloc<f32>(a, triangles);
    u8* emitted = cache_alloc<u8>(a, triangles);
    u16* output = cache_alloc<u16>(a, (u64)triangles * 3);

    // live and emitted are read before this function writes to them, so cache_alloc has to hand
    // out zeroed memory.
    for (u32 k = 0; k < triangles * 3; k++) live[indices[k]]++;
    u32 sum = 0;
    for (u32 v = 0; v < vertex_count; v++) {
        offset[v] = sum;
        sum += live[v];
        // live goes back to zero to serve as the fill cursor of the next loop, which leaves it at
        // the full count again. Counts of 2, 1 and 3 give offsets 0, 2 and 3.
        live[v] = 0;
    }
    for (u32 k = 0; k < triangles * 3; k++) {
        u32 v = indices[k];
        lists[offset[v] + live[v]++] = k / 3;
    }
    for (u32 v = 0; v < vertex_count; v++) vertex_score[v] = mesh_vertex_cache_score(-1, live[v]);
    for (u32 t = 0; t < triangles; t++)
        tri_score[t] = vertex_score[indices[3 * t]] + vertex_score[indices[3 * t + 1]] + vertex_score[indices[3 * t + 2]];

    // fresh can hold three new corners in front of 16 cached vertices, 19 in all.
    u32 cache[QV_MESH_VERTEX_CACHE_SIZE + 4], fresh[QV_MESH_VERTEX_CACHE_SIZE + 4];
    u32 cache_count = 0, out_count = 0, cursor = 1;
    i64 current = 0;
    while (current >= 0) {
        u32 cur = (u32)current;
        const u16* tri = indices + 3 * cur;
        memcpy(output + out_count, tri, 3 * sizeof(u16));
        out_count += 3;
        emitted[cur] = 1;
        tri_score[cur] = 0.0f;

        u32 w = 0;
        for (u32 k = 0; k < 3; k++) fresh[w++] = tri[k];
        for (u32 i = 0; i < cache_count; i++) {
            u32 x = cache[i];
            if (x != tri[0] && x != tri[1] && x != tri[2]) fresh[w++] = x;
        }
        cache_count = w < QV_MESH_VERTEX_CACHE_SIZE ? w : QV_MESH_VERTEX_CACHE_SIZE;
        memcpy(cache, fresh, cache_count * sizeof(u32));

        for (u32 k = 0; k < 3; k++) {
            u32 v = tri[k];
            u32* list = lists + offset[v];
            for (u32 i = 0; i < live[v]; i++) {
                // The last live entry replaces the removed one, so the first live[v] entries stay
                // the unemitted triangles of v and emitted ones are not offered again.
                if (list[i] == cur) {
                    list[i] = list[live[v] - 1];
                    live[v]--;
                    break;
                }
            }
        }

        i64 best = -1;
        f32 best_score = 0.0f;
        for (u32 i = 0; i < w; i++) {
            u32 x = fresh[i];
            if (live[x] == 0) continue;
            // Entries of fresh from 16 on have just left the cache and are scored as outside it;
            // without this they would keep their old cache score.
            f32 score = mesh_vertex_cache_score(i < QV_MESH_VERTEX_CACHE_SIZE ? (i32)i : -1, live[x]);
            // A vertex going from outside the cache with three live triangles (0.577) to position
            // 0 with two (1.786) adds 1.209 to both remaining triangles.
            f32 diff = score - vertex_score[x];
            vertex_score[x] = score;
            const u32* list = lists + offset[x];
            for (u32 j = 0; j < live[x]; j++) {
                u32 t = list[j];
                tri_score[t] += diff;
                if (tri_score[t] > best_score) {
                    best_score = tri_score[t];
                    best = t;
                }
            }
        }
        current = best;
        // When no cached vertex has a live triangle, the next unemitted one in input order is
        // taken. cursor only moves forward, so these searches cost one pass in total; finding none
        // ends the loop.
        if (current < 0) {
            while (cursor < triangles && emitted[cursor]) cursor++;
            if (cursor < triangles) current = cursor;
        }
    }
    memcpy(indices, output, (u64)triangles * 3 * sizeof(u16));
}

u32 mesh_fetch_remap(u16* indices, u32 index_count, u32 vertex_count, u32* remap) {
    memset(remap, 0xFF, (u64)vertex_count * 4);
    u32 n = 0;
    for (u32 k = 0; k < index_count; k++) {
        u32 v = indices[k];
        if (remap[v] == 0xFFFFFFFFu) remap[v] = n++;
        // At most 65536 different 16-bit indices exist, so the new numbers fit too. Indices 7, 3,
        // 7, 9 become 0, 1, 0, 2, and 3 is returned.
        indices[k] = (u16)remap[v];
    }
    return n;
}
