// sample_ring: a circular byte buffer of 16-bit PCM written in whole frames; when full it
// overwrites its oldest frames. The reader samples it at fractional frame positions with linear
// interpolation, without consuming.
// Callers: the audio system (captured and streamed sound, resampling). No locks: one producer and
// one consumer on the same thread, or an outside lock. Never allocates; the caller owns the data.
#pragma once

#include "lib/base.h"

// Holds (write + capacity - read) mod capacity bytes, never more than capacity - frame, so that
// write == read means empty. Fill the fields directly; frame 0 counts as 1.
struct SampleRing {
    u8* data;
    u32 capacity;  // bytes
    u32 write;     // byte index
    u32 read;      // byte index
    u32 frame;     // bytes per frame
};

u32 ring_count(const SampleRing* r);
u32 ring_free(const SampleRing* r);
// Appends the whole frames of the data (bytes rounded down to the frame size). Keeps only the
// last capacity - frame bytes of a longer write; drops the oldest frames to make room.
void ring_write(SampleRing* r, const void* data, u32 bytes);
// Channels 1 or 2, position in frames from the read index. 1 with the sample(s) scaled to
// [-1, 1); 0 with both outputs 0 when the position is not inside the frames held.
u32 ring_sample_at(const SampleRing* r, u32 channels, f32 position, f32* left, f32* right);
