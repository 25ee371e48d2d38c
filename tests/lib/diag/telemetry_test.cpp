// Tests of telemetry batches, the spool, the client and sending to a loopback server.
#include "lib/diag/telemetry.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/byte_order.h"
#include "lib/diag/crash_report.h"
#include "lib/diag/diag_service.h"
#include "lib/diag/diag_test_util.h"
#include "lib/diag/telemetry_event.h"
#include "os/os_file.h"
#include "os/os_http.h"
#include "os/os_init.h"
#include "os/os_time.h"
#include "os/tls_test_certs.h"
#include "support/test_env.h"
#include "support/test_main_thread.h"

namespace fs = std::filesystem;

namespace {

// Builds a batch of equal records whose offsets count up from 0. The size is 52 header bytes plus
// 8 + payload for a record: 3 records of 10 bytes give 52 + 3 * 18 = 106. The vector is cut to the
// length telemetry_batch_finish returns.
std::vector<u8> valid_batch(u32 events, u32 payload) {
    std::vector<u8> buffer(QV_TELEMETRY_MAX_BATCH);
    TelemetryBatchWriter w;
    telemetry_batch_begin(&w, buffer.data(), (u32)buffer.size(), 1, 2, 3, 4, 5, 6);
    std::vector<u8> bytes(payload, 0xAB);
    for (u32 i = 0; i < events; i++) telemetry_batch_append(&w, 4, i, bytes.data(), payload);
    buffer.resize(telemetry_batch_finish(&w));
    return buffer;
}

// A folder of its own under the system's temporary folder, removed with the fixture.
struct TempFolder {
    fs::path path;
    TempFolder() {
        path = fs::temp_directory_path() / ("qv_tlm_" + std::to_string(os_unix_time_ms()) + "_" +
                                            std::to_string(getpid()) + "_" + std::to_string(counter()++));
        fs::create_directories(path);
    }
    ~TempFolder() { fs::remove_all(path); }
    // Keeps folders apart that one process creates within the same millisecond; a test may hold
    // two at once.
    static int& counter() {
        static int n = 0;
        return n;
    }
};

// Directory order is unspecified, so the names are sorted. Batch names start with a 13-digit time,
// which makes back() the newest. A missing folder counts as empty, since the spool or sent folder
// may not exist yet.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void touch(const fs::path& file, size_t size = 60) {
    std::ofstream(file, std::ios::binary) << std::string(size, 'x');
}

struct TelemetryTest : testing::Test {
    TestMainThread main_thread;
    TempFolder root;
    void SetUp() override { os_init(); }

    // build_kind 1 and engine_sha 0xfeed are looked for again in the stored batches. With memory =
    // 1 the client keeps its batches in a ring instead of in files. The root path belongs to the
    // fixture and outlives the client.
    TelemetryClient* client(const char* base_url, u32 memory = 0, u32 max_batches = 0) {
        TelemetryDesc d = {};
        d.build_kind = 1;
        d.engine_sha = 0xfeed;
        d.token = TOKEN;
        d.enabled = 1;
        d.memory_only = memory;
        d.base_url = base_url;
        d.root_dir = root.path.c_str();
        d.max_batches = max_batches;
        return telemetry_create(&d);
    }
    fs::path spool() { return root.path / "telemetry" / "spool"; }
    fs::path sent() { return root.path / "telemetry" / "sent"; }

    // Pumps until no request is in flight.
    static void settle(TelemetryClient* c) {
        u64 deadline = os_now_ns() + 10'000'000'000ull;
        // The first pump may claim a batch and start its request; without one the loop ends at
        // once. The 10 second deadline bounds a request that does not finish.
        telemetry_pump(c);
        while (c->request && os_now_ns() < deadline) {
            os_sleep_us(1000);
            telemetry_pump(c);
        }
    }
    // Stores one batch with n events: the flush closes it, so a call adds one file to the spool or
    // one entry to the ring. A disabled client stores nothing.
    static void record(TelemetryClient* c, u32 n = 1) {
        u8 payload[8];
        u16 length = telemetry_encode_session_end(payload, sizeof payload, 5, 0);
        for (u32 i = 0; i < n; i++) telemetry_event(c, TELEMETRY_EVENT_SESSION_END, payload, length);
        telemetry_flush(c);
    }
};

}  // namespace

TEST(TelemetryBatch, invalid_batches_are_refused) {
    std::vector<u8> good = valid_batch(3, 10);
    TelemetryBatchView view;
    ASSERT_TRUE(telemetry_batch_parse(good.data(), (u32)good.size(), &view));
    EXPECT_EQ(view.event_count, 3u);
    EXPECT_EQ(view.start_ms, 6u);
    // pos is the cursor that telemetry_batch_next moves from record to record; it has to start at
    // 0.
    u32 pos = 0, seen = 0;
    TelemetryEventView e;
    while (telemetry_batch_next(&view, &pos, &e)) {
        EXPECT_EQ(e.offset_ms, seen++);
        EXPECT_EQ(e.length, 10u);
    }
    EXPECT_EQ(seen, 3u);
    std::vector<u8> empty = valid_batch(0, 0);
    EXPECT_EQ(empty.size(), 52u);
    EXPECT_TRUE(telemetry_batch_parse(empty.data(), 52, &view));

    // change is a plain function pointer, so the lambdas capture nothing. The loop gives each one
    // a new copy of the good batch, and the changes do not add up. Offsets: the count is at 48,
    // the first record starts at 52 and its payload length is at 54.
    struct Case {
        const char* what;
        void (*change)(std::vector<u8>&);
    };
    const Case cases[] = {
        {"262145 bytes", [](std::vector<u8>& b) { b.resize(262145); }},
        {"version 2", [](std::vector<u8>& b) { b[4] = 2; }},
        {"build kind 3", [](std::vector<u8>& b) { b[6] = 3; }},
        {"aux kind 6", [](std::vector<u8>& b) { b[7] = 6; }},
        {"word at 50", [](std::vector<u8>& b) { b[50] = 1; }},
        {"count 4097", [](std::vector<u8>& b) { store_le16(&b[48], 4097); }},
        {"payload 4097", [](std::vector<u8>& b) { store_le16(&b[54], 4097); }},
        {"record past the end", [](std::vector<u8>& b) { store_le16(&b[54], 200); }},
        {"a spare byte", [](std::vector<u8>& b) { b.push_back(0); }},
        {"magic", [](std::vector<u8>& b) { b[0] = 'X'; }},
        {"short", [](std::vector<u8>& b) { b.resize(51); }},
        // The count must be the records' own: a batch cut at a record's end, or recounted, is refused.
        {"count 2 for 3 records", [](std::vector<u8>& b) { store_le16(&b[48], 2); }},
        {"the third record cut off whole", [](std::vector<u8>& b) { b.resize(52 + 2 * 18); }},
    };
    for (const Case& c : cases) {
        std::vector<u8> b = good;
        c.change(b);
        EXPECT_FALSE(telemetry_batch_parse(b.data(), (u32)b.size(), &view)) << c.what;
    }

    // The writer refuses a 4097-byte payload, a 4097th event and a record past its capacity.
    std::vector<u8> buffer(QV_TELEMETRY_MAX_BATCH);
    TelemetryBatchWriter w;
    telemetry_batch_begin(&w, buffer.data(), 100, 0, 0, 0, 0, 0, 0);
    // Capacity 100 leaves 48 bytes after the header: 8 for the record and 40 for the payload, so
    // 41 is one too many.
    EXPECT_FALSE(telemetry_batch_fits(&w, 41));
    EXPECT_TRUE(telemetry_batch_append(&w, 1, 0, buffer.data(), 40));
    EXPECT_FALSE(telemetry_batch_append(&w, 1, 0, buffer.data(), 1));
    // A refused append spoils the batch: finish returns 0 although the first record was stored.
    EXPECT_EQ(telemetry_batch_finish(&w), 0u);
    telemetry_batch_begin(&w, buffer.data(), (u32)buffer.size(), 0, 0, 0, 0, 0, 0);
    EXPECT_FALSE(telemetry_batch_fits(&w, 4097));
    // 4096 empty records take 52 + 4096 * 8 = 32820 bytes and reach the limit on the count.
    for (u32 i = 0; i < 4096; i++) ASSERT_TRUE(telemetry_batch_append(&w, 1, 0, nullptr, 0));
    EXPECT_FALSE(telemetry_batch_fits(&w, 0));
}

TEST(TelemetryOptOut, do_not_track_and_marker) {
    TestMainThread main_thread;
    TempFolder data;
    TestEnv env;
    // The marker file follows LOCALAPPDATA, so it lands in the test's folder and the user's own
    // setting is not changed.
    env.set("LOCALAPPDATA", data.path.c_str());
    struct Case {
        const char* value;
        i32 state;
    };
    // The comparison is exact: unset, empty, "0" and "false" leave telemetry on, and the other
    // values turn it off, "FALSE" and "00" included.
    const Case cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"false", 0}, {"1", 2}, {"FALSE", 2}, {"yes", 2}, {"00", 2}};
    for (const Case& c : cases) {
        env.set("DO_NOT_TRACK", c.value);
        EXPECT_EQ(telemetry_opt_out_state(), c.state) << (c.value ? c.value : "(unset)");
    }
    env.set("DO_NOT_TRACK", nullptr);
    ASSERT_TRUE(telemetry_set_opt_out(1));
    EXPECT_TRUE(fs::exists(data.path / "qv" / "telemetry_off"));
    EXPECT_EQ(telemetry_opt_out_state(), 1);
    EXPECT_FALSE(telemetry_allowed(0));
    EXPECT_TRUE(telemetry_allowed(1));
    EXPECT_STREQ(telemetry_state_text(1), "off (ostrel telemetry off)");
    env.set("DO_NOT_TRACK", "1");
    EXPECT_EQ(telemetry_opt_out_state(), 2);  // DO_NOT_TRACK is asked first
    EXPECT_STREQ(telemetry_state_text(2), "off (DO_NOT_TRACK is set)");
    // Removes the variable first, so the state afterwards depends on the marker alone.
    env.set("DO_NOT_TRACK", nullptr);
    ASSERT_TRUE(telemetry_set_opt_out(0));
    ASSERT_TRUE(telemetry_set_opt_out(0));  // also without a marker
    EXPECT_EQ(telemetry_opt_out_state(), 0);
    // A state without a text of its own reads as "on".
    EXPECT_STREQ(telemetry_state_text(9), "on");
}

TEST_F(TelemetryTest, disabled_clients_do_nothing) {
    TelemetryDesc d = {};
    // The token is too short, so the client exists but is disabled although enabled is 1. The
    // calls below must then leave nothing behind, and not even the spool folder is made.
    d.token = "short";
    d.enabled = 1;
    d.root_dir = root.path.c_str();
    TelemetryClient* c = telemetry_create(&d);
    EXPECT_FALSE(telemetry_enabled(c));
    record(c, 3);
    telemetry_pump(c);
    EXPECT_FALSE(fs::exists(spool()));
    ReportAppInfo app = {};
    telemetry_set_app_info(c, &app);  // still sets the crash facts
    telemetry_destroy(c);
    telemetry_destroy(nullptr);
}

TEST_F(TelemetryTest, batches_are_named_and_cut) {
    TelemetryClient* c = client("http://127.0.0.1:9");
    ASSERT_TRUE(telemetry_enabled(c));
    ReportAppInfo app = {};
    app.kind = 2;
    app.game_title = "Orvel";
    telemetry_set_app_info(c, &app);  // session_start is stored at once
    auto files = names_in(spool());
    ASSERT_EQ(files.size(), 1u);
    // 13 digits of time, 18 characters of dashes and zeros, 16 hex digits of the session id and 11
    // for the sequence number and extension make 58. The fixed widths let names sort by time
    // first.
    EXPECT_EQ(files[0].size(), 58u);
    EXPECT_EQ(files[0].substr(13, 18), "-0000000000000000-");
    EXPECT_EQ(files[0].substr(31, 16), [&] {
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", (unsigned long long)telemetry_session_id(c));
        return std::string(hex);
    }());
    EXPECT_EQ(files[0].substr(47), "-000000.tlm");
    EXPECT_EQ(telemetry_pending_count(c), 1u);

    std::vector<u8> big(4097, 1);
    telemetry_event(c, 1, big.data(), 4097);  // too long: ignored
    EXPECT_FALSE(c->batch_open);
    // A record takes 8 + 4096 = 4104 bytes. 15 of them and the header make 61612, and one more
    // would make 65716, over 65536. The 16th event therefore closes the batch, which becomes the
    // second file, and opens the next.
    telemetry_event(c, 1, big.data(), 4096);
    EXPECT_TRUE(c->batch_open);
    for (int i = 0; i < 15; i++) telemetry_event(c, 1, big.data(), 4096);  // the 16th no longer fits 64 KiB
    EXPECT_EQ(names_in(spool()).size(), 2u);
    telemetry_flush(c);
    EXPECT_EQ(names_in(spool()).size(), 3u);
    for (int i = 0; i < 4097; i++) telemetry_event(c, 1, nullptr, 0);  // the 4097th starts a new batch
    EXPECT_EQ(names_in(spool()).size(), 4u);
    EXPECT_EQ(c->writer.count, 1u);

    telemetry_session_end(c, -1);
    telemetry_session_end(c, -1);  // a second end records nothing
    EXPECT_EQ(c->writer.count, 2u);
    telemetry_flush(c);
    // Whatever closed a batch, size, count or flush, the file must parse and carry the client's
    // identity.
    for (const std::string& name : names_in(spool())) {
        std::ifstream f(spool() / name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        TelemetryBatchView view;
        ASSERT_TRUE(telemetry_batch_parse(bytes.data(), (u32)bytes.size(), &view)) << name;
        EXPECT_EQ(view.build_kind, 1u);
        EXPECT_EQ(view.engine_sha, 0xfeedu);
        EXPECT_EQ(view.session_id, telemetry_session_id(c));
    }
    telemetry_destroy(c);
}

TEST_F(TelemetryTest, spool_limits_and_repair) {
    fs::create_directories(spool());
    u64 now = os_unix_time_ms();
    char name[128];
    // 500 plain batches, one millisecond apart, fill the spool to the limit given to the client
    // below.
    for (u32 i = 0; i < 500; i++) {
        snprintf(name, sizeof name, "%013llu-0000000000000000-0000000000000001-%06u.tlm",
                 (unsigned long long)(now - 1000 + i), i);
        touch(spool() / name);
    }
    auto at = [&](u64 t, const char* rest) {
        snprintf(name, sizeof name, "%013llu%s", (unsigned long long)t, rest);
        return std::string(name);
    };
    // Both batches are dated 5 seconds ago, before the 500 above. The claim times differ: 9
    // minutes is still held, 11 minutes is given back under the name without its suffix.
    std::string claimed_9 =
        at(now - 5000, "-0000000000000000-0000000000000001-777777.tlm") + ".claim-" + std::to_string(now - 9 * 60000);
    std::string claimed_11 =
        at(now - 5000, "-0000000000000000-0000000000000001-888888.tlm") + ".claim-" + std::to_string(now - 11 * 60000);
    std::string claimed_future = at(now, "-x.tlm") + ".claim-" + std::to_string(now + 60000);
    touch(spool() / claimed_9);
    touch(spool() / claimed_11);
    touch(spool() / claimed_future);
    // A claim dated ten minutes or more in the future (a clock set back) is given back too.
    std::string claimed_far =
        at(now - 4000, "-0000000000000000-0000000000000001-999999.tlm") + ".claim-" + std::to_string(now + 11 * 60000);
    touch(spool() / claimed_far);
    // A batch of 31 days and one without a time in its name are deleted. A .tmp file is judged by
    // the time in its name: 11 minutes is removed, 1 minute is kept. notes.txt is not touched.
    touch(spool() / at(now - 31ull * 86400000, "-old.tlm"));
    touch(spool() / "nodigits.tlm");
    touch(spool() / at(now - 11 * 60000, "-a.tlm.tmp"));
    touch(spool() / at(now - 60000, "-b.tlm.tmp"));
    touch(spool() / "notes.txt");

    TelemetryClient* c = client("http://127.0.0.1:9", 0, 500);  // creation runs the repair pass
    auto files = names_in(spool());
    auto has = [&](const std::string& n) { return std::find(files.begin(), files.end(), n) != files.end(); };
    EXPECT_TRUE(has(claimed_9));
    EXPECT_FALSE(has(claimed_11));
    EXPECT_TRUE(has(claimed_11.substr(0, claimed_11.find(".claim-"))));
    EXPECT_TRUE(has(claimed_future));
    EXPECT_TRUE(has(claimed_far.substr(0, claimed_far.find(".claim-"))));
    EXPECT_FALSE(has(at(now - 31ull * 86400000, "-old.tlm")));
    EXPECT_FALSE(has("nodigits.tlm"));
    EXPECT_FALSE(has(at(now - 11 * 60000, "-a.tlm.tmp")));
    EXPECT_TRUE(has(at(now - 60000, "-b.tlm.tmp")));
    EXPECT_TRUE(has("notes.txt"));

    // 502 ".tlm" files now; adding one prunes the oldest first and leaves 500.
    record(c);
    u32 count = 0;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    // The list lives in the scope's allocator, so it is read before the scope ends.
    char** list = telemetry_list_batches(spool().c_str(), &scope.allocator, &count);
    // Three had to go: 502 + 1 - 3 = 500. The oldest are the two returned claims, 5 and 4 seconds
    // old, and the first of the 500.
    EXPECT_EQ(count, 500u);
    EXPECT_EQ(std::string(list[0]).find(claimed_11.substr(0, 13)), std::string::npos);
    temp_alloc_scope_end(&scope);

    // The byte limit: files over 2 MiB lose their oldest.
    TempFolder other;
    for (int i = 0; i < 3; i++) touch(other.path / (std::to_string(1000 + i) + ".tlm"), 1000000);
    // The limit is 2047152 bytes. Three files hold 3000000; without the oldest 2000000 remain,
    // which fits, so one file goes.
    telemetry_prune_dir(other.path.c_str(), 500, 2097152 - 50000);  // room for a 50 KB batch
    EXPECT_EQ(names_in(other.path), (std::vector<std::string>{"1001.tlm", "1002.tlm"}));
    telemetry_destroy(c);
}

TEST_F(TelemetryTest, memory_ring_keeps_the_newest_four) {
    TelemetryClient* c = client("http://127.0.0.1:9", 1);
    ASSERT_TRUE(c->memory_mode);
    EXPECT_EQ(telemetry_spool_dir(c), nullptr);
    // Five batches go into a ring of four, marked by their first payload field, 0 to 4.
    for (u32 i = 0; i < 5; i++) {
        u8 payload[8];
        u16 n = telemetry_encode_session_end(payload, sizeof payload, i, 0);
        telemetry_event(c, TELEMETRY_EVENT_SESSION_END, payload, n);
        telemetry_flush(c);
    }
    EXPECT_EQ(telemetry_pending_count(c), 4u);
    ASSERT_TRUE(telemetry_claim_next(c));
    TelemetryBatchView view;
    ASSERT_TRUE(telemetry_batch_parse(c->body, c->body_length, &view));
    // Skips the 8-byte record header to the first payload field. The claim takes the oldest batch
    // left, which is number 1.
    EXPECT_EQ(load_le32(view.records + 8), 1u);  // the first batch was dropped
    telemetry_send_done(c, TELEMETRY_RETRY, 503);
    EXPECT_EQ(telemetry_pending_count(c), 4u);  // back at the head
    telemetry_destroy(c);
}

TEST_F(TelemetryTest, sending_moves_deletes_or_keeps_by_status) {
    DiagService service;
    std::string base = service.base();
    TelemetryClient* c = client(base.c_str());
    struct Case {
        int status;
        const char* where;  // "sent", "gone" or "spool"
    };
    const Case cases[] = {{204, "sent"},  {401, "gone"},  {403, "gone"},  {413, "gone"},
                          {408, "spool"}, {429, "spool"}, {302, "spool"}, {503, "spool"}};
    for (const Case& k : cases) {
        record(c);
        // A case leaves the spool empty behind it, so this is the batch just recorded. Name and
        // bytes are read now, because sending renames the file or removes it.
        std::string name = names_in(spool()).back();
        std::ifstream f(spool() / name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        service.script({k.status});
        // A retry sets a wait for the client; clearing it lets the next case send at once.
        telemetry_set_wait(c, 0);
        settle(c);
        EXPECT_EQ(telemetry_last_status(c), k.status);
        bool in_sent = fs::exists(sent() / name), in_spool = fs::exists(spool() / name);
        EXPECT_EQ(in_sent, std::string(k.where) == "sent") << k.status;
        EXPECT_EQ(in_spool, std::string(k.where) == "spool") << k.status;
        if (in_spool) {
            // The first retry waits 30 seconds and doubles the next wait to 60. The test then puts
            // the start value back, so the following case sees the same numbers.
            EXPECT_EQ(c->wait_ms, 30000u) << k.status;
            EXPECT_EQ(c->backoff_ms, 60000u) << k.status;
            fs::remove(spool() / name);
            c->backoff_ms = QV_TELEMETRY_BACKOFF_START_MS;
        }
        std::string request = service.server.requests().back();
        EXPECT_EQ(request.rfind("POST /v1/events HTTP/1.1\r\n", 0), 0u) << request;
        EXPECT_NE(request.find("\r\nAuthorization: Bearer " + std::string(TOKEN) + "\r\n"), std::string::npos);
        EXPECT_NE(request.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos);
        EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), bytes);  // the file, byte for byte
    }
    telemetry_destroy(c);
}

// One HTTPS exchange: the batch reaches a server the test CA vouches for with its token and bytes
// intact; a server with a certificate nobody vouches for never sees a request, and the batch stays.
TEST_F(TelemetryTest, batches_go_over_tls_only_to_a_server_the_ca_vouches_for) {
    TestCerts* certs = shared_test_certs();
    ASSERT_NE(certs, nullptr) << "the openssl command could not make the test certificates";
    struct Case {
        const std::string* identity;
        bool delivered;
    };
    const Case cases[] = {{&certs->trusted, true}, {&certs->untrusted, false}};
    for (const Case& k : cases) {
        OsTcpListener* listener =
            os_tcp_listen_tls("127.0.0.1", 0, k.identity->data(), (u32)k.identity->size(), "secret");
        ASSERT_NE(listener, nullptr);
        std::string received;
        std::thread server([&] {
            OsTcpConn* conn = accept_one(listener);
            if (!conn) return;
            received = tcp_read_head(conn);
            // A client that refuses the certificate sends no head; then nothing is read further or
            // answered.
            size_t head_end = received.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                std::string length = request_header(received, "Content-Length");
                // tcp_read_head may have returned part of the body already, so just the rest up to
                // Content-Length is read.
                size_t want = head_end + 4 + (length == "<missing>" ? 0 : std::stoul(length));
                if (received.size() < want) received += read_all(conn, want - received.size());
                send_all(conn, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                wait_for([&] { return os_tcp_send_pending(conn) == 0; });
            }
            os_tcp_close(conn);
        });
        std::string base = "https://localhost:" + std::to_string(os_tcp_listen_port(listener));
        TelemetryClient* c = client(base.c_str());
        record(c);
        std::string name = names_in(spool()).back();
        std::ifstream f(spool() / name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        telemetry_set_wait(c, 0);
        settle(c);
        // The thread writes received and uses the listener, so it has to end before either is
        // touched here.
        server.join();
        os_tcp_listen_close(listener);
        if (k.delivered) {
            EXPECT_EQ(telemetry_last_status(c), 204);
            EXPECT_TRUE(fs::exists(sent() / name));
            EXPECT_EQ(received.rfind("POST /v1/events HTTP/1.1\r\n", 0), 0u) << received;
            EXPECT_EQ(request_header(received, "Authorization"), "Bearer " + std::string(TOKEN));
            EXPECT_EQ(request_body(received), bytes);
        } else {
            // -1 stands for a request that got no HTTP answer.
            EXPECT_EQ(telemetry_last_status(c), -1);
            EXPECT_TRUE(fs::exists(spool() / name));
            EXPECT_EQ(received.find("POST"), std::string::npos) << received;
        }
        telemetry_destroy(c);
        // Empties the spool and sent folders, so the next case finds its own batch as the newest
        // name.
        fs::remove_all(root.path / "telemetry");
    }
}

TEST_F(TelemetryTest, backoff_doubles_to_thirty_minutes_and_resets) {
    TelemetryClient* c = client("http://127.0.0.1:9", 1);
    // Seconds. Doubling 960 would give 1920, which is held at 1800, thirty minutes.
    const u32 waits[] = {30, 60, 120, 240, 480, 960, 1800, 1800};
    for (u32 w : waits) {
        telemetry_send_done(c, TELEMETRY_RETRY, -1);
        EXPECT_EQ(c->wait_ms, w * 1000);
    }
    telemetry_send_done(c, TELEMETRY_ACCEPTED, 200);
    EXPECT_EQ(c->wait_ms, 0u);
    // Acceptance also resets the doubling: the next failure waits 30 seconds again, not 1800.
    telemetry_send_done(c, TELEMETRY_RETRY, 500);
    EXPECT_EQ(c->wait_ms, 30000u);
    // A failed transfer counts as a retry even when a status of 200 came with it.
    EXPECT_EQ(telemetry_classify_result(OS_HTTP_FAILED, 200), TELEMETRY_RETRY);
    telemetry_destroy(c);
}

TEST_F(TelemetryTest, sent_folder_keeps_twenty_and_drains) {
    DiagService service;
    std::string base = service.base();
    TelemetryClient* c = client(base.c_str());
    for (int i = 0; i < 21; i++) record(c);
    telemetry_drain_begin(c);
    u64 deadline = os_now_ns() + 20'000'000'000ull;
    i32 state = TELEMETRY_DRAIN_SENDING;
    while (state == TELEMETRY_DRAIN_SENDING && os_now_ns() < deadline) {
        state = telemetry_drain_poll(c);
        if (state == TELEMETRY_DRAIN_SENDING) os_sleep_us(1000);
    }
    EXPECT_EQ(state, TELEMETRY_DRAIN_DONE);
    // All 21 batches were sent and left the spool, and one was trimmed from the sent folder.
    EXPECT_EQ(names_in(sent()).size(), 20u);
    EXPECT_TRUE(names_in(spool()).empty());
    EXPECT_EQ(service.server.requests().size(), 21u);

    record(c);
    service.script({503});
    telemetry_drain_begin(c);
    state = TELEMETRY_DRAIN_SENDING;
    while (state == TELEMETRY_DRAIN_SENDING && os_now_ns() < deadline) {
        state = telemetry_drain_poll(c);
        if (state == TELEMETRY_DRAIN_SENDING) os_sleep_us(1000);
    }
    // A 503 stops the drain instead of making it wait for a retry, and the batch stays in the
    // spool.
    EXPECT_EQ(state, TELEMETRY_DRAIN_STOPPED);
    EXPECT_EQ(names_in(spool()).size(), 1u);
    telemetry_destroy(c);
}

TEST_F(TelemetryTest, claims_are_exclusive_and_returned_on_cancel) {
    TelemetryClient* a = client("http://127.0.0.1:9");
    record(a);
    // Both clients use the same spool. A claim renames the file, and since one rename can succeed,
    // the second client finds nothing to take.
    TelemetryClient* b = client("http://127.0.0.1:9");
    ASSERT_TRUE(telemetry_claim_next(a));
    EXPECT_FALSE(telemetry_claim_next(b));  // the rename went to the first
    auto files = names_in(spool());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find(".claim-"), std::string::npos);
    telemetry_cancel_send(a);
    files = names_in(spool());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].find(".claim-"), std::string::npos);
    // A damaged batch is deleted when claimed.
    std::ofstream(spool() / files[0], std::ios::binary) << "QVTL garbage";
    // The file is gone and nothing else is waiting, so the claim also reports that there is
    // nothing to send.
    EXPECT_FALSE(telemetry_claim_next(b));
    EXPECT_TRUE(names_in(spool()).empty());
    telemetry_destroy(a);
    telemetry_destroy(b);
}
