#version 450
// video_world: a video picture on a quad in the world: the unit square of the model's x-y plane,
// centred on its origin, with the picture's top at +y, placed by the world block's matrix (view
// projection times the surface's transform; one per view).
#extension GL_EXT_scalar_block_layout : require
#define QV_VIDEO_COLOUR_SLOT 1

#ifdef QV_VERTEX
layout(set = 0, binding = 0, scalar) uniform _VideoWorld {
    mat4 clip_from_model[2];
};
layout(location = 0) out vec2 v_uv;

void main() {
    const vec2 corners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(0, 1), vec2(1, 0), vec2(1, 1));
    vec2 c = corners[gl_VertexIndex];
    gl_Position = clip_from_model[0] * vec4(c.x - 0.5, 0.5 - c.y, 0.0, 1.0);
    v_uv = c;
}
#endif

#include "qv_video.glsl"
