// Address text both ways, candidate lines both ways, priorities, foundations and the host filter.
#include "lib/net/net_ice_candidate.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/checksum.h"

namespace {

// The length comes from strlen, so the terminator is not part of what the parser sees and ""
// becomes a String of length 0.
String ice_str(const char* s) {
    return String{s, (u32)strlen(s)};
}

// Besides returning the text, this checks that the reported length matches the terminated string,
// so every test that prints an address covers that too. The longest IPv6 text is 45 characters,
// well within the buffer.
std::string ice_addr_text(const OsNetAddress& a) {
    char buf[64];
    u32 n = net_address_to_text(&a, buf, sizeof buf);
    EXPECT_EQ(n, strlen(buf));
    return buf;
}

}  // namespace

TEST(NetIceCandidate, address_text_parses_and_prints_back_canonically) {
    struct Row {
        const char* text;
        // 4 or 6, not the platform's AF_ constants.
        u16 family;
        const char* printed;  // canonical form
    };
    // A dotted tail fills two groups of 16 bits: 1.2 becomes 0x0102 and 3.4 becomes 0x0304,
    // printed as 102:304 without leading zeros. Only the ::ffff: row keeps its dotted form when
    // printed.
    const Row rows[] = {
        {"10.0.0.1", 4, "10.0.0.1"},
        {"255.255.255.255", 4, "255.255.255.255"},
        {"0.0.0.0", 4, "0.0.0.0"},
        {"2001:db8::1", 6, "2001:db8::1"},
        {"[2001:db8::1]", 6, "2001:db8::1"},
        {"2001:db8::1%eth0", 6, "2001:db8::1"},
        {"::ffff:1.2.3.4", 6, "::ffff:1.2.3.4"},
        {"0:0:1:0:0:0:1:0", 6, "0:0:1::1:0"},       // the longer run is compressed
        {"1:0:0:2:0:0:3:4", 6, "1::2:0:0:3:4"},     // the first of equal runs
        {"1:2:3:4:5:6:0:8", 6, "1:2:3:4:5:6:0:8"},  // one zero group is never compressed
        {"::", 6, "::"},
        {"::1", 6, "::1"},
        {"1::", 6, "1::"},
        {"FE80::ABCD", 6, "fe80::abcd"},
        {"1:2:3:4:5:6:1.2.3.4", 6, "1:2:3:4:5:6:102:304"},  // a dotted tail after six groups
        {"::1.2.3.4", 6, "::102:304"},
    };
    for (const Row& r : rows) {
        OsNetAddress a;
        // The port is an argument and not part of the text; 77 shows that it is passed through.
        ASSERT_TRUE(net_address_parse(ice_str(r.text), 77, &a)) << r.text;
        EXPECT_EQ(a.family, r.family) << r.text;
        EXPECT_EQ(a.port, 77) << r.text;
        // The zone in "%eth0" is accepted but dropped, so the scope stays 0 for that row as well.
        EXPECT_EQ(a.scope_id, 0u) << r.text;
        EXPECT_EQ(ice_addr_text(a), r.printed) << r.text;
    }
}

TEST(NetIceCandidate, malformed_addresses_are_refused_with_only_the_port_kept) {
    // Several rows sit one step past a limit: 256 in an octet, five hex digits in a group, seven
    // groups with no "::" to fill the gap. Seven groups before a dotted tail make nine, as the
    // tail counts for two.
    const char* bad[] = {"1.2.3.256",
                         "1.2.3",
                         "1.2.3.4.5",
                         "1..2.3",
                         "1.2.3.0004",
                         "01234::1",
                         ":1::2",
                         "1:2:3:4:5:6:7:8:9",
                         "1:2:3:4:5:6:7",
                         "1::2::3",
                         "1:2:",
                         "::g",
                         "1:2:3:4:5:6:7:1.2.3.4",
                         "1.2.3.4::",
                         "",
                         "[]",
                         "host.example"};
    for (const char* text : bad) {
        OsNetAddress a;
        // Filling the struct with junk first proves that a failed parse overwrites all of it,
        // instead of leaving the caller's old bytes in place.
        memset(&a, 0xAB, sizeof a);
        EXPECT_FALSE(net_address_parse(ice_str(text), 9, &a)) << text;
        OsNetAddress zero = {};
        zero.port = 9;
        EXPECT_EQ(memcmp(&a, &zero, sizeof a), 0) << text;
    }
}

TEST(NetIceCandidate, host_filter_refuses_loopback_link_local_and_mapped_addresses) {
    struct Row {
        const char* text;
        i32 usable;
    };
    const Row rows[] = {{"0.0.0.0", 0},     {"127.0.0.1", 0}, {"169.254.1.1", 0},     {"::", 0},       {"::1", 0},
                        {"fe80::1", 0},     {"febf::1", 0},   {"::ffff:10.0.0.1", 0}, {"10.0.0.1", 1}, {"192.0.2.1", 1},
                        {"2001:db8::1", 1}, {"fec0::1", 1},   {"169.253.0.1", 1},     {"::2:0", 1}};
    for (const Row& r : rows) {
        OsNetAddress a;
        ASSERT_TRUE(net_address_parse(ice_str(r.text), 1, &a)) << r.text;
        EXPECT_EQ(net_ice_host_address_usable(&a), r.usable) << r.text;
    }
    // A zeroed address has family 0, neither IPv4 nor IPv6, and must be refused too.
    OsNetAddress none = {};
    EXPECT_EQ(net_ice_host_address_usable(&none), 0);
}

TEST(NetIceCandidate, priority_and_foundation_follow_the_type_and_address) {
    // The type preference takes the top byte, the local preference the middle 16 bits, and 256
    // minus the component the low byte, so component 1 gives 255. Here that is 126, 50000 and 255,
    // or 2126729471.
    EXPECT_EQ(net_ice_candidate_priority(NET_ICE_CANDIDATE_HOST, 50000, 1), 126u << 24 | 50000u << 8 | 255u);
    EXPECT_EQ(net_ice_candidate_priority(NET_ICE_CANDIDATE_SRFLX, 65534, 1), 100u << 24 | 65534u << 8 | 255u);
    // A local preference wider than 16 bits comes out as 0xFFFF, so it cannot spill into the
    // type's byte.
    EXPECT_EQ(net_ice_candidate_priority(NET_ICE_CANDIDATE_PRFLX, 0x1FFFF, 1), 110u << 24 | 0xFFFFu << 8 | 255u);
    // Relay has type preference 0, which leaves the top byte empty and ranks it below the other
    // types whatever its local preference.
    EXPECT_EQ(net_ice_candidate_priority(NET_ICE_CANDIDATE_RELAY, 8192 * 3, 1), 24576u << 8 | 255u);

    OsNetAddress a;
    ASSERT_TRUE(net_address_parse(ice_str("192.0.2.7"), 5000, &a));
    u8 block[28] = {1, 0, 0, 0, 3, 0, 0, 0, 4, 0, 192, 0, 2, 7};
    // Room for 32 characters, the longest foundation the parser accepts, and the terminator.
    char expect[33], got[33];
    snprintf(expect, sizeof expect, "%u", crc32(0, block, sizeof block));
    net_ice_candidate_foundation(NET_ICE_CANDIDATE_SRFLX, 3, &a, got);
    EXPECT_STREQ(got, expect);
    // The port plays no part; the base and type do.
    a.port = 6000;
    net_ice_candidate_foundation(NET_ICE_CANDIDATE_SRFLX, 3, &a, got);
    EXPECT_STREQ(got, expect);
    net_ice_candidate_foundation(NET_ICE_CANDIDATE_SRFLX, 4, &a, got);
    EXPECT_STRNE(got, expect);
}

TEST(NetIceCandidate, lines_round_trip_and_host_lines_carry_no_related_address) {
    // Zeroed as a whole because the round trip below is compared with memcmp, which also sees the
    // unused tail of the foundation and any padding.
    NetIceCandidate c = {};
    c.type = NET_ICE_CANDIDATE_SRFLX;
    ASSERT_TRUE(net_address_parse(ice_str("203.0.113.9"), 40000, &c.address));
    ASSERT_TRUE(net_address_parse(ice_str("10.0.0.1"), 5000, &c.related));
    // This is 100 << 24 | 65535 << 8 | 255, a server-reflexive candidate with the highest local
    // preference. The writer prints the stored number and does not derive it from the type, so the
    // host and relay lines below carry it too.
    c.priority = 1694498815;
    strcpy(c.foundation, "12345");
    char line[256];
    u32 n = net_ice_candidate_write(&c, line, sizeof line);
    const char* want = "candidate:12345 1 udp 1694498815 203.0.113.9 40000 typ srflx raddr 10.0.0.1 rport 5000";
    EXPECT_STREQ(line, want);
    EXPECT_EQ(n, strlen(want));
    NetIceCandidate back;
    ASSERT_TRUE(net_ice_candidate_parse(String{line, n}, &back));
    // `back` starts uninitialised, so equality also requires the parser to set the bytes the line
    // says nothing about.
    EXPECT_EQ(memcmp(&back, &c, sizeof c), 0);

    // Exactly the length leaves no room for the terminator: nothing is written.
    char small[sizeof "candidate:12345 1 udp 1694498815 203.0.113.9 40000 typ srflx raddr 10.0.0.1 rport 5000"];
    memset(small, 'x', sizeof small);
    EXPECT_EQ(net_ice_candidate_write(&c, small, n), 0u);
    EXPECT_EQ(small[0], 'x');
    EXPECT_EQ(net_ice_candidate_write(&c, small, n + 1), n);

    // The related address is still set in `c`; the type alone makes the writer leave it out.
    c.type = NET_ICE_CANDIDATE_HOST;
    n = net_ice_candidate_write(&c, line, sizeof line);
    EXPECT_STREQ(line, "candidate:12345 1 udp 1694498815 203.0.113.9 40000 typ host");

    // An IPv6 address is written without brackets, though the parser takes it either way.
    ASSERT_TRUE(net_address_parse(ice_str("2001:db8::5"), 7, &c.address));
    c.type = NET_ICE_CANDIDATE_RELAY;
    n = net_ice_candidate_write(&c, line, sizeof line);
    EXPECT_STREQ(line, "candidate:12345 1 udp 1694498815 2001:db8::5 7 typ relay raddr 10.0.0.1 rport 5000");
}

TEST(NetIceCandidate, candidate_lines_are_read_by_the_rules) {
    struct Row {
        const char* line;
        i32 ok;
        // 0 is host, 1 srflx, 2 prflx and 3 relay.
        i32 type;
        const char* related;  // expected related address text, or null for none
        u16 related_port;
    };
    // Fields up to the type are strict: one bad value refuses the line. What follows the type is
    // lenient and never does. A missing or non-numeric rport keeps the related address with port
    // 0, while 65536 or an unreadable raddr drops the related address. The protocol matches in
    // either case, but "candidate:", "typ" and the type names must be lower case. Reading stops at
    // the line break, so a raddr after it is ignored.
    const Row rows[] = {
        {"candidate:1 1 udp 2 10.0.0.1 5000 typ host", 1, 0, nullptr, 0},
        {"a=candidate:1 1 udp 2 10.0.0.1 5000 typ host", 1, 0, nullptr, 0},
        {"candidate:1 1 UDP 2 10.0.0.1 5000 typ host", 1, 0, nullptr, 0},
        {"candidate:a+/Z 1 udp 2 10.0.0.1 5000\ttyp  relay\r\n", 1, 3, nullptr, 0},
        {"candidate:1 1 udp 4294967295 [2001:db8::1] 65535 typ prflx", 1, 2, nullptr, 0},
        {"candidate:1 1 udp 2 1.2.3.4 5 typ srflx raddr 10.0.0.1 rport 5000 generation 0", 1, 1, "10.0.0.1", 5000},
        {"candidate:1 1 udp 2 1.2.3.4 5 typ srflx generation 0 raddr 10.0.0.1 rport 5000", 1, 1, "10.0.0.1", 5000},
        {"candidate:1 1 udp 2 1.2.3.4 5 typ srflx raddr 10.0.0.1", 1, 1, "10.0.0.1", 0},
        {"candidate:1 1 udp 2 1.2.3.4 5 typ srflx raddr 10.0.0.1 rport x", 1, 1, "10.0.0.1", 0},
        {"candidate:1 1 udp 2 1.2.3.4 5 typ srflx raddr 10.0.0.1 rport 65536", 1, 1, nullptr, 0},
        {"candidate:1 1 udp 2 1.2.3.4 5 typ srflx raddr nonsense rport 1", 1, 1, nullptr, 0},
        {"candidate:1 1 udp 2 1.2.3.4 5 typ host raddr", 1, 0, nullptr, 0},
        {"candidate:1 1 udp 2 1.2.3.4 5 typ host\r\nraddr 10.0.0.1 rport 5", 1, 0, nullptr, 0},
        {"candidate:1 1 udp 2 10.0.0.1 5000 TYP host", 0, 0, nullptr, 0},
        {"candidate:1 1 udp 2 10.0.0.1 5000 typ Host", 0, 0, nullptr, 0},
        {"candidate:1 2 udp 2 10.0.0.1 5000 typ host", 0, 0, nullptr, 0},
        {"candidate:1 01 udp 2 10.0.0.1 5000 typ host", 1, 0, nullptr, 0},
        {"candidate:1 1 tcp 2 10.0.0.1 5000 typ host", 0, 0, nullptr, 0},
        {"candidate:1 1 udp 4294967296 10.0.0.1 5000 typ host", 0, 0, nullptr, 0},
        {"candidate:1 1 udp 2 10.0.0.1 0 typ host", 0, 0, nullptr, 0},
        {"candidate:1 1 udp 2 10.0.0.1 65536 typ host", 0, 0, nullptr, 0},
        {"candidate:123456789012345678901234567890123 1 udp 2 10.0.0.1 5 typ host", 0, 0, nullptr, 0},
        {"candidate:12345678901234567890123456789012 1 udp 2 10.0.0.1 5 typ host", 1, 0, nullptr, 0},
        {"candidate:ab-c 1 udp 2 10.0.0.1 5000 typ host", 0, 0, nullptr, 0},
        {"candidate:1 1 udp 2 host-abc.local 5000 typ host", 0, 0, nullptr, 0},
        {"candidate:1 1 udp 2 10.0.0.1 5000 typ", 0, 0, nullptr, 0},
        {"candidate:1 1 udp 2 10.0.0.1 5000", 0, 0, nullptr, 0},
        {"Candidate:1 1 udp 2 10.0.0.1 5000 typ host", 0, 0, nullptr, 0},
        {"1 1 udp 2 10.0.0.1 5000 typ host", 0, 0, nullptr, 0},
        {"", 0, 0, nullptr, 0},
    };
    for (const Row& r : rows) {
        NetIceCandidate c;
        ASSERT_EQ(net_ice_candidate_parse(ice_str(r.line), &c), r.ok) << r.line;
        if (!r.ok) continue;
        EXPECT_EQ(c.type, r.type) << r.line;
        // The text has no field for these two, so the parser has to clear them itself in the
        // uninitialised struct.
        EXPECT_EQ(c.relay, 0) << r.line;
        EXPECT_EQ(c.over_stream, 0u) << r.line;
        if (r.related) {
            EXPECT_EQ(ice_addr_text(c.related), r.related) << r.line;
            EXPECT_EQ(c.related.port, r.related_port) << r.line;
        } else {
            // Family 0 is how a candidate says it has no related address.
            EXPECT_EQ(c.related.family, 0) << r.line;
        }
    }
}

TEST(NetIceCandidate, mdns_host_lines_are_recognised_but_never_parsed) {
    struct Row {
        const char* line;
        i32 mdns;
    };
    // Apart from the name in place of an address, the line must pass the usual checks: component
    // 1, UDP, a nonzero port and type host. Each refused row breaks one condition.
    const Row rows[] = {
        {"candidate:1 1 udp 2 host-abc.local 5000 typ host", 1},
        {"a=candidate:x 1 UDP 9 3f6a.local 1 typ host", 1},
        {"candidate:1 1 udp 2 host-abc.local 5000 typ srflx", 0},
        {"candidate:1 1 udp 2 .local 5000 typ host", 0},  // a name must come before ".local"
        {"candidate:1 1 udp 2 host-abc.local 0 typ host", 0},
        {"candidate:1 2 udp 2 host-abc.local 5000 typ host", 0},
        {"candidate:1 1 tcp 2 host-abc.local 5000 typ host", 0},
        {"candidate:1 1 udp 2 10.0.0.1 5000 typ host", 0},
        {"candidate:1 1 udp 2 host-abc.local 5000 typ", 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(net_ice_candidate_is_mdns(ice_str(r.line)), r.mdns) << r.line;
        NetIceCandidate c;
        if (r.mdns) {
            EXPECT_FALSE(net_ice_candidate_parse(ice_str(r.line), &c)) << r.line;
        }
    }
}
