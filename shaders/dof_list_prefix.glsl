#version 450
// dof_list_prefix: one thread totals the rows into the info buffer: the tile count and tiles_w,
// then the indirect dispatch arguments of the tiles to blur (byte 8), to copy (byte 20) and to
// downsample (byte 32).

#ifdef QV_COMPUTE
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, std140) uniform _Params {
    uint tiles_w;
    uint tiles_h;
    uint pad0, pad1;
};
layout(set = 1, binding = 32, std430) readonly buffer rows {
    uvec2 row_counts[];
};
layout(set = 1, binding = 64, std430) buffer info {
    uint info_words[12];
};

void main() {
    uvec2 total = uvec2(0u);
    for (uint y = 0u; y < tiles_h; y++) total += row_counts[y];
    uint tiles = tiles_w * tiles_h;
    info_words[0] = tiles;
    info_words[1] = tiles_w;
    info_words[2] = total.x;
    info_words[3] = 1u;
    info_words[4] = 1u;
    info_words[5] = tiles - total.x;
    info_words[6] = 1u;
    info_words[7] = 1u;
    info_words[8] = total.y;
    info_words[9] = 1u;
    info_words[10] = 1u;
    info_words[11] = 0u;
}
#endif
