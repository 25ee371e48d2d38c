// video_record_save.cpp: the replay ring (trimmed as GOPs are published) and saves of its last
// seconds, each written on a thread of its own from shared or privately copied GOPs.
#include <string.h>

#include "engine/video/record/internal/video_record_internal.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Keeps a bounded window of recent GOPs and turns its tail into files without stopping the
// recording. video_record_save picks GOPs newest to oldest, counts itself into the ring's GOPs,
// copies the pending and open ones, and starts a thread that writes a temporary file.
// vr_saves_collect later joins the thread, renames the file over the wanted path and gives the
// GOPs back. The lists belong to the main lane and have no lock here; the thread works on its own
// save record and publishes its end through `done`.
void vr_ring_trim(VideoRecording* r) {
    u64 w = (u64)((f32)r->fps * r->desc.ring_seconds + 0.5f);
    // The oldest GOP goes only when the second one alone still covers the window. With w = 60 and
    // last_pts = 99, a second GOP starting at frame 40 gives 100 - 40 = 60, so the first can go;
    // starting at 41 it must stay.
    while (r->ring.count >= 2 && r->last_pts + 1 - r->ring.items[1]->first_frame >= w) {
        VideoRecordGop* oldest = r->ring.items[0];
        vr_list_remove_front(&r->ring, 1);
        // Only the ring's own reference is dropped: a running save that counted itself in still
        // holds the GOP.
        __atomic_sub_fetch(&oldest->refs, 1, __ATOMIC_ACQ_REL);
    }
}

static void vr_save_thread(void* arg) {
    VideoRecordSave* s = (VideoRecordSave*)arg;
    OsAppendFile* file = vr_tmp_create(s->tmp_path, (u32)strlen(s->path));
    // The name tried last is not this save's file: there is nothing of it to delete.
    if (!file) s->tmp_path[0] = 0;
    bool ok = file != nullptr;
    u64 written = 0;
    if (ok) ok = os_append_write(file, s->init, s->init_size) != 0;
    // Fragments are numbered from 1 and placed relative to the first GOP's first frame; the first
    // failed write ends the loop.
    for (u32 i = 0; ok && i < s->gop_count; i++)
        ok = vr_write_fragment(file, s->arena, s->gops[i], i + 1, s->gops[0]->first_frame, s->frame_ticks,
                               s->audio_base, &written);
    if (file) os_append_close(file);
    s->ok = ok ? 1 : 0;
    // The release store comes last, so a collector that sees `done` also sees `ok` and a closed
    // file.
    __atomic_store_n(&s->done, 1u, __ATOMIC_RELEASE);
}

// Also undoes a half-built save: the record was allocated zeroed, so gop_count covers just the
// GOPs taken so far and parts not yet made are null.
static void vr_save_release(VideoRecording* r, VideoRecordSave* s) {
    Allocator* a = &r->allocator;
    for (u32 i = 0; i < s->gop_count; i++) {
        VideoRecordGop* g = s->gops[i];
        // Negative refs mark a private copy, which this save alone owns and frees; a shared GOP
        // just loses the reference the save added.
        if (__atomic_load_n(&g->refs, __ATOMIC_ACQUIRE) < 0)
            vr_gop_free(r, g);
        else
            __atomic_sub_fetch(&g->refs, 1, __ATOMIC_ACQ_REL);
    }
    if (s->arena) arena_destroy(s->arena);
    void* parts[] = {s->gops, s->init, s->path, s->tmp_path};
    for (void* p : parts)
        if (p) a->free(a->user, p);
    a->free(a->user, s);
}

static void vr_save_finish(VideoRecording* r, VideoRecordSave* s) {
    // The join comes before anything is renamed or freed, since the thread uses the record until
    // it returns.
    os_thread_join(s->thread, 0);
    if (s->ok && os_rename_file(s->tmp_path, s->path)) {
        QV_LOG_INFO("video", "video_record_save: wrote % (% GOPs)", s->path, s->gop_count);
    } else {
        // A save that did not complete leaves the path as it was.
        os_delete_file(s->tmp_path);
        QV_LOG_ERROR("video", "video_record_save: writing % failed", s->path);
    }
    vr_save_release(r, s);
}

// With `all` set, unfinished saves are collected too, and the join in vr_save_finish then blocks
// until each is written.
void vr_saves_collect(VideoRecording* r, bool all) {
    VideoRecordSave** link = &r->saves;
    while (*link) {
        VideoRecordSave* s = *link;
        if (all || __atomic_load_n(&s->done, __ATOMIC_ACQUIRE)) {
            *link = s->next;
            vr_save_finish(r, s);
        } else {
            link = &s->next;
        }
    }
}

// A private copy of g's frames below audio_end (A), with its AAC frames counted from the buffer
// as the pairing would. Null when not even its first frame is below A (or the heap is out).
static VideoRecordGop* vr_save_copy(VideoRecording* r, const VideoRecordGop* g, u64 end, u64 audio_end, bool last,
                                    u32* aac_from) {
    u32 keep = 0;
    while (keep < g->count && (!r->aac || g->frame_index[keep] < audio_end)) keep++;
    if (!keep) return nullptr;
    u32 bytes = 0;
    // The kept frames are a prefix of the GOP, so the sum of their sizes is also the length of
    // video data to copy.
    for (u32 i = 0; i < keep; i++) bytes += g->frame_samples[i].size;
    VideoRecordGop* c = vr_gop_new(r, bytes, keep);
    if (!c) return nullptr;
    c->refs = -1;
    c->first_frame = g->first_frame;
    memcpy(c->video, g->video, bytes);
    memcpy(c->frame_samples, g->frame_samples, keep * sizeof(Mp4Sample));
    memcpy(c->frame_index, g->frame_index, keep * sizeof(u64));
    c->count = keep;
    c->used = bytes;
    // When frames were cut off, the last kept one ends where the first dropped one begins.
    vr_gop_set_durations(c, keep < g->count ? g->frame_index[keep] : end);
    if (r->aac) {
        // Units that end before this GOP are skipped, then those ending within it are taken. The
        // last GOP also takes units that merely start before its end, as no later GOP would carry
        // them.
        u32 from = *aac_from;
        while (from < r->aac_sizes.count && vr_aac_ends_by(r, r->aac_base + from, c->first_frame)) from++;
        u32 n = vr_aac_count_ending_by(r, from, (u64)c->end_frame);
        if (last)
            while (from + n < r->aac_sizes.count && vr_aac_starts_before(r, r->aac_base + from + n, (u64)c->end_frame))
                n++;
        if (!vr_aac_attach(r, c, from, n)) {
            vr_gop_free(r, c);
            return nullptr;
        }
        *aac_from = from + n;
    }
    return c;
}

bool video_record_save(VideoRecording* r, const char* path, f32 seconds) {
    if (!is_main_thread()) {
        QV_LOG_ERROR("video", "video_record_save: main lane only");
        return false;
    }
    // Written as !(seconds > 0) so that NaN is refused as well.
    if (!r || !path || !path[0] || !(seconds > 0)) {
        QV_LOG_ERROR("video", "video_record_save: needs a recorder, a path and seconds > 0");
        return false;
    }
    if (!video_record_seconds_ok(seconds)) {
        QV_LOG_ERROR("video", "video_record_save: seconds must be a number in (0, %], got %",
                     (f64)VIDEO_RECORD_MAX_SECONDS, (f64)seconds);
        return false;
    }
    if (!(r->desc.ring_seconds > 0)) {
        QV_LOG_ERROR("video", "video_record_save: this recording keeps no ring (ring_seconds was 0)");
        return false;
    }
    VideoRecordGop* open = r->open_gop && r->open_gop->count ? r->open_gop : nullptr;
    if (!r->have_parameter_sets || (!r->ring.count && !r->pending.count && !open)) {
        QV_LOG_ERROR("video", "video_record_save: nothing has been encoded yet");
        return false;
    }
    u64 n_frames = (u64)((f32)r->fps * seconds + 0.5f);
    u64 e = r->last_pts + 1;
    // Newest backwards until a GOP starts N frames before E.
    u32 ring_from = r->ring.count, pending_from = r->pending.count;
    // With 30-frame GOPs at 0, 30, 60 and 90, e = 100 and n_frames = 60, the search passes 90 (10)
    // and 60 (40) and stops at 30 (70). A save may so run longer than asked, or shorter when the
    // GOPs run out.
    bool far = open && e - open->first_frame >= n_frames;
    while (!far && pending_from > 0) {
        pending_from--;
        far = e - r->pending.items[pending_from]->first_frame >= n_frames;
    }
    while (!far && ring_from > 0) {
        ring_from--;
        far = e - r->ring.items[ring_from]->first_frame >= n_frames;
    }

    u64 audio_end = 0;
    if (r->aac) {
        vr_audio_take(r);
        // Picture frames fully covered by encoded audio: 100 units with a priming of 1600 give
        // 100800 samples, which at 48000 Hz and 30 fps is 63 frames.
        i64 samples = (i64)r->aac_made * VIDEO_AAC_FRAME - (i64)r->priming;
        audio_end = samples > 0 ? (u64)samples * r->fps / r->sample_rate : 0;
    }
    Allocator* a = &r->allocator;
    u32 most = (r->ring.count - ring_from) + (r->pending.count - pending_from) + 1;
    VideoRecordSave* s = (VideoRecordSave*)a->alloc(a->user, sizeof(VideoRecordSave), 16, 1);
    if (!s) return false;
    s->gops = (VideoRecordGop**)a->alloc(a->user, most * sizeof(VideoRecordGop*), 16, 0);
    bool ok = s->gops != nullptr;
    for (u32 i = ring_from; ok && i < r->ring.count; i++) {
        __atomic_add_fetch(&r->ring.items[i]->refs, 1, __ATOMIC_ACQ_REL);
        s->gops[s->gop_count++] = r->ring.items[i];
    }
    u32 aac_from = 0;
    // Index pending.count stands for the open GOP, which follows the pending ones in time.
    for (u32 i = pending_from; ok && i <= r->pending.count; i++) {
        const VideoRecordGop* g = i < r->pending.count ? r->pending.items[i] : open;
        if (!g) break;
        const VideoRecordGop* next = i + 1 < r->pending.count ? r->pending.items[i + 1]
                                     : i < r->pending.count   ? open
                                                              : nullptr;
        bool last = !next || (r->aac && next->first_frame >= audio_end);
        u64 end = g == open ? r->last_pts + 1 : (u64)g->end_frame;
        VideoRecordGop* c = vr_save_copy(r, g, end, audio_end, last, &aac_from);
        if (!c) break;
        s->gops[s->gop_count++] = c;
        if (last) break;
    }
    if (ok && !s->gop_count) {
        vr_save_release(r, s);
        QV_LOG_ERROR("video", "video_record_save: nothing has been encoded with its audio yet");
        return false;
    }
    s->path = vr_strdup(r, path, nullptr);
    s->tmp_path = vr_tmp_path(r, path);
    const VideoRecordGop* first = ok ? s->gops[0] : nullptr;
    if (ok && first->aac_count) {
        // How far into its first AAC unit the sound of the first picture begins. Frame 60 at 30
        // fps and 48000 Hz is sample 96000, plus 1600 priming is 97600; unit 95 starts at 97280,
        // leaving 320.
        i64 p = (i64)(first->first_frame * r->sample_rate / r->fps) + (i64)r->priming -
                (i64)(first->aac_first * VIDEO_AAC_FRAME);
        s->init = vr_build_init(r, 1, p > 0 ? (u32)p : 0, &s->init_size);
        s->audio_base = first->aac_first * VIDEO_AAC_FRAME;
    } else if (ok) {
        s->init = vr_build_init(r, r->aac ? 1 : 0, r->priming, &s->init_size);
    }
    s->frame_ticks = 1000;
    s->arena = ok ? ARENA_CREATE(QV_MB(16), QV_KB(64)) : nullptr;
    ok = ok && s->path && s->tmp_path && s->init;
    // Started last, once the record is complete, because the thread reads it at once.
    if (ok) s->thread = os_thread_create(vr_save_thread, s);
    if (!ok || !s->thread) {
        vr_save_release(r, s);
        QV_LOG_ERROR("video", "video_record_save: the save could not be set up");
        return false;
    }
    os_thread_set_name(s->thread, "video-record-save");
    s->next = r->saves;
    r->saves = s;
    // True means the save has started; whether the file was written shows only when it is
    // collected.
    return true;
}
