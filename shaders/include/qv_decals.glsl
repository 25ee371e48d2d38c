// qv_decals.glsl: projected box decals on a lit surface. The pixel's 32-pixel tile lists, in its
// depth-bounded words (decals.h has the layout), the decals whose boxes reach the tile's surfaces;
// a decal covers the surface point p when each packed row gives dot(row.xyz, p) + row.w in
// [-1, 1]. Its albedo projects along the box's local Z: uv = (x / 2 + 0.5, 0.5 - y / 2) of the
// local point. Its colour is the record's linear tint times the albedo texture (when it has one)
// and its weight the tint's alpha times the texture's, cut by the fades: toward the box's +Z end
// by (1 - z) x fade_upper and toward its -Z end by (1 + z) x fade_lower (each clamped to 1; a fade
// of 0 does not cut), and when normal_fade is above 0, by how squarely the surface faces the
// projection, clamp((n . -Z_axis) / normal_fade, 0, 1). Decals composite front to back in list
// order (higher priority over lower, newer over older): each adds its colour x weight x what the
// ones before it left uncovered, and the surface's base colour shows through the remainder.
// Only receivers whose layer byte shares a bit with the decal's layers take it.
// Needs: qv_shadows.glsl (_QvLighting's decals part, the bindless textures) and qv_ibl.glsl (the
// linear_clamp sampler).

struct QvDecalRecord {
    vec4 rows[3];
    uvec4 tail;  // index word, colour, fades, emission | high index bits
};
layout(set = 1, binding = 46, scalar) readonly buffer _DecalRecords {
    QvDecalRecord decal_records[];
};
layout(set = 1, binding = 47, scalar) readonly buffer _DecalImages {
    uint decal_images[];
};
layout(set = 1, binding = 48, scalar) readonly buffer _DecalBitmask {
    uint decal_words[];
};

const uint QV_DECAL_TILE = 32u;
const uint QV_DECAL_NONE = 8191u;

// The _QvDecals words: tiles_x, tiles_y, words, decal_count, view_word_stride.
uint qv_decals_word(int i) {
    return floatBitsToUint(lighting_decals[i]);
}

vec3 qv_decals_apply(vec3 base, vec3 world, vec3 n, vec2 frag, uint view, uint layers) {
    uint words = qv_decals_word(2);
    if (words == 0u) return base;
    uint tiles_x = qv_decals_word(0), tiles_y = qv_decals_word(1);
    uvec2 tile = min(uvec2(frag) / QV_DECAL_TILE, uvec2(tiles_x - 1u, tiles_y - 1u));
    uint tiles = tiles_x * tiles_y;
    uint stride = qv_decals_word(4);  // tiles x words_alloc x 2 per view
    uint words_alloc = stride / (2u * max(tiles, 1u));
    uint at = view * stride + (tile.y * tiles_x + tile.x) * 2u * words_alloc;
    vec3 acc = vec3(0.0);
    float left = 1.0;
    for (uint w = 0u; w < words && left > 0.0; w++) {
        uint bits = decal_words[at + w];
        while (bits != 0u && left > 0.0) {
            int b = findLSB(bits);
            bits &= bits - 1u;
            QvDecalRecord d = decal_records[w * 32u + uint(b)];
            if ((((d.tail.x >> 24) & 255u) & layers) == 0u) continue;
            vec3 l = vec3(dot(d.rows[0].xyz, world) + d.rows[0].w, dot(d.rows[1].xyz, world) + d.rows[1].w,
                          dot(d.rows[2].xyz, world) + d.rows[2].w);
            if (any(greaterThan(abs(l), vec3(1.0)))) continue;
            vec4 tint = unpackUnorm4x8(d.tail.y);
            vec4 fades = unpackUnorm4x8(d.tail.z) * vec4(8.0, 8.0, 1.0, 1.0);
            float weight = tint.a;
            if (fades.x > 0.0) weight *= clamp((1.0 - l.z) * fades.x, 0.0, 1.0);
            if (fades.y > 0.0) weight *= clamp((1.0 + l.z) * fades.y, 0.0, 1.0);
            if (fades.z > 0.0) weight *= clamp(dot(n, -normalize(d.rows[2].xyz)) / fades.z, 0.0, 1.0);
            uint albedo = (d.tail.x & 255u) | (((d.tail.w >> 16) & 31u) << 8);
            vec3 color = tint.rgb;
            if (albedo != QV_DECAL_NONE) {
                vec2 uv = vec2(l.x * 0.5 + 0.5, 0.5 - l.y * 0.5);
                vec4 t = textureGrad(sampler2D(qv_textures[nonuniformEXT(decal_images[albedo])], linear_clamp), uv,
                                     dFdx(uv), dFdy(uv));
                color *= t.rgb;
                weight *= t.a;
            }
            acc += left * weight * color;
            left *= 1.0 - weight;
        }
    }
    return acc + left * base;
}
