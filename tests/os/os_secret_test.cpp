// The secret store against a real Secret Service: tools/with_secret_service (which the test command
// runs the suite in) starts a private session bus with an unlocked gnome-keyring daemon. The
// absent-service cases need none and always run.
#include "os/os_secret.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "os/os_process.h"
#include "os_test_util.h"

namespace {

struct OsSecret : testing::Test {
    void SetUp() override {
        if (!getenv("QV_TEST_SECRET_SERVICE"))
            GTEST_SKIP() << "needs a Secret Service: run the tests through tools/with_secret_service";
    }
};

std::string bytes_of(const String& s) {
    return std::string(s.value ? s.value : "", s.len);
}

String as_string(const std::string& s) {
    return {s.data(), (u32)s.size()};
}

std::string read_secret(const char* service, const char* account, u32* status) {
    TestArena arena;
    String out = {};
    *status = os_secret_read(service, account, arena.get(), &out);
    return bytes_of(out);
}

// Any byte, NUL included, up to the largest size; an empty secret is a secret too.
TEST_F(OsSecret, store_read_replace_and_delete_binary_secrets) {
    std::string binary;
    for (int i = 0; i < OS_SECRET_VALUE_MAX; i++) binary += (char)(i * 7 + (i >> 8));
    const std::string values[] = {std::string("a\0b\xff", 4), binary, "", "replaced"};
    for (const std::string& v : values) {
        LogCapture log;
        ASSERT_EQ(os_secret_store("qv-test", "round trip", as_string(v)), (u32)OS_SECRET_OK) << v.size();
        u32 status = 99;
        EXPECT_EQ(read_secret("qv-test", "round trip", &status), v);
        EXPECT_EQ(status, (u32)OS_SECRET_OK);
        EXPECT_EQ(log.errors, 0u) << log.text;
    }
    // Other names are other secrets: a longer account, another service.
    u32 status = 99;
    read_secret("qv-test", "round trip 2", &status);
    EXPECT_EQ(status, (u32)OS_SECRET_NOT_FOUND);
    read_secret("qv-test2", "round trip", &status);
    EXPECT_EQ(status, (u32)OS_SECRET_NOT_FOUND);

    LogCapture log;
    EXPECT_EQ(os_secret_delete("qv-test", "round trip"), (u32)OS_SECRET_OK);
    EXPECT_EQ(read_secret("qv-test", "round trip", &status), "");
    EXPECT_EQ(status, (u32)OS_SECRET_NOT_FOUND);
    EXPECT_EQ(os_secret_delete("qv-test", "round trip"), (u32)OS_SECRET_NOT_FOUND);
    EXPECT_EQ(log.errors, 0u) << "a missing secret is not an error to read or delete";

    // The lock that serialises the engine's store access lives in the user's runtime folder.
    struct stat st;
    ASSERT_EQ(stat((std::string(getenv("XDG_RUNTIME_DIR")) + "/qv-os-secret-store.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The item is the store's own: another client finds it by its target name attribute.
TEST_F(OsSecret, items_carry_the_target_name_for_other_clients) {
    ASSERT_EQ(os_secret_store("qv-test", "attr", as_string("v")), (u32)OS_SECRET_OK);
    TestArena arena;
    const char* search =
        "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
        "--method org.freedesktop.Secret.Service.SearchItems \"{'target': 'qv-test/attr'}\"";
    OsCmdResult r = os_cmd_run(search, 0, arena.get());
    ASSERT_EQ(r.ok, 1u);
    std::string found(r.output, r.length);
    EXPECT_NE(found.find("/org/freedesktop/secrets/collection/"), std::string::npos) << found;
    EXPECT_EQ(os_secret_delete("qv-test", "attr"), (u32)OS_SECRET_OK);
    r = os_cmd_run(search, 0, arena.get());
    EXPECT_EQ(std::string(r.output, r.length).find("/collection/"), std::string::npos);
}

// Refused before the store is reached: a name or secret outside the rules gives 2 and one line.
TEST(OsSecretRules, names_and_sizes_outside_the_rules_are_refused) {
    std::string long_name(OS_SECRET_NAME_MAX + 1, 's'), longest(OS_SECRET_NAME_MAX, 's');
    std::string too_big(OS_SECRET_VALUE_MAX + 1, 'x');
    struct Case {
        const char* service;
        const char* account;
        String secret;
        bool store_only;
    } cases[] = {
        {long_name.c_str(), "a", {"x", 1}, false},
        {"svc", long_name.c_str(), {"x", 1}, false},
        {"", "a", {"x", 1}, false},
        {"svc", "", {"x", 1}, false},
        {"s/v", "a", {"x", 1}, false},
        {nullptr, "a", {"x", 1}, false},
        {"svc", nullptr, {"x", 1}, false},
        {"svc", "bad\xff\xfename", {"x", 1}, false},  // the store names items with UTF-8 text only
        {"s\xc3", "a", {"x", 1}, false},
        {"svc", "a", {too_big.data(), (u32)too_big.size()}, true},
        {"svc", "a", {nullptr, 3}, true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_EQ(os_secret_store(c.service, c.account, c.secret), (u32)OS_SECRET_INVALID);
        EXPECT_NE(log.text.find("os_secret_store: invalid service/account name or a secret over 2560 bytes"),
                  std::string::npos);
        if (c.store_only) continue;
        TestArena arena;
        String out = {"stale", 5};
        EXPECT_EQ(os_secret_read(c.service, c.account, arena.get(), &out), (u32)OS_SECRET_INVALID);
        EXPECT_EQ(out.len, 0u);
        EXPECT_EQ(os_secret_delete(c.service, c.account), (u32)OS_SECRET_INVALID);
        EXPECT_NE(log.text.find("os_secret_read: invalid service/account name"), std::string::npos);
        EXPECT_NE(log.text.find("os_secret_delete: invalid service/account name"), std::string::npos);
        EXPECT_EQ(log.errors, 3u);
    }
    EXPECT_EQ(os_secret_name_valid(longest.c_str(), longest.c_str()), 1u);
    EXPECT_EQ(os_secret_name_valid("svc", "a/b"), 1u);  // only the service may not hold '/'

    // A queued job refused at once is final and logged once only.
    LogCapture log;
    OsSecretJob* job = os_secret_read_async("s/v", "a");
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(os_secret_status(job), (u32)OS_SECRET_INVALID);
    EXPECT_EQ(os_secret_status(job), (u32)OS_SECRET_INVALID);
    EXPECT_EQ(os_secret_result(job).len, 0u);
    os_secret_release(job);
    EXPECT_EQ(log.errors, 1u);
    EXPECT_EQ(os_secret_status(nullptr), (u32)OS_SECRET_ERROR);

    const u32 statuses[] = {0, 1, 2, 3, 4, 5, 6, 7};
    const char* names[] = {"ok",
                           "not found",
                           "invalid name or secret",
                           "no credential store on this platform",
                           "access denied by the credential store",
                           "credential store error",
                           "pending",
                           "unknown"};
    for (u32 i = 0; i < 8; i++) EXPECT_STREQ(os_secret_status_name(statuses[i]), names[i]);
}

// Queued jobs run one at a time in queue order on the worker.
TEST_F(OsSecret, queued_jobs_complete_in_order) {
    std::string value = "queued\x01\x02";
    OsSecretJob* jobs[] = {os_secret_store_async("qv-test", "queue", as_string(value)),
                           os_secret_read_async("qv-test", "queue"), os_secret_delete_async("qv-test", "queue"),
                           os_secret_read_async("qv-test", "queue")};
    const u32 expected[] = {OS_SECRET_OK, OS_SECRET_OK, OS_SECRET_OK, OS_SECRET_NOT_FOUND};
    for (u32 i = 0; i < 4; i++) {
        ASSERT_NE(jobs[i], nullptr);
        u32 status;
        while ((status = os_secret_status(jobs[i])) == OS_SECRET_PENDING) usleep(1000);
        EXPECT_EQ(status, expected[i]) << i;
    }
    EXPECT_EQ(bytes_of(os_secret_result(jobs[1])), value);
    EXPECT_EQ(os_secret_result(jobs[0]).len, 0u);  // only a read has a result
    EXPECT_EQ(os_secret_result(jobs[3]).len, 0u);
    for (OsSecretJob* j : jobs) os_secret_release(j);
}

// With no Secret Service to reach the store says so, keeps nothing elsewhere and logs no secret.
TEST(OsSecretRules, without_a_secret_service_the_store_says_there_is_none) {
    // A bus address that leads nowhere; no address at all and no bus in the runtime folder.
    TempDir runtime;
    const char* buses[] = {"unix:path=/nonexistent/qv-bus", nullptr};
    for (const char* bus : buses) {
        OsEnvPair env[] = {
            {"DBUS_SESSION_BUS_ADDRESS", bus}, {"DISPLAY", nullptr}, {"XDG_RUNTIME_DIR", runtime.path.c_str()}};
        const char* operations[] = {"store", "read", "delete"};
        for (const char* op : operations) {
            std::string cmd = child_cmd(std::string("secret ") + op + " qv-test absent s3cr3t-marker");
            OsProcessDesc d = {};
            d.command_line = cmd.c_str();
            d.capture = 1;
            d.env_pairs = env;
            d.env_count = 3;
            OsProcess p = os_process_start_ex(&d);
            ASSERT_NE(p.pid, 0);
            std::string out = pipe_drain(os_process_stdout(&p));
            os_process_close(&p);
            EXPECT_NE(out.find("status 3\n"), std::string::npos) << op << ": " << out;
            EXPECT_NE(out.find(std::string("os_secret_") + op + ": this platform has no OS credential store wired"),
                      std::string::npos)
                << out;
            EXPECT_EQ(out.find("s3cr3t-marker"), std::string::npos) << "a secret reached the log";
        }
    }
}

}  // namespace
