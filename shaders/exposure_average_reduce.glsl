#version 450
// exposure_average_reduce: one group of 256 threads sums every tile's {weight x EV100, weight},
// meters their quotient and adapts the state towards it. No weight leaves the state as it was.
#ifdef QV_COMPUTE
layout(local_size_x = 256) in;
#include "qv_exposure.glsl"
layout(set = 1, binding = 32, std430) readonly buffer exposure_tiles {
    vec2 tiles[];
};
layout(set = 1, binding = 64, std430) buffer exposure_state {
    vec4 state;
};

shared vec2 partial[256];

void main() {
    uint lane = gl_LocalInvocationIndex;
    vec2 sum = vec2(0.0);
    for (uint i = lane; i < tile_total; i += 256u) sum += tiles[i];
    partial[lane] = sum;
    barrier();
    for (uint step = 128u; step > 0u; step >>= 1) {
        if (lane < step) partial[lane] += partial[lane + step];
        barrier();
    }
    if (lane == 0u && partial[0].y > 0.0) state = exposure_adapt(state, partial[0].x / partial[0].y);
}
#endif
