// import_texture.cpp: image usage, occlusion packing, texture records and import compression.
#include "engine/assets/import/import_texture.h"

#include <string.h>

#include "engine/assets/import/asset_importer_material_custom.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "engine/assets/tex_mipgen/tex_mipgen.h"
#include "lib/data/json_parser.h"
#include "lib/fmt.h"
#include "lib/image/image.h"
#include "lib/image/ktx.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

namespace {

// Turns a glTF texture index into an image index. Both steps are range checked, and a texture
// without a usable source gives the same -1 as no texture at all. Two unresolved textures
// therefore compare equal, so callers test for >= 0 before they compare results.
i32 texture_image(const GltfDocument* doc, i32 texture) {
    if (texture < 0 || (u32)texture >= doc->texture_count) return -1;
    i32 image = doc->textures[texture].source;
    return image >= 0 && (u32)image < doc->image_count ? image : -1;
}

// The last writer wins: an image reached from several slots or materials keeps the usage set last.
// A texture that resolves to no image is ignored.
void texture_set_usage(GltfImport* import, i32 texture, u32 usage) {
    i32 image = texture_image(&import->doc, texture);
    if (image >= 0) import->image_usage[image] = usage;
}

const GltfCustomMaterial* texture_custom(const GltfMaterial* m, Allocator* allocator) {
    char* text = import_custom_material_text(m->extras, allocator);
    return text ? (const GltfCustomMaterial*)_json_parse(text, &gltf_custom_material_type, allocator) : nullptr;
}

const char* texture_image_name(const GltfDocument* doc, i32 image) {
    if (image < 0 || (u32)image >= doc->image_count || !doc->images[image].name || !doc->images[image].name[0])
        return "image";
    return doc->images[image].name;
}

// The path is "/" followed by folder and name with nothing put between them, so folder must bring
// its own trailing separator: "models/" and "skin" give "/models/skin". Size 1 and the "u8" hash
// make this a reference to raw bytes.
void texture_ref(BlobBuilder* b, BlobAssetRef* ref, const char* folder, const char* name, Allocator* allocator) {
    String path = string_fmt(allocator, "/%%", FMT_ARGS(folder ? folder : "", name ? name : ""));
    if (path.value) blob_builder_string(b, &ref->path, path.value, path.len);
    ref->type_size = 1;
    ref->typehash = blob_type_hash("u8");
}

// The limit itself is allowed: a side of 16384 passes, 16385 does not.
bool texture_too_large(const ImageInfo* info) {
    return info->width > QV_IMPORT_IMAGE_SIDE_MAX || info->height > QV_IMPORT_IMAGE_SIDE_MAX;
}

}  // namespace

// Has to run after import_pack_occlusion when that is used. The array is sized by the image count
// at this moment and import_build_texture indexes it for each image, so synthetic images added
// later would have no entry. Base colour slots are not visited: their images rely on the array
// starting at 0, which is IMPORT_IMAGE_COLOR.
void import_classify_images(GltfImport* import, Allocator* allocator) {
    GltfDocument* doc = &import->doc;
    import->image_usage = (u32*)allocator->alloc(allocator->user, 4ull * doc->image_count + 4, 16, 1);
    for (u32 i = 0; i < doc->material_count; i++) {
        const GltfMaterial* m = &doc->materials[i];
        texture_set_usage(import, m->normal_texture, IMPORT_IMAGE_NORMAL);
        texture_set_usage(import, m->metallic_roughness_texture, IMPORT_IMAGE_LINEAR);
        i32 occlusion = texture_image(doc, m->occlusion_texture);
        // Compares images, not texture indices, so two textures with the same source also count as
        // shared. The ORM usage then replaces the LINEAR one that the metallic-roughness slot has
        // just set on that image.
        bool shared = occlusion >= 0 && occlusion == texture_image(doc, m->metallic_roughness_texture);
        texture_set_usage(import, m->occlusion_texture, shared ? IMPORT_IMAGE_ORM : IMPORT_IMAGE_LINEAR);
        texture_set_usage(import, m->emissive_texture, IMPORT_IMAGE_COLOR);
        const GltfCustomMaterial* custom = texture_custom(m, allocator);
        for (u32 p = 0; custom && p < custom->property_count && p < QV_CUSTOM_MATERIAL_MAX_PROPERTIES; p++) {
            const GltfCustomMaterialProperty* prop = &custom->properties[p];
            // A property naming its texture asset by path samples no image of this document.
            bool by_path = prop->texture_path && prop->texture_path[0];
            // A case-sensitive substring match: "detail_normal_map" counts, "Normal" does not. It
            // runs after the standard slots of the same material, so it overrides what they set
            // for the image.
            if (prop->type == MAT_PROP_TEXTURE && !by_path && prop->name && strstr(prop->name, "normal"))
                texture_set_usage(import, prop->texture_index, IMPORT_IMAGE_NORMAL);
        }
    }
}

// Works in three passes: find out whether any material needs packing, redirect the materials to
// synthetic images, then flag source images that only those synthetic images still use. The last
// pass reads the texture slots as the second one left them, so the order matters.
void import_pack_occlusion(GltfImport* import, Allocator* allocator) {
    GltfDocument* doc = &import->doc;
    if (import->toon) return;
    bool any = false;
    for (u32 i = 0; i < doc->material_count; i++) {
        const GltfMaterial* m = &doc->materials[i];
        // A looser test than the one in the second pass. A material that passes here may still be
        // skipped there, which costs no more than the array copies.
        if (texture_image(doc, m->occlusion_texture) >= 0 && m->occlusion_texture != m->metallic_roughness_texture)
            any = true;
    }
    if (!any) return;
    // Room for one synthetic image and texture per material, taken once.
    u32 room = doc->material_count;
    // Each material adds at most one image and one texture, so the unchecked count increments
    // below stay inside this room. The arrays replace the document's own, and the old ones are not
    // released here.
    GltfImage* images =
        (GltfImage*)allocator->alloc(allocator->user, sizeof(GltfImage) * (doc->image_count + room), 16, 1);
    GltfTexture* textures =
        (GltfTexture*)allocator->alloc(allocator->user, sizeof(GltfTexture) * (doc->texture_count + room), 16, 1);
    if (doc->image_count) memcpy(images, doc->images, sizeof(GltfImage) * doc->image_count);
    if (doc->texture_count) memcpy(textures, doc->textures, sizeof(GltfTexture) * doc->texture_count);
    // Indices from here up are synthetic. The search for a reusable pair and the packed-only pass
    // both depend on this boundary.
    u32 source_images = doc->image_count;
    doc->images = images;
    doc->textures = textures;

    for (u32 i = 0; i < doc->material_count; i++) {
        GltfMaterial* m = &doc->materials[i];
        if (m->occlusion_texture < 0 || (u32)m->occlusion_texture >= doc->texture_count ||
            m->occlusion_texture == m->metallic_roughness_texture)
            continue;
        // A material with custom text keeps its occlusion and metallic-roughness slots as they
        // are.
        if (import_custom_material_text(m->extras, allocator)) continue;
        i32 o = texture_image(doc, m->occlusion_texture);
        bool has_mr = m->metallic_roughness_texture >= 0;
        i32 mr = has_mr ? texture_image(doc, m->metallic_roughness_texture) : -1;
        // No metallic-roughness texture is fine and packs occlusion alone with mr = -1. One that
        // is set but leads to no image is not, and has_mr tells the two apart. Two textures over
        // the same image (o == mr) are already combined.
        if (o < 0 || (has_mr && mr < 0) || o == mr) continue;
        if (m->occlusion_texcoord != 0) {
            QV_LOG_WARN("assets",
                        "glTF import: material '%' samples occlusion from TEXCOORD_%; the engine reads TEXCOORD_0, "
                        "so it is not used",
                        m->name ? m->name : "?", m->occlusion_texcoord);
            m->occlusion_texture = -1;
            continue;
        }
        i32 texture = -1;
        // Materials with the same pair share one synthetic image: if two of them use occlusion
        // image 2 with metallic-roughness image 5, the second finds the first one's entry and adds
        // nothing. The shared texture keeps the sampler of the material that created it.
        for (u32 k = source_images; k < doc->image_count; k++) {
            const ImportPackedImage* packed = (const ImportPackedImage*)doc->images[k].importer_data;
            if (packed && packed->occlusion == o && packed->metallic_roughness == mr) {
                for (u32 t = 0; t < doc->texture_count; t++)
                    if (doc->textures[t].source == (i32)k) texture = (i32)t;
                break;
            }
        }
        if (texture < 0) {
            u32 k = doc->image_count++;
            GltfImage* image = &doc->images[k];
            // Zeroing leaves data null, which makes import_build_texture skip the format check and
            // import_compress_textures skip the image.
            memset(image, 0, sizeof *image);
            // Named after the metallic-roughness image when there is one: "body_mr" gives
            // "body_mr_orm". With occlusion alone, "body_ao" gives "body_ao_orm".
            image->name =
                (char*)string_fmt(allocator, "%_orm", FMT_ARGS(texture_image_name(doc, mr >= 0 ? mr : o))).value;
            image->importer_flags = IMPORT_IMAGE_FLAG_PACKED;
            ImportPackedImage* packed = (ImportPackedImage*)allocator->alloc(allocator->user, sizeof *packed, 8, 1);
            packed->occlusion = o;
            packed->metallic_roughness = mr;
            image->importer_data = packed;
            texture = (i32)doc->texture_count++;
            doc->textures[texture].source = (i32)k;
            // Reads the material's original occlusion texture, so it must come before the slot is
            // redirected below.
            doc->textures[texture].sampler = doc->textures[m->occlusion_texture].sampler;
        }
        // With both slots on one texture, import_classify_images sees a shared image and gives it
        // the ORM usage.
        m->occlusion_texture = texture;
        m->metallic_roughness_texture = texture;
    }

    // Custom properties in extras can name textures that the five standard slots do not show. One
    // material with extras is therefore enough to keep every source image from being flagged
    // packed-only.
    bool any_extras = false;
    for (u32 i = 0; i < doc->material_count; i++) any_extras |= doc->materials[i].extras != nullptr;
    for (u32 k = 0; k < source_images; k++) {
        bool packed = false, direct = false;
        for (u32 s = source_images; s < doc->image_count; s++) {
            const ImportPackedImage* p = (const ImportPackedImage*)doc->images[s].importer_data;
            packed |= p && (p->occlusion == (i32)k || p->metallic_roughness == (i32)k);
        }
        // The slots already point at synthetic textures where packing took place, so a match here
        // means that some material still samples the source image itself.
        for (u32 i = 0; i < doc->material_count && !direct; i++) {
            const GltfMaterial* m = &doc->materials[i];
            const i32 slots[] = {m->base_color_texture, m->metallic_roughness_texture, m->normal_texture,
                                 m->occlusion_texture, m->emissive_texture};
            for (i32 t : slots) direct |= texture_image(doc, t) == (i32)k;
        }
        if (packed && !direct && !any_extras) doc->images[k].importer_flags |= IMPORT_IMAGE_FLAG_PACKED_ONLY;
    }
}

u32 import_texture_format_for_usage(u32 usage, u32* srgb) {
    *srgb = usage == IMPORT_IMAGE_COLOR || usage > IMPORT_IMAGE_ORM ? 1u : 0u;
    return usage == IMPORT_IMAGE_NORMAL ? (u32)TEX_FORMAT_BC5 : (u32)TEX_FORMAT_BC1;
}

// The normal map test comes first, so a normal map stays BC5 even when has_alpha is set.
u32 import_texture_bc_mode(u32 usage, u32 has_alpha) {
    if (usage == IMPORT_IMAGE_NORMAL) return TEX_BC_MODE_BC5;
    return has_alpha ? TEX_BC_MODE_BC3 : TEX_BC_MODE_BC1;
}

// The result borrows the encoded bytes and, where the image has one, the name from the document,
// so the document's data must outlive it. The blob is allocated from allocator.
bool import_build_texture(GltfImport* import, u32 i, const char* folder, const ImportTextureAlpha* alpha,
                          Allocator* allocator, ImportedTexture* result) {
    // Cleared before the first check, so every early return of false leaves a null blob.
    memset(result, 0, sizeof *result);
    const GltfDocument* doc = &import->doc;
    if (i >= doc->image_count) return false;
    const GltfImage* image = &doc->images[i];
    const char* name = image->name ? image->name : "texture";
    result->name = name;
    result->usage = import->image_usage ? import->image_usage[i] : 0;
    result->extension = ".png";
    result->packed_only = (image->importer_flags & IMPORT_IMAGE_FLAG_PACKED_ONLY) ? 1u : 0u;
    // The container is judged by its bytes, and the extension follows from that. An image without
    // bytes, such as a synthetic one, skips the block and keeps ".png" with null data.
    if (image->data && image->data_size) {
        u32 format = image_sniff_format(image->data, image->data_size);
        if (format != IMAGE_FORMAT_PNG && format != IMAGE_FORMAT_JPEG && format != IMAGE_FORMAT_WEBP) {
            QV_LOG_ERROR("assets", "glTF import: image '%' is not PNG, JPEG or WebP", name);
            return false;
        }
        ImageInfo info = {};
        // Only a successful probe can refuse the image here. One whose header cannot be read
        // passes, and import_compress_textures warns about it if it fails to decode.
        if (image_probe(image->data, image->data_size, 0, &info) && texture_too_large(&info)) {
            QV_LOG_ERROR("assets", "glTF import: image '%' is %x%, larger than % on a side", name, info.width,
                         info.height, QV_IMPORT_IMAGE_SIDE_MAX);
            return false;
        }
        result->extension = image_format_extension(format);
        result->data = image->data;
        result->data_size = image->data_size;
    }

    BlobBuilder b;
    blob_builder_begin_avoiding(&b, allocator_arena(allocator), 0);
    Allocator scratch;
    // The path strings are temporary and come from the builder's arena, not from the caller's
    // allocator.
    arena_allocator(&scratch, b.arena);
    TextureBlobAsset* t = (TextureBlobAsset*)blob_builder_alloc(&b, sizeof(TextureBlobAsset), 8);
    texture_ref(&b, &t->image, folder, name, &scratch);
    const ImportPackedImage* packed =
        (image->importer_flags & IMPORT_IMAGE_FLAG_PACKED) ? (const ImportPackedImage*)image->importer_data : nullptr;
    if (!alpha && packed) {
        texture_ref(&b, &t->orm_occlusion, folder, texture_image_name(doc, packed->occlusion), &scratch);
        // Without this test, -1 would be turned into the fallback name "image" and the blob would
        // refer to a texture that the material never had.
        if (packed->metallic_roughness >= 0)
            texture_ref(&b, &t->orm_mr, folder, texture_image_name(doc, packed->metallic_roughness), &scratch);
    }
    t->format = import_texture_format_for_usage(result->usage, &t->is_srgb);
    // Replaces the format chosen above but leaves is_srgb as the usage set it.
    if (alpha) {
        t->format = TEX_FORMAT_RGBA8;
        t->has_alpha = result->has_alpha = alpha->has_alpha;
        t->has_alpha_cutoff = result->has_alpha_cutoff = alpha->has_alpha_cutoff;
        blob_write_header(&t->header, &b, "TextureBlobAsset");
    }
    blob_builder_finish(&b, allocator, &result->blob, &result->blob_size);
    return result->blob != nullptr;
}

// Runs in three phases: decode into jobs, encode all jobs in one batch, then write the files
// texture by texture. A texture that cannot be decoded only causes a warning. A failed encode or
// write makes the result false, but the remaining textures are still handled.
bool import_compress_textures(const ImportedTexture* textures, u32 count, const char* folder, Allocator* allocator) {
    TexBcJob* jobs = (TexBcJob*)allocator->alloc(allocator->user, sizeof(TexBcJob) * (count + 1), 16, 1);
    // Maps a job back to its texture, since skipped textures take no job: with textures 0, 1 and 2
    // where 1 has no bytes, of_job holds 0 and 2.
    u32* of_job = (u32*)allocator->alloc(allocator->user, 4ull * (count + 1), 16, 1);
    ImageInfo* infos = (ImageInfo*)allocator->alloc(allocator->user, sizeof(ImageInfo) * (count + 1), 16, 1);
    u32 n = 0;
    for (u32 i = 0; i < count; i++) {
        const ImportedTexture* t = &textures[i];
        if (!t->data || !t->data_size) continue;
        ImageInfo info = {};
        u8* pixels = nullptr;
        // Probing first keeps an oversized image from being decoded at all. The error text set
        // here is what the warning below prints.
        if (image_probe(t->data, t->data_size, 0, &info) && texture_too_large(&info))
            info.error = "image larger than the import's side limit";
        else
            pixels = image_decode_rgba8(t->data, t->data_size, nullptr, &info);
        if (!pixels) {
            QV_LOG_WARN("assets", "glb import: failed to decode image for compression: %: %", t->name,
                        info.error ? info.error : "?");
            continue;
        }
        TexBcJob* job = &jobs[n];
        job->pixels = pixels;
        job->width = info.width;
        job->height = info.height;
        job->mode = import_texture_bc_mode(t->usage, t->has_alpha);
        job->srgb = t->usage == IMPORT_IMAGE_COLOR ? 1u : 0u;
        job->blocks_out = (TexBcLevels*)allocator->alloc(allocator->user, sizeof(TexBcLevels), 16, 1);
        job->rgba_out = (TexMipChain*)allocator->alloc(allocator->user, sizeof(TexMipChain), 16, 1);
        job->allocator = *allocator;
        infos[n] = info;
        of_job[n++] = i;
    }
    // Nothing to encode counts as success, even when every image failed to decode.
    if (!n) return true;
    tex_mipgen_build_bc_batch(jobs, n, allocator);
    bool ok = true;
    for (u32 j = 0; j < n; j++) {
        TexBcJob* job = &jobs[j];
        // Pixels have to live until the batch is done, so all decoded images are in memory
        // together. They are freed before the result is checked, which releases failed jobs too.
        image_free((void*)job->pixels, &infos[j]);
        const ImportedTexture* t = &textures[of_job[j]];
        if (!job->ok) {
            QV_LOG_ERROR("assets", "glb import: gpu texture encode failed for %", t->name);
            ok = false;
            continue;
        }
        // Both flags come from the mode the blocks were encoded in, so the format and suffix
        // passed on below agree with the data. BC1 leaves both at 0.
        u32 two_channel = job->mode == TEX_BC_MODE_BC5, alpha = job->mode == TEX_BC_MODE_BC3;
        String base = string_fmt(allocator, "%%", FMT_ARGS(folder ? folder : "", t->name));
        u32 levels = job->blocks_out->count;
        KtxMip* mips = (KtxMip*)allocator->alloc(allocator->user, sizeof(KtxMip) * (levels + 1), 16, 1);
        for (u32 l = 0; l < levels; l++) {
            const TexBcLevel* level = &job->blocks_out->levels[l];
            mips[l] = {level->data, level->size, level->width, level->height};
        }
        u32 written = ktx_write_mips(ktx_gl_format_bc(two_channel, alpha, job->srgb), mips, levels, base.value,
                                     ktx_file_suffix(KTX_CODEC_BC, two_channel, alpha), allocator);
        u32 chain = job->rgba_out->count;
        KtxImage* images = (KtxImage*)allocator->alloc(allocator->user, sizeof(KtxImage) * (chain + 1), 16, 1);
        for (u32 l = 0; l < chain; l++)
            images[l] = {job->rgba_out->levels[l].pixels, job->rgba_out->levels[l].width,
                         job->rgba_out->levels[l].height};
        // The short circuit skips the slower CPU encoding when the BC file could not be written.
        written = written && ktx_compress_and_write_mips(images, chain, two_channel, alpha, job->srgb, base.value,
                                                         KTX_CODEC_ETC | KTX_CODEC_ASTC, allocator);
        if (written) {
            QV_LOG_INFO("assets", "  compressed: %", t->name);
        } else {
            QV_LOG_ERROR("assets", "glb import: texture compression failed for %", t->name);
            ok = false;
        }
    }
    return ok;
}
