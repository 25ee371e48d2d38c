// Connection admission by ID token: the token's signature and times, then its claims against this
// host's configuration; the player's id and name kept on success.
#include <string.h>

#include "engine/netcode/net_server.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

static bool string_is(String a, String b) {
    return a.len == b.len && (a.len == 0 || memcmp(a.value, b.value, a.len) == 0);
}

// The first failing check's reason word, or null when the token admits the player. The decoded
// token and claims come from `scratch` and go with it.
static const char* token_refusal(const NetIdentityConfig* config, const u8* token, u32 length, Allocator* scratch,
                                 JwtClaims* claims) {
    if (length == 0) return "missing";
    if (config->keys.count == 0) return "unknown key";
    // Larger tokens are refused before a byte of them is parsed.
    if (length > QV_JWT_MAX_TOKEN) return "malformed";
    i32 result = jwt_verify(&config->keys, (const char*)token, length, (i64)config->now, 60, scratch, claims);
    if (result != JWT_OK) return jwt_result_name(result);
    if (!string_is(claims->iss, config->issuer)) return "from another issuer";
    if (!jwt_has_audience(claims, config->audience)) return "for another title";
    u32 host_known = 0;
    for (u32 h = 0; h < config->host_count && h < NET_IDENTITY_HOSTS; h++) {
        host_known |= string_is(claims->nonce, String{config->hosts[h], NET_IDENTITY_HOST_CHARS});
    }
    if (!host_known) return "for another host";
    if (claims->sub.len == 0 || claims->sub.len > NET_IDENTITY_NAME_AT ||
        claims->name.len > NET_IDENTITY_BYTES - NET_IDENTITY_NAME_AT) {
        return "carrying an unusable player id or name";
    }
    return nullptr;
}

i32 net_server_check_id_token(NetcodeServer* s, u32 connection, const u8* token, u32 length) {
    NetServerConnection* c = &s->connections[connection];
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    JwtClaims claims = {};
    const char* reason = token_refusal(s->identity_verifier, token, length, &scope.allocator, &claims);
    if (!reason) {
        memcpy(c->identity, claims.sub.value, claims.sub.len);
        if (claims.name.len) memcpy(c->identity + NET_IDENTITY_NAME_AT, claims.name.value, claims.name.len);
        c->identity_length = claims.sub.len;
        c->name_length = claims.name.len;
        c->identity_known = 1;
        c->ready = 1;
    }
    temp_alloc_scope_end(&scope);
    if (!reason) return 0;
    // The reason only: a token is a credential and never reaches the log.
    QV_LOG_WARN("netcode", "netcode: connection % refused: its ID token is %", connection, reason);
    return NET_CLOSE_LOGIN;
}
