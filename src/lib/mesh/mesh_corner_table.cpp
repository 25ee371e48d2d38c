// mesh_corner_table.cpp: corner table build, the boundary test and the vertex traversal.
#include "lib/mesh/mesh_corner_table.h"

#include <string.h>

#include "lib/memory.h"

namespace {

void* corner_alloc(Allocator* a, u64 bytes) {
    return a->alloc(a->user, bytes ? bytes : 4, 8, 0);
}

bool corner_triangle_degenerate(const u16* x) {
    return x[0] == x[1] || x[1] == x[2] || x[0] == x[2];
}

// One waiting directed edge: the vertex it runs to and the corner facing it.
struct CornerSlot {
    i32 vertex;
    i32 corner;
};

}  // namespace

bool mesh_corner_table_build(MeshCornerTable* t, const u16* indices, u32 index_count, u32 vertex_count,
                             Allocator* a) {
    memset(t, 0, sizeof *t);
    for (u32 k = 0; k < index_count; k++)
        if (indices[k] >= vertex_count) return false;
    u32 corners = index_count / 3 * 3;
    t->indices = indices;
    t->corner_count = corners;
    t->vertex_count = vertex_count;
    t->opposite = (i32*)corner_alloc(a, (u64)corners * 4);
    t->vertex_corner = (i32*)corner_alloc(a, (u64)vertex_count * 4);
    memset(t->opposite, 0xFF, (u64)corners * 4);
    memset(t->vertex_corner, 0xFF, (u64)vertex_count * 4);
    for (u32 k = 0; k < corners; k++) t->vertex_corner[indices[k]] = (i32)k;

    // Buckets laid out in vertex order, one slot per corner of the vertex (degenerate triangles
    // included); each bucket keeps its records packed at its front, and its append cursor is one
    // past the last of them.
    u32* start = (u32*)corner_alloc(a, ((u64)vertex_count + 1) * 4);
    u32* cursor = (u32*)corner_alloc(a, (u64)vertex_count * 4);
    memset(start, 0, ((u64)vertex_count + 1) * 4);
    for (u32 k = 0; k < corners; k++) start[indices[k] + 1]++;
    for (u32 v = 0; v < vertex_count; v++) start[v + 1] += start[v];
    memcpy(cursor, start, (u64)vertex_count * 4);
    CornerSlot* slots = (CornerSlot*)corner_alloc(a, (u64)corners * sizeof(CornerSlot));
    memset(slots, 0xFF, (u64)corners * sizeof(CornerSlot));

    for (u32 tri = 0; tri < corners / 3; tri++) {
        const u16* x = indices + 3 * tri;
        if (corner_triangle_degenerate(x)) continue;
        for (u32 k = 0; k < 3; k++) {
            u32 corner = 3 * tri + k;
            i32 p = x[(k + 1) % 3], q = x[(k + 2) % 3];
            u32 end = start[q + 1], s = start[q];
            for (; s < end && slots[s].vertex != -1; s++)
                if (slots[s].vertex == p) break;
            if (s < end && slots[s].vertex == p) {
                t->opposite[corner] = slots[s].corner;
                t->opposite[slots[s].corner] = (i32)corner;
                for (; s + 1 < end; s++) {
                    slots[s] = slots[s + 1];
                    if (slots[s].vertex == -1) break;
                }
                slots[end - 1] = {-1, -1};
                // The records moved up one place: the next append fills the freed slot, or a
                // gap would end the scan above before the records behind it.
                cursor[q]--;
            } else {
                slots[cursor[p]++] = {q, (i32)corner};
            }
        }
    }
    return true;
}

bool mesh_vertex_is_boundary(const MeshCornerTable* t, u32 v) {
    i32 c0 = t->vertex_corner[v];
    if (c0 < 0) return true;
    // Each step moves to the next triangle of the fan; opposite[] pairs corners one to one, so the
    // walk either meets a missing neighbour or comes back to c0.
    i32 g = c0;
    for (;;) {
        i32 o = t->opposite[corner_next((u32)g)];
        if (o < 0) return true;
        g = (i32)corner_next((u32)o);
        if (g == c0) return false;
    }
}

u32 mesh_vertex_traversal(const MeshCornerTable* t, u32 vertex_count, i32* order, i32* reach, Allocator* a) {
    u32 triangles = t->corner_count / 3;
    const u16* idx = t->indices;
    if (vertex_count) memset(order, 0xFF, (u64)vertex_count * 4);
    u8* visited = (u8*)corner_alloc(a, triangles);
    memset(visited, 0, triangles);
    u32* stack = (u32*)corner_alloc(a, ((u64)triangles + vertex_count + 1) * 4);
    u32 n = 0;
    for (u32 tri = 0; tri < triangles; tri++) {
        if (visited[tri]) continue;
        if (corner_triangle_degenerate(idx + 3 * tri)) {
            visited[tri] = 1;
            continue;
        }
        for (u32 corner = 3 * tri + 1; corner <= 3 * tri + 2; corner++) {
            u32 v = idx[corner];
            if (order[v] < 0) {
                order[v] = (i32)n;
                reach[n++] = (i32)corner;
            }
        }
        u32 top = 0;
        stack[top++] = 3 * tri;
        while (top > 0) {
            u32 e = stack[top - 1];
            if (visited[e / 3]) {
                top--;
                continue;
            }
            for (;;) {
                visited[e / 3] = 1;
                u32 v = idx[e];
                if (order[v] < 0) {
                    order[v] = (i32)n;
                    reach[n++] = (i32)e;
                    i32 across = t->opposite[corner_next(e)];
                    if (across >= 0 && !mesh_vertex_is_boundary(t, v)) {
                        e = (u32)across;
                        continue;
                    }
                }
                i32 r = t->opposite[corner_next(e)], l = t->opposite[corner_prev(e)];
                bool r_ok = r >= 0 && !visited[r / 3], l_ok = l >= 0 && !visited[l / 3];
                if (r_ok && l_ok) {
                    stack[top - 1] = (u32)l;
                    stack[top++] = (u32)r;
                    break;
                }
                if (r_ok || l_ok) {
                    e = (u32)(r_ok ? r : l);
                    continue;
                }
                top--;
                break;
            }
        }
    }
    for (u32 v = 0; v < vertex_count; v++) {
        if (order[v] < 0) {
            order[v] = (i32)n;
            reach[n++] = 0;
        }
    }
    return n;
}
