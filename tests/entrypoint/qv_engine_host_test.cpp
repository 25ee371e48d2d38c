// The host message channel of a running engine: this test process plays the host of a child engine
// (tests/helpers/qv_host_app.cpp), with batches framed by their u32 length over the child's
// standard streams. The hello, messages both ways, requests answered, timed out and matched by id,
// error replies, and a hostile host whose records lie about their sizes or come from another schema.
#include <string.h>

#include <string>
#include <vector>

#include "engine/host/host.h"
#include "entrypoint/app_run.h"
#include "os/os_pipe.h"
#include "os/os_time.h"
#include "support/test_host_batch.h"

namespace {

const u64 kHash = kTestHostHash;

struct Record {
    u32 tag, id, flags;
    std::vector<u8> payload;
    std::string text;
};

// The child engine and both ends of its transport.
struct HostChild {
    OsProcess process = {};
    std::vector<u8> out;  // standard output not yet cut into batches
    std::vector<Record> records;
    std::string err;
    u32 batches = 0;

    void start() {
        OsProcessDesc d = {};
        std::string command = std::string(QV_HOST_APP) + " --no-gpu --max-fps 200 --lanes 2";
        d.command_line = command.c_str();
        d.capture = 1;
        d.separate_error = 1;
        process = os_process_start_ex(&d);
        ASSERT_NE(process.pid, 0);
    }
    void send(const TestHostBatch& b) {
        u32 size = (u32)b.bytes.size();
        ASSERT_TRUE(os_pipe_write(os_process_stdin(&process), &size, 4));
        ASSERT_TRUE(os_pipe_write(os_process_stdin(&process), b.bytes.data(), size));
    }
    void read_some() {
        u8 buffer[4096];
        u32 n;
        while ((n = os_pipe_read(os_process_stdout(&process), buffer, sizeof buffer)) > 0)
            out.insert(out.end(), buffer, buffer + n);
        while ((n = os_pipe_read(os_process_stderr(&process), buffer, sizeof buffer)) > 0)
            err.append((const char*)buffer, n);
        for (;;) {
            u32 size;
            if (out.size() < 4) return;
            memcpy(&size, out.data(), 4);
            if (out.size() < 4 + (size_t)size) return;
            for (size_t at = 4; at + 24 <= 4 + (size_t)size;) {
                HostRecordHeader h;
                memcpy(&h, &out[at], sizeof h);
                const u8* p = &out[at + 24];
                records.push_back({h.tag, h.request_id, h.flags, std::vector<u8>(p, p + h.payload_size),
                                   std::string((const char*)p + h.payload_size, h.text_size)});
                at += (24 + h.payload_size + h.text_size + 7) & ~7u;
            }
            out.erase(out.begin(), out.begin() + 4 + size);
            batches++;
        }
    }
    // Reads until pred holds or 20 s pass.
    template <typename Pred>
    bool wait_for(Pred pred) {
        u64 end = os_now_ns() + 20000000000ull;
        while (os_now_ns() < end) {
            read_some();
            if (pred()) return true;
            os_sleep_us(5000);
        }
        return false;
    }
    const Record* find(u32 tag, u64 value) const {
        for (const Record& r : records)
            if (r.tag == tag && r.payload.size() == 8 && memcmp(r.payload.data(), &value, 8) == 0) return &r;
        return nullptr;
    }
    // Ends the child by closing its standard input; its exit code.
    i32 finish() {
        os_process_close_stdin(&process);
        i32 code = -1;
        u64 end = os_now_ns() + 20000000000ull;
        while (os_process_poll(&process, &code) && os_now_ns() < end) {
            read_some();
            os_sleep_us(5000);
        }
        read_some();
        os_process_close(&process);
        return code;
    }
    bool logged(const std::string& text) const { return err.find(text) != std::string::npos; }
};

struct QvEngineHostTest : AppRunTest {};

TEST_F(QvEngineHostTest, a_child_engine_greets_answers_and_matches_replies_to_its_requests) {
    HostChild child;
    child.start();
    // The first batch starts with the hello; in frame 3 the app asks twice.
    ASSERT_TRUE(child.wait_for([&] {
        u32 asks = 0;
        for (auto& r : child.records) asks += r.tag == 4;
        return asks == 2;
    })) << child.err;
    ASSERT_EQ(child.records[0].tag, (u32)HOST_TAG_HELLO);
    u64 hash;
    memcpy(&hash, child.records[0].payload.data(), 8);
    EXPECT_EQ(hash, kHash);
    u32 first = 0, second = 0;
    for (auto& r : child.records)
        if (r.tag == 4) (first ? second : first) = r.id;
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, first);

    u32 answer = 1234;
    child.send(TestHostBatch()
                   .hello()
                   .ping(41)
                   .ping(0, 77)                   // a request the app refuses with an error reply
                   .ping(9, 78)                   // a request the app answers
                   .record(99, 0, 0, &answer, 4)  // unknown: skipped by its size
                   .record(5, first, HOST_FLAG_REPLY, &answer, 4));
    ASSERT_TRUE(child.wait_for([&] { return child.find(3, 42) && child.find(3, 10); })) << child.err;
    EXPECT_EQ(child.find(3, 42)->id, 0u);
    EXPECT_EQ(child.find(3, 10)->id, 78u);
    EXPECT_EQ(child.find(3, 10)->flags, (u32)HOST_FLAG_REPLY);
    ASSERT_TRUE(child.wait_for([&] {
        for (auto& r : child.records)
            if (r.tag == HOST_TAG_ERROR) return true;
        return false;
    }));
    for (auto& r : child.records)
        if (r.tag == HOST_TAG_ERROR) {
            EXPECT_EQ(r.id, 77u);
            EXPECT_EQ(r.flags, 3u);
            EXPECT_EQ(r.text, "zero is no answer");
        }
    // The second request's 0.1 s pass without a reply.
    EXPECT_TRUE(child.wait_for([&] {
        return child.logged("host app: request " + std::to_string(second) + " state 2");
    })) << child.err;
    EXPECT_EQ(child.finish(), 0) << child.err;
    EXPECT_TRUE(child.logged("host app: request " + std::to_string(first) + " state 1 value 1234")) << child.err;
    EXPECT_TRUE(child.logged("refused a received record (tag 99): an unknown tag")) << child.err;
    // Exactly one hello went out.
    u32 hellos = 0;
    for (auto& r : child.records) hellos += r.tag == HOST_TAG_HELLO;
    EXPECT_EQ(hellos, 1u);
}

TEST_F(QvEngineHostTest, a_hostile_host_is_refused_record_by_record_and_the_engine_runs_on) {
    struct Case {
        const char* name;
        TestHostBatch first;
        bool answers_later;  // a ping in a later batch is still answered
        const char* line;
    };
    std::vector<Case> cases = {
        {"a payload size far past the batch", TestHostBatch().hello().header(2, 0xfffffff0u, 0).ping(5), true,
         "(tag 2): a record's sizes run past the batch"},
        {"another schema", TestHostBatch().hello(0x42).ping(5), false,
         "the host was generated from another schema (hash 81985529216486895 here, 66 from the host)"},
        {"a message before the hello", TestHostBatch().ping(5), true, "(tag 2): no hello came first"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostChild child;
        child.start();
        ASSERT_TRUE(child.wait_for([&] { return !child.records.empty(); }));
        child.send(c.first);
        ASSERT_TRUE(child.wait_for([&] { return child.logged(c.line); })) << child.err;
        EXPECT_EQ(child.find(3, 6), nullptr);  // the ping of the refused batch got no answer
        if (c.answers_later) {
            child.send(TestHostBatch().hello());
        }
        child.send(TestHostBatch().ping(100));
        if (c.answers_later) {
            EXPECT_TRUE(child.wait_for([&] { return child.find(3, 101) != nullptr; })) << child.err;
        } else {
            EXPECT_TRUE(child.wait_for([&] { return child.logged("the host's schema differs"); })) << child.err;
            EXPECT_EQ(child.find(3, 101), nullptr);
        }
        EXPECT_EQ(child.finish(), 0) << child.err;
    }
}

}  // namespace
