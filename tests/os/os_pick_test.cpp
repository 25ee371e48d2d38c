// Tests of the file and folder pickers: through a file-chooser portal on a private session bus,
// through zenity under a private X display (driven with xdotool), and with no dialog at all.
#include "os/os_pick.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "desktop_test_bus.h"
#include "os/os_env.h"
#include "os/os_time.h"
#include "os/os_user_files.h"
#include "support/test_signal_rain.h"
#include "support/test_x_display.h"

namespace {

// Polls a polled form until its outcome is final, at most 20 s.
template <typename Poll>
i32 wait_pick(Poll poll) {
    u64 until = os_now_ns() + 20000000000ull;
    i32 r;
    while ((r = poll()) == OS_PICK_OPEN && os_now_ns() < until) os_sleep_us(5000);
    return r;
}

struct OsPickTest : ::testing::Test {
    TestSessionBus session;
    FakeDesktop desktop;
    TempDir dir;
    void SetUp() override { ASSERT_TRUE(session.start()) << "dbus-daemon did not start"; }
    void TearDown() override {
        char path[64];
        wait_pick([&] { return os_pick_poll(path, sizeof path); });
        u32 batch;
        wait_pick([&] { return pick_files(&batch); });
    }
    void portal() {
        ASSERT_TRUE(desktop.serve_portal());
        desktop.run();
    }
    std::string touch(const std::string& name) {
        std::string path = dir / name;
        close(open(path.c_str(), O_CREAT | O_WRONLY, 0644));
        return path;
    }
};

TEST_F(OsPickTest, portal_file_pick_sends_options_and_decodes_the_answer) {
    desktop.uris = {"file:///srv/a%20b/%C3%A9t%C3%A9.png", "file:///srv/second.png"};
    portal();
    char out[256];
    LogCapture log;
    ASSERT_TRUE(pick_file("Choose a picture", "/home/player/Pictures", "Images", "*.png;*.jpg", out, sizeof out));
    EXPECT_STREQ(out, "/srv/a b/\xC3\xA9t\xC3\xA9.png");  // a single pick takes the first
    ASSERT_TRUE(pick_folder("Choose a folder", nullptr, out, sizeof out));
    EXPECT_EQ(log.errors, 0u);
    std::vector<std::string> want = {
        "OpenFile(ssa{sv}) parent= title=Choose a picture modal=true multiple=false directory=false "
        "current_folder=/home/player/Pictures\\0 filters=Images: 0,*.png 0,*.jpg",
        "OpenFile(ssa{sv}) parent= title=Choose a folder modal=true multiple=false directory=true",
    };
    EXPECT_EQ(desktop.recorded(), want);
}

TEST_F(OsPickTest, a_portal_pick_holds_while_the_threads_take_signals) {
    desktop.uris = {"file:///srv/chosen.txt"};
    portal();
    TestSignalRain rain;
    char out[256];
    for (int i = 0; i < 5; i++) {
        out[0] = 0;
        ASSERT_TRUE(pick_file("Choose", nullptr, nullptr, nullptr, out, sizeof out)) << "pick " << i;
        EXPECT_STREQ(out, "/srv/chosen.txt");
    }
    EXPECT_EQ(desktop.recorded().size(), 5u) << "each pick asked the portal once";
}

// Another peer on the session bus can send the picker's connection a signal of its own making,
// addressed to it alone: a Response on the request's path with a path of its choosing, or a
// NameOwnerChanged that says the portal left. Neither comes from the portal or the bus, so the
// pick goes on until the portal itself answers.
TEST_F(OsPickTest, portal_signals_sent_by_another_peer_are_not_the_answer) {
    desktop.hold = true;
    desktop.uris = {"file:///srv/real.png"};
    portal();
    sd_bus* forger = nullptr;
    ASSERT_GE(sd_bus_open_user(&forger), 0);
    struct Case {
        const char* member;
    } cases[] = {{"Response"}, {"NameOwnerChanged"}};
    std::string previous;
    for (const Case& c : cases) {
        desktop.hold = true;
        ASSERT_TRUE(pick_file_begin("Choose", nullptr, nullptr, nullptr));
        std::string request;
        u64 until = os_now_ns() + 20000000000ull;
        while ((request = desktop.requested()) == previous && os_now_ns() < until) os_sleep_us(2000);
        ASSERT_NE(request, previous) << "the portal was not asked";
        previous = request;
        // ".../request/1_7/token" was asked for by ":1.7".
        std::string unique = request.substr(0, request.rfind('/'));
        unique = ":" + unique.substr(unique.rfind('/') + 1);
        for (char& ch : unique)
            if (ch == '_') ch = '.';
        sd_bus_message* signal = nullptr;
        bool response = std::string(c.member) == "Response";
        int r = response ? sd_bus_message_new_signal(forger, &signal, request.c_str(), "org.freedesktop.portal.Request",
                                                     "Response")
                         : sd_bus_message_new_signal(forger, &signal, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                     "NameOwnerChanged");
        if (r >= 0) r = sd_bus_message_set_destination(signal, unique.c_str());
        if (r >= 0 && response)
            r = sd_bus_message_append(signal, "ua{sv}", 0u, 1, "uris", "as", 1, "file:///srv/forged");
        if (r >= 0 && !response)
            r = sd_bus_message_append(signal, "sss", "org.freedesktop.portal.Desktop", unique.c_str(), "");
        if (r >= 0) r = sd_bus_send(forger, signal, nullptr);
        sd_bus_message_unref(signal);
        ASSERT_GE(r, 0) << c.member;
        // The bus handles one connection's messages in order: once it answered this call, the
        // forged signal is on its way to the picker, ahead of the portal's answer.
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        EXPECT_GE(os_bus_call_method(forger, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetId", &error, &reply, ""),
                  0);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        desktop.hold = false;
        char out[256] = "";
        LogCapture log;
        EXPECT_EQ(wait_pick([&] { return os_pick_poll(out, sizeof out); }), OS_PICK_PICKED) << c.member;
        EXPECT_STREQ(out, "/srv/real.png") << c.member;
        EXPECT_EQ(log.errors, 0u) << log.text;
    }
    sd_bus_flush_close_unref(forger);
}

TEST_F(OsPickTest, cancel_and_overlong_paths) {
    desktop.response = 1;  // cancelled
    desktop.uris = {"file:///srv/chosen.txt"};
    portal();
    char out[64] = "old";
    LogCapture log;
    EXPECT_FALSE(pick_file(nullptr, nullptr, nullptr, nullptr, out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_EQ(log.errors, 0u);  // a cancelled dialog is not logged
    EXPECT_FALSE(pick_file(nullptr, nullptr, nullptr, nullptr, nullptr, 10));

    desktop.response = 0;
    EXPECT_FALSE(pick_file(nullptr, nullptr, nullptr, nullptr, out, 15));  // "/srv/chosen.txt" needs 16 bytes
    EXPECT_EQ(log.text, "pick_file: WideCharToMultiByte (path too long?) failed (hr 22)\n");
    log.text.clear();

    // The polled form: a capacity equal to the length fails, one byte more delivers.
    struct Case {
        u32 capacity;
        i32 result;
        const char* message;
    } cases[] = {
        {15, OS_PICK_FAILED, "os_pick_poll: path too long (15 bytes)\n"},
        {16, OS_PICK_PICKED, ""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(pick_file_begin(nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(wait_pick([&] { return os_pick_poll(out, c.capacity); }), c.result);
        EXPECT_EQ(log.text, c.message);
        log.text.clear();
        if (c.result == OS_PICK_PICKED) {
            EXPECT_STREQ(out, "/srv/chosen.txt");
        }
    }
    EXPECT_EQ(os_pick_poll(out, sizeof out), OS_PICK_NONE);
}

TEST_F(OsPickTest, one_polled_pick_of_each_form_at_a_time) {
    desktop.hold = true;
    desktop.uris = {"file://" + touch("one.txt")};
    portal();
    ASSERT_TRUE(pick_folder_begin("first", nullptr));
    char out[512];
    EXPECT_EQ(os_pick_poll(out, sizeof out), OS_PICK_OPEN);
    EXPECT_FALSE(pick_file_begin("second", nullptr, nullptr, nullptr));
    // The multi-file form is independent of the single pick.
    OsPickFilesRequest request = {"files", nullptr, nullptr, 0};
    EXPECT_TRUE(pick_files_begin(&request));
    EXPECT_FALSE(pick_files_begin(&request));
    desktop.hold = false;
    EXPECT_EQ(wait_pick([&] { return os_pick_poll(out, sizeof out); }), OS_PICK_PICKED);
    EXPECT_TRUE(pick_file_begin("second", nullptr, nullptr, nullptr));
    u32 batch = 0;
    EXPECT_EQ(wait_pick([&] { return pick_files(&batch); }), OS_PICK_PICKED);
    os_user_files_done(batch);
}

TEST_F(OsPickTest, multi_file_pick_arrives_as_one_batch) {
    os_user_files_init();
    std::string a = touch("a.txt"), b = touch("b c.txt"), c = touch("c.txt");
    desktop.uris = {"file://" + a, "file://localhost" + dir.path + "/b%20c.txt", "file://" + c, "https://x.invalid/d"};
    portal();
    OsPickFilesRequest request = {"Add files", "Text", "*.txt", 1};
    ASSERT_TRUE(pick_files_begin(&request));
    u32 batch = 0;
    ASSERT_EQ(wait_pick([&] { return pick_files(&batch); }), OS_PICK_PICKED);
    EXPECT_NE(batch, 0u);
    OsUserFileBatch got;
    ASSERT_TRUE(os_user_files_next(&got));
    EXPECT_EQ(got.id, batch);
    EXPECT_EQ(got.kind, OS_USER_FILES_PICKER);
    ASSERT_EQ(got.count, 3u);
    EXPECT_STREQ(got.entries[0].path, a.c_str());
    EXPECT_STREQ(got.entries[1].path, b.c_str());
    EXPECT_STREQ(got.entries[2].path, c.c_str());
    os_user_files_done(got.id);
    EXPECT_EQ(desktop.recorded()[0],
              "OpenFile(ssa{sv}) parent= title=Add files modal=true multiple=true filters=Text: 0,*.txt");
}

TEST_F(OsPickTest, no_dialog_anywhere_fails_naming_the_step) {
    TestEnv env("PATH", dir.path.c_str());  // neither zenity nor kdialog, and no portal on the bus
    char out[64];
    LogCapture log;
    EXPECT_FALSE(pick_folder(nullptr, nullptr, out, sizeof out));
    EXPECT_EQ(log.text, "pick_folder: finding a file dialog (no desktop portal, zenity or kdialog) failed (hr 2)\n");
    u32 batch = 7;
    ASSERT_TRUE(pick_files_begin(nullptr));
    EXPECT_EQ(wait_pick([&] { return pick_files(&batch); }), OS_PICK_FAILED);
    EXPECT_EQ(batch, 0u);
}

// Stand-ins for zenity and kdialog: each records its arguments one a line in brackets, prints
// the prepared answer and exits with the prepared code.
struct HelperCase {
    const char* program;
    i32 form;  // 0 pick_file, 1 pick_folder, 2 pick_files_begin with multi-select
    const char* answer;
    int code;
    const char* args;
    bool picked;
    const char* message;
};

TEST_F(OsPickTest, helpers_get_an_argument_vector_and_their_answer_is_read) {
    std::string a = touch("a b.txt"), b = touch("b.txt");
    std::string answer_files = a + "\n" + b + "\n";
    HelperCase cases[] = {
        {"zenity", 0, "/data/in/a b.txt\n", 0,
         "[--file-selection]\n[--title=Pick \"one\"]\n[--filename=/data/in/]\n[--file-filter=Text | *.txt *.md]\n",
         true, ""},
        {"zenity", 2, answer_files.c_str(), 0,
         "[--file-selection]\n[--multiple]\n[--separator=\n]\n[--title=Pick \"one\"]\n", true, ""},
        {"zenity", 0, "", 5, nullptr, false, "pick_file: zenity failed (hr 5)\n"},
        {"zenity", 0, "/data/in/two\nlines.txt\n", 0, nullptr, true, ""},  // a single path may hold a line feed
        {"kdialog", 1, "/data/in/new\n\n", 0, nullptr, true, ""},          // even as its last byte
        {"kdialog", 1, "/data/x\n", 0, "[--title]\n[Pick \"one\"]\n[--getexistingdirectory]\n[/data/in]\n", true, ""},
        {"kdialog", 0, "", 1, "[--title]\n[Pick \"one\"]\n[--getopenfilename]\n[/data/in]\n[Text (*.txt *.md)]\n",
         false, ""},  // cancelled: not logged
    };
    for (const HelperCase& c : cases) {
        TempDir bin;
        std::string script = bin / c.program;
        FILE* f = fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f,
                "#!/bin/sh\n"
                "here=${0%%/*}\n"
                "for a in \"$@\"; do printf '[%%s]\\n' \"$a\"; done >> \"$here/args.log\"\n"
                "printf '%%s' '%s'\n"
                "exit %d\n",
                c.answer, c.code);
        fclose(f);
        chmod(script.c_str(), 0755);
        TestEnv env("PATH", bin.path.c_str());
        LogCapture log;
        char out[256] = "";
        bool picked = false;
        if (c.form == 0) picked = pick_file("Pick \"one\"", "/data/in", "Text", "*.txt; *.md", out, sizeof out);
        if (c.form == 1) picked = pick_folder("Pick \"one\"", "/data/in", out, sizeof out);
        if (c.form == 2) {
            OsPickFilesRequest request = {"Pick \"one\"", nullptr, nullptr, 1};
            ASSERT_TRUE(pick_files_begin(&request));
            u32 batch = 0;
            picked = wait_pick([&] { return pick_files(&batch); }) == OS_PICK_PICKED;
            OsUserFileBatch got = {};
            EXPECT_TRUE(os_user_files_next(&got));
            EXPECT_EQ(got.count, 2u);
            if (got.count == 2) {
                EXPECT_EQ(std::string(got.entries[0].path), a);
                EXPECT_EQ(std::string(got.entries[1].path), b);
            }
            os_user_files_done(got.id);
        }
        EXPECT_EQ(picked, c.picked) << c.program << " " << c.form;
        if (c.form != 2 && c.picked) {
            EXPECT_EQ(std::string(out) + "\n", c.answer);
        }
        EXPECT_EQ(log.text, c.message);
        if (c.args) {
            std::ifstream in(bin / "args.log");
            std::stringstream args;
            args << in.rdbuf();
            EXPECT_EQ(args.str(), c.args) << c.program << " " << c.form;
        }
    }
}

TEST_F(OsPickTest, a_helper_in_a_folder_with_double_quotes_starts) {
    std::string folder = dir / "tools \"q\" here";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::string script = folder + "/zenity", text = "#!/bin/sh\nprintf '/data/picked.txt\\n'\n";
    FILE* f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    chmod(script.c_str(), 0755);
    TestEnv env("PATH", folder.c_str());
    LogCapture log;
    char out[256] = "";
    EXPECT_TRUE(pick_file("Pick", "/data", nullptr, nullptr, out, sizeof out)) << log.text;
    EXPECT_STREQ(out, "/data/picked.txt");
}

// Runs a program with arguments and waits for it; its standard output.
std::string run(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return out;
}

TEST_F(OsPickTest, zenity_picks_a_typed_path_and_cancels_on_escape) {
    char program[4096];
    if (!os_find_program("zenity", program, sizeof program) || !os_find_program("xdotool", program, sizeof program))
        GTEST_SKIP() << "zenity or xdotool is not installed";
    TestXDisplay display;
    ASSERT_TRUE(display.start()) << "Xvfb could not start";
    TestEnv env("NO_AT_BRIDGE", "1");  // no accessibility bus to look for
    std::string chosen = touch("chosen file.txt");
    struct Case {
        const char* keys;  // after the path was typed (or not)
        bool type_path;
        i32 result;
    } cases[] = {
        {"Return", true, OS_PICK_PICKED},
        {"Escape", false, OS_PICK_FAILED},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ASSERT_TRUE(pick_file_begin("qv pick test", dir.path.c_str(), nullptr, nullptr));
        // The dialog's window, once mapped; then the user's keys.
        std::string window = run({"timeout", "60", "xdotool", "search", "--sync", "--name", "qv pick test"});
        ASSERT_FALSE(window.empty());
        window = window.substr(0, window.find('\n'));
        // On a loaded machine the dialog may take keys before the location field has focus or
        // before it holds the whole path, and then stays open, perhaps under a message that the
        // path is not there: while it is open, any other window of zenity's is closed, the path
        // is typed again over the field's whole text and the key sent again, a few seconds
        // apart, with longer pauses each time. A dialog that closed takes no more keys.
        char out[512] = "";
        i32 result = OS_PICK_OPEN;
        for (u32 attempt = 0; attempt < 5 && result == OS_PICK_OPEN; attempt++) {
            if (attempt > 0) {
                std::stringstream windows(
                    run({"timeout", "10", "xdotool", "search", "--onlyvisible", "--class", "zenity"}));
                for (std::string other; std::getline(windows, other);)
                    if (other != window)
                        run({"timeout", "10", "xdotool", "windowfocus", "--sync", other, "key", "Escape"});
            }
            run({"timeout", "10", "xdotool", "windowfocus", "--sync", window});
            if (c.type_path) {
                if (attempt > 0) run({"timeout", "10", "xdotool", "key", "ctrl+a"});
                run({"timeout", "20", "xdotool", "type", "--delay", "20", chosen});
                os_sleep_us(300000 * (attempt + 1));  // the field takes the text before Return accepts it
            }
            run({"timeout", "10", "xdotool", "key", c.keys});
            u64 until = os_now_ns() + 5000000000ull;
            while ((result = os_pick_poll(out, sizeof out)) == OS_PICK_OPEN && os_now_ns() < until) os_sleep_us(5000);
        }
        EXPECT_EQ(result, c.result) << c.keys;
        if (c.result == OS_PICK_PICKED) {
            EXPECT_EQ(std::string(out), chosen);
        }
        EXPECT_EQ(log.errors, 0u) << log.text;
    }
}

}  // namespace
