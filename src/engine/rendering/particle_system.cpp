// particle_system.cpp: the particle system record, pool ranges, materials and their setters,
// emitters, bursts and the frame emission accounting.
#include "engine/rendering/particle_system.h"

#include <math.h>
#include <string.h>

#include "engine/gpu/gpu_resources.h"
#include "engine/rendering/particle_pool_gpu.h"
#include "engine/rendering/particle_system_gpu.h"
#include "lib/thread_context.h"
#include "lib/checksum.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Hands out slices of a particle pool and keeps a system's materials as blocks of 32-bit words
// that are changed by property name. Plain descriptions and cooked blobs both end in
// particle_material_create, which checks the layout, places the material's CPU lists in an arena
// of its own and adds the record to the system's handle table. Named writes then share one path:
// find the property by hash, check the bounds, change the CPU block, and report the touched words
// to the pool's device half. All materials draw on one word budget, material_data_used, which
// creation raises and destruction lowers. Material records are reached through handles, so a stale
// handle ends in a null lookup rather than a write.
#define PARTICLE_TAG "rendering"

// ---- Pool ranges ----

static void range_reserve(ParticleRangeAllocator* a, u32 need) {
    // Growth doubles from 8 entries, so a list of 8 that needs a ninth goes to 16. A nonzero
    // max_capacity clamps the result, and the assert catches a clamp that falls below the need.
    if (need <= a->capacity) return;
    u32 cap = a->capacity ? a->capacity : 8;
    while (cap < need) cap *= 2;
    if (a->max_capacity && cap > a->max_capacity) cap = a->max_capacity;
    QV_ASSERTF(cap >= need, "particle range list exceeded max_capacity %", a->max_capacity);
    a->ranges = (ParticleRange*)a->allocator->realloc(a->allocator->user, a->ranges, (u64)cap * sizeof(ParticleRange), 0);
    QV_ASSERT(a->ranges);
    a->capacity = cap;
}

static void range_remove(ParticleRangeAllocator* a, u32 i) {
    // Closes the gap instead of swapping in the last entry, because the list must stay sorted by
    // first for neighbours to be found when a range is freed.
    memmove(&a->ranges[i], &a->ranges[i + 1], (a->count - i - 1) * sizeof(ParticleRange));
    a->count--;
}

// First fit over the free list, then fresh particles from top. With free ranges {0,10} and
// {20,30}, a request for 16 skips the first, answers 20 and leaves {36,14}. When nothing fits it
// returns 0 and leaves *first unwritten.
u32 particle_range_alloc(ParticleRangeAllocator* a, u32 n, u32* first) {
    for (u32 i = 0; i < a->count; i++) {
        ParticleRange* r = &a->ranges[i];
        if (r->count < n) continue;
        *first = r->first;
        // Taking from the front only moves the range's start up inside its own span, so the sort
        // order holds without moving entries.
        r->first += n;
        r->count -= n;
        // An emptied range is dropped at once, so the list holds no zero-length entries.
        if (r->count == 0) range_remove(a, i);
        return 1;
    }
    // The sum is made in 64 bits so that a large n cannot wrap around and pass the limit.
    if ((u64)a->top + n > a->limit) return 0;
    *first = a->top;
    a->top += n;
    return 1;
}

void particle_range_free(ParticleRangeAllocator* a, u32 first, u32 count) {
    if (count == 0) return;
    // A range that was never handed out would enter the free list and be handed to an emitter
    // whose particles then lie outside the pool.
    if ((u64)first + count > a->top) {
        QV_LOG_ERROR(PARTICLE_TAG,
                     "particle_range_free: particles % to % lie past the pool's top % (capacity %); refused", first,
                     (u64)first + count, a->top, a->limit);
        return;
    }
    u32 at = 0;
    while (at < a->count && a->ranges[at].first < first) at++;
    // at is the first free range starting at or after the freed one, so the only possible
    // neighbours are at - 1 and at.
    bool joins_prev = at > 0 && a->ranges[at - 1].first + a->ranges[at - 1].count == first;
    bool joins_next = at < a->count && first + count == a->ranges[at].first;
    if (joins_prev && joins_next) {
        a->ranges[at - 1].count += count + a->ranges[at].count;
        range_remove(a, at);
    } else if (joins_prev) {
        a->ranges[at - 1].count += count;
    } else if (joins_next) {
        a->ranges[at].first = first;
        a->ranges[at].count += count;
    } else {
        // Only this case lengthens the list, so only here can it have to grow. The reserve must
        // come before a->ranges is used again, as the realloc may move the array.
        range_reserve(a, a->count + 1);
        memmove(&a->ranges[at + 1], &a->ranges[at], (a->count - at) * sizeof(ParticleRange));
        a->ranges[at] = {first, count};
        a->count++;
    }
    if (a->count) {
        // A last free range that ends at top is given back by lowering top. One step is enough:
        // ranges never touch, so the range before it cannot end at the new top. With top 40 and
        // {0,40} free, the list empties and top returns to 0.
        ParticleRange last = a->ranges[a->count - 1];
        if (last.first + last.count == a->top) {
            a->top = last.first;
            a->count--;
        }
    }
}

// Answers whether particle_range_alloc would succeed for n, without taking anything. The two must
// use the same conditions, or callers would be told of room that the allocation then refuses.
bool particle_range_can_fit(const ParticleRangeAllocator* a, u32 n) {
    // top never passes limit, so this subtraction cannot wrap.
    if (a->limit - a->top >= n) return true;
    for (u32 i = 0; i < a->count; i++) {
        if (a->ranges[i].count >= n) return true;
    }
    return false;
}

// ---- System ----

static void* table_get(HandleArray* t, u64 h, u32 item_size) {
    return handle_array_get(t->slots, t->items, h, t->slot_count, item_size);
}

ParticleSystem* particle_system_create(const ParticleSystemInitDesc* desc) {
    // Works on a copy, so filling in defaults leaves the caller's description untouched, and a
    // null description means all defaults.
    ParticleSystemInitDesc d = desc ? *desc : ParticleSystemInitDesc{};
    if (!d.max_particles_per_material) d.max_particles_per_material = 8192;
    if (!d.max_emitters) d.max_emitters = 64;
    if (!d.max_materials) d.max_materials = 72;
    if (!d.max_emitters_per_material) d.max_emitters_per_material = 64;
    if (!d.material_data_reserve_u32) d.material_data_reserve_u32 = 2097152;
    // Small nonzero requests are raised to this minimum: a reserve of 1000 words becomes 131072.
    if (d.material_data_reserve_u32 < 131072) d.material_data_reserve_u32 = 131072;
    Arena* arena = ARENA_CREATE(256ull << 20, 64 << 10);
    arena_set_name(arena, "particle: system struct");
    // The system record lives inside the arena it owns, and its allocator draws on the same arena.
    // Destroying that arena therefore ends the record itself, the emitter and material tables and
    // anything else taken from the allocator.
    ParticleSystem* s = arena_push_type(arena, ParticleSystem);
    s->arena = arena;
    arena_allocator(&s->allocator, arena);
    handle_array_init_fixed(&s->allocator, &s->emitters, d.max_emitters, sizeof(ParticleEmitter));
    handle_array_init_fixed(&s->allocator, &s->materials, d.max_materials, sizeof(ParticleMaterial));
    s->max_particles_per_material = d.max_particles_per_material;
    s->max_emitters_per_material = d.max_emitters_per_material;
    s->material_data_reserve_u32 = d.material_data_reserve_u32;
    s->spawn_scale = 1.0f;
    // The seed is a constant, so systems that make the same draws in the same order get the same
    // random values.
    rng_init(&s->rng, RNG_KIND_PCG32, PARTICLE_SYSTEM_SEED);
    const char* name = d.name ? d.name : "particles";
    strncpy(s->name, name, sizeof s->name - 1);
    // Comes last because the device half receives the system with its tables and limits already
    // set, along with the description after defaults.
    if (d.gpu || d.renderer) particle_system_gpu_create(s, &d);
    return s;
}

void particle_system_destroy(ParticleSystem* system) {
    if (!system) return;
    // Each destroy removes one entry from the table, so taking the handle at dense position 0
    // until count reaches 0 visits them all. Counting an index up would skip entries as the table
    // shrinks.
    while (system->materials.count) {
        particle_material_destroy(system, handle_array_handle_at(&system->materials, 0));
    }
    // The shared parameter storage goes only after the materials that had blocks in it, and the
    // system arena goes last because the record and its allocator are used up to that point.
    particle_material_data_destroy(system);
    particle_system_gpu_destroy(system);
    arena_destroy(system->arena);
}

u32 particle_system_set_floor(ParticleSystem* system, const ParticleFloorDesc* floor) {
    QV_ASSERT(is_main_thread());
    // The old floor is overwritten before any check, so null clears both the stored description
    // and the mode.
    system->floor = floor ? *floor : ParticleFloorDesc{};
    system->floor_mode = PARTICLE_FLOOR_NONE;
    if (!floor) return system->floor_mode;
    const ParticleFloorDesc* f = floor;
    system->floor_mode = PARTICLE_FLOOR_PLANE;
    // The upper half of a handle is its generation, and 0 there means no texture was given.
    if ((u32)(f->height_texture >> 32) != 0) {
        // Strict comparisons also reject a rectangle with equal edges or a NaN. In that case the
        // texture handle stays in system->floor, so readers must go by floor_mode and not by the
        // handle.
        if (f->rect_min_x < f->rect_max_x && f->rect_min_z < f->rect_max_z) {
            system->floor_mode = PARTICLE_FLOOR_HEIGHT_MAP;
        } else {
            QV_LOG_ERROR(PARTICLE_TAG, "particle_system_set_floor: empty height rect (% %)..(% %); using the plane alone",
                         f->rect_min_x, f->rect_min_z, f->rect_max_x, f->rect_max_z);
        }
    }
    return system->floor_mode;
}

f32 particle_system_quality_scale(const ParticleSystem* system) {
    return system->spawn_scale;
}

// ---- Materials ----

static const struct {
    // Offsets are in words and follow each other without gaps, and an array_count of 0 means a
    // single value. The 8 vec4 colour stops start at 17 and take 32 words, so their times start at
    // 49. The last entry sits at word 74, which gives the 75 words of PARTICLE_DEFAULT_DATA_SIZE,
    // so a change to one entry shifts all after it.
    const char* name;
    u32 type, offset, array_count;
} default_properties[] = {
    {"tint", MAT_PROP_VEC4, 0, 0},
    {"emissive", MAT_PROP_FLOAT, 4, 0},
    {"albedo", MAT_PROP_TEXTURE, 5, 0},
    {"gravity", MAT_PROP_VEC3, 6, 0},
    {"drag", MAT_PROP_FLOAT, 9, 0},
    {"size_range", MAT_PROP_VEC2, 10, 0},
    {"size_random", MAT_PROP_VEC2, 12, 0},
    {"size_link", MAT_PROP_FLOAT, 14, 0},
    {"size_ease", MAT_PROP_FLOAT, 15, 0},
    {"color_over_life_count", MAT_PROP_UINT, 16, 0},
    {"color_over_life", MAT_PROP_VEC4, 17, 8},
    {"color_over_life_times", MAT_PROP_FLOAT, 49, 8},
    {"additive", MAT_PROP_FLOAT, 57, 0},
    {"plane_right", MAT_PROP_VEC3, 58, 0},
    {"plane_up", MAT_PROP_VEC3, 61, 0},
    {"velocity_align", MAT_PROP_FLOAT, 64, 0},
    {"spin", MAT_PROP_FLOAT, 65, 0},
    {"spin_rand", MAT_PROP_FLOAT, 66, 0},
    {"angle_base", MAT_PROP_FLOAT, 67, 0},
    {"angle_rand", MAT_PROP_FLOAT, 68, 0},
    {"z_offset", MAT_PROP_FLOAT, 69, 0},
    {"velocity_stretch", MAT_PROP_FLOAT, 70, 0},
    {"soft_fade", MAT_PROP_FLOAT, 71, 0},
    {"collide", MAT_PROP_UINT, 72, 0},
    {"restitution", MAT_PROP_FLOAT, 73, 0},
    {"friction", MAT_PROP_FLOAT, 74, 0},
};

GpuComputePipelineDesc* gpu_shader_default_cs(void);
GpuComputePipelineDesc* gpu_shader_default_cs_words(void);
GpuPipelineDesc* gpu_shader_default(void);
GpuPipelineDesc* gpu_shader_default_fog(void);
GpuPipelineDesc* gpu_shader_default_fog_clouds(void);

// Source colour is expected to be multiplied by its alpha already, so the result is src + dst * (1
// - alpha). A source of 0.2 with alpha 0.25 over 0.4 gives 0.2 + 0.3 = 0.5. With alpha 0 the
// source is simply added, so one blend state covers both blended and additive particles.
void particle_blend_premultiplied(GpuBlendState* blend) {
    *blend = {};
    blend->enabled = 1;
    blend->src_factor = blend->src_factor_alpha = GPU_BLEND_ONE;
    blend->dst_factor = blend->dst_factor_alpha = GPU_BLEND_ONE_MINUS_SRC_ALPHA;
    blend->op = blend->op_alpha = GPU_BLEND_OP_ADD;
}

void particle_material_desc_set_default_state(GpuPipelineDesc* render) {
    if (!render) return;
    render->cull_mode = GPU_CULL_NONE;
    render->depth_test = 1;
    // Particles are hidden by nearer geometry but leave no depth, so overlapping transparent quads
    // do not cut each other out.
    render->depth_write = 0;
    particle_blend_premultiplied(&render->blend);
}

ParticleMaterialDesc particle_material_default_desc() {
    // The generated records stay as generated; the default state goes on a copy.
    static GpuPipelineDesc render;
    // The copy is static because the returned description points at it and must stay valid after
    // the return. Every call refills the same record, so a caller that wants a different state
    // needs its own copy.
    render = *gpu_shader_default();
    particle_material_desc_set_default_state(&render);
    ParticleMaterialDesc d = {};
    // The simulation takes its record's words in pairs where the device has 64-bit integers.
    d.sim = gpu_supports_shader_int64() ? gpu_shader_default_cs() : gpu_shader_default_cs_words();
    d.render = &render;
    d.fog = gpu_shader_default_fog();
    d.fog_clouds = gpu_shader_default_fog_clouds();
    d.particle_stride_u32 = 0;  // the simulation's record: 28 words
    d.material_data_size = PARTICLE_DEFAULT_DATA_SIZE;
    for (auto& p : default_properties) {
        MaterialPropertyDesc* o = &d.properties[d.property_count++];
        o->name = p.name;
        o->type = p.type;
        o->offset = (u16)p.offset;
        o->array_count = p.array_count;
    }
    return d;
}

// Words of one element: the setters' widths and the initial fill.
static u32 element_words(u32 type) {
    switch (type) {
        case MAT_PROP_VEC2: return 2;
        case MAT_PROP_VEC3:
        case MAT_PROP_COLOR3: return 3;
        case MAT_PROP_VEC4:
        case MAT_PROP_COLOR4: return 4;
        case MAT_PROP_MAT4: return 16;
        // Everything else takes one word: floats, uints, texture indices and any type value not
        // listed above.
        default: return 1;
    }
}

// Derives the particle size from the simulation program, so that the CPU side and the shader agree
// on it. A first writable buffer with 112-byte elements gives 28 words; read-only buffers and
// strides under 4 bytes are passed over.
u32 particle_sim_stride_u32(const GpuComputePipelineDesc* sim) {
    if (sim) {
        for (u32 i = 0; i < sim->uav_buffers.count; i++) {
            const GpuStructuredBufferDesc* b = &sim->uav_buffers.items[i];
            if (!b->readonly && b->element_stride >= 4) return b->element_stride / 4;
        }
    }
    return 8;
}

// Checks everything that can be refused before the arena is made or the budget is charged, so a
// refusal leaves the system as it was and returns 0.
u64 particle_material_create(ParticleSystem* system, const ParticleMaterialDesc* desc) {
    QV_ASSERT(desc->property_count <= PARTICLE_MAX_PROPERTIES);
    u32 data_size = desc->material_data_size ? desc->material_data_size : 4;
    // Subtracting from the reserve, not adding to the used count, avoids overflow for a huge
    // data_size. It relies on material_data_used never exceeding the reserve, which this check
    // itself maintains.
    if (data_size > system->material_data_reserve_u32 - system->material_data_used) {
        QV_LOG_ERROR(PARTICLE_TAG,
                     "particle_material_create: % parameter words do not fit (% of % used) - raise "
                     "ParticleSystemInitDesc.material_data_reserve_u32",
                     data_size, system->material_data_used, system->material_data_reserve_u32);
        return 0;
    }
    for (u32 i = 0; i < desc->property_count; i++) {
        const MaterialPropertyDesc* p = &desc->properties[i];
        u32 elements = p->array_count ? p->array_count : 1;
        // The whole array must fit, not just its first element: 8 vec4 values at word 17 need 17 +
        // 32 = 49 words.
        if ((u64)p->offset + (u64)element_words(p->type) * elements > data_size) {
            QV_LOG_ERROR(PARTICLE_TAG, "particle_material_create: property '%' at word % does not fit in % words",
                         p->name ? p->name : "?", (u32)p->offset, data_size);
            return 0;
        }
    }
    ParticleMaterial m = {};
    m.max_particles = desc->max_particles ? desc->max_particles : system->max_particles_per_material;
    m.particle_stride_u32 = desc->particle_stride_u32 ? desc->particle_stride_u32 : particle_sim_stride_u32(desc->sim);
    // Nonzero from the start, so particle_material_is_idle does not report a new material as idle.
    m.keep_frames = 2;
    m.data_size = data_size;
    m.data_alloc = 0xFFFFFFFFu;
    u32 slots = system->max_emitters_per_material;
    // The 256 bytes per slot cover the five per-slot lists below: 16 for counters, 176 for
    // parameters, 8 for the emitter handle, 4 for the free slot and 16 for the retired record, 220
    // in all. The extra megabyte leaves room for alignment and the single leading counter. A new
    // per-slot list must fit in what remains.
    m.arena = ARENA_CREATE(((u64)m.max_particles * 4 + (u64)slots * 256 + (u64)data_size * 4) + (1 << 20), 64 << 10);
    arena_set_name(m.arena, "particle: material");
    m.data = arena_push_array(m.arena, u32, data_size);
    m.dead_list = arena_push_array(m.arena, u32, m.max_particles);
    // Word 0 stands apart from the slots, and slot s owns the four words from s * 4 + 1, so slot 2
    // has words 9 to 12.
    m.counters = arena_push_array(m.arena, u32, 4 * slots + 1);
    m.params = arena_push_array(m.arena, u32, PARTICLE_PARAM_WORDS * slots);
    m.slot_emitters = arena_push_array(m.arena, u64, slots);
    m.free_slots = arena_push_array(m.arena, u32, slots);
    m.retired = arena_push_array(m.arena, ParticleRetired, slots);
    // The free-range list grows from the system's allocator and not from the material's arena,
    // which is why particle_material_destroy has to free it separately.
    m.ranges.allocator = &system->allocator;
    m.ranges.limit = m.max_particles;
    m.property_count = desc->property_count;
    for (u32 i = 0; i < desc->property_count; i++) {
        const MaterialPropertyDesc* p = &desc->properties[i];
        // The record keeps the name's FNV-1a hash and not its text, so setters look properties up
        // without the description's strings.
        m.properties[i] = {fnv1a32_cstr(p->name ? p->name : ""), p->type, p->offset, p->array_count, p->texture_kind, 0};
        u32 elements = p->array_count ? p->array_count : 1;
        // Textures start as "none"; matrices, colours and targets keep whatever the block holds.
        if (p->type == MAT_PROP_TEXTURE) {
            m.data[p->offset] = 0xFFFFFFFFu;
        } else if (p->type <= MAT_PROP_VEC4 || p->type == MAT_PROP_UINT) {
            memset(&m.data[p->offset], 0, (u64)element_words(p->type) * elements * 4);
        }
    }
    system->material_data_used += data_size;
    HandleArray* t = &system->materials;
    u64 h = handle_array_add(t->slots, t->items, t->dense_to_slot, &t->count, &t->slot_count, &t->free_head,
                             t->capacity, &m, sizeof m);
    // The device half is set up through the handle, so this must follow the add. From then on the
    // record in the table is the live one, not the local m.
    if (system->gpu) particle_material_gpu_init(system, h, desc);
    return h;
}

u64 particle_system_default_material(ParticleSystem* system) {
    // Created on first use. If the default material has been destroyed, its old handle no longer
    // resolves and the next call makes a new one; a failed creation is likewise tried again.
    if (!particle_material_get(system, system->default_material)) {
        ParticleMaterialDesc d = particle_material_default_desc();
        system->default_material = particle_material_create(system, &d);
    }
    return system->default_material;
}

ParticleMaterial* particle_material_get(ParticleSystem* system, u64 material) {
    return (ParticleMaterial*)table_get(&system->materials, material, sizeof(ParticleMaterial));
}

void particle_material_destroy(ParticleSystem* system, u64 material) {
    ParticleMaterial* m = particle_material_get(system, material);
    if (!m) return;
    // The device half goes first, while the handle still resolves and the CPU record is whole.
    particle_pool_gpu_destroy(system, material);
    if (m->ranges.ranges) system->allocator.free(system->allocator.user, m->ranges.ranges);
    // Returns the block's words to the shared budget, so a later material can use them.
    system->material_data_used -= m->data_size;
    arena_destroy(m->arena);
    HandleArray* t = &system->materials;
    // Must be last: m points into the table, so neither it nor any other pointer to this record
    // may be used after the entry is removed.
    handle_array_remove(t->slots, t->items, t->dense_to_slot, &t->count, &t->free_head, t->slot_count,
                        sizeof(ParticleMaterial), material);
}

bool particle_material_can_fit(ParticleSystem* system, u64 material, u32 count) {
    ParticleMaterial* m = particle_material_get(system, material);
    if (!m) return false;
    // A new emitter needs a slot as well as particles. Slots come from the free list or from those
    // not yet used, so with a limit of 64, a slot_count of 64 and no free slots the answer is no,
    // even in an empty pool.
    if (m->free_slot_count == 0 && m->slot_count >= system->max_emitters_per_material) return false;
    return particle_range_can_fit(&m->ranges, count);
}

bool particle_material_is_idle(const ParticleMaterial* m) {
    // All three must have run out: nothing emitted this frame, no simulation time left for living
    // particles, and no frames still to be kept.
    return m->emit_count == 0 && m->sim_time_left <= 0 && m->keep_frames == 0;
}

bool particle_material_find_property(ParticleSystem* system, u64 material, const char* name, ParticleMaterial** out_m,
                                     ParticleMaterialProperty** out_p) {
    ParticleMaterial* m = particle_material_get(system, material);
    if (!m || !name) return false;
    u32 hash = fnv1a32_cstr(name);
    for (u32 i = 0; i < m->property_count; i++) {
        // Names are compared by hash alone and the first match wins. The pointers handed out lead
        // into the material's table record, so they should not be held past its removal.
        if (m->properties[i].name_hash != hash) continue;
        if (out_m) *out_m = m;
        if (out_p) *out_p = &m->properties[i];
        return true;
    }
    return false;
}

bool particle_material_property_write(ParticleSystem* system, ParticleMaterial* m, const ParticleMaterialProperty* p,
                                      u32 index, const void* data, u32 byte_count) {
    // index counts words from the property's start, not elements; callers with arrays multiply by
    // the element width first.
    u64 at = (u64)p->offset + index;
    // Rounds up so that a partly written last word is also reported: 5 bytes count as 2 words,
    // although only 5 bytes are copied.
    u32 words = (byte_count + 3) / 4;
    if (at + words > m->data_size) {
        QV_LOG_ERROR(PARTICLE_TAG, "particle material: % words at word % are past the block (% words)", words, at,
                     m->data_size);
        return false;
    }
    memcpy(&m->data[at], data, byte_count);
    particle_pool_mark_material(system, m, (u32)at, words);
    return true;
}

// The one bounded write every setter goes through: `words` words of element `index`.
static bool material_set(ParticleSystem* system, u64 material, const char* name, u32 index, u32 stride,
                         const void* value, u32 words) {
    ParticleMaterial* m;
    ParticleMaterialProperty* p;
    if (!particle_material_find_property(system, material, name, &m, &p)) return false;
    u32 elements = p->array_count ? p->array_count : 1;
    // stride is the element width of the calling setter. For color_over_life at word 17, index 2
    // gives 17 + 2 * 4 = 25, so words 25 to 28 are written.
    u64 at = (u64)p->offset + (u64)index * stride;
    if (index >= elements || at + words > m->data_size) {
        QV_LOG_ERROR(PARTICLE_TAG, "particle material: '%'[%] of % words at word % is past the block (% words, % elements)",
                     name, index, words, at, m->data_size, elements);
        return false;
    }
    return particle_material_property_write(system, m, p, index * stride, value, words * 4);
}

void particle_material_property_set_texture(ParticleSystem* system, ParticleMaterial* m, ParticleMaterialProperty* p,
                                            u64 texture) {
    // The handle is kept beside the block because the block holds only the shader-visible index,
    // from which the handle cannot be read back.
    p->texture = texture;
    u32 index = 0xFFFFFFFFu;
    if ((u32)(texture >> 32) != 0) {
        // Textures of kind 1 are named by their descriptor index and others by their shader
        // resource view index, so the kind must match how the shader looks the texture up.
        index = p->texture_kind == 1 ? gpu_get_descriptor_index(texture) : gpu_get_texture_srv_index(texture);
    }
    particle_material_property_write(system, m, p, 0, &index, 4);
}

bool particle_material_set_texture(ParticleSystem* system, u64 material, const char* name, u64 texture) {
    ParticleMaterial* m;
    ParticleMaterialProperty* p;
    if (!particle_material_find_property(system, material, name, &m, &p)) return false;
    particle_material_property_set_texture(system, m, p, texture);
    return true;
}

bool particle_material_set_float(ParticleSystem* system, u64 material, const char* name, f32 value) {
    return material_set(system, material, name, 0, 1, &value, 1);
}
bool particle_material_set_uint(ParticleSystem* system, u64 material, const char* name, u32 value) {
    return material_set(system, material, name, 0, 1, &value, 1);
}
bool particle_material_set_vec2(ParticleSystem* system, u64 material, const char* name, f32 x, f32 y) {
    f32 v[2] = {x, y};
    return material_set(system, material, name, 0, 2, v, 2);
}
bool particle_material_set_vec3(ParticleSystem* system, u64 material, const char* name, f32 x, f32 y, f32 z) {
    f32 v[3] = {x, y, z};
    return material_set(system, material, name, 0, 3, v, 3);
}
bool particle_material_set_vec4(ParticleSystem* system, u64 material, const char* name, f32 x, f32 y, f32 z, f32 w) {
    f32 v[4] = {x, y, z, w};
    return material_set(system, material, name, 0, 4, v, 4);
}
bool particle_material_set_float_at(ParticleSystem* system, u64 material, const char* name, f32 value, u32 index) {
    return material_set(system, material, name, index, 1, &value, 1);
}
bool particle_material_set_uint_at(ParticleSystem* system, u64 material, const char* name, u32 value, u32 index) {
    return material_set(system, material, name, index, 1, &value, 1);
}
bool particle_material_set_vec4_at(ParticleSystem* system, u64 material, const char* name, u32 index, f32 x, f32 y,
                                   f32 z, f32 w) {
    f32 v[4] = {x, y, z, w};
    return material_set(system, material, name, index, 4, v, 4);
}

// Raw access by word position, past the property table. It changes only the block: the texture
// handle stored on a property stays as it was even if its index word is overwritten.
bool particle_material_write_words(ParticleSystem* system, u64 material, u32 word_offset, const void* data,
                                   u32 byte_count) {
    ParticleMaterial* m = particle_material_get(system, material);
    if (!m) return false;
    if ((u64)word_offset * 4 + byte_count > (u64)m->data_size * 4) {
        QV_LOG_ERROR(PARTICLE_TAG, "particle_material_write_words: % bytes at word % are past the block (% words)",
                     byte_count, word_offset, m->data_size);
        return false;
    }
    memcpy((u8*)m->data + (u64)word_offset * 4, data, byte_count);
    particle_pool_mark_material(system, m, word_offset, (byte_count + 3) / 4);
    return true;
}

// ---- Cooked materials ----

bool particle_material_shader_read(const char* path, const void* blob, u64 size, ParticleMaterialDesc* out) {
    *out = {};
    const char* error = nullptr;
    // The first failure is kept in error and each later step is skipped once it is set, so fields
    // of s are not read from a blob too short to hold them.
    if (size < sizeof(ParticleMaterialShaderBlobAsset)) error = "shorter than its record";
    const ParticleMaterialShaderBlobAsset* s = (const ParticleMaterialShaderBlobAsset*)blob;
    u32 count = 0, textures = 0, len = 0;
    const MaterialShaderPropertyBlob* props = nullptr;
    if (!error) {
        props = (const MaterialShaderPropertyBlob*)blob_array_checked(
            blob, size, &s->properties, sizeof(MaterialShaderPropertyBlob), "MaterialShaderPropertyBlob", &count, &error);
    }
    if (!error) {
        // The texture list is checked only so that a damaged blob is refused; its entries are not
        // copied to the description.
        blob_array_checked(blob, size, &s->textures, sizeof(MaterialShaderTextureBlob), "MaterialShaderTextureBlob",
                           &textures, &error);
    }
    if (!error && count > PARTICLE_MAX_PROPERTIES) error = "more than 64 properties";
    out->material_data_size = error ? 0 : s->material_data_size;
    for (u32 i = 0; !error && i < count; i++) {
        const MaterialShaderPropertyBlob* p = &props[i];
        const char* name = blob_string_checked(blob, size, &p->name, &len, &error);
        if (error) break;
        u32 elements = p->array_count ? p->array_count : 1;
        if ((u64)p->offset + (u64)element_words(p->type) * elements > out->material_data_size) {
            error = "a property lies past the parameter block";
            break;
        }
        // The slot is claimed only after the name and extent have passed. The limit on count above
        // keeps this index inside the fixed properties array.
        MaterialPropertyDesc* o = &out->properties[out->property_count++];
        o->name = name;
        o->type = p->type;
        o->offset = p->offset;
        o->default_texture = p->default_texture;
        o->array_count = p->array_count;
        o->texture_kind = p->texture_kind;
    }
    if (error) {
        QV_LOG_ERROR(PARTICLE_TAG, "particle material shader '%': %", path, error);
        *out = {};
        return false;
    }
    return true;
}

// Returns null when the blob holds, else a text saying what is wrong. It reads every name, and the
// path of every texture value, through the checked reader, which is what lets
// particle_material_create_cooked read the names unchecked afterwards.
static const char* material_blob_check(const void* blob, u64 size, const MaterialPropertyBlob** props, u32* count) {
    const char* error = nullptr;
    u32 len = 0;
    if (size < sizeof(ParticleMaterialBlobAsset)) return "shorter than its record";
    const ParticleMaterialBlobAsset* m = (const ParticleMaterialBlobAsset*)blob;
    blob_string_checked(blob, size, &m->source.path, &len, &error);
    if (error) return error;
    *props = (const MaterialPropertyBlob*)blob_array_checked(blob, size, &m->properties, sizeof(MaterialPropertyBlob),
                                                             "MaterialPropertyBlob", count, &error);
    if (error) return error;
    for (u32 i = 0; i < *count; i++) {
        blob_string_checked(blob, size, &(*props)[i].name, &len, &error);
        if (error) return error;
        // Only texture values carry a path, so the path field is not examined for other types.
        if ((*props)[i].type == MAT_PROP_TEXTURE) {
            blob_string_checked(blob, size, &(*props)[i].texture.path, &len, &error);
            if (error) return error;
        }
    }
    return nullptr;
}

u64 particle_material_create_from_blobs(ParticleSystem* system, const char* path, const void* material_blob,
                                        u64 material_size, const void* shader_blob, u64 shader_size) {
    return particle_material_create_cooked(system, path, material_blob, material_size, shader_blob, shader_size,
                                           nullptr);
}

u64 particle_material_create_cooked(ParticleSystem* system, const char* path, const void* material_blob,
                                    u64 material_size, const void* shader_blob, u64 shader_size,
                                    const ParticleCookedPrograms* programs) {
    const MaterialPropertyBlob* props = nullptr;
    u32 count = 0;
    const char* error = material_blob_check(material_blob, material_size, &props, &count);
    if (error) {
        QV_LOG_ERROR(PARTICLE_TAG, "particle material '%': %", path, error);
        return 0;
    }
    ParticleMaterialDesc desc;
    if (!particle_material_shader_read(path, shader_blob, shader_size, &desc)) return 0;
    // Values are checked against the layout before anything is made, so a bad asset leaves no material.
    for (u32 i = 0; i < count; i++) {
        const MaterialPropertyBlob* p = &props[i];
        const char* name = blob_string_text(&p->name);
        u32 hash = fnv1a32_cstr(name);
        for (u32 j = 0; j < desc.property_count; j++) {
            const MaterialPropertyDesc* d = &desc.properties[j];
            // A value whose name is not in the layout is no error: it passes here, and its setter
            // later finds no property and does nothing.
            if (fnv1a32_cstr(d->name) != hash) continue;
            bool applied = p->type <= MAT_PROP_VEC4 || p->type == MAT_PROP_COLOR3 || p->type == MAT_PROP_COLOR4 ||
                           p->type == MAT_PROP_UINT;
            if (applied && (u64)d->offset + element_words(p->type) > desc.material_data_size) {
                QV_LOG_ERROR(PARTICLE_TAG, "particle material '%': value of '%' lies past the parameter block", path, name);
                return 0;
            }
        }
    }
    // particle_material_create makes the same test, but doing it here lets the error name the
    // asset's path.
    if (desc.material_data_size > system->material_data_reserve_u32 - system->material_data_used) {
        QV_LOG_ERROR(PARTICLE_TAG, "particle material '%': % parameter words do not fit the reserve (% of % used)", path,
                     desc.material_data_size, system->material_data_used, system->material_data_reserve_u32);
        return 0;
    }
    // Must come before creation. The cooked layout leaves the particle stride at 0, so
    // particle_material_create takes it from desc.sim; without programs there is no simulation and
    // the stride falls back to 8 words.
    if (programs) {
        desc.sim = programs->sim;
        desc.render = programs->render;
        desc.fog = programs->fog;
        desc.fog_clouds = programs->fog_clouds;
    }
    u64 material = particle_material_create(system, &desc);
    if (!material) return 0;
    for (u32 i = 0; i < count; i++) {
        const MaterialPropertyBlob* p = &props[i];
        const char* name = blob_string_text(&p->name);
        switch (p->type) {
            case MAT_PROP_FLOAT: particle_material_set_float(system, material, name, p->f); break;
            case MAT_PROP_UINT: particle_material_set_uint(system, material, name, p->u); break;
            case MAT_PROP_VEC2: particle_material_set_vec2(system, material, name, p->v2[0], p->v2[1]); break;
            case MAT_PROP_VEC3:
            // Colours share the setters of plain vectors of the same width, and their components
            // are stored as they stand in the asset.
            case MAT_PROP_COLOR3: particle_material_set_vec3(system, material, name, p->v3[0], p->v3[1], p->v3[2]); break;
            case MAT_PROP_VEC4:
            case MAT_PROP_COLOR4:
                particle_material_set_vec4(system, material, name, p->v4[0], p->v4[1], p->v4[2], p->v4[3]);
                break;
            case MAT_PROP_TEXTURE: {
                // Without a texture callback, or when it answers 0, the property keeps the
                // 0xFFFFFFFF index that creation gave it, which means no texture.
                if (!programs || !programs->texture) break;
                u64 texture = programs->texture(system, &p->texture, programs->user);
                if (texture) particle_material_set_texture(system, material, name, texture);
                break;
            }
            default:
                // An unsupported type costs only its own value; the material is still returned
                // with the rest applied.
                QV_LOG_ERROR(PARTICLE_TAG,
                             "particle material '%': property '%' has type % which cannot be applied from an asset — "
                             "value dropped",
                             path, name, material_prop_type_name(p->type));
        }
    }
    return material;
}
