// qv_cell_hash.glsl: a hash of an integer lattice cell and a seed (32-bit integer mixing) and the
// uniform value in [0, 1) it gives, for the skies' procedural noise and star field, and the
// mixing the clouds' noise hash shares. The stylized sky's and the clouds' tests evaluate the same
// mixing on the CPU, so any change here is a change there.
#ifndef QV_CELL_HASH_GLSL
#define QV_CELL_HASH_GLSL

// The integer mixing every lattice hash ends with.
uint qv_hash_mix(uint h) {
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

uint qv_cell_hash(ivec2 c, uint seed) {
    return qv_hash_mix((uint(c.x) * 0x8da6b343u) ^ (uint(c.y) * 0xd8163841u) ^ (seed * 0xcb1ab31fu));
}

float qv_cell_rand(ivec2 c, uint seed) {
    return float(qv_cell_hash(c, seed) >> 8) * (1.0 / 16777216.0);
}
#endif
