// Voice-activity detection: the model plan on the neural-network runtime, the batch segmenter and
// the streaming hysteresis.
#include "lib/audio/vad.h"

#include <string.h>

#include "lib/audio/audio.h"
#include "lib/nn/nn.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// At 8 bytes a segment this takes 32 KiB of the thread's temporary arena.
#define VAD_SCRATCH_SEGMENTS 4096u

// The record must be zeroed before its first use, since the initialized flag is read before
// anything is set. On a detector already initialised the call does nothing, and the config is not
// written back.
void vad_init(Vad* vad, VadConfig* config) {
    if (vad->initialized) return;
    VadConfig d = config ? *config : VadConfig{};
    if (!d.sample_rate) d.sample_rate = 16000;
    if (d.threshold == 0.0f) d.threshold = 0.5f;
    if (d.neg_threshold == 0.0f) d.neg_threshold = 0.35f;
    if (config) *config = d;
    memset(vad, 0, sizeof *vad);
    vad->sample_rate = d.sample_rate;
    vad->threshold = d.threshold;
    vad->neg_threshold = d.neg_threshold;
    Arena* arena = ARENA_CREATE(QV_MB(8), QV_KB(256));
    // An ask past what the arena has left gives null, so that a plan whose sizes do not fit is
    // refused like any other.
    arena_bounded_allocator(&vad->allocator, arena);
    vad->initialized = 1;
}

u32 vad_load(Vad* vad, const void* plan, u64 size) {
    if (!vad->initialized) vad_init(vad, nullptr);
    if (!plan || size == 0) {
        QV_LOG_ERROR("lib", "vad: no plan bytes");
        return 0;
    }
    // A second plan replaces the first; the first one's memory stays in the arena until release.
    nn_context_destroy(vad->context);
    // Cleared before anything can fail, so a refused plan leaves a detector whose frame and
    // segment calls give 0.
    vad->context = nullptr;
    vad->frame_size = 0;
    Allocator* a = &vad->allocator;
    vad->plan = (u8*)a->alloc(a->user, size, 16, 0);
    if (!vad->plan) {
        QV_LOG_ERROR("lib", "vad: plan rejected by the inference runtime (% bytes do not fit the detector)", size);
        return 0;
    }
    memcpy(vad->plan, plan, size);
    vad->plan_bytes = size;
    NnContextDesc desc = {vad->plan, size, a};
    vad->context = nn_context_create(&desc);
    if (!vad->context) {
        QV_LOG_ERROR("lib", "vad: plan rejected by the inference runtime");
        return 0;
    }
    // Allocated once and kept for later plans, whose contexts are bound to the same buffers.
    if (!vad->input) {
        vad->input = (f32*)a->alloc(a->user, (VAD_CONTEXT + VAD_FRAME) * sizeof(f32), 16, 1);
        vad->state = (f32*)a->alloc(a->user, VAD_STATE * sizeof(f32), 16, 1);
        vad->state_out = (f32*)a->alloc(a->user, VAD_STATE * sizeof(f32), 16, 1);
    }
    if (!vad->input || !vad->state || !vad->state_out ||
        !nn_bind_input(vad->context, "input", vad->input, (VAD_CONTEXT + VAD_FRAME) * sizeof(f32)) ||
        !nn_bind_input(vad->context, "state", vad->state, VAD_STATE * sizeof(f32)) ||
        !nn_bind_output(vad->context, "output", &vad->probability, sizeof(f32)) ||
        !nn_bind_output(vad->context, "stateN", vad->state_out, VAD_STATE * sizeof(f32))) {
        QV_LOG_ERROR("lib", "vad: plan does not expose the expected inputs/outputs");
        nn_context_destroy(vad->context);
        vad->context = nullptr;
        return 0;
    }
    vad_reset(vad);
    // Set only after every binding has succeeded, because the batch segmenter takes a nonzero
    // frame size as the sign of a usable plan.
    vad->frame_size = VAD_FRAME;
    QV_LOG_INFO("lib", "vad: plan loaded, frame_size=%", vad->frame_size);
    return 1;
}

void vad_release(Vad* vad) {
    if (!vad->initialized) return;
    // The context goes before the arena, since it was created with that arena's allocator.
    nn_context_destroy(vad->context);
    vad->allocator.destroy(vad->allocator.user);
    vad->context = nullptr;
    vad->initialized = 0;
    vad->frame_size = 0;
}

u32 vad_frame_size(const Vad* vad) {
    return vad->frame_size;
}

void vad_reset(Vad* vad) {
    if (!vad->context) return;
    memset(vad->state, 0, VAD_STATE * sizeof(f32));
    memset(vad->input, 0, (VAD_CONTEXT + VAD_FRAME) * sizeof(f32));
}

f32 vad_process_frame(Vad* vad, const f32* samples, u32 count) {
    if (!vad->context || !samples || count != VAD_FRAME) return 0.0f;
    // Refused before it moves anything: taken in, the sample would reach the context of the next
    // frame and the recurrent state, and spoil every probability after it.
    u64 bad = audio_first_non_finite(samples, VAD_FRAME);
    if (bad < VAD_FRAME) {
        QV_LOG_ERROR("lib", "vad: sample % of the frame is not finite; the frame is refused", bad);
        return 0.0f;
    }
    // The last 64 samples of the previous frame, at 512..575, become the context at 0..63, and the
    // new frame then fills 64..575. After a reset the context is silence.
    memmove(vad->input, vad->input + VAD_FRAME, VAD_CONTEXT * sizeof(f32));
    memcpy(vad->input + VAD_CONTEXT, samples, VAD_FRAME * sizeof(f32));
    if (!nn_run_begin(vad->context)) return 0.0f;
    u32 r;
    // Runs the model to its end on the calling thread; a result other than 1 counts as failure and
    // gives 0.
    while ((r = nn_run_tick(vad->context, 64)) == 0) {
    }
    if (r != 1) return 0.0f;
    // The network reads one buffer and writes another, so the new state must be copied back for
    // the next frame to continue from it.
    memcpy(vad->state, vad->state_out, VAD_STATE * sizeof(f32));
    return vad->probability;
}

// Resets the model first, so it breaks off any stream being fed frame by frame to the same
// detector.
u32 vad_segments(Vad* vad, const f32* samples, u32 count, VadSegment* segments, u32 capacity) {
    if (!vad->frame_size || !samples || count < VAD_FRAME || !segments || capacity == 0) return 0;
    vad_reset(vad);
    const u64 rate = vad->sample_rate;
    // At 16000 samples per second these are 4000, 1600 and 480 samples.
    const u64 min_speech = rate * 250 / 1000, min_silence = rate * 100 / 1000, margin = rate * 30 / 1000;
    u32 written = 0, speaking = 0, start = 0, has_end = 0, end = 0;
    u32 frames = count / VAD_FRAME;
    for (u32 j = 0; j < frames; j++) {
        u32 p = j * VAD_FRAME;
        f32 q = vad_process_frame(vad, samples + p, VAD_FRAME);
        // A probability between the two thresholds reaches neither branch: speech goes on, and an
        // end already noted stays. Only a frame at or above the upper threshold cancels that end.
        if (q >= vad->threshold) {
            has_end = 0;
            if (!speaking) {
                speaking = 1;
                start = p;
            }
        } else if (speaking && q < vad->neg_threshold) {
            if (!has_end) {
                has_end = 1;
                // The end is the start of the first quiet frame, not the later point where the
                // silence has lasted long enough.
                end = p;
            }
            // Positions move in steps of 512, so at 16000 the silence is confirmed 4 frames after
            // the noted end: 2048 samples, as 1536 falls short of 1600.
            if (p - end >= min_silence) {
                // Speech that is too short is dropped, yet the state still returns to silence. At
                // 16000, 7 frames (3584 samples) are dropped and 8 (4096) are kept.
                if (end - start > min_speech && written < capacity) segments[written++] = {start, end};
                speaking = 0;
                has_end = 0;
            }
        }
    }
    // Speech still open at the end runs to the last sample, including a tail too short to make a
    // frame.
    if (speaking && count - start > min_speech && written < capacity) segments[written++] = {start, count};
    for (u32 i = 0; i < written; i++) {
        // The margin is applied after the length test, so it cannot rescue a short segment.
        // Neighbours stay apart, since the silence between them exceeds two margins. Both ends are
        // held within the buffer.
        segments[i].start = segments[i].start > margin ? (u32)(segments[i].start - margin) : 0;
        segments[i].end = (u64)segments[i].end + margin < count ? (u32)(segments[i].end + margin) : count;
    }
    return written;
}

f32 vad_silence_fraction(Vad* vad, const f32* samples, u32 count) {
    if (count == 0) return 0.0f;
    TempScope scope = temp_scope_begin(thread_temp_arena());
    VadSegment* segs = arena_push_array(scope.arena, VadSegment, VAD_SCRATCH_SEGMENTS);
    u32 n = vad_segments(vad, samples, count, segs, VAD_SCRATCH_SEGMENTS);
    u64 speech = 0;
    for (u32 i = 0; i < n; i++) speech += segs[i].end - segs[i].start;
    temp_scope_end(scope);
    if (speech > count) speech = count;
    // Of 32000 samples with 8000 in segments, 0.75 is silence.
    return 1.0f - (f32)speech / (f32)count;
}

void vad_segmenter_init(VadSegmenter* s, VadSegmenterConfig* config) {
    VadSegmenterConfig c = config ? *config : VadSegmenterConfig{};
    if (c.threshold == 0.0f) c.threshold = 0.5f;
    if (c.neg_threshold == 0.0f) c.neg_threshold = 0.35f;
    if (!c.min_speech_ms) c.min_speech_ms = 64;
    if (!c.min_silence_ms) c.min_silence_ms = 640;
    if (!c.frame_ms) c.frame_ms = 32;
    if (config) *config = c;
    memset(s, 0, sizeof *s);
    s->config = c;
    // The division rounds down, with a floor of one frame: 64 ms at 32 ms a frame is 2 frames, and
    // 100 ms is 3. The defaults need 2 frames to start and 20 to end.
    s->start_frames = c.min_speech_ms / c.frame_ms > 1 ? c.min_speech_ms / c.frame_ms : 1;
    s->end_frames = c.min_silence_ms / c.frame_ms > 1 ? c.min_silence_ms / c.frame_ms : 1;
}

u32 vad_segmenter_step(VadSegmenter* s, f32 probability) {
    if (!s->speaking) {
        // Frames must be consecutive: one below the threshold sets the run back to 0.
        s->speech_run = probability >= s->config.threshold ? s->speech_run + 1 : 0;
        if (s->speech_run >= s->start_frames) {
            s->speaking = 1;
            s->silence_run = 0;
            return 1;
        }
        return 0;
    }
    // In speech only the lower threshold counts. With the defaults 0.4 would not start speech, but
    // it keeps speech going and clears the silence run.
    s->silence_run = probability >= s->config.neg_threshold ? 0 : s->silence_run + 1;
    if (s->silence_run >= s->end_frames) {
        s->speaking = 0;
        // The run still holds the count that started this speech; left there, a single loud frame
        // could start the next.
        s->speech_run = 0;
        return 2;
    }
    return 0;
}

// The config and frame counts stay, so the segmenter can take a new stream without another init.
void vad_segmenter_reset(VadSegmenter* s) {
    s->speaking = 0;
    s->speech_run = 0;
    s->silence_run = 0;
}

// Enters speech without the starting run, and the next step does not report a start. The end still
// needs a full run of silent frames.
void vad_segmenter_force_speech(VadSegmenter* s) {
    s->speaking = 1;
    s->speech_run = 0;
    s->silence_run = 0;
}
