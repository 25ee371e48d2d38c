// ui_gpu_backend.cpp: the UI's GPU calls over the backend: descriptions translated field by field,
// programs made from copies of the shader records of their name.
#include "engine/ui/ui_gpu_backend.h"

#include "engine/font/font_runtime.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/gpu_draw.h"
#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_resources.h"
#include "engine/gpu/gpu_shader.h"

// Adapts the UI's GPU interface to the engine's GPU backend and publishes the result as two
// constant tables of function pointers, one for drawing and one for glyph pages. Each wrapper that
// takes a UI description fills a backend description from it and makes a single backend call.
// Pipelines differ in that their description begins as a copy of a shader record found by name.
// Operations that need no translation go into the tables as the backend's own functions. Nothing
// is remembered between calls, so the handles returned here belong to the caller.
static u64 ui_backend_make_buffer(const UIGpuBufferDesc* desc) {
    GpuBufferDesc d = {};
    d.type = GPU_BUFFER_STORAGE;
    d.usage = GPU_BUFFER_CPU_WRITE;
    d.size = desc->size;
    d.stride = desc->stride;
    d.label = desc->label;
    return gpu_make_buffer(&d);
}

// The UI asks gpu_buffer_would_overflow first; a refusal all the same reads as offset 0, which
// draws records of this frame rather than past the buffer.
static u32 ui_backend_append_buffer(u64 buffer, const void* data, u32 bytes) {
    u32 offset = gpu_append_buffer(buffer, data, bytes);
    return offset == GPU_APPEND_REFUSED ? 0 : offset;
}

static u64 ui_backend_make_texture(const UIGpuTextureDesc* desc) {
    GpuTextureDesc d = {};
    d.data = desc->data;
    // A size of 0 means tightly packed texels of four bytes: 256 by 64 gives 65536. Data in
    // another layout has to state its size.
    d.size = desc->size ? desc->size : desc->width * desc->height * 4;
    // Kind 1 is the one value translated; other kinds pass through unchanged and must already be
    // numbers the backend understands as data types.
    d.data_type = desc->kind == 1 ? (u32)GPU_TEXTURE_DATA_RGBA8 : desc->kind;
    d.width = desc->width;
    d.height = desc->height;
    d.srgb = desc->srgb;
    return gpu_make_texture(&d);
}

static u64 ui_backend_make_pipeline(const UIGpuPipelineDesc* desc) {
    // An unknown name gives handle 0 with nothing created, so callers have to check for 0 before
    // using the program.
    const GpuPipelineDesc* record = gpu_shader_find_pipeline(&gpu_shader_records, desc->name);
    if (!record) return 0;
    // Copied by value: the overrides below would otherwise change the shared record for later
    // programs of the same name.
    GpuPipelineDesc d = *record;
    if (desc->label) d.debug_label = desc->label;
    d.cull_mode = desc->cull_mode;
    d.blend = {desc->blend.enabled,          desc->blend.src_factor,       desc->blend.dst_factor, desc->blend.op,
               desc->blend.src_factor_alpha, desc->blend.dst_factor_alpha, desc->blend.op_alpha};
    // A count of 0 keeps the attachment count and formats of the shader record. The cull, blend
    // and depth fields have no such fallback: they replace the record's values even when zero.
    if (desc->color_attachment_count) {
        d.color_attachment_count = desc->color_attachment_count;
        for (u32 i = 0; i < desc->color_attachment_count && i < GPU_MAX_COLOR_TARGETS; i++)
            d.color_formats[i] = desc->color_format;
    }
    d.depth_test = desc->depth_test;
    d.depth_write = desc->depth_write;
    d.no_depth = desc->no_depth;
    return gpu_make_pipeline(&d);
}

static void ui_backend_render_target_size(u64 target, f32* width, f32* height) {
    GpuSize2 s = gpu_get_render_target_size(target, 0);
    *width = s.width;
    *height = s.height;
}

static u32 ui_backend_render_target_format(u64 target) {
    return gpu_get_render_target_format(target, 0);
}

static void ui_backend_begin_pass(const UIGpuPassDesc* desc) {
    GpuPassDesc d = {};
    for (u32 i = 0; i < 4; i++) d.clear_color[i] = desc->clear_color[i];
    d.load_color = desc->keep_color;
    d.load_depth = desc->keep_depth;
    d.render_target = desc->render_target;
    gpu_begin_pass(&d);
}

// Narrows each 64-bit UI handle through gpu_handle32, because the backend's binding slots hold the
// short form. Slots past the given counts stay zero from the initialiser.
static u32 ui_backend_apply_bindings(const UIGpuBindings* b) {
    GpuBindings d = {};
    d.storage_buffer_count = b->storage_buffer_count;
    for (u32 i = 0; i < b->storage_buffer_count && i < 4; i++)
        d.storage_buffers[i] = gpu_handle32(b->storage_buffers[i]);
    d.texture_count = b->texture_count;
    for (u32 i = 0; i < b->texture_count && i < 2; i++) d.textures[i] = gpu_handle32(b->textures[i]);
    return gpu_apply_bindings(&d);
}

static u64 ui_backend_make_render_target(const UIGpuRenderTargetDesc* desc) {
    GpuRenderTargetDesc d = {};
    d.label = desc->label;
    d.width = desc->width;
    d.height = desc->height;
    // UI render targets have a single colour attachment, which is why the size and format queries
    // above ask for index 0.
    d.color_count = 1;
    d.color_formats[0] = desc->format;
    return gpu_make_render_target(&d);
}

// Filled by position, so the order must follow the fields of UIGpuCalls exactly. Two entries with
// the same signature could be swapped without a compile error.
static const UIGpuCalls ui_backend_table = {
    ui_backend_make_buffer,
    gpu_destroy_buffer,
    gpu_buffer_would_overflow,
    ui_backend_append_buffer,
    ui_backend_make_texture,
    gpu_destroy_texture,
    gpu_texture_ready,
    ui_backend_make_pipeline,
    gpu_destroy_pipeline,
    gpu_pipeline_status,
    gpu_get_frame_index,
    ui_backend_render_target_size,
    ui_backend_render_target_format,
    ui_backend_begin_pass,
    gpu_end_pass,
    gpu_set_scissor,
    gpu_apply_pipeline,
    gpu_apply_uniform_data,
    ui_backend_apply_bindings,
    gpu_draw,
    gpu_get_render_target_color,
    ui_backend_make_render_target,
    gpu_resize_render_target,
    gpu_destroy_render_target,
    gpu_texture_barrier,
    gpu_make_target_copy_texture,
    gpu_copy_target_region,
};

const UIGpuCalls* ui_gpu_backend_calls(void) {
    return &ui_backend_table;
}

// Glyph pages: linear RGBA8 textures, rows as the font runtime keeps them (bottom row first, which
// the glyph records' page rectangles follow).
static u64 ui_backend_page_make(const u8* pixels, u32 width, u32 height) {
    GpuTextureDesc d = {};
    d.data = pixels;
    d.size = width * height * 4;
    // The linear type keeps page texels free of the sRGB handling, unlike the RGBA8 type that kind
    // 1 selects for UI images.
    d.data_type = GPU_TEXTURE_DATA_RGBA8_LINEAR;
    d.width = width;
    d.height = height;
    return gpu_make_texture(&d);
}

static void ui_backend_page_update(u64 texture, u32 x, u32 y, u32 width, u32 height, const u8* pixels) {
    gpu_update_texture_region(texture, x, y, width, height, pixels);
}

static const FontTextureOps ui_backend_page_ops = {ui_backend_page_make, ui_backend_page_update, gpu_destroy_texture};

const FontTextureOps* ui_font_texture_ops_backend(void) {
    return &ui_backend_page_ops;
}
