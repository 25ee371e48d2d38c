// anim_bit_rate_search.cpp: the width of every animated track in every segment, chosen greedily
// so that probe points around each joint stay within the tolerance in object space: a per-track
// pass, a search along the joint's chain of ancestors, a one-bit-at-a-time fallback, and a pass
// that drops tracks constant within a segment to no bits.
#include <math.h>
#include <string.h>

#include <algorithm>

#include "engine/assets/import/anim_clip_encode.h"
#include "engine/assets/import/internal/anim_encode_state.h"
#include "lib/memory.h"

#define ANIM_CURVE_TOLERANCE 0.00025f
#define ANIM_SEGMENT_CONSTANT 1e-5f
// The chain search places its increments on at most this many chain positions nearest the joint:
// every arrangement of a pattern over the whole chain is about L^4 error measures per iteration,
// hours on long chains (tails, hair). Chains up to this length are searched whole.
#define ANIM_CHAIN_WINDOW 16u
// Passes of phase 2's search over every joint before a joint still past the tolerance takes raw tracks.
#define ANIM_SEARCH_PASSES 8u

namespace {

f32 srch_clamp01(f32 v) {
    return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v;
}

void srch_rotate(const f32 q[4], const f32 p[3], f32 out[3]) {
    f32 len2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (!(len2 > 0.0f)) {
        out[0] = out[1] = out[2] = 0.0f;
        return;
    }
    f32 inv = 1.0f / sqrtf(len2);
    f32 x = q[0] * inv, y = q[1] * inv, z = q[2] * inv, w = q[3] * inv;
    f32 vv = x * x + y * y + z * z, vp = x * p[0] + y * p[1] + z * p[2];
    f32 a = w * w - vv;
    f32 cx = y * p[2] - z * p[1], cy = z * p[0] - x * p[2], cz = x * p[1] - y * p[0];
    out[0] = a * p[0] + 2.0f * vp * x + 2.0f * w * cx;
    out[1] = a * p[1] + 2.0f * vp * y + 2.0f * w * cy;
    out[2] = a * p[2] + 2.0f * vp * z + 2.0f * w * cz;
}

AnimTransform srch_identity() {
    AnimTransform t = {};
    t.rotation[3] = 1.0f;
    t.scale = 1.0f;
    return t;
}

// Inlined into the search's loops, where composing chains is most of an encode's time.
inline __attribute__((always_inline)) AnimTransform srch_compose(const AnimTransform* p, const AnimTransform* l) {
    AnimTransform o;
    const f32 *a = p->rotation, *b = l->rotation;
    o.rotation[0] = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
    o.rotation[1] = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
    o.rotation[2] = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
    o.rotation[3] = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
    o.scale = p->scale * l->scale;
    f32 r[3];
    srch_rotate(p->rotation, l->translation, r);
    for (u32 i = 0; i < 3; i++) o.translation[i] = p->translation[i] + p->scale * r[i];
    return o;
}

}  // namespace

AnimTransform anim_transform_compose(const AnimTransform* p, const AnimTransform* l) {
    return srch_compose(p, l);
}

namespace {

// The probe (d, 0, 0), (0, d, 0) or (0, 0, d) mapped by a transform: the same arithmetic as
// srch_rotate with the zero components left out (they add nothing).
void srch_probe(const AnimTransform* t, f32 d, f32 out[3][3]) {
    const f32* q = t->rotation;
    f32 len2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (!(len2 > 0.0f)) {
        for (u32 a = 0; a < 3; a++)
            for (u32 i = 0; i < 3; i++) out[a][i] = t->translation[i];
        return;
    }
    f32 inv = 1.0f / sqrtf(len2);
    f32 x = q[0] * inv, y = q[1] * inv, z = q[2] * inv, w = q[3] * inv;
    f32 a = w * w - (x * x + y * y + z * z);
    const f32 v[3] = {x, y, z};
    for (u32 axis = 0; axis < 3; axis++) {
        f32 vp = v[axis] * d;
        // v x p for p = d along the axis.
        f32 c[3] = {0, 0, 0};
        if (axis == 0) c[1] = z * d, c[2] = -(y * d);
        if (axis == 1) c[0] = -(z * d), c[2] = x * d;
        if (axis == 2) c[0] = y * d, c[1] = -(x * d);
        for (u32 i = 0; i < 3; i++) {
            f32 p = i == axis ? d : 0.0f;
            out[axis][i] = t->translation[i] + t->scale * (a * p + 2.0f * vp * v[i] + 2.0f * w * c[i]);
        }
    }
}

// anim_transform_error with the first transform's probes already mapped: the source's probes
// stay the same through a segment's whole search.
f32 srch_probe_error(const f32 px[3][3], const AnimTransform* y, f32 d) {
    f32 py[3][3];
    srch_probe(y, d, py);
    f32 worst = 0.0f;
    for (u32 axis = 0; axis < 3; axis++) {
        f32 d2 = 0.0f;
        for (u32 i = 0; i < 3; i++) {
            f32 diff = px[axis][i] - py[axis][i];
            d2 += diff * diff;
        }
        f32 e = sqrtf(d2);
        worst = e > worst ? e : worst;
    }
    return worst;
}

}  // namespace

f32 anim_transform_error(const AnimTransform* x, const AnimTransform* y, f32 d) {
    f32 px[3][3];
    srch_probe(x, d, px);
    return srch_probe_error(px, y, d);
}

namespace {

const f32* srch_work(const AnimEncodeState* st, u32 t, u32 k) {
    return st->work + ((u64)t * st->N + k) * 4;
}
const f32* srch_raw(const AnimEncodeState* st, u32 t, u32 k) {
    return st->samples + ((u64)t * st->N + k) * 4;
}

f32 srch_decode(const AnimEncodeState* st, f32 value, u32 c, u32 s, u32 w) {
    if (w >= 24) return value;
    f32 min = st->clip_ranges[2 * c], extent = st->clip_ranges[2 * c + 1];
    f32 v = extent <= 1e-12f ? 0.0f : srch_clamp01((value - min) / extent);
    const u8* sr = st->segment_ranges + 2 * ((u64)s * st->P + c);
    f32 m = (f32)sr[0] / 255.0f, e = (f32)sr[1] / 255.0f;
    f32 u = e <= 1e-12f ? 0.0f : srch_clamp01((v - m) / e);
    if (w == 0) return m * extent + min;
    f32 levels = (f32)((1u << w) - 1);
    f32 q = floorf(u * levels + 0.5f);
    return (m + q * (1.0f / levels) * e) * extent + min;
}

u32 srch_segment_of(const AnimEncodeState* st, u32 k) {
    u32 s = 0;
    while (s + 1 < st->S && st->segment_starts[s + 1] <= k) s++;
    return s;
}

AnimTransform srch_raw_local(const AnimEncodeState* st, u32 j, u32 k) {
    AnimTransform t;
    memcpy(t.translation, srch_raw(st, 3 * j, k), 3 * sizeof(f32));
    memcpy(t.rotation, srch_raw(st, 3 * j + 1, k), 4 * sizeof(f32));
    t.scale = srch_raw(st, 3 * j + 2, k)[0];
    return t;
}

// Track t of the transform replaced by its decoded value at width w in segment s.
void srch_decode_track(const AnimEncodeState* st, AnimTransform* x, u32 t, u32 k, u32 s, u32 w) {
    i32 c0 = st->track_comp[t];
    const f32* v = srch_work(st, t, k);
    switch (t % 3) {
        case 0:
            for (u32 i = 0; i < 3; i++) x->translation[i] = srch_decode(st, v[i], (u32)c0 + i, s, w);
            break;
        case 1: {
            f32 kept[3];
            for (u32 i = 0; i < 3; i++) kept[i] = srch_decode(st, v[i], (u32)c0 + i, s, w);
            anim_quat_restore(kept, (u32)v[3], x->rotation);
            break;
        }
        default:
            x->scale = srch_decode(st, v[0], (u32)c0, s, w);
            break;
    }
}

AnimTransform srch_decoded_local(const AnimEncodeState* st, u32 j, u32 k, u32 s, const u8* row) {
    AnimTransform x = srch_raw_local(st, j, k);
    for (u32 t = 3 * j; t < 3 * j + 3; t++) {
        i32 a = st->track_animated[t];
        if (a >= 0) srch_decode_track(st, &x, t, k, s, row[a] & 31u);
    }
    return x;
}

// The chain from the root down to the joint (at most J entries); returns its length.
u32 srch_chain(const AnimEncodeState* st, u32 joint, u32* chain) {
    u32 n = 0;
    for (i32 j = (i32)joint; j >= 0 && (u32)j < st->J && n < st->J; j = st->parents[j]) chain[n++] = (u32)j;
    std::reverse(chain, chain + n);
    return n;
}

// The decoded object transforms of every joint over the current segment, under the segment's
// current widths (`row`), are kept per joint and rebuilt from the parent's when a joint or one of
// its ancestors changes widths: composing from the root down is the same arithmetic whether a
// parent's transform is taken from the cache or composed again. Joints on a parent cycle are
// always composed along their bounded chain.
struct Search {
    AnimEncodeState* st;
    AnimShell shell;
    u32 s, k0, k1, len;          // segment, its samples [k0, k1) and their count
    u8* row;                     // the segment's widths, A bytes
    AnimTransform* raw_object;   // len x J: the source object transforms over the segment
    f32* raw_probe;              // J x len x 9: the probes of raw_object over the segment, at each joint's distance
    AnimTransform* cache;        // J x len: decoded object transforms under row
    u8* cached;                  // per joint
    AnimTransform* local;        // J x len: decoded local transforms under row
    u8* local_cached;            // per joint
    u8* same;                    // per chain position, scratch: widths as in row
    u32 hot;                     // the segment sample with the largest error last measured
    AnimTransform* prefix;       // window position x len: a candidate's chain composed so far
    u8* prefix_row;              // A: the widths the prefix was composed with
    u8* prefix_depth;            // len: window positions of prefix that hold for the sample
    AnimTransform* split_local;  // window position x 4 x len: decoded locals of the split widths
    u8* resolved;                // per joint: its parent chain reaches a root
    u8* stale;                   // per joint, scratch of the invalidation
    u32* chain;                  // J
    u32* walk;                   // J
    u8* candidate;               // A
    u8* best;                    // A
    u8* work_row;                // A
    u8* iteration_best;          // A
};

// The probes of the joint's source object transform at segment sample i.
const f32 (*srch_raw_probe(const Search* se, u32 joint, u32 i))[3] {
    return (const f32(*)[3])(se->raw_probe + ((u64)joint * se->len + i) * 9);
}

u32 srch_width(const Search* se, const u8* row, u32 t) {
    i32 a = se->st->track_animated[t];
    return a < 0 ? 255u : row[a] & 31u;
}

// The decoded local transforms of a joint under the current widths (len entries), filled on demand.
const AnimTransform* srch_local(Search* se, u32 joint) {
    AnimTransform* out = se->local + (u64)joint * se->len;
    if (!se->local_cached[joint]) {
        for (u32 k = se->k0; k < se->k1; k++) out[k - se->k0] = srch_decoded_local(se->st, joint, k, se->s, se->row);
        se->local_cached[joint] = 1;
    }
    return out;
}

bool srch_same_widths(const Search* se, u32 j, const u8* row) {
    for (u32 t = 3 * j; t < 3 * j + 3; t++) {
        i32 a = se->st->track_animated[t];
        if (a >= 0 && row[a] != se->row[a]) return false;
    }
    return true;
}

// The cached decoded object transforms of a resolved joint (len entries), filled on demand.
const AnimTransform* srch_object(Search* se, u32 joint) {
    const AnimEncodeState* st = se->st;
    u32 n = 0;
    i32 v = (i32)joint;
    while (v >= 0 && !se->cached[v] && n < st->J) {
        se->walk[n++] = (u32)v;
        v = st->parents[v];
    }
    while (n-- > 0) {
        u32 j = se->walk[n];
        i32 p = st->parents[j];
        AnimTransform* out = se->cache + (u64)j * se->len;
        const AnimTransform* local = srch_local(se, j);
        for (u32 i = 0; i < se->len; i++) {
            AnimTransform base = p >= 0 ? se->cache[(u64)p * se->len + i] : srch_identity();
            out[i] = srch_compose(&base, &local[i]);
        }
        se->cached[j] = 1;
    }
    return se->cache + (u64)joint * se->len;
}

// Joints whose widths differ between row and the segment's current widths lose their cached
// transforms, with their descendants; then row becomes current.
void srch_set_row(Search* se, const u8* row) {
    const AnimEncodeState* st = se->st;
    for (u32 j = 0; j < st->J; j++) {
        se->stale[j] = !srch_same_widths(se, j, row);
        if (se->stale[j]) se->local_cached[j] = 0;
    }
    for (u32 i = 0; i < st->J; i++) {
        u32 j = se->shell.order[i];
        i32 p = st->parents[j];
        if (p >= 0 && se->stale[p]) se->stale[j] = 1;
        if (se->stale[j] || !se->resolved[j]) se->cached[j] = 0;
    }
    if (row != se->row) memcpy(se->row, row, st->A);
}

// Object-space error of chain[len - 1] over the segment with the widths of row, which may differ
// from the current widths only at chain positions from `from` on. The measure stops once it
// reaches `stop`: the callers only ask whether it stays below a bound.
f32 srch_chain_error(Search* se, const u32* chain, u32 len, u32 from, const u8* row, f32 stop = INFINITY) {
    u32 joint = chain[len - 1];
    const AnimTransform* base = nullptr;
    if (!se->resolved[joint])
        from = 0;
    else if (from > 0)
        base = srch_object(se, chain[from - 1]);
    for (u32 p = from; p < len; p++) {
        se->same[p] = se->resolved[joint] && srch_same_widths(se, chain[p], row);
        if (se->same[p]) srch_local(se, chain[p]);
    }
    // The largest error is the same in any order; the last worst sample first ends a losing
    // candidate sooner.
    f32 d = se->shell.distance[joint], worst = 0.0f;
    u32 hot = se->hot < se->len ? se->hot : 0, worst_at = hot;
    for (u32 n = 0; n < se->len && worst < stop; n++) {
        u32 i = (hot + n) % se->len, k = se->k0 + i;
        AnimTransform x = base ? base[i] : srch_identity();
        for (u32 p = from; p < len; p++) {
            AnimTransform decoded;
            const AnimTransform* l = &decoded;
            if (se->same[p])
                l = &se->local[(u64)chain[p] * se->len + i];
            else
                decoded = srch_decoded_local(se->st, chain[p], k, se->s, row);
            x = srch_compose(&x, l);
        }
        f32 e = srch_probe_error(srch_raw_probe(se, joint, i), &x, d);
        if (e > worst) worst_at = i;
        worst = fmaxf(worst, e);
    }
    se->hot = worst_at;
    return worst;
}

// As srch_chain_error for a candidate that differs from the current widths only inside the
// chain search's window (positions from `from` on); split_local[q] holds the decoded locals of
// window position q where the candidate changes it (null elsewhere). The window's composition is
// kept per position and sample, and reused up to the first position where the candidate differs
// from the widths it was composed with: a measure that stops early still leaves the samples it
// reached composed for the next candidate.
f32 srch_window_error(Search* se, const u32* chain, u32 len, u32 from, const u8* row,
                      const AnimTransform* const* split_local, f32 stop) {
    u32 joint = chain[len - 1];
    if (!se->resolved[joint]) return srch_chain_error(se, chain, len, from, row, stop);
    const AnimEncodeState* st = se->st;
    u32 W = len - from, agree = W;
    for (u32 q = 0; q < W && agree == W; q++) {
        u32 j = chain[from + q];
        for (u32 t = 3 * j; t < 3 * j + 3; t++) {
            i32 a = st->track_animated[t];
            if (a >= 0 && row[a] != se->prefix_row[a]) agree = q;
        }
    }
    for (u32 i = 0; i < se->len; i++) se->prefix_depth[i] = (u8)std::min<u32>(se->prefix_depth[i], agree);
    memcpy(se->prefix_row, row, st->A);
    const AnimTransform* base = from ? srch_object(se, chain[from - 1]) : nullptr;
    for (u32 p = from; p < len; p++) {
        se->same[p] = srch_same_widths(se, chain[p], row);
        if (se->same[p]) srch_local(se, chain[p]);
    }
    f32 d = se->shell.distance[joint], worst = 0.0f;
    u32 hot = se->hot < se->len ? se->hot : 0, worst_at = hot;
    for (u32 n = 0; n < se->len && worst < stop; n++) {
        u32 i = (hot + n) % se->len, k = se->k0 + i;
        u32 valid = se->prefix_depth[i];
        AnimTransform x = valid ? se->prefix[(u64)(valid - 1) * se->len + i] : base ? base[i] : srch_identity();
        for (u32 q = valid; q < W; q++) {
            u32 p = from + q;
            AnimTransform decoded;
            const AnimTransform* l = &decoded;
            if (se->same[p])
                l = &se->local[(u64)chain[p] * se->len + i];
            else if (split_local[q])
                l = &split_local[q][i];
            else
                decoded = srch_decoded_local(st, chain[p], k, se->s, row);
            x = srch_compose(&x, l);
            se->prefix[(u64)q * se->len + i] = x;
        }
        se->prefix_depth[i] = (u8)W;
        f32 e = srch_probe_error(srch_raw_probe(se, joint, i), &x, d);
        if (e > worst) worst_at = i;
        worst = fmaxf(worst, e);
    }
    se->hot = worst_at;
    return worst;
}

// The joint's error with row, which differs from the current widths at most in its own tracks.
f32 anim_segment_joint_error(Search* se, u32 joint, const u8* row) {
    u32 len = srch_chain(se->st, joint, se->chain);
    return srch_chain_error(se, se->chain, len, len - 1, row);
}

f32 anim_segment_curve_error(const Search* se, u32 t, u32 w) {
    const AnimEncodeState* st = se->st;
    u32 c = (u32)st->track_comp[t];
    f32 worst = 0.0f;
    for (u32 k = se->k0; k < se->k1; k++) {
        f32 v = srch_work(st, t, k)[0];
        worst = fmaxf(worst, fabsf(srch_decode(st, v, c, se->s, w) - v));
    }
    return worst;
}

f32 srch_track_local_error(const Search* se, u32 t, u32 w) {
    const AnimEncodeState* st = se->st;
    u32 j = t / 3;
    f32 worst = 0.0f;
    for (u32 k = se->k0; k < se->k1; k++) {
        AnimTransform raw = srch_raw_local(st, j, k), dec = raw;
        srch_decode_track(st, &dec, t, k, se->s, w);
        worst = fmaxf(worst, anim_transform_error(&raw, &dec, se->shell.distance[j]));
    }
    return worst;
}

void srch_phase1(Search* se) {
    const AnimEncodeState* st = se->st;
    for (u32 a = 0; a < st->A; a++) {
        u32 t = st->animated_track[a];
        u32 w = se->row[a] & 31u;
        if (t >= 3 * st->J) {
            while (w < 24 && anim_segment_curve_error(se, t, w) > ANIM_CURVE_TOLERANCE) w++;
        } else {
            while (w < 24 && srch_track_local_error(se, t, w) > se->shell.tolerance) w++;
        }
        se->row[a] = (u8)w;
    }
    memset(se->cached, 0, st->J);
    memset(se->local_cached, 0, st->J);
}

// The joint's three widths (rotation, translation, scale) in a row.
void srch_set_joint(const AnimEncodeState* st, u8* row, u32 j, const u32 w[3]) {
    const u32 tracks[3] = {3 * j + 1, 3 * j, 3 * j + 2};
    for (u32 i = 0; i < 3; i++) {
        i32 a = st->track_animated[tracks[i]];
        if (a >= 0) row[a] = (u8)w[i];
    }
}

struct SplitMemo {
    u32 ready;
    u32 widths[3];
};

// Best widths of chain[pos] for n extra bits, each split measured on the joint's own error with
// the segment's current widths elsewhere.
void anim_joint_split_bits(Search* se, const u32* chain, u32 pos, u32 n, f32 beat, u32 out[3]) {
    const AnimEncodeState* st = se->st;
    u32 j = chain[pos];
    const u32 tracks[3] = {3 * j + 1, 3 * j, 3 * j + 2};
    u32 cur[3];
    for (u32 i = 0; i < 3; i++) cur[i] = srch_width(se, se->row, tracks[i]);
    memcpy(out, cur, sizeof cur);
    f32 best = beat;
    u8* row = se->work_row;
    for (u32 i = 0; i <= n; i++)
        for (u32 t = 0; t <= n - i; t++) {
            u32 inc[3] = {i, t, n - i - t}, w[3];
            bool ok = true;
            for (u32 x = 0; x < 3 && ok; x++) {
                if (cur[x] == 255u) {
                    ok = inc[x] == 0;
                    w[x] = 255u;
                } else {
                    w[x] = std::min(cur[x] + inc[x], 24u);
                }
            }
            if (!ok) continue;
            memcpy(row, se->row, st->A);
            srch_set_joint(st, row, j, w);
            f32 e = srch_chain_error(se, chain, pos + 1, pos, row, best);
            if (e < best) {
                best = e;
                memcpy(out, w, sizeof w);
            }
        }
}

// One increment pattern over the window's positions: its best error and widths (in se->best).
f32 anim_chain_search(Search* se, const u32* chain, u32 len, u8* pattern, u32 window, SplitMemo* memo, f32 e0,
                      bool* found) {
    const AnimEncodeState* st = se->st;
    f32 E = se->shell.tolerance, best = e0;
    *found = false;
    const AnimTransform* split[ANIM_CHAIN_WINDOW];
    do {
        memcpy(se->candidate, se->row, st->A);
        for (u32 p = 0; p < window; p++) {
            u32 n = pattern[p];
            split[p] = nullptr;
            if (!n) continue;
            u32 pos = len - window + p;
            SplitMemo* m = &memo[p * 4 + n];
            AnimTransform* decoded = se->split_local + (u64)(p * 4 + n) * se->len;
            if (!m->ready) {
                anim_joint_split_bits(se, chain, pos, n, e0, m->widths);
                memcpy(se->work_row, se->row, st->A);
                srch_set_joint(st, se->work_row, chain[pos], m->widths);
                for (u32 i = 0; i < se->len; i++)
                    decoded[i] = srch_decoded_local(st, chain[pos], se->k0 + i, se->s, se->work_row);
                m->ready = 1;
            }
            srch_set_joint(st, se->candidate, chain[pos], m->widths);
            split[p] = decoded;
        }
        if (memcmp(se->candidate, se->row, st->A) == 0) continue;
        f32 e = srch_window_error(se, chain, len, len - window, se->candidate, split, best);
        if (e < best) {
            best = e;
            memcpy(se->best, se->candidate, st->A);
            *found = true;
            if (e < E) return e;
        }
    } while (std::next_permutation(pattern, pattern + window));
    return best;
}

// Phase 2's search over the chain; returns the error reached.
f32 srch_chain_phase(Search* se, u32 joint, f32 error) {
    const AnimEncodeState* st = se->st;
    f32 E = se->shell.tolerance;
    u32* chain = se->chain;
    u32 len = srch_chain(st, joint, chain);
    u32 window = std::min(len, ANIM_CHAIN_WINDOW);
    SplitMemo memo[ANIM_CHAIN_WINDOW * 4];
    u8 pattern[ANIM_CHAIN_WINDOW];
    u8* iteration_best = se->iteration_best;
    for (;;) {
        memset(memo, 0, sizeof memo);
        memset(se->prefix_depth, 0, se->len);
        f32 e0 = error, B = e0;
        static const u8 patterns[6][3] = {{0, 0, 1}, {0, 0, 2}, {0, 1, 1}, {0, 0, 3}, {0, 2, 1}, {1, 1, 1}};
        static const u32 needs[6] = {1, 1, 2, 1, 2, 3};
        for (u32 p = 0; p < 6; p++) {
            if (window < needs[p]) continue;
            memset(pattern, 0, window);
            for (u32 i = 0; i < 3 && i < window; i++) pattern[window - 1 - i] = patterns[p][2 - i];
            bool found = false;
            f32 e = anim_chain_search(se, chain, len, pattern, window, memo, e0, &found);
            if (found && e < B) {
                B = e;
                memcpy(iteration_best, se->best, st->A);
                if (e < E) {
                    srch_set_row(se, iteration_best);
                    return e;
                }
            }
        }
        if (!(B < e0)) return error;
        srch_set_row(se, iteration_best);
        error = B;
        if (B < E) return B;
    }
}

// Phase 2's fallback: one bit at a time, from the joint up to the root.
f32 srch_fallback(Search* se, u32 joint, f32 error) {
    const AnimEncodeState* st = se->st;
    f32 E = se->shell.tolerance;
    u32* chain = se->chain;
    u32 len = srch_chain(st, joint, chain);
    u8* best_row = se->iteration_best;
    u8* row = se->candidate;
    for (u32 p = len; p-- > 0;) {
        u32 j = chain[p];
        const u32 tr = 3 * j, rt = 3 * j + 1, sc = 3 * j + 2;
        memcpy(best_row, se->row, st->A);
        memcpy(row, se->row, st->A);
        f32 best = error;
        for (;;) {
            u32 wr = srch_width(se, row, rt), wt = srch_width(se, row, tr), ws = srch_width(se, row, sc);
            if (wr >= 24 && wt >= 24 && ws >= 24) break;
            u32 raise;
            if (ws < wr && ws < wt)
                raise = sc;
            else if (wr < wt)
                raise = rt;
            else if (wt < wr)
                raise = tr;
            else
                raise = ws < 24 ? rt : tr;
            row[st->track_animated[raise]]++;
            f32 e = srch_chain_error(se, chain, len, p, row, best);
            if (e < best) {
                best = e;
                memcpy(best_row, row, st->A);
            }
            if (e < E) break;
        }
        srch_set_row(se, best_row);
        error = best;
        if (best < E) break;
    }
    return error;
}

// Phase 2's last resort: raw tracks from the joint up its chain until it is within the tolerance
// (a chain of raw tracks decodes as its source). false when every track of the chain already was.
bool srch_raw_chain(Search* se, u32 joint) {
    const AnimEncodeState* st = se->st;
    u32* chain = se->chain;
    u32 len = srch_chain(st, joint, chain);
    u8* row = se->work_row;
    memcpy(row, se->row, st->A);
    bool raised = false;
    for (u32 p = len; p-- > 0;) {
        for (u32 t = 3 * chain[p]; t < 3 * chain[p] + 3; t++) {
            i32 a = st->track_animated[t];
            if (a >= 0 && row[a] != ANIM_RATE_RAW) row[a] = (u8)ANIM_RATE_RAW, raised = true;
        }
        if (!raised) continue;
        srch_set_row(se, row);
        if (anim_segment_joint_error(se, joint, se->row) < se->shell.tolerance) break;
    }
    return raised;
}

// A joint's error depends on its ancestors' widths, which a later joint's search may raise (and a
// wider track is not always a smaller error), so the joints are gone over again until none is past
// the tolerance. Widths only grow; a joint still past it after the bounded passes takes raw tracks
// up its chain, which ends, as each such step leaves more tracks raw.
void srch_phase2(Search* se) {
    const AnimEncodeState* st = se->st;
    f32 E = se->shell.tolerance;
    for (u32 pass = 0;; pass++) {
        bool changed = false;
        for (u32 i = 0; i < st->J; i++) {
            u32 j = se->shell.order[i];
            f32 e = anim_segment_joint_error(se, j, se->row);
            if (e < E) continue;
            if (pass < ANIM_SEARCH_PASSES) {
                changed = true;
                e = srch_chain_phase(se, j, e);
                if (e >= E) srch_fallback(se, j, e);
            } else if (srch_raw_chain(se, j)) {
                changed = true;
            }
        }
        if (!changed) break;
    }
}

bool srch_constant_in_segment(const Search* se, u32 t) {
    const AnimEncodeState* st = se->st;
    u32 slots = t >= 3 * st->J ? 1 : t % 3 == 0 ? 3 : t % 3 == 1 ? 4 : 1;
    const f32* first = srch_work(st, t, se->k0);
    for (u32 k = se->k0; k < se->k1; k++) {
        const f32* v = srch_work(st, t, k);
        for (u32 i = 0; i < slots; i++)
            if (!(fabsf(v[i] - first[i]) <= ANIM_SEGMENT_CONSTANT)) return false;
    }
    return true;
}

// true when a joint's track was dropped: its descendants were not measured with it.
bool srch_phase3(Search* se) {
    const AnimEncodeState* st = se->st;
    bool dropped = false;
    for (u32 a = 0; a < st->A; a++) {
        u32 t = st->animated_track[a];
        u32 w = se->row[a] & 31u;
        if (w == 0 || w == 24 || !srch_constant_in_segment(se, t)) continue;
        if (t >= 3 * st->J) {
            se->row[a] = 0;
            if (anim_segment_curve_error(se, t, 0) > ANIM_CURVE_TOLERANCE) se->row[a] = (u8)w;
            continue;
        }
        memcpy(se->work_row, se->row, st->A);
        f32 before = anim_segment_joint_error(se, t / 3, se->row);
        se->work_row[a] = 0;
        f32 after = anim_segment_joint_error(se, t / 3, se->work_row);
        if (after <= se->shell.tolerance || after <= before + 1e-9f) {
            srch_set_row(se, se->work_row);
            dropped = true;
        }
    }
    return dropped;
}

}  // namespace

f32 anim_component_decode(const AnimEncodeState* st, u32 c, u32 k, u32 w) {
    u32 t = st->comp_track[c];
    f32 value = srch_work(st, t, k)[c - (u32)st->track_comp[t]];
    return srch_decode(st, value, c, srch_segment_of(st, k), w);
}

// Raw object transforms of every joint at sample k (J entries), parents before children where the
// hierarchy allows; joints on a parent cycle compose their bounded chain directly. One sample at a
// time, so that the scratch does not grow with the clip's length.
static void srch_raw_objects(const AnimEncodeState* st, const u32* order, const u8* resolved, u32 k, AnimTransform* out,
                             u32* chain) {
    const u32 J = st->J;
    for (u32 i = 0; i < J; i++) {
        u32 j = order[i];
        AnimTransform l = srch_raw_local(st, j, k);
        AnimTransform* o = &out[j];
        i32 p = st->parents[j];
        if (resolved[j]) {
            AnimTransform base = p >= 0 ? out[(u32)p] : srch_identity();
            *o = anim_transform_compose(&base, &l);
            continue;
        }
        u32 len = srch_chain(st, j, chain);
        AnimTransform x = srch_identity();
        for (u32 c = 0; c < len; c++) {
            AnimTransform cl = srch_raw_local(st, chain[c], k);
            x = anim_transform_compose(&x, &cl);
        }
        *o = x;
    }
}

// Depth order; resolved[j] is 1 for joints whose parent chain reaches a root.
static void srch_order(const AnimEncodeState* st, u32* order, u8* resolved, i32* depth) {
    const u32 J = st->J;
    for (u32 j = 0; j < J; j++) depth[j] = -1;
    bool changed = true;
    for (u32 pass = 0; pass <= J && changed; pass++) {
        changed = false;
        for (u32 j = 0; j < J; j++) {
            if (depth[j] >= 0) continue;
            i32 p = st->parents[j];
            if (p < 0 || (u32)p >= J) {
                depth[j] = 0;
                changed = true;
            } else if (depth[p] >= 0) {
                depth[j] = depth[p] + 1;
                changed = true;
            }
        }
    }
    i32 max_depth = -1;
    for (u32 j = 0; j < J; j++) max_depth = std::max(max_depth, depth[j]);
    u32 n = 0;
    for (i32 d = 0; d <= max_depth; d++)
        for (u32 j = 0; j < J; j++)
            if (depth[j] == d) order[n++] = j;
    for (u32 j = 0; j < J; j++) {
        resolved[j] = depth[j] >= 0;
        if (depth[j] < 0) order[n++] = j;
    }
}

// Lengths and distances of the shell saturate here, so that the tolerance derived from them stays
// finite.
static const f32 ANIM_SHELL_MAX = 3.4028235e38f;

// raw_object and chain: J entries of scratch.
static void srch_shell(const AnimEncodeState* st, const u8* resolved, AnimShell* shell, f32* chain_len, f32* bone,
                       AnimTransform* raw_object, u32* chain) {
    const u32 J = st->J;
    f32* S = shell->distance;
    for (u32 j = 0; j < J; j++) {
        S[j] = 1.0f;
        bone[j] = 0.0f;
        chain_len[j] = 0.0f;
    }
    for (u32 k = 0; k < st->N; k++) {
        srch_raw_objects(st, shell->order, resolved, k, raw_object, chain);
        for (u32 j = 0; j < J; j++) {
            const AnimTransform* o = &raw_object[j];
            S[j] = fmaxf(S[j], fabsf(o->scale));
            i32 p = st->parents[j];
            f32 from[3] = {0, 0, 0};
            if (p >= 0 && (u32)p < J) memcpy(from, raw_object[(u32)p].translation, sizeof from);
            // In doubles: bones past about 1.8e19 would square into an infinite length.
            f64 d2 = 0.0;
            for (u32 i = 0; i < 3; i++) d2 += ((f64)o->translation[i] - from[i]) * ((f64)o->translation[i] - from[i]);
            bone[j] = fmaxf(bone[j], (f32)fmin(sqrt(d2), ANIM_SHELL_MAX));
        }
    }
    // Lengths propagate from children to parents, one level per pass.
    auto propagate = [&](f32* h) {
        bool changed = true;
        for (u32 pass = 0; pass < J && changed; pass++) {
            changed = false;
            for (u32 j = 0; j < J; j++) {
                i32 p = st->parents[j];
                if (p < 0 || (u32)p >= J) continue;
                f32 v = fminf(h[j] + bone[j], ANIM_SHELL_MAX);
                if (v > h[p]) {
                    h[p] = v;
                    changed = true;
                }
            }
        }
    };
    propagate(chain_len);
    f32 L = 1.0f;
    for (u32 j = 0; j < J; j++) L = fmaxf(L, chain_len[j]);
    shell->chain_length = L;
    for (u32 j = 0; j < J; j++) S[j] = fminf(S[j] * L / 60.0f, ANIM_SHELL_MAX);
    propagate(S);
    shell->tolerance = st->error_tolerance > 0.0f ? st->error_tolerance : L / 18000.0f;
}

// Order and shell distances; the scratch is released before returning.
static void srch_measure(const AnimEncodeState* st, AnimShell* shell, u32* chain, u8* resolved) {
    TempScope scope = temp_scope_begin(st->arena);
    u32 J = st->J ? st->J : 1;
    i32* depth = arena_push_array(st->arena, i32, J);
    f32* h = arena_push_array(st->arena, f32, J);
    f32* bone = arena_push_array(st->arena, f32, J);
    AnimTransform* raw = arena_push_array(st->arena, AnimTransform, J);
    srch_order(st, shell->order, resolved, depth);
    srch_shell(st, resolved, shell, h, bone, raw, chain);
    temp_scope_end(scope);
}

void anim_shell_compute(const AnimEncodeState* st, AnimShell* shell) {
    TempScope scope = temp_scope_begin(st->arena);
    u32 J = st->J ? st->J : 1;
    u32* chain = arena_push_array(st->arena, u32, J);
    u8* resolved = arena_push_array(st->arena, u8, J);
    srch_measure(st, shell, chain, resolved);
    temp_scope_end(scope);
}

u64 anim_search_scratch_bytes(u32 joint_count, u64 track_count, u64 num_samples) {
    const u64 Jn = joint_count ? joint_count : 1,
              L = std::min<u64>(num_samples ? num_samples : 1, 2 * ANIM_SEGMENT_SAMPLES);
    // Per joint: the shell distance, order, chain and walk entries, three flags and the measure's
    // depth, lengths and one transform; per joint and segment sample: the source, cached and local
    // transforms and nine probe floats.
    const u64 per_joint = 4 * sizeof(u32) + 5 + 3 * sizeof(f32) + sizeof(AnimTransform) +
                          L * (3 * sizeof(AnimTransform) + 9 * sizeof(f32));
    // The chain window's prefix and split transforms, the prefix depths, five rows of widths, and
    // the alignment of some thirty pushes.
    const u64 window = L * ANIM_CHAIN_WINDOW * 5 * sizeof(AnimTransform) + L;
    return Jn * per_joint + window + 5ull * track_count + 32 * 16;
}

void anim_search_bit_rates(AnimEncodeState* st) {
    if (st->A == 0) return;
    TempScope scope = temp_scope_begin(st->arena);
    const u32 J = st->J, Jn = J ? J : 1;
    Search se = {};
    se.st = st;
    se.shell.distance = arena_push_array(st->arena, f32, Jn);
    se.shell.order = arena_push_array(st->arena, u32, Jn);
    se.chain = arena_push_array(st->arena, u32, Jn);
    se.resolved = arena_push_array(st->arena, u8, Jn);
    se.cached = arena_push_array(st->arena, u8, Jn);
    se.stale = arena_push_array(st->arena, u8, Jn);
    se.walk = arena_push_array(st->arena, u32, Jn);
    srch_measure(st, &se.shell, se.chain, se.resolved);
    u32 longest = 1;
    for (u32 s = 0; s < st->S; s++) longest = std::max(longest, st->segment_starts[s + 1] - st->segment_starts[s]);
    // Only the segment's source object transforms are held: the whole clip's (N x J) would take
    // more scratch than its samples do on a large rig.
    se.raw_object = arena_push_array(st->arena, AnimTransform, (u64)longest * Jn);
    se.cache = arena_push_array(st->arena, AnimTransform, (u64)longest * Jn);
    se.local = arena_push_array(st->arena, AnimTransform, (u64)longest * Jn);
    se.local_cached = arena_push_array(st->arena, u8, Jn);
    se.same = arena_push_array(st->arena, u8, Jn);
    se.prefix = arena_push_array(st->arena, AnimTransform, (u64)longest * ANIM_CHAIN_WINDOW);
    se.prefix_depth = arena_push_array(st->arena, u8, longest);
    se.split_local = arena_push_array(st->arena, AnimTransform, (u64)longest * ANIM_CHAIN_WINDOW * 4);
    se.raw_probe = arena_push_array(st->arena, f32, (u64)longest * Jn * 9);
    se.prefix_row = arena_push_array(st->arena, u8, st->A);
    se.candidate = arena_push_array(st->arena, u8, st->A);
    se.best = arena_push_array(st->arena, u8, st->A);
    se.work_row = arena_push_array(st->arena, u8, st->A);
    se.iteration_best = arena_push_array(st->arena, u8, st->A);
    for (u32 s = 0; s < st->S; s++) {
        se.s = s;
        se.k0 = st->segment_starts[s];
        se.k1 = st->segment_starts[s + 1];
        se.len = se.k1 - se.k0;
        se.row = st->rates + (u64)s * st->A;
        for (u32 i = 0; i < se.len; i++)
            srch_raw_objects(st, se.shell.order, se.resolved, se.k0 + i, se.raw_object + (u64)i * J, se.chain);
        for (u32 j = 0; j < J; j++)
            for (u32 i = 0; i < se.len; i++)
                srch_probe(&se.raw_object[(u64)i * J + j], se.shell.distance[j],
                           (f32(*)[3])(se.raw_probe + ((u64)j * se.len + i) * 9));
        srch_phase1(&se);
        if (J) srch_phase2(&se);
        if (srch_phase3(&se) && J) srch_phase2(&se);
    }
    temp_scope_end(scope);
}

f32 anim_blob_worst_error(const AnimationBlobAsset* blob, const f32* samples, u32 n_source, const i32* parents,
                          f32 error_tolerance, Arena* arena, f32* tolerance) {
    TempScope scope = temp_scope_begin(arena);
    const u32 J = blob->joint_count, Jn = J ? J : 1;
    AnimEncodeState st = {};
    st.J = J;
    st.N = n_source;
    st.samples = samples;
    st.parents = parents;
    st.error_tolerance = error_tolerance;
    st.arena = arena;
    AnimShell shell = {arena_push_array(arena, f32, Jn), 0, 0, arena_push_array(arena, u32, Jn)};
    anim_shell_compute(&st, &shell);
    *tolerance = shell.tolerance;
    Allocator a;
    arena_allocator(&a, arena);
    AnimationBlobReader r;
    animation_blob_reader_init(&r, blob, &a);
    JointPose* pose = arena_push_array(arena, JointPose, Jn);
    AnimTransform* raw = arena_push_array(arena, AnimTransform, Jn);
    AnimTransform* dec = arena_push_array(arena, AnimTransform, Jn);
    f32 worst = 0.0f;
    for (u32 k = 0; k < blob->num_samples && k < n_source; k++) {
        animation_blob_sample_pose(&r, k, pose, nullptr);
        for (u32 i = 0; i < J; i++) {
            u32 j = shell.order[i];
            i32 p = parents[j];
            AnimTransform id = srch_identity();
            AnimTransform local = srch_raw_local(&st, j, k);
            bool linked = p >= 0 && (u32)p < J;
            raw[j] = anim_transform_compose(linked ? &raw[p] : &id, &local);
            dec[j] = anim_transform_compose(linked ? &dec[p] : &id, &pose[j]);
            worst = fmaxf(worst, anim_transform_error(&raw[j], &dec[j], shell.distance[j]));
        }
    }
    temp_scope_end(scope);
    return worst;
}
