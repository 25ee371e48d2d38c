// ui_surface_scene.cpp: the scene side of UI surfaces: the flat and bent meshes, the "ui_surface"
// material, the submesh and its instance in the renderer, placement and the billboard rotation,
// the texture binding and the mip chain through a compute dispatch.
// The renderer and the mip chain reach the GPU backend directly (the UI's call table covers only
// what the UI draws itself); none of this runs without a renderer.
#include <math.h>
#include <string.h>

#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/rendering/material.h"
#include "engine/rendering/renderer_builtin_shaders.h"
#include "engine/rendering/renderer_camera.h"
#include "engine/rendering/renderer_forward3d.h"
#include "engine/rendering/renderer_geometry.h"
#include "engine/rendering/renderer_instances.h"
#include "engine/ui/ui_gpu.h"
#include "engine/ui/ui_system.h"
#include "lib/thread_context.h"

// Builds the scene half of a UI surface: a flat or bent mesh, a blended material, one submesh with
// one instance in the renderer, and an optional mip texture filled by compute.
// ui_surface_scene_create needs the slot's renderer, world size, bend length, mip count and
// placement set beforehand, and stores the handles that placing, binding and releasing use later.
// The mesh stays in unit space, so moving or resizing a surface only rewrites its instance
// transform. The material description and the mip pipeline are made on first need and shared by
// all surfaces through UISystem.surfaces.
#define UI_PI 3.14159265358979f

// ---- Meshes ----

u32 ui_surface_bend_segments(f32 bend) {
    // One segment covers pi / 120 radians, or 1.5 degrees, whatever the sign of the bend: a bend
    // of 1 gives 38.2, rounded up to 39 segments.
    f32 n = ceilf(fabsf(bend) * 120.0f / UI_PI);
    // Written as a negated test so that a NaN bend also ends at 2 segments instead of reaching the
    // cast below.
    if (!(n >= 2.0f)) return 2;
    return n > (f32)UI_SURFACE_MAX_SEGMENTS ? UI_SURFACE_MAX_SEGMENTS : (u32)n;
}

// The arrays belong to the caller's arena and are not freed one by one, so the mesh is valid only
// as long as that arena's contents.
static void ui_mesh_alloc(Arena* arena, u32 vertices, u32 indices, UISurfaceMesh* m) {
    m->vertex_count = vertices;
    m->index_count = indices;
    m->positions = (f32*)arena_push(arena, sizeof(f32) * 3 * vertices, 16, 1);
    m->normals = (f32*)arena_push(arena, sizeof(f32) * 3 * vertices, 16, 1);
    m->tangents = (f32*)arena_push(arena, sizeof(f32) * 4 * vertices, 16, 1);
    m->uvs = (f32*)arena_push(arena, sizeof(f32) * 2 * vertices, 16, 1);
    m->indices = (u16*)arena_push(arena, sizeof(u16) * indices, 16, 1);
}

static void ui_mesh_vertex(UISurfaceMesh* m, u32 i, const f32 p[3], const f32 n[3], const f32 t[4], f32 u, f32 v) {
    memcpy(m->positions + 3 * i, p, 12);
    memcpy(m->normals + 3 * i, n, 12);
    memcpy(m->tangents + 4 * i, t, 16);
    m->uvs[2 * i] = u;
    m->uvs[2 * i + 1] = v;
}

// Starts from vertex 0, so the mesh needs at least one vertex; starting from zeros would wrongly
// pull the origin into the box. A flat mesh gets a box with no height in y.
static void ui_mesh_bounds(UISurfaceMesh* m) {
    for (u32 a = 0; a < 3; a++) m->bounds_min[a] = m->bounds_max[a] = m->positions[a];
    for (u32 i = 1; i < m->vertex_count; i++)
        for (u32 a = 0; a < 3; a++) {
            m->bounds_min[a] = fminf(m->bounds_min[a], m->positions[3 * i + a]);
            m->bounds_max[a] = fmaxf(m->bounds_max[a], m->positions[3 * i + a]);
        }
}

void ui_surface_mesh_flat(Arena* arena, UISurfaceMesh* m) {
    ui_mesh_alloc(arena, 4, 6, m);
    const f32 n[3] = {0, 1, 0}, t[4] = {1, 0, 0, 1};
    const f32 p[4][3] = {{-0.5f, 0, 0.5f}, {0.5f, 0, 0.5f}, {-0.5f, 0, -0.5f}, {0.5f, 0, -0.5f}};
    const f32 uv[4][2] = {{0, 1}, {1, 1}, {0, 0}, {1, 0}};
    for (u32 i = 0; i < 4; i++) ui_mesh_vertex(m, i, p[i], n, t, uv[i][0], uv[i][1]);
    // Both triangles wind so that the cross product of their edges points along +y, like the
    // normal. Back-face culling depends on this, and the bent mesh keeps the same winding.
    const u16 idx[6] = {0, 1, 3, 0, 3, 2};
    memcpy(m->indices, idx, sizeof idx);
    ui_mesh_bounds(m);
}

void ui_surface_mesh_bent(Arena* arena, f32 bend, u32 vertical, UISurfaceMesh* m) {
    // The strip is an arc of length 1 and radius 1 / bend, so bend must not be 0;
    // ui_surface_scene_create comes here only when bend_length is above 0. At the limit of 128
    // segments there are 258 vertices, well within 16-bit indices.
    u32 n = ui_surface_bend_segments(bend);
    ui_mesh_alloc(arena, 2 * (n + 1), 6 * n, m);
    for (u32 i = 0; i <= n; i++) {
        // theta runs from -bend / 2 to bend / 2, and o doubles as the texture coordinate, so the
        // image is spread evenly along the arc and not along its chord.
        f32 o = (f32)i / (f32)n, theta = (o - 0.5f) * bend;
        // a is the place along the chord and d the rise towards +y, with the middle of the arc at
        // the origin. For a bend of pi the ends have theta = +-pi / 2, a = +-0.318 and d = 0.318.
        // A negative bend keeps the direction of a but turns d negative, so the edges move away
        // from the front.
        f32 a = sinf(theta) / bend, d = (1.0f - cosf(theta)) / bend;
        if (vertical) {
            const f32 nv[3] = {0, cosf(theta), -sinf(theta)}, t[4] = {1, 0, 0, 1};
            const f32 p0[3] = {-0.5f, d, a}, p1[3] = {0.5f, d, a};
            ui_mesh_vertex(m, 2 * i, p0, nv, t, 0, o);
            ui_mesh_vertex(m, 2 * i + 1, p1, nv, t, 1, o);
        } else {
            // The tangent is the direction of the arc at theta and the normal is that vector
            // turned by a quarter, so both have unit length without normalising.
            const f32 nv[3] = {-sinf(theta), cosf(theta), 0}, t[4] = {cosf(theta), sinf(theta), 0, 1};
            const f32 p0[3] = {a, d, -0.5f}, p1[3] = {a, d, 0.5f};
            ui_mesh_vertex(m, 2 * i, p0, nv, t, o, 0);
            ui_mesh_vertex(m, 2 * i + 1, p1, nv, t, o, 1);
        }
    }
    for (u32 j = 0; j < n; j++) {
        u16 b = (u16)(2 * j);
        u16* out = m->indices + 6 * j;
        // Two index orders are needed because each vertex pair runs along +x in a vertical bend
        // and along +z in a horizontal one; a single order would turn one of the two kinds inside
        // out.
        const u16 v[6] = {(u16)(b + 2), (u16)(b + 3), (u16)(b + 1), (u16)(b + 2), (u16)(b + 1), b};
        const u16 h[6] = {(u16)(b + 1), (u16)(b + 3), (u16)(b + 2), (u16)(b + 1), (u16)(b + 2), b};
        memcpy(out, vertical ? v : h, sizeof v);
    }
    ui_mesh_bounds(m);
}

// ---- Placement ----

static void ui_unit_or_zero(f32 v[3]) {
    f32 len = sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // A vector too short to have a usable direction becomes zero, which avoids dividing by a
    // length near 0.
    for (u32 i = 0; i < 3; i++) v[i] = len < 1.1920929e-7f ? 0.0f : v[i] / len;
}

// out must not be the same array as a or b, since its first elements are written before all inputs
// have been read.
static void ui_cross(const f32 a[3], const f32 b[3], f32 out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// Only the camera's rotation enters, not its position, so all camera-facing surfaces get the same
// rotation and stay parallel to the screen instead of each aiming at the camera's location.
void ui_surface_billboard(const f32 camera_rot[4], f32 out[4]) {
    Camera c = {};
    memcpy(c.rot, camera_rot, sizeof c.rot);
    Vec3 up3 = camera_up(&c), fw3 = camera_forward(&c);
    // The front (+y) towards the camera, +x along its right, +z down its screen (the texture's
    // rows run down the surface from -z to +z).
    f32 up[3] = {up3.x, up3.y, up3.z}, y[3] = {-fw3.x, -fw3.y, -fw3.z}, x[3], z[3];
    ui_unit_or_zero(y);
    ui_cross(up, y, x);
    ui_unit_or_zero(x);
    // The cross product of two perpendicular axes completes a right-handed set, which the
    // conversion below needs: a mirrored matrix has no quaternion.
    ui_cross(x, y, z);
    ui_unit_or_zero(z);
    // Columns x, y, z of the rotation matrix: m[row][column].
    f32 m00 = x[0], m10 = x[1], m20 = x[2], m01 = y[0], m11 = y[1], m21 = y[2], m02 = z[0], m12 = z[1], m22 = z[2];
    // Each branch takes the root for a quaternion component that is large enough to divide by. A
    // half turn about x has trace -1, so the first formula would divide by 0; the m00 branch gives
    // s = 4 and the quaternion (1, 0, 0, 0).
    f32 trace = m00 + m11 + m22;
    if (trace > 0) {
        // s is four times w. A camera with up (0, 1, 0) and forward (0, 0, -1) gives trace 1, s =
        // 2.828, w = 0.707 and x = 0.707: a quarter turn about x that lifts the front from +y to
        // +z.
        f32 s = sqrtf(trace + 1.0f) * 2.0f;
        out[3] = 0.25f * s, out[0] = (m21 - m12) / s, out[1] = (m02 - m20) / s, out[2] = (m10 - m01) / s;
    } else if (m00 > m11 && m00 > m22) {
        f32 s = sqrtf(1.0f + m00 - m11 - m22) * 2.0f;
        out[3] = (m21 - m12) / s, out[0] = 0.25f * s, out[1] = (m01 + m10) / s, out[2] = (m02 + m20) / s;
    } else if (m11 > m22) {
        f32 s = sqrtf(1.0f + m11 - m00 - m22) * 2.0f;
        out[3] = (m02 - m20) / s, out[0] = (m01 + m10) / s, out[1] = 0.25f * s, out[2] = (m12 + m21) / s;
    } else {
        f32 s = sqrtf(1.0f + m22 - m00 - m11) * 2.0f;
        out[3] = (m10 - m01) / s, out[0] = (m02 + m20) / s, out[1] = (m12 + m21) / s, out[2] = 0.25f * s;
    }
}

u32 ui_surface_mip_levels(u32 width, u32 height) {
    // Counts the halvings of the longer side until it reaches 1: 1024 x 256 gives 11 levels and 5
    // x 3 gives 3 (5, 2, 1).
    u32 side = width > height ? width : height, levels = 1;
    while (side >>= 1) levels++;
    return levels;
}

static f32 ui_surface_y_scale(const UISurface* s) {
    // On a flat mesh every y is 0, so a factor of 1 moves no vertex.
    return s->bend_length > 0 ? s->bend_length * s->scale : 1.0f;
}

// The rotation is passed in rather than read from the slot, because a camera-facing surface is
// shown with a computed rotation while its stored one stays untouched.
static RendererTransform ui_surface_transform(const UISurface* s, const f32 rotation[4], f32 y_scale) {
    RendererTransform t = {};
    memcpy(t.position, s->position, sizeof t.position);
    memcpy(t.rotation, rotation, sizeof t.rotation);
    t.scale[0] = s->world_w * s->scale;
    t.scale[1] = y_scale;
    t.scale[2] = s->world_h * s->scale;
    return t;
}

void ui_surface_place(UISurface* s, const f32 rotation[4], f32 y_scale) {
    if (!s->renderer) return;
    RendererTransform t = ui_surface_transform(s, rotation, y_scale);
    renderer_update_submesh_instance(s->renderer, s->instance, &t);
}

void ui_surfaces_update(UISystem* ui, const Camera* camera) {
    UISurface* slots = ui ? ui->surfaces.slots : nullptr;
    for (u32 i = 0; slots && i < UI_SURFACE_SLOTS; i++) {
        UISurface* s = &slots[i];
        if (!s->in_use) continue;
        f32 rotation[4];
        // Without a camera, a camera-facing surface falls back to its stored rotation.
        if (s->oriented || !camera)
            memcpy(rotation, s->rotation, sizeof rotation);
        else
            ui_surface_billboard(camera->rot, rotation);
        // The bent axis keeps its length: a y scale of 1 would flatten or deepen the arc.
        ui_surface_place(s, rotation, ui_surface_y_scale(s));
    }
}

void ui_surface_set_transform(UISurface* s, const f32 position[3], const f32 rotation[4], f32 scale) {
    if (!s) return;
    memcpy(s->position, position, sizeof s->position);
    memcpy(s->rotation, rotation, sizeof s->rotation);
    s->scale = scale;
    // A camera-facing surface also gets the stored rotation here, and the next ui_surfaces_update
    // with a camera replaces it; so set transforms before that update.
    ui_surface_place(s, s->rotation, ui_surface_y_scale(s));
}

void ui_surface_set_opacity(UISurface* s, f32 alpha) {
    if (!s || !s->renderer) return;
    material_set_color(s->renderer, s->material, "color", {1, 1, 1, alpha});
}

void ui_surface_set_visible(UISurface* s, u32 visible) {
    if (s && s->renderer) renderer_set_submesh_instance_visible(s->renderer, s->instance, visible);
}

void ui_surface_bind(UISurface* s, u64 texture) {
    // Remembering the last texture makes repeated binds of the same one free, so this can be
    // called for a live slot every frame.
    if (!s->renderer || texture == s->bound_texture) return;
    material_set_texture(s->renderer, s->material, "albedo", texture);
    s->bound_texture = texture;
}

// ---- Material, submesh and instance ----

// The description every surface starts from: the "ui_surface" program with "color", "uv_clamp"
// and "albedo" (words 0-3, 4-7 and 8 of the material's data).
static MaterialDesc* ui_surface_material_desc(UISystem* ui) {
    UISurfaces* all = &ui->surfaces;
    if (all->material_desc) return all->material_desc;
    MaterialDesc* d = (MaterialDesc*)arena_push(ui->system_arena, sizeof(MaterialDesc), 16, 1);
    // The shared pointer is set only at the end, so after a failed lookup the next surface tries
    // again.
    if (!renderer_builtin_pipeline_desc("ui_surface", &d->pipeline)) return nullptr;
    d->pipeline.name = "ui_surface";
    d->material_data_size = 9;
    d->property_count = 3;
    d->properties[0] = {};
    d->properties[0].name = "color";
    d->properties[0].type = MAT_PROP_COLOR4;
    d->properties[1] = {};
    d->properties[1].name = "uv_clamp";
    d->properties[1].type = MAT_PROP_VEC4;
    d->properties[1].offset = 4;
    d->properties[2] = {};
    d->properties[2].name = "albedo";
    d->properties[2].type = MAT_PROP_TEXTURE;
    d->properties[2].offset = 8;
    d->properties[2].default_texture = TEX_DEFAULT_NONE;
    d->properties[2].texture_kind = MAT_TEXTURE_2D;
    all->material_desc = d;
    return d;
}

void ui_surface_scene_create(UISystem* ui, UISurface* s, const UISurfaceDesc* desc) {
    RendererState* r = s->renderer;
    const MaterialDesc* base = ui_surface_material_desc(ui);
    if (!base) return;
    // Work on a copy: the per-surface depth, culling and G-buffer choices below must not reach the
    // shared description and through it the next surface.
    MaterialDesc material = *base;
    material.is_transparent = 1;
    material.is_gbuffer = renderer_uses_gbuffer(r) ? 1u : 0u;
    // Premultiplied alpha: the UI drew its target with colours already weighted by coverage.
    material.pipeline.blend = {1, GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD,
                               GPU_BLEND_ONE, GPU_BLEND_ONE_MINUS_SRC_ALPHA, GPU_BLEND_OP_ADD};
    material.pipeline.depth_write = 0;
    material.pipeline.depth_test = desc->no_depth_test ? 0u : 1u;
    material.pipeline.cull_mode = desc->cull_back ? GPU_CULL_BACK : GPU_CULL_NONE;

    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    UISurfaceMesh mesh;
    if (s->bend_length > 0)
        ui_surface_mesh_bent(scope.arena, desc->bend, desc->bend_vertical, &mesh);
    else
        ui_surface_mesh_flat(scope.arena, &mesh);
    SubMeshDesc sub = {};
    sub.vertex_count = mesh.vertex_count;
    sub.index_count = mesh.index_count;
    sub.indices = mesh.indices;
    sub.positions = mesh.positions;
    sub.normals = mesh.normals;
    sub.tangents = mesh.tangents;
    sub.uvs = mesh.uvs;
    memcpy(sub.bounds_min, mesh.bounds_min, sizeof sub.bounds_min);
    memcpy(sub.bounds_max, mesh.bounds_max, sizeof sub.bounds_max);
    sub.material = &material;
    // The upload receives pointers into the temporary arena and to the local material, so the
    // scope may end only after it returns.
    s->submesh = renderer_upload_submesh(r, &sub);
    temp_alloc_scope_end(&scope);
    RendererSubmesh* record = renderer_get_submesh(r, s->submesh);
    // The upload makes the material, so its handle has to be read back from the submesh record.
    s->material = record ? record->material : 0;
    material_set_color(r, s->material, "color", {1, 1, 1, 1});
    f32 w = (f32)desc->canvas_w, h = (f32)desc->canvas_h;
    // Limits sampling to the centres of the outer texels, half a texel inside each edge. A 512 x
    // 256 canvas gives 0.00098 to 0.99902 across and 0.00195 to 0.99805 down; a zero size would
    // divide by 0.
    const f32 clamp[4] = {0.5f / w, 0.5f / h, 1.0f - 0.5f / w, 1.0f - 0.5f / h};
    material_set_vec4(r, s->material, "uv_clamp", clamp);

    if (s->mip_levels) {
        GpuStorageTextureDesc t = {GPU_TEXTURE_KIND_2D, GPU_TEXTURE_FORMAT_RGBA8, desc->canvas_w, desc->canvas_h,
                                   0, 0, s->mip_levels};
        s->mip_texture = gpu_make_storage_texture(&t);
        // The first surface with mips makes the pipeline. If the shader is not found the handle
        // stays 0, and ui_surface_generate_mips then returns 0.
        if (!ui->surfaces.mip_pipeline) {
            const GpuComputePipelineDesc* c = gpu_shader_find_compute(&gpu_shader_records, "ui_surface_mips");
            if (c) ui->surfaces.mip_pipeline = gpu_make_compute_pipeline(c);
        }
    }

    RendererSubmeshInstanceDesc inst = {};
    inst.submesh = s->submesh;
    // The instance starts with the stored rotation; a camera-facing surface turns at the next
    // ui_surfaces_update.
    inst.transform = ui_surface_transform(s, s->rotation, ui_surface_y_scale(s));
    s->instance = renderer_instantiate(r, &inst);
}

void ui_surface_scene_release(UISurface* s) {
    RendererState* r = s->renderer;
    if (r) {
        // The instance goes first because it refers to the submesh. The surface's render target is
        // not touched here.
        renderer_destroy_submesh_instance(r, s->instance);
        renderer_release_material(r, s->material);
        renderer_destroy_submesh(r, s->submesh);
    }
    if (s->mip_texture) gpu_destroy_texture(s->mip_texture);
    s->instance = s->material = s->submesh = s->mip_texture = 0;
}

void ui_surface_scene_shutdown(UISystem* ui) {
    if (ui->surfaces.mip_pipeline) gpu_destroy_compute_pipeline(ui->surfaces.mip_pipeline);
    ui->surfaces.mip_pipeline = 0;
}

// ---- Mips ----

struct UISurfaceMipParams {
    // The four fields are passed as they lie in memory as the compute uniforms, so their order and
    // size must match the shader's block.
    u32 source_level;
    u32 mode;  // 1 copies the render target into level 0, 2 averages the level above
    u32 width, height;  // of the level written
};

u32 ui_surface_generate_mips(UISystem* ui, UISurface* s) {
    u64 pipeline = ui->surfaces.mip_pipeline;
    // Returning 0 leaves all textures untouched, so the caller can go on showing the plain target
    // and try again later.
    if (!s->mip_texture || !pipeline || gpu_compute_pipeline_status(pipeline) != 1) return 0;
    u64 color = gpu_get_render_target_color(s->target, 0);
    gpu_texture_barrier(color, GPU_USE_SHADER_READ);
    gpu_apply_compute_pipeline(pipeline);
    f32 w, h;
    ui_gpu_render_target_size(s->target, &w, &h);
    for (u32 i = 0; i < s->mip_levels; i++) {
        // Sizes round down but never below 1: a 5 x 3 target gives 5 x 3, 2 x 1 and 1 x 1.
        u32 wi = (u32)w >> i, hi = (u32)h >> i;
        wi = wi ? wi : 1, hi = hi ? hi : 1;
        // Only level i changes to writable. The level above was made readable at the end of the
        // previous pass, and this pass samples it from the same texture.
        gpu_texture_barrier_subresource(s->mip_texture, i, 1, GPU_USE_STORAGE_WRITE);
        UISurfaceMipParams p = {i ? i - 1 : 0, i ? 2u : 1u, wi, hi};
        gpu_apply_compute_uniforms(0, &p, sizeof p);
        GpuComputeBindings b = {};
        b.storage_texture_count = 1;
        b.storage_textures[0] = {gpu_handle32(s->mip_texture), i};
        b.texture_count = 1;
        b.textures[0] = gpu_handle32(i ? s->mip_texture : color);
        gpu_apply_compute_bindings(&b);
        // Rounds up to whole groups of 8 texels so that the right and bottom edges are covered: a
        // width of 20 needs 3 groups, where plain division would give 2.
        gpu_dispatch(wi < 2 ? 1 : (wi + 7) / 8, hi < 2 ? 1 : (hi + 7) / 8, 1);
        gpu_texture_barrier_subresource(s->mip_texture, i, 1, GPU_USE_SHADER_READ);
    }
    return 1;
}
