// hull_build.cpp: the Quickhull with face merging that cooks point clouds into hull blobs, and the
// hull's mass properties.
#include "engine/physics_collision/hull_build.h"

#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

#include "engine/physics_collision/physics_vec.h"

namespace {

// Grows a convex hull one point at a time over linked vertices, half-edges and faces, then packs
// it into a blob. hull_build checks the input and calls hull_build_attempt, which sizes the pools
// in temporary memory. hull_builder_run makes a tetrahedron and hands hull_builder_add_point the
// farthest outside point until none is left or the vertex budget is spent. One HullBuilder holds
// all the state, and its `broken` field makes later steps give up. hull_builder_write numbers the
// survivors, fills the blob and has it checked. A hull over the limits gets a second attempt with
// fewer vertices.
struct HullBuildFace;

// The single pair of links means a vertex is on at most one list at a time: a face's outside list,
// orphan_list or vertex_list. The type also serves as the sentinel of those lists.
struct HullBuildVertex {
    HullBuildVertex* prev;
    HullBuildVertex* next;
    HullBuildFace* face;  // whose outside set holds the point; null for hull vertices and orphans
    v3 position;          // relative to the first input point while building
    i32 index;
    i32 on_hull;
};

// Runs from origin to next->origin along the loop of face. While the edge is on the free stack,
// next is the stack link instead, so a walk must read next before it frees an edge.
struct HullBuildEdge {
    HullBuildEdge* prev;
    HullBuildEdge* next;
    HullBuildVertex* origin;
    HullBuildFace* face;
    HullBuildEdge* twin;
    i32 index;
};

// The plane has its outside where dot(normal, p) - offset is positive. The outside sentinel holds
// pointers to itself when empty, so a face in use must not be copied or moved.
struct HullBuildFace {
    HullBuildFace* prev;
    HullBuildFace* next;  // also the free stack's link
    HullBuildEdge* first_edge;
    // Stays 1 after the face goes back to the free stack. The cone array may still point at such
    // faces, and its loops skip them by this value until the next point is added.
    i32 state;  // 0 live, 1 removed
    f32 area;
    v3 normal;
    f32 offset;
    v3 centroid;
    f32 farthest_distance;
    HullBuildVertex outside;  // sentinel of the points assigned to the face
    // Null when no listed point rises above the tolerance, even if the list still holds points
    // that sank below it after a merge.
    HullBuildVertex* farthest;
    i32 index;
    // Set when interior_point lies above the plane, meaning the face is turned inwards;
    // hull_builder_merge_cone merges such a face away first.
    i32 flipped;
};

// One frame of the depth-first walk in hull_builder_horizon. For the first face the walk starts on
// its stop edge, so started tells the beginning from the end.
struct HullHorizonEntry {
    HullBuildFace* face;
    HullBuildEdge* stop_edge;
    HullBuildEdge* current_edge;
    i32 started;
};

// Lives in the attempt's temporary arena and must stay at one address, because the three list
// sentinels point at themselves.
struct HullBuilder {
    f32 round_off;
    f32 plane_tolerance;
    f32 outside_tolerance;
    v3 interior_point;
    HullBuildVertex orphan_list;
    HullBuildVertex vertex_list;
    HullBuildFace face_list;
    HullBuildVertex* vertices;
    u32 vertex_count, vertex_capacity;
    HullBuildEdge* edges;
    u32 edge_count, edge_capacity;
    HullBuildEdge* free_edges;
    HullBuildFace* faces;
    u32 face_count, face_capacity;
    HullBuildFace* free_faces;
    // Half-edges of removed faces whose twin belongs to a face that stays, in order around the
    // hole. cone[i] is the new triangle on horizon[i].
    HullBuildEdge** horizon;
    u32 horizon_count, horizon_capacity;
    HullBuildFace** cone;
    u32 cone_count, cone_capacity;
    HullBuildFace** merged;
    u32 merged_count, merged_capacity;
    HullHorizonEntry* horizon_stack;
    u32 horizon_stack_capacity;
    // Filled by hull_builder_run once growth has ended; they are not kept up to date while faces
    // come and go.
    i32 hull_vertex_count, hull_half_edge_count, hull_face_count;
    // The first invariant a hostile cloud broke (a pool or array full, a face loop that does not
    // close, a flipped face without a neighbour to merge into); null while the build is sound.
    // Once set every step returns at once and the attempt fails with result 3.
    const char* broken;
};

// ---- Lists: circular, with a sentinel; a new element goes just before the current last one ----

template <typename T>
void hull_list_clear(T* sentinel) {
    sentinel->prev = sentinel;
    sentinel->next = sentinel;
}

template <typename T>
u32 hull_list_empty(const T* sentinel) {
    return sentinel->next == sentinel;
}

// Inserting A, B, C gives the order B, C, A, since the first element stays last. Vertex and face
// numbers in the blob follow this order, and so do ties between equally distant points.
template <typename T>
void hull_list_insert(T* sentinel, T* x) {
    if (hull_list_empty(sentinel)) {
        x->prev = sentinel;
        x->next = sentinel;
        sentinel->next = x;
        sentinel->prev = x;
        return;
    }
    T* last = sentinel->prev;
    x->prev = last->prev;
    x->next = last;
    last->prev->next = x;
    last->prev = x;
}

// Clearing both links is what lets hull_list_linked tell that x has left its list. A loop over the
// list must fetch the next element before calling this.
template <typename T>
void hull_list_remove(T* x) {
    x->prev->next = x->next;
    x->next->prev = x->prev;
    x->prev = nullptr;
    x->next = nullptr;
}

// A face on the free stack reads as unlinked although its next is in use, because its prev is
// null.
template <typename T>
u32 hull_list_linked(const T* x) {
    return x->prev && x->next;
}

}  // namespace

// Keeps the first failure only, and answers 0 for each later check even when that check holds, so
// loops guarded by it stop soon after a break.
static u32 hull_check(HullBuilder* b, u32 ok, const char* what) {
    if (!ok && !b->broken) b->broken = what;
    return ok && !b->broken;
}
// The text of the expression becomes the detail in the log line. The expression is evaluated
// exactly once, so a step counter may be incremented inside it.
#define HULL_CHECK(b, expr) hull_check((b), (expr) ? 1u : 0u, #expr)

// Positive above the face. A degenerate face with a zero normal and zero offset gives 0 for each
// point, so it never counts as visible and takes no points.
static f32 hull_face_distance(const HullBuildFace* f, v3 p) {
    return physics_vec3_dot(f->normal, p) - f->offset;
}

// ---- Pools ----

static HullBuildVertex* hull_builder_new_vertex(HullBuilder* b, v3 position) {
    // Vertices are not recycled. The capacity of n + 4 is enough, because each input point gets at
    // most one vertex.
    if (!HULL_CHECK(b, b->vertex_count < b->vertex_capacity)) return nullptr;
    HullBuildVertex* v = &b->vertices[b->vertex_count++];
    v->prev = v->next = nullptr;
    v->face = nullptr;
    v->position = position;
    v->index = -1;
    v->on_hull = 0;
    return v;
}

// Freed edges are reused before the pool grows. The reset leaves twin null, which the
// tetrahedron's pairing tests, and index -1, which marks an edge not yet numbered.
static HullBuildEdge* hull_builder_new_edge(HullBuilder* b) {
    HullBuildEdge* e = b->free_edges;
    if (e) {
        b->free_edges = e->next;
    } else {
        if (!HULL_CHECK(b, b->edge_count < b->edge_capacity)) return nullptr;
        e = &b->edges[b->edge_count++];
    }
    *e = HullBuildEdge{};
    e->index = -1;
    return e;
}

// Only next is overwritten; the other fields stay readable until the edge is handed out again.
static void hull_builder_free_edge(HullBuilder* b, HullBuildEdge* e) {
    e->next = b->free_edges;
    b->free_edges = e;
}

// Makes a triangle whose corners run counter-clockwise seen from outside. The caller still has to
// set the twins and put the face on face_list.
static HullBuildFace* hull_builder_new_face(HullBuilder* b, HullBuildVertex* p, HullBuildVertex* q,
                                            HullBuildVertex* r) {
    HullBuildFace* f = b->free_faces;
    if (f) {
        b->free_faces = f->next;
    } else {
        if (!HULL_CHECK(b, b->face_count < b->face_capacity)) return nullptr;
        f = &b->faces[b->face_count++];
    }
    *f = HullBuildFace{};
    f->index = -1;
    hull_list_clear(&f->outside);
    HullBuildEdge* e0 = hull_builder_new_edge(b);
    HullBuildEdge* e1 = hull_builder_new_edge(b);
    HullBuildEdge* e2 = hull_builder_new_edge(b);
    if (!e0 || !e1 || !e2) return nullptr;
    e0->origin = p;
    e1->origin = q;
    e2->origin = r;
    e0->next = e1, e1->next = e2, e2->next = e0;
    e0->prev = e2, e1->prev = e0, e2->prev = e1;
    e0->face = e1->face = e2->face = f;
    f->first_edge = e0;
    // For corners (0,0,0), (1,0,0), (0,1,0) the cross product is (0,0,1): the normal points along
    // +z and the area is 0.5.
    v3 c = physics_vec3_cross(physics_vec3_sub(q->position, p->position), physics_vec3_sub(r->position, p->position));
    f32 len_sq = physics_vec3_len_sq(c), len = physics_sqrtf(len_sq);
    // A sliver too thin for a dependable normal keeps the zeroes from the reset: normal, area and
    // offset are all 0.
    if (len_sq > 1.17549435e-35f && len > 0.0f) {
        f->normal = physics_vec3_scale(c, 1.0f / len);
        f->area = len * 0.5f;
    }
    f->centroid =
        physics_vec3_scale(physics_vec3_add(physics_vec3_add(p->position, q->position), r->position), 0.33333334f);
    f->offset = physics_vec3_dot(f->normal, p->position);
    // Needs interior_point, so hull_builder_simplex sets that point before it makes its first
    // face.
    f->flipped = hull_face_distance(f, b->interior_point) > 0.0f;
    return f;
}

// Puts p on f's outside list when it lies more than outside_tolerance above f (at distance d).
static void hull_face_take_point(HullBuildFace* f, HullBuildVertex* p, f32 d) {
    hull_list_insert(&f->outside, p);
    p->face = f;
    // Kept up to date on each insertion, so hull_builder_run finds the next point without scanning
    // the lists. On a tie the earlier point stays.
    if (d > f->farthest_distance) {
        f->farthest = p;
        f->farthest_distance = d;
    }
}

// ---- Face planes and merging ----

// Walks a face's loop; false (and the build broken) when it does not close within the edge pool,
// or runs off the face into freed edges (the free list ends in null).
#define HULL_FOR_LOOP(b, face, e)                                                           \
    for (u32 hull_steps_ = 0, hull_go_ = 1; hull_go_; hull_go_ = 0)                         \
        for (HullBuildEdge* e = (face)->first_edge;                                         \
             e && HULL_CHECK(b, ++hull_steps_ <= (b)->edge_capacity && e->next != nullptr); \
             e = e->next == (face)->first_edge ? nullptr : e->next)

// Sums the edge terms around the loop, which also fits a polygon whose corners are not quite in
// one plane. The sum's length is twice the area: a unit square gives (0,0,2), so area 1. The plane
// passes through the average of the corners, so single corners may lie slightly off it. Working
// relative to the first corner keeps rounding small.
static void hull_face_update_plane(HullBuilder* b, HullBuildFace* f) {
    v3 o = f->first_edge->origin->position, n = {0, 0, 0}, sum = {0, 0, 0};
    u32 c = 0;
    HULL_FOR_LOOP(b, f, e) {
        v3 s = physics_vec3_sub(e->origin->position, o), t = physics_vec3_sub(e->next->origin->position, o);
        n.x += (s.y - t.y) * (s.z + t.z);
        n.y += (s.z - t.z) * (s.x + t.x);
        n.z += (s.x - t.x) * (s.y + t.y);
        sum = physics_vec3_add(sum, s);
        c++;
    }
    // The walk stopped at once, which happens only in a broken build; the old plane stays.
    if (c == 0) return;
    f->centroid = physics_vec3_add(o, physics_vec3_scale(sum, 1.0f / (f32)c));
    f32 len = physics_vec3_len(n);
    f->normal = len > 0.0f ? physics_vec3_scale(n, 1.0f / len) : v3{0, 0, 0};
    f->area = len * 0.5f;
    f->offset = physics_vec3_dot(f->normal, f->centroid);
}

// A full scan, needed whenever the plane has changed. Points at or below floor stay on the list
// but cannot be chosen, and with none above it farthest is null and the distance equals floor.
static void hull_face_update_farthest(HullBuildFace* f, f32 floor) {
    f32 best = floor;
    f->farthest = nullptr;
    for (HullBuildVertex* p = f->outside.next; p != &f->outside; p = p->next) {
        f32 d = hull_face_distance(f, p->position);
        if (d > best) {
            best = d;
            f->farthest = p;
        }
    }
    f->farthest_distance = best;
}

// Needs the new plane of a, since the points are measured against it. Those no longer far enough
// above a go to orphan_list, where hull_builder_add_point tries them against the cone faces.
static void hull_builder_absorb_merged(HullBuilder* b, HullBuildFace* a) {
    for (u32 i = 0; i < b->merged_count; i++) {
        HullBuildFace* g = b->merged[i];
        while (!hull_list_empty(&g->outside)) {
            HullBuildVertex* p = g->outside.next;
            hull_list_remove(p);
            f32 d = hull_face_distance(a, p->position);
            if (d > b->outside_tolerance) {
                hull_face_take_point(a, p, d);
            } else {
                p->face = nullptr;
                hull_list_insert(&b->orphan_list, p);
            }
        }
        // A face already on face_list must leave it before its next becomes the free stack's link.
        // Cone faces are not on that list yet.
        if (hull_list_linked(g)) hull_list_remove(g);
        g->first_edge = nullptr;
        g->next = b->free_faces;
        b->free_faces = g;
    }
}

static u32 hull_face_edge_count(HullBuilder* b, HullBuildFace* f) {
    u32 n = 0;
    HULL_FOR_LOOP(b, f, e) n++;
    return n;
}

// Makes y follow x in the merged face a; removes the vertex between them when it is left between
// only two faces.
static void hull_builder_join_edges(HullBuilder* b, HullBuildFace* a, HullBuildEdge* x, HullBuildEdge* y) {
    HullBuildFace* h = x->twin->face;
    // x ends where y starts. If different faces lie across the two, that corner is still needed
    // and the edges are just linked.
    if (h != y->twin->face) {
        x->next = y;
        y->prev = x;
        return;
    }
    HullBuildVertex* v = y->origin;
    // y drops out of the loop below, so the face must not keep it as its entry point.
    if (a->first_edge == y) a->first_edge = x;
    HullBuildEdge* xt = x->twin;
    HullBuildEdge* yt = y->twin;
    if (!HULL_CHECK(b, h != a)) return;
    // Taking one corner from a triangle would leave a face with two sides, so a swallows h whole.
    // The third edge w of h runs the same way as the joined x, so x takes over w's twin. h goes on
    // the merged list, and hull_builder_absorb_merged later moves its points and frees it.
    if (hull_face_edge_count(b, h) == 3) {
        if (!HULL_CHECK(b, b->merged_count < b->merged_capacity)) return;
        h->state = 1;
        b->merged[b->merged_count++] = h;
        HullBuildEdge* w = yt->prev;
        x->next = y->next;
        y->next->prev = x;
        x->twin = w->twin;
        w->twin->twin = x;
        if (hull_list_linked(v)) hull_list_remove(v);
        HullBuildFace* across = w->twin->face;
        hull_builder_free_edge(b, yt);
        hull_builder_free_edge(b, xt);
        hull_builder_free_edge(b, w);
        hull_face_update_plane(b, across);
        hull_face_update_farthest(across, b->outside_tolerance);
        return;
    }
    // h keeps at least three sides. yt is stretched over both edges, xt goes, and x and yt become
    // twins; a five-sided h ends with four.
    if (h->first_edge == xt) h->first_edge = yt;
    yt->next = xt->next;
    xt->next->prev = yt;
    hull_builder_free_edge(b, xt);
    x->next = y->next;
    y->next->prev = x;
    x->twin = yt;
    yt->twin = x;
    // The corner no longer belongs to a face, so it must not stay among the hull vertices. h has
    // lost a corner, so its plane and farthest point are computed again.
    if (hull_list_linked(v)) hull_list_remove(v);
    hull_face_update_plane(b, h);
    hull_face_update_farthest(h, b->outside_tolerance);
}

// The face of e absorbs the face across it.
static void hull_builder_merge_edge(HullBuilder* b, HullBuildEdge* e) {
    HullBuildFace* a = e->face;
    HullBuildFace* other = e->twin->face;
    if (!HULL_CHECK(b, a != other && other->state == 0)) return;
    // Two faces may share several edges in a row. start and end are pushed outwards until the
    // whole shared run is covered, so it goes in one step.
    HullBuildEdge* start = e;
    HullBuildEdge* end = e;
    u32 run = 1;
    while (start->prev->twin->face == other && HULL_CHECK(b, run < b->edge_capacity)) start = start->prev, run++;
    while (end->next->twin->face == other && HULL_CHECK(b, run < b->edge_capacity)) end = end->next, run++;
    // A face wholly surrounded by the other has no edge left to join.
    if (!HULL_CHECK(b, start->prev != end)) return;
    // The twins run the opposite way in the other face: it enters the run at end->twin and leaves
    // it at start->twin. The merged loop is therefore a_before, b_after, ..., b_before, a_after. A
    // square and a triangle sharing one edge give 4 + 3 - 2 = 5 sides.
    HullBuildEdge* a_before = start->prev;
    HullBuildEdge* a_after = end->next;
    HullBuildEdge* b_before = end->twin->prev;
    HullBuildEdge* b_after = start->twin->next;
    // Fails when the run is the whole loop of the other face, which would leave nothing to link.
    if (!HULL_CHECK(b, b_before != start->twin && b_after != end->twin)) return;
    // The old first edge may be in the run freed below, while a_before survives it.
    a->first_edge = a_before;
    // The list starts afresh with each merge. hull_builder_join_edges may add triangles to it, and
    // hull_builder_absorb_merged empties their outside lists at the end.
    b->merged_count = 0;
    b->merged[b->merged_count++] = other;
    other->state = 1;
    other->first_edge = nullptr;
    u32 steps = 0;
    // The other face's remaining edges change owner before the joins, which decide by comparing
    // the faces of twins.
    for (HullBuildEdge* x = b_after;; x = x->next) {
        x->face = a;
        if (x == b_before || !HULL_CHECK(b, ++steps <= b->edge_capacity)) break;
    }
    // next is read first because freeing an edge overwrites it.
    HullBuildEdge* x = start;
    for (u32 i = 0; i < run; i++) {
        HullBuildEdge* next = x->next;
        hull_builder_free_edge(b, x->twin);
        hull_builder_free_edge(b, x);
        x = next;
    }
    // One call for each end of the removed run; each may also drop a corner that has become
    // needless.
    hull_builder_join_edges(b, a, a_before, b_after);
    if (b->broken) return;
    hull_builder_join_edges(b, a, b_before, a_after);
    if (b->broken) return;
    // This order is needed: plane first, then the farthest of a's own points, then the points
    // taken over, which are measured against the new plane.
    hull_face_update_plane(b, a);
    hull_face_update_farthest(a, b->outside_tolerance);
    hull_builder_absorb_merged(b, a);
}

// Merges across the first edge of a that `concave` picks, walking a again after each merge;
// returns when a whole walk merges nothing.
static void hull_builder_merge_face(HullBuilder* b, HullBuildFace* a, u32 strict) {
    // Ends because each merge removes at least one face.
    for (u32 again = 1; again && !b->broken && a->state == 0;) {
        again = 0;
        HULL_FOR_LOOP(b, a, e) {
            HullBuildFace* other = e->twin->face;
            f32 da = hull_face_distance(a, other->centroid), db = hull_face_distance(other, a->centroid);
            // strict merges only where one centroid lies clearly above the other plane, a concave
            // edge; otherwise nearly flat edges merge too. With a tolerance of 0.001, da = -0.0005
            // and db = -0.01, strict keeps the edge and the looser test merges it.
            u32 merge = strict ? (da > b->plane_tolerance || db > b->plane_tolerance)
                               : !(da < -b->plane_tolerance && db < -b->plane_tolerance);
            if (merge) {
                hull_builder_merge_edge(b, e);
                again = 1;
                // The merge has freed e, so this walk cannot go on and a new one starts from
                // first_edge.
                break;
            }
        }
    }
}

// Three passes in order: inward-facing triangles first, because the distance tests need sound
// normals, then concave edges, then nearly flat ones.
static void hull_builder_merge_cone(HullBuilder* b) {
    for (u32 i = 0; i < b->cone_count && !b->broken; i++) {
        HullBuildFace* f = b->cone[i];
        if (f->state != 0 || !f->flipped) continue;
        f->flipped = 0;
        HullBuildEdge* best_edge = nullptr;
        // Starting at 0 passes over neighbours without area. If no neighbour has any, the build is
        // marked broken.
        f32 best_area = 0.0f;
        HULL_FOR_LOOP(b, f, e) {
            if (e->twin->face->area > best_area) {
                best_area = e->twin->face->area;
                best_edge = e;
            }
        }
        if (!HULL_CHECK(b, best_edge != nullptr)) return;
        // f survives as the larger face and gets its plane from the joined outline, which replaces
        // the inward normal.
        hull_builder_merge_edge(b, best_edge);
    }
    for (u32 i = 0; i < b->cone_count && !b->broken; i++)
        if (b->cone[i]->state == 0) hull_builder_merge_face(b, b->cone[i], 1);
    for (u32 i = 0; i < b->cone_count && !b->broken; i++)
        if (b->cone[i]->state == 0) hull_builder_merge_face(b, b->cone[i], 0);
}

// ---- Quickhull steps ----

static void hull_face_orphan_points(HullBuilder* b, HullBuildFace* f) {
    // Detaches the points of a face about to disappear; its farthest fields are left stale, since
    // the face is not measured again.
    while (!hull_list_empty(&f->outside)) {
        HullBuildVertex* p = f->outside.next;
        hull_list_remove(p);
        p->face = nullptr;
        hull_list_insert(&b->orphan_list, p);
    }
}

// Walks from f0 over the faces the eye can see, marking them removed and collecting the edges
// where sight ends. Following each loop in order makes the edges come out one after another around
// the hole, which hull_builder_cone relies on. The explicit stack replaces recursion.
static void hull_builder_horizon(HullBuilder* b, HullBuildVertex* eye, HullBuildFace* f0) {
    u32 top = 0;
    if (!HULL_CHECK(b, top < b->horizon_stack_capacity)) return;
    f0->state = 1;
    hull_face_orphan_points(b, f0);
    b->horizon_stack[top++] = HullHorizonEntry{f0, f0->first_edge, f0->first_edge, 0};
    while (top > 0 && !b->broken) {
        HullHorizonEntry* t = &b->horizon_stack[top - 1];
        if (t->started && t->current_edge == t->stop_edge) {
            top--;
            continue;
        }
        HullBuildEdge* e = t->current_edge;
        t->started = 1;
        // Moved on before a neighbour is pushed, so the walk resumes at the next edge when that
        // neighbour is done.
        t->current_edge = e->next;
        HullBuildFace* n = e->twin->face;
        // Already marked as seen, so this edge lies inside the hole and is not part of the
        // horizon.
        if (n->state != 0) continue;
        // A face the eye clears by no more than plane_tolerance stays; merging then deals with the
        // nearly flat edge between it and the cone.
        if (hull_face_distance(n, eye->position) > b->plane_tolerance) {
            if (!HULL_CHECK(b, top < b->horizon_stack_capacity)) return;
            n->state = 1;
            hull_face_orphan_points(b, n);
            // Starts just past the edge crossed and stops at it, so the walk does not go straight
            // back.
            b->horizon_stack[top++] = HullHorizonEntry{n, e->twin, e->twin->next, 0};
        } else {
            if (!HULL_CHECK(b, b->horizon_count < b->horizon_capacity)) return;
            b->horizon[b->horizon_count++] = e;
        }
    }
}

static void hull_builder_cone(HullBuilder* b, HullBuildVertex* eye) {
    for (u32 i = 0; i < b->horizon_count; i++) {
        HullBuildEdge* h = b->horizon[i];
        // The triangle's second edge runs the same way as h, so it can take h's place as twin of
        // the face that stays. h itself is freed later with its removed face.
        HullBuildFace* f = hull_builder_new_face(b, eye, h->origin, h->twin->origin);
        if (!f || !HULL_CHECK(b, b->cone_count < b->cone_capacity)) return;
        b->cone[b->cone_count++] = f;
        HullBuildEdge* side = f->first_edge->next;
        side->twin = h->twin;
        h->twin->twin = side;
    }
    // The first edge of triangle i goes from the eye to the start of horizon edge i, which is the
    // end of edge i - 1, so it pairs with the third edge of the triangle before. With 5 triangles,
    // number 0 pairs with number 4.
    for (u32 i = 0; i < b->cone_count; i++) {
        HullBuildFace* prev = b->cone[i == 0 ? b->cone_count - 1 : i - 1];
        HullBuildEdge* back = prev->first_edge->next->next;
        HullBuildEdge* out = b->cone[i]->first_edge;
        back->twin = out;
        out->twin = back;
    }
}

// The live cone face (in cone order) farthest above p by more than outside_tolerance, or null.
static HullBuildFace* hull_builder_best_cone_face(HullBuilder* b, v3 p, f32* distance) {
    HullBuildFace* best = nullptr;
    // Only a strictly larger distance wins, so on a tie the earlier cone face takes the point.
    f32 best_d = b->outside_tolerance;
    for (u32 i = 0; i < b->cone_count; i++) {
        HullBuildFace* f = b->cone[i];
        if (f->state == 1) continue;
        f32 d = hull_face_distance(f, p);
        if (d > best_d) {
            best_d = d;
            best = f;
        }
    }
    *distance = best_d;
    return best;
}

// Replaces all that eye sees with a cone of triangles from its horizon to eye. The faces seen are
// only marked at first; they are freed near the end, once the cone no longer needs their edges.
static void hull_builder_add_point(HullBuilder* b, HullBuildVertex* eye) {
    HullBuildFace* f0 = eye->face;
    eye->face = nullptr;
    // eye must leave its outside list before the horizon walk, which moves what is left on that
    // list to orphan_list.
    hull_list_remove(eye);
    hull_list_insert(&b->vertex_list, eye);
    b->horizon_count = 0;
    hull_builder_horizon(b, eye, f0);
    if (b->broken) return;
    b->cone_count = 0;
    hull_builder_cone(b, eye);
    if (b->broken) return;
    hull_builder_merge_cone(b);
    if (b->broken) return;
    // Runs after merging, when the cone's planes are settled. A point that clears no cone face is
    // dropped for good, since no list holds it any longer.
    while (!hull_list_empty(&b->orphan_list)) {
        HullBuildVertex* p = b->orphan_list.next;
        hull_list_remove(p);
        f32 d = 0.0f;
        HullBuildFace* f = hull_builder_best_cone_face(b, p->position, &d);
        if (f) hull_face_take_point(f, p, d);
    }
    for (HullBuildFace* f = b->face_list.next; f != &b->face_list;) {
        // Read first, because f->next becomes the free stack's link below.
        HullBuildFace* next = f->next;
        if (f->state == 1 && hull_list_linked(f)) {
            // Only faces seen by the eye get here; those absorbed by merging already left the list
            // in hull_builder_absorb_merged.
            HullBuildEdge* e = f->first_edge;
            for (u32 steps = 0; e && HULL_CHECK(b, ++steps <= b->edge_capacity);) {
                HullBuildEdge* after = e->next;
                hull_builder_free_edge(b, e);
                e = after == f->first_edge ? nullptr : after;
            }
            hull_list_remove(f);
            f->first_edge = nullptr;
            f->next = b->free_faces;
            b->free_faces = f;
        }
        f = next;
    }
    // The cone joins the list last, so the loop above never meets it. Triangles merged away are
    // left out.
    for (u32 i = 0; i < b->cone_count; i++)
        if (b->cone[i]->state != 1) hull_list_insert(&b->face_list, b->cone[i]);
}

// Derives the tolerances from the size of the cloud as given, which hull_builder_run has moved to
// start at its first point. With largest coordinates 1, 1, 1 the round-off is (1.732 * 3.03 + 1) *
// 1.19e-7, about 7.4e-7, so the plane tolerance is at least 3.0e-6 and the outside tolerance
// 6.0e-6.
static void hull_builder_tolerances(HullBuilder* b, u32 n, const v3* p, f32 tolerance) {
    v3 lo = p[0], hi = p[0];
    for (u32 i = 1; i < n; i++) {
        lo = physics_vec3_min(lo, p[i]);
        hi = physics_vec3_max(hi, p[i]);
    }
    v3 a = physics_vec3_max(physics_vec3_abs(lo), physics_vec3_abs(hi));
    f32 m = physics_maxf(physics_maxf(a.x, a.y), a.z);
    f32 s = a.x + a.y + a.z;
    b->round_off = (physics_minf(m * 1.7320508f, s) * 3.0f * 1.01f + m) * 1.1920929e-7f;
    // The caller's tolerance first: physics_maxf gives its second argument when they do not
    // compare, so a NaN tolerance falls back to the round-off as 0 does.
    b->plane_tolerance = physics_maxf(tolerance, 4.0f * b->round_off);
    // Twice the plane tolerance, so a point listed on a face stands clearly above the limit the
    // horizon walk uses for sight.
    b->outside_tolerance = 2.0f * b->plane_tolerance;
}

// Builds the first tetrahedron from two points far apart on the longest axis, the point farthest
// from their line and the point farthest from that plane, then sorts the rest onto its faces. A 0
// with `broken` still null means the points span no volume.
static u32 hull_builder_simplex(HullBuilder* b, u32 n, const v3* p) {
    u32 lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (u32 i = 0; i < n; i++)
        for (u32 k = 0; k < 3; k++) {
            f32 c = physics_vec3_component(p[i], k);
            if (c < physics_vec3_component(p[lo[k]], k))
                lo[k] = i;
            else if (c > physics_vec3_component(p[hi[k]], k))
                hi[k] = i;
        }
    u32 axis = 0;
    f32 extent = -1.0f;
    for (u32 k = 0; k < 3; k++) {
        f32 e = physics_vec3_component(p[hi[k]], k) - physics_vec3_component(p[lo[k]], k);
        if (e > extent) extent = e, axis = k;
    }
    f32 limit = 2.0f * b->round_off;
    // The cloud is no wider than rounding noise on any axis; the negated test refuses NaN as well.
    if (!(extent > limit)) return 0;
    u32 i0 = lo[axis], i1 = hi[axis];
    v3 p0 = p[i0], d01 = physics_vec3_sub(p[i1], p0);
    f32 d01_sq = physics_vec3_len_sq(d01);
    u32 i2 = n;
    // The distances from the line are compared squared, so the limit is squared too.
    f32 best = limit * limit;
    for (u32 i = 0; i < n; i++) {
        if (i == i0 || i == i1) continue;
        f32 d = physics_vec3_len_sq(physics_vec3_cross(physics_vec3_sub(p[i], p0), d01)) / d01_sq;
        if (d > best) best = d, i2 = i;
    }
    if (i2 == n) return 0;
    v3 normal = physics_vec3_normalize(physics_vec3_cross(d01, physics_vec3_sub(p[i2], p0)));
    f32 base = physics_vec3_dot(normal, p0);
    u32 i3 = n;
    best = limit;
    for (u32 i = 0; i < n; i++) {
        if (i == i0 || i == i1 || i == i2) continue;
        // The absolute value lets the fourth corner lie on either side; the swap below corrects
        // the turn.
        f32 d = physics_absf(physics_vec3_dot(normal, p[i]) - base);
        if (d > best) best = d, i3 = i;
    }
    if (i3 == n) return 0;
    v3 a = p[i0], c3 = p[i3];
    // Negative means the fourth corner is above triangle i0, i1, i2, so its normal points inwards.
    // For (0,0,0), (1,0,0), (0,1,0) with the fourth at (0,0,1) the product is -1, and swapping i1
    // and i2 turns the faces outwards.
    if (physics_vec3_dot(physics_vec3_sub(a, c3),
                         physics_vec3_cross(physics_vec3_sub(p[i1], c3), physics_vec3_sub(p[i2], c3))) < 0.0f) {
        u32 t = i1;
        i1 = i2;
        i2 = t;
    }
    // The average of the corners lies inside the tetrahedron, and the hull only grows from there,
    // so it can tell later which way a face is turned.
    b->interior_point = physics_vec3_scale(
        physics_vec3_add(physics_vec3_add(physics_vec3_add(p[i0], p[i1]), p[i2]), p[i3]), 0.25f);
    const u32 corner_index[4] = {i0, i1, i2, i3};
    HullBuildVertex* v[4];
    for (u32 k = 0; k < 4; k++) {
        v[k] = hull_builder_new_vertex(b, p[corner_index[k]]);
        if (!v[k]) return 0;
        hull_list_insert(&b->vertex_list, v[k]);
    }
    // The corner orders make each edge appear in two faces in opposite directions: face 0 runs v0
    // to v1 and face 1 runs v1 to v0. The twin search below depends on that.
    HullBuildFace* f[4] = {hull_builder_new_face(b, v[0], v[1], v[2]), hull_builder_new_face(b, v[3], v[1], v[0]),
                           hull_builder_new_face(b, v[3], v[2], v[1]), hull_builder_new_face(b, v[3], v[0], v[2])};
    for (u32 k = 0; k < 4; k++) {
        if (!f[k]) return 0;
        hull_list_insert(&b->face_list, f[k]);
    }
    // Twins: each half-edge meets the one running the other way between the same two corners.
    for (u32 i = 0; i < 4; i++)
        HULL_FOR_LOOP(b, f[i], e) {
            for (u32 j = 0; j < 4 && !e->twin; j++) {
                if (j == i) continue;
                HULL_FOR_LOOP(b, f[j], g) {
                    if (g->origin == e->next->origin && g->next->origin == e->origin) e->twin = g;
                }
            }
        }
    for (u32 i = 0; i < n; i++) {
        if (i == i0 || i == i1 || i == i2 || i == i3) continue;
        HullBuildFace* best_face = nullptr;
        f32 best_d = b->outside_tolerance;
        for (HullBuildFace* face = b->face_list.next; face != &b->face_list; face = face->next) {
            f32 d = hull_face_distance(face, p[i]);
            if (d > best_d) best_d = d, best_face = face;
        }
        // The point is inside or within the tolerance, so it gets no vertex. Duplicates of a
        // corner end here too.
        if (!best_face) continue;
        HullBuildVertex* point = hull_builder_new_vertex(b, p[i]);
        if (!point) return 0;
        hull_face_take_point(best_face, point, best_d);
    }
    return !b->broken;
}

// Returns 1 with the counts set and positions and planes back in the caller's coordinates. On 0
// the caller tells a broken build from a flat cloud by looking at `broken`.
static u32 hull_builder_run(HullBuilder* b, const v3* points, u32 n, i32 m, f32 tolerance, v3* scratch) {
    v3 first = points[0];
    // Working relative to the first point makes precision and tolerances depend on the cloud's
    // size, not on how far it lies from the origin.
    for (u32 i = 0; i < n; i++) scratch[i] = physics_vec3_sub(points[i], first);
    hull_builder_tolerances(b, n, scratch, tolerance);
    if (!hull_builder_simplex(b, n, scratch)) return 0;
    // The tetrahedron has used four vertices. hull_build passes m between 4 and 128, so between 0
    // and 124 points may still be added.
    i32 budget = m - 4 < 252 ? m - 4 : 252;
    for (;;) {
        HullBuildFace* eye_face = nullptr;
        f32 best = b->outside_tolerance;
        for (HullBuildFace* f = b->face_list.next; f != &b->face_list; f = f->next)
            if (f->farthest && f->farthest_distance > best) best = f->farthest_distance, eye_face = f;
        // When the budget runs out first, some input points may stay outside the finished hull.
        if (!eye_face || budget <= 0) break;
        hull_builder_add_point(b, eye_face->farthest);
        if (b->broken) return 0;
        budget--;
    }
    // Merging can leave vertices that no face uses, so those in use are marked by walking the
    // loops.
    for (HullBuildFace* f = b->face_list.next; f != &b->face_list; f = f->next) {
        HULL_FOR_LOOP(b, f, e) {
            b->hull_half_edge_count++;
            e->origin->on_hull = 1;
        }
        // Moving a plane by first adds dot(normal, first) to its offset: z = 1 moved by (0,0,10)
        // becomes z = 11.
        f->offset += physics_vec3_dot(f->normal, first);
        f->centroid = physics_vec3_add(f->centroid, first);
        b->hull_face_count++;
    }
    // Afterwards vertex_list holds exactly the used vertices, and hull_builder_write numbers all
    // it finds there.
    for (HullBuildVertex* v = b->vertex_list.next; v != &b->vertex_list;) {
        HullBuildVertex* next = v->next;
        if (!v->on_hull) {
            hull_list_remove(v);
        } else {
            v->position = physics_vec3_add(v->position, first);
            b->hull_vertex_count++;
        }
        v = next;
    }
    b->interior_point = physics_vec3_add(b->interior_point, first);
    if (b->broken) return 0;
    // Euler's formula again, for example 8 - 24 / 2 + 6 = 2 for a box.
    return b->hull_vertex_count - b->hull_half_edge_count / 2 + b->hull_face_count == 2 && b->hull_face_count >= 4;
}

// ---- Mass properties ----

i32 hull_blob_mass_properties(PhysicsHullBlob* root, const v3* vertices, const HullPlane* planes,
                              const HullHalfEdge* half_edges, const u8* face_edges) {
    // Splits the hull into tetrahedra between this vertex and a triangle fan of each face, and
    // sums their signed volumes and second moments. The counts in root must be set before the
    // call. On 0 root has not been written.
    v3 r = vertices[0];
    // The sums grow with the fifth power of the size: a hull 1e-7 across takes them into the
    // denormals and one of 1e7 past the largest float. They run on the offsets scaled by a power of
    // two that brings the largest to [1, 2) and are scaled back at the end; a power of two scales
    // exactly, so a hull whose sums stayed in range before gets the same bits.
    f32 extent = 0.0f;
    for (u32 i = 0; i < root->vertex_count; i++) {
        v3 o = physics_vec3_abs(physics_vec3_sub(vertices[i], r));
        extent = physics_maxf(extent, physics_maxf(physics_maxf(o.x, o.y), o.z));
    }
    // An extent of 5 has biased exponent 129, so unit is 4, inv_unit is 0.25 and the largest
    // offset becomes 1.25. The clamp to 1..253 keeps both factors normal floats, even for extent
    // 0.
    u32 biased = (__builtin_bit_cast(u32, extent) >> 23) & 0xffu;
    biased = biased < 1 ? 1 : biased > 253 ? 253 : biased;
    const f32 unit = __builtin_bit_cast(f32, biased << 23), inv_unit = __builtin_bit_cast(f32, (254u - biased) << 23);
    f32 t = 0, sxx = 0, syy = 0, szz = 0, sxy = 0, sxz = 0, syz = 0, area2 = 0;
    v3 k = {0, 0, 0};
    for (u32 f = 0; f < root->face_count; f++) {
        u32 h0 = face_edges[f], q = half_edges[h0].next, r2 = half_edges[q].next;
        v3 a = physics_vec3_scale(physics_vec3_sub(vertices[half_edges[h0].origin], r), inv_unit);
        // The first corner stays fixed while q and r2 move along the loop, so a face with n
        // corners gives n - 2 triangles. The step limit ends a loop that never returns to h0.
        for (u32 steps = 0; r2 != h0 && steps < HULL_MAX_HALF_EDGES; steps++) {
            v3 bb = physics_vec3_scale(physics_vec3_sub(vertices[half_edges[q].origin], r), inv_unit);
            v3 c = physics_vec3_scale(physics_vec3_sub(vertices[half_edges[r2].origin], r), inv_unit);
            // Six times the signed volume of the tetrahedron; triangles that contain the reference
            // vertex add 0.
            f32 d = physics_vec3_dot(a, physics_vec3_cross(bb, c));
            v3 s = physics_vec3_add(physics_vec3_add(a, bb), c);
            t += d;
            k = physics_vec3_add(k, physics_vec3_scale(s, d));
            // The integral of x squared over a tetrahedron with one corner at the origin is d /
            // 120 times this bracket; the division waits until the tensor is formed.
            sxx += d * (s.x * s.x + a.x * a.x + bb.x * bb.x + c.x * c.x);
            syy += d * (s.y * s.y + a.y * a.y + bb.y * bb.y + c.y * c.y);
            szz += d * (s.z * s.z + a.z * a.z + bb.z * bb.z + c.z * c.z);
            sxy += d * (s.x * s.y + a.x * a.y + bb.x * bb.y + c.x * c.y);
            sxz += d * (s.x * s.z + a.x * a.z + bb.x * bb.z + c.x * c.z);
            syz += d * (s.y * s.z + a.y * a.z + bb.y * bb.z + c.y * c.z);
            area2 += physics_vec3_len(physics_vec3_cross(physics_vec3_sub(bb, a), physics_vec3_sub(c, a)));
            q = r2;
            r2 = half_edges[r2].next;
        }
    }
    // Refuses a volume or area that is zero, negative or NaN before the divisions below.
    if (!(t > 0.0f) || !(area2 > 0.0f)) return 0;
    // Each tetrahedron's centroid is a quarter of its corner sum, as the fourth corner is the
    // origin. Weighting by volume and dividing by t gives the whole hull's.
    v3 c = physics_vec3_scale(k, 0.25f / t);
    v3 centroid = physics_vec3_add(r, physics_vec3_scale(c, unit));
    f32 inner = 3.4028235e38f;
    for (u32 f = 0; f < root->face_count; f++)
        inner = physics_minf(inner, planes[f].offset - physics_vec3_dot(planes[f].normal, centroid));
    // The centroid must lie strictly inside each plane, the same rule hull_blob_validate applies
    // afterwards.
    if (!(inner > 0.0f)) return 0;
    f32 vol = t / 6.0f;
    f32 tensor[9];
    // Moves the inertia from the reference vertex to the centroid, then divides by volume for a
    // value per unit mass. A unit cube measured from a corner gives 1/3 + 1/3 - (1/4 + 1/4) = 1/6.
    tensor[0] = ((syy + szz) / 120.0f - vol * (c.y * c.y + c.z * c.z)) / vol;
    tensor[4] = ((sxx + szz) / 120.0f - vol * (c.x * c.x + c.z * c.z)) / vol;
    tensor[8] = ((sxx + syy) / 120.0f - vol * (c.x * c.x + c.y * c.y)) / vol;
    tensor[1] = tensor[3] = (-(sxy / 120.0f) + vol * c.x * c.y) / vol;
    tensor[2] = tensor[6] = (-(sxz / 120.0f) + vol * c.x * c.z) / vol;
    tensor[5] = tensor[7] = (-(syz / 120.0f) + vol * c.y * c.z) / vol;
    // The eigen-solver, too, works on the scaled tensor: its stopping test has an absolute floor.
    v3 moments;
    quat axes = m3_principal_axes(tensor, &moments);
    // A moment per unit mass is a length squared, so unit goes in twice; the volume below takes it
    // three times and the area twice.
    moments = physics_vec3_scale(physics_vec3_scale(moments, unit), unit);
    f32 centroid_radius = 0.0f, origin_radius = 0.0f;
    for (u32 i = 0; i < root->vertex_count; i++) {
        centroid_radius = physics_maxf(centroid_radius, physics_vec3_dist(vertices[i], centroid));
        origin_radius = physics_maxf(origin_radius, physics_vec3_len(vertices[i]));
    }
    root->centroid = centroid;
    root->volume = vol * unit * unit * unit;
    root->inertia_rotation = axes;
    root->inertia_diagonal = moments;
    root->inner_radius = inner;
    root->centroid_radius = centroid_radius;
    root->origin_radius = origin_radius;
    root->surface_area = area2 * 0.5f * unit * unit;
    return 1;
}

// ---- The attempt: build, number, write, check ----

static void hull_log_failure(const HullBuildDesc* desc, const char* pattern, const char* detail) {
    // The pattern must hold two placeholders when detail is given and one when it is null.
    if (detail)
        os_log(OS_LOG_ERROR, "physics_collision", pattern, FMT_ARGS(desc->point_count, detail), __FILE__, __LINE__);
    else
        os_log(OS_LOG_ERROR, "physics_collision", pattern, FMT_ARGS(desc->point_count), __FILE__, __LINE__);
}

// Mirrors the 16-byte alignment of the arena pushes: 17 bytes count as 32.
static u64 hull_round16(u64 n) {
    return (n + 15) & ~15ull;
}

// Writes the numbered hull into a blob from the caller's allocator; null when the mass properties
// fail or the finished blob does not pass its check.
static PhysicsHullBlob* hull_builder_write(HullBuilder* b, Arena* avoid, Allocator* allocator) {
    // These fixed arrays are large enough only because hull_build_attempt has already compared the
    // hull's counts with the limits.
    HullBuildVertex* vertex_of[HULL_MAX_VERTICES];
    HullBuildFace* face_of[HULL_MAX_FACES];
    HullBuildEdge* edge_of[HULL_MAX_HALF_EDGES];
    u32 nv = 0, nf = 0, ne = 0;
    for (HullBuildVertex* v = b->vertex_list.next; v != &b->vertex_list; v = v->next) {
        v->index = (i32)nv;
        vertex_of[nv++] = v;
    }
    for (HullBuildFace* f = b->face_list.next; f != &b->face_list; f = f->next) {
        f->index = (i32)nf;
        face_of[nf++] = f;
        HULL_FOR_LOOP(b, f, e) {
            // The edge got its number through its twin. Numbering both at once gives the pairs 2k
            // and 2k + 1 that hull_blob_validate requires.
            if (e->index != -1) continue;
            if (!HULL_CHECK(b, e->twin && e->twin->index == -1 && ne + 2 <= HULL_MAX_HALF_EDGES)) return nullptr;
            e->index = (i32)ne;
            e->twin->index = (i32)ne + 1;
            edge_of[ne] = e;
            edge_of[ne + 1] = e->twin;
            ne += 2;
        }
    }
    if (!HULL_CHECK(b, ne == (u32)b->hull_half_edge_count)) return nullptr;
    for (u32 k = 0; k < ne; k++) {
        HullBuildEdge* e = edge_of[k];
        // An index still at -1 means the edge points at something no longer on a list; the cast to
        // a byte would turn it into 255.
        if (!HULL_CHECK(b, e->origin->index >= 0 && e->face->index >= 0 && e->next->index >= 0)) return nullptr;
    }
    u32 vp = (nv + 3) & ~3u, fp = (nf + 3) & ~3u;
    BlobBuilder bb;
    blob_builder_begin_avoiding(&bb, avoid, (u32)hull_blob_size(nv, nf, ne));
    PhysicsHullBlob* root = (PhysicsHullBlob*)blob_builder_alloc(&bb, sizeof(PhysicsHullBlob), 4);
    v3* vertices = (v3*)blob_builder_alloc_array(&bb, &root->vertices, 12, 4, blob_type_hash("v3"), nv);
    HullPlane* planes = (HullPlane*)blob_builder_alloc_array(&bb, &root->planes, 16, 4, blob_type_hash("v4"), nf);
    HullHalfEdge* edges =
        (HullHalfEdge*)blob_builder_alloc_array(&bb, &root->half_edges, 4, 4, blob_type_hash("HullHalfEdge"), ne);
    u8* vertex_edges = (u8*)blob_builder_alloc_array(&bb, &root->vertex_edges, 1, 1, blob_type_hash("u8"), nv);
    u8* face_edges = (u8*)blob_builder_alloc_array(&bb, &root->face_edges, 1, 1, blob_type_hash("u8"), nf);
    f32* vertex_soa = (f32*)blob_builder_alloc_array(&bb, &root->vertex_soa, 4, 4, blob_type_hash("f32"), 3 * vp);
    f32* normal_soa = (f32*)blob_builder_alloc_array(&bb, &root->normal_soa, 4, 4, blob_type_hash("f32"), 3 * fp);
    v3 lo = vertex_of[0]->position, hi = lo;
    for (u32 i = 0; i < vp; i++) {
        // Lanes past the last vertex repeat vertex 0, as hull_blob_check demands, and the repeats
        // do not change the bounds.
        v3 p = vertex_of[i < nv ? i : 0]->position;
        if (i < nv) vertices[i] = p;
        vertex_soa[i] = p.x;
        vertex_soa[vp + i] = p.y;
        vertex_soa[2 * vp + i] = p.z;
        lo = physics_vec3_min(lo, p);
        hi = physics_vec3_max(hi, p);
    }
    root->bounds = aabb{lo, hi};
    for (u32 k = 0; k < ne; k++) {
        HullBuildEdge* e = edge_of[k];
        edges[k] = HullHalfEdge{(u8)e->next->index, (u8)e->twin->index, (u8)e->origin->index, (u8)e->face->index};
        // k rises, so a later edge overwrites an earlier one: with edges 2 and 7 leaving a vertex,
        // 7 remains.
        vertex_edges[e->origin->index] = (u8)k;
    }
    for (u32 f = 0; f < nf; f++) {
        face_edges[f] = (u8)face_of[f]->first_edge->index;
        planes[f] = HullPlane{face_of[f]->normal, face_of[f]->offset};
        // Only the first nf lanes are written. hull_blob_check wants the padding lanes to be 0, so
        // they have to arrive zeroed from the builder.
        normal_soa[f] = face_of[f]->normal.x;
        normal_soa[fp + f] = face_of[f]->normal.y;
        normal_soa[2 * fp + f] = face_of[f]->normal.z;
    }
    // Set before the mass properties, which read the vertex and face counts from root.
    root->vertex_count = nv;
    root->face_count = nf;
    root->half_edge_count = ne;
    i32 mass_ok = hull_blob_mass_properties(root, vertices, planes, edges, face_edges);
    void* data = nullptr;
    u32 size = 0;
    blob_builder_finish(&bb, allocator, &data, &size);
    if (!data) return nullptr;
    // The finished copy is checked, not the builder's memory. On failure it goes back to the
    // allocator, so the caller owns nothing.
    if (!mass_ok || !hull_blob_check(data, size, nullptr)) {
        allocator->free(allocator->user, data);
        return nullptr;
    }
    return (PhysicsHullBlob*)data;
}

// Bytes an attempt over n points with vertex limit m takes from the temporary arena, blob included.
static u64 hull_attempt_bytes(u64 n, u64 m, u64 edge_cap, u64 face_cap, u64 ring_cap, u64 merged_cap) {
    // Must match the pushes in hull_build_attempt; a new pool needs a term here. The ring term
    // counts twice, for horizon and cone. The blob is sized for 2m faces and 6m half-edges, more
    // than the 2m - 4 and 6m - 12 of a hull made only of triangles, and 64 KiB is kept spare.
    return hull_round16((n + 4) * sizeof(HullBuildVertex)) + hull_round16(edge_cap * sizeof(HullBuildEdge)) +
           hull_round16(face_cap * sizeof(HullBuildFace)) + 2 * hull_round16(ring_cap * sizeof(void*)) +
           hull_round16(merged_cap * sizeof(void*)) + hull_round16(merged_cap * sizeof(HullHorizonEntry)) +
           hull_round16(n * sizeof(v3)) + hull_blob_size((u32)m, 2 * (u32)m, 6 * (u32)m) + 64 * 1024;
}

// One full build with at most m vertices. *exceeded is 1 only when the hull was built but is over
// the blob's limits, so the caller knows that fewer vertices can help. Apart from the blob, its
// working memory ends with the temporary scope.
static i32 hull_build_attempt(const HullBuildDesc* desc, i32 m, Allocator* allocator, PhysicsHullBlob** out,
                              u32* exceeded) {
    *exceeded = 0;
    u32 n = desc->point_count;
    // The scratch must not share the arena the blob is allocated from, or ending the scope would
    // release the blob as well.
    Arena* avoid = allocator_arena(allocator);
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, avoid);
    // The pool counts, free stacks and `broken` are not set below, so the builder has to start
    // zeroed.
    HullBuilder* b = (HullBuilder*)arena_push(scope.arena, sizeof(HullBuilder), 16, 1);
    hull_list_clear(&b->orphan_list);
    hull_list_clear(&b->vertex_list);
    hull_list_clear(&b->face_list);
    u32 mu = (u32)m;
    // For a point count within 4 of the largest u32 the sum wraps, and the capacity is set to that
    // largest value.
    b->vertex_capacity = n + 4 < n ? 0xffffffffu : n + 4;
    // A hull of m vertices has at most 6m - 12 half-edges, and the pool holds four times that. For
    // m = 128 the pools are 3024 edges, 630 faces, 378 horizon edges and 252 merge entries; for m
    // = 4 they are 48, 16, 6 and 4. As m is at least 4, none of the subtractions wraps.
    b->edge_capacity = mu * 24 - 48 > 48 ? mu * 24 - 48 : 48;
    b->face_capacity = mu * 5 - 10 > 16 ? mu * 5 - 10 : 16;
    b->horizon_capacity = b->cone_capacity = mu * 3 - 6 > 6 ? mu * 3 - 6 : 6;
    b->merged_capacity = b->horizon_stack_capacity = mu * 2 - 4 > 4 ? mu * 2 - 4 : 4;
    u64 need = hull_attempt_bytes(n, mu, b->edge_capacity, b->face_capacity, b->horizon_capacity, b->merged_capacity);
    // Tested before the large pushes, so a huge cloud ends in a logged failure and not in an
    // exhausted arena.
    if (need > arena_remaining(scope.arena)) {
        temp_alloc_scope_end(&scope);
        os_log(OS_LOG_ERROR, "physics_collision", "hull_build: % points need % of scratch memory, % are free",
               FMT_ARGS(n, fmt_arg_size(need), fmt_arg_size(arena_remaining(scope.arena))), __FILE__, __LINE__);
        return HULL_BUILD_FAILED;
    }
    b->vertices = (HullBuildVertex*)arena_push(scope.arena, (u64)b->vertex_capacity * sizeof(HullBuildVertex), 16, 0);
    b->edges = (HullBuildEdge*)arena_push(scope.arena, (u64)b->edge_capacity * sizeof(HullBuildEdge), 16, 0);
    b->faces = (HullBuildFace*)arena_push(scope.arena, (u64)b->face_capacity * sizeof(HullBuildFace), 16, 0);
    b->horizon = (HullBuildEdge**)arena_push(scope.arena, (u64)b->horizon_capacity * sizeof(void*), 16, 0);
    b->cone = (HullBuildFace**)arena_push(scope.arena, (u64)b->cone_capacity * sizeof(void*), 16, 0);
    b->merged = (HullBuildFace**)arena_push(scope.arena, (u64)b->merged_capacity * sizeof(void*), 16, 0);
    b->horizon_stack = (HullHorizonEntry*)arena_push(
        scope.arena, (u64)b->horizon_stack_capacity * sizeof(HullHorizonEntry), 16, 0);
    v3* scratch = (v3*)arena_push(scope.arena, (u64)n * sizeof(v3), 16, 0);

    i32 result = HULL_BUILD_OK;
    if (!hull_builder_run(b, desc->points, n, m, desc->tolerance, scratch)) {
        if (b->broken)
            hull_log_failure(desc, "hull_build: the hull of % points broke an invariant (%)", b->broken);
        else
            hull_log_failure(desc, "hull_build: % points are collinear or coplanar (no volume)", nullptr);
        result = HULL_BUILD_FAILED;
    } else if (b->hull_vertex_count > (i32)HULL_MAX_VERTICES || b->hull_face_count > (i32)HULL_MAX_FACES ||
               b->hull_half_edge_count > (i32)HULL_MAX_HALF_EDGES) {
        *exceeded = 1;
        // No error is logged here, since hull_build reports this case and tries again.
        result = HULL_BUILD_FAILED;
    } else {
        *out = hull_builder_write(b, avoid, allocator);
        if (!*out) {
            if (b->broken)
                hull_log_failure(desc, "hull_build: the hull of % points broke an invariant (%)", b->broken);
            else
                hull_log_failure(desc, "hull_build: the hull of % points has no volume or broken topology", nullptr);
            result = HULL_BUILD_FAILED;
        }
    }
    temp_alloc_scope_end(&scope);
    return result;
}

// *out_blob is null on each path that does not return HULL_BUILD_OK. The points are only read, and
// on success the caller owns the blob.
i32 hull_build(const HullBuildDesc* desc, Allocator* allocator, PhysicsHullBlob** out_blob) {
    *out_blob = nullptr;
    if (desc->point_count < 4) {
        os_log(OS_LOG_ERROR, "physics_collision", "hull_build: % points, a hull needs at least 4",
               FMT_ARGS(desc->point_count), __FILE__, __LINE__);
        return HULL_BUILD_TOO_FEW_POINTS;
    }
    // Done before any geometry, because the searches for extremes compare floats and a NaN would
    // slip through them.
    for (u32 i = 0; i < desc->point_count; i++) {
        v3 p = desc->points[i];
        u32 bits[3] = {__builtin_bit_cast(u32, p.x), __builtin_bit_cast(u32, p.y), __builtin_bit_cast(u32, p.z)};
        for (u32 k = 0; k < 3; k++)
            if ((bits[k] & 0x7f800000u) == 0x7f800000u) {
                os_log(OS_LOG_ERROR, "physics_collision", "hull_build: point % is not finite", FMT_ARGS(i), __FILE__,
                       __LINE__);
                return HULL_BUILD_NOT_FINITE;
            }
    }
    i32 m = desc->max_vertices;
    // 0 asks for the largest size; other values are clamped, so 3 becomes 4 and 500 becomes 128.
    m = m == 0 ? 128 : m < 4 ? 4 : m > 128 ? 128 : m;
    u32 exceeded = 0;
    i32 result = hull_build_attempt(desc, m, allocator, out_blob, &exceeded);
    // Only an excess over the limits is worth a second try; success and other failures are
    // returned as they are.
    if (!exceeded) return result;
    // 44 vertices give at most 3 * 44 - 6 = 126 edges, so 252 half-edges and 84 faces, which fits
    // 256 and 128. 45 could reach 258 half-edges.
    i32 second = m < 44 ? m : 44;
    os_log(OS_LOG_WARN, "physics_collision", "hull_build: % vertices exceed the face or edge limit, rebuilding with %",
           FMT_ARGS(m, second), __FILE__, __LINE__);
    result = hull_build_attempt(desc, second, allocator, out_blob, &exceeded);
    // Follows from that count: the second hull cannot be over a limit.
    QV_ASSERT(!exceeded);
    return result;
}
