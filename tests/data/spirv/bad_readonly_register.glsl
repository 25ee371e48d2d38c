#version 450
// A buffer at a read-only register that the shader may write.
layout(local_size_x = 1) in;
layout(set = 1, binding = 33) buffer _Out {
    vec4 o[];
};
void main() {
    o[0] = vec4(1.0);
}
