// Tests of the command-line parser and its text helpers.
#include "lib/cmd_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_log_capture.h"

// Feeds argument lists to the command-line parser and its text helpers and checks the stored
// flags, options, positionals and log messages. The fixture gives each test an empty parser on its
// own arena; a test registers its names first, then parses, then queries by name. Splitting, query
// building and the conversion from name and value pairs are checked apart from the parser. The
// conversion to std::string here keeps a missing value, shown as <null>, distinct from an empty
// one.
static std::string str(String s) {
    return s.value ? std::string(s.value, s.len) : std::string("<null>");
}

struct CmdLineTest : ::testing::Test {
    Arena* arena = arena_create(QV_MB(16), QV_KB(64), __FILE__, __LINE__);
    Allocator a;
    CmdLine cl;
    void SetUp() override {
        arena_allocator(&a, arena);
        cmd_line_init(&cl, &a);
    }
    void TearDown() override { arena_destroy(arena); }
    // Puts a program name in front, since the parser treats the first argument as one and skips
    // it. The vector is a by-value copy that ends with the call.
    u32 parse(std::vector<const char*> args) {
        args.insert(args.begin(), "tool");
        return cmd_line_parse(&cl, (i32)args.size(), args.data());
    }
};

TEST_F(CmdLineTest, globals_then_subcommand_with_its_own_options) {
    cmd_line_add_flag(&cl, "verbose");
    cmd_line_add_option(&cl, "root");
    CmdLineSubcommand* build = cmd_line_add_subcommand(&cl, "build");
    cmd_line_subcommand_add_flag(build, "fast");
    cmd_line_subcommand_add_option(build, "out");
    TestLogCapture log;
    // The word build ends the global part: words before it are matched against the global names,
    // words after it against those of the subcommand. An option takes the next word whatever it
    // looks like, so the second --root stores --r2.
    ASSERT_EQ(parse({"--verbose", "--root", "r1", "--root", "--r2", "build", "--fast", "out", "o"}), 1u);
    EXPECT_EQ(cmd_line_flag(&cl, "verbose"), 1u);
    EXPECT_EQ(str(cmd_line_option(&cl, "root")), "--r2") << "last value wins, even one starting with --";
    EXPECT_EQ(cmd_line_selected(&cl), build);
    EXPECT_EQ(build->selected, 1u);
    EXPECT_EQ(cmd_line_subcommand_flag(build, "fast"), 1u);
    EXPECT_EQ(str(cmd_line_subcommand_option(build, "out")), "o") << "a bare word equal to a name matches";
    EXPECT_EQ(cmd_line_flag(&cl, "unknown"), 0u);
    EXPECT_EQ(cmd_line_option(&cl, "unknown").value, nullptr);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(CmdLineTest, errors_are_logged_and_fail_the_parse) {
    struct Case {
        std::vector<const char*> args;
        const char* message;
    };
    const Case cases[] = {
        {{"--nope"}, "Unknown global flag/option: --nope"},
        {{"deploy"}, "Unknown subcommand: deploy"},
        {{"--root"}, "Option --root requires a value"},
        {{"run", "a"}, "Unknown flag/option for subcommand 'run': a"},
        {{"run", "-x"}, "Unknown flag/option for subcommand 'run': -x"},
    };
    cmd_line_add_option(&cl, "root");
    cmd_line_add_subcommand(&cl, "run");
    // One parser serves all the cases, so a failed parse must not upset the next one. The log
    // capture is made anew each time, so the single expected line belongs to this case.
    for (const Case& c : cases) {
        TestLogCapture log;
        EXPECT_EQ(parse(c.args), 0u) << c.message;
        ASSERT_EQ(log.lines.size(), 1u) << c.message;
        EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR);
        EXPECT_EQ(log.lines[0].tag, "lib");
        EXPECT_EQ(log.last(), c.message);
    }
    // Starts over with an empty parser, because the failed cases above had already selected run.
    cmd_line_init(&cl, &a);
    cmd_line_add_subcommand(&cl, "run");
    EXPECT_EQ(parse({}), 1u) << "no subcommand and nothing left succeeds";
    EXPECT_EQ(cmd_line_selected(&cl), nullptr);
}

TEST_F(CmdLineTest, unknown_global_goes_to_the_default_subcommand) {
    CmdLineSubcommand* run = cmd_line_add_subcommand(&cl, "run");
    cmd_line_subcommand_add_option(run, "map");
    cmd_line_set_default_subcommand(&cl, run);
    // The unknown word itself is passed on, not dropped: run receives --map and takes harbour as
    // its value.
    ASSERT_EQ(parse({"--map", "harbour"}), 1u);
    EXPECT_EQ(cmd_line_selected(&cl), run);
    EXPECT_EQ(str(cmd_line_subcommand_option(run, "map")), "harbour");
}

TEST_F(CmdLineTest, strict_positionals_only_after_double_dash) {
    CmdLineSubcommand* run = cmd_line_add_subcommand(&cl, "run");
    // The vector is kept in the test, not built through parse, so the stored positionals can be
    // compared with the very pointers passed in.
    std::vector<const char*> args = {"tool", "run", "--", "a", "b"};
    ASSERT_EQ(cmd_line_parse(&cl, 5, args.data()), 1u);
    // The double dash only switches modes here and is not stored, leaving a and b.
    ASSERT_EQ(run->positional_count, 2u);
    EXPECT_EQ(run->positional[0], args[3]) << "points into the caller's vector";
    EXPECT_STREQ(run->positional[1], "b");
    TestLogCapture log;
    EXPECT_EQ(parse({"run", "a"}), 0u);
}

TEST_F(CmdLineTest, mixed_subcommand_interleaves) {
    CmdLineSubcommand* cp = cmd_line_add_subcommand_mixed(&cl, "cp");
    cmd_line_subcommand_add_option(cp, "out");
    cmd_line_subcommand_add_flag(cp, "force");
    // A mixed subcommand gives the double dash no special meaning: it is stored as the third
    // positional, and the --force after it still sets the flag.
    ASSERT_EQ(parse({"cp", "x", "--out", "f", "y", "--", "--force"}), 1u);
    EXPECT_EQ(str(cmd_line_subcommand_option(cp, "out")), "f");
    EXPECT_EQ(cmd_line_subcommand_flag(cp, "force"), 1u);
    ASSERT_EQ(cp->positional_count, 3u);
    EXPECT_STREQ(cp->positional[0], "x");
    EXPECT_STREQ(cp->positional[1], "y");
    EXPECT_STREQ(cp->positional[2], "--");
}

TEST_F(CmdLineTest, sets_grow_past_their_first_capacity) {
    std::vector<std::string> names;
    // All the names are built before any c_str() is taken, because growing the vector can move
    // short strings and leave earlier pointers stale.
    for (u32 i = 0; i < 100; i++) names.push_back("f" + std::to_string(i));
    for (u32 i = 0; i < 100; i++) EXPECT_EQ(cmd_line_add_flag(&cl, names[i].c_str()), i);
    ASSERT_EQ(parse({"--f99", "--f0"}), 1u);
    EXPECT_EQ(cmd_line_flag(&cl, "f99"), 1u);
    EXPECT_EQ(cmd_line_flag(&cl, "f50"), 0u);
}

TEST(CmdLineSplit, quotes_glue_and_buffer_limits) {
    const char* text = "a \"b c\"d 'e\\f'";
    char buffer[64];
    char* argv[8];
    // Quoted and bare text that touch form one word, so "b c"d becomes b cd. Inside single quotes
    // the backslash is kept as an ordinary character.
    ASSERT_EQ(cmd_line_split(text, buffer, sizeof(buffer), argv, 0, 8), 3u);
    EXPECT_STREQ(argv[0], "a");
    EXPECT_STREQ(argv[1], "b cd");
    EXPECT_STREQ(argv[2], "e\\f");
    // The word a and its terminator use 2 of the 4 bytes. The next word needs 5, so it is left out
    // whole, not cut short.
    EXPECT_EQ(cmd_line_split(text, buffer, 4, argv, 0, 8), 1u);
    EXPECT_STREQ(argv[0], "a");
    // Splitting appends: it starts at index 1, has room for one more word, and returns the total,
    // including the entry already there.
    EXPECT_EQ(cmd_line_split(text, buffer, sizeof(buffer), argv, 1, 2), 2u) << "array full";
    EXPECT_STREQ(argv[1], "a");
    // An empty pair of quotes still makes an argument, and a backslash lets a double quote stand
    // inside double quotes. Tab and newline separate words just as a space does.
    ASSERT_EQ(cmd_line_split(" \"\" \"x\\\"y\"\t\n", buffer, sizeof(buffer), argv, 0, 8), 2u);
    EXPECT_STREQ(argv[0], "");
    EXPECT_STREQ(argv[1], "x\"y");
    // With null text or a buffer of size zero the starting count comes back unchanged.
    EXPECT_EQ(cmd_line_split(nullptr, buffer, 8, argv, 5, 8), 5u);
    EXPECT_EQ(cmd_line_split("a", buffer, 0, argv, 5, 8), 5u);
}

TEST(CmdLineQuery, arguments_to_query_and_percent_encoding) {
    char buf[256];
    StringBuilder sb;
    struct Case {
        std::vector<const char*> args;
        u32 ok;
        const char* query;
    };
    // A name followed by another --name, or by nothing, has no value and gets no equals sign.
    // Encoding works byte by byte, so a two-byte UTF-8 character becomes two escapes.
    const Case cases[] = {
        {{"--map", "harbour", "--fast"}, 1, "map=harbour&fast"},
        {{"--name"}, 1, "name"},
        {{"--x", "1", "--y"}, 1, "x=1&y"},
        {{"--t", "a b/\xC3\xA9"}, 1, "t=a%20b%2F%C3%A9"},
        {{"-x"}, 0, ""},
    };
    for (const Case& c : cases) {
        sb_init(&sb, buf, sizeof(buf));
        TestLogCapture log;
        EXPECT_EQ(cmd_line_to_query((i32)c.args.size(), c.args.data(), 0, &sb), c.ok);
        if (c.ok) {
            EXPECT_STREQ(sb_cstr(&sb), c.query);
        } else {
            EXPECT_EQ(log.last(), "app argument -x: a URL query carries only --name and --name value");
        }
    }
    sb_init(&sb, buf, sizeof(buf));
    // Letters, digits and - . _ ~ are the unreserved URL characters and pass through; a space
    // becomes %20, not a plus sign.
    sb_append_percent_encoded(&sb, "AZaz09-._~ ");
    EXPECT_STREQ(sb_cstr(&sb), "AZaz09-._~%20");
}

TEST_F(CmdLineTest, pairs_back_to_an_argument_vector) {
    // The block alternates names and values. An empty name drops its pair (skipped), an empty
    // value leaves just the name (fast), and the final name without a value is ignored.
    const char block[] = "map\0harbour\0\0skipped\0fast\0\0dangling";  // the last name has no value
    i32 count = 0;
    char** argv = argv_from_pairs(block, sizeof(block), "game", &a, &count);
    // The count of 4 leaves out the null pointer that ends the vector.
    ASSERT_EQ(count, 4);
    EXPECT_STREQ(argv[0], "game");
    EXPECT_STREQ(argv[1], "--map");
    EXPECT_STREQ(argv[2], "harbour");
    EXPECT_STREQ(argv[3], "--fast");
    EXPECT_EQ(argv[4], nullptr);
    // An empty block still yields the program name, hence a count of 1.
    argv = argv_from_pairs("", 0, "game", &a, &count);
    EXPECT_EQ(count, 1);
}
