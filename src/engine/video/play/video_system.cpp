// video_system.cpp: the video array and handles, opening and closing, the per-frame update with
// its audio sync and end-of-clip test, and the controls and queries.
#include "engine/video/play/video_system.h"

#include <math.h>
#include <string.h>

#include "engine/audio/audio.h"
#include "engine/audio/audio_qoa_voice.h"
#include "engine/audio/audio_source.h"
#include "engine/audio/audio_voice.h"
#include "engine/rendering/renderer_feature.h"
#include "engine/video/play/video_pool.h"
#include "engine/video/play/video_render.h"
#include "engine/video/play/video_surface.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Keeps the open videos packed in one array and hands out handles made of a slot and a generation,
// so entries can move while handles stay valid. A video begins in video_open, is completed by a
// later video_update once its clip is ready, and then runs until it ends, fails or is closed.
// Settings changed while it opens are kept in the entry and applied when its player is bound. Each
// entry has its own arena, which must outlive the player and clip using it. Opening, updating and
// closing do nothing off the main thread.
#define VIDEO_NO_SLOT (~0u)

// ---- The array ----

// The clip asset points at its entry's clip, the player at the clip and bound surfaces at the
// player: each time an entry is stored at a new place these follow it.
static void video_relink(VideoEntry* e) {
    e->clip_asset.clip = &e->clip;
    // Rewritten only when already set: null means the player has not been bound yet, and that must
    // survive a move.
    if (e->player.clip) e->player.clip = &e->clip;
    for (u32 i = 0; i < e->surface_count; i++) {
        if (e->surfaces[i].player) e->surfaces[i].player = &e->player;
    }
}

static bool video_array_alloc(VideoSystem* s, u32 capacity) {
    VideoArray* a = &s->videos;
    // One allocation carries three arrays in a row: the entries, the map from dense position to
    // slot, and the slots. The product is taken in 64 bits so that a large capacity does not wrap.
    u64 bytes = (u64)capacity * (sizeof(VideoEntry) + sizeof(u32) + sizeof(VideoSlot));
    u8* block = (u8*)s->allocator.alloc(s->allocator.user, bytes, 16, 1);
    if (!block) return false;
    VideoEntry* entries = (VideoEntry*)block;
    u32* dense_to_slot = (u32*)(block + (u64)capacity * sizeof(VideoEntry));
    VideoSlot* slots = (VideoSlot*)(dense_to_slot + capacity);
    if (a->capacity) {
        memcpy(entries, a->entries, a->count * sizeof(VideoEntry));
        memcpy(dense_to_slot, a->dense_to_slot, a->count * sizeof(u32));
        // Slots are copied up to high_water and not count, because freed slots still hold their
        // generations and the links of the free list.
        memcpy(slots, a->slots, a->high_water * sizeof(VideoSlot));
        for (u32 i = 0; i < a->count; i++) video_relink(&entries[i]);
    }
    a->entries = entries;
    a->dense_to_slot = dense_to_slot;
    a->slots = slots;
    a->capacity = capacity;
    return true;
}

static VideoHandle video_array_insert(VideoSystem* s, const VideoEntry* entry) {
    VideoArray* a = &s->videos;
    // Growth moves the entries, so a VideoEntry pointer must not be kept across an insert.
    if (a->count == a->capacity && !video_array_alloc(s, a->capacity ? a->capacity * 2 : VIDEO_DEFAULT_MAX_VIDEOS))
        return 0;
    u32 slot;
    if (a->free_head != VIDEO_NO_SLOT) {
        slot = a->free_head;
        // While a slot is free, its index holds the next free slot instead of a dense position.
        a->free_head = a->slots[slot].index;
    } else {
        slot = a->high_water++;
        a->slots[slot].generation = 1;
    }
    u32 dense = a->count++;
    a->entries[dense] = *entry;
    // The entry was put together in a local of video_open, so its inner pointers still lead there
    // until they are relinked.
    video_relink(&a->entries[dense]);
    a->dense_to_slot[dense] = slot;
    a->slots[slot].index = dense;
    // The generation fills the high half and starts at 1, so even slot 0 gives a nonzero handle: 1
    // << 32 | 0 is 0x100000000. That leaves 0 free to mean none.
    return (u64)a->slots[slot].generation << 32 | slot;
}

VideoEntry* video_get(VideoSystem* s, VideoHandle video) {
    if (!s || !video) return nullptr;
    u32 slot = (u32)video, generation = (u32)(video >> 32);
    const VideoArray* a = &s->videos;
    // A handle kept after its video was closed fails here, as closing raises the slot's
    // generation.
    if (slot >= a->high_water || a->slots[slot].generation != generation) return nullptr;
    u32 dense = a->slots[slot].index;
    // Slot and entry must name each other. This keeps the index of a free slot, which is a list
    // link, from being taken for an entry.
    if (dense >= a->count || a->dense_to_slot[dense] != slot) return nullptr;
    return &a->entries[dense];
}

VideoClip* video_entry_clip(VideoEntry* e) {
    return e ? &e->clip : nullptr;
}

bool video_path_is_file(const char* path) {
    u64 n = path ? strlen(path) : 0;
    // Only these two spellings count: a name ending in .Mp4 is treated as an asset path.
    return n >= 4 && (strcmp(path + n - 4, ".mp4") == 0 || strcmp(path + n - 4, ".MP4") == 0);
}

// ---- Create and destroy ----

VideoSystem* video_create(const VideoSystemDesc* desc) {
    VideoSystemDesc d = desc ? *desc : VideoSystemDesc{};
    // The system's record and its video array live in this arena, so destroying it in
    // video_destroy frees both.
    Arena* arena = ARENA_CREATE(VIDEO_SYSTEM_ARENA_BYTES, QV_MB(4));
    Allocator allocator;
    arena_allocator(&allocator, arena);
    VideoSystem* s = (VideoSystem*)allocator.alloc(allocator.user, sizeof(VideoSystem), 16, 1);
    s->allocator = allocator;
    s->arena = arena;
    s->asset_system = d.asset_system;
    s->audio = d.audio;
    s->renderer = d.renderer;
    s->stream_ring_bytes = d.stream_ring_bytes;
    s->output_target = d.output_target;
    // The list of free slots starts empty. Slot 0 is a real slot, so a zeroed head would be read
    // as a free one.
    s->videos.free_head = VIDEO_NO_SLOT;
    video_array_alloc(s, d.max_videos ? d.max_videos : VIDEO_DEFAULT_MAX_VIDEOS);
    video_pool_get();
    video_pool_set_budget(d.decoder_budget ? d.decoder_budget : VIDEO_POOL_DEFAULT_BUDGET);
    if (s->renderer || s->output_target) {
        video_render_init(&s->pipelines, s->renderer, s->output_target);
        // Says that building was attempted, not that it succeeded; the built flag of each pipeline
        // tells that.
        s->pipelines_built = 1;
    }
    // Comes after video_render_init because attaching records the overlay layout the pipelines
    // were just built for.
    if (s->renderer) s->feature = video_feature_attach(s);
    return s;
}

// The order matters: the player lets go of the clip and the voice first, the voice stops before
// its source is released, and the arena goes last because the clip and player were given its
// allocator. The entry stays in the array as not alive; taking it out is video_close's work.
static void video_release_entry(VideoSystem* s, VideoEntry* e) {
    video_player_unbind(&e->player);
    if (e->has_audio && s->audio) {
        audio_voice_stop(s->audio, e->voice, 0.0f);
        audio_source_release(s->audio, e->audio_source);
    }
    e->has_audio = 0;
    if (e->is_file) {
        video_clip_close(&e->clip);
    } else {
        video_clip_asset_close(&e->clip_asset);
    }
    arena_destroy(e->arena);
    e->arena = nullptr;
    s->arenas_released++;
    e->alive = 0;
}

void video_destroy(VideoSystem* s) {
    if (!s) return;
    for (u32 i = 0; i < s->videos.count; i++) {
        if (s->videos.entries[i].alive) video_release_entry(s, &s->videos.entries[i]);
    }
    // The feature holds the system as its user pointer, so it is removed before the pipelines and
    // the system go.
    if (s->feature) renderer_remove_feature(s->renderer, s->feature);
    video_render_destroy(&s->pipelines);
    video_render_destroy(&s->pending_pipelines);
    if (s->arenas_created != s->arenas_released) {
        QV_LOG_ERROR("video",
                     "video_destroy: % per-video arenas were never released -- every one is leaked memory that "
                     "video_close should have reclaimed",
                     s->arenas_created - s->arenas_released);
    }
    arena_destroy(s->arena);  // the record itself goes with it
}

// ---- Open and close ----

VideoHandle video_open(VideoSystem* s, const VideoOpenDesc* desc) {
    if (!is_main_thread()) return 0;
    if (!s || !desc || !desc->path) {
        QV_LOG_ERROR("video", "video_open: needs a system and a path");
        return 0;
    }
    VideoEntry e = {};
    e.alive = 1;
    e.is_file = video_path_is_file(desc->path);
    e.arena = ARENA_CREATE(VIDEO_ENTRY_ARENA_BYTES, QV_MB(1));
    s->arenas_created++;
    e.allocator = arena_push_type(e.arena, Allocator);
    arena_allocator(e.allocator, e.arena);
    u64 len = strlen(desc->path);
    // The path is copied with its terminator, so the caller's string need not outlive the call.
    e.path = (char*)arena_push(e.arena, len + 1, 1, 0);
    memcpy(e.path, desc->path, len + 1);
    // Zero, negative and non-finite values become 1, so a zeroed description plays at normal speed
    // and volume. A video therefore cannot be opened muted; video_set_volume does accept 0.
    e.rate = desc->rate > 0 && isfinite(desc->rate) ? desc->rate : 1.0f;
    e.volume = desc->volume > 0 && isfinite(desc->volume) ? desc->volume : 1.0f;
    // Negative means no seek is waiting, since 0 is a valid place to seek to.
    e.pending_seek = -1.0f;
    e.loop = desc->loop ? 1 : 0;
    e.play = desc->play ? 1 : 0;
    e.opening = 1;
    e.state = VIDEO_STATE_OPENING;
    // The description's surface exists at once with id 1 but has no player, so it draws nothing
    // until video_finish_opening binds one. The next surface added gets id 2.
    e.surfaces[0] = {1, nullptr, desc->surface, 1, 1};
    e.surface_count = 1;
    e.last_surface_id = 1;
    bool ok = false;
    if (e.is_file) {
        VideoSourceDesc source_desc = {e.path, 0, s->stream_ring_bytes, e.allocator};
        VideoSource source;
        video_source_open_begin(&source, &source_desc);
        if (source.failed) {
            QV_LOG_ERROR("video", "video_open: could not open %", desc->path);
        } else {
            ok = video_clip_open_begin(&e.clip, source, e.allocator) == 1;
        }
    } else if (!s->asset_system) {
        QV_LOG_ERROR("video", "video_open: % is an asset path but the video system was created without an asset system",
                     desc->path);
    } else {
        ok = video_clip_asset_open_begin(&e.clip_asset, &e.clip, s->asset_system, e.path, s->stream_ring_bytes,
                                         e.allocator) == 1;
    }
    VideoHandle handle = ok ? video_array_insert(s, &e) : 0;
    if (!handle) {
        if (ok) video_clip_close(&e.clip);
        // A failed open gives its arena back and counts it, which keeps the totals that
        // video_destroy compares in step.
        arena_destroy(e.arena);
        s->arenas_released++;
    }
    return handle;
}

void video_close(VideoSystem* s, VideoHandle video) {
    if (!is_main_thread()) return;
    VideoEntry* e = video_get(s, video);
    if (!e) return;
    video_release_entry(s, e);
    VideoArray* a = &s->videos;
    u32 slot = (u32)video;
    u32 dense = a->slots[slot].index;
    u32 last = a->count - 1;
    // The last entry fills the gap. Closing position 0 of three moves entry 2 there, relinks its
    // inner pointers and sets its slot's index to 0, so its handle still resolves.
    if (dense != last) {
        a->entries[dense] = a->entries[last];
        video_relink(&a->entries[dense]);
        a->dense_to_slot[dense] = a->dense_to_slot[last];
        a->slots[a->dense_to_slot[dense]].index = dense;
    }
    a->entries[last] = {};
    a->count--;
    // The new generation makes handles to the closed video stale. On wrapping past the largest
    // value it skips 0, which keeps later handles nonzero.
    a->slots[slot].generation = a->slots[slot].generation + 1 ? a->slots[slot].generation + 1 : 1;
    a->slots[slot].index = a->free_head;
    a->free_head = slot;
}

// ---- Update ----

static void video_pause_player(VideoEntry* e, u32 paused) {
    video_player_set_paused(&e->player, paused);
}

// The clip's sound, for asset videos: a streamed QOA voice attached to the player as its clock.
static void video_attach_sound(VideoSystem* s, VideoEntry* e) {
    // Videos opened from a file path get no sound here; the others need both an audio system and a
    // sound in the asset.
    if (e->is_file || !s->audio || !e->clip_asset.audio_path) return;
    AudioQoaFileDesc file = {e->clip_asset.audio_path, e->clip_asset.audio_bytes};
    u64 source = audio_source_create_qoa_file(s->audio, &file);
    if (!source) return;
    AudioVoiceParams params = {};
    params.volume = e->volume;
    params.loop = 1;
    // The pictures follow this voice: a full pool must take another, or they would stand still.
    params.is_protected = 1;
    u64 voice = audio_voice_play(s->audio, source, &params);
    if (!voice) {
        // Without a voice the source has no further use, and the video goes on without sound.
        audio_source_release(s->audio, source);
        return;
    }
    video_player_attach_audio(&e->player, s->audio, voice, audio_source_sample_rate(s->audio, source));
    e->audio_source = source;
    e->voice = voice;
    // Set only once source and voice both exist, so video_release_entry can give back the pair
    // without testing each.
    e->has_audio = 1;
}

static f32 video_seconds(const VideoEntry* e, i64 ticks) {
    // The division runs in f64 so that large tick counts lose little before the result is
    // narrowed. A timescale of 0 gives 0 seconds.
    return e->clip.timescale ? (f32)((f64)ticks / e->clip.timescale) : 0.0f;
}

// A seek's time (seconds, not negative) in clip ticks within the clip: a time far past the end
// (1e30 s) passes what an i64 holds, and converted as it is it came back negative, at the start.
static i64 video_seek_ticks(const VideoEntry* e, f32 seconds) {
    f64 v = (f64)e->clip.timescale * seconds;
    // The limit lies below the largest i64, about 9.22e18, so the conversion is always in range.
    // At a timescale of 90000, 2.5 s gives 225000 ticks.
    i64 ticks = v < 9.0e18 ? (i64)v : INT64_MAX;
    i64 duration = video_clip_duration(&e->clip);
    // Stops one tick short of the end, because a clock at the duration counts as ended in
    // video_run. With a duration of 900000, a seek to 1800000 becomes 899999. Without a known
    // duration there is no upper limit.
    if (duration >= 1 && ticks > duration - 1) ticks = duration - 1;
    return ticks;
}

static void video_finish_opening(VideoSystem* s, VideoEntry* e) {
    i32 status = e->is_file ? video_clip_open(&e->clip) : video_clip_asset_open(&e->clip_asset);
    // A pending clip leaves the entry as it is, and the next update asks again.
    if (status == VIDEO_CLIP_PENDING) return;
    // Cleared on failure too; from then on the failed state is what keeps updates and controls
    // away from the player.
    e->opening = 0;
    if (status != VIDEO_CLIP_READY || !video_player_bind(&e->player, &e->clip, e->allocator)) {
        e->state = VIDEO_STATE_FAILED;
        return;
    }
    video_attach_sound(s, e);
    if (s->renderer) {
        for (u32 i = 0; i < e->surface_count; i++) e->surfaces[i].player = &e->player;
        // The renderer feature skips videos without this flag, so their surfaces are drawn only
        // after their players are set.
        e->surfaces_bound = 1;
    }
    video_player_set_loop(&e->player, e->loop);
    video_player_set_rate(&e->player, e->rate);
    if (e->pending_seek >= 0) {
        i64 ticks = video_seek_ticks(e, e->pending_seek);
        video_player_seek(&e->player, ticks, 1);
        // The entry's own time moves along with the seek; otherwise the next video_run would ask
        // the player for the old position.
        e->time = video_seconds(e, ticks);
        e->pending_seek = -1.0f;
    }
    // Uses the entry's play flag and not the open description, so a play or pause called during
    // opening takes effect.
    video_pause_player(e, !e->play);
    e->state = e->play ? VIDEO_STATE_PLAYING : VIDEO_STATE_PAUSED;
}

static void video_run(VideoEntry* e, f32 dt) {
    // Only plain frame time is added; the rate is not applied here but was handed to the player.
    if (e->state == VIDEO_STATE_PLAYING) e->time += dt;
    i64 t = (i64)((f64)e->clip.timescale * e->time);
    video_player_update_synced(&e->player, t);
    if (e->player.state == VIDEO_PLAYER_FAILED) {
        e->state = VIDEO_STATE_FAILED;
        return;
    }
    i64 duration = video_clip_duration(&e->clip);
    // Either sign is enough. When the duration is not known, only the player's own state can
    // report the end.
    bool at_end = (duration > 0 && video_player_clock(&e->player) >= duration) || e->player.state == VIDEO_PLAYER_ENDED;
    if (e->state == VIDEO_STATE_PLAYING && !e->loop && at_end) {
        video_pause_player(e, 1);
        e->state = VIDEO_STATE_ENDED;
        // Time is set to the exact duration, dropping what the last frame added beyond it.
        e->time = video_seconds(e, duration);
    }
}

void video_update(VideoSystem* s, f32 dt) {
    if (!is_main_thread() || !s) return;
    // A NaN would stay in each playing video's time, since later sums with it are NaN as well.
    if (!isfinite(dt)) {
        QV_LOG_ERROR("video", "video_update: frame time % is not a finite number", dt);
        return;
    }
    // Audio goes first because videos with a sound follow their voice as the clock.
    if (s->audio) audio_system_update(s->audio, dt);
    for (u32 i = 0; i < s->videos.count; i++) {
        VideoEntry* e = &s->videos.entries[i];
        if (!e->alive || e->state == VIDEO_STATE_FAILED) continue;
        if (e->opening) {
            // A video that finishes opening here is not run until the next update, so this frame's
            // time is not added to it.
            video_finish_opening(s, e);
        } else {
            video_run(e, dt);
        }
    }
}

// ---- Controls ----

static VideoEntry* video_open_entry(VideoSystem* s, VideoHandle video) {
    // Gate for controls that act on the player: null while the video opens and after it has
    // failed.
    VideoEntry* e = video_get(s, video);
    return e && !e->opening && e->state != VIDEO_STATE_FAILED ? e : nullptr;
}

static bool video_finite(const char* operation, const char* what, f32 value) {
    if (isfinite(value)) return true;
    QV_LOG_ERROR("video", "%: % % is not a finite number", operation, what, value);
    return false;
}

void video_play(VideoSystem* s, VideoHandle video) {
    VideoEntry* e = video_get(s, video);
    if (!e) return;
    // Noted before the test below, so a video that is still opening starts playing when it is
    // ready.
    e->play = 1;
    if (!(e = video_open_entry(s, video))) return;
    // A video that has ended starts over from 0; a paused one continues where it was.
    if (e->state == VIDEO_STATE_ENDED) {
        video_player_seek(&e->player, 0, 1);
        e->time = 0;
    }
    video_pause_player(e, 0);
    e->state = VIDEO_STATE_PLAYING;
}

void video_pause(VideoSystem* s, VideoHandle video) {
    VideoEntry* e = video_get(s, video);
    if (!e) return;
    e->play = 0;
    if (!(e = video_open_entry(s, video))) return;
    video_pause_player(e, 1);
    e->state = VIDEO_STATE_PAUSED;
}

void video_seek(VideoSystem* s, VideoHandle video, f32 seconds) {
    VideoEntry* e = video_get(s, video);
    if (!e || !video_finite("video_seek", "time", seconds)) return;
    // Negative times become 0, which also keeps pending_seek from being mistaken for its -1
    // marker.
    if (seconds < 0) seconds = 0;
    if (e->opening) {
        e->pending_seek = seconds;
        return;
    }
    if (e->state == VIDEO_STATE_FAILED) return;
    i64 ticks = video_seek_ticks(e, seconds);
    video_player_seek(&e->player, ticks, 1);
    e->time = video_seconds(e, ticks);
    // Reaching the end leaves the play flag set, so a seek from there resumes playing, unless a
    // pause has cleared the flag.
    if (e->state == VIDEO_STATE_ENDED && e->play) {
        video_pause_player(e, 0);
        e->state = VIDEO_STATE_PLAYING;
    }
}

void video_set_loop(VideoSystem* s, VideoHandle video, u32 loop) {
    VideoEntry* e = video_get(s, video);
    if (!e) return;
    e->loop = loop ? 1 : 0;
    if (!e->opening) video_player_set_loop(&e->player, e->loop);
}

void video_set_volume(VideoSystem* s, VideoHandle video, f32 volume) {
    VideoEntry* e = video_get(s, video);
    if (!e || !video_finite("video_set_volume", "volume", volume)) return;
    // Kept even when there is no voice yet, because video_attach_sound starts the voice with it.
    e->volume = volume;
    if (e->has_audio && s->audio) audio_voice_set_volume(s->audio, e->voice, volume);
}

void video_set_rate(VideoSystem* s, VideoHandle video, f32 rate) {
    VideoEntry* e = video_get(s, video);
    if (!e || !video_finite("video_set_rate", "rate", rate)) return;
    if (rate < 0) {
        QV_LOG_ERROR("video",
                     "video_set_rate: negative rate % is not supported (reverse playback needs a decode order the "
                     "player does not build)",
                     rate);
        return;
    }
    // A rate of 0 is accepted here, unlike in video_open, where it means 1. During opening it is
    // only stored.
    e->rate = rate;
    if (!e->opening) video_player_set_rate(&e->player, rate);
}

// ---- Queries ----

u32 video_state(VideoSystem* s, VideoHandle video) {
    VideoEntry* e = video_get(s, video);
    // A closed or invalid handle also reports failed, so the state alone does not tell the two
    // apart.
    return e ? e->state : (u32)VIDEO_STATE_FAILED;
}

bool video_is_playing(VideoSystem* s, VideoHandle video) {
    VideoEntry* e = video_get(s, video);
    return e && e->state == VIDEO_STATE_PLAYING;
}

f32 video_time(VideoSystem* s, VideoHandle video) {
    VideoEntry* e = video_get(s, video);
    if (!e || e->opening) return 0;
    // Read from the player's clock and not from the entry's time, and held to the duration so that
    // a clock running past the end does not show.
    i64 clock = video_player_clock(&e->player), duration = video_clip_duration(&e->clip);
    return video_seconds(e, duration > 0 && clock > duration ? duration : clock);
}

f32 video_duration(VideoSystem* s, VideoHandle video) {
    VideoEntry* e = video_get(s, video);
    return e && !e->opening ? video_seconds(e, video_clip_duration(&e->clip)) : 0.0f;
}

void video_size(VideoSystem* s, VideoHandle video, u32* width, u32* height) {
    VideoEntry* e = video_get(s, video);
    bool open = e && !e->opening;
    // Either pointer may be null. Both sizes are 0 until the video has opened.
    if (width) *width = open ? e->clip.display_width : 0;
    if (height) *height = open ? e->clip.display_height : 0;
}

u32 video_loop(VideoSystem* s, VideoHandle video) {
    VideoEntry* e = video_get(s, video);
    return e ? e->loop : 0;
}

f32 video_rate(VideoSystem* s, VideoHandle video) {
    VideoEntry* e = video_get(s, video);
    return e ? e->rate : 0.0f;
}

void video_picture(VideoPicture* out, VideoSystem* s, VideoHandle video) {
    VideoEntry* e = video_get(s, video);
    if (e && !e->opening) {
        video_player_picture(out, &e->player);
    } else {
        *out = {};
    }
}

void video_busy(VideoBusy* out, VideoSystem* s) {
    *out = {};
    for (u32 i = 0; s && i < s->videos.count; i++) {
        VideoEntry* e = &s->videos.entries[i];
        // Videos that are still opening are counted too, as their clips may already be reading.
        if (video_source_reading(&e->clip.source)) out->reading = 1;
        out->decoding += video_player_decoding(&e->player);
        if (e->player.async_slots) out->async = 1;
    }
}

u64 video_memory_used(VideoSystem* s) {
    if (!s) return 0;
    // Adds the system's own use to that of each entry's allocator; an allocator without a used
    // function counts as 0.
    u64 used = s->allocator.used ? s->allocator.used(s->allocator.user) : 0;
    for (u32 i = 0; i < s->videos.count; i++) {
        const Allocator* a = s->videos.entries[i].allocator;
        if (a && a->used) used += a->used(a->user);
    }
    return used;
}
