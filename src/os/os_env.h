// os_env.h: small services reached for by name: dynamic libraries, environment variables, the
// executable's path, finding a program on PATH, data compiled into the executable, the display's
// refresh rate, the computer's name, and the UTF-8 / UTF-16 conversions of the platform layer.
// Any thread may call these. The os_env_* functions, os_current_dir and os_exe_path need no
// thread context. Only os_dynlib_load logs.
// Never changes the C library's environment once other threads run: later settings live in the
// engine's own table, which os_env_get and started child processes see.
#pragma once

#include "lib/base.h"

struct Allocator;
struct OsScratch;

// One variable for a child's environment; a null value removes an inherited one.
struct OsEnvPair {
    const char* name;
    const char* value;
};

// A resource compiled into the executable. The build links a table named qv_resources that
// ends with a row whose name is null; without one the executable has no resources.
struct OsResource {
    const char* name;  // as made by os_resource_name, e.g. "UI_BIN"
    const u8* data;
    u64 size;
};
extern "C" const OsResource qv_resources[];

// ---- Dynamic libraries. "@executable_path/x" names a file beside the executable. ----

void* os_dynlib_load(const char* name);
void* os_dynlib_symbol(void* library, const char* symbol);
void os_dynlib_unload(void* library);

// ---- Environment. Output buffers are always terminated when capacity is not 0. ----

// Length of the value; 0 when unset, empty or not fitting with its terminator.
u32 os_env_get(const char* name, char* buffer, u32 capacity);
// Byte length of the variable's value, 0 when it is set to an empty value (which os_env_get cannot
// tell from unset), -1 when it is not set.
i64 os_env_length(const char* name);
// A null value removes the variable. False for an empty name, a name holding '=' or text that
// is not valid UTF-8.
bool os_env_set(const char* name, const char* value);
u32 os_env_path(char* buffer, u32 capacity);
// A new UTF-8 text from the allocator; null when unset, empty or not convertible.
char* os_env_get_alloc(const u16* name, Allocator* allocator);
char* os_current_dir(char* buffer, u32 capacity);
u32 os_exe_path(char* buffer, u32 capacity);
bool os_find_program(const char* name, char* buffer, u32 capacity);
bool os_find_program_in(const char* folder, const char* name, char* buffer, u32 capacity);

// ---- Resources ----

u32 os_resource_name(const char* path, char* buffer, u32 capacity);
const void* os_resource_data(const char* path, u64* out_size);

// ---- Display and machine ----

f32 os_display_refresh_rate(void* window);
u32 os_computer_name(char* buffer, u32 capacity);
const char* os_texture_suffix(void);

// ---- Conversions. Strict forms fail on any invalid sequence; lenient ones put U+FFFD. ----

bool os_utf8_valid(const char* text, u32 length);
// NUL-terminated UTF-8 to a new NUL-terminated UTF-16 text of exactly the needed size (strict).
u16* os_utf8_to_utf16(const char* text, Allocator* allocator);
// The same from a bump buffer; the used count grows by the size rounded up to 8. Null and the
// buffer unchanged when it does not fit.
u16* os_utf8_to_utf16_bump(const char* text, OsScratch* scratch);
// Into a buffer of `units` UTF-16 units, terminated (lenient). False when it does not fit.
// A null text gives the empty string. The path form is the same here: separators are kept.
bool os_utf8_to_utf16_fixed(const char* text, u16* buffer, u32 units);
bool os_utf8_to_utf16_path_fixed(const char* path, u16* buffer, u32 units);
// A counted UTF-16 text to UTF-8 in the caller's buffer (strict): its length, or 0 and an empty
// buffer when invalid or when the bytes and the terminator do not fit.
u32 os_utf16_to_utf8_fixed(const u16* text, u32 count, char* buffer, u32 capacity);
// A counted (or NUL-terminated when count < 0) UTF-16 text to a new UTF-8 text (strict).
char* os_utf16_to_utf8_alloc(const u16* text, i32 count, Allocator* allocator);
