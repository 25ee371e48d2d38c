// renderer_feature.h: the feature registry. Everything the renderer draws beyond its own passes
// is drawn by features (the UI, video, shadows, sky, post effects...) that describe themselves in
// a `RendererFeatureDesc`, are validated against the frame pipelines they run in, get a 32-bit
// handle (generation << 16 | slot + 1; 0 = none), run per phase in ascending `order` (registration
// order among equals), publish named textures and buffers and name the pipelines they need.
// Lookups by name hash find what the features published, or the renderer's stand-ins.
// Callers: any subsystem that adds a feature; the frame, which walks the per-phase lists.
// Threads: main thread. Adding, removing and requiring are refused during draw_frame (an
// assertion); publishing during draw_frame only from a record function.
// Errors: refusals log one ERROR in "rendering" and return 0 with the registry unchanged; stale
// handles are ignored (getters give null or 0).
// Never: keeps a pointer into the caller's description or arrays; reuses a handle of a removed
// feature (its slot's generation moves on).
#pragma once

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/renderer.h"

#define RENDERER_FEATURE_NAME_MAX 32u  // bytes with the terminator
#define RENDERER_FEATURE_OUTPUTS 16u
#define RENDERER_FEATURE_BUFFERS 8u
#define RENDERER_FEATURE_REQUIRED_MAX 16u
#define RENDERER_FEATURE_SLOT_LIMIT 65535u

struct RendererPhaseContext;
struct RendererPrepareInfo;

enum RendererSampleCountStage {
    RENDERER_SAMPLE_COUNT_PREPARE = 0,
    RENDERER_SAMPLE_COUNT_COMMIT = 1,
    RENDERER_SAMPLE_COUNT_CANCEL = 2,
};

enum RendererFeatureEvent {
    RENDERER_FEATURE_EVENT_CAMERA_CUT = 0,
    RENDERER_FEATURE_EVENT_RESIZED = 1,
};

// Render size and resolve size (the output size times the pixel scale in TAAU mode, else the render size).
struct RendererResizeInfo {
    u32 render_width, render_height;
    u32 resolve_width, resolve_height;
};

typedef void RendererFeatureRecordFn(RendererState* renderer, RendererPhaseContext* context, void* user);
typedef int RendererFeatureWhenFn(void* user);
typedef void RendererFeaturePrepareFn(RendererState* renderer, RendererPrepareInfo* context, void* user);
typedef void RendererFeatureResizeFn(RendererState* renderer, const RendererResizeInfo* info, void* user);
typedef void RendererFeatureEventFn(RendererState* renderer, u32 event, void* user);
typedef void RendererFeatureDestroyFn(RendererState* renderer, void* user);
typedef void RendererFeatureQualityFn(RendererState* renderer, u32 level, void* user);
typedef int RendererSampleCountFn(RendererState* renderer, u32 stage, u32 sample_count, void* user);

struct RendererFeatureOutput {
    const char* name;     // 1 to 31 bytes, unique among every live feature's outputs
    u32 kind;             // MaterialTextureKind: 2 a 2D array, 3 a 3D texture, else 2D
    u32 default_texture;  // 0 to 4, larger acts as 1: white, white, (128,128,0,255), black, magenta
};

struct RendererFeatureDesc {
    const char* name;  // 1 to 31 bytes, unique among live features
    void* user;
    RendererFeatureRecordFn* record[RENDERER_PHASE_COUNT];
    RendererFeatureWhenFn* record_when[RENDERER_PHASE_COUNT];
    u32 reads;   // RENDERER_RESOURCE_* bits sampled
    u32 writes;  // RENDERER_RESOURCE_* bits written
    RendererFeaturePrepareFn* prepare;
    RendererFeatureResizeFn* resize;
    RendererFeatureEventFn* event;
    RendererFeatureDestroyFn* destroy;
    RendererFeatureQualityFn* quality_changed;
    RendererFeatureWhenFn* enabled;
    RendererFeatureWhenFn* busy;
    RendererSampleCountFn* sample_count;
    i32 shadow_selector;                                      // 0 dynamic casters, 1 static casters
    RendererFeatureOutput outputs[RENDERER_FEATURE_OUTPUTS];  // ends at the first without a name
    u32 lighting_slots;                                       // bits 1 to 7 only
    i32 order;
    u8 pipelines;  // 0 the main pipeline; bit 0 main; bits 3, 4, 5 view pipelines 1, 2, 3
    i32 stereo_layers;
    u32 post;  // 1: a post effect (exposure, bloom, depth of field, ambient occlusion, temporal)
};

struct RendererFeatureSlotOutput {
    char name[RENDERER_FEATURE_NAME_MAX];
    u32 name_hash;
    u32 kind;
    u32 default_texture;
    GpuTexture published;
    GpuTexture bound;
};

struct RendererFeatureSlotBuffer {
    u32 name_hash;
    u64 buffer;
};

struct RendererFeatureSlot {
    char name[RENDERER_FEATURE_NAME_MAX];
    void* user;
    RendererFeatureRecordFn* record[RENDERER_PHASE_COUNT];
    RendererFeatureWhenFn* record_when[RENDERER_PHASE_COUNT];
    RendererFeaturePrepareFn* prepare;
    RendererFeatureResizeFn* resize;
    RendererFeatureEventFn* event;
    RendererFeatureDestroyFn* destroy;
    RendererFeatureQualityFn* quality_changed;
    i32 quality_pending;
    RendererFeatureWhenFn* enabled;
    RendererFeatureWhenFn* busy;
    RendererSampleCountFn* sample_count;
    u32 reads, writes;
    i32 order;
    u8 pipelines;
    u32 seq;
    i32 generation;  // 16 bits; survives slot reuse
    i32 live;
    // Copies of the caller's lists: the caller's arrays may go as soon as the call returns.
    GpuPipeline required[RENDERER_FEATURE_REQUIRED_MAX];
    u32 required_count;
    GpuComputePipeline required_compute[RENDERER_FEATURE_REQUIRED_MAX];
    u32 required_compute_count;
    u32 failed;
    i32 active;
    i32 shadow_selector;
    i32 stereo_layers;
    RendererFeatureSlotOutput outputs[RENDERER_FEATURE_OUTPUTS];
    u32 output_count;
    RendererFeatureSlotBuffer buffers[RENDERER_FEATURE_BUFFERS];
    u32 buffer_count;
    u32 lighting_slots;
    u32 post;            // the descriptor's post flag, kept with the feature
    u32 prepass_warned;  // drew an opaque material with the pre-pass on but records none (logged once)
    char profile_name[RENDERER_FEATURE_NAME_MAX + 2];  // "f." and the name, made on first use
};

// The registry's arrays in a fresh renderer (16 zeroed slots); renderer_state_init calls it.
void renderer_feature_registry_init(RendererState* renderer);

u32 renderer_attach_feature(RendererState* renderer, const RendererFeatureDesc* desc);
u32 renderer_add_feature(RendererState* renderer, const RendererFeatureDesc* desc);
int renderer_remove_feature(RendererState* renderer, u32 handle);

u32 renderer_find_feature(RendererState* renderer, const char* name);
u32 renderer_lighting_slot_provider(RendererState* renderer, u32 slot);
void* renderer_feature_user_data(RendererState* renderer, u32 handle);
RendererFeatureSlot* renderer_feature_slot(RendererState* renderer, u32 handle);
u32 renderer_feature_reads(RendererState* renderer);
u32 renderer_phase_feature_count(RendererState* renderer, u32 phase);
// The slot index at position i of a phase's run order.
u32 renderer_phase_feature_at(RendererState* renderer, u32 phase, u32 i);

void renderer_feature_order_rebuild(RendererState* renderer);
// 0 accepted, 1 refused (one ERROR logged).
int renderer_feature_validate(RendererState* renderer, const RendererPipeline* pipeline,
                              const RendererFeatureDesc* desc);

void renderer_feature_publish(RendererState* renderer, u32 handle, const char* output, GpuTexture texture);
void renderer_feature_publish_buffer(RendererState* renderer, u32 handle, const char* name, u64 buffer);
// Copies up to RENDERER_FEATURE_REQUIRED_MAX handles of each kind; longer lists are refused with
// an ERROR and change nothing.
void renderer_feature_require(RendererState* renderer, u32 handle, const GpuPipeline* pipelines, u32 count,
                              const GpuComputePipeline* compute, u32 compute_count);

void renderer_quality_hooks_pending(RendererState* renderer);
void renderer_feature_broadcast_event(RendererState* renderer, u32 event);
// Brings the bound texture of every declared output up to date: the published one while its
// feature is active, else the output's default (`defaults` indexed by default_texture, may be null).
void renderer_bind_feature_outputs(RendererState* renderer, const GpuTexture* defaults);

// ---- Lookups by name hash (FNV-1a 32) ----

// The first valid buffer a live feature published under the hash (slot order); else the
// renderer's neutral storage block when the hash is on its list of names it stands in for; else 0.
GpuBuffer renderer_find_published_buffer(const RendererState* renderer, u32 name_hash);
// The same lookup, under the name the shader-buffer binding knows it by.
static inline GpuBuffer renderer_find_feature_buffer(const RendererState* renderer, u32 name_hash) {
    return renderer_find_published_buffer(renderer, name_hash);
}
// The bound texture of the first declared output (slot, then output order) with the hash; with
// `depth_wanted`, an output showing its default gives the fallback depth instead. No match: the
// fallback depth when depth is wanted, else an opaque white default by `kind`: 1 a 2D array,
// 3 a 3D texture, any other value a 2D texture.
GpuTexture renderer_find_published_texture(const RendererState* renderer, u32 name_hash, u8 kind, u32 depth_wanted);
// The texture bound for the output `name`, or the white default of `shape` (1 2D array, 3 3D,
// else 2D; this call's own values, not MaterialTextureKind).
GpuTexture renderer_feature_texture(const RendererState* renderer, const char* name, u8 shape);

// GPU_PIPELINE_COMPILING, READY or FAILED: the worst of a feature's required pipelines.
u32 renderer_feature_required_status(const RendererFeatureSlot* slot);
int renderer_pipelines_ready(RendererState* renderer);
int renderer_compiling(RendererState* renderer);

// Calls every live feature's destroy in slot order (renderer teardown).
void renderer_features_release(RendererState* renderer);
