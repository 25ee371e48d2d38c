#version 450
// Compute stage declaring one resource of every kind the reader knows, at chosen registers.
#extension GL_EXT_scalar_block_layout : require
layout(local_size_x = 8, local_size_y = 4, local_size_z = 2) in;

layout(set = 0, binding = 3, scalar) uniform _Params {
    vec4 a;
    float b;
};
layout(set = 1, binding = 34, scalar) readonly buffer _Points {
    vec3 points[];
};
layout(set = 1, binding = 65, scalar) buffer _Counts {
    uint counts[];
};
layout(set = 1, binding = 69, scalar) readonly buffer _Table {
    uvec2 header;
    float weights[16];
};
layout(set = 0, binding = 64, rgba8) uniform writeonly image2D out_image;
layout(set = 0, binding = 68, r32f) uniform image2DArray out_layers;
layout(set = 2, binding = 32) uniform texture2D albedo;
layout(set = 2, binding = 33) uniform texture2D layers[4];
layout(set = 2, binding = 38) uniform texture3D volume;
layout(set = 3, binding = 39) uniform textureCube sky;
layout(set = 2, binding = 96) uniform sampler nearest_clamp;
layout(set = 2, binding = 108) uniform sampler material_linear;
layout(push_constant, scalar) uniform _Push {
    uint first;
    uint count;
};

void main() {
    counts[gl_GlobalInvocationID.x] = first + count + uint(points[0].x + a.x + b + weights[header.x]);
    imageStore(out_image, ivec2(0), vec4(0));
}
