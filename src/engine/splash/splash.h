// splash.h: the start-up splash: the engine's mark shown over the first frames of a run while
// loads are in flight, then faded out, drawn over what the application drew, on the window or,
// while an XR session runs, on a quad layer floating in front of the user's head. Owns the
// `Splash` record with its timing, the mark texture, its two pipelines and the XR quad; checks the
// embedded mark blob (`SplashImageBlobAsset`).
// Callers: engine start-up creates it, the frame step advances and draws it, shutdown releases it.
// Threads: main thread only (splash_frame asserts it).
// Never: reads a mark blob that failed splash_mark_valid (a missing or stale mark only costs the
// mark: the splash still runs); clears what the frame drew; keeps a GPU or XR object once done.
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/xr/xr.h"
#include "lib/base.h"
#include "lib/blob_asset.h"

// The embedded mark: one 8-bit coverage channel per texel, every mip level one after another from
// the largest.
struct SplashImageBlobAsset {
    BlobAssetHeader header;  // type hash: FNV-1a 32 of "SplashImageBlobAsset"
    u32 width, height;       // texels
    u32 mip_count;           // 1 + floor(log2(max(width, height)))
    BlobPtr pixels;          // u8, element size 1
};
static_assert(sizeof(SplashImageBlobAsset) == 88, "SplashImageBlobAsset layout");
static_assert(offsetof(SplashImageBlobAsset, width) == 56 && offsetof(SplashImageBlobAsset, height) == 60 &&
                  offsetof(SplashImageBlobAsset, mip_count) == 64 && offsetof(SplashImageBlobAsset, pixels) == 68,
              "SplashImageBlobAsset layout");

// The mark built into this program (written at build time); *size receives its bytes.
const void* embed_ostrel_splash_blob(u64* size);

// Seconds: shown at least SPLASH_SHOW_MIN_S, longer while loads are in flight but no longer than
// SPLASH_SHOW_MAX_S, then faded over SPLASH_FADE_S; one frame advances it by SPLASH_MAX_DT at most.
#define SPLASH_SHOW_MIN_S 2.0f
#define SPLASH_SHOW_MAX_S 30.0f
#define SPLASH_FADE_S 0.5f
#define SPLASH_MAX_DT (1.0f / 15.0f)
// Mark height as a share of the target's shorter side: on the window, on the XR panel.
#define SPLASH_WINDOW_SCALE 0.28f
#define SPLASH_PANEL_SCALE 0.7f
// The XR panel: its image in pixels, its size in metres, its distance in front of the head.
#define SPLASH_PANEL_WIDTH 1024u
#define SPLASH_PANEL_HEIGHT 768u
#define SPLASH_PANEL_WIDTH_M 1.2f
#define SPLASH_PANEL_HEIGHT_M 0.9f
#define SPLASH_PANEL_DISTANCE_M 2.0f
#define SPLASH_PANEL_ORDER 1000u

enum SplashState {
    SPLASH_STATE_SHOWING = 0,
    SPLASH_STATE_FADING = 1,
    SPLASH_STATE_DONE = 2,
};

struct Splash {
    u32 active;
    u32 state;  // SplashState
    f32 seconds_shown;
    f32 seconds_faded;
    f32 alpha;
    const SplashImageBlobAsset* mark;  // null: the splash shows without the mark
    GpuTexture mark_texture;           // made on the first drawn frame
    GpuPipeline window_pipeline;
    GpuPipeline panel_pipeline;
    u32 xr_quad_plus_one;  // 0: no quad
    u32 xr_quad_refused;   // the runtime refused the quad once: never asked again
    u32 panel_pose_known;
    f32 panel_position[3];     // metres
    f32 panel_orientation[4];  // quaternion x, y, z, w
};

// A rectangle in pixels of the target, top-left origin.
struct SplashRect {
    f32 left, top, width, height;
};

// Zeroes the record; when enabled it becomes active at alpha 1, with the mark when the blob (of
// `size` bytes) passes splash_mark_valid, else without it after an ERROR line.
void splash_create(Splash* splash, u32 enabled, const void* blob, u64 size);
// One frame: advances the timing by dt seconds (`loading`: the engine still has loads in flight)
// and draws on the XR panel when a session runs, else on the window surface of width x height
// pixels (0: none). 1 while the splash runs, 0 once it is done or inactive.
u32 splash_frame(Splash* splash, f32 dt, u32 loading, XrContext* xr, u32 width, u32 height);
// Releases the pipelines, the texture and the quad that exist; the record becomes inactive.
void splash_destroy(Splash* splash, XrContext* xr);

// 1 when the blob is a mark this build can show: the blob asset magic, the type hash, u8 pixels,
// a non-zero size, the full mip count, and pixels that are exactly that chain and lie inside the
// `size` bytes.
u32 splash_mark_valid(const void* blob, u64 size);
// Steps 2-4 of the timing (clamp, showing, fading); returns the state after the step.
u32 splash_alpha_step(Splash* splash, f32 dt, u32 loading);
// The mark's place in a W x H target at the given scale; all zero when any size is zero.
SplashRect splash_mark_rect(u32 target_width, u32 target_height, u32 texture_width, u32 texture_height, f32 scale);
// The mark texture, made once ("splash mark", or a 1 x 1 "splash mark (missing)" of coverage 0).
GpuTexture splash_mark_texture(Splash* splash);
// A pipeline of the "splash" shader record that blends premultiplied over the target without
// depth tests; for a render target (0: the swap chain) in its colour format and sample layout.
GpuPipeline splash_pipeline(GpuRenderTarget target);
// Inside an open pass: the mark at the given scale of a width x height target, faded by alpha.
void splash_draw(const Splash* splash, GpuPipeline pipeline, u32 width, u32 height, f32 scale);
// Finds the panel's pose from the frame state once its views are valid: 2 m in front of the head
// along the horizontal part of view 0's forward axis, at head height, turned to face it about the
// vertical axis only. 1 once the pose is known.
u32 splash_panel_pose(Splash* splash, const XrFrameState* state);
// The panel inside a begun XR frame: its pose, its quad (created once), a draw into the quad's
// image and the quad's submission.
void splash_xr_panel(Splash* splash, XrContext* xr);
