// SDP for data channels: offers and answers written and read back, texts other peers write (mixed
// line ends, other media sections, session-level attributes), the refusal table, and the
// fingerprint text form.
#include "lib/net/net_sdp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Copies by pointer and length, so a String cut out of a longer text needs no terminator.
std::string sdp_str(String s) {
    return std::string(s.value, s.len);
}

// The result borrows the bytes of `s`, so the string has to outlive the view: pass a named string
// or a table row, not a temporary.
String sdp_view(const std::string& s) {
    return String{s.data(), (u32)s.size()};
}

// 32 bytes as two hex digits each, with 31 colons between them: 64 + 31 = 95 characters, the
// length passed wherever this text is parsed directly.
const char SDP_FP[] = "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9";
// Four characters here and 22 in the password are the shortest ICE allows, and `+` and `/` are the
// only characters besides letters and digits in its alphabet.
const char SDP_UFRAG[] = "uF+/";
const char SDP_PWD[] = "abcdefghijklmnopqrstuv";

// A data-channel offer as a browser-like peer writes it, with a placeholder for extra lines.
std::string sdp_offer(const std::string& before_m, const std::string& media_extra) {
    // `before_m` lands at session level unless it opens a media section of its own; `media_extra`
    // follows the data-channel section's attributes. The base has no a=setup, a=sctp-port or
    // a=max-message-size, so an accepted case has to bring a setup, and reads 5000 and 65536 where
    // it names no other values.
    return std::string("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n") + before_m +
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" + "a=ice-ufrag:" + SDP_UFRAG +
           "\r\na=ice-pwd:" + SDP_PWD + "\r\na=fingerprint:sha-256 " + SDP_FP + "\r\n" + media_extra;
}

}  // namespace

TEST(NetSdp, offer_and_answer_written_and_read_back) {
    u8 fp[32];
    ASSERT_TRUE(net_fingerprint_parse(SDP_FP, 95, fp));
    // Candidates come in three spellings: bare, with `a=`, and with `a=` but no `candidate:`. Each
    // has to end up as one well-formed attribute, so the third, `a=3 1 udp ...`, is read back as
    // `candidate:3 1 udp ...`.
    const char* lines[3] = {"candidate:1 1 udp 2122260223 192.0.2.1 5000 typ host",
                            "a=candidate:2 1 udp 1686052607 203.0.113.7 6000 typ srflx",
                            "a=3 1 udp 5 198.51.100.2 7000 typ relay"};
    String cands[3];
    for (u32 i = 0; i < 3; i++) cands[i] = String{lines[i], text_cstr_len(lines[i])};
    // 1 is actpass, 2 active and 3 passive, as the expected values in the next test's table show.
    for (u32 setup : {1u, 2u, 3u}) {
        SdpDesc d = {};
        // The low bits 0x123 are 291, the id looked for in the o= line. Without the top bit the
        // number also fits readers that hold it as a signed 64-bit value.
        d.session_id = 0x8000000000000123ull;
        d.ice_ufrag = String{SDP_UFRAG, 4};
        d.ice_pwd = String{SDP_PWD, 22};
        d.fingerprint = fp;
        d.setup = setup;
        d.candidates = cands;
        d.candidate_count = 3;
        d.end_of_candidates = 1;
        char buf[2048];
        u32 n = sdp_write(&d, buf, sizeof buf);
        ASSERT_GT(n, 0u);
        std::string text(buf, n);
        EXPECT_NE(text.find("o=- 291 2 IN IP4 127.0.0.1\r\n"), std::string::npos);  // top bit dropped
        EXPECT_NE(text.find("a=group:BUNDLE 0\r\n"), std::string::npos);
        EXPECT_NE(text.find("a=mid:0\r\n"), std::string::npos);
        EXPECT_EQ(text.find("a=a="), std::string::npos);
        EXPECT_EQ(text.find("candidate:candidate:"), std::string::npos);
        SdpInfo info;
        ASSERT_EQ(sdp_parse(sdp_view(text), &info), nullptr) << text;
        EXPECT_EQ(info.setup, setup);
        EXPECT_EQ(memcmp(info.fingerprint, fp, 32), 0);
        EXPECT_EQ(sdp_str(info.ice_ufrag), SDP_UFRAG);
        EXPECT_EQ(sdp_str(info.ice_pwd), SDP_PWD);
        EXPECT_EQ(sdp_str(info.mid), "0");
        // The test sets neither a port nor a message size on `d`. The same two values come back
        // for texts that carry neither attribute, so these checks alone don't show that the writer
        // put them in the text.
        EXPECT_EQ(info.sctp_port, 5000u);
        EXPECT_EQ(info.max_message_size, 65536u);
        EXPECT_TRUE(info.trickle && info.end_of_candidates);
        ASSERT_EQ(info.candidate_count, 3u);
        EXPECT_EQ(sdp_str(info.candidates[0]), "candidate:1 1 udp 2122260223 192.0.2.1 5000 typ host");
        EXPECT_EQ(sdp_str(info.candidates[2]), "candidate:3 1 udp 5 198.51.100.2 7000 typ relay");
        // Never a partial text: every shorter buffer gives 0.
        for (u32 cap = 0; cap < n; cap += 7) EXPECT_EQ(sdp_write(&d, buf, cap), 0u) << cap;
        // `n` counts the text alone: a buffer of exactly that size is enough, with no spare byte
        // for a terminator.
        EXPECT_EQ(sdp_write(&d, buf, n), n);
    }
}

TEST(NetSdp, texts_other_peers_write) {
    struct Case {
        const char* name;
        std::string text;
        u32 setup, port, max_size, candidates;
    } cases[] = {
        {"mixed line ends and blank lines",
         "v=0\n\no=- 1 2 IN IP4 127.0.0.1\r\n\r\ns=-\nm=application 9 UDP/DTLS/SCTP "
         "webrtc-datachannel\r\na=ice-ufrag:" +
             std::string(SDP_UFRAG) + "\na=ice-pwd:" + SDP_PWD + "\r\n\na=fingerprint:sha-256 " + SDP_FP +
             "\na=setup:passive",
         3, 5000, 65536, 0},
        {"audio section first is ignored with its attributes",
         sdp_offer("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=setup:passive\r\na=fingerprint:sha-256 zz\r\n"
                   "a=sctp-port:1\r\n",
                   "a=setup:active\r\n"),
         2, 5000, 65536, 0},
        {"second data-channel section is ignored",
         sdp_offer("", "a=setup:active\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:70000\r\n"),
         2, 5000, 65536, 0},
        {"session-level setup used", sdp_offer("a=setup:active\r\n", ""), 2, 5000, 65536, 0},
        {"upper-case hash name",
         sdp_offer("a=setup:actpass\r\na=fingerprint:SHA-256 " + std::string(SDP_FP) + "\r\n", ""), 1, 5000, 65536, 0},
        {"max-message-size 0 means no limit",
         sdp_offer("", "a=setup:active\r\na=max-message-size:0\r\na=sctp-port:65535\r\n"), 2, 65535, 0xFFFFFFFFu, 0},
        {"33rd candidate dropped", "", 2, 5000, 65536, 32},
    };
    // The 33 lines are numbered 0 to 32 and 32 are kept, while the parse still succeeds. The index
    // 6 is tied to the row's place in the table: when rows are added or moved above it, it has to
    // follow, or the last row keeps its empty text and is refused for the missing v= line.
    std::string many = sdp_offer("", "a=setup:active\r\n");
    for (int i = 0; i < 33; i++) many += "a=candidate:" + std::to_string(i) + " 1 udp 1 192.0.2.1 1 typ host\r\n";
    cases[6].text = many;
    for (const Case& c : cases) {
        SdpInfo info;
        // Null means accepted. For the rows with a foreign section this is half of the proof: the
        // audio section's fingerprint `zz` and the second section's port 70000 would each be
        // refused if they were read as the data channel's own.
        EXPECT_EQ(sdp_parse(sdp_view(c.text), &info), nullptr) << c.name;
        // In the audio row a leaked attribute would show here as 3 (passive) instead of 2, and as
        // port 1 instead of 5000 below.
        EXPECT_EQ(info.setup, c.setup) << c.name;
        EXPECT_EQ(info.sctp_port, c.port) << c.name;
        EXPECT_EQ(info.max_message_size, c.max_size) << c.name;
        EXPECT_EQ(info.candidate_count, c.candidates) << c.name;
        EXPECT_EQ(sdp_str(info.ice_ufrag), SDP_UFRAG) << c.name;
    }
}

TEST(NetSdp, refusals) {
    // Hex digits count in either case. The row using this appends it after the valid upper-case
    // line, and the shortened fingerprint's row shows that a bad later line is still refused, so
    // acceptance means the lower-case form was parsed.
    std::string fp_lower = SDP_FP;
    for (char& ch : fp_lower) ch = (char)tolower(ch);
    struct Case {
        std::string text;
        const char* error;  // null: accepted
    } cases[] = {
        {"", "no v= line"},
        {"s=-\r\n", "no v= line"},
        {"v=1\r\n", "SDP version is not 0"},
        {"v=0\r\nx\r\n", "a line is not <type>=<value>"},
        {"v=0\r\nab=c\r\n", "a line is not <type>=<value>"},
        {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc\r\n",
         "no data-channel section (m=application UDP/DTLS/SCTP webrtc-datachannel)"},
        {"v=0\r\nm=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n",
         "no data-channel section (m=application UDP/DTLS/SCTP webrtc-datachannel)"},
        {sdp_offer("", "a=setup:active\r\na=sctp-port:65536\r\n"), "malformed a=sctp-port"},
        {sdp_offer("", "a=setup:active\r\na=sctp-port:0\r\n"), "malformed a=sctp-port"},
        {sdp_offer("", "a=setup:active\r\na=max-message-size:4294967296\r\n"), "malformed a=max-message-size"},
        {sdp_offer("", "a=setup:active\r\na=max-message-size:12x\r\n"), "malformed a=max-message-size"},
        {sdp_offer("", "a=setup:holdconn\r\n"), "a=setup is neither actpass, active nor passive"},
        {sdp_offer("", "a=setup:active\r\na=fingerprint:sha-256 " + std::string(SDP_FP).substr(1) + "\r\n"),
         "malformed SHA-256 fingerprint"},
        {sdp_offer("", "a=setup:active\r\n"), nullptr},
        {sdp_offer("", ""), "no a=setup"},
        {sdp_offer("a=ice-pwd:short\r\n", "a=setup:active\r\na=ice-pwd:\r\n"), "missing or malformed ICE credentials"},
        {sdp_offer("", "a=setup:active\r\na=ice-ufrag:ab!d\r\n"), "missing or malformed ICE credentials"},
        {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=setup:active\r\na=fingerprint:sha-1 " +
             std::string(SDP_FP) + "\r\n",
         "no SHA-256 fingerprint"},
        {sdp_offer("", "a=setup:active\r\na=fingerprint:sha-256 " + fp_lower + "\r\n"), nullptr},
    };
    // Texts with several defects also pin the order of the checks: the sha-1 row has no ICE
    // credentials either, yet the fingerprint is what gets reported.
    for (const Case& c : cases) {
        SdpInfo info;
        const char* got = sdp_parse(sdp_view(c.text), &info);
        if (c.error) {
            // The whole message is compared, so rewording an error means changing the table too. A
            // null `got` counts as a mismatch here and fails the row without a crash.
            EXPECT_STREQ(got, c.error) << c.text;
        } else {
            EXPECT_EQ(got, nullptr) << c.text;
        }
    }
}

TEST(NetSdp, fingerprint_text_form) {
    u8 fp[32];
    ASSERT_TRUE(net_fingerprint_parse(SDP_FP, 95, fp));
    // 95 characters and the terminator that the string comparison needs. The formatter is given no
    // size, so the caller has to provide the room.
    char out[96];
    net_fingerprint_format(fp, out);
    EXPECT_STREQ(out, SDP_FP);
    struct Case {
        std::string text;
        i32 ok;
    } cases[] = {
        {SDP_FP, 1},
        {std::string(SDP_FP).substr(0, 94), 0},
        {std::string(SDP_FP) + ":", 0},
        {std::string(SDP_FP).replace(2, 1, "-"), 0},
        {std::string(SDP_FP).replace(0, 1, "g"), 0},
    };
    // The length is passed explicitly, so 94 and 96 characters are refused by count, and the other
    // two bad rows, still 95 long, by a wrong separator and a non-hex digit. Only the return value
    // matters; `fp` is not read again.
    for (const Case& c : cases) EXPECT_EQ(net_fingerprint_parse(c.text.data(), (u32)c.text.size(), fp), c.ok) << c.text;
}
