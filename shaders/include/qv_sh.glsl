// qv_sh.glsl: the nine real spherical harmonics of bands 0 to 2 at a unit direction, in the order
// (l, m) = (0, 0), (1, -1), (1, 0), (1, 1), (2, -2), (2, -1), (2, 0), (2, 1), (2, 2), with (x, y, z)
// in the roles of the usual formulas. The sky's projection writes its coefficients in this order
// and the lit surface reads them back in it.
void qv_sh_basis(vec3 d, out float y[9]) {
    y[0] = 0.2820948;
    y[1] = 0.4886025 * d.y;
    y[2] = 0.4886025 * d.z;
    y[3] = 0.4886025 * d.x;
    y[4] = 1.0925484 * d.x * d.y;
    y[5] = 1.0925484 * d.y * d.z;
    y[6] = 0.3153916 * (3.0 * d.z * d.z - 1.0);
    y[7] = 1.0925484 * d.x * d.z;
    y[8] = 0.5462742 * (d.x * d.x - d.y * d.y);
}

// E(n) / pi of nine coefficients (rgb) of a radiance at the unit normal n: the cosine lobe's
// bands weighted 1, 2/3 and 1/4, never negative.
vec3 qv_sh_irradiance(vec3 c[9], vec3 n) {
    float y[9];
    qv_sh_basis(n, y);
    vec3 e = c[0] * y[0];
    for (int k = 1; k < 4; k++) e += c[k] * (y[k] * (2.0 / 3.0));
    for (int k = 4; k < 9; k++) e += c[k] * (y[k] * 0.25);
    return max(e, vec3(0.0));
}
