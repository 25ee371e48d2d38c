#include "os/os_net_stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "os/os_memory.h"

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

}  // namespace
