#version 450
// A texture sharing the slot set with its table.
#extension GL_EXT_nonuniform_qualifier : require
layout(set = 2, binding = 32) uniform texture2D slots[];
layout(set = 2, binding = 33) uniform texture2D single;
layout(set = 0, binding = 96) uniform sampler linear;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = texture(sampler2D(slots[int(gl_FragCoord.x)], linear), vec2(0.5)) + texture(sampler2D(single, linear), vec2(0.5));
}
