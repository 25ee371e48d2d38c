#version 450
// 2D textures in the set of 2D-array tables.
#extension GL_EXT_nonuniform_qualifier : require
layout(set = 4, binding = 32) uniform texture2D slots[];
layout(set = 0, binding = 96) uniform sampler linear;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = texture(sampler2D(slots[int(gl_FragCoord.x)], linear), vec2(0.5));
}
