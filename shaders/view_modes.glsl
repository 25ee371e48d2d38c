#version 450
// view_modes: the debug views' override draws of the scene's instances and their composite.
// QV_VIEW_OVERDRAW writes 1 per fragment into an R16F target that blends additively, so each texel
// counts the surfaces drawn over it. QV_VIEW_WIREFRAME writes a line colour (the pipeline draws
// edges). QV_VIEW_SURFACE writes, in the "normals" view, the world normal as n * 0.5 + 0.5, and in
// the "lod" view a colour per geometry range (each LOD of a model is its own range).
// QV_VIEW_COMPOSITE draws the view-mode target over the frame: overdraw as a heat ramp, the others
// as they are.
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_samplerless_texture_functions : require

#ifdef QV_VIEW_COMPOSITE
#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
layout(set = 0, binding = 0, scalar) uniform _ViewModeParams {
    uvec4 params;  // x: 1 overdraw, 0 wireframe, 2 normals and lod
};
layout(set = 2, binding = 32) uniform texture2D view_target;
layout(location = 0) out vec4 out_color;

void main() {
    ivec2 size = textureSize(view_target, 0);
    ivec2 p = clamp(ivec2(gl_FragCoord.xy), ivec2(0), size - 1);
    vec4 t = texelFetch(view_target, p, 0);
    if (params.x == 1u) {
        // 0 black, 1 blue, 2 green, 4 yellow, 8 and more red.
        float n = clamp(log2(max(t.r, 0.5)) + 1.0, 0.0, 4.0);
        vec3 ramp[5] = vec3[5](vec3(0.0), vec3(0.0, 0.2, 1.0), vec3(0.0, 0.9, 0.2), vec3(1.0, 0.9, 0.0), vec3(1.0, 0.1, 0.0));
        int i = int(floor(n));
        out_color = vec4(mix(ramp[i], ramp[min(i + 1, 4)], n - float(i)), 1.0);
    } else {
        out_color = vec4(t.rgb, 1.0);
    }
}
#endif

#else
#include "qv_standard.glsl"

#ifdef QV_VERTEX
layout(location = 0) out vec3 v_normal;
layout(location = 1) flat out uint v_range;
void main() {
    QvStandardVertex v = qv_standard_vertex();
    gl_Position = v.clip;
    v_normal = v.world_normal;
    v_range = draw_words[instance_slots[gl_InstanceIndex] * 16u];
}
#endif

#ifdef QV_FRAGMENT
layout(location = 0) in vec3 v_normal;
layout(location = 1) flat in uint v_range;
layout(location = 0) out vec4 out_color;
void main() {
#if defined(QV_VIEW_OVERDRAW)
    out_color = vec4(1.0, 0.0, 0.0, 0.0);
#elif defined(QV_VIEW_WIREFRAME)
    out_color = vec4(0.9, 0.95, 1.0, 1.0);
#else
    if (scene[QV_VIEW].view_mode == 3u) {
        uint h = v_range * 2654435761u;
        out_color = vec4(vec3((h >> 8) & 255u, (h >> 16) & 255u, h >> 24) / 255.0, 1.0);
    } else {
        out_color = vec4(normalize(v_normal) * 0.5 + 0.5, 1.0);
    }
#endif
}
#endif
#endif
