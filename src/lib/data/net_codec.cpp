// net_codec.cpp: the replication codecs and reflected descriptors of RigidBodyNetSleep, RigidBody
// and WorldTransform.
#include "lib/data/net_codec.h"

#include <math.h>
#include <stddef.h>
#include <string.h>

#include "lib/bit_stream.h"
#include "lib/type_desc.h"

// ---- Plain copies ----

static void copy_u32(u64, const void* value, void* out) {
    // Serves as both encode and decode for the sleep flag, which travels as one 4-byte value.
    memcpy(out, value, 4);
}

static void copy_six(u64, const void* value, void* out) {
    // Six 4-byte floats, the linear and angular velocity, read from the start of the RigidBody;
    // they must stay its first 24 bytes for this copy to carry them.
    memcpy(out, value, 24);
}

static void keep_first_u32(u64, const void* a, const void*, f32, void* out) {
    // The result is a, whatever b and the fraction are, so a flag steps between samples and is
    // never blended.
    memcpy(out, a, 4);
}

static void keep_first_six(u64, const void* a, const void*, f32, void* out) {
    // Velocities are held at a as well, even at a fraction of 1, where net_transform_interpolate
    // would give b.
    memcpy(out, a, 24);
}

// Sleep flags and velocities are sent whole: their delta and apply do nothing.
static void no_delta(u64, const void*, const void*, void*) {}
// Neither function writes through its pointers: the output of no_delta keeps whatever bytes it
// held before.
static void no_apply(u64, void*, const void*, f32) {}

// ---- Quaternions ----

void net_quat_mul(const f32 p[4], const f32 q[4], f32 out[4]) {
    // The Hamilton product p * q, with w stored last: as a rotation it turns by q first, then by
    // p. The results wait in locals so that out may be the same array as p or q.
    f32 x = p[3] * q[0] + p[0] * q[3] + p[1] * q[2] - p[2] * q[1];
    f32 y = p[3] * q[1] - p[0] * q[2] + p[1] * q[3] + p[2] * q[0];
    f32 z = p[3] * q[2] + p[0] * q[1] - p[1] * q[0] + p[2] * q[3];
    f32 w = p[3] * q[3] - p[0] * q[0] - p[1] * q[1] - p[2] * q[2];
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
}

// Scales q to unit length; a quaternion of length 0 stays all zeros.
static void quat_normalize(f32 q[4]) {
    f32 len = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Dividing by a zero length would fill q with NaN.
    if (len == 0.0f) return;
    for (u32 i = 0; i < 4; ++i) q[i] /= len;
}

// Linear blend from a toward b (b's sign flipped when the two point apart), normalized.
static void quat_blend(const f32 a[4], const f32 b[4], f32 s, f32 out[4]) {
    // q and -q are the same rotation, so a negative dot means the straight blend would take the
    // long way round. With unit a and b = -a the dot is -1, b is flipped and the result is a.
    // After the flip, unit inputs blended with s in 0..1 keep a length of at least about 0.707, so
    // normalizing has something to work with.
    f32 dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    f32 sign = dot < 0.0f ? -1.0f : 1.0f;
    for (u32 i = 0; i < 4; ++i) out[i] = a[i] + (sign * b[i] - a[i]) * s;
    quat_normalize(out);
}

// ---- WorldTransform ----

void net_transform_encode(u64, const void* value, void* out) {
    // The position is copied bit for bit and the rotation is quantized; the scale is not written,
    // so a receiver cannot get it from this form.
    const WorldTransform* v = (const WorldTransform*)value;
    NetTransformEncoded* e = (NetTransformEncoded*)out;
    memcpy(e->position, v->position, 12);
    f32 q[4] = {v->rotation[0], v->rotation[1], v->rotation[2], v->rotation[3]};
    // A zeroed transform has no valid rotation and is sent as the identity (0, 0, 0, 1).
    if (q[0] == 0.0f && q[1] == 0.0f && q[2] == 0.0f && q[3] == 0.0f) q[3] = 1.0f;
    // The smallest-three form leaves out one component, which is rebuilt from the other three on
    // the assumption that the squares sum to 1. q is a copy, so the source value keeps its own
    // length.
    quat_normalize(q);
    QuatSmallest3 packed = quat_encode_smallest3(q, QV_NET_ROTATION_BITS);
    e->rotation_index = packed.index;
    memcpy(e->rotation_codes, packed.codes, 12);
}

// Both net_transform_decode and net_transform_interpolate unpack through here, so the masking
// applies to each. The mask's shift needs QV_NET_ROTATION_BITS below 32.
static void decode_rotation(const NetTransformEncoded* e, f32 out[4]) {
    QuatSmallest3 packed;
    // The lanes come from the wire: only the bits the encoder fills count, so a peer's stray high
    // bits can neither overflow the decoder's squares nor stretch the rotation.
    packed.index = e->rotation_index & 3;
    for (u32 i = 0; i < 3; ++i) packed.codes[i] = e->rotation_codes[i] & ((1u << QV_NET_ROTATION_BITS) - 1);
    quat_decode_smallest3(&packed, QV_NET_ROTATION_BITS, out);
}

void net_transform_decode(u64, const void* encoded, void* out) {
    const NetTransformEncoded* e = (const NetTransformEncoded*)encoded;
    NetTransformDecoded* d = (NetTransformDecoded*)out;
    memcpy(d->position, e->position, 12);
    decode_rotation(e, d->rotation);
}

// Both inputs are encoded samples but out is the decoded form. Rotations are unpacked before
// blending because codes with different indices describe different components and cannot be mixed.
void net_transform_interpolate(u64, const void* a, const void* b, f32 t, void* out) {
    const NetTransformEncoded* ea = (const NetTransformEncoded*)a;
    const NetTransformEncoded* eb = (const NetTransformEncoded*)b;
    NetTransformDecoded* d = (NetTransformDecoded*)out;
    // A t above 1 is held at b. Written this way round, the test also turns a NaN into 1.
    f32 s = t < 1.0f ? t : 1.0f;
    for (u32 i = 0; i < 3; ++i) {
        f32 pa = ea->position[i], pb = eb->position[i];
        // Returning pb directly gives it exactly, without the rounding of the sum. With pa 2 and
        // pb 6, s = 0.25 gives 3 and s = -0.5 gives 0.
        d->position[i] = (s == 1.0f || pa == pb) ? pb : pa + (pb - pa) * s;  // s below 0 extrapolates
    }
    f32 qa[4], qb[4];
    decode_rotation(ea, qa);
    decode_rotation(eb, qb);
    // Unlike the position, the rotation does not extrapolate: it stays at qa for any s of 0 or
    // below.
    if (s <= 0.0f)
        memcpy(d->rotation, qa, 16);
    else if (s >= 1.0f)
        memcpy(d->rotation, qb, 16);
    else
        quat_blend(qa, qb, s, d->rotation);
}

// Value, base and result are all in the decoded form, not the encoded one that interpolation
// reads.
void net_transform_delta(u64, const void* value, const void* base, void* out) {
    const NetTransformDecoded* v = (const NetTransformDecoded*)value;
    const NetTransformDecoded* b = (const NetTransformDecoded*)base;
    NetTransformDecoded* d = (NetTransformDecoded*)out;
    for (u32 i = 0; i < 3; ++i) d->position[i] = v->position[i] - b->position[i];
    // For a unit quaternion the conjugate is the inverse, so the product is the turn that leads
    // from base to value. With 30 and 90 degrees about one axis it is 60 degrees.
    f32 conj[4] = {-b->rotation[0], -b->rotation[1], -b->rotation[2], b->rotation[3]};
    net_quat_mul(v->rotation, conj, d->rotation);
}

// Changes value in place; applying a delta to its own base with scale 1 gives the original value
// again, up to rounding. The position follows any scale, but the rotation's share is limited to
// 0..1: at scale 2 the position moves twice the delta while the rotation turns by it once.
void net_transform_apply(u64, void* value, const void* delta, f32 scale) {
    NetTransformDecoded* v = (NetTransformDecoded*)value;
    const NetTransformDecoded* d = (const NetTransformDecoded*)delta;
    for (u32 i = 0; i < 3; ++i) v->position[i] += scale * d->position[i];
    f32 r[4] = {0, 0, 0, 1};
    if (scale >= 1.0f) {
        memcpy(r, d->rotation, 16);
    } else if (scale > 0.0f) {
        static const f32 identity[4] = {0, 0, 0, 1};
        // The sign keeps the blend from the identity on the short way round. A 90 degree delta
        // about z, (0, 0, 0.707, 0.707), at scale 0.5 becomes (0, 0, 0.354, 0.854), normalized (0,
        // 0, 0.383, 0.924), which is 45 degrees.
        f32 sign = d->rotation[3] < 0.0f ? -1.0f : 1.0f;
        for (u32 i = 0; i < 4; ++i) r[i] = identity[i] + (sign * d->rotation[i] - identity[i]) * scale;
        quat_normalize(r);
    }
    f32 out[4];
    // The delta goes on the left, matching the order in which net_transform_delta formed it;
    // swapping the operands would turn about the wrong axes.
    net_quat_mul(r, v->rotation, out);
    memcpy(v->rotation, out, 16);
}

// ---- Records and descriptors ----

const NetReplication net_replication_rigid_body_sleep = {"RigidBodyNetSleep",
                                                         type_name_hash64("RigidBodyNetSleep"),
                                                         sizeof(RigidBodyNetSleep),
                                                         alignof(RigidBodyNetSleep),
                                                         1,
                                                         copy_u32,
                                                         copy_u32,
                                                         keep_first_u32,
                                                         {},
                                                         no_delta,
                                                         no_apply};

// The 6 agrees with the six values copy_six moves, so the two change together.
const NetReplication net_replication_rigid_body = {"RigidBody",
                                                   type_name_hash64("RigidBody"),
                                                   sizeof(RigidBody),
                                                   alignof(RigidBody),
                                                   6,
                                                   copy_six,
                                                   copy_six,
                                                   keep_first_six,
                                                   {},
                                                   no_delta,
                                                   no_apply};

// The 7 agrees with the encoded form: three position values, the rotation index and three codes.
const NetReplication net_replication_world_transform = {"WorldTransform",
                                                        type_name_hash64("WorldTransform"),
                                                        sizeof(WorldTransform),
                                                        alignof(WorldTransform),
                                                        7,
                                                        net_transform_encode,
                                                        net_transform_decode,
                                                        net_transform_interpolate,
                                                        {},
                                                        net_transform_delta,
                                                        net_transform_apply};

// element is given only for a struct field, where it names the nested type's descriptor.
static FieldDesc field(const char* name, u32 type, u32 offset, u32 size, u64 net, const TypeDesc* element = nullptr) {
    FieldDesc f = field_desc(name, type, offset, size, element);
    f.net = net;
    return f;
}

static const FieldDesc velocity_fields[] = {
    field("linear", FIELD_TYPE_VEC3, offsetof(PhysicsVelocity, linear), 12, QV_NET_REPLICATED),
    field("angular", FIELD_TYPE_VEC3, offsetof(PhysicsVelocity, angular), 12, QV_NET_REPLICATED)};
static const TypeDesc velocity_type = {"PhysicsVelocity",
                                       sizeof(PhysicsVelocity),
                                       alignof(PhysicsVelocity),
                                       2,
                                       1,
                                       velocity_fields,
                                       type_name_hash64("PhysicsVelocity"),
                                       nullptr};

// velocity_type has to be defined above this array, which stores its address.
static const FieldDesc rigid_body_fields[] = {field("velocity", FIELD_TYPE_STRUCT, offsetof(RigidBody, velocity),
                                                    sizeof(PhysicsVelocity), QV_NET_REPLICATED, &velocity_type)};
// The name is the same text as in net_replication_rigid_body, which keeps the two hashes equal;
// rename both together.
static const TypeDesc rigid_body_type = {
    "RigidBody", sizeof(RigidBody), alignof(RigidBody), 1, 1, rigid_body_fields, type_name_hash64("RigidBody"),
    nullptr};

static const FieldDesc sleep_fields[] = {
    field("asleep", FIELD_TYPE_B32, offsetof(RigidBodyNetSleep, asleep), 4, QV_NET_REPLICATED)};
static const TypeDesc sleep_type = {"RigidBodyNetSleep",
                                    sizeof(RigidBodyNetSleep),
                                    alignof(RigidBodyNetSleep),
                                    1,
                                    1,
                                    sleep_fields,
                                    type_name_hash64("RigidBodyNetSleep"),
                                    nullptr};

// The rotation's bit count is the constant the encoder uses, so description and codec stay in
// step. scale carries 0 because net_transform_encode leaves it out.
static const FieldDesc transform_fields[] = {
    field("position", FIELD_TYPE_VEC3, offsetof(WorldTransform, position), 12, QV_NET_REPLICATED),
    field("rotation", FIELD_TYPE_VEC4, offsetof(WorldTransform, rotation), 16, QV_NET_QUANTIZED(QV_NET_ROTATION_BITS)),
    field("scale", FIELD_TYPE_VEC3, offsetof(WorldTransform, scale), 12, 0)};
static const TypeDesc transform_type = {"WorldTransform",
                                        sizeof(WorldTransform),
                                        alignof(WorldTransform),
                                        3,
                                        1,
                                        transform_fields,
                                        type_name_hash64("WorldTransform"),
                                        nullptr};

// These getters return addresses of static objects, which the caller must not free.
const TypeDesc* net_type_rigid_body_sleep(void) {
    return &sleep_type;
}
const TypeDesc* net_type_rigid_body(void) {
    return &rigid_body_type;
}
const TypeDesc* net_type_world_transform(void) {
    return &transform_type;
}
const TypeDesc* net_type_physics_velocity(void) {
    return &velocity_type;
}
