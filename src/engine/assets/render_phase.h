// render_phase.h: the renderer's frame phases and quality levels, by value: cooked materials name
// the phase of each pass and the quality level below which a keyword drops, and the renderer
// indexes its per-phase tables with the same values.
// Callers: the renderer (vocabulary), material cooking and import (cooked records).
// Threads: none; values only.
// Never: changes a value: they are stored in cooked files.
#pragma once

enum RendererQuality {
    RENDERER_QUALITY_LOW = 0,
    RENDERER_QUALITY_MEDIUM = 1,
    RENDERER_QUALITY_HIGH = 2,
    RENDERER_QUALITY_ULTRA = 3,
    RENDERER_QUALITY_COUNT = 4,  // as the current level: none chosen yet
};

// The points of a frame at which features record work. The order a frame runs them in is its
// pipeline's, not this one.
enum RendererPhase {
    RENDERER_PHASE_SHADOW = 0,
    RENDERER_PHASE_HDR_OPAQUE = 1,
    RENDERER_PHASE_BEFORE_TRANSPARENT = 2,
    RENDERER_PHASE_HDR_TRANSPARENT = 3,
    RENDERER_PHASE_AFTER_RESOLVE = 4,
    RENDERER_PHASE_OVERLAY = 5,
    RENDERER_PHASE_DEPTH_PREPASS = 6,
    RENDERER_PHASE_AFTER_SHADOWS = 7,
    RENDERER_PHASE_AFTER_DEPTH_PREPASS = 8,
    RENDERER_PHASE_BEFORE_RESOLVE = 9,
    RENDERER_PHASE_BEFORE_SHADOWS = 10,
    RENDERER_PHASE_HDR_BACKGROUND = 11,
    RENDERER_PHASE_MOTION = 12,
    RENDERER_PHASE_COUNT = 13,
};
