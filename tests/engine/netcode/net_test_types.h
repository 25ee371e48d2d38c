// Fixed ghost declarations shared by the netcode tests and the fuzz entry: a moving transform
// (position field of 3 words, rotation field of 4), a raw flag, a two-word input, and the two-type
// registry built from them.
#pragma once

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_ghost.h"

namespace net_test {

inline const u8 k_transform_fields[7] = {0, 0, 0, 1, 1, 1, 1};
inline const u8 k_transform_classes[7] = {0, 0, 0, 0, 0, 0, 0};
inline const u8 k_flag_fields[1] = {0};
inline const u8 k_flag_classes[1] = {1};
inline const u8 k_input_fields[2] = {0, 1};
inline const u8 k_input_classes[2] = {0, 0};

inline const NetComponentDesc k_transform = {.name = "NetTestTransform",
                                             .type_hash = 0x1111,
                                             .size = 40,
                                             .align = 4,
                                             .word_count = 7,
                                             .field_count = 2,
                                             .word_field = k_transform_fields,
                                             .word_class = k_transform_classes,
                                             .smoothed_fields = 1,
                                             .layout_hash = 0x2222};
inline const NetComponentDesc k_flag = {.name = "NetTestFlag",
                                        .type_hash = 0x3333,
                                        .size = 4,
                                        .align = 4,
                                        .word_count = 1,
                                        .field_count = 1,
                                        .word_field = k_flag_fields,
                                        .word_class = k_flag_classes,
                                        .audience = 1,
                                        .layout_hash = 0x4444};
inline NET_INPUT(k_input, .name = "NetTestInput", .type_hash = 0x5555, .size = 8, .align = 4, .word_count = 2,
                 .field_count = 2, .word_field = k_input_fields, .word_class = k_input_classes, .layout_hash = 0x6666);

inline NET_GHOST(k_mover, .name = "Mover", .components = {&k_transform}, .component_count = 1);
inline NET_GHOST(k_player, .name = "Player", .components = {&k_transform, &k_flag}, .component_count = 2,
                 .optional_components = 2, .prediction = NET_PREDICT_OWNER, .input = &k_input, .far_components = 1);

inline const NetGhostDesc* const k_types[2] = {&k_mover, &k_player};
inline const NetcodeRegistry k_registry = {k_types, 2, nullptr, 0};

// Registered types of k_registry, with v1 codes or with the codes given.
struct Types {
    NetGhostType types[2];
    Allocator* alloc;
    explicit Types(Allocator* a, const NetCodes* codes = nullptr) : alloc(a) {
        net_ghost_types_register(types, k_types, 2, nullptr, a);
        if (codes) net_codes_bind_types(codes, types, 2);
    }
    ~Types() { net_ghost_types_free(types, 2, alloc); }
};

// Baselines of the fuzz entry and its seeds: depth 0 to 3 states (three with weights).
inline NetBaselineWeights fuzz_baselines(u32 depth) {
    static const u32 s0[9] = {3, 10, 20, 30, 1, 2, 3, 4, 7}, s1[9] = {3, 9, 18, 27, 1, 2, 3, 4, 7},
                     s2[9] = {1, 8, 16, 24, 1, 2, 3, 4, 0};
    return {depth > 0 ? s0 : nullptr, depth > 1 ? s1 : nullptr, depth > 2 ? s2 : nullptr, depth > 2, 16, 16};
}

}  // namespace net_test
