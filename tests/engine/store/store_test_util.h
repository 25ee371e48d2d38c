// The store tests' shared pieces: the fake account service (tools/account_fake) as a child
// process with its control requests, a polling loop for the store's records, and a device key
// made in the Secret Service for one test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "engine/store/account.h"
#include "lib/data/json_scan.h"
#include "lib/memory.h"
#include "os/os_http.h"
#include "os/os_pipe.h"
#include "os/os_process.h"
#include "os/os_time.h"
#include "support/test_arena.h"
#include "support/test_child_line.h"

// Polls until the function answers non-zero; gives up (returning 0) after a generous guard so a
// broken record fails its test instead of hanging the run.
inline u32 store_pump(const std::function<u32()>& poll, f64 guard_ms = 30000.0) {
    u64 start = os_now_ns();
    for (;;) {
        u32 r = poll();
        if (r) return r;
        if (os_ns_to_ms(os_ns_elapsed(os_now_ns(), start)) > guard_ms) return 0;
        os_sleep_us(1000);
    }
}

inline std::string store_string(String s) {
    return s.value ? std::string(s.value, s.len) : std::string();
}

// The claims of a DPoP proof (its middle part), decoded.
inline std::string store_proof_claims(String proof) {
    std::string p = store_string(proof);
    size_t a = p.find('.'), b = p.find('.', a + 1);
    std::string out(b - a, 0);
    out.resize(base64url_decode(p.data() + a + 1, (u32)(b - a - 1), (u8*)&out[0], (u32)out.size()));
    return out;
}

struct AccountFake {
    OsProcess process = {};
    std::string base;

    // tls: certificate and key files (PEM) for https; the client trusts their CA through
    // SSL_CERT_FILE.
    bool start(const std::string& cert = "", const std::string& key = "") {
        std::string cmd = std::string("/usr/bin/python3 \"") + QV_ACCOUNT_FAKE + "\"";
        if (!cert.empty()) cmd += " --tls \"" + cert + "\" \"" + key + "\"";
        std::string line;
        if (!test_child_first_line(cmd, &process, &line)) return false;
        size_t at = line.find("\"base\": \"");
        if (at == std::string::npos) return false;
        at += 9;
        base = line.substr(at, line.find('"', at) - at);
        return !base.empty();
    }
    std::string control(const std::string& what) {
        i32 status = 0;
        std::string out = test_child_fetch(base + "/control/" + what, &status);
        EXPECT_EQ(status, 200) << what;
        return out;
    }
    // The proofs and requests that broke one of the service's rules; "[]" when none.
    std::string failures() {
        std::string f = control("failures");
        size_t at = f.find('[');
        return at == std::string::npos ? f : f.substr(at, f.rfind(']') - at + 1);
    }
    void stop() {
        os_process_close_stdin(&process);
        os_process_kill(&process);
        os_process_close(&process);
    }
};

// A started fake (over https with a certificate and key), or null when it did not start.
inline AccountFake* account_fake_launch(const std::string& cert = "", const std::string& key = "") {
    AccountFake* fake = new AccountFake;
    if (fake->start(cert, key)) return fake;
    delete fake;
    return nullptr;
}
inline void account_fake_end(AccountFake** fake) {
    if (*fake) (*fake)->stop();
    delete *fake;
    *fake = nullptr;
}

// One fake for the whole suite, reset before every test.
class AccountFakeSuite : public ::testing::Test {
protected:
    static AccountFake* fake;
    static void SetUpTestSuite() { fake = account_fake_launch(); }
    static void TearDownTestSuite() { account_fake_end(&fake); }
    void SetUp() override {
        ASSERT_NE(fake, nullptr) << "the fake account service did not start";
        fake->control("reset");
    }
};
inline AccountFake* AccountFakeSuite::fake;

// Skips the test without a Secret Service to keep device keys in.
#define STORE_NEEDS_KEY_STORE()                                                                        \
    do {                                                                                               \
        if (!getenv("QV_TEST_SECRET_SERVICE"))                                                         \
            GTEST_SKIP() << "needs a Secret Service: run the tests through tools/with_secret_service"; \
    } while (0)

// A device key made for one test and deleted with it.
struct TestDeviceKey {
    std::string name;
    OsDeviceKey key = {};
    u32 status = 1;
    explicit TestDeviceKey(const std::string& tag) : name("qv-store-" + tag + "-" + std::to_string(getpid())) {
        os_device_key_delete(name.c_str());
        status = os_device_key_create(name.c_str(), &key);
    }
    ~TestDeviceKey() {
        os_device_key_close(&key);
        os_device_key_delete(name.c_str());
    }
    // The key's RFC 7638 thumbprint, as the fake binds a device to it.
    std::string thumbprint() {
        TestArena a;
        return store_string(account_jwk_thumbprint(key.public_key, a.get()));
    }
};
