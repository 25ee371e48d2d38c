// The runtime's identity keys: the issuer's RS256 key set, issuer and audience put in force for the
// server's ID-token admission, the accepted hosts refreshed from the certificates served now, and
// the host player's own identity.
#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/netcode_hex.h"
#include "lib/data/jwt.h"
#include "os/os_log.h"
#include "os/os_time.h"

#define NETCODE_IDENTITY_SCRATCH (64ull << 20)

static u32 text_length(const char* text, u32 most) {
    if (!text) return 0;
    u32 n = 0;
    while (n < most && text[n]) n++;
    return n;
}

void net_runtime_own_identity(NetcodeRuntime* rt, u32 row) {
    NetServerConnection* c = &rt->server->connections[row];
    c->identity_known = 1;
    memcpy(c->identity, rt->own_identity, NET_IDENTITY_BYTES);
    c->identity_length = rt->own_id_length;
    c->name_length = rt->own_name_length;
    if (c->hello_seen) c->ready = 1;
}

u32 net_runtime_is_own_player(const NetcodeRuntime* rt, u32 row) {
    // A remote peer may hold a ticket for the host player's id too; only the loopback carries the host.
    const u32 endpoint = rt->link->rows[row].endpoint;
    return rt->loop_endpoint && rt->conn_players[row] == NETCODE_HOST_PLAYER && endpoint < rt->endpoint_count &&
           rt->endpoints[endpoint] == rt->loop_endpoint;
}

// Key records first, then each key's id and modulus, then the issuer and the audience: one block,
// so that replacing the keys frees one allocation.
static void* keys_copy(Allocator* alloc, const JwkSet* set, String issuer, String audience, NetIdentityConfig* out) {
    u64 size = sizeof(JwkKey) * (u64)set->count + issuer.len + audience.len;
    for (u32 k = 0; k < set->count; k++) size += set->keys[k].kid.len + set->keys[k].modulus_length;
    u8* block = (u8*)net_alloc(alloc, size);
    JwkKey* keys = (JwkKey*)block;
    u8* at = block + sizeof(JwkKey) * (u64)set->count;
    for (u32 k = 0; k < set->count; k++) {
        const JwkKey* from = &set->keys[k];
        memcpy(at, from->kid.value, from->kid.len);
        keys[k].kid = String{(const char*)at, from->kid.len};
        at += from->kid.len;
        memcpy(at, from->modulus, from->modulus_length);
        keys[k].modulus = at;
        keys[k].modulus_length = from->modulus_length;
        keys[k].exponent = from->exponent;
        at += from->modulus_length;
    }
    memcpy(at, issuer.value, issuer.len);
    out->issuer = String{(const char*)at, issuer.len};
    at += issuer.len;
    memcpy(at, audience.value, audience.len);
    out->audience = String{(const char*)at, audience.len};
    out->keys.keys = keys;
    out->keys.count = set->count;
    return block;
}

u32 netcode_identity_keys(NetcodeRuntime* rt, const NetcodeIdentityKeysDesc* d) {
    if (!rt || !rt->identity) {
        QV_LOG_ERROR("netcode", "netcode_identity_keys: this server was not created with require_identity");
        return 0;
    }
    if (!d->issuer || !d->issuer[0] || !d->audience || !d->audience[0] || !d->jwks || d->jwks_length == 0) {
        QV_LOG_ERROR("netcode", "netcode_identity_keys: issuer, audience and jwks are required");
        return 0;
    }
    // The set is outside data: it is read into scratch memory and only its usable keys are kept.
    Arena* scratch = arena_create_raw(NETCODE_IDENTITY_SCRATCH, 0);
    Allocator scratch_alloc;
    arena_allocator(&scratch_alloc, scratch);
    JwkSet set = {};
    if (!jwks_parse(d->jwks, d->jwks_length, &scratch_alloc, &set) || set.count == 0) {
        arena_destroy(scratch);
        QV_LOG_ERROR("netcode", "netcode_identity_keys: the JWKS has no RS256 signing key");
        return 0;
    }
    const String issuer = {d->issuer, (u32)strlen(d->issuer)};
    const String audience = {d->audience, (u32)strlen(d->audience)};
    void* previous = rt->identity_block;
    rt->identity_block = keys_copy(rt->alloc, &set, issuer, audience, rt->identity);
    net_free(rt->alloc, previous);
    arena_destroy(scratch);

    memset(rt->own_identity, 0, NET_IDENTITY_BYTES);
    rt->own_id_length = text_length(d->player_id, NET_IDENTITY_NAME_AT);
    rt->own_name_length = text_length(d->player_name, NET_IDENTITY_BYTES - NET_IDENTITY_NAME_AT);
    if (rt->own_id_length) memcpy(rt->own_identity, d->player_id, rt->own_id_length);
    if (rt->own_name_length) memcpy(rt->own_identity + NET_IDENTITY_NAME_AT, d->player_name, rt->own_name_length);
    // A host's own player who is in already takes the new id and name.
    if (rt->role == NETCODE_HOST && rt->opened) {
        for (u32 row = 0; row < rt->max_connections; row++) {
            const NetServerConnection* c = &rt->server->connections[row];
            if (c->in_use && c->ready && net_runtime_is_own_player(rt, row)) net_runtime_own_identity(rt, row);
        }
    }
    QV_LOG_INFO("netcode", "netcode: % identity key(s) of % for %", rt->identity->keys.count, d->issuer, d->audience);
    return 1;
}

void netcode_identity_hosts(NetcodeRuntime* rt) {
    NetIdentityConfig* v = rt->identity;
    if (!v) return;
    v->now = os_unix_time_ms() / 1000;
    u8 fingerprints[32 * NET_IDENTITY_HOSTS];
    const u32 count = net_cert_fingerprints(rt->cert, fingerprints, NET_IDENTITY_HOSTS);
    for (u32 i = 0; i < count; i++) netcode_hex_write(fingerprints + 32 * i, 32, v->hosts[i]);
    v->host_count = count;
}
