// cook_texture: the texture cook. A texture's typed text (one TextureBlobAsset naming its source
// image and settings) becomes the cooked texture: the image is found and decoded, a separate
// occlusion image is packed into occlusion-roughness-metallic textures, the block format is decided
// from the image's alpha and size and written back into the text, the whole mip chain is encoded to
// BC on the GPU, and one KTX file is written per wanted form (BC, ETC2/EAC, ASTC 4x4). Height maps
// and other raw data (TEX_FORMAT_RAW_R16) are copied beside the cooked output instead.
// Callers: cook tools. Preparing may run on several lanes at once (only the optional budget counter
// is shared, changed atomically); the GPU encode serialises on the mip module's batch lock and must
// run where GPU frames may be submitted, outside a frame.
// Threads: no state of its own; everything comes from the caller's allocator.
// Never: decodes an image above QV_IMPORT_IMAGE_SIDE_MAX on a side (probed first); lets a name taken
// from the record (image, occlusion, metallic-roughness) become a path unless cook_source_name_ok
// accepts it, so nothing is read outside the source roots or written outside the output folder;
// rewrites an unchanged text (its time stays) or writes a text in place (a temporary name, then a
// rename). Failures are one ERROR line (tag "assets") and a null record.
#pragma once

#include "engine/assets/cook/asset_cook_utils.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/tex_mipgen/tex_mipgen.h"
#include "lib/base.h"
#include "lib/image/image.h"
#include "lib/memory.h"
#include "lib/type_desc.h"

// The hand-over from preparing to writing (fields in this order).
struct CookTexturePrep {
    TextureBlobAsset* blob;  // the record parsed from the text, from the caller's allocator
    u32 blob_size;
    u8* pixels;            // the decoded RGBA8 source (image_free)
    ImageInfo image_info;  // the decoder's record of those pixels
    u32 width, height;
    u32 usage;              // 1 for BC5, 3 for linear BC1, 0 otherwise
    u32 bc_mode;            // TexBcMode
    const char* bc_suffix;  // "_bc1.ktx", "_bc3.ktx", "_bc5.ktx" or "_bc7.ktx"
    u32 gl_format;          // of the BC KTX file
    u32 alpha;              // 1 when the encodings keep alpha (BC3 and BC7)
    u32 srgb;
    u32 max_size;
    u32 outputs;  // COOK_TEXTURE_OUTPUT_* bits; never 0
    const char* out_base;
    const char* source_path;
    u32 ready;     // 1: pixels decoded, an encode is due
    u32 gpu_ok;    // result of the GPU encode
    u32 deferred;  // 1: held back by the shared budget; prepare again later
    u64 budget_bytes;
    TexBcLevels bc_levels;
    TexMipChain rgba_chain;
};

// The cooked record (its size in *blob_size) or null. texture_type is the reflected
// TextureBlobAsset; inputs and outputs (either may be null) receive every file read and written.
TextureBlobAsset* cook_texture(const CookLayout* layout, const char* qvt_path, const char* text, u32 text_length,
                               u32* blob_size, Allocator* allocator, const TypeDesc* texture_type, CookPathList* inputs,
                               CookPathList* outputs);
// Parses, decides, writes the text back and decodes into a zeroed prep; returns the record, or null
// (one ERROR line) on a failure, a text whose rewrite could not be written among them.
// budget (may be null) is a byte counter shared by concurrent preparations, budget_limit its limit:
// a texture that would take it past the limit while it holds something is returned deferred.
TextureBlobAsset* cook_texture_prepare(const CookLayout* layout, const char* qvt_path, const char* text,
                                       u32 text_length, u32* blob_size, Allocator* allocator,
                                       const TypeDesc* texture_type, CookPathList* inputs, CookPathList* outputs,
                                       u64* budget, u64 budget_limit, CookTexturePrep* prep);
// Resamples the red channel of the named occlusion image into the red channel of pixels.
bool cook_pack_occlusion(const CookLayout* layout, const char* occlusion, u8* pixels, u32 width, u32 height,
                         CookPathList* inputs, Allocator* allocator);
// Writes the KTX files of a prepared and encoded texture, releases its pixels and lists each file
// written; false when an encode or a write failed or an expected file is missing.
bool cook_texture_write_out(CookTexturePrep* prep, CookPathList* outputs, Allocator* allocator);
