// gtao.h: the "qv_gtao" feature's front end: ground-truth ambient occlusion after the depth
// pre-pass from the structure pass's depth and normals (post_gtao.h runs the passes), published as
// "qv_ao" and described to the lighting shaders by "_QvAoInput"; its settings at run time, the
// renderer's quality presets, resize and quality callbacks.
// Callers: renderer_init (gtao_enabled, with RendererInitDesc::gtao), the application (getters and
// setters); the renderer calls the feature callbacks.
// Threads: main thread; setters outside draw_frame, record/resize/quality inside the frame.
// Errors: a renderer without the structure pass's depth and normals gets no feature (ERROR,
// result 0); a refused attach frees targets, pipelines and the state; getters and setters on a
// renderer without the feature give zeros and change nothing.
// Never: runs a pass while disabled (the lighting then sees a texture index with all bits set).
#pragma once

#include "engine/rendering/post_gtao.h"
#include "engine/rendering/renderer_feature.h"

#define GTAO_FEATURE_NAME "qv_gtao"

u32 renderer_gtao_add(RendererState* renderer, Allocator* allocator, const RendererGtaoDesc* desc);
GtaoState* renderer_gtao_get(RendererState* renderer);
// enabled, current rate as resolution, current quality and upsample, and the live values.
RendererGtaoParams renderer_gtao_get_params(RendererState* renderer);
// Applies the settings (see the source for which fields a 0 leaves alone); the new debug_view.
u32 renderer_gtao_set_params(RendererState* renderer, const RendererGtaoParams* params);
// The full (render) size; either pointer may be null; 0 x 0 without the feature.
GtaoState* renderer_gtao_output_size(RendererState* renderer, u32* width, u32* height);
GpuTexture renderer_gtao_texture(RendererState* renderer);
// LOW -> (LOW, QUARTER), MEDIUM -> (MEDIUM, HALF), HIGH -> (HIGH, HALF), others -> (ULTRA, FULL).
void gtao_quality_preset(u32 level, u32* quality, u32* resolution);
