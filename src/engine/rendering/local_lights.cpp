// local_lights.cpp: light descriptions to GPU records, and their packing for the light buffer.
#include "engine/rendering/local_lights.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/material.h"
#include "os/os_log.h"

// Light descriptions are checked and converted once into a stored record, which is then packed for
// the light buffer as often as needed. Building fills position, reach and linear colour, then
// leaves row 2 to the rect or the spot helper. The stored radius stays unsigned and the intensity
// unscaled; packing applies sign, scale and extension index to a copy. A reach of 0 marks a light
// that is not drawn.
static f32 local_light_length(const f32 v[3]) {
    return sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

static void local_light_rect(const RendererLocalLightDesc* d, LocalLightRecord* out, bool* ok) {
    f32 len = local_light_length(d->direction);
    // Written as a negated comparison so that a NaN length is refused along with a zero one.
    if (!(len > 1e-6f)) {
        QV_LOG_ERROR("features", "renderer local light: a rect needs a non-zero direction; the light is not drawn");
        *ok = false;
        return;
    }
    f32 n[3] = {d->direction[0] / len, d->direction[1] / len, d->direction[2] / len};
    memcpy(out->gpu.rows[2], n, sizeof n);
    if (!(d->size[0] > 0.0f) || !(d->size[1] > 0.0f)) {
        QV_LOG_ERROR("features", "renderer local light: a rect needs size > 0 (got %, %); the light is not drawn",
                     d->size[0], d->size[1]);
        *ok = false;
        return;
    }
    // Takes the part of `up` along the normal away, so a slanted up still works: n = (0, 0, 1) and
    // up = (0, 1, 1) give along = 1 and up = (0, 1, 0).
    f32 along = d->up[0] * n[0] + d->up[1] * n[1] + d->up[2] * n[2];
    f32 up[3] = {d->up[0] - n[0] * along, d->up[1] - n[1] * along, d->up[2] - n[2] * along};
    f32 up_len = local_light_length(up);
    if (!(up_len > 1e-6f)) {
        QV_LOG_ERROR("features",
                     "renderer local light: a rect's up must not be parallel to its direction; the light is not drawn");
        *ok = false;
        return;
    }
    for (f32& v : up) v /= up_len;
    // n x up has unit length already, both being unit and perpendicular. The order matters: up x
    // right gives n back.
    f32 right[3] = {n[1] * up[2] - n[2] * up[1], n[2] * up[0] - n[0] * up[2], n[0] * up[1] - n[1] * up[0]};
    f32 angle = fminf(fmaxf(d->barn_door_angle, 0.0f), 1.5707964f);
    RectLightGpuExtension* e = &out->rect;
    memcpy(e->rows[0], right, sizeof right);
    e->rows[0][3] = d->size[0] * 0.5f;
    memcpy(e->rows[1], up, sizeof up);
    e->rows[1][3] = d->size[1] * 0.5f;
    // Without both a length and an angle, the row keeps the zeros of the caller's memset, which
    // means no barn doors.
    if (d->barn_door_length > 0.0f && angle > 0.0f) {
        e->rows[2][0] = cosf(angle);
        e->rows[2][1] = d->barn_door_length;
    }
}

// A spot's axis and cone terms in row 2, or nothing (a point) after the message that says why.
static void local_light_spot(const RendererLocalLightDesc* d, LocalLightRecord* out) {
    f32 outer = d->cone_outer;
    if (outer == 0.0f || isnan(outer)) return;
    if (outer < 0.0f) {
        QV_LOG_ERROR("features", "renderer local light: cone_outer % must be > 0 (0 = a point light); drawn as a point",
                     outer);
        return;
    }
    f32 len = local_light_length(d->direction);
    if (!(len > 1e-6f)) {
        QV_LOG_ERROR("features", "renderer local light: a spot needs a non-zero direction; drawn as a point");
        return;
    }
    // The clamp keeps cos_outer from going noticeably below 0, so the w term below stays near 1 or
    // above and can serve as the non-zero mark of a directed light.
    if (outer > 1.5707964f) {
        QV_LOG_WARN("features", "renderer local light: cone_outer % past pi/2, clamped", outer);
        outer = 1.5707964f;
    }
    f32 cos_outer = cosf(outer);
    f32 cos_inner = cosf(fminf(fmaxf(d->cone_inner, 0.0f), outer));
    // The floor avoids a division by zero when the inner cone equals the outer one.
    f32 dd = fmaxf(cos_inner - cos_outer, 0.0001f);
    for (u32 k = 0; k < 3; k++) out->gpu.rows[2][k] = d->direction[k] / len / dd;
    // For a unit direction at cosine c to the axis, w - dot(xyz, direction) is 1 at the outer edge
    // and 0 at the inner. With cosines 0.5 and 1, dd = 0.5 and w = 2: c = 0.5 gives 2 - 1 = 1, c =
    // 1 gives 2 - 2 = 0.
    out->gpu.rows[2][3] = 1.0f + cos_outer / dd;
}

bool local_light_build_records(const RendererLocalLightDesc* d, LocalLightRecord* out) {
    // Zero is meaningful here: a point is recognised by its empty row 2.
    memset(out, 0, sizeof *out);
    memcpy(out->gpu.rows[0], d->position, 3 * sizeof(f32));
    out->gpu.rows[0][3] = d->radius;
    for (u32 k = 0; k < 3; k++) out->gpu.rows[1][k] = material_srgb_to_linear(d->color[k]);
    out->gpu.rows[1][3] = d->intensity;
    out->enabled = 1;
    out->view_mask = d->view_mask;
    if (!(d->radius > 0.0f)) {
        QV_LOG_ERROR("features", "renderer local light: radius % must be > 0; the light is not drawn", d->radius);
        // Readers take the reach as |radius| (its sign marks directed lights): store no reach.
        out->gpu.rows[0][3] = 0.0f;
    }
    if (d->kind != LOCAL_LIGHT_KIND_RECT) {
        local_light_spot(d, out);
        return true;
    }
    out->is_rect = 1;
    bool ok = true;
    local_light_rect(d, out, &ok);
    if (!ok) out->gpu.rows[0][3] = 0.0f;
    return ok;
}

u32 local_light_gpu_pack(const LocalLightRecord* light, u32 slot, u32 max_lights, f32 intensity_scale,
                         u32 view_layer_mask, LocalLightGpuRecord* out, RectLightGpuExtension* out_ext) {
    memset(out, 0, sizeof *out);
    if (!light->enabled || (light->view_mask && !(light->view_mask & view_layer_mask))) return 0;
    *out = light->gpu;
    // Scales the packed copy only, so packing every frame does not compound the scale.
    out->rows[1][3] *= intensity_scale;
    u32 ext = 0;
    if (light->is_rect) {
        *out_ext = light->rect;
        // Negative for a rect, positive for a spot; the + 1 keeps it non-zero. Slot 2 of 256
        // lights gives -259.
        out->rows[2][3] = -(f32)(max_lights + slot + 1);
        ext = 1;
    }
    // Directed lights carry a negative radius so shaders tell them from points by one sign test.
    if (out->rows[2][3] != 0.0f) out->rows[0][3] = -out->rows[0][3];
    return ext;
}
