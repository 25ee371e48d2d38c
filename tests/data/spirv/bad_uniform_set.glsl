#version 450
// A uniform block outside set 0.
layout(local_size_x = 1) in;
layout(set = 1, binding = 0) uniform _Params {
    vec4 a;
};
layout(set = 1, binding = 64) buffer _Out {
    vec4 o[];
};
void main() {
    o[0] = a;
}
