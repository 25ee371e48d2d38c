// renderer_queries.h: small facts features read from the renderer without reaching into its
// state: the exposure multiplier of an EV100 value and of the renderer, the mirrored-scale test
// and the pipeline selector bit.
// Callers: render features, frame preparation, tests.
// Threads: the main thread or the frame's feature callbacks; exposure_from_ev100 and
// scale_is_mirrored anywhere (pure).
// Errors: none.
// Never: allocates or changes renderer state.
#pragma once

#include "lib/base.h"

struct RendererState;

// 1 / (1.2 x 2^ev100): the multiplier that maps scene luminance at EV100 to display values.
f32 exposure_from_ev100(f32 ev100);
// The renderer's exposure multiplier, from its EV100 (15 until set).
f32 renderer_exposure(const RendererState* renderer);
// An odd number of negative scale axes (the product is negative), and also not-a-number: such a
// placement turns triangles inside out.
bool scale_is_mirrored(const f32 scale[3]);
// The selector bit of the frame pipeline being drawn: 1 while the main pipeline draws.
u8 renderer_pipeline_bit(const RendererState* renderer);
