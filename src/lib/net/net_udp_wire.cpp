// net_udp_wire.cpp: the UDP carrier's hello, challenge, cookie and packet protection, and its
// received-packet window.
#include "lib/net/net_udp_wire.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/crypto/chacha_x25519.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/crypto/crypto_util.h"
#include "lib/crypto/hmac.h"
#include "lib/net/net_endpoint.h"
#include "lib/net/net_token.h"
#include "lib/quic/quic_frame.h"

// Builds and checks the datagrams of the UDP handshake and protects the packets that follow. A
// server answers a hello without storing anything: net_udp_hello_answer seals the connection's
// state into a cookie under its own key and wraps that in a challenge under a key derived from the
// token's secret. The client hands the cookie back in its first data, where
// net_udp_first_data_cookie restores the state, and both ends derive their packet keys from the
// secret, the cookie nonce and the id. A received packet number is to be decoded, tested as new,
// used to open the packet and only then recorded.
constexpr u32 NET_UDP_COOKIE_SEALED = 54;
constexpr u32 NET_UDP_CHALLENGE_SEALED = 99;

// ---- Addresses ----

static i32 net_udp_ipv4_is_local(const u8* a) {
    return a[0] == 10 || a[0] == 127 || (a[0] == 169 && a[1] == 254) || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
           (a[0] == 192 && a[1] == 168);
}

i32 net_udp_addr_is_local(const OsNetAddress* address) {
    const u8* a = address->address;
    if (address->family == OS_NET_FAMILY_IPV4) return net_udp_ipv4_is_local(a);
    if (address->family != OS_NET_FAMILY_IPV6) return 0;
    static const u8 loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const u8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(a, loopback, 16) == 0) return 1;
    if (memcmp(a, mapped, 12) == 0) return net_udp_ipv4_is_local(a + 12);
    return (a[0] & 0xFE) == 0xFC || (a[0] == 0xFE && (a[1] & 0xC0) == 0x80);
}

u64 net_udp_addr_tag(const OsNetAddress* address, u64 address_key) {
    // What os_net_address_eq compares, so a tag matches exactly when the carrier sees one address:
    // family, port, scope and the address bytes in use (an IPv4 address may leave the rest dirty).
    u8 bytes[24] = {};
    store_le16(bytes, address->family);
    store_le16(bytes + 2, address->port);
    store_le32(bytes + 4, address->scope_id);
    memcpy(bytes + 8, address->address, address->family == OS_NET_FAMILY_IPV4 ? 4 : 16);
    return wyhash(bytes, sizeof bytes, address_key, wyhash_default_secret);
}

// ---- Keys ----

void net_udp_challenge_key(const u8 secret[32], u8 out[32]) {
    u8 prk[32];
    hkdf_extract(NET_UDP_LABEL, 8, secret, 32, prk);
    hkdf_expand(prk, "challenge", 9, out, 32);
    crypto_wipe(prk, sizeof prk);
}

static void net_udp_derive_direction(const u8 prk[32], const char* name, u32 cipher, NetUdpKeys* keys) {
    char info[8];
    u8 key[32];
    const u32 key_len = cipher == NET_UDP_CIPHER_AES128GCM ? 16 : 32;
    // The info text has no terminator: "s2c key" is 7 bytes, then " iv" overwrites " ke" so that
    // the first 6 bytes read "s2c iv". Key and IV thus come from different expansions of one prk.
    memcpy(info, name, 3);
    memcpy(info + 3, " key", 4);
    hkdf_expand(prk, info, 7, key, key_len);
    memcpy(info + 3, " iv", 3);
    hkdf_expand(prk, info, 6, keys->iv, 12);
    keys->cipher = cipher;
    if (cipher == NET_UDP_CIPHER_AES128GCM)
        aes_gcm_init(&keys->gcm, key, 16);
    else
        memcpy(keys->chacha, key, 32);
    crypto_wipe(key, sizeof key);
}

// is_server decides which direction lands in send and which in recv, so one side's send keys equal
// the other's recv keys. Both ends must pass the same secret, nonce, id and cipher, or no packet
// will open.
void net_udp_derive_keys(const u8 secret[32], const u8 cookie_nonce[24], u32 connection_id, u32 cipher, i32 is_server,
                         NetUdpKeys* send, NetUdpKeys* recv) {
    u8 prk1[32], prk2[32], salt[28];
    hkdf_extract(NET_UDP_LABEL, 8, secret, 32, prk1);
    memcpy(salt, cookie_nonce, 24);
    // Salting the second extraction with the cookie nonce and the id gives new keys for each fresh
    // cookie, even when the same token secret is used again.
    store_be32(salt + 24, connection_id);
    hkdf_extract(salt, sizeof salt, prk1, 32, prk2);
    net_udp_derive_direction(prk2, "s2c", cipher, is_server ? send : recv);
    net_udp_derive_direction(prk2, "c2s", cipher, is_server ? recv : send);
    crypto_wipe(prk1, sizeof prk1);
    crypto_wipe(prk2, sizeof prk2);
    crypto_wipe(salt, sizeof salt);
}

static void net_udp_nonce(const NetUdpKeys* keys, u64 packet_number, u8 nonce[12]) {
    memcpy(nonce, keys->iv, 12);
    u8 pn[8];
    store_be64(pn, packet_number);
    // The number is XORed into the last 8 of the 12 IV bytes: packet 1 changes only nonce[11],
    // packet 256 only nonce[10]. A number must never be sealed twice with the same keys, since
    // that would repeat the nonce.
    for (u32 i = 0; i < 8; i++) nonce[4 + i] ^= pn[i];
}

// The header is authenticated but stays readable, so it must be final before this call. The buffer
// needs 16 bytes free behind the frames for the tag.
void net_udp_seal(const NetUdpKeys* keys, u64 packet_number, u8* packet, u32 header_length, u32 length) {
    u8 nonce[12];
    net_udp_nonce(keys, packet_number, nonce);
    u8* frames = packet + header_length;
    if (keys->cipher == NET_UDP_CIPHER_AES128GCM)
        aes_gcm_seal(&keys->gcm, nonce, packet, header_length, frames, length, frames, frames + length);
    else
        chacha20_poly1305_seal(keys->chacha, nonce, packet, header_length, frames, length, frames, frames + length);
}

i32 net_udp_open(const NetUdpKeys* keys, u64 packet_number, u8* packet, u32 header_length, u32 length) {
    u8 nonce[12];
    net_udp_nonce(keys, packet_number, nonce);
    u8* frames = packet + header_length;
    if (keys->cipher == NET_UDP_CIPHER_AES128GCM)
        return aes_gcm_open(&keys->gcm, nonce, packet, header_length, frames, length, frames + length, frames);
    return chacha20_poly1305_open(keys->chacha, nonce, packet, header_length, frames, length, frames + length, frames);
}

// ---- Cookie ----

void net_udp_cookie_seal(const u8 cookie_key[32], const NetUdpCookie* cookie, u8 out[NET_UDP_COOKIE_SIZE]) {
    // 4 + 8 + 32 + 1 + 1 + 8 bytes fill the 54 of the body; the 24-byte nonce in front and the
    // 16-byte tag behind make the sealed cookie 94. net_udp_cookie_open reads the same offsets.
    u8 body[NET_UDP_COOKIE_SEALED];
    store_be32(body, cookie->connection_id);
    store_le64(body + 4, cookie->expiry_us);
    memcpy(body + 12, cookie->secret, 32);
    body[44] = (u8)cookie->cipher;
    body[45] = (u8)cookie->plain;
    store_le64(body + 46, cookie->address_tag);
    memcpy(out, cookie->nonce, 24);
    xchacha20_poly1305_seal(cookie_key, cookie->nonce, nullptr, 0, body, sizeof body, out + 24, out + 78);
    crypto_wipe(body, sizeof body);
}

i32 net_udp_cookie_open(const u8 cookie_key[32], const u8 sealed[NET_UDP_COOKIE_SIZE], NetUdpCookie* out) {
    u8 body[NET_UDP_COOKIE_SEALED];
    // Cleared first, so a cookie that fails to open leaves zeros and no stale secret. The cipher
    // byte is not range-checked here; net_udp_first_data_cookie does that.
    memset(out, 0, sizeof *out);
    if (!xchacha20_poly1305_open(cookie_key, sealed, nullptr, 0, sealed + 24, sizeof body, sealed + 78, body)) {
        crypto_wipe(body, sizeof body);
        return 0;
    }
    memcpy(out->nonce, sealed, 24);
    out->connection_id = load_be32(body);
    out->expiry_us = load_le64(body + 4);
    memcpy(out->secret, body + 12, 32);
    out->cipher = body[44];
    out->plain = body[45];
    out->address_tag = load_le64(body + 46);
    crypto_wipe(body, sizeof body);
    return 1;
}

// ---- Hello and challenge ----

u32 net_udp_hello_write(u8 out[NET_UDP_HELLO_SIZE], u8 random_byte, u32 cipher, u32 ask_plain, const u8* token,
                        u32 token_length) {
    if (token_length != NET_TOKEN_SIZE) return 0;
    out[0] = NET_UDP_HELLO;
    out[1] = random_byte;
    out[2] = NET_UDP_VERSION;
    out[3] = (u8)cipher;
    out[4] = ask_plain ? 1 : 0;
    memcpy(out + 5, token, NET_TOKEN_SIZE);
    return NET_UDP_HELLO_SIZE;
}

u32 net_udp_hello_answer(const NetUdpHelloPolicy* policy, u64 now_us, u64 now_s, const OsNetAddress* source,
                         const u8* hello, u32 length, u32 connection_id, CryptoRng* rng,
                         u8 out[NET_UDP_CHALLENGE_SIZE]) {
    if (length < NET_UDP_HELLO_SIZE || hello[0] != NET_UDP_HELLO || hello[2] != NET_UDP_VERSION || hello[3] > 1)
        return 0;
    NetOpenedToken token;
    u32 code =
        net_connect_token_open(policy->token_key, policy->token_app_id, hello + 5, NET_TOKEN_SIZE, now_s, &token);
    if (code == NET_CLOSE_TOKEN_EXPIRED)
        code = net_connect_token_open(policy->token_key, policy->token_app_id, hello + 5, NET_TOKEN_SIZE, 0, &token);
    if (code != 0) {
        crypto_wipe(&token, sizeof token);
        return 0;
    }
    NetUdpCookie cookie;
    crypto_rng_fill(rng, cookie.nonce, 24);
    cookie.connection_id = connection_id;
    cookie.expiry_us = now_us + policy->handshake_timeout_us;
    memcpy(cookie.secret, token.secret, 32);
    cookie.cipher = hello[3];
    // Plain mode needs the client's request, the server's permission and a local source, unless
    // the policy opens it to any address. The decision is sealed into the cookie, so the client
    // cannot change it later.
    cookie.plain = (hello[4] & 1) && policy->plain_allowed && (policy->plain_public || net_udp_addr_is_local(source));
    cookie.address_tag = net_udp_addr_tag(source, policy->address_key);
    u8 body[NET_UDP_CHALLENGE_SEALED], key[32];
    store_be32(body, connection_id);
    body[4] = (u8)cookie.plain;
    net_udp_cookie_seal(policy->cookie_key, &cookie, body + 5);
    out[0] = NET_UDP_CHALLENGE;
    // The type byte and the nonce must be in place before sealing, because the type byte is
    // authenticated along with the body. The 99 body bytes are 4 of id, 1 flag and the 94-byte
    // cookie.
    crypto_rng_fill(rng, out + 1, 24);
    net_udp_challenge_key(token.secret, key);
    xchacha20_poly1305_seal(key, out + 1, out, 1, body, sizeof body, out + 25, out + 124);
    crypto_wipe(key, sizeof key);
    crypto_wipe(body, sizeof body);
    crypto_wipe(&cookie, sizeof cookie);
    crypto_wipe(&token, sizeof token);
    return NET_UDP_CHALLENGE_SIZE;
}

i32 net_udp_challenge_open(const u8 secret[32], const u8* datagram, u32 length, u32* connection_id, u32* plain,
                           u8 cookie[NET_UDP_COOKIE_SIZE]) {
    if (length != NET_UDP_CHALLENGE_SIZE || datagram[0] != NET_UDP_CHALLENGE) return 0;
    u8 body[NET_UDP_CHALLENGE_SEALED], key[32];
    net_udp_challenge_key(secret, key);
    i32 ok = xchacha20_poly1305_open(key, datagram + 1, datagram, 1, datagram + 25, sizeof body, datagram + 124, body);
    crypto_wipe(key, sizeof key);
    if (ok) {
        *connection_id = load_be32(body);
        *plain = body[4] & 1;
        memcpy(cookie, body + 5, NET_UDP_COOKIE_SIZE);
    }
    crypto_wipe(body, sizeof body);
    return ok;
}

i32 net_udp_first_data_cookie(const NetUdpHelloPolicy* policy, u64 now_us, const OsNetAddress* source,
                              const u8* datagram, u32 length, NetUdpCookie* out) {
    memset(out, 0, sizeof *out);
    if (length < NET_UDP_FIRST_DATA_MIN || datagram[0] != NET_UDP_FIRST_DATA) return 0;
    if (!net_udp_cookie_open(policy->cookie_key, datagram + 5, out)) return 0;
    // The clear id in the header must match the sealed one, and a cookie is already dead at the
    // exact microsecond of its expiry. The address tag ties it to the source that sent the hello,
    // so a client whose address changed is dropped too.
    if (out->connection_id != load_be32(datagram + 1) || now_us >= out->expiry_us || out->cipher > 1 ||
        out->address_tag != net_udp_addr_tag(source, policy->address_key)) {
        crypto_wipe(out, sizeof *out);
        return 0;
    }
    return 1;
}

// ---- Received packet numbers ----

u64 net_udp_pn_decode(const NetUdpRecvWindow* window, u16 truncated) {
    // Before the first packet ~0ull stands for the number just before 0, so the 16-bit field is
    // read near 0.
    return quic_pn_decode(window->any ? window->largest : ~0ull, truncated, 2);
}

i32 net_udp_pn_is_new(const NetUdpRecvWindow* window, u64 p) {
    if (!window->any || p > window->largest) return 1;
    if (p == window->largest) return 0;
    // With largest 100, number 98 gives behind 1 and tests bit 1. Number 38 gives 61, the last
    // that can still be new; older ones are refused unseen.
    const u64 behind = window->largest - p - 1;
    return behind <= 61 && !((window->bitmap >> behind) & 1);
}

// Call this only once net_udp_open has accepted the packet, or a forged number could push the
// window past real ones.
i32 net_udp_pn_record(NetUdpRecvWindow* window, u64 p) {
    if (!window->any) {
        window->any = 1;
        window->largest = p;
        window->bitmap = 0;
        return 1;
    }
    if (p < window->largest) {
        const u64 behind = window->largest - p - 1;
        if (behind < 64) window->bitmap |= 1ull << behind;
        return 0;
    }
    const u64 ahead = p - window->largest;
    if (ahead == 0) return 0;
    // The old largest becomes a bit itself: moving from 100 to 103 shifts the map by 3 and sets
    // bit 2, since 103 - 100 - 1 = 2. A jump of 64 or more clears the map, as shifting a u64 that
    // far is undefined.
    window->bitmap = ahead >= 64 ? 0 : (window->bitmap << ahead) | (1ull << (ahead - 1));
    window->largest = p;
    return 1;
}
