// gizmos.h: the engine's immediate-mode debug and tool drawing layer. Any lane queues lines,
// points, triangles, grids and solid or wireframe shapes during a frame; once per frame the main
// thread's update takes the two line and triangle layers (scene = depth-tested, overlay = on top),
// merges the lanes' grids, and expands the shapes into instances of seven primitive meshes, culls
// them against the camera's frustum, sorts them into draw groups and writes their 128-byte draw
// records and 12-byte wire segments, then uploads what the frame uses. The draw parts record the
// two layers into an open pass: through the renderer feature "gizmos" (attached), through
// gizmos_flush into the system's own target (stand-alone), or called by an application's own pass.
// Callers: game and tool code (the drawing operations, from any lane), the application's frame
// (gizmos_update or gizmos_flush on the main thread, after the lanes' barrier), the renderer (the
// feature's prepare, sample-count and record callbacks).
// Threads: segments and triangles from any thread (atomic reservations per layer, a lane taking a
// run of slots at a time while the layer is far from its limit); shapes and grids only from a lane (a thread with a
// ThreadContext), into that lane slot's own list, without locks; create, update, flush, destroy, attaching and
// drawing on the main thread only. No lane may queue while the update runs. Errors: a layer past its limit, a lane
// list at its capacity limit (or past what the system arena holds) and a frame with more than GIZMO_MAX_DRAWS visible
// shape instances drop the excess for that frame and log one WARN each in "rendering" naming the limit; nothing is
// written past a reservation, and the frame build's scratch stays within GIZMO_MAX_DRAWS instances. A wrong renderer,
// a second attach and a flush of an attached system log one ERROR and change nothing.
// Without a GPU device (headless tools, tests) the system makes no GPU objects and requests no
// assets: the frame's outputs stay in the CPU arrays of the record and the caller decodes the five
// cooked models (gizmo_model_decode_surface) and hands them to gizmos_build_geometry. With one, the
// five models "engine/primitives/{cube,sphere,hemisphere,cylinder,cone}.glb" are requested at
// creation and the geometry is built on the first update after all are ready; until then, and
// for good when one of them does not decode (one ERROR naming it), shapes are dropped (lines,
// triangles and grids still draw).
// Never: keeps anything from one frame to the next but list capacities; allocates for segments and
// triangles; takes a lock; detaches itself when destroyed (the caller detaches first).
#pragma once

#include "engine/assets/assets.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_stream_buffer.h"
#include "engine/rendering/renderer.h"
#include "lib/base.h"
#include "lib/memory.h"

#define GIZMO_PRIMITIVE_COUNT 7u
#define GIZMO_MODEL_PRIMITIVES 5u        // cube, sphere, hemisphere, cylinder, cone: from model files
#define GIZMO_MAX_DRAWS 4096u            // draw records per frame (the draw buffer's elements)
#define GIZMO_MAX_WIRE_SEGMENTS 524288u  // wire segments per frame (6,291,456 bytes of 12)
#define GIZMO_DEFAULT_LIMIT 65536u       // max_line_segments and max_triangles when given as 0
#define GIZMO_PIPELINE_COUNT 14u
#define GIZMO_LANE_BLOCK 256u  // slots a lane reserves at once while the layer is far from full

struct ThreadContext;
struct SubMeshBlobAsset;
struct RendererPhaseContext;

enum GizmoShapeKind : u32 {
    GIZMO_SHAPE_BOX = 0,       // p0-p3 rotation (x, y, z, w); p4-p6 half extents
    GIZMO_SHAPE_SPHERE = 1,    // p0 radius
    GIZMO_SHAPE_CAPSULE = 2,   // p0-p3 rotation; p4 total height with both caps; p5 radius; axis +Y
    GIZMO_SHAPE_ARROW = 3,     // p0-p2 direction; p3 length; p4 shaft radius; p5 head length; p6 head radius
    GIZMO_SHAPE_ARC = 4,       // p0-p3 rotation; p4-p6 half size (a uniform r gives outer radius r)
    GIZMO_SHAPE_OCTANT = 5,    // p0-p3 rotation; p4-p6 half size
    GIZMO_SHAPE_CYLINDER = 6,  // p0-p3 rotation; p4 height; p5 radius; axis +Y
    GIZMO_SHAPE_CONE = 7,      // as the cylinder, apex at +Y
};

// One line segment or point of a layer, as the line shader reads it. Colour already linear.
struct GizmoSegment {
    f32 a[3];
    f32 width;  // pixels; the point size for a point
    f32 b[3];
    f32 point;  // 0 for a segment, 1 for a point (a = b)
    f32 color[4];
};
static_assert(sizeof(GizmoSegment) == 48 && offsetof(GizmoSegment, b) == 16 && offsetof(GizmoSegment, point) == 28 &&
                  offsetof(GizmoSegment, color) == 32,
              "GizmoSegment layout");

// One filled triangle of a layer; the pad words are 0. Colour already linear.
struct GizmoTriangle {
    f32 a[3];
    u32 pad0;
    f32 b[3];
    u32 pad1;
    f32 c[3];
    u32 pad2;
    f32 color[4];
};
static_assert(sizeof(GizmoTriangle) == 64 && offsetof(GizmoTriangle, b) == 16 && offsetof(GizmoTriangle, c) == 32 &&
                  offsetof(GizmoTriangle, color) == 48,
              "GizmoTriangle layout");

// One queued shape. Colours are sRGB (alpha linear) until the frame build converts them.
struct GizmoShape {
    u32 kind;  // GizmoShapeKind; 8 and above are ignored
    f32 color[4];
    u32 wire;   // nonzero: the wireframe instead of the surface
    u32 scene;  // 1 scene layer, 0 overlay
    f32 position[3];
    f32 params[7];  // by kind, see GizmoShapeKind; unused words 0
};

// One grid plane in the local XZ plane of its transform (Y is its normal). Colours sRGB.
struct GizmoGridDesc {
    f32 position[3];
    f32 rotation[4];
    u32 infinite;
    f32 half_size_x;
    f32 half_size_z;
    f32 cell_size;    // 0, less or NaN: 1
    f32 major_every;  // cells between major lines; 0 or less: 10
    f32 line_color[4];
    f32 major_color[4];
    f32 background[4];
    f32 fade_distance;
    u32 border;           // also the outline of a bounded grid
    f32 border_color[4];  // used when its alpha is above 0, else line_color
    f32 border_width;     // pixels; 0 or less: 1.5
    u32 scene;
};

struct GizmoArrowDesc {
    f32 position[3];
    f32 direction[3];
    f32 length;
    f32 shaft_radius;
    f32 head_length;  // 0 or less: 0.35 x length; never more than the length
    f32 head_radius;  // 0 or less: 2.5 x shaft radius
    f32 color[4];
    u32 wire;
    u32 scene;
};

struct GizmoAxesDesc {
    f32 position[3];
    f32 rotation[4];
    f32 length;
    f32 shaft_radius;
    f32 head_length;
    f32 head_radius;
    u32 scene;
};

// A lane's shape or grid list. Grows by doubling (8 from 0), lowered to capacity_limit when that is
// nonzero; an append to a list already at its limit, or one the system arena cannot grow, is
// dropped and counted in `dropped`.
struct GizmoShapeList {
    u32 capacity, count;
    u32 capacity_limit;  // 0: none
    u32 dropped;         // appends refused since the last update
    GizmoShape* items;
    Allocator allocator;
};
struct GizmoGridList {
    u32 capacity, count;
    u32 capacity_limit;
    u32 dropped;
    GizmoGridDesc* items;
    Allocator allocator;
};

// One of the seven primitive meshes in the shared vertex words and u16 indices (indices are local
// to their mesh: the shaders add the offset).
struct GizmoPrimitive {
    u32 vertex_offset;  // first word of the surface vertices
    u32 first_index;
    u32 index_count;         // triangle list
    u32 wire_vertex_offset;  // first word of the wireframe vertices
    u32 wire_segment_count;  // 0 for the generated primitives 5 and 6
    u32 words_per_vertex;
    f32 bounds_min[3], bounds_max[3];
    f32 wire_bounds_min[3], wire_bounds_max[3];
};

// A mesh compiled into the program: the wireframes of primitives 0-4 (`indices` a line list) and
// the generated quarter ring and sphere octant (primitives 5 and 6, `indices` a triangle list).
struct GizmoWireMesh {
    u32 vertex_count;
    u32 index_count;
    const f32* positions;  // 3 per vertex
    const f32* normals;    // 3 per vertex
    const u16* indices;
    f32 bounds_min[3], bounds_max[3];
};

// The decoded first submesh of one primitive model: vertices already in the packed layout.
struct GizmoSurfaceMesh {
    const u32* words;  // vertex_count x words_per_vertex
    const u16* indices;
    u32 vertex_count, index_count, words_per_vertex;
    f32 bounds_min[3], bounds_max[3];
};

// One shape instance of a frame build (scratch).
struct GizmoInstance {
    i32 primitive;  // 0-6 (instances outside the frustum are not kept)
    f32 model[16];  // by columns: X, Y, Z axes (w 0), translation (w 1)
    f32 color[3];   // sRGB
    f32 alpha;
    u32 wire;
    u32 transparent;  // surface with alpha below 0.99
    u32 scene;
    u32 capsule_part;
    f32 capsule_half_height;
    f32 distance_sq;  // camera to the centre of the world box
    u32 slot;
};

// The per-instance record the shape shaders read (colour linear).
struct GizmoDrawRecord {
    f32 model[16];
    u32 vertex_offset;  // wire_vertex_offset for wireframes
    u32 words_per_vertex;
    u32 capsule_part;
    f32 capsule_half_height;
    f32 color[3];
    f32 alpha;
    f32 bounds_min[3];     // wire bounds for wireframes, else surface bounds
    f32 bounds_extent[3];  // max - min of the same box
    u32 reserved[2];
};
static_assert(sizeof(GizmoDrawRecord) == 128 && offsetof(GizmoDrawRecord, vertex_offset) == 64 &&
                  offsetof(GizmoDrawRecord, capsule_half_height) == 76 && offsetof(GizmoDrawRecord, color) == 80 &&
                  offsetof(GizmoDrawRecord, alpha) == 92 && offsetof(GizmoDrawRecord, bounds_min) == 96 &&
                  offsetof(GizmoDrawRecord, bounds_extent) == 108 && offsetof(GizmoDrawRecord, reserved) == 120,
              "GizmoDrawRecord layout");

// One segment of a wireframe instance: vertex indices a and b within its primitive's wireframe.
struct GizmoWireSegment {
    u32 slot;  // the instance's draw record
    u32 a, b;
};
static_assert(sizeof(GizmoWireSegment) == 12, "GizmoWireSegment layout");

// A lane's own state for segments and triangles: the run of slots it reserved in each layer (one
// shared counter touched by every line from 8 lanes costs more than the line itself), and the
// last colour it converted. Written only by its lane; the update takes back the unused slots.
struct alignas(64) GizmoLaneCursor {
    u32 next[2][2], end[2][2];  // [0 segments, 1 triangles][0 scene, 1 overlay]
    u32 color_valid;
    f32 srgb[3], linear[3];
};

// The pipelines the system draws with, in this fixed order: scene opaque shapes, wireframes,
// transparent shapes, lines, triangles, bounded grids, infinite grids (0-6); then the overlay's
// opaque shapes, other shapes, wireframes, lines, triangles, bounded grids, infinite grids (7-13).
// 0 where a pipeline is not made.
struct GizmoPipelineSet {
    GpuPipeline pipelines[GIZMO_PIPELINE_COUNT];
};

struct GizmoInitDesc {
    AssetSystem* assets;
    GpuRenderTarget render_target;  // stand-alone drawing: its first colour format is the pipelines'
    u32 sample_count;               // 0 means 1
    RendererState* renderer;        // null: stand-alone
    u32 max_line_segments;          // per layer and in total; 0 means 65536
    u32 max_triangles;              // 0 means 65536
};

struct GizmoFrameDesc {
    const Camera* camera;  // culling and sorting; required once the geometry is built
    f32 clear_color[4];    // stand-alone drawing only
    u32 keep_contents;     // stand-alone drawing only
    f32 line_width;        // wireframe width in pixels; 0 or less: 2
    u32 width, height;     // stand-alone drawing only
};

struct GizmoSystem {
    Arena* arena;  // owns the record and every list
    Allocator allocator;
    Arena* frame_arena;  // the four layer arrays and the CPU copies of the draw and wire buffers
    AssetSystem* assets;
    GpuRenderTarget render_target;
    RendererState* renderer;
    u32 feature;  // 0: not attached
    u32 sample_count;
    u8 lanes;  // lane slots with a list, from the creating thread's context
    GizmoShapeList* shape_lists;
    GizmoGridList* grid_lists;
    GizmoGridList grids;  // the frame's merged grids, lane by lane
    GizmoLaneCursor* cursors;

    u32 max_line_segments, max_triangles;
    GizmoSegment* segments[2];    // [0] scene, [1] overlay; after the update [0] holds both
    u32 segment_counter[2];       // slots handed out, including lanes' unused runs; atomic
    GizmoTriangle* triangles[2];  // as the segments
    u32 triangle_counter[2];
    u32 scene_segments, overlay_segments;    // this frame's, overlay behind scene in segments[0]
    u32 scene_triangles, overlay_triangles;  // likewise in triangles[0]

    u32 geometry_ready;
    u32 geometry_failed;  // a requested model did not decode (logged once): shapes stay undrawn
    GizmoPrimitive primitives[GIZMO_PRIMITIVE_COUNT];
    u32* vertex_words;  // the shared vertex words ("gizmo vertices"), once built
    u32 vertex_word_count;
    u16* indices;  // the shared indices ("gizmo indices")
    u32 index_count;

    GizmoPipelineSet pipelines;  // destroyed with the system
    GizmoPipelineSet pending;    // built while a sample-count switch prepares
    u32 pending_flag;            // atomic: `pending` holds a set
    u64 overlay_layout_key;      // attached: the OVERLAY pass layout the overlay's pipelines (7-13) fit
    u64 pending_overlay_key;     // the same for `pending`, when it holds overlay pipelines

    // GPU objects (all 0 without a device).
    u32 gpu;                                     // 1: the GPU objects below exist
    GpuBuffer line_buffer;                       // "gizmo line segments", max_line_segments x 48
    GpuBuffer triangle_buffer;                   // "gizmo triangles", max_triangles x 64
    GpuStreamBuffer draw_buffer;                 // "gizmo draw buffer", GIZMO_MAX_DRAWS x 128
    GpuBuffer wire_buffer;                       // "gizmo wire segments", GIZMO_MAX_WIRE_SEGMENTS x 12
    GpuBuffer vertex_buffer;                     // "gizmo vertices", once the geometry is built
    GpuBuffer index_buffer;                      // "gizmo indices"
    AssetHandle models[GIZMO_MODEL_PRIMITIVES];  // cube, sphere, hemisphere, cylinder, cone

    u32 frame_built;
    u32 prepared;
    f32 wire_line_width;
    f32 camera_pos[3];

    // Frame build outputs. draws[] holds the frame's records by slot.
    GizmoDrawRecord* draws;  // GIZMO_MAX_DRAWS
    u32 draw_count;
    u32 opaque_count[GIZMO_PRIMITIVE_COUNT], opaque_first[GIZMO_PRIMITIVE_COUNT];          // scene surfaces
    u32 wire_group_count[GIZMO_PRIMITIVE_COUNT], wire_group_first[GIZMO_PRIMITIVE_COUNT];  // scene wireframes
    u32 transparent_first, transparent_count;
    u8* transparent_primitives;  // GIZMO_MAX_DRAWS, in draw order
    u32 overlay_first, overlay_opaque_count, overlay_other_count;
    u8* overlay_primitives;                      // GIZMO_MAX_DRAWS: the opaque model primitives, then the others
    u32 overlay_wire_first, overlay_wire_count;  // list W
    GizmoWireSegment* wire_segments;             // GIZMO_MAX_WIRE_SEGMENTS: scene, then overlay
    u32 scene_wire_segments, overlay_wire_segments;
};

// ---- Lifecycle ----

// A new system; the creating thread must have a ThreadContext (its lane total sizes the lists).
GizmoSystem* gizmos_create(const GizmoInitDesc* desc);
void gizmos_destroy(GizmoSystem* system);

// Lays out the seven primitives in the shared vertex words and indices: the five decoded model
// surfaces (cube, sphere, hemisphere, cylinder, cone, in that order), the five wireframes, then the
// quarter ring and sphere octant; fills `primitives` and sets geometry_ready. Main thread, once.
// Surface words are copied as decoded; the wireframe and generated vertices are packed here, 4
// words each, against their own bounds (wire_bounds_* for wireframes, bounds_* for primitives 5
// and 6). A mesh without indices or vertices asserts.
void gizmos_build_geometry(GizmoSystem* system, const GizmoSurfaceMesh surfaces[GIZMO_MODEL_PRIMITIVES]);
u32 gizmos_primitives_ready(const GizmoSystem* system);

// The pipeline set: the getter copies the 14 handles out in the set's order; the setter copies a
// set in, overwriting the held handles without destroying them (whoever owns those destroys
// them); the system destroys what it holds when it is destroyed.
void gizmos_get_pipelines(GizmoPipelineSet* out, const GizmoSystem* system);
void gizmos_set_pipelines(GizmoSystem* system, const GizmoPipelineSet* set);

// The frame update (main thread; elsewhere nothing happens): takes the line and triangle layers
// (resetting their counters), merges the grids, and, once the geometry is built, runs the frame
// build; before that, the frame's shapes are dropped.
void gizmos_update(GizmoSystem* system, const GizmoFrameDesc* frame);

// ---- Drawing operations (any lane, between updates) ----

void gizmos_add_line(GizmoSystem* s, const f32 a[3], const f32 b[3], const f32 color[4], f32 width, u32 scene);
void gizmos_add_point(GizmoSystem* s, const f32 p[3], f32 size, const f32 color[4], u32 scene);
void gizmos_add_polyline(GizmoSystem* s, const f32* points, u32 count, u32 closed, const f32 color[4], f32 width,
                         u32 scene);
void gizmos_add_circle(GizmoSystem* s, const f32 center[3], const f32 rotation[4], f32 radius, u32 segments,
                       const f32 color[4], f32 width, u32 scene);
void gizmos_add_frustum(GizmoSystem* s, const f32 inv_view_proj[16], const f32 color[4], f32 width, u32 scene);
void gizmos_add_triangle(GizmoSystem* s, const f32 a[3], const f32 b[3], const f32 c[3], const f32 color[4], u32 scene);
// Shapes and grids: lanes only.
void gizmos_add_grid(GizmoSystem* s, const GizmoGridDesc* grid);
void gizmos_add_shape(GizmoSystem* s, const GizmoShape* shape);
// The shape helpers below queue into the overlay layer, except arrows and axes (their desc's scene).
void gizmos_add_box(GizmoSystem* s, const f32 position[3], const f32 rotation[4], const f32 half_extents[3],
                    const f32 color[4], u32 wire);
void gizmos_add_sphere(GizmoSystem* s, const f32 position[3], f32 radius, const f32 color[4], u32 wire);
void gizmos_add_capsule(GizmoSystem* s, const f32 position[3], const f32 rotation[4], f32 height, f32 radius,
                        const f32 color[4], u32 wire);
void gizmos_add_arrow(GizmoSystem* s, const GizmoArrowDesc* arrow);
// Three solid arrows along the rotation's X, Y and Z in red, green and blue.
void gizmos_add_axes(GizmoSystem* s, const GizmoAxesDesc* axes);
void gizmos_add_arc(GizmoSystem* s, const f32 position[3], const f32 rotation[4], f32 size, const f32 color[4]);
void gizmos_add_octant(GizmoSystem* s, const f32 position[3], const f32 rotation[4], const f32 half_size[3],
                       const f32 color[4]);
void gizmos_add_octant_uniform(GizmoSystem* s, const f32 position[3], const f32 rotation[4], f32 size,
                               const f32 color[4]);

// ---- Primitive meshes compiled into the program ----

// The wireframe of primitive 0-4 (a line list), or the generated surface of 5 or 6 (a triangle
// list); null for any other number.
const GizmoWireMesh* gizmo_builtin_mesh(u32 primitive);

// The first submesh of the first mesh of a cooked primitive model (`size` bytes of ModelBlobAsset),
// where its surface comes from; null with *error set ("gizmo primitive has no meshes", "gizmo
// primitive has no submeshes", or the blob check's own text for a damaged blob).
const SubMeshBlobAsset* gizmo_model_first_submesh(const void* blob, u64 size, const char** error);
// Decodes that submesh into *out: packed vertex words and u16 indices from `allocator` (the
// caller's temporary scope, kept until gizmos_build_geometry has copied them), the words per
// vertex and the box the words were packed against. 1, or 0 with *error (the first-submesh texts
// or the decoder's own) and *out cleared.
i32 gizmo_model_decode_surface(const void* blob, u64 size, GizmoSurfaceMesh* out, Allocator* allocator,
                               const char** error);

// ---- Frame build (called by gizmos_update; exposed for its tests) ----

// Expands every lane's shapes, culls, sorts and writes the draw records and wire segments; empties
// the lane shape lists. Main thread; the geometry must be built and camera set.
void gizmos_build_frame(GizmoSystem* system, const Camera* camera);

// ---- Drawing the layers ----

// The paths of the five primitive models, in primitive order.
extern const char* const gizmo_model_paths[GIZMO_MODEL_PRIMITIVES];

// Fills the 14 pipelines of the set's order for `sample_count` (0 means 1), fitted to the
// renderer's passes when the system has one, else to its render target; only 0-6 without
// `overlay` (the others 0). Any handle may be 0 when its pipeline could not be made.
void gizmos_pipelines_build(GizmoSystem* system, GpuPipeline out[GIZMO_PIPELINE_COUNT], u32 sample_count, u32 overlay,
                            u32 async);

// The views one draw covers: `view_count` view-projection matrices (16 floats by columns each)
// and camera positions (3 floats each), back to back.
struct GizmoViewSet {
    const f32* view_proj;
    const f32* camera_pos;
    u32 view_count;
};

// The three parts, recorded into the pass that is open (main thread, after the update): the scene
// layer (grids, triangles, lines, opaque shapes, wireframes), its transparent shapes far to near,
// and the overlay layer. `width` and `height` are the target's pixels, for line widths. The
// single-view forms use the camera position the update stored.
void gizmos_draw_scene(GizmoSystem* system, const f32 view_proj[16], u32 width, u32 height);
void gizmos_draw_transparent(GizmoSystem* system, const f32 view_proj[16]);
void gizmos_draw_overlay(GizmoSystem* system, const f32 view_proj[16], u32 width, u32 height);
void gizmos_draw_scene_views(GizmoSystem* system, const GizmoViewSet* views, u32 width, u32 height);
void gizmos_draw_transparent_views(GizmoSystem* system, const GizmoViewSet* views);
void gizmos_draw_overlay_views(GizmoSystem* system, const GizmoViewSet* views, u32 width, u32 height);

// ---- With a renderer ----

// Adds the feature "gizmos" (prepare runs the update unless the application ran it this frame;
// HDR_OPAQUE, HDR_TRANSPARENT and OVERLAY record the three parts). The renderer must be the one
// named at creation and the system not yet attached, else one ERROR and nothing changes.
void gizmos_attach_to_renderer(GizmoSystem* system, RendererState* renderer);
// Removes the feature; what renderer_remove_feature answers.
int gizmos_detach_from_renderer(GizmoSystem* system, RendererState* renderer);
// The view set of a record call: with fewer than two views the context's single matrix and the
// system's camera position (count 1), else the context's per-view matrices and positions.
GizmoViewSet* gizmos_view_set(GizmoViewSet* out, const GizmoSystem* system, const RendererPhaseContext* context);
// The feature's record functions (user = the system).
void gizmos_record_opaque(RendererState* renderer, RendererPhaseContext* context, void* user);
void gizmos_record_transparent(RendererState* renderer, RendererPhaseContext* context, void* user);
void gizmos_record_overlay(RendererState* renderer, RendererPhaseContext* context, void* user);

// ---- Stand-alone ----

// The update, then, when anything was produced, one pass on the system's render target (cleared
// to the sRGB clear colour made linear unless keep_contents) with the scene, transparent and
// overlay parts for frame->camera. Main thread, inside a GPU frame; an attached system logs one
// ERROR and draws nothing.
void gizmos_flush(GizmoSystem* system, const GizmoFrameDesc* frame);
