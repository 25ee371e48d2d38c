// gpu_vulkan_pipeline.h: the pipeline side of the Vulkan backend: the binding layout each pipeline
// is made with, the graphics and compute pipeline records in their handle arrays, the immutable
// samplers and the per-frame descriptor pools, and the shutdown of all of it.
// Callers: the backend's pipeline, layout, uniform and drawing files and their tests.
// Threads: main thread.
// Layout: descriptor set = register space, binding = class base + register. Set 0 (uniform blocks,
// and storage images of compute pipelines) is written with push descriptors; every other set is
// written into a descriptor set taken from the frame slot's pools when a draw or dispatch needs it.
// Samplers are immutable. Push constants are one range from offset 0. A pipeline that indexes the
// texture slots (has_srv_heap) takes the device's slot set as sets 2 (2D), 3 (cubes), 4 (2D arrays)
// and 5 (volumes) where it has those tables: applying it binds the one slot set there. Set 6 holds
// the tile inputs of a later tile-pass stage (binding 32 colour, 33 coverage), written at apply.
// Never: lets a pipeline's Vulkan objects go before the frames that used them are done.
#pragma once

#include "engine/gpu/gpu_pipeline.h"
#include "engine/gpu/gpu_shader.h"
#include "engine/gpu/gpu_uniform.h"
#include "engine/gpu/internal/gpu_vulkan.h"
#include "lib/handle.h"

#define GPU_VK_MAX_SETS 7u  // register spaces 0-6
#define GPU_VK_NONE 0xFFu   // lookup tables: no binding
#define GPU_VK_MAX_PIPELINES 256u
#define GPU_VK_POOLS_PER_SLOT 16u

// What the layout of either kind of pipeline is built from.
struct GpuVkLayoutDesc {
    const GpuUniformBlockList* uniform_blocks;
    const GpuStructuredBufferList* srv_buffers;            // graphics: every structured buffer
    const GpuStructuredBufferList* uav_buffers;            // compute only (else null)
    const GpuStorageTextureBindingList* storage_textures;  // compute only (else null)
    const GpuTextureBindingList* textures;
    const GpuSamplerBindingList* samplers;
    u32 compute;
    u32 push_size;
    u32 push_stage;  // GpuShaderStage
    u32 has_srv_heap;
    u32 tile_input;  // graphics: nonzero reads the tile colour input; bit 2 also the coverage
};

// A written binding of a layout (samplers are immutable and not listed), kept so that draws can
// write the sets.
struct GpuVkSetEntry {
    u8 set;
    u8 type;  // VkDescriptorType
    u16 binding;
    u32 count;  // array elements: a texture array reads this many slots from its texture's
};
#define GPU_VK_MAX_ENTRIES 160u
#define GPU_VK_MAX_ARRAY_ELEMENTS 1024u  // texture-array elements written into one set per draw

struct GpuVkLayout {
    VkDescriptorSetLayout sets[GPU_VK_MAX_SETS];  // every index up to the highest used; empty ones shared
    u32 set_count;
    u32 used_sets;         // bit per set with bindings written per draw (the slot sets are not)
    u32 slot_sets;         // bit per set that is the device's slot set
    u32 push_set;          // 1: set 0 is written with push descriptors
    u32 table_lengths[4];  // slot tables of sets 2-5: the slots the shader may index, 0 when none
    u32 tile_inputs;       // bit 0 the tile colour input, bit 1 the coverage input
    VkPipelineLayout layout;
    VkShaderStageFlags push_stages;
    u32 push_size;  // bytes, a multiple of 4
    u64 hash;       // FNV-1a 64 of the canonical description: the seed of the pipeline key
    // Lookups by register: the position in the pipeline's list, GPU_VK_NONE when absent.
    u8 uniform_by_register[32];
    u8 srv_by_register[32];
    u8 uav_by_register[32];
    u32 entry_count;
    GpuVkSetEntry entries[GPU_VK_MAX_ENTRIES];
};

// Everything the creation of a graphics pipeline reads, by value (no pointer but the code), so
// that a compile job can carry a copy of it to its thread.
struct GpuVkGraphicsState {
    VkPipelineLayout layout;
    const u32* vs_code;
    const u32* fs_code;
    u32 vs_bytes, fs_bytes;
    VkVertexInputAttributeDescription attrs[GPU_MAX_VERTEX_ATTRS];
    u32 attr_count;
    VkVertexInputBindingDescription binding;
    VkPrimitiveTopology topology;
    VkPipelineRasterizationStateCreateInfo rs;
    VkPipelineMultisampleStateCreateInfo ms;
    VkPipelineDepthStencilStateCreateInfo ds;
    VkPipelineColorBlendAttachmentState blends[GPU_MAX_COLOR_TARGETS];
    u32 color_count;
    VkFormat color_formats[GPU_MAX_COLOR_TARGETS];
    VkFormat depth_format;
    u32 view_count;
};

// The pipeline key: `seed` (the layout's hash) continued over the fixed-function state with the
// first `color_count` targets, the code and, for two or more views, the view count.
u64 gpu_vk_graphics_key(u64 seed, const GpuVkGraphicsState* s, u32 color_count);
// Creation from a state with its first `color_count` targets, through the pipeline cache; checks
// the code first. Any thread.
VkResult gpu_vk_graphics_create(GpuDevice* d, const GpuVkGraphicsState* s, u32 color_count, u64 key, VkPipeline* out);
VkResult gpu_vk_compute_create(GpuDevice* d, VkPipelineLayout layout, const u32* code, u32 bytes, u64 key,
                               VkPipeline* out);
// The same with specialisation constants (null: none); `key` must tell the variants apart.
VkResult gpu_vk_compute_create_specialized(GpuDevice* d, VkPipelineLayout layout, const u32* code, u32 bytes,
                                           const VkSpecializationInfo* constants, u64 key, VkPipeline* out);

// A graphics pipeline.
struct GpuVkPipeline {
    VkPipeline pipeline;  // null after a failure
    VkPipeline variant;   // first tile stage with coverage: the same without the coverage target
    GpuVkLayout layout;
    u32 view_count;      // at least 1
    u32 sample_count;    // at least 1
    u32 tile_stage;      // 0 none, 1 first stage of a tile pass, 2 later stage
    u32 coverage;        // tile_coverage with a nonzero tile stage
    u32 coverage_input;  // reads the coverage input: needs a pass with tile coverage
    u32 mismatch_reported;
    u32 failed;
    u32 compile_slot;  // 0 none, else the compile queue's slot + 1 while its job is not handed over
    u32 topology;      // VkPrimitiveTopology
    u32 primitive;     // GpuPrimitiveTopology
    u32 vertex_stride;
    u32 color_count;
    VkFormat color_formats[GPU_MAX_COLOR_TARGETS];
    VkFormat depth_format;
    u32 push_base_instance;
    u32 saved_push_word0;  // multi-draws restore it
    u64 key;
    char name[64];
    GpuUniformBlockList uniform_blocks;
    GpuStructuredBufferList srv_buffers;
    GpuTextureBindingList texture_bindings;
    GpuSamplerBindingList sampler_bindings;
    // The frame uniform block map: per uniform register the registered block's index, 255 = none,
    // built for `frame_block_count` registered blocks.
    u8 frame_block_map[32];
    u32 frame_block_count;
    u32 frame_block_built;
};

struct GpuVkComputePipeline {
    VkPipeline pipeline;
    GpuVkLayout layout;
    u32 failed;
    u32 compile_slot;  // as the graphics record's
    u64 key;
    char name[64];
    GpuUniformBlockList uniform_blocks;
    GpuStructuredBufferList srv_buffers;
    GpuStructuredBufferList uav_buffers;
    GpuStorageTextureBindingList storage_textures;
    GpuTextureBindingList texture_bindings;
    GpuSamplerBindingList sampler_bindings;
};

#define GPU_VK_RETIRED_LAYOUTS 512u

// The pipeline side's state, made on first use with a device and released by gpu_shutdown.
struct GpuVkPipelines {
    u32 ready;
    Arena* arena;  // "gpu: pipelines": the handle arrays
    Allocator allocator;
    HandleArray graphics;
    HandleArray compute;
    VkSampler samplers[GPU_SAMPLER_TYPE_COUNT];
    VkDescriptorSetLayout empty_set;
    u32 max_push_descriptors;
    // Per frame slot: descriptor pools, reset when the slot's frame begins.
    VkDescriptorPool pools[GPU_FRAME_SLOTS][GPU_VK_POOLS_PER_SLOT];
    u32 pool_count[GPU_FRAME_SLOTS];
    u32 pool_current[GPU_FRAME_SLOTS];
    u64 pool_frame[GPU_FRAME_SLOTS];
    // Layouts of destroyed pipelines wait here for their frames (released through the retire
    // list by index).
    GpuVkLayout retired_layouts[GPU_VK_RETIRED_LAYOUTS];
    u32 retired_used[GPU_VK_RETIRED_LAYOUTS / 32];
};

// The state, made on first call with a device (null without one).
GpuVkPipelines* gpu_vk_pipelines(void);
// gpu_shutdown, after the leak report and the retire lists: releases the samplers, pools,
// uniform blocks and the rest of the pipeline side.
void gpu_vk_pipelines_shutdown(GpuDevice* d);

// The binding layout: set layouts, pipeline layout, lookups and hash. VK_SUCCESS or the failing
// call's result, with nothing left made.
VkResult gpu_vk_layout_build(GpuDevice* d, GpuVkPipelines* p, const GpuVkLayoutDesc* desc, GpuVkLayout* out);
void gpu_vk_layout_release(GpuDevice* d, GpuVkPipelines* p, GpuVkLayout* layout);
// The immutable sampler of a sampler type (made on first use); null when it cannot be made.
VkSampler gpu_vk_sampler(GpuDevice* d, GpuVkPipelines* p, u32 sampler_type);
// A descriptor set of `layout` from the current frame slot's pools; null when none can be had.
VkDescriptorSet gpu_vk_frame_descriptor_set(GpuDevice* d, GpuVkPipelines* p, VkDescriptorSetLayout layout);

GpuVkPipeline* gpu_vk_pipeline_get(GpuPipeline handle);
GpuVkComputePipeline* gpu_vk_compute_pipeline_get(GpuComputePipeline handle);

// One descriptor a draw or dispatch will see: written by the binding calls, sent to the GPU when
// the next draw or dispatch needs it.
struct GpuVkDescriptor {
    u32 written;
    u32 slot;  // a texture's slot: element k of an array binding is the view at slot + k
    VkDescriptorBufferInfo buffer;
    VkDescriptorImageInfo image;
};

// Sets written earlier in this frame, by set layout and contents: draws that bind the same buffers
// and images (a UI's batches, one after another) share one set instead of each allocating and
// writing its own, which on some drivers maps and clears memory per set. Only sets without
// texture arrays, of a few writes, are kept; a set lives until its frame slot's pools are reset,
// which is never before the frame ends.
#define GPU_VK_SET_MEMO 16u
#define GPU_VK_SET_MEMO_WRITES 8u

struct GpuVkSetMemoWrite {
    u32 binding, type;
    u64 a, b, c;  // buffer, offset, range; or sampler, view, image layout
};

struct GpuVkSetMemo {
    u64 frame;
    VkDescriptorSetLayout layout;
    VkDescriptorSet set;
    u32 count;
    GpuVkSetMemoWrite writes[GPU_VK_SET_MEMO_WRITES];
};

// What command recording remembers of the applied pipelines; at most one of the two is set.
struct GpuVkRecordState {
    u64 frame;  // the frame this state belongs to: a new frame starts with nothing applied
    GpuPipeline graphics;
    GpuComputePipeline compute;
    const char* name;  // the applied pipeline's name
    u32 draw_ready;
    u32 scissor_empty;
    u32 viewport_count;  // viewports set since the pass began (1 by the pass); the scissor clips each
    u32 compute_ready;
    u32 upload_drop;
    u64 drop_reported_frame;  // the frame whose dispatch drop was reported
    // The compute write set of the last compute bindings, for barriers between dispatches.
    u64 write_buffers[32];
    u32 write_buffer_count;
    u64 write_textures[32];
    u32 write_texture_count;
    u32 dispatches_since_bindings;
    // Descriptors by bind point (0 graphics, 1 compute), set and binding; sets to send again.
    GpuVkDescriptor descriptors[2][GPU_VK_MAX_SETS][128];
    u32 dirty_sets[2];
    PFN_vkCmdPushDescriptorSetKHR push_descriptor_set;
    GpuVkSetMemo set_memo[GPU_VK_SET_MEMO];  // cleared with the rest when the pipelines end
    u32 set_memo_next;
};
GpuVkRecordState* gpu_vk_record_state(void);
// A pipeline being destroyed stops being the applied one.
void gpu_vk_pipeline_forget(GpuPipeline pipeline);
void gpu_vk_compute_pipeline_forget(GpuComputePipeline pipeline);
// Sends the descriptor sets of `layout` that changed since they were last sent: set 0 as push
// descriptors (when the layout pushes it), the others in descriptor sets of the frame slot.
// 0 when a set could not be had (the draw or dispatch is then dropped).
u32 gpu_vk_flush_descriptors(VkCommandBuffer cmd, u32 compute, const GpuVkLayout* layout);
// Writes one buffer or image descriptor for the next draw (compute 0) or dispatch (1).
void gpu_vk_write_buffer(u32 compute, u32 set, u32 binding, VkBuffer buffer, u64 offset, u64 size);
void gpu_vk_write_image(u32 compute, u32 set, u32 binding, VkImageView view, VkImageLayout layout);
// A sampled texture: its view, and for array bindings the views of the slots after its own.
void gpu_vk_write_texture(u32 compute, u32 set, u32 binding, VkImageView view, u32 slot);
// Applying a pipeline: every set of the bind point is sent again, the slot set is bound to the
// layout's slot sets and its push constants are zeroed.
void gpu_vk_bind_pipeline(VkCommandBuffer cmd, u32 compute, VkPipeline pipeline, const GpuVkLayout* layout);

// The registered frame uniform blocks. `count` is published with an atomic exchange once its
// entry is complete, so readers load it atomically without the lock.
struct GpuVkFrameBlocks {
    u32 lock;  // 0 free, 1 held
    u32 count;
    u32 ids[GPU_FRAME_BLOCKS_MAX];
    u32 sizes[GPU_FRAME_BLOCKS_MAX];
    u32 offsets[GPU_FRAME_BLOCKS_MAX];
    GpuUniformRef refs[GPU_FRAME_BLOCKS_MAX];  // each block's last upload
    u32 used;
    u8 bytes[GPU_FRAME_BLOCKS_BYTES];  // each block's last uploaded bytes
};
GpuVkFrameBlocks* gpu_vk_frame_blocks(void);
// The registered block behind a pipeline's uniform register, 255 when none; rebuilds the
// pipeline's map when blocks were registered since it was built.
u32 gpu_vk_frame_block_index(GpuVkPipeline* pipeline, u32 slot);

// One block of a frame slot's uniform chain: a host-visible uniform buffer mapped for its life.
struct GpuVkUniformBlock {
    VkBuffer buffer;
    VkDeviceMemory memory;
    u8* cpu;
    u64 address;  // the buffer's device address
    u32 size;
};

// The uniform chain: a new block of `size` bytes (all zeros, logged, when it cannot be made);
// space in the current frame slot's chain (null when none); the buffer and offset a reference of
// this frame names (0 for a reference of another frame or of nothing), and its device address
// (block address + offset; 0 likewise); the release at shutdown. Bindings still push (buffer,
// offset, range) descriptors. Tests may set the first block's size before the chain is made.
GpuVkUniformBlock gpu_vk_uniform_block_create(u32 size);
void* gpu_vk_uniform_chain_alloc(u32 size, u32* block_out, u32* offset_out);
u32 gpu_vk_uniform_ref_buffer(const GpuUniformRef* ref, VkBuffer* buffer, u64* offset);
u64 gpu_vk_uniform_ref_address(const GpuUniformRef* ref);
void gpu_vk_uniforms_shutdown(GpuDevice* d);
void gpu_vk_uniform_set_first_block_size(u32 bytes);
