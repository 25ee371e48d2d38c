// audio_loudness.h: programme loudness after ITU-R BS.1770 (K-weighting, 400 ms gating blocks 100 ms
// apart, the absolute gate at -70 LUFS and the relative gate at -10 LU) with sample and true peak,
// the gain that brings a clip to a target under a peak ceiling, a block-by-block automatic gain
// control for live mono audio, and the streaming windowed-sinc sample-rate converter the
// microphone runs its capture through.
// Callers: the audio cook and tools (loudness), the microphone (resampler), applications (AGC).
// Threads: any; every record belongs to one thread at a time. Nothing here keeps global state.
// Errors: a meter refused at set-up, and non-finite samples or gains handed to the meter or the
// AGC, give one ERROR line (tag "lib") and 0; the record is left as it was.
// Never: frees what it hands out to callers (arrays come from the caller's Allocator and the
// meter's release gives them back), allocates after set-up (except the meter's block list as it
// grows), or reads past the counts given.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

// ---- Sample-rate converter ----

#define AUDIO_RESAMPLER_HALF_WIDTH 16u
#define AUDIO_RESAMPLER_CAPACITY 4136u
#define AUDIO_RESAMPLER_PHASES 256u  // kernel rows between two input samples, interpolated

// Mono f32 in, mono f32 out; the converter keeps its own input history, so input comes in pieces of
// any size. Output is delayed by 16 input samples.
struct AudioResampler {
    f32 in_rate;
    f32 out_rate;
    // in_rate / out_rate, input samples advanced per output sample, rounded up to a whole number
    // of 2^-32: in f32 the ratio was off by up to 4e-8, several outputs over an hour of audio.
    // As a multiple of 2^-32, every read position below 2^21 is exact in f64, so the positions do
    // not depend on the pieces the input comes in; rounding up keeps a ratio like 1/3 from landing
    // a hair below a whole sample (one output too many).
    f64 step;
    f32 cutoff;  // 0.5 * min(out_rate / in_rate, 1), cycles per input sample
    u32 half_width;
    // Read position in the history, in input samples. f64: rounded to f32 at the end of every call
    // (about 2e-6 near 16), small pieces would add up to whole samples of drift.
    f64 position;
    f32* history;  // AUDIO_RESAMPLER_CAPACITY samples from the allocator
    u32 capacity;
    u32 count;  // samples in history
    u32 passthrough;
    // The kernel tabulated at set-up: row p holds the 32 weights for a read position p / 256 past
    // an input sample, and the next row's difference from it, so an output interpolates its
    // weights linearly (PHASES + 1 rows of 64 floats from the allocator; row sums alongside).
    f32* table;
    f32* table_sums;  // PHASES + 1: each row's weight sum, for the normalisation
};

// Rates must be positive and finite; with any other the record is left without a history (and
// gives no output).
void audio_resampler_init(AudioResampler* r, f32 in_rate, f32 out_rate, Allocator* allocator);
// A new stream at the same rates: empty history, read position 16.
void audio_resampler_reset(AudioResampler* r);
// The most output one more call with n input samples can give.
i32 audio_resampler_max_output(const AudioResampler* r, i32 n);
// Output samples written (at most `capacity`). Any n: input beyond what the history holds is taken
// in pieces that fit, each resampled before the next is appended. The weights are the kernel's,
// linearly interpolated between 256 tabulated phases (within 3e-5 of evaluating it per tap).
i32 audio_resample(AudioResampler* r, const f32* input, i32 n, f32* output, i32 capacity);
// Weight of an input sample at distance d (input samples) from the read position, for a cutoff of
// `cutoff` cycles per input sample: Blackman-windowed sinc over 16 samples each side.
f32 audio_resampler_kernel(f32 d, f32 cutoff);

// ---- Loudness meter ----

struct AudioLoudness {
    u32 channels;
    u32 sample_rate;
    u32 block_frames;  // frames in a 100 ms sub-block
    u32 block_pos;
    f64 pre[6];  // K-weighting stage 1 (high shelf): b0, b1, b2, a0 = 1, a1, a2
    f64 rlb[6];  // stage 2 (high-pass)
    f64* state;  // 4 per channel: both stages' transposed direct form II states
    f64* energy;
    f64* weights;
    f64 subblocks[3];  // powers of the three previous sub-blocks, oldest first
    u32 subblock_count;
    f64* blocks;  // mean-square power of every 400 ms gating block
    u32 block_count;
    u32 block_capacity;
    u32 oversample;  // true-peak oversampling factor L
    f32* taps;       // L x 32, phase-major
    f32* rings;      // 64 per channel: the last 32 samples twice, newest first from ring_pos
    u32 ring_pos;
    f32 true_peak;
    f32 sample_peak;
    Allocator* allocator;  // null: never set up
};

struct AudioLoudnessResult {
    u32 valid;           // at least one gating block passed both gates
    f64 integrated;      // LUFS, 0 when not valid
    f64 true_peak_db;    // dBTP of max(true peak, sample peak); -200 for silence
    f64 sample_peak_db;  // dBFS; -200 for silence
    u32 block_count;
    u32 gated_count;
};

// Channels are weighed as BS.1770 weighs the layout each count stands for, interleaved in WAVE
// order: 1 mono, 2 L R, 3 L R C, 4 L R Ls Rs, 5 L R C Ls Rs, 6 L R C LFE Ls Rs (5.1),
// 7 L R C LFE Cs Ls Rs (6.1), 8 L R C LFE Lrs Rrs Ls Rs (7.1). Surrounds beside the listener (Ls,
// Rs) weigh 1.41 and LFE 0; the back centre and the rear surrounds (Cs, Lrs, Rrs) weigh 1, where
// some meters (ffmpeg's ebur128) weigh them 1.41. Every channel of a larger count weighs 1.
// 1 set up; 0 (ERROR) for 0 channels or a rate of 3363 Hz or less (the weighting's 1682 Hz shelf
// would lie past the Nyquist frequency), the record zeroed.
u32 audio_loudness(AudioLoudness* meter, u32 channels, u32 sample_rate, Allocator* allocator);
// Interleaved frames, any number per call. 1 taken; 0 (ERROR, nothing taken) when a sample is not
// finite, so that one bad sample cannot poison the filters' states and every later block.
u32 audio_loudness_add(AudioLoudness* meter, const f32* samples, u32 frames);
AudioLoudnessResult audio_loudness_result(const AudioLoudness* meter);
// min(ceiling - true peak, valid ? target - integrated : 0), in dB.
f64 audio_loudness_gain_db(const AudioLoudnessResult* result, f64 target_lufs, f64 ceiling_dbtp);
void audio_loudness_release(AudioLoudness* meter);
f64 audio_amp_to_db(f64 x);
f64 audio_power_to_lufs(f64 p);

// ---- Automatic gain control ----

// Its owner sets every field before the first block (gain 1 and level = target is a quiet start).
struct AudioAgc {
    f32 sample_rate;
    f32 target;  // RMS aimed at, linear
    f32 max_gain;
    f32 gain;   // applied last
    f32 level;  // smoothed RMS estimate
};

// Levels `count` mono samples in place. 1 done (also for count <= 0, which does nothing); 0
// (ERROR, samples and state unchanged) for a non-finite sample, a non-finite or negative field or
// a rate of 0.
u32 audio_agc_process(AudioAgc* agc, f32* samples, i32 count);
