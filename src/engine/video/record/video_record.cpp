// video_record.cpp: a recording's life: begin, the frame step with its packets and groups of
// pictures, the writer thread and the end.
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "engine/audio/audio_mix_output.h"
#include "engine/video/record/internal/video_record_internal.h"
#include "engine/video/video_h264.h"
#include "lib/allocator_tlsf.h"
#include "lib/blob_asset.h"
#include "lib/byte_order.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_process.h"

#define VR_HEAP_RESERVE QV_GB(4)
#define VR_HEAP_COMMIT QV_MB(4)
// Limits one wait on the encoder, not a whole call: the loops in video_record_frame and
// video_record_end wait again after each wait that succeeds. A wait that fails stops the recording
// in the first and merely ends the waiting in the second.
#define VR_WAIT_MS 5000u
// Used both to open the AAC encoder and to describe the track in the init segment, so the two
// figures have to stay the same.
#define VR_AAC_BITRATE 192000u

// The isfinite test turns away NaN and both infinities; zero and negative lengths fail the second
// test, and exactly VIDEO_RECORD_MAX_SECONDS still passes.
bool video_record_seconds_ok(f32 seconds) {
    return isfinite(seconds) && seconds > 0 && seconds <= VIDEO_RECORD_MAX_SECONDS;
}

// ---- Lists ----

bool vr_list_push(VideoGopList* list, VideoRecordGop* gop) {
    // On failure the list keeps its items and count, and the group is not in it, so the caller
    // still has to free it or give back its reference.
    if (list->count == list->capacity) {
        void* grown =
            array_grow(list->items, &list->capacity, list->count + 1, sizeof(VideoRecordGop*), 0, list->allocator, 0);
        if (!grown) return false;
        list->items = (VideoRecordGop**)grown;
    }
    list->items[list->count++] = gop;
    return true;
}

// Keeps the order of what remains and clamps n, so asking for too many empties the list. The
// groups themselves are neither freed nor dereferenced; that is left to the caller.
void vr_list_remove_front(VideoGopList* list, u32 n) {
    if (n > list->count) n = list->count;
    memmove(list->items, list->items + n, (size_t)(list->count - n) * sizeof(VideoRecordGop*));
    list->count -= n;
}

// Leaves the allocator set, so the emptied list can be pushed to again.
void vr_list_free(VideoGopList* list) {
    if (list->items) list->allocator->free(list->allocator->user, list->items);
    list->items = nullptr;
    list->count = list->capacity = 0;
}

// The list keeps a pointer to the recording's own allocator for later growth, so the recording
// must not move in memory while the list is in use.
static bool vr_list_make(VideoRecording* r, VideoGopList* list, u32 capacity) {
    list->allocator = &r->allocator;
    list->capacity = capacity;
    list->count = 0;
    list->items = (VideoRecordGop**)r->allocator.alloc(r->allocator.user, capacity * sizeof(VideoRecordGop*), 16, 0);
    return list->items != nullptr;
}

char* vr_strdup(VideoRecording* r, const char* text, const char* suffix) {
    size_t a = strlen(text), b = suffix ? strlen(suffix) : 0;
    char* out = (char*)r->allocator.alloc(r->allocator.user, a + b + 1, 1, 0);
    if (!out) return nullptr;
    memcpy(out, text, a);
    if (b) memcpy(out + a, suffix, b);
    out[a + b] = 0;
    return out;
}

// Numbers every temporary file of this process's recordings and saves (any thread that asks).
static u32 g_vr_tmp_serial = 0;

// Names tried for one temporary file before the write is given up, and the longest suffix.
#define VR_TMP_ATTEMPTS 64u
// Two u32 values at their full ten digits. Its sizeof, terminator included, is both the room that
// vr_tmp_path sets aside and the limit given to snprintf, so a change to the name format has to
// change this text too.
static const char VR_TMP_WIDEST[] = ".4294967295-4294967295.tmp";

char* vr_tmp_path(VideoRecording* r, const char* path) {
    // The copy with the widest suffix is made for its size alone; cutting it back to the path
    // leaves the room behind the terminator for vr_tmp_create.
    char* out = vr_strdup(r, path, VR_TMP_WIDEST);
    if (out) out[strlen(path)] = 0;
    return out;
}

OsAppendFile* vr_tmp_create(char* tmp_path, u32 path_length) {
    const u32 pid = os_process_id();
    for (u32 attempt = 0; attempt < VR_TMP_ATTEMPTS; attempt++) {
        // Relaxed order is enough because the counter guards no other data: each caller just needs
        // a number that no other thread of the process gets.
        u32 n = __atomic_add_fetch(&g_vr_tmp_serial, 1u, __ATOMIC_RELAXED);
        snprintf(tmp_path + path_length, sizeof VR_TMP_WIDEST, ".%u-%u.tmp", pid, n);
        u32 exists = 0;
        OsAppendFile* file = os_append_create(tmp_path, &exists);
        // Another name is tried when this one was taken and for no other reason. A different
        // failure, such as a missing directory, would repeat for each number, so it returns null
        // at once, without a log line from here.
        if (file || !exists) return file;
    }
    tmp_path[path_length] = 0;
    QV_LOG_ERROR("video", "video_record: % temporary names beside % were all taken", VR_TMP_ATTEMPTS, tmp_path);
    return nullptr;
}

// ---- Groups of pictures ----

VideoRecordGop* vr_gop_new(VideoRecording* r, u32 video_bytes, u32 frames) {
    Allocator* a = &r->allocator;
    // The record has to start zeroed: if a later allocation fails, vr_gop_free tells by null
    // pointers which parts exist.
    VideoRecordGop* g = (VideoRecordGop*)a->alloc(a->user, sizeof(VideoRecordGop), 16, 1);
    if (!g) return nullptr;
    g->capacity = video_bytes;
    // At least 1, because vr_grow_gop doubles this capacity and doubling 0 would never make room.
    g->frames_capacity = frames ? frames : 1;
    g->video = video_bytes ? (u8*)a->alloc(a->user, video_bytes, 16, 0) : nullptr;
    g->frame_samples = (Mp4Sample*)a->alloc(a->user, g->frames_capacity * sizeof(Mp4Sample), 16, 0);
    g->frame_index = (u64*)a->alloc(a->user, g->frames_capacity * sizeof(u64), 16, 0);
    if ((video_bytes && !g->video) || !g->frame_samples || !g->frame_index) {
        vr_gop_free(r, g);
        return nullptr;
    }
    return g;
}

// Does not look at refs. The group must have no holder left, or must not have been handed to the
// writer or the ring yet.
void vr_gop_free(VideoRecording* r, VideoRecordGop* g) {
    Allocator* a = &r->allocator;
    void* parts[] = {g->video, g->frame_samples, g->frame_index, g->aac, g->aac_samples};
    for (void* p : parts)
        if (p) a->free(a->user, p);
    a->free(a->user, g);
}

// A frame lasts until the next stored frame, at 1000 ticks per frame number, so skipped frames
// lengthen the one before them. Frames 10, 11 and 13 closed at 14 get 1000, 2000 and 1000 ticks.
// The end must lie past the last frame, since the subtraction is unsigned.
void vr_gop_set_durations(VideoRecordGop* g, u64 end) {
    g->end_frame = (i64)end;
    for (u32 i = 0; i < g->count; i++) {
        u64 next = i + 1 < g->count ? g->frame_index[i + 1] : end;
        g->frame_samples[i].duration = (u32)((next - g->frame_index[i]) * 1000);
    }
}

static u32 vr_gop_bytes(const VideoRecording* r) {
    // Twice what one group should take at the target bitrate: 8000 kbps with 60 frames a group at
    // 60 fps is 1,000,000 bytes, so 2,000,000 are reserved. The limits are 256 KiB and 256 MiB.
    // This is a starting size, as vr_grow_gop enlarges the buffer when a packet needs it.
    u64 want = 2 * (((u64)r->kbps * 1000 / 8) * r->gop_frames / r->fps);
    if (want < 262144) want = 262144;
    if (want > QV_MB(256)) want = QV_MB(256);
    return (u32)want;
}

// Closing at frame e: an empty GOP is freed; otherwise durations are set and the GOP waits for its
// audio, or is published at once without audio.
static void vr_close_gop(VideoRecording* r, u64 e) {
    VideoRecordGop* g = r->open_gop;
    if (!g) return;
    // Cleared before anything else, so that the group has one owner from here on: it is freed,
    // waits in pending or is published.
    r->open_gop = nullptr;
    if (!g->count) {
        vr_gop_free(r, g);
        return;
    }
    vr_gop_set_durations(g, e);
    if (r->aac) {
        if (!vr_list_push(&r->pending, g)) {
            vr_gop_free(r, g);
            vr_stop(r, "the recording ran out of memory");
            return;
        }
        vr_audio_pair(r);
    } else {
        vr_publish(r, g);
    }
}

void vr_publish(VideoRecording* r, VideoRecordGop* g) {
    // One reference for each holder: 2 with both a file and a ring, 1 with either. It is stored
    // before the group enters any list, because the writer may finish with it and subtract its
    // share as soon as it is queued.
    i32 refs = (r->writer ? 1 : 0) + (r->desc.ring_seconds > 0 ? 1 : 0);
    __atomic_store_n(&g->refs, refs, __ATOMIC_RELEASE);
    // The gops list is the one vr_collect frees from, so a group has to be in it before the ring
    // or the writer gets it.
    if (!vr_list_push(&r->gops, g)) {
        // Nobody can reach it: drop it rather than leak it past the heap's bookkeeping.
        vr_gop_free(r, g);
        vr_stop(r, "the recording ran out of memory");
        return;
    }
    if (r->desc.ring_seconds > 0) {
        // If the ring cannot take the group, its share is given back at once; otherwise the count
        // would never reach 0 and vr_collect would keep the group.
        if (vr_list_push(&r->ring, g))
            vr_ring_trim(r);
        else
            __atomic_sub_fetch(&g->refs, 1, __ATOMIC_ACQ_REL);
    }
    if (r->writer) {
        VideoRecordWriter* w = r->writer;
        os_mutex_lock(w->mutex);
        // Entries already read are dropped when the array is full, in place of growing it: with
        // capacity 64 and 60 read, the 4 waiting groups move to the front and read returns to 0.
        // The push may also move the array, so both happen under the mutex that the writer holds
        // while it indexes the queue.
        if (w->queue.count == w->queue.capacity && w->read) {
            vr_list_remove_front(&w->queue, w->read);
            w->read = 0;
        }
        bool queued = vr_list_push(&w->queue, g);
        if (queued) os_cond_signal(w->wake);
        os_mutex_unlock(w->mutex);
        if (!queued) {
            __atomic_sub_fetch(&g->refs, 1, __ATOMIC_ACQ_REL);
            // Raised here as if a write had failed: the writer then skips further writing and the
            // next video_record_frame stops the recording.
            __atomic_store_n(&w->failed, 1u, __ATOMIC_RELEASE);
        }
    }
}

// Logs the first reason only, and frees neither the recording nor the groups it holds. The writer,
// encoder and lists stay until video_record_end, which still writes out what was gathered.
void vr_stop(VideoRecording* r, const char* reason) {
    if (r->stopped) return;
    r->stopped = 1;
    vr_audio_release(r);
    QV_LOG_ERROR("video", "video_record: % - recording stopped", reason);
}

// ---- Init segment and fragments ----

u8* vr_build_init(VideoRecording* r, u32 with_audio, u32 priming, u32* out_size) {
    // Built on the stack and copied to the heap at its exact length, so a refused segment leaves
    // nothing allocated.
    u8 scratch[2048];
    Mp4Buffer b = {};
    b.capacity = sizeof scratch;
    b.data = scratch;
    b.allocator = nullptr;
    Mp4InitDesc d = {};
    d.width = r->width;
    d.height = r->height;
    // With fps x 1000 units a second one frame is exactly 1000 ticks, at any whole frame rate.
    // vr_gop_set_durations and the writer's frame_ticks count on the same 1000.
    d.video_timescale = r->fps * 1000;
    d.sps = r->sps;
    d.sps_size = r->sps_size;
    d.pps = r->pps;
    d.pps_size = r->pps_size;
    if (with_audio && r->aac) {
        d.has_audio = 1;
        d.sample_rate = r->sample_rate;
        d.channels = r->channels;
        d.bitrate = VR_AAC_BITRATE;
        d.asc = video_aac_encoder_asc(r->aac, &d.asc_size);
        d.audio_priming = priming;
    }
    if (!mp4_write_init_segment(&b, &d) || b.failed) return nullptr;
    u8* out = (u8*)r->allocator.alloc(r->allocator.user, b.length, 16, 0);
    if (!out) return nullptr;
    memcpy(out, scratch, b.length);
    *out_size = b.length;
    return out;
}

bool vr_write_fragment(OsAppendFile* file, Arena* arena, const VideoRecordGop* g, u32 sequence, u64 video_base,
                       u64 frame_ticks, u64 audio_base, u64* written) {
    // Each fragment reuses the memory of the one before, so the arena can serve one thread at a
    // time and nothing in it may be kept past this call.
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    Mp4Buffer b = {};
    b.capacity = 4096;
    b.data = (u8*)arena_push(arena, 4096, 16, 0);
    b.allocator = &a;
    // Unsigned arithmetic: video_base must not be above first_frame. A group starting at frame 120
    // with base 60 and 1000 ticks a frame gets decode time 60000.
    Mp4FragmentTrack video = {(g->first_frame - video_base) * frame_ticks, g->frame_samples, g->count};
    Mp4FragmentTrack audio = {g->aac_first * VIDEO_AAC_FRAME - audio_base, g->aac_samples, g->aac_count};
    if (!mp4_write_fragment_header(&b, sequence, &video, g->aac_count ? &audio : nullptr) || b.failed) return false;
    // The order is header, pictures, then sound, matching the tracks given to the header. The
    // count in written grows after each part that went through, so after a failure it still tells
    // how much was written before the failing part.
    if (!os_append_write(file, b.data, b.length)) return false;
    *written += b.length;
    if (g->used && !os_append_write(file, g->video, g->used)) return false;
    *written += g->used;
    if (g->aac_size && !os_append_write(file, g->aac, g->aac_size)) return false;
    *written += g->aac_size;
    return true;
}

// ---- The writer ----

static void vr_writer_thread(void* arg) {
    VideoRecordWriter* w = (VideoRecordWriter*)arg;
    u32 sequence = 0;
    for (;;) {
        os_mutex_lock(w->mutex);
        while (!w->stop && w->read == w->queue.count) os_cond_wait(w->wake, w->mutex, 0);
        // Reached with an empty queue only once stop is set. Groups still queued at the stop are
        // therefore written before the thread leaves.
        if (w->read == w->queue.count) {
            os_mutex_unlock(w->mutex);
            break;
        }
        // The pointer is copied out under the mutex, because the main lane may shift or reallocate
        // the array as soon as it is released. The write itself runs unlocked, so a slow disk does
        // not block vr_publish.
        VideoRecordGop* g = w->queue.items[w->read++];
        os_mutex_unlock(w->mutex);
        // After a failure the thread keeps taking groups without writing them, so their references
        // still fall and the main lane can free them.
        if (!__atomic_load_n(&w->failed, __ATOMIC_ACQUIRE)) {
            u64 written = 0;
            bool ok = true;
            // The init segment goes out just before the first fragment, since it needs parameter
            // sets that arrive with the encoder's packets. vr_store_packet sets it under the mutex
            // before any group is published, so it is in place by now.
            if (!sequence) {
                ok = os_append_write(w->file, w->init, w->init_size) != 0;
                if (ok) written += w->init_size;
            }
            ok = ok && vr_write_fragment(w->file, w->arena, g, ++sequence, 0, w->frame_ticks, 0, &written);
            __atomic_add_fetch(&w->written, written, __ATOMIC_ACQ_REL);
            if (!ok) __atomic_store_n(&w->failed, 1u, __ATOMIC_RELEASE);
        }
        // Must be the last use of the group: once the count is 0, vr_collect may free it.
        __atomic_sub_fetch(&g->refs, 1, __ATOMIC_ACQ_REL);
    }
}

static VideoRecordWriter* vr_writer_open(VideoRecording* r) {
    Allocator* a = &r->allocator;
    VideoRecordWriter* w = (VideoRecordWriter*)a->alloc(a->user, sizeof(VideoRecordWriter), 16, 1);
    if (!w) return nullptr;
    w->path = r->desc.path;
    w->tmp_path = vr_tmp_path(r, r->desc.path);
    w->file = w->tmp_path ? vr_tmp_create(w->tmp_path, (u32)strlen(r->desc.path)) : nullptr;
    if (!w->file) {
        QV_LOG_ERROR("video", "video_record_begin: cannot create %", w->tmp_path ? w->tmp_path : r->desc.path);
        if (w->tmp_path) a->free(a->user, w->tmp_path);
        a->free(a->user, w);
        return nullptr;
    }
    w->frame_ticks = 1000;
    w->mutex = os_mutex_create();
    w->wake = os_cond_create();
    w->arena = ARENA_CREATE(QV_MB(16), QV_KB(64));
    bool ok = w->mutex && w->wake && vr_list_make(r, &w->queue, 64);
    if (ok) w->thread = os_thread_create(vr_writer_thread, w);
    // Undoes what exists so far. The tests of thread, wake and mutex rely on the record having
    // been allocated zeroed.
    if (!ok || !w->thread) {
        QV_LOG_ERROR("video", "video_record_begin: the writer thread did not start");
        os_append_close(w->file);
        os_delete_file(w->tmp_path);
        if (w->wake) os_cond_destroy(w->wake);
        if (w->mutex) os_mutex_destroy(w->mutex);
        arena_destroy(w->arena);
        return nullptr;  // the heap takes the rest
    }
    os_thread_set_name(w->thread, "video-record-writer");
    return w;
}

// Asks the writer to stop, joins it (it writes every queued GOP first) and closes the file.
static void vr_writer_join(VideoRecordWriter* w) {
    // The flag is set under the mutex so the writer cannot test it, miss the signal and then sleep
    // for good. The file is closed after the join because the thread may still be writing to it.
    os_mutex_lock(w->mutex);
    w->stop = 1;
    os_cond_signal(w->wake);
    os_mutex_unlock(w->mutex);
    os_thread_join(w->thread, 0);
    os_append_close(w->file);
}

// Call it after vr_writer_join, when no thread uses the arena, condition or mutex any more. The
// record and its strings stay in the recording's heap.
static void vr_writer_free(VideoRecordWriter* w) {
    arena_destroy(w->arena);
    os_cond_destroy(w->wake);
    os_mutex_destroy(w->mutex);
}

// Joins the writer and moves the file into place.
static void vr_writer_close(VideoRecording* r) {
    VideoRecordWriter* w = r->writer;
    if (!w) return;
    vr_writer_join(w);
    // Read after the join, so it includes the last groups the thread wrote.
    r->bytes = __atomic_load_n(&w->written, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&w->failed, __ATOMIC_ACQUIRE))
        QV_LOG_ERROR("video",
                     "video_record: writing % failed (disk full or removed?); the file ends at the last whole fragment",
                     w->path);
    // What was written is kept, a recording that stopped on its own included. Nothing written (the
    // file starts with the first group of pictures) would be an empty file read as a broken video.
    if (r->bytes == 0) {
        os_delete_file(w->tmp_path);
        QV_LOG_WARN("video", "video_record: % got no frame; no file written", w->path);
    } else if (!os_rename_file(w->tmp_path, w->path))
        QV_LOG_ERROR("video", "video_record: cannot move % to %; the recording stays there", w->tmp_path, w->path);
    vr_writer_free(w);
    r->writer = nullptr;
}

// ---- Packets ----

// Annex B to length-prefixed units in the open GOP's free space; parameter sets are set aside and
// delimiters dropped. Returns the bytes written (0 when none, or when the space ran out).
static u32 vr_convert(VideoRecording* r, const u8* au, u32 size, u8* out, u32 room, const u8** sps, u32* sps_size,
                      const u8** pps, u32* pps_size) {
    u32 written = 0, length = 0;
    // A start code length of 0 means that no further unit was found and ends the loop. Units of 10
    // and 20 bytes come out as 4 + 10 + 4 + 20 = 38 bytes.
    u32 at = h264_find_start_code(au, size, 0, &length);
    (void)r;
    while (length) {
        u32 begin = at + length, next_length = 0;
        u32 next = h264_find_start_code(au, size, begin, &next_length);
        u32 end = next;
        while (end > begin && au[end - 1] == 0) end--;
        // Moved on before the empty-unit test, so that the continue cannot loop on the same start
        // code.
        at = next;
        length = next_length;
        if (end <= begin) continue;
        // The low five bits are the H.264 unit type: 7 is an SPS, 8 a PPS and 9 an access unit
        // delimiter. The SPS and PPS pointers handed back point into the packet, so they must be
        // copied before the packet is given back. If a type occurs twice, the last one counts.
        u32 type = au[begin] & 0x1F, n = end - begin;
        if (type == 7) {
            *sps = au + begin;
            *sps_size = n;
        } else if (type == 8) {
            *pps = au + begin;
            *pps_size = n;
        } else if (type != 9) {
            // Summed in 64 bits so a large unit cannot wrap past the test. Units already copied do
            // no harm when 0 is returned, because the caller moves used forward only by the
            // returned size.
            if ((u64)written + 4 + n > room) return 0;
            store_be32(out + written, n);
            memcpy(out + written + 4, au + begin, n);
            written += 4 + n;
        }
    }
    return written;
}

static bool vr_grow_gop(VideoRecording* r, VideoRecordGop* g, u32 size) {
    Allocator* a = &r->allocator;
    // Conversion can lengthen a packet: a three-byte start code becomes a four-byte length. The
    // worst case is a one-byte unit, 4 bytes in and 5 out, which size / 4 covers. A packet of 1000
    // bytes asks for 1266 free bytes.
    u64 need = (u64)g->used + size + size / 4 + 16;
    if (need > g->capacity) {
        u64 want = (u64)g->capacity * 2 > need ? (u64)g->capacity * 2 : need;
        if (want > 0xFFFFFFF0ull) return false;
        u8* grown = (u8*)a->realloc(a->user, g->video, want, 0);
        if (!grown) return false;
        g->video = grown;
        g->capacity = (u32)want;
    }
    if (g->count == g->frames_capacity) {
        u32 want = g->frames_capacity * 2;
        Mp4Sample* s = (Mp4Sample*)a->realloc(a->user, g->frame_samples, want * sizeof(Mp4Sample), 0);
        if (!s) return false;
        // Each moved array is stored at once, since its old address is gone, but frames_capacity
        // changes only after both have grown. If the second fails, the group is still consistent
        // and can be closed or freed.
        g->frame_samples = s;
        u64* idx = (u64*)a->realloc(a->user, g->frame_index, want * sizeof(u64), 0);
        if (!idx) return false;
        g->frame_index = idx;
        g->frames_capacity = want;
    }
    return true;
}

static void vr_store_packet(VideoRecording* r, const GpuVideoPacket* p) {
    if (p->gpu_ms > 0) r->gpu_ms = p->gpu_ms;
    if (p->keyframe) {
        // The new keyframe's number ends the previous group, which gives that group's last frame
        // its duration.
        vr_close_gop(r, p->frame);
        // Closing can run out of memory and stop the recording, in which case no new group may be
        // opened.
        if (r->stopped) return;
        r->open_gop = vr_gop_new(r, vr_gop_bytes(r), r->gop_frames + 8);
        if (!r->open_gop) {
            vr_stop(r, "the recording ran out of memory");
            return;
        }
        r->open_gop->first_frame = p->frame;
    } else if (!r->open_gop) {
        QV_LOG_WARN("video", "video_record: dropping frame % before the first keyframe", p->frame);
        return;
    }
    VideoRecordGop* g = r->open_gop;
    if (!vr_grow_gop(r, g, p->size)) {
        vr_stop(r, "the recording ran out of memory");
        return;
    }
    const u8 *sps = nullptr, *pps = nullptr;
    u32 sps_size = 0, pps_size = 0;
    u32 written =
        vr_convert(r, p->data, p->size, g->video + g->used, g->capacity - g->used, &sps, &sps_size, &pps, &pps_size);
    if (!sps || !pps) {
        // Until both parameter sets have been seen no init segment can be built, so the packet is
        // dropped. The converted bytes were not added to used, so the next packet overwrites them.
        if (!r->have_parameter_sets) return;
    } else if (r->have_parameter_sets) {
        // One init segment describes every fragment of the file, so different sets halfway would
        // make the later pictures undecodable. Repeated identical sets are accepted.
        if (sps_size != r->sps_size || pps_size != r->pps_size || memcmp(sps, r->sps, sps_size) ||
            memcmp(pps, r->pps, pps_size)) {
            vr_stop(r, "the encoder changed its SPS/PPS mid-stream");
            return;
        }
    } else {
        // The upper limits are the sizes of the arrays copied into below. An SPS under 4 bytes
        // lacks the profile and level bytes that follow its header byte.
        if (sps_size < 4 || sps_size > 256 || pps_size > 256) {
            vr_stop(r, "the encoder's parameter sets are malformed");
            return;
        }
        memcpy(r->sps, sps, sps_size);
        memcpy(r->pps, pps, pps_size);
        r->sps_size = sps_size;
        r->pps_size = pps_size;
        r->init = vr_build_init(r, 1, r->priming, &r->init_size);
        if (!r->init) {
            vr_stop(r, "the encoder's parameter sets are malformed");
            return;
        }
        if (r->writer) {
            os_mutex_lock(r->writer->mutex);
            r->writer->init = r->init;
            r->writer->init_size = r->init_size;
            os_mutex_unlock(r->writer->mutex);
        }
        r->have_parameter_sets = 1;
    }
    if (!written) {
        vr_stop(r, "the encoder returned an access unit with no slice");
        return;
    }
    // The duration stays 0 until the group is closed, because it depends on the number of the next
    // frame.
    g->frame_samples[g->count] = {written, 0, p->keyframe ? 1u : 0u};
    g->frame_index[g->count] = p->frame;
    g->count++;
    g->used += written;
    r->frames++;
    r->last_pts = p->frame;
    // Without a file this counts picture bytes as they arrive. With one, vr_collect takes the
    // figure from the writer's own count.
    if (!r->writer) r->bytes += written;
}

static void vr_drain(VideoRecording* r) {
    GpuVideoPacket p;
    while (!r->stopped && gpu_video_encoder_packet_begin(r->encoder, &p)) {
        vr_store_packet(r, &p);
        // Runs for every packet begun, even when storing it stopped the recording; the loop
        // condition is tested afterwards.
        gpu_video_encoder_packet_end(r->encoder);
    }
}

static void vr_collect(VideoRecording* r) {
    vr_saves_collect(r, false);
    for (u32 i = 0; i < r->gops.count;) {
        VideoRecordGop* g = r->gops.items[i];
        if (__atomic_load_n(&g->refs, __ATOMIC_ACQUIRE) == 0) {
            vr_gop_free(r, g);
            // The last group fills the gap and i stays, so that the moved one is tested next. This
            // list therefore loses its order, which is kept by the ring and the writer's queue.
            r->gops.items[i] = r->gops.items[--r->gops.count];
        } else {
            i++;
        }
    }
    if (r->writer) r->bytes = __atomic_load_n(&r->writer->written, __ATOMIC_ACQUIRE);
}

// ---- Interface ----

static void vr_destroy(VideoRecording* r) {
    TlsfHeap* heap = r->heap;
    tlsf_destroy(heap);  // the record lives in it
}

VideoRecording* video_record_begin(const VideoRecordDesc* desc, AudioMixOutput* mix, bool offline) {
    if (!is_main_thread()) {
        QV_LOG_ERROR("video", "video_record_begin: main lane only");
        return nullptr;
    }
    if (!desc) {
        QV_LOG_ERROR("video", "video_record_begin: desc is required");
        return nullptr;
    }
    // NaN and negative values count as no ring, because the comparison is false; positive infinity
    // passes here and is refused by the next test.
    bool ring = desc->ring_seconds > 0;
    if (ring && !video_record_seconds_ok(desc->ring_seconds)) {
        QV_LOG_ERROR("video", "video_record_begin: ring_seconds must be a number in (0, %], got %",
                     (f64)VIDEO_RECORD_MAX_SECONDS, (f64)desc->ring_seconds);
        return nullptr;
    }
    if (!desc->path && !ring) {
        QV_LOG_ERROR("video", "video_record_begin: nothing to record into (no path and no ring_seconds)");
        return nullptr;
    }
    u32 fps = desc->fps ? desc->fps : 60;
    u32 mode = offline || desc->offline ? 1 : 0;
    // An AudioSystem in the desc takes precedence over the mix argument.
    if (desc->audio) mix = audio_mix_output(desc->audio);
    // A mixer can be paced at one rate at a time, so a second offline recording may share it only
    // at the same fps.
    if (mix && mode && mix->pace_depth > 0 && mix->pace_fps != fps) {
        QV_LOG_ERROR("video",
                     "video_record_begin: this AudioSystem is already paced at % fps by another offline recording",
                     mix->pace_fps);
        return nullptr;
    }
    VideoAacEncoder* aac = nullptr;
    if (mix) {
        VideoAacEncoderDesc ad = {mix->sample_rate, mix->channels, VR_AAC_BITRATE};
        aac = video_aac_encoder_open(&ad);
        if (!aac) {
            QV_LOG_ERROR("video", "video_record_begin: the audio encoder did not open (reason above)");
            return nullptr;
        }
    }
    // The encoder comes last: begin runs inside a GPU frame, where an encoder cannot be destroyed,
    // so nothing after it may fail.
    TlsfHeap* heap = TLSF_CREATE(VR_HEAP_RESERVE, VR_HEAP_COMMIT);
    VideoRecording* r = (VideoRecording*)tlsf_alloc(heap, sizeof(VideoRecording), 16, 1);
    r->heap = heap;
    tlsf_allocator(&r->allocator, heap);
    r->desc = *desc;
    // Turns a NaN or negative length into 0, so later code can rely on the field alone.
    if (!ring) r->desc.ring_seconds = 0;
    r->desc.path = desc->path ? vr_strdup(r, desc->path, nullptr) : nullptr;
    r->mode = mode;
    r->fps = fps;
    // One keyframe a second: at 60 fps, groups begin at frames 0, 60, 120 and so on, unless that
    // very frame is skipped.
    r->gop_frames = fps;
    bool ok = vr_list_make(r, &r->ring, 16) && vr_list_make(r, &r->gops, 16);
    if (ok && r->desc.path) {
        r->writer = vr_writer_open(r);
        ok = r->writer != nullptr;
    }
    if (ok && mix) {
        r->mix = mix;
        r->aac = aac;
        r->priming = video_aac_encoder_priming(aac);
        r->sample_rate = mix->sample_rate;
        r->channels = mix->channels;
        r->aac_bytes.allocator = &r->allocator;
        r->aac_sizes.allocator = &r->allocator;
        ok = video_bytes_append(&r->aac_bytes, nullptr, QV_KB(16)) && vr_list_make(r, &r->pending, 4);
        // The append above serves to make room; setting the count back to 0 keeps the buffer and
        // leaves it empty.
        r->aac_bytes.count = 0;
        if (ok) {
            r->capture = audio_capture_begin(mix);
            ok = r->capture != 0;
        }
        if (ok && mode) {
            r->paced = audio_system_pace_begin(mix, fps);
            ok = r->paced != 0;
        }
    }
    if (ok) {
        GpuVideoEncoderDesc ed = {
            desc->width, desc->height, fps, desc->kbps, mode ? 8u : 4u, mode, gpu_video_encoder_backend_from_env()};
        r->encoder = gpu_make_video_encoder(&ed);
        if (!r->encoder) QV_LOG_ERROR("video", "video_record_begin: no H.264 encoder could be opened on this device");
        ok = r->encoder != 0;
    }
    if (!ok) {
        // The heap goes last because the recording and its writer live in it. The writer has been
        // given no group, so the join has nothing to wait for. The local aac is closed, as r->aac
        // is still unset when the writer could not be opened.
        vr_audio_release(r);
        if (r->writer) {
            vr_writer_join(r->writer);
            os_delete_file(r->writer->tmp_path);
            vr_writer_free(r->writer);
        }
        video_aac_encoder_close(aac);
        vr_destroy(r);
        return nullptr;
    }
    // The size and bitrate in use are read back from the encoder, not taken from the desc; the
    // init segment and vr_gop_bytes work with these.
    GpuVideoEncoderDesc info = gpu_video_encoder_info(r->encoder);
    r->width = info.width;
    r->height = info.height;
    r->kbps = info.bitrate_kbps;
    r->encoder_name = gpu_video_encoder_backend_name(info.backend);
    const char* audio_text = !r->aac ? "none" : r->paced ? "AAC, mixer paced by game time" : "AAC, as mixed";
    QV_LOG_INFO("video", "video_record: % %x% @ % fps, % kbps, %, file %, ring % s, audio %", r->encoder_name, r->width,
                r->height, fps, r->kbps, mode ? "offline" : "realtime", r->desc.path ? r->desc.path : "none",
                (f64)r->desc.ring_seconds, audio_text);
    return r;
}

void video_record_frame(VideoRecording* r, f32 dt) {
    if (!r || r->stopped) return;
    vr_drain(r);
    if (!r->stopped && gpu_video_encoder_failed(r->encoder)) vr_stop(r, "the encoder failed");
    if (!r->stopped && r->writer && __atomic_load_n(&r->writer->failed, __ATOMIC_ACQUIRE))
        vr_stop(r, "writing the file failed");
    vr_collect(r);
    if (r->stopped) return;
    // Comes before the returns below, so sound is fed even in frames that capture no picture.
    vr_audio_feed(r, dt);
    if (r->stopped) return;
    // Written this way round so that NaN is caught together with zero and negative steps.
    if (r->mode && !(dt > 0)) return;

    u64 index = 0;
    if (r->captured_any) {
        if (r->mode) {
            index = r->last_frame + 1;
        } else {
            r->elapsed += dt > 0 ? dt : 0;
            // Realtime frames follow the clock. With last_frame 10, x = 10.2 is too early and
            // captures nothing, x = 10.9 gives frame 11, and x = 11.8 passes 11.75 and rounds to
            // 12, so frame 11 is skipped and frame 10 lasts twice as long. The quarter-frame
            // margins keep small timing jitter from dropping or doubling frames.
            f64 x = (f64)r->fps * r->elapsed;
            if (x < (f64)r->last_frame + 0.25) return;
            index = x >= (f64)r->last_frame + 1.75 ? (u64)llround(x) : r->last_frame + 1;
        }
    }
    // Compares group numbers instead of testing for a multiple, so a skipped boundary still yields
    // a keyframe: going from 59 to 61 with 60 frames a group moves from group 0 to 1, and 61
    // becomes the key.
    u32 key = !r->captured_any || index / r->gop_frames != r->last_key_group;

    // Realtime gives up the picture and leaves last_frame alone, so the clock decides the next
    // number. Offline may not lose a frame and waits, draining packets after each wait; a drain
    // can itself stop the recording, hence the tests of stopped.
    if (!gpu_video_encoder_free_surfaces(r->encoder)) {
        if (!r->mode) {
            r->dropped++;
            return;
        }
        while (!gpu_video_encoder_free_surfaces(r->encoder)) {
            if (r->stopped) return;
            if (!gpu_video_encoder_wait(r->encoder, VR_WAIT_MS)) {
                vr_stop(r, gpu_video_encoder_failed(r->encoder) ? "the encoder failed"
                                                                : "the encoder did not finish a frame in time");
                return;
            }
            vr_drain(r);
        }
        if (r->stopped) return;
    }
    GpuVideoCaptureSource src = {0, 0, 0, index, key};
    // The frame clock moves only after a successful capture. If it fails, offline tries the same
    // number again on the next call, and a keyframe that was due stays due.
    if (!gpu_video_encoder_capture(r->encoder, &src)) return;
    r->captured_any = 1;
    r->last_frame = index;
    if (key) r->last_key_group = index / r->gop_frames;
}

void video_record_end(VideoRecording* r) {
    if (!r) return;
    if (!is_main_thread()) {
        QV_LOG_ERROR("video", "video_record_end: main lane only");
        return;
    }
    vr_audio_release(r);
    if (!r->stopped) {
        // Frames captured but still in the encoder are collected here. A timeout costs those
        // frames and not the recording, which is finished with what has arrived.
        vr_drain(r);
        while (!r->stopped && gpu_video_encoder_pending(r->encoder)) {
            if (!gpu_video_encoder_wait(r->encoder, VR_WAIT_MS)) {
                QV_LOG_WARN("video", "video_record_end: % frame(s) captured this frame are not encoded",
                            gpu_video_encoder_pending(r->encoder));
                break;
            }
            vr_drain(r);
        }
    }
    vr_drain(r);
    // The order matters: the flush brings out the last sound, closing then puts the final group
    // into pending, and the pairing after that can match the two. The end at last_pts + 1 gives
    // the last frame a length of one frame.
    if (r->aac) vr_audio_flush(r);
    if (r->captured_any || r->open_gop) vr_close_gop(r, r->last_pts + 1);
    if (r->aac) vr_audio_pair(r);
    // GOPs still waiting for audio that will never come (a failed encoder) go out with what they have.
    while (r->pending.count) {
        VideoRecordGop* g = r->pending.items[0];
        vr_list_remove_front(&r->pending, 1);
        vr_publish(r, g);
    }
    // Ends the holders one after another: the writer is joined, the saves are waited for and the
    // ring gives back its references. Only then can vr_collect find the groups at 0 and free them.
    vr_writer_close(r);
    vr_saves_collect(r, true);
    for (u32 i = 0; i < r->ring.count; i++) __atomic_sub_fetch(&r->ring.items[i]->refs, 1, __ATOMIC_ACQ_REL);
    r->ring.count = 0;
    vr_collect(r);
    gpu_destroy_video_encoder(r->encoder);
    if (r->aac) {
        QV_LOG_INFO("video",
                    "video_record: audio % Hz x %, % AAC frames written (% s), encoder delay % samples cut by the "
                    "edit list",
                    r->sample_rate, r->channels, r->aac_written, (f64)r->samples_fed / r->sample_rate, r->priming);
        video_aac_encoder_close(r->aac);
        r->aac = nullptr;
    }
    QV_LOG_INFO("video", "video_record: ended % - % frames, % dropped, %, capture % ms on the gpu, encoder %",
                r->desc.path ? r->desc.path : "(ring)", r->frames, r->dropped, fmt_arg_size(r->bytes), (f64)r->gpu_ms,
                r->encoder_name);
    vr_destroy(r);
}

// A null recording counts as stopped, so a caller whose begin failed needs no test of its own.
bool video_record_stopped(const VideoRecording* r) {
    return !r || r->stopped;
}

// The figures are those of the last frame step; with a file, bytes is what the writer had reported
// by then. Null gives all zeros.
VideoRecordStats video_record_stats(const VideoRecording* r) {
    VideoRecordStats s = {};
    if (!r) return s;
    s.frames = r->frames;
    s.dropped = r->dropped;
    s.bytes = r->bytes;
    s.gpu_ms = r->gpu_ms;
    s.encoder_name = r->encoder_name;
    s.audio_dropped = r->audio_dropped;
    return s;
}

bool video_record_available(void) {
    return gpu_video_encoder_supported();
}
