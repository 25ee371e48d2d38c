// gpu_resources.h: the GPU resources callers make and use: buffers, textures and their uploads,
// render targets, render passes, barriers stated as uses, and readbacks.
// Callers: the renderer, the UI system, fonts, video and mip generation, tools and tests; gpu.h
// includes this header, so callers include gpu.h.
// Threads: the thread that records the frame (the main thread); the region and block updates
// refuse any other thread.
// Never: hands out driver objects; dereferences a stale handle (each one is checked and refused);
// writes past a buffer, a texture region or a readback destination.
#pragma once

#include "lib/base.h"

struct Allocator;

typedef u64 GpuBuffer;
typedef u64 GpuTexture;
typedef u64 GpuRenderTarget;

// ---- Buffers ----

enum GpuBufferType {
    GPU_BUFFER_VERTEX = 0,
    GPU_BUFFER_INDEX = 1,
    GPU_BUFFER_STORAGE = 3,  // any other value behaves like this one
};

enum GpuBufferUsage {
    GPU_BUFFER_STATIC = 0,      // device memory, written once at creation
    GPU_BUFFER_CPU_WRITE = 1,   // each write lands in the frame slot's part of the dynamic arena
    GPU_BUFFER_PERSISTENT = 2,  // host memory mapped for the buffer's life, written in place
    GPU_BUFFER_GPU_WRITE = 3,   // device memory shaders write; updates go through staging
};

struct GpuBufferDesc {
    u32 type;   // GpuBufferType
    u32 usage;  // GpuBufferUsage
    u32 size;   // bytes
    u32 stride;
    const void* data;  // size bytes of initial contents, or null
    u32 allow_readback;
    const char* label;
    u32 reserve_size;  // bytes gpu_buffer_grow may reach; 0 for a fixed size
};

// What gpu_append_buffer answers when it writes nothing (invalid handle, the bytes do not fit).
#define GPU_APPEND_REFUSED 0xFFFFFFFFu

GpuBuffer gpu_make_buffer(const GpuBufferDesc* desc);
void gpu_destroy_buffer(GpuBuffer buffer);
// Replaces the contents from offset 0; a size above the buffer's is refused.
void gpu_update_buffer(GpuBuffer buffer, const void* data, u32 size);
// Writes after this frame's earlier appends and returns the byte offset the data went to;
// GPU_APPEND_REFUSED when it does not fit the buffer.
u32 gpu_append_buffer(GpuBuffer buffer, const void* data, u32 size);
u32 gpu_buffer_would_overflow(GpuBuffer buffer, u32 size);
void* gpu_buffer_mapped_ptr(GpuBuffer buffer);
u32 gpu_buffer_size(GpuBuffer buffer);
u32 gpu_buffer_grow(GpuBuffer buffer, u32 size);
// Copies on the upload list; refused (logged) when a range passes its buffer's end or the two
// ranges overlap in one buffer. Zero bytes copy nothing.
void gpu_copy_buffer(GpuBuffer dst, u32 dst_offset, GpuBuffer src, u32 src_offset, u32 size);
// Diagnostic switch for growable buffers made from now on: with force_copy_growth, device buffers
// grow by copying into a larger buffer even where tiles could be bound; with no_existing_heaps,
// persistent buffers do too instead of adding host regions behind a fixed mapping. Zeros give back
// what the device offers.
void gpu_debug_buffer_fallbacks(u32 force_copy_growth, u32 no_existing_heaps);

// One grid of `rows` x `columns` elements of `element_size` bytes: element (i, j) is read at
// source + src_offset + i x src_row_stride + j x src_column_stride and written at
// dst + i x dst_row_stride + j x dst_column_stride. Strides are in bytes.
struct GpuCopyRegion {
    void* dst;
    u64 dst_row_stride, dst_column_stride;
    u64 src_offset;
    u64 src_row_stride, src_column_stride;
    u32 rows, columns;
    u32 element_size;
};
// Repacks CPU arrays into the layout a GPU buffer or block wants before it is uploaded: every
// region in order, from the one `source`. Touches no device; any thread. The caller sizes both
// sides; a region without a destination or with an empty grid copies nothing.
void gpu_copy_regions(const GpuCopyRegion* regions, u32 count, const void* source);

// ---- Textures ----

enum GpuTextureFormat {
    GPU_TEXTURE_FORMAT_RGBA8 = 0,
    GPU_TEXTURE_FORMAT_RGBA8_SRGB = 1,
    GPU_TEXTURE_FORMAT_RGBA16F = 2,
    GPU_TEXTURE_FORMAT_RG16F = 3,
    GPU_TEXTURE_FORMAT_R16F = 4,
    GPU_TEXTURE_FORMAT_RGB10A2 = 5,
    GPU_TEXTURE_FORMAT_R32F = 6,
    GPU_TEXTURE_FORMAT_RGBA32F = 7,
    GPU_TEXTURE_FORMAT_RG32F = 8,
    GPU_TEXTURE_FORMAT_R8 = 9,
    GPU_TEXTURE_FORMAT_R16U = 10,
    GPU_TEXTURE_FORMAT_R16_UNORM = 11,
    GPU_TEXTURE_FORMAT_RGBA16_UNORM = 12,
    GPU_TEXTURE_FORMAT_R32U = 13,
    GPU_TEXTURE_FORMAT_R11G11B10F = 14,
    GPU_TEXTURE_FORMAT_RG8 = 15,
    GPU_TEXTURE_FORMAT_COUNT = 16,
};

enum GpuDepthFormat {
    GPU_DEPTH_FORMAT_D32_FLOAT = 0,
    GPU_DEPTH_FORMAT_D16_UNORM = 1,
    GPU_DEPTH_FORMAT_D24_UNORM_S8_UINT = 2,
    GPU_DEPTH_FORMAT_D32_FLOAT_S8X24_UINT = 3,
};

enum GpuTextureKind {
    GPU_TEXTURE_KIND_2D = 0,
    GPU_TEXTURE_KIND_ARRAY = 1,
    GPU_TEXTURE_KIND_3D = 2,
    GPU_TEXTURE_KIND_CUBE = 3,
};

enum GpuTextureDataType {
    GPU_TEXTURE_DATA_ENCODED = 0,
    GPU_TEXTURE_DATA_RGBA8 = 1,
    GPU_TEXTURE_DATA_RGBA_HALF = 2,
    GPU_TEXTURE_DATA_RGBA_FLOAT = 3,
    GPU_TEXTURE_DATA_R16 = 4,
    GPU_TEXTURE_DATA_RGBA8_LINEAR = 5,
};

struct GpuTextureDesc {
    const void* data;
    u32 size;
    u32 data_type;  // GpuTextureDataType; anything above 5 reads as encoded
    u32 width, height;
    u32 srgb;
    u32 flip_y;
};

struct GpuTextureMipsDesc {
    u32 kind;    // GpuTextureKind; cubes are refused
    u32 format;  // GpuTextureFormat
    u32 width, height;
    u32 depth_or_layers;  // 0 counts as 1
    u32 mips;             // 0 counts as 1
    const void* data;     // the packed chain: per mip, per layer (or slice), tight rows
    u64 size;
    const char* label;
};

struct GpuTextureInfo {
    u32 width, height, mips, layers;
};

struct GpuTextureMipExtent {
    u32 width, height, depth;
    u32 row_bytes;
    u64 bytes;
};

// Formats: bytes per pixel (0 outside the table) and the same answering 4 outside it.
u32 gpu_texture_format_bytes(u32 format);
u32 gpu_texture_format_pixel_bytes(u32 format);
// The DXGI_FORMAT number of a format, for callers that exchange formats with Direct3D tools and
// files; a value outside the table answers R8G8B8A8_UNORM's (28).
u32 gpu_texture_format_dxgi(u32 format);
u64 gpu_texture_mips_bytes(const GpuTextureMipsDesc* desc);
GpuTextureMipExtent gpu_texture_mip_extent(const GpuTextureMipsDesc* desc, u32 level);
u32 gpu_texture_layers(const GpuTextureMipsDesc* desc);
u32 is_ktx_data(const void* data, u32 size);
// Float to half with truncation: tiny values give a signed zero, large ones and NaN infinity.
u16 gpu_float_to_half(f32 value);

GpuTexture gpu_make_texture(const GpuTextureDesc* desc);
GpuTexture gpu_make_texture_rgba8(u32 width, u32 height, const void* pixels, u32 srgb);
GpuTexture gpu_make_texture_r16(u32 width, u32 height, const void* pixels);
GpuTexture gpu_make_texture_rgba_float(u32 width, u32 height, const f32* pixels, u32 full_precision);
GpuTexture gpu_make_texture_mips(const GpuTextureMipsDesc* desc);
void gpu_destroy_texture(GpuTexture texture);
void gpu_copy_texture(GpuTexture dst, GpuTexture src);
u32 gpu_get_texture_info(GpuTexture texture, GpuTextureInfo* out);
u32 gpu_get_texture_kind(GpuTexture texture);
u32 gpu_get_texture_srv_index(GpuTexture texture);
u32 gpu_get_descriptor_index(GpuTexture texture);
u32 gpu_get_texture_array_srv_index(GpuTexture texture);
u32 gpu_get_texture_3d_srv_index(GpuTexture texture);
u32 gpu_texture_ready(GpuTexture texture);
void gpu_texture_counts(u32* live, u32* limit);
// 1 when `count` more textures may live; else logs "<name>: % textures live of %; ..." and 0.
u32 gpu_check_texture_limit(const char* name, u32 count);

// ---- Texture arrays and cubemaps ----

// One layer of an array: encoded image bytes (PNG, JPEG, WebP) or a KTX file. A null layer is left
// out (its slice keeps undefined contents); only the first non-null layer's srgb counts.
struct GpuTextureLayer {
    const void* data;
    u32 size;
    u32 srgb;
};

enum GpuCubemapDataType {
    GPU_CUBEMAP_DATA_KTX = 0,    // a KTX cubemap file
    GPU_CUBEMAP_DATA_RGBA8 = 1,  // six faces of edge x edge RGBA8 pixels, +X -X +Y -Y +Z -Z
};

struct GpuCubemapDesc {
    const void* data;
    u32 size;       // bytes of data; for faces, 0 trusts edge
    u32 data_type;  // GpuCubemapDataType; others are refused
    u32 edge;       // faces only
    u32 srgb;
};

// A 2D array of `count` layers of one mip (all layers the first's size), or with KTX layers, of
// their levels (all layers the first's format, size and level count). 0 on failure, logged.
GpuTexture gpu_make_texture_array(const GpuTextureLayer* layers, u32 count);
GpuTexture gpu_make_texture_array_ktx(const GpuTextureLayer* layers, u32 count);
GpuTexture gpu_make_cubemap(const GpuCubemapDesc* desc);
GpuTexture gpu_make_cubemap_ktx(const void* data, u32 size);
GpuTexture gpu_make_cubemap_rgba8(const void* faces, u32 edge, u32 srgb);
// An empty block-compressed array (a KTX glInternalFormat of the BC family), ready at once and
// filled by gpu_update_texture_blocks. Main thread only.
GpuTexture gpu_make_compressed_texture_array(u32 gl_internal_format, u32 width, u32 height, u32 layers, u32 mips);

// ---- Storage textures ----
// Textures compute shaders write: own memory, no contents until written, a sampled view in a
// slot and one storage view per mip (what gpu_apply_compute_bindings binds). Destroyed with
// gpu_destroy_texture.

#define GPU_STORAGE_TEXTURE_MAX_MIPS 16u
#define GPU_STORAGE_TEXTURE_MAX_DEPTH 2048u

struct GpuStorageTextureDesc {
    u32 kind;           // GpuTextureKind
    u32 format;         // GpuTextureFormat
    u32 width, height;  // pixels; a cube uses width for both
    u32 depth;          // 3D only; 0 counts as 1
    u32 layers;         // arrays only; 0 counts as 1
    u32 mips;           // 0 counts as 1
    // The name memory reports and graphics debuggers show (copied; null or empty: "texture").
    // Last, with a default, so that positional descriptions may leave it out.
    const char* label = nullptr;
};

// 0 without a device or on failure (logged: the kind, the depth or mip limits, the texture limit,
// a format the device cannot write from shaders, the image or a view).
GpuTexture gpu_make_storage_texture(const GpuStorageTextureDesc* desc);

// ---- Texture uploads and updates ----

struct GpuTextureUploadRegion {
    u64 staging_offset;
    u64 staging_size;  // one depth slice in staging
    u64 source_offset;
    u64 source_size;  // one depth slice in the source
    u32 staging_row_pitch;
    u32 source_row_pitch;
    u32 row_bytes;
    u32 rows;
    u32 depth;
    u32 swap_bytes;  // 2 or 4: the source's units of that size are in the other byte order; else 0
};
static_assert(sizeof(GpuTextureUploadRegion) == 56, "GpuTextureUploadRegion layout");

struct GpuTextureUpload {
    GpuTexture texture;
    u8* staging;
    u32 region_count;
    GpuTextureUploadRegion* regions;  // index = mip + layer x mips
};

struct GpuTextureBlockUpdate {
    u32 layer, mip, x, y, width, height;
    const void* data;
    u32 size;
};

GpuTextureUpload* gpu_texture_upload_begin(const GpuTextureMipsDesc* desc, Allocator* allocator);
// A KTX 1 file's levels as the texture's mips (RGBA8, RG16F, RGBA16F and the BC formats the device
// samples); write the file's bytes themselves. The try form makes nothing and sets `try_later`
// when the upload ring has no room for it now.
GpuTextureUpload* gpu_texture_upload_begin_ktx(const void* data, u32 size, Allocator* allocator);
GpuTextureUpload* gpu_texture_upload_try_begin_ktx(const void* data, u32 size, Allocator* allocator, u32* try_later);
void gpu_texture_upload_write(GpuTextureUpload* upload, const void* source);
void gpu_texture_upload_end(GpuTextureUpload* upload);
void gpu_update_texture_region(GpuTexture texture, u32 x, u32 y, u32 width, u32 height, const void* rgba8);
// Writes whole 4x4 blocks of one level of one layer (`size` bytes, the blocks' own); a region that
// ends at the level's edge may end inside its last blocks, as every level below 4 texels does.
void gpu_update_texture_blocks(GpuTexture texture, const GpuTextureBlockUpdate* update);

// ---- Barriers: callers state the next use (GpuUse of gpu.h) ----

void gpu_texture_barrier(GpuTexture texture, u32 use);
void gpu_texture_barrier_subresource(GpuTexture texture, u32 first_mip, u32 mip_count, u32 use);
void gpu_buffer_barrier(GpuBuffer buffer, u32 use);
void gpu_barrier_batch_begin(void);
void gpu_barrier_batch_end(void);
// How many times the texture has been made writable through its barriers (storage write, copy or
// upload destination, attachment uses asked of the texture itself) since it was made: a count
// unchanged since a pass read a storage or uploaded texture means it still holds what that pass
// read. 0 for an invalid handle or without a device.
u32 gpu_texture_write_serial(GpuTexture texture);

// ---- Render targets ----

struct GpuRenderTargetDesc {
    const char* label;
    u32 width, height;
    u32 color_count;  // 1..8; 0 counts as 1
    u32 mip_levels;   // 0 counts as 1
    u32 color_formats[8];
    u32 sample_count;  // 0 counts as 1
    f32 clear_color[4];
    u32 use_clear_colors;
    f32 clear_colors[8][4];
    u32 depth_only;
    u32 depth_format;  // GpuDepthFormat
    u32 needs_depth;
    u32 no_zero_init;
    u32 view_count;
    u32 transient;
    u32 depth_output;
    u32 external_resolve;
};

struct GpuRenderTargetSamples {
    u32 sample_count;
    u32 view_count;
    u32 has_depth_texture;
};

struct GpuSize2 {
    f32 width, height;
};

GpuRenderTarget gpu_make_render_target(const GpuRenderTargetDesc* desc);
// A size of 0, or one the device cannot make at the target's formats and levels (past its limits,
// or below the smallest size its mip chain needs), leaves the target as it was; the latter is logged.
void gpu_resize_render_target(GpuRenderTarget target, u32 width, u32 height);
i32 gpu_set_render_target_sample_count(GpuRenderTarget target, u32 sample_count);
void gpu_destroy_render_target(GpuRenderTarget target);
u32 gpu_supported_sample_count(u32 sample_count);
GpuTexture gpu_get_render_target_color(GpuRenderTarget target, u32 index);
GpuTexture gpu_get_render_target_depth(GpuRenderTarget target);
GpuSize2 gpu_get_render_target_size(GpuRenderTarget target, u32 index);
u32 gpu_get_render_target_format(GpuRenderTarget target, u32 index);
u32 gpu_get_render_target_mip_levels(GpuRenderTarget target);
GpuRenderTargetSamples gpu_get_render_target_samples(GpuRenderTarget target);
u32 gpu_get_render_target_srv_index(GpuRenderTarget target);
u32 gpu_render_target_count(void);
// 1 when detached: the colour textures live on as the caller's, written to `out` in order.
i32 gpu_render_target_detach(GpuRenderTarget target, GpuTexture* out);
// An empty texture of the size in the target's colour-0 format (0: the back buffer's), for copies.
GpuTexture gpu_make_target_copy_texture(GpuRenderTarget target, i32 width, i32 height);
// Copies a rectangle of the target's colour 0 (0: the current back buffer) to the same place;
// 0 when nothing is copied, as for a texture whose texels are not the source's size.
i32 gpu_copy_target_region(GpuTexture dst, GpuRenderTarget src, u32 x, u32 y, u32 width, u32 height);

// Views handed out and pages made by the attachment-view pools.
struct GpuDescriptorUsage {
    u32 rtv_used, rtv_pages, dsv_used, dsv_pages, uav_used, uav_pages;
};
GpuDescriptorUsage gpu_descriptor_usage(void);

// ---- Render passes ----

struct GpuPassDesc {
    f32 clear_color[4];
    f32 clear_depth;
    u32 load_color;
    u32 load_depth;
    u32 use_clear_colors;
    f32 clear_colors[8][4];
    GpuRenderTarget render_target;  // 0: the swap chain's current back buffer
    GpuRenderTarget depth_target;
    u32 mip_level;
    u32 viewport_x, viewport_y, viewport_width, viewport_height;
    u32 depth_read_only;
    u32 discard_depth;
    u32 discard_msaa;
    u32 skip_resolve;
    u32 tile_pass;
    u32 tile_format;
    u32 tile_coverage;
    u32 reserved;
    GpuRenderTarget resolve_target;
    GpuTexture shading_rate_image;
};

void gpu_begin_pass(const GpuPassDesc* desc);
void gpu_end_pass(void);
// Moves an open tile pass from its first stage (the tile surfaces) to its second (the colour,
// reading the tile surfaces); the description is not read.
void gpu_next_stage(const GpuPassDesc* desc);

// ---- Variable-rate shading ----

struct GpuShadingRateImageDesc {
    u32 width, height;  // one byte per shading tile of the pass, row after row
    const void* data;
    const char* label;  // null: "shading_rate_image"
};
struct GpuShadingRateCaps {
    u32 supported, tile_size, additional_rates;
};
// Rate images are VK_KHR_fragment_shading_rate attachments (one byte per tile, the rate's log2
// width in bits 2-3 and log2 height in bits 0-1). On a device without attachment rates the caps
// are zero, rate images are refused, and a pass naming one shades at full rate after saying so.
GpuShadingRateCaps gpu_shading_rate_caps(void);
GpuTexture gpu_make_shading_rate_image(const GpuShadingRateImageDesc* desc);

// ---- XR render targets and the runtime's binding ----

// One image of an XR runtime's swapchain as the XR layer hands it over.
struct GpuXrImage {
    u64 unused;
    void* texture;  // the runtime's VkImage
    u32 width, height;
    u32 layers;  // array layers; 0 counts as 1
};

// What the XR layer gives the runtime when it makes a session (XrGraphicsBindingVulkanKHR). All
// zero without a device or when the device was not made through an XR binding.
struct GpuXrGraphicsBinding {
    u32 kind;                       // 3 = Vulkan
    u64 instance, physical_device;  // VkInstance, VkPhysicalDevice
    u64 queue_family, queue_index;  // of the graphics queue
    void* device;                   // VkDevice
    void* queue;                    // VkQueue
    u8 device_uuid[16];             // the physical device's UUID
};

// A render target over the runtime's swapchain images (1..8 colour, 0..8 depth, all of one shape);
// 0 when refused. Without depth images the target makes its own depth buffer.
GpuRenderTarget gpu_xr_make_render_target(const GpuXrImage* colors, u32 color_count, GpuTextureFormat format,
                                          const GpuXrImage* depths, u32 depth_count, GpuDepthFormat depth_format);
// Selects the images the target renders into this frame; at the frame's end they go back to the
// runtime as colour (and depth) attachments. Main thread, inside a frame.
void gpu_xr_image_acquired(GpuRenderTarget target, u32 color_index, u32 depth_index);
// True from the first acquisition of a frame until gpu_end_frame hands the images back.
bool gpu_xr_images_pending(void);
GpuXrGraphicsBinding gpu_xr_graphics_binding(void);
// The UUID of a physical device of the device's instance (the one a runtime names); 0 without a
// device or when the device was not made through an XR binding.
u32 gpu_xr_device_uuid(void* physical_device, u8 out[16]);
// The VkFormat numbers the runtime's swapchains are made with.
i64 gpu_xr_native_format(GpuTextureFormat format);
i64 gpu_xr_native_depth_format(GpuDepthFormat format);
// Fragment density maps are not offered by this backend: false, 0, and refusals with a message.
bool gpu_xr_density_maps_supported(void);
bool gpu_xr_density_offsets_supported(void);
u32 gpu_xr_set_density_maps(GpuRenderTarget target, const GpuTexture* maps, u32 count);
void gpu_xr_set_density_offsets(GpuRenderTarget target, const void* offsets, u32 count);
GpuTexture gpu_render_target_density_map(GpuRenderTarget target);
// Resolves a multisampled target's depth that a pass with skip_resolve left pending; outside a
// pass, inside a frame.
void gpu_resolve_render_target_depth(GpuRenderTarget target);
u32 gpu_in_pass(void);

// ---- Readbacks ----

struct GpuReadRegion {
    u32 x, y, width, height, layer;  // width and height 0: the whole mip (or target)
};

void gpu_queue_buffer_read(GpuBuffer buffer);
u32 gpu_get_buffer_read(GpuBuffer buffer, u32 offset, void* dst, u32 size);
u32 gpu_read_buffer(GpuBuffer buffer, u32 offset, void* dst, u32 size);
void gpu_queue_texture_read(GpuTexture texture, u32 mip, const GpuReadRegion* region);
u32 gpu_get_texture_read(GpuTexture texture, u32 mip, void* dst, u32 dst_size);
void gpu_queue_render_target_read(GpuRenderTarget target, const GpuReadRegion* region);
u32 gpu_get_render_target_read(GpuRenderTarget target, void* dst, u32* width_out, u32* height_out);
u32 gpu_read_texture(GpuTexture texture, u32 mip, u32 slice, void* dst, u32 dst_size);
u32 gpu_read_texture_mip(GpuTexture texture, u32 mip, void* dst, u32 dst_size);
void gpu_queue_swapchain_read(void);
// Asks this frame's end to copy the whole back buffer into subresource 0 of the texture (made with
// the back buffer's size, gpu_make_target_copy_texture(0, ...)); read it with a queued texture read.
void gpu_queue_swapchain_copy(GpuTexture texture);
u32 gpu_read_swapchain(void* dst, u64 dst_size, u32* width_out, u32* height_out);
