// qv_hdr_outputs.glsl: the attachments past the colour (location 0) that a surface drawn into the
// HDR target writes in the gbuffer form (QV_RENDERER_GBUFFER: screen velocity, the surface record)
// and in the temporal upscaler's form (QV_RENDERER_TAAU too: velocity, the normal alone, device
// depth, the reactive mask and the opaque colour). Included after qv_standard.glsl.
#if defined(QV_RENDERER_TAAU)
layout(location = 1) out vec2 out_velocity;
layout(location = 2) out vec2 out_surface;
layout(location = 3) out float out_depth;
layout(location = 4) out float out_reactive;
layout(location = 5) out vec4 out_opaque;
#elif defined(QV_RENDERER_GBUFFER)
layout(location = 1) out vec2 out_velocity;
layout(location = 2) out vec4 out_surface;
#endif

#ifdef QV_RENDERER_GBUFFER
// The attachments past the colour for a surface of colour `color`: its screen velocity from its
// unjittered clip positions this frame and the previous one, its normal folded (qv_octahedral),
// and in the upscaler's form the device depth, the reactive mask and the opaque colour.
void qv_hdr_write_surface(vec4 color, vec4 now, vec4 before, vec3 normal, float reactive) {
    out_velocity = now.xy / now.w - before.xy / before.w;
    vec2 oct = qv_octahedral(normal) * 0.5 + 0.5;
#ifdef QV_RENDERER_TAAU
    out_surface = oct;
    out_depth = gl_FragCoord.z;
    out_reactive = reactive;
    out_opaque = color;
#else
    out_surface = vec4(oct, 0.0, 1.0);
#endif
}
#endif
