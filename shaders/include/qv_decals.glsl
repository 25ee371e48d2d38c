// qv_decals.glsl: projected box decals on a lit surface. The pixel's 32-pixel tile lists, in its
// depth-bounded words (decals.h has the layout), the decals whose boxes reach the tile's surfaces;
// a decal covers the surface point p when each packed row gives dot(row.xyz, p) + row.w in
// [-1, 1]. Its textures project along the box's local +Z onto surfaces facing -Z: uv = (0.5 - x
// / 2, 0.5 - y / 2) of the local point, so that seen from the surface's side the image's right is
// the box's -X and its top the box's +Y (the image reads as drawn). The texture derivatives come
// from the pixel's world-position derivatives through the rows, taken before any decal branches.
// A decal's weight is its tint's alpha, times its albedo texture's alpha when it has one, cut by
// the fades: toward the box's +Z end by (1 - z) x fade_upper and toward its -Z end by (1 + z) x
// fade_lower (each clamped to 1; a fade of 0 does not cut), and when normal_fade is above 0, by how
// squarely the surface faces the projection, clamp((n . -Z_axis) / normal_fade, 0, 1).
// Decals composite front to back in list order (higher priority over lower, newer over older),
// each property apart: a decal adds its value x weight x what the ones before it left uncovered of
// that property, and the surface's own value shows through the remainder.
// - Colour: the linear tint times the albedo texture. A decal with only normal or ORM maps leaves
//   the colour alone; one without any texture paints its tint.
// - Normal (normal map): the texture's rg in -1..1 with z = sqrt(1 - x^2 - y^2), in the decal's
//   frame on the surface (tangent = the image's right, -X_axis, made orthogonal to the surface
//   normal; bitangent = n x tangent, the image's up; normal = the surface's), weighted by
//   weight x normal_strength; the sum is normalised.
// - ORM map: occlusion, roughness, metalness in r, g, b over the surface's (1, its roughness, 0).
//   Metalness m turns the colour into the specular colour: f0 = mix(f0, colour, m), the diffuse
//   colour times 1 - m.
// - Emission: colour x emission_intensity (the record's half x 1024) x weight x what is left
//   uncovered of the colour, through the view's exposure.
// The albedo texture needs no sRGB step here: an sRGB texture is made in its sRGB format, which the
// sampler decodes, so the record's sRGB bit is not read.
// Only receivers whose layer byte shares a bit with the decal's layers take it.
// Needs: qv_light_loop.glsl (QvSurface), qv_shadows.glsl (_QvLighting's decals part, the bindless
// textures), qv_ibl.glsl (the linear_clamp sampler) and qv_standard.glsl's scene block.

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

// What the decals over a surface give besides the surface they change: the light they emit and
// the occlusion of the surface's ambient and environment light.
struct QvDecalLight {
    vec3 emission;
    float occlusion;
};

// The _QvDecals words: tiles_x, tiles_y, words, decal_count, view_word_stride.
uint qv_decals_word(int i) {
    return floatBitsToUint(lighting_decals[i]);
}

// Texture index k (0 albedo, 1 normal, 2 ORM) of a record: its low byte and its five high bits.
uint qv_decal_texture(QvDecalRecord d, uint k) {
    return ((d.tail.x >> (8u * k)) & 255u) | (((d.tail.w >> (16u + 5u * k)) & 31u) << 8);
}

vec4 qv_decal_sample(uint index, vec2 uv, vec2 dx, vec2 dy) {
    return textureGrad(sampler2D(qv_textures[nonuniformEXT(decal_images[index])], linear_clamp), uv, dx, dy);
}

QvDecalLight qv_decals_apply(inout QvSurface s, vec2 frag, uint view, uint layers) {
    QvDecalLight light = QvDecalLight(vec3(0.0), 1.0);
    vec3 dpdx = dFdx(s.world), dpdy = dFdy(s.world);
    uint words = qv_decals_word(2);
    if (words == 0u) return light;
    uint tiles_x = qv_decals_word(0), tiles_y = qv_decals_word(1);
    uvec2 tile = min(uvec2(frag) / QV_DECAL_TILE, uvec2(tiles_x - 1u, tiles_y - 1u));
    uint tiles = tiles_x * tiles_y;
    uint stride = qv_decals_word(4);  // tiles x words_alloc x 2 per view
    uint words_alloc = stride / (2u * max(tiles, 1u));
    uint at = view * stride + (tile.y * tiles_x + tile.x) * 2u * words_alloc;
    const vec3 n = s.n;
    vec3 color = vec3(0.0), normal = vec3(0.0), orm = vec3(0.0);
    float left = 1.0, left_normal = 1.0, left_orm = 1.0;
    for (uint w = 0u; w < words; w++) {
        uint bits = decal_words[at + w];
        while (bits != 0u) {
            int b = findLSB(bits);
            bits &= bits - 1u;
            QvDecalRecord d = decal_records[w * 32u + uint(b)];
            if ((((d.tail.x >> 24) & 255u) & layers) == 0u) continue;
            vec3 l = vec3(dot(d.rows[0].xyz, s.world) + d.rows[0].w, dot(d.rows[1].xyz, s.world) + d.rows[1].w,
                          dot(d.rows[2].xyz, s.world) + d.rows[2].w);
            if (any(greaterThan(abs(l), vec3(1.0)))) continue;
            vec4 tint = unpackUnorm4x8(d.tail.y);
            vec4 fades = unpackUnorm4x8(d.tail.z) * vec4(8.0, 8.0, 1.0, 1.0);
            float weight = tint.a;
            if (fades.x > 0.0) weight *= clamp((1.0 - l.z) * fades.x, 0.0, 1.0);
            if (fades.y > 0.0) weight *= clamp((1.0 + l.z) * fades.y, 0.0, 1.0);
            if (fades.z > 0.0) weight *= clamp(dot(n, -normalize(d.rows[2].xyz)) / fades.z, 0.0, 1.0);
            vec2 uv = vec2(0.5 - l.x * 0.5, 0.5 - l.y * 0.5);
            vec2 dx = -0.5 * vec2(dot(d.rows[0].xyz, dpdx), dot(d.rows[1].xyz, dpdx));
            vec2 dy = -0.5 * vec2(dot(d.rows[0].xyz, dpdy), dot(d.rows[1].xyz, dpdy));
            uint albedo = qv_decal_texture(d, 0u), normal_map = qv_decal_texture(d, 1u), orm_map = qv_decal_texture(d, 2u);
            vec3 c = tint.rgb;
            if (albedo != QV_DECAL_NONE) {
                vec4 t = qv_decal_sample(albedo, uv, dx, dy);
                c *= t.rgb;
                weight *= t.a;
            }
            if (weight <= 0.0) continue;
            float e = unpackHalf2x16(d.tail.w).x * 1024.0;
            light.emission += c * (e * weight * left);
            if (albedo != QV_DECAL_NONE || (normal_map == QV_DECAL_NONE && orm_map == QV_DECAL_NONE)) {
                color += c * (weight * left);
                left *= 1.0 - weight;
            }
            if (normal_map != QV_DECAL_NONE) {
                vec3 t = -d.rows[0].xyz;
                t -= n * dot(n, t);
                if (dot(t, t) > 1e-12) {
                    t = normalize(t);
                    vec2 xy = qv_decal_sample(normal_map, uv, dx, dy).rg * 2.0 - 1.0;
                    vec3 tn = vec3(xy, sqrt(max(1.0 - dot(xy, xy), 0.0)));
                    float wn = weight * fades.w;
                    normal += normalize(t * tn.x + cross(n, t) * tn.y + n * tn.z) * (wn * left_normal);
                    left_normal *= 1.0 - wn;
                }
            }
            if (orm_map != QV_DECAL_NONE) {
                orm += qv_decal_sample(orm_map, uv, dx, dy).rgb * (weight * left_orm);
                left_orm *= 1.0 - weight;
            }
        }
    }
    vec3 base = color + left * s.base;
    vec3 o = orm + left_orm * vec3(1.0, s.roughness, 0.0);
    float metal = clamp(o.z, 0.0, 1.0);
    s.roughness = clamp(o.y, 0.0, 1.0);
    s.f0 = mix(s.f0, base, metal);
    s.base = base * (1.0 - metal);
    s.n = normalize(normal + left_normal * n);
    s.nv = dot(s.n, s.v);
    light.occlusion = clamp(o.x, 0.0, 1.0);
    light.emission *= scene[QV_VIEW].exposure;
    return light;
}
