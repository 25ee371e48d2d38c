// gpu_cull.cpp: the GPU culling record, its run and draw, the occlusion pyramid, the clip planes
// of a matrix and the counters' readback.
#include "engine/rendering/gpu_cull.h"

#include <math.h>
#include <string.h>

#include <initializer_list>

#include "engine/gpu/gpu_pipeline.h"
#include "engine/rendering/features/front_end.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Culls instances on the GPU and turns a fixed set of draws into indirect commands, separately for
// each view. Creation uploads the draw table and sizes buffers that the views share in equal
// slices; a run then clears a view's counters, passes its instances through a compute pass and
// finalizes its commands, and a later draw consumes them by the best indirect path the device
// reports. The depth pyramid is built on its own and reaches a run through the view. Until the
// pipelines are ready, a run records no GPU work and its views draw nothing.
GpuComputePipelineDesc* gpu_shader_gpu_cull_clear(void);
GpuComputePipelineDesc* gpu_shader_gpu_cull_objects(void);
GpuComputePipelineDesc* gpu_shader_gpu_cull_finalize(void);
GpuComputePipelineDesc* gpu_shader_gpu_cull_hiz_depth(void);
GpuComputePipelineDesc* gpu_shader_gpu_cull_hiz_down(void);

// Stride of the uploaded draw table in 32-bit words. Creation fills words 0 to 4 of a record, so
// draw 3 starts at word 24, byte 96.
#define GPU_CULL_DRAW_WORDS 8u
// One draw-index word and then the five words of an indexed indirect draw: 4 + 20 bytes.
#define GPU_CULL_COMMAND_BYTES 24u
// The cap only shortens the chain once level 0 reaches 65536 on an axis; smaller sizes end by
// themselves within 16 levels.
#define GPU_CULL_HIZ_MAX_MIPS 16u

// Smallest normal float. A plane normal shorter than this is treated as having no direction.
static const f32 k_min_normal = 1.17549435e-38f;

// Rounds up so a partial group still runs: 65 items in groups of 64 give 2, and 0 items give 0.
static u32 groups_of(u32 n, u32 size) {
    return (n + size - 1) / size;
}

// One missing or pending pipeline holds back the whole sequence, so a run or build is never
// recorded halfway.
static bool pipelines_ready(std::initializer_list<GpuComputePipeline> pipelines) {
    for (GpuComputePipeline p : pipelines)
        if (!p || gpu_compute_pipeline_status(p) != GPU_PIPELINE_READY) return false;
    return true;
}

// Works on a copy, leaving the caller's description unchanged. Compilation is asynchronous, so the
// returned pipeline may not be usable yet and pipelines_ready has to be asked before dispatching.
GpuComputePipeline gpu_cull_make_pipeline(const GpuComputePipelineDesc* desc) {
    GpuComputePipelineDesc d = *desc;
    d.compile_async = 1;
    return gpu_make_compute_pipeline(&d);
}

// A device buffer the passes write (16 bytes at least: buffers are never empty).
static GpuBuffer cull_buffer(u64 bytes, u32 usage, const void* data, u32 readback, const char* label) {
    // The size narrows to 32 bits below; this bound keeps that cast exact.
    QV_ASSERTF(bytes <= 0xFFFFFFF0ull, "gpu_cull_create: % needs % bytes, more than a buffer holds", label, bytes);
    GpuBufferDesc d = {};
    d.type = GPU_BUFFER_STORAGE;
    d.usage = usage;
    d.size = bytes ? (u32)bytes : 16;
    d.stride = 4;
    d.data = data;
    d.allow_readback = readback;
    d.label = label;
    return gpu_make_buffer(&d);
}

GpuCull* gpu_cull_create(const GpuCullDesc* desc, const Allocator* allocator) {
    QV_ASSERTF(desc->draw_count && desc->max_views, "gpu_cull_create: no draws or views", 0);
    GpuDrawCaps caps = gpu_draw_caps();
    // The upper half of the caps holds the largest multi-draw. It matters only with bit 1 set,
    // since the fallback in gpu_cull_draw issues commands one by one.
    if (caps & 2u) {
        u32 limit = (u32)(caps >> 32);
        QV_ASSERTF(desc->draw_count <= limit, "gpu_cull_create: % draws exceed this device's multi-draw limit %",
                   desc->draw_count, limit);
    }
    auto* c = (GpuCull*)allocator->alloc(allocator->user, sizeof(GpuCull), 8, 1);
    memset(c, 0, sizeof *c);
    c->allocator = *allocator;
    c->draw_count = desc->draw_count;
    c->max_views = desc->max_views;
    c->count_buffer = (caps >> 2) & 1u;
    c->clear = gpu_cull_make_pipeline(gpu_shader_gpu_cull_clear());
    c->objects = gpu_cull_make_pipeline(gpu_shader_gpu_cull_objects());
    c->finalize = gpu_cull_make_pipeline(gpu_shader_gpu_cull_finalize());

    const u32 n = desc->draw_count;
    // CPU copy of each draw's instance count, kept as the ceiling for gpu_cull_read_counts.
    c->instance_counts = (u32*)allocator->alloc(allocator->user, (u64)n * 4, 4, 0);
    // One flag per view, written by the latest run covering it; gpu_cull_draw skips a view whose
    // flag is 0.
    c->view_culled = (u8*)allocator->alloc(allocator->user, desc->max_views, 1, 1);
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    auto* words = (u32*)scope.allocator.alloc(scope.allocator.user, (u64)n * GPU_CULL_DRAW_WORDS * 4, 16, 1);
    u64 total = 0;
    for (u32 i = 0; i < n; i++) {
        const GpuCullDraw& d = desc->draws[i];
        u32* w = &words[i * GPU_CULL_DRAW_WORDS];
        w[0] = d.index_count;
        w[1] = d.first_index;
        w[2] = (u32)d.base_vertex;
        // Running sum: each draw's first slot within a view's visible list. Counts 3, 0, 5 give
        // bases 0, 3, 3 and a total of 8. The sum is 64-bit so the check after the loop can see an
        // overflow.
        w[3] = (u32)total;
        w[4] = d.instance_count;
        c->instance_counts[i] = d.instance_count;
        total += d.instance_count;
    }
    QV_ASSERTF(total <= 0xFFFFFFFFull, "gpu_cull_create: % instances in one set, more than 32 bits count", total);
    c->total_instances = (u32)total;
    const u64 views = desc->max_views;
    c->draws = cull_buffer((u64)n * GPU_CULL_DRAW_WORDS * 4, GPU_BUFFER_STATIC, words, 0, "gpu_cull draws");
    // The counters start at 0: a readback before every view has run reads no stale memory.
    auto* zeros = (u32*)scope.allocator.alloc(scope.allocator.user, views * n * 4, 16, 1);
    c->counters = cull_buffer(views * n * 4, GPU_BUFFER_GPU_WRITE, zeros, 1, "gpu_cull counters");
    // The draw words and zeros live in this scope, so the buffers initialized from them must be
    // created above.
    temp_alloc_scope_end(&scope);
    c->commands =
        cull_buffer(views * n * GPU_CULL_COMMAND_BYTES, GPU_BUFFER_GPU_WRITE, nullptr, 0, "gpu_cull commands");
    c->compacted = cull_buffer(views * n * GPU_CULL_COMMAND_BYTES, GPU_BUFFER_GPU_WRITE, nullptr, 0,
                               "gpu_cull compacted commands");
    c->counts = cull_buffer(views * 4, GPU_BUFFER_GPU_WRITE, nullptr, 0, "gpu_cull counts");
    // Room for every instance in every view, so a view where nothing is culled still fits: 2 views
    // of 8 instances take 64 bytes.
    c->visible = cull_buffer(views * total * 4, GPU_BUFFER_GPU_WRITE, nullptr, 0, "gpu_cull visible");
    // Keeps the objects pass's texture slot filled when a view has no pyramid.
    c->no_hiz = renderer_feature_storage_texture(GPU_TEXTURE_FORMAT_R32F, 1, 1, 1, 1, "gpu_cull: no_hiz");
    return c;
}

void gpu_cull_destroy(GpuCull* c) {
    if (!c) return;
    for (GpuComputePipeline p : {c->clear, c->objects, c->finalize})
        if (p) gpu_destroy_compute_pipeline(p);
    for (GpuBuffer b : {c->draws, c->counters, c->commands, c->compacted, c->counts, c->visible})
        if (b) gpu_destroy_buffer(b);
    if (c->no_hiz) gpu_destroy_texture(c->no_hiz);
    // The allocator is stored inside the record being freed, so it is copied out first.
    Allocator a = c->allocator;
    a.free(a.user, c->instance_counts);
    a.free(a.user, c->view_culled);
    a.free(a.user, c);
}

// Needs bit 0 (single indirect draws) or bit 1 (multi-draw); a count buffer alone is not enough.
u32 gpu_cull_supported(void) {
    return (gpu_draw_caps() & 3u) != 0;
}

// List order decides the binding slots, so it must match what the shader expects. A texture of 0
// binds none.
static void cull_bind(std::initializer_list<GpuBuffer> srv, std::initializer_list<GpuBuffer> uav, GpuTexture texture) {
    GpuComputeBindings b = {};
    for (GpuBuffer s : srv) b.srv_buffers[b.srv_buffer_count++] = gpu_handle32(s);
    for (GpuBuffer u : uav) b.uav_buffers[b.uav_buffer_count++] = gpu_handle32(u);
    if (texture) b.textures[b.texture_count++] = gpu_handle32(texture);
    gpu_apply_compute_bindings(&b);
}

static void cull_barriers(std::initializer_list<GpuBuffer> buffers, u32 use) {
    for (GpuBuffer b : buffers) gpu_buffer_barrier(b, use);
}

// Records the passes for views first_view onward. Each view writes only its own slices, so
// separate calls can fill different views, and a later call over the same view replaces its
// results.
void gpu_cull_run(GpuCull* c, GpuBuffer instances, u32 instance_count, const GpuCullView* views, u32 view_count,
                  u32 first_view) {
    QV_ASSERTF((u64)first_view + view_count <= c->max_views, "gpu_cull_run: views % .. % past max_views %", first_view,
               (u64)first_view + view_count - 1, c->max_views);
    const u32 draws = c->draw_count;
    // While the programs compile nothing is culled, and the views draw nothing rather than the
    // commands of an earlier frame.
    const u8 ready = pipelines_ready({c->clear, c->objects, c->finalize});
    for (u32 i = 0; i < view_count; i++) c->view_culled[first_view + i] = ready;
    if (!ready) return;
    // The previous run left these readable or as indirect arguments; they must be writable again
    // before any pass.
    cull_barriers({c->commands, c->compacted, c->visible}, GPU_USE_STORAGE_WRITE);
    gpu_buffer_barrier(instances, GPU_USE_SHADER_READ);
    for (u32 i = 0; i < view_count; i++) {
        const GpuCullView& view = views[i];
        // With 10 draws and 100 instances in total, view 2 has its counters from 20 and its
        // visible slots from 200.
        const u32 v = first_view + i, counter_base = v * draws, visible_base = v * c->total_instances;
        // Repeated per view because the finalize pass of the view before left the counters in a
        // read state.
        cull_barriers({c->counters, c->counts}, GPU_USE_STORAGE_WRITE);
        gpu_apply_compute_pipeline(c->clear);
        cull_bind({}, {c->counters, c->counts}, 0);
        const u32 clear[4] = {draws, counter_base, v, 0};
        gpu_apply_compute_uniforms(0, clear, sizeof clear);
        gpu_dispatch(groups_of(draws, 64), 1, 1);
        // The state stays the same, but the objects pass must see the cleared counters, not race
        // the clear.
        gpu_buffer_barrier(c->counters, GPU_USE_STORAGE_WRITE);

        // With no instances only this pass is skipped. Clear and finalize still run, so the
        // commands come from zeroed counters instead of an earlier run's.
        if (instance_count) {
            GpuCullObjectsParams p = {};
            memcpy(p.planes, view.planes, sizeof p.planes);
            memcpy(p.hiz_view_proj, view.hiz_view_proj, sizeof p.hiz_view_proj);
            p.instance_count = instance_count;
            p.view_word = view.view_word;
            p.counter_base = counter_base;
            p.visible_base = visible_base;
            GpuTexture pyramid = c->no_hiz;
            if (view.hiz && view.hiz->pyramid) {
                pyramid = view.hiz->pyramid;
                p.hiz_present = 1;
                p.hiz_mips = view.hiz->mips;
                // The size of the source depth, not of the pyramid's level 0, which is half of it.
                p.hiz_width = view.hiz->depth_width;
                p.hiz_height = view.hiz->depth_height;
            }
            gpu_texture_barrier(pyramid, GPU_USE_SHADER_READ);
            gpu_apply_compute_pipeline(c->objects);
            cull_bind({instances, c->draws}, {c->counters, c->visible}, pyramid);
            gpu_apply_compute_uniforms(0, &p, sizeof p);
            gpu_dispatch(groups_of(instance_count, 64), 1, 1);
        }

        // Finalize reads what the objects pass counted, so those writes must finish first.
        gpu_buffer_barrier(c->counters, GPU_USE_SHADER_READ);
        gpu_buffer_barrier(c->counts, GPU_USE_STORAGE_WRITE);
        gpu_apply_compute_pipeline(c->finalize);
        cull_bind({c->draws, c->counters}, {c->commands, c->compacted, c->counts}, 0);
        const u32 fin[8] = {draws, counter_base, visible_base, v, c->count_buffer, 0, 0, 0};
        gpu_apply_compute_uniforms(0, fin, sizeof fin);
        gpu_dispatch(groups_of(draws, 64), 1, 1);
    }
    // Leaves the results ready for drawing: visible and counters for shaders, commands and counts
    // for the indirect draws.
    cull_barriers({c->visible, c->counters}, GPU_USE_SHADER_READ);
    cull_barriers({c->commands, c->compacted, c->counts}, GPU_USE_INDIRECT_ARGUMENTS);
}

void gpu_cull_draw(GpuCull* c, u32 view) {
    QV_ASSERTF(view < c->max_views, "gpu_cull_draw: view % past max_views %", view, c->max_views);
    GpuDrawCaps caps = gpu_draw_caps();
    QV_ASSERTF(caps & 7u, "gpu_cull_draw: unsupported here (gpu_cull_supported)", 0);
    if (!c->view_culled[view]) return;
    // Byte offset of the view's commands: view 2 with 10 draws starts at 480.
    const u32 o = view * c->draw_count * GPU_CULL_COMMAND_BYTES;
    // Here the GPU supplies the number of commands from the view's word in counts, and draw_count
    // is only the upper bound.
    if (c->count_buffer && (caps & 4u)) {
        gpu_draw_indexed_indirect_multi(c->compacted, o, c->draw_count, c->counts, view * 4);
    } else if (caps & 2u) {
        // Without a count buffer all draw_count commands are issued from their fixed slots.
        gpu_draw_indexed_indirect_multi(c->commands, o, c->draw_count, 0, 0);
    } else if (caps & 1u) {
        // Each command's arguments follow its draw-index word.
        for (u32 i = 0; i < c->draw_count; i++)
            gpu_draw_indexed_indirect(c->commands, o + i * GPU_CULL_COMMAND_BYTES + 4);
    }
}

GpuBuffer gpu_cull_visible_buffer(const GpuCull* c) {
    return c->visible;
}

// Only queues the copy. Call it after a run, then poll gpu_cull_read_counts for the values.
void gpu_cull_read_counters(GpuCull* c) {
    gpu_queue_buffer_read(c->counters);
}

// Returns 0 while no readback can be had, leaving overflow at 0. Otherwise out holds counters view
// by view, and overflow tells whether any had to be lowered.
u32 gpu_cull_read_counts(GpuCull* c, u32* out, u32 count, u32* overflow) {
    const u64 cap = (u64)c->max_views * c->draw_count;
    // Compared in 64 bits, so the cast happens only when the capacity is at most count. If n ends
    // up 0, the call succeeds without reading.
    u32 n = count < cap ? count : (u32)cap;
    if (overflow) *overflow = 0;
    if (n && !gpu_get_buffer_read(c->counters, 0, out, n * 4)) return 0;
    u32 lowered = 0;
    for (u32 i = 0; i < n; i++) {
        // Views repeat the same draw order, so the remainder finds the draw: with 10 draws,
        // counter 23 is draw 3 of view 2.
        u32 most = c->instance_counts[i % c->draw_count];
        if (out[i] > most) {
            out[i] = most;
            lowered = 1;
        }
    }
    if (overflow) *overflow = lowered;
    return 1;
}

// ---- The pyramid ----

GpuCullHiz* gpu_cull_hiz_create(const Allocator* allocator) {
    auto* h = (GpuCullHiz*)allocator->alloc(allocator->user, sizeof(GpuCullHiz), 8, 1);
    memset(h, 0, sizeof *h);
    h->allocator = *allocator;
    // No texture is made here, as the depth size is known only at the first build.
    h->depth = gpu_cull_make_pipeline(gpu_shader_gpu_cull_hiz_depth());
    h->down = gpu_cull_make_pipeline(gpu_shader_gpu_cull_hiz_down());
    return h;
}

void gpu_cull_hiz_destroy(GpuCullHiz* h) {
    if (!h) return;
    for (GpuComputePipeline p : {h->depth, h->down})
        if (p) gpu_destroy_compute_pipeline(p);
    if (h->pyramid) gpu_destroy_texture(h->pyramid);
    Allocator a = h->allocator;
    a.free(a.user, h);
}

// Level 0 is half the depth size rounded down, at least 1, and levels go on until both axes reach
// 1. A 1920x1080 depth gives 960x540 and 10 levels.
void gpu_cull_hiz_size(u32 width, u32 height, u32* out_width, u32* out_height, u32* out_mips) {
    u32 w0 = width / 2 ? width / 2 : 1, h0 = height / 2 ? height / 2 : 1;
    u32 n = 1;
    while (n < GPU_CULL_HIZ_MAX_MIPS && ((w0 >> n) || (h0 >> n))) n++;
    *out_width = w0;
    *out_height = h0;
    *out_mips = n;
}

// Level j's dispatch size along one axis of level 0's size s.
static u32 hiz_groups(u32 s, u32 j) {
    // An axis that has shrunk to 0 still counts as one texel, so the longer axis keeps being
    // reduced. Size 100 at level 2 is 25 texels, 4 groups.
    return s >> j ? groups_of(s >> j, 8) : 1;
}

void gpu_cull_hiz_build(GpuCullHiz* h, GpuTexture depth, u32 width, u32 height) {
    // While its programs compile the pyramid stays as it was (none before the first build).
    if (!pipelines_ready({h->depth, h->down})) return;
    u32 w0, h0, n;
    gpu_cull_hiz_size(width, height, &w0, &h0, &n);
    // Compares the depth size because different depths can share a level 0: widths 1920 and 1921
    // both give 960, yet culling is handed the exact depth size.
    if (!h->pyramid || h->depth_width != width || h->depth_height != height) {
        if (h->pyramid) gpu_destroy_texture(h->pyramid);
        h->pyramid = renderer_feature_storage_texture(GPU_TEXTURE_FORMAT_R32F, w0, h0, n, 1, "gpu_cull: pyramid");
        h->depth_width = width;
        h->depth_height = height;
        h->width = w0;
        h->height = h0;
        h->mips = n;
    }
    // If no texture was made, the next build tries again, since the test above also checks for a
    // missing pyramid.
    if (!h->pyramid) return;
    gpu_texture_barrier(depth, GPU_USE_SHADER_READ);
    // Barriers go level by level because the down pass reads level j - 1 while writing level j of
    // the same texture.
    gpu_texture_barrier_subresource(h->pyramid, 0, 1, GPU_USE_STORAGE_WRITE);
    renderer_feature_compute_pass(h->depth, {depth}, {h->pyramid}, 0, nullptr, 0);
    gpu_dispatch(groups_of(w0, 8), groups_of(h0, 8), 1);
    gpu_texture_barrier_subresource(h->pyramid, 0, 1, GPU_USE_SHADER_READ);
    for (u32 j = 1; j < n; j++) {
        // The first word names the source level.
        const u32 block[4] = {j - 1, 0, 0, 0};
        gpu_texture_barrier_subresource(h->pyramid, j, 1, GPU_USE_STORAGE_WRITE);
        renderer_feature_compute_pass(h->down, {h->pyramid}, {h->pyramid}, j, block, sizeof block);
        gpu_dispatch(hiz_groups(w0, j), hiz_groups(h0, j), 1);
        gpu_texture_barrier_subresource(h->pyramid, j, 1, GPU_USE_SHADER_READ);
    }
}

// Gives 0 and no levels before the first successful build. A resize replaces the texture, so fetch
// it again after each build.
GpuTexture gpu_cull_hiz_texture(const GpuCullHiz* h, u32* mip_count) {
    if (mip_count) *mip_count = h->pyramid ? h->mips : 0;
    return h->pyramid;
}

// ---- Helpers ----

void gpu_cull_frustum_planes(const f32 m[16], f32 out[6][4]) {
    // Planes come in pairs for x, y and z: the matrix's fourth row plus, then minus, row p / 2,
    // with m stored by columns. Plane 0 is w + x >= 0 and plane 1 is w - x >= 0, so points inside
    // have non-negative distances.
    for (u32 p = 0; p < 6; p++) {
        u32 row = p / 2;
        f32 sign = p % 2 ? -1.0f : 1.0f;
        f32* plane = out[p];
        for (u32 i = 0; i < 4; i++) plane[i] = m[i * 4 + 3] + sign * m[i * 4 + row];
        f32 len = sqrtf(plane[0] * plane[0] + plane[1] * plane[1] + plane[2] * plane[2]);
        // Dividing by the normal's length makes the result a true distance. A degenerate normal
        // yields an all-zero plane, which puts every point at distance 0 instead of producing
        // infinities or NaNs.
        for (u32 i = 0; i < 4; i++) plane[i] = len < k_min_normal ? 0.0f : plane[i] / len;
    }
}
