// Our client and server over real UDP sockets between two network namespaces joined by a veth
// pair: a lossy link, a reordering link (both through tc netem) and a client that moves to another
// address mid-transfer. Each case re-runs this binary inside `unshare -Urn` (a user namespace makes
// us root in a fresh network namespace); the client's side lives in a second namespace held open
// by a sleeping child, entered only while the client's sockets are made. Cases the machine cannot
// give (no user namespaces, no netem in the kernel) are skipped with the reason.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "lib/quic/quic_server.h"
#include "lib/quic/quic_stream.h"
#include "quic_conn_test_util.h"
#include "quic_socket_util.h"
#include "quic_test_util.h"

namespace {

const char* const netns_inside_env = "QV_QUIC_NETNS_INSIDE";

bool netns_inside() {
    return getenv(netns_inside_env) != nullptr;
}

// Runs the current test again inside a new user and network namespace; passes its verdict on.
void netns_rerun_inside() {
    int status = 0;
    std::string out = quic_test_run("unshare -Urn true 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "user and network namespaces are not available: " << out;
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = 0;
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(t->test_suite_name()) + "." + t->name();
    out = quic_test_run(std::string(netns_inside_env) + "=1 unshare -Urn " + self + " --gtest_filter=" + filter + " 2>&1",
                        &status);
    size_t skip = out.find("netns skip: ");
    if (skip != std::string::npos) {
        GTEST_SKIP() << out.substr(skip + 12, out.find('\n', skip) - skip - 12);
    }
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// The server's namespace (ours) holds "qa" with 10.77.0.1 and 10.77.1.1; the client's holds "qb"
// with 10.77.0.2 and 10.77.1.2, and reaches other addresses through 10.77.1.1.
struct NetnsLink {
    int holder = 0;  // pid of the child that keeps the client's namespace alive
    std::string error;

    bool sh(const std::string& command) {
        int status = 0;
        std::string out = quic_test_run(command + " 2>&1", &status);
        if (status != 0) error = command + ": " + out;
        return status == 0;
    }
    bool client_sh(const std::string& command) {
        return sh("nsenter -t " + std::to_string(holder) + " -n sh -c '" + command + "'");
    }
    bool setup() {
        if (!sh("ip link set lo up && ip link add qa type veth peer name qb && ip addr add 10.77.0.1/24 dev qa &&"
                " ip addr add 10.77.1.1/24 dev qa && ip link set qa up")) {
            return false;
        }
        holder = atoi(quic_test_run("unshare -n sleep 120 >/dev/null 2>&1 & echo $!").c_str());
        // The child is in its own namespace once /proc shows a different one.
        for (int i = 0; i < 200 && quic_test_run("readlink /proc/" + std::to_string(holder) + "/ns/net") ==
                                       quic_test_run("readlink /proc/self/ns/net");
             i++) {
            usleep(10000);
        }
        return holder > 0 && sh("ip link set qb netns " + std::to_string(holder)) &&
               client_sh("ip link set lo up && ip addr add 10.77.0.2/24 dev qb && ip addr add 10.77.1.2/24 dev qb &&"
                         " ip link set qb up && ip route add default via 10.77.1.1");
    }
    // The same netem discipline on both ends of the link.
    bool netem(const std::string& args) {
        return sh("tc qdisc add dev qa root netem " + args) && client_sh("tc qdisc add dev qb root netem " + args);
    }
    // A socket made inside the client's namespace (it stays there once made).
    OsNetSocket* client_socket(Allocator* a, const char* ipv4) {
        int own = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        int theirs = open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        OsNetSocket* s = nullptr;
        if (own >= 0 && theirs >= 0 && setns(theirs, CLONE_NEWNET) == 0) {
            s = quic_socket_open(a, ipv4);
            if (setns(own, CLONE_NEWNET) != 0) {
                os_net_close(s);
                s = nullptr;
            }
        }
        if (own >= 0) close(own);
        if (theirs >= 0) close(theirs);
        return s;
    }
    ~NetnsLink() {
        if (holder > 0) kill(holder, SIGKILL);
    }
};

// A client streaming `size` bytes and numbered DATAGRAMs to our server across the link, on the
// wall clock. `moved` (when set) is called once a third of the stream has arrived.
struct NetnsTransfer {
    ConnPair pair;
    QuicServer server;
    OsNetSocket* server_sock = nullptr;
    OsNetSocket* client_sock = nullptr;
    QuicConn* client = nullptr;
    QuicConn* served = nullptr;
    std::vector<u8> data;
    u64 received = 0;
    int fin = 0;
    int stream_data_ok = 1;
    u32 datagrams_sent = 0, datagrams_received = 0, datagrams_duplicated = 0, datagrams_corrupt = 0;
    u32 path_changes = 0;
    u64 close_error = 0;  // the server's connection's error, top bit set, once it left the open state

    NetnsTransfer() { quic_server_init(&server, &pair.server_config, pair.arena.get(), tls_test_rng(), 3, 16); }
    ~NetnsTransfer() {
        quic_server_free_all(&server);
        if (server_sock) os_net_close(server_sock);
        if (client_sock) os_net_close(client_sock);
    }

    void client_turn(u64 now) {
        quic_socket_conn_input(client, client_sock, now);
        quic_socket_conn_output(client, client_sock, now);
    }

    // Server side: stream bytes checked against what was sent, DATAGRAMs checked once each.
    void server_reads(u64 id, std::set<u32>* seen) {
        // The server frees a finished connection: never keep it past that.
        served = server.conn_count ? server.conns[0] : nullptr;
        if (!served) return;
        if (served->state != QUIC_CONN_OPEN && !close_error) close_error = served->close_error | 1ull << 63;
        QuicEvent e;
        while (quic_conn_poll_event(served, &e)) path_changes += e.kind == QUIC_EV_PATH_CHANGED;
        u8 buf[65536];
        u32 n;
        while (!fin && (n = quic_stream_read(served, id, buf, sizeof buf, &fin)) != 0) {
            if (received + n > data.size() || memcmp(buf, data.data() + received, n) != 0) stream_data_ok = 0;
            received += n;
        }
        while ((n = quic_conn_recv_datagram(served, buf, sizeof buf)) != 0) {
            u32 seq;
            memcpy(&seq, buf, 4);
            datagrams_received++;
            datagrams_duplicated += !seen->insert(seq).second;
            datagrams_corrupt += n != 600 || buf[4 + seq % 500] != (u8)seq;
        }
    }

    // Connects, streams, and returns once the whole stream arrived or `limit_us` passed.
    bool run(NetnsLink* link, u32 size, u64 limit_us, const std::function<void()>& moved = nullptr) {
        server_sock = quic_socket_open(pair.arena.get(), "10.77.0.1", 4433);
        client_sock = link->client_socket(pair.arena.get(), "10.77.0.2");
        if (!server_sock || !client_sock) return false;
        data.resize(size);
        for (u32 i = 0; i < size; i++) data[i] = (u8)(i * 7 + (i >> 11));
        OsNetAddress server_addr;
        os_net_address_parse("10.77.0.1", 4433, &server_addr);
        u64 start = quic_socket_now();
        client = quic_conn_connect(&pair.client_config, pair.arena.get(), tls_test_rng(), nullptr, &server_addr, start);
        pair.client = client;
        u64 id = ~0ull;
        u32 written = 0;
        bool was_moved = false;
        std::set<u32> seen;
        while (!fin && quic_socket_now() - start < limit_us) {
            u64 now = quic_socket_now();
            client_turn(now);
            quic_socket_serve(&server, server_sock, now);
            if (id == ~0ull && client->state == QUIC_CONN_OPEN && client->handshake_confirmed) {
                if (quic_conn_open_stream(client, 0, &id) != 1) return false;
            }
            if (id != ~0ull) {
                if (written < size) written += quic_stream_write(client, id, data.data() + written, size - written, 1);
                u8 dgram[600] = {};
                memcpy(dgram, &datagrams_sent, 4);
                dgram[4 + datagrams_sent % 500] = (u8)datagrams_sent;
                if (datagrams_sent < 200 && quic_conn_send_datagram_one(client, dgram, sizeof dgram)) datagrams_sent++;
                server_reads(id, &seen);
            }
            if (moved && !was_moved && received > size / 3) {
                moved();
                was_moved = true;
            }
            usleep(100);
        }
        return fin != 0;
    }
};

void netns_lossy_row(const char* netem, const char* what, bool counts_losses) {
    if (!netns_inside()) return netns_rerun_inside();
    NetnsLink link;
    ASSERT_TRUE(link.setup()) << link.error;
    if (!link.netem(netem)) {
        printf("netns skip: tc netem is not available here (%s)\n", link.error.c_str());
        GTEST_SKIP() << link.error;
    }
    SCOPED_TRACE(what);
    NetnsTransfer t;
    ASSERT_TRUE(t.run(&link, 2u << 20, 60000000)) << "received " << t.received << " server close " << std::hex
                                                  << t.close_error;
    ASSERT_NE(t.served, nullptr);
    EXPECT_EQ(t.received, t.data.size());
    EXPECT_EQ(t.stream_data_ok, 1);
    EXPECT_EQ(t.datagrams_duplicated, 0u);
    EXPECT_EQ(t.datagrams_corrupt, 0u);
    EXPECT_LE(t.datagrams_received, t.datagrams_sent);
    if (counts_losses) {
        EXPECT_GT(t.client->packets_lost + t.served->packets_lost, 0u) << "the link dropped packets";
    }
}

}  // namespace

TEST(QuicNetns, stream_and_datagrams_cross_a_lossy_veth_link) {
    netns_lossy_row("loss 5%", "drop packets", true);
}

TEST(QuicNetns, stream_and_datagrams_cross_a_reordering_veth_link) {
    netns_lossy_row("delay 5ms reorder 25% 50%", "reorder packets", false);
}

TEST(QuicNetns, client_moves_to_another_address_mid_transfer) {
    if (!netns_inside()) return netns_rerun_inside();
    NetnsLink link;
    ASSERT_TRUE(link.setup()) << link.error;
    NetnsTransfer t;
    OsNetSocket* old_sock = nullptr;
    bool ok = t.run(&link, 4u << 20, 60000000, [&] {
        // The client's traffic leaves from its other network; its first address goes away.
        old_sock = t.client_sock;
        t.client_sock = link.client_socket(t.pair.arena.get(), "10.77.1.2");
        ASSERT_NE(t.client_sock, nullptr);
        EXPECT_TRUE(link.client_sh("ip addr del 10.77.0.2/24 dev qb")) << link.error;
    });
    ASSERT_TRUE(ok) << "received " << t.received << " of " << t.data.size() << " server close " << std::hex
                    << t.close_error << " client state " << t.client->state << " error " << t.client->close_error;
    ASSERT_NE(t.served, nullptr);
    ASSERT_NE(old_sock, nullptr) << "the move happened";
    os_net_close(old_sock);
    EXPECT_EQ(t.stream_data_ok, 1);
    EXPECT_EQ(t.datagrams_duplicated, 0u);
    EXPECT_EQ(t.datagrams_corrupt, 0u);
    OsNetAddress moved_to = os_net_local_address(t.client_sock);
    EXPECT_TRUE(quic_path_same_address(&t.served->path.addr, &moved_to)) << "the server follows the client";
    EXPECT_EQ(t.served->path.validated, 1u) << "the new path was validated";
    EXPECT_EQ(t.path_changes, 1u);
    EXPECT_EQ(t.client->state, QUIC_CONN_OPEN);
}
