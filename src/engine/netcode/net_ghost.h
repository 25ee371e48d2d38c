// net_ghost.h: ghost types and their coding. A game declares what the netcode replicates as plain
// records (NET_GHOST, NET_INPUT, NET_RPC) collected in a NetcodeRegistry; server, clients, the load
// generator and clips turn the registry into NetGhostType records with net_ghost_types_register, so
// both ends derive the same value layout, field sets and saved-copy layout. net_ghost_encode and
// net_ghost_decode code one ghost's state words against the baselines the receiver holds; the
// schema hash condenses a registry into the number peers compare, and close codes name why a
// server ends a session.
// Callers: the netcode's server, client, far field, load generator and clips; games declare types.
// Threads: registration runs once on the creating thread (component registration takes the
// world's lock); registered types are read-only and shared by every lane. The coder keeps no state
// (symbol counters are per lane), so any lane may code any ghost.
// Errors: a bad declaration is a programming error and asserts ("assert triggered: netcode: ...");
// a decode past the end of its data returns 0 and writes zeros, never traps.
// Never: allocates while coding, or reads state words past value_count.
#pragma once

#include "lib/base.h"
#include "lib/bit_stream.h"

struct Allocator;
struct EcsIter;
struct EcsWorld;
struct NetCodeClass;

#define NET_MAX_GHOST_TYPES 256u
#define NET_MAX_COMPONENTS 15u
#define NET_MAX_LOCALS 8u
#define NET_MAX_FIELDS_PER_COMPONENT 32u
#define NET_MAX_MASK_WORDS 15u  // at most 480 fields per ghost type
#define NET_FIELD_SETS 6u
#define NET_NO_COMPONENT 255u  // value_component of the presence word

// Field sets (rows of field_masks, the filter index of the coder).
enum NetFieldSet {
    NET_FIELDS_OTHER_INTERPOLATED = 0,
    NET_FIELDS_OWNER_INTERPOLATED = 1,
    NET_FIELDS_OTHER_PREDICTED = 2,
    NET_FIELDS_OWNER_PREDICTED = 3,
    NET_FIELDS_FAR = 4,
    NET_FIELDS_SMOOTHED = 5,
};

enum NetPrediction {
    NET_PREDICT_NONE = 0,   // every client interpolates
    NET_PREDICT_ALL = 1,    // every client predicts
    NET_PREDICT_OWNER = 2,  // the owner predicts, the others interpolate
};

enum NetCloseCode {
    NET_CLOSE_MALFORMED = 1,
    NET_CLOSE_TYPES_DIFFER = 2,
    NET_CLOSE_LOGIN = 3,
};

struct NetComponentDesc;

typedef void NetPackFn(void* user, const void* component, u32* words, const NetComponentDesc* desc);
typedef void NetUnpackFn(void* user, const u32* words, void* component);
// t is clamped to at most 1; gap is the time between the two states in seconds.
typedef void NetInterpolateFn(void* user, const void* from, const void* to, f32 t, f32 gap, void* out);
typedef void NetDifferenceFn(const void* a, const void* b, void* out);
typedef void NetCorrectFn(void* value, const void* error, f32 t);

// The replication description of one component (also of inputs and RPCs, which set their flags).
// Every member starts zeroed, so declarations name only the members they set.
struct NetComponentDesc {
    const char* name = {};  // the ECS component's name
    u64 type_hash = {};     // identity of the component's type (schema hash)
    u32 size = {};
    u32 align = {};
    u32 word_count = {};        // 32-bit values the component packs into
    u32 field_count = {};       // 1..32; a field is consecutive words that change together
    const u8* word_field = {};  // field of each word, below field_count
    const u8* word_class = {};  // value class of each word: 0 coded, any other raw
    u32 owner_fields = {};      // bit k: field k goes only to the owner
    u32 smoothed_fields = {};   // fields whose corrections the client blends out
    u32 view = {};              // 0 all receivers, 1 interpolating ones, 2 predicting ones
    u32 audience = {};          // 0 all receivers, 1 the owner, 2 everyone but the owner
    NetPackFn* pack = {};
    NetUnpackFn* unpack = {};
    NetInterpolateFn* interpolate = {};
    u32 is_input = {};  // set by NET_INPUT
    u32 is_rpc = {};    // set by NET_RPC
    NetDifferenceFn* difference = {};
    NetCorrectFn* correct = {};
    u64 layout_hash = {};  // identity of the replicated layout (schema hash)
    // Inputs only: per word 1 when it is sent relative to the previous input; null: all absolute.
    const u8* word_relative = {};
    // RPCs only: a non-zero result of check refuses a received call (it is dropped and counted);
    // rate: calls per second one connection may make, 0 for no limit.
    u32 (*check)(const void* value) = {};
    u32 rate = {};
    // Inputs only: validate looks at an input as it is applied (non-zero: the input is reported, one
    // event counted for the ghost's owner); body is the input's ECS system, which calls
    // net_input_apply with this record (null: no system, the game applies its inputs itself).
    u32 (*validate)(const void* value) = {};
    void (*body)(EcsIter* run) = {};
};

struct NetGhostPlace {
    u32 set = {};  // non-zero when the type has one
    u32 component = {};
    u32 offset = {};  // bytes into the component
};

struct NetGhostLocal {
    const char* name = {};
    u32 size = {};
    u32 align = {};
};

struct NetGhostDesc {
    const char* name = {};
    const NetComponentDesc* components[NET_MAX_COMPONENTS] = {};
    u32 component_count = {};            // 1..15
    u32 optional_components = {};        // bit j: the entity may lack component j (states start with a presence word)
    u32 prediction = {};                 // NetPrediction
    f32 priority = {};                   // <= 0 means 1
    NetGhostPlace position = {};         // three f32
    u32 send_interval = {};              // ticks; 0 and 1 mean every tick
    const NetComponentDesc* input = {};  // a NET_INPUT, or null
    NetGhostLocal locals[NET_MAX_LOCALS] = {};
    u32 local_count = {};
    u32 far_components = {};      // bit j: component j also travels in the far field
    NetGhostPlace rotation = {};  // four f32
    u32 lag_compensation = {};
};

struct NetcodeRegistry {
    const NetGhostDesc* const* ghost_types;
    u32 ghost_type_count;  // 1..256
    const NetComponentDesc* const* rpc_types;
    u32 rpc_type_count;
};

// Declarations: NET_GHOST(var, .name = ..., ...) and likewise NET_INPUT and NET_RPC, which set
// their record's flag.
constexpr NetComponentDesc net_input_desc(NetComponentDesc d) {
    d.is_input = 1;
    return d;
}
constexpr NetComponentDesc net_rpc_desc(NetComponentDesc d) {
    d.is_rpc = 1;
    return d;
}
#define NET_GHOST(var, ...) const NetGhostDesc var = {__VA_ARGS__}
#define NET_INPUT(var, ...) const NetComponentDesc var = net_input_desc(NetComponentDesc{__VA_ARGS__})
#define NET_RPC(var, ...) const NetComponentDesc var = net_rpc_desc(NetComponentDesc{__VA_ARGS__})

#define NET_FLAT_RUNS 32u

// A run of the flat decode's plan: consecutive state words of one field, all coded or all raw.
struct NetFlatRun {
    u16 first;
    u16 count;
    u8 field;  // below 32
    u8 raw;
    u16 pad;
};

// A registered ghost type. Values are the 32-bit words of a state: the presence word (when
// first_value is 1), then every component's words in order.
struct NetGhostType {
    NetGhostDesc desc;
    u32 value_count;
    u32 first_value;  // 1 when states start with a presence word
    u32 comp_first_value[NET_MAX_COMPONENTS];
    u32 comp_first_field[NET_MAX_COMPONENTS];
    u32 all_components;  // (1 << component_count) - 1
    u32 field_count;
    u32 mask_words;                                       // (field_count + 31) / 32
    u16* value_field;                                     // per value (presence word: 0)
    u8* value_class;                                      // per value (presence word: 0)
    u8* value_component;                                  // per value (presence word: 255)
    u32 field_masks[NET_FIELD_SETS][NET_MAX_MASK_WORDS];  // bit k of word w is field 32w + k
    f32 priority;
    u64 component_ids[NET_MAX_COMPONENTS];  // 0 without a world
    u64 input_id;
    u32 state_bytes;  // one saved copy: a 16-byte head, components, local states, 16-aligned
    u32 state_offsets[NET_MAX_COMPONENTS + NET_MAX_LOCALS];
    u64 local_ids[NET_MAX_LOCALS];
    NetCodeClass** value_codes;  // two halves of value_count + mask_words + 1 (null: all v1)
    // Bit h: every code of half h reads as v1 and counts nothing, set where the codes are bound
    // (null value_codes need no bit). Such a half of a type with a flat plan takes the flat decode.
    u32 v1_halves;
    // The flat decode's plan: a type without a presence word and with one mask word as at most
    // NET_FLAT_RUNS runs of words (0 runs: the general loop decodes it).
    u32 flat_run_count;
    NetFlatRun flat_runs[NET_FLAT_RUNS];
    // A flat plan of at most 8 words, for reads laid out for its word count: bit j set when word j
    // is raw, and the fields of each set of words (bit j of the index is word j), which turn the
    // words that differ between two states into the fields that changed.
    u32 flat_raw_words;
    u32 flat_word_fields[256];
    NetCodeClass** input_codes;  // one per input word (null: all v1)
};

// What the receiver already holds of a ghost, newest first, and the extrapolation weights in
// sixteenths: weight0 = 16 (t0 - t1) / (t1 - t2), weight1 = 16 (t_new - t0) / (t0 - t1).
struct NetBaselineWeights {
    const u32* state0;  // null: code against zeros
    const u32* state1;  // only with state0
    const u32* state2;  // only with state1
    u32 use_weights;    // extrapolate changed words (only with all three states)
    i32 weight0;
    i32 weight1;
};

// ---- Registration ----

// Fills types[0..count) from the declarations; allocates the three per-value arrays of each type
// from alloc; registers or finds every component, input and local state in world (ids 0 without
// one). Asserts on a bad declaration.
void net_ghost_types_register(NetGhostType* types, const NetGhostDesc* const* descs, u32 count, EcsWorld* world,
                              Allocator* alloc);
void net_ghost_types_free(NetGhostType* types, u32 count, Allocator* alloc);
// Field set 0..3 of a receiver: bit 0 the owner, bit 1 predicts the ghost.
static inline u32 net_ghost_audience(const NetGhostType* type, u32 is_owner) {
    u32 owner = is_owner != 0;
    u32 predicts = type->desc.prediction == NET_PREDICT_ALL || (type->desc.prediction == NET_PREDICT_OWNER && owner);
    return owner | predicts << 1;
}

// ---- Coding of one ghost's state ----

// Writes words (value_count) against the baselines with field set `filter`; scratch is u32[30].
// Running out of room shows in the writer's overflow flag.
void net_ghost_encode(const NetGhostType* type, u32 filter, const u32* words, const NetBaselineWeights* baselines,
                      BitWriter* writer, u32* scratch);
// Reads one ghost into out_words (value_count); change (u32[30]) receives the change mask in its
// first mask_words. 1 unless the reader ran past its end (then the words mean nothing).
u32 net_ghost_decode(const NetGhostType* type, u32 filter, const NetBaselineWeights* baselines, BitReader* reader,
                     u32* out_words, u32* change);
// The same decode of a record at bit `start` of data (size bytes) for a type with a flat plan and
// v1 codes in the baselines' half, when the most bits it can read lie 8 bytes before the end: 1
// with the words, the masks and the bit after the record in *end; 0 (nothing read) otherwise,
// where net_ghost_decode serves.
u32 net_ghost_decode_flat(const NetGhostType* type, u32 filter, const NetBaselineWeights* baselines, const u8* data,
                          u32 size, u32 start, u32* out_words, u32* change, u32* end);
// The change mask predicted from the two newest baselines (the fields that changed last time).
void net_ghost_change_mask(const NetGhostType* type, u32 filter, const NetBaselineWeights* baselines, u32 presence,
                           u32* out);

// ---- Schema hash and close reasons ----

// FNV-1a 64 over the registry's type names, layouts and RPC identities (RPCs in type_hash order).
u64 netcode_schema_hash(const NetcodeRegistry* registry);
// The text a client is shown for a close code; "" for codes without one.
const char* net_close_reason_text(u32 code);
