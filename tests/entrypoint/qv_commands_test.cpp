// Scripted command runs: the script parser as a table, the step runner's injected input frame by
// frame, and whole runs of a real application (tests/helpers/qv_script_app.cpp) driven by
// --commands under --no-gpu --fixed-dt, which end with the exit code the script earns.
#include "entrypoint/qv_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "app/app.h"
#include "app_run.h"
#include "engine/input/input_state.h"
#include "engine/qv_command_registry.h"
#include "lib/memory.h"
#include "os/os_process.h"
#include "support/test_log_capture.h"

namespace {

// Each row loads one script and compares the last step it parsed with the row's fields. Loading
// replaces the script before it, so the count starts afresh in each row. A row that parses no step
// ends after the count, active and log checks.
TEST(QvCommandsParse, steps_kinds_and_arguments) {
    struct Case {
        const char* script;
        u32 count;  // steps parsed
        u32 kind;   // of the last step
        f32 time;   // of the last step
        // A kind that takes a single number puts it in x and leaves y at 0: "pad_trigger:middle:1"
        // gives 1, 0. A resize holds its width and height here.
        f32 x, y;   // of the last step
        // The value a key, pad button or side name stands for, such as 1 for "right". An unknown
        // name gives -1, yet the step is still kept and counted: "key_down:Return" parses as one
        // step.
        i32 index;  // of the last step
        const char* text;
        const char* command;
        const char* args;
        // Screenshot fields: mode 0 is a plain capture, 1 comes from a trailing ":full", and 2
        // from a bare number, which is then held in n. So "screenshot:512" gives mode 2, n 512 and
        // an empty path.
        u32 mode, n;
        const char* log;  // the last log line ("" for any)
    } cases[] = {
        {"0:quit", 1, QV_SCRIPT_QUIT, 0, 0, 0, 0, "", "", "", 0, 0, "parsed 1 commands"},
        {"0.5:touch_start:10,20", 1, QV_SCRIPT_TOUCH_START, 0.5f, 10, 20, 0, "", "", "", 0, 0, ""},
        {"1:key_down:Enter;2:key_up:Enter", 2, QV_SCRIPT_KEY_UP, 2, 0, 0, INPUT_KEY_ENTER, "", "", "", 0, 0, ""},
        {"1:key_down:Return", 1, QV_SCRIPT_KEY_DOWN, 1, 0, 0, -1, "", "", "", 0, 0, "parsed 1 commands"},
        {"1:pad_down:Guide", 1, QV_SCRIPT_PAD_DOWN, 1, 0, 0, 16, "", "", "", 0, 0, ""},
        {"1:pad_down:Z", 1, QV_SCRIPT_PAD_DOWN, 1, 0, 0, -1, "", "", "", 0, 0, ""},
        {"1:pad_stick:right:0.5,-1", 1, QV_SCRIPT_PAD_STICK, 1, 0.5f, -1, 1, "", "", "", 0, 0, ""},
        {"1:pad_trigger:middle:1", 1, QV_SCRIPT_PAD_TRIGGER, 1, 1, 0, -1, "", "", "", 0, 0, ""},
        {"2:type:a;b", 1, QV_SCRIPT_TYPE, 2, 0, 0, 0, "a", "", "", 0, 0, "parsed 1 commands"},
        {"2:type:a:b", 1, QV_SCRIPT_TYPE, 2, 0, 0, 0, "a:b", "", "", 0, 0, ""},
        {"1:screenshot:shots/a.png:full", 1, QV_SCRIPT_SCREENSHOT, 1, 0, 0, 0, "shots/a.png", "", "", 1, 0, ""},
        {"1:screenshot:512", 1, QV_SCRIPT_SCREENSHOT, 1, 0, 0, 0, "", "", "", 2, 512, ""},
        {"1:screenshot:c:/x.png", 1, QV_SCRIPT_SCREENSHOT, 1, 0, 0, 0, "c:/x.png", "", "", 0, 0, ""},
        {"1:resize:800,600", 1, QV_SCRIPT_RESIZE, 1, 800, 600, 0, "", "", "", 0, 0, ""},
        {"3:frame_rate:30", 1, QV_SCRIPT_COMMAND, 3, 0, 0, 0, "", "frame_rate", "30", 0, 0, ""},
        {"3:log:info x a:b", 1, QV_SCRIPT_COMMAND, 3, 0, 0, 0, "", "log", "info x a:b", 0, 0, ""},
        {"1:quit;soon:quit;3:quit", 1, QV_SCRIPT_QUIT, 1, 0, 0, 0, "", "", "", 0, 0, "parsed 1 commands"},
        {"1 quit", 0, 0, 0, 0, 0, 0, "", "", "", 0, 0, "parsed 0 commands"},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        qv_commands_load(c.script, 0);
        // An assert rather than an expect, because the step lookup below indexes with this count.
        ASSERT_EQ(qv_commands_step_count(), c.count) << c.script;
        EXPECT_EQ(qv_commands_active(), c.count > 0 ? 1u : 0u) << c.script;
        if (c.log[0]) {
            EXPECT_EQ(log.last(), c.log) << c.script;
        }
        // With no steps, count - 1 would wrap round to the largest u32 and index far outside the
        // script.
        if (c.count == 0) continue;
        // Step indices start at 0: for "1:key_down:Enter;2:key_up:Enter" this reads step 1, the
        // key_up at time 2.
        const QvScriptStep* s = qv_commands_step_at(c.count - 1);
        EXPECT_EQ(s->kind, c.kind) << c.script;
        // Exact float comparison works here because the times used, such as 0.5 and 3, have exact
        // binary values.
        EXPECT_EQ(s->time, c.time) << c.script;
        EXPECT_EQ(s->x, c.x) << c.script;
        EXPECT_EQ(s->y, c.y) << c.script;
        // The index of these three kinds is not compared; the 0 in their rows only fills the
        // column.
        if (c.kind != QV_SCRIPT_RESIZE && c.kind != QV_SCRIPT_COMMAND && c.kind != QV_SCRIPT_TOUCH_START) {
            EXPECT_EQ(s->index, c.index) << c.script;
        }
        // A ';' ends the step even inside typed text, so "type:a;b" keeps only "a", while a ':' is
        // part of the text and "type:a:b" keeps "a:b". The colon in "c:/x.png" stays for the same
        // reason.
        EXPECT_STREQ(s->text, c.text) << c.script;
        EXPECT_STREQ(s->command, c.command) << c.script;
        EXPECT_STREQ(s->args, c.args) << c.script;
        EXPECT_EQ(s->screenshot_mode, c.mode) << c.script;
        EXPECT_EQ(s->screenshot_n, c.n) << c.script;
    }
    // The loaded script belongs to the process and not to the test, so it is replaced before the
    // next test starts.
    qv_commands_load("", 0);
}

TEST(QvCommandsParse, unknown_names_and_long_texts_are_reported) {
    TestLogCapture log;
    // The first step has a key name the parser does not know, the second a text of 400 bytes.
    // Neither is dropped: the count is still 2 and the text is cut to 319 bytes.
    std::string script = "1:key_down:Return;2:type:" + std::string(400, 'x');
    qv_commands_load(script.c_str(), 0);
    ASSERT_EQ(qv_commands_step_count(), 2u);
    EXPECT_EQ(strlen(qv_commands_step_at(1)->text), 319u);
    bool unknown = false, cut = false;
    // Both messages are looked for among all captured lines, since loading logs other lines as
    // well, such as the parsed count.
    for (auto& l : log.lines) {
        unknown |= l.message == "unknown key name: Return";
        cut |= l.message == "type: text over 319 chars at t=2, truncated";
    }
    EXPECT_TRUE(unknown);
    EXPECT_TRUE(cut);
    // The name is matched against a step's command and not its argument: in the second script
    // "quit" is only the key name given to key_down, so it does not count.
    EXPECT_TRUE(qv_commands_script_has("0:key_down:A;1:quit", "quit"));
    EXPECT_FALSE(qv_commands_script_has("0:key_down:quit", "quit"));
    qv_commands_load("", 0);
}

// Parsing stops at the bad step and keeps those before it: in "1:quit;soon:quit;3:quit" step 1
// stays, step 2 is named in the error and step 3 is not loaded, so the count is 1. A time such as
// 1e39 does not fit a float, whose largest value is about 3.4e38, and is refused in the same way.
TEST(QvCommandsParse, a_malformed_step_or_a_time_that_never_comes_is_refused_by_name) {
    struct Case {
        const char* script;
        u32 count;  // steps parsed before it
        // The start of the message, with steps numbered from 1; what follows it is not compared.
        const char* error;
    } cases[] = {
        {"1:quit;soon:quit;3:quit", 1, "commands: step 2 \"soon:quit\" is not"},
        {"0:key_down:A;1e39:quit", 1, "commands: step 2 \"1e39:quit\" is not"},
        {"-1e40:quit", 0, "commands: step 1 \"-1e40:quit\" is not"},
        {"1 quit", 0, "commands: step 1 \"1 quit\" is not"},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        qv_commands_load(c.script, 0);
        EXPECT_EQ(qv_commands_step_count(), c.count) << c.script;
        bool said = false;
        // A find result of 0 means that the message begins with the expected text.
        for (auto& l : log.lines) said |= l.message.find(c.error) == 0;
        EXPECT_TRUE(said) << c.script;
    }
    qv_commands_load("", 0);
}

// A number past the float range reads as infinity, which no position, delta or stick value can be.
TEST(QvCommandsParse, a_number_past_the_float_range_skips_its_step) {
    // Each script puts the bad number in another kind of step, and both signs occur. Unlike a bad
    // time, a bad argument costs only its own step: parsing goes on to the quit behind it.
    const char* scripts[] = {
        "0.5:touch_start:1e39,5;1:quit",    "0.5:touch_move:5,-1e39;1:quit",     "0.5:scroll:0,-1e39;1:quit",
        "0.5:pad_stick:left:1e39,0;1:quit", "0.5:pad_trigger:right:1e39;1:quit",
    };
    for (const char* script : scripts) {
        TestLogCapture log;
        qv_commands_load(script, 0);
        // Only the quit is left, so it must also be step 0.
        ASSERT_EQ(qv_commands_step_count(), 1u) << script;
        EXPECT_EQ(qv_commands_step_at(0)->kind, (u32)QV_SCRIPT_QUIT) << script;
        bool said = false;
        for (auto& l : log.lines)
            said |= l.message == "commands: a number at t=0.5 is past the float range; the step is skipped";
        EXPECT_TRUE(said) << script;
    }
    qv_commands_load("", 0);
}

// A screenshot path cut short would name another file, which the capture would then write.
TEST(QvCommandsParse, a_screenshot_path_too_long_for_its_step_skips_it) {
    struct Case {
        u32 length;  // of the path
        u32 mode;    // given after it (0 none)
        // The screenshot and the quit behind it make 2; when the screenshot is skipped, the quit
        // alone makes 1.
        u32 steps;
    } cases[] = {{319, 0, 2}, {319, 1, 2}, {320, 0, 1}, {320, 1, 1}};
    for (const Case& c : cases) {
        // "shots/" and ".png" take 10 characters together, so a length of 320 needs 310 'p's
        // between them.
        std::string path = "shots/" + std::string(c.length - 10, 'p') + ".png";
        // The ":full" suffix is not part of the path and does not count towards its length: 319
        // characters fit with it and without it.
        std::string script = "1:screenshot:" + path + (c.mode ? ":full" : "") + ";2:quit";
        TestLogCapture log;
        qv_commands_load(script.c_str(), 0);
        ASSERT_EQ(qv_commands_step_count(), c.steps) << c.length;
        bool said = false;
        for (auto& l : log.lines) said |= l.message == "screenshot: path over 319 chars at t=1; the step is skipped";
        // The message must appear exactly when the step is skipped, so a path of 319 characters
        // must load without it.
        EXPECT_EQ(said, c.steps == 1) << c.length;
        if (c.steps == 2) {
            EXPECT_EQ(qv_commands_step_at(0)->text, path);
            EXPECT_EQ(qv_commands_step_at(0)->screenshot_mode, c.mode);
        }
    }
    qv_commands_load("", 0);
}

// The steps the 64 MiB store holds.
const u32 cmdscript_store_steps = (u32)(QV_MB(64) / sizeof(QvScriptStep));

// Builds a script of exactly count steps, four bytes each. The command "a" needs no handler, as
// these scripts are parsed but not stepped. The ';' after the last step does not add an empty one.
std::string cmdscript_steps(u32 count) {
    std::string script;
    // The product is formed in 64 bits so that it cannot wrap for a large count.
    script.reserve((u64)count * 4);
    for (u32 i = 0; i < count; i++) script += "0:a;";
    return script;
}

// A script the store cannot hold is refused whole and the process goes on; one that fits is kept,
// however long its text.
TEST(QvCommandsParse, a_script_past_the_store_is_refused_whole) {
    struct Case {
        const char* what;
        // With 10 steps loaded, a script of store - 10 steps just fits. One of store - 9 is
        // refused, and the count then stays at 10: no part of the new script is kept.
        u32 loaded;          // steps already in the store
        std::string script;  // appended after them
        u32 count;           // steps afterwards
        bool refused;
    } cases[] = {
        {"just under the limit", 0, cmdscript_steps(cmdscript_store_steps), cmdscript_store_steps, false},
        {"just over the limit", 0, cmdscript_steps(cmdscript_store_steps + 1), 0, true},
        {"filling the store after earlier steps", 10, cmdscript_steps(cmdscript_store_steps - 10),
         cmdscript_store_steps, false},
        {"past the store after earlier steps", 10, cmdscript_steps(cmdscript_store_steps - 9), 10, true},
        {"one huge step", 0, "0:type:" + std::string(QV_MB(64) + 1, 'x'), 1, false},
    };
    for (const Case& c : cases) {
        qv_commands_load(cmdscript_steps(c.loaded).c_str(), 0);
        // Made after the first load, so that only messages of the append are captured.
        TestLogCapture log;
        qv_commands_append(c.script.c_str(), 0);
        ASSERT_EQ(qv_commands_step_count(), c.count) << c.what;
        EXPECT_EQ(qv_commands_active(), c.count > 0 ? 1u : 0u) << c.what;
        // The message gives the room left and not the size of the store: earlier steps are taken
        // off first.
        const std::string error = "commands: the script has more steps than the " +
                                  std::to_string(cmdscript_store_steps - c.loaded) +
                                  " the store has room for; it is refused whole";
        bool said = false;
        for (auto& l : log.lines) said |= l.level == OS_LOG_ERROR && l.message == error;
        EXPECT_EQ(said, c.refused) << c.what;
        if (c.loaded) {
            // The step just before the appended ones is still intact, whether the append was taken
            // or refused.
            EXPECT_STREQ(qv_commands_step_at(c.loaded - 1)->command, "a") << c.what;
        }
    }
    // A full store or a refusal leaves nothing behind that would block the next load.
    qv_commands_load("0:quit", 0);
    EXPECT_EQ(qv_commands_step_count(), 1u);
    qv_commands_load("", 0);
}

// The scratch buffer lives apart from the steps: grown before a script, it leaves the whole store
// to the script's steps, and it is handed back unmoved while it is big enough.
TEST(QvCommandsParse, a_grown_scratch_buffer_leaves_the_store_to_the_steps) {
    u8* scratch = (u8*)qv_commands_scratch(QV_MB(1));
    ASSERT_NE(scratch, nullptr);
    // Fills the whole block with a known pattern, so that a later write into it by the parser
    // would show.
    memset(scratch, 0xab, QV_MB(1));
    qv_commands_load(cmdscript_steps(cmdscript_store_steps).c_str(), 0);
    EXPECT_EQ(qv_commands_step_count(), cmdscript_store_steps);
    // A smaller request gets the same block back. A move here would leave pointers taken earlier
    // dangling.
    EXPECT_EQ(qv_commands_scratch(16), scratch);
    // The last byte still has the pattern, so neither filling the step store nor the second
    // request overwrote it.
    EXPECT_EQ(scratch[QV_MB(1) - 1], 0xab);
    qv_commands_load("", 0);
}

// Stands in for the frame loop: it keeps one input frame from step to step and hands it to the
// script runner, which adds the events that are due.
struct Stepper {
    InputFrame frame;
    u32 number = 0;
    QvCommandsStepOut out;
    // Clears what belongs to a single frame, namely events and pointer deltas, and leaves pointer
    // position and pad state as they were. Frame numbers count up from 0, one for each call.
    void step(f32 time) {
        memset(&frame.events, 0, sizeof(frame.events));
        frame.event_count = 0;
        frame.dx = frame.dy = 0;
        qv_commands_step(&out, &frame, time, number++, 320, 200, 1);
    }
    // Zeroes the whole frame once, so pads and pointer position start from a known state that
    // step() does not reset.
    Stepper() { memset(&frame, 0, sizeof(frame)); }
};

TEST(QvCommandsStep, typed_text_past_the_field_keeps_whole_characters) {
    // The field keeps 319 bytes: a character that byte 319 falls in is dropped whole, never typed
    // as a replacement character.
    struct Case {
        const char* what;
        u32 ascii;         // 'x' bytes before the tail
        const char* tail;  // UTF-8
        // With 318 'x' bytes and a two-byte character the text would end at byte 320, so the
        // character goes and 318 bytes stay. In the last row the three-byte character ends exactly
        // at byte 319 and stays; only the '!' after it is dropped.
        u32 kept;          // bytes of the step's text
        u32 last;          // the last code point typed
    } cases[] = {
        {"two-byte character split", 318, "\xC3\xA9", 318, 'x'},
        {"three-byte character split after two bytes", 317, "\xE2\x82\xAC", 317, 'x'},
        {"four-byte character split", 316, "\xF0\x9F\x98\x80", 316, 'x'},
        {"character ending at the last byte stays", 316, "\xE2\x82\xAC!", 319, 0x20AC},
    };
    for (const Case& c : cases) {
        std::string script = "0:type:" + std::string(c.ascii, 'x') + c.tail;
        qv_commands_load(script.c_str(), 0);
        ASSERT_EQ(qv_commands_step_count(), 1u) << c.what;
        EXPECT_EQ(strlen(qv_commands_step_at(0)->text), c.kept) << c.what;
        Stepper s;
        u32 typed = 0, last = 0, replaced = 0;
        // Typing takes several frames, so frames run until every kept byte has been typed. The
        // bound of 64 ends the loop if some never arrive; at 8 characters a frame, 319 need 40.
        for (u32 f = 0; f < 64 && typed < c.kept; f++) {
            s.step(0);
            for (u32 i = 0; i < s.frame.event_count; i++) {
                // Other kinds of event may share the frame and carry no typed character.
                if (s.frame.events[i].kind != INPUT_EVENT_CHAR) continue;
                last = s.frame.events[i].codepoint;
                replaced += last == 0xFFFDu;
                // Turns the code point back into its UTF-8 length, so that typed can be compared
                // with the bytes kept: 0x20AC counts as 3, and 316 + 3 gives 319.
                typed += last < 0x80 ? 1 : last < 0x800 ? 2 : last < 0x10000 ? 3 : 4;
            }
        }
        EXPECT_EQ(typed, c.kept) << c.what;
        EXPECT_EQ(replaced, 0u) << c.what;
        EXPECT_EQ(last, c.last) << c.what;
    }
    qv_commands_load("", 0);
}

// Twenty characters at up to 8 a frame come out as 8, 8 and 4. The key press is due at the same
// time as the text but must wait for its end, so it arrives in the third frame together with the
// last 4 characters.
TEST(QvCommandsStep, typing_spreads_over_frames_and_holds_later_steps) {
    qv_commands_load("0:type:abcdefghijklmnopqrst;0:key_down:Enter", 0);
    Stepper s;
    struct Expect {
        u32 chars;
        bool enter;
        // 1 while the unfinished text still holds back the steps behind it, 0 once they have run.
        u32 blocked;
    } frames[] = {{8, false, 1}, {8, false, 1}, {4, true, 0}};
    f32 t = 0;
    for (const Expect& e : frames) {
        s.step(t);
        t += 0.1f;
        u32 chars = 0;
        bool enter = false;
        for (u32 i = 0; i < s.frame.event_count; i++) {
            chars += s.frame.events[i].kind == INPUT_EVENT_CHAR;
            enter |= s.frame.events[i].kind == INPUT_EVENT_KEY_DOWN && s.frame.events[i].key == INPUT_KEY_ENTER;
        }
        EXPECT_EQ(chars, e.chars);
        EXPECT_EQ(enter, e.enter);
        EXPECT_EQ(s.out.blocked, e.blocked);
    }
    qv_commands_load("", 0);
}

// A pad button is read as a state, not as a list of events: down, up and down applied within one
// frame would look like a single press. The steps are therefore spread out, and the frames show 1,
// 0, 1 although all three are due at time 0.
TEST(QvCommandsStep, two_presses_of_one_pad_button_wait_a_frame) {
    qv_commands_load("0:pad_down:A;0:pad_up:A;0:pad_down:A", 0);
    Stepper s;
    u32 seen[3];
    for (u32 f = 0; f < 3; f++) {
        s.step(0);
        seen[f] = s.frame.pads[0].buttons & 1;
    }
    EXPECT_EQ(seen[0], 1u);
    EXPECT_EQ(seen[1], 0u);
    EXPECT_EQ(seen[2], 1u);
    qv_commands_load("", 0);
}

// A command handler that reports whether a target was found: arguments starting with 'y' set
// status 1, others 2. The rows below treat 1 as found and 2 as not found.
void report_status(QvCommandCall* call, void*) {
    *call->status = call->args[0] == 'y' ? 1 : 2;
}

TEST(QvCommandsStep, touches_without_coordinates_follow_the_target_status) {
    qv_command_register("test_find", report_status, nullptr);
    struct Case {
        const char* script;
        // A touch acts as the left mouse button, so a full touch gives 2 events, press and
        // release. When the start is skipped, the end behind it injects nothing either, which
        // gives 0. A touch with its own coordinates ignores the status.
        u32 mouse_events;
        const char* warn;
    } cases[] = {
        {"0:test_find:y;0:touch_start;0:touch_end", 2, ""},
        {"0:test_find:n;0:touch_start;0:touch_end", 0,
         "command: touch_start at t=0 skipped: the target before it was not found"},
        {"0:test_find:n;0:touch_start:5,5;0:touch_end", 2, ""},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        qv_commands_load(c.script, 0);
        Stepper s;
        s.frame.x = 40;
        s.frame.y = 30;
        s.step(0);
        u32 mouse = 0;
        // The kind is tested first, so the key is compared only for kinds up to
        // INPUT_EVENT_KEY_UP.
        for (u32 i = 0; i < s.frame.event_count; i++)
            mouse += s.frame.events[i].kind <= INPUT_EVENT_KEY_UP && s.frame.events[i].key == INPUT_KEY_MOUSE_LEFT;
        EXPECT_EQ(mouse, c.mouse_events) << c.script;
        // Rows that expect no warning count as satisfied from the start.
        bool warned = !c.warn[0];
        for (auto& l : log.lines) warned |= l.message == c.warn;
        EXPECT_TRUE(warned) << c.script;
    }
    qv_commands_load("", 0);
}

// Counts handler calls across the script runner; a plain global, as the handler is registered with
// a null user pointer. Each case sets it back to 0.
u32 qv_commands_test_long_runs;
void qv_commands_test_count_run(QvCommandCall*, void*) {
    qv_commands_test_long_runs++;
}

// A command step that does not fit its fields runs nothing: a name cut short could name another
// command, and arguments cut short would hand the command other paths or values than written.
TEST(QvCommandsStep, a_command_too_long_for_its_step_runs_nothing) {
    // 63 bytes is the longest name a step can hold. The row that adds "dd" would, if cut to 63
    // bytes, become exactly this registered name and run it. Static storage keeps the characters
    // alive beyond the test body.
    static const std::string name63(63, 'c');
    qv_command_register(name63.c_str(), qv_commands_test_count_run, nullptr);
    struct Case {
        std::string script;
        u32 runs;
        std::string error;
    } cases[] = {
        {"0:" + name63 + ":a", 1, ""},
        {"0:" + name63 + "dd:a", 0, "commands: the command name at t=0 is over 63 bytes; the step is skipped"},
        {"0:" + name63 + ":" + std::string(255, 'a'), 1, ""},
        {"0:" + name63 + ":" + std::string(256, 'a'), 0,
         "commands: the arguments of " + name63 + " at t=0 are over 255 bytes; the step is skipped"},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        qv_commands_test_long_runs = 0;
        // The key press added to each script shows that a skipped command does not stop the steps
        // behind it.
        qv_commands_load((c.script + ";0:key_down:A").c_str(), 0);
        Stepper s;
        s.step(0);
        EXPECT_EQ(qv_commands_test_long_runs, c.runs) << c.script;
        bool said = c.error.empty();
        for (auto& l : log.lines) said |= l.message == c.error;
        EXPECT_TRUE(said) << c.script;
        // The steps after it still run.
        ASSERT_GE(s.frame.event_count, 1u) << c.script;
        EXPECT_EQ(s.frame.events[s.frame.event_count - 1].key, INPUT_KEY_A) << c.script;
    }
    // Takes the counting handler out again, so that no later test can run it; the result confirms
    // it was still registered.
    EXPECT_TRUE(qv_command_unregister(name63.c_str(), nullptr));
    qv_commands_load("", 0);
}

// ---- Whole runs ----

AppRun run_script_app(const std::string& script) {
    // The script is one argument: quoted, as it holds blanks (and no quotes).
    return app_run(std::string(QV_SCRIPT_APP) + " --no-gpu --fixed-dt --lanes 1 --commands \"" + script + "\"");
}

// Adds nothing to AppRunTest; it gives the whole runs a suite name of their own.
struct QvCommandsRunTest : AppRunTest {};

// Runs the script and checks the exit code and that every given line was written.
void expect_run(const char* script, int exit_code, const char* const* lines, u32 count) {
    AppRun run = run_script_app(script);
    EXPECT_EQ(run.exit_code, exit_code) << script << "\n" << run.output;
    for (u32 i = 0; i < count; i++) {
        // Rows list fewer lines than their array holds, and the remaining entries are null by
        // aggregate initialization. They must be skipped, as a null pointer cannot be searched
        // for.
        if (lines[i]) {
            // Each line is searched for in the whole output, so the order of the rows' lines does
            // not matter. The script goes into the failure text because many share this helper.
            EXPECT_NE(run.output.find(lines[i]), std::string::npos) << script << ": " << lines[i] << "\n" << run.output;
        }
    }
}

TEST_F(QvCommandsRunTest, a_script_drives_the_application_and_quits) {
    struct Case {
        const char* script;
        // 0 after a quit with no failed command, 1 when a command failed or had no handler, and 3
        // when the steps run out without a quit. A resize that is refused only logs a message and
        // leaves the code at 0.
        int exit_code;
        const char* lines[4];
    } cases[] = {
        {"0:quit", 0, {"command: quit at t=0 (frame 0)", "app: size 320x200 frames 1"}},
        {"0.1:key_down:Enter;0.2:key_up:Enter;0.3:type:hi there;0.5:scroll:0,-2;1:quit",
         0,
         {"app: enter presses 1 releases 1", "app: typed 'hi there'", "app: wheel -2.00 pad_a 0"}},
        {"0.1:touch_start:30,40;0.2:touch_end;0.3:pad_down:A;0.4:resize:640,480;0.5:quit",
         0,
         {"app: mouse presses 1 releases 1 at 30.0,40.0", "app: size 640x480", "command: resize to 640 by 480"}},
        // An unknown or failed command does not stop the run, but the run ends as failed.
        {"0.1:key_down:Return;0.2:nope_command;0.3:log:warn net slow link;0.4:quit",
         1,
         {"unknown key name: Return", "commands: no handler registered for 'nope_command'", "slow link",
          "commands: step 2 'nope_command' at t=0.2 failed; the run ends with exit code 1"}},
        {"0.1:gpu_capture:x;0.2:max_dpr:abc;0.3:frame_rate:30;0.4:quit",
         1,
         {"gpu_capture failed: gpu_capture: no gpu device", "max_dpr: expected a number, got 'abc'",
          "command: frame_rate 30", "commands: step 1 'gpu_capture' at t=0.1 failed; the run ends with exit code 1"}},
        {"0.1:key_down:A", 3, {"none was quit; exiting with code 3", "app: size 320x200 frames 6"}},
        // A size past 32 bits is refused, not wrapped round to another size.
        {"0.1:resize:100,5e9;0.2:quit", 0, {"command: resize needs w,h > 0 (got 100 by 0)", "app: size 320x200"}},
    };
    for (const Case& c : cases) expect_run(c.script, c.exit_code, c.lines, QV_ARRAY_COUNT(c.lines));
}

// Two outcomes are kept apart: a command that only logs a bad argument leaves the exit code at 0,
// as "vsync:2" does, while one that reports failure, such as "frame_report:z", turns it into 1
// even though the script goes on to its quit.
TEST_F(QvCommandsRunTest, the_engine_commands_check_their_arguments_and_say_what_is_missing) {
    struct Case {
        const char* script;
        int exit_code;
        // Counts past 32 bits are chosen so that wrapping would give a believable value:
        // 4294967298 would become 2 and 4294967300 would become 4. The message must therefore
        // quote the text as written or refuse the count.
        const char* lines[7];
    } cases[] = {
        {"0:vsync:2;0:max_frames_in_flight:x;0:gamepad_rumble:0,1,1;0:drag_files;0:drag_leave;0:drop_files:||;0:quit",
         0,
         {"vsync: expected 0 or 1, got '2'", "max_frames_in_flight: expected a count, got 'x'",
          "command: gamepad_rumble wants slot,low,high,ms", "command: gamepad_rumble slot 0 low 1 high 1 ms 0",
          "command: drag_files 1 file(s) at 0,0", "command: drag_leave",
          "command: drop_files 0 file(s) at 0,0 -> refused"}},
        {"0:drag_files:5,6:3;0.2:drag_leave;0.3:drop_files:/etc/passwd|/nonexistent/"
         "x;0.4:gamepad_rumble:1:0.5,0.25,300;"
         "0.5:quit",
         0,
         {"command: drag_files 3 file(s) at 5,6", "app: dropped 1 hover 3", "user files: /nonexistent/x does not exist",
          "command: gamepad_rumble slot 1 low 0.5 high 0.25 ms 300"}},
        // Counts past 32 bits are refused, not wrapped round to a small one (a failed command fails the run).
        {"0:max_frames_in_flight:4294967298;0:gamepad_rumble:4294967296,1,1,100;0:frame_report:4294967300;0:quit",
         1,
         {"max_frames_in_flight: expected a count, got '4294967298'", "command: gamepad_rumble wants slot,low,high,ms",
          "frame_report failed: frame_report: expected a frame count"}},
        // A field that is no number, or a count past the largest the hover takes, injects nothing.
        {"0:drag_files:abc;0:drag_files:5,6:4294967295;0:drag_files:1,2:3:4;0:quit",
         0,
         {"drag_files: expected x,y:count, got 'abc'", "drag_files: expected x,y:count, got '5,6:4294967295'",
          "drag_files: expected x,y:count, got '1,2:3:4'"}},
        {"0:window_chrome:apps;0:quit", 0, {"window_chrome: expected app or system, got 'apps'"}},
        {"0:video_start:a.mp4;0:video_stop;0:video_save:x;0:frame_report:z;0:frame_report;0:window_chrome:app;0:quit",
         1,
         {"video_record_begin: no gpu device (--no-gpu); nothing is rendered to record",
          "video_start failed: video_start: no encoder opened (see log)",
          "video_stop failed: video_stop: nothing is recording", "command: video_save wants <path>:<seconds>, got 'x'",
          "frame_report failed: frame_report: expected a frame count",
          "frame_report: frames 0 qv_frame_avg 0.000 p50 0.000 p99 0.000 max 0.000 ms budget 16.667 over 0 gpu 0.000 "
          "ms interval 0.000 ms slept 0",
          "command: window_chrome mode system title_bar 0 caption 0 maximized 0 fullscreen 0 active 0"}},
    };
    for (const Case& c : cases) expect_run(c.script, c.exit_code, c.lines, QV_ARRAY_COUNT(c.lines));
}

// Fields are read from the whole argument text, however long: one cut short reads as another value.
TEST_F(QvCommandsRunTest, long_arguments_are_split_whole) {
    // Leading zeros make a field long without changing its value: 130 zeros and "300" still mean
    // 300, but a copy cut within the zeros would read as 0. The arguments stay below the 255 bytes
    // a step can hold, so the step is not skipped.
    const std::string zeros(130, '0');
    const std::string script =
        "0:gamepad_rumble:1,0.5,0.25," + zeros + "300;0:drag_files:5,6:" + zeros + "3;0.1:drag_leave;0.2:quit";
    const char* lines[] = {"command: gamepad_rumble slot 1 low 0.5 high 0.25 ms 300",
                           "command: drag_files 3 file(s) at 5,6"};
    expect_run(script.c_str(), 0, lines, QV_ARRAY_COUNT(lines));
}

// Bad arguments to these commands are only logged, so every row ends with exit code 0. The window
// of 3 frames fits easily before the quit at 0.5 s, which is about 30 fixed steps away. Windows of
// 0 and 3001 frames test both ends of the range 1 to 3000.
TEST_F(QvCommandsRunTest, the_statistics_commands_measure_report_and_refuse_bad_arguments) {
    struct Case {
        const char* script;
        int exit_code;
        // 4294967297 would wrap round to 1, a valid value for both commands, so only the refusal
        // message shows that the whole number was read.
        const char* lines[7];
    } cases[] = {
        {"0:perf_window:3;0.2:frame_report:4;0.3:gpumem;0.5:quit",
         0,
         {"perf_window: measuring 3 frames", "=== perf stats (3 frames after 0 warmup) ===",
          // --fixed-dt: every frame's time step is 1/60 s.
          "  dt: avg=16.67 ms  min=16.67 ms  max=16.67 ms  p50=16.67 ms", "frame_report: frames 4 qv_frame_avg ",
          "=== gpu memory stats ===", "========================"}},
        {"0:perf_window:0;0:perf_window:3001;0:perf_window;0:gpu_profile:3;0:gpu_profile:x;0:gpu_profile:2;0.1:quit",
         0,
         {"perf_window_begin: 0 frames is outside 1..3000", "perf_window_begin: 3001 frames is outside 1..3000",
          "perf_window: expected a frame count in 1..3000, got ''", "gpu_profile: expected 0, 1 or 2, got '3'",
          "gpu_profile: expected 0, 1 or 2, got 'x'", "gpu_profile: level 2",
          "perf_window: restarted at gpu_profile level 2, measuring 100 frames"}},
        // Past 32 bits a count is refused, not wrapped round to 1.
        {"0:perf_window:4294967297;0:gpu_profile:4294967297;0.1:quit",
         0,
         {"perf_window: expected a frame count in 1..3000, got '4294967297'",
          "gpu_profile: expected 0, 1 or 2, got '4294967297'"}},
    };
    for (const Case& c : cases) expect_run(c.script, c.exit_code, c.lines, QV_ARRAY_COUNT(c.lines));
}

}  // namespace
