// Tests of the transcription pipeline's decoding rules as tables over token sequences: which
// logits the masks leave, timestamp pairing and order, the suppressed and special tokens, the
// timestamp preference, ties, log-sum-exp, and the text filter over token texts.
#include <gtest/gtest.h>
#include <math.h>

#include <string>
#include <vector>

#include "lib/nn/nn_asr.h"
#include "lib/nn/nn_test_plan.h"
#include "support/nn_asr_script.h"

namespace {

using asr_script::END;
using asr_script::TS;
const u32 DECODE_N = asr_script::VOCAB;

// Flat logits (every id equally likely) masked for `tokens`; the ids left open.
std::vector<f32> decode_filtered(const std::vector<i64>& tokens, f32 text = 0.0f, f32 stamp = 0.0f) {
    std::vector<f32> logits(DECODE_N);
    for (u32 i = 0; i < DECODE_N; i++) logits[i] = i < TS ? text : stamp;
    asr_filter_logits(logits.data(), DECODE_N, tokens.data(), (u32)tokens.size());
    return logits;
}

bool decode_open(const std::vector<f32>& l, u32 id) {
    return l[id] != NN_ASR_MASKED;
}

TEST(NnAsrDecode, masks_over_token_sequences) {
    struct Probe {
        u32 id;
        bool open;
    };
    struct Case {
        const char* pins;
        std::vector<i64> tokens;
        std::vector<Probe> probes;
    } cases[] = {
        {"the first choice is a timestamp of at most one second",
         {},
         {{TS, true}, {TS + 50, true}, {TS + 51, false}, {100, false}, {END, false}, {220, false}}},
        {"after the opening timestamp: text, no timestamp",
         {TS},
         {{100, true}, {220, true}, {END, true}, {TS, false}, {TS + 9, false}}},
        {"after a segment's closing timestamp: no text, the same or a later timestamp, or the end",
         {TS, 100, TS + 7},
         {{100, false}, {END, true}, {TS + 6, false}, {TS + 7, true}, {TS + 8, true}}},
        {"after two timestamps in a row: no timestamp",
         {TS, 100, TS + 7, TS + 9},
         {{100, true}, {TS + 9, false}, {TS + 10, false}, {END, true}}},
        {"after text: a timestamp only above the last one",
         {TS + 4, 100},
         {{TS + 4, false}, {TS + 5, true}, {101, true}}},
        {"suppressed ids stay closed; 220 and the end open after the first choice",
         {TS, 100},
         {{1, false}, {50257, false}, {50362, false}, {49870, false}, {220, true}, {END, true}, {3, true}}},
    };
    for (const Case& c : cases) {
        // Text at 10 outweighs the 1,502 timestamps at 0 together (log 1502 = 7.3).
        std::vector<f32> l = decode_filtered(c.tokens, 10.0f, 0.0f);
        for (const Probe& p : c.probes) EXPECT_EQ(decode_open(l, p.id), p.open) << c.pins << ": id " << p.id;
    }
}

TEST(NnAsrDecode, timestamps_win_when_together_likelier_than_any_text) {
    // 1,502 timestamps at 0 outweigh a text token at 7 (log 1502 = 7.3) but not one at 8.
    std::vector<f32> likely = decode_filtered({TS, 100}, 7.0f, 0.0f);
    EXPECT_FALSE(decode_open(likely, 100));
    EXPECT_TRUE(decode_open(likely, TS + 2));
    std::vector<f32> text = decode_filtered({TS, 100}, 8.0f, 0.0f);
    EXPECT_TRUE(decode_open(text, 100));
    // The first choice of a pass is a timestamp even when text is far likelier.
    std::vector<f32> first = decode_filtered({}, 50.0f, -50.0f);
    EXPECT_EQ(asr_argmax(first.data(), DECODE_N), TS);
}

TEST(NnAsrDecode, argmax_ties_and_logsumexp) {
    std::vector<f32> l = {1.0f, 3.0f, 3.0f, -2.0f};
    EXPECT_EQ(asr_argmax(l.data(), 4), 1u) << "the lowest of equal largest";
    const f32 nan = nanf("");
    struct ArgmaxCase {
        std::vector<f32> logits;
        u32 best;
        const char* pins;
    } argmax_cases[] = {
        {{nan, 1.0f, 3.0f, 2.0f}, 2u, "a NaN first hides nothing after it"},
        {{1.0f, nan, 3.0f, nan}, 2u, "NaNs between numbers are passed over"},
        {{nan, nan, NN_ASR_MASKED, -INFINITY}, 2u, "the first number wins over NaNs"},
    };
    for (const ArgmaxCase& c : argmax_cases)
        EXPECT_EQ(asr_argmax(c.logits.data(), (u32)c.logits.size()), c.best) << c.pins;
    EXPECT_NEAR(asr_logsumexp(l.data(), 0, 4), log(exp(1.0) + 2 * exp(3.0) + exp(-2.0)), 1e-5);
    EXPECT_EQ(asr_logsumexp(l.data(), 2, 2), NN_ASR_MASKED) << "empty range";
    std::vector<f32> masked = {NN_ASR_MASKED, NN_ASR_MASKED, 2.0f};
    EXPECT_EQ(asr_logsumexp(masked.data(), 0, 2), NN_ASR_MASKED) << "nothing above the mask";
    EXPECT_FLOAT_EQ(asr_logsumexp(masked.data(), 0, 3), 2.0f) << "masked entries add nothing";
    u32 bits;
    f32 m = NN_ASR_MASKED;
    memcpy(&bits, &m, 4);
    EXPECT_EQ(bits, 0xFF61B1E6u);
}

// A pipeline record with only what the text filter reads.
struct DecodeText {
    NnTestAlloc alloc;
    std::vector<u64> blob = asr_script::vocab_blob(asr_script::texts(0));
    NnAsr asr = {};
    DecodeText() {
        EXPECT_EQ(asr_vocab_check(&asr, (const NnTokenVocabBlobAsset*)blob.data(), 0), 1u);
        asr.window_text = sb_create(512, &alloc.alloc);
        asr.committed = sb_create(512, &alloc.alloc);
        asr.text = sb_create(512, &alloc.alloc);
    }
    std::string text(const std::vector<i64>& tokens) {
        asr_clear_pass(&asr);
        for (i64 t : tokens) asr_append_token(&asr, t);
        return std::string(sb_cstr(&asr.window_text), sb_len(&asr.window_text));
    }
    // One streaming pass over a full window choosing `tokens`; the committed text after it.
    std::string stream_pass(const std::vector<i64>& tokens) {
        asr.streaming = 1;
        asr.sample_count = NN_MEL_SAMPLES;
        asr_clear_pass(&asr);
        for (i64 t : tokens) {
            asr_append_token(&asr, t);
            asr.tokens[asr.token_count++] = t;
            asr.token_ends[asr.token_count] = (u32)sb_len(&asr.window_text);
        }
        asr_commit(&asr);
        return std::string(sb_cstr(&asr.committed), sb_len(&asr.committed));
    }
};

TEST(NnAsrDecode, token_text_filter) {
    DecodeText d;
    struct Case {
        std::vector<i64> tokens;
        const char* text;
        const char* pins;
    } cases[] = {
        {{100, 102, 103, 101}, "hello world", "Hello (laughs) *music* World"},
        {{100, 105, 104, 106, 101}, "hello world", "a bracket over several tokens drops them all"},
        {{106, 100}, " herehello", "a closing bracket at depth 0 is dropped"},
        {{107}, " caf\xc3\xa9", "UTF-8 bytes pass unchanged"},
        {{END, -1, (i64)DECODE_N + 5}, "<|endoftext|>", "ids outside the vocabulary add nothing"},
    };
    for (const Case& c : cases) EXPECT_EQ(d.text(c.tokens), c.text) << c.pins;
}

// "caf\xc3" + "\xa9" spell "café" and "caf\xc3" + "\xa8" "cafè": passes that agree on the token
// holding the first byte alone must not commit half a character.
TEST(NnAsrDecode, streaming_commits_whole_characters) {
    DecodeText d;
    struct Pass {
        std::vector<i64> tokens;
        const char* committed;
        const char* pins;
    } passes[] = {
        {{100, 108, 109}, "", "the first pass has nothing to agree with"},
        {{100, 108, 110}, "hello", "agreement ends inside the character: it waits"},
        {{100, 108, 110}, "hello caf\xc3\xa8", "agreement over the whole character commits it"},
        {{100, 108, 110, 108}, "hello caf\xc3\xa8", "a pass ending inside a character keeps it pending"},
        {{100, 108, 110, 108, 109}, "hello caf\xc3\xa8", "still pending until two passes agree"},
        {{100, 108, 110, 108, 109}, "hello caf\xc3\xa8 caf\xc3\xa9", "then whole"},
    };
    for (const Pass& p : passes) EXPECT_EQ(d.stream_pass(p.tokens), p.committed) << p.pins;
}

}  // namespace
