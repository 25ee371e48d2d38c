// reflect_print.h: reflected values as readable text. A long indented form (entity reports, the
// dump_entity command), a compact one-line form (the formatter's reflected-value argument), and
// descriptions of a type's layout and of an enumeration for the log.
// Callers: the formatter (through the base library's hook table), the entity system, tools.
// Threads: any thread; no shared state.
// Never: fails or allocates beyond what a growing builder takes; a fixed builder keeps what fits
// and silently drops the rest. Never writes to the value.
#pragma once

#include "lib/base.h"
#include "lib/type_desc.h"

struct StringBuilder;

// The print name of a field type ("u8" ... "enum"); "unknown" for the others.
const char* field_type_name(u32 field_type);

// Long form at depth (two blanks of indentation per level); ends with a line break.
void reflect_print_value(StringBuilder* sb, const void* value, const TypeDesc* type, u32 depth);
// "{ name: value, ... }" with compact values: f32 and f64 with two decimals, vectors with one,
// strings quoted ("null" for none), arrays as "[count]", nested structs inline, enums by name.
void reflect_print_inline(StringBuilder* sb, const void* value, const TypeDesc* type);
// The type's name, a blank and the inline form, cut to fit and always terminated; the length.
u32 reflect_format_value(char* buffer, u32 capacity, const void* value, const TypeDesc* type);
// The long form (at most 4095 bytes) as one INFO message of module "lib".
void reflect_log_value(const void* value, const TypeDesc* type);
// Layout descriptions as one INFO message each (at most 4095 bytes).
void reflect_print_type(const TypeDesc* type);
void reflect_print_enum(const EnumDesc* enum_desc);
