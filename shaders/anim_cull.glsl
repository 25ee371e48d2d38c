#version 450
// anim_cull: per entity slot, whether a view or a shadow cascade sees its world box, its update
// interval by projected size (or the shadow interval), and its place in the frame's lists: the
// evaluation range of its rig slot (bit 31 set when it was not visible last frame) or the hold
// list when it skips this frame after a visible one.
#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _AnimCullParams {
    vec4 cull_views[12];     // two frustums of six planes
    vec4 cull_cascades[24];  // four frustums of six planes
    vec3 cull_camera;
    float cull_tangent_extent;
    vec3 cull_size_thresholds;
    uint cull_pad0;
    uvec4 cull_intervals;
    uint cull_high_water, cull_stamp, cull_hold, cull_view_count;
    uint cull_cascade_count, cull_rate_given, cull_shadow_interval, cull_max_rigs;
    uint cull_max_entities;
    float cull_margin_rel, cull_margin_abs;
    uint cull_pad1;
};
layout(set = 1, binding = 32, std430) readonly buffer cull_buffer {
    uint cull[];
};
layout(set = 1, binding = 33, std430) readonly buffer rig_table_buffer {
    uint rig_table[];
};
layout(set = 1, binding = 64, std430) buffer history_buffer {
    uint history[];
};
layout(set = 1, binding = 65, std430) buffer counters_buffer {
    uint counters[];
};
layout(set = 1, binding = 66, std430) writeonly buffer list_buffer {
    uint list[];
};

bool outside(vec4 plane, vec3 lo, vec3 hi) {
    vec3 p = vec3(plane.x > 0.0 ? hi.x : lo.x, plane.y > 0.0 ? hi.y : lo.y, plane.z > 0.0 ? hi.z : lo.z);
    return dot(plane.xyz, p) < -plane.w;
}

bool inside_views(uint first, uint count, vec3 lo, vec3 hi, bool cascades) {
    for (uint f = first; f < count; f++) {
        bool in_frustum = true;
        for (uint p = 0u; p < 6u && in_frustum; p++)
            if (outside(cascades ? cull_cascades[6u * f + p] : cull_views[6u * f + p], lo, hi)) in_frustum = false;
        if (in_frustum) return true;
    }
    return false;
}

void main() {
    uint slot = gl_GlobalInvocationID.x;
    if (slot >= cull_high_water) return;
    uint rig_slot = cull[slot * 8u + 6u], flags = cull[slot * 8u + 7u];
    if (rig_slot == 0xFFFFFFFFu || (flags & 1u) == 0u) return;
    vec3 mn = uintBitsToFloat(uvec3(cull[slot * 8u], cull[slot * 8u + 1u], cull[slot * 8u + 2u]));
    vec3 mx = uintBitsToFloat(uvec3(cull[slot * 8u + 3u], cull[slot * 8u + 4u], cull[slot * 8u + 5u]));
    vec3 c = (mn + mx) * 0.5, d = mx - mn;
    float r = length(d) * 0.5;
    vec3 half_size = d * (1.0 + cull_margin_rel) * 0.5 + vec3(cull_margin_abs);
    vec3 lo = c - half_size, hi = c + half_size;
    bool by_view = inside_views(0u, min(cull_view_count, 2u), lo, hi, false);
    bool by_shadow = !by_view && cull_cascade_count > 0u && inside_views(0u, min(cull_cascade_count, 4u), lo, hi, true);
    if (!by_view && !by_shadow) return;
    uint k = 1u;
    if (cull_rate_given != 0u) {
        if (by_view) {
            float s = r / (max(length(c - cull_camera), 0.0001) * cull_tangent_extent);
            k = s > cull_size_thresholds.x   ? cull_intervals.x
                : s > cull_size_thresholds.y ? cull_intervals.y
                : s > cull_size_thresholds.z ? cull_intervals.z
                                             : cull_intervals.w;
        } else {
            k = cull_shadow_interval;
        }
        k = max(k, 1u);
    }
    bool skip = (cull_stamp + slot) % k != 0u;
    bool seen_last = history[slot] == cull_stamp - 1u;
    history[slot] = cull_stamp;
    if (skip && seen_last) {
        if (cull_hold != 0u) list[cull_max_entities + atomicAdd(counters[cull_max_rigs], 1u)] = slot;
        return;
    }
    uint p = atomicAdd(counters[rig_slot], 1u);
    list[rig_table[4u * rig_slot] + p] = slot | (seen_last ? 0u : 0x80000000u);
}
#endif
