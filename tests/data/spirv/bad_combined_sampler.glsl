#version 450
// A combined image sampler, which the binding rule has no class for.
layout(set = 2, binding = 32) uniform sampler2D tex;
layout(location = 0) out vec4 out_color;
void main() {
    out_color = texture(tex, vec2(0.5));
}
