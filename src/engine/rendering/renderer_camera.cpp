// renderer_camera.cpp: camera matrices, tangents, frusta, basis, look-at, rays and the stereo union.
#include "engine/rendering/renderer_camera.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/gpu_cull.h"
#include "os/os_log.h"

#define TAG RENDERER_LOG_TAG

static const f32 k_epsilon = 1.1920929e-7f;

// The backend's clip conventions: y grows upward, depth runs 0 to 1.
static bool clip_y_up(void) {
    return (gpu_get_clip_conventions() & 0xFFFFFFFFu) != 0;
}
static bool clip_depth_01(void) {
    return (gpu_get_clip_conventions() >> 32) != 0;
}

static f32 dot3(const f32* a, const f32* b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

static void cross3(f32 out[3], const f32 a[3], const f32 b[3]) {
    f32 r[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    memcpy(out, r, sizeof r);
}

// Unit length, or zero below the epsilon.
static void normalise3(f32 v[3]) {
    f32 len = sqrtf(dot3(v, v));
    if (len < k_epsilon) {
        v[0] = v[1] = v[2] = 0.0f;
        return;
    }
    for (u32 i = 0; i < 3; i++) v[i] /= len;
}

// The normalised rotation; zero stays zero.
static void unit_quat(const f32 q[4], f32 out[4]) {
    f32 len = sqrtf(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (u32 i = 0; i < 4; i++) out[i] = len > 0.0f ? q[i] / len : 0.0f;
}

static Vec3 basis(const Camera* c, u32 axis) {
    f32 q[4];
    unit_quat(c->rot, q);
    f32 x = q[0], y = q[1], z = q[2], w = q[3];
    if (axis == 0) return {1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)};
    if (axis == 1) return {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)};
    return {-(2 * (x * z + w * y)), -(2 * (y * z - w * x)), -(1 - 2 * (x * x + y * y))};
}

Vec3 camera_right(const Camera* c) {
    return basis(c, 0);
}
Vec3 camera_up(const Camera* c) {
    return basis(c, 1);
}
Vec3 camera_forward(const Camera* c) {
    return basis(c, 2);
}

void camera_set_tangents(Camera* c, f32 left, f32 right, f32 bottom, f32 top) {
    c->tan_left = left;
    c->tan_right = right;
    c->tan_bottom = bottom;
    c->tan_top = top;
}

void camera_set_lens_shift(Camera* c, f32 x, f32 y) {
    c->lens_shift_x = x;
    c->lens_shift_y = y;
}

void camera_tangents(const Camera* c, f32 aspect, f32 out[4]) {
    f32 l = c->tan_left, r = c->tan_right, b = c->tan_bottom, t = c->tan_top;
    if (l == 0.0f && r == 0.0f && b == 0.0f && t == 0.0f) {
        f32 fov = c->fov > 0.0f ? c->fov : 60.0f;
        t = tanf(fov * 0.008726646f);
        b = -t;
        r = t * aspect;
        l = -r;
    }
    f32 w = r - l, h = t - b;
    out[0] = l + w * c->lens_shift_x * 0.5f;
    out[1] = r + w * c->lens_shift_x * 0.5f;
    out[2] = b + h * c->lens_shift_y * 0.5f;
    out[3] = t + h * c->lens_shift_y * 0.5f;
}

void perspective_from_tangents(f32 m[16], f32 l, f32 r, f32 b, f32 t, f32 n, f32 f) {
    memset(m, 0, 16 * sizeof(f32));
    m[0] = 2.0f / (r - l);
    m[8] = (l + r) / (r - l);
    m[5] = 2.0f / (t - b);
    m[9] = (b + t) / (t - b);
    m[11] = -1.0f;
    // An infinite far plane, or one whose product with the near plane overflows, takes the limit of
    // the depth terms (f / (f - n) -> 1) where n * f / (f - n) would be inf / inf or inf.
    bool wide = !isfinite(n * f);
    f32 ratio = isinf(f) ? 1.0f : f / (f - n);
    if (clip_depth_01()) {
        m[10] = n / (n - f);
        m[14] = wide ? n * ratio : n * f / (f - n);
    } else {
        m[10] = isinf(f) ? -1.0f : -(n + f) / (f - n);
        m[14] = wide ? -2.0f * n * ratio : -2.0f * f * n / (f - n);
    }
    if (clip_y_up()) {
        m[5] = -2.0f / (t - b);
        m[9] = (b + t) / (b - t);
    }
}

void camera_update_matrices(Camera* c, u32 width, u32 height) {
    f32 n = c->near_plane > 0.0f ? c->near_plane : 0.3f;
    f32 f = c->far_plane > 0.0f ? c->far_plane : 10000.0f;
    f32 aspect = height ? (f32)width / (f32)height : 0.0f;
    f32 tan[4];
    camera_tangents(c, aspect, tan);
    // A zero height, an empty window or far at or before near would divide by zero, and a field of
    // view of 180 degrees or more has no finite tangent (tanf turns negative past a right angle
    // and the image would flip): the camera keeps the matrices of its last good size.
    if (height == 0 || !(f > n) || !(tan[1] > tan[0]) || !(tan[3] > tan[2])) {
        QV_LOG_ERROR(TAG, "camera_update_matrices: %x% with near % and far % has no projection; the matrices stay",
                     width, height, n, f);
        return;
    }
    c->near_plane = n;
    c->far_plane = f;
    c->aspect = aspect;
    memcpy(c->lod_origin, c->pos, sizeof c->lod_origin);
    Vec3 right = camera_right(c), up = camera_up(c), fwd = camera_forward(c);
    f32 rows[3][3] = {{right.x, right.y, right.z}, {up.x, up.y, up.z}, {-fwd.x, -fwd.y, -fwd.z}};
    f32* v = c->view;
    memset(v, 0, sizeof c->view);
    for (u32 k = 0; k < 3; k++) {
        v[k] = rows[k][0];
        v[4 + k] = rows[k][1];
        v[8 + k] = rows[k][2];
        v[12 + k] = -dot3(rows[k], c->pos);
    }
    v[15] = 1.0f;
    perspective_from_tangents(c->proj, tan[0], tan[1], tan[2], tan[3], n, f);
    mat4_mul(c->view_proj, c->proj, c->view);
    mat4_inverse(c->inv_view_proj, c->view_proj);
}

void camera_frustum(const Camera* c, Frustum* out) {
    gpu_cull_frustum_planes(c->view_proj, out->planes);
}

void camera_update(Camera* c, u32 width, u32 height) {
    camera_update_matrices(c, width, height);
    camera_frustum(c, &c->frustum);
}

// A rotation matrix (columns right, up, back) as a quaternion by the trace method.
static void quat_from_basis(f32 out[4], const f32 right[3], const f32 up[3], const f32 back[3]) {
    f32 m00 = right[0], m10 = right[1], m20 = right[2];
    f32 m01 = up[0], m11 = up[1], m21 = up[2];
    f32 m02 = back[0], m12 = back[1], m22 = back[2];
    f32 trace = m00 + m11 + m22;
    if (trace >= m00 && trace >= m11 && trace >= m22) {
        f32 s = sqrtf(trace + 1.0f) * 2.0f;
        out[3] = 0.25f * s;
        out[0] = (m21 - m12) / s;
        out[1] = (m02 - m20) / s;
        out[2] = (m10 - m01) / s;
    } else if (m00 >= m11 && m00 >= m22) {
        f32 s = sqrtf(1.0f + m00 - m11 - m22) * 2.0f;
        out[3] = (m21 - m12) / s;
        out[0] = 0.25f * s;
        out[1] = (m01 + m10) / s;
        out[2] = (m02 + m20) / s;
    } else if (m11 >= m22) {
        f32 s = sqrtf(1.0f + m11 - m00 - m22) * 2.0f;
        out[3] = (m02 - m20) / s;
        out[0] = (m01 + m10) / s;
        out[1] = 0.25f * s;
        out[2] = (m12 + m21) / s;
    } else {
        f32 s = sqrtf(1.0f + m22 - m00 - m11) * 2.0f;
        out[3] = (m10 - m01) / s;
        out[0] = (m02 + m20) / s;
        out[1] = (m12 + m21) / s;
        out[2] = 0.25f * s;
    }
}

void camera_look_at(Camera* c, const f32 target[3]) {
    f32 back[3] = {c->pos[0] - target[0], c->pos[1] - target[1], c->pos[2] - target[2]};
    normalise3(back);
    const f32 world_up[3] = {0.0f, 1.0f, 0.0f};
    f32 right[3], up[3];
    cross3(right, world_up, back);
    normalise3(right);
    cross3(up, back, right);
    normalise3(up);
    quat_from_basis(c->rot, right, up, back);
}

static void slice_corners(const f32 pos[3], Vec3 right, Vec3 up, Vec3 fwd, const f32 tan[4], f32 a, f32 b,
                          Vec3 out[8]) {
    const f32 pairs[4][2] = {{tan[1], tan[3]}, {tan[0], tan[3]}, {tan[0], tan[2]}, {tan[1], tan[2]}};
    f32 dist[2] = {a, b};
    for (u32 k = 0; k < 2; k++)
        for (u32 i = 0; i < 4; i++) {
            f32 s = dist[k], tx = pairs[i][0] * s, ty = pairs[i][1] * s;
            out[k * 4 + i] = {pos[0] + s * fwd.x + tx * right.x + ty * up.x,
                              pos[1] + s * fwd.y + tx * right.y + ty * up.y,
                              pos[2] + s * fwd.z + tx * right.z + ty * up.z};
        }
}

void camera_slice_corners(const Camera* c, f32 a, f32 b, Vec3 out[8]) {
    f32 tan[4];
    camera_tangents(c, c->aspect, tan);
    slice_corners(c->pos, camera_right(c), camera_up(c), camera_forward(c), tan, a, b, out);
}

void view_params_slice_corners(const RendererViewParams* v, f32 a, f32 b, Vec3 out[8]) {
    Vec3 right = {v->right[0], v->right[1], v->right[2]}, up = {v->up[0], v->up[1], v->up[2]};
    Vec3 fwd = {v->forward[0], v->forward[1], v->forward[2]};
    slice_corners(v->position, right, up, fwd, v->tangents, a, b, out);
}

Vec2 pixel_to_ndc(f32 x, f32 y, f32 width, f32 height) {
    f32 ny = clip_y_up() ? 2.0f * y / height - 1.0f : 1.0f - 2.0f * y / height;
    return {2.0f * x / width - 1.0f, ny};
}

f32 ndc_to_pixel_y(f32 y, f32 height) {
    return clip_y_up() ? (y * 0.5f + 0.5f) * height : (-y * 0.5f + 0.5f) * height;
}

f32 clip_depth_from_unit(f32 t) {
    return clip_depth_01() ? 1.0f - t : 2.0f * t - 1.0f;
}

static void mul_point4(f32 out[4], const f32 m[16], const f32 p[4]) {
    for (u32 r = 0; r < 4; r++) out[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r] * p[3];
}

void camera_screen_ray(const Camera* c, f32 x, f32 y, f32 width, f32 height, Vec3* out_point, Vec3* out_direction) {
    Vec2 ndc = pixel_to_ndc(x, y, width, height);
    f32 clip[4] = {ndc.x, ndc.y, clip_depth_01() ? 1.0f : -1.0f, 1.0f}, w[4];
    mul_point4(w, c->inv_view_proj, clip);
    *out_point = {0.0f, 0.0f, 0.0f};
    *out_direction = {0.0f, 0.0f, 0.0f};
    if (w[3] == 0.0f) return;  // a singular camera: no ray
    f32 p[3] = {w[0] / w[3], w[1] / w[3], w[2] / w[3]};
    *out_point = {p[0], p[1], p[2]};
    f32 d[3] = {p[0] - c->pos[0], p[1] - c->pos[1], p[2] - c->pos[2]};
    // The direction comes from the camera-relative near point: the world one sits among the
    // camera's coordinates, and far from the origin their rounding is a good part of the short way
    // to the near plane (pixels off at a few thousand units).
    f32 rel_m[16], rel[4];
    inverse_rotation_view_proj(rel_m, c->proj, c->view);
    mul_point4(rel, rel_m, clip);
    if (rel[3] != 0.0f)
        for (u32 i = 0; i < 3; i++) d[i] = rel[i] / rel[3];
    f32 len = sqrtf(dot3(d, d));
    if (len > 0.0f) *out_direction = {d[0] / len, d[1] / len, d[2] / len};
}

void project_to_screen(const f32 vp[16], const f32 point[3], f32 width, f32 height, f32 out[2]) {
    f32 p[4] = {point[0], point[1], point[2], 1.0f}, c[4];
    mul_point4(c, vp, p);
    if (c[3] == 0.0f) {
        out[0] = width * 0.5f;
        out[1] = height * 0.5f;
        return;
    }
    f32 sy = clip_y_up() ? 0.5f : -0.5f;
    out[0] = (0.5f * c[0] / c[3] + 0.5f) * width;
    out[1] = (sy * c[1] / c[3] + 0.5f) * height;
}

void projection_offset(f32 proj[16], const f32 offsets[2]) {
    // As project_to_screen reads it: clip y runs down the image when clip_y_up, else up.
    const f32 d[2] = {offsets[0], clip_y_up() ? offsets[1] : -offsets[1]};
    for (u32 c = 0; c < 4; c++) {
        proj[c * 4 + 0] += d[0] * proj[c * 4 + 3];
        proj[c * 4 + 1] += d[1] * proj[c * 4 + 3];
    }
}

u32 lod_pick_by_distance(const LodDistanceTable* lods, const f32 a[3], const f32 b[3]) {
    if (lods->count <= 1) return 0;
    f32 d[3] = {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
    f32 dist = dot3(d, d);
    const u8* entries = (const u8*)lods->entries;
    for (u32 i = 0; i + 1 < lods->count; i++) {
        f32 threshold;
        memcpy(&threshold, entries + i * 12 + 8, 4);
        if (dist < threshold) return i;
    }
    return lods->count - 1;
}

// v rotated by the normalised quaternion q.
static void quat_rotate(f32 out[3], const f32 q_raw[4], const f32 v[3]) {
    f32 q[4];
    unit_quat(q_raw, q);
    f32 u[3] = {q[0], q[1], q[2]}, t[3], c[3];
    cross3(t, u, v);
    for (u32 i = 0; i < 3; i++) t[i] *= 2.0f;
    cross3(c, u, t);
    for (u32 i = 0; i < 3; i++) out[i] = v[i] + q[3] * t[i] + c[i];
}

void camera_stereo_union(Camera* out, const Camera* L, const Camera* R) {
    f32 lt[4], rt[4];
    camera_tangents(L, L->aspect, lt);
    camera_tangents(R, R->aspect, rt);
    // Everything in the left eye's frame: x right, y up, z forward.
    Vec3 lr = camera_right(L), lu = camera_up(L), lf = camera_forward(L);
    const f32 axes[3][3] = {{lr.x, lr.y, lr.z}, {lu.x, lu.y, lu.z}, {lf.x, lf.y, lf.z}};
    f32 d[3] = {R->pos[0] - L->pos[0], R->pos[1] - L->pos[1], R->pos[2] - L->pos[2]}, o[3];
    for (u32 k = 0; k < 3; k++) o[k] = dot3(axes[k], d);
    // The union's tangents hold both eyes' edges, the right eye's as its four corner directions
    // look in the left eye's frame (a canted eye turns them); its near and far distances reach the
    // right eye's nearest near corner and farthest far corner.
    f32 tan[4] = {lt[0], lt[1], lt[2], lt[3]};
    f32 near_min = L->near_plane, far_max = L->far_plane;
    Vec3 rr = camera_right(R), ru = camera_up(R), rf = camera_forward(R);
    const f32 pairs[4][2] = {{rt[1], rt[3]}, {rt[0], rt[3]}, {rt[0], rt[2]}, {rt[1], rt[2]}};
    for (const auto& p : pairs) {
        f32 dir[3] = {p[0] * rr.x + p[1] * ru.x + rf.x, p[0] * rr.y + p[1] * ru.y + rf.y,
                      p[0] * rr.z + p[1] * ru.z + rf.z};
        f32 x = dot3(axes[0], dir), y = dot3(axes[1], dir), z = fmaxf(dot3(axes[2], dir), k_epsilon);
        tan[0] = fminf(tan[0], x / z);
        tan[1] = fmaxf(tan[1], x / z);
        tan[2] = fminf(tan[2], y / z);
        tan[3] = fmaxf(tan[3], y / z);
        near_min = fminf(near_min, o[2] + R->near_plane * z);
        far_max = fmaxf(far_max, o[2] + R->far_plane * z);
    }
    // The apex lies `pull` behind the left eye, where the union's wedge holds both eye positions:
    // across each axis the two eyes' offsets must fit between the edges, and neither eye may lie
    // behind it.
    f32 w = tan[1] - tan[0], h = tan[3] - tan[2];
    f32 pull = fmaxf(0.0f, -o[2]);
    pull = fmaxf(pull, (o[0] - tan[1] * o[2]) / w);
    pull = fmaxf(pull, (tan[0] * o[2] - o[0]) / w);
    pull = fmaxf(pull, (o[1] - tan[3] * o[2]) / h);
    pull = fmaxf(pull, (tan[2] * o[2] - o[1]) / h);
    // Within what fits, the apex sits on the left eye's left edge (it then meets the right eye's
    // right edge), and vertically halfway between the eyes.
    f32 sl = pull, sr = pull + o[2];  // the eyes' distances ahead of the apex
    f32 x_lo = fmaxf(-tan[1] * sl, o[0] - tan[1] * sr), x_hi = fminf(-tan[0] * sl, o[0] - tan[0] * sr);
    f32 y_lo = fmaxf(-tan[3] * sl, o[1] - tan[3] * sr), y_hi = fminf(-tan[2] * sl, o[1] - tan[2] * sr);
    f32 ax = fmaxf(x_lo, fminf(-pull * tan[0], x_hi)), ay = fmaxf(y_lo, fminf(o[1] * 0.5f, y_hi));
    Camera result = *L;
    f32 local[3] = {ax, ay, pull}, moved[3];  // the camera's own +Z points back
    quat_rotate(moved, L->rot, local);
    for (u32 i = 0; i < 3; i++) result.pos[i] = L->pos[i] + moved[i];
    result.tan_left = tan[0];
    result.tan_right = tan[1];
    result.tan_bottom = tan[2];
    result.tan_top = tan[3];
    result.lens_shift_x = result.lens_shift_y = 0.0f;
    result.near_plane = near_min + pull;
    result.far_plane = far_max + pull;
    camera_update(&result, 1, 1);
    result.aspect = (result.tan_right - result.tan_left) / (result.tan_top - result.tan_bottom);
    for (u32 i = 0; i < 3; i++) result.lod_origin[i] = (L->pos[i] + R->pos[i]) * 0.5f;
    *out = result;
}
