// qv_grass_material.glsl: what the grass materials share: the standard family's scene block and
// view macros only (none of its vertex pulling or lighting; the material's own GRASS_VERTEX and
// GRASS_FRAGMENT stand for the stages), the draw's material offset, the material words and the
// motion form's NDC difference.
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_nonuniform_qualifier : require
#ifdef QV_VERTEX
#define GRASS_VERTEX 1
#undef QV_VERTEX
#endif
#ifdef QV_FRAGMENT
#define GRASS_FRAGMENT 1
#undef QV_FRAGMENT
#endif
#include "qv_standard.glsl"

layout(set = 0, binding = 1, scalar) uniform _DrawParams {
    uint material_offset;
    uint draw_pad[3];
};
layout(set = 1, binding = 39, scalar) readonly buffer _MaterialDataFS {
    float material_words[];
};

vec3 grass_words3(uint at) {
    return vec3(material_words[at], material_words[at + 1u], material_words[at + 2u]);
}

// The motion of a point from its positions through this frame's unjittered and the previous
// frame's view-projections: the NDC difference, a = 1.
vec4 grass_motion(vec4 now, vec4 before) {
    return vec4(now.xyz / now.w - before.xyz / before.w, 1.0);
}
