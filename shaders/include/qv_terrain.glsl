// qv_terrain.glsl: the terrain's vertex placement, shared by its material and its depth, normal
// and motion passes. Every node draws the one patch of grid_dim x grid_dim quads (_TerrainVertices:
// (column, row) / grid_dim). The push constant names the draw's record in _TerrainDraws: the node's
// corner and size in world x and z, and its level's morph band. A vertex farther from the camera
// than the band's morph start slides towards the next coarser level's grid (odd grid lines onto
// even ones), fully there at the band's edge, so that neighbouring levels meet without cracks.
// The height is the chunk's 16-bit heightmap sampled bilinearly (clamped) at the vertex's place
// across the chunk, as the chunk's error bounds assume.
// Material words: "heightmap" 0, "chunk_world_size" 1-2, "chunk_world_origin" 3-4, "height_base"
// 5, "height_scale" 6, "texel_size" 7, "splatmap_count" 8, "layer_count" 9, "layer_uv_scales"
// 10-17, "splatmaps" 18-25, "layers" 26-33, "layer_normals" 34-41, "layer_masks" 42-49.
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_nonuniform_qualifier : require
// The standard family's scene block and view macros only.
#ifdef QV_VERTEX
#define TERRAIN_VERTEX 1
#undef QV_VERTEX
#endif
#ifdef QV_FRAGMENT
#define TERRAIN_FRAGMENT 1
#undef QV_FRAGMENT
#endif
#include "qv_standard.glsl"

// The shadow form keeps binding 1 for its cascade block.
#ifdef TERRAIN_SHADOW
layout(set = 0, binding = 2, scalar) uniform _DrawParams {
#else
layout(set = 0, binding = 1, scalar) uniform _DrawParams {
#endif
    uint material_offset;
    uint draw_pad[3];
};
layout(set = 1, binding = 39, scalar) readonly buffer _MaterialData {
    float material_words[];
};
layout(set = 2, binding = 32) uniform texture2D qv_textures[];
layout(set = 0, binding = 96) uniform sampler linear_clamp;
layout(push_constant) uniform _TerrainPush {
    uint draw_index;
};

float terrain_word(uint i) {
    return material_words[material_offset + i];
}

uint terrain_uword(uint i) {
    return floatBitsToUint(material_words[material_offset + i]);
}

// The chunk's height at a world place (x, z), in world units.
float terrain_height(vec2 world) {
    vec2 size = vec2(terrain_word(1u), terrain_word(2u));
    vec2 origin = vec2(terrain_word(3u), terrain_word(4u));
    vec2 uv = (world - origin) / size;
    float h = textureLod(sampler2D(qv_textures[nonuniformEXT(terrain_uword(0u))], linear_clamp), uv, 0.0).r;
    return terrain_word(5u) + h * terrain_word(6u);
}

// The surface normal from the heights one texel to each side.
vec3 terrain_normal(vec2 world) {
    vec2 size = vec2(terrain_word(1u), terrain_word(2u));
    vec2 step = size * terrain_word(7u);
    float hl = terrain_height(world - vec2(step.x, 0.0)), hr = terrain_height(world + vec2(step.x, 0.0));
    float hd = terrain_height(world - vec2(0.0, step.y)), hu = terrain_height(world + vec2(0.0, step.y));
    return normalize(vec3((hl - hr) * step.y, 2.0 * step.x * step.y, (hd - hu) * step.x));
}

#ifdef TERRAIN_VERTEX
struct TerrainDraw {
    vec2 origin;
    vec2 size;
    float morph_start;
    float morph_inv_width;
    float morph_end_scaled;
    float morph_inv_width2;
    float grid_dim;
    uint pad[3];
};
layout(set = 1, binding = 32, scalar) readonly buffer _TerrainVertices {
    vec2 patch_vertices[];
};
#ifdef TERRAIN_SHADOW
// The shadow form draws pyramid nodes of one chunk: the key is the node's index above the
// cascade's four bits, and a node record never morphs.
layout(set = 1, binding = 33, scalar) readonly buffer _TerrainNodes {
    TerrainDraw draws[];
};
#define TERRAIN_RECORD (draw_index >> 4)
#else
layout(set = 1, binding = 33, scalar) readonly buffer _TerrainDraws {
    TerrainDraw draws[];
};
#define TERRAIN_RECORD draw_index
#endif

// The world position of this vertex of the draw's node.
vec3 terrain_vertex_world() {
    TerrainDraw d = draws[TERRAIN_RECORD];
    vec2 g = patch_vertices[gl_VertexIndex] * d.grid_dim;
    vec2 world = d.origin + g / d.grid_dim * d.size;
    float dist = distance(scene[QV_VIEW].camera_position, vec3(world.x, terrain_height(world), world.y));
    float k = clamp((dist - d.morph_start) * d.morph_inv_width, 0.0, 1.0);
    g -= fract(g * 0.5) * 2.0 * k;
    world = d.origin + g / d.grid_dim * d.size;
    return vec3(world.x, terrain_height(world), world.y);
}
#endif
