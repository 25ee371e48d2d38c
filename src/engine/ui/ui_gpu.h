// ui_gpu.h: the GPU calls the UI system makes, as one table with the backend's gpu_ call names.
// The UI reaches the GPU only through this table: its buffers, textures, render targets, programs,
// passes and draws. Without a table entry (no device, or a backend that does not offer the call
// yet) the call does nothing and every creation returns none, which is what a device-less backend
// does; tests install a recording table to see every call the UI makes, field by field.
// Callers: the UI system (every UI module), tests; the engine installs the backend's table at
// start-up once the backend offers these calls.
// Threads: the table is a process-wide pointer set before any UI exists; calls happen on the lane
// that runs the UI frame.
// Never: keeps GPU state of its own; a null entry never fails loudly.
#pragma once

#include "lib/base.h"

// Blend factors and texture formats used by value.
#define UI_GPU_BLEND_ZERO 0u
#define UI_GPU_BLEND_ONE 1u
#define UI_GPU_BLEND_SRC_ALPHA 4u
#define UI_GPU_BLEND_ONE_MINUS_SRC_ALPHA 5u
#define UI_GPU_TEXTURE_FORMAT_RGBA8 0u
#define UI_GPU_TEXTURE_FORMAT_RGBA16F 2u
#define UI_GPU_TEXTURE_FORMAT_R8 9u

// A storage buffer written by the CPU every frame (appended to; empty at each GPU frame start).
struct UIGpuBufferDesc {
    const char* label;
    u32 size;  // bytes
    u32 stride;
};

struct UIGpuTextureDesc {
    const void* data;  // or null: created empty
    u32 size;          // 0: width x height x 4
    u32 kind;          // 1 = raw RGBA8 pixels
    u32 width, height;
    u32 srgb;
};

// A render target of one colour texture, created cleared to zero.
struct UIGpuRenderTargetDesc {
    const char* label;
    u32 width, height;
    u32 format;  // UI_GPU_TEXTURE_FORMAT_*
};

// Next uses of a texture for gpu_texture_barrier.
#define UI_GPU_USE_SHADER_READ 1u

struct UIGpuBlend {
    u32 enabled;
    u32 src_factor, dst_factor, op;
    u32 src_factor_alpha, dst_factor_alpha, op_alpha;
};

// The fields the UI changes on a program's shader record; the backend copies the rest from the
// record of that name.
struct UIGpuPipelineDesc {
    const char* name;   // the shader record copied
    const char* label;  // the program's own name, null: the record's
    u32 cull_mode;
    UIGpuBlend blend;
    u32 color_attachment_count;  // 0 keeps the record's (the window's swapchain)
    u32 color_format;
    u32 depth_test, depth_write, no_depth;
};

struct UIGpuPassDesc {
    f32 clear_color[4];
    u32 keep_color;  // non-zero leaves the colour as it is
    u32 keep_depth;
    u64 render_target;  // 0 = the swapchain
};

// Bindings of one UI draw: storage buffers in the program's order ("_Quads" or "_Glyphs",
// "_ClipPaths", "_Paints") and one texture.
struct UIGpuBindings {
    u64 storage_buffers[4];
    u32 storage_buffer_count;
    u64 textures[2];  // the program's texture, then (quad programs) the backdrop atlas
    u32 texture_count;
};

struct UIGpuCalls {
    u64 (*gpu_make_buffer)(const UIGpuBufferDesc* desc);
    void (*gpu_destroy_buffer)(u64 buffer);
    u32 (*gpu_buffer_would_overflow)(u64 buffer, u32 bytes);
    u32 (*gpu_append_buffer)(u64 buffer, const void* data, u32 bytes);  // byte offset in this frame's range
    u64 (*gpu_make_texture)(const UIGpuTextureDesc* desc);
    void (*gpu_destroy_texture)(u64 texture);
    u32 (*gpu_texture_ready)(u64 texture);
    u64 (*gpu_make_pipeline)(const UIGpuPipelineDesc* desc);
    void (*gpu_destroy_pipeline)(u64 pipeline);
    u32 (*gpu_pipeline_status)(u64 pipeline);  // 0 compiling, 1 ready, 2 failed
    u64 (*gpu_get_frame_index)(void);
    void (*gpu_get_render_target_size)(u64 target, f32* width, f32* height);
    u32 (*gpu_get_render_target_format)(u64 target);
    void (*gpu_begin_pass)(const UIGpuPassDesc* desc);
    void (*gpu_end_pass)(void);
    void (*gpu_set_scissor)(i32 x, i32 y, i32 width, i32 height);
    void (*gpu_apply_pipeline)(u64 pipeline);
    void (*gpu_apply_uniform_data)(u32 slot, const void* bytes, u32 size);
    u32 (*gpu_apply_bindings)(const UIGpuBindings* bindings);
    void (*gpu_draw)(u32 vertex_count, u32 instance_count);
    u64 (*gpu_get_render_target_color)(u64 target, u32 index);
    u64 (*gpu_make_render_target)(const UIGpuRenderTargetDesc* desc);
    void (*gpu_resize_render_target)(u64 target, u32 width, u32 height);
    void (*gpu_destroy_render_target)(u64 target);
    void (*gpu_texture_barrier)(u64 texture, u32 use);
    // An empty texture of the size in the target's colour format (0: the window's), and the copy
    // of a rectangle of the target (0: the window's image) into the same place of it; 0 when the
    // copy cannot be made (inside a pass, out of bounds, a target that cannot be copied).
    u64 (*gpu_make_target_copy_texture)(u64 target, i32 width, i32 height);
    i32 (*gpu_copy_target_region)(u64 texture, u64 target, u32 x, u32 y, u32 width, u32 height);
};

// The table in use; never null. Before any install it holds the backend's frame counter and no
// other call.
const UIGpuCalls* ui_gpu(void);
// Installs a table (null restores the default); the table must outlive every UI system.
void ui_gpu_install(const UIGpuCalls* calls);

// A fingerprint of the drawing made through the table since the last reset: passes, scissors,
// programs, uniforms, bindings, draws, texture barriers, render-target sizes and the bytes appended
// to buffers, in their order. Equal fingerprints mean the GPU was handed the same work. Kept
// whether or not a table is installed; the lane that runs the UI frame.
void ui_gpu_fingerprint_reset(void);
u64 ui_gpu_fingerprint(void);

// The calls, each doing nothing (returning 0) when its entry is missing.
u64 ui_gpu_make_buffer(const UIGpuBufferDesc* desc);
void ui_gpu_destroy_buffer(u64 buffer);
u32 ui_gpu_buffer_would_overflow(u64 buffer, u32 bytes);
u32 ui_gpu_append_buffer(u64 buffer, const void* data, u32 bytes);
u64 ui_gpu_make_texture(const UIGpuTextureDesc* desc);
void ui_gpu_destroy_texture(u64 texture);
u32 ui_gpu_texture_ready(u64 texture);
u64 ui_gpu_make_pipeline(const UIGpuPipelineDesc* desc);
void ui_gpu_destroy_pipeline(u64 pipeline);
// 0 compiling (also without an entry: a device-less UI never draws what waits for a program), 1
// ready, 2 failed.
u32 ui_gpu_pipeline_status(u64 pipeline);
u64 ui_gpu_frame_index(void);
void ui_gpu_render_target_size(u64 target, f32* width, f32* height);
u32 ui_gpu_render_target_format(u64 target);
void ui_gpu_begin_pass(const UIGpuPassDesc* desc);
void ui_gpu_end_pass(void);
void ui_gpu_set_scissor(i32 x, i32 y, i32 width, i32 height);
void ui_gpu_apply_pipeline(u64 pipeline);
void ui_gpu_apply_uniform_data(u32 slot, const void* bytes, u32 size);
u32 ui_gpu_apply_bindings(const UIGpuBindings* bindings);
void ui_gpu_draw(u32 vertex_count, u32 instance_count);
u64 ui_gpu_render_target_color(u64 target);
u64 ui_gpu_make_render_target(const UIGpuRenderTargetDesc* desc);
void ui_gpu_resize_render_target(u64 target, u32 width, u32 height);
void ui_gpu_destroy_render_target(u64 target);
void ui_gpu_texture_barrier(u64 texture, u32 use);
u64 ui_gpu_make_target_copy_texture(u64 target, i32 width, i32 height);
i32 ui_gpu_copy_target_region(u64 texture, u64 target, u32 x, u32 y, u32 width, u32 height);
