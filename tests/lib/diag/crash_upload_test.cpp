// Tests of crash uploads and symbol uploads against a loopback diagnostics service.
#include "lib/diag/crash_upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/diag/diag_service.h"
#include "lib/diag/diag_test_util.h"
#include "lib/diag/symbol_upload.h"
#include "lib/diag/telemetry.h"
#include "lib/diag/telemetry_event.h"
#include "os/os_file.h"
#include "os/os_init.h"
#include "os/os_time.h"
#include "support/test_env.h"
#include "support/test_main_thread.h"

namespace fs = std::filesystem;

namespace {

// Used both in the module line of a record and as the name of a map file, which is how the
// uploader finds the map for a module.
const char DEBUG_ID[] = "00112233445566778899aabbccddeeff00112233";

// Counts regular files directly in the folder; subfolders are neither counted nor entered.
size_t names_count(const fs::path& folder) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) n += e.is_regular_file() ? 1 : 0;
    return n;
}

// The expected hash comes from the sha512sum tool, so it does not rest on the code under test. The
// tool prints the hash first and the file name after it; 128 hex digits are the 64 bytes of a
// SHA-512. The process id in the name keeps test processes running side by side apart.
std::string sha512_of(const std::string& bytes) {
    fs::path tmp = fs::temp_directory_path() / ("qv_sha_" + std::to_string(getpid()));
    write_all(tmp, bytes);
    std::string out = test_command_output("sha512sum '" + tmp.string() + "'");
    fs::remove(tmp);
    return out.substr(0, 128);
}

// Each test gets its own data folder and its own loopback service. The members are built in the
// order they stand here, before SetUp runs, and TearDown removes the folder while they still
// exist.
struct CrashUploadTest : testing::Test {
    TestMainThread main_thread;
    fs::path root;
    TestEnv env;
    DiagService service;
    // Must stay below service: its initializer asks the running server for its port.
    std::string base = service.base();

    void SetUp() override {
        os_init();
        // Time and process id together keep the folder apart from those of earlier and parallel
        // runs, whose leftover records would change the counts.
        root = fs::temp_directory_path() /
               ("qv_crashup_" + std::to_string(os_unix_time_ms()) + "_" + std::to_string(getpid()));
        // The "sent" folder is not made here; the uploader has to create it when it files its
        // first record.
        fs::create_directories(pending());
        fs::create_directories(root / "crashes" / "symbols");
        env.set("LOCALAPPDATA", root.c_str());  // session logs of this machine live below it
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path pending() { return root / "crashes" / "pending"; }
    fs::path sent() { return root / "crashes" / "sent"; }

    // A record with a 32-digit id; log is the session log path it names ("" for none).
    std::string record(int n, const std::string& log = "", const char* app_kind = "game_dev") {
        char id[33];
        // n + 1 makes record 0 carry the id ending in 0001, the same number put_record uses for
        // the file name.
        snprintf(id, sizeof id, "%032x", n + 1);
        // 5000000000 ms is more than 32 bits hold, which the crash event test relies on.
        std::string text = std::string("qvcrash 1\nid ") + id + "\nuptime_ms 5000000000\nplatform linux\napp_kind " +
                           app_kind + "\napp_version 1.0\n";
        if (!log.empty()) text += "log_file " + log + "\n";
        // The frame lies in the module below: 0x555500001010 is offset 0x1010 of its 0x10000
        // bytes.
        text += "signal 11\nsignal_name SIGSEGV\nframe 0x555500001010\n";
        text += std::string("module 0x555500000000 0x10000 ") + DEBUG_ID + " /home/acct/game/bin/game\n";
        text += "log_tail 18\nopened /home/acct/x\nend\n";
        return text;
    }
    // The age decides the place in the queue, since the uploader takes the oldest record first.
    // The text is written as given and need not match the id in the name, so tests can store
    // damaged records.
    fs::path put_record(int n, u64 age_ms, const std::string& text) {
        char name[64];
        snprintf(name, sizeof name, "%032x.qvcrash", n + 1);
        fs::path p = pending() / name;
        write_all(p, text);
        set_age(p, age_ms);
        return p;
    }
    CrashUploader* make(TelemetryClient* telemetry = nullptr) {
        // d itself ends with this call, but base and root are members of the fixture, so the
        // strings it points to live as long as any uploader a test makes.
        CrashUploadDesc d = {base.c_str(), TOKEN, telemetry, root.c_str()};
        return crash_report_init(&d);
    }
    // Steps the uploader until it reports an end: 1 for a finished run, 2 for one stopped by a
    // failing service. After 20 seconds it gives up and returns 0, so a stuck upload fails the
    // test instead of hanging it.
    static u32 run(CrashUploader* u) {
        u64 deadline = os_now_ns() + 20'000'000'000ull;
        u32 done = 0;
        while ((done = crash_report_send_step(u)) == 0 && os_now_ns() < deadline) os_sleep_us(200);
        return done;
    }
    std::vector<std::string> requests_for(const std::string& prefix) {
        std::vector<std::string> out;
        for (const std::string& r : service.server.requests()) {
            // rfind with position 0 matches only at the start of the request line. Requests stay
            // in the order the service recorded them, which the index checks in the tests depend
            // on.
            if (request_line(r).rfind(prefix, 0) == 0) out.push_back(r);
        }
        return out;
    }
};

}  // namespace

TEST_F(CrashUploadTest, tokens_opt_out_and_backoff) {
    // One byte under and one over the required 64: both must be refused with a null uploader.
    for (size_t length : {(size_t)63, (size_t)65}) {
        std::string token(length, 'a');
        CrashUploadDesc d = {base.c_str(), token.c_str(), nullptr, root.c_str()};
        EXPECT_EQ(crash_report_init(&d), nullptr) << length;
    }
    // Only the length is checked, not the characters, so 64 exclamation marks pass.
    std::string any(64, '!');
    CrashUploadDesc d = {base.c_str(), any.c_str(), nullptr, root.c_str()};
    CrashUploader* u = crash_report_init(&d);
    ASSERT_NE(u, nullptr);
    crash_report_shutdown(u);

    fs::path backoff = root / "crashes" / "send_backoff_1";
    struct Case {
        i64 age_ms;
        u32 done;
    };
    // A marker 14 minutes old still blocks sending, and the uploader is done from the start. At 15
    // minutes it has run out. One dated a minute ahead does not block either, so a clock set back
    // cannot stop uploads for long.
    const Case cases[] = {{14 * 60000, 1}, {15 * 60000, 0}, {-60000, 0}};
    for (const Case& c : cases) {
        write_all(backoff, "");
        // The age is signed so that -60000 gives a time in the future; the factor 1000 turns
        // milliseconds into microseconds. Only the file's time matters, its content is empty.
        os_set_file_time(backoff.c_str(), (u64)((i64)os_unix_time_ms() - c.age_ms) * 1000);
        u = make();
        EXPECT_EQ(u->done, c.done) << c.age_ms;
        crash_report_shutdown(u);
    }
    // The marker goes away so that the opt-out file alone explains the result below.
    fs::remove(backoff);

    put_record(0, 1000, record(0));
    write_all(pending() / "x.qvcrash.claim-1", "");
    write_all(pending() / "y.qvcrash.tmp", "");
    // With this file present the first step ends the run: everything pending is deleted, the
    // claimed and the half-written file included, and no request is made.
    write_all(root / "crash_reports_off", "1");
    u = make();
    EXPECT_EQ(crash_report_send_step(u), 1u);
    EXPECT_TRUE(fs::is_empty(pending()));
    crash_report_shutdown(u);
    EXPECT_TRUE(service.server.requests().empty());
}

TEST_F(CrashUploadTest, scan_recovers_claims_and_temporaries_and_expires_records) {
    // Read before the uploader is made, so the ages it sees are these or slightly more: the claim
    // at exactly 10 minutes is surely over its limit, and the one at 9 minutes has a minute to
    // spare.
    u64 now = os_unix_time_ms();
    // The age of a claim comes from the time in its name, not from the file time, as all three
    // files are new. At 9 minutes it still belongs to its claimer; at 10 it goes back to its plain
    // name and into the queue.
    write_all(pending() / ("a.qvcrash.claim-" + std::to_string(now - 9 * 60000)), "");
    write_all(pending() / ("b.qvcrash.claim-" + std::to_string(now - 10 * 60000)), "");
    // A claim stamped 11 minutes ahead is returned as well; otherwise a wrong clock could hold a
    // record back.
    write_all(pending() / ("c.qvcrash.claim-" + std::to_string(now + 11 * 60000)), "");
    write_all(pending() / "d.qvcrash.tmp", "");
    // Temporaries go by file time: at 59 seconds the writer may still be busy, at 60 the file is
    // promoted to a record.
    set_age(pending() / "d.qvcrash.tmp", 59000);
    write_all(pending() / "e.qvcrash.tmp", "");
    set_age(pending() / "e.qvcrash.tmp", 60000);
    write_all(pending() / "f.qvcrash", "");
    // The limit is 30 days; five seconds on either side leave room for the test's own running
    // time.
    set_age(pending() / "f.qvcrash", 30ull * 86400000 - 5000);
    write_all(pending() / "g.qvcrash", "");
    set_age(pending() / "g.qvcrash", 30ull * 86400000 + 5000);
    CrashUploader* u = make();
    std::vector<std::string> queue;
    for (u32 i = 0; i < u->queue_count; i++) queue.push_back(fs::path(u->queue[i]).filename().string());
    // Oldest first: f (30 days), then the returned claims and the promoted temporary.
    ASSERT_EQ(queue.size(), 4u);
    EXPECT_EQ(queue[0], "f.qvcrash");
    // The other three are only looked up, not placed, because b and c were written moments apart.
    EXPECT_TRUE(std::find(queue.begin(), queue.end(), "b.qvcrash") != queue.end());
    EXPECT_TRUE(std::find(queue.begin(), queue.end(), "c.qvcrash") != queue.end());
    EXPECT_TRUE(std::find(queue.begin(), queue.end(), "e.qvcrash") != queue.end());
    EXPECT_TRUE(fs::exists(pending() / ("a.qvcrash.claim-" + std::to_string(now - 9 * 60000))));
    EXPECT_TRUE(fs::exists(pending() / "d.qvcrash.tmp"));
    EXPECT_FALSE(fs::exists(pending() / "g.qvcrash"));
    crash_report_shutdown(u);
}

TEST_F(CrashUploadTest, a_run_sends_eight_records_with_logs_maps_and_events) {
    fs::path logs = root / "game" / "logs";
    fs::create_directories(logs);
    // This first line falls outside the part that is sent, as the log grows past 300000 bytes and
    // only the last 262144 count.
    std::string log_text = "first line /home/acct/a\n";
    while (log_text.size() < 300000) log_text += "line of the session log\n";
    write_all(logs / "session_2026-12-17_07-00-00.log", log_text);
    write_all(root / "crashes" / "symbols" / (std::string(DEBUG_ID) + ".map"), "Linker script and memory map\n");
    for (int i = 0; i < 10; i++) {
        // Record 0 names a real session log, record 1 a file outside the data folder, the rest
        // none.
        std::string log = i == 0 ? (logs / "session_2026-12-17_07-00-00.log").string() : i == 1 ? "/etc/hostname" : "";
        // Ages fall from 100 to 91 seconds, so record 0 goes first and records 8 and 9 are the two
        // left over. Record 0 is from a published game, which brings in the size limit on its log.
        put_record(i, 100000 - i * 1000, record(i, log, i == 0 ? "game_publish" : "game_dev"));
    }
    // 404 to HEAD says the map is not stored, so a PUT follows. The answer never changes, so all
    // eight records send the same map again.
    service.set_rule([](const std::string& method, const std::string&) { return method == "HEAD" ? 404 : 201; });
    TelemetryDesc td = {};
    td.token = TOKEN;
    td.enabled = 1;
    // Without a spool on disk the events stay in the open batch, where the test reads them below.
    td.memory_only = 1;
    // A different port from the service's, so telemetry cannot add to the requests counted here.
    td.base_url = "http://127.0.0.1:9";
    TelemetryClient* telemetry = telemetry_create(&td);
    CrashUploader* u = make(telemetry);
    EXPECT_EQ(run(u), 1u);
    CrashReportCounts counts = crash_report_counts(u);
    EXPECT_EQ(counts.sent, 8u);
    EXPECT_EQ(counts.maps_sent, 8u);
    crash_report_shutdown(u);
    EXPECT_EQ(names_count(pending()), 2u);
    EXPECT_EQ(names_count(sent()), 8u);

    auto records = requests_for("PUT /v1/crashes/");
    ASSERT_EQ(records.size(), 9u);  // eight records and one session log
    const std::string& first = records[0];
    EXPECT_EQ(request_line(first), "PUT /v1/crashes/00000000000000000000000000000001 HTTP/1.1");
    EXPECT_EQ(request_header(first, "Authorization"), std::string("Bearer ") + TOKEN);
    EXPECT_EQ(request_header(first, "Content-Type"), "text/plain; charset=utf-8");
    // The hash must cover the scrubbed body as it was sent, so it is compared with the bytes that
    // arrived, not with the file.
    EXPECT_EQ(request_header(first, "X-Content-SHA512"), sha512_of(request_body(first)));
    EXPECT_LT(first.find("X-Content-SHA512"), first.find("Content-Type"));
    EXPECT_NE(request_body(first).find("opened ~/x"), std::string::npos);  // scrubbed
    EXPECT_EQ(request_body(first).find("/home/acct"), std::string::npos);
    const std::string& log = records[1];
    EXPECT_EQ(request_line(log), "PUT /v1/crashes/00000000000000000000000000000001/log HTTP/1.1");
    std::string log_body = request_body(log);
    EXPECT_LT(log_body.size(), 262144u);  // a published game sends the last 256 KiB, whole lines only
    // The body has to begin at a line start: the cut at 256 KiB falls inside a line, and that
    // piece is dropped.
    EXPECT_EQ(log_body.rfind("line of the session log\n", 0), 0u);
    EXPECT_EQ(request_header(log, "X-Content-SHA512"), sha512_of(log_body));
    // The second record names a file that is no session log: it is not sent.
    EXPECT_EQ(request_line(records[2]).find("/log"), std::string::npos);

    auto maps = requests_for("PUT /v1/symbols/");
    ASSERT_EQ(maps.size(), 8u);
    // The name on the service is engine.map, whatever the local file is called.
    EXPECT_EQ(request_line(maps[0]), std::string("PUT /v1/symbols/") + DEBUG_ID + "/engine.map HTTP/1.1");
    EXPECT_EQ(request_header(maps[0], "X-Symbol-Kind"), "map");
    EXPECT_EQ(request_header(maps[0], "X-Content-SHA512"), sha512_of(request_body(maps[0])));

    EXPECT_EQ(telemetry->batch_open, 1u);
    EXPECT_EQ(telemetry->writer.count, 8u);
    // The first event starts at byte 52 of the batch. Bytes 2 and 3 of its 8-byte head hold the
    // payload length, low byte first, so 0x09 0x01 would be 265; the payload follows the head.
    TelemetryEventView e = {TELEMETRY_EVENT_CRASH, 0, 0, telemetry->batch_buffer + 52 + 8};
    e.length = (u16)(telemetry->batch_buffer[52 + 2] | telemetry->batch_buffer[52 + 3] << 8);
    TelemetryFieldValue v[16];
    ASSERT_EQ(telemetry_event_decode(&e, v, 16), 9u);
    // 5000000000 is held at the largest 32-bit value; cutting off the high bits would give a
    // believable but false 705032704.
    EXPECT_EQ(v[4].value, 0xFFFFFFFFu);  // uptime over 32 bits
    EXPECT_EQ(std::string(v[6].text, v[6].text_length), "00000000000000000000000000000001");
    telemetry_destroy(telemetry);
}

TEST_F(CrashUploadTest, answers_decide_where_records_go) {
    put_record(0, 3000, record(0));
    put_record(1, 2000, record(1));
    put_record(2, 1000, record(2));
    write_all(root / "crashes" / "symbols" / (std::string(DEBUG_ID) + ".map"), "map");
    // The ids end in 0001, 0002 and 0003, so each record meets a different answer: 409, 400 and
    // 500. HEAD is answered first, and its 200 means no map has to be sent.
    service.set_rule([](const std::string& method, const std::string& path) {
        if (method == "HEAD") return 200;
        if (path.find("0001") != std::string::npos) return 409;  // stored before: no log, maps still asked
        if (path.find("0002") != std::string::npos) return 400;
        return 500;
    });
    CrashUploader* u = make();
    // The 500 ends the run with 2, whereas the 400 before it only set that record aside.
    EXPECT_EQ(run(u), 2u);
    CrashReportCounts counts = crash_report_counts(u);
    EXPECT_EQ(counts.sent, 1u);
    // The third record is in neither count; it waits for a later run.
    EXPECT_EQ(counts.rejected, 1u);
    crash_report_shutdown(u);
    EXPECT_TRUE(fs::exists(sent() / "00000000000000000000000000000001.qvcrash"));
    EXPECT_TRUE(fs::exists(sent() / "00000000000000000000000000000002.rejected"));
    EXPECT_TRUE(fs::exists(pending() / "00000000000000000000000000000003.qvcrash"));  // back under its name
    // The failing answer also left a fresh backoff marker, which keeps the next uploader from
    // trying at once.
    EXPECT_LT(os_unix_time_ms() - file_time_ms((root / "crashes" / "send_backoff_1").c_str()), 60000u);
    // Only the record answered with 409 got as far as asking for its map; the rejected and the
    // failed one did not.
    EXPECT_EQ(requests_for("HEAD /v1/symbols/").size(), 1u);
}

// A delivered record is filed into "sent" and never sent again: its crash event must already be in
// the telemetry spool then, not only in the open batch, or a run that crashes again before the
// batch's age would lose it.
TEST_F(CrashUploadTest, a_delivered_record_leaves_its_crash_event_in_the_spool) {
    put_record(0, 1000, record(0));
    service.set_rule([](const std::string& method, const std::string&) { return method == "HEAD" ? 200 : 201; });
    TelemetryDesc td = {};
    td.token = TOKEN;
    td.enabled = 1;
    td.base_url = "http://127.0.0.1:9";
    // A root folder and no memory_only give this client a spool on disk, which the assertion below
    // makes sure of.
    td.root_dir = root.c_str();
    TelemetryClient* telemetry = telemetry_create(&td);
    ASSERT_NE(telemetry_spool_dir(telemetry), nullptr);
    CrashUploader* u = make(telemetry);
    EXPECT_EQ(run(u), 1u);
    crash_report_shutdown(u);
    ASSERT_TRUE(fs::exists(sent() / "00000000000000000000000000000001.qvcrash"));
    // The batch was closed and written out, not left open in memory.
    EXPECT_EQ(telemetry->batch_open, 0u);
    // Loads the spooled batch into the client's body buffer, which the parser then reads.
    ASSERT_EQ(telemetry_claim_next(telemetry), 1);  // read back from the spool folder
    TelemetryBatchView view;
    ASSERT_TRUE(telemetry_batch_parse(telemetry->body, telemetry->body_length, &view));
    ASSERT_EQ(view.event_count, 1u);
    u32 position = 0;
    TelemetryEventView e;
    ASSERT_TRUE(telemetry_batch_next(&view, &position, &e));
    EXPECT_EQ(e.kind, TELEMETRY_EVENT_CRASH);
    telemetry_destroy(telemetry);
}

TEST_F(CrashUploadTest, bad_files_are_rejected_without_a_request) {
    put_record(0, 3000, "");
    // One byte over the limit; a record of exactly QV_CRASH_MAX_RECORD bytes is accepted in the
    // last test of this file.
    put_record(1, 2000, std::string(QV_CRASH_MAX_RECORD + 1, 'x'));
    std::string short_id = record(2);
    // Replaces the 32 digits with 31, so the id is one short while the rest of the record stays
    // whole.
    short_id.replace(short_id.find("id ") + 3, 32, std::string(31, 'a'));
    put_record(2, 1000, short_id);
    // Ids of 32 bytes that are not the writer's hex digits: each would change the address it goes to.
    const char* const odd_ids[] = {"../../../../v1/reports?aaaaaaaaa", "0000000000000000000000000000000/",
                                   "00000000000000000000000000000#00", "0000000000000000000000000000000A"};
    for (u32 i = 0; i < QV_ARRAY_COUNT(odd_ids); i++) {
        std::string odd = record(3 + (int)i);
        odd.replace(odd.find("id ") + 3, 32, odd_ids[i]);
        // The file names stay well formed; only the id inside is odd, so the refusal must come
        // from reading the record.
        put_record(3 + (int)i, 900 - i, odd);
    }
    CrashUploader* u = make();
    // Rejected files do not stop the run: it ends with 1, having gone through all 3 + 4 of them.
    EXPECT_EQ(run(u), 1u);
    EXPECT_EQ(crash_report_counts(u).rejected, 7u);
    crash_report_shutdown(u);
    EXPECT_TRUE(service.server.requests().empty());
    EXPECT_EQ(names_count(sent()), 7u);
}

TEST(CrashUpload, session_log_paths) {
    TestEnv env("LOCALAPPDATA", "/tmp/qv data");
    struct Case {
        const char* path;
        i32 allowed;
    };
    // None of these files is created, so the first case shows that a path may be allowed without
    // existing. The "qv database" case shows that the data folder must match as a whole folder
    // name, not just as the beginning of one.
    const Case cases[] = {
        {"/tmp/qv data/game/logs/session_2026-12-17_07-00-00.log", 1},
        {"/tmp/qv data/logs/session_x.log", 0},  // the logs folder of an application, not the data folder
        {"/tmp/qv data/game/logs/../../../../etc/passwd", 0},
        {"/tmp/qv data/game/logs/./session_x.log", 0},
        {"/tmp/qv data/game/logs/other.log", 0},
        {"/tmp/qv data/game/logs/session_x.txt", 0},
        {"/etc/passwd", 0},
        {"relative/logs/session_x.log", 0},
        {"/tmp/qv database/game/logs/session_x.log", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(crash_log_path_allowed(c.path), c.allowed) << c.path;
    // A link anywhere below the data folder is refused.
    fs::path data = fs::temp_directory_path() / ("qv_links_" + std::to_string(getpid()));
    fs::create_directories(data / "real" / "logs");
    // Both paths below lead to the same place; the one through the link "game" is refused, since a
    // link could point out of the data folder.
    fs::create_directory_symlink(data / "real", data / "game");
    env.set("LOCALAPPDATA", data.c_str());
    EXPECT_EQ(crash_log_path_allowed((data / "real" / "logs" / "session_a.log").c_str()), 1);
    EXPECT_EQ(crash_log_path_allowed((data / "game" / "logs" / "session_a.log").c_str()), 0);
    fs::remove_all(data);
}

TEST_F(CrashUploadTest, symbol_upload_items) {
    fs::path a = root / "a.map", c = root / "c.map", big = root / "big.map";
    write_all(a, "map a");
    write_all(c, "map c");
    write_all(big, "");
    fs::resize_file(big, QV_SYMBOL_MAX_FILE + 1);  // sparse
    std::string id(40, 'a');
    std::string missing = (root / "missing.map").string(), big_path = big.string();
    // One item that uploads, three that must fail (no such file, too large, malformed id) and one
    // the service already has. The space and the plus in the first name test the escaping of the
    // address.
    SymbolUploadItem items[] = {{a.c_str(), id.c_str(), "engine map+1.map", "map"},
                                {missing.c_str(), id.c_str(), "m", "map"},
                                {big_path.c_str(), id.c_str(), "b", "map"},
                                {c.c_str(), "../../x", "c", "map"},
                                {c.c_str(), id.c_str(), "c.map", "map"}};
    SymbolUploadDesc d = {base.c_str(), "short", items, 5, 2};
    // A token of the wrong length and an empty list are both refused at the start, with null and
    // no request.
    EXPECT_EQ(symbol_upload_begin(&d), nullptr);
    d.token = TOKEN;
    d.item_count = 0;
    EXPECT_EQ(symbol_upload_begin(&d), nullptr);
    d.item_count = 5;
    service.set_rule([](const std::string& method, const std::string& path) {
        if (path.find("c.map") != std::string::npos) return 200;  // the store has it
        return method == "HEAD" ? 404 : 201;
    });
    SymbolUpload* u = symbol_upload_begin(&d);
    ASSERT_NE(u, nullptr);
    u64 deadline = os_now_ns() + 10'000'000'000ull;
    u32 result = 0;
    while ((result = symbol_upload_step(u)) == 0 && os_now_ns() < deadline) os_sleep_us(200);
    // 2 means the upload ended with failures; the item after the failed ones was still handled.
    EXPECT_EQ(result, 2u);
    SymbolUploadStats s = symbol_upload_stats(u);
    EXPECT_EQ(s.uploaded, 1u);
    EXPECT_EQ(s.already_stored, 1u);
    EXPECT_EQ(s.failed, 3u);
    // Only the five bytes of "map a" count; the map already stored adds none.
    EXPECT_EQ(s.bytes_uploaded, 5u);
    EXPECT_STREQ(symbol_upload_hash(u), sha512_of("map a").c_str());
    // Freed only after the stats and the hash were read from it.
    symbol_upload_free(u);
    auto puts = requests_for("PUT ");
    // For c.map the HEAD answer was enough, and the failed items sent no file.
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(request_line(puts[0]), "PUT /v1/symbols/" + id + "/engine%20map%2B1.map HTTP/1.1");
    EXPECT_EQ(request_body(puts[0]), "map a");
}

// A record at the size limit made only of module lines (a damaged or hostile file) holds the most
// modules a record can: parsing it twice, reading the longest session log and looking for the
// modules' symbol maps must fit the uploader's memory, and the record is sent like any other.
TEST_F(CrashUploadTest, a_record_of_nothing_but_modules_is_sent) {
    fs::path logs = root / "game" / "logs";
    fs::create_directories(logs);
    fs::path log = logs / "session_2026-12-17_07-00-00.log";
    // A log of nothing but newlines at the size limit also has the most lines possible.
    write_all(log, std::string(QV_CRASH_LOG_LIMIT, '\n'));
    std::string text = record(0, log.string());
    // Drops the log tail and the end line, leaving room for module lines only.
    text.resize(text.find("log_tail"));
    while (text.size() + 7 <= QV_CRASH_MAX_RECORD) text += "module\n";
    // The loop stops with up to six bytes free; newlines fill them so that the record meets the
    // limit exactly.
    text.resize(QV_CRASH_MAX_RECORD, '\n');
    put_record(0, 1000, text);
    service.set_rule([](const std::string&, const std::string&) { return 201; });
    CrashUploader* u = make();
    EXPECT_EQ(run(u), 1u);
    EXPECT_EQ(crash_report_counts(u).sent, 1u);
    crash_report_shutdown(u);
    EXPECT_TRUE(fs::exists(sent() / "00000000000000000000000000000001.qvcrash"));
    // The log must arrive too: running out of memory for it would otherwise go unnoticed, with the
    // record itself sent.
    EXPECT_EQ(requests_for("PUT /v1/crashes/00000000000000000000000000000001/log").size(), 1u);
}
