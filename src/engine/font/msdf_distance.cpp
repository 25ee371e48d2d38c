// msdf_distance.cpp: signed distance from a point to one edge, and the polynomial root solvers.
#include <math.h>

#include "engine/font/font.h"
#include "engine/font/internal/msdf_vec.h"

namespace {

// Zero counts as negative, so the factor is never 0 and a point in line with an end tangent keeps
// its full distance.
f64 nonzero_sign(f64 v) {
    return v > 0 ? 1.0 : -1.0;
}

// The dot of the curve rules: 0 inside [0, 1], else the cosine at the nearer end.
f64 end_dot(f64 param, MsdfVec2 dir0, MsdfVec2 qa, MsdfVec2 dir1, MsdfVec2 end_minus_p) {
    if (param >= 0 && param <= 1) return 0;
    // A parameter that gets here lies outside [0, 1], so comparing with 0.5 merely tells "before
    // the start" from "past the end".
    if (param < 0.5) return fabs(v_dot(v_norm(dir0), v_norm(qa)));
    return fabs(v_dot(v_norm(dir1), v_norm(end_minus_p)));
}

// The start and end candidates of a curve: the nearer end point, its signed distance and the
// parameter of the extension through it.
struct CurveNearest {
    f64 best, dist, param;
};
// qa and ep run from the point to the curve's start and end. The callers build end_param_vec
// differently, but it must project on dir1 to more than 1 once the point is past the end. For the
// cubic it is dir1 - ep: a point half a dir1 beyond the end has ep = -0.5 dir1 and gets 1.5.
CurveNearest curve_ends(MsdfVec2 qa, MsdfVec2 dir0, MsdfVec2 dir1, MsdfVec2 ep, MsdfVec2 end_param_vec) {
    CurveNearest n;
    n.best = v_len(qa);
    n.dist = nonzero_sign(v_cross(dir0, qa)) * n.best;
    n.param = -v_dot(qa, dir0) / v_dot(dir0, dir0);
    if (v_len(ep) < n.best) {
        n.best = v_len(ep);
        n.dist = nonzero_sign(v_cross(dir1, ep)) * n.best;
        n.param = v_dot(end_param_vec, dir1) / v_dot(dir1, dir1);
    }
    return n;
}

}  // namespace

// Edges that meet at a corner tie on distance there. The smaller dot then wins, which is the edge
// the point faces more squarely.
bool msdf_distance_less(MsdfSignedDistance a, MsdfSignedDistance b) {
    f64 aa = fabs(a.distance), bb = fabs(b.distance);
    return aa < bb || (aa == bb && a.dot < b.dot);
}

// Returns the root count, or -1 when every value is a solution. Callers that loop up to the count
// treat -1 as no roots.
i32 msdf_solve_quadratic(f64 roots[2], f64 a, f64 b, f64 c) {
    // With b this dominant the second root is near -b / a, over 1e12 in size and useless as a
    // curve parameter, so the equation is solved as linear.
    if (a == 0 || fabs(b) > 1e12 * fabs(a)) {
        if (b == 0) return c == 0 ? -1 : 0;
        roots[0] = -c / b;
        return 1;
    }
    f64 d = b * b - 4 * a * c;
    if (d > 0) {
        f64 s = sqrt(d);
        roots[0] = (s - b) * (0.5 / a);
        roots[1] = (-b - s) * (0.5 / a);
        return 2;
    }
    if (d == 0) {
        roots[0] = b * (-0.5 / a);
        return 1;
    }
    return 0;
}

// Solves x^3 + ax^2 + bx + c = 0. The roots come unsorted: for x^3 - x, q = 1/3 and r = 0, and the
// cosine branch yields -1, 1, 0 in that order.
i32 msdf_solve_cubic_normed(f64 roots[3], f64 a, f64 b, f64 c) {
    f64 a2 = a * a;
    f64 q = (a2 - 3 * b) / 9;
    f64 r = (a * (2 * a2 - 9 * b) + 27 * c) / 54;
    f64 r2 = r * r, q3 = q * q * q;
    f64 third = a / 3;
    if (r2 >= q3) {
        f64 u = -(r >= 0 ? 1.0 : -1.0) * pow(fabs(r) + sqrt(r2 - q3), 1.0 / 3.0);
        // u is 0 for a triple root, where q is 0 too and the division would give NaN.
        f64 v = u == 0 ? 0 : q / u;
        roots[0] = (u + v) - third;
        if (u == v || fabs(u - v) < 1e-12 * fabs(u + v)) {
            roots[1] = -0.5 * (u + v) - third;
            return 2;
        }
        return 1;
    }
    f64 t = r / sqrt(q3);
    // Rounding can push t just past 1 in size, where acos returns NaN.
    if (t < -1) t = -1;
    if (t > 1) t = 1;
    f64 theta = acos(t), sq = -2 * sqrt(q);
    roots[0] = sq * cos(theta / 3) - third;
    roots[1] = sq * cos((theta + 2 * M_PI) / 3) - third;
    roots[2] = sq * cos((theta - 2 * M_PI) / 3) - third;
    return 3;
}

i32 msdf_solve_cubic(f64 roots[3], f64 a, f64 b, f64 c, f64 d) {
    if (a != 0) {
        f64 bn = b / a;
        // A leading term this small puts one root around 1e6 or further out, so dropping to the
        // quadratic loses nothing within [0, 1].
        if (fabs(bn) < 1e6) return msdf_solve_cubic_normed(roots, bn, c / a, d / a);
    }
    return msdf_solve_quadratic(roots, b, c, d);
}

// The parameter is left unclamped for curves and lines alike: below 0 or above 1 tells
// msdf_channel_distance which end the point lies beyond. An unknown kind keeps the huge negative
// distance and parameter 0.
MsdfSignedDistance msdf_edge_signed_distance(const MsdfEdge* e, MsdfVec2 p, f64* out_param) {
    f64 param = 0;
    MsdfSignedDistance result = {-1e240, 1};
    if (e->kind == 1) {
        MsdfVec2 ab = v_sub(e->p[1], e->p[0]), aq = v_sub(p, e->p[0]);
        param = v_dot(aq, ab) / v_dot(ab, ab);
        MsdfVec2 end = param > 0.5 ? e->p[1] : e->p[0];
        f64 ed = v_len(v_sub(end, p));
        bool done = false;
        if (param > 0 && param < 1) {
            f64 l = v_len(ab);
            MsdfVec2 n = l == 0 ? MsdfVec2{0, -1} : MsdfVec2{ab.y / l, -ab.x / l};
            // For a line from (0, 0) to (4, 0) and the point (1, -2), param is 0.25, n is (0, -1)
            // and ortho is 2. That beats the end distance of about 2.24, so the result is {2, 0}.
            f64 ortho = v_dot(n, aq);
            if (fabs(ortho) < ed) {
                result = {ortho, 0};
                done = true;
            }
        }
        if (!done) result = {nonzero_sign(v_cross(aq, ab)) * ed, fabs(v_dot(v_norm(ab), v_norm(v_sub(end, p))))};
    } else if (e->kind == 2) {
        MsdfVec2 qa = v_sub(e->p[0], p), ab = v_sub(e->p[1], e->p[0]);
        MsdfVec2 br = v_sub(v_sub(e->p[2], e->p[1]), ab);
        MsdfVec2 dir0 = msdf_edge_direction(e, 0), dir1 = msdf_edge_direction(e, 1);
        MsdfVec2 ep = v_sub(e->p[2], p);
        CurveNearest ends = curve_ends(qa, dir0, dir1, ep, v_sub(p, e->p[1]));
        f64 best = ends.best, dist = ends.dist;
        param = ends.param;
        f64 t[3];
        // The curve relative to the point is qa + 2t ab + t^2 br. The nearest point has this
        // perpendicular to the tangent ab + t br, and expanding that dot product gives these four
        // coefficients.
        i32 n = msdf_solve_cubic(t, v_dot(br, br), 3 * v_dot(ab, br), 2 * v_dot(ab, ab) + v_dot(qa, br), v_dot(qa, ab));
        for (i32 i = 0; i < n; i++) {
            if (!(t[i] > 0 && t[i] < 1)) continue;
            MsdfVec2 qe = v_add(v_add(qa, v_mul(ab, 2 * t[i])), v_mul(br, t[i] * t[i]));
            f64 d = v_len(qe);
            if (d <= best) {
                best = d;
                dist = nonzero_sign(v_cross(v_add(ab, v_mul(br, t[i])), qe)) * d;
                param = t[i];
            }
        }
        result = {dist, end_dot(param, dir0, qa, dir1, ep)};
    } else if (e->kind == 3) {
        MsdfVec2 qa = v_sub(e->p[0], p), ab = v_sub(e->p[1], e->p[0]);
        MsdfVec2 br = v_sub(v_sub(e->p[2], e->p[1]), ab);
        MsdfVec2 as = v_sub(v_sub(v_sub(e->p[3], e->p[2]), v_sub(e->p[2], e->p[1])), br);
        MsdfVec2 dir0 = msdf_edge_direction(e, 0), dir1 = msdf_edge_direction(e, 1);
        MsdfVec2 ep = v_sub(e->p[3], p);
        CurveNearest ends = curve_ends(qa, dir0, dir1, ep, v_sub(dir1, ep));
        f64 best = ends.best, dist = ends.dist;
        param = ends.param;
        // Perpendicularity on a cubic is a fifth-degree equation, so Newton steps from five evenly
        // spaced seeds stand in for a closed solution.
        for (i32 i = 0; i <= 4; i++) {
            f64 t = i * 0.25;
            MsdfVec2 qe = v_add(v_add(v_add(qa, v_mul(ab, 3 * t)), v_mul(br, 3 * t * t)), v_mul(as, t * t * t));
            MsdfVec2 d1 = v_add(v_add(v_mul(ab, 3), v_mul(br, 6 * t)), v_mul(as, 3 * t * t));
            bool dropped = false;
            for (i32 step = 0; step < 3; step++) {  // four evaluations in all
                MsdfVec2 d2 = v_add(v_mul(br, 6), v_mul(as, 6 * t));
                f64 nt = t - v_dot(qe, d1) / (v_dot(d1, d1) + v_dot(qe, d2));
                // Written as a negation so that NaN from a zero denominator also stops the search.
                // A seed that leaves the range at once is dropped, as the ends are already
                // candidates; a later exit keeps the last good t.
                if (!(nt > 0 && nt < 1)) {
                    if (step == 0) dropped = true;
                    break;
                }
                t = nt;
                qe = v_add(v_add(v_add(qa, v_mul(ab, 3 * t)), v_mul(br, 3 * t * t)), v_mul(as, t * t * t));
                d1 = v_add(v_add(v_mul(ab, 3), v_mul(br, 6 * t)), v_mul(as, 3 * t * t));
            }
            if (dropped) continue;
            f64 d = v_len(qe);
            if (d < best) {
                best = d;
                dist = nonzero_sign(v_cross(d1, qe)) * d;
                param = t;
            }
        }
        result = {dist, end_dot(param, dir0, qa, dir1, ep)};
    }
    if (out_param) *out_param = param;
    return result;
}
