// video_surface.h: the surfaces a video is drawn through: up to four per video, each a rectangle
// of the screen under or over the scene, a quad in the world, or an element the UI draws. They
// live in the video's entry; their ids (1, 2, 3 ...) stay with them when others are removed.
// Callers: the application; the video system (the open description's surface, binding players).
// Threads: main thread, like the video system.
// Errors: a fifth surface logs one ERROR in category "video" and answers 0; invalid handles or ids
// do nothing and answer 0 or none.
// Never: hands a surface a player before the video is open.
#pragma once

#include "engine/video/play/video_system.h"

u32 video_add_surface(VideoSystem* system, VideoHandle video, const VideoSurfaceDesc* desc);
void video_remove_surface(VideoSystem* system, VideoHandle video, u32 id);
VideoSurface* video_surface_find(VideoSystem* system, VideoHandle video, u32 id);
void video_surface_set(VideoSystem* system, VideoHandle video, u32 id, const VideoSurfaceDesc* desc);
void video_surface_set_rect(VideoSystem* system, VideoHandle video, u32 id, const f32 rect[4]);
void video_surface_set_tint(VideoSystem* system, VideoHandle video, u32 id, const f32 tint[4]);
void video_surface_set_transform(VideoSystem* system, VideoHandle video, u32 id, const f32 matrix[16]);
void video_surface_set_visible(VideoSystem* system, VideoHandle video, u32 id, u32 visible);
u32 video_first_surface(VideoSystem* system, VideoHandle video);
// The same on the first surface.
void video_set_rect(VideoSystem* system, VideoHandle video, const f32 rect[4]);
void video_set_visible(VideoSystem* system, VideoHandle video, u32 visible);
u32 video_set_stretch(VideoSystem* system, VideoHandle video, u32 stretch);
