// Textures: the 2D creation family, mip chains, destruction, whole copies, getters, the live
// limit, and the leak report of every resource kind at shutdown.
#include <string.h>

#include "engine/gpu/internal/gpu_res.h"
#include "lib/image/image.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Converts by moving the exponent from bias 127 to bias 15, a difference of 112, and cutting the
// mantissa from 23 bits to 10 without rounding. 1.5 has e = 127 and its top mantissa bit set,
// giving 15 << 10 | 0x200 = 0x3E00.
u16 gpu_float_to_half(f32 value) {
    u32 bits;
    // The bits are copied instead of read through a cast pointer, which would break the aliasing
    // rules.
    memcpy(&bits, &value, 4);
    u16 sign = (u16)((bits >> 16) & 0x8000u);
    u32 e = (bits >> 23) & 0xFFu;
    // Anything below 2^-14, the smallest normal half, becomes a zero that keeps its sign; half
    // subnormals are not produced.
    if (e <= 112) return sign;
    // 143 - 112 = 31 is the exponent a half reserves for infinity, so 65536 and up end here. A NaN
    // has e = 255 and also comes out as infinity.
    if (e >= 143) return (u16)(sign | 0x7C00u);
    return (u16)(sign | ((e - 112) << 10) | ((bits >> 13) & 0x3FFu));
}

// Only the first four bytes of the identifier are compared, so a match selects the KTX path but
// does not promise that the file parses. Null and short data are ruled out before any byte is
// read.
u32 is_ktx_data(const void* data, u32 size) {
    const u8* p = (const u8*)data;
    return data && size >= 12 && p[0] == 0xAB && p[1] == 'K' && p[2] == 'T' && p[3] == 'X';
}

// A 2D description is one layer whatever depth_or_layers says; for a 3D one the value returned is
// its depth. Zero counts as one.
u32 gpu_texture_layers(const GpuTextureMipsDesc* desc) {
    if (desc->kind == GPU_TEXTURE_KIND_2D) return 1;
    return desc->depth_or_layers ? desc->depth_or_layers : 1;
}

// Each dimension halves per level, rounds down and stops at 1: 300x5 at level 3 is 37x1. The level
// must stay below 32, the width of the shifted values.
GpuTextureMipExtent gpu_texture_mip_extent(const GpuTextureMipsDesc* desc, u32 level) {
    GpuTextureMipExtent e = {};
    e.width = desc->width >> level ? desc->width >> level : 1;
    e.height = desc->height >> level ? desc->height >> level : 1;
    u32 n = desc->depth_or_layers ? desc->depth_or_layers : 1;
    // Only a 3D texture loses depth with the level. With depth_or_layers 10, level 2 has depth 2
    // in a 3D texture and still 10 in an array.
    e.depth = desc->kind == GPU_TEXTURE_KIND_3D   ? (n >> level ? n >> level : 1)
              : desc->kind == GPU_TEXTURE_KIND_2D ? 1
                                                  : n;
    e.row_bytes = e.width * gpu_texture_format_bytes(desc->format);
    // The product is widened first: 16384x16384 at 16 bytes a texel is exactly 2^32 bytes, one
    // more than a u32 holds.
    e.bytes = (u64)e.row_bytes * e.height * e.depth;
    return e;
}

// Sums the tight size of each level with all its layers or slices. A 2x2 cube of 4-byte texels
// with depth_or_layers 6 and two mips takes 96 + 24 = 120 bytes. gpu_make_texture_mips accepts
// data of exactly this size only.
u64 gpu_texture_mips_bytes(const GpuTextureMipsDesc* desc) {
    u32 mips = desc->mips ? desc->mips : 1;
    u64 total = 0;
    for (u32 m = 0; m < mips; m++) total += gpu_texture_mip_extent(desc, m).bytes;
    return total;
}

// ---- Records ----

void gpu_vk_texture_init_states(GpuVkTexture* t, u32 use) {
    GpuResources* s = gpu_res();
    u32 n = (t->mips ? t->mips : 1) * (t->layers ? t->layers : 1);
    // One use is kept per mip and layer, so 3 mips of 6 layers need 18 entries. An array that
    // already exists is refilled, not resized; mips and layers must not have grown since it was
    // allocated.
    if (!t->uses) t->uses = (u32*)s->allocator.alloc(s->allocator.user, sizeof(u32) * n, 16, 0);
    for (u32 i = 0; i < n; i++) t->uses[i] = use;
    t->whole_use = use;
}

// Unlike gpu_vk_texture_init_states this neither allocates nor counts zero mips or layers as one,
// so the record needs its uses and its final counts beforehand. whole_use is set along with the
// entries to keep the two in agreement.
void gpu_vk_texture_set_states(GpuVkTexture* t, u32 use) {
    for (u32 i = 0; i < t->mips * t->layers; i++) t->uses[i] = use;
    t->whole_use = use;
}

// The order decides: an array that happens to have six layers must be caught by its flag before
// the layer count is taken to mean a cube.
u32 gpu_vk_texture_kind(const GpuVkTexture* t) {
    if (t->is_3d) return GPU_TEXTURE_KIND_3D;
    if (t->is_array) return GPU_TEXTURE_KIND_ARRAY;
    if (t->layers == 6) return GPU_TEXTURE_KIND_CUBE;
    return GPU_TEXTURE_KIND_2D;
}

// The counts are defaulted first because gpu_vk_texture_init_states sizes the uses from them, and
// gpu_vk_texture_set_states later multiplies them as they stand.
GpuTexture gpu_vk_texture_add(GpuVkTexture* t) {
    if (!t->mips) t->mips = 1;
    if (!t->layers) t->layers = 1;
    if (!t->uses) gpu_vk_texture_init_states(t, GPU_USE_NONE);
    return gpu_vk_add(&gpu_res()->textures, t, sizeof *t);
}

// Hands everything the record holds to the retire list (the image too unless a pending upload
// or a render target owns it) and frees the subresource uses.
void gpu_vk_texture_free_record(GpuVkTexture* t) {
    // A record with `wraps` set does not own its image, memory or placement, so those three are
    // left to their owner. The view, slot, storage views and uses below belong to the record
    // either way.
    if (!t->wraps) {
        gpu_vk_retire(GPU_RETIRE_IMAGE, (u64)t->image, 0);
        gpu_vk_retire(GPU_RETIRE_MEMORY, (u64)t->memory, 0);
        gpu_vk_retire_placement(t->placement);
    }
    gpu_vk_retire(GPU_RETIRE_IMAGE_VIEW, (u64)t->view, 0);
    gpu_vk_retire(GPU_RETIRE_SLOT, 0, t->slot);
    if (t->storage_views) {
        // The views are retired one by one before the array that lists them is freed.
        for (u32 m = 0; m < t->storage_mips; m++) gpu_vk_retire(GPU_RETIRE_IMAGE_VIEW, (u64)t->storage_views[m], 0);
        gpu_vk_free((void**)&t->storage_views);
    }
    for (GpuVkReadback& r : t->readbacks) gpu_vk_host_buffer_release(&r.buffer);
    gpu_vk_free((void**)&t->uses);
}

// Tells whether `count` more textures fit and logs when they don't. With a limit of 1024 and 1023
// live, one more passes and two fail. The sum is taken in 64 bits so a huge count cannot wrap
// below the limit.
u32 gpu_check_texture_limit(const char* name, u32 count) {
    GpuResources* s = gpu_res();
    // Without a device both numbers are 0, so a request for one texture fails here. Callers such
    // as gpu_make_texture_mips rely on that as their device check.
    u32 live = gpu_has_device() ? s->textures.count : 0;
    u32 limit = gpu_has_device() ? s->max_textures : 0;
    if ((u64)live + count <= limit) return 1;
    QV_LOG_ERROR("gpu", "%: % textures live of %; raise QvAppConfig.max_textures", name, live, limit);
    return 0;
}

// Either pointer may be null when the caller wants one number; without a device the numbers are
// zero.
void gpu_texture_counts(u32* live, u32* limit) {
    u32 has = gpu_has_device();
    if (live) *live = has ? gpu_res()->textures.count : 0;
    if (limit) *limit = has ? gpu_res()->max_textures : 0;
}

// ---- Creation ----

// A 2D texture of one mip from tight rows of `format`; null pixels leave it ready and undefined.
GpuTexture gpu_vk_texture_from_pixels(u32 width, u32 height, const void* pixels, u32 format, const char* name) {
    // mips and depth_or_layers stay zero, which the size and layer helpers above count as one.
    GpuTextureMipsDesc md = {};
    md.kind = GPU_TEXTURE_KIND_2D;
    md.format = format;
    md.width = width;
    md.height = height;
    md.label = name;
    // The upload takes its allocations from this arena, so `up` must not be read once the scope
    // has ended; only the handle is carried out.
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    Allocator a;
    arena_allocator(&a, arena);
    GpuTextureUpload* up = gpu_texture_upload_begin(&md, &a);
    GpuTexture h = 0;
    if (up) {
        h = up->texture;
        if (pixels) {
            gpu_texture_upload_write(up, pixels);
            gpu_texture_upload_end(up);
        } else {
            // An upload that was begun has to be closed even when nothing is written. The 0 goes
            // with a texture that is still returned; gpu_make_texture_array passes 1 where it
            // gives the texture up.
            gpu_vk_upload_cancel(up, 0);
        }
    } else {
        QV_LOG_ERROR("gpu", "%: texture creation failed", name);
    }
    temp_scope_end(scope);
    return h;
}

// Null pixels are allowed here and give a texture with undefined contents, while the R16 and float
// variants return 0 for them.
GpuTexture gpu_make_texture_rgba8(u32 width, u32 height, const void* pixels, u32 srgb) {
    if (!gpu_has_device()) return 0;
    return gpu_vk_texture_from_pixels(width, height, pixels,
                                      srgb ? GPU_TEXTURE_FORMAT_RGBA8_SRGB : GPU_TEXTURE_FORMAT_RGBA8,
                                      "gpu_make_texture_from_pixels");
}

GpuTexture gpu_make_texture_r16(u32 width, u32 height, const void* pixels) {
    if (!gpu_has_device() || !pixels) return 0;
    return gpu_vk_texture_from_pixels(width, height, pixels, GPU_TEXTURE_FORMAT_R16_UNORM, "gpu_make_texture_r16");
}

// The input is four 32-bit floats a texel in both cases. Full precision uploads them as they are;
// otherwise they are converted to halves first, which needs a second buffer.
GpuTexture gpu_make_texture_rgba_float(u32 width, u32 height, const f32* pixels, u32 full_precision) {
    if (!gpu_has_device() || !pixels) return 0;
    if (full_precision)
        return gpu_vk_texture_from_pixels(width, height, pixels, GPU_TEXTURE_FORMAT_RGBA32F,
                                          "gpu_make_texture_rgba_float");
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    // Counts components, not texels: 256x256 gives 262144 halves, or 512 KiB of temporary memory.
    u64 n = (u64)width * height * 4;
    u16* half = arena_push_array(arena, u16, n);
    for (u64 i = 0; i < n; i++) half[i] = gpu_float_to_half(pixels[i]);
    GpuTexture h =
        gpu_vk_texture_from_pixels(width, height, half, GPU_TEXTURE_FORMAT_RGBA16F, "gpu_make_texture_rgba_float");
    // The scope closes only after the upload call, which reads `half`.
    temp_scope_end(scope);
    return h;
}

// A whole upload in a temporary scope: begun from the description, or from a KTX file when there
// is none, written from `data` and ended.
static GpuTexture gpu_vk_upload_whole(const GpuTextureMipsDesc* desc, const void* data, u64 size) {
    Arena* arena = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(arena);
    Allocator a;
    arena_allocator(&a, arena);
    // Without a description the size is passed as a u32, which is what the KTX variant takes.
    GpuTextureUpload* up =
        desc ? gpu_texture_upload_begin(desc, &a) : gpu_texture_upload_begin_ktx(data, (u32)size, &a);
    GpuTexture h = 0;
    if (up) {
        gpu_texture_upload_write(up, data);
        gpu_texture_upload_end(up);
        h = up->texture;
    }
    temp_scope_end(scope);
    return h;
}

// The listed data types are raw texels and return from the switch. Any other type is taken as an
// encoded file, either KTX or an image to decode, and its dimensions come from the file instead of
// the description.
GpuTexture gpu_make_texture(const GpuTextureDesc* desc) {
    if (!desc || !gpu_check_texture_limit("gpu_make_texture", 1)) return 0;
    switch (desc->data_type) {
        case GPU_TEXTURE_DATA_RGBA8:
            return gpu_make_texture_rgba8(desc->width, desc->height, desc->data, desc->srgb);
        // Both types read `data` as 32-bit floats. The half type only selects 16-bit storage, so
        // passing data that is already in halves would be read wrongly and past its end.
        case GPU_TEXTURE_DATA_RGBA_HALF:
        case GPU_TEXTURE_DATA_RGBA_FLOAT:
            return gpu_make_texture_rgba_float(desc->width, desc->height, (const f32*)desc->data,
                                               desc->data_type == GPU_TEXTURE_DATA_RGBA_FLOAT);
        case GPU_TEXTURE_DATA_R16:
            return gpu_make_texture_r16(desc->width, desc->height, desc->data);
        // The linear type ignores desc->srgb.
        case GPU_TEXTURE_DATA_RGBA8_LINEAR:
            return gpu_make_texture_rgba8(desc->width, desc->height, desc->data, 0);
        default:
            break;
    }
    if (!desc->data) {
        QV_LOG_ERROR("gpu", "Failed to decode texture: %", "no data");
        return 0;
    }
    // A KTX file is uploaded as it stands: its levels are the texture's mips.
    if (is_ktx_data(desc->data, desc->size)) return gpu_vk_upload_whole(nullptr, desc->data, desc->size);
    ImageDecodeOptions opt = {};
    // flip_y takes effect only on this path; raw texels and KTX files have returned by now and
    // keep their row order.
    opt.flip_vertically = desc->flip_y;
    ImageInfo info = {};
    u8* pixels = image_decode_rgba8(desc->data, desc->size, &opt, &info);
    if (!pixels) {
        QV_LOG_ERROR("gpu", "Failed to decode texture: %", info.error ? info.error : "unknown");
        return 0;
    }
    GpuTexture h = gpu_make_texture_rgba8(info.width, info.height, pixels, desc->srgb);
    // The decoded pixels belong to this function and are freed whether or not the texture was
    // made.
    image_free(pixels, &info);
    return h;
}

GpuTexture gpu_make_texture_mips(const GpuTextureMipsDesc* desc) {
    if (!desc || !gpu_check_texture_limit("gpu_make_texture_mips", 1)) return 0;
    // The size must match exactly, since the upload reads the whole chain from `data` by the
    // computed layout and a shorter block would be overrun.
    u64 want = gpu_texture_mips_bytes(desc);
    if (!desc->data || desc->size != want) {
        QV_LOG_ERROR("gpu", "gpu_make_texture_mips: '%' has % bytes, expected %",
                     desc->label ? desc->label : "(unnamed)", desc->size, want);
        return 0;
    }
    return gpu_vk_upload_whole(desc, desc->data, desc->size);
}

// ---- Destruction, copies, getters ----

void gpu_destroy_texture(GpuTexture texture) {
    if (!gpu_has_device()) return;
    GpuResources* s = gpu_res();
    GpuVkTexture* t = gpu_vk_texture(texture);
    if (!t) {
        QV_LOG_WARN("gpu", "gpu_destroy_texture: invalid texture handle");
        return;
    }
    // An open upload still refers to this texture, so it has to be ended or cancelled before the
    // texture is destroyed.
    QV_ASSERTF(!t->upload_open, "gpu_destroy_texture: the texture's upload was begun and never ended", 0);
    if (t->pending && !t->wraps) {
        // The copy still writes the image: its pending entry frees it once the copy has landed.
        for (u32 i = 0; i < s->pending_count; i++)
            if (s->pending[i].texture == texture) {
                s->pending[i].image = t->image;
                s->pending[i].memory = t->memory;
                s->pending[i].placement = t->placement;
                // Ownership has moved to the pending entry. The flag makes
                // gpu_vk_texture_free_record skip the image, memory and placement, which would
                // otherwise be released twice.
                t->wraps = 1;
                break;
            }
    }
    // The record's contents are handed over before its entry is removed, while `t` still points at
    // them.
    gpu_vk_texture_free_record(t);
    gpu_vk_remove(&s->textures, texture, sizeof *t);
}

void gpu_copy_texture(GpuTexture dst, GpuTexture src) {
    if (!gpu_has_device()) return;
    GpuVkTexture* d = gpu_vk_texture(dst);
    GpuVkTexture* s = gpu_vk_texture(src);
    // The copy is recorded into the frame's command buffer, so a call outside a frame is refused
    // like a bad handle.
    if (!d || !s || !gpu_in_frame()) {
        QV_LOG_ERROR("gpu", "gpu_copy_texture: invalid texture handle");
        return;
    }
    // Vulkan does not allow an image copy inside a render pass, so an active pass is interrupted
    // here and resumed at the end.
    u32 suspended = gpu_vk_pass_suspend();
    gpu_vk_texture_transition(s, GPU_USE_COPY_SOURCE);
    gpu_vk_texture_transition(d, GPU_USE_COPY_DEST);
    GpuVkRenderTarget* rt = gpu_vk_render_target(d->owner);
    // The attachment is about to receive contents, so its discard bit is cleared: attachment 2
    // clears the bit of value 4. Indices of 8 and up leave the mask alone.
    if (rt && d->attachment < 8) rt->discard_mask &= ~(1u << d->attachment);
    // Only the mips and layers both textures have are copied; what the destination has beyond them
    // keeps its contents.
    u32 mips = d->mips < s->mips ? d->mips : s->mips;
    u32 layers = d->layers < s->layers ? d->layers : s->layers;
    for (u32 m = 0; m < mips; m++) {
        VkImageCopy c = {};
        c.srcSubresource = {s->aspect, m, 0, layers};
        c.dstSubresource = {d->aspect, m, 0, layers};
        // The extent comes from the destination, so the source must be at least as large at each
        // copied level. Dimensions stop at 1: 1024x512 at level 10 is 1x1.
        c.extent = {d->width >> m ? d->width >> m : 1, d->height >> m ? d->height >> m : 1,
                    d->depth >> m ? d->depth >> m : 1};
        vkCmdCopyImage(gpu_vk_frame_cmd(), s->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, d->image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    }
    // Both textures are left in their copy uses; the next use needs its own transition.
    if (suspended) gpu_vk_pass_resume();
}

// Returns 0 and leaves `out` untouched when there is no device, record or image. A 3D texture
// reports one layer.
u32 gpu_get_texture_info(GpuTexture texture, GpuTextureInfo* out) {
    if (!gpu_has_device() || !out) return 0;
    GpuVkTexture* t = gpu_vk_texture(texture);
    if (!t || !t->image) return 0;
    out->width = t->width;
    out->height = t->height;
    out->mips = t->mips;
    out->layers = t->is_3d ? 1 : t->layers;
    return 1;
}

u32 gpu_get_texture_kind(GpuTexture texture) {
    if (!gpu_has_device()) return 0;
    GpuVkTexture* t = gpu_vk_texture(texture);
    return t ? gpu_vk_texture_kind(t) : 0;
}

u32 gpu_get_texture_srv_index(GpuTexture texture) {
    if (!gpu_has_device()) return 0;
    GpuVkTexture* t = gpu_vk_texture(texture);
    return t ? t->slot : 0;
}

u32 gpu_get_descriptor_index(GpuTexture texture) {
    return gpu_get_texture_srv_index(texture);
}

// Gives the same slot as gpu_get_texture_srv_index but refuses other kinds, cubes included. A
// wrong kind is logged; a handle that finds no record returns 0 silently.
u32 gpu_get_texture_array_srv_index(GpuTexture texture) {
    if (!gpu_has_device()) return 0;
    GpuVkTexture* t = gpu_vk_texture(texture);
    if (!t) return 0;
    if (!t->is_array || t->is_3d) {
        QV_LOG_ERROR("gpu", "gpu_get_texture_array_srv_index: not a 2D-array texture");
        return 0;
    }
    return t->slot;
}

u32 gpu_get_texture_3d_srv_index(GpuTexture texture) {
    if (!gpu_has_device()) return 0;
    GpuVkTexture* t = gpu_vk_texture(texture);
    if (!t) return 0;
    if (!t->is_3d) {
        QV_LOG_ERROR("gpu", "gpu_get_texture_3d_srv_index: not a 3D texture");
        return 0;
    }
    return t->slot;
}

// Ready means that no upload is pending. A handle without a record is not ready, so waiting on one
// would never finish.
u32 gpu_texture_ready(GpuTexture texture) {
    if (!gpu_has_device()) return 0;
    GpuVkTexture* t = gpu_vk_texture(texture);
    return t && t->pending == 0;
}

// ---- Shutdown ----

u32 gpu_res_live_objects(void) {
    GpuResources* s = gpu_res();
    return s->buffers.count + s->textures.count + s->targets.count;
}

// The leak report lists and destroys what is still alive, kind by kind.
static u32 gpu_res_live(HandleArray* a, u64* handles, u32 capacity) {
    // At most `capacity` handles are written, yet the full count is returned, so a caller can tell
    // that its buffer was too small.
    for (u32 i = 0; i < a->count && i < capacity; i++) {
        u32 slot = a->dense_to_slot[i];
        // A handle has the generation in its upper half and the slot in its lower: generation 3 in
        // slot 7 gives 0x0000000300000007. The cast comes before the shift, which would otherwise
        // be done in 32 bits.
        handles[i] = (u64)a->slots[slot].generation << 32 | slot;
    }
    return a->count;
}
static u32 gpu_res_live_buffers(u64* h, u32 n) {
    return gpu_res_live(&gpu_res()->buffers, h, n);
}
static u32 gpu_res_live_textures(u64* h, u32 n) {
    return gpu_res_live(&gpu_res()->textures, h, n);
}
static u32 gpu_res_live_targets(u64* h, u32 n) {
    return gpu_res_live(&gpu_res()->targets, h, n);
}
// An empty label is reported as null, the same as no record.
static const char* gpu_res_buffer_label(u64 h) {
    GpuVkBuffer* b = gpu_vk_buffer(h);
    return b && b->label[0] ? b->label : nullptr;
}
static const char* gpu_res_target_label(u64 h) {
    GpuVkRenderTarget* rt = gpu_vk_render_target(h);
    return rt ? rt->label : nullptr;
}

void gpu_res_leak_kinds(u32 set) {
    // The table is static because its addresses are handed out and must outlive this call. Passing
    // 0 for `set` withdraws all three kinds.
    static const GpuLeakKind kinds[3] = {
        {"render target", gpu_res_live_targets, gpu_res_target_label, gpu_destroy_render_target},
        {"texture", gpu_res_live_textures, nullptr, gpu_destroy_texture},
        {"buffer", gpu_res_live_buffers, gpu_res_buffer_label, gpu_destroy_buffer},
    };
    gpu_vk_leak_kind_set(GPU_LEAK_RENDER_TARGET, set ? &kinds[0] : nullptr);
    gpu_vk_leak_kind_set(GPU_LEAK_TEXTURE, set ? &kinds[1] : nullptr);
    gpu_vk_leak_kind_set(GPU_LEAK_BUFFER, set ? &kinds[2] : nullptr);
}

extern void gpu_vk_render_target_release(GpuVkRenderTarget* rt);

void gpu_vk_release_all_objects(void) {
    GpuResources* s = gpu_res();
    GpuVkRenderTarget* r = (GpuVkRenderTarget*)s->targets.items;
    for (u32 i = 0; i < s->targets.count; i++) gpu_vk_render_target_release(&r[i]);
    GpuVkTexture* t = (GpuVkTexture*)s->textures.items;
    for (u32 i = 0; i < s->textures.count; i++) {
        // gpu_vk_texture_free_record does not touch the staging memory, so it is released
        // separately.
        gpu_vk_staging_release(&t[i].staging);
        gpu_vk_texture_free_record(&t[i]);
    }
    GpuVkBuffer* b = (GpuVkBuffer*)s->buffers.items;
    for (u32 i = 0; i < s->buffers.count; i++) {
        gpu_vk_retire(GPU_RETIRE_BUFFER, (u64)b[i].buffer, 0);
        gpu_vk_retire(GPU_RETIRE_MEMORY, (u64)b[i].memory, 0);
        gpu_vk_host_buffer_release(&b[i].readback.buffer);
    }
    // The tables were walked directly without removing entries, so the counts are cleared only
    // after the last walk; gpu_res_live_objects then returns 0.
    s->buffers.count = s->textures.count = s->targets.count = 0;
}
