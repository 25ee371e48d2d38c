// vad.h: voice-activity detection on mono f32 audio at 16000 samples per second, by a small
// recurrent network supplied as a compiled model plan (NnGraphBlobAsset) and run on the engine's
// neural-network runtime: 512 new samples plus the 64 before them and a 256-float state in, the
// probability of speech and the next state out ("input", "state", "output", "stateN"). On top of
// the per-frame probability: a batch segmenter that turns a buffer into speech segments, and a
// streaming state machine with hysteresis that reports where speech starts and ends.
// Callers: applications (voice commands, push-to-talk helpers) and the speech pipeline. A detector
// belongs to one thread at a time and runs its model on the calling thread; its record must stay
// where it is once a plan is loaded (the runtime writes the probability into it).
// Errors: refused plans and bindings log one ERROR line (tag "lib", after the runtime's own "nn"
// line) and give 0; every query of a detector without a plan gives 0.
// Never: downloads or looks for a model, trusts a plan's offsets or sizes (the runtime checks the
// whole plan against the length given, and allocations past the detector's arena are refused
// rather than fatal), or keeps a pointer to the caller's bytes.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

#define VAD_FRAME 512u
#define VAD_CONTEXT 64u
#define VAD_STATE 256u

struct NnContext;

// A zero field takes its default, written back.
struct VadConfig {
    u32 sample_rate;    // 16000: turns the segmenter's durations into samples
    f32 threshold;      // 0.5: at or above, a frame is speech
    f32 neg_threshold;  // 0.35: below, a frame is silence while in speech
};

struct Vad {
    u32 initialized;
    Allocator allocator;  // over the detector's arena (8 MiB reserved, 256 KiB commit steps)
    u32 sample_rate;
    f32 threshold;
    f32 neg_threshold;
    NnContext* context;  // null until a plan is loaded
    u8* plan;            // the detector's copy; the context reads it in place
    u64 plan_bytes;
    f32* input;      // VAD_CONTEXT + VAD_FRAME: the context samples, then the new frame
    f32* state;      // VAD_STATE
    f32* state_out;  // VAD_STATE
    f32 probability;
    u32 frame_size;  // VAD_FRAME once a plan is loaded
};

// Samples from the buffer's start; end exclusive.
struct VadSegment {
    u32 start;
    u32 end;
};

// A zero field takes its default, written back.
struct VadSegmenterConfig {
    f32 threshold;       // 0.5
    f32 neg_threshold;   // 0.35
    u32 min_speech_ms;   // 64
    u32 min_silence_ms;  // 640
    u32 frame_ms;        // 32: one model frame
};

struct VadSegmenter {
    VadSegmenterConfig config;
    u32 start_frames;  // max(min_speech_ms / frame_ms, 1)
    u32 end_frames;    // max(min_silence_ms / frame_ms, 1)
    u32 speaking;
    u32 speech_run;
    u32 silence_run;
};

void vad_init(Vad* vad, VadConfig* config);
// 1 loaded; 0 after one ERROR line (the detector stays initialised without a usable plan).
u32 vad_load(Vad* vad, const void* plan, u64 size);
void vad_release(Vad* vad);
u32 vad_frame_size(const Vad* vad);
// A new stream: the recurrent state and the context samples start from zero.
void vad_reset(Vad* vad);
// Probability of speech in one frame of VAD_FRAME samples; 0 without a plan or for another count,
// and 0 (ERROR, context and state unchanged) for a frame holding a NaN or an infinity.
f32 vad_process_frame(Vad* vad, const f32* samples, u32 count);
// Speech segments of a whole buffer (whole frames only, from a reset model); the number written.
u32 vad_segments(Vad* vad, const f32* samples, u32 count, VadSegment* segments, u32 capacity);
// The share of the buffer outside speech segments; 0 for an empty buffer.
f32 vad_silence_fraction(Vad* vad, const f32* samples, u32 count);

void vad_segmenter_init(VadSegmenter* s, VadSegmenterConfig* config);
// 0 no change, 1 speech started, 2 speech ended.
u32 vad_segmenter_step(VadSegmenter* s, f32 probability);
void vad_segmenter_reset(VadSegmenter* s);
void vad_segmenter_force_speech(VadSegmenter* s);
