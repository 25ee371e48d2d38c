// The lane plan and thread placement.
#include "lib/lane_plan.h"

#include <string.h>

#include "lib/fmt.h"
#include "lib/internal/thread_context_internal.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_cpu_topology.h"
#include "os/os_crash.h"
#include "os/os_env.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_thread.h"
#include "os/os_time.h"

// Through the platform's lookup, which also sees what os_env_set stored once threads run. A value
// too long for the buffer is cut to fit, as the warnings only quote it.
bool lane_env_read(const char* name, char* out, u32 capacity) {
    // A negative length means the variable is not set. One that is set but empty still returns
    // true with an empty string, so lane_plan_make warns about it instead of treating it as
    // absent.
    i64 length = os_env_length(name);
    if (length < 0) return false;
    out[0] = 0;
    // The caller's buffer is tried first. Only when that read fails is the whole value fetched
    // into a heap block of its full length and its beginning copied out.
    if (length == 0 || os_env_get(name, out, capacity) != 0) return true;
    u64 size = (u64)length + 1;
    char* whole = (char*)os_alloc(size);
    if (whole && os_env_get(name, whole, (u32)size) != 0) {
        // Stopping at capacity - 1 leaves room for the terminator, so capacity must be at least 1.
        // In lane_plan_make's 32-byte buffer a cut value keeps 31 characters, too long to pass for
        // a count, "auto", "on" or "off".
        u32 n = (u32)strnlen(whole, capacity - 1);
        memcpy(out, whole, n);
        out[n] = 0;
    }
    if (whole) os_free(whole, size);
    return true;
}

const char* lane_plan_source_name(u32 source) {
    switch (source) {
        case LANE_PLAN_SOURCE_CONFIG:
            return "QvAppConfig.lanes";
        case LANE_PLAN_SOURCE_ENV:
            return "QV_LANES";
        case LANE_PLAN_SOURCE_OPTION:
            return "--lanes";
        default:
            return "auto";
    }
}

bool lane_count_parse(const char* text, u32* out) {
    if (!text || !text[0]) return false;
    if (strcmp(text, "auto") == 0) {
        *out = 0;
        return true;
    }
    u32 value = 0, digits = 0;
    for (const char* p = text; *p; p++) {
        // Nine digits give at most 999999999, so the u32 cannot overflow. Leading zeros use up
        // digits too: "0000000008" is refused.
        if (*p < '0' || *p > '9' || ++digits > 9) return false;
        value = value * 10 + (u32)(*p - '0');
    }
    // Zero is refused because 0 in *out already stands for "auto".
    if (value == 0) return false;
    *out = value;
    return true;
}

u32 lane_count_clamp(u32 n) {
    // Here 0 becomes one lane; it does not select the automatic count as it does in
    // lane_plan_build.
    if (n == 0) return 1;
    if (n <= QV_MAX_LANES) return n;
    QV_LOG_WARN("lib", "% lanes requested, running % (QV_MAX_LANES)", n, QV_MAX_LANES);
    return QV_MAX_LANES;
}

// Two passes over the table keep its order within each group: thread indices 0, 1, 0, 1 give 0, 2,
// 1, 3. When capacity runs out, SMT siblings are the first to be left out.
u32 lane_plan_cpu_order(const OsCpuInfo* cpu, u32* out, u32 capacity) {
    u32 n = 0;
    if (!cpu || !cpu->processors) return 0;
    for (u32 pass = 0; pass < 2; pass++)
        for (u32 i = 0; i < cpu->logical_count && n < capacity; i++) {
            bool first = cpu->processors[i].thread_index == 0;
            if (first == (pass == 0)) out[n++] = i;
        }
    return n;
}

// Threads are the larger of the processor count and the request, held to the cap; lanes are the
// request or, for 0, a core count. With one class of 8 cores, 16 logical processors and no quota
// or cap in the way, a request of 0 gives 16 threads and 8 lanes, and a request of 20 gives 20 of
// both. plan->requested keeps the number from before the cap.
LanePlan* lane_plan_build(LanePlan* plan, const OsCpuInfo* cpu, u32 requested, u32 source, u32 limit) {
    memset(plan, 0, sizeof(LanePlan));
    plan->requested = requested;
    plan->source = source;
    // A limit of 0 counts as 1, so a plan has at least one thread.
    u32 cap = limit == 0 ? 1 : (limit < QV_MAX_LANES ? limit : QV_MAX_LANES);
    u32 processors = cpu && cpu->logical_count ? cpu->logical_count : 1;
    if (cpu && cpu->processor_quota && cpu->processor_quota < processors) processors = cpu->processor_quota;
    if (requested > cap) {
        QV_LOG_WARN("lib", "% lanes requested, running % (%)", requested, cap,
                    limit > 127 ? "QV_MAX_LANES" : "the most this platform can start");
        requested = cap;
    }
    u32 want = processors > requested ? processors : requested;
    plan->threads = want < cap ? want : cap;
    u32 lanes = requested;
    if (lanes == 0) {
        // When the processors come in classes, only the cores of class 0 count towards the
        // automatic lanes. An unknown count, 0, falls through to one lane per thread.
        lanes = cpu ? (cpu->class_count ? cpu->cores_per_class[0] : cpu->core_count) : 0;
        if (lanes == 0 || lanes > plan->threads) lanes = plan->threads;
    }
    plan->lanes = lanes;

    u32 order[QV_MAX_LANES];
    u32 n = lane_plan_cpu_order(cpu, order, QV_MAX_LANES);
    // Slots past the last processor wrap round: with 4 processors, slot 5 shares order[1] with
    // slot 1. With no processor table every slot gets index 0.
    for (u32 j = 0; j < QV_MAX_LANES; j++) plan->cpu[j] = n ? order[j % n] : 0;
    return plan;
}

// Both texts are parsed before a source is chosen, so a malformed QV_LANES is reported even when
// the option wins.
LanePlan* lane_plan_make(LanePlan* plan, const char* option, u32 configured) {
    u32 option_count = 0, env_count = 0;
    bool option_ok = false, env_ok = false;
    if (option) {
        option_ok = lane_count_parse(option, &option_count);
        if (!option_ok)
            QV_LOG_WARN("lib", "--lanes \"%\" is neither a positive count nor \"auto\"; ignoring it", option);
    }
    char value[32];
    if (lane_env_read("QV_LANES", value, sizeof value)) {
        env_ok = lane_count_parse(value, &env_count);
        if (!env_ok) QV_LOG_WARN("lib", "QV_LANES=\"%\" is neither a positive count nor \"auto\"; ignoring it", value);
    }
    u32 placement = 0;
    if (lane_env_read("QV_LANE_PLACEMENT", value, sizeof value)) {
        if (strcmp(value, "on") == 0)
            placement = 1;
        else if (strcmp(value, "off") != 0)
            QV_LOG_WARN("lib", "QV_LANE_PLACEMENT=\"%\" is neither \"on\" nor \"off\"; keeping off", value);
    }
    u32 count = 0, source = LANE_PLAN_SOURCE_AUTO;
    // The flags decide, not the counts, since "auto" parses to 0: an option of "auto" still
    // overrides QV_LANES=6. A refused text falls through to the next source.
    if (option_ok) {
        count = option_count;
        source = LANE_PLAN_SOURCE_OPTION;
    } else if (env_ok) {
        count = env_count;
        source = LANE_PLAN_SOURCE_ENV;
    } else if (configured) {
        count = configured;
        source = LANE_PLAN_SOURCE_CONFIG;
    }
    lane_plan_build(plan, os_cpu_info(), count, source, (u32)os_max_threads());
    plan->placement = placement;
    // -1 (no quota) compares as the largest unsigned value and never lowers the count.
    u32 quota = (u32)os_cpu_quota();
    // Only the lanes are lowered; the thread count stays, so the difference runs as task-only
    // lanes.
    if (source == LANE_PLAN_SOURCE_AUTO && quota < plan->lanes) plan->lanes = quota;
    return plan;
}

void lane_plan_log(const LanePlan* plan, const OsCpuInfo* cpu) {
    char buf[256];
    u64 len = fmt_buf(buf, sizeof buf, "lanes: % (%) of % threads",
                      FMT_ARGS(plan->lanes, lane_plan_source_name(plan->source), plan->threads));
    u32 per_class[QV_OS_CPU_CLASS_MAX] = {};
    u32 siblings = 0;
    if (cpu && cpu->processors) {
        // This counts slots, not distinct processors: 6 lanes wrapped over 4 processors add up to
        // 6.
        for (u32 i = 0; i < plan->lanes && i < QV_MAX_LANES; i++) {
            const OsCpuLogical* p = &cpu->processors[plan->cpu[i]];
            if (p->thread_index != 0)
                siblings++;
            else if (p->class_index < QV_OS_CPU_CLASS_MAX)
                per_class[p->class_index]++;
        }
    }
    // The length check before each append keeps the unsigned sizeof buf - len from wrapping once
    // the text has filled the buffer.
    for (u32 c = 0; c < QV_OS_CPU_CLASS_MAX; c++)
        if (per_class[c] && len < sizeof buf - 1)
            len += fmt_buf(buf + len, sizeof buf - len, ", % on class-% cores", FMT_ARGS(per_class[c], c));
    if (siblings && len < sizeof buf - 1)
        len += fmt_buf(buf + len, sizeof buf - len, ", % on SMT siblings", FMT_ARGS(siblings));
    if (len < sizeof buf - 1)
        fmt_buf(buf + len, sizeof buf - len, ", placement %", FMT_ARGS(plan->placement ? "on" : "off"));
    QV_LOG_INFO("lib", "%", buf);
}

void lane_plan_apply(const LanePlan* plan, u32 slot) {
    // A lane woken from a barrier while every processor is taken then displaces the running
    // thread at once rather than after that thread's turn: beside other load, that wait is most
    // of what a barrier costs. The lane's share of processor time stays what it was.
    os_thread_set_turn(QV_LANE_TURN_NS);
    // A slot outside the plan still got its scheduler turn above; only the placement is skipped.
    if (!plan->placement || slot >= plan->threads) return;
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    u32* list = arena_push_array(arena, u32, plan->threads);
    u32 n = 0;
    for (u32 i = 0; i < plan->threads; i++) {
        bool seen = false;
        // plan->cpu repeats entries when threads outnumber processors, so repeats are dropped: 0,
        // 1, 2, 3, 0, 1 becomes a list of 4.
        for (u32 j = 0; j < n && !seen; j++) seen = list[j] == plan->cpu[i];
        if (!seen) list[n++] = plan->cpu[i];
    }
    i32 ok = os_thread_set_affinity(list, n, plan->cpu[slot]);
    // The list lives in the temp scope, so the scope ends only after the affinity call has read
    // it.
    temp_scope_end(scope);
    if (!ok) QV_LOG_WARN("lib", "lane %: the OS refused part of its placement", slot);
}
