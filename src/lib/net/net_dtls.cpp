// net_dtls.cpp: the DTLS endpoint: creation and freeing, datagram input and output, application
// data, timers, close, the failure path, counters and the self-signed certificate.
#include "lib/net/net_dtls.h"

#include <string.h>

#include "lib/crypto/chacha_x25519.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/p256.h"
#include "lib/quic/quic_x509.h"

// Drives an endpoint from the caller's side. dtls_create queues a client's first flight, dtls_recv
// feeds datagrams in record by record, and dtls_poll turns the flags they leave behind into
// datagrams: a pending alert first, then an ACK, then the flight. No clock is read here, so the
// caller passes `now`, waits until dtls_next_timeout and then calls dtls_on_timeout. `state` gates
// these calls: once it is CLOSED or FAILED, a queued alert is the one thing dtls_poll still sends.
void* dtls_alloc(Dtls* d, u64 size) {
    return d->desc.alloc->alloc(d->desc.alloc->user, size, 16, 1);
}

void dtls_release(Dtls* d, void* p) {
    if (p) d->desc.alloc->free(d->desc.alloc->user, p);
}

static void dtls_stop_sending(Dtls* d) {
    d->sending = 0;
    d->timer_armed = 0;
}

void dtls_fail(Dtls* d, const char* text, u8 alert) {
    // A closed endpoint is left alone too, so a late error cannot replace the close alert that
    // dtls_close queued.
    if (d->state == DTLS_STATE_CLOSED || d->state == DTLS_STATE_FAILED) return;
    d->state = DTLS_STATE_FAILED;
    d->error = text;
    d->alert = alert;
    d->alert_to_send = alert;
    d->alert_pending = alert != 0;
    dtls_stop_sending(d);
}

Dtls* dtls_create(const DtlsDesc* desc, u64 now) {
    // Fields left unset below, such as state, cookie_len and the buffer pointers, must start at
    // zero: DTLS_STATE_HANDSHAKE is 0, and dtls_free releases the pointers it finds.
    Dtls* d = (Dtls*)desc->alloc->alloc(desc->alloc->user, sizeof(Dtls), 16, 1);
    d->desc = *desc;
    if (!d->desc.versions) d->desc.versions = 3;
    if (!d->desc.groups) d->desc.groups = 3;
    if (!d->desc.mtu) d->desc.mtu = 1200;
    if (!d->desc.rto_us) d->desc.rto_us = 200000;
    if (!d->desc.timeout_us) d->desc.timeout_us = 40000000;
    d->timeout = d->desc.rto_us;
    d->deadline = now + d->desc.timeout_us;
    if (d->desc.cipher_pref == 0) {
        d->aes_preferred = (crypto_cpu_features() & CRYPTO_CPU_AESNI) ? 1 : 0;
    } else {
        d->aes_preferred = d->desc.cipher_pref == 1;
    }
    sha256_init(&d->transcript12);
    sha256_init(&d->transcript13);
    crypto_rng_fill(d->desc.rng, d->x25519_private, 32);
    x25519_public_key(d->x25519_public, d->x25519_private);
    if (d->desc.is_server) {
        d->step = DTLS_STEP_SERVER_HELLO_WAIT;
    } else {
        d->step = 0;
        d->recv_seq = 0;
        // A client expects the server's numbering to start at 0. A server leaves this clear, as
        // the first ClientHello it sees may carry another number.
        d->recv_seq_known = 1;
        // Drawn once here, so a ClientHello repeated after a HelloVerifyRequest carries the same
        // random.
        crypto_rng_fill(d->desc.rng, d->client_random, 32);
        dtls_client_hello(d, now);
    }
    return d;
}

void dtls_free(Dtls* d) {
    if (!d) return;
    for (DtlsReasmSlot& s : d->slots) {
        dtls_release(d, s.data);
        dtls_release(d, s.bitmap);
    }
    if (d->flight) {
        crypto_wipe(d->flight, d->flight_capacity);
        dtls_release(d, d->flight);
    }
    dtls_release(d, d->sent);
    dtls_release(d, d->acks);
    // Copied out first, because the wipe below also clears the allocator pointer inside d.
    Allocator* alloc = d->desc.alloc;
    crypto_wipe(d, sizeof *d);
    alloc->free(alloc->user, d);
}

// Decides by `step`, because dtls_fail and dtls_close have already overwritten `state` when the
// alert is written.
static u64 dtls_alert_epoch(const Dtls* d) {
    if (d->step == DTLS_STEP_COMPLETE) {
        if (d->write.valid) return d->write.epoch;
        if (d->hs_write.valid) return 2;
        return 0;
    }
    return d->last_handshake_epoch;
}

u32 dtls_poll(Dtls* d, u8* out, u32 capacity) {
    u32 limit = capacity < d->desc.mtu ? capacity : d->desc.mtu;
    if (d->alert_pending) {
        u64 epoch = dtls_alert_epoch(d);
        u32 header = dtls_record_header(d, epoch);
        // Returning before the flag is cleared keeps the alert queued for a poll with more room.
        if (limit < header + 2 + dtls_record_overhead(d, epoch)) return 0;
        d->alert_pending = 0;
        out[header] = d->alert_to_send ? 2 : 1;
        out[header + 1] = d->alert_to_send;
        return dtls_record_write(d, epoch, DTLS_CT_ALERT, out, 2, nullptr);
    }
    if (d->state != DTLS_STATE_HANDSHAKE && d->state != DTLS_STATE_CONNECTED) return 0;
    if (d->ack_pending) {
        d->ack_pending = 0;
        u32 n = dtls_ack_output(d, out, limit);
        if (n) return n;
    }
    if (d->sending) return dtls_flight_output(d, out, limit);
    return 0;
}

u32 dtls_send(Dtls* d, const u8* data, u32 length, u8* out, u32 capacity, u64 now) {
    if (d->state != DTLS_STATE_CONNECTED) return 0;
    // Record numbers are 48 bits on the wire: past them a DTLS 1.2 AES-GCM record would repeat the
    // explicit nonce of the epoch's first record, and no peer could place the record anyway.
    if (d->write.next_seq >= DTLS_MAX_RECORD_NUMBER) return 0;
    u64 epoch = d->write.epoch;
    u32 header = dtls_record_header(d, epoch);
    if ((u64)header + dtls_record_overhead(d, epoch) + length > capacity) return 0;
    // The caller's data may overlap `out`, hence memmove; the record is then sealed in place.
    memmove(out + header, data, length);
    u32 n = dtls_record_write(d, epoch, DTLS_CT_APPLICATION_DATA, out, length, nullptr);
    d->stats.records_sent++;
    // Checked after the write, so the record that reaches the limit still goes out under the old
    // keys.
    if (d->version == DTLS_V13 && !d->chacha && d->write.next_seq >= DTLS_AES_RECORD_LIMIT) dtls_key_update(d, now);
    return n;
}

void dtls_recv(Dtls* d, const u8* datagram, u32 length, u64 now) {
    u32 at = 0;
    // The state is tested again before each record, since one record may fail or close the
    // endpoint and the rest must then stay unread.
    while (at < length && (d->state == DTLS_STATE_HANDSHAKE || d->state == DTLS_STATE_CONNECTED)) {
        u32 used = dtls_record_read(d, datagram + at, length - at, now);
        if (!used) break;
        at += used;
    }
}

u64 dtls_next_timeout(const Dtls* d) {
    if (d->state == DTLS_STATE_HANDSHAKE) {
        if (d->timer_armed && d->timer_deadline < d->deadline) return d->timer_deadline;
        return d->deadline;
    }
    if (d->state == DTLS_STATE_CONNECTED && d->timer_armed) return d->timer_deadline;
    return ~0ull;
}

void dtls_on_timeout(Dtls* d, u64 now) {
    if (d->state == DTLS_STATE_HANDSHAKE && now >= d->deadline) {
        dtls_fail(d, "handshake timed out", 0);
        d->alert = 0;
        return;
    }
    if (d->state != DTLS_STATE_HANDSHAKE && d->state != DTLS_STATE_CONNECTED) return;
    if (!d->timer_armed || now < d->timer_deadline) return;
    // Once connected, a leftover handshake flight stops repeating at the handshake deadline, while
    // a KeyUpdate goes on past it.
    if (d->state == DTLS_STATE_CONNECTED && !d->key_update_in_flight && now >= d->deadline) {
        d->timer_armed = 0;
        return;
    }
    // With the default the timeout runs 0.2, 0.4, 0.8, 1.6, 3.2 and 6.4 s, then stays at 8 s.
    d->timeout = d->timeout * 2 < DTLS_MAX_RTO_US ? d->timeout * 2 : DTLS_MAX_RTO_US;
    dtls_flight_arm(d, now, 1);
    d->stats.retransmits++;
}

void dtls_close(Dtls* d) {
    if (d->state != DTLS_STATE_HANDSHAKE && d->state != DTLS_STATE_CONNECTED) return;
    d->state = DTLS_STATE_CLOSED;
    dtls_stop_sending(d);
    d->alert = 0;
    d->alert_to_send = 0;
    // Set directly, because dtls_fail takes alert 0 to mean that nothing is sent.
    d->alert_pending = 1;
}

void dtls_key_update(Dtls* d, u64 now) {
    dtls13_start_key_update(d, now);
}

u32 dtls_state(const Dtls* d) {
    return d->state;
}

const char* dtls_error(const Dtls* d) {
    return d->error;
}

u8 dtls_alert(const Dtls* d) {
    return d->alert;
}

u32 dtls_version(const Dtls* d) {
    return d->version == DTLS_V12 ? 12 : d->version == DTLS_V13 ? 13 : 0;
}

u16 dtls_srtp_profile(const Dtls* d) {
    return d->srtp_profile;
}

u32 dtls_is_chacha(const Dtls* d) {
    return d->chacha;
}

// Until a version is settled this gives 37, the largest of the three, so an early size budget is
// not too small.
u32 dtls_overhead(const Dtls* d) {
    if (d->version == DTLS_V13) return 22;
    if (d->version == DTLS_V12 && d->chacha) return 29;
    return 37;
}

DtlsStats dtls_stats(const Dtls* d) {
    return d->stats;
}

u32 dtls_make_certificate(DtlsCert* cert, CryptoRng* rng, u64 now_s, u64 validity_s) {
    // Stops short of `refs`, which belongs to the owner and keeps its value.
    memset(cert, 0, offsetof(DtlsCert, refs));
    if (!p256_keygen(rng, cert->private_key, cert->public_key)) return 0;
    // The test keeps the subtraction from wrapping. With now_s 1000000 and validity_s 3600 the
    // start is 913600 and the length 90000, so the end is 1003600, which is now_s + validity_s.
    u64 not_before = now_s > 86400 ? now_s - 86400 : 0;
    cert->der_len = quic_x509_self_signed(cert->private_key, cert->public_key, "WebRTC", not_before,
                                          validity_s + 86400, rng, cert->der, sizeof cert->der);
    if (!cert->der_len) return 0;
    sha256(cert->der, cert->der_len, cert->fingerprint);
    return 1;
}
