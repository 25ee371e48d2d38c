// The type table: registration, finalization and lookups by name and by type hash.
#include "lib/data/reflect.h"

#include "lib/checksum.h"
#include "lib/data/reflect_print.h"
#include "os/os_assert.h"

// Registered tables are kept as borrowed pointer-and-count pairs, then flattened once into a dense
// list with a parallel array of 32-bit hashes and an open-addressed slot table keyed by the 64-bit
// name hash. Name lookups probe the slots; type hash lookups scan the dense arrays. The
// descriptors are not copied, so they must outlive the table. g_finalized is stored last with
// release order and the lookups load it with acquire order, so a thread that sees it set also sees
// the filled arrays.
struct TypeTableEntry {
    const TypeDesc* const* types;
    u32 count;
};

static TypeTableEntry g_tables[TYPE_TABLE_MAX_TABLES];
static u32 g_table_count;
static const TypeDesc* g_dense[TYPE_TABLE_MAX_TYPES];
static u32 g_hashes[TYPE_TABLE_MAX_TYPES];
static u32 g_dense_count;
static const TypeDesc* g_slots[TYPE_TABLE_MAX_SLOTS];
// Slot count minus one; with a power-of-two size, hash & g_mask replaces a modulo.
static u32 g_mask;
static u32 g_finalized;

static const ReflectHooks k_hooks = {type_table_get_by_hash, reflect_print_inline};

void type_table_register(const TypeDesc* const* types, u32 count) {
    QV_ASSERTF(!g_finalized, "type_table_register after finalize — register every table before the first lookup");
    QV_ASSERTF(g_table_count < TYPE_TABLE_MAX_TABLES, "type_table_register: too many tables (max %)",
               TYPE_TABLE_MAX_TABLES);
    g_tables[g_table_count++] = {types, count};
    reflect_hooks_install(&k_hooks);
}

void type_table_finalize(void) {
    if (g_finalized) return;
    u32 n = 0;
    for (u32 t = 0; t < g_table_count; ++t) {
        for (u32 i = 0; i < g_tables[t].count; ++i) {
            QV_ASSERTF(n < TYPE_TABLE_MAX_TYPES, "type table: too many types (max %) — bump TYPE_TABLE_MAX_TYPES",
                       TYPE_TABLE_MAX_TYPES);
            const TypeDesc* type = g_tables[t].types[i];
            g_dense[n] = type;
            g_hashes[n] = fnv1a32_cstr(type->name);
            n++;
        }
    }
    // Compares each pair once, which is quadratic but runs a single time: 4096 types give about
    // 8.4 million pairs.
    for (u32 i = 0; i < n; ++i) {
        for (u32 j = i + 1; j < n; ++j) {
            QV_ASSERTF(g_dense[i]->name_hash != g_dense[j]->name_hash,
                       "type table: duplicate type name '%' registered by two tables (or an FNV-64 collision with "
                       "'%') — type names must be globally unique",
                       g_dense[i]->name, g_dense[j]->name);
            QV_ASSERTF(g_hashes[i] != g_hashes[j],
                       "type table: FNV-32 typehash collision between '%' and '%' — rename one (blob/asset_ref "
                       "validation uses this hash)",
                       g_dense[i]->name, g_dense[j]->name);
        }
    }
    // At least two slots per type, so empty slots always remain and end every probe. 300 types
    // need 600 slots and get 1024.
    u64 slots = 256;
    while (slots < 2ull * n) slots *= 2;
    QV_ASSERTF(slots <= TYPE_TABLE_MAX_SLOTS,
               "type table: % types need a table size > % slots — bump TYPE_TABLE_MAX_SLOTS", n, TYPE_TABLE_MAX_SLOTS);
    u32 mask = (u32)slots - 1;
    for (u32 i = 0; i < slots; ++i) g_slots[i] = nullptr;
    for (u32 i = 0; i < n; ++i) {
        // Linear probing: a taken slot passes the type on to the next one, wrapping at the end
        // through the mask.
        u32 s = (u32)g_dense[i]->name_hash & mask;
        while (g_slots[s]) s = (s + 1) & mask;
        g_slots[s] = g_dense[i];
    }
    g_dense_count = n;
    g_mask = mask;
    reflect_hooks_install(&k_hooks);
    __atomic_store_n(&g_finalized, 1u, __ATOMIC_RELEASE);
}

const TypeDesc* type_table_get(const char* name) {
    QV_ASSERTF(__atomic_load_n(&g_finalized, __ATOMIC_ACQUIRE),
               "type_table_get before type_table_finalize — the composition root must register + finalize the type "
               "tables first");
    if (!name) return nullptr;
    u64 hash = fnv1a64_cstr(name);
    // Follows the same probe path as the insertion; since entries are never removed, the first
    // empty slot proves the name absent.
    for (u32 s = (u32)hash & g_mask; g_slots[s]; s = (s + 1) & g_mask)
        if (g_slots[s]->name_hash == hash) return g_slots[s];
    return nullptr;
}

const TypeDesc* type_table_get_by_hash(u32 type_hash) {
    // Answers null here instead of asserting, because the hook installed by registration can reach
    // this before finalization.
    if (!__atomic_load_n(&g_finalized, __ATOMIC_ACQUIRE)) return nullptr;
    for (u32 i = 0; i < g_dense_count; ++i)
        if (g_hashes[i] == type_hash) return g_dense[i];
    return nullptr;
}

const TypeDesc* const* type_table_dense_entries(u32* count) {
    QV_ASSERTF(__atomic_load_n(&g_finalized, __ATOMIC_ACQUIRE), "type_table_dense_entries before type_table_finalize");
    if (count) *count = g_dense_count;
    return g_dense;
}

u32 type_table_slot_count(void) {
    return __atomic_load_n(&g_finalized, __ATOMIC_ACQUIRE) ? g_mask + 1 : 0;
}
