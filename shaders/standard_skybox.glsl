#version 450
// standard_skybox: the built-in skybox material. One triangle over the whole target at device
// depth 0, the far plane under reversed depth: drawn with no depth test it fills the background,
// drawn with GREATER_EQUAL and no depth write it shows only where no surface wrote depth. Each
// pixel is the environment cube ("cubemap") along the camera ray through the pixel centre, times
// "tint" and "intensity" and the view's exposure (the intensity is physical, as the lights' are).
// The cube is read at its top level only: the sky's environment keeps the sharp picture in mip 0
// and light prefiltered for rough surfaces in the mips below it, so a level picked by screen
// derivatives would spread a bright sun across the sky.
// Material words: "tint" 0-2, "intensity" 3, "cubemap" 4 (the cube's slot in the cube table).
#ifdef QV_VERTEX
#include "qv_fullscreen.glsl"
#endif

#ifdef QV_FRAGMENT
#extension GL_EXT_nonuniform_qualifier : require
#include "qv_standard.glsl"
layout(set = 0, binding = 1, scalar) uniform _DrawParams {
    uint material_offset;
    uint draw_pad[3];
};
layout(set = 3, binding = 32) uniform textureCube qv_cubes[];
layout(set = 0, binding = 96) uniform sampler linear_clamp;
layout(location = 0) out vec4 out_color;
void main() {
    uint m = material_offset;
    vec3 tint = vec3(material_words[m], material_words[m + 1u], material_words[m + 2u]);
    float intensity = material_words[m + 3u];
    uint cube = floatBitsToUint(material_words[m + 4u]);
    vec3 dir = qv_view_ray(gl_FragCoord.xy);
    vec3 env = textureLod(samplerCube(qv_cubes[nonuniformEXT(cube)], linear_clamp), dir, 0.0).rgb;
    out_color = vec4(env * tint * intensity * scene[QV_VIEW].exposure, 1.0);
}
#endif
