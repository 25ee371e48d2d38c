// Tests of the transcription pipeline with the scripted model (tests/support/nn_asr_script.h):
// one-shot text and timestamps, streaming commits and window overflow, cache parity between
// priming and stepping, refusals of filter banks, vocabularies and decoder0 plans, budgets and
// lane-group ticks, and espeak-ng sentences through the pooled variant.
#include "lib/nn/nn_asr.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "lib/lane_barrier.h"
#include "lib/lane_test_util.h"
#include "lib/nn/nn_speech_fixture.h"
#include "lib/nn/nn_test_plan.h"
#include "support/nn_asr_script.h"
#include "support/test_log_capture.h"

namespace {

using asr_script::Model;
using asr_script::Options;

using asr_script::END;
using asr_script::TS;

// One pipeline over a scripted model, with the allocator and the model it was built from held
// beside it. Members are destroyed after the destructor's body, in reverse order, so
// nn_asr_destroy runs while the allocator and the model are still alive. Creation can be refused
// and leave `asr` null, hence the ASSERT_NE in tests that build unusual options.
struct AsrRun {
    NnTestAlloc alloc;
    Model model;
    NnAsr* asr = nullptr;
    // A max_tokens of 0 leaves the limit to the pipeline, which derives it from the decoder's
    // t_max (see max_tokens_and_t_max_end_a_pass).
    explicit AsrRun(const Options& o, const std::vector<f32>& filters = asr_script::simple_filters(),
                    u32 max_tokens = 0)
        : model(o, filters) {
        NnAsrDesc d = model.desc(&alloc.counted);
        d.max_tokens = max_tokens;
        asr = nn_asr_create(&d);
    }
    ~AsrRun() { nn_asr_destroy(asr); }
    // Ticks until the pass ends and returns the tick's code: 1 for done, 2 for failed. The guard
    // gives up after about 100,000 ticks and returns 0, so a pipeline that stops advancing fails
    // the caller's comparison instead of hanging the test run.
    u32 finish(u32 budget = 1000) {
        u32 r;
        for (u32 guard = 0; (r = nn_asr_tick(asr, budget)) == 0 && guard < 100000; guard++) {
        }
        return r;
    }
    // Copies the ids out of the pipeline, so a result can be held and compared after a later pass
    // on the same pipeline.
    std::vector<i64> tokens() const {
        u32 n = 0;
        const i64* t = nn_asr_tokens(asr, &n);
        return std::vector<i64>(t, t + n);
    }
};

// Copies by length, so the comparison doesn't depend on a terminator.
std::string asr_str(String s) {
    return std::string(s.value, s.len);
}

// Options for a model whose choices follow `script`, everything else at its default. The script
// includes the END that closes the pass; the pipeline's token list doesn't, so expected tokens are
// the script without it.
Options scripted(std::vector<u32> script) {
    Options o;
    o.script = script;
    return o;
}

// ---- one-shot ----

TEST(NnAsr, one_shot_text_and_timestamps_are_exact) {
    // ids_bytes is the width of the token ids the model takes (4 or 8), and budget is the op limit
    // handed to each tick. Neither may change the tokens or the text, so the first two rows share
    // a script and an expected result.
    struct Case {
        std::vector<u32> script;
        u32 ids_bytes, budget;
        std::vector<i64> tokens;
        const char* text;
        const char* pins;
    } cases[] = {
        {{TS, 100, 101, TS + 50, END}, 4, 1000, {TS, 100, 101, TS + 50}, "hello world", "one segment"},
        {{TS, 100, 101, TS + 50, END}, 8, 1, {TS, 100, 101, TS + 50}, "hello world", "i64 ids, one op a tick"},
        {{TS, 100, 102, 103, 101, TS + 9, END},
         4,
         3,
         {TS, 100, 102, 103, 101, TS + 9},
         "hello world",
         "bracketed and starred words dropped, spaces collapsed"},
        {{TS, END}, 4, 1000, {TS}, "", "end of text right after the first timestamp"},
        {{TS + 3, 100, TS + 7, TS + 7, 104, TS + 8, END},
         4,
         1000,
         {TS + 3, 100, TS + 7, TS + 7, 104, TS + 8},
         "hello again",
         "the next segment opens at the timestamp that closed the last"},
    };
    // Two seconds at 16 kHz. The content doesn't matter because the script decides the tokens.
    std::vector<f32> audio(32000, 0.0f);
    for (const Case& c : cases) {
        Options o = scripted(c.script);
        o.ids_bytes = c.ids_bytes;
        AsrRun run(o);
        ASSERT_NE(run.asr, nullptr);
        EXPECT_STREQ(nn_asr_status(run.asr), "idle");
        ASSERT_EQ(nn_asr_start(run.asr, audio.data(), (u32)audio.size()), 1u);
        EXPECT_EQ(nn_asr_progress(run.asr), 0.0f);
        EXPECT_EQ(run.finish(c.budget), 1u) << c.pins;
        EXPECT_EQ(run.tokens(), c.tokens) << c.pins;
        EXPECT_EQ(asr_str(nn_asr_text(run.asr)), c.text) << c.pins;
        // Without streaming there is no later pass to agree with, so the finished text counts as
        // committed in full and the pending part is empty.
        EXPECT_EQ(asr_str(nn_asr_committed_text(run.asr)), c.text) << "one-shot text is all final";
        EXPECT_EQ(asr_str(nn_asr_pending_text(run.asr)), "");
        EXPECT_EQ(nn_asr_token_total(run.asr), c.tokens.size());
        EXPECT_STREQ(nn_asr_status(run.asr), "done");
        EXPECT_EQ(nn_asr_progress(run.asr), 1.0f);
        const NnAsrStats* s = nn_asr_stats(run.asr);
        // Every stage must have been counted at least once, even at a budget of 1,000 ops, where a
        // stage may need few ticks.
        EXPECT_GT(s->spectrogram_ticks, 0u);
        EXPECT_GT(s->encoding_ticks, 0u);
        EXPECT_GT(s->priming_ticks, 0u);
        EXPECT_GT(s->decoding_ticks, 0u);
        EXPECT_STRNE(s->slowest_stage, "none");
    }
}

// `fill` is the value of the logits the script doesn't set. With a script, its own logits are
// still numbers and win over the NaNs around them. With an empty script nothing is left to choose:
// the mask is a finite value near -3e38, so even minus infinity lies below it, and the pass must
// fail instead of emitting an arbitrary id.
TEST(NnAsr, logits_that_are_not_numbers) {
    const f32 nan = nanf("");
    struct Case {
        std::vector<u32> script;
        f32 fill;
        u32 result;
        std::vector<i64> tokens;
        const char* pins;
    } cases[] = {
        {{TS, 100, TS + 5, END}, nan, 1u, {TS, 100, TS + 5}, "NaN beside the script's logits chooses nothing"},
        {{}, nan, 2u, {}, "NaN everywhere"},
        {{}, -INFINITY, 2u, {}, "minus infinity everywhere lies below the mask"},
    };
    std::vector<f32> audio(32000, 0.0f);
    for (const Case& c : cases) {
        Options o = scripted(c.script);
        o.table_fill = c.fill;
        AsrRun run(o);
        ASSERT_NE(run.asr, nullptr);
        // Capturing starts before the pass because the failure is logged during the ticks, not by
        // nn_asr_start, which still returns 1 here.
        TestLogCapture log;
        ASSERT_EQ(nn_asr_start(run.asr, audio.data(), (u32)audio.size()), 1u);
        EXPECT_EQ(run.finish(), c.result) << c.pins;
        EXPECT_EQ(run.tokens(), c.tokens) << c.pins;
        if (c.result == 2u) {
            EXPECT_STREQ(nn_asr_status(run.asr), "failed") << c.pins;
            EXPECT_NE(log.last().find("asr: "), std::string::npos) << c.pins;
            EXPECT_EQ(asr_str(nn_asr_text(run.asr)), "") << c.pins;
        } else {
            EXPECT_EQ(asr_str(nn_asr_text(run.asr)), "hello") << c.pins;
        }
    }
}

TEST(NnAsr, timestamps_mark_window_samples) {
    AsrRun run(scripted({TS, 100, 101, TS + 50, END}));
    std::vector<f32> audio(32000, 0.0f);
    // The script's closing TS + 50 stands for 50 * 320 = 16,000 samples, well inside the 32,000
    // given here.
    ASSERT_EQ(nn_asr_start(run.asr, audio.data(), (u32)audio.size()), 1u);
    ASSERT_EQ(run.finish(), 1u);
    EXPECT_EQ(nn_asr_commit_samples(run.asr), 16000u) << "50 steps of 320 samples";
    // The same timestamp past the audio the window holds marks nothing.
    ASSERT_EQ(nn_asr_start(run.asr, audio.data(), 16000), 1u);
    ASSERT_EQ(run.finish(), 1u);
    // The window now holds exactly 16,000 samples, so the timestamp falls right on its end. That
    // boundary already counts as past the audio, and the mark stays 0.
    EXPECT_EQ(nn_asr_commit_samples(run.asr), 0u);
}

TEST(NnAsr, silence_runs_the_whole_pipeline) {
    AsrRun run(scripted({TS, 100, TS + 1, END}));
    // Null samples are accepted when the count is 0; push_sizes covers null with a count, which is
    // refused.
    ASSERT_EQ(nn_asr_start(run.asr, nullptr, 0), 1u);
    // One op isn't enough to leave the spectrogram stage, whose share of the progress is the range
    // up to 0.5.
    EXPECT_EQ(nn_asr_tick(run.asr, 1), 0u);
    EXPECT_GT(nn_asr_progress(run.asr), 0.0f);
    EXPECT_LE(nn_asr_progress(run.asr), 0.5f);
    while (run.asr->state == NN_ASR_SPECTROGRAM) nn_asr_tick(run.asr, 500);
    EXPECT_EQ(nn_asr_progress(run.asr), 0.6f) << "encoding, wherever the encoder is";
    EXPECT_EQ(run.finish(), 1u);
    EXPECT_EQ(asr_str(nn_asr_text(run.asr)), "hello");
    // Silence must give a flat spectrogram. -1.5 is (log10(1e-10) + 4) / 4, the value of a bin
    // whose energy sits at a floor of 1e-10.
    for (u32 i = 0; i < NN_ASR_FEATURE_BYTES / 4; i++) ASSERT_EQ(run.asr->features[i], -1.5f);
    nn_asr_stop(run.asr);
    EXPECT_STREQ(nn_asr_status(run.asr), "idle");
    // With no pass under way a tick reports 2, the same code as a failure, so a loop that waits
    // for a nonzero result ends after nn_asr_stop too.
    EXPECT_EQ(nn_asr_tick(run.asr, 5), 2u);
    EXPECT_EQ(nn_asr_tick(nullptr, 5), 2u);
    EXPECT_STREQ(nn_asr_status(nullptr), "invalid");
    // The pipeline is idle here, where a budget of 5 just returned 2, so the budget is checked
    // before the state.
    EXPECT_DEATH(nn_asr_tick(run.asr, 0), "nn_asr_tick: max_ops of 0 never advances");
}

// The self cache after each pass holds decoder0's row (the start token) and then one row per
// token fed, whichever buffer of the pair the parity left it in.
TEST(NnAsr, caches_carry_from_priming_through_every_step) {
    // Five tokens before END take five steps: decoder0 turns the start token into TS, then each
    // step feeds the last choice, and feeding TS + 20 yields END. The self cache then holds 6
    // rows, one for the start token and five for the tokens.
    AsrRun run(scripted({TS, 100, 101, 104, TS + 20, END}));
    ASSERT_EQ(nn_asr_start(run.asr, nullptr, 0), 1u);
    // A budget of 2 splits a step over several ticks, so the caches must also survive the gaps
    // between ticks.
    ASSERT_EQ(run.finish(2), 1u);
    std::vector<i64> fed = run.tokens();
    fed.insert(fed.begin(), NN_ASR_TOKEN_START);
    ASSERT_EQ(run.asr->steps, 5u);
    // The buffer pair swaps roles on each step, so five steps end on buffer 1. Reading the other
    // buffer would show the cache as it was one step earlier.
    EXPECT_EQ(run.asr->parity, 1u);
    const f32* cache = (const f32*)run.asr->self_buffers[0][run.asr->parity];
    std::vector<f32> emb = asr_script::embedding();
    for (u32 r = 0; r < fed.size(); r++)
        for (u32 d = 0; d < asr_script::D; d++)
            ASSERT_EQ(cache[r * asr_script::D + d], emb[(u64)fed[r] * asr_script::D + d]) << "row " << r;
    EXPECT_EQ(run.asr->cross_bytes[0], asr_script::D * NN_ASR_ENCODER_POSITIONS * 4);
    EXPECT_STREQ(run.asr->cross_names[0], "past_key_values.0.encoder.key");
    EXPECT_STREQ(run.asr->self_in_names[0], "past_key_values.0.decoder.key");
    // A second pass reuses the pairs and the auto-bound buffers.
    i64 live = run.alloc.live;
    // The live count was taken after a complete pass, so whatever the first pass allocated lazily
    // is already in it, and a second pass may not add to it.
    ASSERT_EQ(nn_asr_start(run.asr, nullptr, 0), 1u);
    ASSERT_EQ(run.finish(), 1u);
    EXPECT_EQ(run.alloc.live, live);
}

TEST(NnAsr, max_tokens_and_t_max_end_a_pass) {
    struct Case {
        u32 t_max, max_tokens, want_max, want_count;
        const char* pins;
    } cases[] = {
        {448, 0, 256, 256, "t_max - 2 capped at 256"},
        {16, 0, 14, 14, "t_max - 2"},
        {16, 3, 3, 3, "the desc's value"},
    };
    // The model runs without a script here, so it may reach the end of text early. That is why the
    // token count is compared as an upper bound while max_tokens is compared exactly.
    for (const Case& c : cases) {
        Options o;
        o.pooled = 1;
        o.t_max = c.t_max;
        AsrRun run(o, asr_script::simple_filters(), c.max_tokens);
        ASSERT_NE(run.asr, nullptr);
        EXPECT_EQ(run.asr->max_tokens, c.want_max) << c.pins;
        std::vector<f32> noise = asr_script::values(48000, 3, 0.5f);
        ASSERT_EQ(nn_asr_start(run.asr, noise.data(), (u32)noise.size()), 1u);
        ASSERT_EQ(run.finish(), 1u);
        EXPECT_LE(run.asr->token_count, c.want_count) << c.pins;
        // The self cache holds decoder0's row plus one per step, steps + 1 in all. Holding steps +
        // 2 within t_max keeps those rows inside the cache with one position to spare.
        EXPECT_LE(run.asr->steps + 2, c.t_max) << c.pins;
    }
}

// ---- streaming ----

TEST(NnAsr, streaming_commits_what_two_passes_agree_on) {
    // Each push is followed by a full pass over the whole window. Tokens that match the previous
    // pass from the start on become stable, but not before the window holds 3 s, which is 48,000
    // samples. The pushes of 20,000 + 20,000 + 8,000 reach that mark exactly on the third pass.
    AsrRun run(scripted({TS, 100, 101, TS + 50, END}));
    std::vector<f32> audio(480000, 0.0f);
    // Under 3 s nothing is committed, however often the passes agree.
    for (u32 i = 0; i < 2; i++) {
        ASSERT_EQ(nn_asr_push(run.asr, audio.data(), 20000), 1u);
        ASSERT_EQ(run.finish(), 1u);
        EXPECT_EQ(nn_asr_stable_tokens(run.asr), 0u);
        EXPECT_EQ(asr_str(nn_asr_committed_text(run.asr)), "");
        EXPECT_EQ(asr_str(nn_asr_pending_text(run.asr)), "hello world");
    }
    // At 48,000 samples: the first pass agrees with the one before it on everything.
    ASSERT_EQ(nn_asr_push(run.asr, audio.data(), 8000), 1u);
    ASSERT_EQ(run.finish(), 1u);
    EXPECT_EQ(nn_asr_stable_tokens(run.asr), 4u);
    EXPECT_EQ(asr_str(nn_asr_committed_text(run.asr)), "hello world");
    EXPECT_EQ(asr_str(nn_asr_pending_text(run.asr)), "");
    // The commit point is the last committed timestamp, TS + 50, and it decides how much audio the
    // next overflow may drop.
    EXPECT_EQ(nn_asr_commit_samples(run.asr), 16000u);
    // Overflow: the window first drops up to the last committed timestamp (16,000 samples).
    ASSERT_EQ(nn_asr_push(run.asr, audio.data(), 440000), 1u);
    // 48,000 + 440,000 = 488,000 samples exceed the 480,000 window by 8,000, but the drop goes up
    // to the commit point at 16,000. The cut then falls at a segment's end and leaves 472,000
    // samples.
    EXPECT_EQ(run.asr->dropped_samples, 16000u);
    EXPECT_EQ(run.asr->sample_count, 48000u - 16000u + 440000u);
    // Token positions refer to the window that was just cut, so the agreement count starts again
    // at 0 while the text already committed is kept.
    EXPECT_EQ(run.asr->committed_tokens, 0u);
    EXPECT_EQ(asr_str(nn_asr_committed_text(run.asr)), "hello world") << "committed text stays";
    ASSERT_EQ(run.finish(), 1u);
    EXPECT_EQ(asr_str(nn_asr_text(run.asr)), "hello worldhello world")
        << "the new pass's text follows the committed text (it shares no tokens with the dropped window)";
}

// A push after a one-shot pass starts streaming over the window the pass left. When it overflows,
// the audio up to the pass's last timestamp goes, and the pass's final text of it stays committed;
// without an overflow that audio is transcribed again and the committed text starts empty.
TEST(NnAsr, a_push_after_a_one_shot_pass_keeps_the_text_of_the_audio_it_drops) {
    // The one-shot pass leaves 32,000 samples and a timestamp at 16,000. Pushing 8,000 gives
    // 40,000, which fits. Pushing 460,000 gives 492,000, which is 12,000 too many, so the window
    // drops the 16,000 up to the timestamp, and the text for that audio has to be kept because it
    // can't be transcribed again.
    struct Case {
        u32 push;
        u64 dropped;
        const char* committed;  // right after the push
        const char* text;       // after the pass
        const char* pins;
    } cases[] = {
        {8000, 0, "", "hello world", "no overflow: the window is transcribed again"},
        {460000, 16000, "hello world", "hello worldhello world", "overflow: dropped up to the last timestamp"},
    };
    for (const Case& c : cases) {
        AsrRun run(scripted({TS, 100, 101, TS + 50, END}));
        std::vector<f32> audio(480000, 0.0f);
        ASSERT_EQ(nn_asr_start(run.asr, audio.data(), 32000), 1u);
        ASSERT_EQ(run.finish(), 1u);
        ASSERT_EQ(asr_str(nn_asr_committed_text(run.asr)), "hello world");
        ASSERT_EQ(nn_asr_push(run.asr, audio.data(), c.push), 1u);
        EXPECT_EQ(run.asr->dropped_samples, c.dropped) << c.pins;
        EXPECT_EQ(asr_str(nn_asr_committed_text(run.asr)), c.committed) << c.pins;
        ASSERT_EQ(run.finish(), 1u);
        EXPECT_EQ(asr_str(nn_asr_text(run.asr)), c.text) << c.pins;
    }
}

// When there is no usable commit point, the window drops exactly what doesn't fit: 300,000 +
// 300,000 - 480,000 = 120,000 in the first row, 48,000 + 440,000 - 480,000 = 8,000 in the second.
TEST(NnAsr, overflow_without_a_committed_timestamp_drops_the_excess) {
    struct Case {
        std::vector<u32> script;
        std::vector<u32> pushes;
        u64 dropped;  // by the last push
        const char* pins;
    } cases[] = {
        {{TS, 100, END}, {300000, 300000}, 120000, "nothing committed: the excess"},
        // Two agreeing passes over 48,000 samples commit a timestamp at 200 steps (64,000 samples),
        // past the audio held: never dropped past it; the excess goes instead.
        {{TS, 100, TS + 200, END}, {24000, 24000, 440000}, 8000, "a committed timestamp past the window"},
    };
    for (const Case& c : cases) {
        AsrRun run(scripted(c.script));
        std::vector<f32> audio(480000, 0.25f);
        u64 before = 0;
        for (u32 push : c.pushes) {
            // dropped_samples accumulates over the pipeline's life, so the value from before the
            // last push is subtracted to isolate that push.
            before = run.asr->dropped_samples;
            ASSERT_EQ(nn_asr_push(run.asr, audio.data(), push), 1u);
            ASSERT_EQ(run.finish(), 1u);
        }
        EXPECT_EQ(run.asr->dropped_samples - before, c.dropped) << c.pins;
        EXPECT_EQ(run.asr->sample_count, 480000u) << c.pins;
    }
}

TEST(NnAsr, push_sizes) {
    AsrRun run(scripted({TS, END}));
    std::vector<f32> audio(480000, 0.0f);
    // A push must be shorter than the whole window of 480,000 samples; 479,999 is the largest
    // accepted.
    EXPECT_EQ(nn_asr_push(run.asr, audio.data(), 480000), 0u);
    EXPECT_EQ(nn_asr_push(run.asr, audio.data(), 0), 0u);
    EXPECT_EQ(nn_asr_push(run.asr, nullptr, 10), 0u);
    EXPECT_STREQ(nn_asr_status(run.asr), "idle") << "refused pushes change nothing";
    ASSERT_EQ(nn_asr_push(run.asr, audio.data(), 479999), 1u);
    EXPECT_EQ(run.asr->sample_count, 479999u);
    EXPECT_EQ(run.asr->dropped_samples, 0u);
    // Unlike a refused push, which leaves the state alone, a refused start moves the pipeline to
    // failed.
    EXPECT_EQ(nn_asr_start(run.asr, nullptr, 5), 0u) << "null samples with a count";
    EXPECT_STREQ(nn_asr_status(run.asr), "failed");
}

// ---- refusals ----

TEST(NnAsr, refused_filter_banks_vocabularies_and_decoders) {
    Options o = scripted({TS, END});
    // An empty `filters` or `vocab` keeps the model's own blob, so each row replaces a single
    // input.
    struct Case {
        const char* pins;
        std::vector<u64> filters, vocab;
        const char* message;
    } cases[] = {
        {"a filter bank of the wrong shape",
         asr_script::filter_blob(std::vector<f32>(80 * 200, 0.0f), 80, 200),
         {},
         "asr: mel filterbank is 80x200 (16000 weights), expected 80x201"},
        {"a vocabulary one token short",
         {},
         asr_script::vocab_blob(std::vector<std::string>(asr_script::VOCAB - 1)),
         "asr: vocab has 51864 tokens but the model emits 51865 logits -- this is a vocab from a DIFFERENT model, and "
         "decoding with it yields fluent nonsense rather than an error"},
        {"an empty vocabulary", {}, asr_script::vocab_blob({}), "asr: vocab has no tokens"},
    };
    for (Case& c : cases) {
        NnTestAlloc alloc;
        Model m(o);
        if (!c.filters.empty()) m.filters = c.filters;
        if (!c.vocab.empty()) m.vocab = c.vocab;
        NnAsrDesc d = m.desc(&alloc.counted);
        TestLogCapture log;
        EXPECT_EQ(nn_asr_create(&d), nullptr) << c.pins;
        EXPECT_EQ(log.last(), c.message) << c.pins;
        // A refusal may come after some memory was taken, so creation has to hand back whatever it
        // allocated before returning null.
        EXPECT_EQ(alloc.live, 0) << c.pins << ": everything returned";
    }
    NnTestAlloc alloc;
    Model m(o);
    NnAsrDesc d = m.desc(&alloc.counted);
    // A missing input is treated as a caller's mistake and ends the process, whereas a blob with
    // wrong contents is logged and answered with null.
    d.vocab = nullptr;
    EXPECT_DEATH(nn_asr_create(&d), "nn_asr_create: every plan, the filters, the vocab and the allocator are required");
}

// The vocabulary check itself, over blobs a loader could hand in.
TEST(NnAsr, vocabulary_blobs_are_checked_before_use) {
    // These texts give the offsets 0, 1, 3, 3, 4. The empty third text has equal offsets on both
    // sides, which is valid. Setting entry 4 to 3 ends the table a byte short of the 4 bytes of
    // text; setting entry 2 to 4 makes token 2 run from 4 back to 3.
    std::vector<std::string> texts = {"a", "bc", "", "d"};
    struct Case {
        const char* pins;
        u32 logits;
        void (*edit)(NnTokenVocabBlobAsset* v);
        u32 ok;
        const char* message;
    } cases[] = {
        {"fits", 4, nullptr, 1, ""},
        {"no logits count to compare", 0, nullptr, 1, ""},
        {"one token more than the logits", 3, nullptr, 0,
         "asr: vocab has 4 tokens but the model emits 3 logits -- this is a vocab from a DIFFERENT model, and decoding "
         "with it yields fluent nonsense rather than an error"},
        {"offsets ending short of the text", 4,
         [](NnTokenVocabBlobAsset* v) { ((u32*)blob_rel_resolve(&v->offsets))[4] = 3; }, 0,
         "asr: vocab offsets end at 3 but the table is 4 bytes"},
        {"an offset running backwards", 4,
         [](NnTokenVocabBlobAsset* v) { ((u32*)blob_rel_resolve(&v->offsets))[2] = 4; }, 0,
         "asr: vocab token 2 runs from 4 back to 3"},
        {"offsets outside the blob", 4, [](NnTokenVocabBlobAsset* v) { v->offsets.offset = 1 << 20; }, 0, ""},
        {"text of another element type", 4, [](NnTokenVocabBlobAsset* v) { v->data.typehash ^= 1; }, 0, ""},
    };
    for (const Case& c : cases) {
        // A fresh blob per row, because the edits write into it in place.
        std::vector<u64> blob = asr_script::vocab_blob(texts);
        NnTokenVocabBlobAsset* v = (NnTokenVocabBlobAsset*)blob.data();
        if (c.edit) c.edit(v);
        NnAsr asr = {};
        TestLogCapture log;
        EXPECT_EQ(asr_vocab_check(&asr, v, c.logits), c.ok) << c.pins;
        if (c.ok) {
            EXPECT_EQ(asr.vocab_count, 4u);
            EXPECT_EQ(asr.vocab_bytes, 4u);
        } else {
            // A refusal logs exactly one line. Rows with an empty message pin that count but not
            // the wording.
            EXPECT_EQ(log.lines.size(), 1u) << c.pins;
            if (*c.message) {
                EXPECT_EQ(log.last(), c.message) << c.pins;
            }
        }
    }
}

TEST(NnAsr, decoder0_without_the_expected_caches_fails_the_pipeline) {
    // Both plans pass creation, since the mismatch is found while the pass runs. The ticks
    // therefore return 2, and the message counts what decoder0 really produced.
    struct Case {
        u32 extra_self, no_logits;
        const char* message;
    } cases[] = {
        {1, 0,
         "asr: decoder0 produced 2 self caches and 1 cross caches with logits -- the plan is not the decoder this "
         "expects"},
        {0, 1,
         "asr: decoder0 produced 1 self caches and 1 cross caches without logits -- the plan is not the decoder this "
         "expects"},
    };
    for (const Case& c : cases) {
        Options o = scripted({TS, 100, END});
        o.extra_self_cache = c.extra_self;
        o.no_logits = c.no_logits;
        AsrRun run(o);
        ASSERT_NE(run.asr, nullptr);
        ASSERT_EQ(nn_asr_start(run.asr, nullptr, 0), 1u);
        TestLogCapture log;
        EXPECT_EQ(run.finish(), 2u);
        EXPECT_STREQ(nn_asr_status(run.asr), "failed");
        EXPECT_EQ(log.last(), c.message);
    }
}

// A self cache whose t_max positions pass 4 GiB is refused at wiring; 32-bit arithmetic would
// wrap the size to nothing and copy the output past the buffer.
TEST(NnAsr, self_cache_sizes_past_four_gib_are_refused) {
    Options o;
    o.pooled = 1;
    // 2^18 positions of 2^16 bytes make 2^34 bytes, whose low 32 bits are all zero. The size has
    // to be computed in 64 bits for the limit check to see it.
    o.t_max = 1u << 18;
    o.self_cache_bytes = 65536;
    AsrRun run(o);
    ASSERT_NE(run.asr, nullptr);
    ASSERT_EQ(nn_asr_start(run.asr, nullptr, 0), 1u);
    TestLogCapture log;
    EXPECT_EQ(run.finish(), 2u);
    EXPECT_EQ(log.last(),
              "asr: self cache 'present.0.decoder.key' of 65536 bytes needs 17179869184 bytes for 262144 positions, "
              "above 4 GiB");
}

// ---- lanes ----

struct LaneResult {
    std::vector<i64> tokens;
    std::string text;
    u32 result = 0;
};

// Runs one pass with `lanes` threads ticking the same pipeline together and returns what lane 0
// saw. The pipeline is read and destroyed after run_lanes returns, while the allocator and the
// model are still in scope.
LaneResult asr_on_lanes(u32 lanes, u32 budget, const Options& o, const std::vector<f32>& audio) {
    NnTestAlloc alloc;
    Model model(o);
    NnAsr* asr = nullptr;
    LaneResult out;
    std::atomic<u32> disagreements{0};
    lane_test::run_lanes(lanes, [&](u32) {
        ThreadContext* tc = tctx_current();
        // Lane 0 alone creates and starts the pipeline. The barrier after it makes `asr` visible
        // to the other lanes before they tick.
        if (tc->lane == 0) {
            NnAsrDesc d = model.desc(&alloc.counted);
            asr = nn_asr_create(&d);
            nn_asr_start(asr, audio.data(), (u32)audio.size());
        }
        LANE_SYNC();
        u32 r;
        // Each lane leaves this loop on its own return value, so the lanes must get the same code
        // from the same tick to meet again at the next barrier.
        while ((r = nn_asr_tick_spmd(asr, budget)) == 0) {
        }
        // Lane 0 publishes its code before the barrier and the others compare after it, so the
        // plain field is not read while it is written. The mismatch counter is atomic because
        // several lanes may raise it at once.
        if (tc->lane == 0) out.result = r;
        LANE_SYNC();
        if (r != out.result) disagreements++;
    });
    EXPECT_EQ(disagreements.load(), 0u);
    u32 n = 0;
    const i64* t = nn_asr_tokens(asr, &n);
    out.tokens.assign(t, t + n);
    out.text = asr_str(nn_asr_text(asr));
    nn_asr_destroy(asr);
    return out;
}

TEST(NnAsr, lane_group_ticks_equal_one_lane) {
    std::vector<f32> audio = asr_script::values(64000, 9, 0.5f);
    // The single-lane run at the full budget is the reference. Three lanes must reproduce its
    // tokens and text for both model variants and both ways of running a step.
    for (u32 pooled : {0u, 1u}) {
        Options o = scripted({TS, 100, 101, TS + 50, END});
        o.pooled = pooled;
        AsrRun one(o);
        ASSERT_EQ(nn_asr_start(one.asr, audio.data(), (u32)audio.size()), 1u);
        ASSERT_EQ(one.finish(), 1u);
        // A budget of the whole step runs each step across the lanes; 2 ops runs it on lane 0.
        for (u32 budget : {1000u, 2u}) {
            LaneResult r = asr_on_lanes(3, budget, o, audio);
            EXPECT_EQ(r.result, 1u);
            EXPECT_EQ(r.tokens, one.tokens()) << "pooled " << pooled << " budget " << budget;
            EXPECT_EQ(r.text, asr_str(nn_asr_text(one.asr)));
        }
    }
}

// ---- espeak-ng sentences ----

TEST(NnAsr, spoken_sentences_give_different_stable_tokens) {
    // With no script the pooled model's choices depend on the audio, so this test covers the path
    // from samples through real filters to tokens.
    Options o;
    o.pooled = 1;
    AsrRun run(o, speech_filters());
    ASSERT_NE(run.asr, nullptr);
    std::vector<std::vector<i64>> seen;
    for (const char* name : {"say_0.f32", "say_1.f32", "say_2.f32"}) {
        std::vector<f32> say = speech_fixture_f32(name);
        ASSERT_GT(say.size(), 16000u) << name;
        std::vector<i64> first;
        // Both passes use the same pipeline, so state left over from the first pass, or from the
        // previous sentence, would show up as a difference.
        for (u32 pass = 0; pass < 2; pass++) {
            ASSERT_EQ(nn_asr_start(run.asr, say.data(), (u32)say.size()), 1u);
            ASSERT_EQ(run.finish(), 1u) << name;
            if (pass == 0) first = run.tokens();
            EXPECT_EQ(run.tokens(), first) << name << ": the same audio gives the same tokens";
        }
        ASSERT_FALSE(first.empty());
        EXPECT_GE(first[0], (i64)TS) << "a pass begins with a timestamp";
        // The first choice is limited to one second, 50 steps of 320 samples at 16 kHz.
        EXPECT_LE(first[0], (i64)TS + 50);
        // Sentences that all gave the same tokens would pass the repeat check above, so each
        // result must also differ from the earlier ones.
        for (const std::vector<i64>& other : seen) EXPECT_NE(first, other) << name;
        seen.push_back(first);
    }
}

}  // namespace
