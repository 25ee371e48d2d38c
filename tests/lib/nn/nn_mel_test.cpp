// Tests of the log-mel front end: silence, a sine, espeak-ng speech against a double-precision
// STFT reference, sliding windows against full recomputation, refused arguments, budgets, and
// lane-group ticks equal to one lane to the bit.
#include "lib/nn/nn_mel.h"

#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/lane_barrier.h"
#include "lib/lane_test_util.h"
#include "lib/nn/nn_speech_fixture.h"
#include "lib/nn/nn_test_plan.h"

namespace {

const u32 MEL_OUT = NN_MEL_CHANNELS * NN_MEL_FRAMES;

struct MelRun {
    NnTestAlloc alloc;
    NnMel* mel;
    std::vector<f32> out = std::vector<f32>(MEL_OUT, nanf(""));
    MelRun() : mel(nn_mel_create(speech_filters().data(), &alloc.counted)) {}
    ~MelRun() { nn_mel_destroy(mel); }
    void finish(u32 budget = 3000) {
        u32 r;
        while ((r = nn_mel_tick(mel, budget)) == 0) {
        }
        ASSERT_EQ(r, 1u);
    }
    std::vector<f32> full(const std::vector<f32>& samples) {
        EXPECT_EQ(nn_mel_set_audio(mel, samples.data(), (u32)samples.size(), out.data()), 1u);
        finish();
        return out;
    }
};

std::vector<f32> mel_sine(f32 hz, u32 count) {
    std::vector<f32> v(count);
    for (u32 i = 0; i < count; i++) v[i] = (f32)sin(2.0 * M_PI * hz * i / 16000.0);
    return v;
}

TEST(NnMel, silence_is_minus_one_and_a_half_everywhere) {
    ASSERT_EQ(speech_filters().size(), NN_MEL_CHANNELS * NN_MEL_BINS) << "fixture missing";
    MelRun r;
    ASSERT_EQ(nn_mel_set_audio(r.mel, nullptr, 0, r.out.data()), 1u);
    EXPECT_EQ(nn_mel_frames_left(r.mel), 3000u);
    r.finish();
    EXPECT_EQ(nn_mel_frames_left(r.mel), 0u);
    for (u32 i = 0; i < MEL_OUT; i++) ASSERT_EQ(r.out[i], -1.5f) << i;
    EXPECT_EQ(r.alloc.live, 7);
}

TEST(NnMel, matches_the_double_precision_reference) {
    std::ifstream in(std::string(QV_TEST_DATA) + "/nn/speech/mel_reference.txt");
    ASSERT_TRUE(in.good());
    std::vector<f32> say = speech_fixture_f32("say_0.f32");
    ASSERT_GT(say.size(), 16000u);
    MelRun r;
    std::vector<f32> speech = r.full(say), sine = r.full(mel_sine(1000.0f, 16000));
    std::string line;
    u32 checked = 0;
    f64 worst = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        std::string name;
        u32 frame = 0, channel = 0;
        f64 want = 0;
        s >> name >> frame >> channel >> want;
        const std::vector<f32>& got = name == "say_0" ? speech : sine;
        f64 d = fabs(got[channel * NN_MEL_FRAMES + frame] - want);
        worst = fmax(worst, d);
        EXPECT_LT(d, 2e-4) << name << " frame " << frame << " channel " << channel;
        checked++;
    }
    EXPECT_EQ(checked, 2u * 11 * 80);
    RecordProperty("worst_difference", std::to_string(worst));
}

TEST(NnMel, sine_energy_lands_in_its_channel) {
    // 1 kHz is bin 25 (40 Hz a bin): the loudest channel of a frame inside the tone is the one
    // whose filter weighs bin 25 most.
    const std::vector<f32>& f = speech_filters();
    u32 want = 0;
    for (u32 m = 1; m < NN_MEL_CHANNELS; m++)
        if (f[m * NN_MEL_BINS + 25] > f[want * NN_MEL_BINS + 25]) want = m;
    MelRun r;
    std::vector<f32> out = r.full(mel_sine(1000.0f, 16000));
    u32 frame = 50, best = 0;
    for (u32 m = 1; m < NN_MEL_CHANNELS; m++)
        if (out[m * NN_MEL_FRAMES + frame] > out[best * NN_MEL_FRAMES + frame]) best = m;
    EXPECT_EQ(best, want);
    // The output never holds a value below (M - 8 + 4) / 4, and the tone's peak is M.
    f32 top = *std::max_element(out.begin(), out.end());
    EXPECT_EQ(top, out[best * NN_MEL_FRAMES + frame]);
    for (f32 v : out) ASSERT_GE(v, top - 2.0f);
}

// One sample out of range poisons only the frames that hold it: the output stays finite, a sample
// loud enough to overflow the energy is the loudest frame, and a NaN or an infinity reads as
// silence there (its spectrum has no number to log).
TEST(NnMel, samples_out_of_range_keep_the_output_finite) {
    MelRun r;
    std::vector<f32> clean = r.full(mel_sine(440.0f, 16000));
    struct Case {
        f32 sample;
        bool loudest;
        const char* pins;
    } cases[] = {
        {1e30f, true, "finite, but its energy passes the f32 range"},
        {1e19f, true, "its square alone overflows"},
        {nanf(""), false, "NaN"},
        {INFINITY, false, "infinity"},
    };
    const u32 at = 8000, frame = at / NN_MEL_HOP;
    for (const Case& c : cases) {
        std::vector<f32> s = mel_sine(440.0f, 16000);
        s[at] = c.sample;
        std::vector<f32> out = r.full(s);
        for (u32 i = 0; i < MEL_OUT; i++) ASSERT_TRUE(isfinite(out[i])) << c.pins << ": value " << i;
        f32 top = *std::max_element(out.begin(), out.end());
        if (c.loudest) {
            EXPECT_EQ(out[frame], top) << c.pins;
        } else {
            EXPECT_EQ(out[frame], *std::min_element(out.begin(), out.end())) << c.pins;
            EXPECT_EQ(out[frame + 10], clean[frame + 10]) << c.pins << ": a frame clear of it";
        }
    }
}

// Sliding by whole hops recomputes only the frames whose samples changed and equals loading the
// slid window whole, bit for bit.
TEST(NnMel, sliding_pushes_equal_full_recomputation) {
    std::vector<f32> stream = speech_fixture_f32("say_1.f32");
    std::vector<f32> noise(NN_MEL_SAMPLES + 480000);
    u32 s = 7;
    for (f32& v : noise) {
        s = s * 1664525u + 1013904223u;
        v = (f32)(s >> 8) / 16777216.0f - 0.5f;
    }
    for (u32 i = 0; i < stream.size(); i++) noise[1000 + i] += stream[i];
    struct Case {
        u32 count;
        u32 begin1;  // first frame of the second range
    } cases[] = {{160, 2998}, {1600, 2989}, {479840, 2}, {160 * 2997, 2}};
    for (const Case& c : cases) {
        MelRun slid, whole;
        std::vector<f32> window(noise.begin(), noise.begin() + NN_MEL_SAMPLES);
        slid.full(window);
        ASSERT_EQ(nn_mel_push(slid.mel, noise.data() + NN_MEL_SAMPLES, c.count, slid.out.data()), 1u);
        EXPECT_EQ(slid.mel->range_begin[0], 0u);
        EXPECT_EQ(slid.mel->range_end[0], 2u);
        EXPECT_EQ(slid.mel->range_begin[1], c.begin1) << c.count;
        EXPECT_EQ(slid.mel->range_end[1], 3000u);
        EXPECT_EQ(nn_mel_frames_left(slid.mel), 2 + 3000 - c.begin1);
        slid.finish(7);
        std::vector<f32> moved(noise.begin() + c.count, noise.begin() + c.count + NN_MEL_SAMPLES);
        std::vector<f32> want = whole.full(moved);
        EXPECT_EQ(memcmp(slid.out.data(), want.data(), MEL_OUT * 4), 0) << c.count;
    }
}

TEST(NnMel, refused_arguments_change_nothing) {
    MelRun r;
    std::vector<f32> samples(NN_MEL_SAMPLES, 0.25f);
    EXPECT_EQ(nn_mel_set_audio(nullptr, samples.data(), 10, r.out.data()), 0u);
    EXPECT_EQ(nn_mel_set_audio(r.mel, samples.data(), 10, nullptr), 0u);
    EXPECT_EQ(nn_mel_set_audio(r.mel, nullptr, 10, r.out.data()), 0u);
    struct Push {
        u32 count;
        const char* why;
    } pushes[] = {{100, "not a whole hop"}, {480000, "the whole window"}, {0, "nothing"}};
    for (const Push& p : pushes) EXPECT_EQ(nn_mel_push(r.mel, samples.data(), p.count, r.out.data()), 0u) << p.why;
    EXPECT_EQ(nn_mel_push(r.mel, nullptr, 160, r.out.data()), 0u);
    EXPECT_EQ(nn_mel_tick(r.mel, 5), 2u) << "no job was started";
    EXPECT_EQ(nn_mel_tick(nullptr, 5), 2u);
    EXPECT_EQ(nn_mel_frames_left(r.mel), 0u);
    // More than a window: the first 480,000 samples are used.
    std::vector<f32> longer(NN_MEL_SAMPLES + 1600, 0.0f);
    longer[NN_MEL_SAMPLES + 5] = 1.0f;
    EXPECT_EQ(r.full(longer), r.full(std::vector<f32>()));
}

// A slide keeps the frames of the job before it: with none finished, some of them were never
// computed (a fresh state holds zeros, a running job only the frames ticked so far). Such a push
// used to start and hand back a spectrogram mixing those with the new frames; now it is refused
// and the job in flight goes on as if it had not been made.
TEST(NnMel, push_without_a_finished_job_is_refused) {
    std::vector<f32> say = speech_fixture_f32("say_0.f32");
    std::vector<f32> more(16000, 0.125f);
    struct Case {
        const char* state;
        u32 load;   // 1: set_audio first
        u32 ticks;  // frames ticked before the push
    } cases[] = {
        {"fresh", 0, 0}, {"job started", 1, 0}, {"job half done", 1, 1500}, {"job at its last frame", 1, 3000}};
    MelRun whole;
    std::vector<f32> want = whole.full(say);
    for (const Case& c : cases) {
        MelRun r;
        if (c.load) {
            ASSERT_EQ(nn_mel_set_audio(r.mel, say.data(), (u32)say.size(), r.out.data()), 1u);
        }
        if (c.ticks) {
            EXPECT_EQ(nn_mel_tick(r.mel, c.ticks), 0u);
        }
        u32 left = nn_mel_frames_left(r.mel);
        EXPECT_EQ(nn_mel_push(r.mel, more.data(), 1600, r.out.data()), 0u) << c.state;
        EXPECT_EQ(nn_mel_frames_left(r.mel), left) << c.state;
        if (!c.load) continue;
        r.finish();
        EXPECT_EQ(memcmp(r.out.data(), want.data(), MEL_OUT * 4), 0) << c.state;
        EXPECT_EQ(nn_mel_push(r.mel, more.data(), 1600, r.out.data()), 1u) << "a finished job is built on";
    }
}

TEST(NnMel, budgets_and_the_finishing_call) {
    MelRun r;
    std::vector<f32> sine = mel_sine(440.0f, 1000);
    ASSERT_EQ(nn_mel_set_audio(r.mel, sine.data(), 1000, r.out.data()), 1u);
    EXPECT_EQ(nn_mel_tick(r.mel, 1000), 0u);
    EXPECT_EQ(nn_mel_frames_left(r.mel), 2000u);
    EXPECT_TRUE(isnan(r.out[0])) << "the output is written only when the job finishes";
    EXPECT_EQ(nn_mel_tick(r.mel, 2000), 0u) << "the budget ended on the last frame";
    EXPECT_EQ(nn_mel_frames_left(r.mel), 0u);
    EXPECT_EQ(nn_mel_tick(r.mel, 1), 1u);
    EXPECT_FALSE(isnan(r.out[0]));
    EXPECT_EQ(nn_mel_tick(r.mel, 1), 2u);
    ASSERT_EQ(nn_mel_set_audio(r.mel, sine.data(), 1000, r.out.data()), 1u);
    EXPECT_DEATH(nn_mel_tick(r.mel, 0), "nn_mel_tick: max_frames of 0 never advances");
}

std::vector<f32> mel_on_lanes(u32 lanes, u32 budget, const std::vector<f32>& samples) {
    NnTestAlloc alloc;
    NnMel* mel = nullptr;
    std::vector<f32> out(MEL_OUT);
    std::vector<u32> results(lanes);
    lane_test::run_lanes(lanes, [&](u32) {
        ThreadContext* tc = tctx_current();
        if (tc->lane == 0) {
            mel = nn_mel_create(speech_filters().data(), &alloc.counted);
            nn_mel_set_audio(mel, samples.data(), (u32)samples.size(), out.data());
        }
        LANE_SYNC();
        u32 r;
        while ((r = nn_mel_tick_spmd(mel, budget)) == 0) {
        }
        results[tc->lane] = r;
    });
    for (u32 r : results) EXPECT_EQ(r, 1u);
    nn_mel_destroy(mel);
    return out;
}

TEST(NnMel, lane_group_ticks_equal_one_lane_to_the_bit) {
    std::vector<f32> say = speech_fixture_f32("say_2.f32");
    MelRun one;
    std::vector<f32> want = one.full(say);
    for (u32 lanes : {2u, 3u})
        for (u32 budget : {1u, 97u, 3000u}) {
            std::vector<f32> got = mel_on_lanes(lanes, budget, say);
            EXPECT_EQ(memcmp(got.data(), want.data(), MEL_OUT * 4), 0) << lanes << " lanes, budget " << budget;
        }
}

// The transform is built for each CPU level (eight lanes in one AVX register or two SSE ones):
// every level gives the same bits.
TEST(NnMel, every_cpu_level_gives_the_same_bits) {
    std::vector<f32> say = speech_fixture_f32("say_0.f32");
    std::vector<std::vector<f32>> outs;
    const char* saved = getenv("QV_CPU_LEVEL");
    std::string restore = saved ? saved : "";
    for (const char* level : {"sse42", "avx", "avx2"}) {
        setenv("QV_CPU_LEVEL", level, 1);  // read when a state is made
        MelRun r;
        outs.push_back(r.full(say));
    }
    if (saved)
        setenv("QV_CPU_LEVEL", restore.c_str(), 1);
    else
        unsetenv("QV_CPU_LEVEL");
    for (u32 i = 1; i < outs.size(); i++) EXPECT_EQ(memcmp(outs[0].data(), outs[i].data(), MEL_OUT * 4), 0) << i;
}

// A state made on one lane has scratch rows for one lane: a wider group is refused at the entry.
TEST(NnMel, lane_group_wider_than_the_state_asserts) {
    MelRun r;
    ASSERT_EQ(nn_mel_set_audio(r.mel, nullptr, 0, r.out.data()), 1u);
    EXPECT_DEATH(lane_test::run_lanes(2, [&](u32) { nn_mel_tick_spmd(r.mel, 64); }),
                 "nn_mel_tick_spmd: 2 lanes entered a state made for 1");
}

}  // namespace
