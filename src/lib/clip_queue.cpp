// The clip queue: opening, writing, reading and finishing clips, with gaps and audible-clip markers.
#include "lib/clip_queue.h"

#include <string.h>

void clip_queue_init(ClipQueue* q, Allocator allocator, u32 slot_capacity) {
    memset(q, 0, sizeof(*q));
    q->allocator = allocator;
    q->slot_capacity = slot_capacity;
    for (u32 i = 0; i < CLIP_QUEUE_SLOTS; i++) {
        q->slots[i].buffer = (u8*)allocator.alloc(allocator.user, slot_capacity, 16, 0);
        // A slot whose buffer could not be allocated keeps capacity 0, so it can still be opened,
        // but everything written to it counts as dropped.
        q->slots[i].capacity = q->slots[i].buffer ? slot_capacity : 0;
    }
}

// CLIP_QUEUE_SLOTS means not found. If two active clips share an id, the lower slot index wins,
// whichever was opened first.
u32 clip_queue_find(const ClipQueue* q, u8 id) {
    for (u32 i = 0; i < CLIP_QUEUE_SLOTS; i++) {
        if (q->slots[i].active && q->slots[i].id == id) return i;
    }
    return CLIP_QUEUE_SLOTS;
}

u32 clip_queue_find_sequence(const ClipQueue* q, u32 sequence) {
    for (u32 i = 0; i < CLIP_QUEUE_SLOTS; i++) {
        if (q->slots[i].active && q->slots[i].sequence == sequence) return i;
    }
    return CLIP_QUEUE_SLOTS;
}

u32 clip_queue_open(ClipQueue* q, u8 id) {
    for (u32 i = 0; i < CLIP_QUEUE_SLOTS; i++) {
        ClipSlot* s = &q->slots[i];
        if (s->active) continue;
        s->active = 1;
        s->id = id;
        // Playback follows this number and not the slot index. A failed open uses none up, which
        // matters because the reader waits for each number in turn.
        s->sequence = q->next_sequence++;
        s->written = 0;
        s->read = 0;
        s->finished = 0;
        return 1;
    }
    return 0;
}

void clip_queue_write(ClipQueue* q, u8 id, const void* data, u32 bytes) {
    u32 i = clip_queue_find(q, id);
    if (i == CLIP_QUEUE_SLOTS) return;
    ClipSlot* s = &q->slots[i];
    // Space already read is not reused, so capacity limits the whole clip. With 900 of 1000 bytes
    // written, a write of 300 stores 100 and adds 200 to dropped.
    u32 room = s->capacity - s->written;
    u32 take = bytes < room ? bytes : room;
    memcpy(s->buffer + s->written, data, take);
    s->written += take;
    q->dropped += bytes - take;
}

u32 clip_queue_finish(ClipQueue* q, u8 id) {
    u32 i = clip_queue_find(q, id);
    if (i < CLIP_QUEUE_SLOTS) q->slots[i].finished = 1;
    return i;
}

// Discards a clip's data while keeping its slot and its place in the order; refused once any byte
// has been read.
u32 clip_queue_rewind(ClipQueue* q, u8 id) {
    u32 i = clip_queue_find(q, id);
    if (i == CLIP_QUEUE_SLOTS || q->slots[i].read != 0) return 0;
    q->slots[i].written = 0;
    q->slots[i].finished = 0;
    return 1;
}

u32 clip_queue_read(ClipQueue* q, void* out, u32 bytes) {
    u8* dst = (u8*)out;
    // Samples are two bytes, so only whole samples are handed out. The result may be less than
    // asked, and the rest of out is left untouched.
    u32 want = bytes & ~1u, produced = 0;
    while (produced < want) {
        // Looked up on every pass because finishing a clip advances current_sequence. Without a
        // clip to play next, a pending gap also waits.
        u32 i = clip_queue_find_sequence(q, q->current_sequence);
        if (i == CLIP_QUEUE_SLOTS) break;
        ClipSlot* s = &q->slots[i];
        u32 room = want - produced;
        if (q->gap_pending) {
            u32 zeros = (q->gap_pending < room ? q->gap_pending : room) & ~1u;
            if (zeros == 0) break;
            memset(dst + produced, 0, zeros);
            q->gap_pending -= zeros;
            q->total += zeros / 2;
            produced += zeros;
            continue;
        }
        u32 left = s->written - s->read;
        u32 copy = (left < room ? left : room) & ~1u;
        if (copy) {
            // next_mark allows one marker per clip, set when its first bytes are copied. A full
            // ring overwrites its oldest marker.
            if (s->sequence >= q->next_mark) {
                ClipMarker* m;
                if (q->marker_count < CLIP_QUEUE_MARKERS) {
                    m = &q->markers[(q->marker_first + q->marker_count++) % CLIP_QUEUE_MARKERS];
                } else {
                    m = &q->markers[q->marker_first];
                    q->marker_first = (q->marker_first + 1) % CLIP_QUEUE_MARKERS;
                }
                // Must be taken before total grows below, so that it names the clip's first
                // sample.
                m->sample = q->total;
                m->id = s->id;
                q->next_mark = q->current_sequence + 1;
            }
            memcpy(dst + produced, s->buffer + s->read, copy);
            s->read += copy;
            q->total += copy / 2;
            produced += copy;
        }
        // A single odd byte can never form a sample: of 7 bytes written, 6 are played and the clip
        // still ends. An unfinished clip that has run dry stops the read instead, and later clips
        // wait behind it.
        if (s->finished && s->written - s->read < 2) {
            s->active = 0;
            q->current_sequence++;
            q->gap_pending = q->gap;
        } else if (copy == 0) {
            break;
        }
    }
    return produced;
}

void clip_queue_set_gap(ClipQueue* q, u32 bytes) {
    q->gap = bytes & ~1u;
}

void clip_queue_end(ClipQueue* q) {
    q->ended = 1;
}

static u32 clip_queue_active_count(const ClipQueue* q) {
    u32 n = 0;
    for (u32 i = 0; i < CLIP_QUEUE_SLOTS; i++) n += q->slots[i].active ? 1 : 0;
    return n;
}

u32 clip_queue_busy(const ClipQueue* q) {
    return q->current_sequence < q->next_sequence || clip_queue_active_count(q) ? 1 : 0;
}

// An empty queue alone is not drained, since more clips may be opened until clip_queue_end is
// called.
u32 clip_queue_drained(const ClipQueue* q) {
    return q->ended && q->current_sequence >= q->next_sequence && !clip_queue_active_count(q) ? 1 : 0;
}

u32 clip_queue_has_free_slot(const ClipQueue* q) {
    return clip_queue_active_count(q) < CLIP_QUEUE_SLOTS ? 1 : 0;
}

u8 clip_queue_current_id(const ClipQueue* q) {
    u32 i = clip_queue_find_sequence(q, q->current_sequence);
    return i < CLIP_QUEUE_SLOTS ? q->slots[i].id : 0;
}

// latency counts samples, like total. With markers at 0 for id 5 and 800 for id 6, a total of 1000
// and a latency of 300 look at sample 700 and give 5. A gap still reports the clip before it.
u8 clip_queue_id_at(const ClipQueue* q, u64 latency) {
    if (latency > q->total) return 0;
    u64 at = q->total - latency;
    u8 id = 0;
    for (u32 i = 0; i < q->marker_count; i++) {
        const ClipMarker* m = &q->markers[(q->marker_first + i) % CLIP_QUEUE_MARKERS];
        if (m->sample > at) break;
        id = m->id;
    }
    return id;
}

ClipQueueStatus clip_queue_status(const ClipQueue* q) {
    ClipQueueStatus st = {};
    st.current_sequence = q->current_sequence;
    st.next_sequence = q->next_sequence;
    st.active_slots = clip_queue_active_count(q);
    u32 i = clip_queue_find_sequence(q, q->current_sequence);
    st.bytes_left = i < CLIP_QUEUE_SLOTS ? q->slots[i].written - q->slots[i].read : 0;
    st.dropped = q->dropped;
    return st;
}

// Buffers, capacities and the gap length survive. Markers are cleared along with total because
// their positions are counted in it.
void clip_queue_reset(ClipQueue* q) {
    for (u32 i = 0; i < CLIP_QUEUE_SLOTS; i++) {
        q->slots[i].active = 0;
        q->slots[i].written = 0;
        q->slots[i].read = 0;
        q->slots[i].finished = 0;
    }
    // Sequences keep counting up, so a clip opened after the reset plays first and at once.
    q->current_sequence = q->next_sequence;
    q->next_mark = q->next_sequence;
    q->ended = 0;
    q->dropped = 0;
    q->gap_pending = 0;
    q->total = 0;
    q->marker_first = 0;
    q->marker_count = 0;
}
