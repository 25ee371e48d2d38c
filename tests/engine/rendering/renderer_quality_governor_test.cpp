// The quality governor over recorded sample streams (its decisions, the reasons and the exact change
// lines), a property run over seeded random streams, and the hardware start table.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/rendering/renderer_quality.h"
#include "lib/rng.h"
#include "support/test_log_capture.h"

namespace {

// 16.67 ms, of which the governor uses 0.9 as its limit. That makes the 15 ms from which the
// thresholds in these tests are worked out.
const f32 k_budget_60 = 1000.0f / 60.0f;

// One stretch of a recorded stream: `frames` frames `dt_ms` apart, each with the same figures.
struct Stretch {
    u32 frames;
    f32 gpu_ms;  // 0: no GPU timer
    f32 dt_ms;
    f32 cpu_ms;
};

// A stream player: usable 1920x1080 frames unless a stretch says otherwise; collects every non-zero
// step result in order.
struct GovernorRun {
    QualityGovernor g;
    f64 now = 0.0;
    std::vector<i32> results;
    // The clock starts at 0 to agree with the time given to restart. reset supplies the budget and
    // the default costs, then restart picks the level to begin from.
    GovernorRun(i32 level) {
        renderer_quality_governor_reset(&g, k_budget_60);
        renderer_quality_governor_restart(&g, level, 0.0);
    }
    QualitySample sample(f32 gpu_ms, f32 dt_ms, f32 cpu_ms) const {
        // Fields not named below stay zero: no uploads, no dispatches, no pipelines pending and no
        // assets loading. A test that wants a disturbance sets it on the returned sample before
        // stepping.
        QualitySample s = {};
        s.now_ms = now;
        s.frame_ms = dt_ms;
        s.cpu_ms = cpu_ms;
        s.gpu_ms = gpu_ms;
        s.active = s.focused = s.drew_scene = s.pipelines_ready = 1;
        s.display_w = 1920;
        s.display_h = 1080;
        return s;
    }
    i32 step(const QualitySample& s) {
        i32 r = renderer_quality_governor_advance(&g, &s);
        // Frames on which nothing was decided are left out, so an expected list names decisions
        // and not frame numbers.
        if (r) results.push_back(r);
        return r;
    }
    void play(const Stretch& st) {
        for (u32 i = 0; i < st.frames; i++) {
            // The clock moves before the sample is taken, so the first frame is stamped dt_ms and
            // not 0.
            now += st.dt_ms;
            step(sample(st.gpu_ms, st.dt_ms, st.cpu_ms));
        }
    }
    void play(std::initializer_list<Stretch> stretches) {
        for (const Stretch& st : stretches) play(st);
    }
};

// Other levels are filtered out, so the comparison with the expected lines concerns the governor's
// change lines and not, say, a warning.
std::vector<std::string> info_lines(const TestLogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.lines)
        if (l.level == OS_LOG_INFO) out.push_back(l.message);
    return out;
}

// Each row: a start level, a recorded stream, and what the governor must end with.
struct GovernorCase {
    const char* behaviour;
    i32 start;
    std::vector<Stretch> stream;
    std::vector<i32> results;
    i32 level, ceiling;
    const char* reason;
    std::vector<std::string> lines;
};

TEST(RendererQualityGovernor, recorded_streams_give_the_expected_decisions_reasons_and_lines) {
    // 16 ms frames: the first frame stores the display, ten frames and 500 ms must pass after it,
    // then a 60-frame calibration window; a watch window closes after 5 s.
    const GovernorCase cases[] = {
        {"10.7 ms at HIGH fits under 15 / 1.39: a level up",
         RENDERER_QUALITY_HIGH,
         {{40, 10.7f, 16, 5}, {60, 10.7f, 16, 5}},
         {QUALITY_STEP_UP},
         RENDERER_QUALITY_ULTRA,
         QUALITY_UNSET,
         "calibrate headroom: trying a level up",
         {"renderer quality: high -> ultra (calibrate headroom: trying a level up; median 10.7 ms, budget 16.67 "
          "ms, ceiling none)"}},
        {"10.8 ms at HIGH does not: calibrated, watching",
         RENDERER_QUALITY_HIGH,
         {{40, 10.8f, 16, 5}, {60, 10.8f, 16, 5}},
         {QUALITY_STEP_REASON},
         RENDERER_QUALITY_HIGH,
         QUALITY_UNSET,
         "calibrated: fits",
         {"renderer quality: holds high (calibrated: fits; median 10.8 ms, budget 16.67 ms, ceiling none)"}},
        {"a noisy window is thrown away",
         RENDERER_QUALITY_HIGH,
         {{40, 5.0f, 16, 5}, {30, 5.0f, 16, 5}, {30, 12.0f, 16, 5}},
         {},
         RENDERER_QUALITY_HIGH,
         QUALITY_UNSET,
         "set by the app",
         {}},
        {"a failed probation sets the ceiling",
         RENDERER_QUALITY_HIGH,
         {{40, 10.0f, 16, 5}, {60, 10.0f, 16, 5}, {100, 16.0f, 16, 5}},
         {QUALITY_STEP_UP, QUALITY_STEP_DOWN},
         RENDERER_QUALITY_HIGH,
         RENDERER_QUALITY_ULTRA,
         "probation over budget: back down, this level is the ceiling",
         {"renderer quality: high -> ultra (calibrate headroom: trying a level up; median 10 ms, budget 16.67 ms, "
          "ceiling none)",
          "renderer quality: ultra -> high (probation over budget: back down, this level is the ceiling; median 16 ms, "
          "budget 16.67 ms, ceiling ultra)"}},
        {"two over-budget watch windows step down",
         RENDERER_QUALITY_HIGH,
         {{100, 12.0f, 16, 5}, {700, 17.0f, 16, 5}},
         {QUALITY_STEP_REASON, QUALITY_STEP_REASON, QUALITY_STEP_DOWN},
         RENDERER_QUALITY_MEDIUM,
         QUALITY_UNSET,
         "watch: over budget twice in a row",
         {"renderer quality: holds high (calibrated: fits; median 12 ms, budget 16.67 ms, ceiling none)",
          "renderer quality: holds high (watch: over budget once; median 17 ms, budget 16.67 ms, ceiling none)",
          "renderer quality: high -> medium (watch: over budget twice in a row; median 17 ms, budget 16.67 ms, "
          "ceiling none)"}},
        {"an in-budget window between two over-budget ones resets the count",
         RENDERER_QUALITY_HIGH,
         {{100, 12.0f, 16, 5}, {320, 17.0f, 16, 5}, {320, 12.0f, 16, 5}, {320, 17.0f, 16, 5}},
         {QUALITY_STEP_REASON, QUALITY_STEP_REASON, QUALITY_STEP_REASON},
         RENDERER_QUALITY_HIGH,
         QUALITY_UNSET,
         "watch: over budget once",
         // The second "over budget once" keeps the reason it had: no second line.
         {"renderer quality: holds high (calibrated: fits; median 12 ms, budget 16.67 ms, ceiling none)",
          "renderer quality: holds high (watch: over budget once; median 17 ms, budget 16.67 ms, ceiling none)"}},
        {"120 frames without a timer: frame-time windows; slow frames with the CPU fitting step down",
         RENDERER_QUALITY_HIGH,
         {{300, 0.0f, 40, 5}},
         {QUALITY_STEP_DOWN},
         RENDERER_QUALITY_MEDIUM,
         QUALITY_UNSET,
         "no GPU timer: slow frames while the CPU fits",
         {"renderer quality: high -> medium (no GPU timer: slow frames while the CPU fits; median 40 ms, budget "
          "16.67 ms, ceiling none)"}},
        {"without a timer, slow frames of a CPU-bound game change nothing",
         RENDERER_QUALITY_HIGH,
         {{300, 0.0f, 40, 15}},
         {QUALITY_STEP_REASON},
         RENDERER_QUALITY_HIGH,
         QUALITY_UNSET,
         "no GPU timer: slow frames, CPU-bound: no change",
         {"renderer quality: holds high (no GPU timer: slow frames, CPU-bound: no change; median 40 ms, budget "
          "16.67 ms, ceiling none)"}},
    };
    for (const GovernorCase& c : cases) {
        SCOPED_TRACE(c.behaviour);
        // The capture begins before the governor is built, so a line logged by reset or restart
        // would also end up in the comparison and fail it.
        TestLogCapture log;
        GovernorRun run(c.start);
        for (const Stretch& st : c.stream) run.play(st);
        EXPECT_EQ(run.results, c.results);
        EXPECT_EQ(run.g.level, c.level);
        EXPECT_EQ(run.g.ceiling, c.ceiling);
        EXPECT_STREQ(run.g.reason, c.reason);
        EXPECT_EQ(info_lines(log), c.lines);
    }
}

TEST(RendererQualityGovernor, an_early_step_down_re_checks_its_level_once_after_20_s) {
    GovernorRun run(RENDERER_QUALITY_HIGH);
    // Over budget within 5 s of the first frame: down without learning, re-check armed.
    run.play({{40, 20.0f, 16, 5}, {60, 20.0f, 16, 5}});
    ASSERT_EQ(run.g.level, RENDERER_QUALITY_MEDIUM);
    EXPECT_STREQ(run.g.reason, "calibrate over budget (early: re-check later)");
    EXPECT_EQ(run.g.recheck_armed, 1);
    EXPECT_FLOAT_EQ(run.g.step_cost[RENDERER_QUALITY_MEDIUM], 1.89f) << "an early step learns no cost";
    // MEDIUM fits without headroom (8 > 15 / 1.89), then cheaper frames: the re-check fires at 20 s.
    f64 recheck_at = run.g.recheck_at;
    run.play({{100, 8.0f, 16, 5}});
    // The calibration at 8 ms has left a result of its own. It is cleared so that the loop below
    // stops at the next decision.
    run.results.clear();
    // One frame at a time, so run.now is the moment of the decision when the loop ends. The cap of
    // 3000 frames is 48 s, more than twice the wait, and keeps a missing re-check from looping for
    // ever.
    for (u32 i = 0; i < 3000 && run.results.empty(); i++) run.play({{1, 7.0f, 16, 5}});
    ASSERT_EQ(run.results, std::vector<i32>{QUALITY_STEP_UP});
    EXPECT_GE(run.now, recheck_at);
    EXPECT_STREQ(run.g.reason, "re-check: an early step down tries its level again");
    EXPECT_EQ(run.g.recheck_armed, 0);
    // HIGH in probation at 12 ms fits; nothing tries again however long it stays cheap.
    run.results.clear();
    // 48 s at a cost that fits: long enough for another re-check to come due if the first had not
    // used up its one chance.
    run.play({{3000, 12.0f, 16, 5}});
    for (i32 r : run.results) EXPECT_NE(r, QUALITY_STEP_UP);
    EXPECT_EQ(run.g.level, RENDERER_QUALITY_HIGH);
    // The cost kept for a level is the median on the level above divided by the median on the
    // level itself: 12 / 7 = 1.71 replaces the default of 1.89.
    EXPECT_NEAR(run.g.step_cost[RENDERER_QUALITY_MEDIUM], 12.0f / 7.0f, 1e-4f) << "probation learns its cost";
}

TEST(RendererQualityGovernor, each_unusable_frame_cause_discards_the_window_and_settles_4_frames) {
    // A row spoils one property of a frame that is otherwise usable. The numeric ones sit just
    // past their limit, such as 1048577 bytes, one more than 1 MiB, so a limit moved upwards is
    // noticed.
    struct Cause {
        const char* name;
        void (*spoil)(QualitySample*);
    } causes[] = {
        {"unfocused", [](QualitySample* s) { s->focused = 0; }},
        {"longer than 250 ms", [](QualitySample* s) { s->frame_ms = 251.0f; }},
        {"no scene drawn", [](QualitySample* s) { s->drew_scene = 0; }},
        {"pipelines not ready", [](QualitySample* s) { s->pipelines_ready = 0; }},
        {"pipelines compiling", [](QualitySample* s) { s->pipelines_pending = 1; }},
        {"more than 1 MiB uploaded", [](QualitySample* s) { s->upload_bytes = 1048577; }},
        {"a dispatch spike", [](QualitySample* s) { s->dispatches = 17; }},
        {"assets loading", [](QualitySample* s) { s->assets_loading = 1; }},
    };
    for (const Cause& c : causes) {
        SCOPED_TRACE(c.name);
        GovernorRun run(RENDERER_QUALITY_HIGH);
        // Fifty frames of 16 ms get past the settling at the start and into the window. The
        // assertion after it matters: with an empty window the discard could not be seen.
        run.play({{50, 10.0f, 16, 5}});
        ASSERT_GT(run.g.count, 0u);
        run.now += 16;
        // The timings are the same as in the good frames, so the window can be dropped for the
        // spoiled property alone.
        QualitySample bad = run.sample(10.0f, 16, 5);
        c.spoil(&bad);
        EXPECT_EQ(run.step(bad), QUALITY_STEP_NONE);
        EXPECT_EQ(run.g.count, 0u);
        EXPECT_EQ(run.g.disturbed_at, run.now);
        // The four frames after the disturbance are usable but not counted, and the fifth is the
        // first in the new window. The longer wait from the start of the run is not repeated.
        for (u32 i = 0; i < 4; i++) {
            run.play({{1, 10.0f, 16, 5}});
            EXPECT_EQ(run.g.count, 0u) << "settle frame " << i;
        }
        run.play({{1, 10.0f, 16, 5}});
        EXPECT_EQ(run.g.count, 1u);
    }
}

TEST(RendererQualityGovernor, a_display_change_forgets_learned_costs_and_the_ceiling) {
    GovernorRun run(RENDERER_QUALITY_HIGH);
    // The run fails its probation at ULTRA, which leaves both things a display change must forget:
    // a ceiling, and a learned cost of 16 / 10 = 1.6 for HIGH.
    run.play({{40, 10.0f, 16, 5}, {60, 10.0f, 16, 5}, {100, 16.0f, 16, 5}});
    ASSERT_EQ(run.g.ceiling, RENDERER_QUALITY_ULTRA);
    ASSERT_NEAR(run.g.step_cost[RENDERER_QUALITY_HIGH], 1.6f, 1e-4f);
    run.now += 16;
    QualitySample s = run.sample(10.0f, 16, 5);
    s.display_w = 2560;
    s.display_h = 1440;
    // The change is reported through state and reason while the step itself returns none, as the
    // level has not moved.
    EXPECT_EQ(run.step(s), QUALITY_STEP_NONE);
    EXPECT_EQ(run.g.ceiling, QUALITY_UNSET);
    EXPECT_EQ(run.g.state, QUALITY_STATE_CALIBRATE);
    EXPECT_STREQ(run.g.reason, "display changed: calibrating again");
    // One default per level, lowest first. An entry is the cost of the next level up relative to
    // its own, so the last is 1, there being no level above ULTRA.
    const f32 defaults[4] = {1.34f, 1.89f, 1.39f, 1.0f};
    for (u32 i = 0; i < 4; i++) EXPECT_FLOAT_EQ(run.g.step_cost[i], defaults[i]);
}

// Seeded random streams: whatever the frames, the state stays in range.
TEST(RendererQualityGovernor, random_streams_keep_level_ceiling_costs_and_window_in_range) {
    for (u64 seed = 1; seed <= 20; seed++) {
        SCOPED_TRACE(seed);
        Pcg32 rng;
        // The seeds are fixed, so a failing stream can be played again from the seed in the trace.
        pcg32_seed(&rng, seed, 87);
        GovernorRun run((i32)(pcg32_next(&rng) % 4));
        for (u32 i = 0; i < 20000; i++) {
            f32 dt = 1.0f + (f32)(pcg32_next(&rng) % 40);
            run.now += dt;
            // The GPU time runs from -2 to just under 38 ms, so the stream also has zero and
            // negative figures, as from a missing or faulty timer. The CPU time stays under 30 ms.
            QualitySample s =
                run.sample((f32)(pcg32_next(&rng) % 4000) / 100.0f - 2.0f, dt, (f32)(pcg32_next(&rng) % 3000) / 100.0f);
            u32 r = pcg32_next(&rng) % 200;
            // The smaller display lasts one frame. The next sample is back at 1920 by 1080, which
            // makes a second change at once.
            if (r == 0) s.display_w = 1280;
            if (r == 1) s.active = 0;
            if (r == 2) s.upload_bytes = 1u << 21;
            s.dispatches = pcg32_next(&rng) % 8;
            run.step(s);
            ASSERT_GE(run.g.level, 0);
            ASSERT_LE(run.g.level, 3);
            // The ceiling is the level not to be entered, so the level stays strictly below it.
            // The check also holds without a ceiling because QUALITY_UNSET is greater than the top
            // level.
            ASSERT_LT(run.g.level, run.g.ceiling);
            ASSERT_LE(run.g.count, QUALITY_WINDOW_MAX);
            // Three entries, since the fourth has no level above it and is not learned. The bounds
            // keep one odd median from making a step look free or impossible.
            for (u32 k = 0; k < 3; k++) {
                ASSERT_GE(run.g.step_cost[k], 1.05f);
                ASSERT_LE(run.g.step_cost[k], 4.0f);
            }
        }
    }
}

// A game whose GPU time per level is known, with a little noise, over ten simulated minutes: the
// governor ends at the highest level under 0.9 x the budget.
TEST(RendererQualityGovernor, a_per_level_cost_model_settles_at_the_highest_level_that_fits) {
    struct Model {
        f32 cost[4];
        i32 expected;
    } models[] = {
        {{4.0f, 7.0f, 12.0f, 20.0f}, RENDERER_QUALITY_HIGH},
        {{3.0f, 5.0f, 8.0f, 13.0f}, RENDERER_QUALITY_ULTRA},
        {{9.0f, 16.0f, 25.0f, 40.0f}, RENDERER_QUALITY_LOW},
        {{6.0f, 14.0f, 22.0f, 30.0f}, RENDERER_QUALITY_MEDIUM},
    };
    for (const Model& m : models) {
        // Starting from each of the four levels shows that the end depends on the costs and not on
        // the start, with moves both up and down.
        for (i32 start = 0; start < 4; start++) {
            SCOPED_TRACE(testing::Message() << "model " << m.cost[0] << " start " << start);
            Pcg32 rng;
            pcg32_seed(&rng, 7 + (u64)start, 87);
            GovernorRun run(start);
            while (run.now < 600000.0) {
                run.now += 16.0;
                f32 noise = 1.0f + ((f32)(pcg32_next(&rng) % 41) - 20.0f) / 1000.0f;  // +-2 %
                // The cost is looked up by the governor's present level, so its decisions feed
                // back into the next sample. The frame time stays at 16 ms whatever the GPU
                // figure, which leaves the GPU time as the one signal for a change.
                run.step(run.sample(m.cost[run.g.level] * noise, 16.0f, 4.0f));
            }
            EXPECT_EQ(run.g.level, m.expected);
        }
    }
}

TEST(RendererQualityGovernor, hardware_start_table) {
    const u64 gib = 1024ull * 1024 * 1024;
    // The 4K size has four times the pixels of the other. In the rows it costs an integrated or
    // mobile adapter one level, while the discrete one with 8 GiB keeps its level.
    const u64 hd = 1920ull * 1080, uhd = 3840ull * 2160;
    struct Case {
        const char* behaviour;
        // device_class decides which other columns matter: the rows with 0 vary adapter, tier and
        // memory, those with 1 are mobile, and those with 2 go by vendor and family. The tier is
        // not a rank: 0 and 4 give ULTRA, 1 and 2 give HIGH, and 3 gives MEDIUM. Memory of 0 means
        // unknown and leads to MEDIUM for a discrete adapter.
        u32 device_class, adapter, tier;
        u64 memory, pixels;
        const char* vendor;
        const char* family;
        i32 level;
    } cases[] = {
        {"discrete 8 GiB", 0, GPU_ADAPTER_DISCRETE, 0, 8 * gib, hd, "", "", RENDERER_QUALITY_ULTRA},
        {"discrete 8 GiB tier 4", 0, GPU_ADAPTER_DISCRETE, 4, 8 * gib, hd, "", "", RENDERER_QUALITY_ULTRA},
        {"discrete 8 GiB tier 1", 0, GPU_ADAPTER_DISCRETE, 1, 8 * gib, hd, "", "", RENDERER_QUALITY_HIGH},
        {"discrete 8 GiB tier 2", 0, GPU_ADAPTER_DISCRETE, 2, 8 * gib, hd, "", "", RENDERER_QUALITY_HIGH},
        {"discrete 8 GiB tier 3", 0, GPU_ADAPTER_DISCRETE, 3, 8 * gib, hd, "", "", RENDERER_QUALITY_MEDIUM},
        {"discrete 8 GiB on 4K is not lowered", 0, GPU_ADAPTER_DISCRETE, 0, 8 * gib, uhd, "", "",
         RENDERER_QUALITY_ULTRA},
        {"discrete 4 GiB", 0, GPU_ADAPTER_DISCRETE, 0, 4 * gib, hd, "", "", RENDERER_QUALITY_HIGH},
        {"discrete 2 GiB", 0, GPU_ADAPTER_DISCRETE, 0, 2 * gib, hd, "", "", RENDERER_QUALITY_MEDIUM},
        {"discrete memory unknown", 0, GPU_ADAPTER_DISCRETE, 0, 0, hd, "", "", RENDERER_QUALITY_MEDIUM},
        {"integrated 16 GiB", 0, GPU_ADAPTER_INTEGRATED, 0, 16 * gib, hd, "", "", RENDERER_QUALITY_MEDIUM},
        {"integrated 16 GiB on 4K: one lower", 0, GPU_ADAPTER_INTEGRATED, 0, 16 * gib, uhd, "", "",
         RENDERER_QUALITY_LOW},
        {"integrated 1 GiB", 0, GPU_ADAPTER_INTEGRATED, 0, 1 * gib, hd, "", "", RENDERER_QUALITY_LOW},
        {"software (lavapipe)", 0, GPU_ADAPTER_SOFTWARE, 0, 16 * gib, hd, "", "", RENDERER_QUALITY_LOW},
        {"no adapter described", 0, GPU_ADAPTER_NONE, 0, 0, hd, "", "", RENDERER_QUALITY_MEDIUM},
        {"mobile 2 GiB", 1, GPU_ADAPTER_INTEGRATED, 0, 2 * gib, hd, "", "", RENDERER_QUALITY_LOW},
        {"mobile 4 GiB", 1, GPU_ADAPTER_INTEGRATED, 0, 4 * gib, hd, "", "", RENDERER_QUALITY_MEDIUM},
        {"mobile 4 GiB on 4K", 1, GPU_ADAPTER_INTEGRATED, 0, 4 * gib, uhd, "", "", RENDERER_QUALITY_LOW},
        {"family known: NVIDIA ampere", 2, 0, 0, 8 * gib, uhd, "NVIDIA", "ampere", RENDERER_QUALITY_HIGH},
        {"family unknown: nvidia other on 4K", 2, 0, 0, 8 * gib, uhd, "nvidia", "volta", RENDERER_QUALITY_LOW},
        {"family with little memory", 2, 0, 0, 2 * gib, hd, "amd", "rdna-1", RENDERER_QUALITY_LOW},
        {"intel without a family", 2, 0, 0, 8 * gib, hd, "Intel", "", RENDERER_QUALITY_MEDIUM},
        {"intel other family", 2, 0, 0, 8 * gib, hd, "intel", "gen-9", RENDERER_QUALITY_LOW},
        {"apple common family", 2, 0, 0, 8 * gib, hd, "apple", "common-3", RENDERER_QUALITY_LOW},
        {"qualcomm", 2, 0, 0, 8 * gib, hd, "qualcomm", "adreno", RENDERER_QUALITY_LOW},
        {"other class", 3, GPU_ADAPTER_DISCRETE, 0, 16 * gib, hd, "", "", RENDERER_QUALITY_LOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        QualityHardwareInfo hw = {};
        hw.device_class = c.device_class;
        hw.adapter_type = c.adapter;
        hw.tier = c.tier;
        hw.memory = c.memory;
        hw.display_pixels = c.pixels;
        // hw was zeroed and the copy stops one byte short of the field, so the string stays
        // terminated even if the source is too long.
        strncpy(hw.vendor, c.vendor, sizeof hw.vendor - 1);
        strncpy(hw.family, c.family, sizeof hw.family - 1);
        QualityGovernor g;
        renderer_quality_governor_reset(&g, k_budget_60);
        // A ceiling is put in place to show that the hardware start removes it. Otherwise it would
        // stand in the way of the rows that expect ULTRA.
        g.ceiling = RENDERER_QUALITY_HIGH;
        EXPECT_EQ(renderer_quality_hardware_start(&g, &hw, 1234.0), c.level);
        EXPECT_EQ(g.level, c.level);
        EXPECT_EQ(g.ceiling, QUALITY_UNSET);
        // The time passed in must be stored unchanged, because later waits are measured from it.
        EXPECT_EQ(g.changed_at, 1234.0);
        EXPECT_STREQ(g.reason, "hardware start");
    }
}

}  // namespace
