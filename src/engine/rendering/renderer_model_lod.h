// renderer_model_lod.h: LOD rows of model instances after the first (add_lod) and their choice
// each frame: the frame's LOD parameters (camera travel, tangents, the force flag), the selection
// of one model instance (with its rows' per-cascade masks), and the lane step frame preparation
// runs over the instance slots.
// Callers: the application (add_lod), frame preparation (parameters on the main thread, the lane
// step on every lane), tests.
// Threads: add_lod on the main thread outside the frame; the lane step on every lane of the
// preparation scope, each lane writing only the instances of its own slot range.
// Errors: a dead instance or model is an assertion; a full row array logs one ERROR and changes
// nothing.
// Never: calls the shadow hook from a lane (LOD switches show and hide rows without it).
#pragma once

#include "lib/base.h"

struct RendererState;
struct Camera;
struct AssetSystem;
struct ShadowFrameSetup;
struct FrustumSet;
struct RendererModelInstance;

// One entry of a set_lods list: a model, or (model 0) the model uploaded for a model asset.
struct RendererLodListEntry {
    u64 model_asset;
    f32 switch_coverage;
    u64 model;
};

// What every selection of a frame reads.
struct RendererLodView {
    f64 travel;          // accumulated movement of the camera's LOD origin
    f32 origin[3];       // the camera's LOD origin
    f32 half_tangent;    // half the vertical tangent span, at least 1e-4
    f32 switch_tangent;  // half tangent / the quality level's LOD distance scale
    f32 cull_tangent;    // half tangent / the quality level's cull distance scale
    u32 fade;            // the level's LOD fade switch
    u32 force;           // every object is looked at this frame
    u32 cascades;        // shadow cascades fitted this frame (0 without shadows)
    // Per cascade: shadow texels per world unit over output pixels, so that times an object's
    // radius x half tangent / switch tangent it reads like a view coverage.
    f32 cascade_metrics[4];
};

// Appends a row for `model` that starts hidden; -1 into the instance's threshold.
void add_lod(RendererState* renderer, u64 instance, u64 model, f32 switch_coverage);
// add_lod with the model uploaded for `model_asset` (once per asset); a refused upload has logged
// its ERROR and adds nothing.
void renderer_model_instance_add_lod_asset(RendererState* renderer, AssetSystem* assets, u64 instance,
                                           u64 model_asset, f32 switch_coverage);
// Replaces rows 1.. by the list: thresholds must fall strictly (else one ERROR, nothing changes);
// row 0 becomes the drawn one; the longest prefix of rows naming the same models is kept (only
// its thresholds rewritten), the rest released and the remaining entries appended.
void set_lods(RendererState* renderer, AssetSystem* assets, u64 instance, const RendererLodListEntry* list,
              u32 count);
// Whether rows 1.. are exactly the list (models and thresholds).
bool renderer_model_instance_lods_equal(RendererState* renderer, u64 instance, const RendererLodListEntry* list,
                                        u32 count);
// Whether an entry names `model`, directly or through the model uploaded for its asset.
bool renderer_lod_entry_same_model(RendererState* renderer, const RendererLodListEntry* entry, u64 model);
// Half the vertical tangent span of `camera`'s projection, at least 1e-4: what coverages divide by.
f32 camera_lod_half_tangent(const Camera* camera);
// The LOD-fade switch of a quality level (renderer_set_lod_fade); levels other than 0-3 read level 2.
u32 renderer_lod_fade_setting(const RendererState* renderer, i32 level);
// The instance's screen coverage in the main view of the last preparation: half its bounds'
// diagonal over (distance from the view, at least 1e-4) x the view's half tangent; 0 when it is
// hidden, outside the renderer's view mask, has no row drawn or is outside the main frustum; 1
// before any view was prepared.
f32 renderer_model_instance_coverage(RendererState* renderer, u64 instance);
// Main thread, once a frame before the lanes select (after the shadow fit): folds this frame's
// camera movement into the travel and forces a pass when the tangents, scales or cascade metrics
// moved by more than 1 %, or the cascade count or fade switch changed (or on the first frame, and
// when this frame's or the last frame's LOD origin is not finite: that step adds no travel).
// `setup` null: no cascades. `inv_height` is 1 / max(output height x pixel ratio, 1). Keeps what it
// writes into `out` (returned) as the last view.
RendererLodView* renderer_lod_view_build(RendererLodView* out, RendererState* renderer, const Camera* camera,
                                         const ShadowFrameSetup* setup, f32 inv_height);
// One model instance slot; returns its next threshold (1e300: only on forced passes; -1 when it
// moved where no view or cascade sees it, its marks kept for the next frame). An owned CPU palette
// whose bones changed is queued on `lane`'s palette list (null: marked for upload at once).
f64 model_instance_lod_select(RendererState* renderer, u32 slot, const RendererLodView* params,
                              struct RendererLaneState* lane);
// Whether `bounds` of the instance touch a view's frustum of this frame or, for a caster, one of
// `cascades` (null: none); true before the frame has lists. A moved instance seen nowhere (new nor
// previous bounds) keeps its changes for a later frame.
bool renderer_instance_bounds_visible(const RendererState* renderer, const RendererModelInstance* instance,
                                      const FrustumSet* cascades, const f32 bounds[6]);
// Every lane: the due instances of the lane's slice of model instance slots.
void renderer_model_instances_lod_lane(RendererState* renderer, const RendererLodView* params);

// Per-row setters: every live submesh instance of row `row` (rows past the instance's are
// ignored). The mask is the shadow cascade byte; drawn is set only while the instance is visible.
void renderer_lod_row_set_mask(RendererState* renderer, u64 instance, u32 row, u8 mask);
void renderer_lod_row_set_drawn(RendererState* renderer, u64 instance, u32 row, u32 on);
