// ui_gpu.cpp: the UI's table of GPU calls and the calls that do nothing without an entry.
#include "engine/ui/ui_gpu.h"

#include "engine/gpu/gpu.h"
#include "lib/checksum.h"

// Forwards the UI's GPU work to whichever call table is installed, while hashing the drawing calls
// into a running fingerprint. Each wrapper reads the current table, checks that its entry exists
// and otherwise returns zero or does nothing. Calls that shape the drawing are noted before those
// checks, so the fingerprint builds up even with no backend. Creation, destruction and queries are
// not noted. The table pointer and the fingerprint are plain process-wide state without locking,
// so installing, resetting and drawing must not overlap between threads.
static UIGpuCalls ui_gpu_defaults(void) {
    UIGpuCalls calls = {};
    calls.gpu_get_frame_index = gpu_get_frame_index;
    return calls;
}
static const UIGpuCalls ui_gpu_default_calls = ui_gpu_defaults();
// Never null, since ui_gpu_install maps null to the default; the wrappers therefore test only the
// entries.
static const UIGpuCalls* ui_gpu_calls = &ui_gpu_default_calls;

static u64 ui_gpu_print;

// Folds one call into the fingerprint: its kind, then its arguments as the caller gave them.
static void ui_gpu_note(u32 kind, const void* bytes, u64 size) {
    ui_gpu_print = wyhash_mix(ui_gpu_print, kind);
    // The running value seeds the next hash, which makes the result depend on call order. Size 0
    // skips the read, so a null pointer is fine there.
    if (size) ui_gpu_print = wyhash(bytes, size, ui_gpu_print, wyhash_default_secret);
}

static void ui_gpu_note_words(u32 kind, u64 a, u64 b) {
    // Two whole 64-bit words leave no padding bytes that could make equal calls hash differently.
    u64 words[2] = {a, b};
    ui_gpu_note(kind, words, sizeof words);
}

void ui_gpu_fingerprint_reset(void) {
    // Two drawings compare meaningfully only if a reset came before each.
    ui_gpu_print = 0;
}

u64 ui_gpu_fingerprint(void) {
    return ui_gpu_print;
}

const UIGpuCalls* ui_gpu(void) {
    return ui_gpu_calls;
}

void ui_gpu_install(const UIGpuCalls* calls) {
    // Stores the pointer without copying the table. A table replaces the default whole, so one
    // lacking the frame counter makes ui_gpu_frame_index return 0.
    ui_gpu_calls = calls ? calls : &ui_gpu_default_calls;
}

// Not noted itself, but the handle enters the fingerprint later through appends and bindings, so
// the same drawing with different handles hashes differently.
u64 ui_gpu_make_buffer(const UIGpuBufferDesc* desc) {
    return ui_gpu_calls->gpu_make_buffer ? ui_gpu_calls->gpu_make_buffer(desc) : 0;
}

void ui_gpu_destroy_buffer(u64 buffer) {
    // Zero is the handle of a failed or absent creation, so such a handle can be destroyed without
    // a check by the caller.
    if (buffer && ui_gpu_calls->gpu_destroy_buffer) ui_gpu_calls->gpu_destroy_buffer(buffer);
}

u32 ui_gpu_buffer_would_overflow(u64 buffer, u32 bytes) {
    // Without a buffer nothing is written, so nothing overflows either.
    return buffer && ui_gpu_calls->gpu_buffer_would_overflow ? ui_gpu_calls->gpu_buffer_would_overflow(buffer, bytes)
                                                             : 0;
}

u32 ui_gpu_append_buffer(u64 buffer, const void* data, u32 bytes) {
    ui_gpu_note_words(1, buffer, bytes);
    // The length is noted above even when data is null; only the bytes are left out.
    if (data) ui_gpu_note(2, data, bytes);
    return buffer && ui_gpu_calls->gpu_append_buffer ? ui_gpu_calls->gpu_append_buffer(buffer, data, bytes) : 0;
}

u64 ui_gpu_make_texture(const UIGpuTextureDesc* desc) {
    return ui_gpu_calls->gpu_make_texture ? ui_gpu_calls->gpu_make_texture(desc) : 0;
}

void ui_gpu_destroy_texture(u64 texture) {
    if (texture && ui_gpu_calls->gpu_destroy_texture) ui_gpu_calls->gpu_destroy_texture(texture);
}

u32 ui_gpu_texture_ready(u64 texture) {
    return texture && ui_gpu_calls->gpu_texture_ready ? ui_gpu_calls->gpu_texture_ready(texture) : 0;
}

u64 ui_gpu_make_pipeline(const UIGpuPipelineDesc* desc) {
    return ui_gpu_calls->gpu_make_pipeline ? ui_gpu_calls->gpu_make_pipeline(desc) : 0;
}

void ui_gpu_destroy_pipeline(u64 pipeline) {
    if (pipeline && ui_gpu_calls->gpu_destroy_pipeline) ui_gpu_calls->gpu_destroy_pipeline(pipeline);
}

// A zero handle reads as still compiling, never as failed.
u32 ui_gpu_pipeline_status(u64 pipeline) {
    return pipeline && ui_gpu_calls->gpu_pipeline_status ? ui_gpu_calls->gpu_pipeline_status(pipeline) : 0;
}

u64 ui_gpu_frame_index(void) {
    return ui_gpu_calls->gpu_get_frame_index ? ui_gpu_calls->gpu_get_frame_index() : 0;
}

void ui_gpu_render_target_size(u64 target, f32* width, f32* height) {
    *width = 0;
    *height = 0;
    // Both outputs were zeroed first, so a missing entry leaves a size of 0 by 0. Target 0 is
    // passed on, not filtered out.
    if (ui_gpu_calls->gpu_get_render_target_size) ui_gpu_calls->gpu_get_render_target_size(target, width, height);
}

// The fallback 0 has the same value as UI_GPU_TEXTURE_FORMAT_RGBA8.
u32 ui_gpu_render_target_format(u64 target) {
    return ui_gpu_calls->gpu_get_render_target_format ? ui_gpu_calls->gpu_get_render_target_format(target) : 0;
}

void ui_gpu_begin_pass(const UIGpuPassDesc* desc) {
    // The colour is hashed by its bytes, and also when keep_color is set.
    ui_gpu_note(3, desc->clear_color, sizeof desc->clear_color);
    ui_gpu_note_words(4, (u64)desc->keep_color << 32 | desc->keep_depth, desc->render_target);
    if (ui_gpu_calls->gpu_begin_pass) ui_gpu_calls->gpu_begin_pass(desc);
}

void ui_gpu_end_pass(void) {
    ui_gpu_note(5, nullptr, 0);
    if (ui_gpu_calls->gpu_end_pass) ui_gpu_calls->gpu_end_pass();
}

void ui_gpu_set_scissor(i32 x, i32 y, i32 width, i32 height) {
    // The casts to u32 stop sign extension: y = -1 would otherwise fill the upper half and wipe
    // out x. With x = 5 and y = -1 the word is 0x00000005FFFFFFFF.
    ui_gpu_note_words(6, (u64)(u32)x << 32 | (u32)y, (u64)(u32)width << 32 | (u32)height);
    if (ui_gpu_calls->gpu_set_scissor) ui_gpu_calls->gpu_set_scissor(x, y, width, height);
}

void ui_gpu_apply_pipeline(u64 pipeline) {
    ui_gpu_note_words(7, pipeline, 0);
    if (ui_gpu_calls->gpu_apply_pipeline) ui_gpu_calls->gpu_apply_pipeline(pipeline);
}

void ui_gpu_apply_uniform_data(u32 slot, const void* bytes, u32 size) {
    // Slot and size are noted even when bytes is null.
    ui_gpu_note_words(8, slot, size);
    if (bytes) ui_gpu_note(9, bytes, size);
    if (ui_gpu_calls->gpu_apply_uniform_data) ui_gpu_calls->gpu_apply_uniform_data(slot, bytes, size);
}

u32 ui_gpu_apply_bindings(const UIGpuBindings* bindings) {
    // Counts are capped at the array lengths of UIGpuBindings, 4 and 2, so that hashing stays
    // inside them; the entry receives the bindings as given.
    u32 buffers = bindings->storage_buffer_count < 4 ? bindings->storage_buffer_count : 4;
    u32 textures = bindings->texture_count < 2 ? bindings->texture_count : 2;
    ui_gpu_note_words(10, buffers, textures);
    // Only the counted handles are hashed, so leftovers in unused slots do not change the
    // fingerprint.
    ui_gpu_note(11, bindings->storage_buffers, buffers * sizeof(u64));
    ui_gpu_note(12, bindings->textures, textures * sizeof(u64));
    return ui_gpu_calls->gpu_apply_bindings ? ui_gpu_calls->gpu_apply_bindings(bindings) : 0;
}

void ui_gpu_draw(u32 vertex_count, u32 instance_count) {
    // A draw of zero instances is noted and forwarded like any other.
    ui_gpu_note_words(13, vertex_count, instance_count);
    if (ui_gpu_calls->gpu_draw) ui_gpu_calls->gpu_draw(vertex_count, instance_count);
}

u64 ui_gpu_render_target_color(u64 target) {
    // Index 0 suffices because a UI render target has a single colour texture. Target 0 yields 0
    // without reaching the table.
    return target && ui_gpu_calls->gpu_get_render_target_color ? ui_gpu_calls->gpu_get_render_target_color(target, 0)
                                                               : 0;
}

u64 ui_gpu_make_render_target(const UIGpuRenderTargetDesc* desc) {
    return ui_gpu_calls->gpu_make_render_target ? ui_gpu_calls->gpu_make_render_target(desc) : 0;
}

void ui_gpu_resize_render_target(u64 target, u32 width, u32 height) {
    // Noted before the target check, so a resize of target 0 changes the fingerprint though
    // nothing is resized.
    ui_gpu_note_words(14, target, (u64)width << 32 | height);
    if (target && ui_gpu_calls->gpu_resize_render_target) ui_gpu_calls->gpu_resize_render_target(target, width, height);
}

void ui_gpu_destroy_render_target(u64 target) {
    if (target && ui_gpu_calls->gpu_destroy_render_target) ui_gpu_calls->gpu_destroy_render_target(target);
}

void ui_gpu_texture_barrier(u64 texture, u32 use) {
    // As with resizing, the barrier is noted even when the texture is 0 and nothing is forwarded.
    ui_gpu_note_words(15, texture, use);
    if (texture && ui_gpu_calls->gpu_texture_barrier) ui_gpu_calls->gpu_texture_barrier(texture, use);
}

u64 ui_gpu_make_target_copy_texture(u64 target, i32 width, i32 height) {
    // Target 0 is forwarded, as it stands for the window here.
    return ui_gpu_calls->gpu_make_target_copy_texture
               ? ui_gpu_calls->gpu_make_target_copy_texture(target, width, height)
               : 0;
}

i32 ui_gpu_copy_target_region(u64 texture, u64 target, u32 x, u32 y, u32 width, u32 height) {
    // Six values need two notes. Both are taken before the checks, so a copy that is refused or
    // fails still counts in the fingerprint.
    ui_gpu_note_words(16, texture, target);
    ui_gpu_note_words(17, (u64)x << 32 | y, (u64)width << 32 | height);
    // Only a missing texture is refused; target 0 is a valid source, the window's image.
    if (!texture || !ui_gpu_calls->gpu_copy_target_region) return 0;
    return ui_gpu_calls->gpu_copy_target_region(texture, target, x, y, width, height);
}
