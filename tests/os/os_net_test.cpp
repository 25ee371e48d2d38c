// Tests of addresses, lookups and UDP sockets.
#include "os/os_net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/memory.h"
#include "os/tcp_test_util.h"

namespace {

// Checks address parsing and conversion, host lookups, batched datagram sockets with their poller,
// and the small fixed set of plain UDP slots. The batched socket tests open loopback sockets
// through Udp on ports the system picks, build the peer with address_of from the bound port, and
// collect arrivals with receive, which polls until enough came or time ran out. The result of the
// parse is dropped here, so callers tell a text that did not parse by its family of 0.
OsNetAddress parsed(const char* text, u16 port = 0) {
    OsNetAddress a;
    os_net_address_parse(text, port, &a);
    return a;
}

TEST(OsNet, address_parse_table) {
    struct Case {
        const char* text;
        u16 family;
        u32 scope;
    } cases[] = {
        {"127.0.0.1", 4, 0},  {"::1", 6, 0},        {"[fe80::1%12]", 6, 12}, {"fe80::1%nosuchif9", 6, 0},
        {"fe80::1%7x", 6, 7}, {"10.0.0.1%3", 4, 0}, {"[::1]:8080", 6, 0},    {"example.com", 0, 0},
        {"", 0, 0},           {"1.2.3", 0, 0},      {"::1::2", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        OsNetAddress a = parsed(c.text, 99);
        EXPECT_EQ(a.family, c.family);
        // A numeric zone is read up to the first character that is not a digit, so "%7x" gives 7.
        // An unknown interface name gives 0, and an IPv4 address drops its zone.
        EXPECT_EQ(a.scope_id, c.scope);
        // The port comes from the argument, not from the text: "[::1]:8080" still gives 99. A text
        // that does not parse leaves port 0.
        EXPECT_EQ(a.port, c.family ? 99 : 0);
    }
    EXPECT_EQ(parsed("fe80::1%lo").scope_id, if_nametoindex("lo"));
    // Cut to 63 characters: a longer text does not parse.
    std::string long_text = "0000:0000:0000:0000:0000:0000:0000:0001" + std::string(30, '0');
    // The text has 39 + 30 = 69 characters; after the cut the last group still has 28 digits, so
    // it stays invalid.
    EXPECT_EQ(parsed(long_text.c_str()).family, 0);
    OsNetAddress v4 = parsed("192.168.1.20");
    // Address bytes are in network order: 192, 168, 1, 20.
    EXPECT_EQ(0, memcmp(v4.address, "\xc0\xa8\x01\x14", 4));
}

TEST(OsNet, socket_addresses_convert_both_ways) {
    sockaddr_in6 mapped = {};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = htons(4433);
    inet_pton(AF_INET6, "::ffff:10.1.2.3", &mapped.sin6_addr);
    OsNetAddress a;
    os_net_address_from_sockaddr(&mapped, &a);
    // An IPv4-mapped IPv6 address is unwrapped to plain IPv4, with its four bytes at the start of
    // the address field.
    EXPECT_EQ(a.family, 4);
    EXPECT_EQ(a.port, 4433);
    EXPECT_EQ(0, memcmp(a.address, "\x0a\x01\x02\x03", 4));

    u8 out[128];
    // The second argument chooses the IPv6 form, in which an IPv4 address is mapped again; with 0
    // it comes out as a sockaddr_in.
    EXPECT_EQ(os_net_address_to_sockaddr(&a, 1, out), sizeof(sockaddr_in6));
    EXPECT_EQ(0, memcmp(&((sockaddr_in6*)out)->sin6_addr, &mapped.sin6_addr, 16));
    EXPECT_EQ(os_net_address_to_sockaddr(&a, 0, out), sizeof(sockaddr_in));
    OsNetAddress v6 = parsed("[fe80::1%5]", 7);
    // An IPv6 address has no IPv4 form, and a size of 0 says so.
    EXPECT_EQ(os_net_address_to_sockaddr(&v6, 0, out), 0u);
    ASSERT_EQ(os_net_address_to_sockaddr(&v6, 1, out), sizeof(sockaddr_in6));
    OsNetAddress back;
    os_net_address_from_sockaddr(out, &back);
    // Compares the whole structure, so scope 5 and port 7 must survive the trip, and bytes without
    // a meaning for the family must come out equal too.
    EXPECT_EQ(0, memcmp(&back, &v6, sizeof back));
    OsNetAddress none = {};
    // Family 0 still gives a full sockaddr_in6. Udp::open leaves the local address in this state
    // when it gets a null.
    EXPECT_EQ(os_net_address_to_sockaddr(&none, 1, out), sizeof(sockaddr_in6));
}

TEST(OsNet, lookups_answer_numbers_at_once_and_names_later) {
    OsNetResolve* numeric = os_net_resolve_start("::1", 53);
    OsNetAddress out[2];
    u32 count = 0;
    // A poll answers 0 while the lookup runs, 1 when it has addresses and 2 for a null handle. A
    // numeric host is finished at the first poll.
    EXPECT_EQ(os_net_resolve_poll(numeric, out, 2, &count), 1u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out[0].port, 53);
    os_net_resolve_release(numeric);

    OsNetResolve* name = os_net_resolve_start("localhost", 80);
    ASSERT_NE(name, nullptr);
    u32 state = 0;
    ASSERT_TRUE(wait_for([&] { return (state = os_net_resolve_poll(name, out, 2, &count)) != 0; }));
    EXPECT_EQ(state, 1u);
    ASSERT_GE(count, 1u);
    EXPECT_EQ(out[0].port, 80);
    // Two answers are one of each family; a machine where the name has a single family gives one.
    if (count == 2) {
        EXPECT_NE(out[0].family, out[1].family);
    }
    os_net_resolve_release(name);

    // 255 characters is the longest host taken. A longer or an empty one gets no handle at all.
    EXPECT_EQ(os_net_resolve_start(std::string(256, 'a').c_str(), 1), nullptr);
    EXPECT_EQ(os_net_resolve_start("", 1), nullptr);
    OsNetResolve* longest = os_net_resolve_start(std::string(255, 'a').c_str(), 1);
    EXPECT_NE(longest, nullptr);
    os_net_resolve_release(longest);  // released while its lookup may still run
    // Not 0, so a loop that polls until the answer changes also ends for a null handle.
    EXPECT_EQ(os_net_resolve_poll(nullptr, out, 2, &count), 2u);

    OsNetAddress one;
    EXPECT_EQ(os_net_resolve_one("127.0.0.1", 9, &one), 1);
    EXPECT_EQ(one.family, 4);
    // The blocking forms take numeric hosts as the polled one does, brackets and zones included.
    const char* numeric_hosts[] = {"127.0.0.1", "[::1]", "[fe80::1%lo]:443", "fe80::1%1"};
    for (const char* host : numeric_hosts) {
        SCOPED_TRACE(host);
        OsNetAddress expected, pair[2];
        // The parser's answer is the reference, so the blocking lookups must also take port 9 from
        // the argument and ignore the ":443" in the text.
        ASSERT_EQ(os_net_address_parse(host, 9, &expected), 1);
        ASSERT_EQ(os_net_resolve_one(host, 9, &one), 1);
        EXPECT_EQ(os_net_address_eq(&one, &expected), 1);
        // A numeric host has one family, so only the first entry of the pair is filled.
        ASSERT_EQ(os_net_resolve_pair(host, 9, pair), 1u);
        EXPECT_EQ(os_net_address_eq(&pair[0], &expected), 1);
    }
}

TEST(OsNet, local_addresses_leave_out_loopback_and_link_local) {
    OsNetAddress list[64];
    u32 n = os_net_local_addresses(list, 64);
    // With no other interface the list may be empty, and then the loop checks nothing.
    for (u32 i = 0; i < n; i++) {
        EXPECT_FALSE(list[i].family == 4 && list[i].address[0] == 127);
        EXPECT_FALSE(list[i].family == 4 && list[i].address[0] == 169 && list[i].address[1] == 254);
        // fe80::/10 fixes only the top two bits of the second byte, hence the mask: 0xbf & 0xc0 is
        // 0x80 and counts as link-local, while 0xc0 does not.
        EXPECT_FALSE(list[i].family == 6 && list[i].address[0] == 0xfe && (list[i].address[1] & 0xc0) == 0x80);
        EXPECT_EQ(list[i].port, 0);
    }
}

// ---- Datagram sockets ----

struct Udp {
    Arena* arena = arena_create(QV_MB(64), QV_MB(1), __FILE__, __LINE__);
    Allocator allocator;
    Udp() { arena_allocator(&allocator, arena); }
    // Sockets and pollers are opened with this arena's allocator, so close them before the Udp
    // object goes out of scope.
    ~Udp() { arena_destroy(arena); }

    // Binds to port 0, so the system picks a free port and tests do not collide. A null local
    // leaves the address zeroed, which gives a socket that also reaches IPv4 peers.
    OsNetSocket* open(const char* local, u32 flags = 0, OsNetPoller* poller = nullptr) {
        OsNetSocketDesc d = {};
        if (local) os_net_address_parse(local, 0, &d.local);
        d.flags = flags;
        d.poller = poller;
        d.buffer_size = QV_MB(1);
        return os_net_open(&d, &allocator);
    }
};

OsNetAddress address_of(OsNetSocket* s, const char* ip) {
    OsNetAddress a = parsed(ip, os_net_local_address(s).port);
    return a;
}

// Receives until `count` datagrams came or a second passed.
std::vector<std::string> receive(OsNetSocket* s, u32 count, std::vector<OsNetDatagram>* meta = nullptr) {
    std::vector<std::string> got;
    // One static buffer of 4 MiB serves every call. The strings returned are copies, but the data
    // pointers stored in meta point into this buffer and the next call overwrites what they show;
    // use only the peer and the sizes from meta.
    static std::vector<u8> storage(64 * 65536);
    wait_for(
        [&] {
            OsNetDatagram d[64];
            // Gives each datagram 64 KiB of room, the least a coalescing socket accepts.
            for (u32 i = 0; i < 64; i++) d[i] = {{}, storage.data() + i * 65536, 0, 65536, 0};
            u32 n = os_net_recv(s, d, 64);
            for (u32 i = 0; i < n; i++) {
                got.emplace_back((const char*)d[i].data, d[i].length);
                if (meta) meta->push_back(d[i]);
            }
            // Counts what has been collected over all polls. One batch can bring more than was
            // asked for, and all of it is returned.
            return got.size() >= count;
        },
        1000);
    // After a timeout this holds whatever arrived, perhaps nothing, so callers have to check the
    // size.
    return got;
}

TEST(OsNet, datagram_batches_round_trip_in_order) {
    Udp u;
    OsNetSocket* rx = u.open("127.0.0.1");
    OsNetSocket* tx = u.open("127.0.0.1");
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(tx, nullptr);
    EXPECT_EQ(os_net_link_ok(tx), 1);
    EXPECT_TRUE(os_net_flags(tx) & OS_NET_FLAG_ALWAYS);
    std::vector<std::string> payloads;
    std::vector<OsNetDatagram> batch;
    // Lengths run from 1 to 1 + 149 * 9 = 1342 bytes, so each payload fits a 1500-byte slot.
    for (int i = 0; i < 150; i++) payloads.push_back(std::string(1 + i * 9, (char)('a' + i % 26)));
    // The batch points into the strings of payloads, so that vector must be complete before this
    // loop and stay unchanged until the send.
    for (std::string& p : payloads) batch.push_back({address_of(rx, "127.0.0.1"), (u8*)p.data(), (u32)p.size(), 0, 0});
    // 150 datagrams are more than the 64 that receive takes at a time, so order must also hold
    // across several receive calls.
    EXPECT_EQ(os_net_send(tx, batch.data(), (u32)batch.size()), 150u);
    std::vector<OsNetDatagram> meta;
    std::vector<std::string> got = receive(rx, 150, &meta);
    ASSERT_EQ(got, payloads);
    EXPECT_EQ(meta[0].peer.port, os_net_local_address(tx).port);
    EXPECT_EQ(meta[0].peer.family, 4);
    OsNetStats st = os_net_stats(tx);
    EXPECT_EQ(st.tx_other + st.tx_too_big + st.tx_unreachable, 0u);
    os_net_close(rx);
    os_net_close(tx);
}

TEST(OsNet, dual_stack_reaches_ipv4_and_ipv4_socket_skips_ipv6_peers) {
    Udp u;
    OsNetSocket* rx = u.open("127.0.0.1");
    OsNetSocket* dual = u.open(nullptr);
    OsNetSocket* v4 = u.open("127.0.0.1");
    ASSERT_TRUE(rx && dual && v4);
    char text[] = "mapped";
    OsNetDatagram d = {address_of(rx, "127.0.0.1"), (u8*)text, 6, 0, 0};
    EXPECT_EQ(os_net_send(dual, &d, 1), 1u);
    std::vector<OsNetDatagram> meta;
    ASSERT_EQ(receive(rx, 1, &meta), std::vector<std::string>{"mapped"});
    // The dual-stack sender appears to the IPv4 receiver as an IPv4 peer.
    EXPECT_EQ(meta[0].peer.family, 4);
    OsNetDatagram to6 = {parsed("::1", 9), (u8*)text, 6, 0, 0};
    // The return value counts datagrams dealt with, not datagrams sent, so a skipped peer does not
    // hold up a caller that advances by it.
    EXPECT_EQ(os_net_send(v4, &to6, 1), 1u);  // handled: skipped
    OsNetStats st = os_net_stats(v4);
    EXPECT_EQ(st.tx_other + st.tx_unreachable, 0u);
    os_net_close(rx);
    os_net_close(dual);
    os_net_close(v4);
}

TEST(OsNet, segmented_datagrams_split_and_coalesce) {
    Udp u;
    OsNetSocket* rx = u.open("127.0.0.1");
    OsNetSocket* gro = u.open("127.0.0.1", OS_NET_SOCK_GRO);
    OsNetSocket* tx = u.open("127.0.0.1");
    ASSERT_TRUE(rx && gro && tx);
    std::string run(12500, 0);
    // Each byte names its segment, 'A' to 'K', so a split in the wrong place changes the content.
    for (size_t i = 0; i < run.size(); i++) run[i] = (char)(i / 1200 + 'A');
    // Ten segments of 1200 bytes and a last one of 500.
    OsNetDatagram d = {address_of(rx, "127.0.0.1"), (u8*)run.data(), (u32)run.size(), 0, 1200};
    EXPECT_EQ(os_net_send(tx, &d, 1), 1u);
    std::vector<std::string> got = receive(rx, 11);
    ASSERT_EQ(got.size(), 11u);
    // substr stops at the end of the run, so the eleventh comparison is against 500 bytes.
    for (size_t i = 0; i < 11; i++) EXPECT_EQ(got[i], run.substr(i * 1200, 1200));

    // 64 segments of 1100 bytes would pass 65000 bytes: one send carries at most 59 of them.
    std::string long_run(70000, 0);
    for (size_t i = 0; i < long_run.size(); i++) long_run[i] = (char)(i / 1100);
    OsNetDatagram l = {address_of(rx, "127.0.0.1"), (u8*)long_run.data(), (u32)long_run.size(), 0, 1100};
    // 59 * 1100 = 64900 fits below 65000 and 60 * 1100 = 66000 does not, so the 64 segments need
    // at least two sends. The result is still 1, because it counts entries of the batch, not
    // segments.
    EXPECT_EQ(os_net_send(tx, &l, 1), 1u);
    got = receive(rx, 64);
    ASSERT_EQ(got.size(), 64u);
    for (size_t i = 0; i < 64; i++) EXPECT_EQ(got[i], long_run.substr(i * 1100, 1100));
    EXPECT_EQ(os_net_stats(tx).tx_other, 0u);

    d.peer = address_of(gro, "127.0.0.1");
    EXPECT_EQ(os_net_send(tx, &d, 1), 1u);
    std::vector<OsNetDatagram> meta;
    std::string joined;
    // A coalescing socket may deliver the run whole or in several pieces, so the bytes are joined
    // instead of counting datagrams.
    wait_for([&] {
        for (const std::string& s : receive(gro, 1, &meta)) joined += s;
        return joined.size() >= run.size();
    });
    EXPECT_EQ(joined, run);
    if (os_net_flags(gro) & OS_NET_FLAG_RECV_COALESCE) {
        // Coalesced runs report their segment size.
        ASSERT_FALSE(meta.empty());
        // Longer than one segment means a coalesced run; a piece of 1200 bytes or less makes no
        // claim about its segment size.
        if (meta[0].length > 1200) {
            EXPECT_EQ(meta[0].segment_size, 1200u);
        }
    }
    os_net_close(rx);
    os_net_close(gro);
    os_net_close(tx);
}

// The descriptor of a bound IPv4 datagram socket, found by its port.
int udp_fd_with_port(u16 port) {
    for (int fd = 3; fd < 4096; fd++) {
        sockaddr_in a = {};
        socklen_t len = sizeof a;
        int type = 0;
        socklen_t type_len = sizeof type;
        // getsockname fails for numbers that are closed or are not sockets, which lets the loop
        // step over them. IPv6 sockets are passed over by family.
        if (getsockname(fd, (sockaddr*)&a, &len) != 0 || a.sin_family != AF_INET) continue;
        // TCP and UDP ports are counted apart, so a stream socket may hold the same port number.
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_DGRAM) continue;
        if (ntohs(a.sin_port) == port) return fd;
    }
    return -1;
}

TEST(OsNet, failed_send_offload_falls_back_to_software_segments) {
    Udp u;
    OsNetSocket* rx = u.open("127.0.0.1");
    OsNetSocket* tx = u.open("127.0.0.1");
    ASSERT_TRUE(rx && tx);
    // Has to be checked before the option is set: without offload there is nothing that could fall
    // back.
    if (!(os_net_flags(tx) & OS_NET_FLAG_SEND_OFFLOAD)) GTEST_SKIP() << "no send offload here";
    // Without UDP checksums the kernel refuses segmentation offload (plain sends still work).
    int fd = udp_fd_with_port(os_net_local_address(tx).port);
    ASSERT_GE(fd, 0);
    int one = 1;
    // Set on the socket's own descriptor, so the library still believes that offload works until
    // its next send fails.
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &one, sizeof one), 0);
    std::string run(12500, 0);
    for (size_t i = 0; i < run.size(); i++) run[i] = (char)(i / 1200 + 'a');
    OsNetDatagram d = {address_of(rx, "127.0.0.1"), (u8*)run.data(), (u32)run.size(), 0, 1200};
    EXPECT_EQ(os_net_send(tx, &d, 1), 1u);  // dropped and counted
    // The run of 11 segments counts as one failure. That send also clears the offload flag, so the
    // same datagram goes through at the second try.
    EXPECT_EQ(os_net_stats(tx).tx_other, 1u);
    EXPECT_EQ(os_net_flags(tx) & OS_NET_FLAG_SEND_OFFLOAD, 0u);
    EXPECT_EQ(os_net_send(tx, &d, 1), 1u);  // now one segment per send
    std::vector<std::string> got = receive(rx, 11);
    ASSERT_EQ(got.size(), 11u);
    for (size_t i = 0; i < 11; i++) EXPECT_EQ(got[i], run.substr(i * 1200, 1200));
    os_net_close(rx);
    os_net_close(tx);
}

TEST(OsNet, oversized_datagrams_are_dropped_and_counted) {
    Udp u;
    OsNetSocket* rx = u.open("127.0.0.1");  // 1500-byte slots
    OsNetSocket* tx = u.open("127.0.0.1");
    std::string big(3000, 'b'), mid(1000, 'm'), small(10, 's');
    OsNetAddress to = address_of(rx, "127.0.0.1");
    OsNetDatagram batch[3] = {
        {to, (u8*)big.data(), 3000, 0, 0}, {to, (u8*)mid.data(), 1000, 0, 0}, {to, (u8*)small.data(), 10, 0, 0}};
    EXPECT_EQ(os_net_send(tx, batch, 3), 3u);
    u8 buf[3][500];
    // Each entry has room for 500 bytes, less than the 1000-byte datagram needs.
    OsNetDatagram in[3] = {{{}, buf[0], 0, 500, 0}, {{}, buf[1], 0, 500, 0}, {{}, buf[2], 0, 500, 0}};
    u32 n = 0;
    wait_for([&] {
        // n moves on only by the datagrams handed out, so a dropped one leaves no gap in the
        // array.
        n += os_net_recv(rx, in + n, 3 - n);
        return os_net_stats(rx).rx_truncated == 2 && n == 1;
    });
    // The 3000-byte datagram did not fit the slot, the 1000-byte one not the caller's 500 bytes.
    EXPECT_EQ(os_net_stats(rx).rx_truncated, 2u);
    ASSERT_EQ(n, 1u);
    // The small datagram was sent last but lands in in[0], because the two dropped before it take
    // up no entry.
    EXPECT_EQ(std::string((char*)in[0].data, in[0].length), small);
    os_net_close(rx);
    os_net_close(tx);
}

TEST(OsNet, connected_socket_and_refusals) {
    Udp u;
    OsNetSocket* rx = u.open("127.0.0.1");
    OsNetSocketDesc d = {};
    d.local = parsed("127.0.0.1");
    d.remote = address_of(rx, "127.0.0.1");
    d.flags = OS_NET_SOCK_CONNECT;
    OsNetSocket* tx = os_net_open(&d, &u.allocator);
    ASSERT_NE(tx, nullptr);
    char text[] = "connected";
    // The peer stays empty, since a connected socket already knows where to send.
    OsNetDatagram out = {{}, (u8*)text, 9, 0, 0};
    EXPECT_EQ(os_net_send(tx, &out, 1), 1u);
    EXPECT_EQ(receive(rx, 1), std::vector<std::string>{"connected"});
    // A refused port (ICMP) is not an error of later receives.
    os_net_close(rx);
    EXPECT_EQ(os_net_send(tx, &out, 1), 1u);
    // Leaves time for the refusal to come back before the next receive meets it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Nothing is expected, so this call waits out its full second.
    EXPECT_TRUE(receive(tx, 1).empty());
    EXPECT_EQ(os_net_link_ok(tx), 1);
    os_net_close(tx);

    OsNetSocket* first = u.open("127.0.0.1");
    OsNetSocketDesc same = {};
    same.local = os_net_local_address(first);
    EXPECT_EQ(os_net_open(&same, &u.allocator), nullptr);  // the port is taken
    EXPECT_EQ(os_net_group_sockets(&first, 1), 0);
    os_net_close(first);
    OsNetSocket* pinned = u.open("127.0.0.1", OS_NET_SOCK_RSS);
    ASSERT_NE(pinned, nullptr);
    // Compares with both flags together, so neither may be missing; a test for non-zero would be
    // content with one.
    EXPECT_EQ(os_net_flags(pinned) & (OS_NET_FLAG_RSS | OS_NET_FLAG_ALWAYS),
              (u32)(OS_NET_FLAG_RSS | OS_NET_FLAG_ALWAYS));
    os_net_close(pinned);
}

// A per-peer socket shares the listening socket's port and takes its peer's datagrams; other
// peers still reach the listening socket, and its replies leave from the shared port.
TEST(OsNet, per_peer_socket_takes_its_peers_datagrams_on_a_shared_port) {
    Udp u;
    OsNetSocket* listener = u.open("127.0.0.1", OS_NET_SOCK_RSS);
    ASSERT_NE(listener, nullptr);
    OsNetSocket* a = u.open("127.0.0.1");
    OsNetSocket* b = u.open("127.0.0.1");
    OsNetSocketDesc d = {};
    d.local = os_net_local_address(listener);
    // The remote address decides which datagrams the shared port passes to this socket: those from
    // a. Datagrams from b still go to the listener.
    d.remote = address_of(a, "127.0.0.1");
    d.flags = OS_NET_SOCK_PER_PEER;
    d.buffer_size = QV_MB(1);
    OsNetSocket* peer = os_net_open(&d, &u.allocator);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(os_net_local_address(peer).port, os_net_local_address(listener).port);
    char from_a[] = "from a", from_b[] = "from b", reply[] = "reply";
    OsNetDatagram da = {address_of(listener, "127.0.0.1"), (u8*)from_a, 6, 0, 0};
    OsNetDatagram db = {address_of(listener, "127.0.0.1"), (u8*)from_b, 6, 0, 0};
    EXPECT_EQ(os_net_send(a, &da, 1), 1u);
    EXPECT_EQ(os_net_send(b, &db, 1), 1u);
    EXPECT_EQ(receive(peer, 1), std::vector<std::string>{"from a"});
    EXPECT_EQ(receive(listener, 1), std::vector<std::string>{"from b"});
    // No peer is given, so the reply goes to the remote address set at open.
    OsNetDatagram back = {{}, (u8*)reply, 5, 0, 0};
    EXPECT_EQ(os_net_send(peer, &back, 1), 1u);
    std::vector<OsNetDatagram> meta;
    EXPECT_EQ(receive(a, 1, &meta), std::vector<std::string>{"reply"});
    ASSERT_EQ(meta.size(), 1u);
    EXPECT_EQ(meta[0].peer.port, os_net_local_address(listener).port);
    for (OsNetSocket* s : {peer, a, b, listener}) os_net_close(s);
}

TEST(OsNet, poller_reports_ready_sockets_and_wakes) {
    Udp u;
    OsNetPoller* p = os_net_poller_create(&u.allocator);
    ASSERT_NE(p, nullptr);
    // a joins the poller as it is opened and b by a later add; the test expects both kinds to be
    // reported.
    OsNetSocket* a = u.open("127.0.0.1", 0, p);
    OsNetSocket* b = u.open("127.0.0.1");
    OsNetSocket* tx = u.open("127.0.0.1");
    ASSERT_TRUE(a && b && tx);
    EXPECT_EQ(os_net_poller_add(p, b), 1);
    OsNetSocket* ready[4];
    // A timeout of 0 only looks, and nothing has been sent yet.
    EXPECT_EQ(os_net_poller_wait(p, 0, ready, 4), 0u);
    char text[] = "ping";
    OsNetDatagram d = {address_of(b, "127.0.0.1"), (u8*)text, 4, 0, 0};
    os_net_send(tx, &d, 1);
    ASSERT_EQ(os_net_poller_wait(p, 2000000, ready, 4), 1u);
    EXPECT_EQ(ready[0], b);
    // Drains b, so that the next wait has only a to report.
    EXPECT_EQ(receive(b, 1).size(), 1u);
    d.peer = address_of(a, "127.0.0.1");
    os_net_send(tx, &d, 1);
    ASSERT_EQ(os_net_poller_wait(p, 2000000, ready, 4), 1u);
    EXPECT_EQ(ready[0], a);
    EXPECT_EQ(receive(a, 1).size(), 1u);

    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        os_net_poller_wake(p);
    });
    auto start = std::chrono::steady_clock::now();
    // A wake ends the wait early with 0 sockets. The time check below tells it from a timeout,
    // which also gives 0.
    EXPECT_EQ(os_net_poller_wait(p, 10000000, ready, 4), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    waker.join();

    // At most 61 sockets join after their open.
    std::vector<OsNetSocket*> extra;
    for (int i = 0; i < 61; i++) extra.push_back(u.open("127.0.0.1"));
    int added = 0;
    for (OsNetSocket* s : extra) added += os_net_poller_add(p, s);
    // The place a took by joining at open does not count here: b and 60 of the extra sockets make
    // 61, and the last add is refused.
    EXPECT_EQ(added, 60);  // b holds one place
    os_net_poller_remove(p, b);
    // extra.back() is the socket just refused; it fits once b has given up its place.
    EXPECT_EQ(os_net_poller_add(p, extra.back()), 1);
    // All sockets are closed before the poller, which refuses to be destroyed while one opened
    // with it is still open.
    for (OsNetSocket* s : extra) os_net_close(s);
    os_net_close(a);
    os_net_close(b);
    os_net_close(tx);
    os_net_poller_destroy(p);
}

TEST(OsNetDeathTest, coalescing_socket_needs_64_kib_receive_buffers) {
    Udp u;
    OsNetSocket* gro = u.open("127.0.0.1", OS_NET_SOCK_GRO);
    OsNetSocket* tx = u.open("127.0.0.1");
    ASSERT_TRUE(gro && tx);
    // The demand for large buffers is made only of sockets that really coalesce.
    if (!(os_net_flags(gro) & OS_NET_FLAG_RECV_COALESCE)) GTEST_SKIP() << "no receive coalescing here";
    char text[] = "x";
    OsNetDatagram d = {address_of(gro, "127.0.0.1"), (u8*)text, 1, 0, 0};
    os_net_send(tx, &d, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    u8 small[1500];
    OsNetDatagram in = {{}, small, 0, sizeof small, 0};
    // The buffer's capacity is what counts, since the waiting datagram has a single byte. The
    // failing call runs in a child process, so the parent goes on to close both sockets.
    EXPECT_DEATH(os_net_recv(gro, &in, 1), "GRO sockets need 64 KiB receive buffers");
    os_net_close(gro);
    os_net_close(tx);
}

TEST(OsNetDeathTest, destroying_a_poller_with_its_sockets_open_asserts) {
    Udp u;
    OsNetPoller* p = os_net_poller_create(&u.allocator);
    OsNetSocket* s = u.open("127.0.0.1", 0, p);
    ASSERT_NE(s, nullptr);
    EXPECT_DEATH(os_net_poller_destroy(p), "os_net_poller_destroy: a socket opened with this poller is still open");
    // The poller of the parent process is untouched by the death above; closing the socket first
    // lets the destroy succeed.
    os_net_close(s);
    os_net_poller_destroy(p);
}

TEST(OsNet, plain_udp_slots) {
    std::vector<OsUdpSocket*> slots;
    for (int i = 0; i < 8; i++) slots.push_back(os_udp_open(i == 0 ? "127.0.0.1" : "", 0, i == 1));
    for (OsUdpSocket* s : slots) ASSERT_NE(s, nullptr);
    // There are eight slots, and opening one more gives null.
    EXPECT_EQ(os_udp_open(nullptr, 0, 0), nullptr);  // a ninth
    ASSERT_EQ(os_udp_send(slots[1], "127.0.0.1", os_udp_port(slots[0]), "hello", 5), 1);
    char buf[16], sender[8];
    u32 n = 0;
    wait_for([&] { return (n = os_udp_recv(slots[0], buf, sizeof buf, sender, sizeof sender)) != 0; });
    EXPECT_EQ(std::string(buf, n), "hello");
    // The capacity of 8 includes the terminator, which leaves seven characters of the address.
    EXPECT_STREQ(sender, "127.0.0");  // cut to the capacity
    // A datagram larger than the buffer is dropped, not handed out cut; the next one comes instead.
    std::string big(100, 'b');
    ASSERT_EQ(os_udp_send(slots[1], "127.0.0.1", os_udp_port(slots[0]), big.data(), (u32)big.size()), 1);
    ASSERT_EQ(os_udp_send(slots[1], "127.0.0.1", os_udp_port(slots[0]), "after", 5), 1);
    n = 0;
    // A caller that does not want the sender passes null with a capacity of 0.
    wait_for([&] { return (n = os_udp_recv(slots[0], buf, sizeof buf, nullptr, 0)) != 0; });
    EXPECT_EQ(std::string(buf, n), "after");
    os_udp_close(slots[3]);
    // Closing a slot twice does no harm, because the slot outlives its socket.
    os_udp_close(slots[3]);
    OsUdpSocket* again = os_udp_open(nullptr, 0, 0);
    // The freed slot is handed out again at the same address, so slots[3] is open once more and
    // the loop below closes it.
    EXPECT_EQ(again, slots[3]);
    for (OsUdpSocket* s : slots) os_udp_close(s);
    // A closed slot may still be asked for its port and answers 0.
    EXPECT_EQ(os_udp_port(slots[0]), 0);
}

}  // namespace
