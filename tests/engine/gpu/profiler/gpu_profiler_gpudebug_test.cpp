// The GPU debugger driver and its reply readers: the splitter's cut of an output into replies, the
// walk's batching, failures and retries through a scripted transport, the temporary folder, and
// the readers of listings, key/value objects, values, measures and counter series, with tables of
// malformed replies and what each gives.
#include "engine/gpu/profiler/gpu_profiler_gpudebug.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/gpu/profiler/gpu_profiler_test_util.h"
#include "lib/data/json_parser.h"
#include "lib/memory.h"
#include "support/test_env.h"
#include "support/test_log_capture.h"

namespace {

// Runs the splitter on a temporary arena and copies each reply by its length into a std::string,
// so the result outlives both the arena and the source text. The flags are appended to the
// caller's vector, which is not cleared first, while truncated is overwritten on each call.
std::vector<std::string> gpudebug_split(const std::string& text, u32* truncated = nullptr,
                                        std::vector<u32>* flags = nullptr) {
    GpuProfilerArena m;
    GpuDebugReplies r = gpudebug_split_replies(string_make(text.data(), (u32)text.size()), &m.a);
    std::vector<std::string> out;
    for (u32 i = 0; i < r.count; i++) {
        out.emplace_back(r.replies[i].value, r.replies[i].len);
        if (flags) flags->push_back(r.error_flags[i]);
    }
    if (truncated) *truncated = r.truncated;
    return out;
}

TEST(GpuProfilerGpudebug, the_splitter_cuts_one_reply_per_line_or_object) {
    struct Case {
        const char* what;
        std::string output;
        std::vector<std::string> replies;
        u32 truncated;
    };
    // Both long replies exceed 65,535 bytes: this one has 100,000 and the object below 70,009 (7
    // bytes before the filler and 2 after it). A length held in 16 bits, or a fixed buffer of 64
    // KB, would cut them.
    std::string long_line(100000, 'x');
    std::string long_object = "{\"a\": \"" + std::string(70000, 'y') + "\"}";
    const Case cases[] = {
        {"lines", "ok\nok too\n", {"ok", "ok too"}, 0},
        {"no trailing line feed", "ok\nlast", {"ok", "last"}, 0},
        {"blank lines, carriage returns and leading spaces between replies",
         "\r\n  ok\n\n\r\n   {}\r\n",
         {"ok", "{}"},
         0},
        {"a carriage return before the line feed stays", "ok\r\nnext", {"ok\r", "next"}, 0},
        {"a tab before a reply is part of it", "\tok\n", {"\tok"}, 0},
        {"an object over lines is one reply",
         "{\"a\": 1,\n \"b\": {\"c\": 2}\n}\nok",
         {"{\"a\": 1,\n \"b\": {\"c\": 2}\n}", "ok"},
         0},
        {"a brace inside a string does not count", "{\"a\": \"}{\"}\n", {"{\"a\": \"}{\"}"}, 0},
        {"an escaped quote does not end the string", "{\"a\": \"\\\"}\"}\n", {"{\"a\": \"\\\"}\"}"}, 0},
        {"text after an object on its line is the next reply", "{}tail\n", {"{}", "tail"}, 0},
        {"empty replies are not replies", "\n\n\n", {}, 0},
        {"an empty output", "", {}, 0},
        {"long replies", long_line + "\n" + long_object, {long_line, long_object}, 0},
        {"an output that ends inside an object keeps what came before", "ok\n{\"a\": {\"b\": 1}\n", {"ok"}, 1},
        {"an unterminated string never closes its object", "{\"a\": \"}\n", {}, 1},
    };
    TestLogCapture log;
    for (const Case& c : cases) {
        u32 truncated = 0;
        EXPECT_EQ(gpudebug_split(c.output, &truncated), c.replies) << c.what;
        EXPECT_EQ(truncated, c.truncated) << c.what;
    }
    // The cases with an open object close the table, so the last captured message is theirs. A
    // case added after them that logs something else would break this check.
    EXPECT_EQ(log.last(), "gpu_profiler: gpudebug output ends inside a JSON reply");
}

TEST(GpuProfilerGpudebug, an_error_flag_needs_error_and_colon_at_the_start) {
    std::vector<u32> flags;
    // The five lines give one flag each. A bare "error:" counts even with no text after it, while
    // the word later in the line, without its colon, or with a capital letter does not.
    gpudebug_split("error: no node\nerror:\nan error: late\nerror no colon\nError: case\n", nullptr, &flags);
    EXPECT_EQ(flags, (std::vector<u32>{1, 1, 0, 0, 0}));
}

TEST(GpuProfilerGpudebug, object_end_answers_the_byte_after_the_closing_brace) {
    // The brace opens at index 1 and its match closes at index 8, so the answer is 9, one past it.
    // Since a real end can never be 0, that value is free to mean failure.
    String t = string_make("x{\"a\":{}}y", 10);
    EXPECT_EQ(gpudebug_object_end(t, 1), 9u);
    EXPECT_EQ(gpudebug_object_end(t, 0), 0u);   // not an object there
    EXPECT_EQ(gpudebug_object_end(t, 10), 0u);  // at the end
    // The seven bytes close only the inner object; the outer one is still open when the text ends,
    // so the answer is 0 rather than the inner end.
    EXPECT_EQ(gpudebug_object_end(string_make("{\"a\":{}", 7), 0), 0u);
}

// A root path of "/" keeps its slash, because stripping it would leave an empty path. An unset,
// empty or overlong variable falls back to "/tmp" instead of giving a shortened path.
TEST(GpuProfilerGpudebug, the_temporary_folder_is_tmpdir_without_its_trailing_slashes) {
    struct Case {
        const char* tmpdir;
        const char* expected;
    };
    std::string too_long(1024, 'a');
    const Case cases[] = {
        {nullptr, "/tmp"},           {"", "/tmp"},    {"/", "/"},
        {"/var/tmp///", "/var/tmp"}, {"rel/", "rel"}, {too_long.c_str(), "/tmp"},
    };
    GpuProfilerArena m;
    for (const Case& c : cases) {
        TestEnv env("TMPDIR", c.tmpdir);
        EXPECT_STREQ(gpudebug_temp_dir(&m.a), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
    }
}

// ---- The driver over a scripted transport ----

// A tool that answers every command with its text (or a scripted reply), optionally only after
// a few "not ready" answers, and records the batches it was handed.
struct GpudebugScriptTool {
    // Holds one entry per accepted send, in order. A refused send leaves no entry, so an empty
    // list proves that no command reached the tool.
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> pending;
    // The answer to the latest batch. It is a member so that its bytes stay in place after receive
    // returns; the next accepted send clears it.
    std::string output;
    u32 not_ready = 0;  // receive answers 0 this many times per batch
    // Counts the receive calls since the last accepted send, which resets it, so the not_ready
    // delay applies afresh to each batch.
    u32 waited = 0;
    u32 refuse_send = 0;
    u32 fail_receive = 0;
    u32 drop_reply = 0;  // the answer to a batch loses its last reply
    // The callbacks are static because the transport carries plain function pointers; the tool's
    // own address travels in the 64-bit user word and is cast back here. A refusal returns before
    // anything is recorded.
    static u32 send(u64 user, const char* const* commands, u32 count) {
        GpudebugScriptTool* t = (GpudebugScriptTool*)(uintptr_t)user;
        if (t->refuse_send) return 0;
        t->batches.emplace_back(commands, commands + count);
        t->output.clear();
        // With drop_reply set, a batch of 9 gets 8 replies and a batch of 1 gets none. Adding to i
        // instead of subtracting from count keeps a count of 0 from wrapping around as an unsigned
        // number.
        for (u32 i = 0; i + (t->drop_reply ? 1 : 0) < count; i++)
            t->output += std::string("{\"echo\": \"") + commands[i] + "\"}\n";
        t->waited = 0;
        return 1;
    }
    // Answers 0 for not ready, 1 with the output filled in and 2 for a failure. The counter is
    // compared before it is raised, so a not_ready of 2 makes two calls answer 0 and the third
    // deliver.
    static u32 receive(u64 user, String* out) {
        GpudebugScriptTool* t = (GpudebugScriptTool*)(uintptr_t)user;
        if (t->fail_receive) return 2;
        if (t->waited++ < t->not_ready) return 0;
        *out = string_make(t->output.data(), (u32)t->output.size());
        return 1;
    }
    // The walks scripted here end before they need a fetched file, so fetch hands back an empty
    // string and keep answers 0.
    static void fetch(String* out, u64, const char*, Allocator*) { *out = String{}; }
    static u32 keep(u64, const char*, const char*) { return 0; }
    // The initialiser is positional and must follow the field order of GpuDebugTransport. The user
    // word is this object's address, so the tool must stay where it is while a walk uses it.
    GpuDebugTransport transport() { return {send, receive, fetch, keep, (u64)(uintptr_t)this}; }
};

// Members are destroyed in reverse order, so the arena, declared first, outlives the profile, the
// tool and the walk that were set up with it.
struct GpudebugDriverTest : ::testing::Test {
    GpuProfilerArena m;
    GpuProfile profile;
    GpudebugScriptTool tool;
    GpuDebugWalk walk;
    void SetUp() override {
        gpu_profile_init(&profile, &m.a);
        GpuDebugTransport t = tool.transport();
        gpudebug_walk_init(&walk, &profile, &t, &m.a);
    }
    // Steps the walk until it answers something other than "again". The cap keeps a stuck walk
    // from hanging the test: after 100,000 steps the result is still "again", which fails the
    // caller's check for an end state.
    u32 run() {
        u32 step, steps = 0;
        while ((step = gpudebug_walk_step(&walk)) == GPUDEBUG_STEP_AGAIN && ++steps < 100000) {
        }
        return step;
    }
};

TEST_F(GpudebugDriverTest, a_walk_is_set_up_with_its_transport_and_the_default_batch_limit) {
    EXPECT_EQ(walk.batch_limit, 400u);
    EXPECT_EQ(walk.recording, nullptr);
    EXPECT_EQ(walk.stage, 0u);
    EXPECT_EQ(walk.user, (u64)(uintptr_t)&tool);
}

TEST_F(GpudebugDriverTest, pushes_grow_past_256_commands_and_listings_pair_go_with_list) {
    // Starting from room for 256 commands, 300 pushes force one growth to 512, which still has
    // room for the pair pushed next.
    for (u32 i = 0; i < 300; i++) gpudebug_walk_push(&walk, (char*)"x");
    EXPECT_EQ(walk.command_capacity, 512u);
    // The answer is the index of the "go" command, so the listing's own reply is found at that
    // index plus one. The path goes in unquoted, even with a space in it.
    u32 go = gpudebug_walk_push_listing(&walk, "/a b");
    EXPECT_EQ(go, 300u);
    EXPECT_STREQ(walk.commands[300], "go /a b");
    EXPECT_STREQ(walk.commands[301], "list --all");
}

TEST_F(GpudebugDriverTest, the_first_stage_goes_out_in_batches_of_the_limit_and_waits_for_output) {
    // The first stage has 9 commands, so a limit of 4 cuts it into batches of 4, 4 and 1.
    walk.batch_limit = 4;
    tool.not_ready = 2;
    TestLogCapture log;
    EXPECT_EQ(gpudebug_walk_step(&walk), (u32)GPUDEBUG_STEP_AGAIN);  // sent, not ready
    EXPECT_EQ(walk.batch_sent, 1u);
    // This step is the second poll of the same batch and uses up the second "not ready" answer.
    // Only the next poll gets the output.
    EXPECT_EQ(gpudebug_walk_step(&walk), (u32)GPUDEBUG_STEP_AGAIN);
    EXPECT_EQ(tool.batches.size(), 1u);  // a batch in flight is not sent again
    // The echoed objects are no listing: the walk ends at the overview without encoders.
    EXPECT_EQ(run(), (u32)GPUDEBUG_STEP_FAILED);
    ASSERT_EQ(tool.batches.size(), 3u);
    EXPECT_EQ(tool.batches[0], (std::vector<std::string>{"info /performance", "go /performance/encoders", "list --all",
                                                         "go /performance/timeline/encoders"}));
    EXPECT_EQ(tool.batches[2].size(), 1u);
    EXPECT_EQ(walk.stage, 1u);
    // Replies are indexed by command across the whole stage, not within a batch: the only reply of
    // the third batch lands at 4 + 4 + 0 = 8.
    EXPECT_EQ(std::string(walk.replies[8].value, walk.replies[8].len), "{\"echo\": \"list --all\"}");
    EXPECT_EQ(log.last(), "gpu_profiler: the profile has no encoders");
}

TEST_F(GpudebugDriverTest, transport_failures_fail_the_walk_for_good) {
    tool.refuse_send = 1;
    EXPECT_EQ(gpudebug_walk_step(&walk), (u32)GPUDEBUG_STEP_FAILED);
    // The transport would accept commands again from here, yet the next step still fails and
    // nothing is sent. A failed walk does not recover; a new one has to be set up.
    tool.refuse_send = 0;
    EXPECT_EQ(gpudebug_walk_step(&walk), (u32)GPUDEBUG_STEP_FAILED);
    EXPECT_TRUE(tool.batches.empty());

    // The first walk can no longer reach receive, so this check needs a fresh one on the same
    // tool.
    GpuDebugWalk second;
    GpuDebugTransport t = tool.transport();
    gpudebug_walk_init(&second, &profile, &t, &m.a);
    tool.fail_receive = 1;
    // One step is enough to fail here, which shows that the step that sends a batch also polls for
    // its output straight away.
    EXPECT_EQ(gpudebug_walk_step(&second), (u32)GPUDEBUG_STEP_FAILED);
    EXPECT_EQ(second.failed, 1u);
}

TEST_F(GpudebugDriverTest, a_reply_count_that_differs_from_the_batch_fails_with_the_first_command) {
    // All 9 commands fit into one batch under the default limit, so the tool answers with 8
    // objects. Replies are matched to commands by position, so a missing one would leave the
    // pairing unknown.
    tool.drop_reply = 1;
    TestLogCapture log;
    EXPECT_EQ(run(), (u32)GPUDEBUG_STEP_FAILED);
    EXPECT_EQ(log.last(), "gpu_profiler: gpudebug gave 8 replies to 9 commands (first: info /performance)");
}

TEST_F(GpudebugDriverTest, an_output_cut_inside_an_object_fails_even_when_the_count_would_match) {
    // A member function of a local class cannot use the automatic variables of the function around
    // it, so the buffer is static. That also keeps its bytes alive after receive returns.
    static std::string cut;
    struct Cut {
        static u32 receive(u64, String* out) {
            // Nine complete replies, then the start of a tenth object.
            cut.clear();
            // Nine full replies match the nine commands, so the count alone looks right. Only the
            // open tenth object tells the walk that the output was cut.
            for (u32 i = 0; i < 9; i++) cut += "ok\n";
            cut += "{\"a\": 1";
            *out = string_make(cut.data(), (u32)cut.size());
            return 1;
        }
    };
    // Only the receive callback is replaced; sending still goes through the scripted tool and its
    // user word.
    walk.receive_output = Cut::receive;
    TestLogCapture log;
    EXPECT_EQ(run(), (u32)GPUDEBUG_STEP_FAILED);
    // Guards the index below: with fewer than two messages, size() - 2 would wrap around. The
    // splitter logs first and the walk's own message follows it.
    ASSERT_GE(log.lines.size(), 2u);
    EXPECT_EQ(log.lines[log.lines.size() - 2].message, "gpu_profiler: gpudebug output ends inside a JSON reply");
    EXPECT_EQ(log.last(), "gpu_profiler: gpudebug gave 9 replies to 9 commands (first: info /performance)");
}

TEST_F(GpudebugDriverTest, a_walk_with_no_stage_left_is_done_at_once) {
    // The stages run from 0 to 3, so 4 means that nothing is left. The walk must report this
    // without sending an empty batch.
    walk.stage = 4;
    EXPECT_EQ(gpudebug_walk_step(&walk), (u32)GPUDEBUG_STEP_DONE);
    EXPECT_TRUE(tool.batches.empty());
}

// ---- Readers ----

TEST(GpuProfilerGpudebug, a_listing_keeps_six_values_counts_all_and_checks_total_count) {
    GpuProfilerArena m;
    const char* reply =
        "{\"totalCount\": 2, \"path\": \"/x\", \"children\": [\n"
        "  {\"name\": \"a\", \"actions\": \"go, fetch\", \"values\": [\"1\", 2, null, {\"value\": 3.5, \"unit\": "
        "\"ms\"},"
        " \"5\", \"6\", \"7\", [8]], \"extra\": {\"x\": [1, 2]}},\n"
        "  {\"name\": \"b\", \"values\": []}\n"
        "]}";
    GpuDebugList l = gpudebug_read_list(string_make(reply, cstr_len(reply)), &m.a);
    EXPECT_EQ(l.ok, 1u);
    ASSERT_EQ(l.count, 2u);
    EXPECT_EQ(l.total_count, 2u);
    EXPECT_STREQ(l.children[0].name, "a");
    EXPECT_EQ(l.children[0].fetchable, 1u);
    // The count covers all eight elements although only six texts are kept, so a loop over the
    // values must stop at six as well as at value_count.
    EXPECT_EQ(l.children[0].value_count, 8u);
    EXPECT_STREQ(l.children[0].values[0], "1");
    EXPECT_STREQ(l.children[0].values[1], "2");
    // A null element keeps its slot as a null pointer, so later values do not shift. An object in
    // the next slot is read as its "value" member, without the unit.
    EXPECT_EQ(l.children[0].values[2], nullptr);
    EXPECT_STREQ(l.children[0].values[3], "3.5");
    EXPECT_STREQ(l.children[0].values[5], "6");
    EXPECT_EQ(l.children[1].fetchable, 0u);
    EXPECT_EQ(l.children[1].value_count, 0u);
}

TEST(GpuProfilerGpudebug, a_listing_of_more_than_64_children_grows) {
    GpuProfilerArena m;
    std::string reply = "{\"children\": [";
    // 200 children need more than one doubling from 64, so growth has to work repeatedly and keep
    // the entries already read.
    for (u32 i = 0; i < 200; i++) reply += (i ? ", " : "") + std::string("{\"name\": \"c") + std::to_string(i) + "\"}";
    reply += "]}";
    GpuDebugList l = gpudebug_read_list(string_make(reply.data(), (u32)reply.size()), &m.a);
    EXPECT_EQ(l.ok, 1u);
    ASSERT_EQ(l.count, 200u);
    EXPECT_STREQ(l.children[199].name, "c199");
}

TEST(GpuProfilerGpudebug, malformed_listings_give_what_was_read_and_are_not_ok) {
    // The count and ok are separate answers: a listing can hold usable children and still be
    // marked as not ok. A child counts only once its object has closed, so the cut listing gives 1
    // and the cut child 0. The largest 32-bit total is a valid number, but it fails against zero
    // children.
    struct Case {
        const char* what;
        const char* reply;
        u32 count;
        u32 ok;
    };
    const Case cases[] = {
        {"total count above the children", "{\"totalCount\": 3, \"children\": [{\"name\": \"a\"}, {\"name\": \"b\"}]}",
         2, 0},
        {"the same without a total count", "{\"children\": [{\"name\": \"a\"}, {\"name\": \"b\"}]}", 2, 1},
        {"not an object", "[1, 2]", 0, 0},
        {"a plain line", "ok", 0, 0},
        {"children not an array", "{\"children\": {\"name\": \"a\"}}", 0, 0},
        {"an unterminated listing", "{\"children\": [{\"name\": \"a\"}", 1, 0},
        {"an unterminated child", "{\"children\": [{\"name\": \"a\"", 0, 0},
        {"a key that is no string", "{totalCount: 1}", 0, 0},
        {"a key without its colon", "{\"totalCount\" 1}", 0, 0},
        {"a total count past 32 bits", "{\"totalCount\": 4294967296, \"children\": []}", 0, 0},
        {"a negative total count", "{\"totalCount\": -1, \"children\": []}", 0, 0},
        {"a fractional total count", "{\"totalCount\": 1.5, \"children\": []}", 0, 0},
        {"a value that is no value", "{\"children\": [{\"values\": [nope]}]}", 0, 0},
        {"values not an array", "{\"children\": [{\"values\": 1}]}", 0, 0},
        {"elements that are not objects", "{\"children\": [1, 2]}", 0, 0},
        {"the largest total count", "{\"totalCount\": 4294967295, \"children\": []}", 0, 0},
        {"an empty reply", "", 0, 0},
    };
    GpuProfilerArena m;
    TestLogCapture quiet;
    for (const Case& c : cases) {
        GpuDebugList l = gpudebug_read_list(string_make(c.reply, cstr_len(c.reply)), &m.a);
        EXPECT_EQ(l.count, c.count) << c.what;
        EXPECT_EQ(l.ok, c.ok) << c.what;
    }
}

TEST(GpuProfilerGpudebug, info_members_read_as_texts_and_objects_read_as_their_value) {
    GpuProfilerArena m;
    const char* reply =
        "{\"a\": \"text\", \"b\": 12.5, \"c\": {\"value\": 3, \"unit\": \"ms\"}, \"d\": {\"value\": \"s\", \"value\": "
        "\"t\"},"
        " \"e\": {\"unit\": \"ms\"}, \"f\": null, \"g\": true, \"h\": [1, 2], \"i\": {\"value\": null}, \"a\": "
        "\"second\"}";
    GpuDebugInfo info = gpudebug_read_info(string_make(reply, cstr_len(reply)), &m.a);
    EXPECT_EQ(info.ok, 1u);
    // Nine distinct keys plus the repeated "a" make ten: duplicates are stored as members of their
    // own, and the lookup stops at the first match.
    EXPECT_EQ(info.count, 10u);
    EXPECT_STREQ(gpudebug_info_find(&info, "a"), "text");  // the first equal key
    EXPECT_STREQ(gpudebug_info_find(&info, "b"), "12.5");
    EXPECT_STREQ(gpudebug_info_find(&info, "c"), "3");
    EXPECT_STREQ(gpudebug_info_find(&info, "d"), "t");  // the last "value" wins
    // A missing key, a null and an object without a usable "value" all look the same to the
    // lookup, so a caller cannot tell them apart by the null pointer.
    EXPECT_EQ(gpudebug_info_find(&info, "e"), nullptr);
    EXPECT_EQ(gpudebug_info_find(&info, "f"), nullptr);
    EXPECT_STREQ(gpudebug_info_find(&info, "g"), "true");
    EXPECT_STREQ(gpudebug_info_find(&info, "h"), "[1, 2]");
    EXPECT_EQ(gpudebug_info_find(&info, "i"), nullptr);
    EXPECT_EQ(gpudebug_info_find(&info, "missing"), nullptr);
    EXPECT_EQ(gpudebug_info_measure(&info, "b"), 12.5);
    // Text that is no measure reads as 0.0, the same as a measured zero. A caller that must tell
    // them apart has to look at the text itself.
    EXPECT_EQ(gpudebug_info_measure(&info, "a"), 0.0);
}

TEST(GpuProfilerGpudebug, the_65th_info_member_is_dropped_and_the_object_is_still_ok) {
    GpuProfilerArena m;
    std::string reply = "{";
    // Builds the keys k0 to k64, each with its own number as value. The table holds 64, so k63 is
    // the last one found, and ok gives no sign that k64 was dropped.
    for (u32 i = 0; i < 65; i++) reply += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
    reply += "}";
    GpuDebugInfo info = gpudebug_read_info(string_make(reply.data(), (u32)reply.size()), &m.a);
    EXPECT_EQ(info.ok, 1u);
    EXPECT_EQ(info.count, 64u);
    EXPECT_STREQ(gpudebug_info_find(&info, "k63"), "63");
    EXPECT_EQ(gpudebug_info_find(&info, "k64"), nullptr);
}

// Every case is not ok; the count shows how far reading got. A string value cut off by the end of
// the text still counts as a member, while a missing value or an unknown word does not.
TEST(GpuProfilerGpudebug, malformed_info_objects_keep_the_members_before_the_fault) {
    struct Case {
        const char* what;
        const char* reply;
        u32 count;
    };
    const Case cases[] = {
        {"unterminated", "{\"a\": 1, \"b\": 2", 2},
        {"an unterminated string", "{\"a\": 1, \"b\": \"x", 2},
        {"a key that is no string", "{\"a\": 1, b: 2}", 1},
        {"a missing colon", "{\"a\": 1, \"b\" 2}", 1},
        {"a word that is not null", "{\"a\": 1, \"b\": nope}", 1},
        {"a missing value", "{\"a\": 1, \"b\": }", 1},
        {"a malformed object value", "{\"a\": {\"value\" 1}, \"b\": 2}", 1},
        {"not an object", "error: no such node", 0},
    };
    GpuProfilerArena m;
    TestLogCapture quiet;
    for (const Case& c : cases) {
        GpuDebugInfo info = gpudebug_read_info(string_make(c.reply, cstr_len(c.reply)), &m.a);
        EXPECT_EQ(info.ok, 0u) << c.what;
        EXPECT_EQ(info.count, c.count) << c.what;
    }
}

// Times are converted to milliseconds: 250 us becomes 0.25, 2s becomes 2000 and 1500000 ns becomes
// 1.5. The unit must use up the rest of the text, so "4 ms " with its trailing space is refused,
// as is an unknown unit such as "fps". The bytes C2 B5 are the micro sign in UTF-8.
TEST(GpuProfilerGpudebug, measures_read_numbers_with_separators_and_units) {
    struct Case {
        const char* text;
        u32 ok;
        f64 value;
        u32 unit;
    };
    const Case cases[] = {
        {"1,234.5", 1, 1234.5, 0},
        {"-3 %", 1, -3, GPU_PROFILE_UNIT_PERCENT},
        {"-3%", 1, -3, GPU_PROFILE_UNIT_PERCENT},
        {"250 us", 1, 0.25, GPU_PROFILE_UNIT_MS},
        {"250 \xC2\xB5s", 1, 0.25, GPU_PROFILE_UNIT_MS},
        {"2s", 1, 2000, GPU_PROFILE_UNIT_MS},
        {"4 ms", 1, 4, GPU_PROFILE_UNIT_MS},
        {"1500000 ns", 1, 1.5, GPU_PROFILE_UNIT_MS},
        {"512 B", 1, 512, GPU_PROFILE_UNIT_BYTES},
        {"512 bytes", 1, 512, GPU_PROFILE_UNIT_BYTES},
        {"1e3", 1, 1000, 0},
        {"7  ms", 1, 7, GPU_PROFILE_UNIT_MS},
        {".5", 1, 0.5, 0},
        {"60 fps", 0, 0, 0},
        {"ms", 0, 0, 0},
        {"4 ms ", 0, 0, 0},
        {",5", 0, 0, 0},
        {"e5", 0, 0, 0},
        {"+5", 0, 0, 0},
        {"-", 0, 0, 0},
        {"", 0, 0, 0},
        {"n/a", 0, 0, 0},
        {"1-2", 0, 0, 0},
    };
    for (const Case& c : cases) {
        // No row expects -99 or 99, so a reader that reports success without writing its outputs
        // is caught.
        f64 value = -99;
        u32 unit = 99;
        EXPECT_EQ(gpudebug_parse_measure(c.text, &value, &unit), c.ok) << c.text;
        // The outputs are not compared after a refusal, so callers should not rely on what they
        // hold then.
        if (!c.ok) continue;
        EXPECT_NEAR(value, c.value, 1e-9) << c.text;
        EXPECT_EQ(unit, c.unit) << c.text;
    }
    f64 v;
    u32 u;
    EXPECT_EQ(gpudebug_parse_measure(nullptr, &v, &u), 0u);
}

TEST(GpuProfilerGpudebug, stage_names_and_counts_are_recognised) {
    // The codes are 1 for vertex, 2 for fragment and 3 for compute or kernel; 0 covers both an
    // unknown name and a null pointer. Case does not matter, and words may follow the stage name.
    EXPECT_EQ(gpudebug_stage_of("Vertex"), 1u);
    EXPECT_EQ(gpudebug_stage_of("fragment shader"), 2u);
    EXPECT_EQ(gpudebug_stage_of("Compute"), 3u);
    EXPECT_EQ(gpudebug_stage_of("Kernel"), 3u);
    EXPECT_EQ(gpudebug_stage_of("mesh"), 0u);
    EXPECT_EQ(gpudebug_stage_of(nullptr), 0u);
    struct Case {
        const char* text;
        u32 ok;
        u32 value;
    };
    // The whole text must be digits and fit into 32 bits: 4294967295 is accepted, one more is
    // refused instead of wrapping to 0, and a trailing space or letter is refused too.
    const Case counts[] = {{"0", 1, 0},          {"4294967295", 1, 4294967295u},
                           {"4294967296", 0, 0}, {"99999999999", 0, 0},
                           {"", 0, 0},           {"-1", 0, 0},
                           {"1 ", 0, 0},         {"12a", 0, 0}};
    for (const Case& c : counts) {
        u32 out = 7;
        EXPECT_EQ(gpudebug_parse_u32(string_make(c.text, cstr_len(c.text)), &out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, c.value) << c.text;
        }
    }
}

TEST(GpuProfilerGpudebug, list_next_takes_a_comma_and_stops_at_the_closing_byte) {
    JsonReader r;
    // The positions matter below: the comma is at 1, the x at 3, the bracket at 5, and 6 is the
    // end. The first call skips the blank, takes the comma and stops at 2.
    json_reader_init(&r, " , x ]", nullptr);
    EXPECT_EQ(gpudebug_list_next(&r, ']'), 1u);
    EXPECT_EQ(r.pos, 2u);
    r.pos = 3;
    EXPECT_EQ(gpudebug_list_next(&r, ']'), 1u);  // another byte: another element
    r.pos = 4;
    EXPECT_EQ(gpudebug_list_next(&r, ']'), 0u);
    r.pos = 6;
    // The end of the text gives the same 0 as the closing byte, so a caller must still check for
    // that byte to tell a finished list from a cut one.
    EXPECT_EQ(gpudebug_list_next(&r, ']'), 0u);  // the end
}

// These tests call the series reader directly and never step the walk, so an empty transport is
// enough.
struct GpudebugSeriesTest : ::testing::Test {
    GpuProfilerArena m;
    GpuProfile p;
    GpuDebugWalk walk;
    void SetUp() override {
        gpu_profile_init(&p, &m.a);
        GpuDebugTransport none = {};
        gpudebug_walk_init(&walk, &p, &none, &m.a);
        // Sample times are nanoseconds and are stored in milliseconds relative to this origin: a t
        // of 1500000 becomes (1500000 - 1000000) / 1000000 = 0.5.
        walk.timeline_origin = 1000000;
        // The order fixes the indexes used below: counter 0 already has the value 12, and counter
        // 1 is still zero.
        gpu_profile_add_counter(&p, 0, string_make("set", 3), 12, GPU_PROFILE_UNIT_NONE, 0, 0);
        gpu_profile_add_counter(&p, 0, string_make("zero", 4), 0, GPU_PROFILE_UNIT_NONE, 0, 0);
    }
    u32 read(const char* text, u32 counter) {
        return gpudebug_read_series(&walk, string_make(text, cstr_len(text)), counter);
    }
    // The index is not checked; only 0 and 1 exist in this fixture.
    const GpuProfileCounter& counter(u32 i) { return ((GpuProfileCounter*)p.counters.data)[i]; }
};

TEST_F(GpudebugSeriesTest, a_percentage_series_sets_a_zero_counter_and_keeps_a_set_one) {
    const char* series =
        "{\"unit\": \"Percentage of peak\", \"average\": 40, \"x\": [1], \"samples\": "
        "[{\"t\": 1500000, \"v\": 30, \"w\": 1}, {\"t\": 2500000, \"v\": 50}]}";
    ASSERT_EQ(read(series, 1), 1u);
    EXPECT_EQ(counter(1).value, 40.0);
    EXPECT_EQ(counter(1).unit, (u8)GPU_PROFILE_UNIT_PERCENT);
    EXPECT_EQ(counter(1).sample_first, 0u);
    EXPECT_EQ(counter(1).sample_count, 2u);
    const GpuProfileCounterSample* s = (const GpuProfileCounterSample*)p.samples.data;
    EXPECT_FLOAT_EQ(s[0].t_ms, 0.5f);
    EXPECT_FLOAT_EQ(s[1].value, 50.0f);
    // The series is accepted although counter 0 already has a value: its samples are attached, but
    // the average of 99 and the percent unit do not replace the 12 and its unit.
    ASSERT_EQ(read("{\"unit\": \"%\", \"average\": 99, \"samples\": [{\"t\": 1000000, \"v\": 1}]}", 0), 1u);
    EXPECT_EQ(counter(0).value, 12.0);
    EXPECT_EQ(counter(0).unit, (u8)GPU_PROFILE_UNIT_NONE);
    // Samples of all counters share one array, and each counter holds a range of it. The first
    // series took indexes 0 and 1, so this one starts at 2.
    EXPECT_EQ(counter(0).sample_first, 2u);
    EXPECT_EQ(counter(0).sample_count, 1u);
}

TEST_F(GpudebugSeriesTest, an_empty_series_reads_and_malformed_ones_answer_0) {
    // An empty sample list is a valid series, so the reader answers 1; 0 is kept for malformed
    // text and unknown counters.
    ASSERT_EQ(read("{\"samples\": []}", 1), 1u);
    EXPECT_EQ(counter(1).sample_count, 0u);
    const char* bad[] = {
        "",
        "[]",
        "{\"samples\": [{\"t\": 1, \"v\": 2}",
        "{\"samples\": {\"t\": 1}}",
        "{\"samples\": [{\"t\": 1, \"v\": 2]}",
        "{\"samples\": [1]}",
        "{samples: []}",
        "{\"samples\" []}",
        "{\"average\": 1",
    };
    TestLogCapture quiet;
    for (const char* text : bad) EXPECT_EQ(read(text, 1), 0u) << text;
    EXPECT_EQ(read("{}", 7), 0u);  // no such counter
}

}  // namespace
