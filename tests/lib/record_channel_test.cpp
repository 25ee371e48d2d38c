// Tests of the record channel.
#include "lib/record_channel.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "os/os_pipe.h"
#include "support/test_log_capture.h"
#include "support/test_pipe.h"

// Drives a record channel through a pipe: each pipe test sends bytes into the write end, then
// checks what record_channel_read returns and which bytes it delivers. The sends finish before the
// read starts, so a test decides exactly how the stream is cut into pieces. The channel holds
// incomplete bytes from one read to the next, which makes the order of sends and reads part of
// what is tested. The last test needs no pipe, because the layout checks fire while a channel is
// being created.
struct RecordChannelTest : TestPipeFixture {
    void send(const void* p, u32 n) { ASSERT_EQ(os_pipe_write(write_end, p, n), 1u); }
};

// The magic overwrites the first four fill bytes in native byte order, so size must be at least 4.
static std::vector<u8> record(u32 magic, u32 size, u8 fill) {
    std::vector<u8> r(size, fill);
    memcpy(r.data(), &magic, 4);
    return r;
}

TEST_F(RecordChannelTest, newest_of_several_ready_records_is_delivered) {
    RecordChannel ch = record_channel_init_one(read_end, 16);
    u8 out[16];
    EXPECT_EQ(record_channel_read(&ch, out), 0u);
    // The fill byte is the record's number, so out[0] == 3 shows that records 1 and 2 were dropped
    // rather than queued for later reads.
    for (u8 i = 1; i <= 3; i++) {
        std::vector<u8> r(16, i);
        send(r.data(), 16);
    }
    ASSERT_EQ(record_channel_read(&ch, out), 1u);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(record_channel_read(&ch, out), 0u);
}

TEST_F(RecordChannelTest, record_arriving_in_pieces) {
    RecordChannel ch = record_channel_init_magic(read_end, 100, 0xABCD0001u);
    std::vector<u8> r = record(0xABCD0001u, 100, 7);
    u8 out[100];
    // One byte cuts the record inside its magic; the pieces then add up as 1 + 50 + 49 = 100.
    send(r.data(), 1);
    EXPECT_EQ(record_channel_read(&ch, out), 0u);
    send(r.data() + 1, 50);
    EXPECT_EQ(record_channel_read(&ch, out), 0u);
    send(r.data() + 51, 49);
    ASSERT_EQ(record_channel_read(&ch, out), 1u);
    EXPECT_EQ(memcmp(out, r.data(), 100), 0);
}

TEST_F(RecordChannelTest, stray_bytes_warn_once_and_resync_on_the_magic) {
    const RecordLayout layouts[2] = {{40, 0x51765003u}, {8, 0x51765002u}};
    RecordChannel ch = record_channel_init(read_end, layouts, 2);
    std::vector<u8> big = record(0x51765003u, 40, 1), small = record(0x51765002u, 8, 2);
    TestLogCapture log;
    // In little-endian order the two magics begin with bytes 3 and 2, which also occur among these
    // strays, so matching a single byte is not enough to resync.
    send("\x01\x02\x03\x04\x05", 5);
    send(small.data(), 8);
    u8 out[40];
    ASSERT_EQ(record_channel_read(&ch, out), 1u);
    EXPECT_EQ(ch.last_layout, 1u);
    EXPECT_EQ(memcmp(out, small.data(), 8), 0);
    // The channel loses its place a second time here, yet the log must still hold one line at the
    // end.
    send("zz", 2);
    send(big.data(), 40);
    ASSERT_EQ(record_channel_read(&ch, out), 1u);
    EXPECT_EQ(ch.last_layout, 0u);
    ASSERT_EQ(log.lines.size(), 1u) << "warned only the first time";
    EXPECT_EQ(log.lines[0].level, OS_LOG_WARN);
    EXPECT_EQ(log.last(),
              "record channel: desynchronized \xE2\x80\x94 a writer with a different record layout is sharing this "
              "pipe; resyncing");
}

TEST_F(RecordChannelTest, broken_pipe_reads_as_no_data_and_keeps_what_it_holds) {
    RecordChannel ch = record_channel_init_one(read_end, 8);
    send("abc", 3);
    os_pipe_close(&write_end);
    u8 out[8];
    EXPECT_EQ(record_channel_read(&ch, out), 0u);
    EXPECT_EQ(ch.held, 3u);
}

TEST(RecordChannelDeathTest, layout_checks_assert) {
    RecordChannel ch = record_channel_init_one(nullptr, 512);
    EXPECT_EQ(ch.layouts[0].size, 512u);
    EXPECT_DEATH(record_channel_init_one(nullptr, 513), "rec_size 513 out of bounds \\(1\\.\\.512\\)");
    EXPECT_DEATH(record_channel_init_one(nullptr, 0), "rec_size 0 out of bounds");
    EXPECT_DEATH(record_channel_init_magic(nullptr, 3, 0xABCD0001u), "rec_size 3 cannot hold its 4-byte magic");
    // A magic of 0 counts as having none, which is accepted for a single layout only.
    const RecordLayout one_without_magic[2] = {{16, 0x11u}, {16, 0}};
    EXPECT_DEATH(record_channel_init(nullptr, one_without_magic, 2), "several layouts need a leading magic each");
    const RecordLayout three[3] = {{16, 1}, {16, 2}, {16, 3}};
    EXPECT_DEATH(record_channel_init(nullptr, three, 3), "layout count 3 out of bounds \\(1\\.\\.2\\)");
}
