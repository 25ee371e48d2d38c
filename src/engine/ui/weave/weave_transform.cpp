// weave_transform.cpp: the 3x3 layout transforms: identity, composition, inversion, mapping a
// point, and each element's local drawing and hit-test transforms.
#include <math.h>

#include "engine/ui/weave/weave.h"

// As a matrix: [[m0, m2, m4], [m1, m3, m5], [m6, m7, m8 + 1]] acting on (x, y, 1).
static void weave_to_matrix(const Weave_Transform* t, f64 out[3][3]) {
    out[0][0] = t->m[0], out[0][1] = t->m[2], out[0][2] = t->m[4];
    out[1][0] = t->m[1], out[1][1] = t->m[3], out[1][2] = t->m[5];
    // The last element is stored less 1, so an affine transform ends in three zeros and the cheap
    // paths can test for that.
    out[2][0] = t->m[6], out[2][1] = t->m[7], out[2][2] = (f64)t->m[8] + 1.0;
}

// Undoes weave_to_matrix; the 1 is taken off in f64, before narrowing, so a bottom corner near 1
// keeps its small remainder.
static Weave_Transform weave_from_matrix(const f64 m[3][3]) {
    return Weave_Transform{{(f32)m[0][0], (f32)m[1][0], (f32)m[0][1], (f32)m[1][1], (f32)m[0][2], (f32)m[1][2],
                            (f32)m[2][0], (f32)m[2][1], (f32)(m[2][2] - 1.0)}};
}

// The product a * b applies b first, then a: with a moving x by 10 and b doubling it, x = 1
// becomes 12, not 22.
Weave_Transform Weave__ComposeTransforms(const Weave_Transform* a, const Weave_Transform* b) {
    if (Weave__TransformIsIdentity(a)) return *b;
    if (Weave__TransformIsIdentity(b)) return *a;
    f64 ma[3][3], mb[3][3], r[3][3];
    weave_to_matrix(a, ma);
    weave_to_matrix(b, mb);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) r[i][j] = ma[i][0] * mb[0][j] + ma[i][1] * mb[1][j] + ma[i][2] * mb[2][j];
    return weave_from_matrix(r);
}

// On failure `out` is left untouched. Everything is worked out before the write, so `out` may be
// `t` itself.
bool Weave__InvertTransform(const Weave_Transform* t, Weave_Transform* out) {
    const f32* m = t->m;
    bool projective = m[6] != 0 || m[7] != 0 || m[8] != 0;
    if (!projective) {
        f64 det = (f64)m[0] * m[3] - (f64)m[2] * m[1];
        // The determinant is judged against the size of the columns, not an absolute limit: a
        // uniform scale of 0.001 has det 1e-6 and scale 1e-6, and still inverts.
        f64 scale = (fabs(m[0]) + fabs(m[1])) * (fabs(m[2]) + fabs(m[3]));
        // Negated so that a NaN determinant fails too; an all-zero linear part fails because 0 > 0
        // is false.
        if (!(fabs(det) > 1e-6 * scale)) return false;
        f64 i0 = m[3] / det, i1 = -m[1] / det, i2 = -m[2] / det, i3 = m[0] / det;
        // The inverse translation is the old one sent through the inverted linear part and
        // negated.
        f64 i4 = -(i0 * m[4] + i2 * m[5]), i5 = -(i1 * m[4] + i3 * m[5]);
        *out = Weave_Transform{{(f32)i0, (f32)i1, (f32)i2, (f32)i3, (f32)i4, (f32)i5, 0, 0, 0}};
        return true;
    }
    f64 a[3][3];
    weave_to_matrix(t, a);
    // Cofactors of the first row serve twice: they give the determinant, then the first column of
    // the inverse.
    f64 c00 = a[1][1] * a[2][2] - a[1][2] * a[2][1];
    f64 c01 = a[1][2] * a[2][0] - a[1][0] * a[2][2];
    f64 c02 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
    f64 det = a[0][0] * c00 + a[0][1] * c01 + a[0][2] * c02;
    f64 scale = (fabs(a[0][0]) + fabs(a[1][0]) + fabs(a[2][0])) * (fabs(a[0][1]) + fabs(a[1][1]) + fabs(a[2][1])) *
                (fabs(a[0][2]) + fabs(a[1][2]) + fabs(a[2][2]));
    if (!(fabs(det) > 1e-9 * scale)) return false;
    f64 inv[3][3];
    // Dividing by det keeps the true size and sign of w, which Weave__TransformPoint tests. A
    // matrix diag(1, 1, 2) gives a last element of 0.5, stored as -0.5.
    inv[0][0] = c00 / det;
    inv[1][0] = c01 / det;
    inv[2][0] = c02 / det;
    inv[0][1] = (a[0][2] * a[2][1] - a[0][1] * a[2][2]) / det;
    inv[1][1] = (a[0][0] * a[2][2] - a[0][2] * a[2][0]) / det;
    inv[2][1] = (a[0][1] * a[2][0] - a[0][0] * a[2][1]) / det;
    inv[0][2] = (a[0][1] * a[1][2] - a[0][2] * a[1][1]) / det;
    inv[1][2] = (a[0][2] * a[1][0] - a[0][0] * a[1][2]) / det;
    inv[2][2] = (a[0][0] * a[1][1] - a[0][1] * a[1][0]) / det;
    *out = weave_from_matrix(inv);
    return true;
}

Weave_Vector2 Weave__TransformPoint(const Weave_Transform* t, Weave_Vector2 p) {
    const f32* m = t->m;
    f32 x = m[0] * p.x + m[2] * p.y + m[4];
    f32 y = m[1] * p.x + m[3] * p.y + m[5];
    if (m[6] != 0 || m[7] != 0 || m[8] != 0) {
        f32 w = m[6] * p.x + m[7] * p.y + m[8] + 1;
        // At or beyond the horizon the division would blow up or mirror the point, so a huge but
        // finite position is returned. With m[6] = -0.01 and the rest identity, x = 50 has w = 0.5
        // and lands at 100, while x = 200 has w = -1 and ends here.
        if (w <= 1e-6f) return Weave_Vector2{3.0e38f, 3.0e38f};
        x /= w;
        y /= w;
    }
    return Weave_Vector2{x, y};
}

static Weave_Transform weave_translate(f32 x, f32 y) {
    return Weave_Transform{{1, 0, 0, 1, x, y, 0, 0, 0}};
}

// The configuration's linear part with all zeros read as the identity.
static void weave_linear_part(const Weave_SharedElementConfig* s, f32* a, f32* b, f32* c, f32* d) {
    *a = s->a, *b = s->b, *c = s->c, *d = s->d;
    // Only all four zeros mean "not set"; a quarter turn (0, 1, -1, 0) stays as it is.
    if (*a == 0 && *b == 0 && *c == 0 && *d == 0) *a = *d = 1;
}

// The pivot is not looked at, since alone it moves nothing. A scale of 0 does count as a change,
// unlike an all-zero linear part.
bool Weave__SharedConfigMoves(const Weave_SharedElementConfig* s) {
    f32 a, b, c, d;
    weave_linear_part(s, &a, &b, &c, &d);
    bool perspective = s->perspectiveX != 0 || s->perspectiveY != 0;
    bool linearIdentity = a == 1 && b == 0 && c == 0 && d == 1;
    return perspective || !linearIdentity || s->scaleX != 1 || s->scaleY != 1 || s->translateX != 0 ||
           s->translateY != 0;
}

// Local drawing and hit-test transforms of an element drawn in `box`; the hit-test transform
// leaves out scale and translation, so a scaled or moved element is hit at its layout box.
void Weave__ElementTransform(Weave_LayoutElement* element, Weave_BoundingBox box, Weave_Transform* draw,
                             Weave_Transform* hit) {
    *draw = *hit = Weave__IdentityTransform();
    Weave_ElementConfig* config = Weave__FindElementConfig(element, WEAVE__ELEMENT_CONFIG_TYPE_SHARED);
    if (!config) return;
    const Weave_SharedElementConfig* s = (const Weave_SharedElementConfig*)config->config;
    f32 fx = s->pivotX, fy = s->pivotY;
    // A pivot is a fraction of the box, and (0, 0) means the centre, so the exact top-left corner
    // cannot be chosen; (0, 0.5) still gives the left edge.
    if (fx == 0 && fy == 0) fx = fy = 0.5f;
    f32 px = box.x + box.width * fx, py = box.y + box.height * fy;
    if (!Weave__SharedConfigMoves(s)) return;
    f32 a, b, c, d;
    weave_linear_part(s, &a, &b, &c, &d);
    bool perspective = s->perspectiveX != 0 || s->perspectiveY != 0;
    bool linearIdentity = a == 1 && b == 0 && c == 0 && d == 1;
    if (!perspective) {
        // Only `draw` changes here. For a box at x = 100, 50 wide, the pivot is 125; scaleX = 2
        // gives an offset of -125, so the edges go to 75 and 175.
        if (linearIdentity) {
            *draw = Weave_Transform{{s->scaleX, 0, 0, s->scaleY, px - px * s->scaleX + s->translateX,
                                     py - py * s->scaleY + s->translateY, 0, 0, 0}};
            return;
        }
        // Each scale multiplies a column, so scaling happens along the element's own axes before
        // the linear part, the same order as in the perspective path below.
        f32 m0 = s->scaleX * a, m1 = s->scaleX * b, m2 = s->scaleY * c, m3 = s->scaleY * d;
        *draw = Weave_Transform{{m0, m1, m2, m3, px + s->translateX - (m0 * px + m2 * py),
                                 py + s->translateY - (m1 * px + m3 * py), 0, 0, 0}};
        *hit = Weave_Transform{{a, b, c, d, px - (a * px + c * py), py - (b * px + d * py), 0, 0, 0}};
        return;
    }
    // The perspective terms act on offsets from the pivot, where w is exactly 1, so the pivot
    // itself is not shifted by the division.
    Weave_Transform linear = {{a, b, c, d, 0, 0, s->perspectiveX, s->perspectiveY, 0}};
    Weave_Transform scale = {{s->scaleX, 0, 0, s->scaleY, 0, 0, 0, 0, 0}};
    Weave_Transform toPivot = weave_translate(-px, -py);
    Weave_Transform back = weave_translate(px + s->translateX, py + s->translateY);
    // Built from right to left: move the pivot to the origin, scale, apply linear part and
    // perspective, then move back.
    Weave_Transform t1 = Weave__ComposeTransforms(&scale, &toPivot);
    Weave_Transform t2 = Weave__ComposeTransforms(&linear, &t1);
    *draw = Weave__ComposeTransforms(&back, &t2);
    Weave_Transform backHit = weave_translate(px, py);
    // Without the scale, w differs from the drawn one as well: 10 right of the pivot with scaleX =
    // 2, drawing uses 1 + 20 * perspectiveX and hit testing 1 + 10 * perspectiveX.
    Weave_Transform h1 = Weave__ComposeTransforms(&linear, &toPivot);
    *hit = Weave__ComposeTransforms(&backHit, &h1);
}
