#version 450
// grass_mesh_scatter: one group per visible tile of a mesh kind, one thread per sub-cell of an
// 8 x 8 split. A sub-cell places its share of the tile's instances (the density map thins it, a
// hashed remainder rounds it), each at a hashed spot with a hashed angle and scale, optionally
// drawn towards the nearest clump centre; instances wholly outside a frustum plane are dropped,
// the rest append one 16-byte record counted in word 1 of the candidate arguments (clamped back to
// out_capacity when it runs past). The CPU twin is grass_mesh_scatter_lane (grass_scatter.cpp).
#extension GL_EXT_samplerless_texture_functions : require
#include "qv_grass.glsl"

#ifdef QV_COMPUTE
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std140) uniform _Params {
    uint tile_count;
    float scale_min;
    float scale_max;
    uint density_channel;
    vec2 density_world_origin;
    vec2 density_world_size;
    uint out_capacity;
    float clump_scale;
    float clump_facing;
    float clump_pull;
    float clump_scale_var;
    uint cull;
    vec2 height_world_origin;
    vec2 height_world_size;
    float height_scale;
    float height_base;
    float bound_radius;
    float cull_margin;
    uint pad0;
    uint pad1;
    vec4 planes[6];
};
struct GrassMeshTile {
    float x, z;
    float tile_size;
    uint zero;
    uint instances;
    uint unused0, unused1, unused2;
};
layout(set = 1, binding = 32, std430) readonly buffer tiles {
    GrassMeshTile tile_records[];
};
layout(set = 1, binding = 64, std430) buffer out_instances {
    uint instance_words[];
};
layout(set = 1, binding = 65, std430) buffer draw_args {
    uint arg_words[];
};
layout(set = 2, binding = 32) uniform texture2D density_tex;
layout(set = 2, binding = 33) uniform texture2D height_tex;
layout(set = 2, binding = 96) uniform sampler linear_clamp;

const float TWO_PI = 6.2831855;

// The nearest of the 3 x 3 clump centres around (px, pz); returns its hash.
uint clump_nearest(float K, float px, float pz, out vec2 centre) {
    float cx = floor(px / K), cz = floor(pz / K);
    float best = 1e30;
    uint best_hash = 0u;
    centre = vec2(px, pz);
    for (int dz = -1; dz <= 1; dz++)
        for (int dx = -1; dx <= 1; dx++) {
            float ix = cx + float(dx), iz = cz + float(dz);
            uint hc = grass_hash_m((grass_int_bits(ix) * 73856093u) ^ (grass_int_bits(iz) * 19349663u));
            float ox = (ix + float(hc & 0xFFFFu) / 65535.0) * K, oz = (iz + float(hc >> 16) / 65535.0) * K;
            float d2 = (ox - px) * (ox - px) + (oz - pz) * (oz - pz);
            if (d2 < best) {
                best = d2;
                best_hash = hc;
                centre = vec2(ox, oz);
            }
        }
    return best_hash;
}

void main() {
    uint tile_index = gl_WorkGroupID.x;
    if (tile_index >= tile_count) return;
    GrassMeshTile tile = tile_records[tile_index];
    uint t = gl_LocalInvocationID.x;
    float S = tile.tile_size, c = S / 8.0;
    float ex = tile.x + c * float(t & 7u), ez = tile.z + c * float(t >> 3);
    float density = 1.0;
    if (density_world_size.x > 0.0) {
        float u = (ex + S / 16.0 - density_world_origin.x) / density_world_size.x;
        float v = (ez + S / 16.0 - density_world_origin.y) / density_world_size.y;
        density = u >= 0.0 && u <= 1.0 && v >= 0.0 && v <= 1.0
                      ? textureLod(sampler2D(density_tex, linear_clamp), vec2(u, v), 0.0)[min(density_channel, 3u)]
                      : 0.0;
    }
    uint hb = grass_hash_m((grass_int_bits(tile.x * 16.0) * 73856093u) ^ (t * 0x9E3779B1u) ^
                           (grass_int_bits(tile.z * 16.0) * 19349663u));
    float e = float(tile.instances) / 64.0 * density;
    float whole = floor(e);
    uint r = grass_hash_m(hb ^ 0x9E3779B9u) & 0xFFFFu;
    uint n = grass_int_bits(whole) + (float(r) / 65535.0 < e - whole ? 1u : 0u);
    for (uint i = 0u; i < n; i++) {
        uint P = (i * 0x9E3779B1u) ^ hb;
        P ^= P >> 16;
        P *= 0x7FEB352Du;
        P ^= P >> 15;
        uint x1 = P * 0x846CA68Bu;
        uint u1 = (x1 ^ (x1 >> 16)) & 0xFFFFu, u2 = x1 >> 16;
        uint x2 = P * 0x9C2D0D6Fu;
        x2 ^= x2 >> 15;
        x2 *= 0x846CA68Bu;
        uint u3 = (x2 ^ (x2 >> 16)) & 0xFFFFu, u4 = x2 >> 16;
        float px = ex + float(u1) * c / 65535.0, pz = ez + float(u2) * c / 65535.0;
        float theta = float(u3) * TWO_PI / 65535.0;
        float scale = scale_min + float(u4) * (scale_max - scale_min) / 65535.0;
        if (clump_scale > 0.0) {
            vec2 centre;
            uint y = clump_nearest(clump_scale, px, pz, centre);
            y ^= y >> 16;
            y *= 0x7FEB352Du;
            y ^= y >> 15;
            y *= 0x846CA68Bu;
            float phi = float((y ^ (y >> 16)) & 0xFFFFu) * TWO_PI / 65535.0;
            uint v = (y >> 16) & 255u;
            float a = cos(theta) + (cos(phi) - cos(theta)) * clump_facing;
            float b = sin(theta) + (sin(phi) - sin(theta)) * clump_facing;
            if (a * a + b * b > 1e-6) theta = atan(b, a);
            px += (centre.x - px) * clump_pull;
            pz += (centre.y - pz) * clump_pull;
            scale *= 1.0 + clump_scale_var * (float(v) * 2.0 / 255.0 - 1.0);
        }
        float y = height_base;
        if (height_world_size.x > 0.0) {
            vec2 uv = vec2((px - height_world_origin.x) / height_world_size.x,
                           (pz - height_world_origin.y) / height_world_size.y);
            y = textureLod(sampler2D(height_tex, linear_clamp), uv, 0.0).r * height_scale + height_base;
        }
        if (cull != 0u) {
            float R = cull_margin + bound_radius * scale;
            bool outside = false;
            for (int k = 0; k < 6; k++)
                if (planes[k].x * px + planes[k].y * y + planes[k].z * pz + planes[k].w < -R) outside = true;
            if (outside) continue;
        }
        uint slot = atomicAdd(arg_words[1], 1u);
        if (slot >= out_capacity) {
            atomicMin(arg_words[1], out_capacity);
            return;
        }
        // The angle's turn fraction in [0, 1) and the half scale, as grass_pack_instance packs them.
        float turn = theta;
        if (turn < 0.0) turn += TWO_PI;
        if (turn >= TWO_PI) turn -= TWO_PI;
        uint base = slot * 4u;
        instance_words[base + 0u] = floatBitsToUint(px);
        instance_words[base + 1u] = floatBitsToUint(pz);
        instance_words[base + 2u] = (grass_half(scale) << 16) | grass_unorm16(turn * 0.15915494);
        instance_words[base + 3u] = floatBitsToUint(y);
    }
}
#endif
