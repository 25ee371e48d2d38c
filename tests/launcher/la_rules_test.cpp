// The launcher's small rules, each a table: the invite decoder, the name rule, the manifest path
// rule, the download-link lines, the download address rule, the address record's timing
// and where a stop or status line is cut.
#include <gtest/gtest.h>

#include "la_test_util.h"
#include "lib/thread_context.h"
#include "support/test_env.h"

// The String borrows the bytes of s instead of copying them, so s must outlive each use of the
// result. The length travels with it, so a NUL inside the text does not end it.
static String str(const std::string& s) {
    return String{s.data(), (u32)s.size()};
}

// A code is 51 bytes plus its host, two hex digits each. One host byte makes 52 bytes or 104
// digits, the shortest code taken, and 64 host bytes make 115 bytes or 230 digits, the longest.
// White space, a byte order mark and no-break spaces are forgiven around the code but not inside
// it.
TEST(LauncherInvite, decode_table) {
    // Lives outside the table because the 64-byte case keeps a pointer into it as its expected
    // host.
    std::string host64(64, 'h');
    struct Case {
        const char* name;
        std::string text;
        u32 ok;
        u32 port;
        const char* host;
    } cases[] = {
        {"plain", la_invite_hex(1, 7, 4242, "game.example"), 1, 4242, "game.example"},
        {"white_space_around", "  \n" + la_invite_hex(1, 7, 80, "a") + " \t", 1, 80, "a"},
        {"byte_order_mark_before", "\xEF\xBB\xBF" + la_invite_hex(1, 7, 80, "a") + "\r\n", 1, 80, "a"},
        {"no_break_spaces_around", "\xC2\xA0 " + la_invite_hex(1, 7, 80, "a") + "\xC2\xA0", 1, 80, "a"},
        {"byte_order_mark_inside", la_invite_hex(1, 1, 9, "xy").insert(10, "\xEF\xBB\xBF"), 0, 0, ""},
        {"upper_case_digits", "01" + la_invite_hex(1, 0xAB, 1, "b").substr(2), 1, 1, "b"},
        {"one_host_byte_is_104_digits", la_invite_hex(1, 1, 9, "x"), 1, 9, "x"},
        {"no_host_byte_is_51_bytes", la_invite_hex(1, 1, 9, ""), 0, 0, ""},
        {"host_of_64_bytes", la_invite_hex(1, 1, 9, host64), 1, 9, host64.c_str()},
        {"host_of_65_bytes", la_invite_hex(1, 1, 9, host64 + "h"), 0, 0, ""},
        {"version_2", la_invite_hex(2, 1, 9, "x"), 0, 0, ""},
        {"port_zero", la_invite_hex(1, 1, 0, "x"), 0, 0, ""},
        {"odd_digit_count", la_invite_hex(1, 1, 9, "xy") + "a", 0, 0, ""},
        {"not_hex", la_invite_hex(1, 1, 9, "xy").replace(10, 1, "g"), 0, 0, ""},
        {"space_inside", la_invite_hex(1, 1, 9, "xy").replace(10, 1, " "), 0, 0, ""},
        {"host_with_quote", la_invite_hex(1, 1, 9, "a\"b"), 0, 0, ""},
        {"host_with_slash", la_invite_hex(1, 1, 9, "a/b"), 0, 0, ""},
        {"host_with_control_byte", la_invite_hex(1, 1, 9, std::string("a\nb")), 0, 0, ""},
        {"ipv6_literal_host", la_invite_hex(1, 1, 9, "[::1]"), 1, 9, "[::1]"},
    };
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    for (const Case& c : cases) {
        // Zeroed for each case, so a field the decoder left unset cannot pass on the value of the
        // case before.
        LauncherInvite inv = {};
        EXPECT_EQ(launcher_invite_decode(str(c.text), &inv, &t.allocator), c.ok) << c.name;
        // A refused code promises nothing about the decoded fields, so the port and host in those
        // rows are fillers that are not compared.
        if (!c.ok) continue;
        EXPECT_EQ(inv.port, c.port) << c.name;
        EXPECT_STREQ(inv.host, c.host) << c.name;
        EXPECT_EQ(inv.token[0], 0x5a) << c.name;
    }
    temp_alloc_scope_end(&t);
}

// Each code here is wrong in a different place, so the decoder gives up at different points. For
// "not_hex" the bad digit is at index 104, past the token's digits at 66 to 97, so the token was
// already read when the code is refused.
TEST(LauncherInvite, refused_codes_leave_no_copy_of_their_token_in_the_scratch) {
    // The scratch copy of the digits holds the invite's token whether or not the code is taken.
    const std::string token_digits(32, 'a');
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"version_2", la_invite_hex(2, 1, 9, "x")},
        {"host_with_slash", la_invite_hex(1, 1, 9, "a/b")},
        {"not_hex", la_invite_hex(1, 1, 9, "xy").replace(104, 1, "g")},
        {"port_zero", la_invite_hex(1, 1, 0, "x")},
    };
    // An arena of the test's own, handed to the decoder as its scratch, lets the test read the
    // scratch memory after the call.
    Arena* arena = ARENA_CREATE(QV_MB(1), 0);
    Allocator a;
    arena_allocator(&a, arena);
    for (Case& c : cases) {
        // Token bytes 0x5a as digits "5a5a..."; written as "aaaa..." here so that the key and
        // header digits cannot match by chance.
        std::string text = c.text;
        // The token is 16 bytes, digits 66 to 97 of the code. The text keeps its length, so each
        // code is still refused for its own reason.
        text.replace(66, 32, token_digits);
        // A one-byte push before the call and another after it mark the two ends of what the
        // decoder took from the arena. This works because the arena hands out rising addresses in
        // one block.
        const char* start = (const char*)arena_push(arena, 1, 1, 0);
        LauncherInvite inv = {};
        ASSERT_EQ(launcher_invite_decode(str(text), &inv, &a), 0u) << c.name;
        const char* end = (const char*)arena_push(arena, 1, 1, 0);
        // Built with an explicit length: wiped scratch may hold zero bytes, and a search that
        // ended at the first one would miss digits behind it.
        std::string used(start, (size_t)(end - start));
        EXPECT_EQ(used.find(token_digits), std::string::npos) << c.name;
    }
    arena_destroy(arena);
}

// Spaces around a name are ignored, but one inside refuses it. The length limit is 32: the row of
// 32 digits passes and the one with a 33rd fails. The accented letter fails because its bytes lie
// outside ASCII.
TEST(LauncherName, rule_table) {
    struct Case {
        const char* name;
        u32 ok;
    } cases[] = {
        {"Ada", 1},
        {"  padded_name-1  ", 1},
        {"a", 1},
        {"", 0},
        {"   ", 0},
        {"two words", 0},
        {"12345678901234567890123456789012", 1},
        {"123456789012345678901234567890123", 0},
        {"caf\xc3\xa9", 0},
        {"semi;colon", 0},
        {"dot.ted", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(launcher_name_ok(String{c.name, (u32)strlen(c.name)}), c.ok) << "'" << c.name << "'";
    }
}

// The record's own names are refused only as the first part of a path, and compared whole:
// "sub/manifest.json" and "manifest.json.tmp.d/a" pass. A leading "./" or a doubled slash does not
// hide them.
TEST(LauncherManifest, path_rule_table) {
    // One byte over the limit for a single name; the row with substr(1) has 255 bytes and passes.
    std::string long_name(256, 'n');
    // Grows by short folder names until it reaches MANIFEST_PATH_MAX, so no single name is too
    // long. The "x" added in the table puts it over the limit and keeps it from ending in a slash,
    // which is refused by another rule.
    std::string long_path;
    while (long_path.size() < MANIFEST_PATH_MAX) long_path += "abcdefg/";
    struct Case {
        std::string path;
        u32 ok;
    } cases[] = {
        {"a.b", 1},
        {"./a", 1},
        {"bin/game", 1},
        {"a/../b", 0},
        {"..x", 0},
        {"/abs", 0},
        {"x:y", 0},
        {"a\\b", 0},
        {"", 0},
        {"manifest.json", 0},
        {"./manifest.json", 0},
        {"sub/manifest.json", 1},
        {"manifest.json.tmp", 0},  // the record is written through this name
        {"./manifest.json.tmp", 0},
        {"sub/manifest.json.tmp", 1},
        // A folder of the record's names would stand in the way of the record's writes.
        {"manifest.json.tmp/a", 0},
        {"./manifest.json//a/b", 0},
        {"manifest.json.tmp.d/a", 1},
        {"dir/", 0},
        {"a\tb", 0},
        {"a\x7f", 0},
        {long_name, 0},
        {long_name.substr(1), 1},
        {long_path + "x", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manifest_path_ok(c.path.c_str()), c.ok) << "'" << c.path << "'";
    }
}

// A key counts only at the start of a line and with one space after it, so "versions 9" and a tab
// do not match "version". The first matching line wins, and its value runs to the line's end,
// spaces included. A missing key and an empty value both give an empty string.
TEST(LauncherLinks, answer_lines_table) {
    struct Case {
        const char* text;
        const char* key;
        const char* value;
    } cases[] = {
        {"version 12\nurl https://x\nsas a=b", "version", "12"},
        {"version 12\nurl https://x\nsas a=b", "sas", "a=b"},
        {"versions 9\nversion 3", "version", "3"},
        {"version\t3\n", "version", ""},
        {"version \n", "version", ""},
        {"version 1\nversion 2", "version", "1"},
        {"url https://a b", "url", "https://a b"},
        {"", "url", ""},
    };
    for (const Case& c : cases) {
        String v = launcher_answer_line(String{c.text, (u32)strlen(c.text)}, c.key);
        EXPECT_EQ(std::string(v.value, v.len), c.value) << c.text << " / " << c.key;
    }
}

TEST(LauncherLinks, parse_needs_all_three_and_a_safe_address) {
    LaState s;
    struct Case {
        // Plain http needs both this option and a loopback host. The host is compared whole:
        // "127.0.0.1.evil.example" begins like a loopback address and is still refused.
        const char* text;
        u32 dev_http;
        u32 ok;
    } cases[] = {
        {"version 7\nurl https://dl.example\nsas sig=1\n", 0, 1},
        {"version 7\nurl https://dl.example\n", 0, 0},
        {"version\t7\nurl https://dl.example\nsas s\n", 0, 0},
        {"version 7\nurl http://dl.example\nsas s\n", 0, 0},
        {"version 7\nurl http://127.0.0.1:8080\nsas s\n", 0, 0},
        {"version 7\nurl http://127.0.0.1:8080\nsas s\n", 1, 1},
        {"version 7\nurl http://localhost:1/x\nsas s\n", 1, 1},
        {"version 7\nurl http://[::1]:1\nsas s\n", 1, 1},
        {"version 7\nurl http://dl.example\nsas s\n", 1, 0},
        {"version 7\nurl http://127.0.0.1.evil.example/\nsas s\n", 1, 0},
        {"version 7\nurl ftp://x\nsas s\n", 1, 0},
    };
    for (const Case& c : cases) {
        s.ls->options.dev_loopback_http = c.dev_http;
        // All cases share one state, so the version taken from an earlier answer must be cleared,
        // or a refused answer would seem to have copied it.
        s.ls->build_version[0] = 0;
        cstr_copy(s.ls->exchange.answer_text, c.text, EXCHANGE_TEXT_MAX + 1);
        s.ls->exchange.answer_len = (u32)strlen(c.text);
        EXPECT_EQ(launcher_links_parse(s.ls), c.ok) << c.text;
        EXPECT_STREQ(s.ls->build_version, c.ok ? "7" : "") << "nothing is copied from an unreadable answer";
    }
}

// A record closes the server once it is more than 13 hours old: 13 * 3600 = 46800 seconds is still
// open, 46801 is not. A record from the future stays open, though an unsigned now - at would wrap
// to a huge age.
TEST(LauncherAddress, closed_rule_table) {
    // A fixed time, so the result does not depend on the clock of the machine running the test.
    const u64 now = 1800000000;
    struct Case {
        const char* name;
        i32 online;
        u64 at;
        u32 closed;
    } cases[] = {
        {"online_and_fresh", 1, now - 10, 0},
        {"exactly_13_hours", 1, now - 46800, 0},
        {"13_hours_and_a_second", 1, now - 46801, 1},
        {"written_in_the_future", 1, now + 5000, 0},
        {"offline", 0, now, 1},
        {"online_absent_or_not_a_boolean", -1, now, 1},
        {"no_time_counts_as_1970", 1, 0, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(launcher_address_closed(c.online, c.at, now), c.closed) << c.name;
}

TEST(LauncherAddress, host_rule_table) {
    struct Case {
        const char* host;
        u32 ok;
    } cases[] = {
        {"play.example.org", 1},
        {"127.0.0.1", 1},
        {"under_score", 1},
        {"[::1]", 1},
        {"", 0},
        {"-lead", 0},
        {"a b", 0},
        {"a\"b", 0},
        {"[::1", 0},
        {"a/b", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(launcher_host_ok(c.host, (u32)strlen(c.host)), c.ok) << c.host;
}

TEST(LauncherHome, a_home_too_long_for_its_download_names_is_refused) {
    // "<home>/downloads/<entry>" must fit the download's 1,018 bytes with a 10-digit entry: a
    // longer home used to sign up, spending the invite, and then fail every download.
    struct Case {
        // "/downloads/" is 11 bytes and the longest entry number 10, so 997 + 11 + 10 = 1018 just
        // fits and 998 gives 1019.
        u32 length;
        u32 ok;
    } cases[] = {{997, 1}, {998, 0}};
    for (const Case& c : cases) {
        LaState s;
        std::string home = s.home.path;
        // Each pass adds a slash and at most 200 letters, since file systems commonly limit one
        // name to 255 bytes. The last pass adds just what is left: from 841 bytes, a slash and 155
        // letters reach 997.
        while (home.size() < c.length)
            home += "/" + std::string(std::min<size_t>(200, c.length - home.size() - 1), 'h');
        ASSERT_EQ(home.size(), c.length);
        // The option only borrows the text of a local string here. The old pointer goes back
        // before that string is destroyed, so the state does not end with a dangling home.
        const char* before = s.ls->options.home;
        s.ls->options.home = home.c_str();
        EXPECT_EQ(launcher_home_init(s.ls), c.ok) << c.length;
        s.ls->options.home = before;
    }
}

TEST(LauncherHome, without_a_home_given_it_lives_in_the_local_data_folder) {
    // LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share; a relative XDG_DATA_HOME is ignored,
    // as the base-directory rules say (it used to be taken from the current folder).
    LaState s;
    std::string home = s.home / "user", xdg = s.home / "xdg", local = s.home / "local";
    // A null pointer stands for a variable that is not given. The last row gives both variables
    // and LOCALAPPDATA wins.
    struct Case {
        const char* local;
        const char* xdg;
        std::string expected;
    } cases[] = {
        {nullptr, nullptr, home + "/.local/share/ORVEL"},
        {nullptr, "rel/xdg", home + "/.local/share/ORVEL"},
        {nullptr, xdg.c_str(), xdg + "/ORVEL"},
        {local.c_str(), "rel/xdg", local + "/ORVEL"},
    };
    const char* before = s.ls->options.home;
    // With no home in the options, launcher_home_init falls back to the environment.
    s.ls->options.home = nullptr;
    for (const Case& c : cases) {
        // HOME points inside the test's own folder, because launcher_home_init creates folders and
        // must not do so in the real home. All three variables are set for every case, so none
        // keeps a value from the machine or from the case before.
        TestEnv env("HOME", home.c_str());
        env.set("LOCALAPPDATA", c.local);
        env.set("XDG_DATA_HOME", c.xdg);
        EXPECT_EQ(launcher_home_init(s.ls), 1u) << c.expected;
        EXPECT_EQ(std::string(s.ls->home), c.expected);
    }
    s.ls->options.home = before;
}

TEST(LauncherHome, a_relative_home_is_taken_from_the_current_folder) {
    // The game starts in its own folder: every path the launcher hands it must be absolute.
    LaState s;
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(chdir(s.home.path.c_str()), 0);
    const char* absolute = s.ls->options.home;
    s.ls->options.home = "rel/home";
    // The result is kept and asserted only further down: a failed ASSERT returns at once, which
    // here would leave the whole test process in the temporary folder.
    u32 ok = launcher_home_init(s.ls);
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    // Copied into a std::string because the path comes from the scope's allocator and must not be
    // read after the scope ends.
    std::string device = launcher_device_path(s.ls, &t.allocator);
    temp_alloc_scope_end(&t);
    ASSERT_EQ(chdir(before), 0);
    s.ls->options.home = absolute;
    ASSERT_EQ(ok, 1u);
    EXPECT_EQ(std::string(s.ls->home), s.home / "rel/home");
    EXPECT_EQ(std::string(s.ls->game_dir), s.home / "rel/home/game");
    EXPECT_EQ(device, s.home / "rel/home/device.json");
    // Checked by its absolute path after the return to the old folder, so it shows the game folder
    // was made under the home and not elsewhere.
    EXPECT_EQ(access((s.home / "rel/home/game").c_str(), F_OK), 0);
}

TEST(LauncherText, stop_and_status_lines_are_cut_between_characters) {
    // The buffers hold 319 bytes: a character that would straddle that end goes whole.
    struct Case {
        // With 318 plain bytes, a two-byte character would fill bytes 319 and 320. Only the first
        // fits, so the cut moves back to 318 rather than leave half a character.
        u32 ascii;  // plain bytes before the character
        const char* character;
        u32 kept;
    } cases[] = {
        {317, "\xc3\xa9", 319},          // ends on the last byte: kept
        {318, "\xc3\xa9", 318},          // two bytes across the end
        {317, "\xe2\x82\xac", 317},      // three bytes, the last one past the end
        {316, "\xf0\x9f\x8e\xb2", 316},  // four bytes, the last one past the end
        {319, "\xc3\xa9", 319},          // starts past the end
    };
    // One state serves all cases, so each text must fully replace the one before: the second case
    // keeps 318 bytes where the first left 319.
    LaState s;
    for (const Case& c : cases) {
        // The tail makes every message longer than 319 bytes. Without it the first case, 317 + 2 =
        // 319, would fit whole and test no cut.
        std::string message = std::string(c.ascii, 'a') + c.character + " and more";
        launcher_set_status(s.ls, str(message));
        launcher_stop(s.ls, str(message));
        for (const char* text : {(const char*)s.ls->status_text, (const char*)s.ls->stop_message})
            EXPECT_EQ(std::string(text), message.substr(0, c.kept)) << c.ascii << " " << strlen(c.character);
    }
}
