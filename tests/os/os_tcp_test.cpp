// Tests of TCP connections and listeners, plain and with TLS.
#include "os/os_tcp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "os/tcp_test_util.h"
#include "support/test_signal_rain.h"

namespace {

// A listener with one plain connection open on it.
struct Pair {
    // The test owns all three handles, and close_pair gives them back. Both connections are
    // ordinary OsTcpConn handles, so a test may send from either end.
    OsTcpListener* listener;
    OsTcpConn* client;
    OsTcpConn* server;
};

// Port 0 lets the system pick a free port, which is read back from the listener for the connect.
// The checks are EXPECT because ASSERT needs a function that returns void; after a failure the
// test still goes on with the pair.
Pair open_pair() {
    Pair p;
    p.listener = os_tcp_listen_plain("127.0.0.1", 0);
    p.client = os_tcp_connect("127.0.0.1", os_tcp_listen_port(p.listener), 0);
    p.server = accept_one(p.listener);
    EXPECT_NE(p.server, nullptr);
    // An accepted server end does not mean the client has noticed yet, so this waits until both
    // ends are up before a test looks at states.
    EXPECT_TRUE(wait_for([&] { return os_tcp_state(p.client) == OS_TCP_OPEN; }));
    return p;
}

// The pair is passed by value, so the caller's copies of the handles are stale afterwards and must
// not be used again.
void close_pair(Pair p) {
    os_tcp_close(p.client);
    os_tcp_close(p.server);
    os_tcp_listen_close(p.listener);
}

TEST(OsTcp, echo_over_loopback_both_families) {
    // Here peer is the address the accepted side must report for the client: numeric, and without
    // brackets even when the client connected with them.
    struct Case {
        const char* listen;
        const char* connect;
        const char* peer;
    } cases[] = {{"127.0.0.1", "127.0.0.1", "127.0.0.1"},
                 {"::1", "::1", "::1"},
                 {"::1", "[::1]", "::1"},  // an IPv6 literal as addresses write it, in brackets
                 {nullptr, "localhost", "127.0.0.1"}};
    for (const Case& c : cases) {
        // The same checks run for each case, so a failure also prints which connect string it
        // belongs to.
        SCOPED_TRACE(c.connect);
        OsTcpListener* l = os_tcp_listen_plain(c.listen, 0);
        ASSERT_NE(l, nullptr);
        u16 port = os_tcp_listen_port(l);
        ASSERT_NE(port, 0);
        OsTcpConn* client = os_tcp_connect(c.connect, port, 0);
        ASSERT_NE(client, nullptr);
        // Queued before the connection is up: delivered first, in order.
        ASSERT_TRUE(os_tcp_send(client, "hello ", 6));
        // TCP keeps no message boundaries: the two sends of 6 and 5 bytes are read back below as
        // one run of 11.
        ASSERT_TRUE(os_tcp_send(client, "world", 5));
        OsTcpConn* server = accept_one(l);
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(read_all(server, 11), "hello world");
        char peer[64];
        EXPECT_EQ(os_tcp_peer_address(server, peer, sizeof peer), strlen(c.peer));
        EXPECT_STREQ(peer, c.peer);
        // Cut to the capacity less the terminator.
        EXPECT_EQ(os_tcp_peer_address(server, peer, 3), 2u);
        // With a capacity of 3, two characters and the terminator fit: "12" for the IPv4 cases,
        // "::" for the IPv6 ones.
        EXPECT_EQ(std::string(peer), std::string(c.peer, 2));
        ASSERT_TRUE(os_tcp_send(server, "back", 4));
        EXPECT_EQ(read_all(client, 4), "back");
        EXPECT_EQ(os_tcp_state(client), (u32)OS_TCP_OPEN);
        os_tcp_close(client);
        os_tcp_close(server);
        os_tcp_listen_close(l);
    }
}

TEST(OsTcp, shutdown_asked_while_connecting_follows_the_queued_bytes) {
    OsTcpListener* l = os_tcp_listen_plain("127.0.0.1", 0);
    ASSERT_NE(l, nullptr);
    OsTcpConn* client = os_tcp_connect("127.0.0.1", os_tcp_listen_port(l), 0);
    ASSERT_TRUE(os_tcp_send(client, "last words", 10));
    // No wait comes before this call, so the connection may still be in progress. The shutdown
    // must then wait its turn behind the ten queued bytes and not discard them.
    os_tcp_shutdown(client);
    OsTcpConn* server = accept_one(l);
    ASSERT_NE(server, nullptr);
    i32 closed = 0;
    // 1000 is far more than the 10 bytes sent, so this read can only end through the close, not by
    // reaching its count.
    EXPECT_EQ(read_all(server, 1000, &closed), "last words");
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(os_tcp_state(server), (u32)OS_TCP_CLOSED);
    // Half-close: the other direction still works.
    ASSERT_TRUE(os_tcp_send(server, "reply", 5));
    EXPECT_EQ(read_all(client, 5), "reply");
    os_tcp_close(client);
    os_tcp_close(server);
    os_tcp_listen_close(l);
}

TEST(OsTcp, peer_close_reads_as_closed_only_after_the_last_byte) {
    Pair p = open_pair();
    OsTcpConn* client = p.client;
    OsTcpConn* server = p.server;
    ASSERT_TRUE(os_tcp_send(server, "0123456789", 10));
    os_tcp_shutdown(server);
    // Wait for the close to arrive while the data is still unread.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The end of the stream may be in already, but ten unread bytes keep the state at open. A
    // caller that stops reading on OS_TCP_CLOSED would otherwise lose them.
    EXPECT_EQ(os_tcp_state(client), (u32)OS_TCP_OPEN);
    char buf[4];
    i32 closed = 0;
    ASSERT_TRUE(wait_for([&] { return os_tcp_send_pending(server) == 0; }));
    // This is a single read with no retry, so it depends on the waits above for its bytes to have
    // arrived. It takes "0123" and leaves six bytes, hence closed must still be 0.
    EXPECT_EQ(os_tcp_recv(client, buf, 4, &closed), 4u);
    EXPECT_EQ(closed, 0);
    // Ten bytes less the four taken leaves exactly six. The close has to be reported by the time
    // the last of them is handed over.
    std::string rest = read_all(client, 6, &closed);
    EXPECT_EQ(rest, "456789");
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(os_tcp_state(client), (u32)OS_TCP_CLOSED);
    close_pair(p);
}

TEST(OsTcp, bulk_transfer_with_a_slow_reader_keeps_order_and_bounds) {
    Pair p = open_pair();
    OsTcpConn* client = p.client;
    OsTcpConn* server = p.server;
    const size_t total = 24u << 20;
    std::string data(total, 0);
    // The term i * 7 repeats every 256 bytes, and i >> 13 shifts the pattern by one every 8 KiB.
    // Byte 0 is 0 while byte 8192 is 1, so neighbouring blocks that changed places would not
    // compare equal.
    for (size_t i = 0; i < total; i++) data[i] = (char)(i * 7 + (i >> 13));
    size_t sent = 0, got = 0;
    bool refused_for_backpressure = false;
    std::string received;
    received.reserve(total);
    std::vector<char> buf(1 << 16);
    // The reader takes 16 KiB per round, the writer offers 256 KiB: the sender's queue fills
    // and os_tcp_send refuses until the reader catches up.
    ASSERT_TRUE(wait_for(
        [&] {
            if (sent < total) {
                u32 n = (u32)std::min<size_t>(total - sent, 256 << 10);
                // A send takes all n bytes or none. On a refusal sent stays where it was, and the
                // next round offers the same bytes again, so nothing is skipped or doubled.
                if (os_tcp_send(client, data.data() + sent, n)) {
                    sent += n;
                } else {
                    // Refused, not failed: the queue is full and the caller retries.
                    refused_for_backpressure = os_tcp_state(client) == OS_TCP_OPEN;
                }
            }
            // One thread drives both ends, so this read is what makes room for the writer. At 16
            // KiB a round, the 24 MiB take at least 1536 rounds.
            u32 r = os_tcp_recv(server, buf.data(), 16384, nullptr);
            received.append(buf.data(), r);
            got += r;
            return got == total;
        },
        60000));
    EXPECT_TRUE(refused_for_backpressure);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both 24 MiB strings.
    EXPECT_TRUE(received == data);
    EXPECT_EQ(os_tcp_state(client), (u32)OS_TCP_OPEN);
    close_pair(p);
}

TEST(OsTcp, unread_data_pauses_receiving_and_reading_resumes_it) {
    Pair p = open_pair();
    OsTcpConn* client = p.client;
    OsTcpConn* server = p.server;
    // The 40 MiB must exceed what the client's backlog, the socket buffers and the server's queue
    // hold together. With less, everything would be taken without a reader and the check on sent
    // below would fail.
    std::string data(40u << 20, 'x');
    // The first byte of each 4 KiB block carries the low eight bits of the block number: 1 at
    // offset 4096, 2 at 8192. A lost or repeated block therefore shows up in the comparison.
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = (char)(i >> 12);
    size_t sent = 0;
    // Nobody reads on the client: the server's queue stops draining once the client holds
    // about 1 MiB and the socket buffers are full.
    wait_for(
        [&] {
            u32 n = (u32)std::min<size_t>(data.size() - sent, 65536);
            if (n && os_tcp_send(server, data.data() + sent, n)) sent += n;
            return sent == data.size();
        },
        1500);
    // The wait above is expected to run out after 1500 ms, so its result is not used. This line is
    // the real check that sending came to a halt.
    EXPECT_LT(sent, data.size());
    std::string got;
    // Reading resumed the receives; the rest follows.
    std::vector<char> buf(1 << 20);
    ASSERT_TRUE(wait_for(
        [&] {
            // Up to 256 KiB is offered per round while the read below may take 1 MiB, so the
            // reader can outrun the writer and clear the backlog. The offset sent carries on from
            // the first wait, which keeps the stream unbroken.
            for (int i = 0; i < 4; i++) {
                u32 n = (u32)std::min<size_t>(data.size() - sent, 65536);
                if (n && os_tcp_send(server, data.data() + sent, n)) sent += n;
            }
            u32 r = os_tcp_recv(client, buf.data(), (u32)buf.size(), nullptr);
            got.append(buf.data(), r);
            return got.size() == data.size();
        },
        60000));
    EXPECT_TRUE(got == data);
    close_pair(p);
}

TEST(OsTcp, refused_connection_and_bad_arguments_fail) {
    OsTcpListener* l = os_tcp_listen_plain("127.0.0.1", 0);
    // Listening and closing again yields a port number that was free a moment ago, so the connect
    // below should meet nobody there.
    u16 port = os_tcp_listen_port(l);
    os_tcp_listen_close(l);
    OsTcpConn* c = os_tcp_connect("127.0.0.1", port, 0);
    ASSERT_NE(c, nullptr);
    // A refusal by the network arrives later, through the state of a valid handle that still has
    // to be closed. Bad arguments, further down, give nullptr at once.
    EXPECT_TRUE(wait_for([&] { return os_tcp_state(c) == OS_TCP_FAILED; }));
    EXPECT_EQ(os_tcp_send(c, "x", 1), 0);
    os_tcp_close(c);

    std::string long_host(256, 'a');
    EXPECT_EQ(os_tcp_connect(long_host.c_str(), 80, 0), nullptr);
    EXPECT_EQ(os_tcp_connect("", 80, 0), nullptr);
    EXPECT_EQ(os_tcp_connect("127.0.0.1", 0, 0), nullptr);
    EXPECT_EQ(os_tcp_state(nullptr), (u32)OS_TCP_FAILED);
    i32 closed = 0;
    char buf[4];
    EXPECT_EQ(os_tcp_recv(nullptr, buf, 4, &closed), 0u);
    // A null connection reads as closed, so a loop that reads until closed ends instead of running
    // forever.
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(os_tcp_send(nullptr, "x", 1), 0);
    os_tcp_close(nullptr);

    // The .invalid domain is reserved and never resolves. The connect still returns a handle,
    // because the lookup's failure is reported through the state; the longer limit leaves a slow
    // resolver time to give up.
    OsTcpConn* unnamed = os_tcp_connect("no-such-host.invalid", 80, 0);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_TRUE(wait_for([&] { return os_tcp_state(unnamed) == OS_TCP_FAILED; }, 20000));
    os_tcp_close(unnamed);
}

TEST(OsTcp, closing_while_connecting_frees_everything) {
    OsTcpListener* l = os_tcp_listen_plain("127.0.0.1", 0);
    for (int i = 0; i < 50; i++) {
        // Odd rounds use a name that has to be looked up, even ones a numeric address. With the
        // pause in every third round, the closes hit connections at different stages, each with a
        // byte queued.
        OsTcpConn* c = os_tcp_connect(i % 2 ? "localhost" : "127.0.0.1", os_tcp_listen_port(l), 0);
        os_tcp_send(c, "x", 1);
        if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        os_tcp_close(c);
    }
    // Drain whatever connected; the sanitizer build checks that nothing is touched after free.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (OsTcpConn* s = os_tcp_accept(l)) os_tcp_close(s);
    os_tcp_listen_close(l);
}

TEST(OsTcp, name_lookups_finish_while_every_thread_takes_signals) {
    OsTcpListener* l = os_tcp_listen_plain("127.0.0.1", 0);
    ASSERT_NE(l, nullptr);
    // The object lives until the end of the test, so it covers all 200 rounds of four connects.
    TestSignalRain rain;
    for (int round = 0; round < 200; round++) {
        OsTcpConn* c[4];
        for (OsTcpConn*& one : c) ASSERT_NE(one = os_tcp_connect("localhost", os_tcp_listen_port(l), 0), nullptr);
        for (OsTcpConn* one : c) {
            // Waiting for the end of connecting, not for open, separates two failures: a lookup
            // that hangs is reported here, one that ends in an error by the state check below.
            ASSERT_TRUE(wait_for([&] { return os_tcp_state(one) != OS_TCP_CONNECTING; }))
                << "a lookup of round " << round << " never ended";
            EXPECT_EQ(os_tcp_state(one), OS_TCP_OPEN) << round;
            os_tcp_close(one);
        }
        while (OsTcpConn* s = os_tcp_accept(l)) os_tcp_close(s);
    }
    os_tcp_listen_close(l);
}

TEST(OsTcp, listener_addresses_and_exclusive_ports) {
    // Host names are refused (with an ERROR line); only numeric addresses are bound.
    EXPECT_EQ(os_tcp_listen_plain("localhost", 0), nullptr);
    OsTcpListener* v4 = os_tcp_listen_plain(nullptr, 0);
    ASSERT_NE(v4, nullptr);
    EXPECT_EQ(os_tcp_listen_is_exclusive(v4), 1);
    // The first listener was given no address, yet its port is refused for a specific address too.
    // A second listener cannot take over part of its traffic.
    EXPECT_EQ(os_tcp_listen_plain("127.0.0.1", os_tcp_listen_port(v4)), nullptr);
    OsTcpListener* v6 = os_tcp_listen_plain("::1", 0);
    ASSERT_NE(v6, nullptr);
    // IPv6 only: an IPv4 client cannot reach it through a mapped address.
    OsTcpConn* c = os_tcp_connect("127.0.0.1", os_tcp_listen_port(v6), 0);
    EXPECT_TRUE(wait_for([&] { return os_tcp_state(c) != OS_TCP_CONNECTING; }));
    os_tcp_close(c);
    EXPECT_EQ(os_tcp_listen_set_pfx(v4, "x", 1, ""), 0);
    EXPECT_EQ(os_tcp_listen_port(nullptr), 0);
    EXPECT_EQ(os_tcp_accept(nullptr), nullptr);
    os_tcp_listen_close(v4);
    os_tcp_listen_close(v6);
    os_tcp_listen_close(nullptr);
}

TEST(OsTcp, accept_queue_holds_64_and_hands_out_the_newest_first) {
    OsTcpListener* l = os_tcp_listen_plain("127.0.0.1", 0);
    u16 port = os_tcp_listen_port(l);
    std::vector<OsTcpConn*> clients;
    // 70 clients are the 64 that the queue holds and six more.
    for (int i = 0; i < 70; i++) {
        OsTcpConn* c = os_tcp_connect("127.0.0.1", port, 0);
        // Each client says who it is, so the accepted side can tell the order.
        char id[4] = {(char)('0' + i / 100), (char)('0' + i / 10 % 10), (char)('0' + i % 10), 0};
        os_tcp_send(c, id, 3);
        // Each client gets past connecting before the next one starts, so the numbers follow the
        // order of arrival. The comparison at the end relies on that.
        ASSERT_TRUE(wait_for([&] { return os_tcp_state(c) != OS_TCP_CONNECTING; }));
        clients.push_back(c);
    }
    // Six were closed by the listener as soon as they were accepted: their clients see the end.
    ASSERT_TRUE(wait_for([&] {
        // The count starts from zero at every poll, so a client that has ended must go on
        // reporting it on later reads.
        int ended = 0;
        for (OsTcpConn* c : clients) {
            char b[8];
            i32 closed = 0;
            os_tcp_recv(c, b, sizeof b, &closed);
            // The end can show as an orderly close or as a failed connection, depending on how the
            // client learns of it. Either counts once.
            ended += closed || os_tcp_state(c) == OS_TCP_FAILED;
        }
        return ended == 6;
    }));
    std::vector<OsTcpConn*> accepted;
    while (OsTcpConn* s = os_tcp_accept(l)) accepted.push_back(s);
    ASSERT_EQ(accepted.size(), 64u);
    std::string first = read_all(accepted.front(), 3);
    std::string last = read_all(accepted.back(), 3);
    // The ids have a fixed width of three digits, so comparing text is comparing numbers: "063"
    // sorts after "007". Newest first means the front holds the larger id.
    EXPECT_GT(first, last);
    for (OsTcpConn* c : accepted) os_tcp_close(c);
    for (OsTcpConn* c : clients) os_tcp_close(c);
    os_tcp_listen_close(l);
}

TEST(OsTcp, many_clients_echo_at_once) {
    OsTcpListener* l = os_tcp_listen_plain("127.0.0.1", 0);
    const int n = 40;
    std::vector<OsTcpConn*> clients, servers;
    for (int i = 0; i < n; i++) {
        clients.push_back(os_tcp_connect("127.0.0.1", os_tcp_listen_port(l), 0));
        // Lengths grow with the number, from 8 bytes for client 0 to 39009 for client 39 (7 + 2 +
        // 39000), so short and long messages are under way together.
        std::string msg = "client " + std::to_string(i) + std::string(1000 * i, '.');
        ASSERT_TRUE(send_all(clients.back(), msg));
    }
    while ((int)servers.size() < n) {
        OsTcpConn* s = accept_one(l);
        ASSERT_NE(s, nullptr);
        // Waiting connections are handed out newest first, so servers[i] need not be the other end
        // of clients[i].
        servers.push_back(s);
    }
    for (OsTcpConn* s : servers) {
        std::string got = read_all(s, 7);
        int id = atoi(got.c_str() + 7);
        size_t want = 7 + std::to_string(id).size() + 1000 * id;
        got += read_all(s, want - got.size());
        ASSERT_EQ(got.size(), want);
        ASSERT_TRUE(send_all(s, got));
    }
    for (int i = 0; i < n; i++) {
        std::string want = "client " + std::to_string(i) + std::string(1000 * i, '.');
        EXPECT_EQ(read_all(clients[i], want.size()), want);
    }
    for (OsTcpConn* c : clients) os_tcp_close(c);
    for (OsTcpConn* s : servers) os_tcp_close(s);
    os_tcp_listen_close(l);
}

// User and system time are summed over all threads of the process, so work on background threads
// counts too. Only the difference between two calls is of use.
double cpu_seconds() {
    rusage u = {};
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

TEST(OsTcp, running_out_of_descriptors_pauses_accepting_instead_of_spinning) {
    OsTcpListener* l = os_tcp_listen_plain("127.0.0.1", 0);
    ASSERT_NE(l, nullptr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(os_tcp_listen_port(l));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is created before the descriptors run out, since connecting it later needs no new
    // one.
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // Use up every descriptor the process may have, then let a client arrive.
    rlimit old = {};
    getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    // Only the soft limit is lowered, which allows it to be raised back to the old value
    // afterwards. A cap of 1024 also keeps the dup loop short.
    if (low.rlim_cur > 1024) low.rlim_cur = 1024;
    setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> hogs;
    // The loop ends when dup fails for want of a free descriptor. The copies all refer to the
    // client's socket, so closing them later leaves the connection up as long as client itself is
    // open.
    for (int fd; (fd = dup(client)) >= 0;) hogs.push_back(fd);
    // This succeeds although nobody can accept yet: the kernel completes the handshake and keeps
    // the connection in the listen backlog.
    ASSERT_EQ(connect(client, (sockaddr*)&to, sizeof to), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The 50 ms before this let the listener run into the shortage first, so the measured 300 ms
    // cover only how it waits.
    double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double burnt = cpu_seconds() - before;
    EXPECT_EQ(os_tcp_accept(l), nullptr);
    // Descriptors and limit are restored before the time is checked, so the rest of the test can
    // open files again whatever the outcome.
    for (int fd : hogs) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    // One thread retrying without a pause would burn close to 0.3 s in the window. The test thread
    // sleeps through it and adds almost nothing.
    EXPECT_LT(burnt, 0.1);
    // Descriptors are back: the next calls pick the waiting client up.
    OsTcpConn* s = accept_one(l);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(send(client, "hi", 2, 0), 2);
    EXPECT_EQ(read_all(s, 2), "hi");
    os_tcp_close(s);
    close(client);
    os_tcp_listen_close(l);
}

}  // namespace
