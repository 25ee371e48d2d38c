// nn_asr.h: the speech transcription pipeline. It turns up to 30 s of 16 kHz mono audio into text
// with an encoder-decoder speech model compiled into three plans (the encoder, the priming decoder
// `decoder0` that reads the encoder output once and emits the caches and the first logits, and
// the step decoder, a generation plan fed one token a step). It owns the log-mel front end, the
// audio window, two run contexts, one generation context and the buffers that join them, and
// advances through its stages a bounded number of ops (or spectrogram frames) a tick. Decoding is
// greedy under fixed rules (timestamps first and paired, never going back, a suppressed list);
// token text is filtered (lower case, nothing inside brackets or asterisks, single spaces).
// One-shot use (nn_asr_start) transcribes a window once; streaming use (nn_asr_push) appends audio,
// re-transcribes the window and commits the tokens two passes agree on, dropping audio up to the
// last committed timestamp when the window overflows.
// Callers: speech features of the engine and tools, on whatever lane they run.
// Threads: one caller at a time; nn_asr_tick_spmd is entered by every lane of one lane group with
// the same budget, and the group is at most as wide as the scope the pipeline was created in. The
// hooks are called on lane 0 only.
// Errors: refusals log one ERROR line under the tag "nn" (messages begin "asr: ", or the run and
// generation contexts' own) and give null, 0 or the failed state; a missing desc field and a
// budget of 0 are broken invariants (assertions).
// Never: reads vocabulary or filter blobs before checking them against their blob's size, writes
// to a plan, or takes a lock.
#pragma once

#include "lib/blob_asset.h"
#include "lib/memory.h"
#include "lib/nn/nn.h"
#include "lib/nn/nn_gen.h"
#include "lib/nn/nn_mel.h"
#include "lib/string_builder.h"

#define NN_ASR_MAX_TOKENS 256u
#define NN_ASR_MAX_CACHES 16u
#define NN_ASR_MAX_EXTRA 16u
#define NN_ASR_MAX_ENCODER_OUTPUTS 8u
#define NN_ASR_MAX_DECODER0_OUTPUTS 32u
#define NN_ASR_FEATURE_BYTES (NN_MEL_CHANNELS * NN_MEL_FRAMES * 4u)
#define NN_ASR_ENCODER_POSITIONS 1500u

// Token ids of the model family.
#define NN_ASR_TOKEN_END 50256
#define NN_ASR_TOKEN_START 50257
#define NN_ASR_TOKEN_SPACE 220
#define NN_ASR_TOKEN_TIMESTAMP 50363  // timestamp n is this + n: n x 320 samples into the window
#define NN_ASR_TIMESTAMP_SAMPLES 320.0f
#define NN_ASR_MASKED -3.0e38f  // bits 0xFF61B1E6

// The filter bank asset: 80 x 201 f32 weights, row = channel.
struct NnMelFilterBankBlobAsset {
    BlobAssetHeader header;
    u32 channels;
    u32 bins;
    BlobPtr weights;  // "f32"
};
static_assert(sizeof(NnMelFilterBankBlobAsset) == 80 && offsetof(NnMelFilterBankBlobAsset, channels) == 56 &&
                  offsetof(NnMelFilterBankBlobAsset, bins) == 60 && offsetof(NnMelFilterBankBlobAsset, weights) == 64,
              "NnMelFilterBankBlobAsset layout");

// The token vocabulary asset: token t's text is data[offsets[t] .. offsets[t + 1]).
struct NnTokenVocabBlobAsset {
    BlobAssetHeader header;
    BlobPtr offsets;  // "u32", token count + 1
    BlobPtr data;     // "u8"
};
static_assert(sizeof(NnTokenVocabBlobAsset) == 88 && offsetof(NnTokenVocabBlobAsset, offsets) == 56 &&
                  offsetof(NnTokenVocabBlobAsset, data) == 72,
              "NnTokenVocabBlobAsset layout");

// Computes the encoder in place of its plan: 0 still working, 1 hidden states written, 2 failed.
struct NnAsrEncoderHook {
    void* user;
    u32 (*fn)(void* user, const f32* features, u32 feature_bytes, void* hidden, u32 hidden_bytes);
};

struct NnAsrDesc {
    const NnGraphBlobAsset* encoder;
    const NnGraphBlobAsset* decoder0;
    const NnGraphBlobAsset* decoder;  // a generation plan (gen_fields, gen_t_max)
    const NnMelFilterBankBlobAsset* filters;
    const NnTokenVocabBlobAsset* vocab;
    Allocator* alloc;
    NnAsrEncoderHook encoder_hook;  // optional
    NnGenHook gen_hook;             // optional, handed to the step decoder's generation context
    u32 max_tokens;                 // per pass; 0: the decoder's t_max - 2; at most 256
};

struct NnAsrOutput {
    const char* name;  // into the plan
    void* data;
    u32 bytes;
};

enum NnAsrState {
    NN_ASR_IDLE = 0,
    NN_ASR_SPECTROGRAM = 1,
    NN_ASR_ENCODING = 2,
    NN_ASR_PRIMING = 3,  // running decoder0
    NN_ASR_WIRING = 4,   // priming: wiring the caches
    NN_ASR_DECODING = 5,
    NN_ASR_DONE = 6,
    NN_ASR_FAILED = 7,
};

// Times in milliseconds.
struct NnAsrStats {
    f64 spectrogram_ms, encoding_ms, priming_ms, decoding_ms, total_ms;
    u32 spectrogram_ticks, encoding_ticks, priming_ticks, decoding_ticks;
    f64 slowest_tick_ms;
    const char* slowest_stage;  // a state name; "none" after a reset
    f64 encoder_op_ms[NN_OP_COUNT];
    u32 encoder_op_ticks[NN_OP_COUNT];
    f64 decoder_op_ms[NN_OP_COUNT];
    u32 decoder_op_ticks[NN_OP_COUNT];
};

struct NnAsr {
    Allocator* alloc;
    u32 max_tokens;
    NnMel* mel;
    f32* features;  // [80][3000], the encoder's "input_features"
    f32* audio;     // the 480,000-sample window
    NnContext* encoder;
    NnContext* decoder0;
    NnGenContext* decoder;
    NnAsrOutput encoder_outputs[NN_ASR_MAX_ENCODER_OUTPUTS];
    u32 encoder_output_count;
    NnAsrOutput decoder0_outputs[NN_ASR_MAX_DECODER0_OUTPUTS];
    u32 decoder0_output_count;
    void* hidden;
    u32 hidden_bytes;
    const u8* vocab_text;
    const u32* vocab_offsets;
    u32 vocab_count;
    u32 vocab_bytes;
    char* self_in_names[NN_ASR_MAX_CACHES];
    const char* self_out_names[NN_ASR_MAX_CACHES];
    void* self_buffers[NN_ASR_MAX_CACHES][2];
    u32 self_count;
    char* cross_names[NN_ASR_MAX_CACHES];
    void* cross_data[NN_ASR_MAX_CACHES];
    u32 cross_bytes[NN_ASR_MAX_CACHES];
    u32 cross_count;
    const f32* decoder0_logits;
    f32* logits;
    u32 logits_count;
    void* extra_outputs[NN_ASR_MAX_EXTRA];
    u32 extra_capacity[NN_ASR_MAX_EXTRA];
    u8 token_slot[8];
    i64 tokens[NN_ASR_MAX_TOKENS];
    u32 token_count;
    i64 prev_tokens[NN_ASR_MAX_TOKENS];
    u32 prev_count;
    u32 stable_count;
    u32 token_ends[NN_ASR_MAX_TOKENS + 1];
    u32 sample_count;
    u64 dropped_samples;  // since the last nn_asr_start; 64 bits: a stream passes 2^32 samples in 75 hours
    u32 depth, in_asterisks, last_space;
    StringBuilder committed;
    u32 committed_tokens;
    u32 streaming;
    u32 caches_ready;
    u32 steps;
    u32 parity;
    u32 t_max;
    NnAsrStats stats;
    const NnGraphBlobAsset* decoder_plan;
    StringBuilder window_text;
    StringBuilder text;
    u32 text_committed;
    u32 shown_tokens;
    i32 state;  // NnAsrState
    u32 step_ready;
    u32 spmd_mode;
    NnAsrEncoderHook encoder_hook;
    // The sizes the self-cache pairs were made with (64-bit: size / 4 x t_max x 4 passes 4 GiB).
    u64 self_capacity[NN_ASR_MAX_CACHES];
    u32 spmd_result;  // lane 0's stage result, published to the other lanes
};

// Null after one line when the filter bank, a plan or the vocabulary is refused.
NnAsr* nn_asr_create(const NnAsrDesc* desc);
void nn_asr_destroy(NnAsr* asr);

// One-shot: min(count, 480,000) samples (null with 0 is silence). 1 and state spectrogram, or 0.
u32 nn_asr_start(NnAsr* asr, const f32* samples, u32 count);
// Streaming: appends 1..479,999 samples and re-transcribes the window. 1, or 0 on bad arguments
// (nothing changed) or when the front end refuses (state failed).
u32 nn_asr_push(NnAsr* asr, const f32* samples, u32 count);
// 0 working, 1 done, 2 idle, failed or null.
u32 nn_asr_tick(NnAsr* asr, u32 max_ops);
u32 nn_asr_tick_spmd(NnAsr* asr, u32 max_ops);
void nn_asr_stop(NnAsr* asr);
// Clears this pass's tokens, text, statistics and step bookkeeping; the state, audio and the
// committed text stay.
void nn_asr_reset_decode(NnAsr* asr);

const char* nn_asr_status(const NnAsr* asr);  // "invalid" for null
const char* nn_asr_state_name(i32 state);
f32 nn_asr_progress(const NnAsr* asr);
const NnAsrStats* nn_asr_stats(const NnAsr* asr);
String nn_asr_text(const NnAsr* asr);
String nn_asr_committed_text(const NnAsr* asr);
String nn_asr_pending_text(const NnAsr* asr);
const i64* nn_asr_tokens(const NnAsr* asr, u32* count);
u32 nn_asr_token_total(const NnAsr* asr);
u32 nn_asr_stable_tokens(const NnAsr* asr);
// The window sample of the last committed timestamp; 0 when none lies inside the window.
u32 nn_asr_commit_samples(const NnAsr* asr);

// ---- Decoding rules (nn_asr_decode.cpp; the pipeline calls them, tests reach them here) ----

// 1 with a step bound and begun (step_ready set); else the pass is committed, the state done, 0
// (the state failed instead, nothing committed, when no logit was left to choose).
u32 asr_next_step(NnAsr* asr);
u32 asr_prepare_step(NnAsr* asr);
// Masks logits[0, n) for the k tokens chosen so far.
void asr_filter_logits(f32* logits, u32 n, const i64* tokens, u32 k);
// log sum exp over [start, end); NN_ASR_MASKED when empty or nothing is above it.
f32 asr_logsumexp(const f32* logits, u32 start, u32 end);
// The index of the largest value, NaNs passed over (0 when all are NaN); the lowest among equals.
u32 asr_argmax(const f32* logits, u32 n);
void asr_append_token(NnAsr* asr, i64 token);
void asr_commit(NnAsr* asr);
// 1 when the vocabulary fits a model of `logits` logits (0: skip that test); else 0 after a line.
u32 asr_vocab_check(NnAsr* asr, const NnTokenVocabBlobAsset* vocab, u32 logits);
// The pass's bookkeeping cleared (tokens, text filter, window text, token ends).
void asr_clear_pass(NnAsr* asr);
