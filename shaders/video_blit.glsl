#version 450
// video_blit: a video picture over the viewport, for screen surfaces.
#define QV_VIDEO_COLOUR_SLOT 0
#define QV_VIDEO_VIEWPORT_TRIANGLE 1
#include "qv_video.glsl"
