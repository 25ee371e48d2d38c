// model_import_stages.cpp: the work of the run-time import's states: parsing and the texture plan,
// waiting for cooked shaders, decoding one texture into its KTX memory, building the blobs,
// publishing them, waiting for the model and uploading its textures, and the import's file loader.
#include <string.h>

#include "engine/assets/import/import_assemble.h"
#include "engine/assets/import/import_materials.h"
#include "engine/assets/import/import_model.h"
#include "engine/assets/import/model_import.h"
#include "engine/assets/tex_mipgen/tex_mipgen.h"
#include "lib/fmt.h"
#include "lib/image/image.h"
#include "lib/image/ktx.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Copies into the job's own arena, so the text outlives the work arena that model_import_drop_work
// destroys. A null text becomes "".
static char* stage_strdup(ModelImportJob* job, const char* text) {
    return (char*)string_fmt(&job->alloc, "%", FMT_ARGS(text ? text : "")).value;
}

// ---- The import's callbacks ----

bool model_import_read_file(ModelImportJob* job, const char* uri, const u8** data, u32* size) {
    // Keeps what follows the last slash of either kind: "tex/skin.png" gives "skin.png", and a uri
    // without a separator stays whole.
    const char* name = uri;
    for (const char* p = uri; *p; p++)
        if (*p == '/' || *p == '\\') name = p + 1;
    // Runs from strict to loose: whole uri, file name, then both again ignoring case. Each pass
    // tries all files before the next begins, so an exact match late in the list beats a loose one
    // early in it. With "Skin.PNG" and "skin.png" dropped, "tex/skin.png" finds nothing in pass 0
    // and the second file in pass 1.
    for (u32 pass = 0; pass < 4; pass++) {
        const char* want = (pass & 1) ? name : uri;
        for (u32 i = 0; i < job->file_count; i++) {
            const char* have = job->files[i].name;
            if (pass < 2 ? strcmp(have, want) != 0 : !cstr_eq_nocase(have, want)) continue;
            *data = job->file_data[i];
            *size = (u32)job->files[i].size;
            return true;
        }
    }
    // Kept so that model_import_parse can name the absent companion file when parsing fails; a
    // later miss replaces an earlier one.
    job->missing_uri = stage_strdup(job, uri);
    return false;
}

// Adapts the job to the import's callback shape. The allocator goes unused because the bytes
// returned are the job's own file data, not a copy.
static bool read_file_fn(void* user, const char* uri, const u8** data, u32* size, Allocator*) {
    return model_import_read_file((ModelImportJob*)user, uri, data, size);
}

// Finds the path in shader_paths and uses the same index in shaders. model_import_parse fills both
// only after import_parse_gltf has returned, so a lookup can succeed only later. A null path skips
// the loop and gives null.
MaterialShaderBlobAsset* model_import_find_shader(ModelImportJob* job, const char* path) {
    for (u32 i = 0; path && i < job->shader_count; i++) {
        if (strcmp(job->shader_paths[i], path) != 0) continue;
        if (!job->shaders[i] || !asset_is_ready(job->assets, job->shaders[i])) return nullptr;
        return (MaterialShaderBlobAsset*)asset_get_blob(job->assets, job->shaders[i]);
    }
    return nullptr;
}

static MaterialShaderBlobAsset* find_shader_fn(void* user, const char* path, Allocator*) {
    return model_import_find_shader((ModelImportJob*)user, path);
}

// ---- Parsing and the texture plan ----

static const GltfImage* plan_image(const GltfImport* import, i32 index) {
    // An index outside the document, -1 included, gives null, so callers need only one check for
    // "no such image".
    return index >= 0 && (u32)index < import->doc.image_count ? &import->doc.images[index] : nullptr;
}

// Probes an image the plan decodes: its size, or a failure naming the image.
static bool plan_probe(ModelImportJob* job, i32 index, ImageInfo* info) {
    const GltfImage* image = plan_image(job->document, index);
    const char* name = image && image->name ? image->name : "?";
    *info = {};
    // An image can be listed without bytes; it has to be refused here, before the probe is given a
    // null pointer or a zero size.
    if (!image || !image->data || !image->data_size) {
        model_import_fail(job, "image '%' cannot be decoded: %", FMT_ARGS(name, "no embedded image data"));
        return false;
    }
    if (!image_probe(image->data, image->data_size, 0, info)) {
        model_import_fail(job, "image '%' cannot be decoded: %", FMT_ARGS(name, info->error ? info->error : "?"));
        return false;
    }
    // Tested on the probed size, before any memory is sized from it. A side exactly at the limit
    // passes.
    if (info->width > QV_IMPORT_IMAGE_SIDE_MAX || info->height > QV_IMPORT_IMAGE_SIDE_MAX) {
        model_import_fail(job, "image '%' is %x%, larger than % on a side",
                          FMT_ARGS(name, info->width, info->height, QV_IMPORT_IMAGE_SIDE_MAX));
        return false;
    }
    return true;
}

// Works out one texture's sources, size, colour space and path. It takes no pixel memory, so the
// caller can add up all sizes first. On false the job has already failed through plan_probe.
static bool plan_texture(ModelImportJob* job, u32 i, ModelImportTexture* t) {
    const GltfImage* image = &job->document->doc.images[i];
    t->source = (i32)i;
    t->occlusion = -1;
    // The image only feeds another texture, so it gets no size or memory. It keeps its slot
    // because document images, job->textures and built_textures share one index.
    if (image->importer_flags & IMPORT_IMAGE_FLAG_PACKED_ONLY) {
        t->skip = 1;
        return true;
    }
    const ImportPackedImage* packed =
        (image->importer_flags & IMPORT_IMAGE_FLAG_PACKED) ? (const ImportPackedImage*)image->importer_data : nullptr;
    if (packed) {
        t->packed = 1;
        // The metallic-roughness image leads when there is one: with metallic_roughness 3 and
        // occlusion 5, source is 3 and occlusion is 5. Without it the occlusion image becomes the
        // source and occlusion stays -1, which sends model_import_decode_texture to its fill
        // branch.
        t->source = packed->metallic_roughness >= 0 ? packed->metallic_roughness : packed->occlusion;
        t->occlusion = packed->metallic_roughness >= 0 ? packed->occlusion : -1;
    }
    ImageInfo info = {};
    if (!plan_probe(job, t->source, &info)) return false;
    ImageInfo occ = {};
    // The occlusion image must be decodable too, but its size may differ from the source's,
    // because decoding resamples it.
    if (t->occlusion >= 0 && !plan_probe(job, t->occlusion, &occ)) return false;
    t->width = info.width;
    t->height = info.height;
    t->mip_width = info.width;
    t->mip_height = info.height;
    // Halves both sides together until both fit, rounding down and stopping at 1. With a limit of
    // 4096, 10000x3000 becomes 5000x1500 and then 2500x750, so halvings is 2. The limit must be at
    // least 1. The loop in model_import_decode_texture repeats this rounding and has to stay in
    // step with it, or mip 0 would not fit its place.
    while (t->mip_width > job->max_texture_size || t->mip_height > job->max_texture_size) {
        t->mip_width = t->mip_width > 1 ? t->mip_width / 2 : 1;
        t->mip_height = t->mip_height > 1 ? t->mip_height / 2 : 1;
        t->halvings++;
    }
    t->mip_count = tex_mip_level_count(t->mip_width, t->mip_height);
    u32 usage = job->document->image_usage ? job->document->image_usage[i] : 0;
    // Relies on the order of the usage values: colour and anything above IMPORT_IMAGE_ORM count as
    // sRGB, the rest as linear data. A new usage value must be placed with that in mind.
    t->is_srgb = usage == IMPORT_IMAGE_COLOR || usage > IMPORT_IMAGE_ORM ? 1u : 0u;
    t->analyse_alpha = usage != IMPORT_IMAGE_NORMAL ? 1u : 0u;
    // Sized from the halved mip 0, not from the source image, so a large source costs heap memory
    // only for what is kept.
    t->ktx_size = (u32)ktx_rgba8_file_size(t->mip_width, t->mip_height, t->mip_count);
    // The two leading % are two placeholders in a row, so the folder must end in its slash:
    // "_import/3/t/" and "skin" give "_import/3/t/skin_rgba8.ktx".
    t->ktx_path = string_fmt(&job->alloc, "%%_rgba8.ktx", FMT_ARGS(job->texture_folder, image->name)).value;
    return true;
}

// Parses, plans every texture, checks the heap, and only then allocates and requests shaders. An
// early return comes after model_import_fail, which has set the next state; the move to waiting
// for shaders is the last statement.
void model_import_parse(ModelImportJob* job) {
    const ModelImportFile* model = &job->files[job->model_file];
    GltfImportDesc desc = {};
    desc.name = model->name;
    desc.data = job->file_data[job->model_file];
    desc.size = (u32)model->size;
    desc.read_file = read_file_fn;
    desc.read_file_user = job;
    desc.find_shader = find_shader_fn;
    desc.find_shader_user = job;
    GltfImport* import = (GltfImport*)job->work_alloc.alloc(job->work_alloc.user, sizeof(GltfImport), 16, 1);
    job->document = import;
    if (!import_parse_gltf(&desc, import, &job->work_alloc)) {
        // A missing companion file is the more useful reason, so it goes before the parser's own
        // error text.
        if (job->missing_uri)
            model_import_fail(job, "missing file '%': drop it together with the model", FMT_ARGS(job->missing_uri));
        else
            model_import_fail(job, "%", FMT_ARGS(import->error[0] ? import->error : "not a readable glTF file"));
        return;
    }
    // Has to wait for the parse, which supplies the stem: import 3 with stem "chair" gives
    // "_import/3/chair.qva".
    job->model_path = string_fmt(&job->alloc, "_import/%/%.qva", FMT_ARGS(job->import_id, import->stem)).value;

    u32 count = import->doc.image_count;
    // One extra element keeps the request above zero bytes for a model without images.
    job->textures = (ModelImportTexture*)job->work_alloc.alloc(job->work_alloc.user,
                                                               sizeof(ModelImportTexture) * (count + 1), 16, 1);
    job->texture_count = count;
    // Summed in 64 bits, since each size is 32-bit and many textures together can pass 4 GB.
    u64 need = 0;
    for (u32 i = 0; i < count; i++) {
        if (!plan_texture(job, i, &job->textures[i])) return;
        if (!job->textures[i].skip) need += job->textures[i].ktx_size;
    }
    u64 free = asset_heap_largest_free(job->assets);
    // Asks for an eighth more than the sum: 800 MB of textures need 900 MB free. An answer of 0
    // skips this test, and the null check on each allocation below then decides.
    if (free && free < need + need / 8) {
        model_import_fail(job, "its textures need % but the asset system has % free", FMT_ARGS(need, free));
        return;
    }
    for (u32 i = 0; i < count; i++) {
        ModelImportTexture* t = &job->textures[i];
        if (t->skip) continue;
        // Taken from the asset heap, not the work arena, because register_all hands this memory
        // over without a copy. Until then the job owns it, and model_import_release gives it back
        // if the job ends early.
        t->pixels = (u8*)asset_heap_alloc(job->assets, t->ktx_size);
        if (!t->pixels) {
            model_import_fail(job, "out of asset memory for its textures", FMT_ARGS());
            return;
        }
        t->mip_offsets = (u64*)job->work_alloc.alloc(job->work_alloc.user, 8ull * t->mip_count, 16, 1);
        // Fills mip_offsets as well as the header. Doing it here leaves the decoding lanes with
        // nothing to write but pixels at known offsets.
        ktx_rgba8_write_header(t->pixels, t->mip_width, t->mip_height, t->mip_count, t->is_srgb, t->mip_offsets);
    }
    // Must be ready before decoding starts, since all lanes read the same tables without building
    // them.
    tex_srgb_luts_init(&job->luts, &job->work_alloc);

    const char* paths[QV_MODEL_IMPORT_SHADERS_MAX] = {};
    job->shader_count = import_list_material_shaders(import, paths, QV_MODEL_IMPORT_SHADERS_MAX, &job->work_alloc);
    for (u32 i = 0; i < job->shader_count; i++) {
        job->shader_paths[i] = stage_strdup(job, paths[i]);
        String stem = string_path_stem(String{paths[i], (u32)strlen(paths[i])}, &job->work_alloc);
        AssetLoadDesc load = {};
        // Only the stem of the source path counts: a stem of "skin" requests
        // "/shaders/skin_material.qvt".
        load.path = string_fmt(&job->work_alloc, "/shaders/%_material.qvt", FMT_ARGS(stem)).value;
        load.type_name = "MaterialShaderBlobAsset";
        job->shaders[i] = asset_load(job->assets, &load);
        // A refused request never changes state: waiting for it would never end.
        if (!job->shaders[i]) {
            model_import_fail(job, "material shader % could not be requested", FMT_ARGS(job->shader_paths[i]));
            return;
        }
    }
    job->next_state = MODEL_IMPORT_LOADING_SHADERS;
}

// Polls without blocking: while a shader is still loading it returns with next_state untouched,
// and the next step asks again. With no shaders it moves on at once.
void model_import_wait_shaders(ModelImportJob* job) {
    for (u32 i = 0; i < job->shader_count; i++) {
        u32 state = asset_get_state(job->assets, job->shaders[i]);
        if (state == ASSET_STATE_FAILED) {
            model_import_fail(job, "material shader % is not cooked", FMT_ARGS(job->shader_paths[i]));
            return;
        }
        if (state != ASSET_STATE_READY) return;
    }
    job->next_progress = 0;
    job->next_state = MODEL_IMPORT_DECODING;
}

// ---- Decoding (any lane) ----

static u8* decode_image(const GltfImage* image, ImageInfo* info) {
    // Caps the total pixel count, where plan_probe capped each side. A non-null result belongs to
    // the caller, who releases it with image_free and the same info.
    ImageDecodeOptions options = {};
    options.max_pixels = (u64)QV_IMPORT_IMAGE_SIDE_MAX * QV_IMPORT_IMAGE_SIDE_MAX;
    *info = {};
    return image && image->data ? image_decode_rgba8(image->data, image->data_size, &options, info) : nullptr;
}

// Lanes can run this side by side for different indexes: it writes only this texture's entry and
// pixel memory and reads the document and tables. It does not call model_import_fail, whose writes
// to the job are shared, but reports failure by returning false.
bool model_import_decode_texture(ModelImportJob* job, u32 index) {
    ModelImportTexture* t = &job->textures[index];
    if (t->skip) {
        t->done = 1;
        return true;
    }
    ImageInfo info = {};
    u8* px = decode_image(plan_image(job->document, t->source), &info);
    if (!px) return false;
    // The KTX memory was sized from the probe. A decoder that reports another size would make the
    // copy and the downsampling below run past their buffers, so the image is refused.
    if (info.width != t->width || info.height != t->height) {
        image_free(px, &info);
        return false;
    }
    u64 texels = (u64)t->width * t->height;
    if (t->packed) {
        if (t->occlusion >= 0) {
            ImageInfo occ_info = {};
            u8* occ = decode_image(plan_image(job->document, t->occlusion), &occ_info);
            if (!occ) {
                image_free(px, &info);
                return false;
            }
            // Replaces the red channel with occlusion, stretched or shrunk to the source's size;
            // the other channels keep their metallic-roughness data.
            tex_resample_channel_r(px, t->width, t->height, occ, occ_info.width, occ_info.height);
            image_free(occ, &occ_info);
        } else {
            // Here px is the occlusion image itself, so the channels that a metallic-roughness
            // image would have supplied are filled in.
            tex_orm_fill_without_mr(px, texels);
        }
        // Done before the alpha test below, so that leftover alpha in a source image cannot mark a
        // packed texture as transparent.
        for (u64 i = 0; i < texels; i++) px[i * 4 + 3] = 255;
    }
    // Looks at the full-size pixels, because halving averages alpha and would turn hard cutout
    // edges into in-between values.
    if (t->analyse_alpha) tex_alpha_classify(px, texels, &t->has_alpha, &t->has_alpha_cutoff);
    const TexSrgbLuts* luts = t->is_srgb ? &job->luts : nullptr;
    u8* mip0 = t->pixels + t->mip_offsets[0];
    // Only the last halving writes into the KTX memory, which has no room for larger levels;
    // earlier ones go to scratch memory. For 8192x8192 with a limit of 2048, the 4096 level is
    // scratch and the 2048 level lands in mip 0.
    if (t->halvings) {
        TempAllocScope scope;
        temp_alloc_scope_begin(&scope, nullptr);
        const u8* src = px;
        u32 w = t->width, h = t->height;
        for (u32 k = 0; k < t->halvings; k++) {
            u32 dw = w > 1 ? w / 2 : 1, dh = h > 1 ? h / 2 : 1;
            u8* dst =
                k + 1 == t->halvings ? mip0 : (u8*)scope.allocator.alloc(scope.allocator.user, (u64)dw * dh * 4, 16, 0);
            tex_downsample_2x2_rgba8(src, w, h, dst, luts);
            src = dst;
            w = dw;
            h = dh;
        }
        temp_alloc_scope_end(&scope);
    } else {
        memcpy(mip0, px, texels * 4);
    }
    image_free(px, &info);
    u32 w = t->mip_width, h = t->mip_height;
    // Each level is made from the one before it, already in the KTX memory, so the order cannot
    // change. A 4x2 mip 0 yields 2x1 and then 1x1.
    for (u32 level = 1; level < t->mip_count; level++) {
        tex_downsample_2x2_rgba8(t->pixels + t->mip_offsets[level - 1], w, h, t->pixels + t->mip_offsets[level], luts);
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
    }
    t->done = 1;
    return true;
}

// ---- Building ----

void model_import_build(ModelImportJob* job) {
    // The order matters: textures need the alpha found while decoding, the alpha passes need
    // textures and materials together, and the submesh and node lists read the finished model
    // blob.
    GltfImport* import = job->document;
    Allocator* work = &job->work_alloc;
    u32 count = job->texture_count;
    job->built_textures = (ImportedTexture*)work->alloc(work->user, sizeof(ImportedTexture) * (count + 1), 16, 1);
    for (u32 i = 0; i < count; i++) {
        // Skipped images pass zeros and are still built, which keeps built_textures aligned with
        // the document's image indexes; register_all leaves them out.
        ImportTextureAlpha alpha = {job->textures[i].has_alpha, job->textures[i].has_alpha_cutoff};
        if (!import_build_texture(import, i, job->texture_folder, &alpha, work, &job->built_textures[i])) {
            model_import_fail(job, "a texture could not be built", FMT_ARGS());
            return;
        }
    }
    if (!import_build_materials(import, job->texture_folder, work, &job->materials)) {
        model_import_fail(job, "%", FMT_ARGS(import->error[0] ? import->error : "material build failed"));
        return;
    }
    import_mark_alpha_usage(import, job->texture_folder, job->built_textures, count, job->materials.items,
                            job->materials.count, work);
    import_apply_texture_alpha(import, job->texture_folder, job->built_textures, count, job->materials.items,
                               job->materials.count, work);
    for (u32 i = 0; i < job->materials.count; i++) {
        BlobAssetHeader* h = &job->materials.items[i].blob->header;
        h->magic = QV_BLOB_ASSET_MAGIC;
        h->version = QV_BLOB_ASSET_VERSION;
        h->asset_type_hash = blob_type_hash("MaterialBlobAsset");
        h->asset_size = job->materials.items[i].size;
    }
    // A file with only nodes, images or materials parses well but ends here, as there would be no
    // model to show.
    if (!import->doc.mesh_count) {
        model_import_fail(job, "the file holds no meshes", FMT_ARGS());
        return;
    }
    ImportModelResult model = {};
    if (!import_build_model(import, job->material_folder, work, &model)) {
        model_import_fail(job, "the model could not be built", FMT_ARGS());
        return;
    }
    // Must be set before the two calls below, which read the blob through the job. The blob is
    // work memory; publishing copies it.
    job->model_blob = model.data;
    job->model_size = model.size;
    model_import_build_submeshes(job);
    model_import_build_nodes(job);
    job->next_state = MODEL_IMPORT_REGISTERING;
}

// Views a blob pointer as a typed array. The count is bytes over element size, so 192 bytes of a
// 64-byte type give 3. An empty array or a different element size gives count 0 and null.
template <typename T>
static const T* blob_items(const BlobPtr* p, const char* type, u32* count) {
    *count = p->size && p->type_size == sizeof(T) ? p->size / (u32)sizeof(T) : 0;
    return *count ? (const T*)blob_ptr_get(p, sizeof(T), blob_type_hash(type), type) : nullptr;
}

// Pairs each submesh in the blob with the document primitive it came from, to recover names and
// material indexes. It does so by walking the document in build order, so its skipping rules must
// match those of import_build_model, or names would slide onto the wrong submeshes.
void model_import_build_submeshes(ModelImportJob* job) {
    const GltfDocument* doc = &job->document->doc;
    const ModelBlobAsset* model = (const ModelBlobAsset*)job->model_blob;
    u32 mesh_count = 0, total = 0;
    const MeshBlobAsset* meshes = blob_items<MeshBlobAsset>(&model->meshes, "MeshBlobAsset", &mesh_count);
    for (u32 m = 0; m < mesh_count; m++) total += meshes[m].submeshes.size / (u32)sizeof(SubMeshBlobAsset);
    // Taken from the job's arena, because the list is queried after the work arena is gone. The
    // extra element covers a total of zero.
    job->submeshes = arena_push_array(job->arena, ModelImportSubmesh, total + 1);
    // One flag per document mesh; a single hidden node that refers to a mesh is enough to set it.
    u8* hidden = (u8*)job->work_alloc.alloc(job->work_alloc.user, doc->mesh_count + 1, 16, 1);
    for (u32 n = 0; n < doc->node_count; n++)
        if (doc->nodes[n].mesh >= 0 && (u32)doc->nodes[n].mesh < doc->mesh_count && import_node_hidden(&doc->nodes[n]))
            hidden[doc->nodes[n].mesh] = 1;
    u32 built = 0;
    // m counts document meshes and built counts blob meshes; a hidden mesh advances only m. With
    // A, hidden B and C, the blob holds A and C, so m = 2 pairs with built = 1.
    for (u32 m = 0; m < doc->mesh_count && built < mesh_count; m++) {
        if (hidden[m]) continue;
        const GltfMesh* mesh = &doc->meshes[m];
        u32 sub_count = 0, k = 0;
        const SubMeshBlobAsset* subs =
            blob_items<SubMeshBlobAsset>(&meshes[built++].submeshes, "SubMeshBlobAsset", &sub_count);
        for (u32 p = 0; p < mesh->primitive_count; p++) {
            const GltfPrimitive* prim = &mesh->primitives[p];
            // Mode 4 is glTF's triangle list. Other primitives take no submesh, so k must not
            // advance for them.
            if (prim->mode != 4) continue;
            u32 pieces = import_count_primitive_pieces(prim);
            // One primitive can become several submeshes, and all get the same names and material.
            // If the first has 1 piece and the second 3, k = 0 belongs to the first and k = 1 to 3
            // to the second. The other two limits keep reads and writes inside their arrays.
            for (u32 q = 0; q < pieces && k < sub_count && job->submesh_count < total; q++, k++) {
                ModelImportSubmesh* s = &job->submeshes[job->submesh_count++];
                const GltfMaterial* material = prim->material >= 0 && (u32)prim->material < doc->material_count
                                                   ? &doc->materials[prim->material]
                                                   : nullptr;
                s->material_name = stage_strdup(job, material ? material->name : "");
                s->mesh_name = stage_strdup(job, mesh->name);
                // An index outside the document is stored as -1, in line with the empty material
                // name above.
                s->material = material ? prim->material : -1;
                memcpy(s->bounds_min, subs[k].aabb_min, sizeof s->bounds_min);
                memcpy(s->bounds_max, subs[k].aabb_max, sizeof s->bounds_max);
            }
        }
    }
}

// Copies the nodes and their texts out of the blob, because model_blob disappears with the work
// arena. Order is kept, so parent values remain valid indexes into the new list.
void model_import_build_nodes(ModelImportJob* job) {
    const ModelBlobAsset* model = (const ModelBlobAsset*)job->model_blob;
    u32 count = 0;
    const ModelNodeBlobAsset* nodes = blob_items<ModelNodeBlobAsset>(&model->nodes, "ModelNodeBlobAsset", &count);
    job->nodes = arena_push_array(job->arena, ModelImportNode, count + 1);
    job->node_count = count;
    for (u32 i = 0; i < count; i++) {
        const ModelNodeBlobAsset* n = &nodes[i];
        ModelImportNode* out = &job->nodes[i];
        out->name = stage_strdup(job, n->name.len ? blob_string_text(&n->name) : "");
        out->extras = n->extras.len ? stage_strdup(job, blob_string_text(&n->extras)) : nullptr;
        out->parent = n->parent;
        out->index = i;
        out->mesh = n->mesh;
        out->has_mesh = (n->flags & MODEL_NODE_FLAG_HAS_MESH) ? 1u : 0u;
        out->is_joint = (n->flags & MODEL_NODE_FLAG_JOINT) ? 1u : 0u;
        memcpy(out->local_position, n->local_position, 12);
        memcpy(out->local_rotation, n->local_rotation, 16);
        memcpy(out->local_scale, n->local_scale, 12);
        memcpy(out->model_position, n->model_position, 12);
        memcpy(out->model_rotation, n->model_rotation, 16);
        memcpy(out->model_scale, n->model_scale, 12);
    }
}

// ---- Registering ----

bool model_import_publish(ModelImportJob* job, const char* path, void* data, u32 size, bool copy) {
    // A path already published counts as success and the first blob stays. Memory handed over for
    // the repeat is freed here, so the caller gives it up in this case too.
    for (u32 i = 0; i < job->registered_count; i++) {
        if (strcmp(job->registered[i], path) != 0) continue;
        if (!copy) asset_heap_free(job->assets, data);
        return true;
    }
    void* blob = data;
    // Work arena data must be copied, since the registered blob has to outlive that arena. At
    // least 1 byte is requested, so an empty blob does not ask the heap for nothing.
    if (copy) {
        blob = asset_heap_alloc(job->assets, size ? size : 1);
        if (!blob) return false;
        memcpy(blob, data, size);
    }
    // A refusal gives the memory back to the heap itself.
    if (!asset_register_memory(job->assets, path, blob, size)) return false;
    // Doubles when full, say 16 to 32, so the starting capacity must not be zero. The old array
    // simply stays in the arena until the job goes.
    if (job->registered_count == job->registered_capacity) {
        const char** grown = arena_push_array(job->arena, const char*, job->registered_capacity * 2);
        memcpy(grown, job->registered, sizeof(char*) * job->registered_count);
        job->registered = grown;
        job->registered_capacity *= 2;
    }
    // This list is what model_import_release unregisters from, so a path is added only once
    // registration has succeeded. The text is copied because callers may build it in work memory.
    job->registered[job->registered_count++] = stage_strdup(job, path);
    return true;
}

// Publishes pixels, texture blobs, material blobs and then the model, so whatever an asset refers
// to is there before it. On a refusal it stops; the paths published so far stay listed for
// model_import_release.
static bool register_all(ModelImportJob* job) {
    for (u32 i = 0; i < job->texture_count; i++) {
        ModelImportTexture* t = &job->textures[i];
        if (t->skip) continue;
        // The pointer is cleared before the call so that a later release cannot free memory the
        // asset system now owns.
        u8* pixels = t->pixels;
        t->pixels = nullptr;  // handed over, whatever the answer
        if (!model_import_publish(job, t->ktx_path, pixels, t->ktx_size, false)) return false;
    }
    for (u32 i = 0; i < job->texture_count; i++) {
        const ImportedTexture* b = &job->built_textures[i];
        if (job->textures[i].skip) continue;
        const char* path = string_fmt(&job->work_alloc, "%%.qvt", FMT_ARGS(job->texture_folder, b->name)).value;
        if (!model_import_publish(job, path, b->blob, b->blob_size, true)) return false;
    }
    for (u32 i = 0; i < job->materials.count; i++) {
        const ImportedMaterial* m = &job->materials.items[i];
        const char* path = string_fmt(&job->work_alloc, "%%_mat.qvt", FMT_ARGS(job->material_folder, m->stem)).value;
        if (!model_import_publish(job, path, m->blob, m->size, true)) return false;
    }
    return model_import_publish(job, job->model_path, job->model_blob, job->model_size, true);
}

void model_import_register(ModelImportJob* job) {
    if (!register_all(job)) {
        model_import_fail(job, "its assets could not be registered", FMT_ARGS());
        return;
    }
    AssetLoadDesc load = {};
    load.path = job->model_path;
    load.type_name = "ModelBlobAsset";
    job->model = asset_load(job->assets, &load);
    if (!job->model) {
        model_import_fail(job, "% could not be requested", FMT_ARGS(job->model_path));
        return;
    }
    // Possible only now that every blob has been copied or handed over. From here on the document,
    // texture plan and build results are gone, and later states must use the job's arena alone.
    model_import_drop_work(job);
    job->next_state = MODEL_IMPORT_LOADING_MODEL;
}

// ---- Loading the model and uploading ----

void model_import_collect_uploads(ModelImportJob* job) {
    // Walks two levels, from the model's dependencies to theirs, first to bound the list and then
    // to fill it. Materials with 4 and 3 dependencies reserve 7 + 1 slots; if each has one shader
    // and they share one texture, 4 handles are stored.
    const AssetEntry* model = asset_get_entry(job->assets, job->model);
    u32 bound = 0;
    for (u32 i = 0; model && i < model->dep_count; i++) {
        const AssetEntry* m = asset_get_entry(job->assets, model->deps[i]);
        bound += m ? m->dep_count : 0;
    }
    job->uploads = arena_push_array(job->arena, AssetHandle, bound + 1);
    u64 texture_type = blob_type_hash("TextureBlobAsset");
    for (u32 i = 0; model && i < model->dep_count; i++) {
        const AssetEntry* m = asset_get_entry(job->assets, model->deps[i]);
        for (u32 k = 0; m && k < m->dep_count; k++) {
            const AssetEntry* t = asset_get_entry(job->assets, m->deps[k]);
            // Dependencies can be of other types, such as shaders, which have no place in the
            // upload list.
            if (!t || t->type_hash != texture_type) continue;
            bool seen = false;
            // Materials often share textures; without this test a shared one would take an extra
            // frame and inflate upload_count.
            for (u32 u = 0; u < job->upload_count && !seen; u++) seen = job->uploads[u] == m->deps[k];
            if (!seen) job->uploads[job->upload_count++] = m->deps[k];
        }
    }
}

void model_import_wait_model(ModelImportJob* job) {
    u32 state = asset_get_state(job->assets, job->model);
    if (state == ASSET_STATE_FAILED) {
        // The failing dependency tells the user more than the model's own path, which serves only
        // when none is reported.
        const char* dep = asset_failed_dependency_path(job->assets, job->model, 0);
        if (dep && strstr(dep, "shaders/"))
            model_import_fail(job, "shader variant % is not cooked: set runtime_model_import in qvproject.qvt and cook",
                              FMT_ARGS(dep));
        else
            model_import_fail(job, "% failed to load", FMT_ARGS(dep ? dep : job->model_path));
        return;
    }
    if (state != ASSET_STATE_READY) return;
    model_import_collect_uploads(job);
    // model_import_upload_one uses progress as its index into uploads, so counting must start
    // again from 0.
    job->next_progress = 0;
    job->next_state = job->renderer && model_import_texture_ready() ? MODEL_IMPORT_UPLOADING : MODEL_IMPORT_DONE;
}

void model_import_upload_one(ModelImportJob* job) {
    ModelImportTextureReadyFn* ready = model_import_texture_ready();
    // Handles one texture per call, reading progress and writing only next_progress.
    if (job->progress < job->upload_count && ready) {
        ready(job->renderer, job->assets, job->uploads[job->progress]);
        job->next_progress = job->progress + 1;
    }
    // Tests the new count, so the step that handles the last texture also ends the state: with 3
    // uploads, progress 2 gives 3 and the job is done. An empty list ends on the first call.
    if (job->next_progress >= job->upload_count || !ready) job->next_state = MODEL_IMPORT_DONE;
}
