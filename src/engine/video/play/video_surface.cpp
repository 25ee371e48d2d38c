// video_surface.cpp: adding, removing, finding and changing a video's surfaces.
#include "engine/video/play/video_surface.h"

#include <string.h>

#include "os/os_log.h"

// Edits the small surface array kept inside a video's entry, finding surfaces by id and not by
// position. Handle and id are looked up again on each call, and changes go straight into the
// surface that the next draw reads. Surfaces stay packed in the order they were added, and the
// whole-video setters act on the first. Pointers into the array hold only until a surface is
// removed or the entry moves.
u32 video_add_surface(VideoSystem* system, VideoHandle video, const VideoSurfaceDesc* desc) {
    VideoEntry* e = video_get(system, video);
    if (!e || !desc) return 0;
    if (e->surface_count >= VIDEO_MAX_SURFACES) {
        QV_LOG_ERROR("video", "video: at most % surfaces per video", VIDEO_MAX_SURFACES);
        return 0;
    }
    VideoSurface* s = &e->surfaces[e->surface_count++];
    *s = {};
    s->valid = 1;
    s->desc = *desc;
    s->visible = 1;
    // Ids are not used again within a video: after 1, 2, 3 and the removal of 2, the next is 4.
    s->id = ++e->last_surface_id;
    // A surface added once the video is open draws its player at once.
    if (!e->opening && e->player.clip) s->player = &e->player;
    return s->id;
}

void video_remove_surface(VideoSystem* system, VideoHandle video, u32 id) {
    VideoEntry* e = video_get(system, video);
    if (!e || !id) return;
    for (u32 i = 0; i < e->surface_count; i++) {
        if (e->surfaces[i].id != id) continue;
        // Removing the second of three moves 3 - 1 - 1 = 1 surface down; removing the last moves
        // none. The vacated place is then cleared.
        memmove(&e->surfaces[i], &e->surfaces[i + 1], (e->surface_count - i - 1) * sizeof(VideoSurface));
        e->surfaces[--e->surface_count] = {};
        return;
    }
}

VideoSurface* video_surface_find(VideoSystem* system, VideoHandle video, u32 id) {
    VideoEntry* e = video_get(system, video);
    if (!e || !id) return nullptr;
    for (u32 i = 0; i < e->surface_count; i++) {
        if (e->surfaces[i].id == id) return &e->surfaces[i];
    }
    return nullptr;
}

// Replaces the whole description, kind included. Id, player and visibility lie outside it and
// stay.
void video_surface_set(VideoSystem* system, VideoHandle video, u32 id, const VideoSurfaceDesc* desc) {
    VideoSurface* s = video_surface_find(system, video, id);
    if (s && desc) s->desc = *desc;
}

void video_surface_set_rect(VideoSystem* system, VideoHandle video, u32 id, const f32 rect[4]) {
    VideoSurface* s = video_surface_find(system, video, id);
    if (s && rect) memcpy(s->desc.rect, rect, sizeof s->desc.rect);
}

void video_surface_set_tint(VideoSystem* system, VideoHandle video, u32 id, const f32 tint[4]) {
    VideoSurface* s = video_surface_find(system, video, id);
    if (s && tint) memcpy(s->desc.tint, tint, sizeof s->desc.tint);
}

void video_surface_set_transform(VideoSystem* system, VideoHandle video, u32 id, const f32 matrix[16]) {
    VideoSurface* s = video_surface_find(system, video, id);
    if (s && matrix) memcpy(s->desc.transform, matrix, sizeof s->desc.transform);
}

void video_surface_set_visible(VideoSystem* system, VideoHandle video, u32 id, u32 visible) {
    VideoSurface* s = video_surface_find(system, video, id);
    if (s) s->visible = visible ? 1 : 0;
}

// When the first surface is removed, the next oldest takes its role. The 0 for none is refused by
// video_surface_find, so the setters below then do nothing.
u32 video_first_surface(VideoSystem* system, VideoHandle video) {
    VideoEntry* e = video_get(system, video);
    return e && e->surface_count ? e->surfaces[0].id : 0;
}

void video_set_rect(VideoSystem* system, VideoHandle video, const f32 rect[4]) {
    video_surface_set_rect(system, video, video_first_surface(system, video), rect);
}

void video_set_visible(VideoSystem* system, VideoHandle video, u32 visible) {
    video_surface_set_visible(system, video, video_first_surface(system, video), visible);
}

u32 video_set_stretch(VideoSystem* system, VideoHandle video, u32 stretch) {
    VideoSurface* s = video_surface_find(system, video, video_first_surface(system, video));
    if (!s) return 0;
    s->desc.stretch = stretch ? 1 : 0;
    return s->id;
}
