// hull_blob.cpp: the checks of cooked hull blobs (topology of a finished hull, bounds of a blob read
// from outside) and the symmetric eigen-solver and matrix-to-quaternion step that hull and collider
// mass properties share.
#include "engine/physics_collision/hull.h"

#include "engine/physics_collision/physics_vec.h"

// Sizes hull blobs, decides whether one may be used, and turns a symmetric 3x3 matrix into
// principal moments and a rotation. hull_blob_check moves from cheap tests to deep ones: size,
// alignment and counts first, then the place of each array, its floats, its byte indices and the
// column copies. hull_blob_validate comes last because it follows indices without checking their
// range. The matrix half runs from m3_principal_axes through m3_symmetric_eigen to quat_from_m3
// and shares no state with the checks.
u64 hull_blob_size(u32 vertex_count, u32 face_count, u32 half_edge_count) {
    u64 v = vertex_count, f = face_count, e = half_edge_count;
    u64 vp = (v + 3) & ~3ull, fp = (f + 3) & ~3ull;
    u64 bytes_end = sizeof(PhysicsHullBlob) + 12 * v + 16 * f + 4 * e + v + f;
    return ((bytes_end + 3) & ~3ull) + 12 * vp + 12 * fp;
}

// Follows vertex_edges, face_edges, next and twin as they stand, so each index must already be
// known to lie below its count. It stops at the first rule that fails.
i32 hull_blob_validate(const PhysicsHullBlob* blob) {
    u32 v_count = blob->vertex_count, f_count = blob->face_count, pairs = blob->half_edge_count / 2;
    // Euler's formula with edges counted as half-edge pairs: a box has 6 + 8 - 24 / 2 = 2. The i64
    // cast keeps a small sum minus a large pair count from wrapping around.
    if ((i64)f_count + v_count - pairs != 2 || f_count < 4 || v_count > HULL_MAX_VERTICES ||
        f_count > HULL_MAX_FACES || pairs > HULL_MAX_HALF_EDGES / 2)
        return 0;
    const HullPlane* planes = (const HullPlane*)blob_rel_resolve(&blob->planes);
    const HullHalfEdge* edges = (const HullHalfEdge*)blob_rel_resolve(&blob->half_edges);
    const u8* vertex_edges = (const u8*)blob_rel_resolve(&blob->vertex_edges);
    const u8* face_edges = (const u8*)blob_rel_resolve(&blob->face_edges);
    for (u32 v = 0; v < v_count; v++)
        if (edges[vertex_edges[v]].origin != v) return 0;
    // Twins sit next to each other, so half-edges 4 and 5 must name each other. Code that numbers
    // half-edges has to keep this pairing.
    for (u32 k = 0; k < 2 * pairs; k += 2)
        if (edges[k].twin != k + 1 || edges[k + 1].twin != k) return 0;
    for (u32 f = 0; f < f_count; f++) {
        // Written as a negated less-than so that a NaN fails too; a centroid exactly on a plane is
        // also refused.
        if (!(physics_vec3_dot(planes[f].normal, blob->centroid) - planes[f].offset < 0.0f)) return 0;
        u32 start = face_edges[f], e = start, steps = 0;
        // Each half-edge must end where its successor starts, which is why the twin's origin is
        // compared with the origin of next. The step count ends a chain that falls into a cycle
        // without its start, such as 0, 3, 5, 3, 5.
        do {
            const HullHalfEdge* h = &edges[e];
            if (h->face != f || edges[h->twin].twin != e || edges[h->twin].origin != edges[h->next].origin) return 0;
            e = h->next;
            if (++steps > 2 * pairs) return 0;
        } while (e != start);
    }
    return blob->volume > 0.0f && blob->surface_area > 0.0f && blob->inner_radius > 0.0f;
}

// An exponent of all ones means infinity or NaN. Testing the bits avoids any float comparison.
static u32 hull_finite(f32 x) {
    return (__builtin_bit_cast(u32, x) & 0x7f800000u) != 0x7f800000u;
}

static u32 hull_all_finite(const f32* values, u64 count) {
    for (u64 i = 0; i < count; i++)
        if (!hull_finite(values[i])) return 0;
    return 1;
}

// One array of the root: its BlobPtr must say `count` elements of `type_size` bytes of type
// `type_name` and the bytes must lie inside the blob (offsets in 64 bits, so a wild one forms no
// pointer); arrays of floats must be 4-byte aligned in memory as well.
static const void* hull_blob_array(const u8* blob, u64 size, const BlobPtr* field, u32 type_size, const char* type_name,
                                   u64 count, u32 align) {
    // A null result means refused. The byte size is compared in 64 bits, so a large count cannot
    // wrap into a match.
    if ((u64)field->size != count * type_size || field->type_size != type_size ||
        field->typehash != blob_type_hash(type_name))
        return nullptr;
    // The offset counts from the BlobPtr field itself, not from the start of the blob.
    i64 at = (i64)((const u8*)field - blob) + field->offset;
    // The order matters: once at <= size is known, size - at cannot wrap. With size 1000 and at
    // 990, only 10 bytes remain and a 24-byte array is refused.
    if (at < 0 || (u64)at > size || size - (u64)at < (u64)field->size) return nullptr;
    if ((((uintptr_t)blob + (u64)at) & (align - 1)) != 0) return nullptr;
    return blob + at;
}

// Returns 0 so that a check can return the call directly. The text is stored by pointer, so it
// must outlive the call, as string literals do.
static i32 hull_blob_refuse(const char** error, const char* why) {
    if (error) *error = why;
    return 0;
}

i32 hull_blob_check(const void* data, u64 size, const char** error) {
    const u8* bytes = (const u8*)data;
    if (!data || size < sizeof(PhysicsHullBlob)) return hull_blob_refuse(error, "shorter than the hull record");
    if (size > 0x80000000ull) return hull_blob_refuse(error, "larger than 2 GiB");
    if (((uintptr_t)data & 3) != 0) return hull_blob_refuse(error, "not 4-byte aligned");
    const PhysicsHullBlob* blob = (const PhysicsHullBlob*)data;
    u64 v = blob->vertex_count, f = blob->face_count, e = blob->half_edge_count;
    // Only a first filter on half-edges: with at least 4 vertices and 4 faces, Euler's formula in
    // hull_blob_validate later forces at least 12. An odd count must stop here, since the halving
    // there would hide it.
    if (v < 4 || v > HULL_MAX_VERTICES || f < 4 || f > HULL_MAX_FACES || e < 6 || e > HULL_MAX_HALF_EDGES || (e & 1))
        return hull_blob_refuse(error, "vertex, face or half-edge count outside the limits");
    // The 21 floats of the root before the counts.
    if (!hull_all_finite((const f32*)data, 21)) return hull_blob_refuse(error, "a root value is not finite");
    u64 vp = (v + 3) & ~3ull, fp = (f + 3) & ~3ull;
    const v3* vertices = (const v3*)hull_blob_array(bytes, size, &blob->vertices, 12, "v3", v, 4);
    const HullPlane* planes = (const HullPlane*)hull_blob_array(bytes, size, &blob->planes, 16, "v4", f, 4);
    const HullHalfEdge* edges =
        (const HullHalfEdge*)hull_blob_array(bytes, size, &blob->half_edges, 4, "HullHalfEdge", e, 1);
    const u8* vertex_edges = (const u8*)hull_blob_array(bytes, size, &blob->vertex_edges, 1, "u8", v, 1);
    const u8* face_edges = (const u8*)hull_blob_array(bytes, size, &blob->face_edges, 1, "u8", f, 1);
    const f32* vertex_soa = (const f32*)hull_blob_array(bytes, size, &blob->vertex_soa, 4, "f32", 3 * vp, 4);
    const f32* normal_soa = (const f32*)hull_blob_array(bytes, size, &blob->normal_soa, 4, "f32", 3 * fp, 4);
    if (!vertices || !planes || !edges || !vertex_edges || !face_edges || !vertex_soa || !normal_soa)
        return hull_blob_refuse(error, "an array is missing, mistyped or outside the blob");
    if (!hull_all_finite((const f32*)vertices, 3 * v) || !hull_all_finite((const f32*)planes, 4 * f))
        return hull_blob_refuse(error, "a vertex or plane is not finite");
    // A byte can hold up to 255 while the hull may have only 12 half-edges, so each index is
    // compared with the real count before hull_blob_validate follows it.
    for (u64 k = 0; k < e; k++)
        if (edges[k].next >= e || edges[k].twin >= e || edges[k].origin >= v || edges[k].face >= f)
            return hull_blob_refuse(error, "a half-edge index is past its count");
    for (u64 i = 0; i < v; i++)
        if (vertex_edges[i] >= e) return hull_blob_refuse(error, "a vertex edge is past the half-edge count");
    for (u64 i = 0; i < f; i++)
        if (face_edges[i] >= e) return hull_blob_refuse(error, "a face edge is past the half-edge count");
    // The support search reads the columns: padding that could beat vertex 0 would hand out an
    // index past the vertices.
    for (u64 i = 0; i < vp; i++) {
        // With 5 vertices vp is 8, and entries 5, 6 and 7 must repeat vertex 0. The rows were
        // found finite above, so a NaN or infinity in a column differs and is refused.
        v3 p = vertices[i < v ? i : 0];
        if (vertex_soa[i] != p.x || vertex_soa[vp + i] != p.y || vertex_soa[2 * vp + i] != p.z)
            return hull_blob_refuse(error, "the vertex columns differ from the vertices");
    }
    for (u64 i = 0; i < fp; i++) {
        v3 n = i < f ? planes[i].normal : v3{0, 0, 0};
        if (normal_soa[i] != n.x || normal_soa[fp + i] != n.y || normal_soa[2 * fp + i] != n.z)
            return hull_blob_refuse(error, "the normal columns differ from the planes");
    }
    if (!hull_blob_validate(blob)) return hull_blob_refuse(error, "broken topology or no volume");
    return 1;
}

// ---- Eigen-solver and rotation matrices ----

static void m3_mul(const f32 a[9], const f32 b[9], f32 out[9]) {
    // The product is built in a local array, so out may be one of the inputs, as in m3_mul(j, a,
    // a).
    f32 r[9];
    for (u32 i = 0; i < 3; i++)
        for (u32 j = 0; j < 3; j++) r[3 * i + j] = (a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j]) + a[3 * i + 2] * b[6 + j];
    for (u32 i = 0; i < 9; i++) out[i] = r[i];
}

// Writes straight into out, which must therefore be a different array from a.
static void m3_transpose(const f32 a[9], f32 out[9]) {
    for (u32 i = 0; i < 3; i++)
        for (u32 j = 0; j < 3; j++) out[3 * j + i] = a[3 * i + j];
}

static f32 m3_det(const f32 m[9]) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Each rotation J zeroes one off-diagonal pair through a = J a J^T, and v collects the transposes,
// so v's columns become the eigenvectors in the order of a's diagonal.
void m3_symmetric_eigen(const f32 in[9], v3* eigenvalues, f32 vectors[9]) {
    f32 a[9], v[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (u32 i = 0; i < 9; i++) a[i] = in[i];
    static const u32 pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
    for (u32 sweep = 0; sweep < 32; sweep++) {
        f32 off = a[3] * a[3] + a[6] * a[6] + a[7] * a[7];
        f32 diag = a[0] * a[0] + a[4] * a[4] + a[8] * a[8];
        // Both sums are squares, so 1e-14 here is about 1e-7 in the entries themselves. The
        // absolute floor ends the loop for tiny matrices, and 32 sweeps is the limit for the rest.
        if (1e-14f * diag >= off || off < 1e-30f) break;
        for (u32 k = 0; k < 3; k++) {
            u32 p = pairs[k][0], q = pairs[k][1];
            f32 apq = a[3 * q + p];
            // The next line divides by this entry, and a zero needs no rotation.
            if (apq == 0.0f) continue;
            f32 theta = (a[3 * q + q] - a[3 * p + p]) / (2.0f * apq);
            f32 sign = theta >= 0.0f ? 1.0f : -1.0f;
            // The smaller root of t*t + 2*theta*t - 1 = 0, which keeps the turn within 45 degrees.
            // For the block 2, 1, 1, 2 theta is 0, t is 1, c and s are 0.7071, and the diagonal
            // becomes 1 and 3.
            f32 t = sign / (physics_absf(theta) + physics_sqrtf(theta * theta + 1.0f));
            f32 c = 1.0f / physics_sqrtf(t * t + 1.0f);
            f32 s = t * c;
            f32 j[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, jt[9];
            j[3 * p + p] = c;
            j[3 * q + q] = c;
            j[3 * p + q] = -s;
            j[3 * q + p] = s;
            m3_transpose(j, jt);
            m3_mul(j, a, a);
            m3_mul(a, jt, a);
            // Clears the rounding left in the pair just eliminated. Later rotations in the sweep
            // can fill it again, hence the repeated sweeps.
            a[3 * p + q] = 0.0f;
            a[3 * q + p] = 0.0f;
            m3_mul(v, jt, v);
        }
    }
    // A negated eigenvector is still an eigenvector, so flipping the third column gives the
    // positive determinant that quat_from_m3 needs.
    if (m3_det(v) < 0.0f) {
        v[2] = -v[2];
        v[5] = -v[5];
        v[8] = -v[8];
    }
    *eigenvalues = v3{a[0], a[4], a[8]};
    for (u32 i = 0; i < 9; i++) vectors[i] = v[i];
}

quat quat_from_m3(const f32 r[9]) {
    f32 r00 = r[0], r01 = r[1], r02 = r[2], r10 = r[3], r11 = r[4], r12 = r[5], r20 = r[6], r21 = r[7], r22 = r[8];
    f32 trace = r00 + r11 + r22;
    quat q;
    // The branches pick a large component to divide by, so k stays moderate. A half turn about x
    // has diagonal 1, -1, -1 and trace -1; the second branch gets s = 2 and returns x = 1 with the
    // rest 0.
    if (trace >= 0.0f) {
        f32 s = physics_sqrtf(trace + 1.0f), k = 0.5f / s;
        q = quat{(r21 - r12) * k, (r02 - r20) * k, (r10 - r01) * k, s * 0.5f};
    } else if (r00 >= r11 && r00 >= r22) {
        f32 s = physics_sqrtf(1.0f + r00 - r11 - r22), k = 0.5f / s;
        q = quat{s * 0.5f, (r01 + r10) * k, (r02 + r20) * k, (r21 - r12) * k};
    } else if (r11 >= r22) {
        f32 s = physics_sqrtf(1.0f - r00 + r11 - r22), k = 0.5f / s;
        q = quat{(r01 + r10) * k, s * 0.5f, (r12 + r21) * k, (r02 - r20) * k};
    } else {
        f32 s = physics_sqrtf(1.0f - r00 - r11 + r22), k = 0.5f / s;
        q = quat{(r02 + r20) * k, (r12 + r21) * k, s * 0.5f, (r10 - r01) * k};
    }
    f32 len_sq = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    // Also true for NaN, so a matrix with NaN entries ends as the identity.
    if (!(len_sq > 0.0f)) return quat{0, 0, 0, 1};
    f32 inv = 1.0f / physics_sqrtf(len_sq);
    return quat{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
}

// The moments are unsorted but match the columns of axes one by one; sorting one without the other
// would break the pairing.
quat m3_principal_axes(const f32 tensor[9], v3* moments) {
    f32 axes[9];
    m3_symmetric_eigen(tensor, moments, axes);
    return quat_from_m3(axes);
}
