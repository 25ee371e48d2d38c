// The command registry: registration order and replacement, runs and their results and messages,
// command-line splitting, undo groups, shortcuts with exact modifiers, labels and the "log" command.
#include "engine/qv_command_registry.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/data/undo.h"
#include "lib/memory.h"
#include "support/test_log_capture.h"

namespace {

// Drives the command registry through its public calls, using small handlers that record, refuse
// or overfill a message, and checks the results, the log lines and the undo steps they leave. The
// registry outlives a single test and no test clears it, so each test registers names of its own
// and compares counts with one it took earlier. A registration carries a user pointer to a local
// of its test, so a command is run only inside the test that registered it.
struct Seen {
    u32 calls = 0;
    std::string args;
    u64 value = 0;
};

// The arguments are copied into a std::string, so a test can compare them after the call has
// ended.
void remember(QvCommandCall* call, void* user) {
    Seen* seen = (Seen*)user;
    seen->calls++;
    seen->args = call->args;
    seen->value = call->value;
}

// Failing clears ok but leaves found at 1, which is how a refusal differs from an unknown name.
void refuse(QvCommandCall* call, void*) {
    qv_command_fail(call, "no such target");
}

// 300 characters exceed what a result holds; the test expects 127 of them to remain.
void long_message(QvCommandCall* call, void*) {
    qv_command_set_message(call, std::string(300, 'm').c_str());
}

TEST(QvCommandRun, results_messages_and_line_splitting) {
    Seen seen;
    qv_command_register("reg_remember", remember, &seen);
    qv_command_register("reg_refuse", refuse, nullptr);
    qv_command_register("reg_long", long_message, nullptr);
    // A handler that sets no message gets the tidied line back: name, one space, arguments. Only
    // the first colon splits, so "reg_remember:   spaced: colon" becomes "reg_remember spaced:
    // colon". A null message or args skips that check.
    struct Case {
        const char* line;
        u32 found, ok;
        const char* message;
        const char* args;  // what the handler saw (remember only)
    } cases[] = {
        {"reg_remember", 1, 1, "reg_remember", ""},
        {"  reg_remember a b", 1, 1, "reg_remember a b", "a b"},
        {"reg_remember:x", 1, 1, "reg_remember x", "x"},
        {"reg_remember:   spaced: colon", 1, 1, "reg_remember spaced: colon", "spaced: colon"},
        {"reg_refuse 1", 1, 0, "no such target", nullptr},
        {"reg_long", 1, 1, nullptr, nullptr},
        {"nothing_here arg", 0, 0, "unknown command 'nothing_here'", nullptr},
    };
    for (const Case& c : cases) {
        // A new capture for each row keeps the log checks from seeing lines of earlier rows.
        TestLogCapture log;
        QvCommandResult r = qv_command_run_line(c.line);
        EXPECT_EQ(r.found, c.found) << c.line;
        EXPECT_EQ(r.ok, c.ok) << c.line;
        if (c.message) {
            EXPECT_STREQ(r.message, c.message) << c.line;
        }
        EXPECT_EQ(r.message_length, strlen(r.message)) << c.line;
        // Rows that do not reach remember have null args, because seen still holds what an earlier
        // row left there.
        if (c.args) {
            EXPECT_EQ(seen.args, c.args) << c.line;
        }
        if (!c.ok && c.found) {
            EXPECT_EQ(log.last(), "reg_refuse failed: no such target");
        }
        if (c.found && c.ok) {
            EXPECT_TRUE(log.lines.empty()) << "automation commands are not echoed: " << c.line;
        }
    }
    EXPECT_EQ(qv_command_run_line("reg_long").message_length, 127u);

    // The prefix takes 17 characters and the name 200, so the message is cut at 127 inside the
    // name and the closing quote is lost.
    std::string long_name(200, 'n');
    QvCommandRequest request = {};
    request.name = long_name.c_str();
    QvCommandResult r = qv_command_run(&request);
    EXPECT_EQ(r.message_length, 127u);
    EXPECT_EQ(std::string(r.message).substr(0, 17), "unknown command '");

    EXPECT_EQ(qv_command_run_line_value("reg_remember", 77).found, 1u);
    EXPECT_EQ(seen.value, 77u);
}

TEST(QvCommandRegister, order_replacement_and_echo) {
    Seen first, second;
    QvCommandDesc desc = {};
    desc.name = "reg_echoed";
    desc.handler = remember;
    desc.user = &first;
    desc.description = "one line";
    // With flags left at zero the command is echoed to the log as "> " and its line, unlike those
    // made with qv_command_register.
    qv_command_register_desc(&desc);
    u32 count = qv_command_count();
    QvCommandDesc zero;
    ASSERT_TRUE(qv_command_get(0, &zero));
    EXPECT_STREQ(zero.name, "log") << "the built-in log comes first";

    {
        TestLogCapture log;
        qv_command_run_line("reg_echoed hello");
        EXPECT_EQ(log.last(), "> reg_echoed hello");
    }
    desc.user = &second;
    qv_command_register_desc(&desc);
    EXPECT_EQ(qv_command_count(), count) << "a second registration replaces in place";
    qv_command_run_line("reg_echoed");
    EXPECT_EQ(first.calls, 1u);
    EXPECT_EQ(second.calls, 1u);
    QvCommandDesc found;
    ASSERT_TRUE(qv_command_find("reg_echoed", &found));
    EXPECT_EQ(found.user, &second);
    EXPECT_FALSE(qv_command_find("reg_absent", &found));
    // Valid indices run from 0 to count - 1, so count itself is the first one refused.
    EXPECT_FALSE(qv_command_get(count, &found));
}

TEST(QvCommandRegister, unregister_takes_only_its_own_registration_and_keeps_the_order) {
    Seen first, second;
    qv_command_register("unreg_a", remember, &first);
    qv_command_register("unreg_b", remember, &first);
    qv_command_register("unreg_c", remember, &first);
    u32 count = qv_command_count();
    qv_command_register("unreg_b", remember, &second);  // a later registrant owns the name now
    // The user pointer identifies the owner: after the replacement &first no longer matches, and
    // the entry must stay.
    EXPECT_FALSE(qv_command_unregister("unreg_b", &first));
    EXPECT_EQ(qv_command_count(), count);
    EXPECT_FALSE(qv_command_unregister("unreg_absent", &first));
    EXPECT_TRUE(qv_command_unregister("unreg_a", &first));
    EXPECT_EQ(qv_command_count(), count - 1);
    QvCommandDesc found;
    EXPECT_FALSE(qv_command_find("unreg_a", &found));
    QvCommandResult r = qv_command_run_line("unreg_a x");
    EXPECT_EQ(r.found, 0u) << "a removed command is never run";
    EXPECT_EQ(first.calls, 0u);
    // The rest keep their relative order.
    i64 b = -1, c = -1;
    for (u32 i = 0; qv_command_get(i, &found); i++) {
        if (strcmp(found.name, "unreg_b") == 0) b = i;
        if (strcmp(found.name, "unreg_c") == 0) c = i;
    }
    EXPECT_GE(b, 0);
    // Replacing unreg_b kept its slot, so it still stands directly before unreg_c; had it been
    // appended again, b would be greater than c.
    EXPECT_EQ(c, b + 1);
    EXPECT_TRUE(qv_command_unregister("unreg_b", &second));
    EXPECT_TRUE(qv_command_unregister("unreg_c", &first));
    EXPECT_EQ(qv_command_count(), count - 3);
}

struct UndoFixture {
    UndoHistory* history;
    u32 value = 1;
};

// Only arguments that start with 'y' record a step; empty arguments end at once on the terminator.
// The record takes the 4 bytes before and after, for example 1 and 2, and the handler then stores
// the new value itself.
void record_change(QvCommandCall* call, void* user) {
    UndoFixture* f = (UndoFixture*)user;
    if (call->args[0] != 'y') return;
    u32 before = f->value, after = f->value + 1;
    UndoTarget target = {};
    target.ptr = &f->value;
    undo_record_custom(f->history, target, String{"c", 1}, &before, 4, &after, 4);
    f->value = after;
}

TEST(QvCommandRun, undoable_commands_report_their_new_step) {
    UndoHistoryDesc hd = {};
    UndoFixture f;
    f.history = undo_history_create(&hd);
    QvCommandDesc desc = {};
    desc.name = "reg_undoable";
    desc.handler = record_change;
    desc.user = &f;
    desc.flags = QV_CMD_UNDOABLE;
    desc.undo = f.history;
    qv_command_register_desc(&desc);
    QvCommandResult none = qv_command_run_line("reg_undoable n");
    EXPECT_EQ(none.undoable, 1u);
    // Step 0 means that the run recorded nothing, although the command is still reported as
    // undoable.
    EXPECT_EQ(none.undo_step, 0u) << "nothing recorded";
    QvCommandResult one = qv_command_run_line("reg_undoable y");
    EXPECT_NE(one.undo_step, 0u);
    EXPECT_EQ(one.undo, f.history);
    EXPECT_EQ(one.undo_step, undo_newest_step_id(f.history));
    undo_history_destroy(f.history);
}

TEST(QvCommandRegisterDeathTest, undoable_without_history_asserts) {
    QvCommandDesc desc = {};
    desc.name = "reg_bad_undo";
    desc.handler = refuse;
    desc.flags = QV_CMD_UNDOABLE;
    // The statement runs in a child process, so the registry of this process never receives
    // reg_bad_undo.
    EXPECT_DEATH(qv_command_register_desc(&desc), "QV_CMD_UNDOABLE needs desc->undo");
}

TEST(QvCommandShortcuts, exact_modifiers_first_registered_and_no_automation) {
    Seen save, save_as, auto_cmd;
    QvCommandDesc d = {};
    d.handler = remember;
    d.name = "reg_save";
    d.user = &save;
    // Shortcut keys are stored as key code + 1, which leaves 0 to mean no shortcut even though the
    // code of A is 0.
    d.shortcut_key = INPUT_KEY_A + 'S' - 'A' + 1;
    d.shortcut_mods = QV_MOD_CTRL;
    qv_command_register_desc(&d);
    d.name = "reg_save_as";
    d.user = &save_as;
    d.shortcut_mods = QV_MOD_CTRL | QV_MOD_SHIFT;
    d.shortcut2_key = INPUT_KEY_F1 + 11 + 1;  // F12
    d.shortcut2_mods = 0;
    qv_command_register_desc(&d);
    // The description is reused, so reg_auto also inherits F12 as its second shortcut; the F12 row
    // thus shows that it does not fire there either.
    d.name = "reg_auto";
    d.user = &auto_cmd;
    d.flags = QV_CMD_AUTOMATION;
    d.shortcut_key = INPUT_KEY_A + 'Q' - 'A' + 1;
    d.shortcut_mods = 0;
    qv_command_register_desc(&d);

    // The letter rows leave out INPUT_KEY_A, so they agree with the registrations only while that
    // constant is 0: S is 'S' - 'A' + 1 = 19 in both.
    struct Case {
        const char* what;
        u32 keys[3];  // pressed keys (codes + 1, 0 ends)
        u32 save, save_as, auto_cmd;
        bool ran;
    } cases[] = {
        {"Ctrl+S", {INPUT_KEY_LEFT_CONTROL + 1, 'S' - 'A' + 1}, 1, 0, 0, true},
        {"Ctrl+Shift+S runs only the exact match",
         {INPUT_KEY_RIGHT_CONTROL + 1, INPUT_KEY_LEFT_SHIFT + 1, 'S' - 'A' + 1},
         0,
         1,
         0,
         true},
        {"S alone runs nothing", {'S' - 'A' + 1}, 0, 0, 0, false},
        {"the second shortcut", {INPUT_KEY_F12 + 1}, 0, 1, 0, true},
        {"automation never fires", {'Q' - 'A' + 1}, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        save.calls = save_as.calls = auto_cmd.calls = 0;
        InputState s = input_state_init();
        for (u32 k : c.keys) {
            if (!k) break;
            // Both down and pressed are set, for modifiers as well as letters. Either side's
            // modifier key counts, as the row with right Ctrl and left Shift shows.
            s.keys[k - 1].down = s.keys[k - 1].pressed = 1;
        }
        QvCommandResult r = {};
        EXPECT_EQ(qv_command_run_shortcuts(&s, &r), c.ran) << c.what;
        EXPECT_EQ(save.calls, c.save) << c.what;
        EXPECT_EQ(save_as.calls, c.save_as) << c.what;
        EXPECT_EQ(auto_cmd.calls, c.auto_cmd) << c.what;
    }
    EXPECT_FALSE(qv_command_run_shortcuts(nullptr, nullptr));
}

TEST(QvCommandShortcutLabel, modifiers_in_order_then_the_key_name) {
    Arena* arena = ARENA_CREATE(1 << 16, 4096);
    Allocator a;
    arena_allocator(&a, arena);
    // The low 16 bits hold the key code + 1 and the modifiers start at bit 16. INPUT_KEY_F1 + 5 is
    // therefore F5, not F6. The label order is Ctrl, Alt, Shift whatever the order of the flags,
    // and a key of 0 or one without a name gives an empty label, even with a modifier.
    struct Case {
        u32 shortcut;
        const char* label;
    } cases[] = {
        {1 | ((QV_MOD_CTRL | QV_MOD_SHIFT) << 16), "Ctrl+Shift+A"},
        {(INPUT_KEY_F1 + 5) | ((QV_MOD_CTRL | QV_MOD_SHIFT | QV_MOD_ALT) << 16), "Ctrl+Alt+Shift+F5"},
        {83, "Backslash"},
        {0 | (QV_MOD_CTRL << 16), ""},
        {84, ""},
    };
    for (const Case& c : cases) {
        String s = qv_command_shortcut_label(c.shortcut, &a);
        // The label is allocated from the arena, so it has to be read before arena_destroy.
        EXPECT_EQ(std::string(s.value, s.len), c.label) << c.shortcut;
    }
    arena_destroy(arena);
}

TEST(QvCommandLog, levels_tags_and_refusals) {
    qv_command_register("reg_something", refuse, nullptr);  // makes the registry and its "log"
    // The first word is the level, the second the tag and the rest the message, which may be
    // empty. Percent signs must come through unchanged. In refused rows level and tag are fillers
    // that the loop does not read.
    struct Case {
        const char* line;
        u32 ok;
        i32 level;
        const char* tag;
        const char* message;
    } cases[] = {
        {"log warn net the link is slow", 1, OS_LOG_WARN, "net", "the link is slow"},
        {"log error ui 100% % done", 1, OS_LOG_ERROR, "ui", "100% % done"},
        {"log info tagonly", 1, OS_LOG_INFO, "tagonly", ""},
        {"log debug net x", 0, -1, nullptr, "log needs a level: info, warn or error"},
        {"log", 0, -1, nullptr, "log needs a level: info, warn or error"},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        QvCommandResult r = qv_command_run_line(c.line);
        EXPECT_EQ(r.ok, c.ok) << c.line;
        if (c.ok) {
            // Exactly one line also proves that the log command is not echoed; the ASSERT guards
            // the reads of lines[0].
            ASSERT_EQ(log.lines.size(), 1u) << c.line;
            EXPECT_EQ(log.lines[0].level, c.level) << c.line;
            EXPECT_EQ(log.lines[0].tag, c.tag) << c.line;
            EXPECT_EQ(log.lines[0].message, c.message) << c.line;
        } else {
            EXPECT_STREQ(r.message, c.message) << c.line;
        }
    }
    // This comes after the table because the replacement handler only records its call, so the
    // rows above would no longer produce log lines.
    Seen replaced;
    qv_command_register("log", remember, &replaced);
    QvCommandDesc first;
    ASSERT_TRUE(qv_command_get(0, &first));
    EXPECT_STREQ(first.name, "log");
    qv_command_run_line("log info x y");
    EXPECT_EQ(replaced.calls, 1u) << "a later registration of log replaces the built-in in place";
}

}  // namespace
