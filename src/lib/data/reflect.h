// reflect.h: the type table, the process-wide registry over the reflection descriptors. Modules
// register tables of TypeDesc pointers during start-up, the engine closes the table once
// (type_table_finalize), and from then on any code finds a type by its name or its 32-bit type
// hash. Registering or finalizing also installs this library's lookups and printer into the
// base library's hook table (lib/type_desc.h), which the formatter and blob builder call.
// Callers: engine initialisation and applications (register, finalize); the asset runtime, the
// blob builder, parsers and tools (lookups).
// Threads: register and finalize on the main thread before worker lanes start; lookups from any
// thread afterwards, without locks.
// Never: allocates (fixed static arrays), unregisters, or compares names as text: the 64-bit name
// hash stands for the name and finalize refuses two registered names that share one.
#pragma once

#include "lib/base.h"
#include "lib/type_desc.h"

#define TYPE_TABLE_MAX_TABLES 8u
#define TYPE_TABLE_MAX_TYPES 4096u
#define TYPE_TABLE_MAX_SLOTS 131072u

// Appends one table; only before finalization.
void type_table_register(const TypeDesc* const* types, u32 count);
// Builds the dense list, the type hashes and the name slots; a second call does nothing.
void type_table_finalize(void);
// The type whose name_hash equals FNV-1a 64 of name, or null; only after finalization.
const TypeDesc* type_table_get(const char* name);
// The first registered type with that FNV-1a 32 type hash, or null (also before finalization).
const TypeDesc* type_table_get_by_hash(u32 type_hash);
// Every registered type in registration order; only after finalization.
const TypeDesc* const* type_table_dense_entries(u32* count);
// The slot table's size (a power of two, at least 256); 0 before finalization.
u32 type_table_slot_count(void);
