// entity_cook.cpp: texture source sizes, point bounds and quaternion helpers.
#include "engine/assets/cook/entity_cook.h"

#include <math.h>

#include "engine/assets/import/asset_importer_model_records.h"
#include "lib/data/qvtext.h"
#include "lib/fmt.h"
#include "lib/image/image.h"
#include "os/os_file.h"

u32 cook_texture_source_size(const CookRoots* tree, const char* name, u32* width, u32* height, Allocator* allocator) {
    if (!name || !name[0]) return 0;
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

static f32* quat_set(f32 out[4], f32 x, f32 y, f32 z, f32 w) {
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
    return out;
}

f32* quat_identity(f32 out[4]) {
    return quat_set(out, 0, 0, 0, 1);
}

f32* quat_conjugate(f32 out[4], const f32 q[4]) {
    return quat_set(out, -q[0], -q[1], -q[2], q[3]);
}

f32* quat_mul(f32 out[4], const f32 a[4], const f32 b[4]) {
    f32 ax = a[0], ay = a[1], az = a[2], aw = a[3], bx = b[0], by = b[1], bz = b[2], bw = b[3];
    return quat_set(out, aw * bx + ax * bw + ay * bz - az * by, aw * by - ax * bz + ay * bw + az * bx,
                    aw * bz + ax * by - ay * bx + az * bw, aw * bw - ax * bx - ay * by - az * bz);
}

f32* quat_normalize(f32 out[4], const f32 q[4]) {
    f32 len2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (!(len2 > 0)) return quat_identity(out);
    f32 inv = 1.0f / sqrtf(len2);
    return quat_set(out, q[0] * inv, q[1] * inv, q[2] * inv, q[3] * inv);
}

f32* quat_nlerp(f32 out[4], const f32 a[4], const f32 b[4], f32 t) {
    f32 dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
    f32 s = dot >= 0 ? 1.0f : -1.0f;
    f32 q[4];
    for (u32 k = 0; k < 4; k++) q[k] = a[k] * (1 - t) + b[k] * (t * s);
    return quat_normalize(out, q);
}

f32* quat_rotate(f32 out[3], const f32 q[4], const f32 v[3]) {
    f32 len2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (!(len2 > 0)) {
        out[0] = out[1] = out[2] = 0;
        return out;
    }
    f32 n[4];
    quat_normalize(n, q);
    f32 ux = n[0], uy = n[1], uz = n[2], s = n[3];
    f32 uv = ux * v[0] + uy * v[1] + uz * v[2];
    f32 uu = ux * ux + uy * uy + uz * uz;
    f32 cx = uy * v[2] - uz * v[1], cy = uz * v[0] - ux * v[2], cz = ux * v[1] - uy * v[0];
    f32 r[3] = {2 * uv * ux + (s * s - uu) * v[0] + 2 * s * cx, 2 * uv * uy + (s * s - uu) * v[1] + 2 * s * cy,
                2 * uv * uz + (s * s - uu) * v[2] + 2 * s * cz};
    out[0] = r[0];
    out[1] = r[1];
    out[2] = r[2];
    return out;
}

// m(r, c) through the matrix's column stride.
static f32* quat_from_columns(f32 out[4], const f32* m, u32 stride) {
    f32 m00 = m[0], m10 = m[1], m20 = m[2];
    f32 m01 = m[stride], m11 = m[stride + 1], m21 = m[stride + 2];
    f32 m02 = m[2 * stride], m12 = m[2 * stride + 1], m22 = m[2 * stride + 2];
    f32 trace = m00 + m11 + m22;
    if (trace >= 0) {
        f32 r = sqrtf(trace + 1), f = 0.5f / r;
        return quat_set(out, (m21 - m12) * f, (m02 - m20) * f, (m10 - m01) * f, r / 2);
    }
    if (m00 >= m11 && m00 >= m22) {
        f32 r = sqrtf(1 + m00 - m11 - m22), f = 0.5f / r;
        return quat_set(out, r / 2, (m01 + m10) * f, (m02 + m20) * f, (m21 - m12) * f);
    }
    if (m11 >= m22) {
        f32 r = sqrtf(1 + m11 - m00 - m22), f = 0.5f / r;
        return quat_set(out, (m01 + m10) * f, r / 2, (m12 + m21) * f, (m02 - m20) * f);
    }
    f32 r = sqrtf(1 + m22 - m00 - m11), f = 0.5f / r;
    return quat_set(out, (m02 + m20) * f, (m12 + m21) * f, r / 2, (m10 - m01) * f);
}

f32* quat_from_mat3(f32 out[4], const f32 m[9]) {
    return quat_from_columns(out, m, 3);
}

f32* quat_from_mat4(f32 out[4], const f32 m[16]) {
    return quat_from_columns(out, m, 4);
}
