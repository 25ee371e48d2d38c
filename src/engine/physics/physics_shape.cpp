// physics_shape.cpp: collider geometry, compound building, the collider hash and the fixed-step
// clock.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

constexpr f32 PHYSICS_FOUR_THIRDS_PI = 4.1887903f;
constexpr f32 PHYSICS_PI = 3.1415927f;
// The largest finite f32, used below as the radius of kinds that have no bounding radius here.
constexpr f32 PHYSICS_FAR = 3.4028235e38f;

// The compound's or hull's record shares its first five fields; the slot at 36 is the hull's
// volume or the compound's mass.
static const CompoundShape* physics_shape_record(const Collider* c) {
    // Any kind but a hull takes the compound branch, so callers check the kind first. Only mass,
    // center and the inertia fields are read through the cast pointer; origin_radius is read
    // through each type's own pointer.
    return c->type == ColliderType_Hull ? (const CompoundShape*)(const void*)c->hull.hull : c->compound.compound;
}

static f32 physics_shape_record_scale(const Collider* c) {
    return c->type == ColliderType_Hull ? c->hull.scale : c->compound.scale;
}

// Volume at the collider's own scale. A compound yields its stored mass instead, child densities
// already included. Kinds without a case here, such as triangles, meshes and terrain, give 0.
f32 physics_shape_volume(const Collider* c) {
    switch (c->type) {
        case ColliderType_Sphere:
            return c->sphere.radius * PHYSICS_FOUR_THIRDS_PI * c->sphere.radius * c->sphere.radius;
        case ColliderType_Capsule: {
            f32 r = c->capsule.radius;
            // A cylinder over the segment plus one whole sphere for the two half-sphere caps, so
            // coincident end points leave just the sphere's volume.
            return physics_vec3_dist(c->capsule.point_b, c->capsule.point_a) * (PHYSICS_PI * r * r) +
                   PHYSICS_FOUR_THIRDS_PI * r * r * r;
        }
        case ColliderType_Box:
            return 8.0f * c->box.half_size.x * c->box.half_size.y * c->box.half_size.z;
        case ColliderType_Hull:
        case ColliderType_Compound: {
            f32 s = physics_shape_record_scale(c);
            // The stored value is for scale 1 and grows with the cube: a compound of mass 5 at
            // scale 2 gives 40.
            return s * s * s * physics_shape_record(c)->mass;
        }
        default:
            return 0.0f;
    }
}

v3 physics_shape_center(const Collider* c) {
    switch (c->type) {
        case ColliderType_Sphere:
            return c->sphere.center;
        case ColliderType_Box:
            return c->box.center;
        case ColliderType_Capsule:
            return physics_vec3_scale(physics_vec3_add(c->capsule.point_a, c->capsule.point_b), 0.5f);
        case ColliderType_Triangle:
            return physics_vec3_scale(
                physics_vec3_add(physics_vec3_add(c->triangle.point_a, c->triangle.point_b), c->triangle.point_c),
                0.33333334f);
        case ColliderType_TriMesh: {
            // A mesh's centre is the middle of its bounds, not a centroid of its triangles.
            aabb b = physics_mesh_bounds(c->trimesh.mesh);
            return physics_vec3_scale(physics_vec3_add(b.min, b.max), 0.5f);
        }
        case ColliderType_Hull:
        case ColliderType_Compound:
            return physics_vec3_scale(physics_shape_record(c)->center, physics_shape_record_scale(c));
        default:
            return v3{0, 0, 0};
    }
}

// Inputs are half extents, hence the division by 3 instead of the 12 used with full sizes. Half
// extents (1, 2, 3) give 13/3, 10/3 and 5/3.
v3* physics_box_unit_inertia(v3* out, v3 e) {
    *out = v3{(e.y * e.y + e.z * e.z) / 3.0f, (e.x * e.x + e.z * e.z) / 3.0f, (e.x * e.x + e.y * e.y) / 3.0f};
    return out;
}

f32 physics_sphere_unit_inertia(f32 radius) {
    return 0.4f * radius * radius;
}

// The unit mass is split between the two caps and the cylinder in proportion to their volumes, and
// each part's inertia is weighted by its share. At length 0 the cylinder's share is 0 and both
// results fall back to the sphere's 0.4 r^2.
void physics_capsule_unit_inertia(f32 length, f32 radius, f32* axial, f32* transverse) {
    f32 r = radius, l = length;
    f32 vs = PHYSICS_FOUR_THIRDS_PI * r * r * r, vc = PHYSICS_PI * r * r * l;
    // With r = 1 and l = 2 the shares are 0.4 and 0.6, which gives 0.4 * 2.15 + 0.6 * 0.5833 =
    // 1.21 across the segment and 0.46 along it.
    f32 fs = vs / (vs + vc), fc = vc / (vs + vc);
    *transverse = fs * (0.4f * r * r + l * l / 4.0f + 0.375f * l * r) + fc * (r * r / 4.0f + l * l / 12.0f);
    *axial = r * r * (0.4f * fs + 0.5f * fc);
}

// The diagonal is per unit mass, about the shape's own centre and in the frame given by the
// rotation; callers need both. Only capsules, hulls and compounds set a rotation, the other kinds
// keep the identity.
PrincipalInertia physics_shape_unit_inertia(const Collider* c) {
    PrincipalInertia out = {physics_quat_identity(), v3{0, 0, 0}};
    switch (c->type) {
        case ColliderType_Sphere:
            out.diagonal = physics_vec3_splat(physics_sphere_unit_inertia(c->sphere.radius));
            break;
        case ColliderType_Capsule: {
            f32 r = c->capsule.radius;
            v3 axis = physics_vec3_sub(c->capsule.point_b, c->capsule.point_a);
            f32 l_sq = physics_vec3_len_sq(axis);
            // Below a segment length of 1e-7 the capsule counts as a sphere, because dividing the
            // axis by its length further down would give no usable direction.
            if (l_sq < 1e-14f) {
                out.diagonal = physics_vec3_splat(0.4f * r * r);
                break;
            }
            f32 l = physics_sqrtf(l_sq);
            f32 across, along;
            physics_capsule_unit_inertia(l, r, &along, &across);
            // The value along the segment sits in y because the rotation below turns +y onto the
            // segment's direction; changing one without the other would tilt the inertia.
            out.diagonal = v3{across, along, across};
            out.rotation = physics_quat_from_to(v3{0, 1, 0}, physics_vec3_scale(axis, 1.0f / l));
            break;
        }
        case ColliderType_Box:
            physics_box_unit_inertia(&out.diagonal, c->box.half_size);
            break;
        case ColliderType_Triangle: {
            v3 t[3] = {c->triangle.point_a, c->triangle.point_b, c->triangle.point_c};
            // The solid-sphere form 0.4 r^2, so a triangle resists turning equally about each
            // axis.
            out.diagonal = physics_vec3_splat(0.4f * physics_triangle_radius_sq(t));
            break;
        }
        case ColliderType_TriMesh: {
            aabb b = physics_mesh_bounds(c->trimesh.mesh);
            // A mesh is treated as a solid box that fills its bounds; half of max - min gives the
            // half extents.
            physics_box_unit_inertia(&out.diagonal, physics_vec3_scale(physics_vec3_sub(b.max, b.min), 0.5f));
            break;
        }
        case ColliderType_Hull:
        case ColliderType_Compound: {
            f32 s = physics_shape_record_scale(c);
            out.rotation = physics_shape_record(c)->inertia_rotation;
            // Inertia per unit mass grows with the square of the scale; the cube that belongs to
            // the mass is applied in physics_shape_volume.
            out.diagonal = physics_vec3_scale(physics_shape_record(c)->inertia_diagonal, s * s);
            break;
        }
        default:
            break;
    }
    return out;
}

// Bounds the shape around the collider's local origin, not around its centre, so it holds under
// any rotation about that origin. A sphere at (3, 4, 0) with radius 1 gives 6, and 12 with k = 2.
f32 physics_shape_radius(const Collider* c, f32 k) {
    switch (c->type) {
        case ColliderType_Sphere:
            return (physics_vec3_len(c->sphere.center) + c->sphere.radius) * k;
        case ColliderType_Capsule:
            return (physics_maxf(physics_vec3_len(c->capsule.point_a), physics_vec3_len(c->capsule.point_b)) +
                    c->capsule.radius) *
                   k;
        case ColliderType_Box:
            // Centre distance plus half the diagonal: an upper bound, reached only when the
            // centre's offset points at a corner.
            return (physics_vec3_len(c->box.center) + physics_vec3_len(c->box.half_size)) * k;
        case ColliderType_Triangle:
            return physics_maxf(
                       physics_maxf(physics_vec3_len(c->triangle.point_a), physics_vec3_len(c->triangle.point_b)),
                       physics_vec3_len(c->triangle.point_c)) *
                   k;
        case ColliderType_Hull:
            return c->hull.scale * c->hull.hull->origin_radius * k;
        case ColliderType_Compound:
            return c->compound.scale * c->compound.compound->origin_radius * k;
        default:
            // k is left out here, since any factor above 1 would overflow to infinity.
            return PHYSICS_FAR;
    }
}

// Scales about the local origin, so centres and end points move as well as sizes. A hull or
// compound changes only its scale factor, and the copy goes on pointing at the same shape data as
// the input.
Collider physics_shape_scaled(const Collider* c, f32 k) {
    Collider out = *c;
    switch (c->type) {
        case ColliderType_Sphere:
            out.sphere.center = physics_vec3_scale(c->sphere.center, k);
            out.sphere.radius = c->sphere.radius * k;
            break;
        case ColliderType_Capsule:
            out.capsule.point_a = physics_vec3_scale(c->capsule.point_a, k);
            out.capsule.point_b = physics_vec3_scale(c->capsule.point_b, k);
            out.capsule.radius = c->capsule.radius * k;
            break;
        case ColliderType_Box:
            out.box.center = physics_vec3_scale(c->box.center, k);
            out.box.half_size = physics_vec3_scale(c->box.half_size, k);
            break;
        case ColliderType_Hull:
            out.hull.scale = c->hull.scale * k;
            break;
        case ColliderType_Compound:
            out.compound.scale = c->compound.scale * k;
            break;
        default:
            break;
    }
    return out;
}

// Hashes only the bytes that the collider's kind uses, so leftovers of a larger kind in the same
// storage can't change the value. Data reached through a pointer counts by address: two equal
// hulls at different addresses differ in k.
u64 physics_collider_hash(const Collider* c, PhysicsFilter filter, const u8 exclusion[16], f32 scale) {
    const u64* s = wyhash_default_secret;
    u64 k = 0;
    const void* bytes = nullptr;
    u64 length = 0;
    switch (c->type) {
        case ColliderType_Sphere:
            bytes = &c->sphere, length = 16;
            break;
        case ColliderType_Capsule:
            bytes = &c->capsule, length = 28;
            break;
        case ColliderType_Box:
            bytes = &c->box, length = 24;
            break;
        case ColliderType_Triangle:
            bytes = &c->triangle, length = 36;
            break;
        case ColliderType_Terrain: {
            const TerrainCollider* t = &c->terrain;
            u64 p[5] = {(u64)(uintptr_t)t->heights, (u64)(uintptr_t)t->patches, (u64)(uintptr_t)t->tiles,
                        (u64)(uintptr_t)t->quarters, (u64)(uintptr_t)t->sections};
            // The five pointers are folded into k first; the 52 bytes hashed below start at rows,
            // so that length must follow any change to the fields from there on.
            k = physics_hash_mix(
                physics_hash_mix(physics_hash_mix(p[0] ^ s[0], p[1] ^ s[1]) ^ p[2], p[3] ^ s[2]) ^ p[4], s[3]);
            bytes = &t->rows, length = 52;
            break;
        }
        case ColliderType_TriMesh:
            // The address is the whole geometry here: bytes stays null with length 0.
            k = (u64)(uintptr_t)c->trimesh.mesh;
            break;
        case ColliderType_Hull:
            k = (u64)(uintptr_t)c->hull.hull;
            bytes = &c->hull.scale, length = 4;
            break;
        case ColliderType_Compound:
            k = (u64)(uintptr_t)c->compound.compound;
            bytes = &c->compound.scale, length = 4;
            break;
        default:
            break;
    }
    // The kind goes into the seed, so equal payload bytes under two kinds start from different
    // seeds.
    u64 type = (u64)(i64)(i32)c->type;
    u64 h = physics_hash_bytes(bytes, length, physics_hash_mix(type ^ s[0], k ^ s[1]), s);
    u32 e[4];
    __builtin_memcpy(e, exclusion, 16);
    u64 w0 = filter.category | (u64)filter.mask << 32;
    // The cast to u32 keeps a negative group out of the upper half, where its sign bits would
    // cover e[0].
    u64 w1 = (u32)filter.group | (u64)e[0] << 32;
    u64 w2 = e[1] | (u64)e[2] << 32;
    // The scale enters as its bit pattern, so the slightest change of scale changes this word.
    u64 w3 = e[3] | (u64) __builtin_bit_cast(u32, scale) << 32;
    h = physics_hash_mix(h ^ w1, w0 ^ s[1]);
    return physics_hash_mix(h ^ w3, w2 ^ s[2]);
}

aabb physics_mesh_bounds(const PhysicsMeshBlob* mesh) {
    aabb b;
    __builtin_memcpy(&b, (const u8*)mesh + 112, sizeof b);
    return b;
}

void compound_child_transform(const Collider* compound, u32 child, v3 position, quat rotation, f32 scale,
                              v3* out_position, quat* out_rotation, f32* out_scale) {
    const CompoundChild* ch = &compound->compound.compound->children[child];
    // The outer scale and the compound's own multiply, and the product applies to the child's
    // offset as well as its size: a child at x = 1 with scales 2 and 3 lands 6 away and gets scale
    // 6. The child index is not checked against child_count.
    f32 t = scale * compound->compound.scale;
    *out_position =
        physics_vec3_add(position, physics_quat_rotate_normalized(rotation, physics_vec3_scale(ch->pos, t)));
    *out_rotation = physics_quat_mul(rotation, ch->rot);
    *out_scale = t;
}

// Works in two passes. The first checks every child and finds the total mass and centre; only then
// is memory taken, so a refusal has nothing to release. The second needs that centre to shift each
// child's inertia to it.
CompoundShape* compound_build(const CompoundChild* children, u32 count, Allocator* allocator) {
    if (count == 0 || count > 255) {
        PHYSICS_LOG(OS_LOG_ERROR, "compound_build: % children (1 to %)", fmt_arg(count), fmt_arg(255u));
        return nullptr;
    }
    f32 total = 0.0f;
    v3 weighted = {0, 0, 0};
    for (u32 i = 0; i < count; i++) {
        const CompoundChild* ch = &children[i];
        ColliderType type = ch->collider.type;
        // This also refuses a compound as a child, so compounds never nest.
        if (type != ColliderType_Sphere && type != ColliderType_Capsule && type != ColliderType_Box &&
            type != ColliderType_Hull) {
            PHYSICS_LOG(OS_LOG_ERROR, "compound_build: child % is not a sphere, capsule, box or hull", fmt_arg(i));
            return nullptr;
        }
        f32 m = physics_shape_volume(&ch->collider) * ch->density;
        // Written as a negated test because a NaN mass would slip through m <= 0.
        if (!(m > 0.0f)) {
            PHYSICS_LOG(OS_LOG_ERROR, "compound_build: child % has no mass (density %)", fmt_arg(i),
                        fmt_arg(ch->density));
            return nullptr;
        }
        // The child's mass centre in the compound's frame. The given rotation may not have unit
        // length, so it is normalised before use.
        v3 ci = physics_vec3_add(
            ch->pos, physics_quat_rotate_unit(physics_quat_normalize(ch->rot), physics_shape_center(&ch->collider)));
        total += m;
        weighted = physics_vec3_add(weighted, physics_vec3_scale(ci, m));
    }
    // The total is above 0, as each child passed the mass test. Masses 1 and 3 at x = 0 and x = 4
    // put the centre at x = 3.
    v3 center = physics_vec3_scale(weighted, 1.0f / total);
    CompoundChild* stored =
        (CompoundChild*)allocator->alloc(allocator->user, (u64)count * sizeof(CompoundChild), 16, 1);
    CompoundShape* shape = (CompoundShape*)allocator->alloc(allocator->user, sizeof(CompoundShape), 16, 1);
    f32 tensor[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Inverted infinite bounds act as the empty box: the first union yields the first child's box.
    aabb bounds = {physics_vec3_splat(__builtin_inff()), physics_vec3_splat(-__builtin_inff())};
    f32 origin_radius = 0.0f, center_radius = 0.0f;
    for (u32 i = 0; i < count; i++) {
        const CompoundChild* ch = &children[i];
        quat q = physics_quat_normalize(ch->rot);
        stored[i] = *ch;
        stored[i].rot = q;
        // Mass and centre are worked out as in the first pass and must stay the same formulas, or
        // the tensor would no longer belong to the total and centre found there.
        f32 m = physics_shape_volume(&ch->collider) * ch->density;
        v3 ci = physics_vec3_add(ch->pos, physics_quat_rotate_unit(q, physics_shape_center(&ch->collider)));
        PrincipalInertia pi = physics_shape_unit_inertia(&ch->collider);
        f32 r[9];
        // Principal axes to child frame, then child frame to compound frame.
        physics_quat_to_matrix(physics_quat_mul(q, pi.rotation), r);
        // r holds columns; R diag(d) R^T summed entry by entry, plus the parallel-axis term.
        f32 d[3] = {pi.diagonal.x, pi.diagonal.y, pi.diagonal.z};
        v3 off = physics_vec3_sub(ci, center);
        f32 o[3] = {off.x, off.y, off.z}, off_sq = physics_vec3_len_sq(off);
        for (u32 row = 0; row < 3; row++)
            for (u32 col = 0; col < 3; col++) {
                f32 rot = r[row] * d[0] * r[col] + r[3 + row] * d[1] * r[3 + col] + r[6 + row] * d[2] * r[6 + col];
                // A child offset by (2, 0, 0) adds nothing to xx and 4 m to yy and zz: distance
                // along an axis doesn't count towards turning about it.
                f32 shift = (row == col ? off_sq : 0.0f) - o[row] * o[col];
                tensor[3 * row + col] += m * (rot + shift);
            }
        aabb box;
        physics_shape_aabb(&box, &ch->collider, ch->pos, q, 1.0f);
        bounds = physics_aabb_union(bounds, box);
        f32 rho = physics_shape_radius(&ch->collider, 1.0f);
        // rho is measured from the child's own origin, so both distances start at ch->pos and not
        // at the mass centre ci.
        origin_radius = physics_maxf(origin_radius, physics_vec3_len(ch->pos) + rho);
        center_radius = physics_maxf(center_radius, physics_vec3_dist(ch->pos, center) + rho);
    }
    // Dividing by the mass makes the tensor per unit mass, the form physics_shape_unit_inertia
    // returns after scaling.
    for (u32 i = 0; i < 9; i++) tensor[i] = tensor[i] / total;
    v3 moments;
    quat axes = m3_principal_axes(tensor, &moments);
    shape->bounds = bounds;
    shape->center = center;
    shape->mass = total;
    shape->inertia_rotation = axes;
    shape->inertia_diagonal = moments;
    shape->center_radius = center_radius;
    shape->origin_radius = origin_radius;
    shape->child_count = count;
    shape->children = stored;
    return shape;
}

// The rate must be above 0. At 60 steps a second and 4 steps at most, a step is 1/60 s and no
// frame adds more than 4/60 s.
void physics_fixed_step_init(PhysicsFixedStep* clock, f32 rate, i32 max_steps) {
    clock->step = 1.0f / rate;
    clock->max_steps = max_steps;
    clock->max_dt = (f32)max_steps * clock->step;
    for (u32 i = 0; i < 128; i++) clock->accumulators[i] = 0.0f;
}

// With a step of 1/60 s, a frame of 0.04 s on an empty accumulator runs 2 steps and keeps about
// 0.0067 s. Frame time beyond max_dt is dropped, so a long stall slows the simulation instead of
// piling up steps.
i32 physics_fixed_step_advance(PhysicsFixedStep* clock, f32 frame_seconds) {
    f32* acc = &clock->accumulators[tctx_current()->slot & 127];
    *acc += physics_minf(frame_seconds, clock->max_dt);
    i32 steps = 0;
    while (*acc >= clock->step && steps < clock->max_steps) {
        *acc -= clock->step;
        steps++;
    }
    // Keeps the blend factor from exceeding 1 if the loop stopped at max_steps with more than a
    // step left.
    if (*acc > clock->step) *acc = clock->step;
    return steps;
}

// Meant to be read after physics_fixed_step_advance on the same thread: 0.0067 s left of a 1/60 s
// step gives 0.4.
f32 physics_fixed_step_alpha(const PhysicsFixedStep* clock) {
    return clock->accumulators[tctx_current()->slot & 127] / clock->step;
}

}  // namespace QV_LEVEL_NS
