// The link simulation command: the text forms and their refusals, and profiles put in force on a
// running server (the default for every connection and one connection's own) and on a client's
// own link, then read back.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "net_runtime_rig.h"
#include "support/test_log_capture.h"

using net_runtime_test::run_until;
using net_runtime_test::Runtime;
using net_runtime_test::sim_preset;
using net_runtime_test::sim_same;

namespace {

TEST(NetSimCommand, texts_parse_into_profiles_and_connections) {
    struct Case {
        const char* text;
        i32 connection;
        std::function<void(NetSimProfile*)> expect;  // edits an all-zero profile into the expected one
    };
    // A key without a prefix sets both directions, while up_ reaches only send and down_ only
    // recv. The returned lambda copies f, because the parameter is gone by the time a case calls
    // it.
    auto both = [](std::function<void(NetSimDir*)> f) {
        return [f](NetSimProfile* p) {
            f(&p->send);
            f(&p->recv);
        };
    };
    // Connection -1 stands for a text without a number in front. Percentages become parts per
    // million, so 12.5 gives 125000. Kilobits become bytes per second at 125 each: 256 gives
    // 32000, and 34359738 gives 4294967250, the last multiple that fits 32 bits. The queue gets
    // the same figure as the rate. A reorder share brings its own 30 ms delay, and a key given
    // twice keeps its last value.
    const Case cases[] = {
        {"LAN", -1, [](NetSimProfile* p) { *p = sim_preset("lan"); }},
        {"  hell  ", -1, [](NetSimProfile* p) { *p = sim_preset("hell"); }},
        {"3:wifi", 3, [](NetSimProfile* p) { *p = sim_preset("wifi"); }},
        {"3 wifi", 3, [](NetSimProfile* p) { *p = sim_preset("wifi"); }},
        {"12:  none", 12, [](NetSimProfile*) {}},
        {"lag=100,jitter=20", -1, both([](NetSimDir* d) { d->lag_ms = 100, d->jitter_ms = 20; })},
        {" lag = 100 , JITTER=20 ", -1, both([](NetSimDir* d) { d->lag_ms = 100, d->jitter_ms = 20; })},
        {"up_lag=100", -1, [](NetSimProfile* p) { p->send.lag_ms = 100; }},
        {"down_loss=5", -1, [](NetSimProfile* p) { p->recv.loss_ppm = 50000; }},
        {"loss=12.5", -1, both([](NetSimDir* d) { d->loss_ppm = 125000; })},
        {"loss=100", -1, both([](NetSimDir* d) { d->loss_ppm = 1000000; })},
        {"loss=100.0000", -1, both([](NetSimDir* d) { d->loss_ppm = 1000000; })},
        {"dup=0.12349", -1, both([](NetSimDir* d) { d->dup_ppm = 1234; })},  // the fifth decimal is dropped
        {"loss=.5", -1, both([](NetSimDir* d) { d->loss_ppm = 5000; })},
        {"kbps=256", -1, both([](NetSimDir* d) { d->rate_bytes_per_s = d->rate_queue_bytes = 32000; })},
        {"kbps=34359738", -1, both([](NetSimDir* d) { d->rate_bytes_per_s = d->rate_queue_bytes = 4294967250u; })},
        {"mtu=1200", -1, [](NetSimProfile* p) { p->recv_mtu = 1200; }},
        {"reorder=5", -1, both([](NetSimDir* d) { d->reorder_ppm = 50000, d->reorder_ms = 30; })},
        {"lag=10,lag=20", -1, both([](NetSimDir* d) { d->lag_ms = 20; })},
        {"7:lag=4294967295", 7, both([](NetSimDir* d) { d->lag_ms = 4294967295u; })},
        {"2147483647:lan", 2147483647, [](NetSimProfile* p) { *p = sim_preset("lan"); }},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        // No case expects -5, so a parser that left the connection unwritten would be noticed.
        i32 connection = -5;
        NetSimProfile got;
        // The profile starts as garbage, so the parser has to write every field that sim_same
        // compares, including those the text never mentions.
        memset(&got, 0xAB, sizeof got);
        ASSERT_EQ(net_sim(c.text, &connection, &got), 1u) << c.text << ": " << log.last();
        // Starting from zero means that a case only spells out what its text changes; the "none"
        // case changes nothing.
        NetSimProfile want = {};
        c.expect(&want);
        EXPECT_EQ(connection, c.connection) << c.text;
        EXPECT_TRUE(sim_same(got, want)) << c.text;
        EXPECT_TRUE(log.lines.empty()) << c.text;
    }
}

TEST(NetSimCommand, malformed_texts_are_refused_with_one_error_each) {
    // The text starts with the closing quote because each case supplies the opening quote and the
    // refused item. That item is what stands between commas, as in 'lag' for "jitter=5,lag", or
    // empty after a trailing comma; a leading "lag,jitter=5" is quoted whole.
    const std::string field_help = "' is not a field (lag, jitter, loss, dup, reorder, kbps, mtu; up_/down_ prefixes)";
    const std::string usage =
        "net_sim: [<connection>:]<profile> | none | lag=ms,jitter=ms,loss=%,dup=%,reorder=%,kbps=N,mtu=N";
    struct Case {
        const char* text;
        std::string message;
    };
    // Several rows sit one step past a limit that the parsing test accepts: 2147483648 as a
    // connection, 4294967296 as a lag, 34359739 as kbps (times 125 it is 4294967375, over 32 bits)
    // and 100.1 as a percentage. A blank text, or a connection with nothing after it, gets the
    // usage line instead of a complaint about a field.
    const Case cases[] = {
        {nullptr, usage},
        {"", usage},
        {"   ", usage},
        {"4:  ", usage},
        {"fast",
         "net_sim: 'fast' is not a profile (none lan broadband wifi mobile loss5 loss20 bursts lag300 jitter "
         "reorder duplicate drop7 mtu1280 bitflip rate256k hell)"},
        {"4294967296:lan", "net_sim: connection '4294967296' is not a number"},
        // Read into an i32, this one would come back as -1: every connection instead of one.
        {"4294967295:lan", "net_sim: connection '4294967295' is not a number"},
        {"2147483648 lan", "net_sim: connection '2147483648' is not a number"},
        {"loss=100.1", "net_sim: 'loss=100.1" + field_help},
        {"loss=101", "net_sim: 'loss=101" + field_help},
        {"loss=1.2.3", "net_sim: 'loss=1.2.3" + field_help},
        {"loss=.", "net_sim: 'loss=." + field_help},
        {"loss=-1", "net_sim: 'loss=-1" + field_help},
        {"kbps=34359739", "net_sim: 'kbps=34359739" + field_help},
        {"up_mtu=1200", "net_sim: 'up_mtu=1200" + field_help},
        {"lag=4294967296", "net_sim: 'lag=4294967296" + field_help},
        {"lag=", "net_sim: 'lag=" + field_help},
        {"lag=1e3", "net_sim: 'lag=1e3" + field_help},
        {"=5", "net_sim: '=5" + field_help},
        {"lag,jitter=5", "net_sim: 'lag,jitter=5" + field_help},
        {"jitter=5,lag", "net_sim: 'lag" + field_help},
        {"lag=5,", "net_sim: '" + field_help},
        {"speed=5", "net_sim: 'speed=5" + field_help},
        {"sideways_lag=5", "net_sim: 'sideways_lag=5" + field_help},
    };
    for (const Case& c : cases) {
        TestLogCapture log;
        i32 connection = 0;
        NetSimProfile got;
        EXPECT_EQ(net_sim(c.text, &connection, &got), 0u) << (c.text ? c.text : "(null)");
        // This has to stop the test on a mismatch, since the checks below index the first line. It
        // also holds a refusal to a single message, however many things are wrong with the text.
        ASSERT_EQ(log.lines.size(), 1u) << (c.text ? c.text : "(null)");
        EXPECT_EQ(log.lines[0].level, (i32)OS_LOG_ERROR);
        EXPECT_EQ(log.lines[0].tag, "netcode");
        EXPECT_EQ(log.lines[0].message, c.message) << (c.text ? c.text : "(null)");
    }
}

TEST(NetSimRuntime, profiles_for_every_connection_and_for_one_are_in_force_and_read_back) {
    Runtime server;
    ASSERT_TRUE(server.start(server.desc(NETCODE_SERVER)));
    NetSimProfile out;
    // Before the server opens: the default is kept for later, no connection exists.
    const NetSimProfile lan = sim_preset("lan");
    // Index -1 addresses the default on a server, which can be set and read back before any
    // session exists. Row 0 is refused at this point because nobody has connected.
    EXPECT_EQ(netcode_set_sim(server.rt, -1, &lan), 1u);
    EXPECT_EQ(netcode_get_sim(server.rt, -1, &out), 1u);
    EXPECT_TRUE(sim_same(out, lan));
    EXPECT_EQ(netcode_set_sim(server.rt, 0, &lan), 0u);
    ASSERT_TRUE(run_until({&server}, [&] { return netcode_state(server.rt) == NETCODE_RUNNING; }));
    std::vector<u8> t1 = server.ticket(1), t2 = server.ticket(2);
    Runtime a, b;
    NetcodeDesc ad = a.client_desc(t1);
    // Only the first client asks for a link simulator; the second leaves it out, which decides the
    // two outcomes at the end of the test.
    ad.client.simulate = 1;
    ASSERT_TRUE(a.start(ad));
    ASSERT_TRUE(b.start(b.client_desc(t2)));
    // Both joins must be complete before rows 0 and 1 are read, or the lookups would find no
    // session.
    ASSERT_TRUE(run_until({&server, &a, &b}, [&] { return server.rt->joined == 2; }));
    // A session that opened after the default was set carries it.
    for (i32 connection : {0, 1}) {
        ASSERT_EQ(netcode_get_sim(server.rt, connection, &out), 1u);
        EXPECT_TRUE(sim_same(out, lan)) << connection;
    }
    // The parser's own output is passed on as the target. It starts as -1, so the assertion on the
    // parse matters: without it a failed parse would go on to address the default and every
    // session.
    i32 connection = -1;
    NetSimProfile wifi;
    ASSERT_EQ(net_sim("1:wifi", &connection, &wifi), 1u);
    EXPECT_EQ(netcode_set_sim(server.rt, connection, &wifi), 1u);
    ASSERT_EQ(netcode_get_sim(server.rt, 1, &out), 1u);
    EXPECT_TRUE(sim_same(out, wifi));
    ASSERT_EQ(netcode_get_sim(server.rt, 0, &out), 1u);
    EXPECT_TRUE(sim_same(out, lan)) << "one connection's profile leaves the others";
    // The default again goes to every open session, the one with its own profile too.
    EXPECT_EQ(netcode_set_sim_preset(server.rt, 17), 0u);
    // Presets are numbered from 0 in the order the refusal message lists them, so 4 is "mobile",
    // 16 is "hell" and 17 is the first number out of range.
    ASSERT_EQ(netcode_set_sim_preset(server.rt, 4), 1u);
    for (i32 c : {-1, 0, 1}) {
        ASSERT_EQ(netcode_get_sim(server.rt, c, &out), 1u);
        EXPECT_TRUE(sim_same(out, sim_preset("mobile"))) << c;
    }
    // Null is all zero; rows that do not exist give nothing and a zeroed profile.
    EXPECT_EQ(netcode_set_sim(server.rt, 0, nullptr), 1u);
    ASSERT_EQ(netcode_get_sim(server.rt, 0, &out), 1u);
    EXPECT_EQ(netcode_sim_is_none(&out), 1u);
    // The opposite case, so that a check which answered 1 for everything would fail.
    EXPECT_EQ(netcode_sim_is_none(&wifi), 0u);
    for (i32 c : {2, 3, 4, 1000}) {
        // The fill is repeated for each row, so a zeroed result has to come from the failing call
        // itself and not from an earlier one.
        memset(&out, 0xAB, sizeof out);
        EXPECT_EQ(netcode_set_sim(server.rt, c, &wifi), 0u) << c;
        EXPECT_EQ(netcode_get_sim(server.rt, c, &out), 0u) << c;
        EXPECT_EQ(netcode_sim_is_none(&out), 1u) << c;
    }
    // A client's own link: only one with a simulator takes a profile.
    EXPECT_EQ(netcode_set_sim(a.rt, -1, &wifi), 1u);
    ASSERT_EQ(netcode_get_sim(a.rt, -1, &out), 1u);
    EXPECT_TRUE(sim_same(out, wifi));
    // Looks past the getter at the profile the link itself holds, so a getter that merely echoed a
    // stored copy would not be enough.
    EXPECT_TRUE(sim_same(a.rt->client_sim.profile, wifi));
    // This client was started without a simulator, so both setting and reading are refused
    // although its session is open.
    EXPECT_EQ(netcode_set_sim(b.rt, -1, &wifi), 0u);
    EXPECT_EQ(netcode_get_sim(b.rt, -1, &out), 0u);
    // Traffic still flows under the new profiles.
    const u32 ticks = server.rt->tick;
    EXPECT_TRUE(run_until({&server, &a, &b}, [&] { return server.rt->tick > ticks + 30; }));
    EXPECT_EQ(server.rt->joined, 2u);
}

}  // namespace
