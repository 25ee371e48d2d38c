// import_texture: every image of an imported glTF document as a texture: what each image is used
// for (colour, normal map, linear data, packed occlusion), the occlusion-roughness-metallic images
// made from a material's separate occlusion and metallic-roughness images, one TextureBlobAsset per
// image, and, on the cook-time road, every image compressed at once (BC on the GPU, ETC2/EAC and
// ASTC on the CPU) into KTX files beside the model.
// Callers: the model assembly (packing and usage), the GLB import entry and the pack import (texture
// build, compression), the run-time model import (texture build with alpha flags); importing thread.
// Threads: the importing thread; import_compress_textures submits GPU work of its own (the mip
// module's batch lock) and must run outside a GPU frame.
// Never: decodes an image larger than QV_IMPORT_IMAGE_SIDE_MAX on a side (probed first), or labels a
// KTX file with a format or suffix other than the blocks it holds.
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "lib/base.h"

struct Allocator;

// The longest side of a source image the import decodes.
#define QV_IMPORT_IMAGE_SIDE_MAX 16384u

enum ImportImageUsage {
    IMPORT_IMAGE_COLOR = 0,
    IMPORT_IMAGE_NORMAL = 1,
    IMPORT_IMAGE_LINEAR = 2,  // metallic-roughness, occlusion not shared with it
    IMPORT_IMAGE_ORM = 3,     // occlusion that is also the metallic-roughness image
};

// GltfImage.importer_flags bits.
#define IMPORT_IMAGE_FLAG_PACKED 1u       // a synthetic occlusion-roughness-metallic image
#define IMPORT_IMAGE_FLAG_PACKED_ONLY 2u  // used by a synthetic image and by nothing else

// GltfImage.importer_data of a synthetic image.
struct ImportPackedImage {
    i32 occlusion;           // image index
    i32 metallic_roughness;  // image index, -1 for none
};

// The import's record of one built texture, one per image in image order.
struct ImportedTexture {
    const char* name;
    u32 usage;  // ImportImageUsage
    u32 has_alpha;
    u32 has_alpha_cutoff;
    u32 data_size;
    const u8* data;         // the encoded image; null for a synthetic image
    const char* extension;  // ".png", ".jpg" or ".webp"
    void* blob;             // TextureBlobAsset
    u32 blob_size;
    u32 packed_only;
};

struct ImportTextureAlpha {
    u32 has_alpha;
    u32 has_alpha_cutoff;
};

// Fills import->image_usage (one per image, allocated here).
void import_classify_images(GltfImport* import, Allocator* allocator);
// Adds synthetic "<name>_orm" images for materials whose occlusion and metallic-roughness images
// differ, points both textures of such materials at them, and sets the packed-only flags.
void import_pack_occlusion(GltfImport* import, Allocator* allocator);
// One TextureBlobAsset for image i; alpha (run-time road) gives an RGBA8 texture with its header.
// False for bytes that are no PNG, JPEG or WebP image, or an image past the size limit (ERROR).
bool import_build_texture(GltfImport* import, u32 image, const char* asset_folder, const ImportTextureAlpha* alpha,
                          Allocator* allocator, ImportedTexture* result);
// Usage 1: BC5, linear; 2 and 3: BC1, linear; else BC1, sRGB.
u32 import_texture_format_for_usage(u32 usage, u32* srgb);
// The BC mode a texture's blocks are encoded in: BC5 for normal maps, BC3 with alpha, else BC1
// (metallic-roughness data included: BC5 would drop its blue metallic channel).
u32 import_texture_bc_mode(u32 usage, u32 has_alpha);
// Decodes, encodes and writes "<folder><name>_bc?.ktx", "_eac.ktx" or "_etc2.ktx" and "_astc.ktx"
// for every texture with bytes. True when every decodable texture was encoded and written.
bool import_compress_textures(const ImportedTexture* textures, u32 count, const char* folder, Allocator* allocator);
