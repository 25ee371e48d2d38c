// profile_symbols.h: the working string table of a processed CPU profile (every distinct text
// once, numbered in the order first met) and the symbolisation that names a table of return
// addresses of this process: function, module, source file and line.
// Callers: profile_process, once per capture (symbols of the process that captured it, which is
// the process doing the processing).
// Threads: the calling thread; a string table belongs to one thread.
// Never: keeps symbol sessions between calls; asks a debug-information server; moves a return
// address back into its call (the line found is the one after the call).
#pragma once

#include "lib/base.h"
#include "lib/profiler/profiler_capture.h"

struct Allocator;

// Bytes of a function name kept at most.
#define QV_PROFILE_SYMBOL_NAME_MAX 256u

struct ProfileStringTable {
    const char** texts;  // NUL-terminated copies; an index never changes
    u32* lengths;
    u32 count;
    u32 capacity;
    Allocator* allocator;  // the arrays and the copies grow on it
    // Open-addressed index over the texts: entry = text index + 1, 0 = empty; twice the capacity.
    u32* slots;
    u32 slot_mask;
};

// An empty table of the given capacity (a power of two, at least 16) on the allocator.
void profile_strings_init(ProfileStringTable* table, u32 capacity, Allocator* allocator);
// The index of the length bytes at text, adding a copy when new; when the table is full its
// arrays double (earlier indexes stay valid).
u32 profile_strings_intern(ProfileStringTable* table, const char* text, u32 length);
// Names count addresses: per slot the function name, the module and the source file (string
// indexes) and the line. Slots that nothing names keep what the caller put there (-1, -1, -1, 0);
// a module is looked up only for an address with a function name. modules are the capture's: an
// address inside one whose recorded build id differs from that of the file read now (the module
// was replaced since the capture) is not named, and one WARN names that module.
void profile_symbolize(const u64* addresses, u32 count, i32* name_idx, i32* module_idx, i32* file_idx, u32* line,
                       ProfileStringTable* strings, const ProfileModuleBlob* modules, u32 module_count);
