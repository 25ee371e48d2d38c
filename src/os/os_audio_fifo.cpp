// The sound output's packet FIFO, staging refills and played-frame accounting.
#include "os/os_audio_fifo.h"

#include <string.h>

#include "os/os_assert.h"

// Carries samples from a writer to a render side through a fixed set of packets and works out how
// many mixed frames have been heard. Packet indices circulate from the write queue to the writer's
// current packet, then through the read queue and back. Under the lock only indices move on the
// write path, while a read also copies there. A push feeds the FIFO; a fill draws whole staging
// buffers from it and records runs of data or silence. The written call must follow the fill it
// reports, since it measures the device's queue against those runs.
static i32 ring_count_of(const AudioRing* ring) {
    i32 count = (ring->head - ring->tail + ring->num) % ring->num;
    QV_ASSERT(count < ring->num);
    return count;
}
static bool ring_empty(const AudioRing* ring) {
    return ring->head == ring->tail;
}
// Full is one step short of head meeting tail, so that equality can only mean empty.
static bool ring_full(const AudioRing* ring) {
    return (ring->head + 1) % ring->num == ring->tail;
}
static void ring_push(AudioRing* ring, i32 value) {
    QV_ASSERT(!ring_full(ring));
    ring->slots[ring->head] = value;
    ring->head = (ring->head + 1) % ring->num;
}
static i32 ring_pop(AudioRing* ring) {
    QV_ASSERT(!ring_empty(ring));
    i32 value = ring->slots[ring->tail];
    ring->tail = (ring->tail + 1) % ring->num;
    return value;
}

void audio_fifo_setup(AudioFifo* fifo, u8* buffer, i32 packet_size, i32 num_packets) {
    QV_ASSERT((packet_size > 0) && (num_packets > 0));
    QV_ASSERT((num_packets + 1) <= AUDIO_RING_MAX_SLOTS);
    *fifo = {};
    fifo->packet_size = packet_size;
    fifo->num_packets = num_packets;
    fifo->buffer = buffer;
    fifo->cur_packet = -1;
    fifo->lock = os_mutex_create();
    // Both rings need their slot count before the first push, which takes a remainder by it. With
    // 64 packets each gets 65 slots, so either ring can hold every packet and still keep one slot
    // empty.
    fifo->read_queue.num = fifo->write_queue.num = num_packets + 1;
    for (i32 i = 0; i < num_packets; i++) ring_push(&fifo->write_queue, i);
    QV_ASSERT(ring_full(&fifo->write_queue));
    QV_ASSERT(ring_empty(&fifo->read_queue));
    fifo->valid = 1;
}

void audio_fifo_destroy(AudioFifo* fifo) {
    if (fifo->lock) os_mutex_destroy(fifo->lock);
    *fifo = {};
}

// A partly filled packet carries over to the next call. With 1024-byte packets, writing 1500 bytes
// publishes one packet and leaves 476 bytes in a second, which the reader can't see until it is
// full.
i32 audio_fifo_write(AudioFifo* fifo, const void* bytes, i32 num_bytes) {
    const u8* src = (const u8*)bytes;
    i32 copied = 0;
    while (copied < num_bytes) {
        if (fifo->cur_packet < 0) {
            QV_ASSERT(fifo->cur_offset == 0);
            os_mutex_lock(fifo->lock);
            if (!ring_empty(&fifo->write_queue)) fifo->cur_packet = ring_pop(&fifo->write_queue);
            os_mutex_unlock(fifo->lock);
            // No empty packet is left, so the caller gets a short count rather than a wait.
            if (fifo->cur_packet < 0) break;
        }
        i32 n = fifo->packet_size - fifo->cur_offset;
        if (n > num_bytes - copied) n = num_bytes - copied;
        memcpy(fifo->buffer + (u64)fifo->cur_packet * (u64)fifo->packet_size + (u64)fifo->cur_offset, src + copied,
               (size_t)n);
        fifo->cur_offset += n;
        copied += n;
        if (fifo->cur_offset == fifo->packet_size) {
            os_mutex_lock(fifo->lock);
            ring_push(&fifo->read_queue, fifo->cur_packet);
            os_mutex_unlock(fifo->lock);
            fifo->cur_packet = -1;
            fifo->cur_offset = 0;
        }
    }
    return copied;
}

i32 audio_fifo_writable_bytes(AudioFifo* fifo) {
    os_mutex_lock(fifo->lock);
    i32 bytes = ring_count_of(&fifo->write_queue) * fifo->packet_size;
    os_mutex_unlock(fifo->lock);
    // The packet being filled is in neither ring, so its remaining room is added here.
    if (fifo->cur_packet >= 0) bytes += fifo->packet_size - fifo->cur_offset;
    QV_ASSERT((bytes >= 0) && (bytes <= fifo->num_packets * fifo->packet_size));
    return bytes;
}

i32 audio_fifo_read(AudioFifo* fifo, void* dst, i32 num_bytes) {
    QV_ASSERT(num_bytes % fifo->packet_size == 0);
    QV_ASSERT(num_bytes <= fifo->packet_size * fifo->num_packets);
    i32 packets = num_bytes / fifo->packet_size;
    os_mutex_lock(fifo->lock);
    if (ring_count_of(&fifo->read_queue) < packets) {
        os_mutex_unlock(fifo->lock);
        return 0;
    }
    u8* out = (u8*)dst;
    for (i32 i = 0; i < packets; i++) {
        i32 packet = ring_pop(&fifo->read_queue);
        memcpy(out + (u64)i * (u64)fifo->packet_size, fifo->buffer + (u64)packet * (u64)fifo->packet_size,
               (size_t)fifo->packet_size);
        // The index goes back only after the copy, because the writer may overwrite the packet
        // once it is in the write queue.
        ring_push(&fifo->write_queue, packet);
    }
    os_mutex_unlock(fifo->lock);
    return num_bytes;
}

// ---- Playout ----

static void atomic_raise(u64* counter, u64 value) {
    u64 old = __atomic_load_n(counter, __ATOMIC_ACQUIRE);
    // A failed exchange reloads old, so the loop ends as soon as another thread has stored an
    // equal or higher value.
    while (value > old &&
           !__atomic_compare_exchange_n(counter, &old, value, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}

u32 audio_playout_push(AudioPlayout* out, const f32* samples, u32 frames) {
    QV_ASSERT(samples && (frames > 0));
    f32 peak = 0.0f;
    u64 count = (u64)frames * out->channels;
    for (u64 i = 0; i < count; i++) {
        f32 a = samples[i] < 0.0f ? -samples[i] : samples[i];
        // A NaN fails this comparison and leaves the peak unchanged. The peak covers all samples
        // offered, including those the FIFO then has no room for.
        if (a > peak) peak = a;
    }
    // A non-finite sample must not turn into an undefined integer conversion.
    i32 milli = peak < 2.0e6f ? (i32)(peak * 1000.0f) : 2000000000;
    i32 old = __atomic_load_n(&out->peak_milli, __ATOMIC_ACQUIRE);
    while (milli > old &&
           !__atomic_compare_exchange_n(&out->peak_milli, &old, milli, true, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
    u64 bytes = (u64)frames * out->bytes_per_frame;
    // The FIFO counts in i32, so the size is cut to whole frames: at 8 bytes per frame the limit
    // is 2147483640.
    if (bytes > 0x7fffffffu) bytes = 0x7fffffffu - 0x7fffffffu % out->bytes_per_frame;
    i32 copied = audio_fifo_write(out->fifo, samples, (i32)bytes);
    u32 accepted = (u32)copied / out->bytes_per_frame;
    __atomic_add_fetch(&out->frames_pushed, (u64)accepted, __ATOMIC_RELEASE);
    return accepted;
}

static void runs_add(AudioPlayout* out, u32 frames, u32 data) {
    if (!frames) return;
    if (out->run_count && out->runs[out->run_count - 1].data == data) {
        out->runs[out->run_count - 1].frames += frames;
    } else {
        if (out->run_count == AUDIO_PLAY_RUNS) {
            // The two oldest merge into one counted as data: the oldest frames are long played.
            out->runs[1].frames += out->runs[0].frames;
            out->runs[1].data = 1;
            memmove(&out->runs[0], &out->runs[1], sizeof(AudioPlayRun) * (AUDIO_PLAY_RUNS - 1));
            out->run_count--;
        }
        out->runs[out->run_count++] = {frames, (u8)(data ? 1 : 0)};
    }
    if (data) out->data_written += frames;
}

void audio_playout_fill(AudioPlayout* out, f32* dst, u32 frames) {
    u32 done = 0;
    while (done < frames) {
        // Position 0 means the staging buffer is used up. With 2048-frame refills, a request for
        // 3000 takes 2048, refills, takes 952, and leaves 1096 for the next call, still marked by
        // staging_data as mixed or silent.
        if (out->staging_pos == 0) {
            i32 bytes = (i32)(out->buffer_frames * out->bytes_per_frame);
            out->staging_data = audio_fifo_read(out->fifo, out->staging, bytes) == bytes;
            if (!out->staging_data) memset(out->staging, 0, (size_t)bytes);
        }
        u32 n = out->buffer_frames - out->staging_pos;
        if (n > frames - done) n = frames - done;
        QV_ASSERT(out->staging_pos + n <= out->buffer_frames);
        memcpy(dst + (u64)done * out->channels, out->staging + (u64)out->staging_pos * out->channels,
               (size_t)n * out->bytes_per_frame);
        runs_add(out, n, out->staging_data);
        done += n;
        out->staging_pos = (out->staging_pos + n) % out->buffer_frames;
    }
}

// For example, runs of 2048 data, 2048 silence and 1000 data with 3500 frames queued: the walk
// keeps 1000, 2048 and 452, so q is 1452. With data_written at 3048, data_played becomes 1596.
void audio_playout_written(AudioPlayout* out, u32 frames, u64 queued) {
    u64 written = __atomic_add_fetch(&out->frames_written, frames, __ATOMIC_ACQ_REL);
    // Walk the runs from the newest back over the frames still queued: the data among them is
    // not heard yet; older runs are all played and dropped.
    u64 left = queued, q = 0;
    u32 keep = 0;
    for (u32 i = out->run_count; i > 0 && left > 0; i--) {
        AudioPlayRun* run = &out->runs[i - 1];
        u64 share = run->frames < left ? run->frames : left;
        // The part cut off has been played, so later calls no longer count it.
        if (share < run->frames) run->frames = (u32)share;
        if (run->data) q += share;
        left -= share;
        keep++;
    }
    if (keep < out->run_count) {
        memmove(&out->runs[0], &out->runs[out->run_count - keep], sizeof(AudioPlayRun) * keep);
        out->run_count = keep;
    }
    // The test prevents unsigned wraparound, and raising rather than storing keeps the counter
    // from falling when the reported queue grows.
    if (out->data_written >= q) atomic_raise(&out->data_played, out->data_written - q);
    if (written >= queued) atomic_raise(&out->frames_played, written - queued);
}

u64 audio_playout_queued(const AudioPlayout* out) {
    u64 played = __atomic_load_n(&out->data_played, __ATOMIC_ACQUIRE);
    u64 pushed = __atomic_load_n(&out->frames_pushed, __ATOMIC_ACQUIRE);
    // frames_pushed is raised only after the packets are published, so the render side can briefly
    // be ahead; the result is then 0.
    return pushed > played ? pushed - played : 0;
}
