// The voice detector on synthetic plans (no trained model): loading and the refusals of bad plans
// and bindings, frames and their carried state, the batch segmenter's rules on scripted
// probabilities, the streaming hysteresis, and an energy plan on espeak-ng speech.
#include "lib/audio/vad.h"

#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "audio_speech.h"
#include "lib/audio/audio_loudness.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "vad_test_plan.h"

namespace {

// A detector with a plan loaded, released at the end.
struct VadRig {
    Vad vad = {};
    std::vector<u64> bytes;
    explicit VadRig(const NnTestPlan& plan) : bytes(plan.build()) {
        EXPECT_EQ(vad_load(&vad, bytes.data(), bytes.size() * 8), 1u);
    }
    ~VadRig() { vad_release(&vad); }
};

// Frames of constant value: the scripted plan reads each value back as the frame's probability.
std::vector<float> vad_script(const std::vector<std::pair<float, u32>>& runs) {
    std::vector<float> s;
    for (auto [p, frames] : runs) s.insert(s.end(), (size_t)frames * VAD_FRAME, p);
    return s;
}

std::vector<VadSegment> vad_all_segments(Vad* vad, const std::vector<float>& s, u32 capacity = 64) {
    std::vector<VadSegment> segs(capacity);
    segs.resize(vad_segments(vad, s.data(), (u32)s.size(), segs.data(), capacity));
    return segs;
}

}  // namespace

TEST(Vad, loads_a_plan_and_runs_frames_with_carried_state) {
    VadConfig config = {};
    Vad vad = {};
    vad_init(&vad, &config);
    EXPECT_EQ(config.sample_rate, 16000u);
    EXPECT_FLOAT_EQ(config.threshold, 0.5f);
    EXPECT_FLOAT_EQ(config.neg_threshold, 0.35f);
    EXPECT_EQ(vad_frame_size(&vad), 0u);
    std::vector<float> frame(VAD_FRAME, 0.7f);
    EXPECT_EQ(vad_process_frame(&vad, frame.data(), VAD_FRAME), 0.0f);  // no plan yet
    std::vector<u64> bytes = vad_test_plan(VAD_TEST_PLAN_SCRIPTED).build();
    {
        TestLogCapture log;
        ASSERT_EQ(vad_load(&vad, bytes.data(), bytes.size() * 8), 1u);
        EXPECT_EQ(log.last(), "vad: plan loaded, frame_size=512");
    }
    EXPECT_EQ(vad_frame_size(&vad), VAD_FRAME);
    // The detector reads its own copy: the caller's bytes may go.
    std::fill(bytes.begin(), bytes.end(), 0);
    EXPECT_NEAR(vad_process_frame(&vad, frame.data(), VAD_FRAME), 0.7f, 1e-5f);
    for (float& v : frame) v = 0.2f;
    frame[VAD_FRAME - 1] = 0.9f;
    EXPECT_NEAR(vad_process_frame(&vad, frame.data(), VAD_FRAME), 0.2f + 0.7f / VAD_FRAME, 1e-5f);
    EXPECT_EQ(vad_process_frame(&vad, frame.data(), VAD_FRAME - 1), 0.0f);
    EXPECT_EQ(vad.state[0], 2.0f);  // two frames ran
    // The first frame's tail became the second one's context.
    EXPECT_EQ(vad.input[VAD_CONTEXT - 1], 0.7f);
    EXPECT_EQ(vad.input[VAD_CONTEXT + VAD_FRAME - 1], 0.9f);
    vad_reset(&vad);
    EXPECT_EQ(vad.state[0], 0.0f);
    EXPECT_EQ(vad.input[VAD_CONTEXT - 1], 0.0f);
    vad_release(&vad);
    EXPECT_EQ(vad.initialized, 0u);
    EXPECT_EQ(vad_frame_size(&vad), 0u);
}

// A frame holding a sample that is not a number is refused whole: taken in, it would become the
// next frame's context and feed the recurrent state, and every later probability would be lost.
TEST(Vad, a_frame_with_a_non_finite_sample_leaves_the_stream_as_it_was) {
    const float bad[] = {NAN, INFINITY, -INFINITY};
    for (float value : bad) {
        VadRig rig(vad_test_plan(VAD_TEST_PLAN_SCRIPTED));
        std::vector<float> frame(VAD_FRAME, 0.3f);
        EXPECT_NEAR(vad_process_frame(&rig.vad, frame.data(), VAD_FRAME), 0.3f, 1e-5f) << value;
        frame[VAD_FRAME - 1] = value;
        {
            TestLogCapture log;
            EXPECT_EQ(vad_process_frame(&rig.vad, frame.data(), VAD_FRAME), 0.0f) << value;
            EXPECT_EQ(log.lines.size(), 1u) << value;
        }
        EXPECT_EQ(rig.vad.state[0], 1.0f) << value;  // the refused frame did not run
        std::fill(frame.begin(), frame.end(), 0.6f);
        EXPECT_NEAR(vad_process_frame(&rig.vad, frame.data(), VAD_FRAME), 0.6f, 1e-5f) << value;
        EXPECT_EQ(rig.vad.input[VAD_CONTEXT - 1], 0.3f) << value;  // the context of the last frame taken
    }
}

// Plans are asset bytes: every bad one is refused with the runtime's reason and the detector's
// line, nothing is run, and a plan whose sizes exceed the detector's arena is refused too (its
// allocations used to be fatal).
TEST(Vad, refuses_bad_plans_and_bindings) {
    struct Case {
        const char* name;
        void (*edit)(NnTestPlan* p);  // on the plan before it is written
        i64 size;                     // bytes passed: 0 all of them, negative that many fewer
        const char* runtime;          // the runtime's line, or null when it says nothing
        const char* message;
    };
    const Case cases[] = {
        {"no bytes", nullptr, 1, nullptr, "vad: no plan bytes"},
        {"old format", [](NnTestPlan* p) { p->format_version = 17; }, 0,
         "nn: plan format version 17, this build understands 18", "vad: plan rejected by the inference runtime"},
        {"external weights", [](NnTestPlan* p) { p->flags = NN_PLAN_FLAG_EXTERNAL_WEIGHTS; }, 0,
         "nn: plan declares external weights, which this build does not support",
         "vad: plan rejected by the inference runtime"},
        {"cut short", nullptr, -64, "nn: plan weights_inline_offset", "vad: plan rejected by the inference runtime"},
        {"arena past the detector's memory", [](NnTestPlan* p) { p->arena_bytes = 0x7ff00000; }, 0,
         "nn: no memory for a context with a 2146435072 byte arena and 5 tensors",
         "vad: plan rejected by the inference runtime"},
        {"no stateN", [](NnTestPlan* p) { p->outputs.pop_back(); }, 0, "nn: no such graph binding 'stateN'",
         "vad: plan does not expose the expected inputs/outputs"},
        {"state of another size", [](NnTestPlan* p) { p->inputs[1].second = p->tensor_f32(128); }, 0,
         "nn: binding 'state' expects 512 bytes, got 1024", "vad: plan does not expose the expected inputs/outputs"},
    };
    for (const Case& c : cases) {
        NnTestPlan plan = vad_test_plan(VAD_TEST_PLAN_SCRIPTED);
        if (c.edit) c.edit(&plan);
        std::vector<u64> bytes = plan.build();
        u64 full = c.size == 1 ? 0 : bytes.size() * 8 + c.size;
        Vad vad = {};
        TestLogCapture log;
        EXPECT_EQ(vad_load(&vad, bytes.data(), full), 0u) << c.name;
        EXPECT_EQ(log.last(), c.message) << c.name;
        if (c.runtime) {
            bool said = false;
            for (const auto& line : log.lines) said |= line.message.find(c.runtime) != std::string::npos;
            EXPECT_TRUE(said) << c.name << ": " << c.runtime;
        }
        EXPECT_EQ(vad.context, nullptr) << c.name;
        EXPECT_EQ(vad_frame_size(&vad), 0u) << c.name;
        std::vector<float> frame(VAD_FRAME, 1.0f);
        EXPECT_EQ(vad_process_frame(&vad, frame.data(), VAD_FRAME), 0.0f) << c.name;
        vad_release(&vad);
    }
}

// The batch segmenter at 16000: minimum speech 4000 samples, minimum silence 1600, margin 480.
TEST(Vad, segments_follow_the_durations) {
    VadRig rig(vad_test_plan(VAD_TEST_PLAN_SCRIPTED));
    Vad* vad = &rig.vad;
    struct Case {
        const char* name;
        std::vector<std::pair<float, u32>> runs;
        std::vector<VadSegment> want;
    };
    const Case cases[] = {
        {"2 s between silences", {{0.0f, 32}, {0.9f, 63}, {0.0f, 32}}, {{32 * 512 - 480, 95 * 512 + 480}}},
        {"60 ms apart: one segment",
         {{0.0f, 4}, {0.9f, 10}, {0.1f, 2}, {0.9f, 10}, {0.0f, 8}},
         {{4 * 512 - 480, 26 * 512 + 480}}},
        {"200 ms apart: two",
         {{0.0f, 4}, {0.9f, 10}, {0.1f, 7}, {0.9f, 10}, {0.0f, 8}},
         {{4 * 512 - 480, 14 * 512 + 480}, {21 * 512 - 480, 31 * 512 + 480}}},
        {"8 frames kept", {{0.0f, 2}, {0.9f, 8}, {0.0f, 6}}, {{2 * 512 - 480, 10 * 512 + 480}}},
        {"7 frames dropped", {{0.0f, 2}, {0.9f, 7}, {0.0f, 6}}, {}},
        {"speech to the end", {{0.0f, 2}, {0.9f, 9}}, {{2 * 512 - 480, 11 * 512}}},
        {"margins stop at the buffer", {{0.9f, 9}, {0.0f, 5}}, {{0, 9 * 512 + 480}}},
        // 0.4 keeps speech going but leaves the tentative end where the first silent frame put it.
        {"between the thresholds", {{0.9f, 10}, {0.2f, 1}, {0.4f, 2}, {0.2f, 2}, {0.0f, 3}}, {{0, 10 * 512 + 480}}},
        {"between the thresholds in a pause", {{0.9f, 10}, {0.4f, 6}, {0.0f, 6}}, {{0, 16 * 512 + 480}}},
    };
    for (const Case& c : cases) {
        std::vector<VadSegment> got = vad_all_segments(vad, vad_script(c.runs));
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].start, c.want[i].start) << c.name << " segment " << i;
            EXPECT_EQ(got[i].end, c.want[i].end) << c.name << " segment " << i;
        }
    }
    // Room for one of two; the tail under a frame is not analysed; a buffer under a frame has none.
    std::vector<float> two = vad_script({{0.0f, 4}, {0.9f, 10}, {0.1f, 7}, {0.9f, 10}, {0.0f, 8}});
    EXPECT_EQ(vad_all_segments(vad, two, 1).size(), 1u);
    std::vector<float> tail(1000, 0.0f);
    std::fill(tail.begin() + 512, tail.end(), 0.9f);
    EXPECT_EQ(vad_all_segments(vad, tail).size(), 0u);
    EXPECT_EQ(vad->state[0], 1.0f);  // one frame analysed, from a reset model
    EXPECT_EQ(vad_all_segments(vad, std::vector<float>(511, 0.9f)).size(), 0u);
    // The silent share: 21 frames of 64 outside [4*512-480, 26*512+480).
    std::vector<float> one = vad_script({{0.0f, 4}, {0.9f, 10}, {0.1f, 2}, {0.9f, 10}, {0.0f, 38}});
    f32 speech = (f32)(22 * 512 + 960);
    EXPECT_NEAR(vad_silence_fraction(vad, one.data(), (u32)one.size()), 1.0f - speech / one.size(), 1e-6f);
    EXPECT_EQ(vad_silence_fraction(vad, one.data(), 0), 0.0f);
}

TEST(Vad, streaming_segmenter_has_hysteresis) {
    VadSegmenterConfig config = {};
    VadSegmenter s;
    vad_segmenter_init(&s, &config);
    EXPECT_EQ(config.min_silence_ms, 640u);
    EXPECT_EQ(s.start_frames, 2u);
    EXPECT_EQ(s.end_frames, 20u);
    EXPECT_EQ(vad_segmenter_step(&s, 0.6f), 0u);
    EXPECT_EQ(vad_segmenter_step(&s, 0.4f), 0u);  // the run starts over
    EXPECT_EQ(vad_segmenter_step(&s, 0.5f), 0u);
    EXPECT_EQ(vad_segmenter_step(&s, 0.9f), 1u);  // the second in a row
    for (u32 i = 1; i < 19; i++) EXPECT_EQ(vad_segmenter_step(&s, 0.1f), 0u) << i;
    EXPECT_EQ(vad_segmenter_step(&s, 0.4f), 0u);  // at or above 0.35: the silence run starts over
    for (u32 i = 1; i < 20; i++) EXPECT_EQ(vad_segmenter_step(&s, 0.3f), 0u) << i;
    EXPECT_EQ(vad_segmenter_step(&s, 0.3f), 2u);  // the twentieth
    vad_segmenter_force_speech(&s);
    EXPECT_EQ(s.speaking, 1u);
    vad_segmenter_reset(&s);
    EXPECT_EQ(s.speaking, 0u);
    VadSegmenterConfig quick = {0.7f, 0.2f, 10, 20, 32};
    vad_segmenter_init(&s, &quick);
    EXPECT_EQ(s.start_frames, 1u);
    EXPECT_EQ(s.end_frames, 1u);
    EXPECT_EQ(vad_segmenter_step(&s, 0.69f), 0u);
    EXPECT_EQ(vad_segmenter_step(&s, 0.7f), 1u);
    EXPECT_EQ(vad_segmenter_step(&s, 0.19f), 2u);
}

// An energy threshold on espeak-ng speech (resampled to 16000) between two seconds of quiet noise:
// one segment over the speech, and the streaming segmenter starts and ends around it.
TEST(Vad, energy_plan_finds_spoken_words) {
    if (!audio_speech_available()) GTEST_SKIP() << "espeak-ng is not installed (tools/packages.txt)";
    std::vector<float> said = audio_speech("the quick brown fox jumps over the lazy dog");
    ASSERT_GT(said.size(), (size_t)AUDIO_SPEECH_RATE);
    TestArena arena;
    AudioResampler r;
    audio_resampler_init(&r, AUDIO_SPEECH_RATE, 16000, arena.get());
    std::vector<float> speech(said.size());
    speech.resize(audio_resample(&r, said.data(), (i32)said.size(), speech.data(), (i32)speech.size()));
    // Trim espeak's own leading and trailing quiet, then pad with two seconds of quiet each side.
    size_t first = 0, last = speech.size();
    while (first < last && fabsf(speech[first]) < 0.01f) first++;
    while (last > first && fabsf(speech[last - 1]) < 0.01f) last--;
    std::vector<float> s(32000, 0.0f);
    s.insert(s.end(), speech.begin() + first, speech.begin() + last);
    s.resize(s.size() + 32000, 0.0f);
    u32 x = 1;
    for (float& v : s) {
        x = x * 1664525u + 1013904223u;
        v += 0.002f * ((float)(x >> 8) / 8388608.0f - 1.0f);
    }
    VadRig rig(vad_test_plan(VAD_TEST_PLAN_ENERGY, 0.01f * 0.01f));
    std::vector<VadSegment> segs = vad_all_segments(&rig.vad, s);
    ASSERT_GE(segs.size(), 1u);
    u32 spoken_end = (u32)(32000 + last - first);
    EXPECT_NEAR((double)segs.front().start, 32000.0 - 480.0, 1024.0);
    EXPECT_NEAR((double)segs.back().end, spoken_end + 480.0, 2048.0);
    // Gaps between words are shorter than the minimum silence: the sentence is one segment.
    EXPECT_EQ(segs.size(), 1u);
    // The streaming segmenter, frame by frame on the same model.
    VadSegmenter seg;
    vad_segmenter_init(&seg, nullptr);
    vad_reset(&rig.vad);
    i64 started = -1, ended = -1;
    for (u32 p = 0; p + VAD_FRAME <= s.size(); p += VAD_FRAME) {
        u32 e = vad_segmenter_step(&seg, vad_process_frame(&rig.vad, s.data() + p, VAD_FRAME));
        if (e == 1 && started < 0) started = p;
        if (e == 2) ended = p;
    }
    EXPECT_NEAR((double)started, 32000.0 + VAD_FRAME, 2.0 * VAD_FRAME);
    EXPECT_GT(ended, (i64)spoken_end);
    EXPECT_LT(ended, (i64)spoken_end + 16000);
}
