// gpu_res.h: the resource side of the Vulkan backend: the upload ring and per-frame arenas, the
// buffer batch and copy lists with their fences, the retire list, texture memory blocks, the tile
// pool and reserves of growable buffers, the shader-visible slot set and the view pools, and the
// buffer, texture and render-target records.
// Callers: the backend's own files (gpu_upload, gpu_buffer*, gpu_texture*, gpu_target, gpu_pass,
// gpu_readback, gpu_res_barrier) and the frame and device code through the gpu_res_* hooks.
// Threads: the thread that records the frame; the view pools take their own spin lock, and the
// "gpu-tex-heap" thread touches only its prefetch record.
// Never: included by a public header; frees a driver object a submitted command may still use
// (everything goes through the retire list with the fence values that cover it).
#pragma once

#include "engine/gpu/internal/gpu_vulkan.h"
#include "lib/allocator_tlsf.h"
#include "lib/handle.h"
#include "lib/offset_allocator.h"
#include "os/os_thread.h"

#define GPU_UPLOAD_RING_SIZE (64ull << 20)  // the default; GpuInitDesc.upload_ring_size sets another
#define GPU_UPLOAD_RING_MIN (64ull << 10)
#define GPU_DYNAMIC_ARENA_SIZE (16ull << 20)  // per frame slot
#define GPU_STAGING_ARENA_SIZE (4ull << 20)   // per frame slot
#define GPU_RING_ALIGN 512u
#define GPU_TEXTURE_HEAP_SIZE (64ull << 20)
#define GPU_TEXTURE_HEAPS_PER_CLASS 128u
#define GPU_VIEW_POOL_PAGE 256u
#define GPU_VIEW_POOL_PAGES 1024u
#define GPU_DEFAULT_MAX_BUFFERS 2048u
#define GPU_DEFAULT_MAX_TEXTURES 16384u
#define GPU_DEFAULT_MAX_RENDER_TARGETS 256u
#define GPU_TEXTURE_READBACK_SLOTS 16u
#define GPU_SETTLE_MAX 512u
#define GPU_DEFAULT_MAX_PENDING_UPLOADS 512u
// The slot set's one binding: the texture class's first, so that shaders name the slot array
// `layout(set = 2..5, binding = 32)` as any other table of textures.
#define GPU_SLOT_BINDING 32u

// Buffers serve every use: vertices, indices, storage, uniforms, indirect arguments and copies.
static const VkBufferUsageFlags gpu_vk_buffer_usage_all =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT |
    VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT |
    VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT;

// Staging memory: a range of the upload ring, or a dedicated host buffer (ring_position 0).
struct GpuVkStaging {
    VkBuffer buffer;
    VkDeviceMemory memory;  // dedicated only
    u64 offset;
    u8* cpu;
    u64 ring_position;
    u64 size;
};

// A host-visible buffer with its memory and mapping.
struct GpuVkHostBuffer {
    VkBuffer buffer;
    VkDeviceMemory memory;
    u8* cpu;
    u64 size;
};

// One list that records copies outside the frame: the buffer batch or the copy list.
struct GpuVkList {
    GpuVkCmd cmd;
    u32 open;
    u32 has_first;
    u64 first_position;
    u64 pending_bytes;
    VkSemaphore fence;  // timeline
    u64 last_signaled;
    VkQueue queue;
    u32 queue_type;  // GpuQueueType of its allocators
};

// The upload context: a graphics-queue list of its own for the copies made when buffers are
// created or grown outside a frame, and for the synchronous reads. Each use records on a fresh
// allocator; its submission signals the buffer batch's timeline (so tickets and the frame's waits
// cover it) and gives the allocator back once that value has passed.
struct GpuVkUploadContext {
    VkQueue queue;
    GpuVkCmd cmd;  // the allocator being recorded on; none between uses
    u32 open;
};

// A fixed linear arena over part of a mapped buffer.
struct GpuVkLinear {
    u64 base;  // offset of the arena in its buffer
    u64 size;
    u64 pos;
    u64 frame_mark;            // pos when the slot became current: what lies past it is its next frame's
    u64 keep_begin, keep_end;  // taken between frames for the slot's frame: its own allocations skip it
};

struct GpuVkHeapClass {
    VkDeviceMemory heaps[GPU_TEXTURE_HEAPS_PER_CLASS];
    OffsetAllocator allocators[GPU_TEXTURE_HEAPS_PER_CLASS];
    u32 count;
    u32 block_size;
    OsThread prefetch_thread;
    VkDeviceMemory prefetched;
    u32 prefetch_pending;
};

struct GpuVkViewPool {
    i32 lock;
    const char* name;
    u32 next;
    u32 free_count;
    u32 page_count;
    VkImageView* pages[GPU_VIEW_POOL_PAGES];
    u32* free_pages[GPU_VIEW_POOL_PAGES];
};

// Pending-copy mark of a texture whose upload is open.
#define GPU_PENDING_OPEN 0xFFFFFFFFFFFFFFFFull

struct GpuVkReadback {
    GpuVkHostBuffer buffer;
    u32 pitch, width, height, x, y;
    u64 fence;
};

// Growable buffers. Device buffers are sparse buffers over their whole reserve whose memory is
// bound in 64 KiB tiles taken from the tile pool: 32 MiB slabs of device memory, each cut into 512
// tiles by an offset allocator. A buffer keeps the runs it was given, ascending by buffer tile.
#define GPU_TILE_BYTES (64u << 10)
#define GPU_TILES_PER_SLAB 512u
#define GPU_TILE_SLAB_BYTES ((u64)GPU_TILE_BYTES * GPU_TILES_PER_SLAB)
#define GPU_TILE_SLABS_MIN 64u
#define GPU_STAGING_REGIONS 32u

struct GpuTileRun {
    u16 slab;         // index in the slab table
    u32 offset;       // first tile of the run inside the slab
    u32 buffer_tile;  // first tile of the run inside the buffer
    u32 count;        // tiles
    u32 node;         // the slab allocator's node, which frees it
};

struct GpuVkTileSlab {
    VkDeviceMemory memory;
    OffsetAllocator allocator;  // one unit = one tile
    u32 tracker_entry;
};

// A growable persistent buffer's region: host pages of its reservation imported as device memory,
// with a buffer over them. Regions are contiguous from offset 0 and cover the buffer's size.
struct GpuVkStagingRegion {
    VkBuffer buffer;
    VkDeviceMemory memory;
    u32 offset, size;
};

struct GpuVkBufferReserve {
    u32 fallback;  // growth copies into a new, larger buffer
    GpuTileRun* runs;
    u32 run_count, run_capacity;
    u8* placeholder;  // a growable persistent buffer's address-space reservation (its mapping)
    u32 placeholder_size;
    GpuVkStagingRegion regions[GPU_STAGING_REGIONS];
    u32 region_count;
    u32 tracker_entry;  // ~0u none
};

struct GpuVkBuffer {
    VkBuffer buffer;
    VkDeviceMemory memory;
    u32 type, usage;
    u32 size;
    u32 stride;
    u8* mapped;
    // GPU_BUFFER_CPU_WRITE: the dynamic arena block of this frame's writes.
    u64 current_offset;
    u64 block_frame;              // frame index the block belongs to; 0 none
    u32 use;                      // GpuUse of the last barrier
    u32 cursor;                   // bytes appended this frame
    u32 capacity;                 // reserve; 0 not growable
    GpuVkBufferReserve* reserve;  // growable buffers only
    u32 allow_readback;
    GpuVkReadback readback;
    u32 cpu_cached;  // a persistent buffer in host-cached memory (a staged buffer's CPU copy)
    char label[48];
};

struct GpuVkTexture {
    VkImage image;
    VkImageView view;       // sampled view in the texture's slot
    VkDeviceMemory memory;  // own memory when not placed
    GpuPlacement placement;
    VkFormat format;
    u32 engine_format;
    u32 aspect;  // VkImageAspectFlags
    u32 width, height, depth;
    u32 mips, layers;
    u32 slot;
    u64 pending;  // 0 ready, GPU_PENDING_OPEN while an upload is open, else the copy fence value
    u32 upload_open;
    u32 is_array, is_3d, is_cube;
    u32* uses;  // mips x layers GpuUse per subresource; index = mip + layer x mips
    u32 whole_use;
    u32 write_serial;  // transitions asked to a writing use (gpu_texture_write_serial)
    u32 not_tracked;
    u32 wraps;       // 1: the image belongs to a render target, which frees it
    u32 rate_image;  // 1: made by gpu_make_shading_rate_image
    GpuVkStaging staging;
    GpuVkReadback readbacks[GPU_TEXTURE_READBACK_SLOTS];
    GpuRenderTarget owner;
    u32 attachment;
    // Storage textures: one storage view per mip (all layers), from the resources allocator.
    VkImageView* storage_views;
    u32 storage_mips;
};

// Pending copy uploads: staging kept until the copy fence passes, and the texture to settle.
struct GpuVkPendingUpload {
    GpuVkStaging staging;
    u64 value;
    GpuTexture texture;
    // A texture destroyed before its copy landed hands its image here.
    VkImage image;
    VkDeviceMemory memory;
    GpuPlacement placement;
};

// A surface of a tile pass: rendered in the first stage, sampled in the second.
struct GpuVkTileSurface {
    VkImage image;
    VkDeviceMemory memory;
    i32 view;             // "rtv" pool index
    VkImageView sampled;  // an array view over its layers
    u32 use;
};

struct GpuVkRenderTarget {
    char label[48];
    const char* tracker_label;  // the label its images carry in the memory tracker
    u32 width, height, color_count, mip_levels, sample_count, view_count;
    u32 has_depth, depth_only, depth_format, no_zero_init, transient, depth_output, external_resolve;
    u32 formats[8];
    VkFormat vk_formats[8];
    VkFormat depth_vk_format;
    f32 clear_colors[8][4];
    // Multisampled colour images (the textures wrap the resolve images); single-sample targets
    // keep their colour images in the textures themselves.
    VkImage msaa[8];
    VkDeviceMemory msaa_memory[8];
    u32 msaa_use[8];
    i32 msaa_view[8];        // view pool index
    i32 color_views[8][16];  // per attachment and mip: "rtv" pool index, -1 none
    VkImage depth;
    VkDeviceMemory depth_memory;
    i32 depth_view;
    u32 depth_use;
    // A multisampled target with colours resolves its depth (sample 0) into a single-sample image
    // that its depth texture wraps; a pass that skipped that resolve leaves it pending.
    VkImage depth_resolve;
    VkDeviceMemory depth_resolve_memory;
    i32 depth_resolve_view;
    u32 depth_resolve_pending;
    // Tile passes: the in-tile surface (of the format it was made with) and the coverage surface,
    // made by the first tile pass that needs them and kept until the target is rebuilt.
    GpuVkTileSurface tile, coverage;
    u32 tile_format;
    GpuTexture colors[8];
    GpuTexture depth_texture;
    u32 discard_mask;
    u32 depth_message;
    GpuVkReadback readback;
    // Over an XR runtime's swapchain images: the colour (and depth) the selection below names
    // stand in colors[0] and depth/depth_view/depth_texture; without depth images the target has
    // a depth buffer of its own there.
    u32 xr_external;
    u32 xr_color_count, xr_depth_count;
    GpuTexture xr_colors[8], xr_depths[8];
    i32 xr_color_views[8], xr_depth_views[8];  // "rtv" and "dsv" pool indices, -1 none
    VkImage xr_depth_images[8];
    u32 xr_color_index, xr_depth_index;
};

// Every resource-side record of the device.
struct GpuResources {
    TlsfHeap* heap;
    Allocator allocator;
    u32 memory_host;    // memory type index: host visible and coherent
    u32 memory_device;  // device local, for buffers
    u32 memory_image;   // device local, for optimally tiled images
    u32 memory_readback;
    // Upload ring and per-frame arenas.
    GpuVkHostBuffer ring;
    u64 ring_head, ring_tail;
    u64* open_ring;  // ring positions of open texture uploads
    u32 open_ring_count, open_ring_capacity;
    u32 frame_has_first;
    u64 frame_first_position;
    GpuVkHostBuffer dynamic;  // three slot arenas
    GpuVkHostBuffer staging;  // three slot arenas
    GpuVkLinear dynamic_arena[GPU_FRAME_SLOTS];
    GpuVkLinear staging_arena[GPU_FRAME_SLOTS];
    // Offsets in the dynamic arena are bound as storage and uniform buffers: multiples of the
    // device's larger offset alignment for either, and of 16 at least.
    u64 dynamic_align;
    // Lists outside the frame.
    GpuVkList batch;
    GpuVkList copy;
    GpuVkUploadContext upload;
    u32 families[2];  // graphics and copy families; resources both touch are shared when they differ
    u32 family_count;
    GpuVkPendingUpload* pending;
    u32 pending_count, pending_capacity;
    GpuTexture* landed;  // textures whose copies landed while throttling; settled at frame start
    u32 landed_count, landed_capacity;
    // Barriers.
    u32 batching;
    VkImageMemoryBarrier2 batch_images[64];
    VkBufferMemoryBarrier2 batch_buffers[64];
    u32 batch_image_count, batch_buffer_count;
    VkImageMemoryBarrier2* oof;  // the pending out-of-frame image barriers
    u32 oof_count, oof_capacity;
    VkBufferMemoryBarrier2* oof_buffers;
    u32 oof_buffer_count, oof_buffer_capacity;
    // Texture memory and views.
    GpuVkHeapClass classes[2];
    GpuVkViewPool views[2];  // 0 "rtv", 1 "dsv"
    VkDescriptorSetLayout slot_layout;
    VkDescriptorPool slot_pool;
    VkDescriptorSet slot_set;
    u32 slot_count, slot_next, slot_free_count;
    u32* slot_free;
    VkImageView* slot_views;  // the view written at each slot; null once the slot is released
    // Growable buffers: what the device offers (found at init) and what the diagnostic switch
    // leaves usable; the tile pool; the buffer-batch fence value of the latest tile binding, which
    // every later submission waits for.
    u32 tiles_found, tiles_usable;
    u32 existing_heaps_found, existing_heaps_usable;
    u32 tile_memory_type;
    GpuVkTileSlab* slabs;
    u32 slab_count, slab_capacity, max_slabs;
    u64 tile_bind_value;
    i32 debug_host_buffer_result;  // tests: the next host buffer is not made and returns this instead
    // Objects.
    HandleArray buffers;
    HandleArray textures;
    HandleArray targets;
    u32 max_textures;
    u32 max_pending_uploads;  // creation waits for the oldest upload beyond one less than this
    // Passes.
    u32 in_pass, pass_skipped, pass_rendering;
    // XR targets that acquired runtime images this frame (handed back at the frame's end).
    GpuRenderTarget xr_acquired[8];
    u32 xr_acquired_count;
    GpuRenderTarget pass_target;
    u32 pass_mip, pass_samples, pass_views;
    // What the open pass renders into, which the pipelines applied in it must match.
    VkFormat pass_formats[8];
    VkFormat pass_depth_format;  // VK_FORMAT_UNDEFINED: no depth attachment
    // Tile passes: state 0 none, 1 the first stage, 2 the later stage; with coverage; the views of
    // the in-tile and coverage surfaces the later stage reads (sampled images, set 6 bindings 32
    // and 33). The pass code sets them; applying a pipeline checks and binds them.
    u32 pass_tile_state, pass_tile_coverage;
    VkRenderingAttachmentInfo pass_tile_color;  // the colour the second stage renders
    VkFormat pass_tile_color_format;
    VkImageView pass_tile_input, pass_coverage_input;
    VkRenderingInfo pass_info;
    // The pass's shading-rate attachment, chained to pass_info while rate_bound is set.
    VkRenderingFragmentShadingRateAttachmentInfoKHR pass_rate;
    u32 pass_rate_bound;
    VkRenderingAttachmentInfo pass_colors[8];
    VkRenderingAttachmentInfo pass_depth;
    VkImageView pass_back_view;
    u32 pass_skip_resolve, pass_discard_msaa, pass_discard_depth, pass_depth_read_only;
    GpuRenderTarget pass_resolve_target;  // the external resolve's destination; 0 none
    u32 pass_depth_resolved;  // the pass resolves depth: into the target's own image or the resolve target's
    u32 swapchain_depth_message;
    // Swap-chain capture.
    u32 capture_requested;
    GpuTexture capture_copy;  // the texture gpu_end_frame copies the back buffer into; 0 none
    GpuVkHostBuffer capture;
    u32 capture_width, capture_height, capture_pitch, capture_bgra;
    u64 capture_fence;
};

GpuResources* gpu_res(void);

// Hooks for the device and the frame code.
VkResult gpu_res_init(GpuDevice* d, const GpuInitDesc* desc);
void gpu_res_shutdown(GpuDevice* d);
void gpu_res_frame_begin(GpuDevice* d, VkCommandBuffer cmd);
void gpu_res_frame_end(GpuDevice* d, VkCommandBuffer cmd);
// Submits the copy list and the buffer batch and waits for both (outside a frame).
void gpu_res_wait_idle(GpuDevice* d);
// Semaphore waits the frame's submission adds so that it sees every copy submitted before it.
u32 gpu_res_frame_waits(VkSemaphoreSubmitInfo* out, u32 capacity);
// Live buffers, textures and render targets; the leak report at shutdown names and destroys
// them through the kinds registered (set 1) when the device is made.
u32 gpu_res_live_objects(void);
void gpu_res_leak_kinds(u32 set);

// Memory.
u32 gpu_res_memory_type(u32 bits, VkMemoryPropertyFlags want);
// A caller's label as the memory tracker keeps it: copied once into process-wide memory (records
// move and callers' text may not outlive the object); `fallback` for null.
const char* gpu_vk_label(const char* label, const char* fallback);
// Registers an image or buffer with the memory tracker at the size the driver reports.
void gpu_vk_track_image(VkImage image, const char* label, u32 kind);
void gpu_vk_track_buffer(VkBuffer buffer, const char* label, u32 kind, void* mapped);
// Images and buffers the copy queue writes or reads are shared by both families when they differ.
void gpu_vk_share_image(VkImageCreateInfo* ci);
void gpu_vk_share_buffer(VkBufferCreateInfo* ci);
// A mapped host buffer; readback asks for cached memory where the device has it.
VkResult gpu_vk_host_buffer(u64 size, VkBufferUsageFlags usage, u32 readback, GpuVkHostBuffer* out);
// The same with a structure chained to the buffer's creation (a video profile list, say).
VkResult gpu_vk_host_buffer_chained(u64 size, VkBufferUsageFlags usage, u32 readback, const void* next,
                                    GpuVkHostBuffer* out);
void gpu_vk_host_buffer_release(GpuVkHostBuffer* b);  // through the retire list
// Tests: the next host buffer is not made and its creation returns `result`.
void gpu_vk_debug_fail_next_host_buffer(i32 result);
// Hands a buffer and its memory (either may be null) to the retire list, which drops the pending
// barriers that name the buffer first.
void gpu_vk_release_resource(VkBuffer buffer, VkDeviceMemory memory);
VkResult gpu_vk_device_buffer(u64 size, VkBufferUsageFlags usage, VkBuffer* buffer, VkDeviceMemory* memory);
// Submits one recorded (ended) command buffer that signals `value` on the timeline `sem`, behind
// the copies submitted before it on other queues and the latest tile binding.
VkResult gpu_vk_submit_signal(VkQueue queue, VkCommandBuffer cmd, VkSemaphore sem, u64 value);

void gpu_vk_memory_barrier(VkCommandBuffer cmd, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                           VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access);

// Tickets: the values an object used now waits for, and the values the fences have reached.
GpuVkTicket gpu_vk_ticket_now(void);
GpuVkTicket gpu_vk_ticket_completed(void);

// Upload ring and staging (user: 0 copy list, 1 buffer batch, 2 frame list).
u32 gpu_ring_place(u64 capacity, u64 head, u64 tail, u64 size, u64* position);
u32 gpu_vk_ring_alloc(u64 size, u64* position);
u32 gpu_vk_staging_alloc(u64 size, GpuVkStaging* out, u32 user);
void gpu_vk_staging_release(GpuVkStaging* s);
VkCommandBuffer gpu_vk_buffer_batch_list(void);
VkCommandBuffer gpu_vk_copy_list(void);
void gpu_vk_submit_buffer_batch(void);
void gpu_vk_submit_copy_list(void);
void gpu_vk_throttle_copy_uploads(void);
void gpu_vk_open_ring_add(u64 position);
void gpu_vk_open_ring_remove(u64 position);
// A block of the frame slot's dynamic (0) or staging (1) arena; 0 when it does not fit.
u32 gpu_vk_frame_alloc(u32 which, u64 size, u64* offset);
// The upload context: its list opened with a fresh allocator (null when none can be had), behind
// everything submitted before and the pending barriers; then submitted after the copy list and the
// buffer batch. `staging` (may be null) is released once the copies have run; with `wait` the call
// returns when they have, their writes visible to the host. 1 on success.
void gpu_vk_upload_context_init(GpuVkUploadContext* c, VkQueue queue);
VkCommandBuffer gpu_vk_upload_context_list(void);
u32 gpu_vk_submit_upload_context(GpuVkStaging* staging, u32 wait);
// `size` bytes of `data` copied into `dst` through the upload context from staging of their own
// (released once the copy has run), waited for with `wait`; errors are logged under `name`.
u32 gpu_vk_upload_context_fill(VkBuffer dst, const void* data, u64 size, u32 wait, const char* name);
// Standalone buffers of every usage, released with gpu_vk_simple_buffer_release: a device-local one
// filled through the upload context before the call returns (`cpu` null), and a mapped host one.
// 0 (logged) on failure, leaving nothing behind.
u32 gpu_vk_buffer_create_default(GpuVkHostBuffer* out, const void* data, u64 size);
u32 gpu_vk_buffer_create_upload(GpuVkHostBuffer* out, u64 size);
// Unmaps a mapped one at once, hands buffer and memory to the retire list and zeroes the record.
void gpu_vk_simple_buffer_release(GpuVkHostBuffer* b);
// The command list that copies land on now: the frame's inside a frame (callers split an open
// pass around their copy, so it follows the frame's earlier work), else the buffer batch.
VkCommandBuffer gpu_vk_upload_list(void);

// Growable buffers (gpu_buffer_tiles.cpp). Probes what the device offers and logs it; releases
// the tile pool at shutdown, after every reserve has been freed.
void gpu_vk_tiles_init(GpuDevice* d);
void gpu_vk_tiles_shutdown(GpuDevice* d);
// Appends runs covering `tiles` tiles from buffer tile `first` on; returns the runs appended (0 on
// failure, the list as it was and no tile taken).
u32 gpu_vk_tile_pool_alloc(GpuVkBufferReserve* r, u32 tiles, u32 first);
void gpu_vk_tile_pool_free(const GpuTileRun* runs, u32 count);
// 1 when a slab was added, 0 when refused (logged).
i32 gpu_vk_tile_pool_grow(void);
// Grows an array of the backend's allocator to hold `needed` items (twice the old capacity, at
// least `min_capacity`); 1 when it holds them, 0 when the allocation failed, the array unchanged.
i32 gpu_vk_array_reserve(void** items, u32* capacity, u32 needed, u32 item_size, u32 min_capacity);
// A sparse buffer over `capacity` bytes with nothing bound.
VkResult gpu_vk_tiled_buffer(u64 capacity, VkBuffer* out);
// Binds the runs' tiles into the buffer; later submissions wait for the binding. 1 on success.
u32 gpu_vk_map_buffer_tiles(VkBuffer buffer, const GpuTileRun* runs, u32 count);
// A reserve record from the backend's heap, and its release once the GPU is done with the buffer
// (tiles back to the pool, regions and reservation freed) or at once when nothing used it.
GpuVkBufferReserve* gpu_vk_reserve_new(void);
void gpu_vk_reserve_free(GpuVkBufferReserve* r);
void gpu_vk_reserve_retire(GpuVkBufferReserve* r);
// A growable persistent buffer's regions: the reservation, and a region from the current end up
// to `size` bytes. 1 on success.
u32 gpu_vk_staging_reserve(GpuVkBufferReserve* r, u32 capacity);
u32 gpu_vk_staging_region_add(GpuVkBufferReserve* r, u32 size);

// Buffers (gpu_buffer.cpp). The body of gpu_make_buffer without the upload statistics; with
// `cpu_cached` a persistent buffer lives in host-cached memory (what a CPU copy wants).
GpuBuffer gpu_vk_make_buffer(const GpuBufferDesc* desc, u32 cpu_cached);
// Records a copy from `src` into a device buffer on `cmd` with the destination's state changes
// (an open pass is split around it on the frame's list). 0 (logged) for an invalid handle.
u32 gpu_vk_copy_into_buffer(VkCommandBuffer cmd, GpuBuffer dst, u64 dst_offset, VkBuffer src, u64 src_offset, u64 size);
// Writes bytes into a device buffer at an offset through staging: inside a frame from the frame
// slot's staging arena, else the upload ring, on the frame's list; outside a frame on the buffer
// batch. Returns a GpuVkWriteResult; only an invalid handle is logged (by the copy).
enum GpuVkWriteResult {
    GPU_VK_WRITE_NO_STAGING = 0,
    GPU_VK_WRITE_DONE = 1,
    GPU_VK_WRITE_NO_LIST = 2,
    GPU_VK_WRITE_NO_BUFFER = 3,
};
u32 gpu_vk_write_device(GpuBuffer dst, u64 offset, const void* data, u32 size);
// gpu_copy_buffer's body on a given list: the regions copied with one transition of each buffer
// before and after them. The handles and ranges are checked by the caller.
void gpu_vk_copy_buffer(VkCommandBuffer cmd, GpuVkBuffer* d, GpuVkBuffer* s, const VkBufferCopy* regions, u32 count);
// The buffer and byte offset draws bind (a CPU-written buffer: this frame's block); 0 when none.
u32 gpu_vk_buffer_binding(GpuBuffer buffer, VkBuffer* out, u64* offset);
void gpu_vk_register_texture_upload(GpuVkStaging* staging, u64 value, GpuTexture texture);

// Barriers.
void gpu_vk_submit_image_barrier(const VkImageMemoryBarrier2* b);
// An image range's barrier from one use to another (from GPU_USE_NONE: contents undefined).
void gpu_vk_submit_use_barrier(VkImage image, VkImageSubresourceRange range, u32 from, u32 to);
void gpu_vk_submit_buffer_barrier(const VkBufferMemoryBarrier2* b);
void gpu_vk_barrier_flush_pending(VkCommandBuffer cmd);
void gpu_vk_barrier_purge(u64 handle);
// Moves a buffer from its last use to `use` with one barrier over the whole buffer.
void gpu_vk_transition(GpuVkBuffer* b, u32 use);
void gpu_vk_texture_transition(GpuVkTexture* t, u32 use);
void gpu_vk_texture_range_transition(GpuVkTexture* t, u32 first_mip, u32 mip_count, u32 first_layer, u32 layer_count,
                                     u32 use);
void gpu_vk_texture_settle(GpuVkTexture* t, VkCommandBuffer cmd);
// Inside an open pass, rendering stops so that a copy or barrier can be recorded, and resumes
// with its contents loaded. Returns 1 when it stopped rendering.
u32 gpu_vk_pass_suspend(void);
void gpu_vk_pass_resume(void);
// A tile pass's checks and surfaces on its target: null when the pass may go on, else the reason.
const char* gpu_vk_tile_prepare(const GpuPassDesc* p, GpuVkRenderTarget* rt);
void gpu_vk_tile_surface_drop(GpuVkTileSurface* t);

// Handles.
void* gpu_vk_get(HandleArray* a, u64 handle, u32 item_size);
u64 gpu_vk_add(HandleArray* a, const void* item, u32 item_size);
void gpu_vk_remove(HandleArray* a, u64 handle, u32 item_size);
GpuVkBuffer* gpu_vk_buffer(GpuBuffer h);
GpuVkTexture* gpu_vk_texture(GpuTexture h);
GpuVkRenderTarget* gpu_vk_render_target(GpuRenderTarget h);

// Texture memory, slots and views. An image is placed in a texture heap when it may be (not an
// attachment, storage or multisampled image, at most 32 MiB) and gets memory of its own otherwise.
VkResult gpu_vk_create_texture_resource(const VkImageCreateInfo* ci, VkImage* image, VkDeviceMemory* memory,
                                        GpuPlacement* placement);
// Whether the device makes the image: sides, levels, layers and samples within what it gives for
// the format, kind, usage and flags, levels within the extent's mip chain, and an attachment's
// sides within the framebuffer limits. Logs why not under `name`. Creation above checks it too.
u32 gpu_vk_image_fits(const VkImageCreateInfo* ci, const char* name);
// Hands the image, its own memory and its placement to the retire list and zeroes all three.
void gpu_vk_release_placed(VkImage* image, VkDeviceMemory* memory, GpuPlacement* placement);
// Whether the image's most detailed level fits 16 tiles of 4 KiB (the small heaps' blocks).
u32 gpu_vk_small_resource_fits(const VkImageCreateInfo* ci);
u32 gpu_vk_texture_heap_alloc(u32 heap_class, u32 blocks, GpuPlacement* out);
void gpu_vk_free_placement(GpuPlacement p);
void gpu_vk_texture_heap_prefetch(u32 class_index);
// Shader-visible slots: a free one (an exhausted table is an assertion); replace retires the
// slot given and stores a new one.
u32 gpu_vk_srv_slot_alloc(void);
void gpu_vk_srv_slot_replace(u32* slot);
void gpu_vk_slot_write(u32 slot, VkImageView view);
// View pools (GpuViewPoolId): made empty at init, released at shutdown; a view is stored at an
// index, -1 when none is free (logged).
enum GpuViewPoolId {
    GPU_VIEW_POOL_RTV = 0,
    GPU_VIEW_POOL_DSV = 1,
};
void gpu_vk_view_pool_init(u32 pool, const char* name);
void gpu_vk_view_pool_release(u32 pool);
i32 gpu_vk_view_pool_alloc(u32 pool, VkImageView view);
VkImageView gpu_vk_view_pool_handle(u32 pool, i32 index);
void gpu_vk_view_pool_free(u32 pool, i32 index);
VkImageView gpu_vk_rtv_handle(i32 index);
VkImageView gpu_vk_dsv_handle(i32 index);
VkImageView gpu_vk_image_view(VkImage image, VkFormat format, VkImageViewType type, u32 aspect, u32 first_mip, u32 mips,
                              u32 layers);

// Formats. Bytes per 4x4 block of a block-compressed format, 0 for any other (which is how
// creators tell the two apart); the Vulkan format of a KTX glInternalFormat the backend takes
// (VK_FORMAT_UNDEFINED otherwise).
VkFormat gpu_vk_texture_format(u32 format);
VkFormat gpu_vk_depth_format(u32 format);
u32 gpu_vk_format_bytes(VkFormat format);
u32 gpu_vk_bc_block_bytes(VkFormat format);
VkFormat gpu_vk_ktx_format(u32 gl_internal_format);
// Whether a back buffer of `format` can be read as RGBA: 8-bit channels, 4 bytes a pixel, red
// first or (*bgra set) blue first. 0 for any other format, which the frame's captures refuse.
u32 gpu_vk_capture_format(VkFormat format, u32* bgra);

// What an upload's image is: its format, shape and how its rows are counted (4x4 blocks for
// block-compressed formats, whose `block` is the bytes of one block; else pixels of `bpp` bytes).
struct GpuVkUploadShape {
    VkFormat format;
    u32 engine_format;
    u32 bpp, block;
    u32 width, height, depth, mips, layers;
    u32 is_3d, is_array, is_cube;
    const char* label;              // names the texture in messages
    VkImageUsageFlags extra_usage;  // beyond sampling and copies (a shading-rate attachment, say)
};
// The begin shared by every upload: the image, the staging layout (rows padded to 256 bytes,
// subresources on 512-byte boundaries), the staging memory, the slot and the record. With a
// try-later flag, an upload the ring cannot take now makes nothing and sets the flag. The source
// side of the regions is left to the caller.
GpuTextureUpload* gpu_vk_upload_begin_shape(const GpuVkUploadShape* sh, Allocator* allocator, u32* try_later);
// The sampled image of a shape with its view in a fresh slot, tracked when it has memory of its
// own, and the record's shape fields; on failure nothing is left.
VkResult gpu_vk_shape_texture(const GpuVkUploadShape* sh, GpuVkTexture* t);
// Ends an open upload without copying: its staging goes back and the texture is ready with
// undefined contents, or destroyed with `destroy`.
void gpu_vk_upload_cancel(GpuTextureUpload* up, u32 destroy);

// KTX files (gpu_texture_ktx.cpp). What a file is checked for: a texture of its levels, a layer
// of an array (its first face), a cubemap (six square faces).
struct KtxFile;
enum GpuKtxUse {
    GPU_KTX_TEXTURE = 0,
    GPU_KTX_ARRAY_LAYER = 1,
    GPU_KTX_CUBE = 2,
};
// 1 and the Vulkan format when a parsed file can be made into `use`: a format of the table, a
// width, one layer and depth, faces 1 or 6 (6 and square for a cube), levels within the mip
// chain, and every level exactly its rows' bytes. Else logs why (under the creator's name) and 0.
// Needs no device.
u32 gpu_vk_ktx_check(const KtxFile* f, u32 use, VkFormat* format);
// 1 when the device samples the format (block-compressed ones need its BC feature); else logs
// the creator's unsupported-format message and 0.
u32 gpu_vk_ktx_device_takes(VkFormat format, u32 use, u32 gl_internal_format);
// Bytes of one face of a level of the format, with its row bytes and rows (block rows for
// block-compressed formats); 64-bit, never wrapping.
u64 gpu_vk_ktx_level_bytes(VkFormat format, u32 width, u32 height, u32* row_bytes, u32* rows);
// The upload shape of a checked file's levels over `layers` layers.
GpuVkUploadShape gpu_vk_ktx_shape(const KtxFile* f, VkFormat format, u32 layers, const char* label);
// The byte units a checked file's texels are swapped in as they are copied (the regions'
// swap_bytes): its glTypeSize when the file was written in the other byte order and holds
// uncompressed texels of 2- or 4-byte units, else 0.
u32 gpu_vk_ktx_swap_bytes(const void* data, const KtxFile* f, VkFormat format);
// Copies one row of `bytes` into staging, each unit of `swap_bytes` (2 or 4) reversed; 0 copies.
void gpu_vk_upload_row(u8* dst, const u8* src, u32 bytes, u32 swap_bytes);

// Render-target pieces shared with the XR targets (gpu_target.cpp): an image of the target's
// kind, a texture record over one of its images (sampled: its view is written into its slot), the
// release of every surface (keep_colors: the colour textures survive, unowned), the textures'
// link to their target's handle.
VkResult gpu_vk_target_image(VkFormat format, u32 width, u32 height, u32 mips, u32 layers, u32 samples,
                             VkImageUsageFlags usage, VkImage* image, VkDeviceMemory* memory, const char* label);
GpuTexture gpu_vk_target_texture(GpuVkRenderTarget* rt, VkImage image, VkDeviceMemory memory, VkFormat format,
                                 u32 aspect, u32 mips, u32 use, u32 attachment, u32 sampled);
void gpu_vk_target_drop_surfaces(GpuVkRenderTarget* rt, u32 keep_colors);
void gpu_vk_target_link(GpuRenderTarget h);
// XR targets (gpu_xr.cpp): the release of a target over runtime images, and the end of the frame
// that hands this frame's acquired images back to the runtime in attachment layouts.
void gpu_vk_xr_target_release(GpuVkRenderTarget* rt);
void gpu_vk_xr_frame_end(void);

// Variable-rate shading (gpu_shading_rate.cpp): whether the device takes shading-rate
// attachments (filling the features to enable and the device's tile size), the rate image of a
// pass chained to its rendering info (or the reason it shades at full rate logged), and its removal.
u32 gpu_vk_vrs_query(GpuDevice* d, VkPhysicalDeviceFragmentShadingRateFeaturesKHR* enable);
void gpu_vk_vrs_pass_apply(const GpuPassDesc* p, u32 swapchain, u32 width, u32 height);
void gpu_vk_vrs_pass_unbind(void);

// Textures made by the other files (render targets wrap their images).
GpuTexture gpu_vk_texture_add(GpuVkTexture* t);
// A 2D texture of one mip from tight rows of an engine format; null pixels: ready, undefined.
GpuTexture gpu_vk_texture_from_pixels(u32 width, u32 height, const void* pixels, u32 format, const char* name);
// The per-subresource uses, sized from the record's mips and layers (each at least 1) and all set
// to `use`; set_states overwrites them without recording a barrier, for code that knows the state
// the image was left in.
void gpu_vk_texture_init_states(GpuVkTexture* t, u32 use);
void gpu_vk_texture_set_states(GpuVkTexture* t, u32 use);
// GpuTextureKind of a record: 3D, else array, else six layers make a cube, else 2D.
u32 gpu_vk_texture_kind(const GpuVkTexture* t);
void gpu_vk_texture_free_record(GpuVkTexture* t);
