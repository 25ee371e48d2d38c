// The engine's report session against a loopback diagnostics service: no token sends nothing; a
// token's session posts its telemetry with that token; a restart ends the session and starts one
// with the new token, and nothing it logs carries a token.
#include "entrypoint/qv_diagnostics.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/diag/diag_service.h"
#include "lib/diag/telemetry.h"
#include "os/os_init.h"
#include "os/os_time.h"
#include "support/test_env.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"
#include "support/test_temp_dir.h"

namespace {

const char k_token_a[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const char k_token_b[] = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

struct QvReportSessionTest : ::testing::Test {
    TestMainThread main_thread;
    TestTempDir dir;
    TestEnv env;  // after the folder: XDG_DATA_HOME is put back before the folder is removed
    DiagService service;
    void SetUp() override {
        ASSERT_TRUE(dir.make("qv_report"));
        env.set("XDG_DATA_HOME", dir.c_str());
        env.set("DO_NOT_TRACK", nullptr);
        os_init();
        qv_report_session_set_endpoint(service.base().c_str());
    }
    void TearDown() override {
        qv_report_session_stop(0);
        qv_report_session_set_endpoint(nullptr);
    }
    // Steps the session as the frame step does until the service received a request carrying the
    // token (true), or for `ms` milliseconds (false).
    bool pump_until_request_with(const char* token, u32 ms) {
        u64 deadline = os_now_ns() + (u64)ms * 1000000ull;
        while (os_now_ns() < deadline) {
            qv_diagnostics_frame();
            for (const std::string& r : service.server.requests())
                if (request_header(r, "Authorization") == std::string("Bearer ") + token) return true;
            os_sleep_us(2000);
        }
        return false;
    }
};

TEST_F(QvReportSessionTest, without_a_token_the_session_runs_and_sends_nothing) {
    qv_report_session_start("");
    ASSERT_NE(qv_report_session(), nullptr);
    EXPECT_EQ(telemetry_enabled(qv_report_session()), 0);
    pump_until_request_with(k_token_a, 300);
    EXPECT_TRUE(service.server.requests().empty()) << service.server.requests()[0];
    qv_report_session_stop(0);
    EXPECT_EQ(qv_report_session(), nullptr);
}

TEST_F(QvReportSessionTest, a_restart_ends_the_session_and_sends_under_the_new_token_without_logging_it) {
    qv_report_session_start(k_token_a);
    ASSERT_NE(qv_report_session(), nullptr);
    ASSERT_EQ(telemetry_enabled(qv_report_session()), 1);
    u64 first = telemetry_session_id(qv_report_session());
    ASSERT_TRUE(pump_until_request_with(k_token_a, 10000)) << "the session's start reaches the service";
    EXPECT_EQ(request_line(service.server.requests()[0]), "POST /v1/events HTTP/1.1");

    {
        TestLogCapture log;
        qv_report_session_restart(k_token_b);
        ASSERT_TRUE(pump_until_request_with(k_token_b, 10000)) << "the new session sends under the new token";
        for (const TestLogCapture::Line& l : log.lines) {
            EXPECT_EQ(l.message.find(k_token_a), std::string::npos) << l.message;
            EXPECT_EQ(l.message.find(k_token_b), std::string::npos) << l.message;
        }
    }
    ASSERT_NE(qv_report_session(), nullptr);
    EXPECT_NE(telemetry_session_id(qv_report_session()), first) << "a new session";
    qv_report_session_stop(0);
    EXPECT_EQ(qv_report_session(), nullptr);
}

}  // namespace
