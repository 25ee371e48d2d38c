#version 450
// anim_morph: the morph-target weights of each listed entity of a rig slot (one group per entity):
// per target the entries' bound curves weighted by the entries' weights over their sum, written
// at every LOD's weight index of the entity's morph map.
#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _AnimMorphParams {
    float morph_now;
    uint morph_current_base, morph_previous_base, morph_rig_words;
    uint morph_rig_slot, morph_first, morph_target_count, morph_pad0;
};
#include "qv_anim_inputs.glsl"
layout(set = 1, binding = 64, std430) writeonly buffer weights_buffer {
    float weights[];
};
#include "qv_anim.glsl"

void main() {
    uint k = anim_group_index();
    if (k >= meta[morph_rig_slot]) return;
    uint entry = list[morph_first + k], entity = entry & 0x7FFFFFFFu;
    uint map = entities[entity * ANIM_STATE_WORDS + 3u];
    if (map == ANIM_NONE) return;
    uint M = morph_target_count, lods = words[map];
    uint count = min(entities[entity * ANIM_STATE_WORDS], 4u);
    for (uint m = gl_LocalInvocationID.x; m < M; m += 64u) {
        float value = 0.0, W = 0.0;
        for (uint e = 0u; e < count; e++) {
            AnimEntry x = anim_entry(entity, e);
            float w = anim_entry_weight(x, morph_now);
            if (!(w > 0.0)) continue;
            W += w;
            uint table = words[x.binding + 2u];
            if (table == ANIM_NONE) continue;
            uint first = words[table + m], last = words[table + m + 1u];
            if (first == last) continue;
            uint clip = words[x.binding], J = words[clip + 3u];
            AnimClipPos at = anim_clip_pos(clip, anim_entry_time(x, clip, morph_now));
            for (uint c = first; c < last; c++) value += w * anim_track(clip, 3u * J + words[table + M + 1u + c], 3u, at).x;
        }
        float weight = W > 0.0 ? value / W : 0.0;
        for (uint l = 0u; l < lods; l++) {
            uint index = words[map + 1u + l * M + m];
            if (index == ANIM_NONE) continue;
            weights[morph_current_base + index] = weight;
            if ((entry >> 31u) != 0u) weights[morph_previous_base + index] = weight;
        }
    }
}
#endif
