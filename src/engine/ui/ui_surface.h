// ui_surface.h: UI surfaces, panels of UI that live in the 3D scene: each is laid out with the
// ordinary Weave calls between ui_surface_begin and ui_surface_end, drawn by the UI into a render
// target of its own, and shown by the renderer on a flat or bent rectangle (a submesh instance with
// the "ui_surface" material), optionally turned to the camera and with a mip chain. Also what the
// UI keeps for all surfaces (the slots, the shared layout context, the offscreen program set) and
// the retargeting of the whole UI (ui_set_target, ui_set_viewport).
// Callers: the application (create, begin/end, destroy, placement, per-frame update), the UI frame
// (ui_begin_frame's release and rebind), ui_shutdown, the batch programs (ui_target_programs).
// Threads: the main lane only.
// Errors: a zero canvas or a non-positive pixels-per-unit value is an assertion; a full table of
// surfaces, or a render target the GPU refuses, returns null (ERROR); mips without the rgba8 colour format log an ERROR and sample one level; a
// mip pipeline not ready yet binds the plain target and retries on later frames.
// Never: frees a surface's GPU or renderer objects before three UI frames have passed since its
// destruction (frames in flight may still draw it); keeps a material store of its own.
#pragma once

#include "engine/ui/ui_layers.h"
#include "engine/ui/weave/weave.h"
#include "lib/base.h"

struct UISystem;
struct RendererState;
struct Camera;
struct MaterialDesc;

#define UI_SURFACE_SLOTS 256u
#define UI_SURFACE_ELEMENTS 1024
#define UI_SURFACE_WORDS 16384
#define UI_SURFACE_RELEASE_FRAMES 3u
#define UI_SURFACE_MAX_SEGMENTS 128u

struct UISurfaceDesc {
    u32 canvas_w, canvas_h;  // the surface's own pixels (its render target)
    f32 ppu;                 // pixels per world unit
    f32 width;               // world units; > 0 decides, ppu then = canvas_w / width
    u32 oriented;            // 0: faces the camera at every ui_surfaces_update
    f32 position[3];
    f32 rotation[4];  // x, y, z, w
    f32 scale;        // <= 0 means 1
    f32 clear_color[4];
    u32 no_depth_test;
    u32 cull_back;
    u32 mips;
    f32 bend;  // radians of arc; |bend| <= 1e-4 is flat
    u32 bend_vertical;
};

struct UISurface {
    RendererState* renderer;
    u64 target;
    u64 submesh, material, instance;
    u32 oriented;
    f32 world_w, world_h;
    f32 bend_length;  // along the bent axis, 0 when flat
    f32 clear_color[4];
    u64 saved_target;
    f32 position[3], rotation[4], scale;
    u64 bound_texture;  // last set as the material's "albedo"
    u64 mip_texture;
    u32 mip_levels, mips_failed;
    u32 empty_warned, in_use, retired, retire_frame;
    UILayerCache layers;
};

// What the UI keeps for all its surfaces (UISystem.surfaces).
struct UISurfaces {
    UISurface* slots;  // UI_SURFACE_SLOTS, on the UI's system arena at the first creation
    Weave_Context* weave;
    Weave_Arena weave_memory;
    Arena* weave_arena;  // "ui: surface weave"
    // The offscreen program set; borrowed from the window set when the UI itself draws into a
    // render target (then never destroyed here).
    u64 quad_programs[7];
    u64 text_program;
    u64 text_shadow_program;
    u32 programs_borrowed;
    UISurface* drawing;           // between ui_surface_begin and ui_surface_end
    MaterialDesc* material_desc;  // built once, on the system arena
    u64 mip_pipeline;
};

// ---- Upkeep shared by every surface ----

// The layout context for all surfaces, made once; later calls do nothing.
void ui_surface_weave_init(UISystem* ui);
// The offscreen program set, made once (copied from the window set when the UI draws into a target).
void ui_surface_programs(UISystem* ui);
// The quad programs, text and text-shadow program for this draw: the overlay set while a
// renderer's overlay of another format is drawing, the offscreen set while the UI draws into a
// render target and the set exists, else the window set.
const u64* ui_target_quad_programs(const UISystem* ui);
u64 ui_target_text_program(const UISystem* ui);
u64 ui_target_text_shadow_program(const UISystem* ui);
// ui_begin_frame's surface steps: releases retired slots whose frame has come, then retries
// pending mips and rebinds the texture of every live slot.
void ui_surfaces_begin_frame(UISystem* ui);
// Releases every slot still in use, now (ui_shutdown, after the GPU has finished and before the
// surfaces' renderer shuts down).
void ui_surfaces_shutdown(UISystem* ui);

// ---- Surfaces ----

// Null when all slots are in use. A null renderer makes only the UI side (target, layout).
UISurface* ui_surface_create(UISystem* ui, RendererState* renderer, const UISurfaceDesc* desc);
// Drawing a surface: between ui_begin_frame and the window layout's finish (its draw clears the
// frame's per-frame draw state, as any of the UI's own passes does).
void ui_surface_begin(UISystem* ui, UISurface* surface);
void ui_surface_end(UISystem* ui, UISurface* surface);
void ui_surface_destroy(UISystem* ui, UISurface* surface);
void ui_surfaces_collect(UISystem* ui);
// Places every live surface: its own rotation when oriented, else turned to the camera; scaled
// (world_w x scale, bend_length x scale or 1 when flat, world_h x scale).
void ui_surfaces_update(UISystem* ui, const Camera* camera);
void ui_surfaces_retry_mips(UISystem* ui);
void ui_surface_set_transform(UISurface* surface, const f32 position[3], const f32 rotation[4], f32 scale);
void ui_surface_set_opacity(UISurface* surface, f32 alpha);
void ui_surface_set_visible(UISurface* surface, u32 visible);
u64 ui_surface_target(const UISurface* surface);

// ---- The UI's own target ----

void ui_set_target(UISystem* ui, u64 target, u32 clear, const f32 clear_color[4]);
void ui_set_viewport(UISystem* ui, u32 width, u32 height, f32 ratio);

// ---- Scene side (ui_surface_scene.cpp) ----

// A surface mesh in unit space (arrays of the caller's allocator through the thread's temporary
// scope): positions, normals, tangents (4), UVs, 16-bit indices, bounds.
struct UISurfaceMesh {
    u32 vertex_count, index_count;
    f32* positions;
    f32* normals;
    f32* tangents;
    f32* uvs;
    u16* indices;
    f32 bounds_min[3], bounds_max[3];
};
// Segments of a bent mesh: clamp(ceil(|bend| x 120 / pi), 2, 128).
u32 ui_surface_bend_segments(f32 bend);
void ui_surface_mesh_flat(Arena* arena, UISurfaceMesh* out);
void ui_surface_mesh_bent(Arena* arena, f32 bend, u32 vertical, UISurfaceMesh* out);
// The rotation that turns a surface's front (+y) to the camera, upright with it.
void ui_surface_billboard(const f32 camera_rot[4], f32 out[4]);
// floor(log2(max(w, h))) + 1.
u32 ui_surface_mip_levels(u32 width, u32 height);
// The submesh, material and instance of a new surface (the slot's placement fields are set).
void ui_surface_scene_create(UISystem* ui, UISurface* s, const UISurfaceDesc* desc);
void ui_surface_scene_release(UISurface* s);
// Destroys the mip pipeline.
void ui_surface_scene_shutdown(UISystem* ui);
void ui_surface_place(UISurface* s, const f32 rotation[4], f32 y_scale);
void ui_surface_bind(UISurface* s, u64 texture);
// The mip chain from the render target; false when the pipeline is not ready.
u32 ui_surface_generate_mips(UISystem* ui, UISurface* s);
