// Ghost types: registration of a registry's declarations into NetGhostType records, field sets,
// the schema hash and close reasons.
#include "engine/netcode/net_ghost.h"

#include <string.h>

#include "engine/ecs/ecs_entity.h"
#include "engine/netcode/net_codes.h"
#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"

// Without a world every id is 0, so a type can be registered for coding alone, with no ECS behind
// it.
static u64 net_component_id(EcsWorld* world, u32 size, u32 align, const char* name) {
    return world ? ecs_component_register(world, size, align, name) : 0;
}

// Bad declarations stop here, before any field mask or value array is written out of bounds.
static void net_ghost_desc_check(const NetGhostDesc* d) {
    QV_ASSERTF(d->component_count >= 1 && d->component_count <= NET_MAX_COMPONENTS,
               "netcode: ghost type % has % components (1..%)", d->name, d->component_count, NET_MAX_COMPONENTS);
    // The presence word counts as one value when any component is optional, matching first_value
    // in net_ghost_type_fill.
    u32 fields = 0, values = d->optional_components != 0;
    for (u32 j = 0; j < d->component_count; j++) {
        const NetComponentDesc* c = d->components[j];
        QV_ASSERTF(c, "netcode: ghost type % has no component %", d->name, j);
        QV_ASSERTF(c->field_count >= 1 && c->field_count <= NET_MAX_FIELDS_PER_COMPONENT,
                   "netcode: ghost type %'s component % has % fields (1..%)", d->name, c->name, c->field_count,
                   NET_MAX_FIELDS_PER_COMPONENT);
        QV_ASSERTF(c->word_count == 0 || (c->word_field && c->word_class),
                   "netcode: ghost type %'s component % has words without fields or classes", d->name, c->name);
        for (u32 k = 0; k < c->word_count; k++) {
            QV_ASSERTF(c->word_field[k] < c->field_count,
                       "netcode: ghost type %'s component % gives word % field % (fields 0..%)", d->name, c->name, k,
                       c->word_field[k], c->field_count - 1);
        }
        fields += c->field_count;
        values += c->word_count;
    }
    QV_ASSERTF(fields <= NET_MAX_MASK_WORDS * 32, "netcode: ghost type % has % fields (at most %)", d->name, fields,
               NET_MAX_MASK_WORDS * 32);
    // Code-slot keys hold a type's slot in 16 bits: two halves of values + mask words + 1.
    QV_ASSERTF(2 * (values + (fields + 31) / 32 + 1) <= 0xFFFF, "netcode: ghost type % has % values (at most %)",
               d->name, values, 0xFFFF / 2 - NET_MAX_MASK_WORDS - 1);
}

// Field g of component c joins the sets the component's view, audience and owner bits allow.
static void net_ghost_field_sets(NetGhostType* t, const NetComponentDesc* c, u32 j, u32 k, u32 g) {
    u32 word = g / 32, bit = 1u << (g % 32);
    u32 owner_only = (c->owner_fields >> k) & 1;
    if ((c->smoothed_fields >> k) & 1) t->field_masks[NET_FIELDS_SMOOTHED][word] |= bit;
    if (c->view != 2 && c->audience != 1 && !owner_only) t->field_masks[NET_FIELDS_OTHER_INTERPOLATED][word] |= bit;
    if (c->view != 2 && c->audience != 2) t->field_masks[NET_FIELDS_OWNER_INTERPOLATED][word] |= bit;
    if (c->view != 1 && c->audience != 1 && !owner_only) t->field_masks[NET_FIELDS_OTHER_PREDICTED][word] |= bit;
    if (c->view != 1 && c->audience != 2) t->field_masks[NET_FIELDS_OWNER_PREDICTED][word] |= bit;
    // The far set is a subset of what other interpolating clients receive, so this test must come
    // after that set's bit is decided. An owner-only field therefore never travels far, even if
    // its component is marked.
    if (((t->desc.far_components >> j) & 1) && (t->field_masks[NET_FIELDS_OTHER_INTERPOLATED][word] & bit))
        t->field_masks[NET_FIELDS_FAR][word] |= bit;
}

// Adds size and rounds up to 16, given an offset that is already a multiple of 16: offset 16 with
// size 20 gives (31 + 20) & ~15 = 48. A size of 0 leaves the offset where it is.
static u32 net_state_next(u32 offset, u32 size) {
    return ((offset | 15) + size) & ~15u;
}

// Runs of consecutive words of one field and of coded or raw words, for a type without a presence
// word and with one mask word; none past NET_FLAT_RUNS runs.
static void net_ghost_flat_plan(NetGhostType* t) {
    // A count of 0 sends the type to the general decode loop, so every early return below leaves a
    // valid type.
    t->flat_run_count = 0;
    t->flat_raw_words = 0;
    if (t->first_value || t->mask_words != 1 || t->value_count > 0xFFFF) return;
    u32 n = 0;
    for (u32 j = 0; j < t->value_count;) {
        u32 end = j + 1;
        // A run also breaks where coded words turn raw within one field. Fields 0 0 0 1 with
        // classes 0 0 5 0 give three runs: words 0 and 1 coded, word 2 raw, word 3 coded.
        const u32 raw = t->value_class[j] != 0;
        while (end < t->value_count && t->value_field[end] == t->value_field[j] && (t->value_class[end] != 0) == raw)
            end++;
        // The count is stored only after the loop, so a type needing more runs keeps 0 and its
        // partly filled runs are ignored.
        if (n == NET_FLAT_RUNS) return;
        t->flat_runs[n++] = {(u16)j, (u16)(end - j), (u8)t->value_field[j], (u8)raw, 0};
        j = end;
    }
    t->flat_run_count = n;
    // The two tables below index words by bits of an 8-bit set, so longer types go without them
    // but keep their runs.
    if (t->value_count > 8) return;
    for (u32 j = 0; j < t->value_count; j++) t->flat_raw_words |= (u32)(t->value_class[j] != 0) << j;
    // Each entry adds the field of its lowest word to the entry with that bit cleared, which is
    // smaller and so already filled; entry 0 is zero from the type's reset. Entry 6 (words 1 and
    // 2) is entry 4 plus word 1's field. Bits past value_count add nothing.
    for (u32 words = 1; words < 256; words++) {
        const u32 j = (u32)__builtin_ctz(words);
        t->flat_word_fields[words] =
            t->flat_word_fields[words & (words - 1)] | (j < t->value_count ? 1u << t->value_field[j] : 0);
    }
}

// Works in two passes: the first numbers values and fields across the components, the second fills
// the per-value arrays, whose size is known only then. The description is copied, but the
// component records and names it points to are not, so they must outlive the type.
static void net_ghost_type_fill(NetGhostType* t, const NetGhostDesc* d, EcsWorld* world, Allocator* alloc) {
    net_ghost_desc_check(d);
    *t = NetGhostType{};
    t->desc = *d;
    t->first_value = d->optional_components != 0;
    // The shift stays in range because the check above allows at most 15 components.
    t->all_components = (1u << d->component_count) - 1;
    u32 value = t->first_value, field = 0;
    for (u32 j = 0; j < d->component_count; j++) {
        const NetComponentDesc* c = d->components[j];
        t->comp_first_value[j] = value;
        t->comp_first_field[j] = field;
        value += c->word_count;
        field += c->field_count;
        t->component_ids[j] = net_component_id(world, c->size, c->align, c->name);
    }
    t->value_count = value;
    t->field_count = field;
    t->mask_words = (field + 31) / 32;
    if (d->input) {
        QV_ASSERTF(d->input->is_input, "netcode: ghost type %'s input % is not a NET_INPUT", d->name, d->input->name);
        t->input_id = net_component_id(world, d->input->size, d->input->align, d->input->name);
    }
    // A type whose components have no words still gets arrays of one entry, so no zero-size
    // allocation is asked for.
    u64 n = t->value_count ? t->value_count : 1;
    t->value_field = (u16*)alloc->alloc(alloc->user, n * sizeof(u16), 16, 1);
    t->value_class = (u8*)alloc->alloc(alloc->user, n, 16, 1);
    t->value_component = (u8*)alloc->alloc(alloc->user, n, 16, 1);
    if (t->first_value) t->value_component[0] = NET_NO_COMPONENT;
    for (u32 j = 0; j < d->component_count; j++) {
        const NetComponentDesc* c = d->components[j];
        for (u32 k = 0; k < c->word_count; k++) {
            u32 v = t->comp_first_value[j] + k;
            t->value_field[v] = (u16)(t->comp_first_field[j] + c->word_field[k]);
            t->value_class[v] = c->word_class[k];
            t->value_component[v] = (u8)j;
        }
        for (u32 k = 0; k < c->field_count; k++) net_ghost_field_sets(t, c, j, k, t->comp_first_field[j] + k);
    }
    // Reads value_field, value_class and mask_words, so it has to follow the loop that fills them.
    net_ghost_flat_plan(t);
    t->priority = d->priority > 0 ? d->priority : 1.0f;
    QV_ASSERTF(d->local_count <= NET_MAX_LOCALS, "netcode: ghost type % has % local states (at most %)", d->name,
               d->local_count, NET_MAX_LOCALS);
    // The saved copy begins with a 16-byte head. Components follow, then local states, whose
    // offsets sit in the same array from index component_count on.
    u32 offset = 16;
    for (u32 j = 0; j < d->component_count; j++) {
        t->state_offsets[j] = offset;
        offset = net_state_next(offset, d->components[j]->size);
    }
    for (u32 l = 0; l < d->local_count; l++) {
        t->state_offsets[d->component_count + l] = offset;
        offset = net_state_next(offset, d->locals[l].size);
        t->local_ids[l] = net_component_id(world, d->locals[l].size, d->locals[l].align, d->locals[l].name);
    }
    t->state_bytes = offset;
}

// Types keep the order of descs, so a ghost type's index is its place in the registry.
void net_ghost_types_register(NetGhostType* types, const NetGhostDesc* const* descs, u32 count, EcsWorld* world,
                              Allocator* alloc) {
    QV_ASSERTF(count >= 1 && count <= NET_MAX_GHOST_TYPES, "netcode: % ghost types (1..%)", count, NET_MAX_GHOST_TYPES);
    for (u32 i = 0; i < count; i++) net_ghost_type_fill(&types[i], descs[i], world, alloc);
}

// Needs the allocator used at registration. It frees what each type owns; the array of types stays
// with the caller, and the cleared pointers do not dangle.
void net_ghost_types_free(NetGhostType* types, u32 count, Allocator* alloc) {
    for (u32 i = 0; i < count; i++) {
        alloc->free(alloc->user, types[i].value_field);
        alloc->free(alloc->user, types[i].value_class);
        alloc->free(alloc->user, types[i].value_component);
        types[i].value_field = nullptr;
        types[i].value_class = nullptr;
        types[i].value_component = nullptr;
    }
}

// ---- Schema hash ----

static u64 net_hash_u64(u64 hash, u64 value) {
    u8 bytes[8];
    store_le64(bytes, value);
    return fnv1a64_update(hash, bytes, 8);
}

static u64 net_hash_u32(u64 hash, u32 value) {
    u8 bytes[4];
    store_le32(bytes, value);
    return fnv1a64_update(hash, bytes, 4);
}

// Ghost types and their components are hashed in declared order, so moving one changes the hash,
// unlike RPCs. Counts go in before the lists they describe, which keeps differently split lists
// apart.
u64 netcode_schema_hash(const NetcodeRegistry* registry) {
    u64 h = net_hash_u64(fnv1a64(nullptr, 0), 3);
    h = net_hash_u64(h, registry->ghost_type_count);
    for (u32 i = 0; i < registry->ghost_type_count; i++) {
        const NetGhostDesc* d = registry->ghost_types[i];
        // The terminating zero is hashed too, so a name cannot run into the bytes after it.
        if (d->name) h = fnv1a64_update(h, d->name, (u32)strlen(d->name) + 1);
        // Packs three numbers without overlap: prediction in the low 8 bits, the optional mask
        // from bit 8, the component count from bit 40. Two components, the second optional, with
        // prediction 1 give (2 << 40) + 0x201.
        h = net_hash_u64(h, ((u64)d->component_count << 40) + ((u64)d->optional_components << 8) + d->prediction);
        for (u32 j = 0; j < d->component_count; j++) {
            h = net_hash_u64(h, d->components[j]->type_hash);
            h = net_hash_u64(h, d->components[j]->layout_hash);
        }
        if (d->input) {
            h = net_hash_u64(h, d->input->type_hash);
            h = net_hash_u64(h, d->input->layout_hash);
        } else {
            // A type without an input still adds a value, so the absence itself is part of the
            // hash.
            h = net_hash_u64(h, 0);
        }
        h = net_hash_u32(h, d->far_components);
        h = net_hash_u32(h, d->lag_compensation);
    }
    h = net_hash_u64(h, registry->rpc_type_count);
    // RPCs in type_hash order (a stable insertion sort of a scratch copy), so declaring them in
    // another order keeps the hash.
    u32 n = registry->rpc_type_count;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    const NetComponentDesc** sorted =
        (const NetComponentDesc**)scope.allocator.alloc(scope.allocator.user, sizeof(void*) * (u64)(n ? n : 1), 16, 0);
    for (u32 i = 0; i < n; i++) {
        const NetComponentDesc* r = registry->rpc_types[i];
        u32 k = i;
        // Moves larger hashes up one place until r fits; the strict comparison leaves equal hashes
        // in declared order.
        for (; k > 0 && sorted[k - 1]->type_hash > r->type_hash; k--) sorted[k] = sorted[k - 1];
        sorted[k] = r;
    }
    for (u32 i = 0; i < n; i++) {
        h = net_hash_u64(h, sorted[i]->type_hash);
        h = net_hash_u64(h, sorted[i]->layout_hash);
    }
    // The sorted copy lives in this scope, so it ends only after the last read.
    temp_alloc_scope_end(&scope);
    return h;
}

const char* net_close_reason_text(u32 code) {
    switch (code) {
        case NET_CLOSE_MALFORMED:
            return "malformed netcode message";
        case NET_CLOSE_TYPES_DIFFER:
            return "client netcode types differ from the server's (rebuild it)";
        case NET_CLOSE_LOGIN:
            return "the player's login did not verify on this host";
        default:
            return "";
    }
}

// A codebook hash of 0 leaves the types hash unchanged; any other value is mixed into it, so peers
// with equal types but different codebooks get different numbers.
u64 net_codes_hash(const NetCodes* codes) {
    return codes->codebook_hash ? net_hash_u64(codes->types_hash, codes->codebook_hash) : codes->types_hash;
}
