// renderer_transforms.h: the renderer's bone and transform slots: which half of the transform
// buffer the current and the previous frame read, and the copy of 3x4 matrices into a palette.
// Callers: the model instances' bone writes (set_bones, set_bones_range) and the GPU animation
// frame pass, which shares the two halves.
// Threads: the renderer's thread, outside frame recording.
// Errors: a write reaching past its palette (palette_bones + extra_bones matrices) is cut at the
// palette's end with an ERROR in "rendering"; what lies inside is still written.
// Never: marks the written range for upload (the caller queues the palette's range); writes
// outside the palette it is given.
#pragma once

#include "lib/base.h"

struct RendererState;

#define RENDERER_TRANSFORM_FLOATS 12u  // a 3x4 matrix, rows first
#define RENDERER_TRANSFORM_BYTES 48u

// Matrix index of this frame's half: (frame parity) x half size, 0 without double-buffering.
u32 renderer_transform_base(const RendererState* renderer);
// The previous frame's half: (NOT frame parity) x half size, 0 without double-buffering.
u32 renderer_prev_transform_base(const RendererState* renderer);

// A palette of the transform buffer: its first matrix within a half and its size in matrices
// (the model's bones plus the instance's extra bones).
struct RendererPalette {
    u32 offset;
    u32 size;
};

// Copies `count` 3x4 matrices to palette entries first.. of this frame's half of the transform
// buffer, at matrix (current base + palette offset + first), in every frame slot's upload copy (so
// the uploads of the following frames carry them too). Returns the matrices that fall inside
// the palette (all of them unless the range was cut); with no transform buffer yet nothing is
// copied. A palette reaching past the buffer's half is an assertion (the palette pool keeps
// palettes inside it).
u32 renderer_write_transforms(RendererState* renderer, RendererPalette palette, u32 first, const f32* matrices,
                              u32 count);
