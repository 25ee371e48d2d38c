// mesh_tangents.cpp: corner weld, triangle groups and per-group tangent spaces.
#include "lib/mesh/mesh_tangents.h"

#include <math.h>
#include <string.h>

#include "lib/memory.h"
#include "lib/thread_context.h"

namespace {

// Computes a tangent and a handedness sign for the corners of a triangle list. Corners with equal
// data first get one shared id; triangles find neighbours by comparing ids, spread into groups
// around a shared vertex, and a group's faces are summed into tangent spaces. TangentMesh carries
// the id and triangle arrays through these steps, and both are permuted together when degenerate
// triangles move to the back. The order matters: neighbours need final ids and places, groups need
// neighbours, and degenerate corners copy finished spaces. Spaces are stored by input corner
// number, so the permutation does not reach the output.
const f32 k_tangent_float_min = 1.1754944e-38f;  // below this a float counts as zero
const u32 k_tangent_cells = 2048;
const u32 k_tangent_sort_seed = 39871946u;

// DEGENERATE marks a triangle with two equal corner positions. GROUP_WITH_ANY marks one without
// usable texture-coordinate gradients: it may join a group of either orientation, but it does not
// start one and adds nothing to the sums. ORIENT_PRESERVING records a positive signed UV area and
// decides which groups the triangle can join.
enum : u32 {
    TANGENT_DEGENERATE = 1,
    TANGENT_GROUP_WITH_ANY = 4,
    TANGENT_ORIENT_PRESERVING = 8,
};

struct V3 {
    f32 x, y, z;
};

V3 v3_add(V3 a, V3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
V3 v3_sub(V3 a, V3 b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
V3 v3_scale(f32 s, V3 a) {
    return {s * a.x, s * a.y, s * a.z};
}
f32 v3_dot(V3 a, V3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
f32 v3_length(V3 a) {
    return sqrtf(a.x * a.x + a.y * a.y + a.z * a.z);
}
bool v3_equal(V3 a, V3 b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}
bool tangent_nonzero(f32 x) {
    return fabsf(x) > k_tangent_float_min;
}
bool v3_nonzero(V3 a) {
    return tangent_nonzero(a.x) || tangent_nonzero(a.y) || tangent_nonzero(a.z);
}
// A vector whose components all count as zero comes back unchanged instead of being divided by its
// length, so callers can get a result that is not of unit length.
V3 v3_normalize_safe(V3 a) {
    return v3_nonzero(a) ? v3_scale(1.0f / v3_length(a), a) : a;
}
// Removes the part of v along n and normalises the rest. This takes n to be of unit length; with
// any other length the result would not lie in the plane perpendicular to n.
V3 v3_project(V3 v, V3 n) {
    return v3_normalize_safe(v3_sub(v, v3_scale(v3_dot(n, v), n)));
}

// os and ot are the directions in which u and v grow, and mag_s and mag_t the lengths that go with
// them. counter is 0 while a slot still holds its starting value.
struct TangentSpace {
    V3 os;
    f32 mag_s;
    V3 ot;
    f32 mag_t;
    u32 counter;
    bool orient;
};

// source is the triangle's number in the input and survives the reordering, so results can be
// written back to the right place. neighbour[k] is the triangle across the edge from corner k to
// corner k + 1, and group[k] the group of corner k; -1 means none in both.
struct TriangleInfo {
    V3 os, ot;
    f32 mag_s, mag_t;
    i32 source;
    u32 flags;
    i32 neighbour[3];
    i32 group[3];
};

// The members are face_count consecutive entries of the face list from first_face on. They stay
// consecutive because one group is spread completely before the next one starts. representative is
// the welded id of the vertex the group surrounds.
struct TangentGroup {
    u32 face_count;
    u32 first_face;  // into the shared face list
    i32 representative;
    bool orient;
};

struct EdgeRecord {
    i32 i0, i1, f;
};

struct TangentMesh {
    const f32* positions;
    const f32* normals;
    const f32* texcoords;
    i32* ids;  // 3 per triangle (reordered with the triangles): corner ids 4t + k
    TriangleInfo* info;
    u32 triangles;
    Arena* arena;
};

// Turns an id 4t + k into the input corner 3t + k. For example id 22 is triangle 5 (22 >> 2),
// corner 2 (22 & 3), which gives 17. An id names input data, so it stays valid wherever its
// triangle is moved.
u32 id_index(i32 id) {
    return 3 * ((u32)id >> 2) + ((u32)id & 3);
}
V3 tangent_position(const TangentMesh* m, i32 id) {
    const f32* p = m->positions + 3 * id_index(id);
    return {p[0], p[1], p[2]};
}
V3 tangent_normal(const TangentMesh* m, i32 id) {
    const f32* p = m->normals + 3 * id_index(id);
    return {p[0], p[1], p[2]};
}
void tangent_uv(const TangentMesh* m, i32 id, f32 out[2]) {
    const f32* p = m->texcoords + 2 * id_index(id);
    out[0] = p[0];
    out[1] = p[1];
}

// A count of zero still asks for one element, so a list with nothing but degenerate triangles can
// go through the same pushes as any other.
template <typename T>
T* tangent_push(Arena* a, u64 count) {
    return (T*)arena_push(a, count ? count * sizeof(T) : sizeof(T), alignof(T), 0);
}

// ---- Weld ----

// Bounding box where a coordinate that lowers the minimum is not also tested against the maximum;
// returns the axis of the largest extent (y over both others, then z over x, else x).
u32 weld_box(const f32* positions, const u32* entries, u32 count, f32* out_min, f32* out_max) {
    V3 mn, mx;
    const f32* p0 = positions + 3 * entries[0];
    mn = mx = {p0[0], p0[1], p0[2]};
    for (u32 i = 1; i < count; i++) {
        const f32* p = positions + 3 * entries[i];
        f32* lo = &mn.x;
        f32* hi = &mx.x;
        for (u32 c = 0; c < 3; c++) {
            if (p[c] < lo[c]) lo[c] = p[c];
            else if (p[c] > hi[c]) hi[c] = p[c];
        }
    }
    V3 d = v3_sub(mx, mn);
    u32 axis = d.y > d.x && d.y > d.z ? 1 : d.z > d.x ? 2 : 0;
    *out_min = (&mn.x)[axis];
    *out_max = (&mx.x)[axis];
    return axis;
}

// The comparison is exact, with no tolerance: 0 and -0 match, while a corner holding a NaN matches
// nothing and keeps its own id.
bool weld_same_corner(const TangentMesh* m, u32 a, u32 b) {
    const f32 *pa = m->positions + 3 * a, *pb = m->positions + 3 * b;
    const f32 *na = m->normals + 3 * a, *nb = m->normals + 3 * b;
    const f32 *ta = m->texcoords + 2 * a, *tb = m->texcoords + 2 * b;
    return pa[0] == pb[0] && pa[1] == pb[1] && pa[2] == pb[2] && na[0] == nb[0] && na[1] == nb[1] &&
           na[2] == nb[2] && ta[0] == tb[0] && ta[1] == tb[1];
}

// entries are corner numbers (input order); id of corner i is ids[i].
void weld_split(const TangentMesh* m, u32* entries, u32 count) {
    // The left part is handled by recursion and the right part by going round again. When the
    // midpoint lies strictly between minimum and maximum, both parts get at least one corner, so
    // each pass shrinks the range.
    while (count >= 2) {
        f32 mn, mx;
        u32 axis = weld_box(m->positions, entries, count, &mn, &mx);
        f32 sep = 0.5f * (mx + mn);
        // An infinite or NaN midpoint cannot split the range, so these corners are left with the
        // ids they have.
        if (!isfinite(sep)) return;
        // The midpoint no longer separates anything: the widest axis has zero extent, or its ends
        // are so close that the midpoint rounds onto one of them. With both ends at 2, sep is 2
        // and the test holds. What remains is compared pair by pair.
        if (sep >= mx || sep <= mn) {
            for (u32 i = 1; i < count; i++)
                for (u32 j = 0; j < i; j++)
                    if (weld_same_corner(m, entries[j], entries[i])) {
                        // The id copied may itself have been copied from an earlier entry, so a
                        // whole set of equal corners ends up with one id, that of its first entry
                        // in the current order.
                        m->ids[entries[i]] = m->ids[entries[j]];
                        break;
                    }
            return;
        }
        // Entries below sep go to the left and the others to the right. Corners with equal
        // positions have the same coordinate on this axis, so they land on the same side and no
        // match is lost by splitting.
        i32 l = 0, r = (i32)count - 1;
        for (;;) {
            while (l <= r && m->positions[3 * entries[l] + axis] < sep) l++;
            while (l <= r && m->positions[3 * entries[r] + axis] >= sep) r--;
            if (l >= r) break;
            u32 t = entries[l];
            entries[l] = entries[r];
            entries[r] = t;
            l++;
            r--;
        }
        // l has stopped at the first entry that is not below sep, so it is also the size of the
        // left part.
        u32 left = (u32)l;
        if (left >= 2) weld_split(m, entries, left);
        entries += left;
        count -= left;
    }
}

// Sorts the corners into cells along the widest axis, then welds inside each cell. Equal positions
// give equal cells, so comparing across cells is unnecessary. Corners that match nothing keep the
// ids the caller filled in.
void tangent_weld(TangentMesh* m, u32 corners) {
    u32* entries = tangent_push<u32>(m->arena, corners);
    for (u32 i = 0; i < corners; i++) entries[i] = i;
    f32 mn, mx;
    u32 axis = weld_box(m->positions, entries, corners, &mn, &mx);
    u32* cell_of = tangent_push<u32>(m->arena, corners);
    u32* start = tangent_push<u32>(m->arena, k_tangent_cells + 1);
    memset(start, 0, (k_tangent_cells + 1) * sizeof(u32));
    f32 extent = mx - mn;
    for (u32 i = 0; i < corners; i++) {
        u32 cell = 0;
        // An extent of zero (every corner at one coordinate) keeps them all in the first cell.
        if (extent > 0.0f) {
            // A NaN coordinate (or an infinite one over an infinite extent) has no place: it takes
            // the first cell, tested before the conversion, which is undefined for it.
            f32 f = (f32)k_tangent_cells * ((m->positions[3 * i + axis] - mn) / extent);
            // With an extent of 4, a corner 1 above the minimum gets 2048 * 0.25 = 512. The corner
            // at the maximum gets exactly 2048, one past the end, and is put in the last cell.
            if (f > 0.0f) cell = f < (f32)k_tangent_cells ? (u32)f : k_tangent_cells - 1;
        }
        cell_of[i] = cell;
        // Counting one place further on lets the running sum below turn counts into starts: cells
        // holding 2, 0 and 3 corners give starts 0, 2, 2 and 5, and a cell's end is the next
        // cell's start.
        start[cell + 1]++;
    }
    for (u32 c = 0; c < k_tangent_cells; c++) start[c + 1] += start[c];
    // Placing the corners advances the cursors, so they work on a copy; start is still needed
    // afterwards for the cell bounds.
    u32* cursor = tangent_push<u32>(m->arena, k_tangent_cells);
    memcpy(cursor, start, k_tangent_cells * sizeof(u32));
    for (u32 i = 0; i < corners; i++) entries[cursor[cell_of[i]]++] = i;
    for (u32 c = 0; c < k_tangent_cells; c++)
        if (start[c + 1] - start[c] >= 2) weld_split(m, entries + start[c], start[c + 1] - start[c]);
}

// ---- Sorting ----

// Quicksort with the fixed seeded pivot choice and Hoare partition; sub-ranges of two are ordered
// directly; an explicit stack of (lo, hi, seed).
template <typename T, typename Key>
void tangent_quicksort(T* items, i32 count, Key key, Arena* arena) {
    if (count < 2) return;
    struct Range {
        i32 lo, hi;
        u32 seed;
    };
    TempScope scope = temp_scope_begin(arena);
    // The ranges waiting on the stack do not overlap and hold at least two items each, so count +
    // 1 places are enough.
    Range* stack = tangent_push<Range>(arena, (u64)count + 1);
    u32 top = 0;
    stack[top++] = {0, count - 1, k_tangent_sort_seed};
    while (top) {
        Range r = stack[--top];
        i32 n = r.hi - r.lo + 1;
        if (n < 2) continue;
        if (n == 2) {
            if (key(items[r.lo]) > key(items[r.hi])) {
                T t = items[r.lo];
                items[r.lo] = items[r.hi];
                items[r.hi] = t;
            }
            continue;
        }
        // The seed is a fixed function of the path taken, so equal input gives the same order on
        // each run, including among items with equal keys, whose order this sort does not
        // preserve. A rotation of 0 is handled apart because shifting a 32-bit value by 32 is
        // undefined.
        u32 seed = r.seed;
        u32 rot = seed & 31;
        seed += (rot ? (seed << rot) | (seed >> (32 - rot)) : seed) + 3;
        // The pivot is held as a key value, not as a position, because the swaps below can move
        // the item it came from.
        auto pivot = key(items[r.lo + (i32)(seed % (u32)n)]);
        i32 i = r.lo, j = r.hi;
        do {
            while (key(items[i]) < pivot) i++;
            while (key(items[j]) > pivot) j--;
            if (i <= j) {
                T t = items[i];
                items[i] = items[j];
                items[j] = t;
                i++;
                j--;
            }
        } while (i <= j);
        if (r.lo < j) stack[top++] = {r.lo, j, seed};
        if (i < r.hi) stack[top++] = {i, r.hi, seed};
    }
    temp_scope_end(scope);
}

// Sorts each run of records with equal `run` key by `by`, except the last run.
template <typename Run, typename By>
void tangent_sort_runs(EdgeRecord* e, i32 n, Run run, By by, Arena* arena) {
    i32 start = 0;
    for (i32 i = 1; i < n; i++) {
        if (run(e[i]) != run(e[start])) {
            tangent_quicksort(e + start, i - start, by, arena);
            start = i;
        }
    }
}

// ---- Neighbours and groups ----

// Edge number of (i0, i1) in triangle f and whether it runs from i0 to i1.
void tangent_edge(const TangentMesh* m, i32 f, i32 i0, i32 i1, u32* edge, bool* forward) {
    // Edge k runs from corner k to corner (k + 1) % 3. With ids 8, 0, 5 and the pair (0, 5),
    // corner 0 is not part of the pair, so the edge is 1; it starts at id 0 and therefore runs
    // forward.
    const i32* id = m->ids + 3 * f;
    u32 e = (id[0] == i0 || id[0] == i1) && (id[1] == i0 || id[1] == i1) ? 0
            : (id[0] == i0 || id[0] == i1)                               ? 2
                                                                         : 1;
    *edge = e;
    *forward = id[e] == i0;
}

// Pairs up triangles that share an edge. Each edge is recorded with its smaller id first, so both
// sides produce the same pair, and sorting brings equal pairs together. The neighbour fields must
// already be -1, which marks an edge as free.
void tangent_neighbours(TangentMesh* m, u32 good) {
    i32 n = (i32)good * 3;
    EdgeRecord* e = tangent_push<EdgeRecord>(m->arena, (u64)n);
    for (u32 f = 0; f < good; f++)
        for (u32 k = 0; k < 3; k++) {
            i32 a = m->ids[3 * f + k], b = m->ids[3 * f + (k + 1) % 3];
            e[3 * f + k] = {a < b ? a : b, a < b ? b : a, (i32)f};
        }
    tangent_quicksort(e, n, [](const EdgeRecord& r) { return r.i0; }, m->arena);
    tangent_sort_runs(e, n, [](const EdgeRecord& r) { return r.i0; }, [](const EdgeRecord& r) { return r.i1; },
                      m->arena);
    // Packs both ids into one 64-bit key so that a run is one edge; ordering it by face number
    // makes the choice of partner below follow triangle order.
    tangent_sort_runs(e, n, [](const EdgeRecord& r) { return (i64)r.i0 << 32 | (u32)r.i1; },
                      [](const EdgeRecord& r) { return r.f; }, m->arena);
    for (i32 i = 0; i < n; i++) {
        u32 edge;
        bool forward;
        tangent_edge(m, e[i].f, e[i].i0, e[i].i1, &edge, &forward);
        if (m->info[e[i].f].neighbour[edge] != -1) continue;
        for (i32 j = i + 1; j < n && e[j].i0 == e[i].i0 && e[j].i1 == e[i].i1; j++) {
            u32 edge2;
            bool forward2;
            tangent_edge(m, e[j].f, e[j].i0, e[j].i1, &edge2, &forward2);
            // Two triangles wound the same way cross their common edge in opposite directions, so
            // a partner running in the same direction is passed over, as is one whose edge is
            // taken. An edge shared by three triangles thus links at most two of them.
            if (forward2 == forward || m->info[e[j].f].neighbour[edge2] != -1) continue;
            m->info[e[i].f].neighbour[edge] = e[j].f;
            m->info[e[j].f].neighbour[edge2] = e[i].f;
            break;
        }
    }
}

// Answers 2 without checking when the first two corners do not match, so the id must belong to the
// triangle. The three ids of a non-degenerate triangle differ because its positions do, so there
// is one answer.
u32 tangent_corner_of(const TangentMesh* m, i32 f, i32 id) {
    const i32* ids = m->ids + 3 * f;
    return ids[0] == id ? 0 : ids[1] == id ? 1 : 2;
}

// Depth-first spread of group g from triangle `start`; faces append to the shared list.
void tangent_spread(TangentMesh* m, TangentGroup* groups, i32 g, i32 first, i32 second, i32* faces,
                    u32* face_total, i32* stack) {
    u32 top = 0;
    // The stack is last in, first out, so `first` is explored completely before `second`. This
    // fixes the order of the faces and which group reaches an undecided triangle first.
    stack[top++] = second;
    stack[top++] = first;
    TangentGroup* group = &groups[g];
    while (top) {
        i32 u = stack[--top];
        if (u < 0) continue;
        TriangleInfo* t = &m->info[u];
        u32 c = tangent_corner_of(m, u, group->representative);
        // A corner already in a group ends the walk here; this stops it from circling a closed fan
        // forever.
        if (t->group[c] != -1) continue;
        // A triangle without gradients takes the orientation of the first group that reaches any
        // of its corners. Once one corner is grouped the orientation is fixed, and its other
        // corners can join only groups that agree.
        if ((t->flags & TANGENT_GROUP_WITH_ANY) && t->group[0] == -1 && t->group[1] == -1 && t->group[2] == -1)
            t->flags = group->orient ? t->flags | TANGENT_ORIENT_PRESERVING : t->flags & ~TANGENT_ORIENT_PRESERVING;
        if (((t->flags & TANGENT_ORIENT_PRESERVING) != 0) != group->orient) continue;
        faces[(*face_total)++] = u;
        group->face_count++;
        t->group[c] = g;
        // The two edges that meet at corner c are c - 1 and c, so the walk turns around the shared
        // vertex and does not wander over the surface. Edge c is pushed last and followed first.
        stack[top++] = t->neighbour[c > 0 ? c - 1 : 2];
        stack[top++] = t->neighbour[c];
    }
}

// ---- Spaces ----

// The members' spaces summed with each face's corner angle as its weight, or with weight 1
// (by_angle false); the weights' sum goes to *weight_sum.
TangentSpace tangent_accumulate(const TangentMesh* m, const i32* members, u32 count, i32 representative, bool by_angle,
                                f32* weight_sum) {
    TangentSpace s = {};
    *weight_sum = 0.0f;
    for (u32 i = 0; i < count; i++) {
        const TriangleInfo* t = &m->info[members[i]];
        // Such a face has no direction to contribute, and its angle is left out of the weight sum
        // too, so it does not dilute the magnitudes.
        if (t->flags & TANGENT_GROUP_WITH_ANY) continue;
        u32 c = tangent_corner_of(m, members[i], representative);
        const i32* ids = m->ids + 3 * members[i];
        V3 n = tangent_normal(m, ids[c]);
        // The face's directions are brought into the plane perpendicular to the vertex normal
        // before summing, so a steep face counts by its angle and not by how far it leans.
        V3 os = v3_project(t->os, n), ot = v3_project(t->ot, n);
        f32 weight = 1.0f;
        if (by_angle) {
            V3 p = tangent_position(m, ids[c]);
            V3 e1 = v3_project(v3_sub(tangent_position(m, ids[(c + 2) % 3]), p), n);
            V3 e2 = v3_project(v3_sub(tangent_position(m, ids[(c + 1) % 3]), p), n);
            f32 cosine = v3_dot(e1, e2);
            // Rounding can push the dot product of two unit vectors just past 1 or -1, where acos
            // would return NaN and spoil the whole sum.
            cosine = cosine < -1.0f ? -1.0f : cosine > 1.0f ? 1.0f : cosine;
            weight = (f32)acos((f64)cosine);
        }
        s.os = v3_add(s.os, v3_scale(weight, os));
        s.ot = v3_add(s.ot, v3_scale(weight, ot));
        s.mag_s += weight * t->mag_s;
        s.mag_t += weight * t->mag_t;
        *weight_sum += weight;
    }
    return s;
}

TangentSpace tangent_evaluate(const TangentMesh* m, const i32* members, u32 count, i32 representative) {
    f32 weight_sum = 0.0f;
    TangentSpace s = tangent_accumulate(m, members, count, representative, true, &weight_sum);
    // The corner of a sliver (under about 3.5e-4 rad) has a cosine that rounds to 1, an angle of
    // 0: when every face around the vertex has one, the faces count alike.
    if (!(weight_sum > 0.0f)) s = tangent_accumulate(m, members, count, representative, false, &weight_sum);
    s.os = v3_normalize_safe(s.os);
    s.ot = v3_normalize_safe(s.ot);
    // The directions only need normalising, but the magnitudes are weighted means: angles of 90
    // and 45 degrees with magnitudes 2 and 5 give (2 * 2 + 1 * 5) / 3 = 3.
    if (weight_sum > 0.0f) {
        s.mag_s /= weight_sum;
        s.mag_t /= weight_sum;
    }
    return s;
}

void tangent_store(TangentSpace* slot, const TangentSpace* s, bool orient) {
    if (slot->counter == 1) {
        bool same = slot->mag_s == s->mag_s && slot->mag_t == s->mag_t && v3_equal(slot->os, s->os) &&
                    v3_equal(slot->ot, s->ot);
        if (!same) {
            slot->mag_s = 0.5f * (slot->mag_s + s->mag_s);
            slot->mag_t = 0.5f * (slot->mag_t + s->mag_t);
            slot->os = v3_normalize_safe(v3_add(slot->os, s->os));
            slot->ot = v3_normalize_safe(v3_add(slot->ot, s->ot));
        }
        slot->counter = 2;
    } else {
        *slot = *s;
        slot->counter = 1;
    }
    slot->orient = orient;
}

}  // namespace

void mesh_generate_tangents(const f32* positions, const f32* normals, const f32* texcoords, u32 triangle_count,
                            f32* out, Allocator* allocator) {
    if (triangle_count == 0) return;
    Arena* arena = temp_arena_get(allocator_arena(allocator));
    TempScope scope = temp_scope_begin(arena);
    TangentMesh m = {positions, normals, texcoords, nullptr, nullptr, triangle_count, arena};
    u32 corners = triangle_count * 3;
    i32* by_corner = tangent_push<i32>(arena, corners);
    // Each corner starts with an id of its own; the weld then overwrites the ids of duplicates.
    for (u32 i = 0; i < corners; i++) by_corner[i] = (i32)(4 * (i / 3) + i % 3);
    m.ids = by_corner;
    tangent_weld(&m, corners);

    m.info = tangent_push<TriangleInfo>(arena, triangle_count);
    u32 good = 0;
    for (u32 t = 0; t < triangle_count; t++) {
        TriangleInfo* ti = &m.info[t];
        memset(ti, 0, sizeof *ti);
        ti->source = (i32)t;
        V3 p0 = tangent_position(&m, m.ids[3 * t]), p1 = tangent_position(&m, m.ids[3 * t + 1]);
        V3 p2 = tangent_position(&m, m.ids[3 * t + 2]);
        // Reading positions through welded ids changes nothing, since corners are welded only when
        // their data is equal.
        if (v3_equal(p0, p1) || v3_equal(p0, p2) || v3_equal(p1, p2)) ti->flags = TANGENT_DEGENERATE;
        else good++;
    }
    // Good triangles to the front, in their order.
    for (u32 t = 0, s = 1; t < good; t++) {
        if (!(m.info[t].flags & TANGENT_DEGENERATE)) {
            // s is where the search for the next good triangle begins. It has to stay beyond t +
            // 1, because t + 1 is the earliest place that may need filling next.
            s = s > t + 2 ? s : t + 2;
            continue;
        }
        u32 u = s;
        while (u < triangle_count && (m.info[u].flags & TANGENT_DEGENERATE)) u++;
        if (u >= triangle_count) break;
        // The record and the three ids must move together. For the pattern good, bad, bad, good,
        // place 1 finds place 3 and swaps with it, leaving both good triangles in front in their
        // input order.
        TriangleInfo ti = m.info[t];
        m.info[t] = m.info[u];
        m.info[u] = ti;
        for (u32 k = 0; k < 3; k++) {
            i32 id = m.ids[3 * t + k];
            m.ids[3 * t + k] = m.ids[3 * u + k];
            m.ids[3 * u + k] = id;
        }
        s = u + 1;
    }

    for (u32 f = 0; f < good; f++) {
        TriangleInfo* t = &m.info[f];
        // The flag is set first and removed only when both gradients prove usable, so an early
        // failure leaves the triangle able to join any group, with os and ot zero from the memset.
        t->flags |= TANGENT_GROUP_WITH_ANY;
        for (u32 k = 0; k < 3; k++) t->neighbour[k] = t->group[k] = -1;
        const i32* ids = m.ids + 3 * f;
        V3 p1 = tangent_position(&m, ids[0]), p2 = tangent_position(&m, ids[1]), p3 = tangent_position(&m, ids[2]);
        f32 t1[2], t2[2], t3[2];
        tangent_uv(&m, ids[0], t1);
        tangent_uv(&m, ids[1], t2);
        tangent_uv(&m, ids[2], t3);
        f32 t21x = t2[0] - t1[0], t21y = t2[1] - t1[1], t31x = t3[0] - t1[0], t31y = t3[1] - t1[1];
        V3 d1 = v3_sub(p2, p1), d2 = v3_sub(p3, p1);
        // This is twice the signed area of the triangle in texture space; a negative value means
        // the texture is mirrored on it.
        f32 area = t21x * t31y - t21y * t31x;
        // Solves the two edge equations for the directions of growing u and v, leaving out the
        // division by the area. With UVs (0,0), (1,0), (0,1) and edges (2,0,0) and (0,2,0), the
        // area is 1 and os is (2,0,0), which becomes direction (1,0,0) with magnitude 2.
        V3 os = v3_sub(v3_scale(t31y, d1), v3_scale(t21y, d2));
        V3 ot = v3_sub(v3_scale(t21x, d2), v3_scale(t31x, d1));
        if (area > 0.0f) t->flags |= TANGENT_ORIENT_PRESERVING;
        if (tangent_nonzero(area)) {
            // Normalising drops the division by the signed area, so its sign is put back here. If
            // the second UV were (-1,0), os would still come out as (2,0,0), and the sign turns it
            // to (-1,0,0), where u really grows.
            f32 sign = (t->flags & TANGENT_ORIENT_PRESERVING) ? 1.0f : -1.0f;
            f32 len_s = v3_length(os), len_t = v3_length(ot), abs_area = fabsf(area);
            if (tangent_nonzero(len_s)) os = v3_scale(sign / len_s, os);
            if (tangent_nonzero(len_t)) ot = v3_scale(sign / len_t, ot);
            t->os = os;
            t->ot = ot;
            t->mag_s = len_s / abs_area;
            t->mag_t = len_t / abs_area;
            if (tangent_nonzero(t->mag_s) && tangent_nonzero(t->mag_t)) t->flags &= ~TANGENT_GROUP_WITH_ANY;
        }
    }
    tangent_neighbours(&m, good);

    TangentGroup* groups = tangent_push<TangentGroup>(arena, (u64)good * 3);
    i32* faces = tangent_push<i32>(arena, (u64)good * 3);
    // A triangle joins at most three groups, one per corner, and each time pushes two neighbours;
    // the two extra places hold the starting pair.
    i32* stack = tangent_push<i32>(arena, (u64)good * 6 + 2);
    u32 group_count = 0, face_total = 0;
    for (u32 f = 0; f < good; f++)
        for (u32 i = 0; i < 3; i++) {
            TriangleInfo* t = &m.info[f];
            // Triangles without gradients are skipped as starting points, so a group has at least
            // one face with a real direction.
            if ((t->flags & TANGENT_GROUP_WITH_ANY) || t->group[i] != -1) continue;
            i32 g = (i32)group_count++;
            groups[g] = {1, face_total, m.ids[3 * f + i], (t->flags & TANGENT_ORIENT_PRESERVING) != 0};
            faces[face_total++] = (i32)f;
            t->group[i] = g;
            tangent_spread(&m, groups, g, t->neighbour[i], t->neighbour[i > 0 ? i - 1 : 2], faces, &face_total, stack);
        }

    TangentSpace* spaces = tangent_push<TangentSpace>(arena, corners);
    // This default, with handedness -1 in the output, is what a corner keeps if no group or
    // matching good corner supplies a space.
    for (u32 i = 0; i < corners; i++) spaces[i] = {{1, 0, 0}, 1.0f, {0, 1, 0}, 1.0f, 0, false};
    i32* members = tangent_push<i32>(arena, face_total);
    for (u32 g = 0; g < group_count; g++) {
        const TangentGroup* group = &groups[g];
        const i32* gf = faces + group->first_face;
        // A group is the fan of faces around one welded vertex; its distinct member lists are kept
        // so that a repeated list reuses its space.
        TempScope group_scope = temp_scope_begin(arena);
        const i32** lists = tangent_push<const i32*>(arena, group->face_count);
        u32* list_length = tangent_push<u32>(arena, group->face_count);
        TangentSpace* list_space = tangent_push<TangentSpace>(arena, group->face_count);
        u32 lists_count = 0;
        for (u32 i = 0; i < group->face_count; i++) {
            i32 f = gf[i];
            const TriangleInfo* t = &m.info[f];
            u32 c = t->group[0] == (i32)g ? 0 : t->group[1] == (i32)g ? 1 : 2;
            V3 n = tangent_normal(&m, m.ids[3 * f + c]);
            V3 os = v3_project(t->os, n), ot = v3_project(t->ot, n);
            u32 count = 0;
            for (u32 j = 0; j < group->face_count; j++) {
                i32 u = gf[j];
                const TriangleInfo* tu = &m.info[u];
                bool keep = ((t->flags | tu->flags) & TANGENT_GROUP_WITH_ANY) != 0 || u == f;
                if (!keep) {
                    V3 os2 = v3_project(tu->os, n), ot2 = v3_project(tu->ot, n);
                    // Members are dropped only when their projected direction is exactly opposite:
                    // a dot product of -1 fails, while one at 179 degrees (about -0.9998) stays.
                    // Different faces of one group can therefore get different member lists.
                    keep = v3_dot(os, os2) > -1.0f && v3_dot(ot, ot2) > -1.0f;
                }
                if (keep) members[count++] = u;
            }
            // Lists are compared byte by byte, so the same members must appear in the same order.
            tangent_quicksort(members, (i32)count, [](i32 x) { return x; }, arena);
            i32 found = -1;
            for (u32 l = 0; l < lists_count && found < 0; l++)
                if (list_length[l] == count && memcmp(lists[l], members, count * sizeof(i32)) == 0) found = (i32)l;
            TangentSpace s;
            if (found >= 0) {
                s = list_space[found];
            } else {
                s = tangent_evaluate(&m, members, count, group->representative);
                // members is refilled for the next face, so the list to be remembered needs its
                // own copy, which lasts until the group scope ends.
                i32* copy = tangent_push<i32>(arena, count);
                memcpy(copy, members, count * sizeof(i32));
                lists[lists_count] = copy;
                list_length[lists_count] = count;
                list_space[lists_count++] = s;
            }
            // Goes through source, because f is the place after reordering while spaces follows
            // the input order.
            tangent_store(&spaces[3 * (u32)t->source + c], &s, group->orient);
        }
        temp_scope_end(group_scope);
    }

    // Corners of degenerate triangles take the space of the first good corner with their id.
    i32* first_good = tangent_push<i32>(arena, (u64)triangle_count * 4);
    // Filling with 0xFF bytes makes each entry -1, meaning no good corner. The table is indexed by
    // id, and ids reach 4t + 3, hence four entries per triangle.
    memset(first_good, 0xFF, (u64)triangle_count * 4 * sizeof(i32));
    for (u32 f = 0; f < good; f++)
        for (u32 k = 0; k < 3; k++) {
            i32 id = m.ids[3 * f + k];
            if (first_good[id] < 0) first_good[id] = (i32)(3 * (u32)m.info[f].source + k);
        }
    for (u32 f = good; f < triangle_count; f++)
        for (u32 k = 0; k < 3; k++) {
            i32 from = first_good[m.ids[3 * f + k]];
            // Reads come from good triangles and writes go to degenerate ones, so this loop does
            // not read a slot it has changed.
            if (from >= 0) spaces[3 * (u32)m.info[f].source + k] = spaces[from];
        }

    for (u32 i = 0; i < corners; i++) {
        out[4 * i] = spaces[i].os.x;
        out[4 * i + 1] = spaces[i].os.y;
        out[4 * i + 2] = spaces[i].os.z;
        out[4 * i + 3] = spaces[i].orient ? 1.0f : -1.0f;
    }
    temp_scope_end(scope);
}
