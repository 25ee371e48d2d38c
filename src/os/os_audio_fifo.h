// os_audio_fifo.h: the device-independent half of the sound output: the packet FIFO between the
// mixer and the render thread, the staging buffer the render thread refills from it, and the
// counters of what was written to the device and played, split into mixed frames and filler
// silence. The output (os_audio_linux.cpp) owns one of each; tests drive them without a device.
// Callers: the sound output; its tests.
// Threads: the writer (mixer) side and the render side may run on two threads; the FIFO's rings
// are guarded by its lock, the packet being filled belongs to the writer and full packets to the
// render side; the played counters are atomics.
// Never: allocates (the caller hands in every block), blocks other than on the FIFO's lock, or
// touches a device.
#pragma once

#include "lib/base.h"
#include "os/os_memory.h"

#define AUDIO_RING_MAX_SLOTS 1024
// Runs of frames most recently written to the device, each all mixed data or all filler.
#define AUDIO_PLAY_RUNS 32

// A fixed ring of packet indices; one slot always stays empty.
struct AudioRing {
    i32 head;  // next slot to write
    i32 tail;  // next slot to read
    i32 num;   // slots in use: packets + 1
    i32 slots[AUDIO_RING_MAX_SLOTS];
};

struct AudioFifo {
    u32 valid;
    i32 packet_size;  // bytes
    i32 num_packets;
    u8* buffer;             // num_packets * packet_size bytes
    i32 cur_packet;         // being filled by the writer; -1 none
    i32 cur_offset;         // bytes already in it
    OsMutex lock;           // guards both rings
    AudioRing read_queue;   // full packets, in order
    AudioRing write_queue;  // empty packets
};

struct AudioPlayRun {
    u32 frames;
    u8 data;  // 1: mixed frames, 0: filler silence
};

// The render side's state and the output's counters.
struct AudioPlayout {
    AudioFifo* fifo;
    u32 channels;
    u32 bytes_per_frame;
    u32 buffer_frames;  // frames per refill of the staging buffer
    f32* staging;       // buffer_frames * channels samples
    u32 staging_pos;    // frames of the staging buffer already handed out; 0 asks for a refill
    u32 staging_data;   // 1 when the last refill held mixed frames
    AudioPlayRun runs[AUDIO_PLAY_RUNS];
    u32 run_count;
    u64 frames_written;  // atomic: to the device, filler included
    u64 frames_played;   // atomic, never decreasing
    u64 data_written;    // mixed frames written to the device
    u64 data_played;     // atomic, never decreasing
    u64 frames_pushed;   // atomic: frames accepted from the mixer (its thread writes, any reads)
    i32 peak_milli;      // atomic: largest |sample| x 1000 since the last peak read
};

// Packet count must be 1..AUDIO_RING_MAX_SLOTS - 1 (the caller refuses more).
void audio_fifo_setup(AudioFifo* fifo, u8* buffer, i32 packet_size, i32 num_packets);
void audio_fifo_destroy(AudioFifo* fifo);
// Copies what fits; returns the bytes copied. A packet that is not full stays the writer's.
i32 audio_fifo_write(AudioFifo* fifo, const void* bytes, i32 num_bytes);
i32 audio_fifo_writable_bytes(AudioFifo* fifo);
// All or nothing: num_bytes (a multiple of the packet size) when that many full packets wait,
// else 0 and nothing is taken.
i32 audio_fifo_read(AudioFifo* fifo, void* dst, i32 num_bytes);

// The mixer's side: peak, then the FIFO; returns the frames accepted.
u32 audio_playout_push(AudioPlayout* out, const f32* samples, u32 frames);
// Hands the device n frames from the staging buffer (refilled from the FIFO all or nothing,
// silence when the FIFO holds too little) and records them as runs.
void audio_playout_fill(AudioPlayout* out, f32* dst, u32 frames);
// After the device took n frames of a fill and still holds `queued` frames (written but not
// played): frames_written += n, then the played counters follow.
void audio_playout_written(AudioPlayout* out, u32 frames, u64 queued);
// Mixed frames handed over and not yet heard (frames_pushed - data_played, at least 0).
u64 audio_playout_queued(const AudioPlayout* out);
