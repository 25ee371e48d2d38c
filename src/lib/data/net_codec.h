// net_codec.h: the replicated component types of the physics and transform systems (their records
// and reflected descriptors, whose net settings say what is replicated) and their replication
// codecs: encode to the replicated form, decode, interpolate two replicated values, form a delta and
// apply a scaled delta. Each type's codecs sit in its NetReplication record, in the slot order the
// netcode's replication records use.
// Callers: the netcode (through the records' slots), the physics and transform systems, tests.
// Threads: pure functions over caller memory; the records and descriptors are read-only.
// Never: allocates, keeps state, or reads the context word (it is there for the netcode's use).
#pragma once

#include "lib/base.h"

struct TypeDesc;

// Quantization bits of a replicated rotation (the second byte of a field's net settings).
#define QV_NET_ROTATION_BITS 15u
// Net settings: bit 0 marks a replicated field; bits 8..15 hold its quantization bits.
#define QV_NET_REPLICATED 1ull
#define QV_NET_QUANTIZED(bits) (QV_NET_REPLICATED | ((u64)(bits) << 8))

struct PhysicsVelocity {
    f32 linear[3];
    f32 angular[3];
};

struct RigidBody {
    PhysicsVelocity velocity;
};

struct RigidBodyNetSleep {
    u32 asleep;
};

struct WorldTransform {
    f32 position[3];
    f32 rotation[4];  // x, y, z, w
    f32 scale[3];
};

static_assert(sizeof(PhysicsVelocity) == 24 && sizeof(RigidBody) == 24 && sizeof(RigidBodyNetSleep) == 4,
              "physics component layouts");
static_assert(sizeof(WorldTransform) == 40 && __builtin_offsetof(WorldTransform, rotation) == 12 &&
                  __builtin_offsetof(WorldTransform, scale) == 28,
              "WorldTransform layout");

// A WorldTransform's replicated forms: encoded (what travels) and decoded (what is blended).
struct NetTransformEncoded {
    f32 position[3];
    u32 rotation_index;  // largest component, 0 to 3 for x, y, z, w
    u32 rotation_codes[3];
};

struct NetTransformDecoded {
    f32 position[3];
    f32 rotation[4];
};

static_assert(sizeof(NetTransformEncoded) == 28 && sizeof(NetTransformDecoded) == 28, "seven 32-bit lanes each");

typedef void NetEncodeFn(u64 ctx, const void* value, void* out);
typedef void NetDecodeFn(u64 ctx, const void* encoded, void* out);
typedef void NetInterpolateFn(u64 ctx, const void* a, const void* b, f32 t, void* out);
typedef void NetDeltaFn(u64 ctx, const void* value, const void* base, void* out);
typedef void NetApplyFn(u64 ctx, void* value, const void* delta, f32 scale);

// The codec part of a component type's replication record.
struct NetReplication {
    const char* name;
    u64 name_hash;  // FNV-1a 64 of the name, as in the type's TypeDesc
    u32 size;
    u32 align;
    u32 lanes;  // replicated 32-bit lanes
    NetEncodeFn* encode;
    NetDecodeFn* decode;
    NetInterpolateFn* interpolate;
    void* unused[3];  // slots these types leave empty
    NetDeltaFn* delta;
    NetApplyFn* apply;
};

extern const NetReplication net_replication_rigid_body_sleep;
extern const NetReplication net_replication_rigid_body;
extern const NetReplication net_replication_world_transform;

// The reflected descriptors (net settings included), for the type table.
const TypeDesc* net_type_rigid_body_sleep(void);
const TypeDesc* net_type_rigid_body(void);
const TypeDesc* net_type_world_transform(void);
const TypeDesc* net_type_physics_velocity(void);

// The WorldTransform codecs, also reachable through net_replication_world_transform.
void net_transform_encode(u64 ctx, const void* value, void* out);
void net_transform_decode(u64 ctx, const void* encoded, void* out);
void net_transform_interpolate(u64 ctx, const void* a, const void* b, f32 t, void* out);
void net_transform_delta(u64 ctx, const void* value, const void* base, void* out);
void net_transform_apply(u64 ctx, void* value, const void* delta, f32 scale);
// p × q, quaternions as x, y, z, w.
void net_quat_mul(const f32 p[4], const f32 q[4], f32 out[4]);
