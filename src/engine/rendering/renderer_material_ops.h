// renderer_material_ops.h: short operations beside the frame on material handles (pipeline
// readiness, extra passes, the asset-to-material table, the writable record, re-applying stored
// property values), the mode mask for
// material variants and the draw code's one root constant.
// Callers: features and the draw code, the application.
// Threads: the main thread.
// Never: takes a reference on a material it looks up.
#pragma once

#include "lib/base.h"

struct RendererState;
struct RendererMaterial;
typedef u64 MaterialHandle;

// 2 for a stale handle; else the status of the material's pipeline (0 compiling, 1 ready, 2
// failed), except that a motion pipeline that is not ready reports its own status.
u32 renderer_material_status(RendererState* renderer, MaterialHandle material);
// The material made for a material asset; 0 when none was.
MaterialHandle renderer_asset_material(RendererState* renderer, u64 asset);
// The record to write (material_make_unique).
RendererMaterial* renderer_material_for_write(RendererState* renderer, MaterialHandle material);
// Its extra passes; 0 for a stale handle.
u32 renderer_material_extra_passes(RendererState* renderer, MaterialHandle material);
// Sets every named property without a semantic again from its stored value through its typed
// setter (colours are stored as given, so re-applying converts them once, as the first time);
// matrices and render targets are skipped. A stale handle does nothing.
void renderer_material_reapply(RendererState* renderer, MaterialHandle material);
// Render modes of the registered pipelines other than the renderer's own.
u32 renderer_extra_mode_mask(const RendererState* renderer);
// One 32-bit root constant on the bound pipeline.
void renderer_set_draw_constant(u32 value);
