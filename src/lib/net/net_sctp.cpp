// The SCTP association: creation, packet output and input, the handshake with its state cookie,
// shutdown, abort, timers and the checksum. The data path lives in net_sctp_data.cpp.
#include "lib/net/net_sctp.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/net/internal/net_sctp_internal.h"

static const u8 SCTP_COOKIE_MAGIC[8] = {'q', 'v', 's', 'c', 't', 'p', 'c', 'k'};
// 8 magic bytes plus eight 32-bit words: 8 + 8 * 4 = 40. sctp_build_init_ack writes this layout,
// sctp_on_cookie_echo and sctp_take_cookie read it by fixed offsets, so a change has to reach all
// three.
constexpr u32 SCTP_COOKIE_BODY = 40;
constexpr u64 SCTP_T1_US = 500000;
constexpr u32 SCTP_HANDSHAKE_TRIES = 8;

// A size of zero is asked for as one byte, so an empty buffer is still a real allocation.
void* sctp_alloc(SctpAssoc* a, u64 size) {
    Allocator* alloc = a->config.alloc;
    return alloc->alloc(alloc->user, size ? size : 1, 16, 1);
}

void* sctp_copy(SctpAssoc* a, const void* data, u32 length) {
    void* p = sctp_alloc(a, length);
    if (length) memcpy(p, data, length);
    return p;
}

// Leaves the caller's pointer as it was; a field that outlives the call must be set to null or
// replaced, or sctp_free releases it a second time.
void sctp_release(SctpAssoc* a, void* p) {
    if (p) a->config.alloc->free(a->config.alloc->user, p);
}

// Doubles the base once per backoff step, between a floor of 200000 us and the cap SCTP_TIMER_MAX.
// With base 150000 and backoff 3: raised to 200000, then 400000, 800000, 1600000, unless the cap
// is lower.
u64 sctp_backoff_time(const SctpAssoc* a, u64 base) {
    u64 t = base < 200000 ? 200000 : base;
    for (u32 i = 0; i < a->backoff && t < SCTP_TIMER_MAX; i++) t *= 2;
    return t < SCTP_TIMER_MAX ? t : SCTP_TIMER_MAX;
}

u64 sctp_rto(const SctpAssoc* a) {
    return sctp_backoff_time(a, quic_cc_pto(&a->cc));
}

// CRC32c over the packet with its checksum field (bytes 8 to 11) read as zeros, whatever they
// hold, so the sender and the receiver can both run it on the packet as it stands. The length must
// be at least 12.
u32 sctp_checksum(const u8* packet, u32 length) {
    static const u8 zero[4] = {0, 0, 0, 0};
    u32 c = crc32c_checksum(0, packet, 8);
    c = crc32c_checksum(c, zero, 4);
    return crc32c_checksum(c, packet + 12, length - 12);
}

static u32 sctp_random_tag(SctpAssoc* a) {
    u32 v = 0;
    crypto_rng_fill(a->config.rng, &v, 4);
    // Setting the low bit keeps the tag from being 0, which marks an INIT packet in the header and
    // "no tie" in the cookie.
    return v | 1;
}

SctpAssoc* sctp_create(const SctpConfig* config, u64 now) {
    SctpAssoc* a = (SctpAssoc*)config->alloc->alloc(config->alloc->user, sizeof(SctpAssoc), 16, 1);
    if (!a) return nullptr;
    a->config = *config;
    if (!a->config.local_port) a->config.local_port = 5000;
    if (!a->config.remote_port) a->config.remote_port = 5000;
    if (!a->config.max_message_size) a->config.max_message_size = 262144;
    a->created = now;
    a->out_streams = a->config.stream_count;
    if (!sctp_data_init(a)) {
        // Runs after a failed sctp_data_init, so sctp_data_free has to cope with a half-built data
        // path.
        sctp_free(a);
        return nullptr;
    }
    a->own_tag = sctp_random_tag(a);
    crypto_rng_fill(a->config.rng, &a->own_itsn, 4);
    a->next_tsn = a->own_itsn;
    a->reconfig_seq = a->own_itsn;
    // The TSN before the first one counts as acknowledged, so nothing is outstanding at the start.
    // The subtraction may wrap: an initial TSN of 0 gives 4294967295.
    a->cum_ack = a->adv_ack = a->own_itsn - 1;
    quic_cc_init(&a->cc, a->config.max_packet_size, a->config.pacing_rate, a->config.burst_interval_us, 200000);
    // There is no listening state: both ends start by sending an INIT, and sctp_on_init handles
    // the two crossing.
    a->state = SCTP_COOKIE_WAIT;
    a->want_init = 1;
    a->hs_deadline = now + SCTP_T1_US;
    a->hs_timeout = SCTP_T1_US;
    return a;
}

void sctp_free(SctpAssoc* a) {
    if (!a) return;
    sctp_data_free(a);
    sctp_release(a, a->cookie);
    sctp_release(a, a->heartbeat);
    a->config.alloc->free(a->config.alloc->user, a);
}

// ---- state changes ----

void sctp_abort_with(SctpAssoc* a, const char* text, u32 send_abort) {
    // The first cause wins: once closed, a later abort neither replaces the error text nor queues
    // another ABORT chunk. send_abort is 0 when the peer aborted, since that needs no answer.
    if (a->state == SCTP_CLOSED) return;
    a->state = SCTP_CLOSED;
    a->error = text;
    a->send_abort = send_abort ? 1 : 0;
}

void sctp_abort(SctpAssoc* a) {
    sctp_abort_with(a, "aborted", 1);
}

// An established association first drains: sctp_poll goes on sending data and sctp_shutdown_check
// sends the SHUTDOWN once all is sent. During the handshake it closes at once, with an ABORT and
// no error text. In other states nothing changes. Returns the state from before the call.
u32 sctp_close(SctpAssoc* a) {
    u32 previous = a->state;
    if (a->state == SCTP_ESTABLISHED) {
        a->state = SCTP_SHUTDOWN_PENDING;
    } else if (a->state == SCTP_COOKIE_WAIT || a->state == SCTP_COOKIE_ECHOED) {
        a->state = SCTP_CLOSED;
        a->error = nullptr;
        a->send_abort = 1;
    }
    return previous;
}

// 0 during the handshake, 1 while established or shutting down, 2 when closed. The comparison
// relies on the handshake states being numbered below SCTP_ESTABLISHED and the shutdown states
// above it.
u32 sctp_status(const SctpAssoc* a) {
    if (a->state == SCTP_CLOSED) return 2;
    return a->state >= SCTP_ESTABLISHED ? 1 : 0;
}

const char* sctp_error(const SctpAssoc* a) {
    return a->error;
}

void sctp_stats(const SctpAssoc* a, SctpStats* out) {
    *out = a->counters;
    // Filled in after the counters, because the struct assignment above would overwrite these
    // fields.
    out->smoothed_rtt = a->cc.rtt.smoothed_rtt;
    out->min_rtt = a->cc.rtt.has_sample ? a->cc.rtt.min_rtt : 0;
    out->rtt_var = a->cc.rtt.rtt_var;
    out->bytes_in_flight = a->cc.state.bytes_in_flight;
    out->pacing_rate = quic_cc_pacing_rate(&a->cc.state, &a->cc.rtt);
}

static void sctp_enter_established(SctpAssoc* a) {
    a->state = SCTP_ESTABLISHED;
    a->hs_deadline = 0;
    // The peer's COOKIE ECHO can finish the handshake while our own INIT or COOKIE ECHO is still
    // waiting to go out; both are dropped here.
    a->want_init = 0;
    a->want_cookie_echo = 0;
    sctp_release(a, a->cookie);
    a->cookie = nullptr;
    a->cookie_length = 0;
}

// Adopts the peer's side of the handshake, from an INIT ACK or from a returned cookie. It resets
// the receive state to the peer's initial TSN, so running it again for a peer already in use would
// lose the record of what has arrived.
static void sctp_take_peer(SctpAssoc* a, u32 tag, u32 itsn, u32 rwnd, u32 flags, u16 in_streams) {
    a->peer_tag = tag;
    a->peer_itsn = itsn;
    sctp_recv_reset(a, itsn);
    a->peer_reconfig_seq = itsn;
    // The flag bits come from sctp_scan_params: bit 1 for zero checksum, bit 0 for FORWARD TSN.
    a->peer_zero_checksum = (flags >> 1) & 1;
    a->peer_forward_tsn = flags & 1;
    a->peer_window = rwnd;
    a->peer_known = 1;
    // We may not send on more streams than the peer accepts: with 18 configured and a peer that
    // takes 10, out_streams becomes 10.
    if (in_streams) a->out_streams = in_streams < a->config.stream_count ? in_streams : a->config.stream_count;
}

// The shutdown reuses the handshake's timer fields. Resetting the count gives it its own full set
// of tries.
static void sctp_arm_shutdown_timer(SctpAssoc* a, u64 now) {
    a->hs_timeout = sctp_rto(a);
    a->hs_deadline = now + a->hs_timeout;
    a->hs_count = 0;
}

// Moves the shutdown on once sctp_all_sent holds; until then it does nothing. Each branch leaves
// the state it tests, so repeated calls queue the chunk and arm the timer once.
void sctp_shutdown_check(SctpAssoc* a, u64 now) {
    if (!sctp_all_sent(a)) return;
    if (a->state == SCTP_SHUTDOWN_PENDING) {
        a->state = SCTP_SHUTDOWN_SENT;
        a->want_shutdown = 1;
        sctp_arm_shutdown_timer(a, now);
    } else if (a->state == SCTP_SHUTDOWN_RECEIVED) {
        a->state = SCTP_SHUTDOWN_ACK_SENT;
        a->want_shutdown_ack = 1;
        sctp_arm_shutdown_timer(a, now);
    }
}

// ---- output ----

static void sctp_put_header(const SctpAssoc* a, u8* p, u32 tag) {
    store_be16(p, a->config.local_port);
    store_be16(p + 2, a->config.remote_port);
    store_be32(p + 4, tag);
    // Placeholder; sctp_finish fills in the checksum when the packet is complete.
    store_be32(p + 8, 0);
}

// Writes the checksum low byte first, unlike the big-endian fields around it. It stays 0 when the
// peer announced that it accepts that, except in packets whose caller insists: INIT, INIT ACK,
// COOKIE ECHO and ABORT.
static u32 sctp_finish(SctpAssoc* a, u8* p, u32 length, bool always_checksum) {
    u32 c = (always_checksum || !a->peer_zero_checksum) ? sctp_checksum(p, length) : 0;
    p[8] = (u8)c;
    p[9] = (u8)(c >> 8);
    p[10] = (u8)(c >> 16);
    p[11] = (u8)(c >> 24);
    a->counters.packets_sent++;
    return length;
}

// The length field leaves out the padding, but the returned position includes it, so the caller
// must have room for both. A 5-byte value at position 12 gets length 9, ends at 21 and is padded
// to 24.
static u32 sctp_put_chunk(u8* p, u32 pos, u8 type, u8 flags, const u8* value, u32 length) {
    p[pos] = type;
    p[pos + 1] = flags;
    store_be16(p + pos + 2, (u16)(4 + length));
    if (length) memcpy(p + pos + 4, value, length);
    u32 end = pos + 4 + length;
    while (end & 3) p[end++] = 0;
    return end;
}

static void sctp_put_extensions(u8* p) {
    static const u8 ext[20] = {0x80, 0x08, 0, 6, 0x82, 0xC0, 0, 0, 0xC0, 0x00, 0, 4, 0x80, 0x01, 0, 8, 0, 0, 0, 1};
    memcpy(p, ext, 20);
}

static void sctp_put_init_fixed(const SctpAssoc* a, u8* c, u32 tag, u32 itsn) {
    store_be32(c + 4, tag);
    store_be32(c + 8, SCTP_RWND);
    store_be16(c + 12, a->config.stream_count);
    store_be16(c + 14, a->config.stream_count);
    store_be32(c + 16, itsn);
}

static u32 sctp_build_init(SctpAssoc* a, u8* p) {
    // The peer's tag is not known yet; a receiver takes an INIT only with tag 0 (see sctp_tag_ok).
    sctp_put_header(a, p, 0);
    u8* c = p + 12;
    c[0] = SCTP_CHUNK_INIT;
    c[1] = 0;
    // 20 fixed bytes and 20 of extensions; with the 12-byte header the packet is 52.
    store_be16(c + 2, 40);
    sctp_put_init_fixed(a, c, a->own_tag, a->own_itsn);
    sctp_put_extensions(c + 20);
    return sctp_finish(a, p, 52, true);
}

// Built from the ia_ fields that sctp_on_init saved, not from the association's peer fields. The
// peer is adopted only when the cookie comes back, so the cookie carries what sctp_take_peer will
// need.
static u32 sctp_build_init_ack(SctpAssoc* a, u8* p) {
    sctp_put_header(a, p, a->ia_peer_tag);
    u8* c = p + 12;
    c[0] = SCTP_CHUNK_INIT_ACK;
    c[1] = 0;
    // 20 fixed bytes, 44 for the cookie parameter (4 + 40) and 20 of extensions; with the header
    // 96. The extensions therefore start at 20 + 44 = 64.
    store_be16(c + 2, 84);
    sctp_put_init_fixed(a, c, a->ia_tag, a->ia_itsn);
    u8* k = c + 20;
    store_be16(k, 7);
    store_be16(k + 2, 4 + SCTP_COOKIE_BODY);
    u8* body = k + 4;
    memcpy(body, SCTP_COOKIE_MAGIC, 8);
    store_be32(body + 8, a->ia_peer_tag);
    store_be32(body + 12, a->ia_tag);
    store_be32(body + 16, a->ia_peer_itsn);
    store_be32(body + 20, a->ia_itsn);
    store_be32(body + 24, a->ia_peer_rwnd);
    store_be32(body + 28, a->ia_tie);
    store_be32(body + 32, a->ia_peer_flags);
    store_be32(body + 36, a->ia_peer_in_streams);
    sctp_put_extensions(c + 64);
    return sctp_finish(a, p, 96, true);
}

// Writes at most one packet and returns its length, or 0 when there is nothing to send. The want_
// flags are cleared as their chunks are handled; if a handshake or shutdown chunk is lost,
// sctp_on_timeout sets its flag again.
u32 sctp_poll(SctpAssoc* a, u8* p, u32 capacity, u64 now) {
    u32 limit = capacity < a->config.max_packet_size ? capacity : a->config.max_packet_size;
    if (limit < 64) return 0;
    // This and the SHUTDOWN COMPLETE come before the closed check, because the state is already
    // SCTP_CLOSED when either is queued.
    if (a->send_abort) {
        a->send_abort = 0;
        // Without the peer's tag, the packet carries our own and sets chunk flag 1 to say so;
        // sctp_tag_ok reads the flag the same way on input.
        u32 tag = a->peer_known ? a->peer_tag : a->own_tag;
        sctp_put_header(a, p, tag);
        sctp_put_chunk(p, 12, SCTP_CHUNK_ABORT, a->peer_known ? 0 : 1, nullptr, 0);
        return sctp_finish(a, p, 16, true);
    }
    if (a->want_shutdown_complete) {
        a->want_shutdown_complete = 0;
        sctp_put_header(a, p, a->peer_tag);
        sctp_put_chunk(p, 12, SCTP_CHUNK_SHUTDOWN_COMPLETE, 0, nullptr, 0);
        return sctp_finish(a, p, 16, false);
    }
    if (a->state == SCTP_CLOSED) return 0;
    // Checked before any chunk is written, so a shutdown that has just become possible goes out in
    // this packet.
    sctp_shutdown_check(a, now);
    if (a->want_init) {
        a->want_init = 0;
        return sctp_build_init(a, p);
    }
    if (a->want_init_ack) {
        a->want_init_ack = 0;
        return sctp_build_init_ack(a, p);
    }
    if (!a->peer_known) return 0;
    sctp_put_header(a, p, a->peer_tag);
    // The COOKIE ECHO travels alone; other pending chunks wait for the next call.
    if (a->want_cookie_echo && a->cookie) {
        a->want_cookie_echo = 0;
        if (12 + sctp_pad4(4 + a->cookie_length) > limit) return 0;
        u32 end = sctp_put_chunk(p, 12, SCTP_CHUNK_COOKIE_ECHO, 0, a->cookie, a->cookie_length);
        return sctp_finish(a, p, end, true);
    }
    u32 pos = 12;
    if (a->want_cookie_ack && pos + 4 <= limit) {
        a->want_cookie_ack = 0;
        pos = sctp_put_chunk(p, pos, SCTP_CHUNK_COOKIE_ACK, 0, nullptr, 0);
    }
    if (a->want_shutdown_ack && pos + 4 <= limit) {
        a->want_shutdown_ack = 0;
        pos = sctp_put_chunk(p, pos, SCTP_CHUNK_SHUTDOWN_ACK, 0, nullptr, 0);
    }
    if (a->want_shutdown && pos + 8 <= limit) {
        a->want_shutdown = 0;
        // The SHUTDOWN carries the cumulative TSN itself, so a separate SACK is not needed.
        a->want_sack = 0;
        u8 v[4];
        store_be32(v, a->cum_recv);
        pos = sctp_put_chunk(p, pos, SCTP_CHUNK_SHUTDOWN, 0, v, 4);
    }
    if (a->want_heartbeat_ack && pos + sctp_pad4(4 + a->heartbeat_length) <= limit) {
        a->want_heartbeat_ack = 0;
        pos = sctp_put_chunk(p, pos, SCTP_CHUNK_HEARTBEAT_ACK, 0, a->heartbeat, a->heartbeat_length);
    }
    // Each writer appends what fits and returns the new position. Data comes last and gets the
    // room the control chunks leave.
    pos = sctp_write_reconfig_response(a, p, pos, limit);
    if (a->state == SCTP_ESTABLISHED) pos = sctp_write_reconfig_request(a, p, pos, limit, now);
    pos = sctp_write_sack(a, p, pos, limit);
    pos = sctp_write_forward_tsn(a, p, pos, limit, now);
    if (a->state == SCTP_ESTABLISHED || a->state == SCTP_SHUTDOWN_PENDING || a->state == SCTP_SHUTDOWN_RECEIVED)
        pos = sctp_write_data(a, p, pos, limit, now);
    // Only the header was written, so there is no packet to send.
    if (pos == 12) return 0;
    return sctp_finish(a, p, pos, false);
}

// ---- input ----

static u32 sctp_scan_params(const u8* c, u32 length, const u8** cookie, u32* cookie_length) {
    // Collects the peer's abilities from the parameters behind the 20 fixed bytes of an INIT or
    // INIT ACK: bit 0 FORWARD TSN, bit 1 zero checksum. The cookie pointer leads into the packet,
    // so the caller must copy the bytes it wants to keep.
    u32 flags = 0;
    u32 at = 20;
    while (at + 4 <= length) {
        u32 type = load_be16(c + at);
        u32 plen = load_be16(c + at + 2);
        // A length below 4 could leave the position standing still and loop forever; one past the
        // end would read outside the chunk. What was found before it still counts.
        if (plen < 4 || at + plen > length) break;
        const u8* v = c + at + 4;
        u32 vlen = plen - 4;
        if (type == 0x8008) {
            for (u32 i = 0; i < vlen; i++)
                if (v[i] == SCTP_CHUNK_FORWARD_TSN) flags |= 1;
        } else if (type == 0xC000) {
            flags |= 1;
        } else if (type == 0x8001) {
            if (vlen == 4 && load_be32(v) == 1) flags |= 2;
        } else if (type == 7 && cookie) {
            *cookie = v;
            *cookie_length = vlen;
        }
        at += sctp_pad4(plen);
    }
    return flags;
}

// Answers an INIT without touching the current peer: it fills the ia_ fields for the INIT ACK. A
// second INIT before the next poll overwrites them, so the newest one is answered.
static void sctp_on_init(SctpAssoc* a, const u8* c, u32 length) {
    if (length < 20) return;
    u32 tag = load_be32(c + 4);
    u16 out_streams = load_be16(c + 12);
    u16 in_streams = load_be16(c + 14);
    if (!tag || !out_streams || !in_streams) {
        sctp_abort_with(a, "malformed INIT", 1);
        return;
    }
    u32 flags = sctp_scan_params(c, length, nullptr, nullptr);
    // Both ends sent an INIT. Answering with our own tag and TSN makes the two handshakes end in
    // one association.
    if (a->state == SCTP_COOKIE_WAIT || a->state == SCTP_COOKIE_ECHOED) {
        a->ia_tag = a->own_tag;
        a->ia_itsn = a->own_itsn;
        a->ia_tie = 0;
    } else if (a->state == SCTP_SHUTDOWN_ACK_SENT) {
        // The peer apparently missed our SHUTDOWN ACK, so that is sent again in place of an INIT
        // ACK.
        a->want_shutdown_ack = 1;
        return;
    } else {
        // An INIT while a peer is already in use gets a fresh tag and a cookie marked with the
        // tie. The association carries on unless that cookie returns, which sctp_on_cookie_echo
        // treats as a restart. The tie is drawn once, so cookies from repeated INITs all match.
        a->ia_tag = sctp_random_tag(a);
        a->ia_itsn = a->next_tsn + 1000000;
        if (!a->tie) a->tie = sctp_random_tag(a);
        a->ia_tie = a->tie;
    }
    a->ia_peer_tag = tag;
    a->ia_peer_in_streams = in_streams;
    a->ia_peer_flags = (u8)flags;
    a->ia_peer_itsn = load_be32(c + 16);
    a->ia_peer_rwnd = load_be32(c + 8);
    a->want_init_ack = 1;
}

// sctp_recv has checked the state and that the 20 fixed bytes are there. A duplicate INIT ACK does
// not get here, as the first one leaves SCTP_COOKIE_WAIT.
static void sctp_on_init_ack(SctpAssoc* a, const u8* c, u32 length, u64 now) {
    const u8* cookie = nullptr;
    u32 cookie_length = 0;
    u32 flags = sctp_scan_params(c, length, &cookie, &cookie_length);
    u32 tag = load_be32(c + 4);
    u16 in_streams = load_be16(c + 14);
    if (!tag || !in_streams || !cookie || !cookie_length) {
        sctp_abort_with(a, "malformed INIT ACK", 1);
        return;
    }
    sctp_take_peer(a, tag, load_be32(c + 16), load_be32(c + 8), flags, in_streams);
    sctp_release(a, a->cookie);
    a->cookie = (u8*)sctp_copy(a, cookie, cookie_length);
    a->cookie_length = cookie_length;
    a->state = SCTP_COOKIE_ECHOED;
    a->want_cookie_echo = 1;
    // The cookie phase starts with a fresh timeout and its own count of tries.
    a->hs_deadline = now + SCTP_T1_US;
    a->hs_timeout = SCTP_T1_US;
    a->hs_count = 0;
}

static void sctp_take_cookie(SctpAssoc* a, const u8* body) {
    sctp_take_peer(a, load_be32(body + 8), load_be32(body + 16), load_be32(body + 24), load_be32(body + 32),
                   (u16)load_be32(body + 36));
}

// Handles three cases by tag. With no peer yet, both the packet and the cookie must carry our tag.
// With a peer and our tag, it is a repeat or a crossed handshake, and the peer is taken again only
// if its tag differs. With a foreign tag, only a new peer tag and a matching tie have an effect:
// they abort the association as restarted.
static void sctp_on_cookie_echo(SctpAssoc* a, const u8* c, u32 length, u32 packet_tag) {
    if (length != 4 + SCTP_COOKIE_BODY || memcmp(c + 4, SCTP_COOKIE_MAGIC, 8) != 0) return;
    const u8* body = c + 4;
    u32 cookie_peer_tag = load_be32(body + 8);
    if (!a->peer_known) {
        if (load_be32(body + 12) != packet_tag || packet_tag != a->own_tag) return;
        sctp_take_cookie(a, body);
    } else if (packet_tag == a->own_tag) {
        if (cookie_peer_tag != a->peer_tag) sctp_take_cookie(a, body);
    } else {
        if (cookie_peer_tag == a->peer_tag) return;
        u32 tie = load_be32(body + 28);
        if (tie && tie == a->tie) sctp_abort_with(a, "peer restarted the association", 1);
        return;
    }
    // A repeated COOKIE ECHO means our COOKIE ACK may be lost, so the ACK is sent again even when
    // the state no longer changes.
    if (a->state < SCTP_ESTABLISHED) sctp_enter_established(a);
    a->want_cookie_ack = 1;
}

static void sctp_on_shutdown(SctpAssoc* a, const u8* c, u64 now) {
    // The cumulative ack is a SACK without gap blocks that cannot shrink the peer window.
    sctp_on_sack(a, load_be32(c + 4), a->peer_window + a->outstanding, nullptr, 0, now);
    if (a->state == SCTP_ESTABLISHED || a->state == SCTP_SHUTDOWN_PENDING) {
        a->state = SCTP_SHUTDOWN_RECEIVED;
        // The acknowledgement just processed may have covered the last outstanding data, in which
        // case the SHUTDOWN ACK can go with the next poll.
        sctp_shutdown_check(a, now);
    }
}

// Keeps the value to be returned unchanged in the HEARTBEAT ACK. The buffer grows and is then
// reused; a second heartbeat before the next poll replaces the first, so one answer goes out.
static void sctp_keep_heartbeat(SctpAssoc* a, const u8* value, u32 length) {
    if (length > a->heartbeat_capacity) {
        sctp_release(a, a->heartbeat);
        a->heartbeat = (u8*)sctp_alloc(a, length);
        a->heartbeat_capacity = length;
    }
    if (length) memcpy(a->heartbeat, value, length);
    a->heartbeat_length = length;
    a->want_heartbeat_ack = 1;
}

// Judges the packet by its first chunk, since that decides which tag is valid.
static bool sctp_tag_ok(const SctpAssoc* a, const u8* p, u32 length) {
    u32 tag = load_be32(p + 4);
    if (length < 16) return tag == a->own_tag;
    u8 type = p[12];
    u8 flags = p[13];
    if (type == SCTP_CHUNK_INIT) {
        u32 clen = load_be16(p + 14);
        // An INIT must be the packet's sole chunk, with or without its padding: a chunk length of
        // 41 fits packets of 53 to 56 bytes.
        return tag == 0 && 12 + sctp_pad4(clen) >= length && 12 + clen <= length;
    }
    if (type == SCTP_CHUNK_ABORT || type == SCTP_CHUNK_SHUTDOWN_COMPLETE) {
        // The flag says the sender put its own tag in the header because it did not know ours.
        if (flags & 1) return a->peer_known && tag == a->peer_tag;
        return tag == a->own_tag;
    }
    // Any tag passes here; sctp_on_cookie_echo compares it with the cookie.
    if (type == SCTP_CHUNK_COOKIE_ECHO) return true;
    return tag == a->own_tag;
}

void sctp_recv(SctpAssoc* a, const u8* p, u32 length, u64 now) {
    if (a->state == SCTP_CLOSED) return;
    if (length < 16 || load_be16(p) != a->config.remote_port || load_be16(p + 2) != a->config.local_port) {
        a->counters.dropped++;
        return;
    }
    u32 stored = (u32)p[8] | (u32)p[9] << 8 | (u32)p[10] << 16 | (u32)p[11] << 24;
    // A stored checksum of 0 means the sender left it out, so there is nothing to compare.
    if ((stored && stored != sctp_checksum(p, length)) || !sctp_tag_ok(a, p, length)) {
        a->counters.dropped++;
        return;
    }
    a->counters.packets_received++;
    u32 packet_tag = load_be32(p + 4);
    u32 at = 12;
    // An ABORT or a finished shutdown ends the loop, and the chunks behind it are ignored.
    while (at + 4 <= length && a->state != SCTP_CLOSED) {
        const u8* c = p + at;
        u8 type = c[0];
        u32 clen = load_be16(c + 2);
        // Chunks ahead of the broken one have already taken effect; only the rest of the packet is
        // lost.
        if (clen < 4 || at + clen > length) {
            a->counters.dropped++;
            return;
        }
        // Worked out again for each chunk, because a COOKIE ECHO or COOKIE ACK may establish the
        // association and have DATA behind it in the same packet.
        bool data_ok = a->peer_known && a->state >= SCTP_ESTABLISHED;
        switch (type) {
            case SCTP_CHUNK_DATA:
                if (data_ok) sctp_on_data(a, c, clen);
                break;
            case SCTP_CHUNK_INIT:
                sctp_on_init(a, c, clen);
                break;
            case SCTP_CHUNK_INIT_ACK:
                if (a->state == SCTP_COOKIE_WAIT && clen >= 20) sctp_on_init_ack(a, c, clen, now);
                break;
            case SCTP_CHUNK_SACK:
                // The first length test makes the gap count readable, the second makes sure the
                // blocks are present: 2 blocks need 16 + 8 = 24 bytes.
                if (data_ok && clen > 15 && clen >= 16 + 4u * load_be16(c + 12))
                    sctp_on_sack(a, load_be32(c + 4), load_be32(c + 8), c + 16, load_be16(c + 12), now);
                break;
            case SCTP_CHUNK_HEARTBEAT:
                if (a->peer_known && clen - 4 <= SCTP_HEARTBEAT_MAX) sctp_keep_heartbeat(a, c + 4, clen - 4);
                break;
            case SCTP_CHUNK_HEARTBEAT_ACK:
            case SCTP_CHUNK_ERROR:
                break;
            case SCTP_CHUNK_ABORT:
                sctp_abort_with(a, "peer aborted the association", 0);
                break;
            case SCTP_CHUNK_SHUTDOWN:
                if (data_ok && clen >= 8) sctp_on_shutdown(a, c, now);
                break;
            case SCTP_CHUNK_SHUTDOWN_ACK:
                if (a->state == SCTP_SHUTDOWN_SENT || a->state == SCTP_SHUTDOWN_ACK_SENT) {
                    // The state closes now, yet sctp_poll still sends this one last chunk.
                    a->want_shutdown_complete = 1;
                    a->state = SCTP_CLOSED;
                }
                break;
            case SCTP_CHUNK_COOKIE_ECHO:
                sctp_on_cookie_echo(a, c, clen, packet_tag);
                break;
            case SCTP_CHUNK_COOKIE_ACK:
                if (a->state == SCTP_COOKIE_ECHOED) sctp_enter_established(a);
                break;
            case SCTP_CHUNK_SHUTDOWN_COMPLETE:
                if (a->state == SCTP_SHUTDOWN_ACK_SENT) a->state = SCTP_CLOSED;
                break;
            case SCTP_CHUNK_RECONFIG:
                if (data_ok) sctp_on_reconfig(a, c, clen, now);
                break;
            case SCTP_CHUNK_FORWARD_TSN:
                if (data_ok) sctp_on_forward_tsn(a, c, clen);
                break;
            default:
                // Unknown types with the high bit clear say "stop processing this packet".
                if (type < 0x80) return;
                break;
        }
        // If the last chunk lacks its padding, this steps past the end and the loop stops.
        at += sctp_pad4(clen);
    }
}

// ---- timers ----

void sctp_on_timeout(SctpAssoc* a, u64 now) {
    if (a->state == SCTP_CLOSED) return;
    if (a->hs_deadline && now >= a->hs_deadline) {
        a->hs_count++;
        // Eight expiries resend, the ninth gives up. The first wait is 500000 us and each later
        // one doubles up to SCTP_TIMER_MAX, so resends fall 0.5, 1.5 and 3.5 seconds after the
        // start, and so on.
        if (a->hs_count > SCTP_HANDSHAKE_TRIES) {
            bool handshake = a->state == SCTP_COOKIE_WAIT || a->state == SCTP_COOKIE_ECHOED;
            sctp_abort_with(a, handshake ? "peer never answered INIT" : "peer never finished the shutdown", 1);
            return;
        }
        a->hs_timeout = a->hs_timeout * 2 < SCTP_TIMER_MAX ? a->hs_timeout * 2 : SCTP_TIMER_MAX;
        a->hs_deadline = now + a->hs_timeout;
        switch (a->state) {
            case SCTP_COOKIE_WAIT:
                a->want_init = 1;
                break;
            case SCTP_COOKIE_ECHOED:
                a->want_cookie_echo = 1;
                break;
            case SCTP_SHUTDOWN_SENT:
                a->want_shutdown = 1;
                break;
            case SCTP_SHUTDOWN_ACK_SENT:
                a->want_shutdown_ack = 1;
                break;
            default:
                // The other states have nothing to resend on this timer, so it is switched off.
                a->hs_deadline = 0;
                break;
        }
    }
    if (a->loss_deadline && now >= a->loss_deadline) sctp_loss_timer(a, now);
    // Checked again in case the loss timer closed the association.
    if (a->state == SCTP_CLOSED) return;
    if (a->t3_deadline && now >= a->t3_deadline) sctp_t3_expired(a, now);
    // This deadline is just a wake-up for the next sctp_poll. Left set, it would keep
    // sctp_next_timeout returning a time already past.
    if (a->pacer_deadline && now >= a->pacer_deadline) a->pacer_deadline = 0;
    if (a->reconfig_deadline && now >= a->reconfig_deadline) {
        a->reconfig_deadline = 0;
        a->want_reconfig_request = 1;
    }
}

// The earliest armed deadline as an absolute time, possibly already past, or SCTP_NEVER. A
// deadline of 0 means not armed and is skipped; otherwise it would win every comparison.
u64 sctp_next_timeout(const SctpAssoc* a) {
    if (a->state == SCTP_CLOSED) return SCTP_NEVER;
    u64 deadlines[5] = {a->hs_deadline, a->t3_deadline, a->reconfig_deadline, a->pacer_deadline, a->loss_deadline};
    u64 best = SCTP_NEVER;
    for (u64 d : deadlines)
        if (d && d < best) best = d;
    return best;
}
