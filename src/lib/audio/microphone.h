// microphone.h: the microphone as an application reads it: mono f32 at the rate it asks for, over
// the platform's one capture (os/os_mic.h), resampled with the audio library's converter when the
// capture runs at another rate. Opening asks for echo cancellation, noise suppression and gain
// control unless the desc turns them off; with all three off the capture is raw.
// Callers: applications (voice chat, voice commands). One thread at a time per record; a second
// open record shares the running capture.
// Errors: an open that fails has logged its reason (tag "os") and gives 0; reads, counts and the
// rate give 0 while the capture has no rate.
// Never: allocates after the first read at a pair of rates (the record's own arena holds the
// converter and its 4096-sample scratch), or blocks on the capture.
#pragma once

#include "lib/audio/audio_loudness.h"
#include "lib/base.h"
#include "lib/memory.h"

#define MIC_SCRATCH_SAMPLES 4096u

struct MicrophoneDesc {
    u32 sample_rate;  // 0: the capture's own rate
    u32 no_echo_cancel;
    u32 no_noise_suppression;
    u32 no_auto_gain;
    u32 reserved[2];  // passed on to the capture unchanged
};

struct Microphone {
    u32 open;
    u32 configured;  // rates resolved since the last open or rate change
    u32 requested_rate;
    u32 passthrough;
    u32 native_rate;
    u32 output_rate;
    f32 ratio;  // native_rate / output_rate
    AudioResampler resampler;
    f32* scratch;         // MIC_SCRATCH_SAMPLES native samples read before resampling
    Allocator allocator;  // over the record's own arena
    u32 resampler_built;
    u32 built_native;
    u32 built_output;
    u32 allocator_made;
};

// 1 capturing; 0 when the capture could not start (already logged).
u32 mic_open(Microphone* mic, const MicrophoneDesc* desc);
void mic_close(Microphone* mic);
// Samples delivered at the output rate, at most n.
i64 mic_read(Microphone* mic, f32* dst, i64 n);
// Samples ready at the output rate (an estimate while resampling).
i64 mic_available(Microphone* mic);
u32 mic_running(const Microphone* mic);
u32 mic_channels(const Microphone* mic);
u32 mic_sample_rate(Microphone* mic);
// Takes effect at the next read: the converter is set up again for the new pair.
void mic_set_rate(Microphone* mic, u32 rate);
void mic_update(Microphone* mic);
