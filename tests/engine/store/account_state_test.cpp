// The account state file and the organisation choice, on real files in a temporary folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/store/account.h"
#include "engine/store/store_test_util.h"
#include "os/os_env.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_temp_dir.h"

namespace {

// Borrows the pointer and leaves the terminator out of the length, so the text has to outlive the
// String; the literals passed here do.
String s(const char* text) {
    return String{text, (u32)strlen(text)};
}

struct AccountStateFile : testing::Test {
    TestTempDir dir;
    TestArena arena;
    void SetUp() override {
        ASSERT_TRUE(dir.make("qv-account-state"));
        // A value set in the shell that runs the tests would win over the organisation file and
        // the account, so the variable is cleared before each test. TearDown clears it again, so
        // that a test which stops halfway does not pass its value on to the next one.
        os_env_set("OSTREL_ORG", nullptr);
    }
    void TearDown() override { os_env_set("OSTREL_ORG", nullptr); }
    std::string path() { return dir / "account.qvt"; }
    // A failed read gives a marker text instead of an empty string, so a comparison can tell an
    // absent file from an empty one.
    std::string read() {
        OsFileData f = os_read_file(path().c_str(), arena.get());
        return f.ok ? std::string((const char*)f.data, f.size) : "<missing>";
    }
    void write(const std::string& name, const std::string& text) {
        // A fatal assertion leaves only the function it stands in: if the write fails, the test is
        // marked failed but its body runs on.
        ASSERT_EQ(os_write_file((dir / name).c_str(), text.data(), text.size()), 1u);
    }
    // A state that saves successfully as it stands. Tests change single fields of it, so a refusal
    // can be put down to that one change.
    AccountState state() {
        AccountState st = {};
        st.device_id = s("dev-1");
        // The space is deliberate: a value runs to the end of its line, so it has to survive the
        // way to the file and back.
        st.account_id = s("acc 42");
        st.email = s("ada@example.com");
        st.plan = s("studio");
        st.storage = s(os_device_key_store_name(OS_DEVICE_KEY_STORE_SECRET_SERVICE));
        st.key_name = s("qv-cli-0123456789abcdef");
        st.org_default = s("");
        st.org_count = 3;
        return st;
    }
    // Starts from a zeroed state, so what a test finds in it afterwards was put there by this load
    // alone.
    AccountState load(i32 expect) {
        AccountState st = {};
        EXPECT_EQ(account_state_load(dir.c_str(), arena.get(), &st), expect);
        return st;
    }
};

const char kHeader[] = "type QvOstrelAccount\nversion 1\n---\n";

}  // namespace

TEST_F(AccountStateFile, written_through_a_temporary_file_and_read_back) {
    AccountState st = state();
    ASSERT_EQ(account_state_save(dir.c_str(), &st), 1);
    // The whole file is compared byte for byte, which pins the order of the fields too. An empty
    // value still gets its line: the key, one space and the line end.
    std::string expected = std::string(kHeader) + "device_id dev-1\naccount_id acc 42\nemail ada@example.com\n" +
                           "plan studio\nstorage " + os_device_key_store_name(OS_DEVICE_KEY_STORE_SECRET_SERVICE) +
                           "\nkey_name qv-cli-0123456789abcdef\norg_default \norg_count 3\n";
    EXPECT_EQ(read(), expected);
    // Nothing else is left in the folder: the temporary file was moved over the account file.
    TestArena a;
    OsPathList files = os_list_files(dir.c_str(), "", a.get());
    EXPECT_EQ(files.count, 1u);
    AccountState back = load(1);
    EXPECT_EQ(store_string(back.device_id), "dev-1");
    EXPECT_EQ(store_string(back.account_id), "acc 42");
    EXPECT_EQ(store_string(back.email), "ada@example.com");
    EXPECT_EQ(store_string(back.plan), "studio");
    EXPECT_EQ(store_string(back.key_name), "qv-cli-0123456789abcdef");
    EXPECT_EQ(store_string(back.org_default), "");
    EXPECT_EQ(back.org_count, 3u);
    // The byte just past the counted length is zero, so a loaded value can also be handed to
    // functions that take a C string.
    EXPECT_EQ(back.device_id.value[back.device_id.len], 0);
    // Saving again replaces it whole.
    st.plan = s("free");
    ASSERT_EQ(account_state_save(dir.c_str(), &st), 1);
    EXPECT_EQ(store_string(load(1).plan), "free");
}

TEST_F(AccountStateFile, a_malformed_state_is_refused_and_the_old_file_stays) {
    AccountState good = state();
    ASSERT_EQ(account_state_save(dir.c_str(), &good), 1);
    const std::string before = read();
    // One character more than the longest name accepted in names_and_texts, which is 64. Both long
    // strings live outside the loop because the changed state only points into them while it is
    // saved.
    const std::string org65(65, 'o');
    const std::string long_text(513, 'x');
    struct Case {
        const char* what;
        // A plain function pointer takes only lambdas without captures, so the two long strings
        // are passed as arguments to every case.
        void (*change)(AccountState*, const std::string&, const std::string&);
    } cases[] = {
        {"device_id with a dot",
         [](AccountState* st, const std::string&, const std::string&) { st->device_id = s("dev.1"); }},
        {"empty device_id", [](AccountState* st, const std::string&, const std::string&) { st->device_id = s(""); }},
        {"email with a tab", [](AccountState* st, const std::string&, const std::string&) { st->email = s("a\tb"); }},
        {"org_default of 65",
         [](AccountState* st, const std::string& o, const std::string&) {
             st->org_default = String{o.data(), (u32)o.size()};
         }},
        {"plan of 513",
         [](AccountState* st, const std::string&, const std::string& l) {
             st->plan = String{l.data(), (u32)l.size()};
         }},
        {"key_name with a slash",
         [](AccountState* st, const std::string&, const std::string&) { st->key_name = s("a/b"); }},
        // The reader takes an org_count of 100000 or more as 0: such a count could not come back.
        {"org_count of 100000",
         [](AccountState* st, const std::string&, const std::string&) { st->org_count = 100000; }},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        // Built anew for each case; otherwise the malformed field of one case would still be there
        // in the next and hide what that one tests.
        AccountState st = state();
        c.change(&st, org65, long_text);
        EXPECT_EQ(account_state_save(dir.c_str(), &st), 0) << c.what;
        EXPECT_EQ(log.last(), "account: refusing to store a malformed account state") << c.what;
        EXPECT_EQ(read(), before) << c.what;
    }
}

TEST_F(AccountStateFile, a_failed_move_leaves_the_old_file_and_no_temporary_one) {
    AccountState st = state();
    ASSERT_EQ(account_state_save(dir.c_str(), &st), 1);
    // A folder in the file's place: the move over it fails.
    ASSERT_EQ(os_delete_file(path().c_str()), 1u);
    ASSERT_EQ(os_directory_create(path().c_str()), 1u);
    EXPECT_EQ(account_state_save(dir.c_str(), &st), 0);
    TestArena a;
    EXPECT_EQ(os_list_files(dir.c_str(), ".tmp", a.get()).count, 0u);
    // What exists here is the folder: the failed save did not clear it out of the way.
    EXPECT_TRUE(os_file_exists(path().c_str()));
}

TEST_F(AccountStateFile, damaged_foreign_or_oversized_files_load_as_not_signed_in) {
    const std::string fields = "device_id d1\nkey_name k1\n";
    std::string fits = std::string(kHeader) + fields + "plan ";
    // Pads the plan so that the file ends at exactly 8191 bytes: 65 are there already, 8125
    // letters follow, and the line end is the last one. This file loads although saving refuses a
    // plan of 513, so the reader does not turn a file away for a long plan.
    fits += std::string(8191 - fits.size() - 1, 'p') + "\n";
    ASSERT_EQ(fits.size(), 8191u);
    struct Case {
        std::string text;
        i32 loads;
    } cases[] = {
        {fits, 1},
        {fits.substr(0, fits.size() - 1) + "pp\n", 0},  // 8192 bytes
        {"type QvOstrelAccount\nversion 2\n---\n" + fields, 0},
        {"type QvOstrelAccount\r\nversion 1\r\n---\r\ndevice_id d1\r\nkey_name k1\r\n", 0},
        {std::string(kHeader) + "device_id d.1\nkey_name k1\n", 0},
        {std::string(kHeader) + "device_id d1\n", 0},  // no key name
        // Cut inside its last line: the value there may be the start of another one.
        {std::string(kHeader) + fields + "org_default acme-prod", 0},
        {std::string(kHeader) + "device_id d1\nkey_name k1", 0},
        {"type QvOtherThing\nversion 1\n---\n" + fields, 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        write("account.qvt", c.text);
        AccountState st = load(c.loads);
        if (!c.loads) {
            // Holds even where the text has a good device_id line, as in the case without a key
            // name: a refused file does not leave a half-filled identity behind.
            EXPECT_EQ(st.device_id.len, 0u) << c.text.substr(0, 40);
        }
    }
    // No file at all gives the same answer as a damaged one.
    os_delete_file(path().c_str());
    load(0);
}

TEST_F(AccountStateFile, field_lines_are_read_as_written) {
    struct Case {
        const char* lines;
        u32 org_count;
        const char* email;
    } cases[] = {
        {"org_count 100000\n", 0, ""}, {"org_count 99999\n", 99999, ""},
        {"org_count 12abc\n", 12, ""}, {"org_count 0000012\n", 12, ""},
        {"org_count \n", 0, ""},       {"email first@x\nemail second@x\n", 0, "first@x"},  // the first line wins
        {"email a@x\r\n", 0, "a@x\r"},  // a carriage return stays in the value
        {"emails x\n", 0, ""},
    };
    for (const Case& c : cases) {
        // The two fields a file cannot load without come first, so every case loads and only its
        // own line decides the result. An odd line costs at most its own value: 12abc counts as
        // 12, leading zeros do not matter, and emails is not taken for email.
        write("account.qvt", std::string(kHeader) + "device_id d1\nkey_name k1\n" + c.lines);
        AccountState st = load(1);
        EXPECT_EQ(st.org_count, c.org_count) << c.lines;
        EXPECT_EQ(store_string(st.email), c.email) << c.lines;
    }
}

TEST_F(AccountStateFile, deleting_is_idempotent) {
    // Nothing has been saved yet: deleting an absent file counts as success.
    EXPECT_EQ(account_state_delete(dir.c_str()), 1);
    AccountState st = state();
    ASSERT_EQ(account_state_save(dir.c_str(), &st), 1);
    EXPECT_EQ(account_state_delete(dir.c_str()), 1);
    EXPECT_FALSE(os_file_exists(path().c_str()));
    EXPECT_EQ(account_state_delete(dir.c_str()), 1);
}

TEST_F(AccountStateFile, organisation_explicit_then_environment_then_file_then_account) {
    ASSERT_EQ(os_directory_create((dir / ".ostrel").c_str()), 1u);
    AccountState st = state();
    st.org_default = s("from-account");
    auto resolve = [&](const char* explicit_org) {
        return store_string(account_org_resolve(explicit_org, dir.c_str(), &st, arena.get()));
    };
    EXPECT_EQ(resolve(nullptr), "from-account");  // no file yet
    // The key has to match as a whole, so the organisation line is passed over although it begins
    // with org; of the two org lines the first wins.
    write(".ostrel/org.qvt", "type QvOrg\norganisation x\norg from-file\norg second\n");
    EXPECT_EQ(resolve(nullptr), "from-file");
    // An empty explicit name counts as none given.
    EXPECT_EQ(resolve(""), "from-file");
    os_env_set("OSTREL_ORG", "from-env");
    EXPECT_EQ(resolve(nullptr), "from-env");  // the file is not read
    EXPECT_EQ(resolve("explicit"), "explicit");
    os_env_set("OSTREL_ORG", std::string(128, 'e').c_str());  // does not fit: unset
    EXPECT_EQ(resolve(nullptr), "from-file");
    // Unset again, so that the cases below depend on the file alone.
    os_env_set("OSTREL_ORG", nullptr);
    write(".ostrel/org.qvt", "org \n");  // an empty name lets the search go on
    EXPECT_EQ(resolve(nullptr), "from-account");
    // The org line itself is well formed; the size of the file, 1108 bytes, is what rules it out.
    write(".ostrel/org.qvt", "org big\n" + std::string(1100, '#'));  // over 1023 bytes: ignored
    EXPECT_EQ(resolve(nullptr), "from-account");
    // Without a name, folder or account the answer is an empty string.
    EXPECT_EQ(store_string(account_org_resolve(nullptr, nullptr, nullptr, arena.get())), "");
}

TEST(AccountState, names_and_texts) {
    struct Case {
        std::string text;
        i32 name;
        i32 text_ok;
    } cases[] = {
        {"a", 1, 1},
        {std::string(64, 'a'), 1, 1},
        {std::string(65, 'a'), 0, 1},
        {"", 0, 1},
        {"A-z_09", 1, 1},
        {"a.b", 0, 1},
        {"a b", 0, 1},
        {"a\x7f", 0, 0},
        {std::string(513, 'a'), 0, 0},
    };
    for (const Case& c : cases) {
        // The length comes from the string object, not from a search for the terminator.
        String t = {c.text.data(), (u32)c.text.size()};
        // Names are the stricter kind: the empty string, 65 letters, a dot or a space pass as text
        // but not as a name, while the 0x7f character and 513 letters fail as both.
        EXPECT_EQ(account_name_valid(t), c.name) << c.text;
        EXPECT_EQ(account_text_valid(t), c.text_ok) << c.text;
    }
}
