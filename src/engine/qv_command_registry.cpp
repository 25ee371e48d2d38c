// qv_command_registry.cpp: registration, runs, command lines, shortcuts and the built-in "log" command.
#include "engine/qv_command_registry.h"

#include <string.h>

#include "lib/data/undo.h"
#include "lib/fmt.h"
#include "lib/lane_barrier.h"
#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"

// Keeps one process-wide table of named commands and runs them from requests, text lines or
// keyboard shortcuts. The first registration creates the table with the built-in log entry; a
// later one with a known name replaces that entry. The line and shortcut paths both end in
// qv_command_run, which copies the entry under the spin lock, releases the lock and only then
// calls the handler, so a handler may call back into the registry. The fixed-size result starts
// with the command text as its message, which the handler can replace or turn into a failure.
struct QvCommandRegistry {
    u32 lock;
    Arena* arena;
    Allocator allocator;
    QvCommandDesc* entries;
    u32 count;
    u32 capacity;
};

static QvCommandRegistry qv_commands_table;

// Spins until the flag goes from 0 to 1. The lock does not nest: a function that holds it and
// calls another locking function here would wait on itself forever. Acquire order makes the
// previous holder's table writes visible.
static void registry_lock(void) {
    for (;;) {
        u32 expected = 0;
        if (__atomic_compare_exchange_n(&qv_commands_table.lock, &expected, 1, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED)) {
            return;
        }
        cpu_pause();
    }
}

static void registry_unlock(void) {
    // Release order publishes the table writes made under the lock before another thread can take
    // it.
    __atomic_exchange_n(&qv_commands_table.lock, 0, __ATOMIC_RELEASE);
}

// Under the lock.
static i64 registry_index(const char* name) {
    for (u32 i = 0; i < qv_commands_table.count; i++) {
        if (strcmp(qv_commands_table.entries[i].name, name) == 0) return i;
    }
    return -1;
}

// The entry is copied, but the name, description, user and undo pointers inside it must stay valid
// while it is registered. Replacing by name keeps the entry's index, and so its place in the
// shortcut order.
void qv_command_register_desc(const QvCommandDesc* desc) {
    QV_ASSERTF(!(desc->flags & QV_CMD_UNDOABLE) || desc->undo,
               "qv_command_register_desc: QV_CMD_UNDOABLE needs desc->undo");
    registry_lock();
    QvCommandRegistry* r = &qv_commands_table;
    // The first registration builds the table, so no separate start-up call is needed. Until then
    // entries is null, which the lookups test before they search.
    if (!r->arena) {
        r->arena = ARENA_CREATE(1u << 20, 4096);
        arena_set_name(r->arena, "qv: command registry");
        arena_allocator(&r->allocator, r->arena);
        r->capacity = 64;
        r->entries = (QvCommandDesc*)r->allocator.alloc(r->allocator.user, sizeof(QvCommandDesc) * r->capacity,
                                                        alignof(QvCommandDesc), 1);
        QvCommandDesc log = {};
        log.name = "log";
        log.handler = qv_command_log;
        log.flags = QV_CMD_AUTOMATION;
        r->entries[r->count++] = log;
    }
    // The search comes after the log entry is added, so a caller that registers its own "log"
    // replaces the built-in one.
    i64 at = registry_index(desc->name);
    if (at >= 0) {
        r->entries[at] = *desc;
    } else {
        if (r->count == r->capacity) {
            // Growth may move the array, which is why other functions hand out copies of entries
            // and not pointers into it.
            r->entries = (QvCommandDesc*)r->allocator.realloc(r->allocator.user, r->entries,
                                                              sizeof(QvCommandDesc) * r->capacity * 2, 1);
            r->capacity *= 2;
        }
        r->entries[r->count++] = *desc;
    }
    registry_unlock();
}

bool qv_command_unregister(const char* name, void* user) {
    registry_lock();
    QvCommandRegistry* r = &qv_commands_table;
    i64 at = r->entries ? registry_index(name) : -1;
    // The user pointer must match as well as the name: if B has registered the name after A, a
    // late call from A removes nothing.
    bool removed = at >= 0 && r->entries[at].user == user;
    if (removed) {
        // Closes the gap by moving the later entries down one place. With 5 entries and at = 1,
        // three entries move.
        memmove(&r->entries[at], &r->entries[at + 1], sizeof(QvCommandDesc) * (r->count - (u32)at - 1));
        r->count--;
    }
    registry_unlock();
    return removed;
}

void qv_command_register(const char* name, QvCommandFn* handler, void* user) {
    QvCommandDesc desc = {};
    desc.name = name;
    desc.handler = handler;
    desc.user = user;
    desc.flags = QV_CMD_AUTOMATION;
    qv_command_register_desc(&desc);
}

// Cuts a long message to 127 bytes, so that the terminator fits in the 128-byte field and
// message_length equals the stored text.
static void message_copy(QvCommandResult* result, const char* message, u64 length) {
    if (length > QV_COMMAND_MESSAGE_SIZE - 1) length = QV_COMMAND_MESSAGE_SIZE - 1;
    memcpy(result->message, message, length);
    result->message[length] = 0;
    result->message_length = (u32)length;
}

void qv_command_result_set_message(QvCommandResult* result, const char* message) {
    message_copy(result, message ? message : "", message ? strlen(message) : 0);
}

void qv_command_set_message(QvCommandCall* call, const char* message) {
    if (call->result) qv_command_result_set_message(call->result, message);
}

bool qv_command_arg_u32(const char* text, u32* out) {
    while (*text == ' ' || *text == '\t') text++;
    if (*text < '0' || *text > '9') return false;
    u64 value = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        value = value * 10 + (u64)(*text - '0');
        // Tested after each digit, so value is at most 4294967295 before the next multiplication
        // and the 64-bit sum cannot overflow. "4294967296" is refused at its last digit, and out
        // stays unwritten.
        if (value > 0xFFFFFFFFu) return false;
    }
    *out = (u32)value;
    return true;
}

// Only records the failure; the handler still has to return by itself. A call without a result is
// left alone.
void qv_command_fail(QvCommandCall* call, const char* message) {
    if (!call->result) return;
    call->result->ok = 0;
    qv_command_result_set_message(call->result, message);
}

QvCommandResult qv_command_run(const QvCommandRequest* request) {
    QvCommandResult result;
    memset(&result, 0, sizeof(result));
    const char* name = request->name ? request->name : "";
    const char* args = request->args ? request->args : "";
    registry_lock();
    i64 at = qv_commands_table.entries ? registry_index(name) : -1;
    QvCommandDesc desc = {};
    // Works on a copy from here on, because the handler may register commands and so move the
    // table, and another thread may remove this entry.
    if (at >= 0) desc = qv_commands_table.entries[at];
    registry_unlock();

    if (at < 0) {
        result.message_length =
            (u32)fmt_buf(result.message, sizeof(result.message), "unknown command '%'", FMT_ARGS(name));
        return result;
    }
    result.found = 1;
    result.ok = 1;
    result.undoable = (desc.flags & QV_CMD_UNDOABLE) ? 1 : 0;
    // The echo text is also the default message: a handler that sets none returns its own command
    // line, such as "log info net up".
    if (args[0]) {
        result.message_length = (u32)fmt_buf(result.message, sizeof(result.message), "% %", FMT_ARGS(name, args));
    } else {
        qv_command_result_set_message(&result, name);
    }
    if (!(desc.flags & QV_CMD_AUTOMATION)) QV_LOG_INFO("engine", "> %", result.message);

    QvCommandCall call = {request->frame,  args,    request->time, request->width, request->height, request->dpr,
                          request->status, &result, request->value};
    // The history's newest step id is read on both sides of the group. If it went from 7 to 8,
    // undo_step is 8; if the handler recorded nothing, the ids are equal and undo_step is 0.
    if (desc.undo && (desc.flags & QV_CMD_UNDOABLE)) {
        u32 before = undo_newest_step_id(desc.undo);
        undo_group_begin(desc.undo);
        desc.handler(&call, desc.user);
        undo_group_end(desc.undo);
        u32 after = undo_newest_step_id(desc.undo);
        result.undo = desc.undo;
        result.undo_step = after != before ? after : 0;
    } else {
        desc.handler(&call, desc.user);
    }
    if (!result.ok) QV_LOG_WARN("engine", "% failed: %", name, result.message);
    return result;
}

QvCommandResult qv_command_run_line_value(const char* line, u64 value) {
    const char* p = line ? line : "";
    while (*p == ' ') p++;
    const char* name_end = p;
    while (*name_end && *name_end != ' ' && *name_end != ':') name_end++;
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    u64 name_len = (u64)(name_end - p);
    // The name is copied because it has to end in a zero and the line is constant. The arguments
    // already run to the end of the line, so they point straight into it.
    char* name = (char*)arena_push(temp, name_len + 1, 1, 0);
    memcpy(name, p, name_len);
    name[name_len] = 0;
    const char* args = name_end;
    // Only a colon directly after the name is dropped. "quit: now" gives the arguments "now",
    // while "quit : now" gives ": now".
    if (*args == ':') args++;
    while (*args == ' ') args++;
    QvCommandRequest request = {};
    request.name = name;
    request.args = args;
    request.value = value;
    QvCommandResult result = qv_command_run(&request);
    temp_scope_end(scope);
    return result;
}

QvCommandResult qv_command_run_line(const char* line) {
    return qv_command_run_line_value(line, 0);
}

static u32 held_modifiers(const InputState* input) {
    u32 mods = 0;
    if (input->keys[INPUT_KEY_LEFT_SHIFT].down || input->keys[INPUT_KEY_RIGHT_SHIFT].down) mods |= QV_MOD_SHIFT;
    if (input->keys[INPUT_KEY_LEFT_ALT].down || input->keys[INPUT_KEY_RIGHT_ALT].down) mods |= QV_MOD_ALT;
    if (input->keys[INPUT_KEY_LEFT_CONTROL].down || input->keys[INPUT_KEY_RIGHT_CONTROL].down) mods |= QV_MOD_CTRL;
    return mods;
}

// A shortcut packs key code + 1 in the low 16 bits and the modifiers in the next 8, so 0 can mean
// no key. Key code 4 with Ctrl is 0x40005. The modifiers must match exactly: with Shift also held,
// held_mods is 5 and the test fails.
bool input_shortcut_pressed(const InputState* input, u32 shortcut, u32 held_mods) {
    u32 key = shortcut & 0xFFFF;
    u32 mods = (shortcut >> 16) & 0xFF;
    if (key == 0 || key > QV_INPUT_KEY_COUNT) return false;
    // The remapped code is checked against the range again before it indexes the key array.
    u32 code = input_key_remap(input, key - 1);
    if (code >= QV_INPUT_KEY_COUNT || !input->keys[code].pressed) return false;
    return mods == held_mods;
}

// Walks the table in index order and stops at the first match, so of two commands with the same
// shortcut the one with the lower index runs. The lock is taken for each entry and is free again
// when the handler starts.
bool qv_command_run_shortcuts(const InputState* input, QvCommandResult* out) {
    if (!input) return false;
    u32 held = held_modifiers(input);
    for (u32 i = 0;; i++) {
        QvCommandDesc desc;
        if (!qv_command_get(i, &desc)) return false;
        if (desc.flags & QV_CMD_AUTOMATION) continue;
        u32 first = desc.shortcut_key | ((u32)desc.shortcut_mods << 16);
        u32 second = desc.shortcut2_key | ((u32)desc.shortcut2_mods << 16);
        if (!input_shortcut_pressed(input, first, held) && !input_shortcut_pressed(input, second, held)) continue;
        QvCommandRequest request = {};
        request.name = desc.name;
        QvCommandResult result = qv_command_run(&request);
        if (out) *out = result;
        return true;
    }
}

u32 qv_command_count(void) {
    registry_lock();
    u32 count = qv_commands_table.count;
    registry_unlock();
    return count;
}

// False past the end, which is how a caller that counts up from 0 knows to stop; out is then
// unwritten. An unregister shifts the later indexes down by one.
bool qv_command_get(u32 index, QvCommandDesc* out) {
    registry_lock();
    bool ok = index < qv_commands_table.count;
    if (ok) *out = qv_commands_table.entries[index];
    registry_unlock();
    return ok;
}

bool qv_command_find(const char* name, QvCommandDesc* out) {
    registry_lock();
    i64 at = qv_commands_table.entries ? registry_index(name) : -1;
    if (at >= 0) *out = qv_commands_table.entries[at];
    registry_unlock();
    return at >= 0;
}

// The text of a real label is built with the given allocator, but the empty label is a literal and
// must not be freed through it.
String qv_command_shortcut_label(u32 shortcut, Allocator* allocator) {
    u32 key = shortcut & 0xFFFF;
    u32 mods = (shortcut >> 16) & 0xFF;
    if (key == 0 || key > QV_INPUT_KEY_COUNT) return String{"", 0};
    StringBuilder sb = sb_create(32, allocator);
    if (mods & QV_MOD_CTRL) sb_append_cstr(&sb, "Ctrl+");
    if (mods & QV_MOD_ALT) sb_append_cstr(&sb, "Alt+");
    if (mods & QV_MOD_SHIFT) sb_append_cstr(&sb, "Shift+");
    sb_append_cstr(&sb, input_key_name(key - 1));
    return String{sb_cstr(&sb), (u32)sb_len(&sb)};
}

// The next space-separated word of *p, moving *p past it and the spaces after it.
static String next_word(const char** p) {
    const char* s = *p;
    const char* e = s;
    while (*e && *e != ' ') e++;
    String word = {s, (u32)(e - s)};
    while (*e == ' ') e++;
    *p = e;
    return word;
}

// The length is compared first because a word points into the argument text and has no terminator
// of its own.
static bool word_is(String word, const char* text) {
    return word.len == strlen(text) && memcmp(word.value, text, word.len) == 0;
}

// Splits "warn net link lost" into the level warn, the tag "net" and the message "link lost". The
// text must start with the level: a leading space makes the first word empty, and the command
// fails.
void qv_command_log(QvCommandCall* call, void* user) {
    (void)user;
    const char* p = call->args;
    String level_word = next_word(&p);
    i32 level = -1;
    if (word_is(level_word, "info")) level = OS_LOG_INFO;
    if (word_is(level_word, "warn")) level = OS_LOG_WARN;
    if (word_is(level_word, "error")) level = OS_LOG_ERROR;
    if (level < 0) {
        qv_command_fail(call, "log needs a level: info, warn or error");
        return;
    }
    String tag_word = next_word(&p);
    Arena* temp = temp_arena_get(nullptr);
    TempScope scope = temp_scope_begin(temp);
    char* tag = (char*)arena_push(temp, tag_word.len + 1, 1, 0);
    memcpy(tag, tag_word.value, tag_word.len);
    tag[tag_word.len] = 0;
    // The message goes in as an argument of the "%" format, so a percent sign inside it is not
    // read as a placeholder.
    os_log(level, tag, "%", FMT_ARGS(p), "script", 0);
    temp_scope_end(scope);
}
