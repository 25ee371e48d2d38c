// The profile string table and the symbolisation of return addresses.
#include "lib/profiler/profile_symbols.h"

#include <string.h>

#include "lib/checksum.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "os/os_log.h"
#include "os/os_profiler.h"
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

// What the capture's modules say of the files read now, per module: not looked at yet, the same
// build (or none recorded), another build.
enum ModuleVerdict : u8 { MODULE_UNSEEN = 0, MODULE_SAME = 1, MODULE_REPLACED = 2 };

struct ModuleCheck {
    const ProfileModuleBlob* modules;
    u32 count;
    u32 last;  // the module that held the previous address, a likely one for the next
    ModuleVerdict* verdicts;
};

// Whether addr may be named: false inside a capture module whose recorded build id is not the
// one of the file the session reads there (warned once per module).
static bool module_unchanged(ModuleCheck* c, OsSymbolSession* session, u64 addr) {
    u32 m = c->last;
    if (m >= c->count || addr < c->modules[m].base || addr >= c->modules[m].end) {
        m = 0;
        while (m < c->count && (addr < c->modules[m].base || addr >= c->modules[m].end)) m++;
        if (m == c->count) return true;
        c->last = m;
    }
    if (c->verdicts[m] == MODULE_UNSEEN) {
        const ProfileModuleBlob* module = &c->modules[m];
        static const u8 none[QV_PROFILE_BUILD_ID_SIZE] = {};
        u8 now[QV_OS_BUILD_ID_MAX] = {};
        u32 now_length = os_symbol_build_id(session, addr, now, sizeof now);
        bool same = memcmp(module->build_id, none, sizeof none) == 0 ||
                    memcmp(module->build_id, now, QV_PROFILE_BUILD_ID_SIZE) == 0;
        c->verdicts[m] = same ? MODULE_SAME : MODULE_REPLACED;
        if (!same) {
            char then_hex[2 * QV_PROFILE_BUILD_ID_SIZE + 1], now_hex[2 * QV_PROFILE_BUILD_ID_SIZE + 1] = "none";
            hex_from_bytes(module->build_id, QV_PROFILE_BUILD_ID_SIZE, then_hex);
            if (now_length) hex_from_bytes(now, QV_PROFILE_BUILD_ID_SIZE, now_hex);
            QV_LOG_WARN("profiler",
                        "profiler: % is not the build captured (build id % then, % now); its frames stay unnamed",
                        blob_string_text(&module->name), then_hex, now_hex);
        }
    }
    return c->verdicts[m] == MODULE_SAME;
}

void profile_symbolize(const u64* addresses, u32 count, i32* name_idx, i32* module_idx, i32* file_idx, u32* line,
                       ProfileStringTable* strings, const ProfileModuleBlob* modules, u32 module_count) {
    if (count == 0) return;
    // Opened per call, so modules loaded since the last one are seen; nothing is kept afterwards.
    OsSymbolSession* session = os_symbols_open();
    if (!session) return;
    ModuleCheck check = {modules, modules ? module_count : 0, 0, nullptr};
    check.verdicts = (ModuleVerdict*)table_alloc(strings, (u64)check.count + 1);
    char name[QV_PROFILE_SYMBOL_NAME_MAX];
    for (u32 i = 0; i < count; i++) {
        if (!module_unchanged(&check, session, addresses[i])) continue;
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
