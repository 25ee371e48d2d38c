// Tests of the message ring.
#include "lib/msg_ring.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/rng.h"

struct Block {
    MessageRing header;
    alignas(8) u8 data[64] = {};
};

static void put(MessageRing* r, u32 tag, u32 length) {
    u8* p = (u8*)msg_ring_reserve(r, tag, length);
    ASSERT_NE(p, nullptr);
    memset(p, (int)tag, length);
}

TEST(MsgRing, payload_limits_and_sizes) {
    Block b;
    msg_ring_init(&b.header, b.data, 64);
    EXPECT_EQ(msg_ring_data(&b.header), b.data);
    EXPECT_EQ(msg_ring_max_payload(&b.header), 24u);
    EXPECT_EQ(msg_ring_reserve(&b.header, 1, 25), nullptr);
    EXPECT_NE(msg_ring_reserve(&b.header, 1, 1), nullptr);
    EXPECT_EQ(msg_ring_used(&b.header), 12u);
    EXPECT_EQ(msg_ring_reservable(&b.header), 24u);
}

TEST(MsgRing, peek_sees_only_published_and_repeats_until_release) {
    Block b;
    msg_ring_init(&b.header, b.data, 64);
    put(&b.header, 7, 5);
    RingMessage m;
    EXPECT_EQ(msg_ring_peek(&b.header, &m), 0u);
    EXPECT_EQ(msg_ring_publish(&b.header), 0u);
    ASSERT_EQ(msg_ring_peek(&b.header, &m), 1u);
    EXPECT_EQ(m.tag, 7u);
    EXPECT_EQ(m.length, 5u);
    RingMessage again;
    ASSERT_EQ(msg_ring_peek(&b.header, &again), 1u);
    EXPECT_EQ(again.payload, m.payload);
    EXPECT_EQ(msg_ring_release(&b.header), 0u);
    EXPECT_EQ(msg_ring_peek(&b.header, &m), 0u);
}

TEST(MsgRing, wraps_with_a_marker_only_when_the_start_has_room) {
    Block b;
    msg_ring_init(&b.header, b.data, 64);
    RingMessage m;
    // Move the cursor to offset 44 (20 bytes before the end), everything released.
    put(&b.header, 1, 24);  // 32 bytes
    put(&b.header, 2, 4);   // 12 bytes
    msg_ring_publish(&b.header);
    ASSERT_EQ(msg_ring_peek(&b.header, &m), 1u);
    msg_ring_release(&b.header);  // frees the first 32 bytes only
    // 16-byte payload needs 24: 20 left before the end, 32 free at the start but the write
    // must not pass the unreleased message at 32..44: total free 52 - 20 = 32 >= 24, so it wraps.
    u8* p = (u8*)msg_ring_reserve(&b.header, 3, 16);
    ASSERT_EQ(p, b.data + 8) << "placed at offset 0 after a wrap marker";
    u32 marker;
    memcpy(&marker, b.data + 44, 4);
    EXPECT_EQ(marker, MSG_RING_WRAP);
    msg_ring_publish(&b.header);
    ASSERT_EQ(msg_ring_peek(&b.header, &m), 1u);
    EXPECT_EQ(m.tag, 2u);
    msg_ring_release(&b.header);
    ASSERT_EQ(msg_ring_peek(&b.header, &m), 1u) << "the consumer skips the marker";
    EXPECT_EQ(m.tag, 3u);
    EXPECT_EQ(m.payload, b.data + 8);

    // Refusal: 20 bytes to the end, only 20 more free at the start.
    Block c;
    msg_ring_init(&c.header, c.data, 64);
    put(&c.header, 1, 12);  // 0..20
    put(&c.header, 2, 16);  // 20..44
    msg_ring_publish(&c.header);
    ASSERT_EQ(msg_ring_peek(&c.header, &m), 1u);
    msg_ring_release(&c.header);  // 20 free at the start, 20 at the end
    u8 before[64];
    memcpy(before, c.data, 64);
    EXPECT_EQ(msg_ring_reserve(&c.header, 3, 16), nullptr);
    EXPECT_EQ(memcmp(before, c.data, 64), 0) << "a refusal writes nothing";
    EXPECT_EQ(msg_ring_reservable(&c.header), 12u);
}

TEST(MsgRing, keeps_working_across_the_u32_position_wrap) {
    Block b;
    msg_ring_init(&b.header, b.data, 64);
    const u32 start = 0xFFFFFF00u;
    b.header.read_position = b.header.write_position = b.header.write_cursor = b.header.next_read = start;
    Pcg32 g;
    pcg32_seed(&g, 4, 4);
    for (u32 i = 0; i < 200; i++) {
        u32 len = pcg32_range_u32(&g, 0, 25);
        put(&b.header, i, len);
        msg_ring_publish(&b.header);
        RingMessage m;
        ASSERT_EQ(msg_ring_peek(&b.header, &m), 1u);
        EXPECT_EQ(m.tag, i);
        EXPECT_EQ(m.length, len);
        msg_ring_release(&b.header);
    }
    EXPECT_LT(b.header.write_cursor, start) << "positions passed 2^32";
}

TEST(MsgRing, corrupt_length_is_not_handed_out) {
    Block b;
    msg_ring_init(&b.header, b.data, 64);
    put(&b.header, 1, 4);
    msg_ring_publish(&b.header);
    u32 bad = 1000;
    memcpy(b.data, &bad, 4);
    RingMessage m;
    EXPECT_EQ(msg_ring_peek(&b.header, &m), 0u);
    // A length (not the wrap marker) in the area's last 4 bytes: its header would end past the area.
    Block c;
    msg_ring_init(&c.header, c.data, 64);
    u32 zero = 0;
    memcpy(c.data + 60, &zero, 4);
    c.header.read_position = c.header.next_read = 60;
    c.header.write_position = c.header.write_cursor = 72;
    EXPECT_EQ(msg_ring_peek(&c.header, &m), 0u);
}

// What the producer has not published (written, or torn by a faulty peer) is never handed out, and
// the read position never passes the write position: a message or wrap marker claiming more bytes
// than were published is refused and leaves the ring as it was.
TEST(MsgRing, claims_past_the_published_bytes_are_refused) {
    struct MsgRingClaimCase {
        const char* what;
        u32 read, written, offset, length;  // the length word placed at the read offset
    } cases[] = {
        {"a message longer than the published bytes", 0, 12, 0, 40},
        {"a message ending just past them", 0, 12, 0, 5},
        {"a wrap marker when the lap is not published", 40, 48, 40, MSG_RING_WRAP},
        {"a wrap marker past the u32 wrap", 0xFFFFFFE8u, 0xFFFFFFF0u, 40, MSG_RING_WRAP},
    };
    for (const MsgRingClaimCase& c : cases) {
        Block b;
        msg_ring_init(&b.header, b.data, 64);
        b.header.read_position = b.header.next_read = c.read;
        b.header.write_position = b.header.write_cursor = c.written;
        memcpy(b.data + c.offset, &c.length, 4);
        RingMessage m;
        EXPECT_EQ(msg_ring_peek(&b.header, &m), 0u) << c.what;
        EXPECT_EQ(b.header.read_position, c.read) << c.what;
    }
    // The same ring with an honest length hands the message out.
    Block ok;
    msg_ring_init(&ok.header, ok.data, 64);
    put(&ok.header, 7, 4);
    msg_ring_publish(&ok.header);
    RingMessage m;
    ASSERT_EQ(msg_ring_peek(&ok.header, &m), 1u);
    EXPECT_EQ(m.length, 4u);
}

// A child process maps the same memory at another address and produces; the parent consumes.
TEST(MsgRing, producer_and_consumer_in_two_processes) {
    const u32 capacity = 4096, count = 20000;
    int fd = memfd_create("msg-ring-test", 0);
    ASSERT_GE(fd, 0);
    const size_t size = 64 + capacity;
    ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
    u8* mine = (u8*)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mine, MAP_FAILED);
    MessageRing* ring = (MessageRing*)mine;
    msg_ring_init(ring, mine + 64, capacity);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        u8* other = (u8*)mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (other == MAP_FAILED || other == mine) _exit(2);
        MessageRing* r = (MessageRing*)other;
        Pcg32 g;
        pcg32_seed(&g, 99, 1);
        for (u32 i = 0; i < count; i++) {
            u32 len = pcg32_range_u32(&g, 0, msg_ring_max_payload(r) / 4);
            u8* p;
            while (!(p = (u8*)msg_ring_reserve(r, i, len))) {
                msg_ring_publish(r);
                usleep(10);
            }
            for (u32 k = 0; k < len; k++) p[k] = (u8)(i * 31 + k);
            if (i % 7 == 0) msg_ring_publish(r);
        }
        msg_ring_publish(r);
        _exit(0);
    }
    Pcg32 g;
    pcg32_seed(&g, 99, 1);
    u32 received = 0, bad = 0;
    while (received < count) {
        RingMessage m;
        if (!msg_ring_peek(ring, &m)) {
            usleep(10);
            continue;
        }
        u32 len = pcg32_range_u32(&g, 0, msg_ring_max_payload(ring) / 4);
        if (m.tag != received || m.length != len) bad++;
        for (u32 k = 0; k < m.length; k++) bad += m.payload[k] != (u8)(received * 31 + k);
        msg_ring_release(ring);
        received++;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(bad, 0u);
    munmap(mine, size);
    close(fd);
}
