// cook_texture.cpp: texture texts to KTX files and cooked texture records.
#include "engine/assets/cook/cook_texture.h"

#include <string.h>

#include "engine/assets/import/import_texture.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "lib/image/ktx.h"
#include "lib/string_builder.h"
#include "os/os_file.h"
#include "os/os_log.h"

// GL internal formats of BPTC RGBA, linear and sRGB (the KTX writer names only BC1, BC3 and BC5).
#define COOK_GL_BC7_LINEAR 0x8E8Cu
#define COOK_GL_BC7_SRGB 0x8E8Du

// Finds the name by searching the reflected enum values. A number the enum does not list gives
// "?", so the result can be printed for whatever a text declares.
static const char* texture_format_name(u32 format) {
    for (u32 i = 0; i < texture_format_enum_desc.value_count; i++)
        if (texture_format_enum_desc.values[i].value == (i64)format) return texture_format_enum_desc.values[i].name;
    return "?";
}

// Turns an empty reference into null, so callers can test for an absent image with a plain pointer
// check.
static const char* ref_name(const BlobAssetRef* ref) {
    return ref->path.len ? blob_string_text(&ref->path) : nullptr;
}

// Names from the record become paths below a root or below out_dir: refuse any that would leave it.
static bool texture_name_ok(const char* qvt_path, const char* what, const char* name) {
    if (cook_source_name_ok(name)) return true;
    QV_LOG_ERROR("assets", "cook: % in % names '%', which is not a path below the asset folders", what, qvt_path, name);
    return false;
}

// Decode options of the cook: orientation as found, and the importer's side limit as the pixel limit
// (the probe has already refused anything larger on a side).
static ImageDecodeOptions texture_decode_options(u32 orient) {
    ImageDecodeOptions options = {};
    options.apply_orientation = orient;
    // The cast comes before the multiplication so that the product is formed in 64 bits.
    options.max_pixels = (u64)QV_IMPORT_IMAGE_SIDE_MAX * QV_IMPORT_IMAGE_SIDE_MAX;
    return options;
}

// Probes the bytes and refuses a source above the side limit before anything is decoded.
static bool texture_probe_within_limit(const char* path, const OsFileData* file, u32 orient, ImageInfo* probe) {
    *probe = {};
    // A failed probe counts as within the limit, so the caller goes on to the decode, whose error
    // message then describes the problem.
    if (!image_probe(file->data, file->size, orient, probe)) return true;  // the decoder reports why
    // The limit is inclusive: a side of exactly QV_IMPORT_IMAGE_SIDE_MAX passes, one pixel more is
    // refused.
    if (probe->width <= QV_IMPORT_IMAGE_SIDE_MAX && probe->height <= QV_IMPORT_IMAGE_SIDE_MAX) return true;
    QV_LOG_ERROR("assets", "cook: % is %x%, larger than % on a side", path, probe->width, probe->height,
                 QV_IMPORT_IMAGE_SIDE_MAX);
    return false;
}

// Finds an image by name (out_dir first, then the roots: *fallback 1, whose EXIF orientation
// applies), lists it as read, reads it whole and probes it against the side limit; the path, or
// null after one ERROR line ("cook: <what> not found for <missing_for>" when there is none).
static char* texture_read_source(const CookLayout* layout, const char* name, const char* what, const char* missing_for,
                                 CookPathList* inputs, Allocator* allocator, OsFileData* file, u32* fallback,
                                 ImageInfo* probe) {
    char* path = cook_find_image_source(&layout->assets, name, fallback, allocator);
    if (!path) {
        QV_LOG_ERROR("assets", "cook: % not found for %", what, missing_for);
        return nullptr;
    }
    // Recorded before the read, so the file is listed as an input even when reading or probing it
    // fails.
    cook_path_list_add(inputs, path);
    *file = os_read_file(path, allocator);
    if (!file->ok) {
        QV_LOG_ERROR("assets", "cook: cannot read %", path);
        return nullptr;
    }
    return texture_probe_within_limit(path, file, *fallback, probe) ? path : nullptr;
}

// Returns this texture's charge to the shared counter and clears it, so a second call subtracts
// nothing. A null budget or a texture that was never charged leaves the counter alone.
static void budget_give_back(u64* budget, CookTexturePrep* prep) {
    if (budget && prep->budget_bytes) __atomic_sub_fetch(budget, prep->budget_bytes, __ATOMIC_ACQ_REL);
    prep->budget_bytes = 0;
}

// The raw payload: the first ".r16", then ".raw" file under the roots, copied below out_dir. False
// (one ERROR line) when the copy cannot be written: the cooked tree would lack the payload its
// record names. No source found is not a failure.
static bool copy_raw_payload(const CookLayout* layout, const char* name, CookPathList* inputs, CookPathList* outputs,
                             Allocator* allocator) {
    CookRootList roots = cook_root_list(&layout->assets);
    static const char* const exts[] = {".r16", ".raw"};
    for (const char* ext : exts) {
        char* source = cook_find_with_ext(&roots, name, ext, allocator);
        if (!source) continue;
        OsFileData file = os_read_file(source, allocator);
        // A source that was found but cannot be read is passed over, and the next extension is
        // tried.
        if (!file.ok) continue;
        char* copy = cook_join_name(layout->assets.out_dir, name, ext, allocator);
        cook_make_parent_dir(copy, allocator);
        // The source is listed before the write, while the copy is listed only once it has been
        // written.
        cook_path_list_add(inputs, source);
        if (!os_write_file(copy, file.data, file.size)) {
            QV_LOG_ERROR("assets", "cook: failed to write raw payload %", copy);
            return false;
        }
        cook_path_list_add(outputs, copy);
        return true;
    }
    return true;
}

// Reads and decodes the occlusion image and writes it into one channel of the caller's RGBA8
// pixels, which must hold width * height texels. The pixels are changed in place and stay the
// caller's on failure too; cook_texture_prepare frees them when this returns false.
bool cook_pack_occlusion(const CookLayout* layout, const char* occlusion, u8* pixels, u32 width, u32 height,
                         CookPathList* inputs, Allocator* allocator) {
    u32 fallback = 0;
    OsFileData file = {};
    ImageInfo info = {};
    char* path = texture_read_source(layout, occlusion, "occlusion image", occlusion, inputs, allocator, &file,
                                     &fallback, &info);
    if (!path) return false;
    ImageDecodeOptions options = texture_decode_options(fallback);
    // The decode overwrites info, so the size used below is that of the pixels actually produced
    // and not the probed one.
    u8* occ = image_decode_rgba8(file.data, file.size, &options, &info);
    if (!occ) {
        QV_LOG_ERROR("assets", "cook: cannot decode %: %", path, info.error ? info.error : "?");
        return false;
    }
    // Both sizes are passed because the occlusion image may differ in size from the target pixels.
    tex_resample_channel_r(pixels, width, height, occ, info.width, info.height);
    image_free(occ, &info);
    return true;
}

// Every texel's alpha to 255.
static void texture_alpha_opaque(u8* pixels, u64 count) {
    // Texels are four bytes with alpha last: texel 2 has its alpha at byte 2 * 4 + 3 = 11.
    for (u64 i = 0; i < count; i++) pixels[i * 4 + 3] = 255;
}

// The final format from the alpha found and the size; BC5 is never changed.
static void texture_decide_format(TextureBlobAsset* tex, const u8* pixels, u32 width, u32 height) {
    u32 format = tex->format;
    // Any other format returns here with its alpha flags as the text stated them, since the pixels
    // are not classified for it.
    if (format != TEX_FORMAT_RAW && format != TEX_FORMAT_BC1 && format != TEX_FORMAT_BC3 && format != TEX_FORMAT_BC7)
        return;
    u32 has_alpha = 0, has_cutoff = 0;
    tex_alpha_classify(pixels, (u64)width * height, &has_alpha, &has_cutoff);
    // A texture marked alpha_unused is treated as opaque whatever its pixels hold, so its alpha
    // can neither set the flags nor move the format to BC3.
    if (tex->alpha_unused) has_alpha = has_cutoff = 0;
    tex->has_alpha = has_alpha;
    tex->has_alpha_cutoff = has_cutoff;
    // RAW asks for a choice by content: BC3 with alpha, BC1 without. A declared BC1 is raised to
    // BC3 by the next line if alpha is found, but a declared BC3 is not lowered to BC1 when there
    // is none.
    if (format == TEX_FORMAT_RAW) format = has_alpha ? TEX_FORMAT_BC3 : TEX_FORMAT_BC1;
    if (format == TEX_FORMAT_BC1 && has_alpha) format = TEX_FORMAT_BC3;
    // The size has the last word, so the stored format can differ from the one that alpha alone
    // would give.
    tex->format = tex_format_for_size(format, width, height);
}

// The encoding parameters of the final format.
static void texture_encoding(CookTexturePrep* prep, u32 format, u32 srgb, Allocator* allocator) {
    // Each case below sets only the fields that matter to it. Usage for BC3 and BC7, and alpha for
    // BC5 and BC1, keep what prep held before, so prep must start zeroed.
    u32 codec = texture_format_codec(format);
    switch (format) {
        case TEX_FORMAT_BC3:
            prep->bc_mode = TEX_BC_MODE_BC3;
            prep->alpha = 1;
            prep->gl_format = ktx_gl_format_bc(0, 1, srgb);
            break;
        case TEX_FORMAT_BC5:
            prep->bc_mode = TEX_BC_MODE_BC5;
            prep->usage = IMPORT_IMAGE_NORMAL;
            prep->gl_format = ktx_gl_format_bc(1, 0, srgb);
            break;
        case TEX_FORMAT_BC7:
            prep->bc_mode = TEX_BC_MODE_BC7;
            prep->alpha = 1;
            prep->gl_format = srgb ? COOK_GL_BC7_SRGB : COOK_GL_BC7_LINEAR;
            break;
        default:
            prep->bc_mode = TEX_BC_MODE_BC1;
            // BC1 serves both colour and data textures; the sRGB flag is what tells them apart for
            // the later encoders.
            prep->usage = srgb ? IMPORT_IMAGE_COLOR : IMPORT_IMAGE_ORM;
            prep->gl_format = ktx_gl_format_bc(0, 0, srgb);
            break;
    }
    // Kept in prep because the KTX writer and the check for written files must use the same
    // suffix.
    prep->bc_suffix = string_fmt(allocator, "_%.ktx", FMT_ARGS(tex_codec_name(codec))).value;
}

// Takes a texture from text to decoded pixels ready for the GPU encode. Null means failure. A
// non-null result with ready still 0 has nothing to encode, either because the payload was raw or
// because the texture was deferred. With ready 1, prep owns the pixels until
// cook_texture_write_out frees them. The caller passes a zeroed prep, since flags such as ready
// and deferred are only ever set here. *blob_size is filled as soon as the text parses, so success
// must be judged by the pointer.
TextureBlobAsset* cook_texture_prepare(const CookLayout* layout, const char* qvt_path, const char* text,
                                       u32 text_length, u32* blob_size, Allocator* allocator,
                                       const TypeDesc* texture_type, CookPathList* inputs, CookPathList* outputs,
                                       u64* budget, u64 budget_limit, CookTexturePrep* prep) {
    *blob_size = 0;
    u32 size = 0;
    TextureBlobAsset* tex =
        (TextureBlobAsset*)qvtext_cook_blob(String{text, text_length}, texture_type, &size, allocator);
    if (!tex) return nullptr;
    *blob_size = size;
    const char* image = ref_name(&tex->image);
    // Raw height data is copied, not decoded, so ready stays 0 and no encode follows. A record
    // without an image name is accepted here, unlike in the formats below.
    if (tex->format == TEX_FORMAT_RAW_R16) {
        if (image && (!texture_name_ok(qvt_path, "image", image) ||
                      !copy_raw_payload(layout, image, inputs, outputs, allocator)))
            return nullptr;
        prep->blob = tex;
        prep->blob_size = size;
        return tex;
    }
    // RAW_R16 has already returned, so what is refused here is every remaining value above BC7.
    if (tex->format > TEX_FORMAT_BC7) {
        QV_LOG_ERROR("assets",
                     "cook: % declares format %: no encoder for it (use TEX_FORMAT_BC1, TEX_FORMAT_BC3, "
                     "TEX_FORMAT_BC5, TEX_FORMAT_BC7 or TEX_FORMAT_RAW)",
                     qvt_path, texture_format_name(tex->format));
        return nullptr;
    }
    const char* occlusion = ref_name(&tex->orm_occlusion);
    const char* mr = ref_name(&tex->orm_mr);
    // With both ORM images, mr supplies the base pixels and the occlusion is packed in later; with
    // occlusion alone, it is the base itself. An orm_mr without an occlusion is not used, and
    // image is decoded.
    const char* source_name = occlusion ? (mr ? mr : occlusion) : image;
    // The image name is required even when the pixels come from the ORM sources, because the
    // output files are named after it.
    if (!image || !texture_name_ok(qvt_path, "image", image) ||
        (occlusion && !texture_name_ok(qvt_path, "orm_occlusion", occlusion)) ||
        (occlusion && mr && !texture_name_ok(qvt_path, "orm_mr", mr))) {
        if (!image) QV_LOG_ERROR("assets", "cook: texture source image not found for %", qvt_path);
        return nullptr;
    }
    u32 fallback = 0;
    OsFileData file = {};
    ImageInfo probe = {};
    char* source = texture_read_source(layout, source_name, "texture source image", qvt_path, inputs, allocator, &file,
                                       &fallback, &probe);
    if (!source) return nullptr;
    // Without a budget, a limit or a probed size nothing is charged, and the texture goes straight
    // to decoding.
    if (budget && budget_limit && probe.width && probe.height) {
        // Four bytes per decoded texel: 4096 x 4096 costs 67,108,864 bytes.
        u64 bytes = (u64)probe.width * probe.height * 4;
        // The charge is added first and judged by the earlier total, so threads sharing the
        // counter see each other's claims. With a limit of 100 MiB, 64 already charged and 64 more
        // wanted, 128 is over and the texture is deferred.
        u64 before = __atomic_fetch_add(budget, bytes, __ATOMIC_ACQ_REL);
        // The first texture charged to an empty budget is admitted whatever its size.
        if (before && before + bytes > budget_limit) {
            __atomic_sub_fetch(budget, bytes, __ATOMIC_ACQ_REL);
            prep->blob = tex;
            prep->blob_size = size;
            // Deferral is not a failure: no pixels were decoded, the text is untouched and the
            // charge has been taken back, so the texture can be prepared again later.
            prep->deferred = 1;
            return tex;
        }
        // Noted only once the texture is admitted. On success the charge remains in prep, and
        // giving it back is up to the caller.
        prep->budget_bytes = bytes;
    }
    ImageDecodeOptions options = texture_decode_options(fallback);
    u8* pixels = image_decode_rgba8(file.data, file.size, &options, &prep->image_info);
    if (!pixels) {
        QV_LOG_ERROR("assets", "cook: cannot decode %: %", source,
                     prep->image_info.error ? prep->image_info.error : "?");
        budget_give_back(budget, prep);
        return nullptr;
    }
    u32 width = prep->image_info.width, height = prep->image_info.height;
    u64 texels = (u64)width * height;
    if (occlusion) {
        if (mr) {
            if (!cook_pack_occlusion(layout, occlusion, pixels, width, height, inputs, allocator)) {
                image_free(pixels, &prep->image_info);
                budget_give_back(budget, prep);
                return nullptr;
            }
        } else {
            // The base pixels are the occlusion image itself in this case, so no second file is
            // read.
            tex_orm_fill_without_mr(pixels, texels);
        }
        // Must run before the format is decided: leftover alpha in an ORM source would otherwise
        // count as transparency and turn BC1 into BC3.
        texture_alpha_opaque(pixels, texels);
    }
    texture_decide_format(tex, pixels, width, height);
    // The source text states the format and alpha flags the cook used; unchanged text is left alone.
    StringBuilder sb = sb_create(4096, allocator);
    if (qvtext_write(&sb, texture_type, tex, QV_BLOB_ASSET_VERSION) &&
        !cook_write_if_changed(qvt_path, sb_cstr(&sb), sb_len(&sb), allocator)) {
        QV_LOG_ERROR("assets", "cook: failed to write %", qvt_path);
        image_free(pixels, &prep->image_info);
        budget_give_back(budget, prep);
        return nullptr;
    }
    // Cleared only after the text was written. The text keeps its ORM source names for the next
    // cook, while the cooked record no longer refers to them.
    tex->orm_occlusion.path.len = 0;
    tex->orm_mr.path.len = 0;

    u32 srgb = tex->is_srgb ? 1u : 0u;
    texture_encoding(prep, tex->format, srgb, allocator);
    // Built from image and not from source_name, so an ORM texture's files carry the name in the
    // record rather than that of an occlusion or mr source.
    char* out_base = cook_join_name(layout->assets.out_dir, image, "", allocator);
    cook_make_parent_dir(out_base, allocator);
    prep->blob = tex;
    prep->blob_size = size;
    prep->width = width;
    prep->height = height;
    prep->pixels = pixels;
    prep->srgb = srgb;
    prep->max_size = tex->max_size;
    // A layout that leaves texture_outputs at zero gets 7, the three lowest bits set.
    prep->outputs = layout->texture_outputs ? layout->texture_outputs : 7u;
    prep->out_base = out_base;
    prep->source_path = source;
    // Set last, once every field the encode and the write step need is in place.
    prep->ready = 1;
    return tex;
}

// The file an output bit names.
static const char* texture_output_file(const CookTexturePrep* prep, u32 bit, Allocator* allocator) {
    // Must give the same names the KTX writers use, since cook_texture_write_out looks for the
    // finished files under them.
    const char* suffix = bit == COOK_TEXTURE_OUTPUT_BC    ? prep->bc_suffix
                         : bit == COOK_TEXTURE_OUTPUT_ETC ? ktx_file_suffix(KTX_CODEC_ETC, prep->usage == 1, 0)
                                                          : ktx_file_suffix(KTX_CODEC_ASTC, 0, 0);
    return string_fmt(allocator, "%%", FMT_ARGS(prep->out_base, suffix)).value;
}

// A second cook of an unchanged texture gives the same bytes: its files keep their times.
static u32 texture_write_if_changed(const char* path, const void* data, u64 size, void* user) {
    // The user pointer is the allocator that cook_texture_write_out stores in its KtxFileWriter.
    return cook_write_if_changed(path, data, size, (Allocator*)user);
}

// Runs after the GPU step has filled bc_levels, gpu_ok and, if requested, rgba_chain. A failure
// does not end it early: the remaining codecs are still tried, the pixels are freed and the files
// that exist are listed, with false returned at the end.
bool cook_texture_write_out(CookTexturePrep* prep, CookPathList* outputs, Allocator* allocator) {
    // Raw and deferred textures hold no pixels and have no KTX files to write, so they count as
    // done.
    if (!prep->ready) return true;
    KtxFileWriter writer = {texture_write_if_changed, allocator};
    bool ok = prep->gpu_ok != 0;
    if (!ok) QV_LOG_ERROR("assets", "cook: the gpu encode failed for %", prep->source_path);
    if ((prep->outputs & COOK_TEXTURE_OUTPUT_BC) && prep->gpu_ok) {
        u32 count = prep->bc_levels.count;
        // One spare element keeps the request above zero bytes when there are no levels.
        KtxMip* mips = (KtxMip*)allocator->alloc(allocator->user, sizeof(KtxMip) * (count + 1), 16, 1);
        for (u32 l = 0; l < count; l++) {
            const TexBcLevel* level = &prep->bc_levels.levels[l];
            // Only pointers are gathered, so the level data must stay alive until the writer
            // returns.
            mips[l] = {level->data, level->size, level->width, level->height};
        }
        if (!ktx_write_mips_with(&writer, prep->gl_format, mips, count, prep->out_base, prep->bc_suffix, allocator)) {
            QV_LOG_ERROR("assets", "cook: failed to write % for %", prep->bc_suffix, prep->source_path);
            ok = false;
        }
    }
    u32 cpu_codecs = prep->outputs & (COOK_TEXTURE_OUTPUT_ETC | COOK_TEXTURE_OUTPUT_ASTC);
    if (cpu_codecs && prep->gpu_ok && prep->rgba_chain.count) {
        const TexMipChain* chain = &prep->rgba_chain;
        // The chain can start above max_size, so its larger levels are skipped here. If first is 1
        // in a chain of 12, then 11 images are written and images[0] is level 1. The BC levels
        // need no such step, as the GPU job receives max_size itself.
        u32 first = prep->max_size ? tex_mip_first_level_within(chain->levels[0].width, chain->levels[0].height,
                                                                chain->count, prep->max_size)
                                   : 0;
        u32 count = chain->count - first;
        KtxImage* images = (KtxImage*)allocator->alloc(allocator->user, sizeof(KtxImage) * (count + 1), 16, 1);
        for (u32 l = 0; l < count; l++) {
            const TexMipImage* level = &chain->levels[first + l];
            images[l] = {level->pixels, level->width, level->height};
        }
        if (!ktx_compress_and_write_mips_with(&writer, images, count, prep->usage == 1, prep->alpha, prep->srgb,
                                              prep->out_base, cpu_codecs, allocator)) {
            QV_LOG_ERROR("assets", "cook: texture compression failed for %", prep->source_path);
            ok = false;
        }
    }
    // Reached after a failed encode or write as well, so the decoded image is released on every
    // path past the ready test.
    image_free(prep->pixels, &prep->image_info);
    prep->pixels = nullptr;
    static const u32 bits[] = {COOK_TEXTURE_OUTPUT_BC, COOK_TEXTURE_OUTPUT_ETC, COOK_TEXTURE_OUTPUT_ASTC};
    for (u32 bit : bits) {
        // Without an outputs list the existence check is skipped too, and the result rests on the
        // writes alone.
        if (!outputs || !(prep->outputs & bit)) continue;
        const char* file = texture_output_file(prep, bit, allocator);
        // Files are listed by what is on disk, so one that exists is recorded even if this run
        // failed. A missing file gets its own error only while nothing else has gone wrong, which
        // avoids a second message for the same cause. This also catches an ETC or ASTC request for
        // which the RGBA chain was empty.
        if (os_file_exists(file)) {
            cook_path_list_add(outputs, file);
        } else if (ok) {
            QV_LOG_ERROR("assets", "cook: % was not written for %", file, prep->source_path);
            ok = false;
        }
    }
    return ok;
}

// Cooks a single texture from start to finish: prepare, a GPU batch of one job, then the files. No
// budget is passed, so the texture is never deferred.
TextureBlobAsset* cook_texture(const CookLayout* layout, const char* qvt_path, const char* text, u32 text_length,
                               u32* blob_size, Allocator* allocator, const TypeDesc* texture_type, CookPathList* inputs,
                               CookPathList* outputs) {
    CookTexturePrep prep = {};
    TextureBlobAsset* tex = cook_texture_prepare(layout, qvt_path, text, text_length, blob_size, allocator,
                                                 texture_type, inputs, outputs, nullptr, 0, &prep);
    // Covers failure, where tex is null, and the raw payload, whose record is complete without an
    // encode.
    if (!tex || !prep.ready) return tex;
    TexBcJob job = {};
    job.pixels = prep.pixels;
    job.width = prep.width;
    job.height = prep.height;
    job.mode = prep.bc_mode;
    job.max_size = prep.max_size;
    job.srgb = prep.srgb;
    // The job writes its results into prep, where cook_texture_write_out picks them up.
    job.blocks_out = &prep.bc_levels;
    // The RGBA chain is needed only by the CPU codecs. Outputs of 1 asks for none, while 2 or
    // more, such as 3, requests it.
    job.rgba_out = prep.outputs >= 2 ? &prep.rgba_chain : nullptr;
    job.allocator = *allocator;
    // A failed batch is only noted here; the write step is still called because it reports the
    // error and frees the pixels.
    prep.gpu_ok = tex_mipgen_build_bc_batch(&job, 1, allocator) ? 1u : 0u;
    return cook_texture_write_out(&prep, outputs, allocator) ? tex : nullptr;
}
