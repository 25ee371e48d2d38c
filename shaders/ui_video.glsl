#version 450
// ui_video: a video picture for the UI system, drawn over the viewport and scissor it sets for
// its element.
#define QV_VIDEO_COLOUR_SLOT 0
#define QV_VIDEO_VIEWPORT_TRIANGLE 1
#include "qv_video.glsl"
