// The profile string table and the symbolisation of return addresses.
#include "lib/profiler/profile_symbols.h"

#include <string.h>

#include "lib/checksum.h"
#include "lib/memory.h"
#include "os/os_symbols.h"

static void* table_alloc(ProfileStringTable* t, u64 bytes) {
    return t->allocator->alloc(t->allocator->user, bytes, 16, 1);
}

static u32 text_hash(const char* text, u32 length) {
    return (u32)wyhash(text, length, 0, wyhash_default_secret);
}

// Rebuilds the index for the current capacity (2 slots per entry, so probes stay short).
static void index_rebuild(ProfileStringTable* t) {
    u32 slots = t->capacity * 2;
    t->slots = (u32*)table_alloc(t, sizeof(u32) * (u64)slots);
    t->slot_mask = slots - 1;
    for (u32 i = 0; i < t->count; i++) {
        u32 h = text_hash(t->texts[i], t->lengths[i]);
        while (t->slots[h & t->slot_mask]) h++;
        t->slots[h & t->slot_mask] = i + 1;
    }
}

void profile_strings_init(ProfileStringTable* t, u32 capacity, Allocator* allocator) {
    memset(t, 0, sizeof *t);
    t->allocator = allocator;
    t->capacity = capacity < 16 ? 16 : capacity;
    t->texts = (const char**)table_alloc(t, sizeof(char*) * (u64)t->capacity);
    t->lengths = (u32*)table_alloc(t, sizeof(u32) * (u64)t->capacity);
    index_rebuild(t);
}

u32 profile_strings_intern(ProfileStringTable* t, const char* text, u32 length) {
    u32 h = text_hash(text, length);
    for (;; h++) {
        u32 e = t->slots[h & t->slot_mask];
        if (e == 0) break;
        if (t->lengths[e - 1] == length && memcmp(t->texts[e - 1], text, length) == 0) return e - 1;
    }
    if (t->count == t->capacity) {
        // The old arrays are left to the allocator (an arena's scratch).
        u32 capacity = t->capacity * 2;
        const char** texts = (const char**)table_alloc(t, sizeof(char*) * (u64)capacity);
        u32* lengths = (u32*)table_alloc(t, sizeof(u32) * (u64)capacity);
        memcpy(texts, t->texts, sizeof(char*) * t->count);
        memcpy(lengths, t->lengths, sizeof(u32) * t->count);
        t->texts = texts;
        t->lengths = lengths;
        t->capacity = capacity;
        index_rebuild(t);
    }
    char* copy = (char*)table_alloc(t, (u64)length + 1);
    memcpy(copy, text, length);
    copy[length] = 0;
    u32 index = t->count++;
    t->texts[index] = copy;
    t->lengths[index] = length;
    u32 slot = text_hash(text, length);
    while (t->slots[slot & t->slot_mask]) slot++;
    t->slots[slot & t->slot_mask] = index + 1;
    return index;
}

static i32 intern_cstr(ProfileStringTable* t, const char* text) {
    return (i32)profile_strings_intern(t, text, (u32)strlen(text));
}

void profile_symbolize(const u64* addresses, u32 count, i32* name_idx, i32* module_idx, i32* file_idx, u32* line,
                       ProfileStringTable* strings) {
    if (count == 0) return;
    // Opened per call, so modules loaded since the last one are seen; nothing is kept afterwards.
    OsSymbolSession* session = os_symbols_open();
    if (!session) return;
    char name[QV_PROFILE_SYMBOL_NAME_MAX];
    for (u32 i = 0; i < count; i++) {
        u32 len = os_symbol_function(session, addresses[i], name, sizeof name);
        if (len) {
            name_idx[i] = (i32)profile_strings_intern(strings, name, len);
            const char* module = os_symbol_module(session, addresses[i]);
            if (module) module_idx[i] = intern_cstr(strings, module);
        }
        u32 at = 0;
        const char* file = os_symbol_source(session, addresses[i], &at);
        if (file) {
            file_idx[i] = intern_cstr(strings, file);
            line[i] = at;
        }
    }
    os_symbols_close(session);
}
