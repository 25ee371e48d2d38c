// renderer_quality_governor.cpp: the quality governor's state machine over frame samples and the
// start level chosen from the hardware; pure over their records, so recorded streams drive them.
#include <string.h>

#include "engine/rendering/renderer_quality.h"
#include "os/os_log.h"

#define TAG RENDERER_LOG_TAG

// Entry i is the guessed GPU time ratio of level i+1 over level i, used until a real step has been
// measured. The last entry has no level above it, so calibrate and watch test for level < 3 before
// they read one.
static const f32 k_default_step_cost[4] = {1.34f, 1.89f, 1.39f, 1.0f};
static const u64 k_gib = 1024ull * 1024ull * 1024ull;

const char* renderer_quality_name(i32 level) {
    static const char* const names[5] = {"low", "medium", "high", "ultra", "none"};
    return level >= 0 && level < 4 ? names[level] : names[4];
}

u32 renderer_quality_upscale(i32 level) {
    static const u32 by_level[4] = {3, 2, 1, 0};
    return level >= 0 && level < 4 ? by_level[level] : 0;
}

// The floor above 1 means a higher level is always predicted to cost more than the current one,
// even when noise made two windows look equal. A measured ratio of 0.98 is stored as 1.05.
static f32 clamp_cost(f32 v) {
    return v < 1.05f ? 1.05f : v > 4.0f ? 4.0f : v;
}

// Level 4 lies past the end of step_cost, so a start level has to be set before a window is
// judged. The zeroed display size makes the first step take its size as the initial one, and
// running starts at 1 so that an active first frame is not treated as a resume.
void renderer_quality_governor_reset(QualityGovernor* g, f32 budget_ms) {
    memset(g, 0, sizeof *g);
    g->level = QUALITY_UNSET;
    g->ceiling = QUALITY_UNSET;
    g->budget_ms = budget_ms;
    memcpy(g->step_cost, k_default_step_cost, sizeof g->step_cost);
    g->reason = "start";
    g->stepped_down_from = QUALITY_UNSET;
    g->running = 1;
    g->dispatch_avg = -1.0f;
}

// What every level change resets: the wait after it and the window.
static void change_reset(QualityGovernor* g, f64 now) {
    // The time and the frame counter feed the wait in the step function. The average of -1 makes
    // the next sample seed the dispatch average, because another level or size may dispatch a
    // different amount of work.
    g->changed_at = now;
    g->frames_since_change = 0;
    g->dispatch_avg = -1.0f;
    g->over_count = 0;
    g->count = 0;
}

// A start from a known level with nothing learned about its neighbours' fit.
static void start_from(QualityGovernor* g, i32 level, f64 now, const char* reason) {
    // Step costs, the settle count and the time of the last disturbance are left alone: they
    // describe the machine and recent frames, not the level being set.
    g->level = level;
    g->reason = reason;
    g->ceiling = QUALITY_UNSET;
    g->state = QUALITY_STATE_CALIBRATE;
    g->stepped_down_from = QUALITY_UNSET;
    g->recheck_armed = 0;
    change_reset(g, now);
}

void renderer_quality_governor_restart(QualityGovernor* g, i32 level, f64 now_ms) {
    start_from(g, level, now_ms, "set by the app");
}

// The window's value at fraction f after an insertion sort into `sorted`.
static void sort_window(QualityGovernor* g, const f32* values) {
    u32 n = g->count;
    for (u32 i = 0; i < n; i++) {
        f32 v = values[i];
        u32 j = i;
        while (j > 0 && g->sorted[j - 1] > v) {
            g->sorted[j] = g->sorted[j - 1];
            j--;
        }
        g->sorted[j] = v;
    }
}

// Needs a sorted window with n of at least 1, since n - 1 would wrap at 0. With 60 samples the
// fraction 0.5 reads sorted[30], the upper of the two middle values.
static f32 at_fraction(const QualityGovernor* g, u32 n, f32 f) {
    u32 i = (u32)((f32)n * f);
    return g->sorted[i < n - 1 ? i : n - 1];
}

// Judges one full window in the CALIBRATE or PROBATION state. It aims at 90% of the budget, so a
// level accepted here has some room before watch, which compares with the whole budget, finds it
// too slow. For a budget of 16 ms the limit is 14.4 ms.
static i32 calibrate(QualityGovernor* g, f64 now) {
    u32 n = g->count;
    sort_window(g, g->gpu_ms);
    f32 p10 = at_fraction(g, n, 0.1f), median = at_fraction(g, n, 0.5f), p90 = at_fraction(g, n, 0.9f);
    // The window is emptied before any verdict, so a noisy one leaves the state as it was and the
    // next 60 samples try again. With p10 8, median 10 and p90 11 ms the spread of 3 exceeds 2.5
    // and nothing is decided.
    g->count = 0;
    f32 limit = 0.9f * g->budget_ms;
    if (p90 - p10 > 0.25f * median) return QUALITY_STEP_NONE;  // too noisy to judge
    g->last_median_ms = median;
    if (g->state == QUALITY_STATE_PROBATION) {
        // The level was already raised, so the pair just measured is level - 1. A median of 8 ms
        // before and 12 ms now stores 1.5. It is stored before the fit test, so a failed probation
        // teaches the cost as well.
        g->step_cost[g->level - 1] = clamp_cost(median / g->before_step_up_ms);
        if (median > limit) {
            // The ceiling stops both calibrate and the re-check from trying this level again,
            // which would otherwise make the picture flip between two levels. The state goes
            // straight to WATCH because the lower level has already passed its own calibration or
            // watch window.
            g->ceiling = g->level;
            g->level -= 1;
            g->state = QUALITY_STATE_WATCH;
            g->reason = "probation over budget: back down, this level is the ceiling";
            change_reset(g, now);
            return QUALITY_STEP_DOWN;
        }
        // A passed probation falls through to the headroom test below, so the same window can
        // start the next step up.
        g->state = QUALITY_STATE_CALIBRATE;
        g->stepped_down_from = QUALITY_UNSET;
    } else {
        // This is the first clean window after a step down, so old over new gives the cost of the
        // level just left: 18 ms before and 12 ms now store 1.5. The headroom test then asks for
        // less than 14.4 / 1.5 = 9.6 ms, which 12 ms fails, so the level does not bounce back.
        if (g->stepped_down_from == g->level + 1) g->step_cost[g->level] = clamp_cost(g->before_step_down_ms / median);
        g->stepped_down_from = QUALITY_UNSET;
        if (median > limit && g->level > 0) {
            // Loading or a resize within the last 5 seconds may have slowed the window. The step
            // down still happens, but a second try is booked 20 seconds ahead, unless a ceiling
            // already shows that a higher level does not fit.
            bool early = now - g->disturbed_at < 5000.0;
            if (early && g->ceiling == QUALITY_UNSET) {
                g->recheck_armed = 1;
                g->recheck_at = now + 20000.0;
            }
            // A step soon after a disturbance may have measured the disturbance: learn nothing from it.
            g->stepped_down_from = early ? QUALITY_UNSET : g->level;
            g->level -= 1;
            g->reason = early ? "calibrate over budget (early: re-check later)" : "calibrate over budget";
            g->before_step_down_ms = median;
            g->state = QUALITY_STATE_CALIBRATE;
            change_reset(g, now);
            return QUALITY_STEP_DOWN;
        }
    }
    g->over_count = 0;
    // The median times the step's cost predicts the time one level up. At level 1 with the default
    // cost 1.89 and a 14.4 ms limit, the median must be below about 7.6 ms. An unset ceiling is 4,
    // so it blocks nothing.
    if (g->level < 3 && g->level + 1 < g->ceiling && median < limit / g->step_cost[g->level]) {
        g->reason = "calibrate headroom: trying a level up";
        g->before_step_up_ms = median;
        g->level += 1;
        g->state = QUALITY_STATE_PROBATION;
        change_reset(g, now);
        return QUALITY_STEP_UP;
    }
    g->state = QUALITY_STATE_WATCH;
    // The first text can only be reached at level 0, because a median over the limit at a higher
    // level has returned with a step down above.
    g->reason = median > limit ? "over budget at the lowest level" : "calibrated: fits";
    return QUALITY_STEP_REASON;
}

// Judges the long windows once calibration is done. It reacts only above the full budget: with 16
// ms, a median of 15 ms holds the level here although calibrate would have stepped down. That gap
// keeps small drifts from changing the level.
static i32 watch(QualityGovernor* g, f64 now) {
    u32 n = g->count;
    sort_window(g, g->gpu_ms);
    f32 median = at_fraction(g, n, 0.5f);
    g->count = 0;
    g->last_median_ms = median;
    if (median > g->budget_ms) {
        g->over_count += 1;
        // One slow window may be a passing scene, so a second in a row is needed; a window inside
        // the budget clears the count.
        if (g->over_count >= 2 && g->level > 0) {
            g->stepped_down_from = g->level;
            g->level -= 1;
            g->reason = "watch: over budget twice in a row";
            g->before_step_down_ms = median;
            g->state = QUALITY_STATE_CALIBRATE;
            change_reset(g, now);
            return QUALITY_STEP_DOWN;
        }
        // Only the first slow window reports. At level 0 the count keeps growing without a step,
        // and the later windows return NONE so the log is not filled with the same line.
        if (g->over_count == 1) {
            g->reason = "watch: over budget once";
            return QUALITY_STEP_REASON;
        }
        return QUALITY_STEP_NONE;
    }
    g->over_count = 0;
    // The only way up from WATCH. If the time has come but the headroom has not, the re-check
    // stays armed and later windows test it again. Once tried it is disarmed, and a failed
    // probation sets the ceiling, which prevents another one.
    if (g->recheck_armed && g->ceiling == QUALITY_UNSET && now >= g->recheck_at && g->level < 3 &&
        median < 0.9f * g->budget_ms / g->step_cost[g->level]) {
        g->level += 1;
        g->reason = "re-check: an early step down tries its level again";
        g->before_step_up_ms = median;
        g->recheck_armed = 0;
        g->state = QUALITY_STATE_PROBATION;
        // These are the remaining fields of a change reset; count and over_count are already zero
        // at this point.
        g->changed_at = now;
        g->frames_since_change = 0;
        g->dispatch_avg = -1.0f;
        return QUALITY_STEP_UP;
    }
    return QUALITY_STEP_NONE;
}

// Without a GPU timer a slow frame may be the CPU's: only step down when the CPU fits.
static i32 no_timer_check(QualityGovernor* g, f64 now) {
    u32 n = g->count;
    // While there is no GPU timer, gpu_ms holds whole frame times. Both sorts share the one
    // scratch array, so the frame median has to be read before the CPU times are sorted.
    sort_window(g, g->gpu_ms);
    f32 frame_median = at_fraction(g, n, 0.5f);
    sort_window(g, g->cpu_ms);
    f32 cpu_median = at_fraction(g, n, 0.5f);
    g->count = 0;
    g->last_median_ms = frame_median;
    g->state = QUALITY_STATE_WATCH;
    // With a 16 ms budget a step down needs a frame median above 18.4 ms and a CPU median below
    // 12.8 ms. The negated comparison also lets a NaN median change nothing.
    if (!(frame_median > 1.15f * g->budget_ms)) return QUALITY_STEP_NONE;
    // A CPU time of 0 means unknown and counts as CPU-bound, since lowering the quality could then
    // cost picture without gaining speed.
    if (!(cpu_median > 0.0f) || cpu_median >= 0.8f * g->budget_ms) {
        g->reason = "no GPU timer: slow frames, CPU-bound: no change";
        return QUALITY_STEP_REASON;
    }
    if (g->level == 0) {
        g->reason = "no GPU timer: slow frames at the lowest level";
        return QUALITY_STEP_REASON;
    }
    g->level -= 1;
    g->state = QUALITY_STATE_CALIBRATE;
    g->reason = "no GPU timer: slow frames while the CPU fits";
    g->before_step_down_ms = frame_median;
    // Frame times include more than GPU work, so they must not become a step cost when GPU timings
    // return and calibrate runs.
    g->stepped_down_from = QUALITY_UNSET;
    change_reset(g, now);
    return QUALITY_STEP_DOWN;
}

// Tells whether a sample reflects steady rendering rather than a stall, loading, an upload above 1
// MiB or a burst of dispatches. It also updates the dispatch average, so call it once per sample.
static bool usable(QualityGovernor* g, const QualitySample* s) {
    f32 d = (f32)s->dispatches;
    bool spike = false;
    if (g->dispatch_avg < 0.0f) {
        g->dispatch_avg = d;
    } else {
        // The test uses the average before this frame is mixed in: at 100, the 217th dispatch
        // makes a spike. A spike still moves the average by a sixteenth of the difference, so a
        // lasting higher load soon counts as normal.
        spike = d > 2.0f * g->dispatch_avg + 16.0f;
        g->dispatch_avg += (d - g->dispatch_avg) / 16.0f;
    }
    return s->focused && s->frame_ms <= 250.0f && s->drew_scene && s->pipelines_ready && s->pipelines_pending == 0 &&
           s->upload_bytes <= 1048576u && !spike && !s->assets_loading;
}

// Filters a sample in a fixed order: display size, activity, disturbance, settling, wait after a
// change, then timer presence. Only a sample that passes them all enters the window, and a full
// window goes to calibrate, watch or no_timer_check.
i32 renderer_quality_governor_step(QualityGovernor* g, const QualitySample* s) {
    f64 now = s->now_ms;
    g->frames_since_change += 1;
    if (s->display_w != g->display_w || s->display_h != g->display_h) {
        bool first = g->display_w == 0 && g->display_h == 0;
        g->display_w = s->display_w;
        g->display_h = s->display_h;
        g->disturbed_at = now;
        if (!first) {
            // Costs learned on another display size say nothing about this one.
            g->ceiling = QUALITY_UNSET;
            g->state = QUALITY_STATE_CALIBRATE;
            g->stepped_down_from = QUALITY_UNSET;
            g->recheck_armed = 0;
            memcpy(g->step_cost, k_default_step_cost, sizeof g->step_cost);
            g->reason = "display changed: calibrating again";
        }
        change_reset(g, now);
        return QUALITY_STEP_NONE;
    }
    if (!s->active) {
        // Acts only on the first inactive frame. The frames that follow are ignored until activity
        // returns, when the wait after a change starts over.
        if (g->running) {
            g->running = 0;
            g->disturbed_at = now;
            g->count = 0;
        }
        return QUALITY_STEP_NONE;
    }
    if (!g->running) {
        g->running = 1;
        g->disturbed_at = now;
        change_reset(g, now);
        return QUALITY_STEP_NONE;
    }
    if (!usable(g, s)) {
        // The disturbed frame drops the window gathered so far, and the next four usable frames
        // are skipped too, because its effects can reach into them.
        g->settle = 4;
        g->disturbed_at = now;
        g->count = 0;
        return QUALITY_STEP_NONE;
    }
    if (g->settle > 0) {
        g->settle -= 1;
        return QUALITY_STEP_NONE;
    }
    // Both waits must pass. At 60 frames per second the 500 ms rule, about 30 frames, decides; at
    // 10 frames per second the ten frames take a full second.
    if (g->frames_since_change < 10 || now - g->changed_at < 500.0) return QUALITY_STEP_NONE;
    if (s->gpu_ms > 0.0f) {
        g->no_timer_frames = 0;
        // GPU and frame times must not share a window, so it is emptied whenever the source
        // changes, and the level is calibrated afresh on real GPU times.
        if (g->no_timer) {
            g->no_timer = 0;
            g->count = 0;
            g->state = QUALITY_STATE_CALIBRATE;
        }
        // Drops readings of a second or more, infinity included, as implausible.
        if (!(s->gpu_ms < 1000.0f)) return QUALITY_STEP_NONE;
    } else {
        // Timings can be absent for a few frames, so 120 such samples without a GPU time between
        // them are needed before frame times stand in. Until then the samples are dropped and the
        // GPU window is kept.
        if (g->no_timer_frames < 120) g->no_timer_frames += 1;
        if (!g->no_timer) {
            if (g->no_timer_frames < 120) return QUALITY_STEP_NONE;
            g->no_timer = 1;
            g->count = 0;
        }
    }
    if (g->count == 0) g->window_start = now;
    if (g->count < QUALITY_WINDOW_MAX) {
        g->gpu_ms[g->count] = g->no_timer ? s->frame_ms : s->gpu_ms;
        g->cpu_ms[g->count] = s->cpu_ms;
        g->count += 1;
    }
    // Calibration ends after 60 samples, about a second at 60 frames per second, to find a level
    // quickly. The other checks wait 5 seconds or a full array, which 144 frames per second fill
    // in about 4.2 seconds.
    if (!g->no_timer && (g->state == QUALITY_STATE_CALIBRATE || g->state == QUALITY_STATE_PROBATION))
        return g->count >= 60 ? calibrate(g, now) : QUALITY_STEP_NONE;
    if (now - g->window_start >= 5000.0 || g->count >= QUALITY_WINDOW_MAX)
        return g->no_timer ? no_timer_check(g, now) : watch(g, now);
    return QUALITY_STEP_NONE;
}

// ---- Hardware start ----

static bool equal_ascii_nocase(const char* a, const char* b) {
    for (; *a && *b; a++, b++) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a + 32) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b + 32) : *b;
        if (x != y) return false;
    }
    // Equal only when both strings ended together, so a prefix such as "amd" does not match a
    // longer name.
    return *a == *b;
}

// Compares exactly, unlike the vendor test, so family names must arrive in lower case.
static bool one_of(const char* s, const char* const* list, u32 n) {
    for (u32 i = 0; i < n; i++)
        if (strcmp(s, list[i]) == 0) return true;
    return false;
}

// A GPU family's level and whether the family is a known one.
static i32 family_level(const char* vendor, const char* family, bool* known) {
    *known = false;
    if (equal_ascii_nocase(vendor, "nvidia")) {
        static const char* const low[] = {"fermi", "kepler"};
        static const char* const medium[] = {"maxwell", "pascal"};
        static const char* const high[] = {"turing", "ampere", "lovelace", "blackwell"};
        *known = true;
        if (one_of(family, low, 2)) return RENDERER_QUALITY_LOW;
        if (one_of(family, medium, 2)) return RENDERER_QUALITY_MEDIUM;
        if (one_of(family, high, 4)) return RENDERER_QUALITY_HIGH;
        *known = false;
        // An unlisted family gets a middle level and stays unknown, which lets a large display
        // lower it further in renderer_quality_hardware_level.
        return RENDERER_QUALITY_MEDIUM;
    }
    if (equal_ascii_nocase(vendor, "amd")) {
        static const char* const high[] = {"rdna-1", "rdna-4"};
        *known = one_of(family, high, 2);
        return *known ? RENDERER_QUALITY_HIGH : RENDERER_QUALITY_MEDIUM;
    }
    if (equal_ascii_nocase(vendor, "intel")) {
        static const char* const high[] = {"gen-12hp", "xe-2hpg"};
        *known = one_of(family, high, 2);
        if (*known) return RENDERER_QUALITY_HIGH;
        return family[0] ? RENDERER_QUALITY_LOW : RENDERER_QUALITY_MEDIUM;
    }
    if (equal_ascii_nocase(vendor, "apple"))
        return strncmp(family, "common-", 7) == 0 ? RENDERER_QUALITY_LOW : RENDERER_QUALITY_MEDIUM;
    static const char* const small[] = {"google", "microsoft", "qualcomm", "arm"};
    for (const char* v : small)
        if (equal_ascii_nocase(vendor, v)) return RENDERER_QUALITY_LOW;
    return RENDERER_QUALITY_MEDIUM;
}

// Picks a level from the device class, or from adapter type and memory for a desktop, then lets
// the tier and the display size lower it. The result is never below LOW, and missing facts leave
// MEDIUM. It is only a first guess that the governor corrects from measurements.
i32 renderer_quality_hardware_level(const QualityHardwareInfo* hw) {
    i32 level = RENDERER_QUALITY_MEDIUM;
    bool known = false;
    if (hw->device_class == 1) {
        level = hw->memory && hw->memory < 3 * k_gib ? RENDERER_QUALITY_LOW : RENDERER_QUALITY_MEDIUM;
    } else if (hw->device_class == 2) {
        level = family_level(hw->vendor, hw->family, &known);
        // Little memory overrides even a known fast family; a memory of 0 means unknown and is not
        // held against the GPU.
        if (hw->memory && hw->memory < 4 * k_gib) level = RENDERER_QUALITY_LOW;
    } else if (hw->device_class == 3) {
        level = RENDERER_QUALITY_LOW;
    } else if (hw->adapter_type == GPU_ADAPTER_SOFTWARE) {
        level = RENDERER_QUALITY_LOW;
    } else if (hw->adapter_type == GPU_ADAPTER_DISCRETE && hw->memory) {
        level = hw->memory >= 8 * k_gib   ? RENDERER_QUALITY_ULTRA
                : hw->memory >= 4 * k_gib ? RENDERER_QUALITY_HIGH
                                          : RENDERER_QUALITY_MEDIUM;
    } else if (hw->adapter_type == GPU_ADAPTER_INTEGRATED && hw->memory && hw->memory < 2 * k_gib) {
        level = RENDERER_QUALITY_LOW;
    }
    // Tiers only ever lower the guess. A discrete GPU with 8 GiB starts at ULTRA, and tier 2 makes
    // it HIGH while tier 3 caps it at MEDIUM.
    if ((hw->tier == 1 || hw->tier == 2) && level > 0) level -= 1;
    if (hw->tier == 3 && level > RENDERER_QUALITY_MEDIUM) level = RENDERER_QUALITY_MEDIUM;
    bool desktop_discrete = hw->device_class == 0 && hw->adapter_type == GPU_ADAPTER_DISCRETE;
    // A 2560 x 1440 display has exactly 3686400 pixels and is not over; 3840 x 2160 is. This can
    // add to the tier's reduction: HIGH in tier 1 on such a display ends at LOW.
    if (!desktop_discrete && !known && hw->display_pixels > 3686400u && level > 0) level -= 1;
    return level;
}

i32 renderer_quality_hardware_start(QualityGovernor* g, const QualityHardwareInfo* hw, f64 now_ms) {
    i32 level = renderer_quality_hardware_level(hw);
    start_from(g, level, now_ms, "hardware start");
    return level;
}

void renderer_quality_log_change(const QualityGovernor* g, i32 old_level) {
    if (g->level == old_level) {
        QV_LOG_INFO(TAG, "renderer quality: holds % (%; median % ms, budget % ms, ceiling %)",
                    renderer_quality_name(old_level), g->reason, g->last_median_ms, g->budget_ms,
                    renderer_quality_name(g->ceiling));
    } else {
        QV_LOG_INFO(TAG, "renderer quality: % -> % (%; median % ms, budget % ms, ceiling %)",
                    renderer_quality_name(old_level), renderer_quality_name(g->level), g->reason, g->last_median_ms,
                    g->budget_ms, renderer_quality_name(g->ceiling));
    }
}

i32 renderer_quality_governor_advance(QualityGovernor* g, const QualitySample* s) {
    // Both are read before the step overwrites them. Reasons are static texts, so comparing
    // pointers is enough to keep a repeated verdict out of the log.
    i32 old_level = g->level;
    const char* old_reason = g->reason;
    i32 result = renderer_quality_governor_step(g, s);
    if (result == QUALITY_STEP_DOWN || result == QUALITY_STEP_UP ||
        (result == QUALITY_STEP_REASON && g->reason != old_reason))
        renderer_quality_log_change(g, old_level);
    return result;
}
