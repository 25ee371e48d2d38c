// net_dtls_flight.cpp: DTLS handshake messages and flights: the flight buffer, fragmenting into
// datagrams, retransmission, reassembly, DTLS 1.3 ACKs, the transcripts, the step dispatch, the
// Certificate forms, the peer-certificate check and CertificateVerify signatures.
#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/p256.h"
#include "lib/net/net_dtls.h"
#include "lib/quic/quic_x509.h"

// Keeps the handshake's messages whole in both directions and cuts or joins them at the record
// layer. Outgoing messages are appended to one buffer between dtls_flight_begin and
// dtls_flight_end; dtls_flight_arm then starts a transmission, and dtls_flight_output fills one
// datagram per call until it clears sending. A retransmission is the same flight armed again.
// Incoming records go through dtls_on_handshake_record and dtls_reassemble to dtls_on_message,
// strictly in message_seq order, and the step picks the handler. All of this state lives in Dtls,
// so a message must be ended before the next is begun.
void dtls_flight_reset(Dtls* d) {
    d->message_count = 0;
    d->flight_used = 0;
    d->sending = 0;
    d->timer_armed = 0;
    d->sent_count = 0;
    d->key_update_in_flight = 0;
    // In DTLS 1.3 the next handshake flight itself acknowledges the peer's previous one, so
    // records listed during the handshake can be dropped. Once the handshake is complete nothing
    // acknowledges implicitly, and the list has to survive until an ACK is written.
    if (d->step != DTLS_STEP_COMPLETE) d->ack_count = 0;
}

// Grows to twice the capacity or to the exact need, whichever is larger: with capacity 1000 and
// 900 used, room 300 gives 2000, while room 2000 gives 2900. The buffer moves when it grows, which
// is why messages hold an offset into it and not a pointer.
static void dtls_flight_reserve(Dtls* d, u32 room) {
    u64 need = (u64)d->flight_used + room;
    if (need <= d->flight_capacity) return;
    u64 cap = (u64)d->flight_capacity * 2 > need ? (u64)d->flight_capacity * 2 : need;
    u8* grown = (u8*)dtls_alloc(d, cap);
    if (d->flight) {
        memcpy(grown, d->flight, d->flight_used);
        crypto_wipe(d->flight, d->flight_capacity);
        dtls_release(d, d->flight);
    }
    d->flight = grown;
    d->flight_capacity = (u32)cap;
}

// Prepares the next message slot and returns a writer limited to room bytes, so room must cover
// the whole body. Neither message_count nor flight_used moves until dtls_flight_end, so a second
// begin before that would take the same slot and the same bytes. With the table full, the writer
// comes back already in error and dtls_flight_end refuses it.
QuicWriter dtls_flight_begin(Dtls* d, u8 content_type, u8 msg_type, u64 epoch, u32 room) {
    QuicWriter w = {};
    if (d->message_count >= DTLS_FLIGHT_MESSAGES) {
        dtls_fail(d, "flight has too many messages", DTLS_ALERT_INTERNAL_ERROR);
        w.error = 1;
        return w;
    }
    dtls_flight_reserve(d, room);
    DtlsFlightMsg* m = &d->messages[d->message_count];
    memset(m, 0, sizeof *m);
    m->offset = d->flight_used;
    m->epoch = epoch;
    m->content_type = content_type;
    m->msg_type = msg_type;
    quic_wr_init(&w, d->flight + d->flight_used, room);
    return w;
}

// Commits the message begun last: takes its length from the writer, then claims the slot and the
// bytes. Only handshake messages use up a message_seq, so a ChangeCipherSpec leaves no gap in the
// numbering.
int dtls_flight_end(Dtls* d, QuicWriter* w) {
    if (w->error || d->state == DTLS_STATE_FAILED || d->message_count >= DTLS_FLIGHT_MESSAGES) {
        dtls_fail(d, "flight message overflow", DTLS_ALERT_INTERNAL_ERROR);
        return 0;
    }
    DtlsFlightMsg* m = &d->messages[d->message_count++];
    m->length = quic_wr_offset(w, d->flight + m->offset);
    d->flight_used += m->length;
    if (m->content_type == DTLS_CT_HANDSHAKE) {
        m->message_seq = d->send_seq++;
        // Outgoing messages enter the transcript here, once and unfragmented, so retransmitting
        // them never changes the hash. Messages sent after completion still take a sequence number
        // but are not hashed.
        if (d->step != DTLS_STEP_COMPLETE) {
            dtls_transcript_add(d, m->msg_type, m->message_seq, d->flight + m->offset, m->length);
        }
    }
    return 1;
}

// Forgets a flight that needs no more sending. With message_count at 0, a repeat from the peer no
// longer triggers a retransmission. key_update_in_flight is left alone, unlike in
// dtls_flight_reset, because dtls_on_ack reads it right after this call.
void dtls_flight_done(Dtls* d) {
    d->timeout = d->desc.rto_us;
    d->sending = 0;
    d->timer_armed = 0;
    d->message_count = 0;
    d->flight_used = 0;
    d->sent_count = 0;
}

// Starts a transmission from the first message. The new transmission number is what separates ACKs
// for this sending from late ones for an earlier sending. timer says whether the flight is also
// repeated on timeout, and is kept in repeat_on_timer so that a resend provoked by the peer uses
// the same setting.
void dtls_flight_arm(Dtls* d, u64 now, u32 timer) {
    d->transmission++;
    d->last_send = now;
    d->timer_deadline = now + d->timeout;
    d->cursor = 0;
    d->fragment_offset = 0;
    d->sending = 1;
    d->timer_armed = timer;
    d->repeat_on_timer = timer;
}

// Keeps the sent records an ACK can still count: not yet acknowledged and of their message's
// current transmission. Repeats of a flight would otherwise fill the table with records of earlier
// transmissions.
static void dtls_sent_compact(Dtls* d) {
    u32 kept = 0;
    for (u32 i = 0; i < d->sent_count; i++) {
        const DtlsSentRecord* s = &d->sent[i];
        if (s->acked || s->message >= d->message_count || s->transmission != d->messages[s->message].transmission)
            continue;
        d->sent[kept++] = *s;
    }
    d->sent_count = kept;
}

// Every record of the current transmission is remembered, however many a small datagram limit
// cuts the flight into: a message with a record left out could never be acknowledged.
static int dtls_sent_room(Dtls* d) {
    if (d->sent_count == d->sent_capacity) dtls_sent_compact(d);
    if (d->sent_count < d->sent_capacity) return 1;
    u32 cap = d->sent_capacity ? d->sent_capacity * 2 : DTLS_SENT_RECORDS;
    DtlsSentRecord* grown = (DtlsSentRecord*)dtls_alloc(d, (u64)cap * sizeof *grown);
    if (!grown) return 0;
    if (d->sent_count) memcpy(grown, d->sent, d->sent_count * sizeof *grown);
    dtls_release(d, d->sent);
    d->sent = grown;
    d->sent_capacity = cap;
    return 1;
}

// Writes as many records as fit in limit bytes and returns the bytes used. cursor and
// fragment_offset carry the position over to the next call, so a message may continue in the next
// datagram; sending stays set until the last message is out.
u32 dtls_flight_output(Dtls* d, u8* buffer, u32 limit) {
    u32 used = 0;
    for (;;) {
        if (d->cursor >= d->message_count) {
            d->sending = 0;
            return used;
        }
        DtlsFlightMsg* m = &d->messages[d->cursor];
        // A message the peer has fully acknowledged is left out, so a retransmission carries just
        // what is still missing.
        if (m->acked) {
            d->fragment_offset = 0;
            d->cursor++;
            continue;
        }
        u32 header = dtls_record_header(d, m->epoch), overhead = dtls_record_overhead(d, m->epoch);
        u32 room = limit - used;
        u8* out = buffer + used;
        if (m->content_type == DTLS_CT_CHANGE_CIPHER_SPEC) {
            if (room < header + overhead + 1) return used;
            out[header] = 1;
            used += dtls_record_write(d, m->epoch, DTLS_CT_CHANGE_CIPHER_SPEC, out, 1, nullptr);
            m->whole_sent = 1;
            d->cursor++;
            continue;
        }
        // Asks for the 12-byte fragment header plus at least one body byte, so a message with a
        // body advances with each record written. A message of length 0 still goes out, as one
        // empty fragment.
        if (room < header + overhead + 12 + 1) return used;
        u32 remaining = m->length - d->fragment_offset;
        // With limit 200 and, say, 30 bytes of header and overhead, fit is 158, so a 400-byte
        // message leaves as fragments of 158, 158 and 84 bytes.
        u32 fit = room - header - overhead - 12;
        u32 fragment = remaining < fit ? remaining : fit;
        // Does not squeeze a sliver under 64 bytes into the tail of a datagram when more of the
        // message would follow; it waits for the next datagram. The used > 0 test keeps this from
        // stalling: in an empty datagram even a small fragment is sent.
        if (fragment < remaining && fragment < 64 && used > 0) return used;
        // The first fragment of a sending restarts the message's counters. Records of the earlier
        // transmission then no longer match m->transmission and cannot add to fragments_acked.
        if (d->fragment_offset == 0) {
            m->transmission = d->transmission;
            m->fragments_sent = 0;
            m->fragments_acked = 0;
            m->whole_sent = 0;
        }
        // The header is type, 24-bit message length, 16-bit message_seq, 24-bit fragment offset
        // and 24-bit fragment length. Each 24-bit value is written in two parts, split
        // differently: the length as its top 16 bits then a byte, the offsets as a byte then the
        // low 16 bits.
        u8* h = out + header;
        h[0] = m->msg_type;
        store_be16(h + 1, (u16)(m->length >> 8));
        h[3] = (u8)m->length;
        store_be16(h + 4, m->message_seq);
        h[6] = (u8)(d->fragment_offset >> 16);
        store_be16(h + 7, (u16)d->fragment_offset);
        h[9] = (u8)(fragment >> 16);
        store_be16(h + 10, (u16)fragment);
        memcpy(h + 12, d->flight + m->offset + d->fragment_offset, fragment);
        u64 rn = 0;
        used += dtls_record_write(d, m->epoch, DTLS_CT_HANDSHAKE, out, 12 + fragment, &rn);
        // DTLS 1.2 has no ACK, so its records are not remembered; there a flight is repeated
        // whole.
        if (d->version != DTLS_V12 && dtls_sent_room(d)) {
            DtlsSentRecord* s = &d->sent[d->sent_count++];
            s->epoch = m->epoch;
            s->record_number = rn;
            s->transmission = d->transmission;
            s->message = (u8)d->cursor;
            s->acked = 0;
        }
        d->last_handshake_epoch = m->epoch;
        m->fragments_sent++;
        d->fragment_offset += fragment;
        if (d->fragment_offset >= m->length) {
            m->whole_sent = 1;
            d->fragment_offset = 0;
            d->cursor++;
        }
    }
}

// Writes one ACK record listing the oldest entries, under the newest write keys there are:
// application keys, then handshake keys (epoch 2), then plaintext. Returns 0 when there is nothing
// to acknowledge or not even one entry fits.
u32 dtls_ack_output(Dtls* d, u8* buffer, u32 limit) {
    u64 epoch = d->write.valid ? d->write.epoch : d->hs_write.valid ? 2 : 0;
    u32 header = dtls_record_header(d, epoch), overhead = dtls_record_overhead(d, epoch);
    if (d->ack_count == 0 || limit < header + overhead + 2 + 16) return 0;
    // Each record number takes 16 bytes, 8 of epoch and 8 of sequence, after a 2-byte length. If
    // 100 bytes are left for the body, fit is 6; with 8 entries waiting, 6 are sent and 2 move to
    // the front of the list.
    u32 fit = (limit - header - overhead - 2) / 16;
    u32 n = d->ack_count < fit ? d->ack_count : fit;
    u8* p = buffer + header;
    store_be16(p, (u16)(n * 16));
    for (u32 i = 0; i < n; i++) {
        store_be64(p + 2 + 16 * i, d->acks[i].epoch);
        store_be64(p + 10 + 16 * i, d->acks[i].sequence);
    }
    // What did not fit goes in the next ACK: a record left out would be sent again and again.
    d->ack_count -= n;
    memmove(d->acks, d->acks + n, d->ack_count * sizeof d->acks[0]);
    if (d->ack_count) d->ack_pending = 1;
    return dtls_record_write(d, epoch, DTLS_CT_ACK, buffer, 2 + 16 * n, nullptr);
}

// Keeps the list sorted by epoch and then sequence, without duplicates, so a record received twice
// is listed once. At DTLS_ACK_ENTRIES_MAX, or when growing fails, the new record is not listed.
static void dtls_ack_insert(Dtls* d, u64 epoch, u64 sequence) {
    u32 at = 0;
    while (at < d->ack_count && (d->acks[at].epoch < epoch ||
                                 (d->acks[at].epoch == epoch && d->acks[at].sequence < sequence))) {
        at++;
    }
    if (at < d->ack_count && d->acks[at].epoch == epoch && d->acks[at].sequence == sequence) return;
    // Every record of a flight is listed, however many a small datagram limit cuts it into: one
    // left out would have the peer send its flight again until the handshake's deadline.
    if (d->ack_count == d->ack_capacity) {
        if (d->ack_capacity >= DTLS_ACK_ENTRIES_MAX) return;
        u32 cap = d->ack_capacity ? d->ack_capacity * 2 : DTLS_ACK_ENTRIES;
        DtlsRecordNumber* grown = (DtlsRecordNumber*)dtls_alloc(d, (u64)cap * sizeof *grown);
        if (!grown) return;
        if (d->ack_count) memcpy(grown, d->acks, d->ack_count * sizeof *grown);
        dtls_release(d, d->acks);
        d->acks = grown;
        d->ack_capacity = cap;
    }
    memmove(&d->acks[at + 1], &d->acks[at], (d->ack_count - at) * sizeof d->acks[0]);
    d->acks[at] = {epoch, sequence};
    d->ack_count++;
}

// A message seen again suggests that the peer lost our answer, so the current flight is armed
// again without waiting for the timer. A repeated peer flight arrives as several fragments; the
// sending flag and the half-RTO pause since last_send let the first of them trigger a resend and
// hold back the rest.
static void dtls_retransmit_on_repeat(Dtls* d, u64 now) {
    if (d->message_count == 0 || d->sending || now - d->last_send < d->desc.rto_us / 2) return;
    dtls_flight_arm(d, now, d->repeat_on_timer);
    d->stats.retransmits++;
}

static void dtls_slot_free(Dtls* d, DtlsReasmSlot* s) {
    dtls_release(d, s->data);
    dtls_release(d, s->bitmap);
    memset(s, 0, sizeof *s);
}

// One fragment; 1 when it was accepted.
static int dtls_reassemble(Dtls* d, u8 msg_type, u32 length, u16 seq, u32 offset, const u8* fragment, u32 fragment_len,
                           u64 epoch, u64 now) {
    // offset is checked against length first, so that length - offset cannot wrap in the last
    // test.
    if (length > DTLS_MAX_MESSAGE || offset > length || fragment_len > length - offset) return 0;
    // The numbering starts from whatever message_seq the first ClientHello carries, and no other
    // message type can start it.
    if (!d->recv_seq_known) {
        if (msg_type != DTLS_MSG_CLIENT_HELLO) return 0;
        d->recv_seq = seq;
        d->recv_seq_known = 1;
    }
    // An already delivered message counts as accepted, so under DTLS 1.3 its record is
    // acknowledged again: the peer repeating it may have missed the first ACK.
    if (seq < d->recv_seq) {
        dtls_retransmit_on_repeat(d, now);
        return 1;
    }
    // Under DTLS 1.3 only the hellos travel in plaintext, and only until the handshake keys are
    // in: past that a plaintext record can only repeat what the peer already sent. A new message
    // in it is anyone's, and the epoch, step or post-handshake checks would fail the handshake or
    // the connection on it.
    if (epoch == 0 && d->version == DTLS_V13 &&
        (d->step == DTLS_STEP_COMPLETE || d->hs_read.valid ||
         (msg_type != DTLS_MSG_CLIENT_HELLO && msg_type != DTLS_MSG_SERVER_HELLO))) {
        return 0;
    }
    // seq is at least recv_seq here, so the difference is how far ahead the message lies. One too
    // far ahead for the slots returns 0, which does not count towards acknowledging its record,
    // and the peer can send it again.
    if ((u32)seq - d->recv_seq >= DTLS_REASM_SLOTS) return 0;
    DtlsReasmSlot* slot = nullptr;
    for (DtlsReasmSlot& s : d->slots) {
        if (s.in_use && s.message_seq == seq) slot = &s;
    }
    // A message is joined from fragments of one epoch: plaintext bytes never fill a protected
    // message, and a protected fragment replaces what plaintext ones had started.
    if (slot && slot->epoch != epoch) {
        if (epoch < slot->epoch) return 0;
        dtls_slot_free(d, slot);
        slot = nullptr;
    }
    if (slot) {
        // The slot's buffers were sized from the first fragment, so later ones must agree on type
        // and length before their bytes are written.
        if (slot->msg_type != msg_type || slot->length != length) return 0;
    } else {
        for (DtlsReasmSlot& s : d->slots) {
            if (!s.in_use) {
                slot = &s;
                break;
            }
        }
        if (!slot) return 0;
        slot->data = (u8*)dtls_alloc(d, length ? length : 1);
        slot->bitmap = (u8*)dtls_alloc(d, length / 8 + 1);
        slot->length = length;
        slot->received = 0;
        slot->epoch = epoch;
        slot->message_seq = seq;
        slot->msg_type = msg_type;
        slot->in_use = 1;
    }
    // The bitmap has one bit per body byte; byte 13 is bit 5 of bitmap[1]. Overlapping or repeated
    // fragments are skipped byte by byte and the first copy stays, so received equals length only
    // when every byte is there.
    for (u32 i = 0; i < fragment_len; i++) {
        u32 at = offset + i;
        u8 bit = (u8)(1u << (at & 7));
        if (slot->bitmap[at >> 3] & bit) continue;
        slot->bitmap[at >> 3] |= bit;
        slot->data[at] = fragment[i];
        slot->received++;
    }
    // Delivers each complete message whose turn it is, and repeats until a pass finds none. With
    // recv_seq 4, message 5 in slot 0 and message 4 in slot 1, the first pass delivers 4 and the
    // second delivers 5. A message of length 0 is complete at once. The state is tested before
    // each delivery because a handler can fail the connection.
    for (bool delivered = true; delivered;) {
        delivered = false;
        for (DtlsReasmSlot& s : d->slots) {
            if (d->state != DTLS_STATE_HANDSHAKE && d->state != DTLS_STATE_CONNECTED) break;
            if (!s.in_use || s.message_seq != d->recv_seq || s.received != s.length) continue;
            d->recv_seq++;
            dtls_on_message(d, s.msg_type, s.message_seq, s.data, s.length, s.epoch, now);
            // The body handed to dtls_on_message points into this slot, so the slot is freed only
            // afterwards, and a handler must copy whatever it wants to keep.
            dtls_slot_free(d, &s);
            delivered = true;
        }
    }
    return 1;
}

// Walks the fragments packed into one record, each behind its own 12-byte header, and stops at the
// first whose length runs past the record's end. Under DTLS 1.3 a protected record is then listed
// for acknowledgement by its record number. During the handshake it is just listed; after
// completion ack_pending asks for an ACK straight away.
void dtls_on_handshake_record(Dtls* d, const u8* p, u32 length, u64 epoch, u64 record_number, u64 now) {
    if (length < 12) return;
    u32 at = 0, accepted = 0;
    while (length - at >= 12 && (d->state == DTLS_STATE_HANDSHAKE || d->state == DTLS_STATE_CONNECTED)) {
        const u8* h = p + at;
        u32 msg_length = ((u32)h[1] << 16) | load_be16(h + 2);
        u16 seq = load_be16(h + 4);
        u32 offset = ((u32)h[6] << 16) | load_be16(h + 7);
        u32 fragment_len = ((u32)h[9] << 16) | load_be16(h + 10);
        if (fragment_len > length - at - 12) break;
        accepted |= (u32)dtls_reassemble(d, h[0], msg_length, seq, offset, h + 12, fragment_len, epoch, now);
        at += 12 + fragment_len;
    }
    if (d->version == DTLS_V13 && epoch >= 2 && accepted) {
        dtls_ack_insert(d, epoch, record_number);
        if (d->step == DTLS_STEP_COMPLETE) d->ack_pending = 1;
    }
}

// Matches the listed record numbers against the sent table and retires the flight once all its
// messages are acknowledged. The length must be exactly 2 + 16n with the first two bytes saying
// 16n, for example 34 bytes with a field of 32 for two records; otherwise the ACK is ignored.
void dtls_on_ack(Dtls* d, const u8* p, u32 length, u64 now) {
    if (length < 2 || load_be16(p) != length - 2 || (length - 2) % 16) return;
    for (u32 at = 2; at < length; at += 16) {
        u64 epoch = load_be64(p + at), sequence = load_be64(p + at + 8);
        for (u32 i = 0; i < d->sent_count; i++) {
            DtlsSentRecord* s = &d->sent[i];
            if (s->acked || s->epoch != epoch || s->record_number != sequence) continue;
            s->acked = 1;
            if (s->message >= d->message_count) continue;
            DtlsFlightMsg* m = &d->messages[s->message];
            if (s->transmission != m->transmission) continue;
            m->fragments_acked++;
            // Equal counts are not enough while a message is still going out: with 2 of 3
            // fragments sent and both acknowledged, the counts match but whole_sent is 0, and the
            // third fragment must still be sent.
            if (m->fragments_acked == m->fragments_sent && m->whole_sent) m->acked = 1;
        }
    }
    if (d->message_count == 0) return;
    for (u32 i = 0; i < d->message_count; i++) {
        if (!d->messages[i].acked) return;
    }
    dtls_flight_done(d);
    // The write epoch advances only after the peer has acknowledged the KeyUpdate, since before
    // that it may not have the new keys. An update requested in the meantime starts after this
    // step.
    if (d->key_update_in_flight) {
        d->key_update_in_flight = 0;
        dtls13_write_epoch_advance(d);
    }
    if (d->key_update_pending) dtls13_start_key_update(d, now);
}

// Until the version is settled, both hashes are fed, because the first messages count under either
// version. DTLS 1.2 hashes the 12-byte header as if the message had been sent in one fragment,
// with offset 0 and fragment length equal to the length; DTLS 1.3 hashes the 4-byte header without
// message_seq. Length 300 becomes 00 01 2C in both.
void dtls_transcript_add(Dtls* d, u8 msg_type, u16 seq, const u8* body, u32 length) {
    if (d->version != DTLS_V13) {
        u8 h[12] = {msg_type, (u8)(length >> 16), (u8)(length >> 8), (u8)length, (u8)(seq >> 8), (u8)seq,
                    0,        0,                  0,                 (u8)(length >> 16), (u8)(length >> 8), (u8)length};
        sha256_update(&d->transcript12, h, 12);
        sha256_update(&d->transcript12, body, length);
    }
    if (d->version != DTLS_V12) {
        u8 h[4] = {msg_type, (u8)(length >> 16), (u8)(length >> 8), (u8)length};
        sha256_update(&d->transcript13, h, 4);
        sha256_update(&d->transcript13, body, length);
    }
}

// Finalises a copy, so the running hash can take further messages.
void dtls_transcript_hash(const Dtls* d, u8 out[32]) {
    Sha256 copy = d->version == DTLS_V12 ? d->transcript12 : d->transcript13;
    sha256_final(&copy, out);
}

// Under DTLS 1.3 the hellos belong to epoch 0 and the rest of the handshake to epoch 2. Under DTLS
// 1.2 only Finished is protected, in epoch 1. Before a version is chosen everything is plaintext.
static int dtls_epoch_ok(const Dtls* d, u8 msg_type, u64 epoch) {
    if (d->version == DTLS_V13) {
        if (msg_type == DTLS_MSG_CLIENT_HELLO || msg_type == DTLS_MSG_SERVER_HELLO) return epoch == 0;
        return epoch == 2;
    }
    if (d->version == DTLS_V12) return msg_type == DTLS_MSG_FINISHED ? epoch == 1 : epoch == 0;
    return epoch == 0;
}

const u8 dtls_hrr_random[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                       0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                       0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// The random follows the 2-byte version field of a ServerHello, hence the offset 2 and the minimum
// of 34 bytes.
int dtls_is_hello_retry(const u8* body, u32 length) {
    return length >= 34 && memcmp(body + 2, dtls_hrr_random, 32) == 0;
}

void dtls_on_message(Dtls* d, u8 type, u16 seq, const u8* body, u32 length, u64 epoch, u64 now) {
    if (d->step == DTLS_STEP_COMPLETE) {
        dtls13_on_post_handshake(d, type, body, length, epoch, now);
        return;
    }
    // The next message in order shows that the peer is making progress, so any backed-off timeout
    // returns to its starting value and the retransmission timer stops.
    d->timeout = d->desc.rto_us;
    d->timer_armed = 0;
    if (!dtls_epoch_ok(d, type, epoch)) {
        dtls_fail(d, "handshake message in the wrong epoch", DTLS_ALERT_UNEXPECTED_MESSAGE);
        return;
    }
    u8 before[32] = {};
    // CertificateVerify and Finished cover the transcript up to but not including themselves, so
    // the hash must be taken before the message is added below.
    if (type == DTLS_MSG_CERTIFICATE_VERIFY || type == DTLS_MSG_FINISHED) dtls_transcript_hash(d, before);
    // A HelloRetryRequest is not hashed here: TLS 1.3 first replaces the first ClientHello in the
    // transcript with its hash, and the retry message has to come after that replacement.
    int client_hrr = !d->desc.is_server && type == DTLS_MSG_SERVER_HELLO && dtls_is_hello_retry(body, length);
    if (!client_hrr) dtls_transcript_add(d, type, seq, body, length);
    i32 step = d->step;
    switch (step) {
        case 0:
            if (type == DTLS_MSG_SERVER_HELLO) {
                dtls_on_server_hello(d, seq, body, length, now);
                return;
            }
            if (type == DTLS_MSG_HELLO_VERIFY_REQUEST && d->version == 0) {
                dtls_on_hello_verify(d, body, length, now);
                return;
            }
            break;
        case 1:
        case 8:
            if (type == DTLS_MSG_CERTIFICATE) {
                // The next step is entered only if the certificate was accepted; otherwise
                // dtls_on_certificate has already failed the handshake. Step 1 leads to 2 and step
                // 8 to 9.
                if (dtls_on_certificate(d, body, length)) d->step = step + 1;
                return;
            }
            break;
        case 2:
            if (type == DTLS_MSG_SERVER_KEY_EXCHANGE) {
                dtls12_on_server_key_exchange(d, body, length);
                return;
            }
            break;
        case 3:
        case 4:
            // CertificateRequest is optional and taken only in step 3, while ServerHelloDone is
            // taken in either step.
            if (type == DTLS_MSG_CERTIFICATE_REQUEST && step == 3) {
                dtls12_on_certificate_request(d, body, length);
                return;
            }
            if (type == DTLS_MSG_SERVER_HELLO_DONE) {
                dtls12_client_flight(d, now);
                return;
            }
            break;
        case 5:
            if (type == DTLS_MSG_FINISHED) {
                dtls12_client_finished_check(d, body, length, before);
                return;
            }
            break;
        case 6:
            if (type == DTLS_MSG_ENCRYPTED_EXTENSIONS) {
                dtls13_on_encrypted_extensions(d, body, length);
                return;
            }
            break;
        case 7:
            if (type == DTLS_MSG_CERTIFICATE_REQUEST) {
                dtls13_on_certificate_request(d, body, length);
                return;
            }
            // A server that wants no client certificate sends its Certificate directly, so this
            // skips step 8 and goes to 9.
            if (type == DTLS_MSG_CERTIFICATE) {
                if (dtls_on_certificate(d, body, length)) d->step = 9;
                return;
            }
            break;
        case 9:
        case 17:
            if (type == DTLS_MSG_CERTIFICATE_VERIFY) {
                dtls13_on_certificate_verify(d, body, length, before);
                return;
            }
            break;
        case 10:
            if (type == DTLS_MSG_FINISHED) {
                dtls13_client_finished(d, body, length, before, now);
                return;
            }
            break;
        case 11:
            if (type == DTLS_MSG_CLIENT_HELLO) {
                dtls_on_client_hello(d, seq, body, length, now);
                return;
            }
            break;
        case 12:
        case 16:
            if (type == DTLS_MSG_CERTIFICATE) {
                if (dtls_on_certificate(d, body, length)) d->step = step + 1;
                return;
            }
            break;
        case 13:
            if (type == DTLS_MSG_CLIENT_KEY_EXCHANGE) {
                dtls12_on_client_key_exchange(d, body, length);
                return;
            }
            break;
        case 14:
            if (type == DTLS_MSG_CERTIFICATE_VERIFY) {
                dtls12_on_certificate_verify(d, body, length, before);
                return;
            }
            break;
        case 15:
            if (type == DTLS_MSG_FINISHED) {
                dtls12_server_finished(d, body, length, before, now);
                return;
            }
            break;
        case 18:
            if (type == DTLS_MSG_FINISHED) {
                dtls13_server_finished_check(d, body, length, before);
                return;
            }
            break;
        default:
            break;
    }
    dtls_fail(d, "unexpected handshake message", DTLS_ALERT_UNEXPECTED_MESSAGE);
}

// Writes a list with our single certificate. For a 400-byte DER, DTLS 1.3 gives the list length
// 405 (3-byte length, DER, 2 bytes of empty extensions), and DTLS 1.2 gives 403. The 16 spare
// bytes in room cover the fixed framing, at most 9 bytes.
int dtls_write_certificate(Dtls* d, u64 epoch) {
    const DtlsCert* c = d->desc.cert;
    // Room for the list framing and, from a DTLS 1.3 client, the echoed request context.
    u32 room = c->der_len + 16 + (d->desc.is_server ? 0 : d->cert_context_len);
    QuicWriter w = dtls_flight_begin(d, DTLS_CT_HANDSHAKE, DTLS_MSG_CERTIFICATE, epoch, room);
    if (d->version == DTLS_V13) {
        quic_wr_u8(&w, d->desc.is_server ? 0 : d->cert_context_len);
        if (!d->desc.is_server) quic_wr_bytes(&w, d->cert_context, d->cert_context_len);
        quic_wr_u24(&w, c->der_len + 5);
        quic_wr_u24(&w, c->der_len);
        quic_wr_bytes(&w, c->der, c->der_len);
        quic_wr_u16(&w, 0);
    } else {
        quic_wr_u24(&w, c->der_len + 3);
        quic_wr_u24(&w, c->der_len);
        quic_wr_bytes(&w, c->der, c->der_len);
    }
    return dtls_flight_end(d, &w);
}

// Takes the first certificate of the list, the peer's own, and hands it to
// dtls_check_peer_certificate. An empty list is well formed here: der stays null, and the check
// reports that no certificate was sent.
int dtls_on_certificate(Dtls* d, const u8* body, u32 length) {
    QuicReader r = quic_rd_init(body, length);
    const u8* der = nullptr;
    u32 der_len = 0;
    if (d->version == DTLS_V13) {
        QuicReader context = quic_rd_vec(&r, QUIC_VEC_U8);
        QuicReader list = quic_rd_vec(&r, QUIC_VEC_U24);
        // We never send a CertificateRequest context, so a Certificate must echo an empty one.
        if (quic_rd_remaining(&context)) r.error = 1;
        if (!r.error && quic_rd_remaining(&r) == 0 && quic_rd_remaining(&list)) {
            QuicReader cert = quic_rd_vec(&list, QUIC_VEC_U24);
            QuicReader extensions = quic_rd_vec(&list, QUIC_VEC_U16);
            while (!extensions.error && quic_rd_remaining(&extensions)) {
                quic_rd_u16(&extensions);
                quic_rd_vec(&extensions, QUIC_VEC_U16);
            }
            if (list.error || extensions.error) r.error = 1;
            der = cert.cur;
            der_len = quic_rd_remaining(&cert);
        }
    } else {
        QuicReader list = quic_rd_vec(&r, QUIC_VEC_U24);
        if (!r.error && quic_rd_remaining(&r) == 0) {
            u32 first = 1;
            // Later certificates are walked just to check their framing; they are not used.
            while (!list.error && quic_rd_remaining(&list)) {
                QuicReader cert = quic_rd_vec(&list, QUIC_VEC_U24);
                if (first && !cert.error) {
                    der = cert.cur;
                    der_len = quic_rd_remaining(&cert);
                }
                first = 0;
            }
            if (list.error) r.error = 1;
        }
    }
    if (r.error || quic_rd_remaining(&r) != 0) {
        dtls_fail(d, "malformed Certificate", DTLS_ALERT_DECODE_ERROR);
        return 0;
    }
    return dtls_check_peer_certificate(d, der, der_len);
}

// The peer is identified by the SHA-256 of its whole DER certificate, which must equal the
// configured fingerprint, and the certificate is parsed only after that match. The key must be an
// uncompressed point, 0x04 followed by two 32-byte coordinates, which is the 65 bytes kept in
// peer_key for dtls_verify_signature.
int dtls_check_peer_certificate(Dtls* d, const u8* der, u32 length) {
    if (!der || length == 0) {
        dtls_fail(d, "peer sent no certificate",
                  d->desc.is_server ? DTLS_ALERT_CERTIFICATE_REQUIRED : DTLS_ALERT_BAD_CERTIFICATE);
        return 0;
    }
    u8 digest[32];
    sha256(der, length, digest);
    if (!crypto_equal(digest, d->desc.peer_fingerprint, 32)) {
        dtls_fail(d, "peer certificate does not match its fingerprint", DTLS_ALERT_BAD_CERTIFICATE);
        return 0;
    }
    QuicEcPublicKey key;
    if (!quic_x509_parse(der, length, &key) || key.bytes[0] != 0x04) {
        dtls_fail(d, "peer certificate key is not ECDSA P-256", DTLS_ALERT_BAD_CERTIFICATE);
        return 0;
    }
    memcpy(d->peer_key, key.bytes, 65);
    return 1;
}

// Appends the scheme, a 2-byte length and the DER signature. A P-256 signature in DER takes at
// most 72 bytes, two integers of up to 33 bytes with their headers, so 80 are enough. If signing
// fails, the writer's error flag makes dtls_flight_end refuse the message.
void dtls_write_signature(Dtls* d, QuicWriter* w, const u8 digest[32]) {
    u8 sig[64], der[80];
    if (!p256_sign(d->desc.cert->private_key, digest, d->desc.rng, sig)) {
        dtls_fail(d, "signing failed", DTLS_ALERT_INTERNAL_ERROR);
        w->error = 1;
        return;
    }
    u32 n = p256_sig_to_der(sig, der);
    quic_wr_u16(w, DTLS_SIG_ECDSA_P256);
    quic_wr_u16(w, n);
    quic_wr_bytes(w, der, n);
}

// Checks a signature against peer_key, so the peer's certificate must have been accepted first.
// The reader is left just past the signature. An unexpected scheme or broken framing and a
// signature that does not verify raise different alerts.
int dtls_verify_signature(Dtls* d, QuicReader* r, const u8 digest[32]) {
    u16 scheme = quic_rd_u16(r);
    QuicReader der = quic_rd_vec(r, QUIC_VEC_U16);
    if (r->error || scheme != DTLS_SIG_ECDSA_P256) {
        dtls_fail(d, "peer signed with an algorithm we did not offer", DTLS_ALERT_ILLEGAL_PARAMETER);
        return 0;
    }
    u8 sig[64];
    if (!p256_sig_from_der(der.cur, quic_rd_remaining(&der), sig) || !p256_verify(d->peer_key, digest, sig)) {
        dtls_fail(d, "peer signature does not verify", DTLS_ALERT_DECRYPT_ERROR);
        return 0;
    }
    return 1;
}
