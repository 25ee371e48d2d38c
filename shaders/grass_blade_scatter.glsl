#version 450
// grass_blade_scatter: one group per (selected tile, row of 256 blades), one thread per blade. A
// blade's cell and index inside it pick a world-lattice hash, so a blade keeps its place and look
// while the tiles follow the camera; blades outside their ring, faded out at the ring's outer
// edge, or thinned by the density map are dropped, the rest append one 24-byte candidate and count
// it in word 1 of the candidate arguments (clamped back to out_capacity when it runs past). Each
// field reads only its own region of the tile buffer, from tile_first on.
// The CPU twin is grass_blade_scatter_lane (grass_scatter.cpp); every float step is the twin's.
#extension GL_EXT_samplerless_texture_functions : require
#include "qv_grass.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 256) in;
layout(set = 0, binding = 0, std140) uniform _Params {
    vec2 camera_xz;
    vec2 height_world_origin;
    vec2 height_world_size;
    vec2 density_world_origin;
    vec2 density_world_size;
    float height_scale;
    float height_base;
    uint density_channel;
    float lattice_size;
    float lod0_blades_per_cell;
    float blade_height_min;
    float blade_height_max;
    float blade_width_min;
    float blade_width_max;
    float blade_bend_min;
    float blade_bend_max;
    uint tile_count;
    uint out_capacity;
    uint tile_first;  // the field's region of the system's blade tile buffer
};
struct GrassTile {
    float x, z;
    uint blades;
    uint next_blades_per_cell;
    float tile_size;
    float inner, outer;
    uint pad;
};
layout(set = 1, binding = 32, std430) readonly buffer tiles {
    GrassTile tile_records[];
};
layout(set = 1, binding = 64, std430) buffer out_instances {
    uint candidate_words[];
};
layout(set = 1, binding = 65, std430) buffer draw_args {
    uint arg_words[];
};
layout(set = 2, binding = 32) uniform texture2D density_tex;
layout(set = 2, binding = 33) uniform texture2D height_tex;
layout(set = 2, binding = 96) uniform sampler linear_clamp;

float height_at(vec2 uv) {
    return textureLod(sampler2D(height_tex, linear_clamp), uv, 0.0).r;
}

void main() {
    uint tile_index = gl_WorkGroupID.x;
    if (tile_index >= tile_count) return;
    GrassTile tile = tile_records[tile_first + tile_index];
    uint b = gl_WorkGroupID.y * 256u + gl_LocalInvocationID.x;
    if (b >= tile.blades) return;
    float L = lattice_size;
    uint n = uint(tile.tile_size / L);
    n = max(n, 1u);
    uint k = max(tile.blades / (n * n), 1u);
    float w0 = sqrt(lod0_blades_per_cell / float(k));
    uint c = b / k, j = b % k;
    float ex = tile.x + float(c % n) * L, ez = tile.z + float(c / n) * L;

    uint gx = grass_int_bits(floor(ex / L)), gz = grass_int_bits(floor(ez / L));
    uint h0 = (gx * 73856093u) ^ (j * 0x9E3779B1u) ^ (gz * 19349663u);
    uint h1 = grass_hash_t(h0), h2 = grass_hash_t(h1);

    float px = ex + (float(h1 & 0xFFFFu) * 2.0 / 65535.0 - 0.5) * L;
    float pz = ez + (float(h1 >> 16) * 2.0 / 65535.0 - 0.5) * L;
    float dx = px - camera_xz.x, dz = pz - camera_xz.y;
    float d = sqrt(dx * dx + dz * dz);
    if (d < tile.inner || d >= tile.outer) return;

    float fade = 1.0;
    if (j >= tile.next_blades_per_cell) {
        float u = clamp((d - tile.inner) / max(tile.outer - tile.inner, 0.001), 0.0, 1.0);
        fade = 1.0 - u * u * (3.0 - 2.0 * u);
        if (fade <= 0.0) return;
    }
    if (density_world_size.x > 0.0) {
        float u = (px - density_world_origin.x) / density_world_size.x;
        float v = (pz - density_world_origin.y) / density_world_size.y;
        if (!(u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0)) return;
        float density = textureLod(sampler2D(density_tex, linear_clamp), vec2(u, v), 0.0)[min(density_channel, 3u)];
        if (float(h2 & 0xFFFFFFu) / 16777215.0 > density) return;
    }

    float q0 = float(h2 & 255u) / 255.0, q1 = float((h2 >> 8) & 255u) / 255.0;
    float q2 = float((h2 >> 16) & 255u) / 255.0, q3 = float(h2 >> 24) / 255.0;
    float height = blade_height_min + q1 * (blade_height_max - blade_height_min);
    float width = fade * w0 * (blade_width_min + q2 * (blade_width_max - blade_width_min));
    float bend = blade_bend_min + q3 * (blade_bend_max - blade_bend_min);

    float y = height_base;
    vec3 normal = vec3(0.0, 1.0, 0.0);
    if (height_world_size.x > 0.0) {
        float sx = height_world_size.x, sz = height_world_size.y;
        vec2 uv = vec2((px - height_world_origin.x) / sx, (pz - height_world_origin.y) / sz);
        y = height_at(uv) * height_scale + height_base;
        float nx = -height_scale / 3.0 * (height_at(uv + vec2(1.5 / sx, 0.0)) - height_at(uv - vec2(1.5 / sx, 0.0)));
        float nz = -height_scale / 3.0 * (height_at(uv + vec2(0.0, 1.5 / sz)) - height_at(uv - vec2(0.0, 1.5 / sz)));
        float len = sqrt(nx * nx + 1.0 + nz * nz);
        normal = vec3(nx / len, 1.0 / len, nz / len);
    }

    uint slot = atomicAdd(arg_words[1], 1u);
    if (slot >= out_capacity) {
        atomicMin(arg_words[1], out_capacity);
        return;
    }
    // Octahedral normal, as grass_pack_blade folds it.
    float sum = abs(normal.x) + abs(normal.y) + abs(normal.z);
    float ox = sum > 0.0 ? normal.x / sum : 0.0, oy = sum > 0.0 ? normal.y / sum : 0.0;
    if (normal.z < 0.0) {
        float fx = (1.0 - abs(oy)) * (normal.x >= 0.0 ? 1.0 : -1.0);
        float fy = (1.0 - abs(ox)) * (normal.y >= 0.0 ? 1.0 : -1.0);
        ox = fx;
        oy = fy;
    }
    uint base = slot * 6u;
    candidate_words[base + 0u] = floatBitsToUint(px);
    candidate_words[base + 1u] = floatBitsToUint(y);
    candidate_words[base + 2u] = floatBitsToUint(pz);
    candidate_words[base + 3u] = grass_unorm16(q0) | (grass_half(height) << 16);
    candidate_words[base + 4u] = grass_half(width) | (grass_half(bend) << 16);
    candidate_words[base + 5u] = grass_snorm16(ox) | (grass_snorm16(oy) << 16);
}
#endif
