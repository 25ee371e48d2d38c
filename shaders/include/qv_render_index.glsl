// qv_render_index.glsl: the shaders' twin of render_index.h. qv_render_index: floor(v) held in
// 0 .. count - 1, with NaN (and values below 0) giving 0 and values at or past count (and
// +infinity) count - 1; a plain int() of NaN or of a huge float is undefined in GLSL.
// qv_render_coordinate: the same rule for a texture coordinate, held in 0 .. 1 with NaN giving 0
// (clamp() of NaN is undefined too).

int qv_render_index(float v, int count) {
    if (count <= 0 || !(v > 0.0)) return 0;
    if (v >= float(count)) return count - 1;
    return min(int(v), count - 1);
}

float qv_render_coordinate(float v) {
    return v > 0.0 ? min(v, 1.0) : 0.0;
}
