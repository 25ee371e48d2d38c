// gpu_msaa_depth_resolve.h: the resolve of a multisampled depth by a draw: one full-screen triangle
// that writes each pixel's sample 0 as its depth into a single-sample depth image, in a rendering
// of its own with that image as the only attachment; the pipelines it draws with (one per depth
// format and view count, made on first use from the "msaa_depth_resolve" record, two or more views
// through its multiview twin).
// Callers: gpu_resolve_render_target_depth (a resolve a pass postponed), gpu_shutdown, tests.
// Threads: main thread, inside a frame and outside a pass.
// Never: draws from a single-sample source (refused with a message); leaves the applied pipeline
// as it was (the next gpu_apply_pipeline binds its own again).
#pragma once

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/internal/gpu_res.h"

// The resolve pipeline of a GpuDepthFormat (any other value counts as D32_FLOAT) and a view count
// (1 to 4); 0, with one ERROR line, when it cannot be made. Made once and kept until shutdown.
GpuPipeline gpu_vk_msaa_depth_resolve_pipeline(u32 depth_format, u32 view_count);
// Records the resolve of `source`'s multisampled depth into `dest` (single-sample, of the source's
// size, format and layers) through `dest_view`, its attachment view. With `dest_texture` the
// destination's state is that texture's; else `dest_use` (a GpuUse) is. Afterwards the source is a
// depth attachment again and the destination is ready to be read by shaders. 1 when drawn; 0
// (nothing recorded, nothing changed) for a single-sample source, outside a frame, inside a pass
// or without a pipeline.
u32 gpu_vk_resolve_msaa_depth(GpuVkRenderTarget* source, VkImage dest, VkImageView dest_view, u32* dest_use,
                              GpuVkTexture* dest_texture);
// gpu_shutdown, before the leak report: destroys the pipelines made.
void gpu_vk_msaa_depth_resolve_release(void);
