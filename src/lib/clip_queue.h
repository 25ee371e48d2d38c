// clip_queue: up to 12 clips of 16-bit samples, each named by a one-byte id, played one after
// another in the order they were opened, with a configurable silence between clips and markers
// that tell which clip was audible a given number of samples ago (those of the last
// CLIP_QUEUE_MARKERS clips are kept: an output latency spans a few clips at most).
// Callers: the audio system (voice and notification clips). No locks: one producer and one
// consumer on the same thread, or an outside lock. Slot buffers come from the allocator given at
// init and live as long as its memory.
#pragma once

#include "lib/base.h"
#include "lib/memory.h"

#define CLIP_QUEUE_SLOTS 12u
#define CLIP_QUEUE_MARKERS 64u

struct ClipSlot {
    u32 active;
    u8 id;
    u32 sequence;  // order of opening; plays when it equals the queue's current sequence
    u8* buffer;
    u32 capacity;  // bytes
    u32 written;
    u32 read;
    u32 finished;  // no more data will come
};

struct ClipMarker {
    u64 sample;  // total samples produced when the clip's first bytes were read
    u8 id;
};

struct ClipQueue {
    Allocator allocator;
    u32 slot_capacity;
    ClipSlot slots[CLIP_QUEUE_SLOTS];
    u32 next_sequence;
    u32 current_sequence;
    u32 ended;
    u32 dropped;      // bytes refused because a slot was full
    u32 gap;          // bytes of silence between clips, even
    u32 gap_pending;  // silence still to play before the current clip
    u64 total;        // samples (2-byte units) produced so far
    ClipMarker markers[CLIP_QUEUE_MARKERS];  // a ring: the newest overwrites the oldest
    u32 marker_first;                        // index of the oldest kept marker
    u32 marker_count;                        // markers kept, at most CLIP_QUEUE_MARKERS
    u32 next_mark;  // the first sequence not yet marked
};

struct ClipQueueStatus {
    u32 current_sequence;
    u32 next_sequence;
    u32 active_slots;
    u32 bytes_left;  // unread bytes of the clip now playing
    u32 dropped;
};

void clip_queue_init(ClipQueue* q, Allocator allocator, u32 slot_capacity);
u32 clip_queue_open(ClipQueue* q, u8 id);  // 1, or 0 when all slots are busy
void clip_queue_write(ClipQueue* q, u8 id, const void* data, u32 bytes);
u32 clip_queue_finish(ClipQueue* q, u8 id);               // the slot index, CLIP_QUEUE_SLOTS when none matched
u32 clip_queue_rewind(ClipQueue* q, u8 id);               // 1 when the clip had not started and was emptied
u32 clip_queue_read(ClipQueue* q, void* out, u32 bytes);  // bytes produced, always even
void clip_queue_set_gap(ClipQueue* q, u32 bytes);
void clip_queue_end(ClipQueue* q);
u32 clip_queue_busy(const ClipQueue* q);
u32 clip_queue_drained(const ClipQueue* q);
u32 clip_queue_has_free_slot(const ClipQueue* q);
// The active slot's index, or CLIP_QUEUE_SLOTS.
u32 clip_queue_find(const ClipQueue* q, u8 id);
u32 clip_queue_find_sequence(const ClipQueue* q, u32 sequence);
u8 clip_queue_current_id(const ClipQueue* q);  // 0 when nothing plays
// The id of the last marker at or before total - latency samples; 0 when none is kept (nothing
// played yet, or the look-back reaches before the oldest kept marker).
u8 clip_queue_id_at(const ClipQueue* q, u64 latency);
ClipQueueStatus clip_queue_status(const ClipQueue* q);
// Drops every clip, marker and count, keeping the buffers and the sequence counter.
void clip_queue_reset(ClipQueue* q);
