// The lane audit: sync matching, recorded accesses and their check, and the API and task labels.
#include "lib/lane_audit.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/internal/thread_context_internal.h"
#include "lib/lane_barrier.h"
#include "lib/rng.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_memory.h"

#ifndef QV_LANE_AUDIT
#define QV_LANE_AUDIT 0
#endif
const u32 lane_audit_enabled = QV_LANE_AUDIT ? 1u : 0u;

// Both tables have one row per context slot. A lane writes at ctx->slot, while lane_audit_check
// and lane_sync_audited read rows 0 to lanes - 1, so the lanes being checked must occupy exactly
// those slots. No row is locked: the barrier waits around each check keep the writers away from
// lane 0's reads and clears.
static LaneSyncInfo g_sync_info[QV_MAX_LANES];
static LaneAccessLog g_access_log[QV_MAX_LANES];

LaneSyncInfo* lane_sync_info(u32 slot) {
    return slot < QV_MAX_LANES ? &g_sync_info[slot] : nullptr;
}
LaneAccessLog* lane_access_log(u32 slot) {
    return slot < QV_MAX_LANES ? &g_access_log[slot] : nullptr;
}

// Appends formatted text to a fixed buffer, cutting at its end.
struct TextCursor {
    // len leaves out the terminator and stays below cap. When a text is cut, len is set to cap -
    // 1, so later calls return at once: with cap 4096 it stops at 4095, and 4095 + 1 >= 4096.
    char* buf;
    u64 cap;
    u64 len;
};
static void text_add(TextCursor* t, const char* pattern, const FmtArgs* args) {
    if (t->len + 1 >= t->cap) return;
    u64 n = fmt_buf(t->buf + t->len, t->cap - t->len, pattern, args);
    t->len += n;
    if (t->len >= t->cap) t->len = t->cap - 1;
}

static void describe_sync(TextCursor* t, const LaneSyncInfo* info) {
    if (info->api_label)
        text_add(t, "% (%:%)", FMT_ARGS(info->api_label, lane_file_name(info->sync_file), info->sync_line));
    else
        text_add(t, "%:%", FMT_ARGS(lane_file_name(info->sync_file), info->sync_line));
}

static const char* access_name(u8 access) {
    return access == 1 ? "reads" : access == 2 ? "writes" : "reads and writes";
}

// Every lane stores where it is, meets the others, and waits again while slot 0 compares the rows
// and runs the access check. A mismatch panics before the accesses are looked at, since records of
// lanes running different code have no common calls to compare.
void lane_sync_audited(ThreadContext* ctx, const char* file, u32 line, LaneAuditFindings* findings) {
    LaneSyncInfo* me = &g_sync_info[ctx->slot];
    // A lane inside a labelled task must not sync: the other lanes may be busy with other tasks
    // and never arrive. The test comes before the barrier, so it ends in a message rather than a
    // hang.
    if (me->task_label)
        QV_PANIC("lane_sync from %:% on thread %, which is %", lane_file_name(file), line, ctx->lane, me->task_label);
    // Stored before the first barrier, which publishes the row to slot 0.
    me->sync_file = file;
    me->sync_line = line;
    ctx->sync_count++;
    lane_barrier_wait(ctx->barrier, ctx->lanes, "the all-lane barrier", nullptr, 0);
    if (ctx->slot == 0) {
        const LaneSyncInfo* first = &g_sync_info[0];
        bool mismatch = false;
        for (u32 l = 1; l < ctx->lanes; l++) {
            const LaneSyncInfo* o = &g_sync_info[l];
            // File names are compared as text because one source file can have its path string at
            // different addresses in different translation units.
            if (o->sync_line != first->sync_line ||
                strcmp(lane_file_name(o->sync_file), lane_file_name(first->sync_file)) != 0)
                mismatch = true;
        }
        if (ctx->lanes > 1 && mismatch) {
            char buf[4096];
            TextCursor t = {buf, sizeof buf, 0};
            // sync_count was already raised for this sync, so the number shown counts from 0 since
            // the last frame end.
            text_add(&t, "SYNC MISMATCH at sync #%: lanes are not running the same code.\n  thread 0 : ",
                     FMT_ARGS(ctx->sync_count - 1));
            describe_sync(&t, first);
            for (u32 l = 1; l < ctx->lanes; l++) {
                const LaneSyncInfo* o = &g_sync_info[l];
                if (o->sync_line == first->sync_line &&
                    strcmp(lane_file_name(o->sync_file), lane_file_name(first->sync_file)) == 0)
                    continue;
                text_add(&t, "\n  thread % : ", FMT_ARGS(l));
                describe_sync(&t, o);
            }
            text_add(&t,
                     "\nevery lane must reach every lane_sync, in the same order. usual causes:\n  - a lane-synced API "
                     "behind is_main_thread(), or an early return before it\n  - a branch on data that differs per "
                     "lane\n  - single-lane test code calling a lane-synced API",
                     FMT_ARGS());
            QV_PANIC("%", buf);
        }
        u32 found = lane_audit_check(ctx, file, line, nullptr, findings);
        // Written only when a list was passed; a check that logs leaves the earlier number in
        // place.
        if (findings) g_access_log[0].last_findings = found;
    }
    // Holds the other lanes until slot 0 has read and emptied their rows. Without it they would
    // record new accesses into logs that are being cleared.
    lane_barrier_wait(ctx->barrier, ctx->lanes, "the all-lane barrier", nullptr, 0);
}

// Every lane of the context must call this, as both barriers wait for all of them. It checks the
// accesses made since the last sync, then each lane restarts its own sync numbering for the next
// frame.
void lane_audit_frame_end(void) {
    if (!lane_audit_enabled) return;
    ThreadContext* ctx = tctx_current();
    if (!ctx) return;
    lane_barrier_wait(ctx->barrier, ctx->lanes, "the all-lane barrier", nullptr, 0);
    if (ctx->slot == 0) lane_audit_check(ctx, nullptr, 0, "the end of the frame", nullptr);
    ctx->sync_count = 0;
    lane_barrier_wait(ctx->barrier, ctx->lanes, "the all-lane barrier", nullptr, 0);
}

u32 lane_audit_begin_call(ThreadContext* ctx, u64 call_hash) {
    if (!ctx) return 0;
    LaneSyncInfo* info = &g_sync_info[ctx->slot];
    // Order matters: the same calls in a different order are a different sequence.
    info->kernel_hash = splitmix64(info->kernel_hash ^ call_hash);
    // The index before the increment, so the first call after a check is 0. Lanes that make the
    // same calls get the same index for each, which is how the check recognises one call across
    // lanes.
    return g_access_log[ctx->slot].calls++;
}

void lane_audit_forget(u32 slot) {
    if (slot >= QV_MAX_LANES) return;
    memset(&g_sync_info[slot], 0, sizeof(LaneSyncInfo));
    // Cleared field by field because a memset would also drop the pointer to the records buffer,
    // which the slot's next context reuses.
    LaneAccessLog* log = &g_access_log[slot];
    log->count = 0;
    log->calls = 0;
    log->last_findings = 0;
}

void lane_audit_record(ThreadContext* ctx, const void* begin, const void* end, u8 access, u8 marked, const char* term,
                       const char* file, u32 line, u32 call_index) {
    // An empty range touches no bytes and takes up no record.
    if (!ctx || begin >= end) return;
    LaneAccessLog* log = &g_access_log[ctx->slot];
    if (!log->records) log->records = (LaneAccess*)os_alloc(sizeof(LaneAccess) * QV_LANE_AUDIT_ACCESSES);
    if (!log->records || log->count >= QV_LANE_AUDIT_ACCESSES)
        QV_PANIC("lane audit: more than % accesses on lane % between two lane_syncs (the last: '%' at %:%)",
                 QV_LANE_AUDIT_ACCESSES, ctx->lane, term, lane_file_name(file), line);
    LaneAccess* a = &log->records[log->count++];
    a->begin = begin;
    a->end = end;
    // Barrier and generation together date the access: a barrier passed between two accesses gives
    // them different generations.
    a->barrier = ctx->barrier;
    a->term = term;
    a->file = file;
    a->generation = ctx->barrier ? (u32)lane_atomic_load(&ctx->barrier->generation) : 0;
    a->call_index = call_index;
    a->line = line;
    a->access = access;
    a->marked = marked;
}

static void audit_finding(LaneAuditFindings* findings, u32 index, const LaneAuditFinding* f, const char* place) {
    if (findings) {
        // Past capacity only the count grows: 6 findings into room for 4 store 4 and leave count
        // at 6. Nothing here resets count, so a list reused across checks accumulates.
        if (findings->count < findings->capacity) findings->items[findings->count] = *f;
        findings->count++;
        return;
    }
    // Logs the first 16 findings of a check; the rest still count in its result.
    if (index >= 16) return;
    if (f->kind == LANE_AUDIT_OVERLAP)
        QV_LOG_ERROR("lib",
                     "lane audit: lane % % '%' at %:% and lane % % '%' at %:% touch the same bytes with no lane_sync "
                     "between them (found at %)",
                     f->lane_a, access_name(f->access_a), f->term_a, lane_file_name(f->file_a), f->line_a, f->lane_b,
                     access_name(f->access_b), f->term_b, lane_file_name(f->file_b), f->line_b, place);
    else
        QV_LOG_ERROR("lib",
                     "lane audit: lane % passed different pointers or counts to the lane-kernel calls (lane_run, "
                     "lane_foreach, lane_schedule) before % than lane 0: every lane must pass equal arguments, or the "
                     "lanes partition different memory",
                     f->lane_b, place);
}

// Compares every pair of lanes' records, then the kernel hashes, then empties the rows for the
// next interval. The other lanes must be held at a barrier meanwhile. The work grows with the
// product of two lanes' record counts.
u32 lane_audit_check(ThreadContext* ctx, const char* file, u32 line, const char* place, LaneAuditFindings* findings) {
    char where[256];
    if (line) {
        fmt_buf(where, sizeof where, "the lane_sync at %:%", FMT_ARGS(lane_file_name(file), line));
        place = where;
    } else if (!place) {
        place = "";
    }
    u32 found = 0;
    u32 lanes = ctx->lanes;
    for (u32 a = 0; a < lanes; a++) {
        const LaneAccessLog* la = &g_access_log[a];
        for (u32 b = a + 1; b < lanes; b++) {
            const LaneAccessLog* lb = &g_access_log[b];
            for (u32 i = 0; i < la->count; i++) {
                const LaneAccess* p = &la->records[i];
                for (u32 j = 0; j < lb->count; j++) {
                    const LaneAccess* q = &lb->records[j];
                    // Only accesses under the same barrier and generation can collide. A write at
                    // generation 7 and a read at generation 8 have a barrier between them.
                    if (p->barrier != q->barrier || p->generation != q->generation) continue;
                    // Bit 2 is set for writes, so two reads (1 | 1 = 1) pass, while a read and a
                    // write (1 | 2 = 3) go on to the overlap test.
                    if (!((p->access | q->access) & 2)) continue;
                    // The ends are exclusive: ranges that merely touch, such as bytes 0 to 64 and
                    // 64 to 128, do not overlap.
                    if (!(p->begin < q->end && q->begin < p->end)) continue;
                    // Records of one and the same call are not held against each other. A call
                    // site run twice in a loop has two indices, so lane 0's first pass is still
                    // compared with lane 1's second.
                    if (p->call_index == q->call_index && p->line == q->line && p->file == q->file) continue;
                    // Shared-write modes may overlap each other, but only as pure writes: if
                    // either side also reads (access 3), the pair is reported.
                    if (p->marked && q->marked && p->access == 2 && q->access == 2) continue;
                    LaneAuditFinding f = {LANE_AUDIT_OVERLAP,
                                          (u8)a,
                                          (u8)b,
                                          p->access,
                                          q->access,
                                          p->file,
                                          q->file,
                                          p->term,
                                          q->term,
                                          p->line,
                                          q->line};
                    audit_finding(findings, found++, &f, place);
                }
            }
        }
    }
    // Lane 0 is the reference. If it is the odd one among 4 lanes, lanes 1 to 3 are each reported.
    for (u32 b = 1; b < lanes; b++) {
        if (g_sync_info[b].kernel_hash == g_sync_info[0].kernel_hash) continue;
        LaneAuditFinding f = {};
        f.kind = LANE_AUDIT_ARGUMENTS;
        f.lane_a = 0;
        f.lane_b = (u8)b;
        audit_finding(findings, found++, &f, place);
    }
    // Call indices restart at 0 in all lanes together, which keeps them comparable after the
    // check. Labels and sync places stay.
    for (u32 l = 0; l < lanes; l++) {
        g_access_log[l].count = 0;
        g_access_log[l].calls = 0;
        g_sync_info[l].kernel_hash = 0;
    }
    return found;
}

// Returns the label it replaces, so nested APIs can each put the outer one back. Only the pointer
// is kept: the text must outlive its use in messages.
const char* lane_enter_api(const char* label) {
    ThreadContext* ctx = tctx_current();
    if (!ctx) return nullptr;
    const char* prev = g_sync_info[ctx->slot].api_label;
    g_sync_info[ctx->slot].api_label = label;
    return prev;
}

// Takes the value lane_enter_api returned, not the label of the API being left.
void lane_leave_api(const char* label) {
    if (ThreadContext* ctx = tctx_current()) g_sync_info[ctx->slot].api_label = label;
}

// While a non-null label is set, an audited lane_sync on this lane panics and names it. Hand the
// returned label to lane_task_label_restore when the task ends.
const char* lane_task_label_set(const char* label) {
    ThreadContext* ctx = tctx_current();
    if (!lane_audit_enabled || !ctx) return nullptr;
    const char* prev = g_sync_info[ctx->slot].task_label;
    g_sync_info[ctx->slot].task_label = label;
    return prev;
}

void lane_task_label_restore(const char* label) {
    ThreadContext* ctx = tctx_current();
    if (!lane_audit_enabled || !ctx) return;
    g_sync_info[ctx->slot].task_label = label;
}

const char* lane_task_label(void) {
    ThreadContext* ctx = tctx_current();
    if (!lane_audit_enabled || !ctx) return nullptr;
    return g_sync_info[ctx->slot].task_label;
}
