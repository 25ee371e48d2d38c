#version 450
// ui_text: glyphs from the glyph buffer as multi-channel distance fields. The median of the three
// channels is the distance to the glyph's edge; the font's distance range over the glyph's size
// on screen turns it into pixels. Pass 0 fills, pass 1 draws the outline band, pass 2 a narrow
// shadow softened by its blur, pass 3 the coverage of the text-shadow prepass.
#include "qv_ui_text.glsl"
