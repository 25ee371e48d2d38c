// qv_engine_types.h: the engine's own table of reflected types, registered at start-up just before
// the application's types, after which start-up closes the type table.
// Callers: qv_init (once, main thread, before any lane starts); tests.
// Never: registers the table twice in one process (type_table_register would refuse the repeat at
// finalize); registers after the table was closed.
#pragma once

#include "lib/base.h"
#include "lib/type_desc.h"

// The engine's reflected types, in byte order of their names.
const TypeDesc* const* qv_engine_types(u32* count);
// Registers qv_engine_types with type_table_register.
void qv_engine_types_register(void);
// True when both name the same type: the same pointer, or both non-null with equal name hashes.
bool type_desc_same(const TypeDesc* a, const TypeDesc* b);
