// The ACME client against pebble, an independent ACME authority, on 127.0.0.1: a full order to
// "cert.pem", renewal before expiry, badNonce answers retried, a failed challenge reported.
// pebble serves HTTPS with a certificate of the test CA, which the process trusts through
// SSL_CERT_FILE; verification is never skipped. Each row starts its own pebble and stops it by pid.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/net/net_acme.h"
#include "net_acme_test_util.h"
#include "os/os_http.h"
#include "os/os_time.h"
#include "os/tls_test_certs.h"
#include "support/test_arena.h"

extern char** environ;

namespace {

struct Pebble {
    NetCertTempDir dir;
    pid_t pid = 0;
    u16 port = 0;
    std::string directory;

    // http_port: where pebble validates HTTP-01 challenges; nonce_reject: percentage of good
    // nonces refused as bad.
    bool start(u16 http_port, u32 nonce_reject) {
        TestCerts* certs = shared_test_certs();  // also names the test CA in SSL_CERT_FILE
        if (!certs) return false;
        port = net_acme_free_port();
        std::string config = dir / "pebble.json";
        net_cert_write(config,
                       "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" + std::to_string(port) +
                           "\",\"managementListenAddress\":\"127.0.0.1:" + std::to_string(net_acme_free_port()) +
                           "\",\"certificate\":\"" + certs->dir + "/leaf.pem\",\"privateKey\":\"" + certs->dir +
                           "/leaf.key\",\"httpPort\":" + std::to_string(http_port) +
                           ",\"tlsPort\":" + std::to_string(net_acme_free_port()) +
                           ",\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":false}}");
        std::vector<std::string> env_text;
        for (char** e = environ; *e; e++) {
            if (strncmp(*e, "PEBBLE_", 7) != 0) env_text.emplace_back(*e);
        }
        env_text.emplace_back("PEBBLE_VA_NOSLEEP=1");
        env_text.emplace_back("PEBBLE_WFE_NONCEREJECT=" + std::to_string(nonce_reject));
        std::vector<char*> env;
        for (std::string& s : env_text) env.push_back(s.data());
        env.push_back(nullptr);
        std::string log = dir / "pebble.log";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const char* argv[] = {"pebble", "-config", config.c_str(), nullptr};
        int rc = posix_spawnp(&pid, "pebble", &actions, nullptr, (char* const*)argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return false;
        directory = "https://127.0.0.1:" + std::to_string(port) + "/dir";
        return wait_for(
            [&] {
                i32 status = -1;
                TestArena arena;
                os_http_fetch(directory.c_str(), arena.get(), &status);
                return status == 200;
            },
            20000);
    }
    ~Pebble() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

struct AcmeRun {
    TestArena arena;
    NetCertTempDir dir;
    std::string state;
    NetCert* c = nullptr;
    u64 now_us = 1000000;
    u64 now_s = os_unix_time_ms() / 1000;

    AcmeRun(const Pebble& pebble, u16 http01_port) {
        state = dir / "state";
        NetCertDesc d = {};
        d.mode = NET_CERT_ACME;
        d.domain = "127.0.0.1";
        d.contact = "mailto:ops@example.com";
        d.directory_url = pebble.directory.c_str();
        d.state_dir = state.c_str();
        d.http01_address = "127.0.0.1";
        d.http01_port = http01_port;
        c = net_cert_create(&d, arena.get(), now_us, now_s);
    }
    ~AcmeRun() { net_cert_destroy(c); }

    // Steps the manager about once a millisecond until done() or `limit_ms` of real time have
    // passed, its clock moved on by the real time that passed: the authority and its validation
    // connections work in real time, and the responder's slots and the poll waits count on the
    // manager's clock, which must not run ahead of them. Only a wait of the manager's own is cut
    // short, to a tenth of a second, while no validation connection is held: 60 polls still
    // give the authority six seconds.
    template <typename Done>
    bool run(Done done, u64 limit_ms = 30000) {
        const u64 start_ns = os_now_ns();
        u64 last_us = start_ns / 1000;
        while (!done()) {
            const u64 t_ns = os_now_ns();
            if (t_ns - start_ns > limit_ms * 1000000) return done();
            now_us += t_ns / 1000 - last_us;
            last_us = t_ns / 1000;
            const NetAcme* a = c->acme;
            bool held = false;
            for (const NetAcmeSlot& s : a->slots) held |= s.conn != nullptr;
            if (a->state == NET_ACME_IDLE && !held && a->wait_until > now_us + 100000) now_us = a->wait_until - 100000;
            net_cert_update(c, now_us, now_s);
            usleep(1000);
        }
        return true;
    }
};

void expect_issued_files(const AcmeRun& run) {
    for (const char* name : {"account.key", "cert.key"}) {
        struct stat st;
        ASSERT_EQ(stat((run.state + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    for (const char* name : {"account.key.tmp", "cert.key.tmp", "cert.pem.tmp"}) {
        EXPECT_EQ(access((run.state + "/" + name).c_str(), F_OK), -1) << name;
    }
    u8 fp[32];
    ASSERT_EQ(net_cert_fingerprints(run.c, fp, 1), 1u);
    EXPECT_EQ(net_cert_hex(fp, 32), net_cert_openssl_fingerprint(run.state + "/cert.pem"));
}

TEST(NetAcmeInterop, full_order_to_cert_pem_then_renewal_before_expiry) {
    u16 http01 = net_acme_free_port();
    Pebble pebble;
    ASSERT_TRUE(pebble.start(http01, 0)) << quic_test_read_file(pebble.dir / "pebble.log");
    AcmeRun run(pebble, http01);
    ASSERT_NE(run.c, nullptr);
    EXPECT_FALSE(net_cert_ready(run.c));
    ASSERT_TRUE(run.run([&] { return run.c->acme_issued == 1 || run.c->acme_failures; })) << run.c->last_error;
    ASSERT_EQ(run.c->acme_failures, 0u) << run.c->last_error;
    EXPECT_TRUE(net_cert_ready(run.c));
    EXPECT_GE(run.c->current->chain_count, 2u) << "leaf and the authority's intermediate";
    EXPECT_EQ(run.c->acme->http01, nullptr) << "the responder closes after the run";
    expect_issued_files(run);
    std::string first = quic_test_read_file(run.state + "/cert.pem");

    // Nothing happens before the renewal time; at it a new certificate replaces the first.
    u64 renew = net_acme_renew_at(run.c);
    ASSERT_GT(renew, run.now_s);
    u64 due_us = run.c->acme->wait_until;
    for (u32 i = 0; i < 20; i++) net_cert_update(run.c, run.now_us += 250000, run.now_s);
    EXPECT_EQ(run.c->acme->state, NET_ACME_IDLE);
    EXPECT_EQ(run.c->acme->request, nullptr);
    run.now_s = renew;
    run.now_us = due_us;
    ASSERT_TRUE(run.run([&] { return run.c->acme_issued == 2 || run.c->acme_failures; })) << run.c->last_error;
    ASSERT_EQ(run.c->acme_failures, 0u) << run.c->last_error;
    expect_issued_files(run);
    EXPECT_NE(quic_test_read_file(run.state + "/cert.pem"), first);
}

// Half of the good nonces are refused as bad: requests are sent again with the nonce of the
// refusal, and runs that met four in a row back off and start again, until a certificate comes.
TEST(NetAcmeInterop, bad_nonces_are_retried_until_a_certificate_is_issued) {
    u16 http01 = net_acme_free_port();
    Pebble pebble;
    ASSERT_TRUE(pebble.start(http01, 50)) << quic_test_read_file(pebble.dir / "pebble.log");
    AcmeRun run(pebble, http01);
    ASSERT_NE(run.c, nullptr);
    // Backoffs and renewal waits are skipped on the manager's clock: only the authority's time counts.
    auto issued_after_a_retry = [&] {
        NetAcme* a = run.c->acme;
        if (a->state == NET_ACME_IDLE && a->wait_until > run.now_us) run.now_us = a->wait_until;
        return (run.c->acme_issued >= 1 && a->bad_nonce_total > 0) || run.c->acme_failures > 40;
    };
    ASSERT_TRUE(run.run(issued_after_a_retry)) << run.c->last_error;
    EXPECT_GE(run.c->acme_issued, 1u);
    EXPECT_GT(run.c->acme->bad_nonce_total, 0u);
    expect_issued_files(run);
}

// pebble checks the challenge on a port where nothing answers: the authorization turns invalid and
// the run fails with that reason, serving nothing and closing the responder.
TEST(NetAcmeInterop, a_failed_challenge_is_reported) {
    u16 http01 = net_acme_free_port();
    Pebble pebble;
    ASSERT_TRUE(pebble.start(net_acme_free_port(), 0)) << quic_test_read_file(pebble.dir / "pebble.log");
    AcmeRun run(pebble, http01);
    ASSERT_NE(run.c, nullptr);
    ASSERT_TRUE(run.run([&] { return run.c->acme_failures > 0 || run.c->acme_issued; }));
    EXPECT_STREQ(run.c->last_error, "ACME: the authorization failed");
    EXPECT_EQ(run.c->acme_issued, 0u);
    EXPECT_FALSE(net_cert_ready(run.c));
    EXPECT_EQ(run.c->acme->http01, nullptr);
    EXPECT_EQ(access((run.state + "/cert.pem").c_str(), F_OK), -1);
}

}  // namespace
