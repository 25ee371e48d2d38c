// Tests of the progress channel, in one process and across a child.
#include "lib/proc_progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "os/os_env.h"
#include "os/os_pipe.h"
#include "os/os_process.h"
#include "support/test_log_capture.h"
#include "support/test_pipe.h"

// Checks a channel that sends fixed-size progress records through a pipe whose number arrives in
// an environment variable. Most tests hold both ends in one process: they put the write end's
// number in QV_PROGRESS, open the channel, send, and then read either the raw bytes or the decoded
// record. QV_PROGRESS_LAYOUT chooses between a long and a short record and has to be set before
// the channel is opened. The last test starts this same executable as a child, which reports back
// over a real inherited pipe.
static std::string handle_text(OsHandle h) {
    return std::to_string((u64)(uintptr_t)h);
}

// The environment belongs to the whole process, so both variables are removed after each test.
// Otherwise a layout left by one test would change the record size in the next.
struct ProgressTest : TestPipeFixture {
    void TearDown() override {
        TestPipeFixture::TearDown();
        os_env_set("QV_PROGRESS", nullptr);
        os_env_set("QV_PROGRESS_LAYOUT", nullptr);
    }
};

TEST_F(ProgressTest, opens_only_on_a_pipe_number_and_clears_the_variable) {
    ProgressChannel ch;
    os_env_set("QV_PROGRESS", handle_text(write_end).c_str());
    qv_progress_open(&ch);
    EXPECT_EQ(ch.open, 1u);
    EXPECT_EQ(ch.pipe, write_end);
    char buf[64];
    EXPECT_EQ(os_env_get("QV_PROGRESS", buf, sizeof(buf)), 0u) << "children must not inherit the number";

    struct Case {
        std::string value;
        // Null expects the "not a pipe" line built from the value, an empty string expects no log
        // line at all, and other text is the exact line expected.
        const char* error;
    };
    // The table names this descriptor as file + 1.
    int file = open("/dev/null", O_WRONLY);
    const Case cases[] = {
        {"12a", "qv_progress_open: unparseable QV_PROGRESS value '12a'"},
        {"", "qv_progress_open: unparseable QV_PROGRESS value ''"},  // set but empty
        {"-3", "qv_progress_open: unparseable QV_PROGRESS value '-3'"},
        {std::to_string(file + 1), nullptr},  // a device, not a pipe
        {"4000000", nullptr},                 // nothing open there
        // Wider than a descriptor: cut to 32 bits it would name the pipe.
        {std::to_string((1ull << 32) + (u64)(uintptr_t)write_end), nullptr},
        {std::string(32, '1'), ""},  // longer than 31 characters: silently closed
    };
    for (const Case& c : cases) {
        // A new capture for each case, so the line counts below cover one open only.
        TestLogCapture log;
        os_env_set("QV_PROGRESS", c.value.c_str());
        // ch is still open from the first part when the loop starts, so a failed open has to reset
        // the flag itself and not just leave it alone.
        qv_progress_open(&ch);
        EXPECT_EQ(ch.open, 0u) << c.value;
        EXPECT_EQ(os_env_get("QV_PROGRESS", buf, sizeof(buf)), 0u) << "cleared even when unusable: " << c.value;
        if (!c.error) {
            ASSERT_EQ(log.lines.size(), 1u) << c.value;
            EXPECT_EQ(log.last(), "qv_progress_open: QV_PROGRESS value '" + c.value + "' is not a pipe");
        } else if (*c.error) {
            EXPECT_EQ(log.last(), c.error);
            EXPECT_EQ(log.lines[0].tag, "lib");
        } else {
            EXPECT_TRUE(log.lines.empty());
        }
        qv_progress_send(&ch, 3, 1, 2, "dropped");  // a closed channel ignores sends
    }
    close(file);
}

TEST_F(ProgressTest, layout_variable_picks_the_record_size_and_messages_are_cut) {
    struct Case {
        const char* layout;
        u32 size;
    };
    // Only the exact text "3" selects the long record. "33" and "03" show that neither the first
    // character nor the numeric value is enough. The sizes are 40 bytes of fields plus a message
    // of 256 or 64.
    const Case cases[] = {{"3", 296}, {"33", 104}, {"03", 104}, {nullptr, 104}};
    std::string long_message(300, 'm');
    for (const Case& c : cases) {
        os_env_set("QV_PROGRESS_LAYOUT", c.layout);
        os_env_set("QV_PROGRESS", handle_text(write_end).c_str());
        ProgressChannel ch;
        qv_progress_open(&ch);
        ASSERT_EQ(ch.open, 1u);
        qv_progress_report(&ch, 4, 1000, 2000, 3, 4, long_message.c_str());
        // Larger than either record, so n shows the size that was really sent.
        u8 raw[512];
        u32 n = os_pipe_read(read_end, raw, sizeof(raw));
        ASSERT_EQ(n, c.size) << (c.layout ? c.layout : "absent");
        u32 magic, state;
        i32 counters[4];
        u64 values[2];
        memcpy(&magic, raw, 4);
        memcpy(&state, raw + 4, 4);
        // The two counters are stored twice, at offsets 8 and 32, with the two 64-bit values
        // between them at 16. A report fills both copies.
        memcpy(counters, raw + 8, 8);
        memcpy(values, raw + 16, 16);
        memcpy(counters + 2, raw + 32, 8);
        EXPECT_EQ(magic, c.size == 296 ? 0x51765003u : 0x51765002u);
        EXPECT_EQ(state, 4u);
        EXPECT_EQ(values[0], 1000u);
        EXPECT_EQ(values[1], 2000u);
        EXPECT_EQ(counters[0], 3);
        EXPECT_EQ(counters[1], 4);
        EXPECT_EQ(counters[2], 3);
        EXPECT_EQ(counters[3], 4);
        const char* msg = (const char*)raw + 40;
        // The 300 characters are cut to leave room for the terminating zero: 255 of 256, or 63 of
        // 64.
        EXPECT_EQ(strlen(msg), c.size == 296 ? 255u : 63u);
        // The rest of the record must be zero too, so that no leftover memory goes down the pipe.
        for (u32 i = 40 + (u32)strlen(msg); i < c.size; i++) ASSERT_EQ(raw[i], 0) << i;
    }
}

TEST_F(ProgressTest, written_records_are_terminated_in_both_layouts) {
    ProgressRecord full;
    // Leaves the message without a zero anywhere, so the terminator read back can only come from
    // the write.
    memset(&full, 'x', sizeof(full));
    for (const char* layout : {"3", "2"}) {
        os_env_set("QV_PROGRESS_LAYOUT", layout);
        os_env_set("QV_PROGRESS", handle_text(write_end).c_str());
        ProgressChannel ch;
        qv_progress_open(&ch);
        ASSERT_EQ(qv_progress_write(&ch, &full), 1u);
        u8 raw[512];
        u32 n = os_pipe_read(read_end, raw, sizeof(raw));
        ASSERT_EQ(n, *layout == '3' ? 296u : 104u);
        // The bound keeps the scan inside the record: a missing terminator would give 256 or 64
        // here.
        EXPECT_EQ(strnlen((const char*)raw + 40, n - 40), *layout == '3' ? 255u : 63u) << layout;
    }
}

TEST_F(ProgressTest, last_state_skips_0_7_and_8_even_when_closed) {
    ProgressChannel ch;
    qv_progress_open(&ch);  // no variable: closed
    EXPECT_EQ(ch.open, 0u);
    // Only this 5 is remembered; the three sends after it must leave last_state as it is.
    qv_progress_send(&ch, 5, 0, 0, nullptr);
    qv_progress_send(&ch, 7, 0, 0, nullptr);
    qv_progress_send(&ch, 8, 0, 0, nullptr);
    qv_progress_send(&ch, 0, 0, 0, nullptr);
    EXPECT_EQ(ch.last_state, 5u);
}

TEST_F(ProgressTest, parent_reads_short_records_in_long_form) {
    os_env_set("QV_PROGRESS", handle_text(write_end).c_str());
    ProgressChannel ch;
    qv_progress_open(&ch);
    qv_progress_report(&ch, 6, 11, 22, -1, 9, "short one");
    RecordChannel reader = qv_progress_reader_init(read_end);
    ProgressRecord r;
    ASSERT_EQ(qv_progress_read(&reader, &r), 1u);
    // No layout is set, so the record travels in the short form, and the reader rewrites the magic
    // as well as widening the message.
    EXPECT_EQ(r.magic, QV_PROGRESS_MAGIC_LONG);
    EXPECT_EQ(r.state, 6u);
    EXPECT_EQ(r.value1, 11u);
    EXPECT_EQ(r.value2, 22u);
    EXPECT_EQ(r.counter1, -1);
    EXPECT_EQ(r.counter2_repeat, 9);
    EXPECT_STREQ(r.message, "short one");
    for (u32 i = 10; i < 256; i++) ASSERT_EQ(r.message[i], 0);
    // A send carries just the state, the two counters and the message. Its values and the repeated
    // counters arrive as 0, unlike those of a report.
    qv_progress_send(&ch, 2, 5, 6, nullptr);
    ASSERT_EQ(qv_progress_read(&reader, &r), 1u);
    EXPECT_EQ(r.counter1_repeat, 0) << "sent without values";
    EXPECT_EQ(r.value1, 0u);
    qv_progress_close(&ch);
    write_end = nullptr;  // closed by the channel
}

// The child's half of the cross-process test below: it runs only when started by it.
TEST(ProgressChild, reports_from_the_environment) {
    char role[16];
    if (!os_env_get("QV_TEST_PROGRESS_ROLE", role, sizeof(role))) GTEST_SKIP() << "runs as a child only";
    ProgressChannel ch;
    qv_progress_open(&ch);
    ASSERT_EQ(ch.open, 1u);
    char left[32];
    if (os_env_get("QV_PROGRESS", left, sizeof(left))) {
        // The parent discards this process's output, so the failure travels over the channel,
        // where the parent prints it as last.message.
        qv_progress_send(&ch, QV_PROGRESS_STATE_FAILED, 1, 0, "QV_PROGRESS still set");
        return;
    }
    // The shift puts value1 above 32 bits from the first record on (1 << 33 is 8589934592), and
    // the parent can recompute it from the counter. The negated counter checks the sign.
    for (i32 i = 1; i <= 200; i++) qv_progress_report(&ch, 3, (u64)i << 33, 7, i, -i, "loading");
    qv_progress_send(&ch, 5, 200, 0, std::string(300, 'd').c_str());
    qv_progress_close(&ch);
}

// A real child started with the progress pipe as its extra pipe, in both layouts.
TEST(ProgressChannelProcess, child_reports_reach_the_parent) {
    char exe[4096];
    ASSERT_GT(os_exe_path(exe, sizeof(exe)), 0u);
    // The filter names the child test exactly, so the new process runs that test and not this one,
    // which would start children of its own.
    std::string cmd = std::string(exe) + " --gtest_filter=ProgressChild.reports_from_the_environment";
    for (u32 long_layout = 0; long_layout < 2; long_layout++) {
        OsEnvPair env[2] = {{"QV_TEST_PROGRESS_ROLE", "child"}, qv_progress_layout_env()};
        OsProcessDesc d = {};
        d.command_line = cmd.c_str();
        d.env_pairs = env;
        // The layout pair is always in the array but counted only on the second pass, so the first
        // child uses the short record.
        d.env_count = long_layout ? 2 : 1;
        d.extra_pipe_var = "QV_PROGRESS";
        d.capture = 1;
        d.output_to_null = 1;
        OsProcess p = os_process_start_ex(&d);
        ASSERT_NE(p.pid, 0);
        RecordChannel reader = qv_progress_reader_init(os_process_extra_pipe(&p));
        ProgressRecord r = {}, last = {};
        // exit_code starts at a failing value, so the check for 0 passes only if the poll has
        // stored the child's real code.
        i32 previous = 0, exit_code = -1;
        u32 running = 1;
        while (running) {
            // The poll comes before the drain. Once it reports the end, the child can write no
            // more, so the drain that follows picks up its last records. In the other order,
            // records written between the last read and the exit would be lost.
            running = os_process_poll(&p, &exit_code);
            while (qv_progress_read(&reader, &r)) {
                if (r.state == 3) {
                    EXPECT_GT(r.counter1, previous) << "records arrive whole and in order";
                    EXPECT_EQ(r.value1, (u64)r.counter1 << 33);
                    EXPECT_EQ(r.counter2_repeat, -r.counter1);
                    previous = r.counter1;
                }
                last = r;
            }
            if (running) usleep(1000);
        }
        // The reader uses a pipe handle taken from p, so p is closed only after the last read.
        os_process_close(&p);
        EXPECT_EQ(exit_code, 0);
        // A child that found QV_PROGRESS still set ends on the failed state instead, and its
        // message is printed here.
        EXPECT_EQ(last.state, 5u) << last.message;
        EXPECT_EQ(last.counter1, 200);
        EXPECT_EQ(strlen(last.message), long_layout ? 255u : 63u);
    }
}
