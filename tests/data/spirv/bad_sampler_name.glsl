#version 450
// A sampler whose name does not say its type.
layout(set = 2, binding = 32) uniform texture2D tex;
layout(set = 2, binding = 96) uniform sampler smp;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = texture(sampler2D(tex, smp), vec2(0.5));
}
