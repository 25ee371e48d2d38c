// renderer_motion.h: motion vectors, the optional feature "qv_motion_vectors": each frame the
// application may hand the renderer a target (RendererBeginFrameDesc.acquire_motion) into which
// the main pipeline's motion pass draws the per-pixel screen motion of the scene since the
// previous frame (for an XR runtime's frame synthesis, say). The renderer checks the target and
// leaves motion vectors out of a frame whose target is missing or unsuitable, or whose previous
// transforms cannot be trusted (the first frame, after a camera cut or a resize).
// Callers: renderer creation (when RendererInitDesc.motion_vectors_enabled asks), the frame
// function (the frame's hook), the main pipeline's frame hook (the motion pass), rp_draw_phase
// (the MOTION phase's built-in draw).
// Threads: main thread.
// Errors: an unsuitable target is one ERROR per renderer, then silently no motion vectors.
// Never: calls the application's hook on a frame it will not draw motion vectors in; keeps a
// target past its frame.
#pragma once

#include "engine/rendering/renderer.h"

struct RendererMotionState {
    u32 enabled;
    u32 skip_next;     // the next frame draws none (set at set-up and by every renderer event)
    u32 warned;        // the bad-target message was logged
    u32 pipeline_row;  // the default motion pipeline's pipeline-table entry
    RendererAcquireFn* acquire;
    void* acquire_user;
    GpuRenderTarget target;  // this frame's accepted target, 0 none
    u32 drawn;               // the motion pass ran this frame
};

// Sets motion vectors up: the default motion pipeline (compiled in the background), the first
// frame marked to draw none, and the feature whose event hook marks the next frame. The handle.
u32 renderer_motion_vectors_add(RendererState* renderer);
u32 renderer_motion_vectors_enabled(const RendererState* renderer);
// The frame function hands over the frame's hook (either may be null).
void renderer_motion_begin_frame(RendererState* renderer, RendererAcquireFn* acquire, void* user);
// The frame's motion target or 0; the main pipeline's frame hook calls it at the motion pass.
GpuRenderTarget renderer_motion_vectors_target(RendererState* renderer);
// Whether the motion pass ran this frame (temporal features read it).
u32 renderer_motion_drawn(const RendererState* renderer);
// The MOTION phase's built-in draw of the frame's opaque draw list; the draws made.
u32 renderer_draw_motion_list(RendererState* renderer);
