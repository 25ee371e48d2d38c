// qv_morph.glsl: the morph targets' walk over the blend-shape data as the renderer lays it out:
// at a submesh's table word t, word t + v is the first entry of vertex v and word t + v + 1 its
// end; an entry is 4 words (target index, delta x, y, z) and a vertex's entries are in target
// order. The includer declares `bs_words` (the data) and `bs_weights` (both halves of the weights)
// first. At most QV_MORPH_ENTRIES entries of a vertex are applied.
#ifndef QV_MORPH_GLSL
#define QV_MORPH_GLSL

#define QV_MORPH_ENTRIES 1024u

// The weighted sum of vertex v's deltas; weight_base is the half's base plus the instance's offset.
vec3 qv_morph_delta(uint table, uint v, uint weight_base) {
    uint start = bs_words[table + v], end = bs_words[table + v + 1u];
    uint n = end > start ? min((end - start) / 4u, QV_MORPH_ENTRIES) : 0u;
    vec3 sum = vec3(0.0);
    for (uint i = 0u; i < n; i++) {
        uint e = start + i * 4u;
        vec3 delta = uintBitsToFloat(uvec3(bs_words[e + 1u], bs_words[e + 2u], bs_words[e + 3u]));
        sum += bs_weights[weight_base + bs_words[e]] * delta;
    }
    return sum;
}

#endif
