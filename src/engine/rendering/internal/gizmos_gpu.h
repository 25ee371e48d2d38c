// gizmos_gpu.h: what the gizmo system's CPU half shares with its GPU half: making and releasing the
// GPU objects and the model requests, the uploads of a frame, and the geometry build from the
// five loaded primitive models.
// Callers: gizmos.cpp and gizmos_geometry.cpp only.
// Threads: main thread.
// Never: reached from outside qv_rendering; called for a system without a device (each checks
// the system's `gpu` flag itself).
#pragma once

#include "engine/rendering/gizmos.h"

// Buffers, the draw stream buffer, the pipeline set for the creation's sample count (overlay
// included, compiled now) and the five model requests; nothing without a device.
void gizmos_gpu_create(GizmoSystem* system);
// Everything gizmos_gpu_create made, the geometry buffers and a pending pipeline set.
void gizmos_gpu_destroy(GizmoSystem* system);
// The frame's line and triangle layers, exactly the used entries.
void gizmos_gpu_upload_layers(GizmoSystem* system);
// The frame build's draw records (marked in the stream buffer, then flushed) and wire segments.
void gizmos_gpu_upload_frame(GizmoSystem* system);
// The vertex words and indices just laid out, as "gizmo vertices" and "gizmo indices".
void gizmos_gpu_upload_geometry(GizmoSystem* system);
// 1 when the five requested models are ready and the geometry was built from them; 0 while any is
// still loading, when none was requested, or (for good, after one ERROR naming it) when one does
// not decode.
u32 gizmos_build_geometry_from_assets(GizmoSystem* system);
