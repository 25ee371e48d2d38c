// net_udp_wire.h: the UDP carrier's datagrams and their protection: hello (first byte 4), the
// stateless challenge (5) with its sealed cookie, first data (6), data (7) and plain data (8); the
// key schedule under the connection secret, AEAD packet protection with the 64-bit packet number in
// the nonce, the received-packet window that drops duplicates, the local-address test for plain
// mode and the hello retry schedule.
// Callers: the UDP carrier's connection code (server: answer a hello, check a first-data cookie;
// client: write hellos, open the challenge) and its fuzz entry.
// Threads: no shared state; any thread, each call on its own buffers and records.
// Errors: every parse or check returns 0 for a datagram to drop, never says why (the carrier drops
// without an answer), and leaves no key material behind on either path.
// Never: allocates, logs, keeps a token, cookie or secret past the call, or writes outside the
// buffers it is given.
#pragma once

#include "lib/base.h"
#include "lib/crypto/aes.h"
#include "os/os_net.h"

struct CryptoRng;

constexpr u32 NET_UDP_HELLO_SIZE = 169;
constexpr u32 NET_UDP_CHALLENGE_SIZE = 140;
constexpr u32 NET_UDP_COOKIE_SIZE = 94;
constexpr u32 NET_UDP_FIRST_DATA_HEADER = 101;
constexpr u32 NET_UDP_FIRST_DATA_MIN = 117;
constexpr u32 NET_UDP_CLIENT_HEADER = 7;
constexpr u32 NET_UDP_SERVER_HEADER = 3;
constexpr u32 NET_UDP_TAG = 16;
constexpr u32 NET_UDP_VERSION = 1;
// Salt of every HKDF extraction of the carrier (8 bytes, no terminator).
constexpr char NET_UDP_LABEL[9] = "mw/5 tcx";

enum {
    NET_UDP_HELLO = 4,
    NET_UDP_CHALLENGE = 5,
    NET_UDP_FIRST_DATA = 6,
    NET_UDP_DATA = 7,
    NET_UDP_PLAIN = 8,
};

enum {
    NET_UDP_CIPHER_AES128GCM = 0,
    NET_UDP_CIPHER_CHACHA20POLY1305 = 1,
};

// What a cookie seals (the server's whole memory of a hello, carried by the client).
struct NetUdpCookie {
    u8 nonce[24];
    u32 connection_id;
    u64 expiry_us;  // server clock
    u8 secret[32];
    u32 cipher;
    u32 plain;
    u64 address_tag;
};

// One direction's packet protection.
struct NetUdpKeys {
    u32 cipher;
    AesGcm gcm;     // cipher 0
    u8 chacha[32];  // cipher 1
    u8 iv[12];
};

// Received packet numbers: the largest, and a bit for each of the 62 numbers below it.
struct NetUdpRecvWindow {
    u32 any;  // 0 until the first packet
    u64 largest;
    u64 bitmap;  // bit k: largest - k - 1 was received
};

// Server policy for answering hellos.
struct NetUdpHelloPolicy {
    const u8* token_key;  // 32 bytes
    u64 token_app_id;
    const u8* cookie_key;  // 32 bytes
    u64 address_key;
    u64 handshake_timeout_us;  // also the cookie's lifetime
    u32 plain_allowed;         // the server's udp_plain
    u32 plain_public;          // grant plain mode to any address (test builds only)
};

// ---- Datagram kinds ----

static inline i32 net_udp_is_carrier_datagram(const u8* data, u32 length) {
    return length > 0 && data[0] >= NET_UDP_HELLO && data[0] <= NET_UDP_PLAIN;
}
// 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16; ::1, fc00::/7, fe80::/10; IPv4-mapped as IPv4.
i32 net_udp_addr_is_local(const OsNetAddress* address);
// Keyed 64-bit hash of the address as os_net_address_eq sees it: family, port, scope and the bytes
// in use (binds a cookie to the client's source).
u64 net_udp_addr_tag(const OsNetAddress* address, u64 address_key);
// Microseconds until the next hello after `sent` hellos: 200 ms, 400 ms, 800 ms, then 1.6 s.
static inline u64 net_udp_hello_delay_us(u32 sent) {
    return 200000ull << (sent < 3 ? sent : 3);
}

// ---- Handshake ----

// Writes the 169-byte hello; 0 when the token is not 164 bytes.
u32 net_udp_hello_write(u8 out[NET_UDP_HELLO_SIZE], u8 random_byte, u32 cipher, u32 ask_plain, const u8* token,
                        u32 token_length);
// Server: checks a hello and writes the 140-byte challenge for it; the connection id is the
// caller's (endpoint id byte and random bits, not in use). Returns 140, or 0 to drop. An expired
// token is still answered (the session's HELLO check refuses it with its own message).
u32 net_udp_hello_answer(const NetUdpHelloPolicy* policy, u64 now_us, u64 now_s, const OsNetAddress* source,
                         const u8* hello, u32 length, u32 connection_id, CryptoRng* rng,
                         u8 out[NET_UDP_CHALLENGE_SIZE]);
// Client: opens a challenge with the connection secret. 1 with the id, the plain flag and the
// cookie as sent; 0 to drop.
i32 net_udp_challenge_open(const u8 secret[32], const u8* datagram, u32 length, u32* connection_id, u32* plain,
                           u8 cookie[NET_UDP_COOKIE_SIZE]);
void net_udp_cookie_seal(const u8 cookie_key[32], const NetUdpCookie* cookie, u8 out[NET_UDP_COOKIE_SIZE]);
i32 net_udp_cookie_open(const u8 cookie_key[32], const u8 sealed[NET_UDP_COOKIE_SIZE], NetUdpCookie* out);
// Server: the cookie of a first-data datagram, checked against its header's id, the clock and the
// source address (the reserved-id check is the carrier's). 1 with the opened cookie; 0 to drop
// (out wiped).
i32 net_udp_first_data_cookie(const NetUdpHelloPolicy* policy, u64 now_us, const OsNetAddress* source,
                              const u8* datagram, u32 length, NetUdpCookie* out);

// ---- Keys and protection ----

void net_udp_challenge_key(const u8 secret[32], u8 out[32]);
// Both directions' keys from the secret, the cookie nonce and the connection id.
void net_udp_derive_keys(const u8 secret[32], const u8 cookie_nonce[24], u32 connection_id, u32 cipher, i32 is_server,
                         NetUdpKeys* send, NetUdpKeys* recv);
// Seals `length` frame bytes after the `header_length`-byte header in place; the tag follows them.
void net_udp_seal(const NetUdpKeys* keys, u64 packet_number, u8* packet, u32 header_length, u32 length);
// Opens in place; 1 when authentic. `length` counts the frames without the tag.
i32 net_udp_open(const NetUdpKeys* keys, u64 packet_number, u8* packet, u32 header_length, u32 length);

// ---- Received packet numbers ----

// The full number of a 16-bit field against the window.
u64 net_udp_pn_decode(const NetUdpRecvWindow* window, u16 truncated);
// 1 when p is new (not the largest, not 62 or more behind it, not marked).
i32 net_udp_pn_is_new(const NetUdpRecvWindow* window, u64 p);
// Records an authenticated p; 1 when it became the largest.
i32 net_udp_pn_record(NetUdpRecvWindow* window, u64 p);
