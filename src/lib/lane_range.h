// lane_range.h: how the lanes of a scope share out n items. Ranges (an even split, one slice per
// lane), claims (lanes take chunks from a shared cursor until none are left) and blocks (lanes
// take whole blocks, each marked taken in a word of its own).
// Callers: lane-parallel loops and the lane kernels.
// Threads: a claim cursor and block words are shared by the lanes of one pass and change only
// through atomics; passes must grow from one use of a cursor to the next.
// Never: waits; a lane that finds nothing left returns false.
#pragma once

#include "lib/base.h"

// A claim pass over a shared cursor: the cursor holds the pass in its high half and the next
// offset in its low half; pass 0 is a cursor never used.
struct LaneClaim {
    u64* cursor;
    u32 pass;
    u32 count;
    u32 chunk;
    u32 state;  // 0 until this lane saw the cursor in the pass, 1 after, 2 once nothing was left
};

struct LaneClaimRange {
    u32 begin;
    u32 end;
};

// A block-claiming pass: a block word equal to the pass marks the block taken in this pass.
struct LaneBlocks {
    u32* words;
    u32 count;
    u32 pass;
    u32 start;
    u32 taken;
};

static inline u32 range_begin(u64 r) {
    return (u32)r;
}
static inline u32 range_end(u64 r) {
    return (u32)(r >> 32);
}
static inline u64 range_make(u32 begin, u32 end) {
    return (u64)begin | ((u64)end << 32);
}

// Slice i of k near-equal slices of n; the first n mod k slices are one longer.
u64 range_split(u32 i, u32 k, u32 n);
// This lane's slice of n: range_split(lane, lanes, n). LANE_RANGE(n) passes the call site.
u64 lane_range(u32 n, const char* file, u32 line);
#define LANE_RANGE(n) lane_range((n), __FILE__, __LINE__)

LaneClaim* lane_claim_begin(LaneClaim* claim, u64* cursor, u32 pass, u32 count, u32 chunk);
// The pass of a claim that every lane of the current scope makes between the same two barriers:
// the barrier's generation plus one, which they all read alike (a generation about to wrap is
// stepped over with one more barrier, which every lane then takes). 0 for a lane alone in its
// scope, which claims everything over a cursor of its own. Two claims over one cursor need a
// barrier between them, or the second has the first's pass and finds nothing left.
u32 lane_scope_pass(void);
bool lane_claim_next(LaneClaim* claim, LaneClaimRange* out);
LaneBlocks* lane_blocks_begin(LaneBlocks* blocks, u32* words, u32 count, u32 pass);
LaneBlocks* lane_blocks_begin_for(LaneBlocks* blocks, u32* words, u32 count, u32 pass, u32 lane, u32 lanes);
bool lane_blocks_next(LaneBlocks* blocks, u32* out);
