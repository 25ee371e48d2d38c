// Launched client processes: the window grid, the arguments a child gets, a child's output and how
// it ended as the launching process reports them, and, with this test program itself started again
// in a child role on real pipes, a host whose three children take their grid cells and join, a
// killed launcher whose children end with it, and a child that quits once its parent is gone; a
// server's bot process that takes its configuration on standard input and whose bots join, and one
// that refuses another build or a text that is no configuration.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "engine/netcode/netcode_hex.h"
#include "lib/data/qvtext.h"
#include "net_loadgen_types.h"
#include "net_runtime_rig.h"
#include "os/os_env.h"
#include "os/os_file.h"
#include "os/os_init.h"
#include "os/os_pipe.h"
#include "os/os_process.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"

using net_runtime_test::has_line;
using net_runtime_test::player_names;
using net_runtime_test::run_until;
using net_runtime_test::WallPaced;
using net_runtime_test::Runtime;

namespace {

const char k_child_filter[] = "--gtest_filter=NetLaunchChild.DISABLED_plays";
const char k_host_filter[] = "--gtest_filter=NetLaunchChild.DISABLED_hosts";
const char k_disabled[] = "--gtest_also_run_disabled_tests";
const char k_until_owned[] = "QV_TEST_BOTS_UNTIL_OWNED";

std::string exe_path() {
    char path[4096];
    const u32 n = os_exe_path(path, sizeof path);
    return std::string(path, n);
}

// This process's own arguments, as the launcher gave them.
std::vector<std::string> own_args(TestArena* arena) {
    OsFileData f = os_read_file("/proc/self/cmdline", arena->get());
    std::vector<std::string> args;
    for (u32 at = 0; at < f.size;) {
        const std::string a((const char*)f.data + at);
        args.push_back(a);
        at += (u32)a.size() + 1;
    }
    return args;
}

void say(const std::string& line) {
    const std::string text = line + "\n";
    os_stdout_write(text.data(), (u32)text.size());
}

// Lines of a captured run that start with the prefix.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
        at = end + 1;
    }
    return out;
}

// Steps the runtimes (a few ms apart, so that the children get the machine too) until done or 90 s.
bool step_until(const std::vector<Runtime*>& runtimes, const std::function<bool()>& done) {
    const u64 deadline = os_now_ns() + 90000000000ull;
    while (os_now_ns() < deadline) {
        for (Runtime* r : runtimes) r->frame();
        if (done()) return true;
        os_sleep_us(2000);
    }
    return done();
}

// A child of this program started as a launcher starts it: output captured, and the parent-watch
// pipe named by "QV_NETCODE_PARENT".
OsProcess start_watched(const std::string& command) {
    OsProcessDesc pd = {};
    pd.command_line = command.c_str();
    pd.capture = 1;
    pd.extra_pipe_var = "QV_NETCODE_PARENT";
    return os_process_start_ex(&pd);
}

// Appends what the child wrote to out and drains its watch pipe.
void read_child(OsProcess* child, std::string* out) {
    char buf[4096];
    u32 n;
    while ((n = os_pipe_read(os_process_stdout(child), buf, sizeof buf)) > 0) out->append(buf, n);
    while (child->extra_pipe && os_pipe_read(os_process_extra_pipe(child), buf, sizeof buf) > 0) {
    }
}

// ---- Child roles: this program started again by the tests below ----

// A launched client: joins by the --join of its command line, says where its window goes, and
// plays until the program asks to quit (its parent is gone) or two minutes pass.
TEST(NetLaunchChild, DISABLED_plays) {
    os_init();  // notes the descriptors this process inherited
    TestArena arena;
    const std::vector<std::string> args = own_args(&arena);
    std::vector<const char*> argv;
    std::string tile = "none";
    for (size_t i = 0; i < args.size(); i++) {
        argv.push_back(args[i].c_str());
        if (args[i] == "--window-tile" && i + 1 < args.size()) tile = args[i + 1];
    }
    NetcodeArgs a;
    ASSERT_EQ(netcode_args_parse((u32)argv.size(), argv.data(), &a, arena.get()), 1u);
    ASSERT_EQ(a.role, (u32)NETCODE_CLIENT);
    say("child pid " + std::to_string(os_process_id()) + " tile " + tile);
    Runtime r;
    NetcodeDesc d = r.desc(NETCODE_CLIENT);
    d.client.ticket = a.ticket;
    d.client.ticket_len = a.ticket_len;
    ASSERT_TRUE(r.start(d));
    say(std::string("child watch ") + (r.rt->parent_watching ? "on" : "off"));
    bool joined = false;
    const u64 deadline = os_now_ns() + 120000000000ull;
    while (os_now_ns() < deadline && !qv_quit_requested()) {
        r.frame();
        if (!joined && netcode_state(r.rt) == NETCODE_RUNNING) {
            joined = true;
            say("child joined");
        }
        os_sleep_us(5000);
    }
    ASSERT_TRUE(qv_quit_requested()) << "child deadline";
    say("child quit");
}

// A headless server that launches two such clients and serves them until it is killed.
TEST(NetLaunchChild, DISABLED_hosts) {
    os_init();
    const std::string exe = exe_path();
    const char* argv[] = {exe.c_str(), k_child_filter, k_disabled, "--server", "--clients", "2", "--offscreen"};
    Runtime server;
    NetcodeDesc d = server.desc(NETCODE_SERVER);
    d.argc = QV_ARRAY_COUNT(argv);
    d.argv = argv;
    d.clients = 2;
    ASSERT_TRUE(server.start(d));
    const u64 deadline = os_now_ns() + 120000000000ull;
    while (os_now_ns() < deadline) {
        server.frame();
        os_sleep_us(2000);
    }
}

// A launched bot process: reads its configuration from standard input and says what it got and
// which arguments it was given.
TEST(NetLaunchChild, DISABLED_bots) {
    TestArena arena;
    std::string args;
    for (const std::string& a : own_args(&arena)) args += " " + a;
    say("bots args" + args);
    OsFileData in = os_stdin_read_all(arena.get());
    String64Bytes type = {};
    NetcodeBotsConfig c;
    u32 version = 0;
    ASSERT_TRUE(qvtext_read_type_name((const char*)in.data, in.size, &type));
    say(std::string("bots type ") + type.value);
    ASSERT_TRUE(qvtext_parse(String{(const char*)in.data, in.size}, netcode_bots_config_type(), &c, &version, nullptr));
    say(std::string("bots server ") + c.server.value + " pin " + c.pin.value + " first " + std::to_string(c.first_id) +
        " protocol " + std::to_string(c.protocol_id) + " hash " + std::to_string(c.registry_hash));
    say(std::string("bots key ") + (std::string(c.key.value) == std::string(64, 'a') ? "as sent" : "other") +
        " trust " + (std::string(c.trust.value) == std::string(64, 'b') ? "as sent" : "other"));
}

// A launched bot process that plays: its configuration from standard input, its bots against the
// server it names, until the program asks to quit (a refused configuration, its parent gone), its
// bots own their ghosts when the environment asks for that, or two minutes pass.
TEST(NetLaunchChild, DISABLED_bots_play) {
    os_init();
    TestArena arena;
    const std::vector<std::string> args = own_args(&arena);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    NetcodeArgs a;
    ASSERT_EQ(netcode_args_parse((u32)argv.size(), argv.data(), &a, arena.get()), 1u);
    ASSERT_EQ(a.role, (u32)NETCODE_BOTS);
    Runtime r;
    NetcodeDesc d = r.desc(NETCODE_BOTS);
    d.world = nullptr;
    d.registry = &net_loadgen_test::k_bot_registry;
    d.bots = a.bots;
    d.bots_launched = a.bots_launched;
    d.bots_config = a.bots_config;
    ASSERT_TRUE(r.start(d));
    say("bots pid " + std::to_string(os_process_id()) + " watch " + (r.rt->parent_watching ? "on" : "off"));
    char until[4];
    const bool until_owned = os_env_get(k_until_owned, until, sizeof until) != 0;
    bool owned = false;
    const u64 deadline = os_now_ns() + 120000000000ull;
    while (os_now_ns() < deadline && !qv_quit_requested()) {
        r.frame();
        NetLoadgenStats s;
        if (!owned && netcode_loadgen(r.rt) && net_loadgen_stats(&s, netcode_loadgen(r.rt))->own_ghost == a.bots) {
            owned = true;
            say("bots own " + std::to_string(a.bots));
            if (until_owned) return;
        }
        os_sleep_us(4000);
    }
    ASSERT_TRUE(qv_quit_requested()) << "bots deadline";
    say("bots quit");
}

// ---- In-process parts ----

TEST(NetLaunch, windows_share_a_grid_of_near_square_cells) {
    struct Case {
        u32 n, cols, rows;
    };
    const Case cases[] = {{0, 1, 1}, {1, 1, 1}, {2, 2, 1}, {3, 2, 2},  {4, 2, 2},
                          {5, 3, 2}, {7, 3, 3}, {9, 3, 3}, {10, 4, 3}, {17, 5, 4}};
    for (const Case& c : cases) {
        u32 cols = 0, rows = 0;
        netcode_window_grid(c.n, &cols, &rows);
        EXPECT_EQ(cols, c.cols) << c.n;
        EXPECT_EQ(rows, c.rows) << c.n;
    }
}

TEST(NetLaunch, children_get_the_arguments_less_the_netcodes_own) {
    struct Case {
        std::vector<const char*> argv;
        const char* client;
        const char* bots;
    };
    const Case cases[] = {
        {{"game", "--server", "--clients", "3", "--join", "abcd", "--max-fps", "30", "--offscreen", "a b", "--lanes",
          "4", "--bots-key", "key", "--window-tile", "0,0,2,2"},
         "\"/x/my game\" --max-fps 30 --offscreen \"a b\" --lanes 4",
         "\"/x/my game\" \"a b\" --lanes 4"},
        {{"game", "--netcode", "dev.qvt", "--replay-then-quit", "--window-size", "800x600", "--host"},
         "\"/x/my game\" --window-size 800x600 --host",
         "\"/x/my game\" --host"},
        {{"game", "--uncapped", "--fixed-dt", "--no-gpu", "--window", "--clients"},
         "\"/x/my game\" --uncapped --fixed-dt --no-gpu --window",
         "\"/x/my game\""},
        {{"game"}, "\"/x/my game\"", "\"/x/my game\""},
    };
    for (const Case& c : cases) {
        NetcodeRuntime* rt = (NetcodeRuntime*)calloc(1, sizeof(NetcodeRuntime));
        rt->argc = (u32)c.argv.size();
        rt->argv = c.argv.data();
        for (u32 bots : {0u, 1u}) {
            char buffer[512];
            StringBuilder sb;
            sb_init(&sb, buffer, sizeof buffer);
            netcode_forward_args(rt, &sb, "/x/my game", bots);
            EXPECT_STREQ(sb.data, bots ? c.bots : c.client) << c.argv.size();
        }
        free(rt);
    }
    // The program is read back by the first word's rule (between quotes, no escapes): a path that
    // ends in a backslash keeps that one backslash, and the words after it stay words.
    const char* argv[] = {"game", "a\"b", "tr\\"};
    NetcodeRuntime* rt = (NetcodeRuntime*)calloc(1, sizeof(NetcodeRuntime));
    rt->argc = 3;
    rt->argv = argv;
    TestArena arena;
    StringBuilder sb = sb_create(64, arena.get());
    netcode_forward_args(rt, &sb, "/x/my game\\", 0);
    free(rt);
    u32 count = 0;
    char** back = os_command_line_split(sb.data, arena.get(), &count);
    ASSERT_EQ(count, 3u) << sb.data;
    EXPECT_STREQ(back[0], "/x/my game\\");
    EXPECT_STREQ(back[1], "a\"b");
    EXPECT_STREQ(back[2], "tr\\");
}

TEST(NetLaunch, a_childs_output_lines_and_its_ending_are_reported) {
    struct Case {
        const char* script;
        u32 bots;
        std::vector<std::string> lines;
        i32 level;
        const char* ending;
    };
    const std::string long_line(5000, 'x');
    const Case cases[] = {
        {"printf 'one\\n\\ntwo'",
         0,
         {"[client 1] one", "[client 1] ", "[client 1] two"},
         OS_LOG_INFO,
         "netcode: client 1 exited"},
        {"head -c 5000 /dev/zero | tr '\\0' x; echo; exit 1",
         0,
         {"[client 2] " + long_line.substr(0, 4096), "[client 2] " + long_line.substr(4096)},
         OS_LOG_WARN,
         "netcode: client 2 exited with code 1"},
        {"echo dying; kill -9 $$", 0, {"[client 3] dying"}, OS_LOG_WARN, "netcode: client 3 ended by signal 9"},
        {"echo ready; exit 200", 1, {"[bots] ready"}, OS_LOG_WARN, "netcode: the bot process exited with code 200"},
        // A line of exactly the cut length is one line, not that line and an empty one.
        {"head -c 4096 /dev/zero | tr '\\0' x; echo; echo end",
         0,
         {"[client 5] " + long_line.substr(0, 4096), "[client 5] end"},
         OS_LOG_INFO,
         "netcode: client 5 exited"},
    };
    u32 index = 0;
    for (const Case& c : cases) {
        NetcodeChild* child = (NetcodeChild*)calloc(1, sizeof(NetcodeChild));
        const std::string command = std::string("/bin/sh -c \"") + c.script + "\"";
        netcode_child_start(nullptr, child, command.c_str(), 0);
        ASSERT_EQ(child->running, 1u) << c.script;
        child->is_bots = c.bots;
        TestLogCapture log;
        testing::internal::CaptureStdout();
        u8 scratch[333];  // a size that cuts lines across reads
        const u64 deadline = os_now_ns() + 30000000000ull;
        while (child->running && os_now_ns() < deadline) {
            netcode_child_pump(child, index, scratch, sizeof scratch);
            os_sleep_us(1000);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(child->running, 0u) << c.script;
        std::vector<std::string> got = lines_with(out, c.bots ? "[bots]" : "[client");
        EXPECT_EQ(got, c.lines) << c.script;
        ASSERT_FALSE(log.lines.empty()) << c.script;
        EXPECT_EQ(log.lines.back().level, c.level) << c.script;
        EXPECT_EQ(log.lines.back().message, c.ending) << c.script;
        free(child);
        index++;
    }
}

// A child that cannot start (its program is gone, as after a rebuild that replaced it) is reported
// without its words: a client's command line carries its ticket.
TEST(NetLaunch, a_child_that_does_not_start_leaves_its_ticket_out_of_the_log) {
    const std::string secret(128, 'c');
    const std::string lines[] = {
        "\"/nonexistent/qv game\" --lanes 2 --join " + secret,
        "/nonexistent/qv_game --join " + secret + " --window-tile 1,0,2,1",
        "\"/nonexistent/qv game (deleted)\" --join \"" + secret + "\"",
    };
    for (const std::string& line : lines) {
        NetcodeChild* child = (NetcodeChild*)calloc(1, sizeof(NetcodeChild));
        TestLogCapture log;
        netcode_child_start(nullptr, child, line.c_str(), 0);
        EXPECT_EQ(child->running, 0u) << line;
        EXPECT_EQ(child->process.pid, 0) << line;
        EXPECT_FALSE(log.lines.empty()) << line << ": the failure is still reported";
        for (const TestLogCapture::Line& l : log.lines)
            EXPECT_EQ(l.message.find(secret), std::string::npos) << l.message;
        free(child);
    }
}

TEST(NetLaunch, a_bot_process_gets_its_configuration_on_standard_input_alone) {
    const std::string exe = exe_path();
    const char* argv[] = {exe.c_str(),
                          "--gtest_filter=NetLaunchChild.DISABLED_bots",
                          k_disabled,
                          "--server",
                          "--bots",
                          "3",
                          "--max-fps",
                          "30",
                          "--offscreen",
                          "--lanes",
                          "2"};
    TestArena arena;
    NetcodeRuntime* rt = (NetcodeRuntime*)calloc(1, sizeof(NetcodeRuntime));
    rt->argc = QV_ARRAY_COUNT(argv);
    rt->argv = argv;
    rt->alloc = arena.get();
    rt->tick_rate = 60;
    rt->bots = 3;
    rt->children = (NetcodeChild*)calloc(1, sizeof(NetcodeChild));
    NetcodeBotsConfig config = {};
    string64_set(&config.server, "127.0.0.1:4000");
    const std::string key(64, 'a'), trust(64, 'b'), pin(64, 'c');
    config.key.len = config.trust.len = config.pin.len = 64;
    memcpy(config.key.value, key.data(), 64);
    memcpy(config.trust.value, trust.data(), 64);
    memcpy(config.pin.value, pin.data(), 64);
    config.protocol_id = 0x5156;
    config.registry_hash = 77;
    config.first_id = NETCODE_CLIENT_PLAYER + 2;
    TestLogCapture log;
    testing::internal::CaptureStdout();
    ASSERT_EQ(netcode_bots_process_start(rt, exe.c_str(), &config), 1u);
    NetcodeChild* child = &rt->children[0];
    EXPECT_EQ(child->is_bots, 1u);
    const NetcodeBotsConfig zero = {};
    EXPECT_EQ(memcmp(&config.key, &zero.key, sizeof zero.key), 0) << "the key text is wiped once written";
    EXPECT_EQ(memcmp(&config.trust, &zero.trust, sizeof zero.trust), 0) << "the trust text too";
    u8 scratch[NETCODE_CHILD_LINE];
    const u64 deadline = os_now_ns() + 60000000000ull;
    while (child->running && os_now_ns() < deadline) {
        netcode_child_pump(child, 0, scratch, sizeof scratch);
        os_sleep_us(2000);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(child->running, 0u) << out;
    const std::vector<std::string> got_args = lines_with(out, "[bots] bots args ");
    ASSERT_EQ(got_args.size(), 1u) << out;
    const std::string& a = got_args[0];
    EXPECT_NE(a.find(" --lanes 2 --no-gpu --max-fps 60 --netcode-bots 3"), std::string::npos) << a;
    for (const char* dropped : {"--server", "--bots ", "--offscreen", "--max-fps 30", key.c_str(), trust.c_str()})
        EXPECT_EQ(a.find(dropped), std::string::npos) << dropped << " reached the bot process's command line";
    EXPECT_EQ(lines_with(out, "[bots] bots type NetcodeBotsConfig").size(), 1u) << out;
    const std::string want = "[bots] bots server 127.0.0.1:4000 pin " + pin + " first " +
                             std::to_string(NETCODE_CLIENT_PLAYER + 2) + " protocol 20822 hash 77";
    EXPECT_EQ(lines_with(out, want).size(), 1u) << out;
    EXPECT_EQ(lines_with(out, "[bots] bots key as sent trust as sent").size(), 1u) << out;
    bool launched = false, exited = false;
    for (const auto& l : log.lines) {
        launched |=
            l.message == "netcode: launched 3 bots, client ids from " + std::to_string(NETCODE_CLIENT_PLAYER + 2);
        exited |= l.message == "netcode: the bot process exited";
        EXPECT_EQ(l.message.find(key), std::string::npos) << "the key went to the log";
    }
    EXPECT_TRUE(launched);
    EXPECT_TRUE(exited);
    os_process_close(&child->process);
    free(rt->children);
    free(rt);
}

// Only a player whose id is in the launched range and whose token carries the trust bytes is a bot.
TEST(NetLaunch, launched_bots_are_named_by_their_id_and_trust_bytes) {
    Runtime server;
    ASSERT_TRUE(server.start(server.desc(NETCODE_SERVER)));
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    for (u32 i = 0; i < 32; i++) server.rt->bots_trust[i] = (u8)(0x40 + i);
    server.rt->bots_first_id = NETCODE_CLIENT_PLAYER + 2;
    server.rt->bots_count = 3;
    u8 forged[32];
    memcpy(forged, server.rt->bots_trust, 32);
    forged[31] ^= 1;
    struct Case {
        u64 player;
        const u8* user_data;
        const char* id;  // null: no bot name
        const char* name;
    };
    const Case cases[] = {
        {NETCODE_CLIENT_PLAYER + 3, server.rt->bots_trust, "dev-bot-2", "Bot 2"},
        {NETCODE_CLIENT_PLAYER + 2, forged, nullptr, nullptr},
        {NETCODE_CLIENT_PLAYER + 5, server.rt->bots_trust, nullptr, nullptr},
    };
    std::vector<std::unique_ptr<Runtime>> clients;
    std::vector<std::vector<u8>> tickets;
    for (const Case& c : cases) {
        std::vector<u8> t(1024);
        NetcodeTicketRequest request = {};
        request.player_id = c.player;
        request.user_data = c.user_data;
        request.user_data_len = 32;
        t.resize(netcode_ticket_write(server.rt, &request, t.data(), (u32)t.size()));
        ASSERT_GT(t.size(), 0u);
        tickets.push_back(t);
        clients.emplace_back(new Runtime);
        ASSERT_TRUE(clients.back()->start(clients.back()->client_desc(tickets.back())));
    }
    std::vector<Runtime*> all = {&server};
    for (auto& c : clients) all.push_back(c.get());
    ASSERT_TRUE(run_until(all, [&] { return server.rt->joined == 3; }));
    for (const Case& c : cases) {
        for (u32 n = 0; n < server.rt->max_connections; n++) {
            if (!server.rt->conn_entities[n] || server.rt->conn_players[n] != c.player) continue;
            NetPlayerIdentity who = {};
            netcode_connection_identity(server.rt, n, &who);
            const std::string id = who.id ? std::string((const char*)who.id, who.id_length) : "";
            const std::string name = who.name ? std::string((const char*)who.name, who.name_length) : "";
            if (c.id) {
                EXPECT_EQ(id, c.id);
                EXPECT_EQ(name, c.name);
            } else {
                EXPECT_EQ(id.rfind("dev-bot-", 0), std::string::npos) << std::hex << c.player;
            }
        }
    }
}

// Only a decimal naming a pipe this process inherited starts the watch.
TEST(NetLaunch, the_parent_watch_takes_only_an_inherited_pipe) {
    OsHandle read_end = nullptr, write_end = nullptr;
    u64 value = 0;
    ASSERT_EQ(os_pipe_create(&read_end, &write_end, &value), 1u);
    const std::string own = std::to_string(value);
    struct Case {
        const char* value;
        bool warns;
    };
    const Case cases[] = {{"12a", false},
                          {"0", false},
                          {"", false},
                          {"-3", false},
                          {"99999999999999999999", false},
                          {"1234567890123456789012345678901234", false},
                          {"2", true},
                          {"4294967300", true},
                          {own.c_str(), true}};
    for (const Case& c : cases) {
        NetcodeRuntime* rt = (NetcodeRuntime*)calloc(1, sizeof(NetcodeRuntime));
        ASSERT_TRUE(os_env_set("QV_NETCODE_PARENT", c.value));
        TestLogCapture log;
        netcode_parent_attach(rt);
        EXPECT_EQ(rt->parent_watching, 0u) << c.value;
        EXPECT_EQ(rt->parent_pipe, nullptr) << c.value;
        EXPECT_EQ(!log.lines.empty(), c.warns) << c.value;
        free(rt);
    }
    os_env_set("QV_NETCODE_PARENT", nullptr);
    os_pipe_close(&read_end);
    os_pipe_close(&write_end);
}

// ---- With child processes of this program ----

u32 g_placed[4] = {9, 9, 9, 9};
void record_placement(u32 col, u32 row, u32 cols, u32 rows) {
    g_placed[0] = col, g_placed[1] = row, g_placed[2] = cols, g_placed[3] = rows;
}

TEST(NetLaunch, a_host_launches_its_clients_into_grid_cells_and_each_joins) {
    qv_window_tile_hook_set(record_placement);  // as the window layer does once it has a window
    const std::string exe = exe_path();
    const char* argv[] = {exe.c_str(), k_child_filter, k_disabled, "--clients", "4"};
    Runtime host;
    NetcodeDesc d = host.desc(NETCODE_HOST);
    d.argc = QV_ARRAY_COUNT(argv);
    d.argv = argv;
    d.clients = 4;
    d.server.desc.max_connections = 8;
    TestLogCapture log;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(host.start(d));
    const bool all = step_until({&host}, [&] { return host.rt->joined == 4; });
    EXPECT_EQ(host.rt->child_count, 3u);
    EXPECT_EQ(host.rt->launched_clients, 3u);
    std::vector<u64> players;
    for (u32 n = 0; n < host.rt->max_connections; n++)
        if (host.rt->conn_entities[n]) players.push_back(host.rt->conn_players[n]);
    std::sort(players.begin(), players.end());
    const std::vector<u64> want = {NETCODE_CLIENT_PLAYER, NETCODE_CLIENT_PLAYER + 1, NETCODE_CLIENT_PLAYER + 2,
                                   NETCODE_HOST_PLAYER};
    EXPECT_EQ(players, want) << "each child joins as its own launched player";
    qv_window_tile_hook_set(nullptr);
    const u32 own_cell[4] = {0, 0, 2, 2};
    EXPECT_EQ(memcmp(g_placed, own_cell, sizeof own_cell), 0) << "the host's own window takes cell 0,0 of 2x2";
    host.frame();               // what the children wrote before they joined reaches this process's output
    netcode_shutdown(host.rt);  // ends the children
    host.rt = nullptr;
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(all) << out;
    const char* cells[] = {"1,0,2,2", "0,1,2,2", "1,1,2,2"};
    for (u32 k = 1; k <= 3; k++) {
        const std::string prefix = "[client " + std::to_string(k) + "] ";
        const std::vector<std::string> said = lines_with(out, prefix + "child pid ");
        ASSERT_EQ(said.size(), 1u) << out;
        EXPECT_NE(said[0].find(std::string(" tile ") + cells[k - 1]), std::string::npos) << said[0];
        EXPECT_EQ(lines_with(out, prefix + "child watch on").size(), 1u) << "each child watches its parent";
        const u32 pid = (u32)atoi(said[0].c_str() + prefix.size() + 10);
        EXPECT_EQ(os_process_wait_pid(pid, 20000), 1u) << "client " << k << " outlived its host's shutdown";
    }
    u32 launched = 0;
    for (const auto& l : log.lines) {
        launched += l.message.rfind("netcode: launched client ", 0) == 0;
        EXPECT_EQ(l.message.find("--join"), std::string::npos) << "a ticket went to the log: " << l.message;
    }
    EXPECT_EQ(launched, 3u);
}

const char k_bots_filter[] = "--gtest_filter=NetLaunchChild.DISABLED_bots_play";

// A server with --bots launches the bot process, which takes its configuration from standard
// input, plays its bots, and they join as the server's own.
TEST(NetLaunch, a_servers_bots_take_their_configuration_on_standard_input_and_join) {
    const std::string exe = exe_path();
    const char* argv[] = {exe.c_str(), k_bots_filter, k_disabled, "--server", "--bots", "3"};
    Runtime server;
    NetcodeDesc d = server.desc(NETCODE_SERVER);
    d.argc = QV_ARRAY_COUNT(argv);
    d.argv = argv;
    d.bots = 3;
    d.registry = &net_loadgen_test::k_bot_registry;  // the bot process's
    d.server.desc.max_connections = 8;
    WallPaced paced{&server};
    TestLogCapture log;
    // The bot process, launched once the server opens, ends when its bots own their ghosts.
    ASSERT_TRUE(os_env_set(k_until_owned, "1"));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(server.start(d));
    const std::vector<std::string> want = {"dev-bot-1", "dev-bot-2", "dev-bot-3"};
    std::vector<std::string> names;
    bool joined = false;  // the bots leave when their process ends
    const u64 deadline = os_now_ns() + 90000000000ull;
    while (os_now_ns() < deadline) {
        paced.frame();
        if (!joined) {
            names = player_names(server);
            std::sort(names.begin(), names.end());
            joined = names == want;
        }
        if (joined && has_line(log, "netcode: the bot process exited")) break;
    }
    os_env_set(k_until_owned, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(names, want) << out;
    ASSERT_EQ(server.rt->child_count, 1u);
    EXPECT_EQ(server.rt->children[0].is_bots, 1u);
    EXPECT_EQ(server.rt->bots_first_id, NETCODE_CLIENT_PLAYER);
    EXPECT_EQ(server.rt->bots_count, 3u);
    EXPECT_EQ(lines_with(out, "[bots] bots pid ").size(), 1u) << out;
    EXPECT_NE(out.find("[bots] bots own 3"), std::string::npos) << out;
    EXPECT_TRUE(has_line(log, "netcode: launched 3 bots, client ids from " + std::to_string(NETCODE_CLIENT_PLAYER)));
}

// The bot process started as a launcher starts it, with a configuration of the case on standard
// input: another build, a text that is no configuration and one too long end it with their lines;
// a sound one plays until the parent's end of the watch pipe closes.
TEST(NetLaunch, a_bot_process_refuses_another_build_or_a_text_it_cannot_take_and_ends_with_its_parent) {
    Runtime server;
    NetcodeDesc d = server.desc(NETCODE_SERVER);
    d.registry = &net_loadgen_test::k_bot_registry;  // the bot process's
    ASSERT_TRUE(server.start(d));
    WallPaced paced{&server};
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    struct Case {
        const char* what;
        u64 hash_flip;
        u32 text;          // 0 the configuration, 1 a text of another type, 2 one too long to take
        const char* line;  // what the child says before it quits
    };
    const Case cases[] = {
        {"another build", 1, 0, "netcode: bots: the server runs another build"},
        {"no configuration", 0, 1, "netcode: bots: stdin did not carry a NetcodeBotsConfig"},
        {"too long", 0, 2, "netcode: bots: stdin did not carry a NetcodeBotsConfig"},
        {"parent gone", 0, 0, "netcode: the program that launched this process is gone; quitting"},
    };
    const std::string command = "\"" + exe_path() + "\" " + k_bots_filter + " " + k_disabled + " --netcode-bots 1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NetcodeBotsConfig config;
        ASSERT_EQ(netcode_bots_prepare(server.rt, 1, &config), 1u);
        config.registry_hash ^= c.hash_flip;
        char text[4096];
        StringBuilder sb;
        sb_init(&sb, text, sizeof text);
        if (c.text == 1) {
            sb_append_cstr(&sb, "type NetcodeDevConfigBlobAsset\n---\nclients 3\n");
        } else {
            qvtext_write(&sb, netcode_bots_config_type(), &config, 0);
            // Blanks after the record: the whole text reaches 2048 bytes.
            while (c.text == 2 && sb.length < NETCODE_BOTS_TEXT_MAX) sb_append_char(&sb, '\n');
        }
        OsProcess child = start_watched(command);
        ASSERT_NE(child.pid, 0);
        ASSERT_TRUE(os_pipe_write(os_process_stdin(&child), text, (u32)sb.length));
        os_process_close_stdin(&child);
        std::string out;
        auto read_out = [&] { read_child(&child, &out); };
        auto step_until = [&](const std::function<bool()>& done) {
            const u64 deadline = os_now_ns() + 90000000000ull;
            while (os_now_ns() < deadline && !done()) {
                paced.frame();
                read_out();
            }
            return done();
        };
        i32 code = -1;
        if (!c.hash_flip && c.text == 0) {
            EXPECT_TRUE(step_until([&] { return out.find("bots own 1") != std::string::npos; })) << out;
            EXPECT_NE(out.find("watch on"), std::string::npos) << out;
            os_pipe_close(&child.extra_pipe);
        }
        EXPECT_TRUE(step_until([&] { return os_process_poll(&child, &code) == 0; })) << out;
        read_out();
        EXPECT_EQ(code, 0) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find("bots quit"), std::string::npos) << out;
        if (code == -1) os_process_kill(&child);
        os_process_close(&child);
    }
}

// The children of a launcher that is killed outright end with it: nothing of the launcher runs to
// stop them, so the platform's job does.
TEST(NetLaunch, the_children_of_a_killed_launcher_end) {
    const std::string command = "\"" + exe_path() + "\" " + k_host_filter + " " + k_disabled;
    OsProcessDesc pd = {};
    pd.command_line = command.c_str();
    pd.capture = 1;
    OsProcess host = os_process_start_ex(&pd);
    ASSERT_NE(host.pid, 0);
    std::string out;
    const u64 deadline = os_now_ns() + 90000000000ull;
    auto joined = [&](const char* k) { return lines_with(out, std::string("[client ") + k + "] child joined").size(); };
    while ((!joined("1") || !joined("2")) && os_now_ns() < deadline) {
        char buf[4096];
        const u32 n = os_pipe_read(os_process_stdout(&host), buf, sizeof buf);
        out.append(buf, n);
        if (!n) os_sleep_us(5000);
    }
    std::vector<u32> pids;
    for (const char* prefix : {"[client 1] child pid ", "[client 2] child pid "})
        for (const std::string& l : lines_with(out, prefix)) pids.push_back((u32)atoi(l.c_str() + strlen(prefix)));
    EXPECT_EQ(lines_with(out, "[client 1] child joined").size(), 1u) << out;
    EXPECT_EQ(lines_with(out, "[client 2] child joined").size(), 1u) << out;
    for (const std::string& l : lines_with(out, "[client 1] child pid "))
        EXPECT_NE(l.find(" tile none"), std::string::npos) << "a headless launcher places no window: " << l;
    os_process_kill(&host);
    os_process_close(&host);
    ASSERT_EQ(pids.size(), 2u) << out;
    for (u32 pid : pids) EXPECT_EQ(os_process_wait_pid(pid, 20000), 1u) << pid;
}

// A child started with the parent-watch pipe and no other tie quits once that pipe's reading end
// closes, as when its launcher has crashed.
TEST(NetLaunch, a_child_whose_parent_is_gone_quits) {
    Runtime server;
    ASSERT_TRUE(server.start(server.desc(NETCODE_SERVER)));
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    const std::vector<u8> ticket = server.ticket(NETCODE_CLIENT_PLAYER);
    std::string hex(ticket.size() * 2 + 1, 0);
    netcode_hex_encode(ticket.data(), (u32)ticket.size(), hex.data(), (u32)hex.size());
    hex.pop_back();
    const std::string command =
        "\"" + exe_path() + "\" " + k_child_filter + " " + k_disabled + " --offscreen --join " + hex;
    OsProcess child = start_watched(command);
    ASSERT_NE(child.pid, 0);
    std::string out;
    auto read_out = [&] { read_child(&child, &out); };
    EXPECT_TRUE(step_until({&server}, [&] {
        read_out();
        return out.find("child joined") != std::string::npos;
    })) << out;
    os_pipe_close(&child.extra_pipe);
    i32 code = -1;
    EXPECT_TRUE(step_until({&server}, [&] {
        read_out();
        return os_process_poll(&child, &code) == 0;
    })) << out;
    read_out();
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("child quit"), std::string::npos) << out;
    if (code == -1) os_process_kill(&child);
    os_process_close(&child);
}

}  // namespace
