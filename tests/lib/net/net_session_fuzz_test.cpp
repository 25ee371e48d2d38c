// Drives the session protocol's fuzz entry with fixed-seed mutation loops over real frames: HELLO
// with a token, WELCOME, QUALITY, GOODBYE, ECHO, and data streams carrying messages.
#include "net_session_fuzz.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/net/net_session.h"
#include "lib/quic/quic_cursor.h"
#include "lib/rng.h"
#include "net_test_util.h"

namespace {

// Builds one fuzz input: the mode byte that picks the target, then each frame as varint kind,
// varint length and body. The 16 bytes of `head` hold two varints of the longest form, 8 bytes
// each.
std::string net_fuzz_frames(u8 mode, const std::vector<std::pair<u64, std::string>>& frames) {
    std::string out(1, (char)mode);
    for (const auto& f : frames) {
        u8 head[16];
        QuicWriter w;
        quic_wr_init(&w, head, sizeof head);
        quic_wr_varint(&w, f.first);
        quic_wr_varint(&w, f.second.size());
        out.append((const char*)head, quic_wr_offset(&w, head));
        out += f.second;
    }
    return out;
}

TEST(NetSessionFuzz, parsers_survive_seeded_mutations) {
    std::string hello(24, '\0');
    hello[3] = 1;
    // 0x40 0xA4 is the two-byte varint for 164, which covers `QVT2` and the 160 bytes after it;
    // the 32 bytes of `p` lie outside that count.
    hello += (char)0x40;
    hello += (char)164;
    hello += std::string("QVT2") + std::string(160, 'x') + std::string(32, 'p');
    std::string quality = "\x01\x40\x10\x02", goodbye = std::string("\x41\x08") + "so long", echo(8, '\x05');
    std::string data_stream =
        std::string(1, '\x02') + "\x03" + "\x05hello" + "\x00" + "\x43\xe8" + std::string(1000, 'm');
    std::vector<std::string> seeds = {
        net_fuzz_frames(0, {{NET_FRAME_HELLO, hello}}),
        net_fuzz_frames(1, {{NET_FRAME_QUALITY, quality}, {NET_FRAME_ECHO, echo}, {NET_FRAME_GOODBYE, goodbye}}),
        net_fuzz_frames(1, {{NET_FRAME_ECHO_REPLY, echo}, {99, "skip me"}, {NET_FRAME_QUALITY, quality}}),
        data_stream,
        net_fuzz_frames(3, {{NET_FRAME_WELCOME, std::string(8, '\x07')}, {NET_FRAME_QUALITY, quality}}),
        std::string("\x04\x01") + hello,
        std::string("\x04\x04") + goodbye,
    };
    // The values sit on the edges where a varint's first byte changes its length: 3f/40, 7f/80,
    // bf/c0.
    const char alphabet[] = "\x00\x01\x02\x03\x04\x05\x06\x0f\x10\x3f\x40\x7f\x80\xbf\xc0\xff";
    // `sizeof` less the terminator gives 16; strlen would stop at the leading zero byte. No
    // expectation follows, as a broken rule aborts the process inside net_session_fuzz_one.
    net_fuzz_rounds(net_session_fuzz_one, seeds, alphabet, sizeof alphabet - 1, 0x4e45, 3000, 1 << 14);
}

}  // namespace
