// reflection_probes.cpp: the probes' settings and atlas fit, the records and their capture
// requests, the capture schedule, the _QvProbes block and the octahedral mapping.
#include "engine/rendering/reflection_probes.h"

#include <math.h>
#include <string.h>

#include "engine/rendering/ibl.h"
#include "engine/rendering/material.h"
#include "os/os_log.h"

#define TAG "features"

// Rounds down: 256 gives 8, and both 0 and 1 give 0.
static u32 log2_u32(u32 v) {
    u32 n = 0;
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}

// Finds the smallest square grid that holds probe_count tiles. 64 probes with 768 px tiles give 8
// per row and a 6144 px atlas.
static void reflection_probes_grid(ReflectionProbes* p) {
    u32 n = 1;
    while (n * n < p->probe_count) n++;
    p->tiles_per_row = n;
    p->atlas_size = n * p->tile;
}

// A null desc or a zero field selects the default. Returns false when the face size is not usable
// or when even a single tile is too large for the atlas.
bool reflection_probes_setup(ReflectionProbes* p, const RendererReflectionProbesInitDesc* desc) {
    RendererReflectionProbesInitDesc d = desc ? *desc : RendererReflectionProbesInitDesc{};
    u32 size = d.reflection_size ? d.reflection_size : 256u;
    if (size < 4 || (size & (size - 1))) {
        QV_LOG_ERROR(TAG, "renderer_reflection_probes_add: reflection_size % must be a power of two >= 4", size);
        return false;
    }
    u32 asked = d.reflection_count ? d.reflection_count : REFLECTION_PROBES_MAX;
    if (asked > REFLECTION_PROBES_MAX) asked = REFLECTION_PROBES_MAX;
    p->reflection_size = size;
    p->levels = log2_u32(size) + 1;
    u32 mips = d.reflection_mips ? d.reflection_mips : 8u;
    // A face cannot have more mips than its full chain: size 4 has 3 levels, so the default of 8
    // becomes 3.
    p->mips = mips < p->levels ? mips : p->levels;
    p->samples = d.prefilter_samples ? d.prefilter_samples : 32u;
    p->faces_per_frame = d.faces_per_frame ? d.faces_per_frame : 6u;
    // The border halves with every level, so the smallest level keeps one texel of it.
    p->border = 1u << (p->mips - 1);
    // Counted wide: the largest face sizes would wrap 32 bits into a small tile.
    u64 tile = 2ull * ((u64)size + p->border);
    if (tile > REFLECTION_PROBES_ATLAS_MAX) {
        QV_LOG_ERROR(TAG, "renderer_reflection_probes_add: one % px tile exceeds the 8192 atlas", tile);
        return false;
    }
    p->tile = (u32)tile;
    p->probe_count = asked;
    reflection_probes_grid(p);
    // Drops probes until the grid fits. With 512 px faces and 8 mips a tile is 2 * (512 + 128) =
    // 1280 px, so 64 probes shrink to 36, six tiles per row and 7680 px.
    while (p->atlas_size > REFLECTION_PROBES_ATLAS_MAX && p->probe_count > 1) {
        p->probe_count--;
        reflection_probes_grid(p);
    }
    // Warns just when the caller named a count; a default count is reduced silently.
    if (d.reflection_count && p->probe_count < asked)
        QV_LOG_WARN(TAG, "renderer_reflection_probes_add: % probes of % fit an 8192 atlas at reflection_size %",
                    p->probe_count, asked, size);
    return true;
}

// A handle holds the slot in its low 32 bits and the generation in its high 32 bits. A handle kept
// after its probe was destroyed and the slot reused fails the generation test and gives null.
ReflectionProbeRecord* reflection_probe_record(ReflectionProbes* p, u64 probe) {
    u32 slot = (u32)probe, generation = (u32)(probe >> 32);
    if (slot >= p->probe_count) return nullptr;
    ReflectionProbeRecord* rec = &p->records[slot];
    return rec->in_use && rec->generation == generation ? rec : nullptr;
}

// Fields not set here are zero, so the probe starts unlocked and without an origin offset.
RendererReflectionProbeDesc* renderer_reflection_probe_desc_default(RendererReflectionProbeDesc* out) {
    memset(out, 0, sizeof *out);
    out->size[0] = out->size[1] = out->size[2] = 20;
    out->intensity = 1;
    out->blend_distance = 1;
    out->ambient_color_energy = 1;
    return out;
}

// Takes the lowest free slot. Raising the generation before building the handle keeps it from
// being 0, the failure value, even for slot 0: a zeroed record there yields 1 << 32.
u64 reflection_probe_create(ReflectionProbes* p, const RendererReflectionProbeDesc* desc) {
    for (u32 slot = 0; slot < p->probe_count; slot++) {
        ReflectionProbeRecord* rec = &p->records[slot];
        if (rec->in_use) continue;
        rec->desc = *desc;
        rec->generation++;
        rec->in_use = 1;
        // A locked probe starts with no capture queued, and reflection_probe_want leaves it that
        // way while it is locked.
        rec->pending = desc->locked ? 0u : 1u;
        rec->faces_done = 0;
        rec->has_data = 0;
        p->dirty = 1;
        return (u64)rec->generation << 32 | slot;
    }
    QV_LOG_ERROR(TAG,
                 "renderer_create_reflection_probe: all % probes are in use "
                 "(RendererReflectionProbesInitDesc.reflection_count)",
                 p->probe_count);
    return 0;
}

// Tells whether an edit makes the captured image out of date. Fields that just change how the
// image is applied, such as intensity, fade or blend distance, are left out, since the block picks
// them up without a new capture.
static bool reflection_probe_capture_differs(const RendererReflectionProbeDesc* a,
                                             const RendererReflectionProbeDesc* b) {
    // The capture point is what counts: moving the box by +1 and the offset by -1 leaves the sum
    // alone and asks for no capture.
    for (u32 k = 0; k < 3; k++)
        if (a->position[k] + a->origin_offset[k] != b->position[k] + b->origin_offset[k]) return true;
    return reflection_probe_capture_far(a) != reflection_probe_capture_far(b) || a->interior != b->interior ||
           a->enable_shadows != b->enable_shadows || a->cull_mask != b->cull_mask || a->update_mode != b->update_mode ||
           a->source != b->source || a->source_intensity != b->source_intensity;
}

// Locking drops queued and half-done work but keeps has_data, so an existing capture stays in use.
// A changed capture starts over at face 0, because faces taken with the old settings would not
// match the new ones.
void reflection_probe_set(ReflectionProbes* p, u64 probe, const RendererReflectionProbeDesc* desc) {
    ReflectionProbeRecord* rec = reflection_probe_record(p, probe);
    if (!rec) return;
    if (desc->locked) {
        rec->pending = 0;
        rec->faces_done = 0;
    } else if (reflection_probe_capture_differs(&rec->desc, desc)) {
        rec->faces_done = 0;
        if (!rec->pending) rec->pending = 1;
    }
    // Stored after the comparison above, which needs the old settings.
    rec->desc = *desc;
    p->dirty = 1;
}

// Clearing in_use is enough to make the handle fail; the generation goes up when the slot is next
// taken.
void reflection_probe_destroy(ReflectionProbes* p, u64 probe) {
    ReflectionProbeRecord* rec = reflection_probe_record(p, probe);
    if (!rec) return;
    rec->in_use = 0;
    if (rec->loaded) gpu_destroy_texture(rec->loaded);
    rec->loaded = 0;
    p->dirty = 1;
}

// Requests do not add up: a probe that is already queued keeps its count, so many requests before
// the next capture cost one. Locked probes ignore them.
static void reflection_probe_want(ReflectionProbeRecord* rec) {
    if (!rec->desc.locked && !rec->pending) rec->pending = 1;
}

void reflection_probe_request_capture(ReflectionProbes* p, u64 probe) {
    if (ReflectionProbeRecord* rec = reflection_probe_record(p, probe)) reflection_probe_want(rec);
}

void reflection_probes_request_capture_all(ReflectionProbes* p) {
    for (u32 i = 0; i < p->probe_count; i++)
        if (p->records[i].in_use) reflection_probe_want(&p->records[i]);
}

static bool reflection_probe_once(const ReflectionProbeRecord* rec) {
    return rec->in_use && rec->desc.update_mode == RENDERER_REFLECTION_PROBE_UPDATE_ONCE;
}

// Unlike a plain request this adds n whole captures to each unlocked update-once probe, and the
// refresh flag lifts the per-frame face budget until they are done.
void reflection_probes_refresh(ReflectionProbes* p, u32 n) {
    for (u32 i = 0; i < p->probe_count; i++) {
        ReflectionProbeRecord* rec = &p->records[i];
        if (reflection_probe_once(rec) && !rec->desc.locked) rec->pending += n;
    }
    if (n) p->refresh = 1;
}

u32 reflection_probes_pending_faces(const ReflectionProbes* p) {
    u32 faces = 0;
    for (u32 i = 0; i < p->probe_count; i++) {
        const ReflectionProbeRecord* rec = &p->records[i];
        if (!rec->in_use) continue;
        // A capture in progress has already used some of its six faces: 2 pending with 4 faces
        // done leaves 8.
        if (reflection_probe_once(rec)) faces += rec->pending * 6 - rec->faces_done;
        if (rec->loaded) faces += 6;
    }
    return faces;
}

// A null list clears the entry. Every unlocked probe whose mask includes the bit is queued again,
// since its image may show the changed list.
void reflection_probes_set_capture_list(ReflectionProbes* p, u32 bit, const ReflectionProbeCaptureList* list) {
    if (bit >= REFLECTION_PROBES_LISTS) {
        QV_LOG_ERROR(TAG, "renderer_reflection_probes_set_capture_list: bit % is past %", bit, REFLECTION_PROBES_LISTS);
        return;
    }
    p->lists[bit] = list ? *list : ReflectionProbeCaptureList{};
    for (u32 i = 0; i < p->probe_count; i++) {
        ReflectionProbeRecord* rec = &p->records[i];
        // A cull_mask of 0 stands for all lists. With mask 0x5, bit 2 queues the probe and bit 1
        // does not.
        u32 mask = rec->desc.cull_mask ? rec->desc.cull_mask : 0xFFFFFFFFu;
        if (rec->in_use && (mask >> bit & 1u)) reflection_probe_want(rec);
    }
}

// For the default 256 px faces this is 3,145,728 bytes.
u64 reflection_probes_capture_bytes(const ReflectionProbes* p) {
    return (u64)p->reflection_size * p->reflection_size * 48;
}

// Takes the largest reach over the three axes, half the box plus the offset: a size of 20 with an
// offset of 3 gives 13. max_distance can extend that but never shorten it, and the result is at
// least 0.02.
f32 reflection_probe_capture_far(const RendererReflectionProbeDesc* d) {
    f32 far = 0.0f;
    for (u32 k = 0; k < 3; k++) far = fmaxf(far, fabsf(d->size[k]) * 0.5f + fabsf(d->origin_offset[k]));
    return fmaxf(fmaxf(far, d->max_distance), 0.02f);
}

u32 reflection_probes_level_samples(u32 samples, f32 roughness) {
    // The last level's roughness comes out a hair below 1 in f32; the small bias keeps 4 x samples.
    u32 c = (u32)(4.0f * (f32)samples * roughness + 1e-3f);
    if (c < 128) return 64;
    if (c >= 256) return 256;
    return c / 64 * 64;
}

// Writes the probes in use from smallest volume to largest and leaves out those faded to 1 or
// more. The entry index is therefore not the slot, which is why each entry also carries its slot.
void reflection_probes_block(const ReflectionProbes* p, i32 atlas_idx, ReflectionProbesBlock* out) {
    memset(out, 0, sizeof *out);
    u32 order[REFLECTION_PROBES_MAX];
    f32 volume[REFLECTION_PROBES_MAX];
    u32 n = 0;
    for (u32 i = 0; i < p->probe_count; i++) {
        const ReflectionProbeRecord* rec = &p->records[i];
        if (!rec->in_use || rec->desc.fade >= 1.0f) continue;
        f32 v = fabsf(rec->desc.size[0] * rec->desc.size[1] * rec->desc.size[2]);
        // Insertion keeps slot order among equal volumes (at most 64 entries).
        u32 j = n++;
        // Only strictly larger volumes move up. Volumes 8000, 1000, 8000 in slots 0, 1, 2 end in
        // the order 1, 0, 2.
        while (j > 0 && volume[j - 1] > v) {
            volume[j] = volume[j - 1];
            order[j] = order[j - 1];
            j--;
        }
        volume[j] = v;
        order[j] = i;
    }
    out->count = (i32)n;
    out->atlas_idx = atlas_idx;
    out->tiles_per_row = (i32)p->tiles_per_row;
    out->max_mip = (f32)p->mips - 1.0f;
    // With the default 768 px tile in a 6144 px atlas this is 0.125. The border of 128 px then
    // takes 1/6 of the tile on each side and leaves 2/3 inside.
    f32 tile_uv = p->atlas_size ? (f32)p->tile / (f32)p->atlas_size : 0.0f;
    out->tile_uv[0] = out->tile_uv[1] = tile_uv;
    out->border_uv = (f32)p->border / (f32)p->tile;
    out->inner_uv = 1.0f - 2.0f * (f32)p->border / (f32)p->tile;
    for (u32 k = 0; k < n; k++) {
        const ReflectionProbeRecord* rec = &p->records[order[k]];
        const RendererReflectionProbeDesc* d = &rec->desc;
        f32(*row)[4] = out->entries[k].rows;
        // The projection box falls back to the probe's own size only when all three of its
        // components are 0.
        bool zero_projection = d->projection_size[0] == 0 && d->projection_size[1] == 0 && d->projection_size[2] == 0;
        const f32* projection = zero_projection ? d->size : d->projection_size;
        // The bits combine: a captured probe with box projection and a flat ambient colour has 1 +
        // 2 + 4 = 7.
        i32 flags = (rec->has_data ? 1 : 0) | (d->box_projection ? 2 : 0) |
                    (d->ambient_mode == RENDERER_REFLECTION_PROBE_AMBIENT_COLOR ? 4 : 0) |
                    (d->ambient_mode == RENDERER_REFLECTION_PROBE_AMBIENT_DISABLED ? 8 : 0);
        i32 slot = (i32)order[k];
        for (u32 c = 0; c < 3; c++) {
            row[0][c] = d->position[c];
            row[1][c] = d->size[c] * 0.5f;
            row[2][c] = d->position[c];
            row[3][c] = projection[c] * 0.5f;
            row[4][c] = d->position[c] + d->origin_offset[c];
            // The colour is converted to linear before the energy scales it; scaling first would
            // push the factor through the sRGB curve.
            row[5][c] = material_srgb_to_linear(d->ambient_color[c]) * d->ambient_color_energy;
        }
        row[0][3] = d->blend_distance;
        row[1][3] = d->intensity;
        row[2][3] = rec->capture_exposure;
        // Copies the integer's bits into the float lane without converting the value, so a reader
        // has to reinterpret them as an integer. The slot below is stored the same way.
        memcpy(&row[3][3], &flags, 4);
        memcpy(&row[4][3], &slot, 4);
        row[5][3] = 1.0f - fminf(fmaxf(d->fade, 0.0f), 1.0f);
    }
}

// ---- Schedule ----

static void reflection_probe_baked(ReflectionProbes* p, u32 slot, const ReflectionProbeWork* w) {
    // Runs once all six faces are captured. The bake comes first, so has_data and the new exposure
    // are set only after it has been called; resetting faces_done lets the next capture begin at
    // face 0.
    w->bake(p, slot, w->user);
    ReflectionProbeRecord* rec = &p->records[slot];
    rec->capture_exposure = rec->start_exposure;
    rec->has_data = 1;
    rec->faces_done = 0;
    p->dirty = 1;
}

// Returns the number of faces captured. Update-always probes go first, six faces each and outside
// the budget; the update-once probes share what the budget allows.
u32 reflection_probes_schedule(ReflectionProbes* p, const ReflectionProbeWork* w) {
    u32 captured = 0;
    for (u32 i = 0; i < p->probe_count; i++) {
        ReflectionProbeRecord* rec = &p->records[i];
        if (!rec->in_use || rec->desc.update_mode != RENDERER_REFLECTION_PROBE_UPDATE_ALWAYS) continue;
        rec->faces_done = 0;
        for (u32 f = 0; f < 6; f++) {
            // A refused face ends the whole call, so the update-once probes are not reached. This
            // probe starts again from face 0 on the next call.
            if (!w->face(p, i, f, w->user)) return captured;
            captured++;
            rec->faces_done = f + 1;
        }
        reflection_probe_baked(p, i, w);
    }
    u32 budget = p->refresh ? 0xFFFFFFFFu : p->faces_per_frame;
    while (budget) {
        i32 pick = -1;
        // A probe that has been started is finished before another begins, so at most one
        // update-once capture is normally in progress.
        for (u32 i = 0; i < p->probe_count && pick < 0; i++)
            if (reflection_probe_once(&p->records[i]) && p->records[i].faces_done > 0) pick = (i32)i;
        // Otherwise the probe with the most captures pending is chosen, and the lowest slot wins a
        // tie. Pending counts 1, 3, 3 pick slot 1, then slot 2 once slot 1 is down to 2, so
        // repeated refreshes advance evenly.
        for (u32 i = 0; i < p->probe_count && pick < 0; i++) {
            const ReflectionProbeRecord* rec = &p->records[i];
            if (!reflection_probe_once(rec) || !rec->pending) continue;
            u32 best = 0;
            for (u32 j = 0; j < p->probe_count; j++)
                if (reflection_probe_once(&p->records[j]) && p->records[j].pending > best) best = p->records[j].pending;
            if (rec->pending == best) pick = (i32)i;
        }
        if (pick < 0) break;
        ReflectionProbeRecord* rec = &p->records[pick];
        // faces_done is not advanced on a refusal, so the next call tries the same face again.
        if (!w->face(p, (u32)pick, rec->faces_done, w->user)) break;
        captured++;
        budget--;
        // The budget can run out in the middle of a probe. With 4 faces per frame, one call takes
        // faces 0 to 3 and the next takes 4 and 5, then starts on another probe.
        if (++rec->faces_done == 6) {
            reflection_probe_baked(p, (u32)pick, w);
            if (rec->pending) rec->pending--;
        }
    }
    // The unlimited budget lasts until no update-once probe has captures pending, so a refresh cut
    // short by a refused face continues on later calls.
    bool work_left = false;
    for (u32 i = 0; i < p->probe_count; i++)
        work_left |= reflection_probe_once(&p->records[i]) && p->records[i].pending;
    if (!work_left) p->refresh = 0;
    return captured;
}

// ---- Octahedral mapping ----

static f32 sign_not_zero(f32 v) {
    // Zero counts as positive. With a sign of 0, straight down would fold to the centre of the
    // map, where straight up already lies.
    return v < 0.0f ? -1.0f : 1.0f;
}

// Maps a direction to the unit square with +Y at the centre and -Y at the corners. The input need
// not be normalised, and a zero vector is treated as +Y and gives (0.5, 0.5).
void probe_oct_encode(const f32 d[3], f32 uv[2]) {
    f32 l1 = fabsf(d[0]) + fabsf(d[1]) + fabsf(d[2]);
    f32 x = l1 > 0.0f ? d[0] / l1 : 0.0f, y = l1 > 0.0f ? d[1] / l1 : 1.0f, z = l1 > 0.0f ? d[2] / l1 : 0.0f;
    f32 px = x, pz = z;
    // The lower half is folded outwards over the diagonals. (0, -1, 0) has x and z of 0, so both
    // coordinates become 1 and uv is (1, 1).
    if (y < 0.0f) {
        px = (1.0f - fabsf(z)) * sign_not_zero(x);
        pz = (1.0f - fabsf(x)) * sign_not_zero(z);
    }
    uv[0] = px * 0.5f + 0.5f;
    uv[1] = pz * 0.5f + 0.5f;
}

// Inverse of probe_oct_encode for uv in 0 to 1, returning a unit vector: (0.75, 0.5) unpacks to
// (0.5, 0.5, 0) and normalises to about (0.707, 0.707, 0).
void probe_oct_decode(const f32 uv[2], f32 d[3]) {
    f32 px = uv[0] * 2.0f - 1.0f, pz = uv[1] * 2.0f - 1.0f;
    f32 y = 1.0f - fabsf(px) - fabsf(pz);
    f32 x = px, z = pz;
    if (y < 0.0f) {
        x = (1.0f - fabsf(pz)) * sign_not_zero(px);
        z = (1.0f - fabsf(px)) * sign_not_zero(pz);
    }
    // For uv within 0 to 1 the absolute values of x, y and z add up to 1 in either half, so the
    // length cannot be 0.
    f32 l = sqrtf(x * x + y * y + z * z);
    d[0] = x / l;
    d[1] = y / l;
    d[2] = z / l;
}
