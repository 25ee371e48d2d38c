// Radix sort: single-thread, automatic and lane-parallel forms over u32 and u64 keys.
#include "lib/radix_sort.h"

#include <string.h>

#include "lib/lane_barrier.h"
#include "lib/lane_range.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Sorts u32 or u64 keys, with an optional u32 value per key, by counting digits and scattering
// between the caller's arrays and scratch arrays. The public functions are thin wrappers over two
// templates: sort_single for the plain and automatic forms, sort_lanes for the parallel one. Both
// validate the description, turn it into a RadixPlan, count digits with histogram_all, then
// scatter from the lowest digit up and swap source and destination after each executed pass. Lanes
// share their histograms through RadixSortShared, so they must all reach the same barriers in the
// same order.
#define RADIX_AUTO_INSERTION_MAX 64u
#define RADIX_AUTO_WIDE_DIGIT_MIN 6144u

// What one sort works on, after validation.
struct RadixPlan {
    u32 lo;
    u32 width;  // hi - lo
    u32 digit;
    u32 passes;
    u32 buckets;
    u64 mask;  // bits [lo, hi) of a key
};

// An empty range (lo_bit == hi_bit) is valid: it gives zero passes and leaves the data as it is.
static bool desc_valid(const RadixSortDesc* d, u32 key_bits) {
    u32 digit = d->digit_bits ? d->digit_bits : 8;
    u32 hi = d->hi_bit ? d->hi_bit : key_bits;
    return digit <= 16 && hi <= key_bits && d->lo_bit <= hi;
}

void radix_sort_desc_error(const RadixSortDesc* d, u32 key_bits) {
    QV_LOG_ERROR("lib",
                 "radix_sort: invalid desc lo_bit % hi_bit % digit_bits % for % bit keys (digit_bits 1..16, lo_bit <= "
                 "hi_bit <= key bits)",
                 d->lo_bit, d->hi_bit, d->digit_bits, key_bits);
}

bool radix_sort_auto_desc_valid(const RadixSortDesc* d, u32 key_bits) {
    u32 hi = d->hi_bit ? d->hi_bit : key_bits;
    if (d->digit_bits == 0 && d->lo_bit <= hi && hi <= key_bits) return true;
    QV_LOG_ERROR("lib", "radix_sort_auto: digit_bits % must be 0 (the size picks it); lo_bit % hi_bit % for % bit keys",
                 d->digit_bits, d->lo_bit, d->hi_bit, key_bits);
    return false;
}

// Expects a validated description, since width would wrap if lo_bit exceeded hi_bit. Passes round
// up: 32 bits with an 11-bit digit give (32 + 10) / 11 = 3 passes.
static RadixPlan plan_make(const RadixSortDesc* d, u32 key_bits, u32 digit) {
    RadixPlan p;
    u32 hi = d->hi_bit ? d->hi_bit : key_bits;
    p.lo = d->lo_bit;
    p.width = hi - d->lo_bit;
    p.digit = digit;
    p.passes = (p.width + digit - 1) / digit;
    p.buckets = 1u << digit;
    // Shifting a u64 by 64 is undefined, so the full width and a lo of 64 are handled apart.
    u64 ones = p.width >= 64 ? ~0ull : ((1ull << p.width) - 1);
    p.mask = p.lo >= 64 ? 0 : ones << p.lo;
    return p;
}

// The last digit may be narrower than the others and must not pick up bits at or above hi. With
// width 20 and digit 8, pass 2 has only 20 - 16 = 4 bits left, so its mask is 15.
template <typename K>
static inline u32 digit_of(K key, const RadixPlan& p, u32 pass) {
    u32 shift = p.lo + pass * p.digit;
    u32 bits = p.width - pass * p.digit;
    if (bits > p.digit) bits = p.digit;
    return (u32)((u64)key >> shift) & ((1u << bits) - 1);
}

// Sorts in place by the masked key, so bits outside [lo, hi) neither affect the order nor get
// lost.
template <typename K>
static void insertion_sort(K* keys, u32* values, u32 count, u64 mask) {
    for (u32 i = 1; i < count; i++) {
        K k = keys[i];
        u32 v = values ? values[i] : 0;
        u32 j = i;
        // Only strictly greater keys move right, so equal keys keep their order.
        while (j > 0 && ((u64)keys[j - 1] & mask) > ((u64)k & mask)) {
            keys[j] = keys[j - 1];
            if (values) values[j] = values[j - 1];
            j--;
        }
        keys[j] = k;
        if (values) values[j] = v;
    }
}

// Counts every pass's digits over keys[begin, end) into hist (passes x buckets, zeroed) and
// returns whether the masked keys are in non-decreasing order (including the step into `next`
// when given).
template <typename K>
static bool histogram_all(const K* keys, u32 begin, u32 end, const K* next, const RadixPlan& p, u32* hist,
                          bool test_sorted) {
    bool sorted = true;
    u64 prev = 0;
    for (u32 i = begin; i < end; i++) {
        K k = keys[i];
        // One walk over the keys fills the tables of all passes; pass j owns the row that starts
        // at j * buckets.
        for (u32 j = 0; j < p.passes; j++) hist[j * p.buckets + digit_of(k, p, j)]++;
        u64 m = (u64)k & p.mask;
        if (test_sorted && i > begin && m < prev) sorted = false;
        prev = m;
    }
    // Without this step two slices such as [1, 5] and [2, 9] would both report sorted although 5 >
    // 2 across their border.
    if (test_sorted && next && end > begin && ((u64)*next & p.mask) < prev) sorted = false;
    return sorted;
}

// Each offsets entry is the next free position of its bucket and advances with every key written.
// Walking the source upwards keeps keys with equal digits in their order, which the later passes
// rely on. Source and destination must not overlap.
template <typename K>
static void scatter(const K* src, const u32* vsrc, K* dst, u32* vdst, u32 begin, u32 end, const RadixPlan& p, u32 pass,
                    u32* offsets) {
    if (vsrc) {
        for (u32 i = begin; i < end; i++) {
            u32 o = offsets[digit_of(src[i], p, pass)]++;
            dst[o] = src[i];
            vdst[o] = vsrc[i];
        }
    } else {
        for (u32 i = begin; i < end; i++) dst[offsets[digit_of(src[i], p, pass)]++] = src[i];
    }
}

template <typename K>
static RadixSortResult* sort_single(RadixSortResult* out, K* keys, u32* values, K* ks, u32* vs, u32 count,
                                    const RadixSortDesc* desc, bool automatic) {
    const u32 key_bits = sizeof(K) * 8;
    // Set first so that each early return below hands back the caller's own arrays, including the
    // one for an invalid description, where they are unsorted.
    out->keys = keys;
    out->values = values;
    if (automatic) {
        if (!radix_sort_auto_desc_valid(desc, key_bits)) return out;
    } else if (!desc_valid(desc, key_bits)) {
        radix_sort_desc_error(desc, key_bits);
        return out;
    }
    // For full u32 keys, 8 bits mean 4 passes over 256 buckets, and 11 bits mean 3 passes over
    // 2048 buckets.
    u32 digit = automatic ? (count < RADIX_AUTO_WIDE_DIGIT_MIN ? 8u : 11u) : (desc->digit_bits ? desc->digit_bits : 8u);
    RadixPlan p = plan_make(desc, key_bits, digit);
    if (count <= 1 || p.passes == 0) return out;
    if (automatic && count <= RADIX_AUTO_INSERTION_MAX) {
        // Works in place, so the result is in the caller's arrays and the scratch arrays stay
        // untouched.
        insertion_sort(keys, values, count, p.mask);
        return out;
    }
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    u32* hist = arena_push_array(arena, u32, (u64)p.passes * p.buckets);
    bool sorted = histogram_all(keys, 0, count, (const K*)nullptr, p, hist, !(desc->flags & RADIX_SORT_NO_EARLY_OUT));
    if (!(desc->flags & RADIX_SORT_NO_EARLY_OUT) && sorted) {
        temp_scope_end(scope);
        return out;
    }
    K* src = keys;
    K* dst = ks;
    u32* vsrc = values;
    u32* vdst = values ? vs : nullptr;
    for (u32 j = 0; j < p.passes; j++) {
        u32* h = hist + (u64)j * p.buckets;
        // If one bucket holds every key, the pass would copy the data unchanged, so it is skipped
        // without a swap. Testing any one key is enough. For u32 keys all below 65536 and 8-bit
        // digits, passes 2 and 3 are skipped and the two executed passes bring the data back to
        // keys. Counts from the first walk stay usable because reordering does not change a
        // bucket's total.
        if (!(desc->flags & RADIX_SORT_EVERY_PASS) && h[digit_of(src[0], p, j)] == count) continue;
        // Turns counts into start positions in place: counts 2, 0, 3 become 0, 2, 2.
        u32 sum = 0;
        for (u32 b = 0; b < p.buckets; b++) {
            u32 c = h[b];
            h[b] = sum;
            sum += c;
        }
        scatter(src, vsrc, dst, vdst, 0, count, p, j, h);
        K* t = src;
        src = dst;
        dst = t;
        u32* tv = vsrc;
        vsrc = vdst;
        vdst = tv;
    }
    temp_scope_end(scope);
    // After the last swap src names the newest data: the caller's arrays after an even number of
    // executed passes, scratch after an odd number.
    out->keys = src;
    out->values = vsrc;
    return out;
}

template <typename K>
static RadixSortResult* sort_lanes(RadixSortResult* out, RadixSortShared* shared, K* keys, u32* values, K* ks, u32* vs,
                                   u32 count, const RadixSortDesc* desc) {
    const u32 key_bits = sizeof(K) * 8;
    ThreadContext* ctx = tctx_current();
    out->keys = keys;
    out->values = values;
    if (!desc_valid(desc, key_bits)) {
        // Every lane rejects the same description, so only slot 0 logs it, and all leave before
        // the first barrier.
        if (!ctx || ctx->slot == 0) radix_sort_desc_error(desc, key_bits);
        return out;
    }
    RadixPlan p = plan_make(desc, key_bits, desc->digit_bits ? desc->digit_bits : 8u);
    if (count <= 1 || p.passes == 0) return out;
    // Without a thread context there are no other lanes to meet, so the sort runs alone and shared
    // is not used.
    if (!ctx) return sort_single(out, keys, values, ks, vs, count, desc, false);

    u32 lane = ctx->lane, lanes = ctx->lanes;
    LaneBarrier* barrier = ctx->barrier;
    u64 r = range_split(lane, lanes, count);
    u32 begin = range_begin(r), end = range_end(r);
    bool test_sorted = !(desc->flags & RADIX_SORT_NO_EARLY_OUT);

    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    u32* hist = arena_push_array(arena, u32, (u64)p.passes * p.buckets);
    u32* offsets = arena_push_array(arena, u32, p.buckets);
    // The key after this slice is passed along so that the sorted test also covers the border with
    // the next slice.
    bool sorted = histogram_all(keys, begin, end, end < count ? &keys[end] : (const K*)nullptr, p, hist, test_sorted);
    // Publishes a pointer into this lane's temporary arena. Other lanes read it directly, so the
    // scope must stay open until they are done. The barrier below makes sure that every entry is
    // filled before anyone reads one.
    shared->histograms[lane] = hist;
    shared->sorted[lane] = sorted ? 1u : 0u;
    lane_barrier_all(barrier, (i32)lanes);

    // Starts from test_sorted because histogram_all returns true when the test is off, which would
    // otherwise end the sort early.
    bool all_sorted = test_sorted;
    for (u32 l = 0; l < lanes && all_sorted; l++) all_sorted = shared->sorted[l] != 0;
    K* src = keys;
    K* dst = ks;
    u32* vsrc = values;
    u32* vdst = values ? vs : nullptr;
    u32 executed = 0;
    // Which passes run is decided once, from the first counts: a bucket's total does not depend on
    // the key order, and a lane that recounts a pass overwrites its counts while slower lanes may
    // still be reading them, so a later decision could differ between lanes.
    bool needed[64];
    const K first = keys[0];
    for (u32 j = 0; j < p.passes; j++) {
        needed[j] = true;
        if (desc->flags & RADIX_SORT_EVERY_PASS) continue;
        u32 d = digit_of(first, p, j);
        u64 total = 0;
        for (u32 l = 0; l < lanes; l++) total += shared->histograms[l][(u64)j * p.buckets + d];
        needed[j] = total != count;
    }
    for (u32 j = 0; j < p.passes && !all_sorted; j++) {
        u64 off_j = (u64)j * p.buckets;
        if (!needed[j]) continue;
        if (executed > 0) {
            // The data moved since the first count: recount this pass over the new slice.
            u32* h = hist + off_j;
            memset(h, 0, p.buckets * sizeof(u32));
            for (u32 i = begin; i < end; i++) h[digit_of(src[i], p, j)]++;
            // The offsets below read every lane's counts, so all recounts must be finished first.
            lane_barrier_all(barrier, (i32)lanes);
        }
        // Offsets partition every bucket by lane order, so lanes write disjoint positions and the
        // sort stays stable across lanes.
        u32 sum = 0;
        // With bucket counts {2, 4} in lane 0 and {3, 1} in lane 1, lane 0 gets offsets {0, 5} and
        // lane 1 gets {2, 9}.
        for (u32 b = 0; b < p.buckets; b++) {
            u32 mine = sum;
            for (u32 l = 0; l < lanes; l++) {
                u32 c = shared->histograms[l][off_j + b];
                if (l < lane) mine += c;
                sum += c;
            }
            offsets[b] = mine;
        }
        scatter(src, vsrc, dst, vdst, begin, end, p, j, offsets);
        // The destination becomes the next source, and a lane reads keys that others wrote, so all
        // writes must be complete before the swap.
        lane_barrier_all(barrier, (i32)lanes);
        K* t = src;
        src = dst;
        dst = t;
        u32* tv = vsrc;
        vsrc = vdst;
        vdst = tv;
        executed++;
    }
    // Nobody may leave (and rewind the histogram another lane still reads) before all have read.
    if (executed == 0) lane_barrier_all(barrier, (i32)lanes);
    temp_scope_end(scope);
    out->keys = src;
    out->values = vsrc;
    return out;
}

// The result's keys pointer is a void*, so the caller must read it with the key type of the
// function it called.
RadixSortResult* radix_sort_u32(RadixSortResult* out, u32* keys, u32* values, u32* ks, u32* vs, u32 count,
                                const RadixSortDesc* desc) {
    return sort_single(out, keys, values, ks, vs, count, desc, false);
}

RadixSortResult* radix_sort_u64(RadixSortResult* out, u64* keys, u32* values, u64* ks, u32* vs, u32 count,
                                const RadixSortDesc* desc) {
    return sort_single(out, keys, values, ks, vs, count, desc, false);
}

RadixSortResult* radix_sort_auto_u32(RadixSortResult* out, u32* keys, u32* values, u32* ks, u32* vs, u32 count,
                                     const RadixSortDesc* desc) {
    return sort_single(out, keys, values, ks, vs, count, desc, true);
}

RadixSortResult* radix_sort_auto_u64(RadixSortResult* out, u64* keys, u32* values, u64* ks, u32* vs, u32 count,
                                     const RadixSortDesc* desc) {
    return sort_single(out, keys, values, ks, vs, count, desc, true);
}

// All lanes run the same passes, so each ends with the same result pointers.
RadixSortResult* radix_sort_lanes_u32(RadixSortResult* out, RadixSortShared* shared, u32* keys, u32* values, u32* ks,
                                      u32* vs, u32 count, const RadixSortDesc* desc) {
    return sort_lanes(out, shared, keys, values, ks, vs, count, desc);
}

RadixSortResult* radix_sort_lanes_u64(RadixSortResult* out, RadixSortShared* shared, u64* keys, u32* values, u64* ks,
                                      u32* vs, u32 count, const RadixSortDesc* desc) {
    return sort_lanes(out, shared, keys, values, ks, vs, count, desc);
}
