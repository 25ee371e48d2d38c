#version 450
// splat_composite: the splat layer over the frame in the transparent pass, one triangle over the
// screen. The layer holds the splats' premultiplied colour and their coverage; the fragment writes
// (colour, 1 - coverage), which the blend adds over the frame's colour scaled by that
// transmittance. Pixels the splats leave uncovered are discarded, so the attachments written
// without blending keep what the scene put there.
//
// SPLAT_COMPOSITE_MODE 1 (the gbuffer path) also writes the screen velocity of the nearest
// surface under the splats: the depth word of _SplatDepthT where a splat was opaque enough, else
// the scene depth the layer kept, taken back to scene space through the inverse model-view-
// projection (the jitter removed) and forward through the previous one, as the surfaces' own
// velocity is measured. Mode 2 (temporal upscaling) also writes that depth and the opaque colour.
#ifndef SPLAT_COMPOSITE_MODE
#define SPLAT_COMPOSITE_MODE 0
#endif
#extension GL_EXT_samplerless_texture_functions : require
#define QV_FULLSCREEN_NDC
#include "qv_fullscreen.glsl"

#ifdef QV_FRAGMENT
layout(location = 0) in vec2 v_ndc;
layout(set = 2, binding = 32) uniform texture2D splat_layer;
#if SPLAT_COMPOSITE_MODE >= 1
layout(set = 2, binding = 33) uniform texture2D splat_layer_depth;
layout(set = 0, binding = 0, std140) uniform _SplatCompositeParams {
    mat4 inv_mvp;
    mat4 prev_mvp;
    uvec2 size;
    uvec2 pad0;
    vec2 jitter;  // device offset of this frame's jitter
    vec2 pad1;
};
layout(set = 1, binding = 32, std430) readonly buffer _SplatDepthT {
    uint depth_t[];
};
#endif
layout(location = 0) out vec4 out_color;
#if SPLAT_COMPOSITE_MODE >= 1
layout(location = 1) out vec2 out_velocity;
#endif
#if SPLAT_COMPOSITE_MODE == 2
layout(location = 2) out vec2 out_surface;
layout(location = 3) out float out_depth;
layout(location = 4) out float out_reactive;
layout(location = 5) out vec4 out_opaque;
#elif SPLAT_COMPOSITE_MODE == 1
layout(location = 2) out vec4 out_surface;
#endif

void main() {
    ivec2 p = ivec2(gl_FragCoord.xy);
    vec4 layer = texelFetch(splat_layer, p, 0);
    if (layer.a < 1.0 / 1024.0) discard;
    out_color = vec4(layer.rgb, 1.0 - clamp(layer.a, 0.0, 1.0));
#if SPLAT_COMPOSITE_MODE >= 1
    uint i = uint(p.y) * size.x + uint(p.x);
    float z = max(uintBitsToFloat(depth_t[2u * i]), texelFetch(splat_layer_depth, p, 0).r);
    vec2 ndc = v_ndc - jitter;
    vec4 scene = inv_mvp * vec4(ndc, z, 1.0);
    vec2 velocity = vec2(0.0);
    if (abs(scene.w) > 1e-20) {
        vec4 before = prev_mvp * vec4(scene.xyz / scene.w, 1.0);
        if (abs(before.w) > 1e-20) velocity = ndc - before.xy / before.w;
    }
    out_velocity = velocity;
#endif
#if SPLAT_COMPOSITE_MODE == 2
    out_surface = vec2(0.0);
    out_depth = z;
    out_reactive = 0.0;
    out_opaque = out_color;
#elif SPLAT_COMPOSITE_MODE == 1
    out_surface = vec4(0.0);
#endif
}
#endif
