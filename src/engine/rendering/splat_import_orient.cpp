// splat_import_orient.cpp: the orientation estimate of an imported splat scene: the ground plane
// by seeded plane hypotheses and refinement, then a viewpoint in the scene's open space and a
// forward direction. Every random draw is a fixed LCG indexed by hypothesis, so the result is the
// same for any lane count.
#include <math.h>
#include <string.h>

#include "engine/rendering/splat_import.h"
#include "lib/thread_context.h"

#define SPLAT_LCG_SEED 0x9E3779B9u
#define SPLAT_GRID 48
// One more entry per axis than the grid, so that index 0 can be a border of zeros and box sums
// need no special case at the edge.
#define SPLAT_SAT (SPLAT_GRID + 1)

// The starting value loses to any scored plane, because real scores are never below 0. A caller
// can tell that nothing was found by a score still at -1.
void splat_plane_candidate_init(SplatPlaneCandidate* c) {
    memset(c, 0, sizeof *c);
    c->score = -1.0;
    c->normal[1] = 1.0f;
    c->hypothesis = 0xFFFFFFFFu;
}

// Equal scores go to the lower hypothesis, so merging in any order picks the same winner. Without
// the tie rule the result would depend on how the hypotheses were split over lanes.
void splat_plane_candidate_take(SplatPlaneCandidate* c, const SplatPlaneCandidate* other) {
    if (other->score > c->score || (other->score == c->score && other->hypothesis < c->hypothesis)) *c = *other;
}

// Relies on unsigned 32-bit wraparound as its modulus.
u32 splat_lcg_next(u32 state) {
    return 1664525u * state + 1013904223u;
}

// x(k + steps) from x(k) by composing the affine step with itself (square and multiply).
u32 splat_lcg_skip(u32 state, u64 steps) {
    // The accumulated step starts as the identity, so zero steps return the state unchanged. For
    // steps = 3 the first round takes the single step, the second the doubled one, and together
    // they make three.
    u32 mul = 1664525u, add = 1013904223u, acc_mul = 1, acc_add = 0;
    for (; steps; steps >>= 1) {
        if (steps & 1) {
            acc_mul *= mul;
            acc_add = acc_add * mul + add;
        }
        // add has to be updated before mul is squared, since composing the step with itself uses
        // the old multiplier.
        add = add * mul + add;
        mul *= mul;
    }
    return acc_mul * state + acc_add;
}

static inline f32 splat_dot3(const f32* a, const f32* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

static inline f32 splat_length3(const f32* a) {
    return sqrtf(splat_dot3(a, a));
}

// a / |a|, or zero when the length is not positive.
static void splat_normalize3(f32* a) {
    f32 len = splat_length3(a);
    f32 inv = len > 0.0f ? 1.0f / len : 0.0f;
    for (u32 k = 0; k < 3; k++) a[k] *= inv;
}

// Tests the hypotheses in [first, end) and merges the best into the candidate, which must already
// be initialised. m must not be 0, as the draws are reduced modulo m. Several ranges can run apart
// and be merged later with the same outcome.
void splat_ransac_plane(const f32* samples, u32 m, f32 threshold, u32 first, u32 end, SplatPlaneCandidate* candidate) {
    for (u32 h = first; h < end; h++) {
        // Hypothesis h owns draws 3h + 1 to 3h + 3: 0 takes draws 1-3, 1 takes 4-6. Skipping
        // straight there makes the points independent of where the range began.
        u32 x1 = splat_lcg_skip(SPLAT_LCG_SEED, 3ull * h + 1);
        u32 x2 = splat_lcg_next(x1), x3 = splat_lcg_next(x2);
        const f32* p0 = samples + (u64)(x1 % m) * 3;
        const f32* p2 = samples + (u64)(x2 % m) * 3;
        const f32* p1 = samples + (u64)(x3 % m) * 3;
        f32 a[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        f32 b[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        f32 n[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
        f32 len = splat_length3(n);
        // The cross product's length is twice the triangle's area. Repeated or collinear points
        // give no usable normal and are passed over, as is a NaN length through the negated test.
        if (!(len >= 1e-6f)) continue;
        for (u32 k = 0; k < 3; k++) n[k] /= len;
        f32 offset = splat_dot3(n, p0);
        // Counted without branches (the sides are unpredictable); below is what is left, NaN included.
        u32 above = 0, inliers = 0;
        for (u32 i = 0; i < m; i++) {
            f32 d = splat_dot3(n, samples + (u64)i * 3) - offset;
            above += d > threshold;
            inliers += (d > -threshold) & (d <= threshold);
        }
        u32 below = m - above - inliers;
        // Turns the normal towards the side with more samples, so that up points to where the
        // scene is. above and below keep their old meaning, which does no harm because only the
        // larger of them is used next.
        if (above < below) {
            for (u32 k = 0; k < 3; k++) n[k] = -n[k];
            offset = -offset;
        }
        u32 majority = above > below ? above : below;
        SplatPlaneCandidate c;
        // Rewards many points on the plane and a scene lying on one side of it. With m = 1000, 600
        // above, 300 on the plane and 100 below, the score is 0.6 * 300 = 180; the same 300 with
        // an even 350/350 split score only 105.
        c.score = ((f64)majority / (f64)m) * (f64)inliers;
        memcpy(c.normal, n, 12);
        c.offset = offset;
        c.inlier_fraction = (f32)inliers / (f32)m;
        c.majority_fraction = (f32)majority / (f32)m;
        c.hypothesis = h;
        splat_plane_candidate_take(candidate, &c);
    }
}

void splat_mat3_sym_mul(const f64 m[9], const f64 v[3], f64 out[3]) {
    for (u32 r = 0; r < 3; r++) out[r] = m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2];
}

// Repeated multiplication turns v towards the eigenvector of the largest eigenvalue. v is also the
// starting guess and must not be zero; if a product vanishes or is NaN, the last good v is kept.
void splat_power_iteration(const f64 m[9], f64 v[3]) {
    for (u32 step = 0; step < 64; step++) {
        f64 next[3];
        splat_mat3_sym_mul(m, v, next);
        f64 len = sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2]);
        if (!(len >= 1e-20)) return;
        for (u32 k = 0; k < 3; k++) v[k] = next[k] / len;
    }
}

// Fits a least-squares plane to the samples near the candidate and derives a confidence. The
// inliers are chosen once, with the candidate's plane, and are not chosen again after the fit.
f32 splat_refine_plane(const f32* samples, u32 m, f32 threshold, const SplatPlaneCandidate* c, f32 out_up[3],
                       f32* out_offset, f32* out_confidence) {
    f32 normal[3] = {c->normal[0], c->normal[1], c->normal[2]};
    f32 offset = c->offset;
    // Summed in f64 because the covariance is a small difference of large sums when the scene lies
    // far from the origin.
    f64 sum[3] = {0, 0, 0}, outer[9] = {0};
    u32 inliers = 0;
    for (u32 i = 0; i < m; i++) {
        const f32* p = samples + (u64)i * 3;
        if (!(fabsf(splat_dot3(c->normal, p) - c->offset) <= threshold)) continue;
        inliers++;
        for (u32 r = 0; r < 3; r++) {
            sum[r] += p[r];
            for (u32 k = 0; k < 3; k++) outer[3 * r + k] += (f64)p[r] * (f64)p[k];
        }
    }
    // With 15 inliers or fewer the fit is skipped and the candidate's own normal and offset are
    // returned.
    if (inliers > 15) {
        f64 centroid[3], cov[9];
        for (u32 r = 0; r < 3; r++) centroid[r] = sum[r] / inliers;
        for (u32 r = 0; r < 3; r++)
            for (u32 k = 0; k < 3; k++) cov[3 * r + k] = outer[3 * r + k] / inliers - centroid[r] * centroid[k];
        // (trace I - M) has the smallest eigenvalue's vector as its largest: the plane normal.
        f64 trace = cov[0] + cov[4] + cov[8], shifted[9];
        // Entries 0, 4 and 8 are the diagonal. Eigenvalues 4, 3 and 0.1 have the trace 7.1 and
        // become 3.1, 4.1 and 7.0, so the flattest direction is now the one power iteration finds.
        for (u32 i = 0; i < 9; i++) shifted[i] = (i % 4 == 0 ? trace : 0.0) - cov[i];
        f64 v[3] = {c->normal[0], c->normal[1], c->normal[2]};
        splat_power_iteration(shifted, v);
        // An eigenvector has no sign of its own, so it is made to agree with the candidate, which
        // faces the majority. This has to precede the offset, which is computed from v.
        if (v[0] * c->normal[0] + v[1] * c->normal[1] + v[2] * c->normal[2] < 0)
            for (u32 k = 0; k < 3; k++) v[k] = -v[k];
        for (u32 k = 0; k < 3; k++) normal[k] = (f32)v[k];
        // The least-squares plane passes through the centroid, so the offset is the centroid's
        // distance along the normal.
        offset = (f32)(v[0] * centroid[0] + v[1] * centroid[1] + v[2] * centroid[2]);
    }
    splat_normalize3(normal);
    memcpy(out_up, normal, 12);
    *out_offset = offset;
    // Inliers count in full from 5% of the samples upwards. A share of 0.03 weighs 0.6, and with a
    // majority of 0.8 the confidence is 0.48. The negated test below turns a NaN into 0.
    f32 inlier_weight = c->inlier_fraction * 20.0f;
    if (!(inlier_weight > 0.0f)) inlier_weight = 0.0f;
    if (inlier_weight > 1.0f) inlier_weight = 1.0f;
    *out_confidence = inlier_weight * c->majority_fraction;
    return *out_confidence;
}

// m samples, position (s x i) mod n with s = max(1, n / m); 0 when the scene is too small or flat.
static u32 splat_take_samples(const f32* positions, u32 stride, u32 n, const f32 bmin[3], const f32 bmax[3], f32* out,
                              f32* out_threshold) {
    f32 d[3] = {bmax[0] - bmin[0], bmax[1] - bmin[1], bmax[2] - bmin[2]};
    // Sets the scale for the threshold, which is 0.4% of it: a diagonal of 50 accepts points
    // within 0.2 of the plane.
    f32 diagonal = splat_length3(d);
    if (n < 64 || !(diagonal > 0.0f)) return 0;
    u32 m = n < SPLAT_PLANE_MAX_SAMPLES ? n : SPLAT_PLANE_MAX_SAMPLES;
    // The step is rounded down, so s * i stays below n and no splat is sampled twice.
    u64 s = n / m > 1 ? n / m : 1;
    // stride is in bytes, hence the cast: positions may be packed or sit inside larger records.
    for (u32 i = 0; i < m; i++) memcpy(out + (u64)i * 3, (const u8*)positions + (s * i % n) * stride, 12);
    *out_threshold = 0.004f * diagonal;
    return m;
}

// Runs the whole estimate on the calling thread with temporary memory. A scene without a usable
// plane leaves up at zero and the confidence at 0, which is what callers have to test.
void splat_estimate_ground_plane(const f32* positions, u32 stride, u32 count, const f32 bmin[3], const f32 bmax[3],
                                 f32 out_up[3], f32* out_offset, f32* out_confidence) {
    memset(out_up, 0, 12);
    *out_offset = 0.0f;
    *out_confidence = 0.0f;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    u32 most = count < SPLAT_PLANE_MAX_SAMPLES ? count : SPLAT_PLANE_MAX_SAMPLES;
    // The extra 16 bytes keep the request above zero for an empty scene.
    f32* samples = (f32*)arena_push(scope.arena, (u64)most * 12 + 16, 16, 0);
    f32 threshold = 0.0f;
    u32 m = splat_take_samples(positions, stride, count, bmin, bmax, samples, &threshold);
    if (m) {
        SplatPlaneCandidate c;
        splat_plane_candidate_init(&c);
        splat_ransac_plane(samples, m, threshold, 0, SPLAT_PLANE_HYPOTHESES, &c);
        // A score of 0 means no inliers, or no samples off the plane to tell which side is up, so
        // nothing is refined.
        if (c.score > 0.0) splat_refine_plane(samples, m, threshold, &c, out_up, out_offset, out_confidence);
    }
    temp_alloc_scope_end(&scope);
}

// Prepares the state the lanes share: one sample array that they read and one candidate for each
// to write. Positions, count and bounds must be final before this call. The sample array is sized
// for the maximum and reused by later calls.
u32 splat_import_sample_points(SplatImporter* im, u32 lanes) {
    if (!im->samples)
        im->samples = (f32*)im->allocator.alloc(im->allocator.user, (u64)SPLAT_PLANE_MAX_SAMPLES * 12, 16, 0);
    im->sample_count =
        splat_take_samples(im->positions, 12, im->count, im->bounds_min, im->bounds_max, im->samples, &im->threshold);
    if (!im->sample_count) return 0;
    im->candidates =
        (SplatPlaneCandidate*)im->allocator.alloc(im->allocator.user, sizeof(SplatPlaneCandidate) * lanes, 8, 0);
    // Each lane only merges into its candidate, so all of them must hold the losing start value
    // first, including lanes that get no hypotheses.
    for (u32 i = 0; i < lanes; i++) splat_plane_candidate_init(im->candidates + i);
    return 1;
}

// Call this after every lane has finished, since it reads all their candidates. The returned
// candidate is the plane as first hypothesised, while the refined plane goes to the outputs.
// Without samples it returns the start value, with score -1 and zeroed outputs.
SplatPlaneCandidate splat_import_select_plane(SplatImporter* im, f32 out_up[3], f32* out_offset, f32* out_confidence) {
    SplatPlaneCandidate best;
    splat_plane_candidate_init(&best);
    memset(out_up, 0, 12);
    *out_offset = 0.0f;
    *out_confidence = 0.0f;
    if (!im->sample_count || !im->candidates) return best;
    for (u32 i = 0; i < im->lanes; i++) splat_plane_candidate_take(&best, im->candidates + i);
    if (best.score > 0.0)
        splat_refine_plane(im->samples, im->sample_count, im->threshold, &best, out_up, out_offset, out_confidence);
    return best;
}

void splat_import_estimate_plane(SplatImporter* im, f32 out_up[3], f32* out_offset, f32* out_confidence) {
    splat_estimate_ground_plane(im->positions, 12, im->count, im->bounds_min, im->bounds_max, out_up, out_offset,
                                out_confidence);
}

// Sums the counts in a box whose corners are both included, from eight table reads whatever its
// size. Intermediate values may wrap in u32, but the wraps cancel in the final sum.
u32 splat_sat_box_sum(const u32* sat, i32 x0, i32 y0, i32 z0, i32 x1, i32 y1, i32 z1) {
    auto at = [sat](i32 x, i32 y, i32 z) { return sat[((u32)z * SPLAT_SAT + (u32)y) * SPLAT_SAT + (u32)x]; };
    // Table entry x covers the cells below x, so only the upper corner moves by one: for the
    // single cell 5, entry 6 minus entry 5 is left.
    x1++, y1++, z1++;
    return at(x1, y1, z1) - at(x0, y1, z1) - at(x1, y0, z1) - at(x1, y1, z0) + at(x0, y0, z1) + at(x0, y1, z0) +
           at(x1, y0, z0) - at(x0, y0, z0);
}

static i32 splat_clamp_cell(i32 v) {
    return v < 0 ? 0 : v >= SPLAT_GRID ? SPLAT_GRID - 1 : v;
}

// Scratch of the framing, from the importer's allocator (it is released with it).
struct SplatFrameScratch {
    u32* sampled;  // splat indices
    // Signed height over the ground plane, with the same index as sampled.
    f32* heights;
    u32* counts;    // 48^3
    // Steps to the nearest occupied cell: 0 in an occupied one, 0xFFFF while not yet reached.
    u16* distance;  // 48^3
    // A cell is queued at most once, when its distance is set, so one entry per cell is enough.
    u32* queue;     // 48^3
    u32* sat;       // 49^3
};

// Fills the orientation in stages and returns at the first one that cannot be carried out, leaving
// the later fields at zero. A caller may thus get a plane without a spread, or both without an
// anchor, and should look at forward_valid before using the direction.
void splat_import_frame_scene(SplatImporter* im, SplatOrientation* o) {
    memset(o, 0, sizeof *o);
    u32 n = im->count;
    if (n < 64) return;
    f32 up[3], offset = 0.0f, confidence = 0.0f;
    memcpy(up, im->orientation.up, 12);
    offset = im->orientation.plane_offset;
    confidence = im->orientation.confidence;
    // Reuses the plane already stored in the importer. 0.5 only tells a unit vector from the zero
    // vector of a missing estimate, in which case the plane is estimated here.
    if (splat_length3(up) < 0.5f) splat_import_estimate_plane(im, up, &offset, &confidence);
    if (!(confidence > 0.0f) || !(splat_length3(up) >= 0.5f)) return;
    memcpy(o->up, up, 12);
    o->plane_offset = offset;
    o->confidence = confidence;

    Allocator* a = &im->allocator;
    const u32 cells = SPLAT_GRID * SPLAT_GRID * SPLAT_GRID;
    u32 k = n < 200000u ? n : 200000u;
    // Takes up to 200000 splats spread over the array: a million splats give a step of 5.
    u64 stride = n / k > 1 ? n / k : 1;
    SplatFrameScratch s;
    s.sampled = (u32*)a->alloc(a->user, (u64)k * 4, 16, 0);
    s.heights = (f32*)a->alloc(a->user, (u64)k * 4, 16, 0);
    u32 positive = 0;
    f32 top = 0.0f;
    for (u32 i = 0; i < k; i++) {
        s.sampled[i] = (u32)(stride * i % n);
        s.heights[i] = splat_dot3(up, im->positions + (u64)s.sampled[i] * 3) - offset;
        if (s.heights[i] > 0.0f && s.heights[i] < INFINITY) {  // a splat at infinity is no band top
            positive++;
            if (s.heights[i] > top) top = s.heights[i];
        }
    }
    // At least 64 samples must lie above the plane for the percentile below to mean something.
    if (positive <= 63) return;
    u32 histogram[512] = {};
    for (u32 i = 0; i < k; i++) {
        f32 h = s.heights[i];
        if (!(h > 0.0f && h < INFINITY)) continue;
        // The highest sample lands exactly on 511, and the minimum keeps rounding from stepping
        // past the last bin.
        u32 bin = (u32)fminf(h * 511.0f / top, 511.0f);
        histogram[bin]++;
    }
    // Lowers the top to about the 80th percentile, so that a few stray splats high up do not
    // stretch the band. With 1000 positive heights, the bin where the running count reaches 800
    // sets the new top.
    u32 target = (u32)((u64)positive * 80 / 100), running = 0;
    for (u32 b = 0; b < 512; b++) {
        running += histogram[b];
        if (running >= target) {
            f32 refined = ((f32)b + 0.5f) * top / 512.0f;
            if (refined > 0.0f) top = refined;
            break;
        }
    }
    f64 centroid_sum[3] = {0, 0, 0};
    u32 near = 0;
    for (u32 i = 0; i < k; i++) {
        // Keeps the band from slightly under the plane up to the top; the negated test drops NaN
        // heights too.
        if (!(s.heights[i] >= -0.05f * top && s.heights[i] <= top)) continue;
        const f32* p = im->positions + (u64)s.sampled[i] * 3;
        for (u32 c = 0; c < 3; c++) centroid_sum[c] += p[c];
        near++;
    }
    if (near < 32) return;
    f32 c[3] = {(f32)(centroid_sum[0] / near), (f32)(centroid_sum[1] / near), (f32)(centroid_sum[2] / near)};
    f64 spread_sum = 0.0;
    for (u32 i = 0; i < k; i++) {
        if (!(s.heights[i] >= -0.05f * top && s.heights[i] <= top)) continue;
        const f32* p = im->positions + (u64)s.sampled[i] * 3;
        f32 d[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
        // Takes out the part along up, so the spread is the root mean square distance within the
        // ground plane and tall scenes do not inflate it. It needs the finished centroid, hence
        // the second pass.
        f32 along = splat_dot3(d, up);
        for (u32 j = 0; j < 3; j++) d[j] -= along * up[j];
        spread_sum += splat_dot3(d, d);
    }
    f32 spread = (f32)sqrt(spread_sum / near);
    if (!(spread > 0.0f)) return;
    o->spread = spread;

    // Occupancy of the cube c +- spread.
    s.counts = (u32*)a->alloc(a->user, (u64)cells * 4, 16, 1);
    s.distance = (u16*)a->alloc(a->user, (u64)cells * 2, 16, 0);
    s.queue = (u32*)a->alloc(a->user, (u64)cells * 4, 16, 0);
    s.sat = (u32*)a->alloc(a->user, (u64)SPLAT_SAT * SPLAT_SAT * SPLAT_SAT * 4, 16, 1);
    // The cube reaches one spread to each side of the centroid, which makes a cell spread / 24
    // wide.
    f32 side = 2.0f * spread, cell = side / SPLAT_GRID;
    u32 occupied = 0, head = 0, tail = 0;
    for (u32 i = 0; i < k; i++) {
        const f32* p = im->positions + (u64)s.sampled[i] * 3;
        i32 g[3];
        bool inside = true;
        for (u32 j = 0; j < 3; j++) {
            f32 u = (p[j] - (c[j] - spread)) / side;
            inside = inside && u >= 0.0f && u < 1.0f;
            // Converted only while still inside, so that a NaN or infinite position never reaches
            // the float-to-integer cast.
            g[j] = inside ? splat_clamp_cell((i32)(u * SPLAT_GRID)) : 0;
        }
        if (!inside) continue;
        u32 index = ((u32)g[2] * SPLAT_GRID + (u32)g[1]) * SPLAT_GRID + (u32)g[0];
        if (s.counts[index]++ == 0) occupied++;
    }
    // An empty cube has nothing to measure distance from, and a full one has no open cell to stand
    // in.
    if (occupied == 0 || occupied == cells) return;
    for (u32 i = 0; i < cells; i++) {
        // All occupied cells enter the queue at distance 0 before the search starts, so it spreads
        // from all of them at once.
        s.distance[i] = s.counts[i] ? 0 : 0xFFFF;
        if (s.counts[i]) s.queue[tail++] = i;
    }
    static const i32 k_steps[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    // Breadth first over the six face neighbours: cells leave the queue in order of distance, so
    // the first value a cell gets is its smallest and is never revised.
    while (head < tail) {
        u32 i = s.queue[head++];
        i32 x = (i32)(i % SPLAT_GRID), y = (i32)(i / SPLAT_GRID % SPLAT_GRID), z = (i32)(i / (SPLAT_GRID * SPLAT_GRID));
        for (const i32* st : k_steps) {
            i32 nx = x + st[0], ny = y + st[1], nz = z + st[2];
            if (nx < 0 || ny < 0 || nz < 0 || nx >= SPLAT_GRID || ny >= SPLAT_GRID || nz >= SPLAT_GRID) continue;
            u32 j = ((u32)nz * SPLAT_GRID + (u32)ny) * SPLAT_GRID + (u32)nx;
            if (s.distance[j] != 0xFFFF) continue;
            s.distance[j] = (u16)(s.distance[i] + 1);
            s.queue[tail++] = j;
        }
    }
    // Builds the table for splat_sat_box_sum. Starting at 1 leaves index 0 at the zeros of the
    // allocation, and ascending order ensures that the seven entries read are already done.
    for (u32 z = 1; z < SPLAT_SAT; z++)
        for (u32 y = 1; y < SPLAT_SAT; y++)
            for (u32 x = 1; x < SPLAT_SAT; x++) {
                u32 v = s.counts[((z - 1) * SPLAT_GRID + (y - 1)) * SPLAT_GRID + (x - 1)];
                auto at = [&](u32 xx, u32 yy, u32 zz) { return s.sat[(zz * SPLAT_SAT + yy) * SPLAT_SAT + xx]; };
                s.sat[(z * SPLAT_SAT + y) * SPLAT_SAT + x] = v + at(x - 1, y, z) + at(x, y - 1, z) + at(x, y, z - 1) -
                                                             at(x - 1, y - 1, z) - at(x - 1, y, z - 1) -
                                                             at(x, y - 1, z - 1) + at(x - 1, y - 1, z - 1);
            }

    // The eye height follows the smaller of the scene's width and height: a spread of 10 and a top
    // of 2 give min(1.5, 1.2) = 1.2.
    f32 eye = fminf(0.15f * spread, 0.6f * top);
    if (!(eye > 0.0f)) eye = 0.1f * spread;
    // Moves the centroid along up to eye height. This is the viewpoint that remains if no grid
    // cell qualifies below.
    f32 lift = eye - (splat_dot3(up, c) - offset);
    f32 anchor[3] = {c[0] + up[0] * lift, c[1] + up[1] * lift, c[2] + up[2] * lift};
    f64 best = -1e30;
    for (u32 i = 0; i < cells; i++) {
        u32 r = s.distance[i];
        if (r == 0) continue;
        i32 x = (i32)(i % SPLAT_GRID), y = (i32)(i / SPLAT_GRID % SPLAT_GRID), z = (i32)(i / (SPLAT_GRID * SPLAT_GRID));
        f32 q[3] = {c[0] - spread + ((f32)x + 0.5f) * cell, c[1] - spread + ((f32)y + 0.5f) * cell,
                    c[2] - spread + ((f32)z + 0.5f) * cell};
        f32 t = splat_dot3(up, q) - offset;
        // Allows heights from 0.35 to 2 times the eye height. A cell is side / 48, so a clearance
        // of side / 32 is 1.5 cells and in practice asks for at least two steps to the nearest
        // splat.
        if (!(t >= 0.35f * eye && t <= 2.0f * eye) || !((f32)r * cell >= side / 32.0f)) continue;
        // Counts the splats within 19 cells each way and subtracts six times those within 2, so a
        // good viewpoint has much around it but little right beside it. Clamping trims the boxes
        // at the edge of the grid, and equal scores keep the first cell.
        f64 score =
            (f64)splat_sat_box_sum(s.sat, splat_clamp_cell(x - 19), splat_clamp_cell(y - 19), splat_clamp_cell(z - 19),
                                   splat_clamp_cell(x + 19), splat_clamp_cell(y + 19), splat_clamp_cell(z + 19)) -
            6.0 * (f64)splat_sat_box_sum(s.sat, splat_clamp_cell(x - 2), splat_clamp_cell(y - 2),
                                         splat_clamp_cell(z - 2), splat_clamp_cell(x + 2), splat_clamp_cell(y + 2),
                                         splat_clamp_cell(z + 2));
        if (score > best) {
            best = score;
            memcpy(anchor, q, 12);
        }
    }
    memcpy(o->anchor, anchor, 12);

    f32 t1[3], t2[3];
    // Builds a ground direction as the cross product of up with the x axis. That product shrinks
    // to nothing when up is nearly along x, so the z axis is used there instead.
    if (sqrtf(up[1] * up[1] + up[2] * up[2]) >= 0.1f) {
        t1[0] = 0.0f, t1[1] = up[2], t1[2] = -up[1];
    } else {
        t1[0] = up[1], t1[1] = -up[0], t1[2] = 0.0f;
    }
    splat_normalize3(t1);
    // up x t1 completes the basis; t1 and t2 span the ground plane, and the angles below are
    // measured in it from t1 towards t2.
    t2[0] = up[1] * t1[2] - up[2] * t1[1];
    t2[1] = up[2] * t1[0] - up[0] * t1[2];
    t2[2] = up[0] * t1[1] - up[1] * t1[0];
    splat_normalize3(t2);
    u32 bins[64] = {};
    const f32 two_pi = 6.28318530718f;
    for (u32 i = 0; i < k; i++) {
        if (!(s.heights[i] >= 0.0f && s.heights[i] <= top)) continue;
        const f32* p = im->positions + (u64)s.sampled[i] * 3;
        f32 d[3] = {p[0] - anchor[0], p[1] - anchor[1], p[2] - anchor[2]};
        f32 along = splat_dot3(d, up);
        for (u32 j = 0; j < 3; j++) d[j] -= along * up[j];
        f32 len = splat_length3(d);
        // Very near splats would give a direction that jumps with small moves, and far ones lie
        // outside the scene's core, so both are left out.
        if (!(len >= 0.05f * spread && len <= 1.5f * spread)) continue;
        // Maps -pi..pi to 0..64, with angle 0 at 32. Exactly pi gives 64, which the minimum below
        // puts in the last bin.
        f32 bin = atan2f(splat_dot3(d, t2), splat_dot3(d, t1)) * 64.0f / two_pi + 32.0f;
        bins[bin > 0.0f ? (u32)fminf(bin, 63.0f) : 0]++;
    }
    u32 best_bin = 0, best_sum = 0;
    for (u32 i = 0; i < 64; i++) {
        // Adds both neighbours so that a cluster split by a bin edge is not missed. The indices
        // wrap, as angles do: bin 0 is summed with 63 and 1.
        u32 sum = bins[(i + 63) % 64] + bins[i] + bins[(i + 1) % 64];
        if (sum > best_sum) {
            best_sum = sum;
            best_bin = i;
        }
    }
    // Undoes the mapping above at the middle of the bin: bin 32 gives about 0.049 radians, just
    // past t1.
    f32 angle = ((f32)best_bin + 0.5f) * two_pi / 64.0f - 3.14159265359f;
    for (u32 j = 0; j < 3; j++) o->forward[j] = sinf(angle) * t2[j] + cosf(angle) * t1[j];
    splat_normalize3(o->forward);
    // Set last, so it also vouches for the anchor, the spread and the plane.
    o->forward_valid = 1;
}
