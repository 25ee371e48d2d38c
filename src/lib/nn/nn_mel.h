// nn_mel.h: the log-mel front end of the speech pipeline. It owns one 30 s window of 16 kHz mono
// audio (480,000 samples, reflect-padded by 200 at each end) and turns it into the normalized
// 80 x 3000 log-mel spectrogram a speech encoder reads: a 400-sample periodic Hann window every
// 160 samples, a 400-point real FFT (one 200-point complex transform and a split step), the
// caller's 80 x 201 filter bank, log10 with a floor of -10, then (max(x, M - 8) + 4) / 4 with M the
// window's largest log energy. A window is loaded whole or slid forward by whole hops, after which
// only the frames whose samples changed are recomputed; frames are computed in budgeted slices.
// Callers: the transcription pipeline (nn_asr), on one lane or across its lane group.
// Threads: one caller at a time, except nn_mel_tick_spmd, which every lane of the current lane
// group enters with the same budget; a state serves groups of at most `lanes` lanes (the lane count
// of the scope it was created in), and a wider group is a broken invariant (assertion).
// Errors: bad arguments give 0 and leave the state unchanged; ticks without a job give 2.
// Never: allocates after creation, copies the filter bank (it must outlive the state), or writes
// the caller's output before the job's last frame is done.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

#define NN_MEL_WINDOW 400u
#define NN_MEL_HOP 160u
#define NN_MEL_PAD 200u
#define NN_MEL_SAMPLES 480000u
#define NN_MEL_FRAMES 3000u
#define NN_MEL_BINS 201u
#define NN_MEL_CHANNELS 80u

struct NnMel {
    Allocator* alloc;
    const f32* filters;  // the caller's [80][201], row = channel
    f32 window[NN_MEL_WINDOW];
    f32 cos_table[NN_MEL_WINDOW];
    f32 sin_table[NN_MEL_WINDOW];  // sin(-angle): the forward twiddle's imaginary part
    f32* audio;                    // 200 padding, 480,000 window samples, 200 padding
    f32* frame_buf;                // [lanes][400]
    f32* power;                    // [lanes][201]
    f32* fft_in;                   // [lanes][800]: unused by the transform, which reads frame_buf in place
    f32* fft_out;                  // [lanes][3200]: the transform's 200 real, then 200 imaginary parts
    u32 lanes;
    f32* log_mel;  // [80][3000] raw log10 energies, kept between jobs (a sliding job builds on them)
    f32* out;      // the caller's [80][3000] of the current job
    u32 range_begin[2];
    u32 range_end[2];
    u32 range;  // 0, 1, or 2 when both ranges are done
    u32 frame;  // next frame of the current range
    u32 running;
    u32 complete;                     // the last job finished: log_mel holds every frame of the window
    u32 span_begin[NN_MEL_CHANNELS];  // per channel, the filter's non-zero bins [begin, end), found
    u32 span_end[NN_MEL_CHANNELS];    // when a job starts: the products skip the zero weights
    f32 twiddle_re[175];              // the 50-, 100- and 200-point combining twiddles, copied from the tables
    f32 twiddle_im[175];
    // One frame's windowing, FFT and power spectrum, of the CPU level found at creation (the same
    // bits at every level): src the frame's 400 padded samples; frame, re and im lane scratch.
    void (*spectrum)(const NnMel* mel, const f32* src, f32* frame, f32* re, f32* im, f32* power);
};

// Both arguments are required (assertion).
NnMel* nn_mel_create(const f32* filters, Allocator* alloc);
void nn_mel_destroy(NnMel* mel);

// A full job over min(count, 480,000) samples, silence after them; 1 started, 0 refused (a null
// state or output, or null samples with a non-zero count).
u32 nn_mel_set_audio(NnMel* mel, const f32* samples, u32 count, f32* out);
// Slides the window by count samples (a multiple of 160, 160..479,840) and starts a job over the
// frames that changed; follows a finished job over the same stream. 1 started, 0 refused (also when
// no job has finished since the last start: a fresh state, or a job still running, holds frames
// not yet computed that the slid window would keep).
u32 nn_mel_push(NnMel* mel, const f32* samples, u32 count, f32* out);
u32 nn_mel_frames_left(const NnMel* mel);

// Up to max_frames frames on the calling lane: 0 work remains, 1 finished and the output written,
// 2 no job. A budget used up by the last frames gives 0; the next call finishes.
u32 nn_mel_tick(NnMel* mel, u32 max_frames);
// The same with each slice of frames shared among the lanes of the current group; every lane
// gets the same result.
u32 nn_mel_tick_spmd(NnMel* mel, u32 max_frames);
