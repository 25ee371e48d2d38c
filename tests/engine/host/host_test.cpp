// The host message channel on its own: the hello and the outbound batch, sends refused by the schema
// or a full buffer, received batches parsed record by record (hostile sizes included), requests
// with time-outs and replies matched by id, and senders racing the flush.
#include "engine/host/host.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include "os/os_time.h"
#include "support/test_host_batch.h"
#include "support/test_log_capture.h"

namespace {

// Drives a host message channel through its public calls and checks the bytes and messages that
// come out at either end. The fixture gives a test a fresh channel. Outbound records gather until
// a flush hands them as one batch to the sink, which copies it; inbound batches wait until a pump
// parses them and passes plain messages to the receiving hook. Replies take another way: the pump
// files them under their request's id and the test polls for them. So a sent record shows nothing
// before the flush, a delivered one nothing before the pump, and a plain inbound message counts
// after a matching hello.
const u64 kHash = kTestHostHash;

// tag 2 and 5 come from the host, 3 and 4 go to it.
const QvHostMessageDecl kDecls[] = {{2, 8, 1}, {3, 8, 0}, {4, 5, 0}, {5, 4, 1}};

// Keeps its own copy of the flushed bytes, so a test can look at them after later sends and
// flushes without depending on how long the channel's memory stays as it was. The channel calls a
// plain function pointer, so the sink object travels in the user pointer.
struct Sink {
    std::vector<std::vector<u8>> batches;
    static void take(const void* batch, u32 size, void* user) {
        const u8* b = (const u8*)batch;
        ((Sink*)user)->batches.emplace_back(b, b + size);
    }
};

// Holds a pumped message twice. The HostMessage copy is shallow: its payload pointer still leads
// to where the channel put the bytes. The string in payloads holds the bytes themselves, which
// makes it the one to compare once the channel has moved on.
struct Received {
    std::vector<HostMessage> messages;
    std::vector<std::string> payloads;
    static void take(const HostMessage* m, void* user) {
        Received* r = (Received*)user;
        r->messages.push_back(*m);
        // The length has to be passed: payloads are binary, and a string built up to the first
        // zero would cut an 8-byte value such as 1 down to one byte on a little-endian machine.
        r->payloads.emplace_back((const char*)m->payload, m->payload_size);
    }
};

struct HostChannelTest : ::testing::Test {
    Sink sink;
    Received received;
    HostChannel* channel = nullptr;

    // Doesn't destroy an earlier channel, so a test that wants other settings calls TearDown
    // first. An outbound_bytes of 0 doesn't mean a buffer without room: the tests that leave it at
    // 0 send freely.
    void make(u32 outbound_bytes = 0, bool with_sink = true) {
        HostChannelDesc d = {};
        d.outbound_bytes = outbound_bytes;
        d.schema_hash = kHash;
        d.decls = kDecls;
        d.decl_count = sizeof kDecls / sizeof kDecls[0];
        d.sink = with_sink ? Sink::take : nullptr;
        d.sink_user = &sink;
        channel = host_channel_create(&d);
    }
    void SetUp() override { make(); }
    void TearDown() override { host_channel_destroy(channel); }
    // A fresh channel with nothing received, for each row of a table.
    void remake() {
        // The old channel has to go before make overwrites the pointer. The hello state and the
        // counters belong to the channel, so a new one keeps a table row from seeing the row
        // before. The batches in sink are left as they are.
        TearDown();
        make();
        received = {};
    }

    // Callers pass temporaries that are gone before the pump runs, so the tests rely on the
    // channel holding the bytes itself once this returns. A failed ASSERT leaves just this helper;
    // the calling test goes on.
    void deliver(const TestHostBatch& b) {
        ASSERT_TRUE(host_channel_deliver_batch(channel, b.bytes.data(), (u32)b.bytes.size()));
    }
    void pump() { host_channel_pump(channel, Received::take, &received); }
    HostChannelStats stats() {
        HostChannelStats s;
        host_channel_stats(channel, &s);
        return s;
    }
    // The records of the last batch the sink got: (tag, id, flags, payload size, text).
    struct Out {
        u32 tag, id, flags, payload_size;
        std::string text;
        u32 size;
    };
    // Walks the batch from header to header, as a host would have to: a record carries no total
    // length, so the next one is found by computing the size of this one. Returns an empty list
    // when no batch has reached the sink, which is why tests check the size before indexing.
    std::vector<Out> last_batch() {
        std::vector<Out> out;
        if (sink.batches.empty()) return out;
        const std::vector<u8>& b = sink.batches.back();
        // Goes on while a whole 24-byte header is left. The computed size is at least 24, so the
        // walk moves forward even over a record without payload and text.
        for (size_t at = 0; at + 24 <= b.size();) {
            HostRecordHeader h;
            // Copied out instead of cast, because a byte vector gives no typed header object to
            // read through.
            memcpy(&h, &b[at], sizeof h);
            // Adding 7 and clearing the low three bits rounds up to a multiple of eight: a payload
            // of 5 and a text of 4 give 33, then 40, while 32 stays 32. The padding comes after
            // the text, so the text starts right behind the payload, unaligned.
            u32 size = (24 + h.payload_size + h.text_size + 7) & ~7u;
            out.push_back({h.tag, h.request_id, h.flags, h.payload_size,
                           std::string((const char*)b.data() + at + 24 + h.payload_size, h.text_size), size});
            at += size;
        }
        return out;
    }
};

TEST_F(HostChannelTest, the_first_flush_sends_the_hello_alone_and_later_empty_frames_send_nothing) {
    host_channel_flush(channel);
    ASSERT_EQ(sink.batches.size(), 1u);
    ASSERT_EQ(sink.batches[0].size(), (size_t)HOST_HELLO_SIZE);
    HostRecordHeader h;
    memcpy(&h, sink.batches[0].data(), sizeof h);
    u64 hash;
    // The hello's payload is the schema hash alone, and it starts at byte 24, right behind the
    // header. With the 8 bytes of the hash the whole hello is 32 bytes, a number the buffer sizes
    // in later tests build on.
    memcpy(&hash, sink.batches[0].data() + 24, 8);
    EXPECT_EQ(h.tag, 0u);
    EXPECT_EQ(h.payload_size, 8u);
    EXPECT_EQ(hash, kHash);

    // Nothing is queued now, so the sink must not be called, not even with an empty batch: the
    // count stays at one.
    host_channel_flush(channel);
    EXPECT_EQ(sink.batches.size(), 1u);
    u64 v = 7;
    ASSERT_TRUE(host_channel_send(channel, 3, &v, 8, nullptr, 0, 0));
    host_channel_flush(channel);
    ASSERT_EQ(sink.batches.size(), 2u);
    std::vector<Out> out = last_batch();
    ASSERT_EQ(out.size(), 1u);  // no second hello
    EXPECT_EQ(out[0].tag, 3u);
}

TEST_F(HostChannelTest, a_record_takes_its_header_payload_and_text_rounded_up_to_eight_bytes) {
    struct Case {
        u32 tag, payload_size;
        const char* text;
        u32 size;
    } cases[] = {
        {4, 5, "", 32},      // 24 + 5 -> 32
        {4, 5, "abcd", 40},  // 24 + 5 + 4 = 33 -> 40
        {3, 8, "", 32},
        {3, 8, "12345678", 40},
    };
    for (const Case& c : cases) {
        u8 payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_TRUE(host_channel_send(channel, c.tag, payload, c.payload_size, c.text, 0, 0));
        host_channel_flush(channel);
        // The first row's batch holds the hello as well as the record, the later ones the record
        // alone. Looking at the last record works for both.
        std::vector<Out> out = last_batch();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back().size, c.size) << c.payload_size << " + " << c.text;
        EXPECT_EQ(out.back().text, c.text);
    }
}

TEST_F(HostChannelTest, sends_outside_the_schema_or_past_the_buffer_are_refused_and_reported) {
    TearDown();
    // The rows below share this one channel, so their order matters. The four refused by the
    // schema take no room; tag 3 with 24 + 8 bytes and tag 4 with 24 + 5, rounded to 32, then fill
    // the 64 bytes the hello leaves, and the last row finds the buffer full.
    make(96);  // the hello and two 32-byte records
    TestLogCapture log;
    u64 v = 1;
    u8 five[5] = {};
    struct Case {
        u32 tag;
        const void* payload;
        u32 size;
        u32 ok;
        const char* line;
    } cases[] = {
        {2, &v, 8, 0, "send of tag 2 (8 bytes) matches no TO_HOST message of this schema"},  // a FROM_HOST tag
        {3, &v, 4, 0, "send of tag 3 (4 bytes) matches no TO_HOST message"},                 // the wrong size
        {9, &v, 8, 0, "send of tag 9 (8 bytes) matches no TO_HOST message"},                 // undeclared
        {1, nullptr, 0, 0, "send of tag 1 (0 bytes)"},  // an error record that answers nothing
        {3, &v, 8, 1, nullptr},
        {4, five, 5, 1, nullptr},
        {3, &v, 8, 0, "this frame's 96 outbound buffer is full; 32 bytes refused"},
    };
    for (const Case& c : cases) {
        size_t before = log.lines.size();
        EXPECT_EQ(host_channel_send(channel, c.tag, c.payload, c.size, nullptr, 0, 0), c.ok) << c.tag;
        if (c.line) {
            ASSERT_GT(log.lines.size(), before);
            EXPECT_NE(log.last().find(c.line), std::string::npos) << log.last();
        }
    }
    // The full buffer is reported once a frame; the flush makes room again.
    size_t before = log.lines.size();
    EXPECT_FALSE(host_channel_send(channel, 3, &v, 8, nullptr, 0, 0));
    EXPECT_EQ(log.lines.size(), before);
    // Counts the last row and the repeat just above, which was refused without a log line. The
    // four schema refusals are not in this number.
    EXPECT_EQ(stats().refused_sends, 2u);
    host_channel_flush(channel);
    EXPECT_TRUE(host_channel_send(channel, 3, &v, 8, nullptr, 0, 0));
    // The two records accepted before the flush and the one after it. The hello is not counted as
    // sent.
    EXPECT_EQ(stats().sent, 3u);
}

// A sink that answers each batch at once by sending and requesting on the channel it came from.
struct HostEchoSink {
    // Must be set to the channel the sink is installed on, since the callback gets no channel of
    // its own. The three counters add up over calls, and a send or request that is refused adds 0
    // to its counter.
    HostChannel* channel;
    u32 batches, sent, requested;
    static void take(const void*, u32, void* user) {
        HostEchoSink* e = (HostEchoSink*)user;
        u64 v = 9;
        e->batches++;
        e->sent += host_channel_send(e->channel, 3, &v, 8, nullptr, 0, 0);
        // A request returns its id, not a yes or no, so it is compared with 0 to count one per
        // accepted request.
        e->requested += host_channel_request(e->channel, 3, &v, 8, nullptr, 1.0) != 0;
    }
};

TEST_F(HostChannelTest, a_sink_that_sends_from_inside_its_flush_is_refused_and_the_flush_ends) {
    HostEchoSink echo = {channel, 0, 0, 0};
    host_channel_set_sink(channel, HostEchoSink::take, &echo);
    TestLogCapture log;
    host_channel_flush(channel);
    EXPECT_EQ(echo.batches, 1u);
    // One sum covers both ways in: neither the send nor the request may get through from inside
    // the sink. If the channel took them and kept flushing until nothing was left, this sink would
    // feed it without end.
    EXPECT_EQ(echo.sent + echo.requested, 0u);
    EXPECT_NE(log.last().find("send of tag 3 from inside the sink refused"), std::string::npos) << log.last();
    EXPECT_EQ(stats().refused_sends, 2u);
    // The next frame sends as usual.
    host_channel_set_sink(channel, Sink::take, &sink);
    u64 v = 7;
    EXPECT_TRUE(host_channel_send(channel, 3, &v, 8, nullptr, 0, 0));
    host_channel_flush(channel);
    // The hello went out in the batch the echo sink got, so this batch holds the new record alone.
    // The refused send and request left nothing behind in it.
    ASSERT_EQ(last_batch().size(), 1u);
    EXPECT_EQ(last_batch()[0].tag, 3u);
    EXPECT_EQ(stats().sent, 1u);
}

TEST_F(HostChannelTest, without_a_sink_nothing_is_sent_and_that_is_said_once) {
    TearDown();
    make(0, false);
    TestLogCapture log;
    u64 v = 1;
    EXPECT_FALSE(host_channel_send(channel, 3, &v, 8, nullptr, 0, 0));
    EXPECT_FALSE(host_channel_send(channel, 3, &v, 8, nullptr, 0, 0));
    // Two refused sends, one line: a program that runs without a host must not fill its log at the
    // rate it sends.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.last().find("no host is attached"), std::string::npos);
    // A sink may be attached after the channel was made. The hello is still due then, so the first
    // batch is 32 bytes of hello and 32 of record.
    host_channel_set_sink(channel, Sink::take, &sink);
    EXPECT_TRUE(host_channel_send(channel, 3, &v, 8, nullptr, 0, 0));
    host_channel_flush(channel);
    ASSERT_EQ(sink.batches.size(), 1u);
    EXPECT_EQ(sink.batches[0].size(), 64u);  // the hello first, then the record
}

TEST_F(HostChannelTest, received_batches_deliver_what_fits_the_schema_and_refuse_the_rest) {
    u64 v = 5;
    u32 four = 4;
    // One row is one pump on a fresh channel. The refused count covers all refusals of that pump,
    // while line is matched against the one that gets logged, the first: two pings after a foreign
    // hello count 2 but log one line.
    struct Case {
        const char* name;
        TestHostBatch batch;
        std::vector<std::string> delivered;  // payloads, in order
        u32 refused;
        const char* line;  // the one refusal line of the pump
    };
    // Builds the expected payload of a ping as its eight raw bytes, in the form Received stores
    // them.
    auto pingv = [](u64 x) { return std::string((const char*)&x, 8); };
    // Two kinds of refusal differ in what follows. An unknown tag with sound sizes is stepped over
    // and the ping behind it arrives; with bad sizes the next record can't be found, so the rest
    // is dropped and counts as one refusal. The size rows aim at 32-bit sums: 0x80000000 twice
    // adds up to 0, and 24 + 0xfffffff0 to 8, so either record would seem to fit if the check
    // wrapped.
    std::vector<Case> cases = {
        {"a plain message before the hello is refused; the rest is parsed",
         TestHostBatch().ping(1).hello().ping(2),
         {pingv(2)},
         1,
         "(tag 2): no hello came first"},
        {"a hello of another schema makes everything after it refused",
         TestHostBatch().hello(99).ping(1).ping(2),
         {},
         2,
         "(tag 2): the host's schema differs"},
        {"a second hello", TestHostBatch().hello().hello().ping(3), {pingv(3)}, 1, "(tag 0): a second hello"},
        {"a TO_HOST tag",
         TestHostBatch().hello().record(3, 0, 0, &v, 8).ping(4),
         {pingv(4)},
         1,
         "(tag 3): a TO_HOST message or the wrong payload size"},
        {"a FROM_HOST tag of the wrong size",
         TestHostBatch().hello().record(2, 0, 0, &four, 4),
         {},
         1,
         "(tag 2): a TO_HOST message or the wrong payload size"},
        {"an unknown tag is skipped by its size",
         TestHostBatch().hello().record(77, 0, 0, &v, 8).ping(6),
         {pingv(6)},
         1,
         "(tag 77): an unknown tag"},
        {"a reply that is no FROM_HOST message",
         TestHostBatch().hello().record(3, 9, HOST_FLAG_REPLY, &v, 8),
         {},
         1,
         "(tag 3): a reply that is no FROM_HOST message of this size"},
        {"a truncated header ends the batch",
         TestHostBatch().hello().ping(7).stub(16),
         {pingv(7)},
         1,
         "(tag 0): a truncated header ends the batch"},
        {"a payload size past the batch drops the rest",
         TestHostBatch().hello().header(2, 0xfffffff0u, 0).ping(8),
         {},
         1,
         "(tag 2): a record's sizes run past the batch"},
        {"sizes whose 32-bit sum wraps drop the rest",
         TestHostBatch().hello().header(2, 0x80000000u, 0x80000000u).ping(8),
         {},
         1,
         "(tag 2): a record's sizes run past the batch"},
        {"a non-zero reserved word drops the rest",
         TestHostBatch().hello().record(2, 0, 0, &v, 8, "", 1).ping(8),
         {},
         1,
         "(tag 2): a record's sizes run past the batch"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        remake();
        TestLogCapture log;
        deliver(c.batch);
        pump();
        EXPECT_EQ(received.payloads, c.delivered);
        EXPECT_EQ(stats().refused_records, c.refused);
        u32 refusal_lines = 0;
        for (auto& l : log.lines)
            if (l.message.find("refused a received record") != std::string::npos) {
                refusal_lines++;
                EXPECT_NE(l.message.find(c.line), std::string::npos) << l.message;
            }
        EXPECT_EQ(refusal_lines, c.refused ? 1u : 0u);  // the first refusal of a pump is logged
    }
}

TEST_F(HostChannelTest, a_hello_of_another_schema_logs_both_hashes) {
    TestLogCapture log;
    // The log prints both hashes in decimal, so 0x42 appears as 66. The log capture starts before
    // the pump, because the comparison happens when the hello is parsed and not at delivery.
    deliver(TestHostBatch().hello(0x42));
    pump();
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.lines[0].message.find("another schema (hash 81985529216486895 here, 66 from the host)"),
              std::string::npos)
        << log.lines[0].message;
    EXPECT_EQ(stats().schema_mismatch, 1u);
    // The mismatch lasts for the run, also past a later correct hello.
    deliver(TestHostBatch().hello().ping(1));
    pump();
    EXPECT_TRUE(received.messages.empty());
}

TEST_F(HostChannelTest, batches_between_frames_are_delivered_together_in_arrival_order) {
    deliver(TestHostBatch().hello().ping(1));
    deliver(TestHostBatch().ping(2));
    pump();
    ASSERT_EQ(received.messages.size(), 2u);
    u32 count = 0;
    // The list covers the whole pump, so it spans both batches. The second batch carries no hello:
    // the one from the first batch holds for the channel, not for the batch it came in.
    const HostMessage* m = host_channel_received(channel, &count);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(*(const u64*)m[1].payload, 2u);
    received = {};
    pump();  // nothing new: nothing delivered, the frame's list is empty
    EXPECT_TRUE(received.messages.empty());
    host_channel_received(channel, &count);
    EXPECT_EQ(count, 0u);
    // This counter runs on over pumps, unlike the list, which the empty pump has just cleared.
    // Three records arrived, but the hello is not counted.
    EXPECT_EQ(stats().received, 2u);
}

TEST_F(HostChannelTest, a_broken_batch_ends_at_its_own_end_and_the_next_batch_stands) {
    // Both first batches would look complete if parsing ran on into the second. The 16-byte stub
    // lacks 8 bytes of header. The header with sizes 8 and 24 claims 24 + 8 + 24 = 56 bytes: 24
    // are there, and the following ping adds exactly the missing 32.
    struct Case {
        const char* name;
        TestHostBatch first;
        const char* line;  // the refusal of the first batch
    } cases[] = {
        {"a truncated header", TestHostBatch().hello().stub(16), "a truncated header ends the batch"},
        {"sizes that would reach into the next batch", TestHostBatch().hello().header(2, 8, 24),
         "a record's sizes run past the batch"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        remake();
        TestLogCapture log;
        deliver(c.first);
        deliver(TestHostBatch().ping(2));
        pump();
        ASSERT_EQ(received.payloads.size(), 1u);
        EXPECT_EQ(*(const u64*)received.payloads[0].data(), 2u);
        EXPECT_EQ(stats().refused_records, 1u);
        ASSERT_FALSE(log.lines.empty());
        EXPECT_NE(log.lines[0].message.find(c.line), std::string::npos) << log.lines[0].message;
    }
}

TEST_F(HostChannelTest, replies_are_matched_by_request_id_whatever_their_order) {
    u8 five[5] = {1, 2, 3, 4, 5};
    // A time-out of 0 means none: the request waits until a reply comes. The id returned here is
    // what the host has to put into its reply.
    u32 first = host_channel_request(channel, 4, five, 5, nullptr, 0);
    u32 second = host_channel_request(channel, 4, five, 5, "why", 0);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, first);
    host_channel_flush(channel);
    std::vector<Out> out = last_batch();
    ASSERT_EQ(out.size(), 3u);  // hello, then both requests with their ids
    EXPECT_EQ(out[1].id, first);
    EXPECT_EQ(out[2].id, second);
    EXPECT_EQ(out[2].text, "why");

    // The reply to the second request is delivered first, the first request is answered with an
    // error, and the third record names an id nobody asked with. Matching by arrival order would
    // give both requests the wrong result.
    u32 a = 111, b = 222;
    TestLogCapture log;
    deliver(TestHostBatch()
                .hello()
                .record(5, second, HOST_FLAG_REPLY, &b, 4)
                .record(HOST_TAG_ERROR, first, HOST_FLAG_REPLY | HOST_FLAG_ERROR, nullptr, 0, "no such thing")
                .record(5, 999, HOST_FLAG_REPLY, &a, 4));
    // Delivering a reply doesn't settle its request; the pump does. Until then a poll says
    // waiting, and the request stays pending.
    EXPECT_EQ(host_channel_poll_reply(channel, first, nullptr), (u32)HOST_REPLY_WAITING);
    pump();
    EXPECT_TRUE(received.messages.empty());  // replies go to their requests, not to the hook
    EXPECT_EQ(stats().unmatched_replies, 1u);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_NE(log.last().find("a reply to request 999 matches no pending request"), std::string::npos);

    HostMessage r = {};
    // A poll that finds a result also takes the request off the list, so a finished request can be
    // polled successfully once. The message filled in here points to the channel's bytes, not to a
    // copy in r.
    ASSERT_EQ(host_channel_poll_reply(channel, second, &r), (u32)HOST_REPLY_DONE);
    EXPECT_EQ(r.payload_size, 4u);
    EXPECT_EQ(*(const u32*)r.payload, 222u);
    // FAILED stands for an error reply, a time-out and an id that isn't pending. With an error
    // reply the host's text comes along in the message.
    ASSERT_EQ(host_channel_poll_reply(channel, first, &r), (u32)HOST_REPLY_FAILED);
    EXPECT_EQ(std::string(r.text, r.text_size), "no such thing");
    // Taken requests are gone; id 0 never names one.
    EXPECT_EQ(host_channel_poll_reply(channel, second, nullptr), (u32)HOST_REPLY_FAILED);
    EXPECT_EQ(host_channel_poll_reply(channel, 0, nullptr), (u32)HOST_REPLY_FAILED);
    // The copy stays readable until the next pump frees it.
    EXPECT_EQ(std::string(r.text, r.text_size), "no such thing");
    pump();
}

TEST_F(HostChannelTest, a_request_without_a_reply_fails_at_the_first_pump_after_its_time_out) {
    u8 five[5] = {};
    u64 start = os_now_ns();
    u32 with_timeout = host_channel_request(channel, 4, five, 5, nullptr, 0.2);
    u32 without = host_channel_request(channel, 4, five, 5, nullptr, 0);
    pump();
    // On a loaded machine the 200 ms could be over before the pump above ran. The time is taken
    // after that pump, so under 150 ms proves it ran in time; otherwise the check is left out
    // instead of failing by chance.
    if (os_ns_to_ms(os_ns_elapsed(os_now_ns(), start)) < 150) {
        EXPECT_EQ(host_channel_poll_reply(channel, with_timeout, nullptr), (u32)HOST_REPLY_WAITING);
    }
    // 250 ms is past the 200 ms time-out. No flush happens in this test, so the time runs from the
    // request, whether or not the record has left.
    os_sleep_us(250000);
    EXPECT_EQ(host_channel_poll_reply(channel, with_timeout, nullptr),
              (u32)HOST_REPLY_WAITING);  // only the pump fails it
    pump();
    EXPECT_EQ(host_channel_poll_reply(channel, with_timeout, nullptr), (u32)HOST_REPLY_FAILED);
    EXPECT_EQ(host_channel_poll_reply(channel, without, nullptr), (u32)HOST_REPLY_WAITING);
    // A reply after the time-out matches nothing.
    u32 v = 1;
    // The batch opens with a hello because this channel has had none yet; without it the reply
    // would be refused for that reason and the unmatched count would stay 0.
    deliver(TestHostBatch().hello().record(5, with_timeout, HOST_FLAG_REPLY, &v, 4));
    pump();
    EXPECT_EQ(stats().unmatched_replies, 1u);
}

TEST_F(HostChannelTest, a_request_that_cannot_be_sent_leaves_no_pending_entry) {
    TearDown();
    make(32);  // room for the hello only
    u8 five[5] = {};
    // The hello takes the 32 bytes, so the request's 32 find no room. An id of 0 tells the caller
    // there is nothing to poll for.
    EXPECT_EQ(host_channel_request(channel, 4, five, 5, nullptr, 1.0), 0u);
    EXPECT_EQ(host_channel_request(channel, 2, five, 8, nullptr, 1.0), 0u);  // a FROM_HOST tag
}

TEST_F(HostChannelTest, error_replies_answer_requests_only) {
    TestLogCapture log;
    u64 v = 3;
    // Same tag and payload twice; the request id alone makes the second one a request. Both reach
    // the hook, and the receiver answers by handing the message back.
    deliver(TestHostBatch().hello().record(2, 0, 0, &v, 8).record(2, 17, 0, &v, 8));
    pump();
    ASSERT_EQ(received.messages.size(), 2u);
    EXPECT_FALSE(host_channel_reply_error(channel, &received.messages[0], "no"));
    EXPECT_NE(log.last().find("reply_error to a message that is not a request (tag 2)"), std::string::npos);
    EXPECT_TRUE(host_channel_reply_error(channel, &received.messages[1], "busy"));
    host_channel_flush(channel);
    std::vector<Out> out = last_batch();
    // The hello and one error record: the refused answer to the first message put nothing into the
    // batch.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].tag, (u32)HOST_TAG_ERROR);
    EXPECT_EQ(out[1].id, 17u);
    EXPECT_EQ(out[1].flags, 3u);
    EXPECT_EQ(out[1].text, "busy");
}

TEST_F(HostChannelTest, inbound_batches_stay_within_their_bound_without_allocating_for_a_refused_one) {
    TestLogCapture log;
    EXPECT_EQ(host_channel_reserve_batch(channel, (u32)HOST_INBOUND_MAX_BYTES + 1), nullptr);
    EXPECT_NE(log.last().find("no room for a 134217729 batch (0 already waiting"), std::string::npos) << log.last();
    // 100 MB fits under the bound of 128 MB, but 30 MB more would make 130. The bound holds for
    // everything waiting for one pump, not for a single batch.
    void* big = host_channel_reserve_batch(channel, (u32)QV_MB(100));
    ASSERT_NE(big, nullptr);
    memset(big, 0, 24);  // a header of tag 0 and no hello payload: refused at the pump, no harm
    EXPECT_EQ(host_channel_reserve_batch(channel, (u32)QV_MB(30)), nullptr);
    EXPECT_NE(log.last().find("(104857600 already waiting for the next frame)"), std::string::npos) << log.last();
    pump();
    // The next frame's batch starts empty again.
    EXPECT_NE(host_channel_reserve_batch(channel, (u32)QV_MB(30)), nullptr);
}

TEST_F(HostChannelTest, a_reserved_batch_stays_put_while_a_host_thread_delivers_more) {
    // Two frames, so the batch being filled next has the other batch's bytes right after it.
    deliver(TestHostBatch().hello());
    pump();
    deliver(TestHostBatch().ping(1));
    pump();
    received = {};
    TestHostBatch mine = TestHostBatch().ping(7);
    // Space is taken now and filled further down. The returned pointer has to stay valid through
    // whatever other threads deliver in between.
    u8* at = (u8*)host_channel_reserve_batch(channel, (u32)mine.bytes.size());
    ASSERT_NE(at, nullptr);
    // 128 KiB from another thread before the main thread writes its reservation: past the room the
    // batch had.
    TestHostBatch flood;
    // A ping is 24 + 8 = 32 bytes, so 4096 of them make 131072 bytes.
    for (u32 i = 0; i < 4096; i++) flood.ping(100 + i);
    std::thread host(
        [&] { EXPECT_TRUE(host_channel_deliver_batch(channel, flood.bytes.data(), (u32)flood.bytes.size())); });
    // Joining before the copy fixes the order: the flood is in before the reservation is written.
    // Had the growth moved the reserved bytes, the copy would land in the old place, and the first
    // payload or the refusal count would show it.
    host.join();
    memcpy(at, mine.bytes.data(), mine.bytes.size());
    pump();
    ASSERT_EQ(received.payloads.size(), 4097u);
    // Order follows the reservation, not the moment the bytes are written: the 7 comes first
    // although it was filled in last.
    EXPECT_EQ(*(const u64*)received.payloads[0].data(), 7u);
    EXPECT_EQ(*(const u64*)received.payloads[4096].data(), 100u + 4095);
    EXPECT_EQ(stats().refused_records, 0u);
}

TEST_F(HostChannelTest, senders_on_other_threads_racing_the_flush_lose_and_tear_no_record) {
    const u32 threads = 3, per_thread = 3000;
    std::vector<std::thread> senders;
    // A sender writes its own element alone, and the main thread reads them after the joins, so
    // plain integers are enough.
    u32 refused[threads] = {};
    // Senders start after the first flush and the loop flushes until their last record is in, so
    // the flushes race the sends however quickly the senders run.
    std::atomic<u32> flushed{0};
    for (u32 t = 0; t < threads; t++)
        senders.emplace_back([this, t, &refused, &flushed] {
            while (!flushed.load()) std::this_thread::yield();
            // The value names its sender and its place: thread 2, record 5 is 0x200000005. The
            // check below can then tell a lost, repeated or torn record apart by thread.
            for (u32 i = 0; i < per_thread; i++) {
                u64 v = ((u64)t << 32) | i;
                if (!host_channel_send(channel, 3, &v, 8, nullptr, 0, 0)) refused[t]++;
            }
        });
    u32 flushes = 0;
    for (;;) {
        host_channel_flush(channel);
        flushes++;
        flushed.store(1);
        // Refused sends count too, so the loop ends even if the buffer should fill up. Comparing
        // with the sent count alone would then wait for ever.
        if (stats().sent + stats().refused_sends == (u64)threads * per_thread) break;
    }
    for (auto& s : senders) s.join();
    // The last records may have come in between the final flush of the loop and its look at the
    // counters, so one more flush is needed to bring them to the sink.
    host_channel_flush(channel);
    // Every record arrived whole: per thread, the values in order without gaps or repeats.
    u32 next[threads] = {};
    u64 records = 0;
    // Steps by 32 because the hello and the tag 3 records have that same size; another record size
    // in this test would need a walk like last_batch.
    for (auto& b : sink.batches)
        for (size_t at = 0; at < b.size(); at += 32) {
            HostRecordHeader h;
            memcpy(&h, &b[at], sizeof h);
            if (h.tag == HOST_TAG_HELLO) continue;
            ASSERT_EQ(h.tag, 3u);
            ASSERT_EQ(h.payload_size, 8u);
            u64 v;
            memcpy(&v, &b[at + 24], 8);
            u32 t = (u32)(v >> 32);
            ASSERT_LT(t, threads);
            // One comparison catches gaps, repeats and swaps within a thread. The order between
            // threads is free and isn't checked.
            ASSERT_EQ((u32)v, next[t]);
            next[t] = (u32)v + 1;
            records++;
        }
    EXPECT_EQ(refused[0] + refused[1] + refused[2], 0u);  // 288 KiB in all: the buffer never fills
    EXPECT_EQ(records, (u64)threads * per_thread);
    EXPECT_GT(flushes, 1u);
}

}  // namespace
