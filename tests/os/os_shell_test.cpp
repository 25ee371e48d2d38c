// Tests of the desktop shell: known folders, opening, shortcuts, autostart and the clipboard.
#include "os/os_shell.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "os/os_env.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os_test_util.h"
#include "support/test_env.h"
#include "support/test_signal_rain.h"

// Exercises the shell functions inside a temporary home and judges them by the files they leave,
// the lines they log and the arguments that fake desktop tools receive. ShellHome redirects the
// environment, and its scripts on PATH stand in for openers, editors, terminals and clipboard
// tools. A started helper may still be running when the call returns, so its log is polled for
// with wait_for_file, while file_text reads at once. Environment, current folder and descriptor 2
// belong to the whole process, so these tests can't share it with one another at the same time.
static std::string file_text(const std::string& path) {
    TestArena arena;
    OsFileData d = os_read_file(path.c_str(), arena.get());
    // The text is copied into a string, so it outlives the arena. The marker for an unreadable
    // file lets a test prove with one comparison that a helper never ran or an entry was never
    // written.
    return d.ok ? std::string((const char*)d.data, d.size) : std::string("<missing>");
}

// A home of its own for each test: HOME, the XDG folders and PATH point into a temporary folder
// (PATH to fake desktop tools), and no desktop unless a test asks for one.
struct ShellHome : TempDir, TestEnv {
    // Comes first on PATH, so a fake tool is found ahead of an installed one of the same name.
    std::string bin;
    ShellHome() {
        bin = *this / "bin";
        // Only bin is created here. The home, data and config folders are just named, so a test
        // that puts a file into one of them itself has to create it first.
        os_directory_create(bin.c_str());
        set("HOME", (*this / "home").c_str());
        set("XDG_DATA_HOME", (*this / "data").c_str());
        set("XDG_CONFIG_HOME", (*this / "config").c_str());
        set("PATH", (bin + ":/usr/bin:/bin").c_str());
        set("DISPLAY", nullptr);
        set("WAYLAND_DISPLAY", nullptr);
    }
    // A fake tool on PATH: a shell script body.
    void tool(const char* name, const std::string& body) {
        std::string path = bin + "/" + name, text = "#!/bin/sh\n" + body + "\n";
        // A failed ASSERT returns from this helper alone and the calling test goes on; it also
        // requires the helper to return void.
        ASSERT_EQ(os_write_file(path.c_str(), text.data(), text.size()), 1u);
        chmod(path.c_str(), 0755);
    }
    // A fake tool that writes each argument on a line, then its folder, into a file; returns it.
    std::string recorder(const char* name) {
        std::string log = *this / (std::string(name) + ".log");
        // The script fills a .part file and then renames it, so a reader that polls for the log
        // finds either nothing or the whole text. Called with the arguments a and "b c" in folder
        // /x, it leaves the three lines a, b c and /x.
        tool(name, "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; pwd; } > '" + log + ".part' && mv '" + log +
                       ".part' '" + log + "'");
        return log;
    }
};

// Tries up to 3000 times, 1 ms apart, so a helper gets about three seconds. Text counts as
// complete only when it ends in a newline, so this suits tools whose last output is one. After the
// limit it returns whatever is there, and the caller's comparison then fails with that text shown.
static std::string wait_for_file(const std::string& path) {
    for (int i = 0; i < 3000; i++) {
        std::string t = file_text(path);
        if (t != "<missing>" && !t.empty() && t.back() == '\n') return t;
        usleep(1000);
    }
    return file_text(path);
}

// Two layers of escaping apply in turn: the quoting of an argument, then the string escaping of
// the entry file, which doubles each backslash. $HOME gets one backslash from the first layer and
// ends with two; a backslash in the argument becomes two, then four.
TEST(OsShell, exec_values_are_quoted_by_the_desktop_entry_rules) {
    struct Case {
        std::vector<const char*> args;
        const char* exec;
    } cases[] = {
        {{"/usr/bin/game"}, "/usr/bin/game"},
        {{"/opt/My Game/run", "--x"}, "\"/opt/My Game/run\" --x"},
        {{"a\"b"}, "\"a\\\\\"b\""},      // quote escaped, then the backslash as a string
        {{"c:\\x"}, "\"c:\\\\\\\\x\""},  // a backslash: escaped twice over
        {{"100%"}, "100%%"},             // not a field code
        {{"p", ""}, "p \"\""},           // an empty argument stays one
        {{"$HOME"}, "\"\\\\$HOME\""},    // no variable expansion
        {{"line\nbreak"}, "\"line\\nbreak\""},
        {{"it's", "a;b", "x|y"}, "\"it's\" \"a;b\" \"x|y\""},
    };
    for (const Case& c : cases) {
        char buf[512];
        ASSERT_TRUE(os_desktop_exec_quote(c.args.data(), (u32)c.args.size(), buf, sizeof buf)) << c.exec;
        EXPECT_STREQ(buf, c.exec);
    }
    const char* one[] = {"/usr/bin/game"};
    char small[8];
    // The path has 13 characters and needs 14 bytes with its ending zero. A buffer of 8 must make
    // the call fail, as a command cut short would name another program.
    EXPECT_FALSE(os_desktop_exec_quote(one, 1, small, sizeof small));
}

TEST(OsShell, shortcut_is_a_whole_desktop_entry) {
    ShellHome home;
    std::string target = home / "My Game/game.bin", icon_png = home / "My Game/game.png";
    ASSERT_EQ(os_directory_create((home / "My Game").c_str()), 1u);
    ASSERT_EQ(os_write_file(icon_png.c_str(), "png", 3), 1u);
    // The caller asks for a .lnk name, but the entry must appear as ORVEL.desktop with nothing
    // left under the .lnk name.
    std::string lnk = home / "ORVEL.lnk", desktop = home / "ORVEL.desktop";
    // Old content at the destination shows that an existing entry is replaced.
    ASSERT_EQ(os_write_file(desktop.c_str(), "old", 3), 1u);
    // The icon source given is the target game.bin itself; the Icon line must name game.png, the
    // PNG beside it with the same stem.
    ASSERT_TRUE(os_create_shortcut(lnk.c_str(), target.c_str(), "--play \"two words\"", (home / "My Game").c_str(),
                                   "Starts the game.", target.c_str()));
    EXPECT_EQ(os_file_exists(lnk.c_str()), 0u);
    // Only the target is quoted, for the space in its folder. The argument text is already a
    // command line and goes in as given, with its own quotes.
    EXPECT_EQ(file_text(desktop),
              "[Desktop Entry]\nType=Application\nVersion=1.5\nName=ORVEL\n"
              "Comment=Starts the game.\nExec=\"" +
                  target +
                  "\" --play \"two words\"\n"
                  "Path=" +
                  home.path + "/My Game\nIcon=" + icon_png + "\nTerminal=false\n");
    struct stat st;
    ASSERT_EQ(stat(desktop.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(os_file_exists((desktop + ".tmp").c_str()), 0u);
}

// The value of a key as a desktop reads it: blanks after '=' dropped, then the string escapes.
static std::string entry_value(const std::string& text, const std::string& key) {
    // The newline in front ties the key to the start of a line, so Name is not found inside a
    // value. The group header is the first line, so each key has a newline before it.
    size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "<missing>";
    // The match begins at the newline, so the value starts after that newline, the key and the
    // '=': key length plus 2. The value's line must end in a newline, as this is where the loops
    // stop.
    size_t p = at + key.size() + 2, end = text.find('\n', p);
    while (p < end && (text[p] == ' ' || text[p] == '\t')) p++;
    std::string out;
    for (; p < end; p++) {
        // A backslash that ends the value has nothing to escape and is kept as it is.
        if (text[p] != '\\' || p + 1 == end) {
            out += text[p];
            continue;
        }
        char c = text[++p];
        // Any other escaped character stands for itself, which is what turns a doubled backslash
        // back into one.
        out += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
    }
    return out;
}

TEST(OsShell, shortcut_values_read_back_as_given) {
    ShellHome home;
    struct Case {
        const char* file;  // the entry's name is the file's name without its extension
        const char* description;
        const char* folder;
        const char* icon;
    } cases[] = {
        {" Lead.desktop", " Leading space", " dir", " icon.png"},
        {"Two\nLines.desktop", "Tab\there\r\nInjected=1", "a\\b\nExec=x", "i\\c\n.png"},
        {"Trail .desktop", "trail ", "trail ", "trail .png"},
    };
    for (const Case& c : cases) {
        std::string path = home / c.file;
        ASSERT_TRUE(os_create_shortcut(path.c_str(), "/usr/bin/true", nullptr, c.folder, c.description, c.icon));
        std::string text = file_text(path), name(c.file);
        // Cutting at the last dot removes the extension alone, so "Trail .desktop" must give a
        // name that keeps its trailing blank.
        EXPECT_EQ(entry_value(text, "Name"), name.substr(0, name.rfind('.'))) << text;
        EXPECT_EQ(entry_value(text, "Comment"), c.description) << text;
        EXPECT_EQ(entry_value(text, "Path"), c.folder) << text;
        EXPECT_EQ(entry_value(text, "Icon"), c.icon) << text;
        // The second description holds a line break followed by Injected=1. Written unescaped,
        // that would begin a line of its own and be read as a key.
        EXPECT_EQ(entry_value(text, "Injected"), "<missing>");
        // With null arguments the value is the bare target, without a trailing blank.
        EXPECT_EQ(entry_value(text, "Exec"), "/usr/bin/true");
    }
}

TEST(OsShell, shortcut_texts_that_are_not_utf8_are_refused_or_left_out) {
    ShellHome home;
    // In UTF-8 the byte 0xE9 opens a three-byte sequence, but a dot follows it here. Linux accepts
    // such a file name, yet it is not valid text for an entry.
    std::string png = home / "i\xE9.png";
    struct Case {
        const char* target;
        const char* arguments;
        const char* folder;
        const char* description;
        const char* icon;
        // Bad text in the target, arguments or folder refuses the whole entry, since it decides
        // what runs and where. A bad comment or icon costs only its own line.
        bool written;
    } cases[] = {
        {"/opt/g\xE9/run", nullptr, nullptr, nullptr, nullptr, false},  // a desktop would find no Exec
        {"/usr/bin/true", "--name=\xE9", nullptr, nullptr, nullptr, false},
        {"/usr/bin/true", nullptr, "/tmp/\xE9", nullptr, nullptr, false},   // it would start elsewhere
        {"/usr/bin/true", nullptr, nullptr, "Caf\xE9", png.c_str(), true},  // left out
    };
    for (const Case& c : cases) {
        std::string path = home / "s.desktop";
        // Each case starts without a file, so an entry left by another case can't be taken for one
        // this call wrote.
        os_delete_file(path.c_str());
        LogCapture log;
        EXPECT_EQ(os_create_shortcut(path.c_str(), c.target, c.arguments, c.folder, c.description, c.icon), c.written)
            << c.target;
        std::string text = file_text(path);
        EXPECT_EQ(text != "<missing>", c.written);
        if (c.written) {
            EXPECT_EQ(text.find("Comment="), std::string::npos) << text;
            EXPECT_EQ(text.find("Icon="), std::string::npos) << text;
        }
        // A refused case reads the ASCII marker here, so this check carries weight only for the
        // entry that was written.
        EXPECT_TRUE(os_utf8_valid(text.data(), (u32)text.size()));
    }
}

TEST(OsShell, shortcuts_written_at_once_on_several_threads_each_land_whole) {
    ShellHome home;
    std::string path = home / "Same.desktop";
    const u32 threads = 4, rounds = 100;
    std::atomic<u32> ready{0}, failed{0};
    std::vector<std::thread> writers;
    for (u32 t = 0; t < threads; t++)
        writers.emplace_back([&, t] {
            std::string comment = "writer " + std::to_string(t);
            ready++;
            // Each writer spins until all four have arrived. Without this the first thread could
            // finish its rounds before the last one starts, and the calls would hardly overlap.
            while (ready.load() < threads) {
            }
            // The 4 threads make 400 calls on one path in all. Failures are counted in an atomic
            // and judged after the join.
            for (u32 i = 0; i < rounds; i++)
                if (!os_create_shortcut(path.c_str(), "/usr/bin/true", nullptr, nullptr, comment.c_str(), nullptr))
                    failed++;
        });
    for (std::thread& w : writers) w.join();
    EXPECT_EQ(failed.load(), 0u) << "a writer's file was moved away or cut by another";
    std::string text = file_text(path);
    // Any writer may be the last, so its comment is not checked. The header at the very first byte
    // and the closing line show that the file is whole.
    EXPECT_EQ(text.find("[Desktop Entry]\n"), 0u) << text;
    EXPECT_NE(text.find("\nTerminal=false\n"), std::string::npos) << text;
    TestArena arena;
    EXPECT_EQ(os_list_files(home.path.c_str(), ".tmp", arena.get()).count, 0u) << "no temporary file is left";
}

TEST(OsShell, shortcut_limits_refuse_long_targets_and_drop_long_descriptions) {
    ShellHome home;
    // The slash put in front makes 1501 bytes, beyond what a target may have. The log must then
    // hold that one line and nothing else.
    std::string target(1500, 't');
    {
        LogCapture log;
        EXPECT_FALSE(os_create_shortcut((home / "a.desktop").c_str(), ("/" + target).c_str(), nullptr, nullptr, nullptr,
                                        nullptr));
        EXPECT_EQ(log.text, "os_create_shortcut: target path too long\n");
    }
    std::string description(300, 'd');
    // A description that is too long only loses its line and the call still succeeds, unlike the
    // long target above, without which there would be nothing to start.
    ASSERT_TRUE(os_create_shortcut((home / "b.desktop").c_str(), "/usr/bin/true", nullptr, nullptr, description.c_str(),
                                   "/usr/bin/true"));
    std::string text = file_text(home / "b.desktop");
    EXPECT_EQ(text.find("Comment="), std::string::npos);
    EXPECT_EQ(text.find("Icon="), std::string::npos);  // no PNG beside the icon source
    EXPECT_NE(text.find("Exec=/usr/bin/true\n"), std::string::npos);
}

TEST(OsShell, known_folders_follow_the_xdg_settings) {
    ShellHome home;
    ASSERT_EQ(os_directory_create((home / "config").c_str()), 1u);
    std::string dirs = "# user dirs\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    ASSERT_EQ(os_write_file((home / "config/user-dirs.dirs").c_str(), dirs.data(), dirs.size()), 1u);
    struct Case {
        // Passed as a plain number. Kind 7 must give the same folder as kind 0.
        i32 kind;
        std::string expect;
    } cases[] = {{0, home / "data/applications"},
                 {1, home / "home/Schreibtisch"},
                 {2, home / "data"},
                 {7, home / "data/applications"}};
    for (const Case& c : cases) {
        char buf[4096];
        // The result is the length of the path without its ending zero.
        EXPECT_EQ(os_known_dir(c.kind, buf, sizeof buf), c.expect.size()) << c.kind;
        EXPECT_EQ(std::string(buf), c.expect);
        LogCapture log;
        // A capacity equal to the length leaves no room for the ending zero. The call must then
        // return 0 and empty the buffer, which still holds the path from the call before.
        EXPECT_EQ(os_known_dir(c.kind, buf, (u32)c.expect.size()), 0u);  // one byte too small
        EXPECT_STREQ(buf, "");
    }
    // The list's paths are shell-escaped.
    struct Line {
        // A backslash before a dollar sign, backslash, backquote or double quote makes that
        // character literal, so \$5 reads as $5, while a bare $HOME at the start becomes the home
        // folder.
        const char* line;
        std::string desktop;
    } lines[] = {
        {"XDG_DESKTOP_DIR=\"$HOME/Price \\$5 \\\\ \\`x\\`\"\n", home / "home/Price $5 \\ `x`"},
        {"XDG_DESKTOP_DIR=\"/srv/a\\\"b\"\n", "/srv/a\"b"},
        {"XDG_DESKTOP_DIR=\"$HOME\"\n", home / "home"},
        {"XDG_DESKTOP_DIR=\"relative\"\n", home / "home/Desktop"},
    };
    for (const Line& l : lines) {
        ASSERT_EQ(os_write_file((home / "config/user-dirs.dirs").c_str(), l.line, strlen(l.line)), 1u);
        char buf[4096];
        // An entry that is exactly $HOME gives the home folder itself. The relative one is not
        // used and the answer falls back to Desktop under the home.
        EXPECT_EQ(os_known_dir(OS_KNOWN_DIR_DESKTOP, buf, sizeof buf), l.desktop.size()) << l.line;
        EXPECT_EQ(std::string(buf), l.desktop);
    }
    // Without the list, the desktop is ~/Desktop; without XDG_DATA_HOME, ~/.local/share.
    os_delete_file((home / "config/user-dirs.dirs").c_str());
    home.set("XDG_DATA_HOME", nullptr);
    char buf[4096];
    os_known_dir(1, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), home / "home/Desktop");
    os_known_dir(2, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), home / "home/.local/share");
}

TEST(OsShell, trash_moves_the_item_with_its_record) {
    ShellHome home;
    std::string item = home / "old save #1.txt";
    ASSERT_EQ(os_write_file(item.c_str(), "x", 1), 1u);
    ASSERT_TRUE(os_trash(item.c_str()));
    EXPECT_EQ(os_file_exists(item.c_str()), 0u);
    EXPECT_EQ(file_text(home / "data/Trash/files/old save #1.txt"), "x");
    std::string info = file_text(home / "data/Trash/info/old save #1.txt.trashinfo");
    // Only the path in the record is percent-encoded: a blank becomes %20 and # becomes %23, while
    // slashes stay and the file in the trash keeps its plain name. The temporary folder's own path
    // is used as it is, so it must hold nothing that needs encoding.
    std::string encoded = home.path + "/old%20save%20%231.txt";
    EXPECT_EQ(info.find("[Trash Info]\nPath=" + encoded + "\nDeletionDate="), 0u) << info;
    // The record must end with the date: 13 characters for the key with its '=', 19 for the time
    // and 1 for the newline.
    EXPECT_EQ(info.size(), info.find("DeletionDate=") + 13 + 19 + 1);  // yyyy-MM-ddTHH:mm:ss

    // A second item of the same name gets its own slot; a folder moves whole.
    ASSERT_EQ(os_directory_create(item.c_str()), 1u);
    ASSERT_EQ(os_write_file((item + "/in").c_str(), "y", 1), 1u);
    ASSERT_TRUE(os_trash(item.c_str()));
    // The number goes at the end of the whole name, after .txt, and is the same for the item and
    // its record, which keeps the two matched.
    EXPECT_EQ(file_text(home / "data/Trash/files/old save #1.txt.2/in"), "y");
    EXPECT_EQ(os_file_exists((home / "data/Trash/info/old save #1.txt.2.trashinfo").c_str()), 1u);

    LogCapture log;
    EXPECT_FALSE(os_trash((home / "missing").c_str()));
    EXPECT_EQ(log.text, "os_trash: could not move " + (home / "missing") + " to the recycle bin\n");
}

TEST(OsShell, autostart_entries_are_set_and_cleared) {
    ShellHome home;
    EXPECT_FALSE(os_autostart_enabled("ORVEL"));
    EXPECT_TRUE(os_autostart_set("ORVEL", "/opt/orvel/launcher --tray", true));
    // The state is read back from the system each time, so this also covers the file that the call
    // above has written.
    EXPECT_TRUE(os_autostart_enabled("ORVEL"));
    EXPECT_NE(file_text(home / "config/autostart/ORVEL.desktop").find("Exec=/opt/orvel/launcher --tray\n"),
              std::string::npos);
    EXPECT_TRUE(os_autostart_set("ORVEL", nullptr, false));
    EXPECT_FALSE(os_autostart_enabled("ORVEL"));
    EXPECT_TRUE(os_autostart_set("ORVEL", nullptr, false));  // already gone
    // The name becomes a file name in the autostart folder, so one with a slash could land outside
    // it, and an empty one would name no entry.
    EXPECT_FALSE(os_autostart_set("../escape", "/bin/true", true));
    EXPECT_FALSE(os_autostart_set("", "/bin/true", true));
    // An empty command is refused when an entry is set, whereas clearing one takes a null command.
    EXPECT_FALSE(os_autostart_set("ORVEL", "", true));
}

TEST(OsShell, error_box_writes_to_standard_error_without_a_desktop) {
    ShellHome home;
    std::string path = home / "err.txt";
    int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int saved = dup(2);
    // Redirecting the descriptor itself catches output whether it goes through stderr or straight
    // to descriptor 2. Until it is restored, the test's own messages to standard error land in the
    // file too.
    dup2(file, 2);
    {
        LogCapture log;
        os_error_box("Launcher", "The launcher is already open.");
        EXPECT_EQ(log.text, "Launcher: The launcher is already open.\n");
    }
    // The saved copy must be put back before it is closed, or the rest of the run would have no
    // standard error to return to.
    dup2(saved, 2);
    close(saved);
    close(file);
    // Searched for, not compared whole, because other output to descriptor 2 may be in the file as
    // well.
    EXPECT_NE(file_text(path).find("Launcher: The launcher is already open.\n"), std::string::npos);
}

TEST(OsShell, clipboard_goes_through_the_desktop_tools_and_cuts_whole_characters) {
    ShellHome home;
    char buf[16];
    EXPECT_EQ(os_clipboard_get(buf, sizeof buf), 0u);  // no desktop
    EXPECT_FALSE(os_clipboard_set("x", 1));
    home.set("WAYLAND_DISPLAY", "wayland-test");
    // The octal escapes are two characters of two bytes each, so the tool prints 5 bytes: a, then
    // the same accented letter twice.
    home.tool("wl-paste", "printf 'a\\303\\251\\303\\251'");
    std::string copied = home / "copied.txt";
    home.tool("wl-copy", "cat > '" + copied + "'");
    // A capacity of 5 leaves 4 bytes of text beside the ending zero. That holds a, one whole
    // letter and half of the next; the half is dropped, which gives 3.
    EXPECT_EQ(os_clipboard_get(buf, 5), 3u);
    EXPECT_STREQ(buf, "a\xC3\xA9");
    EXPECT_EQ(os_clipboard_get(buf, sizeof buf), 5u);
    EXPECT_TRUE(os_clipboard_set("copy me", 7));
    EXPECT_EQ(file_text(copied), "copy me");
}

// A text longer than the buffer is cut back only over a character the cut would split; invalid
// bytes before the cut are the clipboard's own and stay.
TEST(OsShell, a_clipboard_text_cut_to_the_buffer_keeps_whole_characters_and_stray_bytes) {
    ShellHome home;
    home.set("WAYLAND_DISPLAY", "wayland-test");
    struct Case {
        const char* name;
        const char* printf_text;  // what wl-paste prints, in printf's escapes
        // Counts the ending zero. With 6, five bytes fit: in split_three_byte these are a, a whole
        // three-byte character and the first byte of the next, so the last byte goes and 4 remain.
        // With 8, the stray bytes fill all 7 places, because none of them is part of a split
        // character.
        u32 capacity;
        const char* got;
    };
    const Case cases[] = {
        {"stray_continuation_bytes", "ab\\200\\200\\200\\200\\200\\200\\200\\200", 8, "ab\x80\x80\x80\x80\x80"},
        {"latin1_degree_signs", "x\\260\\260\\260\\260\\260\\260", 4, "x\xB0\xB0"},
        {"split_three_byte", "a\\342\\202\\254\\342\\202\\254", 6, "a\xE2\x82\xAC"},
        {"split_four_byte", "a\\360\\237\\230\\200b", 4, "a"},
        {"whole_four_byte", "a\\360\\237\\230\\200b", 6, "a\xF0\x9F\x98\x80"},
        {"truncated_lead", "ab\\342\\202cdef", 4, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The single quotes keep the shell from touching the backslashes, so printf itself turns
        // them into bytes.
        home.tool("wl-paste", std::string("printf '") + c.printf_text + "'");
        char buf[16];
        u32 n = os_clipboard_get(buf, c.capacity);
        EXPECT_EQ(std::string(buf, n), c.got);
        EXPECT_EQ(buf[n], 0);
    }
}

TEST(OsShell, urls_other_than_web_addresses_are_refused) {
    ShellHome home;
    std::string log = home.recorder("xdg-open");
    // These cover other schemes, a web address without a host, a blank, a line break, and a
    // leading '-' that an opener could take for an option.
    const char* refused[] = {"file:///etc/passwd", "javascript:alert(1)", "http://",   "https://a b",
                             "ms-settings:x",      "-http://x",           "http://x\n"};
    for (const char* url : refused) EXPECT_FALSE(os_open_url(url)) << url;
    // The recorder would have left a log, so its absence shows that no refused address started the
    // opener.
    EXPECT_EQ(file_text(log), "<missing>");
    EXPECT_TRUE(os_open_url("https://example.com/a/b?c=d"));
    // The address has 27 characters and the newline makes 28; the cut leaves out the folder line
    // that the recorder adds.
    EXPECT_EQ(wait_for_file(log).substr(0, 28), "https://example.com/a/b?c=d\n");
}

TEST(OsShell, an_opener_failing_within_its_wait_fails_while_the_thread_takes_signals) {
    ShellHome home;
    // Fails after 0.5 s, inside the 3 s the opener is given to fail in.
    home.tool("xdg-open", "sleep 0.5; exit 4");
    TestSignalRain rain;
    // The opener exits with 4 after half a second. A wait cut short by signals would find it still
    // running and take that for success.
    EXPECT_FALSE(os_open_url("https://example.com/")) << "a wait counted in interrupted sleeps ended early";
}

TEST(OsShell, paths_editors_and_terminals_get_their_arguments_unchanged) {
    ShellHome home;
    std::string open_log = home.recorder("xdg-open");
    EXPECT_TRUE(os_open_path("-rf"));
    // The added "./" names the same file but keeps the opener from reading the name as options.
    // Five characters are compared, which leaves out the newline and the recorded folder.
    EXPECT_EQ(wait_for_file(open_log).substr(0, 5), "./-rf");
    // The old log has to go before the next call, or wait_for_file would return the earlier text
    // at once.
    os_delete_file(open_log.c_str());
    EXPECT_TRUE(os_open_path("a/b c"));
    EXPECT_EQ(wait_for_file(open_log).substr(0, 6), "a/b c\n");
    // A path is opened as a file, never as an address of some scheme.
    struct {
        const char* path;
        // A colon before the first slash could be read as the end of a scheme, so those paths get
        // "./" in front. In saves/slot:2 and /tmp/a:b a slash comes first, and they pass
        // unchanged.
        const char* opened;
    } paths[] = {
        {"mailto:a@b.c", "./mailto:a@b.c\n"},
        {"file:///etc/passwd", "./file:///etc/passwd\n"},
        {"https://example.com/", "./https://example.com/\n"},
        {"notes:2.txt", "./notes:2.txt\n"},
        {"saves/slot:2", "saves/slot:2\n"},
        {"/tmp/a:b", "/tmp/a:b\n"},
    };
    for (const auto& c : paths) {
        os_delete_file(open_log.c_str());
        EXPECT_TRUE(os_open_path(c.path)) << c.path;
        std::string opened = wait_for_file(open_log);
        EXPECT_EQ(opened.substr(0, opened.find('\n') + 1), c.opened);
    }
    // A long path is opened whole or not at all, never cut to a shorter one.
    struct {
        std::string path;
        // The first path has 4101 bytes, needs no prefix and goes through whole. The second has
        // 4095 and would grow to 4097 with "./", so it must be refused.
        bool opened;
    } long_paths[] = {{"/" + std::string(4100, 'l'), true}, {"-" + std::string(4094, 'l'), false}};
    for (const auto& c : long_paths) {
        os_delete_file(open_log.c_str());
        EXPECT_EQ(os_open_path(c.path.c_str()), c.opened) << c.path.size();
        // A refused path is read for at once, as polling for a log that is not expected would use
        // up the full wait.
        std::string opened = c.opened ? wait_for_file(open_log) : file_text(open_log);
        EXPECT_EQ(opened.substr(0, opened.find('\n')), c.opened ? c.path : "<missing>");
    }

    // A folder name with shell syntax reaches the editor as one argument, and runs nothing.
    std::string folder = home / "proj; touch pwned";
    ASSERT_EQ(os_directory_create(folder.c_str()), 1u);
    std::string editor_log = home.recorder("fake-editor");
    EXPECT_TRUE(os_open_editor("fake-editor", folder.c_str()));
    // The first line is the argument the editor got, the second the folder it was started in; both
    // must be the project folder.
    EXPECT_EQ(wait_for_file(editor_log), folder + "\n" + folder + "\n");
    EXPECT_EQ(os_file_exists((home / "pwned").c_str()), 0u);
    // An editor named by its path is started as named, without a PATH search.
    os_delete_file(editor_log.c_str());
    EXPECT_TRUE(os_open_editor((home.bin + "/fake-editor").c_str(), folder.c_str()));
    EXPECT_EQ(wait_for_file(editor_log), folder + "\n" + folder + "\n");
    // A folder that begins with '-' is never one of the editor's options.
    ASSERT_EQ(chdir(home.path.c_str()), 0);
    ASSERT_EQ(os_directory_create("--new-window"), 1u);
    os_delete_file(editor_log.c_str());
    EXPECT_TRUE(os_open_editor("fake-editor", "--new-window"));
    // A relative name is handed over as a full path, which begins with a slash and so can't be
    // read as an option.
    EXPECT_EQ(wait_for_file(editor_log), home.path + "/--new-window\n" + home.path + "/--new-window\n");
    // The editor starts in the folder: a relative name is handed over whole, as from there it
    // would name a folder inside it.
    ASSERT_EQ(os_directory_create("saves/slot 1"), 1u);
    os_delete_file(editor_log.c_str());
    EXPECT_TRUE(os_open_editor("fake-editor", "saves/slot 1"));
    EXPECT_EQ(wait_for_file(editor_log), home.path + "/saves/slot 1\n" + home.path + "/saves/slot 1\n");
    // The current folder outlives this test, so it is moved out of the temporary folder before
    // that is cleaned up.
    ASSERT_EQ(chdir("/"), 0);
    LogCapture log;
    EXPECT_FALSE(os_open_editor("no-such-editor", folder.c_str()));
    EXPECT_NE(log.text.find("os_open_editor: failed to launch 'no-such-editor'"), std::string::npos);

    std::string term_log = home.recorder("x-terminal-emulator");
    EXPECT_TRUE(os_open_terminal(folder.c_str(), "make test"));
    // The command travels as a single argument to sh -c. Once it ends, the script turns into the
    // user's shell, or sh when SHELL is unset or empty, so the window stays usable.
    EXPECT_EQ(wait_for_file(term_log), "-e\nsh\n-c\nmake test; exec \"${SHELL:-sh}\"\n" + folder + "\n");
    // A command too long for the script is refused, never run cut short.
    os_delete_file(term_log.c_str());
    std::string long_command = "rm -rf ./build/" + std::string(8200, 'x');
    // The text is 8215 bytes long. Cut at an earlier point, a command like this could name a
    // different folder to delete.
    EXPECT_FALSE(os_open_terminal(folder.c_str(), long_command.c_str()));
    // The capture has been open since the editor failure and already holds that line, so the text
    // is searched and not compared whole.
    EXPECT_NE(log.text.find("os_open_terminal: command too long"), std::string::npos);
    EXPECT_EQ(file_text(term_log), "<missing>");
}

TEST(OsShell, helpers_in_folders_with_double_quotes_start_as_named) {
    ShellHome home;
    // Each helper lies beside a decoy at the path its own becomes when its quotes are read as
    // grouping only: the helper itself must start, and the decoy never.
    struct Case {
        const char* folder;
        // For we"ird the quote is escaped on a command line as we\"ird. A reader that treats
        // quotes as grouping only drops the quote and keeps the backslash, which gives we\ird.
        const char* decoy;
    } cases[] = {
        {"we\"ird", "we\\ird"},
        {"two \"q\" s", "two \\q\\ s"},
    };
    for (const Case& c : cases) {
        std::string real = home / c.folder, decoy = home / c.decoy;
        ASSERT_EQ(os_directory_create(real.c_str()), 1u);
        ASSERT_EQ(os_directory_create(decoy.c_str()), 1u);
        std::string log = home / "helper.log", wrong = home / "decoy.log";
        // Records just the first argument, and renames the finished file into place so that the
        // poll never meets half a line. Both paths are in single quotes because the script is run
        // by a shell.
        std::string record =
            "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" + log + ".part' && mv '" + log + ".part' '" + log + "'\n";
        std::string mark = "#!/bin/sh\necho ran > '" + wrong + "'\n";
        ASSERT_EQ(os_write_file((real + "/editor").c_str(), record.data(), record.size()), 1u);
        ASSERT_EQ(os_write_file((decoy + "/editor").c_str(), mark.data(), mark.size()), 1u);
        chmod((real + "/editor").c_str(), 0755);
        chmod((decoy + "/editor").c_str(), 0755);
        os_delete_file(log.c_str());
        os_delete_file(wrong.c_str());
        EXPECT_TRUE(os_open_editor((real + "/editor").c_str(), home.path.c_str())) << c.folder;
        EXPECT_EQ(wait_for_file(log), home.path + "\n") << c.folder;
        EXPECT_EQ(file_text(wrong), "<missing>") << c.folder;
        // A helper found on PATH is started from the folder it was found in.
        home.set("PATH", (real + ":/usr/bin:/bin").c_str());
        // Renaming keeps the execute bits, so the same two scripts now serve as openers, to be
        // found by name through PATH.
        ASSERT_EQ(rename((real + "/editor").c_str(), (real + "/xdg-open").c_str()), 0);
        ASSERT_EQ(rename((decoy + "/editor").c_str(), (decoy + "/xdg-open").c_str()), 0);
        os_delete_file(log.c_str());
        EXPECT_TRUE(os_open_path("/tmp")) << c.folder;
        EXPECT_EQ(wait_for_file(log), "/tmp\n") << c.folder;
        // Checked only after the helper's log has arrived, when whichever script was started has
        // had its time to run.
        EXPECT_EQ(file_text(wrong), "<missing>") << c.folder;
        // The same home serves both cases, so the quoted folder is taken off PATH before the next
        // one.
        home.set("PATH", (home.bin + ":/usr/bin:/bin").c_str());
    }
}

TEST(OsShell, trash_refuses_a_path_too_long_to_name_whole) {
    ShellHome home;
    // The current folder is deep enough that the item's full path passes the longest path.
    std::string deep = home.path;
    while (deep.size() < 3900) deep += "/" + std::string(200, 'd');
    ASSERT_EQ(os_directory_create(deep.c_str()), 1u);
    ASSERT_EQ(chdir(deep.c_str()), 0);
    std::string item(250, 'v');
    // What the full path would be when cut to fit: another file, which must stay where it is.
    std::string cut = (deep + "/" + item).substr(0, 4095);
    // With a folder of 4000 bytes, the slash and the first 94 letters fill 4095 bytes, so this is
    // the 94-letter neighbour of the 250-letter item. A cut path would move this file to the trash
    // instead.
    std::string other = cut.substr(deep.size() + 1);
    // Both files are created by relative name, as the item's full path is beyond what the system
    // accepts.
    ASSERT_EQ(os_write_file(item.c_str(), "item", 4), 1u);
    ASSERT_EQ(os_write_file(other.c_str(), "other", 5), 1u);
    {
        LogCapture log;
        EXPECT_FALSE(os_trash(item.c_str()));
    }
    EXPECT_EQ(file_text(other), "other");
    EXPECT_EQ(file_text(item), "item");
    // Removed from here: their full paths are too long for the temporary folder's cleanup.
    unlink(item.c_str());
    unlink(other.c_str());
    ASSERT_EQ(chdir("/"), 0);
}

TEST(OsShell, a_terminal_of_each_kind_runs_the_command) {
    struct Case {
        const char* terminal;
        // Each script runs the command only if it comes in the form that terminal understands. A
        // wrong option starts nothing, so ran.txt would never appear.
        const char* body;  // how that terminal takes the command it runs
    } cases[] = {
        // -e: everything after it is the command.
        {"xterm", "[ \"$1\" = -e ] && shift && exec \"$@\""},
        {"konsole", "[ \"$1\" = -e ] && shift && exec \"$@\""},
        // --: everything after it is the command.
        {"gnome-terminal", "[ \"$1\" = -- ] && shift && exec \"$@\""},
        // -e takes one command text that it splits itself; -x runs all that follows.
        {"xfce4-terminal", "case \"$1\" in -x) shift; exec \"$@\";; -e) eval \"set -- $2\"; exec \"$@\";; esac"},
    };
    for (const Case& c : cases) {
        // A new home for each case leaves the previous terminal's script out of reach of the
        // search.
        ShellHome home;
        // Only this terminal can be found.
        home.set("PATH", home.bin.c_str());
        // With PATH cut down to this folder, the sh that runs the command must be found here by
        // its bare name. The echo in the command is built into the shell and needs no such link.
        ASSERT_EQ(symlink("/bin/sh", (home.bin + "/sh").c_str()), 0);
        home.tool(c.terminal, c.body);
        std::string ran = home / "ran.txt";
        // The command line ends by starting $SHELL. /bin/true exits at once, where an interactive
        // shell would stay.
        home.set("SHELL", "/bin/true");
        EXPECT_TRUE(os_open_terminal(home.path.c_str(), ("echo ran > '" + ran + "'").c_str())) << c.terminal;
        EXPECT_EQ(wait_for_file(ran), "ran\n") << c.terminal;
    }
}

TEST(OsShell, clipboard_and_dialog_helpers_in_folders_with_double_quotes_start) {
    ShellHome home;
    std::string folder = home / "tools \"q\" here";
    ASSERT_EQ(os_directory_create(folder.c_str()), 1u);
    // The usual bin folder is left out, so the fake tools can be reached only through the folder
    // with quotes in its name.
    home.set("PATH", (folder + ":/usr/bin:/bin").c_str());
    std::string copied = home / "copied.txt", shown = home / "shown.txt";
    struct Tool {
        const char* name;
        std::string body;
    } tools[] = {
        {"wl-paste", "printf pasted"},
        {"wl-copy", "cat > '" + copied + "'"},
        {"zenity", "printf '%s\\n' \"$@\" > '" + shown + "'"},
    };
    for (const Tool& t : tools) {
        std::string path = folder + "/" + t.name, text = "#!/bin/sh\n" + t.body + "\n";
        ASSERT_EQ(os_write_file(path.c_str(), text.data(), text.size()), 1u);
        chmod(path.c_str(), 0755);
    }
    home.set("WAYLAND_DISPLAY", "wayland-test");
    char buf[16];
    EXPECT_EQ(os_clipboard_get(buf, sizeof buf), 6u);
    EXPECT_STREQ(buf, "pasted");
    EXPECT_TRUE(os_clipboard_set("copy me", 7));
    EXPECT_EQ(file_text(copied), "copy me");
    {
        LogCapture log;
        // A desktop is set by now, so the message goes to zenity rather than to standard error
        // alone.
        os_error_box("Title", "Shown");
    }
    // Read without polling, so the call must have waited for the tool to finish. Title and text
    // each arrive as one argument, with markup turned off so that they are shown literally.
    EXPECT_EQ(file_text(shown), "--error\n--no-markup\n--title=Title\n--text=Shown\n");
}

TEST(OsShell, trash_with_names_too_long_for_its_folders_leaves_the_item) {
    ShellHome home;
    // A data folder so deep that the record's and the item's names in the trash pass the
    // longest path.
    std::string data = home.path;
    while (data.size() < 3850) data += "/" + std::string(200, 'd');
    home.set("XDG_DATA_HOME", data.c_str());
    // A name of 230 bytes is valid in itself. Even with the data folder at its shortest, 3850
    // bytes, the record's path comes to 3850 + 12 + 230 + 10 = 4102, beyond the 4095 that fit.
    std::string item = home / std::string(230, 'n');
    ASSERT_EQ(os_write_file(item.c_str(), "item", 4), 1u);
    {
        LogCapture log;
        EXPECT_FALSE(os_trash(item.c_str()));
    }
    EXPECT_EQ(file_text(item), "item");
    TestArena arena;
    // A refusal must leave neither half behind: no item without a record, and no record that
    // points to an item still in its old place.
    EXPECT_EQ(os_list_files((data + "/Trash/files").c_str(), nullptr, arena.get()).count, 0u);
    EXPECT_EQ(os_list_files((data + "/Trash/info").c_str(), nullptr, arena.get()).count, 0u);
}
