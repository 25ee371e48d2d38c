// Tests of user reports and the report client against a loopback diagnostics service.
#include "lib/diag/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/diag/diag_service.h"
#include "lib/diag/diag_test_util.h"
#include "os/os_file.h"
#include "os/os_init.h"
#include "os/os_time.h"
#include "support/test_main_thread.h"

namespace fs = std::filesystem;

namespace {

// Opens in binary mode so the bytes come back as stored; attachments_of counts bytes and a test
// compares the text with the request body. A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The "attach <name> <length>" lines of a report file, in order.
std::vector<std::string> attachments_of(const std::string& file) {
    std::vector<std::string> names;
    size_t at = 0;
    while ((at = file.find("attach ", at)) != std::string::npos) {
        if (at != 0 && file[at - 1] != '\n') {
            at++;
            continue;
        }
        size_t line_end = file.find('\n', at);
        std::string line = file.substr(at + 7, line_end - at - 7);
        size_t space = line.rfind(' ');
        names.push_back(line.substr(0, space));
        // Jumps over the line end, the counted bytes and the newline after them, so "attach "
        // inside an attachment is not taken for an entry. For "attach description 5", newline,
        // "hello", newline: line_end is 20 and the next search starts at 20 + 1 + 5 + 1 = 27.
        at = line_end + 1 + std::stoul(line.substr(space + 1)) + 1;
    }
    return names;
}

// Gives a test its own root folder and a loopback service. Members are built from top to bottom
// and destroyed in reverse, so base may read the service above it, and main_thread outlives the
// service.
struct ReportTest : testing::Test {
    TestMainThread main_thread;
    fs::path root;
    DiagService service;
    std::string base = service.base();

    void SetUp() override {
        os_init();
        root = fs::temp_directory_path() /
               ("qv_report_" + std::to_string(os_unix_time_ms()) + "_" + std::to_string(getpid()));
        fs::create_directories(root / "logs");
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path pending() { return root / "reports" / "pending"; }
    fs::path sent() { return root / "reports" / "sent"; }

    // Steps the report until it has an outcome, for at most about 20 seconds. A result of 0 means
    // the deadline passed with the report unfinished.
    u32 run(Report* r) {
        u64 deadline = os_now_ns() + 20'000'000'000ull;
        u32 outcome = 0;
        while ((outcome = report_step(r)) == 0 && os_now_ns() < deadline) os_sleep_us(200);
        return outcome;
    }
    // The descriptor borrows the characters of base and root, which live as long as the fixture.
    // Fields not set here stay zero, so a test adds just the inputs it needs.
    ReportDesc desc(const char* token = TOKEN) {
        ReportDesc d = {};
        d.description = "It crashed in C:\\Users\\acct\\game and /home/acct/x";
        d.service_base = base.c_str();
        d.token = token;
        d.root = root.c_str();
        return d;
    }
};

}  // namespace

TEST_F(ReportTest, a_full_report_is_scrubbed_assembled_and_sent) {
    write_all(root / "project.qvt", "path /home/acct/proj\n");
    // The ages fall from 10000 for session_0 to 7000 for session_3, so a higher number is a newer
    // log.
    for (int i = 0; i < 4; i++) {
        fs::path log = root / "logs" / ("session_" + std::to_string(i) + ".log");
        write_all(log, "log " + std::to_string(i) + "\n");
        set_age(log, 10000 - i * 1000);
    }
    write_all(root / "logs" / "session.log", "no");
    write_all(root / "logs" / "session_x.txt", "no");
    std::string big = "cut line\n";
    while (big.size() < 5 * 1048576) big += "tail of a long session log\n";
    fs::path big_log = root / "logs" / "session_big.log";
    write_all(big_log, big);
    set_age(big_log, 50000);  // the oldest: left out
    write_all(root / "rec.qvcrash", "qvcrash 1\nid 0123456789abcdef0123456789abcdef\nexe /home/acct/bin/game\nend\n");
    std::string png(1000, '\x89');
    std::string logs = (root / "logs").string();
    const char* folders[] = {logs.c_str(), nullptr, "/no/such/folder"};
    ReportDesc d = desc();
    d.source = "launcher";
    d.extra_header = "app_version 1.0\n";
    d.project_config_path = (root / "project.qvt").c_str();
    std::string project = (root / "project.qvt").string(), crash = (root / "rec.qvcrash").string();
    d.project_config_path = project.c_str();
    d.log_dirs = folders;
    d.log_dir_count = 3;
    d.crash_path = crash.c_str();
    d.screenshot = png.data();
    d.screenshot_size = (u32)png.size();
    Report* r = report_begin(&d);
    ASSERT_NE(r, nullptr);
    std::string code = report_code(r);
    EXPECT_EQ(code.size(), 12u);
    EXPECT_EQ(code.substr(0, 3), "OR-");
    service.script({201});
    EXPECT_EQ(run(r), (u32)REPORT_SENT);
    // Copied before report_free, since the file checks below still need the id.
    std::string id = report_id(r);
    report_free(r);

    fs::path file = sent() / (id + ".qvreport");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(pending()));
    std::string text = read_all(file);
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    EXPECT_EQ(text.rfind("qvreport 1\nid " + id + "\ntime_ms ", 0), 0u);
    EXPECT_NE(text.find("\nsource launcher\napp_version 1.0\ncrash_id 0123456789abcdef0123456789abcdef\n"),
              std::string::npos);
    // Logs come newest first and stop after three: session_0, at age 10000, and the older
    // session_big are left out.
    EXPECT_EQ(attachments_of(text),
              (std::vector<std::string>{"description", "project_config", "log:session_3.log", "log:session_2.log",
                                        "log:session_1.log", "crash", "screenshot.png"}));
    EXPECT_NE(text.find("It crashed in ~\\game and ~/x"), std::string::npos);
    EXPECT_EQ(text.find("/home/acct"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 4), "end\n");

    auto requests = service.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(request_line(requests[0]), "POST /v1/reports HTTP/1.1");
    EXPECT_EQ(request_header(requests[0], "Authorization"), std::string("Bearer ") + TOKEN);
    EXPECT_EQ(request_header(requests[0], "Content-Type"), "application/octet-stream");
    EXPECT_EQ(request_body(requests[0]), text);
    write_all(root / "body", text);
    // sha512sum prints the digest before the file name; 512 bits are 128 hex digits, so substr
    // keeps the digest alone. The tool works on a copy of the text written to root.
    EXPECT_EQ(request_header(requests[0], "X-Content-SHA512"),
              test_command_output("sha512sum '" + (root / "body").string() + "'").substr(0, 128));
}

TEST_F(ReportTest, outcomes_without_token_refused_and_oversized) {
    ReportDesc empty = desc();
    empty.description = "";
    EXPECT_EQ(report_begin(&empty), nullptr);

    // A token that is too short and a null one end alike: the report is saved without a request,
    // one pending file for each of the two.
    for (const char* token : {"short", (const char*)nullptr}) {
        ReportDesc d = desc(token);
        Report* r = report_begin(&d);
        EXPECT_EQ(run(r), (u32)REPORT_SAVED);
        report_free(r);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(pending()), fs::directory_iterator{}), 2);
    EXPECT_TRUE(service.server.requests().empty());

    // Both a server failure and a refusal leave the report in pending under its own name. The
    // client test below treats 409 differently and files that report in sent as rejected.
    for (int status : {503, 409}) {
        ReportDesc d = desc();
        service.script({status});
        Report* r = report_begin(&d);
        EXPECT_EQ(run(r), (u32)REPORT_SAVED) << status;
        EXPECT_TRUE(fs::exists(pending() / (std::string(report_id(r)) + ".qvreport")));
        report_free(r);
    }

    // A screenshot that could never fit a report is left out with a message instead of running
    // the report out of memory.
    std::string huge(QV_REPORT_MAX_BODY, 'p');
    ReportDesc d = desc(nullptr);
    d.screenshot = huge.data();
    d.screenshot_size = (u32)huge.size();
    Report* r = report_begin(&d);
    ASSERT_NE(r, nullptr);
    // The screenshot alone already has the size of the largest body, which leaves no room for the
    // header and description. It is dropped in report_begin, before the first step, and the rest
    // is still saved.
    EXPECT_EQ(r->screenshot, nullptr);
    EXPECT_EQ(run(r), (u32)REPORT_SAVED);
    report_free(r);
}

// The crash id line of the header comes from the attached file: only a record's own id goes
// there, so a file that is not a record cannot add lines to the header.
TEST_F(ReportTest, only_a_records_own_id_reaches_the_header) {
    // The first file holds an id of 32 lowercase hex digits and gets a header line. The others
    // hold 4 digits, 36 digits, or capitals, and get none; the second also carries a line that
    // looks like an attachment.
    struct Case {
        const char* crash;
        const char* header_line;  // null: no crash_id line
    } cases[] = {
        {"qvcrash 1\nid 0123456789abcdef0123456789abcdef\nexe game\nend\n",
         "crash_id 0123456789abcdef0123456789abcdef\n"},
        {"qvcrash 1\nid 0123\nattach forged 3\nabc\nend of a file that is no record\n", nullptr},
        {"qvcrash 1\nid 0123456789abcdef0123456789abcdef0000\nend of a longer id\n", nullptr},
        {"qvcrash 1\nid 0123456789ABCDEF0123456789abcdef\nend of an id in capitals\n", nullptr},
    };
    for (const Case& c : cases) {
        write_all(root / "rec.qvcrash", c.crash);
        std::string crash = (root / "rec.qvcrash").string();
        ReportDesc d = desc(nullptr);
        d.crash_path = crash.c_str();
        Report* r = report_begin(&d);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(run(r), (u32)REPORT_SAVED);
        std::string text = read_all(pending() / (std::string(report_id(r)) + ".qvreport"));
        report_free(r);
        // The file is attached in every case, valid id or not. The "attach forged 3" line sits
        // inside the counted bytes of the crash attachment, so attachments_of passes over it.
        EXPECT_EQ(attachments_of(text), (std::vector<std::string>{"description", "crash"})) << c.crash;
        size_t description = text.find("attach description ");
        if (c.header_line) {
            // find returns npos, the largest size_t, when the line is missing, so this check fails
            // in that case too.
            EXPECT_LT(text.find(c.header_line), description) << c.crash;
        } else {
            EXPECT_EQ(text.substr(0, description).find("crash_id"), std::string::npos) << c.crash;
        }
    }
}

// A root longer than any fixed buffer is where the report goes, not a folder named by its first
// thousand bytes.
TEST_F(ReportTest, a_long_root_is_used_whole) {
    fs::path deep = root;
    // Six folder names of 200 bytes and their separators add 1206 bytes to the root, past the 1200
    // checked next, while a single name stays under the usual 255-byte limit.
    for (int i = 0; i < 6; i++) deep /= std::string(200, (char)('a' + i));
    ASSERT_GT(deep.string().size(), 1200u);
    fs::create_directories(deep);
    ReportDesc d = desc(nullptr);
    d.root = deep.c_str();
    Report* r = report_begin(&d);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(run(r), (u32)REPORT_SAVED);
    EXPECT_TRUE(fs::exists(deep / "reports" / "pending" / (std::string(report_id(r)) + ".qvreport")));
    report_free(r);
}

// The client takes reports that other runs left in pending, including one whose claim has gone
// stale, and files them by the server's answer. Three can be sent here: a, b and d.
TEST_F(ReportTest, client_sends_what_earlier_runs_saved) {
    fs::create_directories(pending());
    fs::create_directories(sent());
    u64 now = os_unix_time_ms();
    write_all(pending() / "a.qvreport", "qvreport 1\nid a\nend\n");
    write_all(pending() / "b.qvreport", "qvreport 1\nid b\nend\n");
    write_all(pending() / "c.qvreport", "");  // empty: skipped, keeps its name
    // The claim time is the number at the end of the name. Eleven minutes is old enough for the
    // client to take d over; five minutes is not, so e stays claimed.
    write_all(pending() / ("d.qvreport.claim-" + std::to_string(now - 11 * 60000)), "qvreport 1\nid d\nend\n");
    write_all(pending() / ("e.qvreport.claim-" + std::to_string(now - 5 * 60000)), "qvreport 1\nid e\nend\n");
    set_age(pending() / ("e.qvreport.claim-" + std::to_string(now - 5 * 60000)), 3600000);  // an old file, a live claim
    for (int i = 0; i < 20; i++) {
        write_all(sent() / ("old" + std::to_string(i) + ".qvreport"), "x");
        set_age(sent() / ("old" + std::to_string(i) + ".qvreport"), 100000 + i);
    }
    EXPECT_EQ(report_client_create(base.c_str(), "short", root.c_str()), nullptr);
    ReportClient* c = report_client_create(base.c_str(), TOKEN, root.c_str());
    ASSERT_NE(c, nullptr);
    service.set_rule([](const std::string&, const std::string&) { return 0; });
    service.script({201, 409, 500});
    // The pump returns nonzero while there is work left; the deadline keeps a client that does not
    // finish from hanging the test.
    u64 deadline = os_now_ns() + 20'000'000'000ull;
    while (report_client_pump(c) && os_now_ns() < deadline) os_sleep_us(200);
    EXPECT_EQ(report_client_sent_count(c), 1u);
    report_shutdown(c);
    EXPECT_EQ(service.server.requests().size(), 3u);
    // One accepted, one refused for good, the third answered 500 and kept with the rest.
    size_t in_sent = std::distance(fs::directory_iterator(sent()), fs::directory_iterator{});
    // 20 old files, one accepted and one rejected make 22, so two are trimmed.
    EXPECT_EQ(in_sent, 20u);  // trimmed to the newest twenty
    bool rejected = false;
    for (const auto& e : fs::directory_iterator(sent())) rejected |= e.path().extension() == ".rejected";
    EXPECT_TRUE(rejected);
    EXPECT_TRUE(fs::exists(pending() / "c.qvreport"));
    EXPECT_TRUE(fs::exists(pending() / ("e.qvreport.claim-" + std::to_string(now - 5 * 60000))));
    size_t pending_reports = 0;
    // extension() starts at the last dot, so the claimed e file has a ".claim-" extension and is
    // not counted.
    for (const auto& e : fs::directory_iterator(pending())) pending_reports += e.path().extension() == ".qvreport";
    EXPECT_EQ(pending_reports, 2u);  // the empty one and the one answered 500
}

// A pending file larger than the client's scratch memory (a stray or damaged file) is left where it
// is, and the reports after it are still sent: reading it whole would end the process in every run.
TEST_F(ReportTest, client_skips_a_pending_file_too_large_to_hold) {
    fs::create_directories(pending());
    write_all(pending() / "a.qvreport", "");
    fs::resize_file(pending() / "a.qvreport", QV_REPORT_CLIENT_MAX_FILE + 1);
    write_all(pending() / "b.qvreport", "qvreport 1\nid b\nend\n");
    ReportClient* c = report_client_create(base.c_str(), TOKEN, root.c_str());
    ASSERT_NE(c, nullptr);
    service.set_rule([](const std::string&, const std::string&) { return 0; });
    service.script({201});
    u64 deadline = os_now_ns() + 20'000'000'000ull;
    while (report_client_pump(c) && os_now_ns() < deadline) os_sleep_us(200);
    EXPECT_EQ(report_client_sent_count(c), 1u);
    report_shutdown(c);
    EXPECT_EQ(service.server.requests().size(), 1u);
    EXPECT_EQ(fs::file_size(pending() / "a.qvreport"), (u64)QV_REPORT_CLIENT_MAX_FILE + 1);
    EXPECT_TRUE(fs::exists(sent() / "b.qvreport"));
}
