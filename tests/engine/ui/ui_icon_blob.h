// Cooks a stroke-icon blob the way an icon set is stored (blob builder, typed arrays, header),
// for the paint planning tests, the pixel test and the icon fuzz entry.
#pragma once

#include <string.h>

#include <vector>

#include "engine/ui/ui_paint.h"
#include "lib/blob_asset.h"

inline std::vector<u8> test_icon_blob(f32 view_w, f32 view_h, const std::vector<UIIconStroke>& strokes,
                                      const std::vector<UIIconStrokePoint>& points) {
    BlobBuilder b;
    blob_builder_begin(&b);
    UIIconStrokesBlob* root = (UIIconStrokesBlob*)blob_builder_alloc(&b, sizeof(UIIconStrokesBlob), 8);
    root->view_w = view_w;
    root->view_h = view_h;
    void* s = blob_builder_alloc_array(&b, &root->strokes, sizeof(UIIconStroke), 4, blob_type_hash("UIIconStroke"),
                                       (u32)strokes.size());
    if (!strokes.empty()) memcpy(s, strokes.data(), strokes.size() * sizeof(UIIconStroke));
    void* p = blob_builder_alloc_array(&b, &root->points, sizeof(UIIconStrokePoint), 4,
                                       blob_type_hash("UIIconStrokePoint"), (u32)points.size());
    if (!points.empty()) memcpy(p, points.data(), points.size() * sizeof(UIIconStrokePoint));
    blob_write_header(&root->header, &b, "UIIconStrokesBlob");
    std::vector<u8> out(b.size);
    blob_builder_finish_into(&b, out.data());
    blob_builder_end(&b);
    return out;
}
