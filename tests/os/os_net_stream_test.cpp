// Tests of the stream-socket machinery: connection attempts across a host's addresses.
#include "os/internal/os_net_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "os/os_memory.h"
#include "os/tcp_test_util.h"

namespace {

// A lookup answer list built by hand: "4:10.0.0.1" or "6:2001:db8::1" entries, in order.
struct Answers {
    std::vector<addrinfo> list;
    std::vector<sockaddr_in6> storage;
    explicit Answers(const std::vector<std::string>& entries) : list(entries.size()), storage(entries.size()) {
        for (size_t i = 0; i < entries.size(); i++) {
            bool v6 = entries[i][0] == '6';
            std::string text = entries[i].substr(2);
            addrinfo& a = list[i];
            a = {};
            a.ai_family = v6 ? AF_INET6 : AF_INET;
            a.ai_addr = (sockaddr*)&storage[i];
            storage[i] = {};
            if (v6) {
                storage[i].sin6_family = AF_INET6;
                inet_pton(AF_INET6, text.c_str(), &storage[i].sin6_addr);
                a.ai_addrlen = sizeof(sockaddr_in6);
            } else {
                sockaddr_in* v4 = (sockaddr_in*)&storage[i];
                v4->sin_family = AF_INET;
                inet_pton(AF_INET, text.c_str(), &v4->sin_addr);
                a.ai_addrlen = sizeof(sockaddr_in);
            }
            if (i) list[i - 1].ai_next = &a;
        }
    }
};

std::vector<std::string> attempt_order(const std::vector<std::string>& entries) {
    Answers answers(entries);
    OsNetLink* link = os_net_link_create(QV_MB(1));
    os_net_addresses_interleave(link, answers.list.data());
    std::vector<std::string> order;
    for (u32 i = 0; i < link->address_count; i++) {
        char text[64];
        const sockaddr* sa = (const sockaddr*)link->addresses[i];
        const void* at = sa->sa_family == AF_INET ? (const void*)&((const sockaddr_in*)sa)->sin_addr
                                                  : (const void*)&((const sockaddr_in6*)sa)->sin6_addr;
        inet_ntop(sa->sa_family, at, text, sizeof text);
        order.push_back(text);
    }
    os_net_link_release(link);
    return order;
}

TEST(OsNetStream, attempts_alternate_families_starting_with_the_first_answer) {
    EXPECT_EQ(attempt_order({"4:10.0.0.1", "4:10.0.0.2", "4:10.0.0.3", "6:2001:db8::1"}),
              (std::vector<std::string>{"10.0.0.1", "2001:db8::1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(attempt_order({"6:::1", "6:::2", "4:1.1.1.1", "4:2.2.2.2", "4:3.3.3.3"}),
              (std::vector<std::string>{"::1", "1.1.1.1", "::2", "2.2.2.2", "3.3.3.3"}));
    std::vector<std::string> many;
    for (int i = 0; i < 12; i++) many.push_back("4:10.0.0." + std::to_string(i));
    EXPECT_EQ(attempt_order(many).size(), 8u);
    EXPECT_TRUE(attempt_order({}).empty());
}

// The lookup answers of the name "two.test": ::1 first, then 127.0.0.1 (no local name has both).
i32 two_addresses(const char* host, const char* service, addrinfo** result) {
    if (strcmp(host, "two.test") != 0) return EAI_NONAME;
    addrinfo hints = {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* first = nullptr;
    addrinfo* second = nullptr;
    if (getaddrinfo("::1", service, &hints, &first) != 0) return EAI_FAIL;
    if (getaddrinfo("127.0.0.1", service, &hints, &second) != 0) {
        freeaddrinfo(first);
        return EAI_FAIL;
    }
    first->ai_next = second;
    *result = first;
    return 0;
}

// Listens on [::1]:port with room for one connection and fills that room, so that a further
// connection attempt gets no answer at all. -1 when the port is taken on ::1.
int ipv6_black_hole(u16 port, int* filler) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 at = {};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(port);
    at.sin6_addr = in6addr_loopback;
    if (bind(fd, (sockaddr*)&at, sizeof at) != 0 || listen(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    *filler = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(*filler, (sockaddr*)&at, sizeof at), 0);
    // connect returns once the answer arrived; the listener queues the connection only when the
    // last handshake packet is processed, which under load can come later. Until it is queued the
    // room is free and the next attempt would be answered: wait until the listener is readable.
    pollfd queued = {fd, POLLIN, 0};
    EXPECT_EQ(poll(&queued, 1, 5000), 1);
    return fd;
}

TEST(OsNetStream, an_unanswered_address_starts_the_next_after_250_ms_and_a_refused_one_at_once) {
    struct Case {
        bool black_hole;  // else nothing listens on [::1]:port: refused at once
        i64 min_ms;
    } cases[] = {{true, 250}, {false, 0}};
    os_net_lookup_hook = two_addresses;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.black_hole);
        // The black hole depends on the kernel dropping an attempt while the listener's queue is
        // full; on a loaded machine the queue can still take it now and then, and the attempt is
        // answered by the hole. Such a run says nothing about the spacing: try again on a new port.
        i64 ms = -1;
        OsTcpConn* s = nullptr;
        for (int round = 0; round < 3 && !s; round++) {
            OsTcpListener* l = nullptr;
            int hole = -1, filler = -1;
            for (int tries = 0; tries < 20 && hole < 0; tries++) {
                l = os_tcp_listen_plain("127.0.0.1", 0);
                ASSERT_NE(l, nullptr);
                hole = ipv6_black_hole(os_tcp_listen_port(l), &filler);
                if (hole < 0) os_tcp_listen_close(l);
                if (hole >= 0 && !k.black_hole) {
                    close(filler);
                    close(hole);
                    hole = 0;  // the port was free on ::1 and is again
                }
            }
            ASSERT_GE(hole, 0);
            auto start = std::chrono::steady_clock::now();
            OsTcpConn* c = os_tcp_connect("two.test", os_tcp_listen_port(l), 0);
            ASSERT_NE(c, nullptr);
            ASSERT_TRUE(wait_for([&] { return os_tcp_state(c) != OS_TCP_CONNECTING; }));
            ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
            EXPECT_EQ(os_tcp_state(c), (u32)OS_TCP_OPEN);
            s = accept_one(l);
            if (s) {
                ASSERT_TRUE(os_tcp_send(c, "ok", 2));
                EXPECT_EQ(read_all(s, 2), "ok");
                os_tcp_close(s);
            }
            os_tcp_close(c);
            os_tcp_listen_close(l);
            if (k.black_hole) {
                close(filler);
                close(hole);
            }
        }
        EXPECT_NE(s, nullptr) << "the connection reached the listener on 127.0.0.1";
        EXPECT_GE(ms, k.min_ms);
    }
    os_net_lookup_hook = nullptr;
}

}  // namespace
