// front_end.h: what every render feature's front end shares: the table of the renderer's features
// (name, record phases, callbacks, read/write masks, outputs, lighting slots, order), the
// descriptor a front end fills from its row, the attach that undoes the front end's work when the
// registry refuses, and the lookup every setter and getter goes through.
// Callers: the front ends in this folder (renderer_<feature>_add) and their setters and getters;
// tests and tools that list the features.
// Threads: main thread, outside draw_frame (the registry asserts it).
// Errors: a refused attach runs the feature's destroy (GPU objects, then the state through its
// allocator) and returns 0; lookups of absent or stale features give null.
// Never: keeps the caller's callbacks record; allocates (states are the front ends' own).
#pragma once

#include <initializer_list>

#include "engine/rendering/renderer_feature.h"

#define RENDERER_FEATURE_ROW_OUTPUTS 4u

// Which of the non-record callbacks a row's feature has.
enum RendererFeatureCallbackBit {
    RENDERER_FEATURE_CB_PREPARE = 1u << 0,
    RENDERER_FEATURE_CB_RESIZE = 1u << 1,
    RENDERER_FEATURE_CB_INVALIDATE = 1u << 2,
    RENDERER_FEATURE_CB_DESTROY = 1u << 3,
    RENDERER_FEATURE_CB_QUALITY = 1u << 4,
    RENDERER_FEATURE_CB_ENABLED = 1u << 5,
    RENDERER_FEATURE_CB_SAMPLE_COUNT = 1u << 6,
};

// Row conditions resolved against the renderer when the descriptor is filled.
enum RendererFeatureRowFlag {
    RENDERER_FEATURE_ROW_MAIN_THREAD = 1u << 0,          // the front end asserts the main thread
    RENDERER_FEATURE_ROW_DEPTH_IN_FULL = 1u << 1,        // reads depth only in the FULL output mode
    RENDERER_FEATURE_ROW_BACKGROUND_IF_DEPTH = 1u << 2,  // HDR_BACKGROUND with a pre-pass depth, else HDR_OPAQUE
    RENDERER_FEATURE_ROW_POST = 1u << 3,                 // a post effect (exposure, bloom, DOF, AO, temporal)
};

struct RendererFeatureRowOutput {
    const char* name;
    u32 dimension;     // 0 2D, 1 cube, 2 2D array, 3 3D
    u32 default_kind;  // the renderer's default texture while unpublished
    u32 layered;       // a 2D output becomes a 2D array when the renderer draws several views
};

struct RendererFeatureRow {
    const char* name;
    const char* front_end;
    u32 phases;     // bit per RendererPhase
    u32 callbacks;  // RendererFeatureCallbackBit
    u32 reads, writes;
    RendererFeatureRowOutput outputs[RENDERER_FEATURE_ROW_OUTPUTS];  // ends at the first without a name
    u32 lighting_slots;
    i32 order;
    u32 flags;  // RendererFeatureRowFlag
};

// The functions a front end hands to its row; the row decides which of them the registry gets.
struct RendererFeatureCallbacks {
    RendererFeatureRecordFn* record;  // one function for every phase of the row
    RendererFeaturePrepareFn* prepare;
    RendererFeatureResizeFn* resize;
    RendererFeatureEventFn* invalidate;
    RendererFeatureDestroyFn* destroy;
    RendererFeatureQualityFn* quality;
    RendererFeatureWhenFn* enabled;
    RendererSampleCountFn* sample_count;
};

// Every feature the renderer knows, in the order renderer_init adds them, then the ones the
// application adds. The temporal row is named "qv_taa"; its upscaling form takes "qv_taau".
const RendererFeatureRow* renderer_feature_rows(u32* count);
// The row named `name` ("qv_taau" finds the temporal row), or null.
const RendererFeatureRow* renderer_feature_row(const char* name);

// A zeroed descriptor filled from `row` for this renderer (view count, output mode, pre-pass
// depth): record functions at the row's phases, the callbacks the row names, masks, outputs,
// slots and order. `name` overrides the row's name when not null.
void renderer_feature_desc_from_row(RendererState* renderer, const RendererFeatureRow* row, const char* name,
                                    void* user, const RendererFeatureCallbacks* callbacks, RendererFeatureDesc* out);
// Attaches `desc`; when the registry refuses, calls its destroy with its user (the state and its
// GPU objects go) and returns 0.
u32 renderer_feature_attach_or_destroy(RendererState* renderer, const RendererFeatureDesc* desc);

// The state record of the live feature `name`, or null: the lookup of every setter and getter.
void* renderer_feature_state(RendererState* renderer, const char* name);
// The same over two names in order (a feature with two forms, as the temporal one).
void* renderer_feature_state_either(RendererState* renderer, const char* first, const char* second);

// Pipeline-state helpers of the features' own draws: depth tested (GREATER_EQUAL, the reversed
// depth) without writes and no culling; or no depth at all and no culling. Both return 0.
int pipeline_desc_depth_test_only(GpuPipelineDesc* desc);
int pipeline_desc_no_depth(GpuPipelineDesc* desc);

// A storage texture of `mips` levels: a 2D array of `layers` layers for 2 or more (one per view),
// else plain 2D, named `label` in memory reports and debuggers (null: "texture"). 0 when the
// device refuses it.
GpuTexture renderer_feature_storage_texture(u32 format, u32 width, u32 height, u32 mips, u32 layers,
                                            const char* label = nullptr);

// Sets `pipeline` for one compute dispatch with its bindings: the sampled `textures` in order,
// then level `mip` of each storage texture of `images`, and `bytes` of `block` at uniform slot 0.
void renderer_feature_compute_pass(GpuComputePipeline pipeline, std::initializer_list<GpuTexture> textures,
                                   std::initializer_list<GpuTexture> images, u32 mip, const void* block, u32 bytes);

// Draws `material` as one full-screen triangle (3 vertices, 1 instance) with the frame's scene
// block bound, as the sky materials are drawn. Nothing without a material or without a view in
// `context`, or when the material cannot be applied.
void renderer_feature_draw_fullscreen_material(RendererState* renderer, RendererPhaseContext* context, u64 material);

struct MaterialDesc;
// A sky drawn at the far plane: `base` (a built-in template) over the built-in form of `variant`
// for the renderer's HDR target ("_gbuffer" or "_taau" after the name in those modes, then "_mv"
// when the renderer draws several views), no culling, no depth write, and the reversed depth's
// GREATER_EQUAL test when `depth_test`. 0 when that form is not built in.
u64 renderer_feature_far_plane_material(RendererState* renderer, const MaterialDesc* base, const char* variant,
                                        u32 depth_test);
