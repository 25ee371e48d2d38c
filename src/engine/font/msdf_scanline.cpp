// msdf_scanline.cpp: where a horizontal line crosses a shape's edges, and the non-zero fill of a
// point on it; the distance field's sign pass trusts this over the distances.
#include <math.h>

#include "engine/font/font.h"
#include "os/os_assert.h"

namespace {

// Crossings of one curve, collected while `next` says which direction the next one must have.
struct Crossings {
    f64* xs;
    i32* dirs;
    i32 count;
    i32 max;
    void add(f64 x, i32 d) {
        xs[count] = x;
        dirs[count] = d;
        count++;
    }
};

// The shared tail of the quadratic and cubic rules. `before[0..n)` are the control points that
// precede the end point, nearest first.
void finish_curve(Crossings* c, i32* next, f64* pending_x, f64 y, MsdfVec2 start, MsdfVec2 end, const MsdfVec2* before,
                  u32 n) {
    if (end.y == y) {
        if (*next > 0 && c->count > 0) {
            c->count--;
            *next = -1;
        }
        bool below = false;
        for (u32 i = 0; i < n; i++) {
            if (end.y != before[i].y) {
                below = end.y < before[i].y;
                break;
            }
        }
        if (below && c->count < c->max) {
            *pending_x = end.x;
            if (*next < 0) {
                c->add(*pending_x, -1);
                *next = 1;
            }
        }
    }
    if (*next != (y >= end.y ? 1 : -1)) {
        if (c->count > 0) {
            c->count--;
        } else {
            if (fabs(end.y - y) < fabs(start.y - y)) *pending_x = end.x;
            c->add(*pending_x, *next);
        }
    }
}

void sort_ascending(f64* t, i32 n) {
    for (i32 i = 1; i < n; i++)
        for (i32 j = i; j > 0 && t[j] < t[j - 1]; j--) {
            f64 s = t[j];
            t[j] = t[j - 1];
            t[j - 1] = s;
        }
}

}  // namespace

i32 msdf_edge_scanline(const MsdfEdge* e, f64 y, f64 xs[3], i32 dirs[3]) {
    const MsdfVec2* p = e->p;
    if (e->kind == 1) {
        if ((y >= p[0].y && y < p[1].y) || (y >= p[1].y && y < p[0].y)) {
            f64 t = (y - p[0].y) / (p[1].y - p[0].y);
            xs[0] = p[0].x + (p[1].x - p[0].x) * t;
            dirs[0] = p[1].y > p[0].y ? 1 : p[1].y < p[0].y ? -1 : 0;
            return 1;
        }
        return 0;
    }
    if (e->kind != 2 && e->kind != 3) return 0;
    bool cubic = e->kind == 3;
    Crossings c = {xs, dirs, 0, cubic ? 3 : 2};
    i32 next = y > p[0].y ? 1 : -1;
    f64 pending_x = p[0].x;
    MsdfVec2 ab = {p[1].x - p[0].x, p[1].y - p[0].y};
    MsdfVec2 br = {p[2].x - p[1].x - ab.x, p[2].y - p[1].y - ab.y};
    if (p[0].y == y) {
        bool up = p[0].y < p[1].y ||
                  (p[0].y == p[1].y && (p[0].y < p[2].y || (cubic && p[0].y == p[2].y && p[0].y < p[3].y)));
        if (up)
            c.add(p[0].x, 1);
        else
            next = 1;
    }
    f64 t[3];
    i32 n;
    MsdfVec2 as = {};
    if (cubic) as = {(p[3].x - p[2].x) - (p[2].x - p[1].x) - br.x, (p[3].y - p[2].y) - (p[2].y - p[1].y) - br.y};
    // y(t) - y = k3 t^3 + k2 t^2 + k1 t + k0. An end on the line is a root known exactly: t = 1 is
    // taken as it is and the other roots come from the quotient by (t - 1), since a computed root
    // just past 1 would be skipped and the end's rules below would then cancel the crossing before
    // it. A start on the line belongs to the start's rule above: the roots come from the quotient by
    // t and t = 0 is never counted again (a curve that leaves the line flat has a double root there,
    // whose zero slope would pass as a crossing). A curve that lies on the line has no roots.
    f64 k3 = cubic ? as.y : 0, k2 = cubic ? 3 * br.y : br.y, k1 = cubic ? 3 * ab.y : 2 * ab.y, k0 = p[0].y - y;
    bool start_on = p[0].y == y;
    if ((cubic ? p[3].y : p[2].y) == y) {
        n = msdf_solve_quadratic(t, k3, k3 + k2, k3 + k2 + k1);
        if (n >= 0) t[n++] = 1;
    } else if (start_on) {
        n = msdf_solve_quadratic(t, k3, k2, k1);
    } else {
        n = cubic ? msdf_solve_cubic(t, k3, k2, k1, k0) : msdf_solve_quadratic(t, k2, k1, k0);
    }
    if (n < 0) n = 0;
    sort_ascending(t, n);
    for (i32 i = 0; i < n && c.count < c.max; i++) {
        f64 r = t[i];
        if (!(r >= 0 && r <= 1) || (start_on && r == 0)) continue;
        f64 dy;
        if (cubic) {
            pending_x = p[0].x + 3 * r * ab.x + 3 * r * r * br.x + r * r * r * as.x;
            dy = 3 * ab.y + 6 * r * br.y + 3 * r * r * as.y;
        } else {
            pending_x = p[0].x + 2 * r * ab.x + r * r * br.x;
            dy = 2 * ab.y + 2 * r * br.y;
        }
        if (next * dy >= 0) {
            c.add(pending_x, next);
            next = -next;
        }
    }
    if (cubic) {
        MsdfVec2 before[3] = {p[2], p[1], p[0]};
        finish_curve(&c, &next, &pending_x, y, p[0], p[3], before, 3);
    } else {
        MsdfVec2 before[2] = {p[1], p[0]};
        finish_curve(&c, &next, &pending_x, y, p[0], p[2], before, 2);
    }
    return c.count;
}

void msdf_scanline(const MsdfShape* shape, f64 y, MsdfScanline* sl) {
    sl->count = 0;
    for (u32 ci = 0; ci < shape->contour_count; ci++) {
        const MsdfContour* c = &shape->contours[ci];
        for (u32 i = 0; i < c->count; i++) {
            f64 xs[3];
            i32 dirs[3];
            i32 n = msdf_edge_scanline(&c->edges[i], y, xs, dirs);
            for (i32 k = 0; k < n; k++) {
                QV_ASSERT(sl->count < sl->cap);
                sl->items[sl->count++] = {xs[k], dirs[k]};
            }
        }
    }
    for (u32 i = 1; i < sl->count; i++)
        for (u32 j = i; j > 0 && sl->items[j].x < sl->items[j - 1].x; j--) {
            MsdfIntersection s = sl->items[j];
            sl->items[j] = sl->items[j - 1];
            sl->items[j - 1] = s;
        }
    i32 sum = 0;
    for (u32 i = 0; i < sl->count; i++) {
        sum += sl->items[i].direction;
        sl->items[i].direction = sum;
    }
}

i32 msdf_scanline_filled(const MsdfScanline* sl, f64 x) {
    u32 lo = 0, hi = sl->count;  // first intersection with x above the query
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (sl->items[mid].x <= x)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return 0;
    return sl->items[lo - 1].direction != 0;
}
