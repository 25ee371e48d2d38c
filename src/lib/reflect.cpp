// The type table's lookups and inline printing of reflected values.
#include "lib/reflect.h"

#include "lib/checksum.h"
#include "lib/string_builder.h"


// No table is registered yet: nothing is found.
const TypeDesc* type_table_get_by_hash(u32 type_hash) {
    (void)type_hash;
    return nullptr;
}

u32 type_table_blob_index(const UnionDesc* table, i64 selector, u32 type_hash) {
    if (!table || table->alt_count == 0) return 0;
    if (selector >= 0 && selector < (i64)table->alt_count) return (u32)selector;
    for (u32 i = 0; i < table->alt_count; ++i) {
        const UnionAlt* alt = &table->alts[i];
        if (alt->type == FIELD_TYPE_OPAQUE || !alt->element_type || !alt->element_type->name) continue;
        if (fnv1a32_cstr(alt->element_type->name) == type_hash) return i;
    }
    return 0;
}

// Field values are not printed until the reflection printer exists.
void reflect_print_inline(StringBuilder* sb, const void* value, const TypeDesc* type) {
    (void)value;
    (void)type;
    sb_append_cstr(sb, "{ }");
}
