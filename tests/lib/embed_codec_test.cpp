// Tests of the embedded-mode message codec.
#include "lib/embed_codec.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// A zeroed frame with the given header; at least a full body follows.
static std::vector<u8> frame(u16 kind, u16 size) {
    // A size of 23 still yields 28 bytes, the same as 24, so the reader's verdict on a short size
    // comes from the size field and not from bytes that have yet to arrive.
    std::vector<u8> f(4 + (size >= 24 ? size : 24), 0);
    memcpy(f.data(), &kind, 2);
    memcpy(f.data() + 2, &size, 2);
    return f;
}

TEST(EmbedCodec, size_and_kind_checks) {
    struct Case {
        u16 kind, size;
        u32 game;
        i32 result;
    };
    // Kind 10 carries text, so it passes from 24 up to 1048, which is 24 fixed bytes plus 1024 of
    // text. Kind 3 accepts exactly 24. The game value picks the direction: 37 passes with 1, while
    // 32 fails with 0 and 1 fails with 1.
    const Case cases[] = {
        {10, 24, 0, 1},  {10, 1048, 0, 1}, {10, 1049, 0, -1}, {3, 25, 0, -1},  {3, 23, 0, -1},
        {32, 24, 0, -1}, {1, 24, 1, -1},   {37, 1048, 1, 1},  {18, 24, 0, -1}, {39, 24, 1, -1},
    };
    for (const Case& c : cases) {
        std::vector<u8> f = frame(c.kind, c.size);
        std::vector<u8> buf(2048);
        EmbedReader r;
        embed_reader_init(&r, buf.data(), (u32)buf.size(), c.game);
        u32 room;
        // Each read goes space, copy, commit, next. The copy does not check room, as 2048 bytes
        // hold even the 1053-byte frame of the 1049 row.
        u8* at = embed_reader_space(&r, &room);
        memcpy(at, f.data(), f.size());
        embed_reader_commit(&r, (u32)f.size());
        EmbedMessage m;
        EXPECT_EQ(embed_reader_next(&r, &m), c.result) << "kind " << c.kind << " size " << c.size;
        if (c.result == 1) {
            EXPECT_EQ(m.text_length, c.size - 24u);
        }
        // After an error the reader offers no room either, so a caller that keeps feeding it
        // cannot add bytes behind the broken frame.
        if (c.result == -1) {
            EXPECT_EQ(embed_reader_next(&r, &m), -1) << "errors are sticky";
            embed_reader_space(&r, &room);
            EXPECT_EQ(room, 0u);
        }
    }
}

TEST(EmbedCodec, header_arrives_byte_by_byte) {
    EmbedMessage m = {};
    m.kind = EMBED_KIND_TEXT_REQUEST;
    m.a = 7;
    m.c = 0x1122334455667788ull;
    m.text = (const u8*)"hello";
    m.text_length = 5;
    u8 wbuf[64];
    EmbedWriter w;
    embed_writer_init(&w, wbuf, sizeof(wbuf));
    ASSERT_EQ(embed_writer_put(&w, &m), 1u);
    // Four header bytes, 24 fixed bytes and 5 of text make 33.
    ASSERT_EQ(w.length, 33u);

    u8 rbuf[64];
    EmbedReader r;
    embed_reader_init(&r, rbuf, sizeof(rbuf), 0);
    EmbedMessage got;
    // Three bytes are one short of the four-byte header, so after each of them next() must report
    // 0 and leave the reader usable.
    for (u32 i = 0; i < 3; i++) {
        u32 room;
        *embed_reader_space(&r, &room) = wbuf[i];
        embed_reader_commit(&r, 1);
        EXPECT_EQ(embed_reader_next(&r, &got), 0);
    }
    u32 room;
    memcpy(embed_reader_space(&r, &room), wbuf + 3, 30);
    embed_reader_commit(&r, 30);
    ASSERT_EQ(embed_reader_next(&r, &got), 1);
    EXPECT_EQ(got.kind, (u32)EMBED_KIND_TEXT_REQUEST);
    EXPECT_EQ(got.a, 7u);
    EXPECT_EQ(got.c, 0x1122334455667788ull);
    EXPECT_EQ(std::string((const char*)got.text, got.text_length), "hello");
    // The frame was consumed whole, so the reader is back to waiting for bytes.
    EXPECT_EQ(embed_reader_next(&r, &got), 0);
}

TEST(EmbedCodec, writer_refuses_rather_than_truncates) {
    std::vector<u8> buf(2000);
    EmbedWriter w;
    // One byte less than the largest text frame: 4 + 24 + 1024 = 1052.
    embed_writer_init(&w, buf.data(), 1051);
    EmbedMessage m = {};
    for (u32 kind : {0u, 18u, 31u, 39u}) {
        m.kind = kind;
        EXPECT_EQ(embed_writer_put(&w, &m), 0u);
    }
    // A refused put queues nothing, so the caller never sends part of a frame.
    EXPECT_EQ(w.length, 0u);
    std::vector<u8> text(1025, 'x');
    m.kind = EMBED_KIND_TEXT_REPLY;
    m.text = text.data();
    m.text_length = 1025;
    EXPECT_EQ(embed_writer_put(&w, &m), 0u);
    m.text_length = 1024;
    EXPECT_EQ(embed_writer_put(&w, &m), 0u) << "1052 bytes needed, 1051 free";
    embed_writer_init(&w, buf.data(), 1052);
    EXPECT_EQ(embed_writer_put(&w, &m), 1u);
    m.kind = EMBED_KIND_CURSOR;   // kinds without text ignore the text
    m.c = 0x0807060504030201ull;  // frame bytes 12 to 19
    // The text length is still 1024 here, so the put can fit 28 bytes only if the text is left
    // out.
    embed_writer_init(&w, buf.data(), 28);
    EXPECT_EQ(embed_writer_put(&w, &m), 1u);
    EXPECT_EQ(w.length, 28u);
    // Consuming moves the unsent bytes to the front: 28 - 10 leaves 18, and frame byte 19 lands on
    // index 9.
    embed_writer_consume(&w, 10);
    EXPECT_EQ(w.length, 18u);
    EXPECT_EQ(buf[2], 0x01) << "frame byte 12 moved to index 2";
    EXPECT_EQ(buf[9], 0x08);
    // Consuming more than is queued empties the writer; the length must not wrap below zero.
    embed_writer_consume(&w, 100);
    EXPECT_EQ(w.length, 0u);
}

// Frames of both directions written by a child process into a pipe in odd-sized pieces and read
// back by the parent.
TEST(EmbedCodec, frames_cross_a_pipe_from_a_child) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const u32 count = 300;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        static u8 out[16384];
        EmbedWriter w;
        embed_writer_init(&w, out, sizeof(out));
        char text[40];
        for (u32 i = 0; i < count; i++) {
            EmbedMessage m = {};
            // Every third frame is a text reply and the others cycle through five consecutive
            // kinds, so frame lengths vary in the stream.
            m.kind = i % 3 == 0 ? (u32)EMBED_KIND_TEXT_REPLY : (u32)EMBED_KIND_READY + i % 5;
            m.a = i;
            m.c = (u64)i << 40;
            snprintf(text, sizeof(text), "reply %u", i);
            m.text = (const u8*)text;
            m.text_length = (u32)strlen(text);
            if (!embed_writer_put(&w, &m)) _exit(2);
            // Draining down to 100 bytes keeps the buffer far from full. A piece is at most 37
            // bytes, so it never exceeds what is queued.
            while (w.length > 100) {
                u32 piece = 1 + i % 37;
                if (write(fds[1], out, piece) != (ssize_t)piece) _exit(3);
                embed_writer_consume(&w, piece);
            }
        }
        if (w.length && write(fds[1], out, w.length) != (ssize_t)w.length) _exit(3);
        // The child leaves with _exit so that it does not run the exit handlers or flush the stdio
        // buffers it inherited from the test process.
        _exit(0);
    }
    // The parent must drop its own write end, or read() would never report the end of the stream
    // after the child exits.
    close(fds[1]);
    u8 buf[4208];
    EmbedReader r;
    embed_reader_init(&r, buf, sizeof(buf), 1);
    u32 got = 0;
    for (;;) {
        u32 room;
        u8* at = embed_reader_space(&r, &room);
        ssize_t n = read(fds[0], at, room);
        if (n <= 0) break;
        embed_reader_commit(&r, (u32)n);
        EmbedMessage m;
        i32 rc;
        // One read may hold several frames or end inside one. The loop takes all the complete
        // ones, and the rest waits in the reader for the next read.
        while ((rc = embed_reader_next(&r, &m)) == 1) {
            EXPECT_EQ(m.a, got);
            EXPECT_EQ(m.c, (u64)got << 40);
            if (m.kind == EMBED_KIND_TEXT_REPLY) {
                EXPECT_EQ(std::string((const char*)m.text, m.text_length), "reply " + std::to_string(got));
            }
            got++;
        }
        ASSERT_EQ(rc, 0);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The checks in the loop cover only frames that arrived; this one catches a stream that ended
    // early.
    EXPECT_EQ(got, count);
}

TEST(EmbedCodec, an_owner_that_asks_skips_unknown_kinds_by_their_size) {
    struct Case {
        u16 kind, size;
        i32 result;  // of the first next(): the message after a skipped one, or the break
    } cases[] = {
        {18, 24, 1},     // unknown, the smallest frame: passed over
        {500, 1048, 1},  // unknown, the largest frame any kind may have
        {18, 1049, -1},  // a size past every kind's largest is never trusted
        {18, 23, -1},
        {32, 24, -1},  // a kind of the other direction is no unknown kind
    };
    for (const Case& c : cases) {
        std::vector<u8> bytes = frame(c.kind, c.size);
        std::vector<u8> next = frame(4, 24);  // a character message follows
        bytes.insert(bytes.end(), next.begin(), next.end());
        std::vector<u8> buf(4096);
        EmbedReader r;
        embed_reader_init(&r, buf.data(), (u32)buf.size(), 0);
        // The flag is what changes the outcome: without it, the same kind 18 frame of 24 bytes
        // gives -1 in the first test.
        r.skip_unknown = 1;
        u32 room;
        u8* at = embed_reader_space(&r, &room);
        // The unknown frame arrives in two parts: nothing is skipped before all of it is there.
        memcpy(at, bytes.data(), 10);
        embed_reader_commit(&r, 10);
        EmbedMessage m;
        if (c.result == 1) {
            EXPECT_EQ(embed_reader_next(&r, &m), 0) << c.kind;
        }
        at = embed_reader_space(&r, &room);
        memcpy(at, bytes.data() + 10, bytes.size() - 10);
        embed_reader_commit(&r, (u32)bytes.size() - 10);
        // A single call both passes over the unknown frame and returns the one behind it, so the
        // caller sees no separate result for the skip.
        EXPECT_EQ(embed_reader_next(&r, &m), c.result) << "kind " << c.kind << " size " << c.size;
        if (c.result == 1) {
            EXPECT_EQ(m.kind, 4u);
            EXPECT_EQ(r.skipped, 1u);
        }
    }
}
