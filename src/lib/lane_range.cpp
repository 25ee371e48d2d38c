// Range splitting, claimed chunks and claimed blocks.
#include "lib/lane_range.h"

#include "lib/internal/thread_context_internal.h"
#include "lib/lane_audit.h"
#include "lib/lane_barrier.h"
#include "os/os_assert.h"

// ---- Ranges, claims, blocks ----

u64 range_split(u32 i, u32 k, u32 n) {
    if (k == 0) return 0;
    u32 q = n / k, r = n % k;
    u32 begin = i * q + (i < r ? i : r);
    u32 end = begin + q + (i < r ? 1u : 0u);
    return range_make(begin, end);
}

u64 lane_range(u32 n, const char* file, u32 line) {
    ThreadContext* ctx = tctx_current();
    QV_ASSERT(ctx);
    if (lane_audit_enabled) {
        const char* label = lane_task_label();
        if (label)
            QV_PANIC(
                "lane_range at %:% on thread %, which is %. It returns this lane's slice, not the task's: use "
                "lane_range_for with the task index, or it->min / it->max in a kernel",
                lane_file_name(file), line, ctx->lane, label);
    }
    return range_split(ctx->lane, ctx->lanes, n);
}

u32 lane_scope_pass(void) {
    ThreadContext* ctx = tctx_current();
    LaneBarrier* b = ctx ? ctx->barrier : nullptr;
    if (!b || ctx->lanes <= 1) return 0;
    u32 gen = (u32)__atomic_load_n(&b->generation, __ATOMIC_ACQUIRE);
    // Pass 0 is the cursor's never-used state and any stand-in would repeat the next call's pass,
    // which would then claim nothing.
    if (gen + 1 == 0) {
        lane_barrier_all(b, ctx->lanes);
        gen = (u32)__atomic_load_n(&b->generation, __ATOMIC_ACQUIRE);
    }
    return gen + 1;
}

enum : u32 { CLAIM_FRESH = 0, CLAIM_IN_PASS = 1, CLAIM_DONE = 2 };

LaneClaim* lane_claim_begin(LaneClaim* claim, u64* cursor, u32 pass, u32 count, u32 chunk) {
    QV_ASSERTF(pass != 0, "lane_claim_begin: pass 0 is the never-used state");
    if (chunk == 0) {
        u32 lanes = tctx_current() ? tctx_current()->lanes : 1;
        chunk = count / (lanes * 8u);
        if (chunk < 64) chunk = 64;
    }
    claim->cursor = cursor;
    claim->pass = pass;
    claim->count = count;
    claim->chunk = chunk;
    claim->state = CLAIM_FRESH;
    return claim;
}

// Whether the claimants of a pass (at most one per lane, each adding one chunk past the count
// before it stops) can take chunks by adding to the offset without carrying into the pass half.
static bool claim_by_add(const LaneClaim* claim) {
    return (u64)claim->count + (u64)claim->chunk * (QV_MAX_LANES + 1) <= 0xFFFFFFFFull;
}

bool lane_claim_next(LaneClaim* claim, LaneClaimRange* out) {
    if (claim->state == CLAIM_IN_PASS && claim_by_add(claim)) {
        // Only this pass's lanes move the cursor now: one atomic add per chunk.
        u32 off = (u32)__atomic_fetch_add(claim->cursor, (u64)claim->chunk, __ATOMIC_ACQ_REL);
        if (off >= claim->count) {
            claim->state = CLAIM_DONE;
            return false;
        }
        *out = {off, claim->count - off < claim->chunk ? claim->count : off + claim->chunk};
        return true;
    }
    if (claim->state == CLAIM_DONE) return false;
    // A lane's first look reads before it adds: an earlier pass's offset can sit anywhere below
    // 2^32, and an add to it could carry into the pass half and fake a later pass.
    u64 cur = lane_atomic_load(claim->cursor);
    for (;;) {
        u32 cur_pass = (u32)(cur >> 32);
        if (cur_pass == claim->pass) {
            claim->state = CLAIM_IN_PASS;
            if (claim_by_add(claim)) return lane_claim_next(claim, out);
            // A count near 2^32: the offset moves by compare-exchange and never past the count.
            u32 off = (u32)cur;
            if (off >= claim->count) {
                claim->state = CLAIM_DONE;
                return false;
            }
            u32 take = claim->count - off < claim->chunk ? claim->count - off : claim->chunk;
            if (__atomic_compare_exchange_n(claim->cursor, &cur, cur + take, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE)) {
                *out = {off, off + take};
                return true;
            }
            continue;
        }
        // The cursor still belongs to an earlier pass: the first lane to move it to this pass
        // takes chunk 0 in the same step, so no reset barrier is needed between passes.
        // Pass 0 is a cursor never used, not a pass from the future: without this, a first
        // claim with a pass in the upper half of the range (a generation past 2^31) asserts.
        if (cur_pass != 0 && (i32)(cur_pass - claim->pass) > 0)
            QV_PANIC("lane_claim_next: cursor already at pass %, claiming pass %; passes must grow", cur_pass,
                     claim->pass);
        u32 first = claim->count < claim->chunk ? claim->count : claim->chunk;
        u64 next = ((u64)claim->pass << 32) | first;
        if (__atomic_compare_exchange_n(claim->cursor, &cur, next, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            claim->state = first ? CLAIM_IN_PASS : CLAIM_DONE;
            if (!first) return false;
            *out = {0, first};
            return true;
        }
    }
}

LaneBlocks* lane_blocks_begin_for(LaneBlocks* blocks, u32* words, u32 count, u32 pass, u32 lane, u32 lanes) {
    QV_ASSERTF(pass != 0, "lane_blocks_begin: pass 0 is the never-claimed state");
    blocks->words = words;
    blocks->count = count;
    blocks->pass = pass;
    blocks->start = count == 0 ? 0 : range_begin(range_split(lane, lanes ? lanes : 1, count)) % count;
    blocks->taken = 0;
    return blocks;
}

LaneBlocks* lane_blocks_begin(LaneBlocks* blocks, u32* words, u32 count, u32 pass) {
    ThreadContext* ctx = tctx_current();
    return lane_blocks_begin_for(blocks, words, count, pass, ctx ? ctx->lane : 0, ctx ? ctx->lanes : 1);
}

bool lane_blocks_next(LaneBlocks* blocks, u32* out) {
    for (;;) {
        u32 i = blocks->taken;
        if (i >= blocks->count) return false;
        blocks->taken = i + 1;
        // In 64 bits: with more than 2^31 blocks, start + i can pass 2^32.
        u64 b = (u64)blocks->start + i;
        if (b >= blocks->count) b -= blocks->count;
        u32 w = lane_atomic_load(&blocks->words[b]);
        if (w == blocks->pass) continue;
        if (__atomic_compare_exchange_n(&blocks->words[b], &w, blocks->pass, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            *out = (u32)b;
            return true;
        }
    }
}
