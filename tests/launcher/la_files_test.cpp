// The launcher's two readers of outside files, as tables: the device file and the build manifest.
#include <gtest/gtest.h>

#include "la_test_util.h"
#include "lib/thread_context.h"

// Both constants are 64 hex digits that decode to 32 equal bytes, 0x11 and 0x22. A check can
// therefore look at any index of a decoded key and still tell the device key from the server key.
static const char* const KEY_HEX = "1111111111111111111111111111111111111111111111111111111111111111";
static const char* const SERVER_HEX = "2222222222222222222222222222222222222222222222222222222222222222";

// Builds a complete device file from the member list, then bends it in one place. The quoted name
// before the first colon of override_member picks the member to replace, so "\"port\":0" replaces
// the port. A name that is not in the list changes nothing and adds nothing. The value goes in
// raw, which lets a row supply a wrong type or an escape.
static std::string device_line(const std::string& override_member, const std::string& drop = "") {
    std::string members[] = {"\"schema\":1",
                             "\"name\":\"Ada\"",
                             "\"host\":\"play.example\"",
                             "\"port\":4242",
                             std::string("\"server\":\"") + SERVER_HEX + "\"",
                             "\"key_id\":\"0123456789abcdef0123456789abcdef\"",
                             std::string("\"device_key\":\"") + KEY_HEX + "\"",
                             "\"device_pub\":\"04ab\""};
    std::string out = "{";
    for (std::string m : members) {
        std::string key = m.substr(0, m.find(':'));
        // The drop name comes without quotes, unlike the override, so they are added before
        // comparing. Dropping is tested first and wins if both arguments name the same member.
        if (!drop.empty() && key == "\"" + drop + "\"") continue;
        if (!override_member.empty() && key == override_member.substr(0, override_member.find(':')))
            m = override_member;
        // The size is 1 while only the opening brace is there. Testing it instead of the loop
        // index keeps a leading comma out even when the first member is dropped.
        if (out.size() > 1) out += ",";
        out += m;
    }
    return out + "}\n";
}

TEST(LauncherDevice, reader_table) {
    // Cutting or adding two digits keeps the count even, giving 31 and 33 whole bytes. Those rows
    // test the exact key length, not a stray half byte.
    std::string key62 = std::string(KEY_HEX).substr(0, 62);
    std::string key66 = std::string(KEY_HEX) + "11";
    // Rows differ from an accepted file in one respect where possible. The port must be a whole
    // number by value, so 4.242e3 passes as 4242 while 4242.000001 is refused, and 65535 is the
    // highest value accepted here. The truncated row stops after 40 characters, inside the host
    // string. The key_in_no_store row keeps key_id but loses device_key, so it relies on the store
    // holding no usable key under that id.
    struct Case {
        const char* name;
        std::string text;
        u32 signed_up;
    } cases[] = {
        {"complete", device_line(""), 1},
        {"members_without_commas",
         "{\"name\":\"Ada\" \"host\":\"h\" \"port\":1 \"server\":\"" + std::string(SERVER_HEX) +
             "\" \"device_key\":\"" + KEY_HEX + "\"}",
         1},
        {"port_zero", device_line("\"port\":0"), 0},
        {"port_70000", device_line("\"port\":70000"), 0},
        {"port_65535", device_line("\"port\":65535"), 1},
        {"port_with_a_fraction", device_line("\"port\":443.5"), 0},
        {"port_just_above_a_whole_one", device_line("\"port\":4242.000001"), 0},
        {"port_whole_in_exponent_form", device_line("\"port\":4.242e3"), 1},
        {"port_as_text", device_line("\"port\":\"4242\""), 0},
        {"port_huge", device_line("\"port\":1e300"), 0},
        {"name_is_a_number", device_line("\"name\":5"), 0},
        {"name_empty", device_line("\"name\":\"\""), 0},
        {"host_not_a_host_name", device_line("\"host\":\"a b\""), 0},
        // The name is written back as it stands: a quote or a line feed in it would break the file.
        {"name_with_an_escaped_quote", device_line("\"name\":\"A\\\"b\""), 0},
        {"name_with_an_escaped_line_feed", device_line("\"name\":\"A\\nb\""), 0},
        {"key_of_62_digits", device_line("\"device_key\":\"" + key62 + "\""), 0},
        {"key_of_66_digits", device_line("\"device_key\":\"" + key66 + "\""), 0},
        {"server_missing", device_line("", "server"), 0},
        {"key_in_no_store", device_line("", "device_key"), 0},
        {"not_an_object", "[1,2]", 0},
        {"empty_object", "{}", 0},
        {"empty_file", "", 0},
        {"truncated", device_line("").substr(0, 40), 0},
        {"nested_unknown_member", device_line("\"device_pub\":{\"a\":[1,2]}"), 0},
    };
    for (const Case& c : cases) {
        // A new state for each row keeps the fields filled by an accepted row from making a later
        // one look right.
        LaState s;
        s.write("device.json", c.text);
        EXPECT_EQ(launcher_device_read(s.ls), c.signed_up) << c.name;
        if (c.signed_up) {
            // The first byte of one key and the last byte of the other are checked, so a decode
            // that stops short or swaps the two shows up.
            EXPECT_EQ(s.ls->device_key[0], 0x11) << c.name;
            EXPECT_EQ(s.ls->server_key[31], 0x22) << c.name;
            // The key came from the file's own text in the accepted rows, so it must not be
            // reported as coming from the store.
            EXPECT_EQ(s.ls->key_in_store, 0u) << c.name;
        }
    }
}

TEST(LauncherDevice, missing_file_is_not_signed_up_and_logs_nothing) {
    LaState s;
    EXPECT_EQ(launcher_device_read(s.ls), 0u);
}

// The bytes argument is pasted without quotes, so a row can pass -1, 1e30 or a quoted "5" to
// choose the JSON type as well as the value.
static std::string file_obj(const std::string& path, const std::string& sha, const std::string& bytes = "5") {
    return "{\"path\":\"" + path + "\",\"sha256\":\"" + sha + "\",\"bytes\":" + bytes + "}";
}

TEST(LauncherManifest, reader_table) {
    std::string sha(64, 'a');
    std::string sha_upper(64, 'F');
    // 127 characters plus the terminating zero exactly fill the 128-byte exe buffer below. The
    // exe_128 row adds one more and must be refused, not cut short.
    std::string exe127(127, 'e');
    struct Case {
        const char* name;
        std::string text;
        int ok;
        u32 count;
    } cases[] = {
        {"two_files", "{\"exe\":\"a\",\"files\":[" + file_obj("a", sha) + "," + file_obj("b/c", sha) + "]}", 1, 2},
        {"no_commas", "{\"exe\":\"a\" \"files\":[" + file_obj("a", sha) + " " + file_obj("b", sha) + "]}", 1, 2},
        {"empty_files", "{\"exe\":\"a\",\"files\":[]}", 0, 0},
        {"upper_case_digest", "{\"files\":[" + file_obj("a", sha_upper) + "]}", 1, 1},
        {"digest_63", "{\"files\":[" + file_obj("a", sha.substr(1)) + "]}", 0, 0},
        {"digest_65", "{\"files\":[" + file_obj("a", sha + "a") + "]}", 0, 0},
        {"digest_not_hex", "{\"files\":[" + file_obj("a", "g" + sha.substr(1)) + "]}", 0, 0},
        {"path_climbs", "{\"files\":[" + file_obj("a/../b", sha) + "]}", 0, 0},
        {"same_path_twice", "{\"files\":[" + file_obj("a", sha) + "," + file_obj("a", sha) + "]}", 0, 0},
        {"same_file_two_spellings", "{\"files\":[" + file_obj("a/b", sha) + "," + file_obj("./a//b", sha) + "]}", 0, 0},
        {"manifest_at_the_top", "{\"files\":[" + file_obj("manifest.json", sha) + "]}", 0, 0},
        {"negative_size", "{\"files\":[" + file_obj("a", sha, "-1") + "]}", 0, 0},
        {"size_beyond_doubles", "{\"files\":[" + file_obj("a", sha, "1e30") + "]}", 0, 0},
        {"size_not_a_number", "{\"files\":[" + file_obj("a", sha, "\"5\"") + "]}", 1, 1},
        {"nested_unknown_members",
         "{\"x\":{\"y\":[1,{\"z\":2}]},\"files\":[{\"meta\":[1,[2]],\"path\":\"a\",\"sha256\":\"" + sha +
             "\",\"bytes\":1}]}",
         1, 1},
        {"exe_127", "{\"exe\":\"" + exe127 + "\",\"files\":[" + file_obj("a", sha) + "]}", 1, 1},
        {"exe_128", "{\"exe\":\"" + exe127 + "e\",\"files\":[" + file_obj("a", sha) + "]}", 0, 0},
        {"exe_climbs", "{\"exe\":\"../x\",\"files\":[" + file_obj("a", sha) + "]}", 0, 0},
        {"not_an_object", "[]", 0, 0},
        {"unclosed_file_object", "{\"files\":[{\"path\":\"a\",\"sha256\":\"" + sha + "\"", 0, 0},
        {"files_not_an_array", "{\"files\":{\"a\":1}}", 0, 0},
    };
    // The parser takes its entries from this scope's allocator, so the scope has to stay open
    // until the last row is done.
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    for (const Case& c : cases) {
        ManifestEntry* entries = nullptr;
        u32 count = 0;
        char exe[128] = {};
        int ok =
            manifest_parse(c.text.c_str(), (u32)c.text.size(), &t.allocator, &entries, &count, exe, nullptr, nullptr);
        EXPECT_EQ(ok, c.ok) << c.name;
        // The count is compared only after a successful parse; the 0 in the refused rows is a
        // filler.
        if (ok) {
            EXPECT_EQ(count, c.count) << c.name;
        }
    }
    temp_alloc_scope_end(&t);
}

TEST(LauncherManifest, more_files_than_the_text_allows_is_refused) {
    // Room is one entry per 90 bytes of text plus one. Objects of about 89 bytes overflow it;
    // with ten blanks between them they fit.
    std::string sha(64, 'b');
    // These 62 characters serve as base-62 digits. Indexes below 62 give one character and later
    // ones give two, so 62 becomes "10" and 999 becomes "g7". No path repeats, which matters
    // because a repeated path is refused for its own reason. Some differ only in letter case and
    // must count as different files.
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    for (u32 gap : {0u, 10u}) {
        std::string text = "{\"files\":[";
        for (u32 i = 0; i < 1000; i++) {
            std::string path = i < 62 ? std::string(1, digits[i]) : std::string(1, digits[i / 62]) + digits[i % 62];
            // Leaving out bytes and the commas keeps an object at 88 or 89 characters, just under
            // the 90 allowed per entry. The blanks are the only difference between the two texts.
            text += std::string(gap, ' ') + "{\"path\":\"" + path + "\",\"sha256\":\"" + sha + "\"}";
        }
        text += "]}";
        ManifestEntry* entries;
        u32 count;
        // Without blanks the text has 88950 characters, and 88950 / 90 + 1 is 989 in whole
        // numbers, too few for 1000 entries. Ten blanks per object make it 98950, which gives room
        // for 1100.
        int fits = 1000 <= text.size() / 90 + 1;
        // This checks the test's own data: if the object text changes length, both texts could
        // land on one side and the parse check would prove less.
        EXPECT_EQ(fits, gap ? 1 : 0) << "the two texts fall on both sides of the rule";
        EXPECT_EQ(
            manifest_parse(text.c_str(), (u32)text.size(), &t.allocator, &entries, &count, nullptr, nullptr, nullptr),
            fits);
    }
    temp_alloc_scope_end(&t);
}

TEST(LauncherManifest, version_must_be_text_only_when_asked_for) {
    std::string text = "{\"version\":5,\"exe\":\"a\",\"files\":[" + file_obj("a", std::string(64, 'c')) + "]}";
    TempAllocScope t;
    temp_alloc_scope_begin(&t, nullptr);
    ManifestEntry* entries;
    u32 count;
    char version[128];
    // Both calls parse the same text and differ only in the version buffer. With a buffer the
    // numeric version fails the whole parse; with null in its place the member does no harm.
    EXPECT_EQ(manifest_parse(text.c_str(), (u32)text.size(), &t.allocator, &entries, &count, nullptr, version, nullptr),
              0);
    EXPECT_EQ(manifest_parse(text.c_str(), (u32)text.size(), &t.allocator, &entries, &count, nullptr, nullptr, nullptr),
              1);
    temp_alloc_scope_end(&t);
}

TEST(LauncherDevice, the_key_lives_in_the_store_when_there_is_one_else_in_the_file) {
    LaState s;
    cstr_copy(s.ls->name, "Ada", sizeof s.ls->name);
    cstr_copy(s.ls->host, "play.example", LAUNCHER_HOST_MAX + 1);
    s.ls->port = 4242;
    memset(s.ls->server_key, 0x22, 32);
    memset(s.ls->device_key, 0x11, 32);
    // The write fills in key_id and key_in_store, which the checks below read, so the test stops
    // here if it fails.
    ASSERT_EQ(launcher_device_write(s.ls), 1u);
    EXPECT_EQ(strlen(s.ls->key_id), 32u);
    std::string text = s.read("device.json");
    // The key must be in exactly one place: device_key appears in the file only when the store did
    // not take it. Comparing the two conditions lets the test hold on machines with and without a
    // store.
    EXPECT_EQ(text.find("\"device_key\"") != std::string::npos, s.ls->key_in_store == 0) << text;
    EXPECT_EQ(text.back(), '\n');
    // Saved before the reopen, so that the value found by the read can be compared with what the
    // write chose.
    u32 stored = s.ls->key_in_store;

    // The next start finds the key where it was put.
    s.reopen();
    ASSERT_EQ(launcher_device_read(s.ls), 1u);
    EXPECT_EQ(s.ls->key_in_store, stored);
    EXPECT_EQ(s.ls->device_key[7], 0x11);
    EXPECT_STREQ(s.ls->name, "Ada");
    EXPECT_EQ(s.ls->port, 4242u);
}

// A key that is hex of the right length but no P-256 private key (zero, or past the curve's
// order) used to count as the PC's key: every later start stopped on it and never offered the
// welcome form again. In the device file, the pending sign-up and the store it is no key.
TEST(LauncherDevice, a_key_no_public_key_comes_from_is_no_key) {
    // Both strings are 64 valid hex digits, so the length and digit checks pass and the refusal
    // has to come from the key's value.
    const std::string unusable[] = {std::string(64, '0'), std::string(64, 'f')};
    for (const std::string& key : unusable) {
        LaState s;
        s.write("device.json", device_line("\"device_key\":\"" + key + "\""));
        EXPECT_EQ(launcher_device_read(s.ls), 0u) << key;
        s.write("device.pending.json", device_line("\"device_key\":\"" + key + "\""));
        // Matches the server member that device_line writes into the pending file, so a differing
        // server cannot be what causes the refusal.
        memset(s.ls->server_key, 0x22, 32);
        EXPECT_EQ(launcher_pending_take(s.ls), 0u) << key;

        // The same bytes as the store's blob of the file's key id.
        const char* key_id = "0123456789abcdef0123456789abcdef";
        u8 bytes[32];
        ASSERT_EQ(netcode_hex_decode_exact(key.c_str(), bytes, 32), 1u);
        // The file checks above have already run for this key, so skipping here leaves out only
        // the store part.
        if (!launcher_secret_write(key_id, bytes, 32)) continue;  // no store to hold it
        // Without device_key the file still carries the key_id used for the blob, which leads the
        // reader to the store.
        s.write("device.json", device_line("", "device_key"));
        EXPECT_EQ(launcher_device_read(s.ls), 0u) << key;
        EXPECT_EQ(s.ls->key_in_store, 0u) << key;
    }
}
