// Shared by the launcher's tests: a launcher state over a fresh home folder, invites made from
// parts, and the development host run as a child process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "engine/netcode/netcode_hex.h"
#include "launcher/la_base.h"
#include "launcher/la_patch.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_http.h"
#include "os/os_pipe.h"
#include "os/os_process.h"
#include "os/os_secret.h"
#include "os/os_time.h"
#include "support/test_child_line.h"
#include "support/test_temp_dir.h"

// A whole file as text, or "<missing>".
static inline std::string la_read_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "<missing>";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
}

// A home folder for one test, removed with everything in it after.
struct LaHome : TestTempDir {
    LaHome() : TestTempDir("qv-launcher-test") { EXPECT_FALSE(path.empty()); }
};

// A launcher state record as the engine gives it (zeroed) with its buffers made and --home set.
// reopen() ends this launcher and starts a new one over the same home, as a second run would.
struct LaState {
    LaHome home;
    LauncherState* ls = nullptr;
    ThreadContext ctx;
    LaState() {
        // The launcher runs as lane 0 of one.
        tctx_create(&ctx, 0, 1, nullptr, nullptr, QV_MB(64), 0);
        tctx_set(&ctx);
        open();
    }
    void open() {
        ls = (LauncherState*)calloc(1, LAUNCHER_STATE_SIZE);
        ls->options.home = strdup(home.path.c_str());
        EXPECT_EQ(launcher_state_init(ls), 1u);
        EXPECT_EQ(launcher_home_init(ls), 1u);
    }
    void close() {
        launcher_cancel_transfers(ls);
        launcher_exchange_close(ls);
        if (ls->address_request) os_http_release(ls->address_request);
        os_secret_release(ls->key_job);
        if (ls->log_file) os_append_close(ls->log_file);
        if (ls->lock_file) os_unlock_file(&ls->lock_file);
        arena_destroy(ls->build_arena);
        arena_destroy(ls->arena);
        free((void*)ls->options.home);
        free(ls);
        ls = nullptr;
    }
    void reopen() {
        LauncherOptions keep = ls->options;
        close();
        open();
        const char* home_copy = ls->options.home;
        ls->options = keep;
        ls->options.home = home_copy;
    }
    ~LaState() {
        close();
        tctx_set(nullptr);
        arena_destroy(ctx.temp[0]);
        arena_destroy(ctx.temp[1]);
    }
    std::string read(const std::string& name) { return la_read_file(home / name); }
    void write(const std::string& name, const std::string& text) {
        ASSERT_EQ(os_write_file((home / name).c_str(), text.data(), text.size()), 1u);
    }
};

// The hex text of an invite built from its parts.
static inline std::string la_invite_hex(u8 version, u8 key_byte, u16 port, const std::string& host) {
    std::string bytes;
    bytes += (char)version;
    bytes += std::string(32, (char)key_byte);
    bytes += std::string(16, '\x5a');
    bytes += (char)(port >> 8);
    bytes += (char)(port & 0xFF);
    bytes += host;
    std::string hex(bytes.size() * 2, '0');
    netcode_hex_write(bytes.data(), (u32)bytes.size(), &hex[0]);
    return hex;
}

// The development host (tools/devhost) as a child process on loopback, with its control requests.
struct DevHost {
    OsProcess process = {};
    std::string site, invite, invite_closed_port;
    u32 tcp_port = 0;

    // ipv6: the host listens on ::1 and names itself "[::1]" in its site, invite, record and links.
    bool start(bool ipv6 = false) {
        std::string cmd = std::string("/usr/bin/python3 \"") + QV_DEVHOST + "\" --address-label \"" +
                          LAUNCHER_ADDRESS_ID_LABEL + "\" --sign-in-label \"" + LAUNCHER_SIGN_IN_LABEL + "\"" +
                          (ipv6 ? " --ipv6" : "");
        // The host prints one line once it listens.
        std::string line;
        if (!test_child_first_line(cmd, &process, &line)) return false;
        site = field(line, "site");
        invite = field(line, "invite");
        invite_closed_port = field(line, "invite_closed_port");
        tcp_port = (u32)atoi(field(line, "tcp_port").c_str());
        return !site.empty() && !invite.empty();
    }
    static std::string field(const std::string& json, const std::string& key) {
        size_t at = json.find("\"" + key + "\": ");
        if (at == std::string::npos) return "";
        at += key.size() + 4;
        if (json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
        return json.substr(at, json.find_first_of(",}", at) - at);
    }
    std::string control(const std::string& what) {
        i32 status = 0;
        std::string out = test_child_fetch(site + "/control/" + what, &status);
        EXPECT_EQ(status, 200) << what;
        return out;
    }
    void reset() {
        for (const char* c : {"version?v=1", "exchange?mode=normal", "address?mode=normal", "lapse?count=0",
                              "corrupt?count=0", "unpublish?on=0", "pad?bytes=0", "log", "reset"}) {
            control(c);
        }
    }
    void stop() {
        os_process_close_stdin(&process);
        os_process_kill(&process);
        os_process_close(&process);
    }
};

// A suite that runs against one development host, started for the whole suite and reset before
// every test.
class DevHostSuite : public ::testing::Test {
protected:
    static DevHost* host;
    static void SetUpTestSuite() {
        host = new DevHost;
        ASSERT_TRUE(host->start()) << "the development host did not start";
    }
    static void TearDownTestSuite() {
        host->stop();
        delete host;
        host = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(host, nullptr);
        host->reset();
    }
};
inline DevHost* DevHostSuite::host;
