// qv_ui.glsl: what the UI programs share: the GPU records of quads, glyphs, clip paths and paints
// as the UI system writes them (byte-exact with scalar layout), and the pixel-to-clip mapping.
#extension GL_EXT_scalar_block_layout : require

// 160 bytes: box, colour, corner radii, border widths, then the words of kind, paint, shadow,
// backdrop and transform (read by the full programs).
struct Quad {
    vec4 box;  // x, y, w, h in pixels
    vec4 color;
    vec4 radii;
    vec4 borders;
    float words[24];
};

// 80 bytes: the glyph's box in pixels, its atlas rectangle, its colour and eight more words.
struct Glyph {
    vec4 box;
    vec4 uv;  // u0, v0, u1, v1
    vec4 color;
    float words[8];
};

// 176 bytes.
struct ClipPath {
    float words[44];
};

// 144 bytes.
struct Paint {
    float words[36];
};

// Pixels of a target of `size` pixels to clip space, y pointing up.
vec4 ui_pixel_to_clip(vec2 p, vec2 size) {
    vec2 c = p / size * 2.0 - 1.0;
    return vec4(c.x, -c.y, 0.0, 1.0);
}

// Corner `i` (0..5, two triangles) of a unit square.
vec2 ui_corner(int i) {
    const vec2 corners[6] = vec2[6](vec2(0, 0), vec2(1, 0), vec2(0, 1), vec2(1, 0), vec2(1, 1), vec2(0, 1));
    return corners[i % 6];
}
