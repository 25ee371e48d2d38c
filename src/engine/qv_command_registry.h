// qv_command_registry.h: the process-wide table of named console commands. Subsystems register
// their commands once at start-up; scripted runs, keyboard shortcuts and any holder of a command
// line run them. A run echoes the command to the log (unless it is an automation command), wraps
// an undoable command in an undo group, and returns a fixed-size result with a short message.
// Callers: engine start-up and subsystems (register), scripted runs and the frame step (run,
// shortcuts), tools and tests.
// Threads: any thread may register or run. One spin lock guards the table; it is held only for
// lookups, copies and growth, never while a handler runs, so a handler may register or run
// commands itself.
// Never: removes an entry its registrant did not ask to remove, or frees the table; copies a name
// (names are static texts); runs a shell or reads a file on a command's behalf.
#pragma once

#include "engine/input/input_state.h"
#include "lib/string_builder.h"

struct UndoHistory;
struct Allocator;

#define QV_CMD_AUTOMATION 1u  // for scripts and tools: not echoed, never from a shortcut
#define QV_CMD_UNDOABLE 2u    // runs inside an undo group of `undo`
#define QV_COMMAND_MESSAGE_SIZE 128u

// Shortcut modifier bits, which must equal the held modifiers exactly.
#define QV_MOD_SHIFT 1u
#define QV_MOD_ALT 2u
#define QV_MOD_CTRL 4u

struct QvCommandCall;
typedef void QvCommandFn(QvCommandCall* call, void* user);

struct QvCommandDesc {
    const char* name;  // lower snake case; stored, not copied
    QvCommandFn* handler;
    void* user;
    const char* description;  // one line of help, or null
    u16 shortcut_key;         // key code + 1; 0 = none
    u8 shortcut_mods;
    u16 shortcut2_key;
    u8 shortcut2_mods;
    u32 flags;
    UndoHistory* undo;
};

struct QvCommandRequest {
    const char* name;
    const char* args;   // null is handed on as ""
    InputFrame* frame;  // this frame's input, into which a command may inject events; or null
    f32 time;           // script seconds (0 outside scripts)
    u32 width, height;  // points
    f32 dpr;
    u32* status;  // a script step's target status: 0 nothing to report, 1 found, 2 not found
    u64 value;
};

struct QvCommandResult {
    u32 found;
    u32 ok;
    u32 undoable;
    u32 undo_step;  // newest step of the history when the run added one, else 0
    UndoHistory* undo;
    u32 message_length;
    char message[QV_COMMAND_MESSAGE_SIZE];
};

struct QvCommandCall {
    InputFrame* frame;
    const char* args;  // never null
    f32 time;
    u32 width, height;
    f32 dpr;
    u32* status;
    QvCommandResult* result;
    u64 value;
};

void qv_command_register(const char* name, QvCommandFn* handler, void* user);
void qv_command_register_desc(const QvCommandDesc* desc);
// Removes the command `name` when it is registered with this `user` (a later registrant of the same
// name keeps it); the others keep their order. True when one was removed. An owner whose user data
// dies calls it, so that no run reaches freed memory.
bool qv_command_unregister(const char* name, void* user);

QvCommandResult qv_command_run(const QvCommandRequest* request);
// "name args", "name:args" or "name: args".
QvCommandResult qv_command_run_line(const char* line);
QvCommandResult qv_command_run_line_value(const char* line, u64 value);
// Runs at most one command whose shortcut was pressed this frame; true when one ran.
bool qv_command_run_shortcuts(const InputState* input, QvCommandResult* out);

// A count or number argument: decimal digits after blanks (what follows them is left to the
// caller); false when there are none or they pass 32 bits, which would wrap round to another value.
bool qv_command_arg_u32(const char* text, u32* out);

void qv_command_fail(QvCommandCall* call, const char* message);
void qv_command_set_message(QvCommandCall* call, const char* message);
void qv_command_result_set_message(QvCommandResult* result, const char* message);

u32 qv_command_count(void);
bool qv_command_get(u32 index, QvCommandDesc* out);
bool qv_command_find(const char* name, QvCommandDesc* out);

// "Ctrl+Alt+Shift+<key name>" of a shortcut (key in bits 0-15, modifiers in bits 16-23); empty for
// key 0 or a key above 83.
String qv_command_shortcut_label(u32 shortcut, Allocator* allocator);
bool input_shortcut_pressed(const InputState* input, u32 shortcut, u32 held_mods);

// The built-in "log" command: "<info|warn|error> <tag> <message>".
void qv_command_log(QvCommandCall* call, void* user);
