// qv_cube.glsl: the cube convention of the environment passes, the same as the CPU code's
// (ibl_cube_face_direction): faces +X -X +Y -Y +Z -Z, and for a point (s, t) of a face in 0..1
// from its top-left corner, u = 2s - 1 and v = 1 - 2t. The direction is not normalised.
vec3 qv_cube_direction(int face, vec2 st) {
    float u = st.x * 2.0 - 1.0, v = 1.0 - st.y * 2.0;
    if (face == 0) return vec3(1.0, v, -u);
    if (face == 1) return vec3(-1.0, v, u);
    if (face == 2) return vec3(u, 1.0, -v);
    if (face == 3) return vec3(u, -1.0, v);
    if (face == 4) return vec3(u, v, 1.0);
    return vec3(-u, v, -1.0);
}
