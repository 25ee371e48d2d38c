// renderer_scene_textures.h: the textures a frame's shaders reach through the scene constants:
// the scene depth (the main pipeline's published depth, or the renderer's depth-only fallback
// target "renderer: default depth (shadow off)" when nothing is published), and the scene
// constants' texture words (scene colour copy, scene depth, the TILE flag) written each frame.
// Callers: renderer_init and renderer_shutdown (the fallback target), frame preparation (the
// words), view passes (non-main views read the fallback depth).
// Threads: main thread.
// Errors: without a device the fallback is 0 and its index word reads "none" (0xFFFFFFFF).
// Never: draws into the fallback target (it stays at its cleared depth); keeps a scene colour
// copy: no pass draws one yet, so its word says "none".
#pragma once

#include "engine/gpu/gpu_resources.h"
#include "lib/base.h"

struct RendererState;

#define RENDERER_NO_TEXTURE_INDEX 0xFFFFFFFFu

void renderer_fallback_depth_init(RendererState* renderer);
void renderer_fallback_depth_release(RendererState* renderer);
// The depth texture of the fallback target, 0 without one.
GpuTexture renderer_fallback_depth(const RendererState* renderer);
// The main pipeline's published depth when it is made, else the fallback depth.
GpuTexture renderer_scene_depth(RendererState* renderer);
// Scene constants bytes 272 (scene colour copy), 276 (scene depth) and, in TILE output, 328.
void renderer_scene_texture_words(RendererState* renderer, u8* scene_constants);
