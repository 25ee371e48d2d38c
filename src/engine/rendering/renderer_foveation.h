// renderer_foveation.h: foveated shading. Owns the "renderer_foveation" shading-rate image that
// passes with the shading-rate flag render through: one rate byte per shading tile, full rate
// near each view's projection centre and coarser towards the edges, by the foveation level
// (renderer_set_foveation).
// Callers: frame preparation once per frame (renderer_foveation_update, main lane); the pass
// runner reads the image; shutdown releases it. The rate and the tile builder are pure and serve
// tests too.
// Threads: main lane only. Without variable-rate shading (gpu_shading_rate_caps) there is never an
// image and passes shade at full rate.
// Never: rebuilds the image while level, size, views, samples and centres stay put.
#pragma once

#include "engine/rendering/renderer.h"
#include "engine/rendering/renderer_camera.h"

// Rate codes: log2 of the tile's width in bits 2-3 and of its height in bits 0-1.
enum RendererFoveationRate : u8 {
    RENDERER_FOVEATION_RATE_1X1 = 0,
    RENDERER_FOVEATION_RATE_2X2 = 5,
    RENDERER_FOVEATION_RATE_4X4 = 10,
};

// The rate of a tile at squared distance `d2` from the view centre (each axis normalised so that
// the image's edges are at 1) for foveation `level` (1 to 3): 2x2 past the level's inner radius,
// 4x4 past its outer one when `allow_4x4`, else 2x2 there too.
u8 renderer_foveation_rate(u32 level, f32 d2, u32 allow_4x4);

// The rate bytes of a `width` x `height` pixel image in `tile`-pixel tiles, row after row:
// ceil(width / tile) x ceil(height / tile) bytes into `out`. Each tile takes the smallest distance
// of its centre to any of the `views` centres (pixels). Returns the byte count.
u32 renderer_foveation_build(u32 level, u32 width, u32 height, u32 tile, const f32 (*centres)[2], u32 views,
                             u32 allow_4x4, u8* out);

// Keeps the shading-rate image in step with the frame: none while foveation is off or the device
// has no variable-rate shading; rebuilt when level, render size, views or sample count change or
// a view's projection centre moves by more than a quarter tile. `camera` is the frame camera; the
// views of a stereo frame come from the frame preparation's view cameras.
void renderer_foveation_update(RendererState* renderer, const Camera* camera);
// The current image, 0 when none.
GpuTexture renderer_foveation_image(const RendererState* renderer);
void renderer_foveation_release(RendererState* renderer);
