// qv_hdr_outputs.glsl: the attachments past the colour (location 0) that a surface drawn into the
// HDR target writes in the gbuffer form (QV_RENDERER_GBUFFER: screen velocity, the surface record)
// and in the temporal upscaler's form (QV_RENDERER_TAAU too: velocity, the normal alone, device
// depth, the reactive mask and the opaque colour).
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
