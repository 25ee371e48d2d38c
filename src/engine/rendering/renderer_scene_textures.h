// renderer_scene_textures.h: the textures a frame's shaders reach through the scene constants:
// the scene depth (the opaque depth copy while one is kept, else the main pipeline's published
// depth, else the renderer's depth-only fallback target "renderer: default depth (shadow off)"),
// the scene colour copy (a pooled, usually smaller R11G11B10F image of the lit opaque scene that
// transparent surfaces sample for what lies behind them, with the pipeline drawing it), the
// opaque depth copy "renderer: opaque depth copy" (the depth before transparent surfaces write
// theirs), and the scene constants' texture words (scene colour copy, scene depth, the TILE flag)
// written each frame.
// Callers: renderer_init and renderer_shutdown (the fallback target, the copy pipeline and the
// depth copy), frame preparation (the words, the depth copy decision), the draw stage (the
// fallback's one clear), the forward3d pipeline's depth_copy and scene_copy passes, view passes
// (non-main views read the fallback depth).
// Threads: main thread.
// Errors: without a device the fallback is 0 and its index word reads "none" (0xFFFFFFFF); a
// frame whose copy target cannot be made draws no copy and its word says "none".
// Never: draws into the fallback target (it stays at its cleared depth); the copies are drawn by
// the pipeline's passes, not here.
#pragma once

#include "engine/gpu/gpu_resources.h"
#include "lib/base.h"

struct RendererState;

#define RENDERER_NO_TEXTURE_INDEX 0xFFFFFFFFu

void renderer_fallback_depth_init(RendererState* renderer);
// Inside a frame, the first call after the target is made clears it to the far depth (0); later
// calls and calls outside a frame do nothing. Init calls it, and so does every frame's draw stage.
void renderer_fallback_depth_clear(RendererState* renderer);
void renderer_fallback_depth_release(RendererState* renderer);
// The depth texture of the fallback target, 0 without one.
GpuTexture renderer_fallback_depth(const RendererState* renderer);
// The main pipeline's published depth when it is made, else the fallback depth.
GpuTexture renderer_scene_depth(RendererState* renderer);
// The scene depth for the features recording at `phase`: when one of them reads the depth, a
// multi-sampled depth is resolved first (once per frame). Outside any GPU pass.
GpuTexture renderer_scene_depth_for(RendererState* renderer, u32 phase);
// Makes the scene colour copy pipeline (FULL output with a main pipeline) and takes the copy's
// on/off switch from the creation description; release destroys it and the opaque depth copy.
void renderer_scene_copy_init(RendererState* renderer);
void renderer_scene_copy_release(RendererState* renderer);
// This frame's scene colour copy target, taken from the transient pool when the copy is on and
// the frame has transparent draws or a feature reading the HDR colour records at HDR_TRANSPARENT;
// 0 (and none kept) otherwise. Forgets last frame's target first.
GpuRenderTarget renderer_scene_color_copy(RendererState* renderer);
// Inside the scene_copy pass: the full-screen triangle reading `source` into the copy.
void renderer_scene_copy_draw(RendererState* renderer, GpuTexture source);
// Decides whether this frame keeps the opaque depth apart (the depth_copy pass fills it): when a
// transparent draw needs it, outside TILE output, and there are transparent draws, a feature
// reading the depth after the opaque passes, a custom final or a stereo output depth. The
// target is made at render size, and made again when the render size changes.
void renderer_opaque_depth_copy_update(RendererState* renderer);
// Scene constants bytes 272 (scene colour copy), 276 (scene depth) and, in TILE output, 328.
void renderer_scene_texture_words(RendererState* renderer, u8* scene_constants);
