// Fragment reassembly: sets joined in any order, refusals that leave the set as it was, newer sets
// abandoning older ones across the 16-bit wrap, and the payload bound; plus the fixed-seed fuzz
// loop over net_fragment_fuzz_one.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/netcode/net_link.h"
#include "lib/data/fuzz_mutate.h"
#include "lib/rng.h"

// Both are defined in net_fragment_fuzz.cpp and declared here by hand, so a changed signature
// there has to be repeated here.
int net_fragment_fuzz_one(const uint8_t* data, size_t size);
Allocator net_fragment_fuzz_allocator();

namespace {

// Builds one fragment: the byte 7, the sequence low byte first, the index, the count, then the
// piece. Index and count are cut to a byte each, and nothing is checked, so the tests can build
// fragments that must be refused.
std::vector<u8> fragment(u16 sequence, u32 index, u32 count, const std::string& piece) {
    const u8 head[5] = {7, (u8)sequence, (u8)(sequence >> 8), (u8)index, (u8)count};
    std::vector<u8> f(sizeof head + piece.size());
    memcpy(f.data(), head, sizeof head);
    if (!piece.empty()) memcpy(f.data() + sizeof head, piece.data(), piece.size());
    return f;
}

// Owns one reassembly state and frees its buffers at the end, so it must not be copied.
// max_payload starts at 0, and with that value the short pieces of the table below are accepted.
struct Receiver {
    Allocator heap = net_fragment_fuzz_allocator();
    NetFragmentState st = {};
    ~Receiver() { net_fragment_state_free(&st, &heap); }
    // The joined message, or "" while nothing completed.
    std::string take(const std::vector<u8>& f) {
        const u8* out = nullptr;
        u32 n = net_fragment_reassemble(&st, &heap, f.data(), (u32)f.size(), &out);
        // Copies the joined bytes out of the state's buffer, so the result doesn't depend on later
        // calls.
        return n ? std::string((const char*)out, n) : std::string();
    }
};

}  // namespace

TEST(NetFragment, sets_join_in_any_order_and_refusals_leave_the_set_alone) {
    struct Step {
        u16 sequence;
        u32 index, count;
        // The literals are split after \x01 because a hex escape takes in all hex digits that
        // follow: "\x01A" would be the single byte 0x1A. Z is no hex digit, so "\x01Z" can stay
        // whole.
        const char* piece;
        const char* joined;  // "" while nothing completes
    };
    struct Case {
        const char* pins;
        std::vector<Step> steps;
    } cases[] = {
        {"reverse order",
         {{5, 2, 3, "C", ""},
          {5, 1, 3, "B", ""},
          {5, 0, 3,
           "\x01"
           "A",
           "\x01"
           "ABC"}}},
        {"a duplicate is refused without disturbing the set",
         {{5, 0, 2,
           "\x01"
           "A",
           ""},
          {5, 0, 2,
           "\x01"
           "X",
           ""},
          {5, 1, 2, "B",
           "\x01"
           "AB"}}},
        {"a count that differs from its set's is refused",
         {{5, 0, 2,
           "\x01"
           "A",
           ""},
          {5, 1, 3, "X", ""},
          {5, 1, 2, "B",
           "\x01"
           "AB"}}},
        {"a newer set abandons the unfinished one; an older one is refused",
         {{5, 0, 2,
           "\x01"
           "A",
           ""},
          {6, 1, 2, "D", ""},
          {5, 1, 2, "B", ""},
          {6, 0, 2,
           "\x01"
           "C",
           "\x01"
           "CD"}}},
        {"with no set in progress any fragment starts one, an older set's too",
         {{6, 0, 2,
           "\x01"
           "A",
           ""},
          {6, 1, 2, "B",
           "\x01"
           "AB"},
          {5, 1, 2, "D", ""},
          {5, 0, 2,
           "\x01"
           "C",
           "\x01"
           "CD"}}},
        {"sequence 0 follows 65535",
         {{65535, 0, 2,
           "\x01"
           "A",
           ""},
          {0, 0, 2,
           "\x01"
           "N",
           ""},
          {65535, 1, 2, "B", ""},
          {0, 1, 2, "M",
           "\x01"
           "NM"}}},
        {"a joined message that is no snapshot gives nothing",
         {{9, 0, 2,
           "\x03"
           "A",
           ""},
          {9, 1, 2, "B", ""}}},
        {"count 1 and count 9 are refused",
         {{1, 0, 1,
           "\x01"
           "A",
           ""},
          {1, 0, 9,
           "\x01"
           "A",
           ""}}},
        {"an index not below the count is refused",
         {{1, 2, 2,
           "\x01"
           "A",
           ""},
          {1, 0, 2, "\x01", ""},
          {1, 1, 2, "Z", "\x01Z"}}},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh state, since a set left unfinished by one case would decide what
        // the next may start.
        Receiver r;
        for (const Step& s : c.steps) {
            // The steps depend on each other. In the wrap case 0 counts as newer than 65535, as
            // the 16-bit difference is 1, so it drops that set; the late piece of 65535 is then 1
            // behind and gives nothing.
            EXPECT_EQ(r.take(fragment(s.sequence, s.index, s.count, s.piece)), std::string(s.joined)) << c.pins;
        }
    }
}

TEST(NetFragment, short_fragments_and_pieces_above_the_bound_are_refused) {
    Receiver r;
    r.st.max_payload = 1195;
    // A valid header for index 0 of 2, but with no piece bytes after it.
    const u8 header_only[5] = {7, 1, 0, 0, 2};
    const u8* out = nullptr;
    EXPECT_EQ(net_fragment_reassemble(&r.st, &r.heap, header_only, 5, &out), 0u);
    EXPECT_EQ(r.st.count, 0u) << "refused before it could start a set";
    std::string big(1196, 'x');
    big[0] = 1;
    EXPECT_EQ(r.take(fragment(1, 0, 2, big)), "");
    EXPECT_EQ(r.st.count, 0u) << "a piece longer than one datagram is refused";
    // The link cuts 1,201 bytes at mtu 1200 into 1,195 + 6: both fit the bound.
    std::string whole(1201, 'y');
    whole[0] = 1;
    // The short tail arrives first, so the state has to hold 6 bytes whose final place is known
    // only once the 1195-byte piece is in.
    EXPECT_EQ(r.take(fragment(2, 1, 2, whole.substr(1195))), "");
    EXPECT_EQ(r.take(fragment(2, 0, 2, whole.substr(0, 1195))), whole);
    // Eight pieces of 1195 bytes are 9560, and doubling from 4096 first covers that at 16384.
    EXPECT_LE(r.st.capacity, 16384u);
}

TEST(NetFragmentFuzz, seeded_mutations_of_fragment_runs_never_trap_or_overgrow) {
    auto append = [](std::string* out, const std::vector<u8>& f) {
        out->push_back((char)(f.size() & 0xFF));
        out->push_back((char)(f.size() >> 8));
        out->append(f.begin(), f.end());
    };
    std::vector<std::string> seeds;
    for (u32 v = 0; v < 3; v++) {
        // The first byte sets the piece bound: 200 gives 16 + 200 = 216, well above the 40-byte
        // pieces used here.
        std::string s(1, (char)(200 + v));
        // The third seed runs through 65534, 65535 and 0, so its sets cross the 16-bit wrap.
        u16 sequence = v == 2 ? 65534 : (u16)v;
        for (u32 set = 0; set < 3; set++, sequence++) {
            // The sets have 2, 5 and 8 pieces, from the smallest count accepted to the largest.
            // They are sent last piece first.
            u32 count = 2 + set * 3;
            for (u32 i = count; i-- > 0;)
                append(&s, fragment(sequence, i, count, std::string(i ? 40 : 1, i ? 'p' : '\x01')));
            // With no set in progress this duplicate starts a new one, which the next, newer
            // sequence then has to abandon.
            append(&s, fragment(sequence, 0, count, "\x01"));  // a duplicate after completion
        }
        seeds.push_back(s);
    }
    for (const std::string& seed : seeds) net_fragment_fuzz_one((const uint8_t*)seed.data(), seed.size());
    // The list holds a zero byte, so its length must come from sizeof less the terminator; strlen
    // would stop after five bytes.
    const char alphabet[] = "\x07\x01\x02\x08\x09\x00\xFF";
    Pcg32 g;
    pcg32_seed(&g, 0xf7a6u, 134);
    for (const std::string& seed : seeds) {
        std::string body = seed;
        for (u32 i = 0; i <= 1500; i++) {
            // There is no result to compare: a broken rule aborts the process inside the fuzz
            // entry. The first pass of each seed runs it unmutated.
            net_fragment_fuzz_one((const uint8_t*)body.data(), body.size());
            // Mutations pile up on one body until, about once in 40 rounds, it returns to the
            // seed, which keeps inputs from drifting too far from well-formed fragments.
            if (pcg32_range_u32(&g, 0, 40) == 0) body = seed;
            fuzz_mutate(&body, &g, alphabet, sizeof alphabet - 1, 12000);
        }
    }
}
