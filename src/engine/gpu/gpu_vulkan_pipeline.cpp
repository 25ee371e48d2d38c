// Pipelines on Vulkan: graphics and compute pipelines made from shader records, their status,
// destruction through the retire list, and the pipeline side's state and shutdown.
#include "engine/gpu/internal/gpu_vulkan_pipeline.h"

#include <string.h>

#include "engine/gpu/gpu_frame_stats.h"
#include "engine/gpu/internal/gpu_res.h"
#include "engine/gpu/internal/gpu_vulkan_compile.h"
#include "engine/gpu/internal/gpu_vulkan_pipeline_cache.h"
#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Creates, looks up and destroys graphics and compute pipelines, which callers hold as handles
// into two arrays in g_pipes. A creation checks the description, builds the binding layout and
// hashes layout, state and code into a key; it then compiles at once, or gives a compile slot its
// own copies and returns a handle that is still compiling. Status queries and destruction first
// let an ended job settle its record. Destroyed objects go through the retire list, since earlier
// frames may still use them. gpu_vk_pipelines sets the shared state up on first use, and shutdown
// zeroes it so that it can be set up again.
static GpuVkPipelines g_pipes;
// What command recording has bound in the current frame, plus the push descriptor entry point that
// gpu_vk_pipelines loads.
static GpuVkRecordState g_record;

// Compute handles carry this bit in their slot index, so no compute handle ever equals a graphics
// one: a stale or other-kind handle finds nothing in either array instead of a live pipeline of
// the wrong kind. Slot indices stay far below it (the arrays hold at most max_pipelines).
static constexpr u64 GPU_VK_COMPUTE_HANDLE_BIT = 1ull << 31;

// The first call in a new frame resets the state, because Vulkan bindings do not carry over into a
// newly begun command buffer. Later calls in that frame see the same frame number and leave it
// alone. Without a device the state is returned as it stands.
GpuVkRecordState* gpu_vk_record_state(void) {
    GpuDevice* d = gpu_vk_device();
    if (d && g_record.frame != d->frame_counter) {
        // The fields are reset one by one and not with a memset: push_descriptor_set sits in the
        // same struct, is loaded once at setup, and has to survive from frame to frame.
        g_record.frame = d->frame_counter;
        g_record.graphics = 0;
        g_record.compute = 0;
        g_record.name = nullptr;
        g_record.write_buffer_count = 0;
        g_record.write_texture_count = 0;
        g_record.scissor_empty = 0;
        g_record.viewport_count = 1;
        // All bits set marks every descriptor set as needing to be bound again, whatever the last
        // frame had bound.
        g_record.dirty_sets[0] = g_record.dirty_sets[1] = ~0u;
    }
    return &g_record;
}

// Called before a pipeline is destroyed. If it is the bound one, its handle, name and ready flag
// go together, so recording keeps no reference to a record that is about to be removed; any other
// pipeline leaves the state unchanged.
void gpu_vk_pipeline_forget(GpuPipeline pipeline) {
    if (g_record.graphics == pipeline) {
        g_record.draw_ready = 0;
        g_record.graphics = 0;
        g_record.name = nullptr;
    }
}

// The compute twin of gpu_vk_pipeline_forget; the graphics binding and its ready flag stay as they
// are.
void gpu_vk_compute_pipeline_forget(GpuComputePipeline pipeline) {
    if (g_record.compute == pipeline) {
        g_record.compute_ready = 0;
        g_record.compute = 0;
        g_record.name = nullptr;
    }
}

// A limit of 0 means the device names none, and GPU_VK_MAX_PIPELINES applies. The free list needs
// QV_HANDLE_NONE as its end mark because the 0 left by the memset is itself a slot index.
static void handle_array_init(HandleArray* a, u32 max_capacity) {
    memset(a, 0, sizeof *a);
    a->max_capacity = max_capacity ? max_capacity : GPU_VK_MAX_PIPELINES;
    a->free_head = QV_HANDLE_NONE;
}

// The leak report's view of the two handle arrays.
static u32 live_handles(const HandleArray* a, u64* out, u32 capacity) {
    // At most capacity handles are written, but the return value is the full count. With 10 live
    // records and room for 4, four are written and 10 is returned, so a caller must not read out
    // by the returned count alone.
    for (u32 i = 0; i < a->count && i < capacity; i++) {
        u32 slot = a->dense_to_slot[i];
        // Rebuilds the handle from its parts, generation in the high 32 bits and slot in the low
        // 32: generation 2 in slot 5 gives 0x200000005.
        out[i] = ((u64)a->slots[slot].generation << 32) | slot;
    }
    return a->count;
}
static u32 live_graphics(u64* out, u32 capacity) {
    return live_handles(&g_pipes.graphics, out, capacity);
}
static u32 live_compute(u64* out, u32 capacity) {
    u32 count = live_handles(&g_pipes.compute, out, capacity);
    // live_handles knows nothing of the compute bit, so it is put back here: 0x200000005 becomes
    // 0x280000005. The loop needs both bounds because count can exceed what was written.
    for (u32 i = 0; i < count && i < capacity; i++) out[i] |= GPU_VK_COMPUTE_HANDLE_BIT;
    return count;
}
static const char* graphics_label(u64 h) {
    return gpu_pipeline_name(h);
}
static const char* compute_label(u64 h) {
    GpuVkComputePipeline* rec = gpu_vk_compute_pipeline_get(h);
    return rec ? rec->name : nullptr;
}

GpuVkPipelines* gpu_vk_pipelines(void) {
    GpuDevice* d = gpu_vk_device();
    if (!d || !d->device) return nullptr;
    GpuVkPipelines* p = &g_pipes;
    if (p->ready) return p;
    memset(p, 0, sizeof *p);
    p->arena = arena_create(QV_MB(64), QV_KB(64), __FILE__, __LINE__);
    arena_set_name(p->arena, "gpu: pipelines");
    // Both handle arrays grow out of this arena, so shutdown frees their memory by destroying the
    // arena.
    arena_allocator(&p->allocator, p->arena);
    handle_array_init(&p->graphics, d->max_pipelines);
    handle_array_init(&p->compute, d->max_compute_pipelines);
    VkPhysicalDevicePushDescriptorPropertiesKHR push = {};
    push.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PUSH_DESCRIPTOR_PROPERTIES_KHR;
    VkPhysicalDeviceProperties2 props = {};
    props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
    props.pNext = &push;
    vkGetPhysicalDeviceProperties2(d->physical, &props);
    // Zero is the off switch for push descriptors: gpu_vk_layout_build pushes set 0 only when its
    // binding count is at most this number and it has something to write, which a limit of 0 rules
    // out.
    p->max_push_descriptors = d->push_descriptors ? push.maxPushDescriptors : 0;
    VkDescriptorSetLayoutCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // A set layout without bindings fills gaps in the set numbers. A pipeline that uses sets 0 and
    // 2 still has to name a layout for set 1, and gets this one. It is shared, which is why
    // gpu_vk_layout_release skips it.
    VkResult r = vkCreateDescriptorSetLayout(d->device, &ci, nullptr, &p->empty_set);
    if (r != VK_SUCCESS)
        QV_LOG_ERROR("gpu", "vulkan: % (% 0x%)", "vkCreateDescriptorSetLayout", gpu_vk_hresult_name(r),
                     fmt_arg_hex((u32)r));
    g_record.push_descriptor_set =
        (PFN_vkCmdPushDescriptorSetKHR)vkGetDeviceProcAddr(d->device, "vkCmdPushDescriptorSetKHR");
    // vkGetDeviceProcAddr gives null for a command the device does not offer; no layout may then
    // ask for a push set, because there would be nothing to call.
    if (!g_record.push_descriptor_set) p->max_push_descriptors = 0;
    // Each kind gives the leak report a way to list the live handles, to label one and to destroy
    // one.
    GpuLeakKind graphics = {"pipeline", live_graphics, graphics_label, gpu_destroy_pipeline};
    GpuLeakKind compute = {"compute pipeline", live_compute, compute_label, gpu_destroy_compute_pipeline};
    gpu_vk_leak_kind_set(GPU_LEAK_PIPELINE, &graphics);
    gpu_vk_leak_kind_set(GPU_LEAK_COMPUTE_PIPELINE, &compute);
    // Set last, once the arrays and the layout handles are in place: the lookups take this flag as
    // leave to read them.
    p->ready = 1;
    return p;
}

// Null for a handle that names no live record. The result points into the record array, where a
// removal moves records, so do not hold it across a destruction; keep the handle instead.
GpuVkPipeline* gpu_vk_pipeline_get(GpuPipeline handle) {
    GpuVkPipelines* p = g_pipes.ready ? &g_pipes : nullptr;
    if (!p) return nullptr;
    return (GpuVkPipeline*)handle_array_get(p->graphics.slots, p->graphics.items, handle, p->graphics.slot_count,
                                            sizeof(GpuVkPipeline));
}

// A handle without the compute bit is turned away before the array is touched. The bit is stripped
// for the lookup, since the array itself numbers its slots from 0. The pointer is as short-lived
// as that of gpu_vk_pipeline_get.
GpuVkComputePipeline* gpu_vk_compute_pipeline_get(GpuComputePipeline handle) {
    GpuVkPipelines* p = g_pipes.ready ? &g_pipes : nullptr;
    if (!p || !(handle & GPU_VK_COMPUTE_HANDLE_BIT)) return nullptr;
    return (GpuVkComputePipeline*)handle_array_get(p->compute.slots, p->compute.items,
                                                   handle & ~GPU_VK_COMPUTE_HANDLE_BIT, p->compute.slot_count,
                                                   sizeof(GpuVkComputePipeline));
}

// Adds a record; 0 when the array is at its limit (the creation then does not proceed).
static u64 pipelines_add(GpuVkPipelines* p, HandleArray* a, const void* record, u32 size, const char* who) {
    if (!handle_array_has_room(a)) {
        // A full array is refused only at its limit; below that it is grown, and the add that
        // follows finds room.
        if (a->capacity == a->max_capacity) {
            QV_LOG_ERROR("gpu", "%: % pipelines are alive, the most this device keeps; refused", who, a->max_capacity);
            return 0;
        }
        handle_array_grow(&p->allocator, &a->memory, &a->items, &a->dense_to_slot, &a->slots, &a->capacity,
                          a->max_capacity, size);
    }
    Handle h = handle_array_add(a->slots, a->items, a->dense_to_slot, &a->count, &a->slot_count, &a->free_head,
                                a->capacity, record, size);
    // The array's address tells the kind, so the compute bit is added in this one place and both
    // the direct and the job path get it.
    return a == &p->compute ? h | GPU_VK_COMPUTE_HANDLE_BIT : h;
}

// A destroyed pipeline's layout waits in the retired table until its frames are done.
static void release_retired_layout(u32 index) {
    GpuDevice* d = gpu_vk_device();
    GpuVkPipelines* p = &g_pipes;
    // The index comes back later from the retire list, so device and state are tested again; after
    // shutdown ready is 0 and the call does nothing.
    if (!d || !p->ready || index >= GPU_VK_RETIRED_LAYOUTS) return;
    gpu_vk_layout_release(d, p, &p->retired_layouts[index]);
    // Frees the table entry for the next retirement. Index 37, for example, is bit 5 of word 1.
    p->retired_used[index / 32] &= ~(1u << (index % 32));
}

// Hands over what a record owned: the pipeline, its variant and the layout. The caller removes the
// record right afterwards, so nothing here may keep a pointer into it.
static void retire(GpuDevice* d, GpuVkPipelines* p, VkPipeline pipeline, VkPipeline variant, GpuVkLayout* layout) {
    GpuRetireEntry e = {};
    e.kind = GPU_RETIRE_PIPELINE;
    e.object = (u64)pipeline;
    // A pipeline whose compile failed has no object, and one without a variant passes a null
    // handle; neither is pushed.
    if (pipeline) gpu_vk_retire_push(&e);
    e.object = (u64)variant;
    if (variant) gpu_vk_retire_push(&e);
    for (u32 i = 0; i < GPU_VK_RETIRED_LAYOUTS; i++)
        if (!(p->retired_used[i / 32] & (1u << (i % 32)))) {
            p->retired_used[i / 32] |= 1u << (i % 32);
            // The whole layout is copied into the table, because the struct behind the pointer
            // lives in the record that the caller is about to remove. The retire list then carries
            // just the index.
            p->retired_layouts[i] = *layout;
            gpu_vk_retire_index(release_retired_layout, i);
            return;
        }
    // Every entry waits: wait for the frames instead (outside a frame nothing records any more).
    gpu_vk_wait_value(d, d->last_signaled, d->wait_deadline_ms ? d->wait_deadline_ms : GPU_DEFAULT_FENCE_DEADLINE_MS);
    if (!d->in_frame) {
        gpu_vk_layout_release(d, p, layout);
        return;
    }
    QV_LOG_WARN("gpu", "vulkan: % pipeline layouts wait for their frames; one is kept until shutdown",
                GPU_VK_RETIRED_LAYOUTS);
}

// Mappings of the description to Vulkan values.

static VkFormat vertex_format(u32 f) {
    switch (f) {
        case GPU_VERTEX_FORMAT_FLOAT2:
            return VK_FORMAT_R32G32_SFLOAT;
        case GPU_VERTEX_FORMAT_FLOAT4:
            return VK_FORMAT_R32G32B32A32_SFLOAT;
        case GPU_VERTEX_FORMAT_UINT:
            return VK_FORMAT_R32_UINT;
        case GPU_VERTEX_FORMAT_UBYTE4:
            return VK_FORMAT_R8G8B8A8_UINT;
        default:
            return VK_FORMAT_R32G32B32_SFLOAT;
    }
}

// The engine's value is the index, so the order of the table has to follow that enum. Value 0
// gives GREATER, which is thus what a zeroed description compares with; values of 8 and up give
// the same.
static VkCompareOp compare_op(u32 c) {
    static const VkCompareOp ops[8] = {VK_COMPARE_OP_GREATER,          VK_COMPARE_OP_NEVER, VK_COMPARE_OP_EQUAL,
                                       VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_LESS,  VK_COMPARE_OP_NOT_EQUAL,
                                       VK_COMPARE_OP_LESS_OR_EQUAL,    VK_COMPARE_OP_ALWAYS};
    return c < 8 ? ops[c] : VK_COMPARE_OP_GREATER;
}

// Indexed by the engine's value like compare_op, so a factor added to the enum needs its entry at
// the same position. Values of 10 and up fall back to ONE.
static VkBlendFactor blend_factor(u32 f) {
    static const VkBlendFactor factors[10] = {VK_BLEND_FACTOR_ZERO,      VK_BLEND_FACTOR_ONE,
                                              VK_BLEND_FACTOR_SRC_COLOR, VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR,
                                              VK_BLEND_FACTOR_SRC_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA,
                                              VK_BLEND_FACTOR_DST_COLOR, VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR,
                                              VK_BLEND_FACTOR_DST_ALPHA, VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA};
    return f < 10 ? factors[f] : VK_BLEND_FACTOR_ONE;
}

// Values other than the two subtractions, a zeroed or unknown one included, add.
static VkBlendOp blend_op(u32 op) {
    if (op == GPU_BLEND_OP_SUBTRACT) return VK_BLEND_OP_SUBTRACT;
    if (op == GPU_BLEND_OP_REVERSE_SUBTRACT) return VK_BLEND_OP_REVERSE_SUBTRACT;
    return VK_BLEND_OP_ADD;
}

// True for the blend whose result is source * 0 + destination * 1 in colour and alpha, which
// leaves the target as it was. A disabled blend is not such a case: it overwrites the target.
static bool blend_keeps_destination(const GpuBlendState* b) {
    return b->enabled && b->src_factor == GPU_BLEND_ZERO && b->dst_factor == GPU_BLEND_ONE &&
           b->op == GPU_BLEND_OP_ADD && b->src_factor_alpha == GPU_BLEND_ZERO && b->dst_factor_alpha == GPU_BLEND_ONE &&
           b->op_alpha == GPU_BLEND_OP_ADD;
}

// Targets the fragment stage does not write, or whose blend keeps the destination, get no writes.
static void apply_write_mask_rule(GpuPipelineDesc* desc) {
    // With colour writes off altogether, blend_attachment already gives each target an empty mask.
    if (desc->color_write_disabled) return;
    u32 n = desc->color_attachment_count ? desc->color_attachment_count : 1;
    if (n > GPU_MAX_COLOR_TARGETS) n = GPU_MAX_COLOR_TARGETS;
    u32 affected = 0;
    for (u32 i = 0; i < n; i++) {
        const GpuBlendState* b = desc->independent_blend ? &desc->blend_attachments[i] : &desc->blend;
        // An output mask of 0 says nothing about the shader, so it rules no target out. With a
        // mask of 1 and two targets, target 0 is kept and target 1 is marked as affected.
        if ((desc->fs_output_mask && !(desc->fs_output_mask & (1u << i))) || blend_keeps_destination(b))
            affected |= 1u << i;
    }
    if (!affected) return;
    // A shared blend state cannot switch off a single target, so it is first spread over all n:
    // each gets the common blend and the mask of entry 0. Only then can the affected ones differ
    // from the rest.
    if (!desc->independent_blend) {
        for (u32 i = 0; i < n; i++) {
            desc->blend_attachments[i] = desc->blend;
            desc->color_write_mask[i] = desc->color_write_mask[0];
        }
        desc->independent_blend = 1;
    }
    for (u32 i = 0; i < n; i++)
        if (affected & (1u << i)) desc->color_write_mask[i] = 0x10;
}

// A mask of 0 means that nothing was chosen and writes all four channels, so "write nothing" needs
// a mark of its own, the bit 0x10. Examples: 0 gives 0xF, 0x7 gives red, green and blue, 0x10
// gives 0.
static VkColorComponentFlags write_mask(u8 m) {
    if (m & 0x10) return 0;
    if (m == 0) return 0xF;
    return m & 0xF;
}

static VkPipelineColorBlendAttachmentState blend_attachment(const GpuBlendState* b, u8 mask, u32 disabled) {
    VkPipelineColorBlendAttachmentState a = {};
    a.blendEnable = b->enabled ? VK_TRUE : VK_FALSE;
    a.srcColorBlendFactor = blend_factor(b->src_factor);
    a.dstColorBlendFactor = blend_factor(b->dst_factor);
    a.colorBlendOp = blend_op(b->op);
    a.srcAlphaBlendFactor = blend_factor(b->src_factor_alpha);
    a.dstAlphaBlendFactor = blend_factor(b->dst_factor_alpha);
    a.alphaBlendOp = blend_op(b->op_alpha);
    // The disabled flag wins over whatever mask the description holds.
    a.colorWriteMask = disabled ? 0 : write_mask(mask);
    return a;
}

// For compute the one shader comes in through the vs arguments and the fs ones are ignored. A
// length of 0 fails before the code is looked at. Graphics needs both stages.
static bool code_checked(const u32* vs, u32 vs_len, const u32* fs, u32 fs_len, u32 compute) {
    bool ok = compute ? vs_len && gpu_shader_code_valid(vs, vs_len)
                      : vs_len && fs_len && gpu_shader_code_valid(vs, vs_len) && gpu_shader_code_valid(fs, fs_len);
    if (!ok) QV_LOG_ERROR("gpu", "vulkan: pipeline shader bytecode is not a SPIR-V module", 0);
    return ok;
}

static VkShaderModule make_module(GpuDevice* d, const u32* code, u32 len) {
    VkShaderModuleCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // codeSize counts bytes, not 32-bit words, so len has to be a byte length.
    ci.codeSize = len;
    ci.pCode = code;
    VkShaderModule m = VK_NULL_HANDLE;
    return vkCreateShaderModule(d->device, &ci, nullptr, &m) == VK_SUCCESS ? m : VK_NULL_HANDLE;
}

// Both kinds of creation call this before any list is walked. Texture and sampler registers are
// not tested here; gpu_vk_layout_build refuses those of 32 and up.
static bool lists_fit(const char* who, const char* name, const GpuUniformBlockList* u, const GpuStructuredBufferList* b,
                      const GpuTextureBindingList* t, const GpuSamplerBindingList* s) {
    bool fit = u->count <= GPU_MAX_UNIFORM_BLOCKS && b->count <= GPU_MAX_STRUCTURED_BUFFERS &&
               t->count <= GPU_MAX_TEXTURE_BINDINGS && s->count <= GPU_MAX_SAMPLER_BINDINGS;
    // The loops run only while fit holds, so a count beyond the capacity is never used to index
    // items.
    for (u32 i = 0; fit && i < u->count; i++) fit = u->items[i].binding < 32;
    for (u32 i = 0; fit && i < b->count; i++) fit = b->items[i].binding < 32;
    if (!fit)
        QV_LOG_ERROR("gpu", "%: '%' has a binding list longer than its capacity or a register past 31; refused", who,
                     name);
    return fit;
}

// A compile job's own copies: the code (two parts back to back, each kept only when present),
// the name and the key. 0 when the copy cannot be had.
static u32 job_copy(GpuCompileJob* job, u32 kind, const u32* a, u32 a_bytes, const u32* b, u32 b_bytes,
                    const char* name, u64 key) {
    // A missing part counts as zero bytes whatever length came with it, so the offsets below stay
    // right.
    if (!a) a_bytes = 0;
    if (!b) b_bytes = 0;
    job->kind = kind;
    job->code_bytes = a_bytes + b_bytes;
    // At least 4 bytes are asked for, so a pipeline without code still gets a block and a null
    // pointer means that memory ran out. job_start relies on this when it tests job->code.
    job->code = (u32*)gpu_vk_compile_alloc(job->code_bytes ? job->code_bytes : 4);
    if (!job->code) return 0;
    if (a_bytes) memcpy(job->code, a, a_bytes);
    if (b_bytes) memcpy((u8*)job->code + a_bytes, b, b_bytes);
    job->key = key;
    fmt_buf(job->name, sizeof job->name, "%", FMT_ARGS(name));
    return 1;
}

// Adds a record whose job is filled (its compile slot set) and submits the job: the handle, whose
// status is compiling. 0, with the slot freed and the layout released, when the job has no copies
// or the record cannot be added.
static u64 job_start(GpuDevice* d, GpuVkPipelines* p, u32 slot, HandleArray* a, const void* rec, u32 size,
                     GpuVkLayout* layout, u32 topology, const char* who) {
    GpuCompileJob* job = gpu_vk_compile_job(slot);
    // The record is added only when the job has its copies. A handle of 0 therefore covers both
    // failures, and since pipelines_add logs its own, only the missing copies are reported below.
    u64 h = job->code ? pipelines_add(p, a, rec, size, who) : 0;
    if (!h) {
        if (!job->code) QV_LOG_ERROR("gpu", "%: no memory for the compile job's copies; refused", who);
        // The job was not submitted, so the slot and the layout still belong to this thread and
        // can be released directly.
        gpu_vk_compile_free(slot);
        gpu_vk_layout_release(d, p, layout);
        return 0;
    }
    // The handle has to be in the job before the submit, after which the job may run at any time.
    job->pipeline = h;
    gpu_vk_compile_submit(slot, gpu_vk_compile_run);
    u32 kind = a == &p->compute ? GPU_PIPELINE_COMPUTE : GPU_PIPELINE_GRAPHICS;
    gpu_frame_stats_pipeline_created(h, kind, topology, 1);
    return h;
}

// Returns 0 on refusal or failure. With compile_async the handle may come back before the pipeline
// exists, and a compile failure then shows up in gpu_pipeline_status and not here. Main thread
// only, because of the static scratch structs. The description is modified: see
// apply_write_mask_rule.
GpuPipeline gpu_make_pipeline(GpuPipelineDesc* desc) {
    const char* name = desc->name ? desc->name : "?";
    u32 max_views = gpu_max_view_count();
    if (desc->view_count > max_views) {
        QV_LOG_ERROR("gpu", "%: '%' asks for % views, gpu_max_view_count() is %; refused", "gpu_make_pipeline", name,
                     desc->view_count, max_views);
        return 0;
    }
    GpuDevice* d = gpu_vk_device();
    GpuVkPipelines* p = gpu_vk_pipelines();
    if (!p) return 0;
    // Must come before the blend states and masks are read further down, since it rewrites them in
    // the caller's description.
    apply_write_mask_rule(desc);
    if (!lists_fit("gpu_make_pipeline", name, &desc->uniform_blocks, &desc->srv_buffers, &desc->texture_bindings,
                   &desc->sampler_bindings))
        return 0;
    static GpuVkPipeline rec;  // main thread only; copied into the handle array
    // The struct is reused from call to call, so what the last pipeline left, above all its
    // handles, has to go.
    memset(&rec, 0, sizeof rec);
    // The two null lists are the writable buffers and the storage textures, which the compute
    // creation fills in, and the 0 after the samplers selects the graphics stages.
    GpuVkLayoutDesc ld = {&desc->uniform_blocks,
                          &desc->srv_buffers,
                          nullptr,
                          nullptr,
                          &desc->texture_bindings,
                          &desc->sampler_bindings,
                          0,
                          desc->push_constants_size,
                          desc->push_constants_stage,
                          desc->has_srv_heap,
                          desc->tile_input};
    VkResult r = gpu_vk_layout_build(d, p, &ld, &rec.layout);
    // gpu_vk_layout_build releases what it made when it fails, so both returns here have nothing
    // to undo. From this point on, each failure has to release rec.layout.
    if (r == VK_ERROR_INITIALIZATION_FAILED) {
        QV_LOG_ERROR("gpu", "gpu_make_pipeline: the binding layout of '%' cannot be described", name);
        return 0;
    }
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "gpu_make_pipeline: vkCreatePipelineLayout failed (VkResult: 0x%)", fmt_arg_hex((u32)r));
        return 0;
    }
    fmt_buf(rec.name, sizeof rec.name, "%", FMT_ARGS(name));
    // The record keeps its own copies of the binding lists, so the description may go away after
    // the call.
    memcpy(&rec.uniform_blocks, &desc->uniform_blocks, sizeof rec.uniform_blocks);
    memcpy(&rec.srv_buffers, &desc->srv_buffers, sizeof rec.srv_buffers);
    memcpy(&rec.texture_bindings, &desc->texture_bindings, sizeof rec.texture_bindings);
    memcpy(&rec.sampler_bindings, &desc->sampler_bindings, sizeof rec.sampler_bindings);
    rec.view_count = desc->view_count > 1 ? desc->view_count : 1;
    rec.sample_count = desc->sample_count > 1 ? desc->sample_count : 1;
    rec.primitive = desc->primitive;
    rec.topology = desc->primitive == GPU_PRIMITIVE_LINES    ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST
                   : desc->primitive == GPU_PRIMITIVE_POINTS ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                                                             : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    rec.vertex_stride = desc->vertex_layout.stride;
    rec.push_base_instance = desc->push_constants_base_instance;
    // The tile stage: 1 draws the first stage of a tile pass, 2 a later one reading the tile inputs.
    u32 stage = desc->tile_pass ? (desc->tile_input || desc->tile_stage ? 2u : 1u) : (desc->tile_input ? 2u : 0u);
    rec.tile_stage = stage;
    // Coverage counts only inside a tile stage; the flag alone, with stage 0, has no effect.
    rec.coverage = desc->tile_coverage && stage;
    // The same bit that makes gpu_vk_layout_build add the second tile input binding.
    rec.coverage_input = (desc->tile_input & 4u) != 0;

    // The state the creation reads: kept by value so that a compile job can take a copy.
    static GpuVkGraphicsState st;  // main thread only
    memset(&st, 0, sizeof st);
    st.layout = rec.layout.layout;
    // These still point at the caller's code, which is enough for compiling at once; a job gets
    // pointers to its own copies below.
    st.vs_code = desc->vs_code;
    st.vs_bytes = desc->vs_code_len;
    st.fs_code = desc->fs_code;
    st.fs_bytes = desc->fs_code_len;
    st.view_count = rec.view_count;
    // Vertex input: one buffer at binding 0.
    st.attr_count =
        desc->vertex_layout.attr_count < GPU_MAX_VERTEX_ATTRS ? desc->vertex_layout.attr_count : GPU_MAX_VERTEX_ATTRS;
    for (u32 i = 0; i < st.attr_count; i++) {
        const GpuVertexAttr* a = &desc->vertex_layout.attrs[i];
        st.attrs[i] = {a->shader_location, 0, vertex_format(a->format), a->offset};
    }
    st.binding = {0, desc->vertex_layout.stride, VK_VERTEX_INPUT_RATE_VERTEX};
    st.topology = (VkPrimitiveTopology)rec.topology;
    VkPipelineRasterizationStateCreateInfo& rs = st.rs;
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    // A feature the device lacks is dropped quietly, here and for wireframe, so the pipeline is
    // still created but clips or fills as usual.
    rs.depthClampEnable = desc->depth_clip_disable && d->depth_clamp ? VK_TRUE : VK_FALSE;
    rs.polygonMode = desc->wireframe && d->fill_mode_non_solid ? VK_POLYGON_MODE_LINE : VK_POLYGON_MODE_FILL;
    rs.cullMode = desc->cull_mode == GPU_CULL_NONE    ? VK_CULL_MODE_NONE
                  : desc->cull_mode == GPU_CULL_FRONT ? VK_CULL_MODE_FRONT_BIT
                                                      : VK_CULL_MODE_BACK_BIT;
    rs.frontFace = desc->face_winding == GPU_FACE_CCW ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
    i32 bias = (i32)desc->depth_bias;  // truncated toward zero
    // The test uses the truncated value: a bias of 0.7 becomes 0 and, with no slope bias, leaves
    // depth bias off, while 1.9 becomes 1 and turns it on.
    rs.depthBiasEnable = bias != 0 || desc->slope_scaled_depth_bias != 0.0f;
    rs.depthBiasConstantFactor = (f32)bias;
    rs.depthBiasSlopeFactor = desc->slope_scaled_depth_bias;
    rs.lineWidth = 1.0f;
    // No attachments listed means one target in the back buffer's format, unless colour writes are
    // disabled, which leaves none: a depth-only pipeline.
    u32 color_count = desc->color_attachment_count ? desc->color_attachment_count
                      : desc->color_write_disabled ? 0u
                                                   : 1u;
    if (color_count > GPU_MAX_COLOR_TARGETS) color_count = GPU_MAX_COLOR_TARGETS;
    if (stage == 1 && rec.coverage) color_count = 2;
    VkPipelineMultisampleStateCreateInfo& ms = st.ms;
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    // Vulkan's sample count flags have the value of the count itself (4 samples is the bit 4), so
    // the cast holds for powers of two.
    ms.rasterizationSamples = (VkSampleCountFlagBits)rec.sample_count;
    // Coverage taken from alpha needs several samples to spread over and a colour output to take
    // the alpha from.
    ms.alphaToCoverageEnable = desc->alpha_to_coverage && rec.sample_count > 1 && color_count > 0;
    VkPipelineDepthStencilStateCreateInfo& ds = st.ds;
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
    // The pipeline renders with a depth attachment unless it says none; a later tile stage has none.
    u32 has_depth = !desc->no_depth && stage != 2;
    u32 depth = desc->depth_test && has_depth;
    ds.depthTestEnable = depth ? VK_TRUE : VK_FALSE;
    // Vulkan writes no depth while the depth test is off, so writes follow the test.
    ds.depthWriteEnable = depth && desc->depth_write ? VK_TRUE : VK_FALSE;
    ds.depthCompareOp = compare_op(desc->depth_compare);
    rec.depth_format = has_depth ? gpu_vk_depth_format(desc->depth_format) : VK_FORMAT_UNDEFINED;
    for (u32 i = 0; i < color_count; i++) {
        const GpuBlendState* b = desc->independent_blend ? &desc->blend_attachments[i] : &desc->blend;
        // A shared blend uses mask 0 for all targets; independent blends use their own.
        st.blends[i] =
            blend_attachment(b, desc->color_write_mask[desc->independent_blend ? i : 0], desc->color_write_disabled);
        rec.color_formats[i] =
            desc->color_attachment_count ? gpu_vk_texture_format(desc->color_formats[i]) : d->back_buffer_format;
    }
    // The first tile stage renders into the in-tile surface, and with coverage into an R8 target too.
    if (stage == 1 && color_count) rec.color_formats[0] = gpu_vk_texture_format(desc->tile_format);
    if (stage == 1 && rec.coverage) rec.color_formats[1] = VK_FORMAT_R8_UNORM;
    rec.color_count = color_count;
    st.color_count = color_count;
    memcpy(st.color_formats, rec.color_formats, sizeof st.color_formats);
    st.depth_format = rec.depth_format;
    // Taken once the state is complete, because anything set after this line would be missing from
    // the key.
    rec.key = gpu_vk_graphics_key(rec.layout.hash, &st, color_count);
    // The first tile stage with coverage also draws in passes without it: a variant of one target.
    u32 variant = stage == 1 && rec.coverage;
    // The variant differs in its number of targets only, and hashing one target instead of two
    // gives it its own key.
    u64 variant_key = variant ? gpu_vk_graphics_key(rec.layout.hash, &st, 1) : 0;

    // Asynchronous: a compile job with its own copies; with every slot taken, compiled at once.
    u32 slot = desc->compile_async ? gpu_vk_compile_take() : GPU_COMPILE_NONE;
    if (slot != GPU_COMPILE_NONE) {
        GpuCompileJob* job = gpu_vk_compile_job(slot);
        job->graphics = st;
        if (job_copy(job, GPU_COMPILE_GRAPHICS, st.vs_code, st.vs_bytes, st.fs_code, st.fs_bytes, rec.name, rec.key)) {
            // The copied state still holds the caller's pointers, which may be gone when the job
            // runs, so they are moved into the job's block. With 1200 bytes of vertex code and 800
            // of fragment code, the fragment part starts at byte 1200 of 2000.
            job->graphics.vs_code = st.vs_code ? job->code : nullptr;
            job->graphics.fs_code =
                st.fs_code ? (const u32*)((u8*)job->code + (st.vs_code ? st.vs_bytes : 0)) : nullptr;
            job->variant = variant;
            job->variant_key = variant_key;
            // Stored as slot + 1 so that the 0 of a cleared record means "no job": slot 0 is kept
            // as 1, and gpu_destroy_pipeline subtracts the 1 again.
            rec.compile_slot = slot + 1;
        }
        // Reached even when the copies failed: job_start sees the missing code, frees the slot and
        // the layout, and returns 0.
        return job_start(d, p, slot, &p->graphics, &rec, sizeof rec, &rec.layout, desc->primitive, "gpu_make_pipeline");
    }

    r = gpu_vk_graphics_create(d, &st, color_count, rec.key, &rec.pipeline);
    // Tried only after the main pipeline succeeded; if it fails, the whole creation fails and the
    // main pipeline is destroyed below.
    if (r == VK_SUCCESS && variant) r = gpu_vk_graphics_create(d, &st, 1, variant_key, &rec.variant);
    GpuPipeline h = 0;
    if (r == VK_SUCCESS) h = pipelines_add(p, &p->graphics, &rec, sizeof rec, "gpu_make_pipeline");
    // Either a create call failed or the handle array is full. In the second case r is still
    // VK_SUCCESS and pipelines_add has logged the reason, so nothing more is logged here.
    if (!h) {
        if (r != VK_SUCCESS)
            QV_LOG_ERROR("gpu", "gpu_make_pipeline: vkCreateGraphicsPipelines failed for '%', % views (VkResult: %)",
                         name, rec.view_count, (i32)r);
        // No frame has used these objects yet, so they are destroyed at once instead of going
        // through the retire list.
        if (rec.pipeline) vkDestroyPipeline(d->device, rec.pipeline, nullptr);
        if (rec.variant) vkDestroyPipeline(d->device, rec.variant, nullptr);
        gpu_vk_layout_release(d, p, &rec.layout);
        gpu_vk_check_device_removed(r);
        return 0;
    }
    gpu_vk_dred_name(VK_OBJECT_TYPE_PIPELINE, (u64)rec.pipeline, name);
    gpu_frame_stats_pipeline_created(h, GPU_PIPELINE_GRAPHICS, desc->primitive, 0);
    return h;
}

// The hash is chained: each update continues from the last, so the order of the lines is part of
// the key. State that gpu_vk_graphics_create newly hands to Vulkan has to be added here too, or
// two different pipelines would share a key.
u64 gpu_vk_graphics_key(u64 seed, const GpuVkGraphicsState* s, u32 color_count) {
    const VkPipelineRasterizationStateCreateInfo* rs = &s->rs;
    // Hashes the fields from depthClampEnable up to and including lineWidth, ten of 4 bytes each,
    // so 40. This leaves out the header with its pNext pointer and the padding at the end, which
    // say nothing about the state.
    u32 rs_bytes = (u32)(offsetof(VkPipelineRasterizationStateCreateInfo, lineWidth) + sizeof rs->lineWidth -
                         offsetof(VkPipelineRasterizationStateCreateInfo, depthClampEnable));
    u64 key = seed;
    key = fnv1a64_update(key, s->attrs, s->attr_count * (u32)sizeof s->attrs[0]);
    key = fnv1a64_update(key, &s->binding, sizeof s->binding);
    key = fnv1a64_update(key, &s->topology, sizeof s->topology);
    key = fnv1a64_update(key, &rs->depthClampEnable, rs_bytes);
    key = fnv1a64_update(key, &s->ms.rasterizationSamples, sizeof s->ms.rasterizationSamples);
    key = fnv1a64_update(key, &s->ms.alphaToCoverageEnable, sizeof s->ms.alphaToCoverageEnable);
    key = fnv1a64_update(key, &s->ds.depthTestEnable, 3 * sizeof(VkBool32));
    key = fnv1a64_update(key, &s->ds.depthCompareOp, sizeof s->ds.depthCompareOp);
    // Only the targets in use count. The same state hashed with 2 and with 1 gives the two keys
    // gpu_make_pipeline needs for a pipeline and its variant.
    key = fnv1a64_update(key, s->blends, color_count * (u32)sizeof s->blends[0]);
    key = fnv1a64_update(key, s->color_formats, color_count * (u32)sizeof s->color_formats[0]);
    key = fnv1a64_update(key, &s->depth_format, sizeof s->depth_format);
    if (s->vs_bytes && s->vs_code) key = fnv1a64_update(key, s->vs_code, s->vs_bytes);
    if (s->fs_bytes && s->fs_code) key = fnv1a64_update(key, s->fs_code, s->fs_bytes);
    // A single view adds nothing to the hash; from two views on, the count separates otherwise
    // equal pipelines.
    if (s->view_count > 1) key = fnv1a64_update(key, &s->view_count, 4);
    return key;
}

// Reads its input from the state and its arguments alone, so the direct path and a compile job,
// which holds a copy of the state, can both use it. A color_count below the state's own gives the
// variant that draws to the first targets only. On failure the caller logs and cleans up.
VkResult gpu_vk_graphics_create(GpuDevice* d, const GpuVkGraphicsState* s, u32 color_count, u64 key, VkPipeline* out) {
    *out = VK_NULL_HANDLE;
    if (!code_checked(s->vs_code, s->vs_bytes, s->fs_code, s->fs_bytes, 0)) return VK_ERROR_INITIALIZATION_FAILED;
    VkPipelineVertexInputStateCreateInfo vi = {};
    vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    // Without attributes no vertex buffer is declared; the shader then has to find its vertices by
    // other means, such as the vertex index.
    vi.vertexBindingDescriptionCount = s->attr_count ? 1 : 0;
    vi.pVertexBindingDescriptions = &s->binding;
    vi.vertexAttributeDescriptionCount = s->attr_count;
    vi.pVertexAttributeDescriptions = s->attrs;
    VkPipelineInputAssemblyStateCreateInfo ia = {};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = s->topology;
    // Viewports and scissors are set with their count (zero here): a vertex shader that writes the
    // viewport index draws through as many viewports as were set.
    VkPipelineViewportStateCreateInfo vp = {};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    VkPipelineColorBlendStateCreateInfo cb = {};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = color_count;
    cb.pAttachments = s->blends;
    VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT_WITH_COUNT, VK_DYNAMIC_STATE_SCISSOR_WITH_COUNT};
    VkPipelineDynamicStateCreateInfo dy = {};
    dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dy.dynamicStateCount = 2;
    dy.pDynamicStates = dyn;
    VkPipelineRenderingCreateInfo ri = {};
    ri.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    // One bit for each view: 2 views give 0b11. A mask of 0 turns multiview off, which is what a
    // single view needs.
    ri.viewMask = s->view_count > 1 ? (1u << s->view_count) - 1 : 0;
    ri.colorAttachmentCount = color_count;
    ri.pColorAttachmentFormats = s->color_formats;
    ri.depthAttachmentFormat = s->depth_format;
    // In these two formats depth and stencil share an image, so the stencil side has to name the
    // same format.
    if (s->depth_format == VK_FORMAT_D24_UNORM_S8_UINT || s->depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT)
        ri.stencilAttachmentFormat = s->depth_format;
    VkShaderModule vs = make_module(d, s->vs_code, s->vs_bytes);
    VkShaderModule fs = make_module(d, s->fs_code, s->fs_bytes);
    VkPipelineShaderStageCreateInfo stages[2] = {};
    stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fs;
    stages[1].pName = "main";
    VkGraphicsPipelineCreateInfo gi = {};
    gi.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    // Dynamic rendering: the attachment formats are chained in here, and the render pass stays
    // null.
    gi.pNext = &ri;
    gi.stageCount = 2;
    gi.pStages = stages;
    gi.pVertexInputState = &vi;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vp;
    gi.pRasterizationState = &s->rs;
    gi.pMultisampleState = &s->ms;
    gi.pDepthStencilState = &s->ds;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &dy;
    gi.layout = s->layout;
    VkResult r = VK_ERROR_INITIALIZATION_FAILED;
    // If either module is missing, r keeps its failure value and no create call is made.
    if (vs && fs) r = gpu_vk_create_with_cache(d, 0, &gi, key, out);
    // Vulkan needs the modules only during creation, so they go at once, whether it succeeded or
    // not.
    if (vs) vkDestroyShaderModule(d->device, vs, nullptr);
    if (fs) vkDestroyShaderModule(d->device, fs, nullptr);
    return r;
}

VkResult gpu_vk_compute_create(GpuDevice* d, VkPipelineLayout layout, const u32* code, u32 bytes, u64 key,
                               VkPipeline* out) {
    return gpu_vk_compute_create_specialized(d, layout, code, bytes, nullptr, key, out);
}

// The specialization constants are not hashed here: a caller that passes some has to supply a key
// that tells its variants apart. Null means that the shader's default values apply.
VkResult gpu_vk_compute_create_specialized(GpuDevice* d, VkPipelineLayout layout, const u32* code, u32 bytes,
                                           const VkSpecializationInfo* constants, u64 key, VkPipeline* out) {
    *out = VK_NULL_HANDLE;
    if (!code_checked(code, bytes, nullptr, 0, 1)) return VK_ERROR_INITIALIZATION_FAILED;
    VkShaderModule cs = make_module(d, code, bytes);
    if (!cs) return VK_ERROR_INITIALIZATION_FAILED;
    VkComputePipelineCreateInfo ci = {};
    ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = cs;
    ci.stage.pName = "main";
    ci.stage.pSpecializationInfo = constants;
    ci.layout = layout;
    VkResult r = gpu_vk_create_with_cache(d, 1, &ci, key, out);
    vkDestroyShaderModule(d->device, cs, nullptr);
    return r;
}

// Follows the steps of gpu_make_pipeline with far less state: the code and the layout are all a
// compute pipeline is made from. It returns 0 on failure, and with compile_async the handle may
// still be compiling. The static record makes it main thread only.
GpuComputePipeline gpu_make_compute_pipeline(const GpuComputePipelineDesc* desc) {
    GpuDevice* d = gpu_vk_device();
    GpuVkPipelines* p = gpu_vk_pipelines();
    if (!p) return 0;
    const char* name = desc->name ? desc->name : "?";
    if (!lists_fit("gpu_make_compute_pipeline", name, &desc->uniform_blocks, &desc->srv_buffers,
                   &desc->texture_bindings, &desc->sampler_bindings))
        return 0;
    // lists_fit does not know these two lists, so their counts are tested here, before
    // gpu_vk_layout_build walks them and tests the registers.
    if (desc->uav_buffers.count > GPU_MAX_STRUCTURED_BUFFERS ||
        desc->storage_textures.count > GPU_MAX_STORAGE_TEXTURES) {
        QV_LOG_ERROR("gpu", "%: '%' has a binding list longer than its capacity or a register past 31; refused",
                     "gpu_make_compute_pipeline", name);
        return 0;
    }
    static GpuVkComputePipeline rec;
    memset(&rec, 0, sizeof rec);
    GpuVkLayoutDesc ld = {&desc->uniform_blocks,
                          &desc->srv_buffers,
                          &desc->uav_buffers,
                          &desc->storage_textures,
                          &desc->texture_bindings,
                          &desc->sampler_bindings,
                          1,
                          desc->push_constants_size,
                          desc->push_constants_stage,
                          desc->has_srv_heap,
                          0};
    VkResult r = gpu_vk_layout_build(d, p, &ld, &rec.layout);
    if (r == VK_ERROR_INITIALIZATION_FAILED) {
        QV_LOG_ERROR("gpu", "gpu_make_compute_pipeline: the binding layout of '%' cannot be described", name);
        return 0;
    }
    if (r != VK_SUCCESS) {
        QV_LOG_ERROR("gpu", "gpu_make_compute_pipeline: vkCreatePipelineLayout failed", 0);
        return 0;
    }
    fmt_buf(rec.name, sizeof rec.name, "%", FMT_ARGS(name));
    memcpy(&rec.uniform_blocks, &desc->uniform_blocks, sizeof rec.uniform_blocks);
    memcpy(&rec.srv_buffers, &desc->srv_buffers, sizeof rec.srv_buffers);
    memcpy(&rec.uav_buffers, &desc->uav_buffers, sizeof rec.uav_buffers);
    memcpy(&rec.storage_textures, &desc->storage_textures, sizeof rec.storage_textures);
    memcpy(&rec.texture_bindings, &desc->texture_bindings, sizeof rec.texture_bindings);
    memcpy(&rec.sampler_bindings, &desc->sampler_bindings, sizeof rec.sampler_bindings);
    // The layout's hash is the seed, so the same code under two different layouts gives two keys.
    rec.key = rec.layout.hash;
    if (desc->cs_code_len) rec.key = fnv1a64_update(rec.key, desc->cs_code, desc->cs_code_len);
    u32 slot = desc->compile_async ? gpu_vk_compile_take() : GPU_COMPILE_NONE;
    if (slot != GPU_COMPILE_NONE) {
        GpuCompileJob* job = gpu_vk_compile_job(slot);
        // The pipeline layout is borrowed: the record owns it, so it has to outlive the job even
        // if the pipeline is destroyed first.
        job->layout = rec.layout.layout;
        // When the copy fails, compile_slot stays 0 and job_start cleans up.
        if (job_copy(job, GPU_COMPILE_COMPUTE, desc->cs_code, desc->cs_code_len, nullptr, 0, rec.name, rec.key))
            rec.compile_slot = slot + 1;
        return job_start(d, p, slot, &p->compute, &rec, sizeof rec, &rec.layout, 0, "gpu_make_compute_pipeline");
    }
    r = gpu_vk_compute_create(d, rec.layout.layout, desc->cs_code, desc->cs_code_len, rec.key, &rec.pipeline);
    GpuComputePipeline h = 0;
    if (r == VK_SUCCESS) h = pipelines_add(p, &p->compute, &rec, sizeof rec, "gpu_make_compute_pipeline");
    // As for graphics: a full array leaves r at VK_SUCCESS and has been logged already, and an
    // unused pipeline can be destroyed directly.
    if (!h) {
        if (r != VK_SUCCESS) QV_LOG_ERROR("gpu", "gpu_make_compute_pipeline: vkCreateComputePipelines failed", 0);
        if (rec.pipeline) vkDestroyPipeline(d->device, rec.pipeline, nullptr);
        gpu_vk_layout_release(d, p, &rec.layout);
        gpu_vk_check_device_removed(r);
        return 0;
    }
    gpu_vk_dred_name(VK_OBJECT_TYPE_PIPELINE, (u64)rec.pipeline, name);
    gpu_frame_stats_pipeline_created(h, GPU_PIPELINE_COMPUTE, 0, 0);
    return h;
}

// An invalid or destroyed handle reports FAILED, so a caller that polls does not wait forever.
u32 gpu_pipeline_status(GpuPipeline pipeline) {
    GpuVkPipeline* rec = gpu_vk_pipeline_get(pipeline);
    if (!rec) return GPU_PIPELINE_FAILED;
    // Comes before the fields are read, so that a job which has ended is seen in this very call.
    // Neither a pipeline nor the failed flag afterwards means that it is still compiling.
    gpu_vk_pipeline_finish(rec);
    return rec->pipeline ? GPU_PIPELINE_READY : rec->failed ? GPU_PIPELINE_FAILED : GPU_PIPELINE_COMPILING;
}

u32 gpu_compute_pipeline_status(GpuComputePipeline pipeline) {
    GpuVkComputePipeline* rec = gpu_vk_compute_pipeline_get(pipeline);
    if (!rec) return GPU_PIPELINE_FAILED;
    gpu_vk_compute_pipeline_finish(rec);
    return rec->pipeline ? GPU_PIPELINE_READY : rec->failed ? GPU_PIPELINE_FAILED : GPU_PIPELINE_COMPILING;
}

// Polls the pipelines listed as compiling, drops those that are ready or failed, and returns how
// many are left. A pipeline destroyed in the meantime reports FAILED and so leaves the list as
// well.
u32 gpu_pipelines_pending(void) {
    for (u32 i = 0; i < gpu_frame_stats_compiling_count();) {
        const GpuCompilingPipeline* c = &gpu_frame_stats_compiling()[i];
        u32 status = c->kind == GPU_PIPELINE_COMPUTE ? gpu_compute_pipeline_status(c->pipeline)
                                                     : gpu_pipeline_status(c->pipeline);
        // The index moves on only past an entry that stays; after a removal another entry takes
        // this position and has to be looked at too.
        if (status == GPU_PIPELINE_COMPILING)
            i++;
        else
            gpu_frame_stats_compiling_remove(i);
    }
    return gpu_frame_stats_compiling_count();
}

const char* gpu_pipeline_name(GpuPipeline pipeline) {
    GpuVkPipeline* rec = gpu_vk_pipeline_get(pipeline);
    return rec ? rec->name : nullptr;
}

// Safe to call with 0 or before any pipeline was made; both do nothing. The order matters: unbind,
// settle the compile job, hand the objects over, and remove the record last, because rec points
// into the array.
void gpu_destroy_pipeline(GpuPipeline pipeline) {
    GpuVkPipelines* p = g_pipes.ready ? &g_pipes : nullptr;
    if (!pipeline || !p) return;
    gpu_frame_stats_pipeline_destroyed(pipeline, GPU_PIPELINE_GRAPHICS);
    GpuDevice* d = gpu_vk_device();
    GpuVkPipeline* rec = gpu_vk_pipeline_get(pipeline);
    if (!rec) {
        // Tells a handle of the other kind, a mistake in the calling code, from a stale one, which
        // only gets a warning.
        QV_ASSERTF(!gpu_vk_compute_pipeline_get(pipeline),
                   "gpu_destroy_pipeline called with compute pipeline - use gpu_destroy_compute_pipeline instead", 0);
        QV_LOG_WARN("gpu", "gpu_destroy_pipeline: invalid pipeline handle", 0);
        return;
    }
    gpu_vk_pipeline_forget(pipeline);
    gpu_vk_dred_forget(nullptr);  // names live in the records, which the removal moves
    // A job still compiling keeps the layout it compiles with; the collection releases both.
    gpu_vk_pipeline_finish(rec);
    if (rec->compile_slot)
        gpu_vk_compile_abandon(rec->compile_slot - 1, &rec->layout);
    else
        retire(d, p, rec->pipeline, rec->variant, &rec->layout);
    // Another record may move into the freed place, so rec must not be used after this.
    handle_array_remove(p->graphics.slots, p->graphics.items, p->graphics.dense_to_slot, &p->graphics.count,
                        &p->graphics.free_head, p->graphics.slot_count, sizeof(GpuVkPipeline), pipeline);
}

// Mirrors gpu_destroy_pipeline for the compute array, with no variant to hand over.
void gpu_destroy_compute_pipeline(GpuComputePipeline pipeline) {
    GpuVkPipelines* p = g_pipes.ready ? &g_pipes : nullptr;
    if (!pipeline || !p) return;
    gpu_frame_stats_pipeline_destroyed(pipeline, GPU_PIPELINE_COMPUTE);
    GpuDevice* d = gpu_vk_device();
    GpuVkComputePipeline* rec = gpu_vk_compute_pipeline_get(pipeline);
    if (!rec) {
        QV_ASSERTF(!gpu_vk_pipeline_get(pipeline),
                   "gpu_destroy_compute_pipeline called with graphics pipeline - use gpu_destroy_pipeline instead", 0);
        QV_LOG_WARN("gpu", "gpu_destroy_compute_pipeline: invalid pipeline handle", 0);
        return;
    }
    gpu_vk_compute_pipeline_forget(pipeline);
    gpu_vk_dred_forget(nullptr);
    gpu_vk_compute_pipeline_finish(rec);
    if (rec->compile_slot)
        gpu_vk_compile_abandon(rec->compile_slot - 1, &rec->layout);
    else
        retire(d, p, rec->pipeline, VK_NULL_HANDLE, &rec->layout);
    // The array's functions know plain slot numbers only, so the compute bit comes off the handle
    // first.
    handle_array_remove(p->compute.slots, p->compute.items, p->compute.dense_to_slot, &p->compute.count,
                        &p->compute.free_head, p->compute.slot_count, sizeof(GpuVkComputePipeline),
                        pipeline & ~GPU_VK_COMPUTE_HANDLE_BIT);
}

// The GPU must have finished its work: layouts, samplers and pools are destroyed here without
// waiting. The uniform side is shut down even if no pipeline was ever made.
void gpu_vk_pipelines_shutdown(GpuDevice* d) {
    GpuVkPipelines* p = &g_pipes;
    gpu_vk_uniforms_shutdown(d);
    if (!p->ready) return;
    // Unregistered first, since the leak report's callbacks read the handle arrays that are freed
    // below.
    gpu_vk_leak_kind_set(GPU_LEAK_PIPELINE, nullptr);
    gpu_vk_leak_kind_set(GPU_LEAK_COMPUTE_PIPELINE, nullptr);
    // Releases the layouts still waiting for their frames. p has to be intact here, because
    // gpu_vk_layout_release recognises the shared empty set by comparing with p->empty_set.
    for (u32 i = 0; i < GPU_VK_RETIRED_LAYOUTS; i++)
        if (p->retired_used[i / 32] & (1u << (i % 32))) gpu_vk_layout_release(d, p, &p->retired_layouts[i]);
    for (u32 i = 0; i < GPU_SAMPLER_TYPE_COUNT; i++)
        if (p->samplers[i]) vkDestroySampler(d->device, p->samplers[i], nullptr);
    for (u32 s = 0; s < GPU_FRAME_SLOTS; s++)
        for (u32 i = 0; i < p->pool_count[s]; i++) vkDestroyDescriptorPool(d->device, p->pools[s][i], nullptr);
    if (p->empty_set) vkDestroyDescriptorSetLayout(d->device, p->empty_set, nullptr);
    arena_destroy(p->arena);
    // Clears ready along with the rest, so lookups find nothing and a late release_retired_layout
    // returns early. The next gpu_vk_pipelines call starts afresh and reloads the entry point
    // cleared from g_record below.
    memset(p, 0, sizeof *p);
    memset(&g_record, 0, sizeof g_record);
}
