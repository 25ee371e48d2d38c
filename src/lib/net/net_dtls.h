// net_dtls.h: Dtls, the DTLS 1.2 / DTLS 1.3 endpoint that secures one WebRTC data-channel path:
// the endpoint record and its operations, the record layer (epoch-0 plaintext, DTLS 1.2 protected
// records, DTLS 1.3 unified headers with encrypted record numbers, replay windows), handshake
// messages and flights (fragmenting, reassembly, retransmission, DTLS 1.3 ACKs), both handshakes and
// DTLS 1.3 KeyUpdate. Each side presents a self-signed ECDSA P-256 certificate (`DtlsCert`) and
// trusts the peer by the SHA-256 fingerprint signalling gave it: the signalling channel must be
// authenticated for that to mean anything.
// Callers: the WebRTC transport (create, recv, poll, send, timers, close, free) and the transport
// tests; the record, flight and handshake functions below are the endpoint's own modules
// (net_dtls_record.cpp, net_dtls_flight.cpp, net_dtls12.cpp, net_dtls13.cpp), public for tests.
// Threads: one endpoint is used by one thread at a time; `on_data` runs inside dtls_recv.
// Errors: a failure moves the endpoint to DTLS_STATE_FAILED with a constant error text and a fatal
// alert that the next dtls_poll sends; the first failure wins. Peer bytes never assert.
// Never: owns a socket, a thread or a clock; allocates outside the handshake (records are sealed in
// place in the caller's buffer and opened into the stack, leaving received datagrams untouched);
// checks certificate chains, names or validity (the fingerprint is the whole trust decision).
#pragma once

#include "lib/base.h"
#include "lib/crypto/aes.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/crypto/sha256.h"
#include "lib/memory.h"
#include "lib/quic/quic_cursor.h"

enum DtlsStateValue {
    DTLS_STATE_HANDSHAKE = 0,
    DTLS_STATE_CONNECTED = 1,
    DTLS_STATE_CLOSED = 2,
    DTLS_STATE_FAILED = 3,
};

enum DtlsContentType {
    DTLS_CT_CHANGE_CIPHER_SPEC = 20,
    DTLS_CT_ALERT = 21,
    DTLS_CT_HANDSHAKE = 22,
    DTLS_CT_APPLICATION_DATA = 23,
    DTLS_CT_ACK = 26,
};

enum DtlsMsgType {
    DTLS_MSG_CLIENT_HELLO = 1,
    DTLS_MSG_SERVER_HELLO = 2,
    DTLS_MSG_HELLO_VERIFY_REQUEST = 3,
    DTLS_MSG_NEW_SESSION_TICKET = 4,
    DTLS_MSG_ENCRYPTED_EXTENSIONS = 8,
    DTLS_MSG_CERTIFICATE = 11,
    DTLS_MSG_SERVER_KEY_EXCHANGE = 12,
    DTLS_MSG_CERTIFICATE_REQUEST = 13,
    DTLS_MSG_SERVER_HELLO_DONE = 14,
    DTLS_MSG_CERTIFICATE_VERIFY = 15,
    DTLS_MSG_CLIENT_KEY_EXCHANGE = 16,
    DTLS_MSG_FINISHED = 20,
    DTLS_MSG_KEY_UPDATE = 24,
    DTLS_MSG_MESSAGE_HASH = 254,
};

enum DtlsAlertValue {
    DTLS_ALERT_CLOSE_NOTIFY = 0,
    DTLS_ALERT_UNEXPECTED_MESSAGE = 10,
    DTLS_ALERT_HANDSHAKE_FAILURE = 40,
    DTLS_ALERT_BAD_CERTIFICATE = 42,
    DTLS_ALERT_ILLEGAL_PARAMETER = 47,
    DTLS_ALERT_DECODE_ERROR = 50,
    DTLS_ALERT_DECRYPT_ERROR = 51,
    DTLS_ALERT_PROTOCOL_VERSION = 70,
    DTLS_ALERT_INTERNAL_ERROR = 80,
    DTLS_ALERT_USER_CANCELED = 90,
    DTLS_ALERT_UNSUPPORTED_EXTENSION = 110,
    DTLS_ALERT_CERTIFICATE_REQUIRED = 116,
};

constexpr u16 DTLS_V12 = 0xFEFD;
constexpr u16 DTLS_V13 = 0xFEFC;
constexpr u16 DTLS_SUITE13_AES = 0x1301;
constexpr u16 DTLS_SUITE13_CHACHA = 0x1303;
constexpr u16 DTLS_SUITE12_AES = 0xC02B;
constexpr u16 DTLS_SUITE12_CHACHA = 0xCCA9;
constexpr u16 DTLS_GROUP_X25519 = 29;
constexpr u16 DTLS_GROUP_P256 = 23;
constexpr u16 DTLS_SIG_ECDSA_P256 = 0x0403;
constexpr u16 DTLS_SRTP_AEAD_AES_128_GCM = 0x0007;
constexpr u16 DTLS_SRTP_AES128_CM_SHA1_80 = 0x0001;

constexpr u32 DTLS_MAX_MESSAGE = 16384;  // largest handshake message reassembled
constexpr u32 DTLS_REASM_SLOTS = 8;      // messages in reassembly, also the window ahead of the expected one
constexpr u32 DTLS_FLIGHT_MESSAGES = 8;
constexpr u32 DTLS_SENT_RECORDS = 64;
constexpr u32 DTLS_ACK_ENTRIES = 32;        // the ACK list at first; it doubles up to DTLS_ACK_ENTRIES_MAX
constexpr u32 DTLS_ACK_ENTRIES_MAX = 4096;  // 64 KiB, however a peer cuts its flights
constexpr i32 DTLS_STEP_COMPLETE = 19;
constexpr i32 DTLS_STEP_SERVER_HELLO_WAIT = 11;
constexpr u64 DTLS_AES_RECORD_LIMIT = 0x800000;  // DTLS 1.3 AES-GCM records per write epoch before a KeyUpdate
constexpr u64 DTLS_MAX_RTO_US = 8000000;
constexpr u64 DTLS_MAX_RECORD_NUMBER = 1ull << 48;  // records per write epoch: the wire field's range

// Protection state of one epoch in one direction.
struct DtlsKeys {
    AesGcm gcm;          // AES suites: AES-128-GCM of the 16-byte key
    u8 chacha_key[32];   // ChaCha suites
    AesKey sn_aes;       // DTLS 1.3 record-number key, AES suites
    u8 sn_chacha[32];    // DTLS 1.3 record-number key, ChaCha suites
    u8 iv[12];           // DTLS 1.2 AES-GCM uses the first 4 bytes (implicit nonce)
    u8 secret[32];       // DTLS 1.3 traffic secret: the source of the next epoch
    u64 epoch;
    u32 chacha;
    u32 valid;
    u64 next_seq;        // write: next record number of this epoch
    u64 highest;         // read: highest record number accepted
    u64 bitmap;          // read: bit i set = record highest - i accepted
    u32 window_valid;    // read: clear until the first record
};

// A self-signed P-256 certificate and its key, owned by the caller and borrowed by endpoints.
struct DtlsCert {
    u8 der[1024];
    u32 der_len;
    u8 private_key[32];
    u8 public_key[65];  // 0x04, X, Y
    u8 fingerprint[32]; // SHA-256 of der
    u32 refs;           // kept by the owner; endpoints only read the record
};

typedef void DtlsDataFn(void* user, const u8* data, u32 length);

struct DtlsDesc {
    u32 is_server;
    u32 versions;     // bit 1 = DTLS 1.2, bit 2 = DTLS 1.3; 0 = both
    u32 groups;       // bit 1 = X25519, bit 2 = P-256; 0 = both
    u32 cipher_pref;  // 0: AES first when the processor has AES instructions; 1: AES first; else ChaCha first
    const DtlsCert* cert;
    u8 peer_fingerprint[32];
    u32 mtu;          // 0 = 1200
    u64 rto_us;       // 0 = 200 ms
    u64 timeout_us;   // handshake limit; 0 = 40 s
    DtlsDataFn* on_data;
    void* user;
    CryptoRng* rng;
    Allocator* alloc;
};

struct DtlsFlightMsg {
    u32 offset;  // in the flight buffer
    u32 length;  // body (or ChangeCipherSpec payload) bytes
    u64 epoch;
    u16 message_seq;
    u16 transmission;  // transmission at which its first fragment was last sent
    u16 fragments_sent;
    u16 fragments_acked;
    u8 content_type;
    u8 msg_type;
    u8 whole_sent;
    u8 acked;
};

struct DtlsReasmSlot {
    u8* data;
    u8* bitmap;
    u32 length;
    u32 received;
    u64 epoch;
    u16 message_seq;
    u8 msg_type;
    u8 in_use;
};

struct DtlsSentRecord {
    u64 epoch;
    u64 record_number;
    u16 transmission;
    u8 message;
    u8 acked;
};

struct DtlsRecordNumber {
    u64 epoch;
    u64 sequence;
};

struct DtlsStats {
    u64 records_sent;
    u64 records_received;
    u64 records_dropped;
    u32 retransmits;
    u32 key_updates;
    u32 restarts;
};

struct Dtls {
    DtlsDesc desc;
    i32 step;
    u32 state;
    const char* error;
    u8 alert;
    u8 alert_pending;
    u8 alert_to_send;
    u16 version;
    u16 suite;
    u16 group;
    u32 chacha;
    u32 aes_preferred;
    u32 retried;  // a HelloRetryRequest happened
    u32 secure_renegotiation;
    u32 client_point_formats;
    u16 srtp_profile;
    u16 retry_group;  // the group a HelloRetryRequest asked for
    u32 cert_requested;
    u32 key_update_in_flight;
    u32 key_update_pending;
    u8 client_random[32];
    u8 server_random[32];
    u8 cookie_len;
    u8 cookie[255];
    u8 cert_context_len;
    u8 cert_context[255];
    u8 x25519_private[32];
    u8 x25519_public[32];
    u8 p256_private[32];
    u8 p256_public[65];
    u32 p256_ready;
    u8 peer_key[65];
    u8 peer_share[65];
    u32 peer_share_len;
    u8 master_secret[48];
    u8 handshake_secret[32];
    u8 client_hs_secret[32];
    u8 server_hs_secret[32];
    Sha256 transcript12;
    Sha256 transcript13;
    u16 recv_seq;
    u16 send_seq;
    u32 recv_seq_known;
    DtlsReasmSlot slots[DTLS_REASM_SLOTS];
    u8* flight;
    u32 flight_used;
    u32 flight_capacity;
    DtlsFlightMsg messages[DTLS_FLIGHT_MESSAGES];
    u32 message_count;
    u32 cursor;
    u32 fragment_offset;
    u32 sending;
    u32 timer_armed;
    u32 repeat_on_timer;
    u64 timer_deadline;
    u64 last_send;
    u64 timeout;
    u16 transmission;
    DtlsSentRecord* sent;  // DTLS_SENT_RECORDS at first, doubling while a transmission needs more
    u32 sent_count;
    u32 sent_capacity;
    DtlsRecordNumber* acks;  // sorted, not yet acknowledged; grows while a flight has more records
    u32 ack_count;
    u32 ack_capacity;
    u32 ack_pending;
    u64 epoch0_seq;
    u64 last_handshake_epoch;
    DtlsKeys hs_write;
    DtlsKeys write;
    DtlsKeys hs_read;
    DtlsKeys prev_read;
    DtlsKeys read;
    DtlsKeys next_read;
    u64 deadline;
    DtlsStats stats;
};

// ---- endpoint (net_dtls.cpp) ----

Dtls* dtls_create(const DtlsDesc* desc, u64 now);
void dtls_free(Dtls* d);
u64 dtls_next_timeout(const Dtls* d);  // all ones when nothing is due
void dtls_on_timeout(Dtls* d, u64 now);
void dtls_recv(Dtls* d, const u8* datagram, u32 length, u64 now);
// Length of the next datagram to send, 0 when there is none.
u32 dtls_poll(Dtls* d, u8* out, u32 capacity);
// Length of the datagram holding one application-data record; 0 when not connected, when it does not
// fit, or when the write epoch has used all its record numbers.
u32 dtls_send(Dtls* d, const u8* data, u32 length, u8* out, u32 capacity, u64 now);
void dtls_close(Dtls* d);
void dtls_key_update(Dtls* d, u64 now);
u32 dtls_state(const Dtls* d);
const char* dtls_error(const Dtls* d);
u8 dtls_alert(const Dtls* d);
u32 dtls_version(const Dtls* d);  // 12, 13 or 0
u16 dtls_srtp_profile(const Dtls* d);
u32 dtls_is_chacha(const Dtls* d);
u32 dtls_overhead(const Dtls* d);
DtlsStats dtls_stats(const Dtls* d);
// 1 when a self-signed certificate "WebRTC" valid from now_s - 1 day for validity_s + 1 day was made.
u32 dtls_make_certificate(DtlsCert* cert, CryptoRng* rng, u64 now_s, u64 validity_s);

// The one failure path: first failure wins; alert 0 sends nothing.
void dtls_fail(Dtls* d, const char* text, u8 alert);
void* dtls_alloc(Dtls* d, u64 size);
void dtls_release(Dtls* d, void* p);

// ---- record layer (net_dtls_record.cpp) ----

// Header room before the payload and bytes the protection adds behind it, for writing in epoch.
u32 dtls_record_header(const Dtls* d, u64 epoch);
u32 dtls_record_overhead(const Dtls* d, u64 epoch);
// The payload stands at buffer + dtls_record_header; seals in place, returns the record length, 0 when
// the protected epoch has used all its record numbers.
u32 dtls_record_write(Dtls* d, u64 epoch, u8 content_type, u8* buffer, u32 payload_len, u64* record_number);
// Reads and dispatches the first record; returns the bytes it took, 0 when the rest is unusable.
u32 dtls_record_read(Dtls* d, const u8* bytes, u32 length, u64 now);
void dtls_on_record(Dtls* d, u8 content_type, const u8* payload, u32 length, u64 epoch, u64 record_number, u64 now);
void dtls_record_number_mask(const DtlsKeys* keys, const u8 sample[16], u8 mask[16]);
// The 64-bit record number nearest the expected one whose low `bits` (8 or 16) are `received`.
u64 dtls_record_number_expand(const DtlsKeys* keys, u32 bits, u64 received);
int dtls_replay_check(const DtlsKeys* keys, u64 record_number);  // 1 = acceptable
void dtls_replay_update(DtlsKeys* keys, u64 record_number);
// Sets a state from raw key material (sn may be null under DTLS 1.2); counters start at 0.
void dtls_keys_set(DtlsKeys* keys, u32 chacha, u64 epoch, const u8* key, const u8 iv[12], const u8* sn);
void dtls_keys_wipe(DtlsKeys* keys);

// ---- handshake messages and flights (net_dtls_flight.cpp) ----

void dtls_flight_reset(Dtls* d);
// A writer over `room` free bytes for the body of a new message (no room after "flight has too many messages").
QuicWriter dtls_flight_begin(Dtls* d, u8 content_type, u8 msg_type, u64 epoch, u32 room);
int dtls_flight_end(Dtls* d, QuicWriter* w);
// Arms a built flight; with timer 0 it is sent once and repeated only when the peer repeats.
void dtls_flight_arm(Dtls* d, u64 now, u32 timer);
// The peer has the whole flight: timeout back to rto_us, nothing left to send or repeat.
void dtls_flight_done(Dtls* d);
u32 dtls_flight_output(Dtls* d, u8* buffer, u32 limit);
u32 dtls_ack_output(Dtls* d, u8* buffer, u32 limit);
void dtls_on_handshake_record(Dtls* d, const u8* payload, u32 length, u64 epoch, u64 record_number, u64 now);
void dtls_on_ack(Dtls* d, const u8* payload, u32 length, u64 now);
void dtls_on_message(Dtls* d, u8 msg_type, u16 message_seq, const u8* body, u32 length, u64 epoch, u64 now);
void dtls_transcript_add(Dtls* d, u8 msg_type, u16 message_seq, const u8* body, u32 length);
void dtls_transcript_hash(const Dtls* d, u8 out[32]);
// The ServerHello random that marks a HelloRetryRequest (SHA-256 of "HelloRetryRequest").
extern const u8 dtls_hrr_random[32];
// 1 when a ServerHello body carries the HelloRetryRequest random.
int dtls_is_hello_retry(const u8* body, u32 length);
// The Certificate message of the chosen version with our certificate.
int dtls_write_certificate(Dtls* d, u64 epoch);
// Parses a received Certificate and checks it against the fingerprint; 1 when it passes.
int dtls_on_certificate(Dtls* d, const u8* body, u32 length);
int dtls_check_peer_certificate(Dtls* d, const u8* der, u32 length);
void dtls_write_signature(Dtls* d, QuicWriter* w, const u8 digest[32]);
int dtls_verify_signature(Dtls* d, QuicReader* r, const u8 digest[32]);

// ---- hello exchange and DTLS 1.2 (net_dtls12.cpp) ----

// What the server takes from a ClientHello; pointers into the message body.
struct DtlsClientHello {
    u16 legacy_version;
    const u8* random;
    const u8* session_id;
    u32 session_id_len;
    u32 cookie_len;
    QuicReader suites;
    QuicReader groups;
    QuicReader point_formats;
    QuicReader signature_schemes;
    QuicReader versions;
    QuicReader shares;
    u16 srtp_profile;
    u8 has_groups, has_point_formats, has_signatures, has_versions, has_shares, has_srtp, has_ems, has_renegotiation;
};

// What the client takes from a ServerHello; pointers into the message body.
struct DtlsServerHello {
    u16 legacy_version;
    const u8* random;
    u32 session_id_len;
    u16 suite;
    u16 selected_version;
    u16 share_group;
    u16 srtp_profile;
    const u8* share;
    u32 share_len;
    const u8* cookie;
    u32 cookie_len;
    u8 compression;
    u8 has_share, has_cookie, has_ems, has_versions;
};

void dtls_client_hello(Dtls* d, u64 now);
void dtls_on_hello_verify(Dtls* d, const u8* body, u32 length, u64 now);
void dtls_on_server_hello(Dtls* d, u16 message_seq, const u8* body, u32 length, u64 now);
int dtls_parse_client_hello(Dtls* d, const u8* body, u32 length, DtlsClientHello* out);
void dtls_on_client_hello(Dtls* d, u16 message_seq, const u8* body, u32 length, u64 now);
void dtls12_server_flight(Dtls* d, u16 message_seq, const DtlsClientHello* ch, u64 now);
void dtls12_on_server_key_exchange(Dtls* d, const u8* body, u32 length);
void dtls12_on_certificate_request(Dtls* d, const u8* body, u32 length);
void dtls12_client_flight(Dtls* d, u64 now);
void dtls12_on_client_key_exchange(Dtls* d, const u8* body, u32 length);
void dtls12_on_certificate_verify(Dtls* d, const u8* body, u32 length, const u8 transcript[32]);
void dtls12_client_finished_check(Dtls* d, const u8* body, u32 length, const u8 transcript[32]);
void dtls12_server_finished(Dtls* d, const u8* body, u32 length, const u8 transcript[32], u64 now);
void dtls12_prf(const u8* secret, u32 secret_len, const char* label, const u8* seed1, u32 seed1_len, const u8* seed2,
                u32 seed2_len, u8* out, u32 out_len);
void dtls12_derive_keys(Dtls* d, const u8 shared[32]);
int dtls_ecdh(Dtls* d, u16 group, const u8* share, u32 share_len, u8 shared[32]);
int dtls_p256_ready(Dtls* d);
u16 dtls_pick_group(const Dtls* d, QuicReader groups);
u16 dtls_pick_suite(const Dtls* d, QuicReader suites, u16 version);
int dtls_list_has_u16(QuicReader list, u16 value);
// Marks the handshake complete: timer and flight off, step 19, connected.
void dtls_handshake_complete(Dtls* d);

// ---- DTLS 1.3 (net_dtls13.cpp) ----

void dtls13_on_server_hello(Dtls* d, const DtlsServerHello* sh, const u8* body, u32 length, u64 now);
void dtls13_server_flight(Dtls* d, u16 message_seq, const DtlsClientHello* ch, u16 suite, u64 now);
void dtls13_on_encrypted_extensions(Dtls* d, const u8* body, u32 length);
void dtls13_on_certificate_request(Dtls* d, const u8* body, u32 length);
void dtls13_on_certificate_verify(Dtls* d, const u8* body, u32 length, const u8 transcript[32]);
void dtls13_client_finished(Dtls* d, const u8* body, u32 length, const u8 transcript[32], u64 now);
void dtls13_server_finished_check(Dtls* d, const u8* body, u32 length, const u8 transcript[32]);
void dtls13_handshake_secrets(Dtls* d, const u8 shared[32]);
void dtls13_application_secrets(Dtls* d, const u8 transcript[32]);
void dtls13_traffic_keys(DtlsKeys* keys, u32 chacha, u64 epoch, const u8 secret[32]);
void dtls13_transcript_to_message_hash(Dtls* d);
void dtls_cert_verify_digest(const u8 transcript[32], u32 server, u8 out[32]);
void dtls13_start_key_update(Dtls* d, u64 now);
void dtls13_on_post_handshake(Dtls* d, u8 msg_type, const u8* body, u32 length, u64 epoch, u64 now);
void dtls13_read_epoch_advance(Dtls* d);
void dtls13_write_epoch_advance(Dtls* d);
