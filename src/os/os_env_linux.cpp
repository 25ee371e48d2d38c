// Libraries, environment, executable path, resources and text conversions on Linux. See os_env.h.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/utf8.h"
#include "os/internal/os_posix.h"
#include "os/os_env.h"
#include "os/os_file.h"
#include "os/os_log.h"

// Wraps the Linux calls behind the platform layer's library, environment, path and resource
// services, and converts text between UTF-8 and UTF-16. The conversions measure first and write
// second, so a buffer is sized or checked before a unit is stored. Environment reads look in a
// locked override table before the C library, and writes choose between the two by whether the
// process still has one thread. os_env_block merges both sources with the caller's pairs for a
// child process. Program search goes through the same lookup to read PATH.
extern char** environ;

// An executable built without resources links this empty table.
extern "C" __attribute__((weak)) const OsResource qv_resources[] = {{nullptr, nullptr, 0}};

// ---- Conversions ----

bool os_utf8_valid(const char* text, u32 length) {
    // A null text counts as valid only with length 0, so an absent empty text passes.
    if (!text) return length == 0;
    for (u32 i = 0; i < length;) {
        i32 cp;
        // The decoder reports how many bytes it consumed, which moves i on, and a negative cp
        // marks an invalid sequence.
        i += utf8_decode(text, length, i, &cp);
        if (cp < 0) return false;
    }
    return true;
}

// Units the text needs without terminator; -1 when strict and the text is not valid UTF-8.
static i64 utf16_units(const char* text, u32 length, bool strict) {
    if (strict && !os_utf8_valid(text, length)) return -1;
    // With no output buffer the converter only counts, so the same routine measures here and
    // writes in utf16_write.
    return utf8_to_utf16(text, length, nullptr, 0);
}

// Writes the whole text (invalid bytes as U+FFFD) and a terminator; out holds units + 1.
static void utf16_write(const char* text, u32 length, u16* out, i64 units) {
    utf8_to_utf16(text, length, out, (u32)units);
    out[units] = 0;
}

u16* os_utf8_to_utf16(const char* text, Allocator* allocator) {
    if (!text || !allocator) return nullptr;
    u32 length = cstr_len(text);
    i64 units = utf16_units(text, length, true);
    if (units < 0) return nullptr;
    // One extra unit holds the terminator, at two bytes a unit: "a€" is 4 bytes of UTF-8 but 2
    // units, so 6 bytes are requested.
    u16* out = (u16*)allocator->alloc(allocator->user, (u64)(units + 1) * 2, 16, 0);
    if (!out) return nullptr;
    utf16_write(text, length, out, units);
    return out;
}

u16* os_utf8_to_utf16_bump(const char* text, OsScratch* scratch) {
    if (!text || !scratch) return nullptr;
    u32 length = cstr_len(text);
    i64 units = utf16_units(text, length, true);
    // Validity is settled before the push, so an invalid text takes nothing from the scratch
    // buffer.
    if (units < 0) return nullptr;
    u16* out = (u16*)os_scratch_push(scratch, (u64)(units + 1) * 2);
    if (!out) return nullptr;
    utf16_write(text, length, out, units);
    return out;
}

bool os_utf8_to_utf16_fixed(const char* text, u16* buffer, u32 units) {
    if (!buffer || units == 0) return false;
    if (!text) text = "";
    u32 length = cstr_len(text);
    i64 need = utf16_units(text, length, false);
    // The terminator must fit too: "abc" needs 3 units, so a buffer of 4 is accepted and one of 3
    // refused. A refused buffer keeps its old contents, unlike in os_utf16_to_utf8_fixed, which
    // empties it first.
    if (need + 1 > (i64)units) return false;
    utf16_write(text, length, buffer, need);
    return true;
}

bool os_utf8_to_utf16_path_fixed(const char* path, u16* buffer, u32 units) {
    return os_utf8_to_utf16_fixed(path, buffer, units);
}

// Bytes of UTF-8 for a UTF-16 text; -1 when it holds an unpaired surrogate.
static i64 utf8_bytes_of(const u16* text, u32 count) {
    i64 bytes = 0;
    for (u32 i = 0; i < count; i++) {
        u32 u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs a low one right behind it. D83D DE00 counts as 4 bytes, while
            // D83D as the last unit fails without reading past the end.
            if (i + 1 >= count || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return -1;
            bytes += 4;
            // Steps over the low half, which the next round would otherwise reject as unpaired.
            i++;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return -1;
        } else {
            bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        }
    }
    return bytes;
}

// Writes the text (already checked for unpaired surrogates) and a terminator.
static void utf8_write(const u16* text, u32 count, char* out, i64 bytes) {
    utf16_to_utf8(text, count, out, (u32)bytes);
    out[bytes] = 0;
}

u32 os_utf16_to_utf8_fixed(const u16* text, u32 count, char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    // Emptied before the checks so that every later failure leaves a terminated text. An empty
    // input also returns 0, so the result alone does not tell it from a failure.
    buffer[0] = 0;
    if (!text) return 0;
    i64 bytes = utf8_bytes_of(text, count);
    if (bytes < 0 || bytes + 1 > (i64)capacity) return 0;
    utf8_write(text, count, buffer, bytes);
    return (u32)bytes;
}

char* os_utf16_to_utf8_alloc(const u16* text, i32 count, Allocator* allocator) {
    if (!text || !allocator) return nullptr;
    u32 n = 0;
    // A negative count stops at the first zero unit; a given count is taken whole, zero units
    // included.
    if (count < 0) {
        while (text[n]) n++;
    } else {
        n = (u32)count;
    }
    i64 bytes = utf8_bytes_of(text, n);
    if (bytes < 0) return nullptr;
    char* out = (char*)allocator->alloc(allocator->user, (u64)bytes + 1, 1, 0);
    if (!out) return nullptr;
    utf8_write(text, n, out, bytes);
    return out;
}

// ---- Dynamic libraries ----

// Libraries the engine asks for by their Windows names, and what stands for them here.
static const struct {
    const char* windows;
    const char* linux;
} DYNLIB_NAMES[] = {
    {"openxr_loader.dll", "libopenxr_loader.so.1"},
    {"nvEncodeAPI64.dll", "libnvidia-encode.so.1"},
    {"nvcuda.dll", "libcuda.so.1"},
    {"vulkan-1.dll", "libvulkan.so.1"},
};

void* os_dynlib_load(const char* name) {
    if (!name) return nullptr;
    static const char PREFIX[] = "@executable_path/";
    char path[4096];
    const char* to_load = name;
    if (strncmp(name, PREFIX, sizeof PREFIX - 1) == 0) {
        u32 n = os_exe_path(path, sizeof path);
        const char* slash = n ? cstr_find_last_char(path, '/') : nullptr;
        // The length kept includes the slash: with the program at "/opt/app/run" it is 9, and
        // "@executable_path/libx.so" becomes "/opt/app/libx.so".
        u32 folder = slash ? (u32)(slash - path + 1) : 0;
        const char* rest = name + sizeof PREFIX - 1;
        if (n == 0 || folder + cstr_len(rest) + 1 > sizeof path) {
            QV_LOG_ERROR("os", "os_dynlib_load %: error %", name, "executable path unavailable");
            return nullptr;
        }
        cstr_copy(path + folder, rest, sizeof path - folder);
        to_load = path;
    } else {
        // Only names without the prefix are translated, ignoring case; a name not in the table
        // goes to dlopen as given.
        for (u32 i = 0; i < QV_ARRAY_COUNT(DYNLIB_NAMES); i++)
            if (cstr_eq_nocase(name, DYNLIB_NAMES[i].windows)) to_load = DYNLIB_NAMES[i].linux;
    }
    // RTLD_NOW makes a library with unresolved symbols fail here instead of at a later call, and
    // RTLD_LOCAL keeps its symbols from resolving references in libraries loaded afterwards.
    void* library = dlopen(to_load, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = dlerror();
        QV_LOG_ERROR("os", "os_dynlib_load %: error %", name, why ? why : "unknown");
    }
    return library;
}

void* os_dynlib_symbol(void* library, const char* symbol) {
    if (!library || !symbol) return nullptr;
    return dlsym(library, symbol);
}

void os_dynlib_unload(void* library) {
    // dlclose drops one reference, so a library loaded twice stays until both handles are
    // released.
    if (library) dlclose(library);
}

// ---- Environment ----

// The C library's environment may be read by any thread at any time (getenv is not locked), so
// it is changed only while this process has a single thread. Later settings go into the
// engine's own table, consulted first by os_env_get and merged into children's environments.
struct EnvOverride {
    char* text;  // "NAME=VALUE", or "NAME" alone when the variable is removed; os_alloc block
    // The size requested from os_alloc, kept because os_free is given it back.
    u64 size;
    // Lets a lookup compare names without searching for '=', and places the value at text +
    // name_length + 1.
    u32 name_length;
    u32 removed;
};

static const u32 ENV_OVERRIDES = 256;
// Not recursive: an allocator called while it is held, as in os_env_block and os_env_get_alloc,
// must not call back into the environment functions.
static pthread_mutex_t g_env_lock = PTHREAD_MUTEX_INITIALIZER;
static EnvOverride g_env_overrides[ENV_OVERRIDES];
// Only grows: removing a variable keeps its entry, marked removed, so it goes on hiding the C
// library's value. The table therefore limits distinct names, not calls.
static u32 g_env_override_count;

static bool process_single_threaded(void) {
    int fd = os_fd_open("/proc/self/stat", O_RDONLY, 0);
    // When the thread count cannot be read the answer is false, which sends os_env_set to the
    // table and leaves the C environment alone.
    if (fd < 0) return false;
    char buf[1024];
    int error = 0;
    u64 n = os_fd_pread_all(fd, buf, sizeof buf - 1, 0, &error);
    os_fd_close(fd);
    buf[n] = 0;
    // Field 20 (threads) counts from the end of the command name, which ends at the last ')'.
    const char* p = strrchr(buf, ')');
    if (!p) return false;
    // The ')' closes field 2, so the 18th space after it leads into field 20, and the loop's last
    // step leaves p on that field's first character.
    u32 field = 2;
    for (; *p && field < 20; p++)
        if (*p == ' ') field++;
    // The space after the digit matters: "1 " is one thread, while "12 " starts with the same
    // digit.
    return p[0] == '1' && p[1] == ' ';
}

static EnvOverride* env_override_find(const char* name, u32 name_length) {
    for (u32 i = 0; i < g_env_override_count; i++) {
        EnvOverride* o = &g_env_overrides[i];
        if (o->name_length == name_length && memcmp(o->text, name, name_length) == 0) return o;
    }
    return nullptr;
}

// The value of a variable under the lock: the override's, else the C library's; null when unset.
static const char* env_lookup(const char* name) {
    EnvOverride* o = env_override_find(name, cstr_len(name));
    // A removed entry answers null here instead of falling through to getenv, which may still know
    // the variable.
    if (o) return o->removed ? nullptr : o->text + o->name_length + 1;
    return getenv(name);
}

static bool env_name_ok(const char* name) {
    return name && name[0] && !strchr(name, '=') && os_utf8_valid(name, cstr_len(name));
}

u32 os_env_get(const char* name, char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    if (!env_name_ok(name)) return 0;
    pthread_mutex_lock(&g_env_lock);
    const char* value = env_lookup(name);
    u32 length = value ? cstr_len(value) : 0;
    u32 result = 0;
    // A value that does not fit is refused, never cut: "abc" needs a capacity of 4. A value that
    // is not valid UTF-8 also reads as 0 with an empty buffer.
    if (length > 0 && length + 1 <= capacity && os_utf8_valid(value, length)) {
        memcpy(buffer, value, length + 1);
        result = length;
    }
    pthread_mutex_unlock(&g_env_lock);
    return result;
}

i64 os_env_length(const char* name) {
    if (!env_name_ok(name)) return -1;
    pthread_mutex_lock(&g_env_lock);
    const char* value = env_lookup(name);
    // The value is not checked as UTF-8 here, so a variable that os_env_get refuses can still
    // report its length.
    i64 length = value ? (i64)strlen(value) : -1;
    pthread_mutex_unlock(&g_env_lock);
    return length;
}

bool os_env_set(const char* name, const char* value) {
    if (!env_name_ok(name) || (value && !os_utf8_valid(value, cstr_len(value)))) return false;
    u32 name_length = cstr_len(name);
    bool ok = true;
    pthread_mutex_lock(&g_env_lock);
    EnvOverride* o = env_override_find(name, name_length);
    // A name already in the table stays there even with a single thread, since env_lookup asks the
    // table first and a setenv would remain hidden behind the old entry.
    if (!o && process_single_threaded()) {
        ok = value ? setenv(name, value, 1) == 0 : unsetenv(name) == 0;
    } else {
        if (!o && g_env_override_count < ENV_OVERRIDES) {
            o = &g_env_overrides[g_env_override_count++];
            *o = {};
        }
        u32 value_length = value ? cstr_len(value) : 0;
        // Name, '=', value and terminator: HOME set to "/x" takes 4 + 1 + 2 + 1 = 8 bytes.
        u64 size = name_length + 1 + value_length + 1;
        char* text = o ? (char*)os_alloc(size) : nullptr;
        if (!text) {
            ok = false;
        } else {
            memcpy(text, name, name_length);
            text[name_length] = '=';
            if (value) memcpy(text + name_length + 1, value, value_length + 1);
            // The old text is freed only once the new one is complete, so a failed allocation
            // leaves an existing setting as it was.
            if (o->text) os_free(o->text, o->size);
            o->text = text;
            o->size = size;
            o->name_length = name_length;
            o->removed = value == nullptr;
            // Cuts the text at the '=' so that a removed entry reads as the bare name.
            if (!value) text[name_length] = 0;
        }
    }
    pthread_mutex_unlock(&g_env_lock);
    return ok;
}

char** os_env_block(Allocator* allocator, const OsEnvPair* pairs, u32 pair_count, const char* extra_name,
                    const char* extra_value) {
    // Each name once and as os_env_set would take it: a name holding '=' would set another
    // variable than it names, and a repeated one would reach the child twice.
    for (u32 i = 0; i < pair_count + (extra_name ? 1 : 0); i++) {
        const char* name = i < pair_count ? pairs[i].name : extra_name;
        bool ok = env_name_ok(name);
        // The extra name comes last, at i equal to pair_count, and so is compared with all the
        // pairs; pairs[j] stays in range because j is below i.
        for (u32 j = 0; ok && j < i; j++) ok = !cstr_eq(pairs[j].name, name);
        if (!ok) {
            QV_LOG_ERROR("os", "os_env_block: variable '%' is not a valid name or is given twice", name ? name : "");
            return nullptr;
        }
    }
    pthread_mutex_lock(&g_env_lock);
    u32 inherited = 0;
    for (char** e = environ; e && *e; e++) inherited++;
    // The 2 covers the extra variable and the closing null pointer. Dropped entries only leave
    // room unused.
    u32 max = inherited + g_env_override_count + pair_count + 2;
    char** block = (char**)allocator->alloc(allocator->user, (u64)max * sizeof(char*), 16, 1);
    u32 count = 0;
    // Whether an entry "NAME=..." is replaced or removed by a later source.
    auto named = [](const char* entry, const char* name, u32 name_length) {
        // The character after the name must end it, or PATH would also match "PATHX=1". Equal
        // prefixes guarantee that the entry is long enough for this index.
        return strncmp(entry, name, name_length) == 0 && (entry[name_length] == '=' || entry[name_length] == 0);
    };
    // The caller's pairs and the extra variable win over the table, and the table wins over the
    // inherited environment.
    auto dropped = [&](const char* entry, bool check_overrides) {
        for (u32 i = 0; i < pair_count; i++)
            if (named(entry, pairs[i].name, cstr_len(pairs[i].name))) return true;
        if (extra_name && named(entry, extra_name, cstr_len(extra_name))) return true;
        if (check_overrides)
            for (u32 i = 0; i < g_env_override_count; i++)
                if (named(entry, g_env_overrides[i].text, g_env_overrides[i].name_length)) return true;
        return false;
    };
    bool ok = block != nullptr;
    // Inherited entries are placed as the C library's own pointers, not copies, so the block
    // relies on those strings staying in place.
    for (char** e = environ; ok && e && *e; e++)
        if (!dropped(*e, true)) block[count++] = *e;
    for (u32 i = 0; ok && i < g_env_override_count; i++) {
        const EnvOverride* o = &g_env_overrides[i];
        // Called without the override check, because each table entry would otherwise match itself
        // and be dropped.
        if (o->removed || dropped(o->text, false)) continue;
        // Copied because a later os_env_set on the same name frees this text.
        block[count] = cstr_dup_n(allocator, o->text, (u32)cstr_len(o->text));
        ok = block[count++] != nullptr;
    }
    pthread_mutex_unlock(&g_env_lock);
    for (u32 i = 0; ok && i < pair_count + (extra_name ? 1 : 0); i++) {
        const char* name = i < pair_count ? pairs[i].name : extra_name;
        const char* value = i < pair_count ? pairs[i].value : extra_value;
        // The passes above already left out entries of this name, so adding nothing is what
        // removes the variable from the child.
        if (!value) continue;
        StringBuilder sb = sb_create(cstr_len(name) + cstr_len(value) + 2, allocator);
        sb_append_cstr(&sb, name);
        sb_append_char(&sb, '=');
        sb_append_cstr(&sb, value);
        block[count++] = sb.data;
        ok = sb.data != nullptr;
    }
    if (!ok) return nullptr;
    block[count] = nullptr;
    return block;
}

u32 os_env_path(char* buffer, u32 capacity) {
    return os_env_get("PATH", buffer, capacity);
}

char* os_env_get_alloc(const u16* name, Allocator* allocator) {
    if (!name || !allocator) return nullptr;
    char name8[1024];
    u32 n = 0;
    while (name[n] && n < 512) n++;
    // A unit left after 512 means the name is too long, and it is refused instead of cut to
    // another variable's name. An empty name ends here too, as its conversion returns 0.
    if (name[n] || os_utf16_to_utf8_fixed(name, n, name8, sizeof name8) == 0) return nullptr;
    if (!env_name_ok(name8)) return nullptr;
    pthread_mutex_lock(&g_env_lock);
    const char* value = env_lookup(name8);
    u32 length = value ? cstr_len(value) : 0;
    char* copy = nullptr;
    // Copied while the lock is held, since another thread's os_env_set could free the value once
    // it is released.
    if (length > 0 && os_utf8_valid(value, length)) copy = cstr_dup_n(allocator, value, length);
    pthread_mutex_unlock(&g_env_lock);
    return copy;
}

char* os_current_dir(char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return nullptr;
    buffer[0] = 0;
    if (!getcwd(buffer, capacity)) {
        // getcwd leaves the contents undefined on failure, so the buffer is emptied again.
        buffer[0] = 0;
        return nullptr;
    }
    return buffer;
}

u32 os_exe_path(char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    ssize_t n = readlink("/proc/self/exe", buffer, capacity);
    // readlink adds no terminator and cuts silently, so a result that fills the buffer counts as
    // too long: with a capacity of 10, a 9-byte path is accepted.
    if (n <= 0 || (u64)n >= capacity) {
        buffer[0] = 0;
        return 0;
    }
    buffer[n] = 0;
    return (u32)n;
}

bool os_find_program_in(const char* folder, const char* name, char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return false;
    buffer[0] = 0;
    // A name with a slash is refused, which keeps the match directly inside the folder.
    if (!folder || !name || !name[0] || strchr(name, '/')) return false;
    char candidate[4096];
    StringBuilder sb;
    sb_init(&sb, candidate, sizeof candidate);
    sb_append_cstr(&sb, folder);
    if (folder[0] && folder[cstr_len(folder) - 1] != '/') sb_append_char(&sb, '/');
    if (sb_append_cstr(&sb, name) != 0) return false;
    // Programs here carry no suffix: a candidate is a file, not a folder, that we may execute.
    struct stat st;
    if (stat(candidate, &st) != 0 || S_ISDIR(st.st_mode) || access(candidate, X_OK) != 0) return false;
    if (sb_len(&sb) + 1 > capacity) return false;
    memcpy(buffer, candidate, sb_len(&sb) + 1);
    return true;
}

bool os_find_program(const char* name, char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return false;
    buffer[0] = 0;
    char path[8192];
    // A PATH that does not fit in 8192 bytes with its terminator reads as 0, and the search then
    // finds nothing.
    if (os_env_path(path, sizeof path) == 0) return false;
    for (char* entry = path; entry;) {
        char* end = strchr(entry, ':');
        char* next = end ? end + 1 : nullptr;
        // Splits the local copy in place; next was taken beforehand because the ':' is
        // overwritten.
        if (end) *end = 0;
        // Blanks and double quotes around an entry are not part of the folder.
        while (*entry == ' ' || *entry == '\t' || *entry == '"') entry++;
        u32 n = cstr_len(entry);
        while (n > 0 && (entry[n - 1] == ' ' || entry[n - 1] == '\t' || entry[n - 1] == '"')) entry[--n] = 0;
        // Entries left empty by the trimming are skipped, so "::" in PATH does not search the
        // current folder.
        if (n > 0 && os_find_program_in(entry, name, buffer, capacity)) return true;
        entry = next;
    }
    buffer[0] = 0;
    return false;
}

// ---- Resources ----

u32 os_resource_name(const char* path, char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    if (!path) return 0;
    const char* base = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    u32 n = cstr_len(base);
    // A path ending in a separator has an empty base name and fails here.
    if (n == 0 || n + 1 > capacity) return 0;
    for (u32 i = 0; i < n; i++) {
        char c = base[i];
        if (c >= 'a' && c <= 'z')
            c = (char)(c - 'a' + 'A');
        else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            c = '_';
        // Each byte gives one byte, so "data/ui.bin" becomes "UI_BIN" and a two-byte UTF-8
        // character becomes "__". Paths that differ only in folder, case or punctuation share one
        // name.
        buffer[i] = c;
    }
    buffer[n] = 0;
    return n;
}

const void* os_resource_data(const char* path, u64* out_size) {
    if (out_size) *out_size = 0;
    char name[128];
    if (!out_size || os_resource_name(path, name, sizeof name) == 0) return nullptr;
    // Relies on the closing row with a null name; the first match wins, and the caller gets a
    // pointer into the linked data, not a copy.
    for (const OsResource* r = qv_resources; r->name; r++) {
        if (cstr_eq(r->name, name)) {
            *out_size = r->size;
            return r->data;
        }
    }
    return nullptr;
}

// ---- Display and machine ----

f32 os_display_refresh_rate(void* window) {
    // Windows belong to the engine skeleton's window system, which knows its monitor's mode;
    // the platform layer alone cannot tell, and 0 means "unknown" to the frame pacing.
    (void)window;
    return 0.0f;
}

u32 os_computer_name(char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    char name[256];
    if (gethostname(name, sizeof name) != 0) return 0;
    // gethostname may leave a cut name unterminated, so the last byte is set before the length is
    // taken.
    name[sizeof name - 1] = 0;
    u32 n = cstr_len(name);
    if (n == 0 || n + 1 > capacity || !os_utf8_valid(name, n)) return 0;
    memcpy(buffer, name, n + 1);
    return n;
}

const char* os_texture_suffix(void) {
    return "_dxt5";
}

// Declared with the file operations, whose paths it converts for code that stores UTF-16 names.
u16* os_path_to_utf16(const char* path, Allocator* allocator) {
    if (!path || !allocator) return nullptr;
    u32 length = cstr_len(path);
    // The lenient count is never -1, hence no check. Invalid bytes become U+FFFD, so such a path
    // does not convert back to the same file name.
    i64 units = utf16_units(path, length, false);
    u16* out = (u16*)allocator->alloc(allocator->user, (u64)(units + 1) * 2, 16, 1);
    if (!out) return nullptr;
    utf16_write(path, length, out, units);
    return out;
}
