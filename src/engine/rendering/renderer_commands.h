// renderer_commands.h: the renderer's console tuning switchboard "rperf" (key=value: features,
// quality, upscaling, render scale, statistics) and the camera cut that drops temporal history.
// Callers: the console commands renderer_init registers; the application (renderer_camera_cut).
// Threads: the main thread, between frames.
// Errors: an unknown key or a value past the last level or upscaler is a WARN line; rperf never
// fails the command. A camera cut inside draw_frame is an assertion.
// Never: prints anything for an argument without '=' or without a number.
#pragma once

struct RendererState;

// Runs one "rperf" argument (the text after the command's name).
void renderer_rperf(RendererState* renderer, const char* argument);
// Tells every live feature, in slot order, that its history is invalid (event 0).
void renderer_camera_cut(RendererState* renderer);
