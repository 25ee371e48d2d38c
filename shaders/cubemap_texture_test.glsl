#version 450
// cubemap_texture_test: a look into a cube, one triangle over the target: each pixel is mip 0 of
// the cube named by the root constant cubemap_idx (the shader-visible cube table) along the
// pixel's ray, its device position at depth 0.5 through inv_view_proj, the inverse view-projection
// of a camera at the origin (the cube lies at infinity). The triangle sits at device depth 0, the
// far plane under reversed depth.
#define QV_FULLSCREEN_NDC 1
#ifdef QV_VERTEX
#include "qv_fullscreen.glsl"
#endif

#ifdef QV_FRAGMENT
#extension GL_EXT_nonuniform_qualifier : require
layout(set = 0, binding = 0, std140) uniform _Params {
    mat4 inv_view_proj;
};
layout(push_constant) uniform _Root {
    int cubemap_idx;
};
layout(set = 3, binding = 32) uniform textureCube _CubemapTextures[];
layout(set = 0, binding = 96) uniform sampler linear_clamp;
layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;
void main() {
    vec4 p = inv_view_proj * vec4(v_ndc, 0.5, 1.0);
    vec3 dir = normalize(p.xyz / p.w);
    out_color = vec4(textureLod(samplerCube(_CubemapTextures[nonuniformEXT(cubemap_idx)], linear_clamp), dir, 0.0).rgb, 1.0);
}
#endif
