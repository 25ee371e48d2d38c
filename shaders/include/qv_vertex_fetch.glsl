// qv_vertex_fetch.glsl: one packed vertex read from the geometry pool's words (set 1, binding 34,
// _VertexData) and decoded: position and UV in their boxes, octahedral normal, tangent, second
// UVs and, for skinned layouts, four joints and their weights. The word layout is the packer's
// (src/engine/rendering/mesh_pack.h) and every decode follows mesh_unpack_vertices on the CPU,
// operation for operation, so both give the same vertex.
#extension GL_EXT_scalar_block_layout : require
#include "qv_transform.glsl"  // qv_snorm16

layout(set = 1, binding = 34, scalar) readonly buffer _VertexData {
    uint vertex_words[];
};

float qv_unorm16(uint w, uint shift) {
    return float((w >> shift) & 0xFFFFu) * (1.0 / 65535.0);
}


// A 10-bit field of the tangent word back to [-1, 1].
float qv_unorm10(uint w, uint shift) {
    return float((w >> shift) & 0x3FFu) * (2.0 / 1023.0) - 1.0;
}

// Octahedral decode of a unit normal.
vec3 qv_oct_decode(vec2 e) {
    vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
    if (n.z < 0.0) n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
    return normalize(n);
}

struct QvPackedVertex {
    vec3 position;
    vec3 normal;
    vec4 tangent;  // w: handedness
    vec2 uv;
    vec2 uv1;  // zero without a second UV set
    uvec4 joints;
    vec4 weights;  // zero unless skinned
};

// `v` is the vertex's first word; `layout_bits` the range's layout bits (bit 0 second UVs, 1
// 16-bit joints, 2 colours, 3 half colours, 4 aux, 5 outline normal); the boxes are the range's.
QvPackedVertex qv_vertex_fetch(uint v, uint layout_bits, bool skinned, vec3 box_min, vec3 box_extent, vec2 uv_min,
                               vec2 uv_extent) {
    QvPackedVertex o;
    uint w0 = vertex_words[v], w1 = vertex_words[v + 1u], w2 = vertex_words[v + 2u], w3 = vertex_words[v + 3u];
    o.position = vec3(qv_unorm16(w0, 0u), qv_unorm16(w0, 16u), qv_unorm16(w1, 0u)) * box_extent + box_min;
    o.normal = qv_oct_decode(vec2(qv_snorm16(w1, 16u), qv_unorm10(w2, 0u)));
    vec2 t = vec2(qv_unorm10(w2, 10u), qv_unorm10(w2, 20u));
    float tz = sqrt(max(0.0, 1.0 - t.x * t.x - t.y * t.y));
    o.tangent = vec4(t, (w2 & (1u << 30)) != 0u ? tz : -tz, (w2 >> 31) != 0u ? 1.0 : -1.0);
    o.uv = vec2(qv_unorm16(w3, 0u), qv_unorm16(w3, 16u)) * uv_extent + uv_min;
    o.uv1 = vec2(0.0);
    if ((layout_bits & 1u) != 0u) {
        uint w4 = vertex_words[v + 4u];
        o.uv1 = vec2(qv_unorm16(w4, 0u), qv_unorm16(w4, 16u));
    }
    o.joints = uvec4(0u);
    o.weights = vec4(0.0);
    if (skinned) {
        // Joints follow the optional words: second UVs, colours (one word, two as halves), aux, outline.
        uint j = v + 4u + (layout_bits & 1u) + ((layout_bits >> 2) & 1u) + ((layout_bits >> 3) & 1u) +
                 ((layout_bits >> 4) & 1u) + ((layout_bits >> 5) & 1u);
        uint weight_word;
        if ((layout_bits & 2u) != 0u) {
            o.joints = uvec4(vertex_words[j] & 0xFFFFu, vertex_words[j] >> 16, vertex_words[j + 1u] & 0xFFFFu,
                             vertex_words[j + 1u] >> 16);
            weight_word = vertex_words[j + 2u];
        } else {
            uint b = vertex_words[j];
            o.joints = uvec4(b & 0xFFu, (b >> 8) & 0xFFu, (b >> 16) & 0xFFu, b >> 24);
            weight_word = vertex_words[j + 1u];
        }
        o.weights = unpackUnorm4x8(weight_word);
    }
    return o;
}
