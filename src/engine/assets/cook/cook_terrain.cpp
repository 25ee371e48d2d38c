// cook_terrain.cpp: child texture formats by role and the group size checks of a terrain.
#include "engine/assets/cook/cook_terrain.h"

#include "engine/assets/asset_terrain.h"
#include "engine/assets/cook/entity_cook.h"
#include "engine/assets/import/asset_importer_model_records.h"
#include "engine/assets/tex_mipgen/tex_cpu.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Prepares a terrain's child textures so that each group can be packed as one array. The prepass
// parses the terrain text, gathers the splatmap paths and the layer paths by role, and has each
// child's text set to its role's format. Only then are the groups compared for size, so child
// texts may already have been rewritten when the result is 0. Missing names travel as null
// pointers, which both the format step and the size check pass over.
u32 terrain_check_group_dimensions(const CookLayout* layout, const char* terrain, const char* group,
                                   const char* const* textures, u32 count, Allocator* allocator) {
    // A lone texture has nothing to disagree with, so its source is not even looked up.
    if (count < 2) return 1;
    const char* first = nullptr;
    u32 first_w = 0, first_h = 0;
    for (u32 i = 0; i < count; i++) {
        u32 w = 0, h = 0;
        if (!textures[i] || !textures[i][0] ||
            !cook_texture_source_size(&layout->assets, textures[i], &w, &h, allocator))
            continue;
        // The first texture whose size is known becomes the reference, which need not be entry 0.
        // With sizes unknown, 1024x1024 and 512x512, entry 1 is the reference and entry 2 fails.
        if (!first) {
            first = textures[i];
            first_w = w;
            first_h = h;
            continue;
        }
        if (w != first_w || h != first_h) {
            QV_LOG_ERROR("assets",
                         "terrain '%': % group has mismatched dimensions. '%' is %x%, '%' is %x%. all textures in a "
                         "terrain group must share dimensions for texture_2d_array packing. resize them in the source "
                         "pngs (or add a cooker resize pass — todo).",
                         terrain, group, first, first_w, first_h, textures[i], w, h);
            return 0;
        }
    }
    return 1;
}

// Loads the child's text, changes only the format field of the parsed record and writes the whole
// record back to the same path. A child that is missing or does not parse counts as done, so 0 is
// left for a failed rewrite.
u32 cook_terrain_child_format(const CookLayout* layout, const char* child, u32 format, Allocator* allocator) {
    if (!child || !child[0]) return 1;
    // The name comes from the terrain's text and the child is rewritten in place: a name that
    // climbs out of the asset roots would rewrite a file beside them.
    if (!cook_source_name_ok(child)) {
        QV_LOG_WARN("assets", "terrain prepass: child texture '%' is not a path below the asset roots", child);
        return 1;
    }
    CookRootList roots = cook_root_list(&layout->assets);
    char* slashed = (char*)string_fmt(allocator, "/%", FMT_ARGS(child)).value;
    char* path = cook_find_with_ext(&roots, slashed, "", allocator);
    if (!path) {
        QV_LOG_WARN("assets", "terrain prepass: missing child texture .qvt: %", child);
        return 1;
    }
    OsFileData text = os_read_file(path, allocator);
    if (!text.ok) {
        QV_LOG_WARN("assets", "terrain prepass: missing child texture .qvt: %", path);
        return 1;
    }
    u32 size = 0;
    TextureBlobAsset* tex = (TextureBlobAsset*)qvtext_cook_blob(String{(const char*)text.data, text.size},
                                                                &texture_blob_asset_type, &size, allocator);
    if (!tex) {
        QV_LOG_WARN("assets", "terrain prepass: failed to parse %", path);
        return 1;
    }
    u32 w = 0, h = 0;
    // The size adjustment has to precede the comparison below. A child asked for BC3 but already
    // stored as BC7 because it is small would otherwise be set back to BC3. When the source cannot
    // be sized, the role's format is used as given.
    if (cook_texture_source_size(&layout->assets, child, &w, &h, allocator)) format = tex_format_for_size(format, w, h);
    if (tex->format == format) return 1;
    tex->format = format;
    StringBuilder sb = sb_create(4096, allocator);
    // Success needs both steps: the record turned into text, and that text in place on disk.
    if (qvtext_write(&sb, &texture_blob_asset_type, tex, QV_BLOB_ASSET_VERSION) &&
        cook_write_if_changed(path, sb_cstr(&sb), sb_len(&sb), allocator))
        return 1;
    QV_LOG_ERROR("assets", "terrain prepass: failed to write %", path);
    return 0;
}

// An empty path becomes null, the form in which later steps recognise an unused slot.
static const char* terrain_ref_path(const StringBlob* path) {
    return path->len ? blob_string_text(path) : nullptr;
}

u32 cook_terrain_prepass(const CookLayout* layout, const char* terrain_path, Allocator* allocator) {
    OsFileData text = os_read_file(terrain_path, allocator);
    if (!text.ok) {
        QV_LOG_WARN("assets", "terrain prepass: failed to read %", terrain_path);
        return 0;
    }
    u32 size = 0;
    const TerrainBlobAsset* terrain = (const TerrainBlobAsset*)qvtext_cook_blob(
        String{(const char*)text.data, text.size}, &terrain_blob_asset_type, &size, allocator);
    if (!terrain) {
        QV_LOG_WARN("assets", "terrain prepass: failed to parse %", terrain_path);
        return 0;
    }
    u32 splat_count = 0, layer_count = 0;
    const TerrainSplatmapBlob* splats = terrain_splatmap_items(terrain, &splat_count);
    const TerrainLayerBlob* layers = terrain_layer_items(terrain, &layer_count);
    u32 written = 1;  // 0 once a child could not be brought to its format
    // The extra element keeps the request above zero bytes for a terrain without splatmaps.
    const char** splat_paths = (const char**)allocator->alloc(allocator->user, (splat_count + 1) * sizeof(char*), 8, 1);
    for (u32 i = 0; i < splat_count; i++) {
        splat_paths[i] = terrain_ref_path(&splats[i].texture.path);
        // The call stands to the right of &=, so it runs even after an earlier child has failed;
        // one failure does not keep the others from being tried.
        written &= cook_terrain_child_format(layout, splat_paths[i], TEX_FORMAT_BC3, allocator);
    }
    // Per role, the paths of every layer in layer order: albedo, normal, mask.
    const char** role_paths =
        (const char**)allocator->alloc(allocator->user, (3 * layer_count + 1) * sizeof(char*), 8, 1);
    static const u32 role_format[3] = {TEX_FORMAT_BC3, TEX_FORMAT_BC5, TEX_FORMAT_BC3};
    for (u32 i = 0; i < layer_count; i++) {
        const TerrainTextureRef* refs[3] = {&layers[i].albedo, &layers[i].normal, &layers[i].mask};
        for (u32 r = 0; r < 3; r++) {
            // Paths are stored role by role, so each role is one contiguous run for the group
            // check. With 4 layers, the normal (r = 1) of layer 2 lands at 1 * 4 + 2 = 6.
            role_paths[r * layer_count + i] = terrain_ref_path(&refs[r]->path);
            written &= cook_terrain_child_format(layout, role_paths[r * layer_count + i], role_format[r], allocator);
        }
    }
    // A size mismatch ends the prepass here, before the layer groups are compared.
    if (!terrain_check_group_dimensions(layout, terrain_path, "splatmaps", splat_paths, splat_count, allocator))
        return 0;
    if (layer_count == 0) return written;
    static const char* const role_group[3] = {"layer albedos", "layer normals", "layer masks"};
    for (u32 r = 0; r < 3; r++)
        if (!terrain_check_group_dimensions(layout, terrain_path, role_group[r], role_paths + r * layer_count,
                                            layer_count, allocator))
            return 0;
    // Sizes agree at this point, but the result is still 0 if some child could not be rewritten.
    return written;
}
