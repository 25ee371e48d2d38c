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
