// Pure helpers over reflection descriptors and the hook table into the data library.
#include "lib/type_desc.h"

#include <string.h>

#include "lib/checksum.h"
#include "lib/string_builder.h"

// A selector in range wins outright, even when it picks an opaque alternative; the hash is
// consulted only when the selector is negative or past the end. The result 0 stands both for the
// first alternative and for no match, so a caller cannot tell the two apart.
u32 type_table_blob_index(const UnionDesc* table, i64 selector, u32 type_hash) {
    if (!table || table->alt_count == 0) return 0;
    if (selector >= 0 && selector < (i64)table->alt_count) return (u32)selector;
    for (u32 i = 0; i < table->alt_count; ++i) {
        const UnionAlt* alt = &table->alts[i];
        if (alt->type == FIELD_TYPE_OPAQUE || !alt->element_type || !alt->element_type->name) continue;
        // The name is hashed here with 32-bit FNV-1a because type_hash is of that kind; the
        // descriptor's stored name_hash is the 64-bit variant and would not compare equal.
        if (fnv1a32_cstr(alt->element_type->name) == type_hash) return i;
    }
    return 0;
}

u32 field_type_scalar_size(u32 field_type) {
    switch (field_type) {
        case FIELD_TYPE_U8:
        case FIELD_TYPE_I8:
            return 1;
        case FIELD_TYPE_U16:
        case FIELD_TYPE_I16:
            return 2;
        case FIELD_TYPE_U32:
        case FIELD_TYPE_I32:
        case FIELD_TYPE_F32:
        case FIELD_TYPE_B32:
            return 4;
        case FIELD_TYPE_U64:
        case FIELD_TYPE_I64:
        case FIELD_TYPE_F64:
        case FIELD_TYPE_VEC2:
            return 8;
        case FIELD_TYPE_VEC3:
            return 12;
        case FIELD_TYPE_VEC4:
            return 16;
        case FIELD_TYPE_MAT4:
            return 64;
        default:
            return 0;
    }
}

u32 field_type_element_size(u32 field_type, const TypeDesc* element_type) {
    switch (field_type) {
        // Enums and entities have a fixed element size but count as no scalar, so they must be
        // caught before the default, where field_type_scalar_size would give 0.
        case FIELD_TYPE_ENUM:
            return 4;
        case FIELD_TYPE_ENTITY:
            return 8;
        case FIELD_TYPE_STRUCT:
            return element_type ? element_type->size : 0;
        default:
            return field_type_scalar_size(field_type);
    }
}

u64 field_read_unsigned(const void* p, u32 size) {
    switch (size) {
        case 1:
            return *(const u8*)p;
        case 2: {
            u16 v;
            memcpy(&v, p, 2);
            return v;
        }
        case 8: {
            u64 v;
            memcpy(&v, p, 8);
            return v;
        }
        default: {
            // Sizes such as 0 or 3 land here too, so four bytes must be readable at p whatever
            // size says.
            u32 v;
            memcpy(&v, p, 4);
            return v;
        }
    }
}

// The narrowing cast restores the sign that the unsigned read lost: a byte 0xFF arrives as 255,
// becomes -1 as i8 and widens to -1.
i64 field_read_signed(const void* p, u32 size) {
    u64 v = field_read_unsigned(p, size);
    switch (size) {
        case 1:
            return (i8)v;
        case 2:
            return (i16)v;
        case 8:
            return (i64)v;
        default:
            return (i32)v;
    }
}

// Keeps only the low bytes of value: 0x1FF written with size 1 stores 0xFF. Copying from a
// narrowed local rather than from value itself makes this hold in either byte order.
void field_write_int(void* p, u32 size, u64 value) {
    u8 u8v = (u8)value;
    u16 u16v = (u16)value;
    u32 u32v = (u32)value;
    switch (size) {
        case 1:
            memcpy(p, &u8v, 1);
            return;
        case 2:
            memcpy(p, &u16v, 2);
            return;
        case 8:
            memcpy(p, &value, 8);
            return;
        default:
            memcpy(p, &u32v, 4);
            return;
    }
}

static const ReflectHooks* g_hooks;

void reflect_hooks_install(const ReflectHooks* hooks) {
    // The release store pairs with the acquire loads below: a thread that sees the pointer also
    // sees the table's contents as filled before the install.
    __atomic_store_n(&g_hooks, hooks, __ATOMIC_RELEASE);
}

const TypeDesc* reflect_hook_type_by_hash(u32 type_hash) {
    const ReflectHooks* h = __atomic_load_n(&g_hooks, __ATOMIC_ACQUIRE);
    return h && h->type_by_hash ? h->type_by_hash(type_hash) : nullptr;
}

void reflect_hook_print_inline(StringBuilder* sb, const void* value, const TypeDesc* type) {
    const ReflectHooks* h = __atomic_load_n(&g_hooks, __ATOMIC_ACQUIRE);
    // Either a missing table or a null entry in an installed one leads to the braces.
    if (h && h->print_inline)
        h->print_inline(sb, value, type);
    else
        sb_append_cstr(sb, "{ }");
}
