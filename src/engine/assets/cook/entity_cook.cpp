// entity_cook.cpp: texture source sizes and point bounds.
#include "engine/assets/cook/entity_cook.h"

#include <math.h>

#include "engine/assets/import/asset_importer_model_records.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "lib/image/image.h"
#include "os/os_file.h"

u32 cook_texture_source_size(const CookRoots* tree, const char* name, u32* width, u32* height, Allocator* allocator) {
    // Both names come from record text (a terrain's, then the texture's): one that climbs out of
    // the trees is no texture of the project.
    if (!name || !name[0] || !cook_source_name_ok(name)) return 0;
    CookRootList roots = cook_root_list(tree);
    char* slashed = (char*)string_fmt(allocator, "/%", FMT_ARGS(name)).value;
    char* text_path = cook_find_with_ext(&roots, slashed, "", allocator);
    if (!text_path) return 0;
    OsFileData text = os_read_file(text_path, allocator);
    if (!text.ok) return 0;
    u32 size = 0;
    const TextureBlobAsset* tex = (const TextureBlobAsset*)qvtext_cook_blob(String{(const char*)text.data, text.size},
                                                                            &texture_blob_asset_type, &size, allocator);
    if (!tex) return 0;
    const char* image_name = blob_string_text(&tex->image.path);
    if (!cook_source_name_ok(image_name)) return 0;
    u32 fallback = 0;
    char* image_path = cook_find_image_source(tree, image_name, &fallback, allocator);
    if (!image_path) return 0;
    OsFileData bytes = os_read_file(image_path, allocator);
    if (!bytes.ok) return 0;
    ImageInfo info = {};
    // A cooked image under out_dir was already turned upright; a source under the roots was not.
    if (!image_probe(bytes.data, bytes.size, fallback, &info)) return 0;
    *width = info.width;
    *height = info.height;
    return 1;
}

void points_bounds(const f32* points, u32 count, f32 min[3], f32 max[3]) {
    if (count == 0) return;
    for (u32 k = 0; k < 3; k++) min[k] = max[k] = points[k];
    for (u32 i = 1; i < count; i++)
        for (u32 k = 0; k < 3; k++) {
            f32 v = points[i * 3 + k];
            if (v < min[k]) min[k] = v;
            if (v > max[k]) max[k] = v;
        }
}
