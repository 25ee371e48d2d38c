// A GPU double for the UI's gpu_ calls: it makes handles, keeps every buffer's bytes appended in
// the current GPU frame (refusing what would pass the buffer's size), and records the calls made
// inside passes, so tests read back exactly what the UI handed the GPU.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <string>
#include <vector>

#include "engine/ui/ui_batch.h"
#include "engine/ui/ui_gpu.h"

// Stands in for the GPU behind the UI: static functions of this struct fill the call table, and
// each one reaches its state through the pointer in current(). The constructor publishes the
// recorder and installs the table, and the destructor undoes both, so one recorder is live at a
// time and it has to outlast the UI that draws through it. Scissor, pipeline, uniforms and
// bindings overwrite a single open draw state, which draw() copies into a Draw. Buffer bytes pile
// up until next_frame(), while the call log, draws and passes keep growing across frames.
struct GpuRecorder {
    struct Buffer {
        std::string label;
        // Capacity in bytes. would_overflow() compares against it; append() itself does not check
        // it.
        u32 size;
        std::vector<u8> bytes;  // this GPU frame's appended range
        // Set instead of erasing the entry, because a handle is a position in the list and erasing
        // would shift the later ones.
        u32 destroyed;
    };
    // The state in force at one draw call, copied so that later state changes leave it alone.
    struct Draw {
        u64 pipeline;
        i32 scissor[4];
        UIGpuBindings bindings;
        u32 uniforms[4];
        u32 vertex_count;
        u32 instance_count;
    };
    // The buffer with handle index n sits at n - 1. Pointers into this list go stale when
    // make_buffer() adds another.
    std::vector<Buffer> buffers;
    std::vector<std::string> pipelines;
    // Pipeline, uniform and binding changes are not logged here; they show up only in draws.
    std::vector<std::string> calls;  // "make_buffer ui_quad: quads 1310720", "begin_pass", ...
    std::vector<Draw> draws;
    std::vector<UIGpuPassDesc> passes;
    std::vector<u64> destroyed_textures;
    std::vector<u64> destroyed_targets;
    std::vector<std::array<u32, 2>> made_sizes;  // of targets from make_target, in order
    u64 frame = 1;
    // Nonzero makes make_buffer() return handle 0, the failure a test wants the UI to meet.
    // refuse_targets does the same for make_target().
    u32 refuse_buffers = 0;
    u32 refuse_targets = 0;
    u32 pipeline_status = 0;  // what every program reports: 0 compiling (no layers), 1 ready
    u64 textures = 0;
    u64 targets = 0;
    f32 target_width = 0, target_height = 0;
    // The open draw state.
    u64 pipeline = 0;
    // Passes do not reset this state: a scissor set in one pass is still recorded by a draw in the
    // next.
    i32 scissor[4] = {0, 0, 0, 0};
    UIGpuBindings bindings = {};
    u32 uniforms[4] = {0, 0, 0, 0};

    // Returns a reference so the constructor and destructor can assign the pointer. It is null
    // while no recorder exists, and the functions below do not test for that.
    static GpuRecorder*& current() {
        static GpuRecorder* r = nullptr;
        return r;
    }
    // Bit 32 keeps every handle nonzero and beyond 32 bits, while the low half carries the index:
    // handle(3) is 0x100000003. Code that cut a handle to 32 bits would no longer match.
    static u64 handle(u64 index) { return index | (1ull << 32); }

    static u64 make_buffer(const UIGpuBufferDesc* d) {
        GpuRecorder* r = current();
        // Logged before the refusal, so count_calls() also counts attempts that failed.
        r->calls.push_back("make_buffer " + std::string(d->label) + " " + std::to_string(d->size));
        if (r->refuse_buffers) return 0;
        r->buffers.push_back({d->label, d->size, {}, 0});
        return handle(r->buffers.size());
    }
    static Buffer* buffer(u64 h) {
        GpuRecorder* r = current();
        // The cast drops bit 32. Index 0 and anything past the list give null, but a destroyed
        // buffer still resolves.
        u64 i = (u32)h;
        return i >= 1 && i <= r->buffers.size() ? &r->buffers[i - 1] : nullptr;
    }
    static void destroy_buffer(u64 h) {
        if (Buffer* b = buffer(h)) b->destroyed = 1;
    }
    static u32 would_overflow(u64 h, u32 bytes) {
        Buffer* b = buffer(h);
        // The request is rounded up to a multiple of 4: with 8 of 12 bytes used, 4 more fit, but 5
        // count as 8 and are refused. An unknown handle counts as full.
        return !b || b->bytes.size() + ((bytes + 3) & ~3u) > b->size;
    }
    static u32 append(u64 h, const void* data, u32 bytes) {
        Buffer* b = buffer(h);
        // Taken before the insert, so the returned offset is where this data starts. The handle
        // must name a known buffer.
        u32 offset = (u32)b->bytes.size();
        b->bytes.insert(b->bytes.end(), (const u8*)data, (const u8*)data + bytes);
        return offset;
    }
    // Indices start at 1001, apart from the small ones of buffers and pipelines, which makes them
    // easy to tell apart in a failure.
    static u64 make_texture(const UIGpuTextureDesc*) { return handle(++current()->textures + 1000); }
    static u32 texture_ready(u64 t) { return t != 0; }
    static void destroy_texture(u64 t) { current()->destroyed_textures.push_back(t); }
    static u64 make_pipeline(const UIGpuPipelineDesc* d) {
        GpuRecorder* r = current();
        r->pipelines.push_back(d->label ? d->label : d->name);
        return handle(r->pipelines.size());
    }
    static u64 frame_index(void) { return current()->frame; }
    // Targets the UI made report their own size; any other the fixture's.
    static void target_size(u64 t, f32* w, f32* h) {
        GpuRecorder* r = current();
        u32 i = (u32)t;
        // Index 2001 is made_sizes[0]; the first test keeps smaller indices from wrapping in the
        // subtraction.
        if (i > 2000 && i - 2001 < r->made_sizes.size()) {
            *w = (f32)r->made_sizes[i - 2001][0];
            *h = (f32)r->made_sizes[i - 2001][1];
            return;
        }
        *w = r->target_width;
        *h = r->target_height;
    }
    static void begin_pass(const UIGpuPassDesc* d) {
        current()->calls.push_back("begin_pass keep=" + std::to_string(d->keep_color));
        current()->passes.push_back(*d);
    }
    static void end_pass(void) { current()->calls.push_back("end_pass"); }
    static void set_scissor(i32 x, i32 y, i32 w, i32 h) {
        GpuRecorder* r = current();
        r->scissor[0] = x, r->scissor[1] = y, r->scissor[2] = w, r->scissor[3] = h;
        r->calls.push_back("scissor " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," +
                           std::to_string(h));
    }
    static void apply_pipeline(u64 p) { current()->pipeline = p; }
    // The slot is ignored and at most 16 bytes are kept. A shorter block leaves the tail of the
    // previous one in place.
    static void uniform(u32, const void* bytes, u32 size) { memcpy(current()->uniforms, bytes, size < 16 ? size : 16); }
    static u32 bind(const UIGpuBindings* b) {
        current()->bindings = *b;
        return 1;
    }
    // Render targets: handles from 2001 on, their colour texture the handle plus 100.
    static u64 make_target(const UIGpuRenderTargetDesc* d) {
        GpuRecorder* r = current();
        r->calls.push_back("make_target " + std::string(d->label) + " " + std::to_string(d->width) + "x" +
                           std::to_string(d->height));
        if (r->refuse_targets) return 0;
        r->made_sizes.push_back({d->width, d->height});
        // The counter and made_sizes grow together, and neither moves on a refusal, so index minus
        // 2001 always finds the size.
        return handle(++r->targets + 2000);
    }
    static u32 status(u64) { return current()->pipeline_status; }
    static void resize_target(u64 t, u32 w, u32 h) {
        GpuRecorder* r = current();
        // Overwrites the size in place, so made_sizes holds the current size after a resize. The
        // call is logged even for a target not made here.
        if ((u32)t > 2000 && (u32)t - 2001 < r->made_sizes.size()) r->made_sizes[(u32)t - 2001] = {w, h};
        current()->calls.push_back("resize_target " + std::to_string(w) + "x" + std::to_string(h));
    }
    static void destroy_target(u64 t) { current()->destroyed_targets.push_back(t); }
    static u64 target_color(u64 t, u32) { return t + 100; }
    static void barrier(u64 t, u32 use) {
        current()->calls.push_back("barrier " + std::to_string((u32)t) + " " + std::to_string(use));
    }
    static void draw(u32 vertices, u32 instances) {
        GpuRecorder* r = current();
        // Arrays cannot be initialised from arrays, so scissor and uniforms start empty and are
        // copied below.
        Draw d = {r->pipeline, {}, r->bindings, {}, vertices, instances};
        memcpy(d.scissor, r->scissor, sizeof d.scissor);
        memcpy(d.uniforms, r->uniforms, sizeof d.uniforms);
        r->draws.push_back(d);
        r->calls.push_back("draw " + std::to_string(vertices) + "x" + std::to_string(instances));
    }

    UIGpuCalls table = {};
    GpuRecorder() {
        current() = this;
        table.gpu_make_buffer = make_buffer;
        table.gpu_destroy_buffer = destroy_buffer;
        table.gpu_buffer_would_overflow = would_overflow;
        table.gpu_append_buffer = append;
        table.gpu_make_texture = make_texture;
        table.gpu_texture_ready = texture_ready;
        table.gpu_destroy_texture = destroy_texture;
        table.gpu_make_pipeline = make_pipeline;
        table.gpu_pipeline_status = status;
        table.gpu_get_frame_index = frame_index;
        table.gpu_get_render_target_size = target_size;
        table.gpu_begin_pass = begin_pass;
        table.gpu_end_pass = end_pass;
        table.gpu_set_scissor = set_scissor;
        table.gpu_apply_pipeline = apply_pipeline;
        table.gpu_apply_uniform_data = uniform;
        table.gpu_apply_bindings = bind;
        table.gpu_draw = draw;
        table.gpu_make_render_target = make_target;
        table.gpu_resize_render_target = resize_target;
        table.gpu_destroy_render_target = destroy_target;
        table.gpu_get_render_target_color = target_color;
        table.gpu_texture_barrier = barrier;
        ui_gpu_install(&table);
    }
    ~GpuRecorder() {
        ui_gpu_install(nullptr);
        // A call into the static functions after this would go through a null pointer, so the UI
        // is shut down first.
        current() = nullptr;
    }
    // A new GPU frame: every buffer's appended range starts empty.
    void next_frame() {
        frame++;
        for (Buffer& b : buffers) b.bytes.clear();
    }
    const Buffer* labelled(const std::string& label) const {
        // Searches from the newest, so when a buffer was replaced under the same label the latest
        // live one is found.
        for (size_t i = buffers.size(); i-- > 0;)
            if (buffers[i].label == label && !buffers[i].destroyed) return &buffers[i];
        return nullptr;
    }
    // The quad records of this frame, in append order.
    std::vector<UIQuadInstance> quads() const {
        std::vector<UIQuadInstance> out;
        const Buffer* b = labelled("ui_quad: quads");
        if (!b) return out;
        // The division drops a trailing partial record.
        out.resize(b->bytes.size() / sizeof(UIQuadInstance));
        if (!out.empty()) memcpy(out.data(), b->bytes.data(), out.size() * sizeof(UIQuadInstance));
        return out;
    }
    u32 count_calls(const std::string& prefix) const {
        u32 n = 0;
        // rfind at position 0 can match only at the start, which makes this a prefix test.
        for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0;
        return n;
    }
};
