// video_aac_encode.cpp: the AAC-LC encoder of recordings over vo-aacenc, on its own thread.
#include "engine/video/video_aac_encode.h"

#include <string.h>
#include <vo-aacenc/cmnMemory.h>
#include <vo-aacenc/voAAC.h>

#include "lib/allocator_tlsf.h"
#include "lib/blob_asset.h"
#include "lib/memory.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_thread.h"

// ---- Growable lists ----

bool video_bytes_append(VideoBytes* list, const void* bytes, u32 n) {
    if (!n) return true;
    // The sum is taken in 64 bits so it cannot wrap; past this check the 32-bit sums below cannot
    // either.
    if ((u64)list->count + n > 0xFFFFFFF0ull) return false;
    if (list->count + n > list->capacity) {
        u8* grown = (u8*)array_grow(list->items, &list->capacity, list->count + n, 1, 0, list->allocator, 0);
        // The old items pointer is kept on failure, so the list still holds what it had.
        if (!grown) return false;
        list->items = grown;
    }
    if (bytes)
        memcpy(list->items + list->count, bytes, n);
    else
        memset(list->items + list->count, 0, n);
    list->count += n;
    return true;
}

bool video_u32s_push(VideoU32s* list, u32 value) {
    if (list->count == list->capacity) {
        // Keeps the byte size within 32 bits: 0x3FFFFFF0 entries of 4 bytes are 0xFFFFFFC0.
        if (list->count >= 0x3FFFFFF0u) return false;
        u32* grown = (u32*)array_grow(list->items, &list->capacity, list->count + 1, 4, 0, list->allocator, 0);
        if (!grown) return false;
        list->items = grown;
    }
    list->items[list->count++] = value;
    return true;
}

void video_bytes_free(VideoBytes* list) {
    if (list->items) list->allocator->free(list->allocator->user, list->items);
    list->items = nullptr;
    // The allocator stays set, so the list can be filled again, and a second free does nothing.
    list->count = list->capacity = 0;
}

void video_u32s_free(VideoU32s* list) {
    if (list->items) list->allocator->free(list->allocator->user, list->items);
    list->items = nullptr;
    list->count = list->capacity = 0;
}

// ---- The encoder ----

struct VideoAacSlot {
    // One half of a double buffer: the owner appends to one slot while the encoder thread reads
    // the other without the lock.
    f32* frames;  // interleaved
    u32 count;    // frames held
    u32 capacity;
};

struct VideoAacEncoder {
    // The record lives inside its own `heap`. After open the owner grows slots from `heap` and the
    // encoder thread allocates from `work_heap`, so neither heap is used by two threads at once.
    u32 sample_rate, channels, bitrate;
    u8 asc[2];
    u32 priming;
    OsThread thread;
    OsMutex lock;
    OsCond* wake;
    u32 init_state;  // 0 starting, 1 running, 2 failed to start
    // Set by the owner under the lock; the thread still encodes what was pushed before it leaves.
    u32 stop;
    u32 finished;
    VideoAacSlot slots[2];
    // The slot pushes go to; the encoder thread swaps it under the lock.
    VideoAacSlot* filling;
    // Units lie back to back with no marks between them; packet_sizes holds the boundaries, so the
    // two must change together.
    VideoBytes packets;
    VideoU32s packet_sizes;
    u32 failed;  // atomic
    u32 fail_next;
    TlsfHeap* heap;       // the record and the slots
    TlsfHeap* work_heap;  // pcm16 and the packet store
    Allocator allocator, work_allocator;
    // vo-aacenc, touched by the encoder thread only.
    VO_AUDIO_CODECAPI api;
    VO_HANDLE codec;
    VO_MEM_OPERATOR mem;
    i16* pcm16;  // VIDEO_AAC_CHUNK x channels
    u8* out;     // one access unit
    u32 out_capacity;
    u64 frames_fed;  // frames given to vo-aacenc, padding included
};

bool video_aac_asc(u32 sample_rate, u32 channels, u8 out[2]) {
    // For 48000 Hz stereo the index is 3 and the bytes are 0x11 0x90; for 44100 Hz mono it is 4
    // and they are 0x12 0x08.
    u32 index = sample_rate == 48000 ? 3 : sample_rate == 44100 ? 4 : 0xFF;
    if (index == 0xFF) return false;
    out[0] = (u8)(0x10 | (index >> 1));
    out[1] = (u8)(((index & 1) << 7) | (channels << 3));
    return true;
}

void video_aac_to_i16(const f32* in, i16* out, u32 count) {
    for (u32 i = 0; i < count; i++) {
        f32 v = in[i] * 32767.0f;
        if (!(v > -32768.0f)) v = -32768.0f;  // NaN lands here too
        if (v > 32767.0f) v = 32767.0f;
        // The cast cuts toward zero, so half is added away from zero first: 0.5 gives 16383.5 and
        // becomes 16384, -0.5 becomes -16384.
        out[i] = (i16)(v < 0 ? v - 0.5f : v + 0.5f);
    }
}

// The first failure logs and latches; the rest are silent.
static void aac_fail(VideoAacEncoder* e, const char* step, u32 code) {
    // The exchange returns the old value, so one caller logs even when the owner and the encoder
    // thread fail together.
    if (__atomic_exchange_n(&e->failed, 1u, __ATOMIC_ACQ_REL)) return;
    QV_LOG_ERROR("video", "video_record: AAC encoder: % failed (0x%)", step, fmt_arg_hex(code, 8));
}

// Feeds one chunk of 16-bit frames and takes every unit vo-aacenc finishes. False on failure.
static bool aac_encode_pcm(VideoAacEncoder* e, const i16* pcm, u32 frames) {
    VO_CODECBUFFER in = {};
    in.Buffer = (VO_PBYTE)pcm;
    // Length is in bytes: 4096 stereo frames are 16384.
    in.Length = frames * e->channels * 2;
    u32 rc = __atomic_load_n(&e->fail_next, __ATOMIC_ACQUIRE) ? 0x80000001u : e->api.SetInputData(e->codec, &in);
    if (rc != VO_ERR_NONE) {
        aac_fail(e, "SetInputData", rc);
        return false;
    }
    // Counted only once the input was accepted; aac_drain works out the missing silence from this.
    e->frames_fed += frames;
    for (;;) {
        VO_CODECBUFFER out = {};
        VO_AUDIO_OUTPUTINFO info = {};
        out.Buffer = e->out;
        // Length goes in as the room in the buffer and comes back as the size of the unit.
        out.Length = e->out_capacity;
        rc = e->api.GetOutputData(e->codec, &out, &info);
        // The normal way out: the codec needs more input before it can finish another unit.
        if (rc == VO_ERR_INPUT_BUFFER_SMALL) return true;
        if (rc != VO_ERR_NONE) {
            aac_fail(e, "GetOutputData", rc);
            return false;
        }
        if (!out.Length) continue;
        // The lock is held just to store the unit, not while encoding, so a push or take waits
        // briefly at most.
        os_mutex_lock(e->lock);
        bool ok = video_bytes_append(&e->packets, e->out, out.Length) && video_u32s_push(&e->packet_sizes, out.Length);
        if (!ok && e->packets.count >= out.Length && e->packet_sizes.count < e->packets.count) {
            // The size list could not grow: take the bytes back so the two stay paired.
            e->packets.count -= out.Length;
        }
        os_mutex_unlock(e->lock);
        if (!ok) {
            aac_fail(e, "storing an access unit", VO_ERR_OUTOF_MEMORY);
            return false;
        }
    }
}

static void aac_encode_floats(VideoAacEncoder* e, const f32* frames, u32 count) {
    // The failure flag is looked at before each chunk, so a failure stops a long slot early. 10000
    // frames go in as 4096, 4096 and 1808.
    for (u32 done = 0; done < count && !__atomic_load_n(&e->failed, __ATOMIC_ACQUIRE);) {
        u32 chunk = count - done < VIDEO_AAC_CHUNK ? count - done : VIDEO_AAC_CHUNK;
        video_aac_to_i16(frames + (u64)done * e->channels, e->pcm16, chunk * e->channels);
        if (!aac_encode_pcm(e, e->pcm16, chunk)) return;
        done += chunk;
    }
}

// vo-aacenc has no drain: silence completes the last unit and covers the priming, so every fed
// sample s lies in some unit j with j x 1024 - priming <= s.
static void aac_drain(VideoAacEncoder* e, u64 frames_pushed) {
    // Rounds pushed frames plus priming up to whole units. 48000 frames give (48000 + 1600 + 1023)
    // / 1024 = 49 units, or 50176 frames, so 2176 frames of silence follow.
    u64 units = (frames_pushed + e->priming + VIDEO_AAC_FRAME - 1) / VIDEO_AAC_FRAME;
    memset(e->pcm16, 0, (size_t)VIDEO_AAC_CHUNK * e->channels * 2);
    // aac_encode_pcm advances frames_fed, which is what ends this loop.
    while (e->frames_fed < units * VIDEO_AAC_FRAME && !__atomic_load_n(&e->failed, __ATOMIC_ACQUIRE)) {
        u64 left = units * VIDEO_AAC_FRAME - e->frames_fed;
        if (!aac_encode_pcm(e, e->pcm16, left < VIDEO_AAC_CHUNK ? (u32)left : VIDEO_AAC_CHUNK)) return;
    }
}

static u32 aac_setup(VideoAacEncoder* e) {
    u32 rc = (u32)voGetAACEncAPI(&e->api);
    if (rc != VO_ERR_NONE) {
        aac_fail(e, "voGetAACEncAPI", rc);
        return 0;
    }
    e->mem.Alloc = cmnMemAlloc;
    e->mem.Free = cmnMemFree;
    e->mem.Set = cmnMemSet;
    e->mem.Copy = cmnMemCopy;
    e->mem.Check = cmnMemCheck;
    e->mem.Compare = cmnMemCompare;
    e->mem.Move = cmnMemMove;
    VO_CODEC_INIT_USERDATA user = {};
    user.memflag = VO_IMF_USERMEMOPERATOR;
    // The codec is given a pointer to this table, so it sits in the record, which outlives the
    // codec, and not on the stack.
    user.memData = &e->mem;
    rc = e->api.Init(&e->codec, VO_AUDIO_CodingAAC, &user);
    if (rc != VO_ERR_NONE) {
        // Nulled so that aac_thread does not call Uninit on a codec that never started; after a
        // later failure the handle stays and Uninit runs.
        e->codec = nullptr;
        aac_fail(e, "starting vo-aacenc", rc);
        return 0;
    }
    AACENC_PARAM param = {};
    param.sampleRate = (int)e->sample_rate;
    param.bitRate = (int)e->bitrate;
    param.nChannels = (short)e->channels;
    param.adtsUsed = 0;  // raw access units
    rc = e->api.SetParam(e->codec, VO_PID_AAC_ENCPARAM, &param);
    if (rc != VO_ERR_NONE) {
        aac_fail(e, "the encoder settings", rc);
        return 0;
    }
    // A raw AAC-LC unit holds at most 6144 bits per channel.
    e->out_capacity = 768 * e->channels;
    // Neither scratch buffer is freed on its own; both go when aac_free destroys work_heap.
    e->out = (u8*)tlsf_alloc(e->work_heap, e->out_capacity, 16, 0);
    e->pcm16 = (i16*)tlsf_alloc(e->work_heap, (u64)VIDEO_AAC_CHUNK * e->channels * 2, 16, 0);
    if (!e->out || !e->pcm16) {
        aac_fail(e, "the conversion scratch", VO_ERR_OUTOF_MEMORY);
        return 0;
    }
    return 1;
}

static void aac_thread(void* arg) {
    VideoAacEncoder* e = (VideoAacEncoder*)arg;
    // Set-up runs here rather than in open, so the codec is used by this thread alone from start
    // to end.
    u32 ok = aac_setup(e);
    os_mutex_lock(e->lock);
    // Open waits for this value to leave 0, and it must be set on failure too or open would never
    // return.
    e->init_state = ok ? 1 : 2;
    os_cond_broadcast(e->wake);
    os_mutex_unlock(e->lock);
    u64 frames_pushed = 0;
    if (ok) {
        for (;;) {
            os_mutex_lock(e->lock);
            while (!e->filling->count && !e->stop) os_cond_wait(e->wake, e->lock, 0);
            // Woken with an empty slot means stop was set; a slot with frames is encoded first
            // even after stop.
            if (!e->filling->count) {
                os_mutex_unlock(e->lock);
                break;
            }
            VideoAacSlot* slot = e->filling;
            // The other slot is empty here, since its count was reset before this loop came round.
            // Swapping under the lock gives this thread sole use of `slot`, so encoding needs no
            // lock.
            e->filling = slot == &e->slots[0] ? &e->slots[1] : &e->slots[0];
            os_mutex_unlock(e->lock);
            frames_pushed += slot->count;
            // After a failure the slots are still emptied, so a long recording does not pile up
            // input.
            if (!__atomic_load_n(&e->failed, __ATOMIC_ACQUIRE)) aac_encode_floats(e, slot->frames, slot->count);
            os_mutex_lock(e->lock);
            slot->count = 0;
            os_mutex_unlock(e->lock);
        }
        if (!__atomic_load_n(&e->failed, __ATOMIC_ACQUIRE)) aac_drain(e, frames_pushed);
    }
    if (e->codec) e->api.Uninit(e->codec);
    e->codec = nullptr;
    os_mutex_lock(e->lock);
    // Set after the drain and Uninit, so once finish sees it all the units are in the store.
    e->finished = 1;
    os_cond_broadcast(e->wake);
    os_mutex_unlock(e->lock);
}

// Copes with a partly built encoder, but its thread must have been joined or never started, as the
// lock and the record go away here.
static void aac_free(VideoAacEncoder* e) {
    if (e->wake) os_cond_destroy(e->wake);
    if (e->lock) os_mutex_destroy(e->lock);
    // Read out first: e itself is inside the heap destroyed next.
    TlsfHeap* work = e->work_heap;
    tlsf_destroy(e->heap);  // the record lives in it
    tlsf_destroy(work);
}

VideoAacEncoder* video_aac_encoder_open(const VideoAacEncoderDesc* desc) {
    if (desc->sample_rate != 48000 && desc->sample_rate != 44100) {
        QV_LOG_ERROR("video", "video_record: recordings carry AAC-LC at 44100 or 48000 Hz; the mix runs at % Hz",
                     desc->sample_rate);
        return nullptr;
    }
    if (desc->channels != 1 && desc->channels != 2) {
        QV_LOG_ERROR("video", "video_record: audio is recorded in mono or stereo; the mix has % channels",
                     desc->channels);
        return nullptr;
    }
    TlsfHeap* heap = TLSF_CREATE(QV_MB(64), QV_KB(256));
    TlsfHeap* work = TLSF_CREATE(QV_MB(64), QV_KB(256));
    // Zeroed, so a failed open can tell from null fields what was made, and the lists, counts and
    // states start at 0.
    VideoAacEncoder* e = (VideoAacEncoder*)tlsf_alloc(heap, sizeof(VideoAacEncoder), 16, 1);
    e->heap = heap;
    e->work_heap = work;
    tlsf_allocator(&e->allocator, heap);
    tlsf_allocator(&e->work_allocator, work);
    e->sample_rate = desc->sample_rate;
    e->channels = desc->channels;
    e->bitrate = desc->bitrate;
    video_aac_asc(e->sample_rate, e->channels, e->asc);
    e->priming = VIDEO_AAC_PRIMING;
    e->packets.allocator = &e->work_allocator;
    e->packet_sizes.allocator = &e->work_allocator;
    for (VideoAacSlot& s : e->slots) {
        // Half a second of input, 24000 frames at 48000 Hz, before a push has to grow the slot.
        s.capacity = e->sample_rate / 2;
        s.frames = (f32*)tlsf_alloc(heap, (u64)s.capacity * e->channels * sizeof(f32), 16, 0);
    }
    e->filling = &e->slots[0];
    e->lock = os_mutex_create();
    e->wake = os_cond_create();
    if (!e->lock || !e->wake || !e->slots[0].frames || !e->slots[1].frames) {
        QV_LOG_ERROR("video", "video_record: the audio encoder's lock or buffers could not be made");
        aac_free(e);
        return nullptr;
    }
    // Created after every field it reads is set.
    e->thread = os_thread_create(aac_thread, e);
    if (!e->thread) {
        QV_LOG_ERROR("video", "video_record: the audio encoder's thread did not start");
        aac_free(e);
        return nullptr;
    }
    os_thread_set_name(e->thread, "video-record-aac");
    // Waiting for set-up lets open report a codec failure as a null return.
    os_mutex_lock(e->lock);
    while (!e->init_state) os_cond_wait(e->wake, e->lock, 0);
    u32 state = e->init_state;
    os_mutex_unlock(e->lock);
    if (state == 2) {
        // The thread still takes the lock to set `finished`, so it must have ended before aac_free
        // destroys the lock.
        os_thread_join(e->thread, 0);
        aac_free(e);
        return nullptr;
    }
    return e;
}

void video_aac_encoder_push(VideoAacEncoder* e, const f32* samples, u32 frames) {
    if (!e || !frames) return;
    os_mutex_lock(e->lock);
    // Once stop is set the thread may be gone, and nothing would read the frames.
    if (e->stop) {
        os_mutex_unlock(e->lock);
        return;
    }
    VideoAacSlot* s = e->filling;
    if ((u64)s->count + frames > s->capacity) {
        // Grows to double or to the exact need, whichever is larger: 20000 held in 24000 plus
        // 30000 new asks for 50000, not 48000.
        u64 want = (u64)s->capacity * 2 > (u64)s->count + frames ? (u64)s->capacity * 2 : (u64)s->count + frames;
        // The limit keeps a stereo slot under 2 GiB at 8 bytes a frame. Growing happens under the
        // lock, so the thread cannot swap the slot away while its buffer moves.
        f32* grown =
            want <= 0x7FFFFFFF / 8 ? (f32*)tlsf_realloc(e->heap, s->frames, want * e->channels * 4, 0) : nullptr;
        // This push is lost and the failure latches, as a gap would shift all later sound against
        // the pictures.
        if (!grown) {
            os_mutex_unlock(e->lock);
            aac_fail(e, "growing the input", VO_ERR_OUTOF_MEMORY);
            return;
        }
        s->frames = grown;
        s->capacity = (u32)want;
    }
    f32* at = s->frames + (u64)s->count * e->channels;
    if (samples)
        memcpy(at, samples, (size_t)frames * e->channels * sizeof(f32));
    else
        memset(at, 0, (size_t)frames * e->channels * sizeof(f32));
    s->count += frames;
    os_cond_broadcast(e->wake);
    os_mutex_unlock(e->lock);
}

void video_aac_encoder_push_samples(VideoAacEncoder* e, const f32* samples, u32 frames) {
    // A null pointer is ignored here, where the plain push would take it as silence.
    if (samples) video_aac_encoder_push(e, samples, frames);
}

void video_aac_encoder_push_silence(VideoAacEncoder* e, u32 frames) {
    video_aac_encoder_push(e, nullptr, frames);
}

u32 video_aac_encoder_take(VideoAacEncoder* e, VideoBytes* bytes, VideoU32s* sizes) {
    if (!e) return 0;
    os_mutex_lock(e->lock);
    u32 moved = 0, at = 0;
    for (u32 i = 0; i < e->packet_sizes.count; i++) {
        u32 size = e->packet_sizes.items[i];
        // Remembered so that bytes whose size cannot be stored are taken back and the caller's
        // lists stay paired.
        u32 before = bytes->count;
        if (!video_bytes_append(bytes, e->packets.items + at, size)) break;
        if (!video_u32s_push(sizes, size)) {
            bytes->count = before;
            break;
        }
        at += size;
        moved++;
    }
    // Only the counts are reset; the store keeps its memory for the next units.
    e->packets.count = 0;
    e->packet_sizes.count = 0;
    os_mutex_unlock(e->lock);
    return moved;
}

const u8* video_aac_encoder_asc(const VideoAacEncoder* e, u32* out_length) {
    if (out_length) *out_length = e ? 2 : 0;
    // Points into the record, so it is valid only until close.
    return e ? e->asc : nullptr;
}

u32 video_aac_encoder_priming(const VideoAacEncoder* e) {
    return e ? e->priming : 0;
}

u32 video_aac_encoder_failed(const VideoAacEncoder* e) {
    return !e || __atomic_load_n(&e->failed, __ATOMIC_ACQUIRE) ? 1u : 0u;
}

void video_aac_encoder_finish(VideoAacEncoder* e) {
    // A null thread means finish already ran, which lets close call it again without harm.
    if (!e || !e->thread) return;
    os_mutex_lock(e->lock);
    e->stop = 1;
    os_cond_broadcast(e->wake);
    while (!e->finished) os_cond_wait(e->wake, e->lock, 0);
    // Unlocked before the join, because the thread needs the lock to leave its last section.
    os_mutex_unlock(e->lock);
    os_thread_join(e->thread, 0);
    e->thread = nullptr;
}

void video_aac_encoder_close(VideoAacEncoder* e) {
    if (!e) return;
    // Closing without finish still drains first, but units not taken by then are lost with the
    // store.
    video_aac_encoder_finish(e);
    aac_free(e);
}

void video_aac_encoder_debug_fail(VideoAacEncoder* e) {
    // Read before the next SetInputData, in the drain too; it is not cleared, and the failure it
    // causes latches anyway.
    __atomic_store_n(&e->fail_next, 1u, __ATOMIC_RELEASE);
}
