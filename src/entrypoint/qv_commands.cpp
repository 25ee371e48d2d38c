// qv_commands.cpp: the --commands script parser, the per-frame step runner, the listing and the end of a run.
#include "entrypoint/qv_commands.h"

#include <math.h>
#include <string.h>

#include "app/app.h"
#include "app/engine_state.h"
#include "engine/gpu/profiler/gpu_profiler.h"
#include "engine/input/input_state.h"
#include "engine/qv_command_registry.h"
#include "entrypoint/qv_engine.h"
#include "entrypoint/qv_keys.h"
#include "entrypoint/qv_screenshot.h"
#include "entrypoint/qv_window.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "lib/utf8.h"
#include "os/os_log.h"
#include "os/os_memory.h"

// Turns a script of timed steps, written as <seconds>:<action>[:<args>] and separated by
// semicolons, into input events, pad state, screenshots and command calls. Parsing appends steps
// to one static store; once per frame qv_commands_frame refreshes the busy flags, runs the steps
// that are due into that frame's input, and then starts a screenshot if one was asked for. Time is
// counted on a script clock that stands still while a step blocks, so the gaps between steps
// survive slow captures and long typing. A run whose steps are all done but that has no quit is
// ended as a failure after an idle period. Steps must be loaded before they can run, and the store
// is used without locks.
#define QV_SCRIPT_SCRATCH_MIN 16384u
#define QV_SCRIPT_TYPE_PER_FRAME 8u
#define QV_PAD_TRIGGER_THRESHOLD 0.1176f
#define QV_SCRIPT_STORE_SIZE QV_MB(64)
// The steps the store's reservation holds: the array is its first allocation and grows in place.
#define QV_SCRIPT_MAX_STEPS ((u32)(QV_SCRIPT_STORE_SIZE / sizeof(QvScriptStep)))

// Zero is the valid starting state, and the arena is made on first use. script_time is engine time
// less paused_total, and last_activity is measured on that same script clock. ended_without_quit
// goes from 0 to 1 when the idle end is detected and to 2 once it has been reported.
struct QvCommandsStore {
    Arena* arena;
    QvScriptStep* steps;
    u32 count, capacity;
    void* scratch;
    u64 scratch_size;
    u32 active;
    f32 paused_total;
    f32 previous_engine_time;
    f32 script_time;
    u32 blocked_last;
    f32 last_activity;
    u32 quit_seen;
    u32 ended_without_quit;
    u32 screen_logged;
    char screenshot_path[QV_SCREENSHOT_PATH_SIZE];
    char screenshot_default[QV_SCREENSHOT_PATH_SIZE];
    u32 screenshot_mode, screenshot_n;
    u32 screenshot_busy, encode_pending, replay_active;
};

static QvCommandsStore g_script;

struct ActionName {
    const char* name;
    u32 kind;
};
// Names handled directly by run_step. Any other name becomes a QV_SCRIPT_COMMAND step, looked up
// in the registry when it runs, so a misspelt action is not noticed while parsing.
static const ActionName action_names[] = {
    {"touch_start", QV_SCRIPT_TOUCH_START},
    {"touch_move", QV_SCRIPT_TOUCH_MOVE},
    {"touch_end", QV_SCRIPT_TOUCH_END},
    {"key_down", QV_SCRIPT_KEY_DOWN},
    {"key_up", QV_SCRIPT_KEY_UP},
    {"scroll", QV_SCRIPT_SCROLL},
    {"pad_down", QV_SCRIPT_PAD_DOWN},
    {"pad_up", QV_SCRIPT_PAD_UP},
    {"pad_stick", QV_SCRIPT_PAD_STICK},
    {"pad_trigger", QV_SCRIPT_PAD_TRIGGER},
    {"type", QV_SCRIPT_TYPE},
    {"text_input_type", QV_SCRIPT_TEXT_INPUT_TYPE},
    {"screenshot", QV_SCRIPT_SCREENSHOT},
    {"resize", QV_SCRIPT_RESIZE},
    {"quit", QV_SCRIPT_QUIT},
};

static const char* const listing[] = {
    "touch_start:<x>,<y>",
    "touch_move:<x>,<y>",
    "touch_end",
    "key_down:<KEY>",
    "key_up:<KEY>",
    "scroll:<dx>,<dy>",
    "type:<text>",
    "text_input_type:<text>",
    "pad_down:<Button>",
    "pad_up:<Button>",
    "pad_stick:<left|right>:<x>,<y>",
    "pad_trigger:<left|right>:<v>",
    "screenshot[:<path>][:full|:<N>]",
    "quit",
    "help",
};

void qv_commands_init(void) {
    if (g_script.arena) return;
    g_script.arena = ARENA_CREATE(QV_SCRIPT_STORE_SIZE, QV_KB(64));
    arena_set_name(g_script.arena, "qv: scripted commands");
    g_script.capacity = 256;
    // Must be the arena's first allocation and stay its last one, or step_push could not extend
    // the array in place.
    g_script.steps = arena_push_array(g_script.arena, QvScriptStep, g_script.capacity);
}

// The scratch buffer has pages of its own: pushed into the store after the steps, it would stop
// the step array growing in place, and a long script would then run the store out of room.
void* qv_commands_scratch(u64 bytes) {
    qv_commands_init();
    if (bytes < QV_SCRIPT_SCRATCH_MIN) bytes = QV_SCRIPT_SCRATCH_MIN;
    // Grows but never shrinks. A larger request frees the old buffer without copying it, so
    // earlier pointers and contents are lost. If the allocation fails, the size is set to 0 and
    // null is returned, and the next call tries again.
    if (g_script.scratch_size < bytes) {
        if (g_script.scratch) os_free(g_script.scratch, g_script.scratch_size);
        g_script.scratch = os_alloc(bytes);
        g_script.scratch_size = g_script.scratch ? bytes : 0;
    }
    return g_script.scratch;
}

// Copies [p, e) into a fixed field of `size` bytes; 1 when it had to be cut. A cut keeps whole
// UTF-8 characters: typed text must not end in half a character.
static u32 copy_field(char* out, u32 size, const char* p, const char* e) {
    u64 length = (u64)(e - p);
    u32 cut = length > size - 1;
    // At most size - 1 bytes are kept, leaving room for the closing zero. A text that must be cut
    // has at least size bytes, so passing size as its length stays inside it and avoids narrowing
    // a huge length to 32 bits.
    u32 n = utf8_cut(p, cut ? size : (u32)length, size - 1);
    memcpy(out, p, n);
    out[n] = 0;
    return cut;
}

// Returns end, never null, when c is missing, so callers test the result against end and can use
// it as the end of a range either way.
static const char* find_in(const char* p, const char* end, char c) {
    while (p < end && *p != c) p++;
    return p;
}

// A number from [p, end): 1 when the text starts (after blanks) like a number.
static u32 read_number(const char* p, const char* end, f32* out) {
    // Looks only at how the text begins: "-3" and ".5" pass, "abc" and a lone "-" do not. On
    // failure out keeps its value, which read_pair relies on for its zeros.
    const char* s = scan_skip_blanks(p, end);
    if (s < end && (*s == '-' || *s == '+')) s++;
    if (s >= end || !(char_is_digit(*s) || *s == '.')) return 0;
    *out = (f32)parse_f64(p, (u32)(end - p));
    return 1;
}

// False after logging when a number is past the float range: infinity is no position, delta or
// stick value.
static bool read_pair(const char* p, const char* end, QvScriptStep* step) {
    // Missing or unreadable parts keep the 0 the step was cleared to: "120" gives x 120 and y 0,
    // and ",40" gives x 0 and y 40.
    const char* comma = find_in(p, end, ',');
    read_number(p, comma, &step->x);
    if (comma < end) read_number(comma + 1, end, &step->y);
    if (isfinite(step->x) && isfinite(step->y)) return true;
    QV_LOG_ERROR("entrypoint", "commands: a number at t=% is past the float range; the step is skipped", step->time);
    return false;
}

// False after logging when the path does not fit: cut short, it would name another file.
static bool parse_screenshot(QvScriptStep* step, const char* p, const char* end) {
    // Finds the part after the last colon and decides whether it is a mode. "out/a.png:30" gives
    // mode 2 with n 30 and the path "out/a.png"; "full" alone gives mode 1 and an empty path, so
    // the default path is used at run time. In "a:b.png" the last part is neither, so the whole
    // text is the path.
    const char* last = end;
    while (last > p && last[-1] != ':') last--;
    u32 all_digits = last < end;
    for (const char* q = last; q < end; q++) all_digits &= char_is_digit(*q) ? 1u : 0u;
    const char* path_end = end;
    if ((u64)(end - last) == 4 && memcmp(last, "full", 4) == 0) {
        step->screenshot_mode = 1;
    } else if (all_digits) {
        step->screenshot_mode = 2;
        u32 n = 0;
        // Stops taking digits once n has six of them, so the value stays below 1000000 and cannot
        // overflow.
        for (const char* q = last; q < end && n < 100000; q++) n = n * 10 + (u32)(*q - '0');
        step->screenshot_n = n;
    }
    if (step->screenshot_mode != 0) path_end = last > p ? last - 1 : p;
    if (!copy_field(step->text, QV_SCRIPT_TEXT_SIZE, p, path_end)) return true;
    QV_LOG_ERROR("entrypoint", "screenshot: path over % chars at t=%; the step is skipped", QV_SCRIPT_TEXT_SIZE - 1,
                 step->time);
    return false;
}

// False when the step cannot run as written: a command's arguments cut short would hand it other
// paths or values than the script's, a screenshot path another file; a number out of range has no
// value.
static bool parse_args(QvScriptStep* step, const char* p, const char* end) {
    // Reached only for steps that have a colon after the name; without one the step keeps its
    // cleared fields. Returning false drops this one step, and parsing goes on with the next.
    switch (step->kind) {
        case QV_SCRIPT_COMMAND:
            if (copy_field(step->args, QV_SCRIPT_ARGS_SIZE, p, end)) {
                QV_LOG_ERROR("entrypoint", "commands: the arguments of % at t=% are over % bytes; the step is skipped",
                             step->command, step->time, QV_SCRIPT_ARGS_SIZE - 1);
                return false;
            }
            break;
        case QV_SCRIPT_SCREENSHOT:
            return parse_screenshot(step, p, end);
        case QV_SCRIPT_TYPE:
        case QV_SCRIPT_TEXT_INPUT_TYPE:
            // Unlike a path or a command's arguments, text that is too long is cut at a whole
            // character and the step still runs.
            if (copy_field(step->text, QV_SCRIPT_TEXT_SIZE, p, end)) {
                QV_LOG_ERROR("entrypoint", "type: text over % chars at t=%, truncated", QV_SCRIPT_TEXT_SIZE - 1,
                             step->time);
            }
            break;
        case QV_SCRIPT_PAD_DOWN:
        case QV_SCRIPT_PAD_UP: {
            // A name that is not known leaves a negative index. The step is kept, and run_pad
            // stops before using the index as a shift count.
            step->index = qv_pad_button_from_name(p, (u32)(end - p));
            if (step->index < 0) QV_LOG_ERROR("entrypoint", "unknown gamepad button name at t=%", step->time);
            break;
        }
        case QV_SCRIPT_PAD_STICK:
        case QV_SCRIPT_PAD_TRIGGER: {
            const char* side_end = find_in(p, end, ':');
            u64 n = (u64)(side_end - p);
            // 0 is left, 1 is right and -1 is neither. The length is compared first, so memcmp
            // cannot read past the side's text. "left:0.5,-1" has its colon at 4, gives index 0,
            // and read_pair gets "0.5,-1".
            step->index = n == 4 && memcmp(p, "left", 4) == 0 ? 0 : (n == 5 && memcmp(p, "right", 5) == 0 ? 1 : -1);
            if (step->index < 0)
                QV_LOG_ERROR("entrypoint", "pad command at t=%: side must be left or right", step->time);
            if (side_end < end) return read_pair(side_end + 1, end, step);
            break;
        }
        case QV_SCRIPT_KEY_DOWN:
        case QV_SCRIPT_KEY_UP: {
            // A terminated copy for the error message, cut if it is long; the lookup itself uses
            // the uncut text.
            char name[QV_SCRIPT_NAME_SIZE];
            copy_field(name, sizeof(name), p, end);
            step->index = qv_key_from_name(p, (u32)(end - p));
            if (step->index < 0) QV_LOG_ERROR("entrypoint", "unknown key name: %", name);
            break;
        }
        // Touches, scroll and resize share the x,y form.
        default:
            return read_pair(p, end, step);
    }
    return true;
}

// Null when the store is full.
static QvScriptStep* step_push(void) {
    // Refused before the count is raised, so a full store stays valid and the caller can undo what
    // it added.
    if (g_script.count == QV_SCRIPT_MAX_STEPS) return nullptr;
    if (g_script.count == g_script.capacity) {
        // Doubles from 256 and goes straight to the limit once doubling would pass it, so the
        // array never asks for more than the store's reservation.
        u32 capacity = g_script.capacity > QV_SCRIPT_MAX_STEPS / 2 ? QV_SCRIPT_MAX_STEPS : g_script.capacity * 2;
        g_script.steps =
            (QvScriptStep*)arena_realloc(g_script.arena, g_script.steps, sizeof(QvScriptStep) * (u64)capacity, 1);
        g_script.capacity = capacity;
    }
    // The slot may hold anything; the parser overwrites the whole step right after this.
    return &g_script.steps[g_script.count++];
}

// Appends to the steps already stored and adds base_time to each time: with a base of 10,
// "0.5:quit" is due at 10.5. A malformed time ends the parse but keeps the steps before it, an
// oversized field drops its own step, and a full store drops everything this call added.
void qv_commands_parse(const char* script, f32 base_time) {
    qv_commands_init();
    u32 first = g_script.count, added = 0;
    const char* p = script ? script : "";
    const char* end = p + strlen(p);
    while (*p) {
        const char* step_end = find_in(p, end, ';');
        const char* colon = find_in(p, step_end, ':');
        QvScriptStep step;
        // Clears done, typed and status too, so the step counts as not yet run, and omitted
        // arguments read as 0 or empty text.
        memset(&step, 0, sizeof(step));
        f32 t = 0;
        // A time that never comes would hold the run open for good: the idle end waits for it too.
        if (colon == step_end || !read_number(p, colon, &t) || !isfinite(t)) {
            u64 length = (u64)(step_end - p);
            QV_LOG_ERROR("entrypoint",
                         "commands: step % \"%\" is not <seconds>:<action>[:<args>] with finite seconds; it and the "
                         "steps after it are ignored",
                         added + 1, String{p, (u32)(length < 80 ? length : 80)});
            break;
        }
        step.time = t + base_time;
        const char* name = colon + 1;
        const char* name_end = name;
        while (name_end < step_end && *name_end != ':') name_end++;
        u64 name_len = (u64)(name_end - name);
        step.kind = QV_SCRIPT_COMMAND;
        for (const ActionName& a : action_names) {
            // The name is a range inside the script without a closing zero, so the lengths must
            // match before the bytes are compared; otherwise a name that merely begins like an
            // action could match it.
            if (strlen(a.name) == name_len && memcmp(a.name, name, name_len) == 0) step.kind = a.kind;
        }
        // Moved on before the checks below, so a skipped step can simply continue; otherwise the
        // loop would read the same step for ever.
        p = *step_end ? step_end + 1 : step_end;
        // Cut short, the name could be another command's.
        if (step.kind == QV_SCRIPT_COMMAND && copy_field(step.command, QV_SCRIPT_NAME_SIZE, name, name_end)) {
            QV_LOG_ERROR("entrypoint", "commands: the command name at t=% is over % bytes; the step is skipped",
                         step.time, QV_SCRIPT_NAME_SIZE - 1);
            continue;
        }
        if (name_end < step_end && !parse_args(&step, name_end + 1, step_end)) continue;
        QvScriptStep* stored = step_push();
        if (!stored) {
            // A script cut short would run other input than written: none of it is kept.
            g_script.count = first;
            QV_LOG_ERROR("entrypoint",
                         "commands: the script has more steps than the % the store has room for; it is refused whole",
                         QV_SCRIPT_MAX_STEPS - first);
            return;
        }
        *stored = step;
        added++;
    }
    g_script.last_activity = base_time;
    g_script.ended_without_quit = 0;
    // Earlier steps count too: an append that adds nothing leaves a loaded script active.
    if (g_script.count > 0) g_script.active = 1;
    QV_LOG_INFO("entrypoint", "parsed % commands", added);
}

// Drops the old steps and restarts the script clock, then parses. The array and its capacity are
// reused, and the idle fields are reset by the parser itself.
void qv_commands_load(const char* script, f32 base_time) {
    qv_commands_init();
    g_script.count = 0;
    g_script.active = 0;
    g_script.paused_total = 0;
    g_script.previous_engine_time = 0;
    g_script.script_time = 0;
    g_script.blocked_last = 0;
    g_script.quit_seen = 0;
    g_script.screen_logged = 0;
    qv_commands_parse(script, base_time);
}

void qv_commands_run_text(const char* script) {
    qv_screenshot_set_default_path("out/screenshot_commands.png");
    qv_commands_load(script, 0);
    // Taken after loading, so a script from which no step could be read leaves the pointer
    // undriven.
    qv_engine()->pointer_driven = qv_commands_active();
}

// Keeps the existing steps and the progress they have made. Steps are not sorted by time: those
// due in the same frame run in the order they were stored.
void qv_commands_append(const char* script, f32 base_time) {
    qv_commands_parse(script, base_time);
}

u32 qv_commands_active(void) {
    return g_script.active;
}

// Looks at the names alone, without parsing or storing anything, so a step with a bad time still
// counts. The match is on the whole name: "quit" is found in "2:quit" but not in "2:quit_now". A
// null script has no steps and gives false.
bool qv_commands_script_has(const char* script, const char* action) {
    u64 n = strlen(action);
    const char* end = script ? script + strlen(script) : script;
    for (const char* p = script; p && *p;) {
        const char* step_end = find_in(p, end, ';');
        const char* name = find_in(p, step_end, ':');
        if (name < step_end) {
            name++;
            const char* name_end = find_in(name, step_end, ':');
            if ((u64)(name_end - name) == n && memcmp(name, action, n) == 0) return true;
        }
        p = *step_end ? step_end + 1 : step_end;
    }
    return false;
}

u32 qv_commands_step_count(void) {
    return g_script.count;
}

const QvScriptStep* qv_commands_step_at(u32 index) {
    return index < g_script.count ? &g_script.steps[index] : nullptr;
}

void qv_commands_list(void) {
    QV_LOG_INFO("entrypoint", "commands: built-in actions:");
    for (const char* line : listing) QV_LOG_INFO("entrypoint", "commands:   %", line);
    u32 count = qv_command_count();
    QV_LOG_INFO("entrypoint", "commands: registered by engine modules (% total):", count);
    Arena* temp = temp_arena_get(nullptr);
    for (u32 i = 0; i < count; i++) {
        QvCommandDesc d;
        if (!qv_command_get(i, &d)) break;
        // One scope per command, so the labels do not pile up in the temporary arena over a long
        // list.
        TempScope scope = temp_scope_begin(temp);
        Allocator a;
        arena_allocator(&a, temp);
        // The key sits in the low 16 bits and the modifiers above them.
        String label = qv_command_shortcut_label(d.shortcut_key | ((u32)d.shortcut_mods << 16), &a);
        QV_LOG_INFO("entrypoint", "commands:   %%%%%%", d.name, d.description ? "  -- " : "",
                    d.description ? d.description : "", label.len ? "  " : "", label,
                    (d.flags & QV_CMD_AUTOMATION) ? "  (automation)" : "");
        temp_scope_end(scope);
    }
}

// ---- Step runner ----

static u32 event_room(const InputFrame* frame) {
    return frame->event_count < QV_INPUT_MAX_EVENTS;
}

static void add_key(InputFrame* frame, u32 kind, i32 key) {
    if (InputEvent* e = input_frame_push(frame, kind)) e->key = key;
}

static void add_touch(InputFrame* frame, u32 kind, f32 x, f32 y) {
    if (InputEvent* e = input_frame_push(frame, kind)) e->touch = {1, x, y};
}

// A touch without coordinates follows the target status of the command before it.
static bool touch_target_missing(u32 at) {
    // Walks back from the step before this one, passing over steps that have not run and commands
    // that left status 0. A touch with coordinates ends the search with false, since the pointer
    // was placed on purpose; a command with a status decides it, and 2 means its target was
    // missing.
    for (u32 i = at; i-- > 0;) {
        const QvScriptStep* s = &g_script.steps[i];
        if (!s->done) continue;
        bool positioned =
            s->kind == QV_SCRIPT_TOUCH_MOVE ||
            ((s->kind == QV_SCRIPT_TOUCH_START || s->kind == QV_SCRIPT_TOUCH_END) && (s->x != 0 || s->y != 0));
        if (positioned) return false;
        if (s->kind != QV_SCRIPT_COMMAND || s->status == 0) continue;
        return s->status == 2;
    }
    return false;
}

// Types at most 8 characters a frame and keeps its place in step->typed, a byte offset. A text of
// 20 characters takes three frames: 8, 8 and 4.
static void run_type(QvScriptStep* step, InputFrame* frame, QvCommandsStepOut* out) {
    u32 length = (u32)strlen(step->text);
    u32 typed_now = 0;
    while (step->typed < length && typed_now < QV_SCRIPT_TYPE_PER_FRAME && event_room(frame)) {
        i32 cp = 0;
        step->typed += utf8_decode(step->text, length, step->typed, &cp);
        // Room was checked in the loop condition, so the push is used without a null test. Bytes
        // that do not decode become U+FFFD, the replacement character.
        input_frame_push(frame, INPUT_EVENT_CHAR)->codepoint = cp < 0 ? 0xFFFDu : (u32)cp;
        typed_now++;
    }
    if (step->typed < length) {
        // Takes back the done mark set by qv_commands_step, so the step runs again next frame;
        // blocked holds the later steps and the script clock until the text is out.
        step->done = 0;
        out->blocked = 1;
    }
}

static void run_pad(const QvScriptStep* step, InputFrame* frame) {
    InputFramePad* pad = &frame->pads[0];
    // Any pad step makes pad 0 count as connected, even one whose button or side name was not
    // recognised.
    pad->connected = 1;
    if (step->index < 0) return;
    switch (step->kind) {
        case QV_SCRIPT_PAD_DOWN:
            // Buttons are held as bits in the frame's pad state, so a press lasts until the
            // matching release clears its bit.
            pad->buttons |= 1u << step->index;
            break;
        case QV_SCRIPT_PAD_UP:
            pad->buttons &= ~(1u << step->index);
            break;
        case QV_SCRIPT_PAD_STICK:
            if (step->index == 0)
                pad->lx = step->x, pad->ly = step->y;
            else
                pad->rx = step->x, pad->ry = step->y;
            break;
        default: {
            u32 bit = step->index == 0 ? 6u : 7u;  // LT, RT
            if (step->index == 0)
                pad->lt = step->x;
            else
                pad->rt = step->x;
            // The trigger's button bit follows its analog value: 0.5 sets it, while 0.1 or a
            // return to 0 clears it.
            if (step->x > QV_PAD_TRIGGER_THRESHOLD)
                pad->buttons |= 1u << bit;
            else
                pad->buttons &= ~(1u << bit);
            break;
        }
    }
}

// The whole points of a size; 0 for none and for one past 32 bits, which would wrap round to
// another size.
static u32 script_size(f32 v) {
    // Fractions are dropped: 640.7 gives 640 and 0.5 gives 0, which the resize step then rejects.
    return v > 0 && v < 4294967296.0f ? (u32)v : 0;
}

// A command that is unknown or reports failure does not stop the run, but the run ends as failed
// (a code set before, such as a lost device's, stays).
static void step_failed(const QvScriptStep* step, u32 at) {
    QV_LOG_ERROR("entrypoint", "commands: step % '%' at t=% failed; the run ends with exit code %", at + 1,
                 step->command, step->time, QV_SCRIPT_FAILED_EXIT_CODE);
    if (qv_exit_code() == 0) qv_set_exit_code(QV_SCRIPT_FAILED_EXIT_CODE);
}

static void run_step(QvScriptStep* step, u32 at, InputFrame* frame, QvCommandsStepOut* out, u32 frame_number, u32 width,
                     u32 height, f32 dpr) {
    f32 t = g_script.script_time;
    // A position of 0,0 stands for no coordinates. After a command with status 2 the touch_start
    // is skipped, and so is a bare touch_end after it, because the search passes over the skipped
    // start and reaches the same command.
    if ((step->kind == QV_SCRIPT_TOUCH_START || step->kind == QV_SCRIPT_TOUCH_END) && step->x == 0 && step->y == 0 &&
        touch_target_missing(at)) {
        QV_LOG_WARN("entrypoint", "command: % at t=% skipped: the target before it was not found",
                    step->kind == QV_SCRIPT_TOUCH_START ? "touch_start" : "touch_end", t);
        return;
    }
    switch (step->kind) {
        case QV_SCRIPT_TOUCH_START:
        case QV_SCRIPT_TOUCH_END: {
            f32 x = step->x, y = step->y;
            // Without coordinates the touch happens where the frame's pointer already is, such as
            // where a command just moved it.
            if (x == 0 && y == 0) x = frame->x, y = frame->y;
            frame->x = x;
            frame->y = y;
            bool start = step->kind == QV_SCRIPT_TOUCH_START;
            // Sent as a left mouse button as well as a touch, so code that listens for either one
            // reacts.
            add_key(frame, start ? INPUT_EVENT_KEY_DOWN : INPUT_EVENT_KEY_UP, INPUT_KEY_MOUSE_LEFT);
            add_touch(frame, start ? INPUT_EVENT_TOUCH_DOWN : INPUT_EVENT_TOUCH_UP, x, y);
            break;
        }
        case QV_SCRIPT_TOUCH_MOVE:
            // Added up, because several moves may run in one frame: from 100 to 130 and then to
            // 150 leaves dx 50 higher. The delta must be taken before x and y are overwritten.
            frame->dx += step->x - frame->x;
            frame->dy += step->y - frame->y;
            frame->x = step->x;
            frame->y = step->y;
            add_touch(frame, INPUT_EVENT_TOUCH_MOVE, step->x, step->y);
            break;
        case QV_SCRIPT_KEY_DOWN:
        case QV_SCRIPT_KEY_UP:
            if (step->index >= 0) {
                add_key(frame, step->kind == QV_SCRIPT_KEY_DOWN ? INPUT_EVENT_KEY_DOWN : INPUT_EVENT_KEY_UP,
                        step->index);
            }
            break;
        case QV_SCRIPT_SCROLL:
            if (InputEvent* e = input_frame_push(frame, INPUT_EVENT_WHEEL)) e->wheel = {step->x, step->y};
            break;
        case QV_SCRIPT_PAD_DOWN:
        case QV_SCRIPT_PAD_UP:
        case QV_SCRIPT_PAD_STICK:
        case QV_SCRIPT_PAD_TRIGGER:
            run_pad(step, frame);
            break;
        case QV_SCRIPT_TYPE:
            run_type(step, frame, out);
            break;
        case QV_SCRIPT_TEXT_INPUT_TYPE:
            break;
        case QV_SCRIPT_SCREENSHOT: {
            // An empty path falls back to the default; when that is empty too, the path set
            // earlier stays.
            const char* path = step->text[0] ? step->text : g_script.screenshot_default;
            if (path[0]) qv_screenshot_set_path(path);
            qv_screenshot_set_mode(step->screenshot_mode, step->screenshot_n);
            // Only a request: qv_commands_frame starts the capture after every step of this frame
            // has been handled.
            out->screenshot = 1;
            break;
        }
        case QV_SCRIPT_RESIZE: {
            u32 w = script_size(step->x), h = script_size(step->y);
            if (w && h) {
                QV_LOG_INFO("entrypoint", "command: resize to % by % at t=%", w, h, t);
                QvInsets insets;
                qv_window_insets(&insets);
                qv_window_resized(w, h, dpr, insets);
                qv_window_resize_points(w, h);  // a real window follows (nothing without one)
            } else {
                QV_LOG_ERROR("entrypoint", "command: resize needs w,h > 0 (got % by %)", w, h);
            }
            break;
        }
        case QV_SCRIPT_QUIT:
            QV_LOG_INFO("entrypoint", "command: quit at t=% (frame %)", t, frame_number);
            qv_quit();
            // Keeps the idle end from reporting a missing quit while the run shuts down.
            g_script.quit_seen = 1;
            out->quit = 1;
            break;
        default: {
            // Answered before the registry lookup, so a registered command called help would not
            // be reached from a script.
            if (strcmp(step->command, "help") == 0) {
                qv_commands_list();
                break;
            }
            QvCommandDesc desc;
            if (!qv_command_find(step->command, &desc)) {
                QV_LOG_WARN("entrypoint",
                            "commands: no handler registered for '%' - the owning module may not have initialised yet",
                            step->command);
                step_failed(step, at);
                break;
            }
            // The command gets the frame's input to write to and the address of the step's status;
            // what it leaves there is what touch_target_missing reads for a later touch without
            // coordinates.
            QvCommandRequest request = {step->command, step->args, frame, t, width, height, dpr, &step->status, 0};
            if (!qv_command_run(&request).ok) step_failed(step, at);
            break;
        }
    }
}

void qv_commands_step(QvCommandsStepOut* out, InputFrame* frame, f32 engine_time, u32 frame_number, u32 width,
                      u32 height, f32 dpr) {
    memset(out, 0, sizeof(*out));
    // Time that passed since a blocked frame is taken out of the script clock. If the frame at 5.0
    // blocked and the next comes at 5.2, paused_total grows by 0.2 and script_time stays where it
    // was. Engine time running backwards adds nothing.
    if (g_script.blocked_last && engine_time > g_script.previous_engine_time) {
        g_script.paused_total += engine_time - g_script.previous_engine_time;
    }
    g_script.previous_engine_time = engine_time;
    g_script.script_time = engine_time - g_script.paused_total;
    if (!g_script.active) {
        g_script.blocked_last = 0;
        return;
    }
    if (!g_script.screen_logged) {
        g_script.screen_logged = 1;
        QV_LOG_INFO("entrypoint", "screen: %x% (dpr=%)", width, height, dpr);
    }
    u32 pad_touched = 0;  // buttons pressed or released by an earlier step of this frame
    bool pending = false;
    // Passes over finished steps and those not yet due, so a later step with an earlier time can
    // run first. A block ends the pass, and whatever comes after it waits.
    for (u32 i = 0; i < g_script.count && !out->blocked; i++) {
        QvScriptStep* step = &g_script.steps[i];
        if (step->done) continue;
        if (g_script.script_time < step->time) {
            pending = true;
            continue;
        }
        bool pad_button = step->kind == QV_SCRIPT_PAD_DOWN || step->kind == QV_SCRIPT_PAD_UP;
        // A button can change once per frame. A press and a release in the same frame would cancel
        // out in the button bits, so the second waits for the next frame, while other steps still
        // go on.
        if (pad_button && step->index >= 0 && (pad_touched >> step->index) & 1) {
            pending = true;
            continue;
        }
        // One capture at a time: the next waits, with the clock stopped, until the earlier one is
        // free.
        if (step->kind == QV_SCRIPT_SCREENSHOT && (out->screenshot || g_script.screenshot_busy)) {
            out->blocked = 1;
            break;
        }
        // A quit waits for screenshots and for a GPU profile still collecting or writing its outputs.
        if (step->kind == QV_SCRIPT_QUIT &&
            (out->screenshot || g_script.screenshot_busy || g_script.encode_pending || gpu_profiler_pending())) {
            out->blocked = 1;
            break;
        }
        // Set before the step runs, because run_type may clear it again to continue in the next
        // frame.
        step->done = 1;
        if (pad_button && step->index >= 0) pad_touched |= 1u << step->index;
        run_step(step, i, frame, out, frame_number, width, height, dpr);
        if (!step->done) pending = true;
    }
    g_script.blocked_last = out->blocked;
    // Anything still running or still to come counts as activity, so the idle time starts after
    // the last step has finished and its output is written. The quit and ended tests let the end
    // be flagged once.
    if (out->blocked || out->screenshot || g_script.screenshot_busy || g_script.encode_pending ||
        g_script.replay_active || pending || out->quit) {
        g_script.last_activity = g_script.script_time;
    } else if (g_script.script_time - g_script.last_activity > QV_SCRIPT_IDLE_SECONDS && !g_script.ended_without_quit &&
               !g_script.quit_seen) {
        g_script.ended_without_quit = 1;
    }
}

void qv_commands_frame(InputFrame* frame, f32 engine_time, u32 frame_number, u32 width, u32 height, f32 dpr) {
    // Must come before the step call, which uses these flags to hold back screenshots and a quit.
    qv_commands_set_busy(qv_screenshot_capturing() || !qv_screenshot_job_free(), qv_screenshot_jobs_pending() > 0);
    QvCommandsStepOut out;
    qv_commands_step(&out, frame, engine_time, frame_number, width, height, dpr);
    if (out.screenshot) qv_screenshot_begin();
    if (g_script.ended_without_quit == 1) {
        g_script.ended_without_quit = 2;  // reported once
        QV_LOG_ERROR("entrypoint",
                     "scripted run: every --commands command ran and none was quit; exiting with code %. End the "
                     "script with \";<seconds>:quit\"",
                     QV_SCRIPT_NO_QUIT_EXIT_CODE);
        qv_report_failure(15,
                          "the --commands script has no quit: the run was ended after its last command. End the "
                          "script with \";<seconds>:quit\".");
        // The code is set before the quit request, so it is in place when the main loop ends and
        // the process exits with it.
        qv_set_exit_code(QV_SCRIPT_NO_QUIT_EXIT_CODE);
        qv_quit();
    }
}

void qv_screenshot_set_path(const char* path) {
    copy_field(g_script.screenshot_path, QV_SCREENSHOT_PATH_SIZE, path, path + strlen(path));
}

// Sets the current path as well, so both agree until a step names a path of its own.
void qv_screenshot_set_default_path(const char* path) {
    qv_screenshot_set_path(path);
    copy_field(g_script.screenshot_default, QV_SCREENSHOT_PATH_SIZE, path, path + strlen(path));
}

void qv_screenshot_set_mode(u32 mode, u32 n) {
    g_script.screenshot_mode = mode;
    g_script.screenshot_n = n;
}

const char* qv_screenshot_path(void) {
    return g_script.screenshot_path;
}

u32 qv_screenshot_mode(void) {
    return g_script.screenshot_mode;
}

u32 qv_screenshot_n(void) {
    return g_script.screenshot_n;
}

// Both flags hold back a quit and the idle end; screenshot_busy also holds back the next
// screenshot. They keep their values until the next call.
void qv_commands_set_busy(u32 screenshot_busy, u32 encode_pending) {
    g_script.screenshot_busy = screenshot_busy;
    g_script.encode_pending = encode_pending;
}

// A replay in progress keeps the idle end away, even when every step of the script is done.
void qv_commands_set_replay_active(u32 active) {
    g_script.replay_active = active;
}

bool qv_commands_quit_requested(void) {
    // True for a quit step in the script and for a quit asked for elsewhere; loading a new script
    // clears the first but not the second.
    return g_script.quit_seen || qv_quit_requested();
}
