#version 450
// Vertex and fragment stages sharing a uniform block, with vertex inputs of every format and two
// colour outputs.
#extension GL_EXT_scalar_block_layout : require

layout(set = 0, binding = 0, scalar) uniform _Shared {
    mat4 transform;
    vec4 tint;
};

#ifdef QV_VERTEX
layout(push_constant, scalar) uniform _Push {
    uint _BaseInstance;
};
layout(location = 0) in vec3 position;
layout(location = 1) in vec2 uv;
layout(location = 2) in uvec4 bytes;
layout(location = 3) in uint id;
layout(location = 4) in vec4 color;
layout(location = 0) out vec4 v_color;
void main() {
    gl_Position = transform * vec4(position, 1.0) + vec4(uv, float(bytes.x + id + _BaseInstance), 0.0);
    v_color = color;
}
#endif

#ifdef QV_FRAGMENT
layout(set = 1, binding = 33, scalar) readonly buffer _Lights {
    vec4 lights[];
};
layout(location = 0) in vec4 v_color;
layout(location = 0) out vec4 out0;
layout(location = 2) out vec4 out2;
void main() {
    out0 = v_color * tint + lights[0];
    out2 = v_color;
}
#endif
