// physics_mass.cpp: mass data of bodies (see physics_mass.h).
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Accepts a tensor, packed as xx, yy, zz, xy, xz, yz, only when it is positive semidefinite,
// tested by its principal minors of size 1, 2 and 3. Zero mass and an all-zero tensor pass. Finite
// entries whose sum overflows f32 are turned down with the infinities.
i32 physics_mass_data_valid(const PhysicsMassData* d) {
    const f32* t = d->inertia;
    f32 sum = d->mass + d->center.x + d->center.y + d->center.z;
    for (u32 i = 0; i < 6; i++) sum += t[i];
    // A NaN or an infinity anywhere leaves the sum not finite (an infinite partial sum stays so).
    if (!(sum - sum == 0.0f)) return 0;
    f32 xx = t[0], yy = t[1], zz = t[2], xy = t[3], xz = t[4], yz = t[5];
    if (!(d->mass >= 0.0f && xx >= 0.0f && yy >= 0.0f && zz >= 0.0f)) return 0;
    // The determinant alone can't stand in for these tests, as two negative eigenvalues cancel in
    // it: a diagonal of 1 with every product 2 gives det 5, yet fails here on 1 >= 4.
    if (!(xx * yy >= xy * xy && xx * zz >= xz * xz && yy * zz >= yz * yz)) return 0;
    f32 det = xx * (yy * zz - yz * yz) - xy * (xy * zz - xz * yz) + xz * (xy * yz - xz * yy);
    return det >= 0.0f ? 1 : 0;
}

// Unpacks to a full symmetric matrix; the packed order xx, yy, zz, xy, xz, yz is shared by the
// tensor functions below, so a change to it must reach them all.
void physics_inertia_expand(const f32 t[6], f32 m[9]) {
    m[0] = t[0], m[1] = t[3], m[2] = t[4];
    m[3] = t[3], m[4] = t[1], m[5] = t[5];
    m[6] = t[4], m[7] = t[5], m[8] = t[2];
}

// Element by element, so `out` may be `a` or `b`; physics_shapes_mass accumulates in place this
// way.
void physics_m3_add(const f32 a[9], const f32 b[9], f32 out[9]) {
    for (u32 i = 0; i < 9; i++) out[i] = a[i] + b[i];
}

static f32 phys_m3_det(const f32 m[9]) {
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
           m[2] * (m[3] * m[7] - m[4] * m[6]);
}

// Cramer's rule: component `col` is the determinant with column `col` replaced by b, over det. A
// determinant of exactly 0 gives the zero vector, which physics_gyroscopic_step turns into "no
// change".
v3 physics_m3_solve(const f32 m[9], v3 b) {
    f32 det = phys_m3_det(m);
    if (det == 0.0f) return v3{0, 0, 0};
    f32 inv = 1.0f / det;
    f32 c[9];
    f32 rhs[3] = {b.x, b.y, b.z};
    f32 x[3];
    for (u32 col = 0; col < 3; col++) {
        for (u32 i = 0; i < 9; i++) c[i] = m[i];
        for (u32 row = 0; row < 3; row++) c[row * 3 + col] = rhs[row];
        x[col] = phys_m3_det(c) * inv;
    }
    return v3{x[0], x[1], x[2]};
}

void physics_rotate_inertia(quat q, const f32 tensor[6], f32 out[6]) {
    f32 len = physics_sqrtf(physics_quat_dot(q, q));
    // Row i of r is the image of axis i, so r is R transposed and R I R^T = r^T I r.
    f32 r[9], t[9], ti[9];
    physics_quat_matrix_scaled(q, len > 0.0f ? 2.0f / len : 0.0f, r);
    physics_inertia_expand(tensor, t);
    for (u32 i = 0; i < 3; i++)
        for (u32 j = 0; j < 3; j++) ti[i * 3 + j] = t[i * 3 + 0] * r[0 * 3 + j] + t[i * 3 + 1] * r[1 * 3 + j] + t[i * 3 + 2] * r[2 * 3 + j];
    f32 m[9];
    for (u32 i = 0; i < 3; i++)
        for (u32 j = 0; j < 3; j++) m[i * 3 + j] = r[0 * 3 + i] * ti[0 * 3 + j] + r[1 * 3 + i] * ti[1 * 3 + j] + r[2 * 3 + i] * ti[2 * 3 + j];
    out[0] = m[0], out[1] = m[4], out[2] = m[8];
    out[3] = m[1], out[4] = m[2], out[5] = m[5];
}

v3 physics_gyroscopic_step(const f32 inertia[6], quat q, v3 w, f32 h) {
    f32 len_sq = physics_quat_dot(q, q);
    // Catches a NaN rotation as well as a zero one, before anything is normalised.
    if (!(len_sq > 0.0f)) return w;
    quat n = physics_quat_normalize(q);
    v3 wb = physics_quat_rotate_unit(physics_quat_conj(n), w);
    f32 i[9];
    physics_inertia_expand(inertia, i);
    v3 iw = {i[0] * wb.x + i[1] * wb.y + i[2] * wb.z, i[3] * wb.x + i[4] * wb.y + i[5] * wb.z,
             i[6] * wb.x + i[7] * wb.y + i[8] * wb.z};
    v3 f = physics_vec3_scale(physics_vec3_cross(wb, iw), h);
    // J = I + h ([wb]x I - [I wb]x), row by row.
    const f32 s[9] = {0, -wb.z, wb.y, wb.z, 0, -wb.x, -wb.y, wb.x, 0};
    const f32 t[9] = {0, -iw.z, iw.y, iw.z, 0, -iw.x, -iw.y, iw.x, 0};
    f32 j[9];
    for (u32 r = 0; r < 3; r++)
        for (u32 c = 0; c < 3; c++) {
            f32 si = s[3 * r] * i[c] + s[3 * r + 1] * i[3 + c] + s[3 * r + 2] * i[6 + c];
            j[3 * r + c] = i[3 * r + c] + h * (si - t[3 * r + c]);
        }
    v3 delta = physics_vec3_scale(physics_m3_solve(j, f), -1.0f);
    return physics_vec3_add(w, physics_quat_rotate_unit(n, delta));
}

// Cofactors over the determinant. A determinant that is zero, negative or NaN gives an all-zero
// inverse, so torques don't turn such a body. For the diagonal 2, 4, 5 det is 40 and the inverse
// diagonal is 20/40, 10/40 and 8/40.
void physics_inertia_inverse(const f32 t[6], f32 out[6]) {
    f32 xx = t[0], yy = t[1], zz = t[2], xy = t[3], xz = t[4], yz = t[5];
    f32 cxx = yy * zz - yz * yz, cxy = xz * yz - xy * zz, cxz = xy * yz - xz * yy;
    f32 det = xx * cxx + xy * cxy + xz * cxz;
    if (!(det > 0.0f)) {
        for (u32 i = 0; i < 6; i++) out[i] = 0.0f;
        return;
    }
    f32 inv = 1.0f / det;
    out[0] = cxx * inv;
    out[1] = (xx * zz - xz * xz) * inv;
    out[2] = (xx * yy - xy * xy) * inv;
    out[3] = cxy * inv;
    out[4] = cxz * inv;
    out[5] = (xy * xz - xx * yz) * inv;
}

// The shape's frame rotation: normalised, the identity for a NaN or zero rotation.
static quat phys_shape_desc_rotation(const PhysicsShapeDesc* shape) {
    return physics_quat_normalize(shape->rotation);
}

// The collider the mass and extents read: a mesh shape is its mesh whatever the collider says.
static Collider phys_shape_desc_collider(const PhysicsShapeDesc* shape) {
    if (!shape->mesh) return shape->collider;
    Collider c = {};
    c.type = ColliderType_TriMesh;
    c.trimesh.mesh = shape->mesh;
    return c;
}

// Takes two passes, because the inertia is summed about the common centre of mass, known only once
// all shapes are weighed. With unit_density set, volumes serve as masses and the shapes' densities
// are ignored.
void physics_shapes_mass(PhysicsShapesMass* out, const PhysicsShapeDesc* shapes, u32 count, u32 unit_density) {
    *out = PhysicsShapesMass{};
    f32 total = 0.0f;
    v3 weighted = {0, 0, 0};
    for (u32 i = 0; i < count; i++) {
        Collider c = phys_shape_desc_collider(&shapes[i]);
        f32 mass = physics_shape_volume(&c) * (unit_density ? 1.0f : shapes[i].density);
        v3 centroid = physics_vec3_add(shapes[i].position,
                                       physics_quat_rotate_unit(phys_shape_desc_rotation(&shapes[i]), physics_shape_center(&c)));
        total += mass;
        weighted = physics_vec3_add(weighted, physics_vec3_scale(centroid, mass));
    }
    // Without positive mass (no shapes, no volume, zero densities or a NaN) the result stays all
    // zero, and the division below is never reached.
    if (!(total > 0.0f)) return;
    v3 center = physics_vec3_scale(weighted, 1.0f / total);
    f32 sum[9] = {};
    for (u32 i = 0; i < count; i++) {
        Collider c = phys_shape_desc_collider(&shapes[i]);
        f32 mass = physics_shape_volume(&c) * (unit_density ? 1.0f : shapes[i].density);
        if (mass == 0.0f) continue;
        quat rotation = phys_shape_desc_rotation(&shapes[i]);
        v3 centroid = physics_vec3_add(shapes[i].position, physics_quat_rotate_unit(rotation, physics_shape_center(&c)));
        PrincipalInertia unit = physics_shape_unit_inertia(&c);
        f32 principal[6] = {unit.diagonal.x * mass, unit.diagonal.y * mass, unit.diagonal.z * mass, 0, 0, 0};
        f32 turned[6], full[9];
        // The principal axes are turned first into the shape's frame, then into the body's, hence
        // rotation times unit.rotation.
        physics_rotate_inertia(physics_quat_mul(rotation, unit.rotation), principal, turned);
        physics_inertia_expand(turned, full);
        v3 d = physics_vec3_sub(center, centroid);
        f32 dd = physics_vec3_dot(d, d), dv[3] = {d.x, d.y, d.z};
        // Parallel axis theorem: adds mass (|d|^2 E - d d^T), with E the identity. For mass 2 and
        // d = (3, 0, 0), xx gains 2 (9 - 9) = 0 while yy and zz gain 18 each.
        for (u32 r = 0; r < 3; r++)
            for (u32 k = 0; k < 3; k++) full[r * 3 + k] += mass * ((r == k ? dd : 0.0f) - dv[r] * dv[k]);
        physics_m3_add(sum, full, sum);
    }
    out->mass = total;
    out->center = center;
    for (u32 i = 0; i < 9; i++) out->inertia[i] = sum[i];
}

// Packs the full row-major tensor, scaled, and copies the centre; out->mass is left to the caller.
static void phys_mass_from_shapes(PhysicsMassData* out, const PhysicsShapesMass* m, f32 scale) {
    out->center = m->center;
    const u32 pick[6] = {0, 4, 8, 1, 2, 5};
    for (u32 i = 0; i < 6; i++) out->inertia[i] = m->inertia[pick[i]] * scale;
}

PhysicsMassProperties physics_mass_properties(const PhysicsShapeDesc* shapes, u32 count) {
    PhysicsShapesMass m;
    physics_shapes_mass(&m, shapes, count, 0);
    // The products of inertia are read from the lower triangle, in the order xy, xz, yz.
    return PhysicsMassProperties{m.mass, m.center, v3{m.inertia[0], m.inertia[4], m.inertia[8]},
                                 v3{m.inertia[3], m.inertia[6], m.inertia[7]}};
}

// Bodies that aren't dynamic get all zeros. Override 2 copies the given mass data as it is,
// override 1 takes the given mass but derives centre and inertia from the shapes, and other values
// weigh the shapes by density.
void physics_body_mass_resolve(const PhysicsBodyDesc* desc, PhysicsMassData* out) {
    *out = PhysicsMassData{};
    if (desc->type != PHYSICS_BODY_DYNAMIC) return;
    if (desc->mass_override == 2) {
        *out = desc->mass_data;
        return;
    }
    PhysicsShapesMass shapes;
    physics_shapes_mass(&shapes, desc->shapes, desc->shape_count, 0);
    if (desc->mass_override != 1) {
        out->mass = shapes.mass;
        phys_mass_from_shapes(out, &shapes, 1.0f);
        return;
    }
    // Shapes whose densities give no mass still have a form: weighing them at density 1 yields a
    // centre and a mass distribution to scale.
    if (!(shapes.mass > 0.0f)) physics_shapes_mass(&shapes, desc->shapes, desc->shape_count, 1);
    f32 mass = desc->mass_data.mass;
    // Inertia is proportional to mass at a fixed form: shapes weighing 4 under a given mass of 10
    // are scaled by 2.5.
    phys_mass_from_shapes(out, &shapes, shapes.mass > 0.0f ? mass / shapes.mass : 1.0f);
    out->mass = mass;
    f32 full[9];
    physics_inertia_expand(out->inertia, full);
    // A body with mass needs an invertible tensor, or physics_inertia_inverse would zero its
    // response to torque. The fallback is a solid sphere of radius 1, 2/5 m r^2: mass 5 gives 2 on
    // the diagonal.
    if (mass > 0.0f && !(phys_m3_det(full) > 0.0f)) {
        f32 diagonal = 0.4f * mass;
        for (u32 i = 0; i < 6; i++) out->inertia[i] = i < 3 ? diagonal : 0.0f;
    }
}

void physics_mass_data_store(SolverBodyPose* sim, PhysicsBodyMass* row, const PhysicsMassData* data, u32 flags) {
    // The lock flags act on the inverse mass alone; both tensors are stored without regard to
    // them.
    sim->inv_mass = physics_lock_inverse_mass(flags, data->mass);
    sim->local_center = data->center;
    for (u32 i = 0; i < 6; i++) row->inertia[i] = data->inertia[i];
    physics_inertia_inverse(data->inertia, row->inverse_inertia);
}

// Widens `extent` by the distance of p (plus `pad`) from c along each axis.
static void phys_extent_point(v3* extent, v3 c, v3 p, f32 pad) {
    // The absolute value makes the extent symmetric about c, so one half-size per axis covers both
    // sides.
    v3 d = physics_vec3_abs(physics_vec3_sub(p, c));
    *extent = physics_vec3_max(*extent, physics_vec3_add(d, physics_vec3_splat(pad)));
}

// The centre and half-size are in the shape's frame, c and position in the body's. Bits 0, 1 and 2
// of k pick the signs of x, y and z: k = 5 is the corner +x, -y, +z.
static void phys_extent_box(v3* extent, v3 c, v3 position, quat rotation, v3 centre, v3 half) {
    for (u32 k = 0; k < 8; k++) {
        v3 corner = {centre.x + (k & 1 ? half.x : -half.x), centre.y + (k & 2 ? half.y : -half.y),
                     centre.z + (k & 4 ? half.z : -half.z)};
        phys_extent_point(extent, c, physics_vec3_add(position, physics_quat_rotate_unit(rotation, corner)), 0.0f);
    }
}

// Measures half-sizes about c along the body's axes, and the smallest inner size of any shape.
// With no shapes the extent is 0 and min_extent stays at the largest f32, so callers must expect
// that value.
void physics_body_extents(const PhysicsShapeDesc* shapes, u32 count, v3 c, v3* extent, f32* min_extent) {
    v3 e = {0, 0, 0};
    f32 smallest = 3.4028235e38f;
    for (u32 i = 0; i < count; i++) {
        const PhysicsShapeDesc* s = &shapes[i];
        f32 len_sq = physics_quat_dot(s->rotation, s->rotation);
        quat q = len_sq > 0.0f ? physics_quat_normalize(s->rotation) : quat{0, 0, 0, 0};
        if (s->mesh) {
            aabb b = physics_mesh_bounds(s->mesh);
            phys_extent_box(&e, c, s->position, q, physics_vec3_scale(physics_vec3_add(b.min, b.max), 0.5f),
                            physics_vec3_scale(physics_vec3_sub(b.max, b.min), 0.5f));
            // A mesh counts as having no thickness, which brings the whole body's min_extent down
            // to 0 or less, whatever its other shapes are.
            smallest = physics_minf(smallest, 0.0f);
            continue;
        }
        const Collider* k = &s->collider;
        switch (k->type) {
            case ColliderType_Box: {
                v3 h = k->box.half_size;
                phys_extent_box(&e, c, s->position, q, k->box.center, h);
                smallest = physics_minf(smallest, physics_minf(h.x, physics_minf(h.y, h.z)));
                break;
            }
            case ColliderType_Hull: {
                HullView view = hull_view_from_blob(k->hull.hull);
                for (u32 v = 0; v < view.vertex_count; v++) {
                    v3 p = physics_vec3_scale(view.vertices[v], k->hull.scale);
                    phys_extent_point(&e, c, physics_vec3_add(s->position, physics_quat_rotate_unit(q, p)), 0.0f);
                }
                // Vertices and inner radius are stored unscaled, so both take the hull's uniform
                // scale.
                smallest = physics_minf(smallest, k->hull.scale * k->hull.hull->inner_radius);
                break;
            }
            case ColliderType_Sphere:
                phys_extent_point(&e, c, physics_vec3_add(s->position, physics_quat_rotate_unit(q, k->sphere.center)),
                                  k->sphere.radius);
                smallest = physics_minf(smallest, k->sphere.radius);
                break;
            case ColliderType_Capsule:
                // A capsule is the convex hull of its two end spheres, so padding both ends by the
                // radius bounds all of it.
                phys_extent_point(&e, c, physics_vec3_add(s->position, physics_quat_rotate_unit(q, k->capsule.point_a)),
                                  k->capsule.radius);
                phys_extent_point(&e, c, physics_vec3_add(s->position, physics_quat_rotate_unit(q, k->capsule.point_b)),
                                  k->capsule.radius);
                smallest = physics_minf(smallest, k->capsule.radius);
                break;
            // Other collider types add nothing to the extent and leave min_extent as it was.
            default:
                break;
        }
    }
    *extent = e;
    *min_extent = smallest;
}

}  // namespace QV_LEVEL_NS
