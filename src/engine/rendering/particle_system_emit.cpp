// particle_system_emit.cpp: emitters (creation with pool range and slot, destruction and
// retirement), their parameter words, bursts and the per-frame emission accounting.
#include <math.h>
#include <string.h>

#include "engine/rendering/material.h"
#include "engine/rendering/particle_pool_gpu.h"
#include "engine/rendering/particle_system.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Gives each emitter a range of particles and a slot in its material's pool, and turns rates,
// requests and bursts into per-frame emit commands. Creation takes the range and slot, then writes
// the dead list, counters and parameter words. Destroying an emitter on a shared material parks
// both in a retired list until its longest-lived particle has run out. Bursts sit in one array
// shared by the whole system and are chained per emitter through 1-based indices, with delayed
// ones held apart until their time is up. Accounting zeroes the count of each burst it handles,
// and compaction then drops those entries and rebuilds the chains, so leftovers carry over.
#define PARTICLE_TAG "rendering"

ParticleEmitter* particle_emitter_get(ParticleSystem* system, u64 emitter) {
    HandleArray* t = &system->emitters;
    return (ParticleEmitter*)handle_array_get(t->slots, t->items, emitter, t->slot_count, sizeof(ParticleEmitter));
}

static bool all_zero(const f32* v, u32 n) {
    for (u32 i = 0; i < n; i++) {
        if (v[i] < 0 || v[i] > 0) return false;  // NaN counts as zero
    }
    return true;
}

static f32 clamp01(f32 v) {
    return v > 0 ? (v < 1 ? v : 1) : 0;  // NaN gives 0
}

// Packs the first component into the lowest byte, and the cast truncates instead of rounding: {1,
// 0.5, 0, 1} gives bytes 255, 127, 0, 255, which is 0xFF007FFF.
u32 particle_pack_rgba8(const f32 color[4]) {
    u32 packed = 0;
    for (u32 i = 0; i < 4; i++) packed |= (u32)(clamp01(color[i]) * 255.0f) << (8 * i);
    return packed;
}

// An upper bound on how long a particle stays alive, used to hold a retired range and to extend
// the material's simulation time. A positive linger replaces the computed value entirely.
f32 particle_emitter_max_lifetime(const ParticleEmitterDesc* desc) {
    if (desc->linger > 0) return desc->linger;
    // Particles live life * (1 + lv * (u - 0.5)) for u in [0, 1): the longest is at one end or the
    // other depending on the sign of lv.
    f32 lo = 1 - 0.5f * desc->life_variation, hi = 1 + 0.5f * desc->life_variation;
    // With life 2 and life_variation 0.5 the factors are 0.75 and 1.25, so the result is 2.5; a
    // variation of -0.5 swaps the factors and gives the same.
    return (lo > hi ? lo : hi) * desc->life;
}

// An all-zero quaternion is not a rotation, so a description left zeroed is read as identity.
static void emitter_rotation(const ParticleEmitterDesc* d, f32 out[4]) {
    if (all_zero(d->rotation, 4)) {
        out[0] = out[1] = out[2] = 0;
        out[3] = 1;
    } else {
        memcpy(out, d->rotation, 16);
    }
}

// Both writers below call this before touching the pool arrays. It ties counter_base to the slot
// (slot 3 must have 13), so two slots can't share counter words, and word 0 belongs to no slot.
// The sum is taken in 64 bits so that a huge pool_first can't wrap back into range.
bool particle_emitter_fits_pool(const ParticleSystem* system, const ParticleMaterial* m, const ParticleEmitter* e,
                                const char* what) {
    // The programs index the dead list, the counters and the parameter words with these numbers
    // unchecked: one outside the pool would write another pool's memory on the GPU.
    if (e->slot < system->max_emitters_per_material && e->counter_base == 4 * e->slot + 1 &&
        (u64)e->pool_first + e->max_particles <= m->max_particles) {
        return true;
    }
    QV_LOG_ERROR(PARTICLE_TAG,
                 "%: particles % to % (slot %, counters at %) lie outside the pool of % particles and % slots; "
                 "nothing written",
                 what, e->pool_first, (u64)e->pool_first + e->max_particles, e->slot, e->counter_base, m->max_particles,
                 system->max_emitters_per_material);
    return false;
}

// Marks the emitter's whole range as free: the dead list holds its own indices in order and the
// second counter holds how many there are. A range starting at 100 with 4 particles lists 100 to
// 103. Anything still alive in the range is forgotten, so this belongs at creation, when the range
// has no owner.
void particle_emitter_reset_gpu_state(ParticleSystem* system, const ParticleEmitter* e) {
    ParticleMaterial* m = particle_material_get(system, e->material);
    if (!m || !particle_emitter_fits_pool(system, m, e, "particle_emitter_reset_gpu_state")) return;
    for (u32 i = 0; i < e->max_particles; i++) m->dead_list[e->pool_first + i] = e->pool_first + i;
    particle_pool_mark(m, PARTICLE_POOL_DEAD_LIST, e->pool_first, e->max_particles);
    u32* c = &m->counters[e->counter_base];
    c[0] = 0;
    c[1] = e->max_particles;
    c[2] = c[3] = 0;
    particle_pool_mark(m, PARTICLE_POOL_COUNTERS, e->counter_base, 4);
}

// Rebuilds the emitter's whole parameter block from its description and position, so later changes
// to either take effect at the next call. Each call also draws a new seed, which advances the
// system's random generator.
void particle_emitter_write_params(ParticleSystem* system, const ParticleEmitter* e) {
    ParticleMaterial* m = particle_material_get(system, e->material);
    if (!m || !particle_emitter_fits_pool(system, m, e, "particle_emitter_write_params")) return;
    const ParticleEmitterDesc* d = &e->desc;
    ParticleEmitterParams p = {};
    p.pool_first = p.dead_first = e->pool_first;
    p.counter_base = e->counter_base;
    // The count isn't known yet. particle_material_account calls this first and then stores the
    // real count in the block, and the reverse order would erase it.
    p.emit_count = 0;
    memcpy(p.position, e->position, 12);
    p.life = d->life;
    memcpy(p.velocity, d->velocity, 12);
    p.life_variation = d->life_variation;
    memcpy(p.velocity_random, d->velocity_random, 12);
    p.seed = rng_range_f32(&system->rng, 0.0f, 1000.0f);
    memcpy(p.extent, d->extent, 12);
    p.radius = d->radius;
    emitter_rotation(d, p.rotation);
    p.thickness = d->thickness;
    p.speed = d->speed;
    p.shape = d->shape;
    p.even_spread = d->even_spread ? 1 : 0;
    p.color = particle_pack_rgba8(d->color);
    p.material_first = m->data_offset;  // the block's first word in the material-data buffer (0 headless)
    p.particle_stride_u32 = m->particle_stride_u32;
    p.max_particles = e->max_particles;
    p.speed_random = d->speed_random;
    p.one = 1.0f;
    p.spare = d->spare;
    // The fourth offset component is the lower end of the vertical range: 1 with a maximum of 3
    // gives 2. A maximum below it, such as one left at 0, gives no range instead of a negative
    // one.
    f32 range = d->offset_y_max - d->offset[3];
    p.offset_y_range = range > 0 ? range : 0;
    memcpy(p.offset, d->offset, 16);
    memcpy(&m->params[PARTICLE_PARAM_WORDS * e->slot], &p, sizeof p);
    particle_pool_mark(m, PARTICLE_POOL_PARAMS, PARTICLE_PARAM_WORDS * e->slot, PARTICLE_PARAM_WORDS);
}

// Copies the look and physics settings of the description into a material owned by one emitter.
// Emitters that name an existing material skip this, so these description fields don't change a
// shared material.
static void set_own_material(ParticleSystem* s, u64 m, const ParticleEmitterDesc* d) {
    f32 tint[4] = {1, 1, 1, 1};
    // A tint left at zero means white, since multiplying by it would otherwise hide the particles.
    if (!all_zero(d->tint, 4)) memcpy(tint, d->tint, 16);
    particle_material_set_vec4(s, m, "tint", tint[0], tint[1], tint[2], tint[3]);
    particle_material_set_float(s, m, "emissive", d->emissive);
    // A handle with a zero upper half counts as unset, the same test particle_emitter_create uses
    // for the material.
    if ((u32)(d->albedo >> 32) != 0) particle_material_set_texture(s, m, "albedo", d->albedo);
    particle_material_set_vec3(s, m, "gravity", d->gravity[0], d->gravity[1], d->gravity[2]);
    particle_material_set_float(s, m, "drag", d->drag);
    particle_material_set_float(s, m, "velocity_stretch", d->velocity_stretch);
    particle_material_set_float(s, m, "soft_fade", d->soft_fade);
    particle_material_set_uint(s, m, "collide", d->collide ? 1 : 0);
    particle_material_set_float(s, m, "restitution", d->restitution);
    particle_material_set_float(s, m, "friction", d->friction);
    particle_material_set_vec2(s, m, "size_range", d->size[0], d->size[1]);
    // The material stores a spread above the minimum, not a maximum: size 0.1 with size_max 0.3
    // gives 0.2. A size_max of 0 means no spread on that axis.
    particle_material_set_vec2(s, m, "size_random", d->size_max[0] != 0 ? d->size_max[0] - d->size[0] : 0,
                               d->size_max[1] != 0 ? d->size_max[1] - d->size[1] : 0);
    particle_material_set_float(s, m, "size_link", d->size_linked ? 1.0f : 0.0f);
    u32 stops = d->color_over_life_count < PARTICLE_MAX_COLOR_STOPS ? d->color_over_life_count : PARTICLE_MAX_COLOR_STOPS;
    particle_material_set_uint(s, m, "color_over_life_count", stops);
    for (u32 i = 0; i < stops; i++) {
        const ParticleColorStop* c = &d->color_over_life[i];
        // Only the three colour channels are converted to linear; alpha passes through unchanged.
        particle_material_set_vec4_at(s, m, "color_over_life", i, material_srgb_to_linear(c->color[0]),
                                      material_srgb_to_linear(c->color[1]), material_srgb_to_linear(c->color[2]), c->color[3]);
        particle_material_set_float_at(s, m, "color_over_life_times", c->time, i);
    }
}

// Returns 0 when the particle limit is exceeded or the material can't be found. With no material
// in the description, it makes one whose pool is exactly the size of this emitter and which is
// destroyed along with it.
u64 particle_emitter_create(ParticleSystem* system, const ParticleEmitterDesc* desc) {
    // Emit commands carry the index within a group in 16 bits: a larger emitter would alias rate
    // particles with burst origins.
    if (desc->max_particles > PARTICLE_MAX_EMITTER_PARTICLES) {
        QV_LOG_ERROR(PARTICLE_TAG, "particle_emitter_create: max_particles % is above the limit of % per emitter",
                     desc->max_particles, PARTICLE_MAX_EMITTER_PARTICLES);
        return 0;
    }
    ParticleEmitter e = {};
    e.desc = *desc;
    e.material = desc->material;
    if ((u32)(desc->material >> 32) == 0) {
        ParticleMaterialDesc md = particle_material_default_desc();
        md.max_particles = desc->max_particles;
        e.material = particle_material_create(system, &md);
        e.owns_material = 1;
        set_own_material(system, e.material, desc);
    }
    ParticleMaterial* m = particle_material_get(system, e.material);
    if (!m) {
        QV_LOG_ERROR(PARTICLE_TAG, "particle_emitter_create: invalid material handle %", desc->material);
        return 0;
    }
    u32 n = desc->max_particles;
    u32 first = 0;
    QV_ASSERTF(particle_range_alloc(&m->ranges, n, &first), "particle pool overflow for material (% particles)", n);
    u32 slot;
    // Released slots are reused first, so slot_count only grows when none is free. It is the
    // highest slot count reached, and the accounting loop walks up to it.
    if (m->free_slot_count) {
        slot = m->free_slots[--m->free_slot_count];
    } else {
        QV_ASSERTF(m->slot_count < system->max_emitters_per_material,
                   "too many emitters per material - raise ParticleSystemInitDesc.max_emitters_per_material (%)",
                   system->max_emitters_per_material);
        slot = m->slot_count++;
    }
    e.pool_first = first;
    e.counter_base = slot * 4 + 1;
    e.slot = slot;
    e.max_particles = n;
    HandleArray* t = &system->emitters;
    u64 h = handle_array_add(t->slots, t->items, t->dense_to_slot, &t->count, &t->slot_count, &t->free_head,
                             t->capacity, &e, sizeof e);
    // Accounting reaches emitters through this table, so an emitter missing from it would never
    // emit.
    m->slot_emitters[slot] = h;
    particle_emitter_reset_gpu_state(system, particle_emitter_get(system, h));
    particle_emitter_write_params(system, particle_emitter_get(system, h));
    return h;
}

// On a shared material the range and slot are not released at once, because particles already
// emitted still use them and a new emitter's reset would wipe them out. An owned material goes as
// a whole, so nothing needs to be retired.
void particle_emitter_destroy(ParticleSystem* system, u64 emitter) {
    ParticleEmitter* e = particle_emitter_get(system, emitter);
    if (!e) return;
    // The material and ownership flag are copied out before the removal, since the entry can't be
    // relied on afterwards.
    u64 material = e->material;
    u32 owns = e->owns_material;
    ParticleMaterial* m = particle_material_get(system, material);
    if (m && !owns) {
        m->retired[m->retired_count++] = {e->slot, e->pool_first, e->max_particles, particle_emitter_max_lifetime(&e->desc)};
    }
    HandleArray* t = &system->emitters;
    handle_array_remove(t->slots, t->items, t->dense_to_slot, &t->count, &t->free_head, t->slot_count,
                        sizeof(ParticleEmitter), emitter);
    if (owns) particle_material_destroy(system, material);
}

// Counts retired ranges down and hands them back once no particle can still be alive in them. With
// 0.5 left and dt 0.2, the range is released on the third call.
void particle_system_tick_retired(ParticleSystem* system, f32 dt) {
    for (u32 mi = 0; mi < system->materials.count; mi++) {
        ParticleMaterial* m = (ParticleMaterial*)system->materials.items + mi;
        for (u32 i = 0; i < m->retired_count;) {
            ParticleRetired* r = &m->retired[i];
            r->time_left -= dt;
            if (r->time_left > 0) {
                i++;
                continue;
            }
            particle_range_free(&m->ranges, r->first, r->count);
            m->free_slots[m->free_slot_count++] = r->slot;
            // The last entry moves into the gap, so i stays put and the moved entry is ticked
            // next.
            m->retired[i] = m->retired[--m->retired_count];
        }
    }
}

void particle_emitter_set_rate(ParticleSystem* system, u64 emitter, f32 rate) {
    ParticleEmitter* e = particle_emitter_get(system, emitter);
    if (e) e->desc.rate = rate;
}

void particle_emitter_set_position(ParticleSystem* system, u64 emitter, f32 x, f32 y, f32 z) {
    ParticleEmitter* e = particle_emitter_get(system, emitter);
    if (!e) return;
    e->position[0] = x;
    e->position[1] = y;
    e->position[2] = z;
}

void particle_emitter_emit(ParticleSystem* system, u64 emitter, i32 count) {
    ParticleEmitter* e = particle_emitter_get(system, emitter);
    if (!e) return;
    // A negative count takes back what this frame has asked for, never more: wrapping below 0
    // would ask for a whole budget.
    u32 back = count < 0 ? (u32)(-(i64)count) : 0;
    e->requested = count >= 0 ? e->requested + (u32)count : back < e->requested ? e->requested - back : 0;
}

// ---- Bursts ----

static ParticleBurst* burst_push(ParticleSystem* s, ParticleBurst** array, u32* count, u32* capacity) {
    // Growth may move the array, so a returned pointer holds only until the next push; this is why
    // chains use indices. The entry comes back unfilled, and the caller must write all of it.
    if (*count == *capacity) {
        u32 cap = *capacity ? *capacity * 2 : 64;
        *array = (ParticleBurst*)s->allocator.realloc(s->allocator.user, *array, (u64)cap * sizeof(ParticleBurst), 0);
        QV_ASSERT(*array);
        *capacity = cap;
    }
    return &(*array)[(*count)++];
}

// Appends a burst to the end of its emitter's chain, so bursts are handled in the order they were
// added. Index 0 means no burst, which lets zeroed emitters and links start out empty. A burst
// whose emitter is gone is dropped here.
static void frame_burst_link(ParticleSystem* s, u64 emitter, const ParticleBurstDesc* desc) {
    ParticleEmitter* e = particle_emitter_get(s, emitter);
    if (!e) return;
    ParticleBurst* b = burst_push(s, &s->frame_bursts, &s->frame_burst_count, &s->frame_burst_capacity);
    *b = {emitter, *desc, 0};
    u32 index = s->frame_burst_count;  // 1-based
    if (e->last_burst) {
        s->frame_bursts[e->last_burst - 1].link = index;
    } else {
        e->first_burst = index;
    }
    e->last_burst = index;
}

void particle_emitter_burst_desc(ParticleSystem* system, u64 emitter, const ParticleBurstDesc* desc) {
    if (!particle_emitter_get(system, emitter) || desc->count == 0) return;
    if (desc->delay > 0) {
        ParticleBurst* b = burst_push(system, &system->pending, &system->pending_count, &system->pending_capacity);
        *b = {emitter, *desc, 0};
        // A waiting burst is in no chain, so its link field holds the remaining delay as raw float
        // bits. frame_burst_link writes a fresh entry with link 0, so those bits never get read as
        // an index.
        memcpy(&b->link, &desc->delay, 4);
    } else {
        frame_burst_link(system, emitter, desc);
    }
}

void particle_emitter_burst(ParticleSystem* system, u64 emitter, u32 count, const f32 position[3], f32 delay) {
    // Fields left at zero fall back in write_origin: scales to 1, rotation and colour to the
    // emitter's own.
    ParticleBurstDesc d = {};
    d.count = count;
    memcpy(d.position, position, 12);
    d.delay = delay;
    particle_emitter_burst_desc(system, emitter, &d);
}

void particle_system_tick_pending_bursts(ParticleSystem* system, f32 dt) {
    for (u32 i = 0; i < system->pending_count;) {
        ParticleBurst* b = &system->pending[i];
        f32 delay;
        memcpy(&delay, &b->link, 4);
        delay -= dt;
        if (delay > 0) {
            memcpy(&b->link, &delay, 4);
            i++;
            continue;
        }
        // The copy is needed because the next line overwrites this entry with the last one. i
        // doesn't advance, so the moved entry still gets its tick.
        ParticleBurst done = *b;
        system->pending[i] = system->pending[--system->pending_count];
        frame_burst_link(system, done.emitter, &done.desc);
    }
}

// Drops used-up bursts and rebuilds every chain, since moving entries invalidates the old indices.
// All chain heads are cleared in a first pass; otherwise the second would link new entries onto
// stale positions.
void particle_system_compact_bursts(ParticleSystem* system) {
    for (u32 i = 0; i < system->frame_burst_count; i++) {
        ParticleEmitter* e = particle_emitter_get(system, system->frame_bursts[i].emitter);
        if (e) e->first_burst = e->last_burst = 0;
    }
    u32 kept = 0;
    for (u32 i = 0; i < system->frame_burst_count; i++) {
        ParticleBurst b = system->frame_bursts[i];
        ParticleEmitter* e = particle_emitter_get(system, b.emitter);
        // An emitter whose material was destroyed is never accounted again: its bursts would pile
        // up frame after frame.
        if (!e || b.desc.count == 0 || !particle_material_get(system, e->material)) continue;
        b.link = 0;
        // kept never passes i, so packing in place can't overwrite an unread entry. After the
        // increment it is the 1-based index of the entry just stored.
        system->frame_bursts[kept++] = b;
        if (e->last_burst) {
            system->frame_bursts[e->last_burst - 1].link = kept;
        } else {
            e->first_burst = kept;
        }
        e->last_burst = kept;
    }
    system->frame_burst_count = kept;
}

// ---- Frame accounting ----

static f32 scale_or_one(f32 v) {
    return v > 0 ? v : 1;
}

// Fills one origin record, which holds floats and integers in the same words. The overall scale
// multiplies size, speed, shape and height: scale 2 with size_scale 0.5 gives 1, and with
// size_scale unset gives 2.
static void write_origin(u32* o, const ParticleEmitter* e, const ParticleBurstDesc* b, u32 count) {
    f32* f = (f32*)o;
    memset(o, 0, PARTICLE_BURST_ORIGIN_WORDS * 4);
    f32 scale = scale_or_one(b->scale);
    memcpy(&f[0], b->position, 12);
    f[3] = scale_or_one(b->size_scale) * scale;
    if (all_zero(b->rotation, 4)) {
        emitter_rotation(&e->desc, &f[4]);
    } else {
        memcpy(&f[4], b->rotation, 16);
    }
    o[8] = count;
    o[9] = particle_pack_rgba8(all_zero(b->color, 4) ? e->desc.color : b->color);
    f[10] = scale_or_one(b->speed_scale) * scale;
    f[11] = scale_or_one(b->shape_scale) * scale;
    memcpy(&f[12], b->spare, 16);
    f[16] = scale_or_one(b->height_scale) * scale;
}

void particle_material_account(ParticleSystem* system, u64 material, f32 dt, Arena* scratch,
                               ParticleFrameEmission* out) {
    *out = {};
    ParticleMaterial* m = particle_material_get(system, material);
    if (!m) return;
    m->emit_count = 0;
    // A command keeps the origin number plus one in its upper 16 bits, which leaves room for 65535
    // origins.
    u32 origin_cap = m->max_particles < 65535 ? m->max_particles : 65535;
    u32 origin_limit = origin_cap < system->frame_burst_count ? origin_cap : system->frame_burst_count;
    // Two words per particle of the pool are enough, because emitters hold separate ranges of it
    // and each is held to its own max_particles below.
    out->commands = arena_push_array(scratch, u32, 2 * (u64)m->max_particles);
    out->origins = arena_push_array(scratch, u32, PARTICLE_BURST_ORIGIN_WORDS * (u64)(origin_limit ? origin_limit : 1));
    for (u32 slot = 0; slot < m->slot_count; slot++) {
        ParticleEmitter* e = particle_emitter_get(system, m->slot_emitters[slot]);
        // A slot keeps its old handle after its emitter is destroyed, so a failed lookup here is
        // normal.
        if (!e || e->material != material) continue;
        particle_emitter_write_params(system, e);
        u64 n = e->requested;
        e->requested = 0;
        // A zero, negative or NaN dt owes nothing and leaves the carry as it was. More than an
        // emitter can ever take in a frame (an infinite dt or rate) is cut to that, with nothing
        // carried: converting it whole would wrap, and its fraction would poison the carry.
        if (e->desc.rate > 0 && dt > 0) {
            // Rate 100 with dt 0.016 and a carry of 0.5 gives about 2.1: two particles now and 0.1
            // kept, so low rates still emit over several frames.
            f32 v = e->desc.rate * dt + e->rate_carry;
            if (v >= (f32)PARTICLE_MAX_EMITTER_PARTICLES) {
                n += PARTICLE_MAX_EMITTER_PARTICLES;
                e->rate_carry = 0;
            } else {
                f32 whole = truncf(v);
                n += (u32)whole;
                e->rate_carry = v - whole;
            }
        }
        // Requested and rate particles take the budget first, and bursts share what is left. With
        // a budget of 100, 30 of these and bursts of 50 and 40, the second burst gets 20.
        u32 budget = e->max_particles;
        u32 r = n < budget ? (u32)n : budget;
        budget -= r;
        m->params[PARTICLE_PARAM_WORDS * slot + 3] = r;
        particle_pool_mark(m, PARTICLE_POOL_PARAMS, PARTICLE_PARAM_WORDS * slot + 3, 1);
        u32 emitted = r;
        for (u32 i = 0; i < r; i++) {
            out->commands[2 * out->command_count] = slot;
            out->commands[2 * out->command_count + 1] = i;
            out->command_count++;
        }
        for (u32 bi = e->first_burst; bi && out->origin_count < origin_limit;) {
            ParticleBurst* b = &system->frame_bursts[bi - 1];
            u32 count = b->desc.count;
            // The burst counts as used even if the budget cut it short or left it nothing; the
            // rest is not carried over. Bursts not reached because the origin limit stopped the
            // loop keep their count and survive compaction.
            b->desc.count = 0;
            u32 c = count < budget ? count : budget;
            if (c > 0) {
                budget -= c;
                u32 k = out->origin_count++;
                write_origin(&out->origins[PARTICLE_BURST_ORIGIN_WORDS * k], e, &b->desc, c);
                for (u32 i = 0; i < c; i++) {
                    out->commands[2 * out->command_count] = slot;
                    // The upper half is the origin number plus one, since 0 there marks a rate
                    // particle. Particle 5 of the first origin becomes 0x10005.
                    out->commands[2 * out->command_count + 1] = i | (k + 1) << 16;
                    out->command_count++;
                }
                emitted += c;
            }
            bi = b->link;
        }
        if (emitted) {
            f32 life = particle_emitter_max_lifetime(&e->desc);
            // The time is only ever raised, so a short-lived emitter can't cut off longer-lived
            // particles on the same material.
            if (life > m->sim_time_left) m->sim_time_left = life;
            m->keep_frames = 2;
        }
    }
    m->emit_count = out->command_count;
}
