// qv_lod_fade.glsl: the LOD-fade dither. A fade byte names the cells of a 4 x 4 ordered dither in
// which its level draws: 0 draws every pixel; otherwise the low nibble is the first cell and 16
// minus the high nibble (0 meaning 16) the end. The two levels of a fade hold complementary bytes,
// so between them every pixel is drawn once. The same cells as the renderer's CPU rule.
#ifndef QV_LOD_FADE_GLSL
#define QV_LOD_FADE_GLSL

// The step (0..15) at which the ordered dither takes pixel p of its 4 x 4 block.
uint qv_lod_dither_cell(uvec2 p) {
    uint y = p.y & 3u, s = (p.x ^ p.y) & 3u;
    return (y >> 1) | ((s >> 1) << 1) | ((y & 1u) << 2) | ((s & 1u) << 3);
}

bool qv_lod_fade_covers(uint fade, uvec2 p) {
    if (fade == 0u) return true;
    uint first = fade & 15u, end = 16u - (fade >> 4);
    uint c = qv_lod_dither_cell(p);
    return c >= first && c < end;
}

#endif
