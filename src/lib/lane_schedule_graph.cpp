// The lane schedule's graph builder: tasks, the runs' signature, dependencies and the graph cache.
#include "lib/internal/lane_schedule_graph.h"

#include <string.h>

#include "lib/rng.h"
#include "os/os_assert.h"

u32 lane_schedule_dependency(const LaneScheduleEntry* a, const LaneScheduleEntry* b) {
    if (a->count == 0 || b->count == 0) return 0;
    bool overlap = false, all_per_task = true;
    bool both_shared = lane_mode_shared(a->mode) && lane_mode_shared(b->mode);
    bool aligned = lane_entry_split(a) && lane_entry_split(b) && a->count == b->count;
    for (u32 i = 0; i < a->kernel->term_count; i++) {
        const LaneTerm* ta = &a->kernel->terms[i];
        for (u32 j = 0; j < b->kernel->term_count; j++) {
            const LaneTerm* tb = &b->kernel->terms[j];
            if (!((ta->access | tb->access) & LANE_WRITE)) continue;
            if (both_shared && ta->access == LANE_WRITE && tb->access == LANE_WRITE) continue;
            const u8 *ba, *ea, *bb, *eb;
            lane_term_range(ta, a->args, 0, a->count, &ba, &ea);
            lane_term_range(tb, b->args, 0, b->count, &bb, &eb);
            if (!lane_ranges_overlap(ba, ea, bb, eb)) continue;
            overlap = true;
            bool per_task = !ta->whole && !tb->whole && ta->element_size == tb->element_size &&
                            lane_term_ptr(ta, a->args) == lane_term_ptr(tb, b->args) && aligned;
            if (!per_task) all_per_task = false;
        }
    }
    if (!overlap) return 0;
    return all_per_task ? 1 : 2;
}

LaneScheduleCacheSlot* lane_schedule_cache_find(LaneSchedule* s, const u64* words, u32 length, u64 hash) {
    for (LaneScheduleCacheSlot& slot : s->cache) {
        if (!slot.valid || slot.hash != hash || slot.length != length) continue;
        if (memcmp(slot.words, words, (u64)length * 8) != 0) continue;
        slot.stamp = ++s->stamp;
        return &slot;
    }
    return nullptr;
}

// One task per lane for entries with items (one for LANE_ONE and empty entries), numbered entry
// by entry; claimed entries get a fresh zeroed cursor line. Returns the task count.
static u32 graph_assign_tasks(LaneSchedule* s, u32 lanes) {
    Arena* arena = s->arena;
    u32 total = 0;
    for (u32 i = 0; i < s->entry_count; i++) {
        LaneScheduleEntry* e = &s->entries[i];
        u32 c = (e->count && e->mode != LANE_ONE) ? lanes : 1;
        if (lane_entry_claimed(e)) e->cursor = (u64*)arena_push(arena, 64, 64, 1);
        e->first_task = (u16)total;
        e->task_count = (u16)c;
        total += c;
        QV_ASSERTF(total < 65536, "lane_schedule: % tasks exceed the u16 MCR task handles", total);
    }
    s->task_count = total;
    s->tasks = arena_push_array(arena, LaneScheduleTask, total ? total : 1);
    for (u32 i = 0; i < s->entry_count; i++) {
        LaneScheduleEntry* e = &s->entries[i];
        for (u32 j = 0; j < e->task_count; j++) s->tasks[e->first_task + j] = {e, (u16)j, 0, nullptr};
    }
    return total;
}

// What keys a built graph: lanes, then per entry kernel, mode, count and every term's pointer
// and length.
struct GraphSignature {
    u64* words;
    u32 length;
    u64 hash;
};

static GraphSignature graph_signature(LaneSchedule* s, u32 lanes) {
    u32 length = 1;
    for (u32 i = 0; i < s->entry_count; i++) {
        length += 3;
        for (u32 t = 0; t < s->entries[i].kernel->term_count; t++)
            length += s->entries[i].kernel->terms[t].has_length ? 2 : 1;
    }
    u64* words = arena_push_array(s->arena, u64, length);
    u32 w = 0;
    words[w++] = lanes;
    for (u32 i = 0; i < s->entry_count; i++) {
        const LaneScheduleEntry* e = &s->entries[i];
        words[w++] = (u64)(uintptr_t)e->kernel;
        words[w++] = e->mode;
        words[w++] = e->count;
        for (u32 t = 0; t < e->kernel->term_count; t++) {
            const LaneTerm* term = &e->kernel->terms[t];
            words[w++] = (u64)(uintptr_t)lane_term_ptr(term, e->args);
            if (term->has_length) words[w++] = lane_term_len(term, e->args);
        }
    }
    u64 hash = 0;
    for (u32 i = 0; i < length; i++) hash = splitmix64(hash ^ words[i]);
    return GraphSignature{words, length, hash};
}

// Every task's direct dependencies, as lists pushed back to back on the schedule arena.
struct GraphEdges {
    u16* dep_counts;   // per task
    u32* dep_offsets;  // per task, into dep_list
    u16* dep_list;
    u32 list_length;
    u32 edges;
};

static inline bool graph_bit(const u64* set, u32 i) {
    return (set[i / 64] >> (i % 64)) & 1;
}
static inline void graph_bit_set(u64* set, u32 i) {
    set[i / 64] |= 1ull << (i % 64);
}
static inline void graph_set_or(u64* into, const u64* from, u32 words) {
    for (u32 x = 0; x < words; x++) into[x] |= from[x];
}

// Dependencies from the entries' declared memory. Transitive reduction: a candidate already
// implied through a later direct dependency is dropped, which keeps the queue's edge count small.
// What a task reaches is kept per entry, not per task: a per-task dependency joins two split
// entries of one task per lane, task j to task j, and any other joins every task to every task.
// So task j of entry b reaches every task of the entries in full[b] and task j of those in
// lane[b], the same sets for every j; sets over entries stay small however many lanes there are.
static GraphEdges graph_dependencies(LaneSchedule* s, u32 total) {
    Arena* arena = s->arena;
    u32 n = s->entry_count;
    u8* dep = arena_push_array(arena, u8, (u64)n * n + 1);
    for (u32 b = 0; b < n; b++)
        for (u32 a = 0; a < b; a++) dep[a * n + b] = (u8)lane_schedule_dependency(&s->entries[a], &s->entries[b]);
    u32 ew = (n + 63) / 64;
    u64* full = arena_push_array(arena, u64, (u64)ew * n + 1);
    u64* lane = arena_push_array(arena, u64, (u64)ew * n + 1);
    for (u32 b = 0; b < n; b++)
        for (u32 a = 0; a < b; a++) {
            u64* fb = full + (u64)ew * b;
            if (dep[a * n + b] == 1) {
                graph_set_or(lane + (u64)ew * b, lane + (u64)ew * a, ew);
                graph_bit_set(lane + (u64)ew * b, a);
                graph_set_or(fb, full + (u64)ew * a, ew);
            } else if (dep[a * n + b] == 2) {
                graph_set_or(fb, full + (u64)ew * a, ew);
                graph_set_or(fb, lane + (u64)ew * a, ew);
                graph_bit_set(fb, a);
            }
        }
    // What the current task reaches through the direct dependencies taken so far: whole entries,
    // and per task index k the entries whose task k it reaches (valid while reach_stamp[k] is the
    // current task's stamp).
    u32 max_tasks = 1;
    for (u32 i = 0; i < n; i++)
        if (s->entries[i].task_count > max_tasks) max_tasks = s->entries[i].task_count;
    u64* reach_full = arena_push_array(arena, u64, ew);
    u64* reach_lane = arena_push_array(arena, u64, (u64)ew * max_tasks);
    u32* reach_stamp = arena_push_array(arena, u32, max_tasks);
    u16* candidates = arena_push_array(arena, u16, total + 1);
    u16* candidate_entry = arena_push_array(arena, u16, total + 1);
    u16* direct = arena_push_array(arena, u16, total + 1);
    GraphEdges g = {};
    g.dep_offsets = arena_push_array(arena, u32, total + 1);
    g.dep_counts = arena_push_array(arena, u16, total + 1);
    for (u32 b = 0; b < n; b++) {
        const LaneScheduleEntry* eb = &s->entries[b];
        for (u32 j = 0; j < eb->task_count; j++) {
            u32 t = eb->first_task + j;
            u32 nc = 0;
            for (u32 a = 0; a < b; a++) {
                const LaneScheduleEntry* ea = &s->entries[a];
                if (dep[a * n + b] == 1) {
                    if (j < ea->task_count) {
                        candidate_entry[nc] = (u16)a;
                        candidates[nc++] = (u16)(ea->first_task + j);
                    }
                } else if (dep[a * n + b] == 2) {
                    for (u32 k = 0; k < ea->task_count; k++) {
                        candidate_entry[nc] = (u16)a;
                        candidates[nc++] = (u16)(ea->first_task + k);
                    }
                }
            }
            memset(reach_full, 0, (u64)ew * 8);
            // Candidates come in ascending order; visit them from the highest down.
            u32 nd = 0;
            for (u32 c = nc; c-- > 0;) {
                u32 a = candidate_entry[c];
                u32 k = candidates[c] - s->entries[a].first_task;
                u64* rk = reach_lane + (u64)ew * k;
                bool lane_valid = reach_stamp[k] == t + 1;
                if (graph_bit(reach_full, a) || (lane_valid && graph_bit(rk, a))) continue;
                direct[nd++] = candidates[c];
                if (!lane_valid) {
                    memset(rk, 0, (u64)ew * 8);
                    reach_stamp[k] = t + 1;
                }
                graph_set_or(reach_full, full + (u64)ew * a, ew);
                graph_set_or(rk, lane + (u64)ew * a, ew);
                graph_bit_set(rk, a);
            }
            u16* list = arena_push_array(arena, u16, nd ? nd : 1);
            if (!g.dep_list) g.dep_list = list;
            memcpy(list, direct, nd * sizeof(u16));
            g.dep_offsets[t] = (u32)(list - g.dep_list);
            g.dep_counts[t] = (u16)nd;
            g.edges += nd;
        }
    }
    // The lists were pushed back to back (u16 alignment), so they form one array from dep_list.
    g.list_length = total ? g.dep_offsets[total - 1] + g.dep_counts[total - 1] : 0;
    return g;
}

// Keeps a built graph in a free cache slot, or in the least recently used one.
static LaneScheduleCacheSlot* graph_cache_store(LaneSchedule* s, const GraphSignature* sig, u32 total,
                                                const GraphEdges* g) {
    LaneScheduleCacheSlot* target = nullptr;
    for (LaneScheduleCacheSlot& c : s->cache)
        if (!c.valid) {
            target = &c;
            break;
        }
    if (!target) {
        target = &s->cache[0];
        for (LaneScheduleCacheSlot& c : s->cache)
            if (c.stamp < target->stamp) target = &c;
    }
    if (!target->arena)
        target->arena = arena_create(QV_MB(64), QV_KB(16), __FILE__, __LINE__);
    else
        arena_reset(target->arena);
    Arena* ca = target->arena;
    target->hash = sig->hash;
    target->length = sig->length;
    target->words = arena_push_array(ca, u64, sig->length);
    memcpy(target->words, sig->words, (u64)sig->length * 8);
    target->task_count = total;
    target->edge_count = g->edges;
    target->dep_counts = arena_push_array(ca, u16, total + 1);
    target->dep_offsets = arena_push_array(ca, u32, total + 1);
    target->deps = arena_push_array(ca, u16, g->list_length + 1);
    memcpy(target->dep_counts, g->dep_counts, (u64)total * 2);
    memcpy(target->dep_offsets, g->dep_offsets, (u64)total * 4);
    if (g->list_length) memcpy(target->deps, g->dep_list, (u64)g->list_length * 2);
    target->stamp = ++s->stamp;
    target->valid = 1;
    return target;
}

// Points every task at its dependency list in the slot.
static void graph_apply(LaneSchedule* s, const LaneScheduleCacheSlot* slot) {
    for (u32 t = 0; t < s->task_count; t++) {
        s->tasks[t].dep_count = slot->dep_counts[t];
        s->tasks[t].deps = slot->deps + slot->dep_offsets[t];
    }
    s->edge_count = slot->edge_count;
}

void lane_schedule_build_graph(LaneSchedule* s, u32 lanes) {
    u32 total = graph_assign_tasks(s, lanes);
    GraphSignature sig = graph_signature(s, lanes);
    LaneScheduleCacheSlot* slot = lane_schedule_cache_find(s, sig.words, sig.length, sig.hash);
    if (slot) {
        s->cache_hits++;
    } else {
        s->graph_builds++;
        GraphEdges g = graph_dependencies(s, total);
        slot = graph_cache_store(s, &sig, total, &g);
    }
    graph_apply(s, slot);
}
