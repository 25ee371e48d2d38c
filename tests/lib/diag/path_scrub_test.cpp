// Tests of the path scrubber: the general home-folder forms and this account's own folders.
#include "lib/diag/path_scrub.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "os/os_folder.h"
#include "support/test_env.h"
#include "support/test_temp_dir.h"

namespace {

std::string scrub(std::string text, const PathScrubAccount* account = nullptr) {
    u32 n = path_scrub_with(text.data(), (u32)text.size(), account);
    return text.substr(0, n);
}

}  // namespace

TEST(PathScrub, general_forms) {
    struct Case {
        const char* in;
        const char* out;
    };
    const std::string long_name(70, 'n');
    const Case cases[] = {
        {"C:\\Users\\acct\\AppData\\Local\\x.log", "~\\AppData\\Local\\x.log"},
        {"c:/USERS/acct/x", "~/x"},
        {"{\"p\":\"C:\\\\Users\\\\acct\\\\x\"}", "{\"p\":\"~\\\\x\"}"},  // doubled backslashes, as in JSON
        {"/home/acct/.config/app", "~/.config/app"},
        {"/Users/Acct/Library", "~/Library"},
        {"at /home/acct", "at ~"},
        {"/Users/Acct Two/x", "~ Two/x"},    // a blank ends a home-folder name
        {"C:\\Users\\Acct Two\\x", "~\\x"},  // but not a Windows name a separator closes
        {"C:\\Users\\Acct Two", "~ Two"},
        {"user C:\\Users\\acct said", "user ~ said"},
        {"XC:\\Users\\acct\\x", "XC:\\Users\\acct\\x"},  // a drive letter inside a word
        {" C:\\Users\\acct\\x", " ~\\x"},
        {"(C:\\Users\\acct\\x)", "(~\\x)"},
        {"/home//x", "/home//x"},  // an empty name is no match
        {"https://h.example/users/acct/p", "https://h.example~/p"},
        {"nothing to see here", "nothing to see here"},
        {"/media/acct/usb/x", "~/usb/x"},
        {"/run/media/acct/usb/x", "~/usb/x"},
        {"/home/jo.doe+qa@corp/x", "~/x"},  // '+' and '@' belong to account names
        {"/home/\xc3\xa9lise/x", "~/x"},
        {"/HOME/acct/x", "~/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(scrub(c.in), c.out) << c.in;
    std::string windows = "C:\\Users\\" + long_name;
    EXPECT_EQ(scrub(windows), "~" + std::string(6, 'n'));  // 64 bytes taken, the rest stays
}

// A non-ASCII name reaches logs and reports JSON-escaped or percent-encoded as often as plain,
// and sometimes half and half: every form is the same name and is scrubbed alike.
TEST(PathScrub, encoded_names_are_scrubbed_like_plain_ones) {
    struct Case {
        std::string in;
        std::string out;
    };
    std::string percent_name;
    for (int k = 0; k < 22; k++) percent_name += "%C3%A9";  // 132 bytes for a name of 44
    const Case general[] = {
        {"/home/\\u00e9lise/x", "~/x"},
        {"/home/%C3%A9lise/x", "~/x"},
        {"/home/jo%c3%a9/x", "~/x"},
        {"/home/\xc3%A9lise/x", "~/x"},  // one byte plain, one encoded
        {"/Users/\\ud83d\\ude00x/y", "~/y"},
        {"{\"p\":\"C:\\\\Users\\\\\\u00e9lise\\\\x\"}", "{\"p\":\"~\\\\x\"}"},
        {"{\"p\":\"C:/Users/\\u00e9lise/x\"}", "{\"p\":\"~/x\"}"},
        {"file:///C:/Users/" + percent_name + "/x", "file:///~/x"},
        {"file:///C:/Users/Acct%20Two", "file:///~"},
        // What the name's plain form would keep stays.
        {"/home/acct%20two", "~%20two"},
        {"/home/acct\\u002fx", "~\\u002fx"},
        {"/home/\\ud800x", "/home/\\ud800x"},          // a lone surrogate is no character
        {"C:\\Users\\acct\\ucafe\\x", "~\\ucafe\\x"},  // a single backslash separates, never escapes
        {"C:\\Users\\ubeef\\x", "~\\x"},
        {"100% of /home/acct%", "100% of ~%"},
        // The folders before the name may stand encoded too: a query string, an escaped slash.
        {"{\"p\":\"\\/home\\/acct\\/x\"}", "{\"p\":\"~\\/x\"}"},
        {"open?f=%2Fhome%2Facct%2Fx", "open?f=~%2Fx"},
        {"%2fUsers%2FAcct", "~"},
        {"\\u002fhome\\u002facct/x", "~/x"},
        {"f=C%3A%5CUsers%5Cacct%5Cx", "f=~%5Cx"},
        {"{\"p\":\"C:\\/Users\\/acct\\/x\"}", "{\"p\":\"~\\/x\"}"},
        {"%2Fhome%2F%2Fx", "%2Fhome%2F%2Fx"},
        // The byte before a drive letter counts as it decodes: an encoded blank or quote is no word.
        {"open%20C:%5CUsers%5Cacct%5Cx", "open%20~%5Cx"},
        {"%22C%3A%5C%5CUsers%5C%5Cacct%5C%5Cx%22", "%22~%5C%5Cx%22"},
        {"%41C:\\Users\\acct", "%41C:\\Users\\acct"},
    };
    for (const Case& c : general) EXPECT_EQ(scrub(c.in), c.out) << c.in;

    PathScrubAccount account = {};
    path_scrub_account_add(&account, "/srv/people/\xc3\x89lise \xc3\x9cnal");
    const Case own[] = {
        {"/srv/people/\\u00c9lise \\u00dcnal/x", "~/x"},
        {"file:///srv/people/%C3%89lise%20%C3%9Cnal/x", "file://~/x"},
        {"/srv/people/\xc3\x89lise%20\\u00dCnal/x", "~/x"},
        {"open %2Fsrv%2Fpeople%2F%c3%89lise %C3%9Cnal", "open ~"},
        {"{\"p\":\"\\/srv\\/people\\/\\u00c9lise \\u00dcnal\\/x\"}", "{\"p\":\"~\\/x\"}"},
        // Another account whose name starts alike, plain or encoded.
        {"/srv/people/\\u00c9lise \\u00dcnal%C3%A9/x", "/srv/people/\\u00c9lise \\u00dcnal%C3%A9/x"},
        {"/srv/people/\\u00c9lise \\u00dcnalx", "/srv/people/\\u00c9lise \\u00dcnalx"},
    };
    for (const Case& c : own) EXPECT_EQ(scrub(c.in, &account), c.out) << c.in;
}

TEST(PathScrub, own_account_folders_wherever_they_are) {
    PathScrubAccount account = {};
    path_scrub_account_add(&account, "/srv/people/Jane Q. Public");
    path_scrub_account_add(&account, "/root/");
    path_scrub_account_add(&account, "/");  // never "everything"
    ASSERT_EQ(account.count, 2u);
    EXPECT_EQ(scrub("/srv/people/Jane Q. Public/.cache/x", &account), "~/.cache/x");
    EXPECT_EQ(scrub("log /root/.local/share/qv", &account), "log ~/.local/share/qv");
    EXPECT_EQ(scrub("/rootfs/x", &account), "/rootfs/x");  // another name that starts alike
    EXPECT_EQ(scrub("/srv/people/Jane", &account), "/srv/people/Jane");
}

TEST(PathScrub, reads_this_accounts_home_and_name) {
    TestEnv env("HOME", "/opt/homes/Some One");
    PathScrubAccount account;
    path_scrub_account_read(&account);
    EXPECT_EQ(scrub("/opt/homes/Some One/x", &account), "~/x");
    ASSERT_GE(account.count, 1u);
    for (u32 i = 1; i < account.count; i++) EXPECT_GE(account.lengths[i - 1], account.lengths[i]);
}

// A linked home: $HOME names the link, module paths name where it leads.
TEST(PathScrub, reads_where_a_linked_home_leads) {
    TestTempDir dir("path_scrub");
    std::string home = dir / "disk/people/Some One";
    ASSERT_EQ(os_directory_create(home.c_str()), 1u);
    ASSERT_EQ(os_symlink_create(home.c_str(), (dir / "home").c_str()), 1u);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(home.c_str(), resolved), nullptr);  // the temporary root may be a link too
    TestEnv env("HOME", (dir / "home").c_str());
    PathScrubAccount account;
    path_scrub_account_read(&account);
    EXPECT_EQ(scrub(dir / "home/.cache/x", &account), "~/.cache/x");
    EXPECT_EQ(scrub(std::string("map ") + resolved + "/lib/libx.so", &account), "map ~/lib/libx.so");
}

TEST(PathScrub, tail_cstr_and_decimal) {
    std::string text = "cut-off line\nC:\\Users\\acct\\x";
    EXPECT_EQ(path_scrub_tail(text.data(), (u32)text.size()), 3u);
    EXPECT_EQ(text.substr(0, 3), "~\\x");
    std::string no_newline = "C:\\Users\\acct\\x";
    EXPECT_EQ(path_scrub_tail(no_newline.data(), (u32)no_newline.size()), 0u);
    char c[] = "open /home/acct/a.txt";
    EXPECT_STREQ(path_scrub_cstr(c), "open ~/a.txt");
    u64 v = 0;
    EXPECT_TRUE(parse_u64_decimal("123", &v));
    EXPECT_EQ(v, 123u);
    for (const char* bad : {"", "12a", "-1", " 1"}) EXPECT_FALSE(parse_u64_decimal(bad, &v)) << bad;
    EXPECT_FALSE(parse_u64_decimal(nullptr, &v));
}

TEST(PathScrub, long_text_is_scrubbed_in_one_pass_and_never_grows) {
    std::string text;
    for (int i = 0; i < 20000; i++) text += "line /home/user" + std::to_string(i) + "/file C:\\Users\\u\\f\n";
    std::string expected;
    for (int i = 0; i < 20000; i++) expected += "line ~/file ~\\f\n";
    EXPECT_EQ(scrub(text), expected);
}
