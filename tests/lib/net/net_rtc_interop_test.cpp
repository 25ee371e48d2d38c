// The WebRTC data-channel stack against aiortc (python3-aiortc), an independent WebRTC peer run as
// a process: our SDP offer and its answer, ICE between host candidates, DTLS 1.2 with both
// certificates checked against the signalled fingerprints, one SCTP association, and negotiated
// channels 0 to 17 carrying binary messages (PPID 53) both ways. aiortc needs host candidates that
// are not loopback, so the test runs itself again inside a network namespace of its own with
// TEST-NET addresses. Runs under the label "interop".
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "../quic/quic_interop_util.h"
#include "lib/net/net_dtls.h"
#include "lib/net/net_ice.h"
#include "lib/net/net_sctp.h"
#include "lib/net/net_sdp.h"
#include "net_dtls_util.h"
#include "net_netns_util.h"
#include "net_test_util.h"
#include "support/test_arena.h"

namespace {

// Sizes the SCTP association and bounds the send and expect loops alike, so stream ids run from 0
// to 17.
constexpr u32 RTC_PEER_STREAMS = 18;
constexpr u32 RTC_PEER_PPID = 53;

// Our side: the ICE transport on a real socket, DTLS and SCTP over the selected pair.
struct RtcPeerSide {
    Allocator alloc = dtls_test_allocator();
    NetUdpSocket udp;
    NetSocket udp_socket;
    NetIce ice;
    NetSocket socket;  // the ICE socket
    // Stays -1 until net_ice_peer_open fills it in; rtc_peer_inside asserts that it is no longer
    // negative before using it.
    i32 peer = -1;
    OsNetAddress peer_address;
    CryptoRng rng;
    Dtls* dtls = nullptr;
    SctpAssoc* sctp = nullptr;
    u16 sctp_port = 5000;
    u64 now = 0;
    std::vector<std::pair<u16, std::string>> got;  // (stream, message)
    // Keeps the last complaint only; an empty string at the end means no callback objected.
    std::string refused;                           // why a message was not what the stream map allows

    ~RtcPeerSide() {
        sctp_free(sctp);
        dtls_free(dtls);
    }

    // Goes through the ICE socket, not the UDP one, to the address net_ice_peer_open returned for
    // this peer.
    void send_datagram(const u8* data, u32 length) { net_test_send(&socket, peer_address, data, length); }

    // DTLS and SCTP output onto the selected pair.
    void flush() {
        // A sealed record is longer than the SCTP packet inside it, so `out` is larger than
        // `packet`.
        u8 out[2048], packet[1200];
        // DTLS's own records drain first and at any stage, because the handshake has to move
        // before SCTP may send at all.
        for (u32 n; dtls && (n = dtls_poll(dtls, out, sizeof out)) != 0;) send_datagram(out, n);
        if (!sctp || dtls_state(dtls) != DTLS_STATE_CONNECTED) return;
        for (u32 n; (n = sctp_poll(sctp, packet, sizeof packet, now)) != 0;) {
            // A result of 0 sends nothing, and the packet already taken from SCTP is dropped here.
            const u32 sealed = dtls_send(dtls, packet, n, out, sizeof out, now);
            if (sealed) send_datagram(out, sealed);
        }
    }

    // One turn of the whole stack under a single clock reading. Input comes before timers, so what
    // has just arrived is counted before a timeout is decided, and output comes last, so it
    // carries the answers to both.
    void step() {
        now = quic_socket_now();
        net_ice_update(&ice, now);
        u8 in[2048];
        // Reads until the result is negative, so an empty datagram does not end the loop. Until
        // the SDP answer is in and `dtls` exists, datagrams are read and discarded.
        for (i32 n; (n = net_test_recv(&socket, in, sizeof in, nullptr)) >= 0;)
            if (dtls) dtls_recv(dtls, in, (u32)n, now);
        if (dtls && dtls_next_timeout(dtls) <= now) dtls_on_timeout(dtls, now);
        if (sctp && sctp_next_timeout(sctp) <= now) sctp_on_timeout(sctp, now);
        // Usually the place where SCTP begins; the check for null matters because
        // rtc_peer_on_dtls_data may have begun it during the receive loop above.
        if (dtls && !sctp && dtls_state(dtls) == DTLS_STATE_CONNECTED) start_sctp();
        flush();
    }

    void start_sctp();
};

void rtc_peer_on_message(void* user, u16 stream, u32 ppid, const u8* data, u32 length) {
    RtcPeerSide* s = (RtcPeerSide*)user;
    // A wrong PPID is noted but the message is still stored, so the final comparison shows it as
    // well.
    if (ppid != RTC_PEER_PPID) s->refused = "PPID " + std::to_string(ppid) + " on stream " + std::to_string(stream);
    s->got.emplace_back(stream, std::string((const char*)data, length));
}

void rtc_peer_on_reset(void* user, u16 stream, u16) {
    ((RtcPeerSide*)user)->refused = "the peer reset stream " + std::to_string(stream);
}

void rtc_peer_on_dtls_data(void* user, const u8* data, u32 length) {
    RtcPeerSide* s = (RtcPeerSide*)user;
    // Application data can be delivered from within dtls_recv, before step() has had its chance to
    // see the connected state, so the association is created on demand.
    if (!s->sctp) s->start_sctp();
    sctp_recv(s->sctp, data, length, s->now);
}

void RtcPeerSide::start_sctp() {
    SctpConfig c = {};
    c.local_port = 5000;
    c.remote_port = sctp_port;
    // Leaves room for the DTLS record around each packet: with an overhead of 40 bytes, SCTP would
    // get 1160 and the datagram would stay within 1200.
    c.max_packet_size = 1200 - dtls_overhead(dtls);
    c.max_message_size = 262144;
    c.stream_count = RTC_PEER_STREAMS;
    c.pacing_rate = 1048576;
    c.burst_interval_us = 16667;
    c.on_message = rtc_peer_on_message;
    c.on_stream_reset = rtc_peer_on_reset;
    // The association keeps pointers to this object, its rng and its allocator, so the object must
    // stay where it is until sctp_free.
    c.user = this;
    c.rng = &rng;
    c.alloc = &alloc;
    sctp = sctp_create(&c, now);
}

// A bounded wait that keeps the stack running: `done` is asked after each step, and false means
// the time ran out. Waiting any other way would leave timers and incoming datagrams unattended.
template <typename Fn>
bool rtc_peer_run(RtcPeerSide* s, u64 limit_us, Fn done) {
    const u64 end = quic_socket_now() + limit_us;
    while (quic_socket_now() < end) {
        s->step();
        if (done()) return true;
        usleep(1000);
    }
    return false;
}

// Our offer: ICE credentials and host candidates from the transport, our certificate's
// fingerprint, setup actpass, SCTP port 5000.
std::string rtc_peer_offer(RtcPeerSide* s, const DtlsCert* cert) {
    std::vector<std::string> lines;
    NetIceSignal sig;
    // Host candidates come at once; the offer carries what half a second gathered.
    rtc_peer_run(s, 500000, [&] {
        while (net_ice_signal_next(&s->ice, &sig)) lines.emplace_back(sig.text, sig.length);
        // Ends the wait early once gathering is over. If that line does not come, the time runs
        // out, the result is ignored and the lines so far are used.
        return !lines.empty() && lines.back() == "end-of-candidates";
    });
    std::string ufrag, pwd;
    std::vector<String> candidates;
    for (const std::string& l : lines) {
        if (l.rfind("ice-credentials ", 0) == 0) {
            // The prefix with its blank is 16 characters long. For "ice-credentials ab cd" the
            // next blank is at 18, which gives ufrag "ab" and pwd "cd".
            const size_t blank = l.find(' ', 16);
            ufrag = l.substr(16, blank - 16);
            pwd = l.substr(blank + 1);
        } else if (l.rfind("candidate:", 0) == 0) {
            // These point into `lines`, which must not grow or go away before sdp_write has run.
            candidates.push_back(String{l.data(), (u32)l.size()});
        }
    }
    EXPECT_FALSE(ufrag.empty());
    EXPECT_FALSE(candidates.empty());
    SdpDesc d = {};
    d.session_id = 4711;
    d.ice_ufrag = String{ufrag.data(), (u32)ufrag.size()};
    d.ice_pwd = String{pwd.data(), (u32)pwd.size()};
    d.fingerprint = cert->fingerprint;
    d.setup = SDP_SETUP_ACTPASS;
    d.max_message_size = 262144;
    d.candidates = candidates.data();
    d.candidate_count = (u32)candidates.size();
    d.end_of_candidates = 1;
    char text[8192];
    const u32 n = sdp_write(&d, text, sizeof text);
    EXPECT_GT(n, 0u);
    return std::string(text, n);
}

void rtc_peer_inside() {
    RtcPeerSide s;
    u8 seed[32] = {0x52, 0x54};
    crypto_rng_seed(&s.rng, seed);
    OsNetSocketDesc sd = {};
    sd.local = net_test_addr("192.0.2.10", 0);
    // Destroyed before `s`, being declared after it. That suits the destructor of `s`, since DTLS
    // and SCTP allocate from `s.alloc` and not from here.
    TestArena arena;
    ASSERT_TRUE(net_udp_socket_open(&s.udp, &sd, arena.get(), &s.udp_socket));
    NetIceDesc d = {};
    d.socket = s.udp_socket;
    d.agent.addresses = &s.udp_socket.local_address;
    d.agent.address_count = 1;
    d.agent.seed = seed;
    ASSERT_TRUE(net_ice_init(&s.ice, &d, arena.get(), quic_socket_now()));
    s.socket = net_ice_socket(&s.ice);
    const u32 options[2] = {1, 0};  // the offerer controls
    s.peer_address = net_ice_peer_open(&s.ice, options, &s.peer);
    ASSERT_GE(s.peer, 0);
    const DtlsCert* cert = dtls_test_cert(0);

    const std::string dir = quic_test_temp_dir();
    const std::string offer_path = dir + "offer.sdp", answer_path = dir + "answer.sdp";
    // The shell puts the peer in the background and prints its process id. `timeout 60` ends the
    // peer even when a failed assertion returns before interop_stop.
    const int pid =
        atoi(quic_test_run("timeout 60 /usr/bin/python3 " + std::string(QV_TEST_DATA) + "/net/rtc_peer.py " +
                           offer_path + " " + answer_path + " 40 >" + dir + "peer.log 2>&1 & echo $!")
                 .c_str());
    ASSERT_GT(pid, 0);
    const std::string offer = rtc_peer_offer(&s, cert);
    {
        // Written under another name and then renamed, so the peer never finds a half-written
        // offer at the path it was given.
        FILE* f = fopen((offer_path + ".tmp").c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(offer.data(), 1, offer.size(), f);
        fclose(f);
        ASSERT_EQ(rename((offer_path + ".tmp").c_str(), offer_path.c_str()), 0);
    }
    std::string answer;
    ASSERT_TRUE(rtc_peer_run(&s, 20000000, [&] {
        // An empty result counts as no answer yet, so the wait goes on.
        answer = quic_test_read_file(answer_path);
        return !answer.empty();
    })) << quic_test_read_file(dir + "peer.log");
    SdpInfo info;
    const char* error = sdp_parse(String{answer.data(), (u32)answer.size()}, &info);
    ASSERT_EQ(error, nullptr) << error << "\n" << answer;
    EXPECT_EQ(info.setup, (u32)SDP_SETUP_ACTIVE) << "the answerer takes the DTLS client's part";
    s.sctp_port = (u16)info.sctp_port;
    std::string credentials = "ice-credentials " + std::string(info.ice_ufrag.value, info.ice_ufrag.len) + " " +
                              std::string(info.ice_pwd.value, info.ice_pwd.len);
    ASSERT_TRUE(net_ice_signal_recv(&s.ice, (u32)s.peer, String{credentials.data(), (u32)credentials.size()}));
    // Single candidates may be refused without failing the test; one accepted candidate is enough
    // to go on.
    u32 taken = 0;
    for (u32 i = 0; i < info.candidate_count; i++)
        taken += net_ice_signal_recv(&s.ice, (u32)s.peer, info.candidates[i]);
    EXPECT_GT(taken, 0u) << answer;
    net_ice_signal_recv(&s.ice, (u32)s.peer, String{"end-of-candidates", 17});

    DtlsDesc dd = {};
    // The roles must be opposite: an active answerer sends the ClientHello, so we are the server.
    // Taken from the answer, the role still fits if the expectation above fails.
    dd.is_server = info.setup == SDP_SETUP_ACTIVE;
    dd.versions = 0;  // both, as the carrier offers them: the peer speaks DTLS 1.2
    dd.cert = cert;
    memcpy(dd.peer_fingerprint, info.fingerprint, 32);
    dd.on_data = rtc_peer_on_dtls_data;
    dd.user = &s;
    dd.rng = &s.rng;
    dd.alloc = &s.alloc;
    s.dtls = dtls_create(&dd, quic_socket_now());
    ASSERT_NE(s.dtls, nullptr);
    ASSERT_TRUE(rtc_peer_run(&s, 20000000, [&] { return s.sctp && sctp_status(s.sctp) == 1; }))
        << "DTLS state " << dtls_state(s.dtls) << " (" << (dtls_error(s.dtls) ? dtls_error(s.dtls) : "") << ")\n"
        << quic_test_read_file(dir + "peer.log");

    EXPECT_EQ(dtls_version(s.dtls), 12u);
    // Every channel both ways: the peer's greeting and the echo of ours.
    for (u16 stream = 0; stream < RTC_PEER_STREAMS; stream++) {
        // The stream number is part of the text, so a message that arrives on the wrong channel
        // does not match.
        const std::string m = "from qv " + std::to_string(stream);
        ASSERT_TRUE(sctp_send(s.sctp, stream, RTC_PEER_PPID, m.data(), (u32)m.size(), 0, -1));
    }
    std::set<std::pair<u16, std::string>> want;
    for (u16 stream = 0; stream < RTC_PEER_STREAMS; stream++) {
        want.emplace(stream, "from peer " + std::to_string(stream));
        want.emplace(stream, "echo from qv " + std::to_string(stream));
    }
    // Waits for a count of 36, two messages for each of 18 streams. A duplicate counts too, but
    // then the set below lacks an entry and the comparison fails.
    EXPECT_TRUE(rtc_peer_run(&s, 20000000, [&] { return s.got.size() >= want.size(); }))
        << quic_test_read_file(dir + "peer.log");
    // A set, because messages on different streams may arrive in any order.
    const std::set<std::pair<u16, std::string>> got(s.got.begin(), s.got.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(s.refused, "");
    ASSERT_TRUE(sctp_send(s.sctp, 0, RTC_PEER_PPID, "bye", 3, 0, -1));
    // Keeps stepping so that "bye" can be sent and, if lost, sent again. The log is read
    // afterwards, when the peer has exited or five seconds have passed.
    rtc_peer_run(&s, 5000000, [&] { return !interop_alive(pid); });
    const std::string log = quic_test_read_file(dir + "peer.log");
    // The newline demands "bye" at the start of a line, not somewhere within another message.
    EXPECT_NE(log.find("\nbye"), std::string::npos) << log;
    EXPECT_EQ(log.find("text on"), std::string::npos) << log;
    interop_stop(pid);
    // ICE sends through the UDP socket, so it goes first.
    net_ice_destroy(&s.ice);
    net_udp_socket_close(&s.udp);
}

}  // namespace

TEST(NetInteropRtc, channels_open_both_ways_with_aiortc_inside_a_namespace) {
    if (!getenv("QV_NETNS_INSIDE")) {
        int status = 0;
        quic_test_run("/usr/bin/python3 -c 'import aiortc' >/dev/null 2>&1", &status);
        if (status != 0) GTEST_SKIP() << "python3-aiortc is not installed";
    }
    std::string skip;
    // In the outer run this is false: either `skip` holds a reason, or the work was done by the
    // run inside the namespace and nothing is left to do here.
    if (!net_netns_inside(&skip)) {
        if (!skip.empty()) GTEST_SKIP() << skip;
        return;
    }
    rtc_peer_inside();
}
