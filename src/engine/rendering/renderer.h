// renderer.h: the forward renderer as one object: its vocabulary (phases, quality levels, render
// and output modes, resource bits, the camera record, the per-frame description, the calling
// rules), its creation description `RendererInitDesc` with the validation that lowers a request to
// what the device and the output allow, the render-size computation, and the `RendererState`
// record that every other renderer module fills (pipelines in renderer_pipeline.h, features in
// renderer_feature.h, named uniform blocks in renderer_uniforms.h).
// Callers: the application that creates a renderer, the renderer's own modules, features.
// Threads: the main thread, except what a module says it spreads over lanes.
// Errors: requests the device cannot honour are no errors: they are logged at ERROR in "rendering"
// naming the field and ending with the outcome ("; off", "; mono", "; clamped"), and lowered.
// A broken calling rule is an assertion naming the operation and the rule.
// Never: changes the caller's description; keeps a pointer into it.
#pragma once

#include "engine/assets/render_phase.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/rendering/blendshapes.h"
#include "engine/rendering/renderer_buckets.h"
#include "lib/base.h"
#include "lib/memory.h"

struct RendererPipeline;
struct RendererPipelineRun;
struct RendererPipelineDesc;
struct RendererFeatureSlot;
struct RendererNamedBlock;
struct RendererPipelineEntry;
struct RendererMaterials;
struct RendererGeometry;
struct RendererTextureCache;
struct AssetSystem;
struct AutoExposureParams;
struct SkyAtmosphereParams;
struct HeightFogParams;
struct CloudsParams;
struct SsrParams;
struct WaterParams;
struct RendererGtaoDesc;
struct LensFlareParams;
struct GodRaysParams;
struct RendererReflectionProbesInitDesc;
struct GpuStreamBuffer;

// RendererPhase and RendererQuality live in engine/assets/render_phase.h: cooked materials store them.
#define RENDERER_LOG_TAG "rendering"

// Render modes: how the lit scene is produced. Masks of modes use bit (mode).
enum RendererRenderMode {
    QV_RENDERER_MODE_FORWARD = 0,
    QV_RENDERER_MODE_GBUFFER = 1,
    QV_RENDERER_MODE_TAAU = 2,
    QV_RENDERER_MODE_COUNT = 3,
};

// How the frame reaches its output target. The state keeps DIRECT as TILE plus `direct`.
enum RendererOutputMode {
    RENDERER_OUTPUT_FULL = 0,
    RENDERER_OUTPUT_TILE = 1,
    RENDERER_OUTPUT_DIRECT = 2,
};

enum RendererAlphaCoverage {
    QV_RENDERER_ALPHA_COVERAGE_HW = 1,
    QV_RENDERER_ALPHA_COVERAGE_MASK = 2,
};

// Resource bits of the built-in pipeline; a pipeline maps at most RENDERER_MAX_RESOURCES of them.
enum RendererResource {
    RENDERER_RESOURCE_DEPTH = 1u << 0,
    RENDERER_RESOURCE_NORMALS = 1u << 1,
    RENDERER_RESOURCE_VELOCITY = 1u << 2,
    RENDERER_RESOURCE_HDR_COLOR = 1u << 3,
};
#define RENDERER_MAX_RESOURCES 9u

typedef u32 RendererSpatialUpscaler;  // 0 = none

// Planes (a, b, c, d), a·x + b·y + c·z + d >= 0 inside: left, right, bottom, top, near-side, far-side.
struct Frustum {
    f32 planes[6][4];
};

// Matrices are column-major f32 (element row r, column c at c·4 + r) transforming column vectors.
struct Camera {
    f32 view[16];
    f32 proj[16];
    f32 view_proj[16];
    f32 inv_view_proj[16];
    Frustum frustum;
    f32 rot[4];  // quaternion x, y, z, w; normalised by every reader
    f32 pos[3];
    f32 lod_origin[3];
    f32 fov;  // vertical, degrees; 0 means 60
    f32 near_plane;
    f32 far_plane;
    f32 aspect;  // width over height
    // Explicit asymmetric tangents; all four 0: derived from fov and aspect.
    f32 tan_left, tan_right, tan_bottom, tan_top;
    f32 lens_shift_x, lens_shift_y;  // fractions of the window's width and height
};

struct RendererState;

typedef GpuRenderTarget RendererAcquireFn(RendererState* renderer, void* user);
// A jitter source's sub-pixel offset for the frame being prepared: given a projection of the frame
// (the camera's, or one view's) it may move it by the offset, which it writes in pixels, x right
// and y down the image: render pixel i then samples the unjittered image at i + 0.5 + offset.
typedef void RendererJitterFn(RendererState* renderer, void* user, f32 proj[16], f32 out_pixels[2]);
struct RendererMainLight;
// The main light source's say on light 0 for the frame being drawn: given light 0 as set (present
// 1, direction, linear colour, intensity) and the frame's camera, it writes the three factors the
// light's frame colour is multiplied by (they start at 1).
typedef void RendererMainLightFn(RendererState* renderer, void* user, const struct RendererMainLight* light,
                                 const Camera* camera, f32 factors[3]);

// What renderer_update is given each frame; only `camera` is required.
struct RendererBeginFrameDesc {
    const Camera* camera;
    f32 clear_color[4];  // sRGB red, green, blue and alpha
    f32 time;
    u32 clear_zero;  // clear to all zero and load what the previous frame left
    const Camera* views[2];
    RendererAcquireFn* acquire_output;
    void* acquire_output_user;
    RendererAcquireFn* acquire_motion;
    void* acquire_motion_user;
};

// The creation description; zero selects the default nearly everywhere (renderer_init_desc_defaults).
// The features' settings records are theirs and passed on by address (null = their defaults).
struct RendererInitDesc {
    u32 sample_count;
    u32 alpha_coverage;
    u64 vertex_buffer_bytes;
    u64 index_buffer_bytes;
    u32 material_buffer_bytes;
    u64 vertex_buffer_reserve;
    u64 index_buffer_reserve;
    u32 material_buffer_reserve;
    u8 buffer_sizing;
    u32 initial_buckets;
    u32 max_bones;
    u32 max_gpu_bones;
    u32 max_gpu_morph_weights;
    u32 max_lights;
    u32 max_decals;
    u32 max_submeshes;
    u32 max_submesh_instances;
    u32 max_transform_records;
    u32 max_batch_instances;
    u32 max_instance_batches;
    u32 max_lod_group_sets;
    u32 max_visible_instances;
    u32 max_passes_per_instance;
    u32 max_bone_palettes;
    u32 max_shadow_caster_instances;
    u32 max_transparent_instances;
    u8 max_lods;
    u32 max_materials;
    u32 max_models;
    u32 max_model_instances;
    GpuRenderTarget output_target;
    u32 output_width, output_height;
    f32 clear_color[4];
    u32 shadows_enabled;
    const void* shadow_settings;
    u32 scene_color_copy_enabled;
    f32 scene_color_copy_scale;
    u32 bloom_enabled;
    const void* bloom_settings;
    u32 dof_enabled;
    u32 lens_flare_enabled;
    const LensFlareParams* lens_flare;
    u32 god_rays_enabled;
    const GodRaysParams* god_rays;
    u32 auto_exposure_enabled;
    const AutoExposureParams* auto_exposure;
    u32 atmosphere_enabled;
    const SkyAtmosphereParams* atmosphere;
    u32 height_fog_enabled;
    const HeightFogParams* height_fog;
    u32 clouds_enabled;
    const CloudsParams* clouds;
    u32 ssr_enabled;
    const SsrParams* ssr;
    u32 water_enabled;
    const WaterParams* water;
    u32 reflection_probes_enabled;
    const RendererReflectionProbesInitDesc* reflection_probes;
    BlendshapeSystemDesc blendshape;
    AssetSystem* assets;
    u32 gbuffer_enabled;
    u32 motion_vectors_enabled;
    u32 view_modes;
    f32 render_scale;
    u32 depth_prepass;
    u32 gtao_enabled;
    const RendererGtaoDesc* gtao;
    u32 prepass_normals;
    u32 software_upscale;
    u32 taau_mobile, taau_desktop, taau_option;
    u32 upscale;
    u32 upscale_mode;
    f32 upscale_scale;
    u32 hardware_upscale;
    RendererSpatialUpscaler spatial_upscaler;
    u32 output_mode;  // RendererOutputMode
    u32 output_coverage;
    u32 view_count;
    u64 arena_reserve;
    u32 quality_mode;
    f32 quality_target_fps;
    u32 has_quality;
    u32 quality;  // RendererQuality
    const RendererPipelineDesc* pipeline;
};

#define RENDERER_MAX_TRANSPARENT 32768u
#define RENDERER_LIGHTING_PARTS 14u
#define RENDERER_LIGHTING_SIZE 1296u
#define RENDERER_NEUTRAL_STORAGE_NAMES 8u
#define RENDERER_MAX_DRAW_SLOTS (1u << 23)  // the lit word's slot field

// A growable list of feature slot indices (one per phase).
struct RendererPhaseList {
    u32* items;
    u32 capacity;
    u32 count;
    u32 max_capacity;  // 0 = none
};

// A sample-count configuration as the main pipeline's sample-count hook describes it.
struct RendererSampleCountConfig {
    u32 sample_count;
    u32 depth_prepass;   // a depth pre-pass runs
    u32 depth_primed;    // the lit pass is depth-primed by it
    u32 resolved_final;  // the final reads a resolved input
};

// A pooled transient target (renderer_pass.h).
struct RendererTransient {
    u32 width, height, format, samples, views;
    const char* label;
    GpuRenderTarget target;
    u64 last_frame;
    u32 in_use;
};

// The renderer object. Allocated zeroed and never moved: pointers into it last the renderer's life.
// Groups not listed here belong to the modules that later fill them.
// What a feature asks the frame to show as its debug view (renderer_set_debug_view).
struct RendererDebugView {
    GpuTexture texture;  // 0: none
};

struct RendererInstanceBatches;
struct BlendshapeSystem;
struct RendererState {
    // Memory: the shared arena "renderer: shared" and the allocator over it.
    Arena* arena;
    Allocator allocator;
    RendererInitDesc desc;  // the validated copy

    // Output and render settings.
    u32 display_width, display_height;
    f32 pixel_ratio;
    f32 render_scale, render_fraction;
    u32 upscaling, display_cap, hardware_upscale_wanted, upscale_mode;
    u32 quality, applied_quality;
    u32 render_width, render_height;
    u32 output_pixel_width, output_pixel_height;  // what the render size was last computed from
    u32 sample_count;
    u32 render_mode;
    u32 motion_vectors;
    u32 view_modes;
    u32 normals_prepass;
    u32 alpha_coverage;
    u32 output_mode;  // FULL or TILE; DIRECT is TILE with `direct`
    u32 view_count;
    u32 output_coverage;
    u32 direct;
    GpuRenderTarget output_target;
    u32 output_target_given;
    u32 window_width, window_height;  // the window size (points) the frame last saw; 0 none yet
    f32 window_ratio;                 // and its render pixel ratio
    f32 clear_color_linear[4];

    // Frame pipelines (renderer_pipeline.h).
    RendererPipeline* pipelines;  // newest first
    RendererPipeline* main_pipeline;
    RendererPipeline* view_pipelines[3];
    GpuRenderTarget view_outputs[3];
    u32 render_modes;  // union of the pipelines' render modes
    u32 pass_render_mode;
    u32 view_mask;                    // pipeline bits whose features record; 1 while the main pipeline draws
    u32 shadow_atlas_format;          // GpuDepthFormat the first shadow provider fixed

    // Frame (renderer_frame.h): the main camera, copied by the main lane each frame.
    u32 draw_frame;
    u32 frame_checked;  // the drain ran the feature check; the draw stage clears it
    u64 frame_counter;
    // By the lanes' frame parity: whether the texture-upload queue held work after the drain of the
    // frame that wrote it; the next frame reads it, so every lane enters the upload barriers alike.
    u32 upload_pending[2];
    Camera camera;

    // Recording: the slot whose record function runs (-1 none) and its phase.
    i32 recording_feature;
    i32 recording_phase;

    // Feature registry (renderer_feature.h).
    RendererFeatureSlot* feature_slots;
    u32 feature_capacity, feature_count, feature_max;
    u32 feature_live;
    u32 feature_seq;
    u32 feature_reads;
    RendererPhaseList phase_lists[RENDERER_PHASE_COUNT];

    // Named uniform blocks (renderer_uniforms.h).
    RendererNamedBlock* blocks;
    u32 block_count, block_capacity;
    u32 lighting_hashes[RENDERER_LIGHTING_PARTS];
    u32 lighting_dirty;
    alignas(16) u8 lighting[RENDERER_LIGHTING_SIZE];
    GpuUniformRef lighting_ref;

    // Prepared GPU pipelines (renderer_pipeline_table.h); entries are never removed.
    RendererPipelineEntry* pipeline_table;
    u32 pipeline_count, pipeline_capacity;

    // Materials (material.h) and the textures unset texture properties bind: 2D white, normal,
    // black, ORM; 2D-array and 3D ones by TextureDefault.
    RendererMaterials* materials;
    GpuTexture default_textures[4];
    GpuTexture default_array_textures[5];
    GpuTexture default_3d_textures[5];
    // The depth-only target views without a scene depth read, this frame's scene colour copy with
    // the pipeline drawing it, and the opaque depth copy with its active flag
    // (renderer_scene_textures.h).
    GpuRenderTarget fallback_depth;
    u32 fallback_depth_cleared;  // its one clear to the far depth has been recorded
    GpuRenderTarget scene_color_target;
    GpuPipeline scene_copy_pipeline;
    GpuRenderTarget opaque_depth_copy;
    u32 opaque_depth_copy_active;

    // Renderer-owned storage buffers shaders read, by MaterialSrvSemantic (0: none yet); the modules
    // owning each fill their slot (renderer_bind_shader_buffers reads them).
    GpuBuffer srv_buffers[24];

    // The asset system whose unloaders call this renderer (renderer_unload.cpp), null when none.
    struct AssetSystem* assets;

    // The zero-filled storage buffer bound in place of the storage blocks no feature publishes,
    // and the FNV-1a 32 names of the blocks it stands in for.
    GpuBuffer neutral_storage;
    u32 neutral_storage_names[RENDERER_NEUTRAL_STORAGE_NAMES];

    // What the main pipeline's sample-count hook answered for the count in force: the configuration
    // in use, and the depth pre-pass pipeline made for it (0 until a switch made one).
    u32 committed_depth_prepass, committed_depth_primed, committed_resolved_final;
    GpuPipeline depth_prepass;

    // Sample-count switching (renderer_sample_count.h): the count being prepared (0 none) and its
    // configuration; while `switch_preparing` is up, targets and pass layouts are computed for it.
    u32 pending_sample_count;
    u32 switch_preparing;
    RendererSampleCountConfig pending_config;
    u32 build_cursor;  // the next pipeline-table entry to build a variant for
    GpuPipeline* wait_list;
    u32 wait_count, wait_capacity;
    struct RendererPipelineVariant* depth_prepass_variants;  // pre-pass pipelines of other configurations
    u32 depth_prepass_variant_count, depth_prepass_variant_capacity;
    // Draw slots after the submesh instances that instance batches draw from (0 without batches).
    u32 batch_region;
    RendererInstanceBatches* instance_batches;  // made by the first batch
    BlendshapeSystem* blendshapes;               // made by the first model with morph targets
    u32 commands_registered;  // "rperf" and "quality_target_fps" carry this renderer
    // Storage-block names pipelines read and features publish (renderer_services.h).
    struct RendererBlockName* block_names;
    u32 block_name_count, block_name_capacity;

    // Pass execution (renderer_pass.h): the run and target being drawn, the overlay's state and
    // the transient target pool.
    RendererPipelineRun* run;
    GpuRenderTarget pass_target;
    u32 overlay_allowed, in_overlay, overlay_suspended;
    RendererTransient* transients;
    u32 transient_count, transient_capacity;

    // Final pass (renderer_final.h): the spatial upscaler, whether a custom final is current, and
    // the rest of its state (made on first use).
    RendererSpatialUpscaler spatial_upscaler;
    u32 final_is_custom;
    struct RendererFinalState* final_state;
    struct RendererMotionState* motion;  // motion vectors (renderer_motion.h), null when not set up
    struct RendererViewModeState* view_mode_state;  // renderer_view_modes.h, null until first used

    // Instance tables this module answers for.
    u32* unculled_bits;
    GpuBuffer view_identity;  // u32 i at index i for every submesh instance slot
    u32 max_submesh_instances;
    u32 texture_cache_count;

    // Submesh instances (renderer_instances.h), the draw buckets (renderer_buckets.h) and the
    // frame's draw lists with the lanes' results (renderer_prepare.h).
    struct RendererInstances* instances;
    RendererBuckets buckets;
    struct RendererFrameLists* frame_lists;
    struct RendererViewPassState* view_pass;  // features' own passes (renderer_view_pass.h)
    struct RendererShadowState* shadow;       // the shadow provider and casters (renderer_shadows.h)
    struct RendererModels* models;                   // renderer_models.h
    struct RendererModelInstances* model_instances;  // renderer_model_instances.h

    // The geometry pool, draw templates and submesh records (renderer_geometry.h).
    RendererGeometry* geometry;
    RendererTextureCache* texture_cache;  // textures from assets (renderer_texture_asset.h)

    // The bone and transform buffer of 3x4 f32 matrices (renderer_transforms.h), null until the
    // model instancing makes it. With motion vectors it holds two halves of `transform_half`
    // matrices, one per frame parity; 0 means a single buffer that both frames share.
    GpuStreamBuffer* transforms;
    u32 transform_half;

    // Quality level and governor (renderer_quality.h); `quality` above is the current level.
    i32 quality_mode, quality_active, quality_follow_app_rate, quality_changing;
    struct QualityGovernor* quality_governor;
    u64 quality_clock_start, quality_last_tick;  // ns on os_now_ns; last tick 0 = none
    struct AssetSystem* quality_assets;
    u32 render_size_dirty;  // applied by renderer_apply_resize

    // Settings (renderer_settings.h).
    f32 exposure_ev100;
    u32 post_direct_warned;  // DIRECT output named an effect it cannot draw
    u32 projection_override;
    f32 projection_fov_degrees, projection_depth_range;
    f32 lod_distance_scale[4][2];  // by quality level
    u32 lod_fade[4];
    u64 upload_budget;  // bytes per frame, 0 = no limit
    u32 scene_color_copy;
    u32 foveation;  // 0 off, 1 to 3
    // The foveation shading-rate image and what it was built for (renderer_foveation.h).
    GpuTexture foveation_image;
    u32 foveation_built[5];       // level, render width, render height, views, sample count
    f32 foveation_centres[4][2];  // per view, pixels
    f32 ambient_color[3];  // linear
    f32 ambient_intensity;
    // Draw-time values a record function sets for the rest of its frame; the next frame's draw
    // stage clears them. The debug view is a copy: the caller's record may not outlive its call.
    GpuTexture post_color;  // 0: the pipeline's own HDR colour
    RendererDebugView debug_view;
    // Roles single features take on (feature handle 0 = none), and the texture mip bias the jitter
    // source and the render size give, with the custom offset an application set.
    RendererJitterFn* jitter_fn;
    void* jitter_user;
    u32 jitter_feature;
    RendererMainLightFn* main_light_fn;
    void* main_light_user;
    u32 main_light_feature;
    // The main light source's factors on light 0's colour for this frame (renderer_frame_main_light);
    // while main_light_tinted is 0 the frame colour is the colour as set.
    u32 main_light_tinted;
    f32 main_light_tint[3];
    f32 mip_bias, custom_mip_bias;
    u32 custom_mip_bias_set;
    u32 transparent_disabled;  // the console turned the transparent pass off

    // GPU scope names of the material draws (renderer_draw_lists.h), made once per key.
    struct RendererDrawScopeName* draw_scope_names;
    u32 draw_scope_count, draw_scope_capacity;
    // Per-draw GPU timing (the draw code sets it when the profiler asks for it) and the GPU pass
    // being drawn, which a draw scope split begins again.
    u32 draw_gpu_scopes;
    GpuPassDesc draw_pass;

    // The camera the application set to draw with instead of the frame's (renderer_accessors.h),
    // the last frame's begin camera, and the frame's projection jitter in pixels.
    u32 camera_override;
    Camera own_camera;
    Camera begin_camera;
    f32 jitter[2];
};

// ---- Creation and shutdown (renderer_init.cpp) ----

// Makes a working renderer from a description (null: every default) on the main thread after
// gpu_init: its shared arena and state, the validated settings, the named uniform blocks, the
// default textures, the main pipeline, the tables sized from the limits, and finally the asset
// unloaders, the engine registry entry "RendererState" and the console commands. Never null:
// no GPU device, an invalid custom pipeline or limits past the draw-slot field are assertions.
RendererState* renderer_init(const RendererInitDesc* desc);
// Undoes renderer_init in reverse: stops following the asset system, clears the registry entry
// (when it names this renderer), unregisters the console commands, destroys the features, GPU
// objects and tables, and releases the shared arena with the state in it. The pointer dangles after.
void renderer_shutdown(RendererState* renderer);
// The neutral named uniform blocks in table order, then the neutral storage block.
void renderer_register_default_blocks(RendererState* renderer);
// The 1x1 textures unset material textures bind: 2D white, normal, black, ORM, and a 2D-array and
// a 3D texture for each TextureDefault.
void renderer_make_default_textures(RendererState* renderer);

// ---- State ----

// Sets up an empty renderer record over its own arena: the allocator, the feature registry with
// 16 zeroed slots, the named block table with the _QvLighting part names, no recording feature,
// no quality chosen. The creation step builds everything else on it.
void renderer_state_init(RendererState* renderer, u64 arena_reserve);
void renderer_state_release(RendererState* renderer);
// The same record pushed zeroed into its own new arena (released with that arena).
RendererState* renderer_state_create(u64 arena_reserve);

// Bit `slot` of the unculled set: the instance in that slot skips frustum culling.
u32 renderer_instance_unculled(const RendererState* renderer, u32 slot);
// Stereo drawn in FULL output: two or more views and not TILE.
bool renderer_stereo_full(const RendererState* renderer);
u32 renderer_texture_cache_count(const RendererState* renderer);

// ---- Calling rules: each asserts "<fn>: <rule>" when broken ----

void renderer_rule_outside_draw(const RendererState* renderer,
                                const char* fn);  // "must not be called during draw_frame"
void renderer_rule_main_outside_draw(const RendererState* renderer, const char* fn);
void renderer_rule_main(const char* fn);
void renderer_rule_main_record(const RendererState* renderer, const char* fn, bool need_feature);
void renderer_rule_draw_record(const RendererState* renderer,
                               const char* fn);  // "during draw_frame only from a record fn"
void renderer_rule_call_from_record(const RendererState* renderer, const char* fn);
void renderer_rule_after_resolve(const RendererState* renderer, const char* fn);

// ---- The creation description ----

// Fills every zero field that has a default (the caller's record is `in`, null = all zero) into
// `out`, then runs the validation steps 1 to 5 and the limit lowering below. Logs each change.
void renderer_init_desc_resolve(const RendererInitDesc* in, RendererInitDesc* out);
// The view-count and output-mode checks (reads the output target through the GPU backend).
void renderer_init_validate(RendererInitDesc* desc);
void renderer_init_exclude_in_tile(u32* flag, const char* name);
void renderer_init_exclude_in_stereo(u32* flag, const char* name);
void renderer_init_apply_stereo_rules(RendererInitDesc* desc);
const char* renderer_init_ssr_refusal(const RendererInitDesc* desc);
// A back end without bindless textures asks these before renderer_init: the reason it cannot
// draw a description with TILE or DIRECT output, or with two or more views; null when it can.
const char* renderer_tile_refusal(const RendererInitDesc* desc, bool bindless);
const char* renderer_stereo_refusal(const RendererInitDesc* desc, bool bindless);
// The settings derived from a resolved description (render mode, motion vectors, coverage, the
// alpha-coverage fallback, the transparent limit), stored into the renderer, then the render size.
void renderer_init_derive(RendererState* renderer, const RendererInitDesc* resolved);
// Display size, render size and render fraction from the output size, scale and upscale mode.
void renderer_update_render_size(RendererState* renderer);

// ---- Asset unloaders (renderer_unload.cpp) ----

// Follows an asset system: what the renderer built from an asset is dropped when the asset system
// unloads it (a cooked model's deferred decodes run first, as before new bytes replace its blob),
// and cooked materials list the shader variants this renderer's modes need (the material hooks).
// Again with the same system: nothing; with another one: assertion.
void renderer_register_asset_unloaders(RendererState* renderer, struct AssetSystem* assets);
// Stops following (the first step of shutdown): the asset system no longer calls this renderer.
void renderer_unregister_asset_unloaders(RendererState* renderer);
// The asset system's material hooks (renderer_asset_hooks.cpp): filled with this renderer's
// modes, checks and variant naming; removal only takes back a table this renderer installed.
void renderer_install_material_hooks(RendererState* renderer);
void renderer_remove_material_hooks(RendererState* renderer);
// The material unloader's work: releases the material made for `asset`, when there is one.
void renderer_unload_material_asset(RendererState* renderer, u64 asset);
