// qv_taau.glsl: what the temporal upscaler's passes share. Included by the taau_* shaders.
//
// Design notes (the formulas we chose where the passes' inner working is ours):
// - Motion vectors hold this frame's NDC position minus the previous frame's; a render pixel's
//   previous uv is uv + (-0.5, 0.5) x motion (the convention of TAA and the hardware path).
// - Depth is reversed (larger is nearer). The scatter writes each pixel's depth, as float bits
//   under atomicMax, at the render pixel it came from, so the buffer holds the nearest surface of
//   this frame at every previous position; the depth clip reads and clears it in one pass.
// - Dilation: each pixel takes the motion and depth of the nearest pixel of its 3 x 3
//   neighbourhood, so thin foreground edges carry their own motion.
// - Disocclusion, at the previous position and 1 % (relative) apart, in either of two ways: a
//   surface of this frame that stood there in the previous frame is nearer than this pixel's own
//   (dilated) depth, so this pixel was behind it (what a moving occluder uncovers); or the
//   previous frame's dilated depth there is nearer than everything now there (an occluder gone).
// - Reactive mask: the change of the translucent part (HDR minus opaque-only colour) since the
//   previous frame, past the threshold, times the scale, at most the maximum (0.05, 1, 0.9).
// - Luminance pyramid: log2 luminance at mip 0, 2 x 2 means down the chain; the exposure pass
//   takes the last mip's mean as this frame's average and adapts towards it.
// - Locks: a pixel brighter or darker than all 8 neighbours by a tenth of the local range is a
//   thin feature; locked pixels keep more history in the resolve.
// - Resolve: the current samples of the 3 x 3 render pixels around the output pixel, weighted
//   exp(-2 d^2) by the distance d (in render pixels) from their true, jittered position to the
//   output pixel; the history (reprojected bilinearly) clamped to the neighbourhood's min/max and
//   carrying its accumulated weight, capped at 32 (16 without a lock) and cut by the reactive
//   mask and disocclusion; reset starts from the current samples alone.
#extension GL_EXT_samplerless_texture_functions : require
#ifdef QV_MULTIVIEW
#extension GL_EXT_multiview : require
#endif

// The per-view textures and images: plain 2D in the mono passes; in the layered twins (two or more
// views) 2D arrays with one layer per view, read and written at this pass's layer (the compute
// passes' `view` word, the raster passes' view index). TAAU_LAYER expands where it is used, after
// the pass has declared its block.
#ifdef QV_MULTIVIEW
#ifdef QV_FRAGMENT
#define TAAU_LAYER int(gl_ViewIndex)
#else
#define TAAU_LAYER int(view)
#endif
#define TAAU_TEXTURE texture2DArray
#define TAAU_IMAGE image2DArray
#define TAAU_FETCH(t, p, lod) texelFetch(t, ivec3(p, TAAU_LAYER), lod)
#define TAAU_TEXTURE_SIZE(t, lod) textureSize(t, lod).xy
#define TAAU_SAMPLE(t, s, uv) textureLod(sampler2DArray(t, s), vec3(uv, float(TAAU_LAYER)), 0.0)
#define TAAU_LOAD(i, p) imageLoad(i, ivec3(p, TAAU_LAYER))
#define TAAU_STORE(i, p, v) imageStore(i, ivec3(p, TAAU_LAYER), v)
#define TAAU_IMAGE_SIZE(i) imageSize(i).xy
#else
#define TAAU_LAYER 0
#define TAAU_TEXTURE texture2D
#define TAAU_IMAGE image2D
#define TAAU_FETCH(t, p, lod) texelFetch(t, p, lod)
#define TAAU_TEXTURE_SIZE(t, lod) textureSize(t, lod)
#define TAAU_SAMPLE(t, s, uv) textureLod(sampler2D(t, s), uv, 0.0)
#define TAAU_LOAD(i, p) imageLoad(i, p)
#define TAAU_STORE(i, p, v) imageStore(i, p, v)
#define TAAU_IMAGE_SIZE(i) imageSize(i)
#endif

float taau_luma(vec3 c) {
    return dot(c, vec3(0.2126729, 0.7151522, 0.0721750));
}

vec2 taau_previous_uv(vec2 uv, vec2 motion) {
    return uv + vec2(-0.5, 0.5) * motion;
}

// Reversed depth (larger is nearer). `before`: the previous frame's dilated depth at the previous
// position; `reconstructed`: the nearest surface of this frame that stood there; `own`: this
// pixel's dilated depth.
float taau_disoccluded(float before, float reconstructed, float own) {
    bool uncovered = reconstructed > own * 1.01 + 1e-6;
    bool gone = before > max(reconstructed, own) * 1.01 + 1e-6;
    return uncovered || gone ? 1.0 : 0.0;
}
