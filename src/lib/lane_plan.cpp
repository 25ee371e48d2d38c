// The lane plan, thread placement, and the lane watchdog.
#include "lib/lane_plan.h"

#include <stdlib.h>
#include <string.h>

#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_cpu_topology.h"
#include "os/os_crash.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_thread.h"
#include "os/os_time.h"

// Reads an environment variable into out (cut to capacity - 1 bytes); false when unset.
static bool env_read(const char* name, char* out, u32 capacity) {
    const char* v = getenv(name);
    if (!v) return false;
    u32 n = (u32)strnlen(v, capacity - 1);
    memcpy(out, v, n);
    out[n] = 0;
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
        if (*p < '0' || *p > '9' || ++digits > 9) return false;
        value = value * 10 + (u32)(*p - '0');
    }
    if (value == 0) return false;
    *out = value;
    return true;
}

u32 lane_count_clamp(u32 n) {
    if (n == 0) return 1;
    if (n <= QV_MAX_LANES) return n;
    QV_LOG_WARN("lib", "% lanes requested, running % (QV_MAX_LANES)", n, QV_MAX_LANES);
    return QV_MAX_LANES;
}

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

LanePlan* lane_plan_build(LanePlan* plan, const OsCpuInfo* cpu, u32 requested, u32 source, u32 limit) {
    memset(plan, 0, sizeof(LanePlan));
    plan->requested = requested;
    plan->source = source;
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
        lanes = cpu ? (cpu->class_count ? cpu->cores_per_class[0] : cpu->core_count) : 0;
        if (lanes == 0 || lanes > plan->threads) lanes = plan->threads;
    }
    plan->lanes = lanes;

    u32 order[QV_MAX_LANES];
    u32 n = lane_plan_cpu_order(cpu, order, QV_MAX_LANES);
    for (u32 j = 0; j < QV_MAX_LANES; j++) plan->cpu[j] = n ? order[j % n] : 0;
    return plan;
}

LanePlan* lane_plan_make(LanePlan* plan, const char* option, u32 configured) {
    u32 option_count = 0, env_count = 0;
    bool option_ok = false, env_ok = false;
    if (option) {
        option_ok = lane_count_parse(option, &option_count);
        if (!option_ok)
            QV_LOG_WARN("lib", "--lanes \"%\" is neither a positive count nor \"auto\"; ignoring it", option);
    }
    char value[32];
    if (env_read("QV_LANES", value, sizeof value)) {
        env_ok = lane_count_parse(value, &env_count);
        if (!env_ok) QV_LOG_WARN("lib", "QV_LANES=\"%\" is neither a positive count nor \"auto\"; ignoring it", value);
    }
    u32 placement = 0;
    if (env_read("QV_LANE_PLACEMENT", value, sizeof value)) {
        if (strcmp(value, "on") == 0)
            placement = 1;
        else if (strcmp(value, "off") != 0)
            QV_LOG_WARN("lib", "QV_LANE_PLACEMENT=\"%\" is neither \"on\" nor \"off\"; keeping off", value);
    }
    u32 count = 0, source = LANE_PLAN_SOURCE_AUTO;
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
        for (u32 i = 0; i < plan->lanes && i < QV_MAX_LANES; i++) {
            const OsCpuLogical* p = &cpu->processors[plan->cpu[i]];
            if (p->thread_index != 0)
                siblings++;
            else if (p->class_index < QV_OS_CPU_CLASS_MAX)
                per_class[p->class_index]++;
        }
    }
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
    if (!plan->placement || slot >= plan->threads) return;
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    u32* list = arena_push_array(arena, u32, plan->threads);
    u32 n = 0;
    for (u32 i = 0; i < plan->threads; i++) {
        bool seen = false;
        for (u32 j = 0; j < n && !seen; j++) seen = list[j] == plan->cpu[i];
        if (!seen) list[n++] = plan->cpu[i];
    }
    i32 ok = os_thread_set_affinity(list, n, plan->cpu[slot]);
    temp_scope_end(scope);
    if (!ok) QV_LOG_WARN("lib", "lane %: the OS refused part of its placement", slot);
}

// ---- Watchdog ----

static u32 g_watchdog_seconds = 600;
static u32 g_watchdog_fatal = 0;
static u64 g_last_report;

void lane_watchdog_configure(u32 seconds, u32 fatal) {
    __atomic_store_n(&g_watchdog_seconds, seconds, __ATOMIC_RELAXED);
    g_watchdog_fatal = fatal;
    char value[32];
    if (!env_read("QV_WATCHDOG_S", value, sizeof value)) return;
    if (strcmp(value, "off") == 0) {
        __atomic_store_n(&g_watchdog_seconds, 0u, __ATOMIC_RELAXED);
        return;
    }
    const char* p = value;
    while (*p == ' ' || (*p >= 9 && *p <= 13)) p++;
    if (*p >= '0' && *p <= '9') {
        u32 v = 0;
        while (*p >= '0' && *p <= '9') v = v * 10 + (u32)(*p++ - '0');
        __atomic_store_n(&g_watchdog_seconds, v, __ATOMIC_RELAXED);
        return;
    }
    QV_LOG_WARN("lib", "QV_WATCHDOG_S=\"%\" is neither seconds nor \"off\"; keeping % s", value, seconds);
}

u32 lane_watchdog_seconds(void) {
    return __atomic_load_n(&g_watchdog_seconds, __ATOMIC_RELAXED);
}

u64 lane_watchdog_snapshot(void) {
    LaneWaitTable* t = lane_wait_table();
    u64 previous = __atomic_load_n(&t->snapshot_time, __ATOMIC_ACQUIRE);
    u32 expected = 0;
    if (!__atomic_compare_exchange_n(&t->snapshot_lock, &expected, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED))
        return previous;
    for (u32 slot = 0; slot < QV_MAX_LANES; slot++) {
        LaneWaitInfo* row = &t->rows[slot];
        u64 id = __atomic_load_n(&row->thread_id, __ATOMIC_ACQUIRE);
        u64 user = 0, kernel = 0;
        if (id == 0 || !os_thread_times((u32)id, &user, &kernel)) user = kernel = 0;
        row->user_ns = user;
        row->kernel_ns = kernel;
    }
    previous = __atomic_exchange_n(&t->snapshot_time, os_now_ns(), __ATOMIC_ACQ_REL);
    __atomic_store_n(&t->snapshot_lock, 0u, __ATOMIC_RELEASE);
    return previous;
}

static i32 watchdog_level(void) {
    return g_watchdog_fatal ? OS_LOG_ERROR : OS_LOG_WARN;
}

void lane_watchdog_log_cpu(u32 slot, u64 now) {
    LaneWaitTable* t = lane_wait_table();
    u64 taken = __atomic_load_n(&t->snapshot_time, __ATOMIC_ACQUIRE);
    LaneWaitInfo* row = &t->rows[slot];
    u64 id = __atomic_load_n(&row->thread_id, __ATOMIC_ACQUIRE);
    u64 user = 0, kernel = 0;
    if (taken && id && os_thread_times((u32)id, &user, &kernel)) {
        u64 du = user > row->user_ns ? user - row->user_ns : 0;
        u64 dk = kernel > row->kernel_ns ? kernel - row->kernel_ns : 0;
        QV_LOG(watchdog_level(), "lib", "lane watchdog: lane % cpu over the last % ms: user % ms, kernel % ms", slot,
               os_ns_elapsed(now, taken) / 1000000u, du / 1000000u, dk / 1000000u);
    } else {
        QV_LOG(watchdog_level(), "lib", "lane watchdog: lane % cpu: not measured", slot);
    }
}

void lane_watchdog_report(const char* label, u32 waited, volatile const u32* word, u32 expected) {
    LaneWaitTable* t = lane_wait_table();
    u32 unlocked = 0;
    if (!__atomic_compare_exchange_n(&t->report_lock, &unlocked, 1u, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) return;
    u64 now = os_now_ns();
    u64 last = __atomic_load_n(&g_last_report, __ATOMIC_ACQUIRE);
    if (last != 0 && os_ns_elapsed(now, last) / 1000000u < (u64)lane_watchdog_seconds() * 1000u) {
        __atomic_store_n(&t->report_lock, 0u, __ATOMIC_RELEASE);
        return;
    }
    __atomic_store_n(&g_last_report, now, __ATOMIC_RELEASE);

    u64 first_missing = 0;
    bool found = false;
    ThreadContext* ctx = tctx_current();
    if (ctx) {
        LaneWaitInfo* own = &t->rows[ctx->slot];
        if ((const volatile void*)__atomic_load_n(&own->word, __ATOMIC_ACQUIRE) == (const volatile void*)word &&
            __atomic_load_n(&own->value, __ATOMIC_ACQUIRE) == expected) {
            for (u32 slot = 0; slot < ctx->lanes; slot++) {
                LaneWaitInfo* row = &t->rows[slot];
                if ((const volatile void*)__atomic_load_n(&row->word, __ATOMIC_ACQUIRE) == (const volatile void*)word &&
                    __atomic_load_n(&row->value, __ATOMIC_ACQUIRE) == expected)
                    continue;
                QV_LOG(watchdog_level(), "lib",
                       "lane watchdog: lane % has not arrived after % s waiting on % -- the frame is stuck in that "
                       "lane's code",
                       slot, waited, label);
                lane_watchdog_log_cpu(slot, now);
                if (!found) first_missing = __atomic_load_n(&row->thread_id, __ATOMIC_ACQUIRE);
                found = true;
            }
        }
    }
    if (!found)
        QV_LOG(watchdog_level(), "lib",
               "lane watchdog: % s waiting on % with no lane missing from it -- whatever is running has not finished",
               waited, label);
    if (g_watchdog_fatal) os_crash_hung_thread((u32)first_missing);
    __atomic_store_n(&t->report_lock, 0u, __ATOMIC_RELEASE);
}

f64 lane_watchdog_gap_ms(u64* last, f64 slice_ms) {
    u64 now = os_now_ns();
    f64 gap = (f64)os_ns_elapsed(now, *last) / 1e6;
    *last = now;
    return gap > 2.0 * slice_ms ? gap - slice_ms : 0.0;
}
