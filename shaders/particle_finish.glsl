#version 450
// particle_finish: the draw's indirect arguments, six vertices (two triangles) per visible
// particle in one instance.
#ifdef QV_COMPUTE
layout(local_size_x = 1) in;
layout(set = 1, binding = 32, std430) readonly buffer counters_buffer {
    uint counters[];
};
layout(set = 1, binding = 64, std430) buffer draw_args_buffer {
    uint draw_args[];
};

void main() {
    draw_args[0] = 6u * counters[0];
    draw_args[1] = 1u;
    draw_args[2] = 0u;
    draw_args[3] = 0u;
}
#endif
