// Range sets of packet numbers and byte offsets.
#include <string.h>

#include "lib/quic/quic_conn.h"

// Keeps a set of u64 values as sorted half-open ranges in one flat array, with the start of range
// i at 2 * i and its end at 2 * i + 1. Ranges neither overlap nor touch, which is what lets
// lookups use a binary search on the ends. Insertion merges, removal trims or splits, and both may
// move the array, so pointers into it don't survive a change.
static void quic_ranges_reserve(QuicRangeSet* s, u32 need) {
    if (need <= s->cap) return;
    u32 cap = s->cap ? s->cap : 8;
    while (cap < need) cap *= 2;
    u64* r = (u64*)s->allocator->alloc(s->allocator->user, (u64)cap * 2 * sizeof(u64), 16, 0);
    if (s->count) memcpy(r, s->ranges, (u64)s->count * 2 * sizeof(u64));
    if (s->ranges) s->allocator->free(s->allocator->user, s->ranges);
    s->ranges = r;
    s->cap = cap;
}

// First range whose end is at or after x (ranges that touch x merge with it).
static u32 quic_ranges_find(const QuicRangeSet* s, u64 x) {
    u32 lo = 0, hi = s->count;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (s->ranges[2 * mid + 1] < x) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

void quic_ranges_insert(QuicRangeSet* s, u64 start, u64 end) {
    if (start >= end) return;
    u32 i = quic_ranges_find(s, start);
    u32 j = i;
    // Slots i to j - 1 are absorbed into the new range. Inserting [2,9) into [1,3) [5,7) [9,11)
    // takes in all three and leaves [1,11).
    while (j < s->count && s->ranges[2 * j] <= end) {
        if (s->ranges[2 * j] < start) start = s->ranges[2 * j];
        if (s->ranges[2 * j + 1] > end) end = s->ranges[2 * j + 1];
        j++;
    }
    if (j == i) {
        quic_ranges_reserve(s, s->count + 1);
        memmove(s->ranges + 2 * (i + 1), s->ranges + 2 * i, (u64)(s->count - i) * 2 * sizeof(u64));
        s->count++;
    } else if (j > i + 1) {
        memmove(s->ranges + 2 * (i + 1), s->ranges + 2 * j, (u64)(s->count - j) * 2 * sizeof(u64));
        s->count -= j - i - 1;
    }
    s->ranges[2 * i] = start;
    s->ranges[2 * i + 1] = end;
    // A limit of 0 means unbounded. Otherwise the lowest ranges are forgotten, so a caller must
    // remember by other means that those values were seen.
    if (s->limit && s->count > s->limit) {
        u32 drop = s->count - s->limit;
        memmove(s->ranges, s->ranges + 2 * drop, (u64)s->limit * 2 * sizeof(u64));
        s->count = s->limit;
    }
}

void quic_ranges_remove(QuicRangeSet* s, u64 start, u64 end) {
    if (start >= end) return;
    for (u32 i = 0; i < s->count;) {
        u64 a = s->ranges[2 * i], b = s->ranges[2 * i + 1];
        if (b <= start || a >= end) {
            i++;
            continue;
        }
        if (a < start && b > end) {  // split in two
            quic_ranges_reserve(s, s->count + 1);
            // The shift leaves a copy of range i in slot i + 1, so its old end is already in
            // place. Removing [3,5) from [0,10) gives [0,3) [5,10).
            memmove(s->ranges + 2 * (i + 1), s->ranges + 2 * i, (u64)(s->count - i) * 2 * sizeof(u64));
            s->count++;
            s->ranges[2 * i + 1] = start;
            s->ranges[2 * (i + 1)] = end;
            return;
        }
        if (a < start) {
            s->ranges[2 * i + 1] = start;
            i++;
        } else if (b > end) {
            s->ranges[2 * i] = end;
            i++;
        } else {
            // i stays put because the next range has just moved into this slot.
            memmove(s->ranges + 2 * i, s->ranges + 2 * (i + 1), (u64)(s->count - i - 1) * 2 * sizeof(u64));
            s->count--;
        }
    }
}

int quic_ranges_contains(const QuicRangeSet* s, u64 x) {
    // Ends are exclusive, so a range holding x must end at x + 1 or later: with [3,5), 4 is found
    // and 5 is not.
    u32 i = quic_ranges_find(s, x + 1);
    return i < s->count && s->ranges[2 * i] <= x && x < s->ranges[2 * i + 1];
}

u64 quic_ranges_skip(const QuicRangeSet* s, u64 x) {
    u32 i = quic_ranges_find(s, x + 1);
    return i < s->count && s->ranges[2 * i] <= x && x < s->ranges[2 * i + 1] ? s->ranges[2 * i + 1] : x;
}

// Adds [start, end) to set, leaving out what `minus` holds.
void quic_ranges_insert_minus(QuicRangeSet* set, u64 start, u64 end, const QuicRangeSet* minus) {
    // Adding [0,10) minus [2,4) [6,12) inserts [0,2) and [4,6); start then becomes 12 and nothing
    // is left for the final insert. minus must not be the set being filled.
    for (u32 i = 0; i < minus->count && start < end; i++) {
        u64 a = minus->ranges[2 * i], b = minus->ranges[2 * i + 1];
        if (b <= start) continue;
        if (a >= end) break;
        if (a > start) quic_ranges_insert(set, start, a);
        start = b;
    }
    if (start < end) quic_ranges_insert(set, start, end);
}

void quic_ranges_free(QuicRangeSet* s) {
    if (s->ranges) s->allocator->free(s->allocator->user, s->ranges);
    s->ranges = nullptr;
    s->cap = 0;
    s->count = 0;
}
