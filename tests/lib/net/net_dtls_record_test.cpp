// The DTLS record layer between two bare endpoints holding the same keys: replay windows, record
// number reconstruction across wraps of the short forms, several records per datagram, epoch
// changes, the epoch and content-type rules, plaintext ACKs and the refusals of records that cannot
// be opened.
#include <gtest/gtest.h>

#include "lib/byte_order.h"
#include "lib/crypto/chacha_x25519.h"
#include "net_dtls_util.h"

namespace {

// A writer and a reader endpoint, connected, sharing the keys of one epoch (and the reader's next).
struct DtlsRecordPeers {
    Dtls* w;
    Dtls* r;
    std::vector<std::string> got;
    u8 key[32], iv[12], sn[32];

    DtlsRecordPeers(u16 version, u32 chacha) {
        w = (Dtls*)calloc(1, sizeof(Dtls));
        r = (Dtls*)calloc(1, sizeof(Dtls));
        for (u32 i = 0; i < 32; i++) key[i] = (u8)(i * 7 + 1), sn[i] = (u8)(i * 5 + 3);
        for (u32 i = 0; i < 12; i++) iv[i] = (u8)(i * 3 + 2);
        for (Dtls* d : {w, r}) {
            d->version = version;
            d->chacha = chacha;
            d->state = DTLS_STATE_CONNECTED;
            d->step = DTLS_STEP_COMPLETE;
        }
        r->desc.on_data = dtls_test_collect;
        r->desc.user = &got;
        if (version == DTLS_V13) {
            dtls13_traffic_keys(&w->write, chacha, 3, key);
            dtls13_traffic_keys(&r->read, chacha, 3, key);
            dtls13_traffic_keys(&r->next_read, chacha, 4, sn);
        } else {
            dtls_keys_set(&w->write, chacha, 1, key, iv, nullptr);
            dtls_keys_set(&r->read, chacha, 1, key, iv, nullptr);
        }
    }
    ~DtlsRecordPeers() {
        free(w);
        free(r);
    }

    std::string record(u8 type, const std::string& payload, u64 epoch) {
        u8 buf[2048];
        u32 header = dtls_record_header(w, epoch);
        memcpy(buf + header, payload.data(), payload.size());
        u32 n = dtls_record_write(w, epoch, type, buf, (u32)payload.size(), nullptr);
        return std::string((const char*)buf, n);
    }
    std::string data(const std::string& payload) { return record(DTLS_CT_APPLICATION_DATA, payload, w->write.epoch); }
    void read(const std::string& datagram) { dtls_recv(r, (const u8*)datagram.data(), (u32)datagram.size(), 0); }
};

// A DTLS 1.3 record with a chosen header form, sealed with the writer's keys for record number rn.
std::string dtls13_custom_record(const DtlsKeys* k, u64 rn, u32 long_seq, u32 with_length, const std::string& payload,
                                 u8 type) {
    u8 b[2048];
    u32 seq_len = long_seq ? 2 : 1, header = 1 + seq_len + (with_length ? 2 : 0);
    b[0] = (u8)(0x20 | (long_seq ? 0x08 : 0) | (with_length ? 0x04 : 0) | (k->epoch & 3));
    if (long_seq) {
        store_be16(b + 1, (u16)rn);
    } else {
        b[1] = (u8)rn;
    }
    u32 n = (u32)payload.size();
    if (with_length) store_be16(b + 1 + seq_len, (u16)(n + 17));
    memcpy(b + header, payload.data(), n);
    b[header + n] = type;
    u8 nonce[12];
    memcpy(nonce, k->iv, 12);
    for (u32 i = 0; i < 8; i++) nonce[11 - i] ^= (u8)(rn >> (8 * i));
    if (k->chacha) {
        chacha20_poly1305_seal(k->chacha_key, nonce, b, header, b + header, n + 1, b + header, b + header + n + 1);
    } else {
        aes_gcm_seal(&k->gcm, nonce, b, header, b + header, n + 1, b + header, b + header + n + 1);
    }
    u8 mask[16];
    dtls_record_number_mask(k, b + header, mask);
    b[1] ^= mask[0];
    if (long_seq) b[2] ^= mask[1];
    return std::string((const char*)b, header + n + 17);
}

TEST(NetDtlsRecord, replay_window_accepts_each_number_once_within_64) {
    struct Step {
        u64 rn;
        int accepted;
    } steps[] = {
        {5, 1},    // first record opens the window
        {5, 0},    // replay
        {70, 1},   // jump ahead by 65
        {6, 0},    // 64 below the highest: too old even though never seen
        {7, 1},    // 63 below: still inside the window
        {7, 0},    // and now seen
        {69, 1},   // a gap filled
        {70, 0},   // the highest itself
        {200, 1},  // a jump of 64 or more clears the bitmap
        {150, 1},  // inside the new window, never seen
        {136, 0},  // exactly 64 below
    };
    DtlsKeys k = {};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.rn);
        int ok = dtls_replay_check(&k, s.rn);
        EXPECT_EQ(ok, s.accepted);
        if (ok) dtls_replay_update(&k, s.rn);
    }
}

TEST(NetDtlsRecord, record_numbers_reconstruct_across_wraps_of_the_short_forms) {
    struct Case {
        u64 highest;
        u32 window_valid, bits;
        u64 received, expected;
    } cases[] = {
        {0x1FF, 1, 8, 0x02, 0x202},         // just past a wrap of the 8-bit form
        {0x200, 1, 8, 0xFF, 0x1FF},         // just before one
        {0x1FF, 1, 8, 0x00, 0x200},         // the next record exactly
        {0xFFFF, 1, 16, 0x0001, 0x10001},   // past a 16-bit wrap
        {0x10005, 1, 16, 0xFFF0, 0xFFF0},   // a late record from before the wrap
        {3, 1, 16, 0xFFFE, 0xFFFE},         // nothing below zero to go back to
        {0, 0, 16, 0x0005, 0x0005},         // no window yet: expected is 0
        {0x12345, 1, 16, 0x2346, 0x12346},  // plain next
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.highest << " " << c.received);
        DtlsKeys k = {};
        k.highest = c.highest;
        k.window_valid = c.window_valid;
        EXPECT_EQ(dtls_record_number_expand(&k, c.bits, c.received), c.expected);
    }
}

TEST(NetDtlsRecord, protected_records_cross_in_every_version_and_suite) {
    const struct {
        u16 version;
        u32 chacha;
        u32 overhead;
    } cases[] = {{DTLS_V13, 0, 22}, {DTLS_V13, 1, 22}, {DTLS_V12, 0, 37}, {DTLS_V12, 1, 29}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " chacha " << c.chacha);
        DtlsRecordPeers p(c.version, c.chacha);
        std::string a = p.data("first"), b = p.data(std::string(1200, 'x'));
        EXPECT_EQ(a.size(), 5 + c.overhead);
        p.read(a + b);  // two records in one datagram
        ASSERT_EQ(p.got.size(), 2u);
        EXPECT_EQ(p.got[0], "first");
        EXPECT_EQ(p.got[1], std::string(1200, 'x'));
        p.read(a);  // replayed
        std::string t = p.data("tampered");
        t[t.size() - 3] ^= 1;
        p.read(t);
        EXPECT_EQ(p.got.size(), 2u);
        EXPECT_EQ(dtls_stats(p.r).records_dropped, 2u);
        EXPECT_EQ(dtls_stats(p.r).records_received, 2u);
    }
}

TEST(NetDtlsRecord, dtls13_short_headers_and_the_16_bit_wrap) {
    for (u32 chacha : {0u, 1u}) {
        DtlsRecordPeers p(DTLS_V13, chacha);
        const DtlsKeys* k = &p.w->write;
        // 8-bit sequence with a length, then a record without a length taking the rest.
        p.read(dtls13_custom_record(k, 0, 0, 1, "short seq", 23) + dtls13_custom_record(k, 1, 1, 0, "rest", 23));
        ASSERT_EQ(p.got.size(), 2u);
        EXPECT_EQ(p.got[1], "rest");
        // Across the wrap of the 16-bit form.
        p.w->write.next_seq = 0xFFFE;
        p.r->read.highest = 0xFFFD;
        for (u32 i = 0; i < 4; i++) p.read(p.data("w" + std::to_string(i)));
        EXPECT_EQ(p.got.size(), 6u);
        EXPECT_EQ(p.r->read.highest, 0x10001u);
        // A record whose plaintext is all zeros has no content type: the endpoint fails.
        p.read(dtls13_custom_record(k, 0x10002, 1, 1, std::string(4, '\0'), 0));
        EXPECT_EQ(dtls_state(p.r), (u32)DTLS_STATE_FAILED);
        EXPECT_STREQ(dtls_error(p.r), "record without a content type");
        EXPECT_EQ(dtls_alert(p.r), DTLS_ALERT_UNEXPECTED_MESSAGE);
    }
}

TEST(NetDtlsRecord, next_epoch_record_advances_reading_and_the_old_epoch_still_opens) {
    DtlsRecordPeers p(DTLS_V13, 0);
    std::string old_epoch = p.data("epoch 3 late");
    dtls13_traffic_keys(&p.w->write, 0, 4, p.sn);  // the writer moved on
    p.read(p.data("epoch 4"));
    ASSERT_EQ(p.got.size(), 1u);
    EXPECT_EQ(p.r->read.epoch, 4u);
    EXPECT_EQ(p.r->prev_read.epoch, 3u);
    EXPECT_EQ(p.r->next_read.epoch, 5u);
    EXPECT_EQ(dtls_stats(p.r).key_updates, 1u);
    p.read(old_epoch);
    ASSERT_EQ(p.got.size(), 2u);
    EXPECT_EQ(p.got[1], "epoch 3 late");
}

TEST(NetDtlsRecord, epoch_and_content_type_rules_drop_what_is_not_wanted) {
    struct Case {
        const char* name;
        u16 version;
        u8 type;
        u64 epoch;
        u32 dropped;
    } cases[] = {
        {"epoch-0 application data", DTLS_V12, DTLS_CT_APPLICATION_DATA, 0, 1},
        {"epoch-0 alert after the handshake", DTLS_V12, DTLS_CT_ALERT, 0, 1},
        {"epoch-0 handshake after the handshake", DTLS_V12, DTLS_CT_HANDSHAKE, 0, 0},
        {"unknown content type", DTLS_V12, 30, 1, 1},
        {"change_cipher_spec", DTLS_V12, DTLS_CT_CHANGE_CIPHER_SPEC, 1, 0},
        {"application data in the handshake epoch", DTLS_V13, DTLS_CT_APPLICATION_DATA, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DtlsRecordPeers p(c.version, 0);
        if (c.epoch == 2) {
            dtls13_traffic_keys(&p.w->hs_write, 0, 2, p.iv);
            dtls13_traffic_keys(&p.r->hs_read, 0, 2, p.iv);
        }
        std::string body = c.type == DTLS_CT_HANDSHAKE ? std::string(12, '\0') : std::string("\x02\x28", 2);
        p.read(p.record(c.type, body, c.epoch));
        EXPECT_EQ(dtls_stats(p.r).records_dropped, c.dropped);
        EXPECT_EQ(dtls_state(p.r), (u32)DTLS_STATE_CONNECTED);
    }
    // A DTLS 1.2 record of epoch 2 has no keys.
    DtlsRecordPeers p(DTLS_V12, 0);
    std::string r = p.data("x");
    store_be16(&r[3], 2);
    p.read(r);
    EXPECT_EQ(dtls_stats(p.r).records_dropped, 1u);
    // An AES-GCM record with less than 24 bytes after the header is dropped before opening.
    std::string tiny = r.substr(0, 13 + 20);
    store_be16(&tiny[3], 1);
    store_be16(&tiny[11], 20);
    p.read(tiny);
    EXPECT_EQ(dtls_stats(p.r).records_dropped, 2u);
}

TEST(NetDtlsRecord, alerts_by_level_description_and_version) {
    struct Case {
        const char* name;
        u16 version;
        std::string alert;
        u32 state;
    } cases[] = {
        {"three bytes", DTLS_V12, std::string("\x02\x28\x00", 3), DTLS_STATE_CONNECTED},
        {"warning under 1.2", DTLS_V12, std::string("\x01\x2a", 2), DTLS_STATE_CONNECTED},
        {"warning under 1.3", DTLS_V13, std::string("\x01\x2a", 2), DTLS_STATE_FAILED},
        {"user_canceled under 1.2", DTLS_V12, std::string("\x02\x5a", 2), DTLS_STATE_CONNECTED},
        {"user_canceled under 1.3", DTLS_V13, std::string("\x02\x5a", 2), DTLS_STATE_CONNECTED},
        {"fatal", DTLS_V12, std::string("\x02\x28", 2), DTLS_STATE_FAILED},
        {"close_notify", DTLS_V13, std::string("\x01\x00", 2), DTLS_STATE_CLOSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DtlsRecordPeers p(c.version, 1);
        p.read(p.record(DTLS_CT_ALERT, c.alert, p.w->write.epoch));
        EXPECT_EQ(dtls_state(p.r), c.state);
        if (c.state == DTLS_STATE_FAILED) {
            EXPECT_STREQ(dtls_error(p.r), "peer sent an alert");
            EXPECT_EQ(dtls_alert(p.r), (u8)c.alert[1]);
            u8 buf[64];
            EXPECT_EQ(dtls_poll(p.r, buf, sizeof buf), 0u);  // nothing is sent back
        }
    }
}

TEST(NetDtlsRecord, plaintext_ack_acknowledges_nothing) {
    // Anyone can send a plaintext ACK: naming the server's records it would end the retransmission
    // of a flight the client never got.
    DtlsTestPair p;
    DtlsDesc cd = p.desc(0, 35), sd = p.desc(1, 35);
    p.start(cd, sd, 35);
    u8 buf[2048];
    for (u32 n; (n = dtls_poll(p.client, buf, sizeof buf)) != 0;) dtls_recv(p.server, buf, n, p.now);
    while (dtls_poll(p.server, buf, sizeof buf)) {
    }
    Dtls* d = p.server;
    ASSERT_EQ(d->step, 16);
    ASSERT_GT(d->sent_count, 1u);
    for (u64 epoch : {0ull, 2ull}) {
        SCOPED_TRACE(epoch);
        std::string a(2, '\0');
        store_be16(&a[0], (u16)(16 * d->sent_count));
        for (u32 i = 0; i < d->sent_count; i++) {
            a += std::string(16, '\0');
            store_be64(&a[a.size() - 16], d->sent[i].epoch);
            store_be64(&a[a.size() - 8], d->sent[i].record_number);
        }
        dtls_on_record(d, DTLS_CT_ACK, (const u8*)a.data(), (u32)a.size(), epoch, 0, p.now);
        u32 acked = 0;
        for (u32 i = 0; i < d->message_count; i++) acked += d->messages[i].acked;
        if (epoch == 0) {
            EXPECT_EQ(acked, 0u);
            EXPECT_TRUE(d->timer_armed);
        } else {
            EXPECT_EQ(d->message_count, 0u);  // a protected ACK ends the flight
            EXPECT_FALSE(d->timer_armed);
        }
    }
}

TEST(NetDtlsRecord, malformed_headers_end_the_datagram_uncounted) {
    DtlsRecordPeers p(DTLS_V13, 0);
    std::string good = p.data("kept");
    const std::string bad[] = {
        std::string("\x2c\x00", 2),                                               // 1.3 header cut short
        std::string("\x2c\x00\x00\x00\x40", 5),                                   // length past the datagram
        std::string("\x3c\x00\x00\x00\x11", 5),                                   // connection id bit
        std::string("\x17\xfe\xfd\x00\x00", 5),                                   // 1.2 header cut short
        std::string("\x17\xfd\xfd\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00", 13),  // bad version byte
    };
    for (const std::string& b : bad) p.read(b);
    p.read(bad[2] + good);  // the rest of the datagram goes with it
    EXPECT_TRUE(p.got.empty());
    EXPECT_EQ(dtls_stats(p.r).records_dropped, 0u);
    p.read(good);
    EXPECT_EQ(p.got.size(), 1u);
}

}  // namespace
