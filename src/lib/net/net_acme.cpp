// net_acme.cpp: the ACME client's run: start and files, the renewal schedule, one step of the
// request in flight, signed requests (JWS with ES256), the handling of each answer, failures with
// their backoff, and the HTTP-01 responder.
#include "lib/net/net_acme.h"

#include <string.h>

#include "lib/crypto/crypto_util.h"
#include "lib/crypto/p256.h"
#include "lib/crypto/sha256.h"
#include "lib/data/json_serializer.h"
#include "lib/fmt.h"
#include "lib/quic/quic_pem.h"
#include "lib/quic/quic_x509.h"
#include "lib/string_builder.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_net.h"
#include "os/os_private_file.h"

// Obtains and renews one certificate over ACME as a state machine driven by repeated calls to
// net_acme_update. A call answers waiting HTTP-01 connections, then either starts the work that is
// due or collects the finished request and hands its answer to net_acme_on_response, which picks
// the next state and usually sends the next request. One request is in flight at a time, and
// a->state must be set before it is sent, because the signing code and the failure texts read it.
// Memory has three lifetimes: the step arena is emptied on each update, the order arena when an
// order is forgotten, and the manager's allocator holds what lasts longer.
static const char NET_ACME_BAD_NONCE[] = "urn:ietf:params:acme:error:badNonce";
static const char NET_ACME_CHALLENGE_PATH[] = "GET /.well-known/acme-challenge/";  // 32 bytes
static_assert(sizeof NET_ACME_CHALLENGE_PATH - 1 == 32, "challenge path length");
// A token carries at least 128 bits of entropy, 22 base64url characters: an empty one would have
// the responder answer the bare challenge folder, a short one a name anyone could guess.
constexpr u32 NET_ACME_TOKEN_MIN = 22;

// Takes n bytes of s, which need not be terminated there, and adds the terminator itself.
static char* net_acme_dup(Allocator* a, const char* s, u64 n) {
    char* out = (char*)a->alloc(a->user, n + 1, 1, 0);
    memcpy(out, s, n);
    out[n] = 0;
    return out;
}

static char* net_acme_fmt(Allocator* a, const char* pattern, const FmtArgs* args) {
    return (char*)string_fmt(a, pattern, args).value;
}

// A string member of the authority's answer, decoded; null when absent or longer than the cap,
// so that no answer can make the client keep more than a few KiB of it.
static char* net_acme_string(NetJsonSpan object, const char* name, Allocator* a) {
    // The span points into the answer's body, which is freed at the end of the update, so the
    // decoded copy is what callers keep. The allocator passed in decides how long: step for values
    // compared at once, order for URLs needed by later requests.
    NetJsonSpan value;
    if (!net_json_find(object, name, &value) || value.length > NET_ACME_STRING_MAX) return nullptr;
    return net_json_string(value, a);
}

// Replaces a URL kept for the client's life (directory and account URLs, manager's allocator).
static void net_acme_keep(NetCert* c, char** slot, const char* text) {
    // The old text is freed before the new one is copied, so text must not be the string already
    // held in the slot. A null text just clears the slot.
    if (*slot) c->allocator.free(c->allocator.user, *slot);
    *slot = text ? net_acme_dup(&c->allocator, text, strlen(text)) : nullptr;
}

char* net_acme_path(NetCert* c, const char* name, Allocator* a) {
    return net_acme_fmt(a, "%/%", FMT_ARGS(c->desc.state_dir, name));
}

bool net_acme_identifier_ok(const char* domain) {
    OsNetAddress ip;
    // A bare IPv4 or IPv6 literal is accepted at once. Forms with a bracket or a zone suffix fall
    // through to the host name rules, which refuse those characters.
    if (os_net_address_parse(domain, 0, &ip) && !strchr(domain, '[') && !strchr(domain, '%')) return true;
    u64 n = strlen(domain);
    if (n == 0 || n > 253) return false;
    u32 label = 0;
    // The loop runs one step past the last character so that the terminator closes the final label
    // just as a dot does. "a..b" and "example.com." both fail because a label of length 0 is
    // closed. That same length test comes first in the condition, which keeps domain[i - 1] from
    // being read at i = 0.
    for (u64 i = 0; i <= n; i++) {
        char ch = domain[i];
        if (ch == '.' || ch == 0) {
            if (label == 0 || label > 63 || domain[i - 1] == '-') return false;
            label = 0;
            continue;
        }
        // A hyphen needs a character before it in its label, and the check at the label's end
        // refuses one in last place. Underscores and the "*" of a wildcard name are refused too.
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                  (ch == '-' && label > 0);
        if (!ok) return false;
        label++;
    }
    return true;
}

// ---- files ----

// Writes the bytes owner-only to "<name>.tmp": key files never exist readable by others, not
// even briefly. The temporary path, or null (nothing left behind).
static char* net_acme_write_temp(NetCert* c, const char* name, const void* bytes, u32 length) {
    NetAcme* a = c->acme;
    char* tmp = net_acme_fmt(&a->step, "%.tmp", FMT_ARGS(net_acme_path(c, name, &a->step)));
    if (os_write_file_private(tmp, bytes, length)) return tmp;
    // A failed write may have left part of a key on disk, so the temporary is deleted before null
    // is returned.
    os_delete_file(tmp);
    return nullptr;
}

// The stored file changes only at this rename, so a write that failed earlier leaves the previous
// contents in place. The temporary is gone afterwards on both paths, which is why callers never
// delete a path they have passed in here.
static bool net_acme_commit_temp(NetCert* c, const char* tmp, const char* name) {
    if (os_rename_file(tmp, net_acme_path(c, name, &c->acme->step))) return true;
    os_delete_file(tmp);
    return false;
}

bool net_acme_save_file(NetCert* c, const char* name, const void* bytes, u32 length) {
    char* tmp = net_acme_write_temp(c, name, bytes, length);
    return tmp && net_acme_commit_temp(c, tmp, name);
}

// The key as an "EC PRIVATE KEY" PEM text into pem; its length, 0 when it cannot be encoded.
static u32 net_acme_key_pem(const u8 key[32], char* pem, u32 capacity) {
    u8 der[160];
    u32 der_length = quic_ec_key_sec1(key, der, sizeof der);
    u32 pem_length = der_length ? net_pem_write("EC PRIVATE KEY", der, der_length, pem, capacity) : 0;
    // The DER form holds the private key, so the stack copy is wiped whether or not the encoding
    // worked. Callers do the same with the PEM text.
    crypto_wipe(der, sizeof der);
    return pem_length;
}

bool net_acme_save_key(NetCert* c, const char* name, const u8 key[32]) {
    char pem[512];
    u32 pem_length = net_acme_key_pem(key, pem, sizeof pem);
    bool ok = pem_length && net_acme_save_file(c, name, pem, pem_length);
    crypto_wipe(pem, sizeof pem);
    return ok;
}

// The certificate's key and chain replace the stored pair only when both are written: a pair
// half replaced would leave a key that is not the chain's, and no certificate at the next start.
static bool net_acme_save_certificate(NetCert* c, const u8 key[32], const char* chain, u32 chain_length) {
    char pem[512];
    u32 pem_length = net_acme_key_pem(key, pem, sizeof pem);
    char* key_tmp = pem_length ? net_acme_write_temp(c, "cert.key", pem, pem_length) : nullptr;
    crypto_wipe(pem, sizeof pem);
    char* chain_tmp = key_tmp ? net_acme_write_temp(c, "cert.pem", chain, chain_length) : nullptr;
    // chain_tmp is null for three reasons: the key could not be encoded, its file could not be
    // written, or the chain's could not. Just the last leaves a key temporary to remove.
    if (!chain_tmp) {
        if (key_tmp) os_delete_file(key_tmp);
        return false;
    }
    // net_acme_commit_temp has already deleted the key's temporary when it fails, so the chain's
    // is the one left to clean up.
    if (!net_acme_commit_temp(c, key_tmp, "cert.key")) {
        os_delete_file(chain_tmp);
        return false;
    }
    return net_acme_commit_temp(c, chain_tmp, "cert.pem");
}

bool net_acme_load_key(NetCert* c, const char* name, u8 key[32]) {
    NetAcme* a = c->acme;
    u32 length = 0;
    // The text comes from the manager's allocator, not from the step arena, so that it can be
    // wiped and freed here as soon as the key is parsed. A missing file and one that does not
    // parse both return false.
    char* text = net_cert_read_source(net_acme_path(c, name, &a->step), nullptr, &c->allocator, &length);
    if (!text) return false;
    u8 der[512];
    u32 der_length = quic_pem_read(text, length, "EC PRIVATE KEY", 0, der, sizeof der);
    bool ok = der_length && quic_private_key_parse(der, der_length, key);
    crypto_wipe(der, sizeof der);
    crypto_wipe(text, length);
    c->allocator.free(c->allocator.user, text);
    return ok;
}

bool net_acme_load_certificate(NetCert* c) {
    NetAcme* a = c->acme;
    u8 key[32];
    if (!net_acme_load_key(c, "cert.key", key)) return false;
    u32 length = 0;
    char* chain = net_cert_read_source(net_acme_path(c, "cert.pem", &a->step), nullptr, &c->allocator, &length);
    NetCertIdentity* id = chain ? net_cert_identity_from_chain(c, chain, length, key, nullptr, 0) : nullptr;
    crypto_wipe(key, sizeof key);
    if (chain) c->allocator.free(c->allocator.user, chain);
    // A chain saved by an earlier version was never checked: it is checked as a download is, and
    // one that does not verify is left unserved (pruning frees it) for a new order to replace.
    u32 unsigned_at = id ? net_cert_chain_unsigned(id) : 0;
    // unsigned_at is the index of the first certificate the next one did not sign, and a value
    // equal to chain_count means the whole chain passed. With three certificates, 1 rejects the
    // chain and 3 accepts it.
    if (id && unsigned_at < id->chain_count) {
        net_cert_report(
            c, net_acme_fmt(&a->step, "ACME: the stored chain does not verify: certificate % is not signed by the next",
                            FMT_ARGS(unsigned_at)));
        return false;
    }
    if (id) net_cert_serve(c, id);
    return id != nullptr;
}

// ---- schedule ----

u64 net_acme_renew_at(NetCert* c) {
    // The result is in Unix seconds, and 0 stands for "due now", which is also the answer when no
    // certificate is being served.
    const NetCertIdentity* id = c->current;
    if (!id) return 0;
    u64 life = id->not_after > id->not_before ? id->not_after - id->not_before : 0;
    // Without a configured lead the last third of the lifetime is used: a 90-day certificate has a
    // lead of 30 days and is renewed 60 days after not_before. If the dates are reversed, life is
    // 0 and renewal falls on not_after itself.
    u64 lead = c->desc.renew_before_s ? c->desc.renew_before_s : life / 3;
    // The comparison keeps the unsigned subtraction from wrapping to a huge time, which would put
    // renewal off practically for good.
    return lead < id->not_after ? id->not_after - lead : 0;
}

void net_acme_schedule(NetCert* c, u64 now_us, u64 now_unix_s) {
    NetAcme* a = c->acme;
    u64 renew = net_acme_renew_at(c);
    a->state = NET_ACME_IDLE;
    // Translates a wall-clock time into the microsecond clock that net_acme_update compares with.
    // A renewal 100 s ahead gives now_us + 100000000, and one already past gives now_us, so the
    // next update starts it.
    a->wait_until = now_unix_s < renew ? now_us + (renew - now_unix_s) * 1000000 : now_us;
}

// ---- requests ----

static void net_acme_close_http01(NetAcme* a) {
    // Closes the connections along with the listener, so the port is held just from the placing of
    // an order until it succeeds or fails. The slots keep their buffers, which belong to the run
    // arena and are used again by the next order.
    for (NetAcmeSlot& s : a->slots) {
        if (s.conn) os_tcp_close(s.conn);
        s.conn = nullptr;
        s.held = 0;
    }
    if (a->http01) os_tcp_listen_close(a->http01);
    a->http01 = nullptr;
}

void net_acme_fail(NetCert* c, const char* text) {
    NetAcme* a = c->acme;
    // The text may quote the authority's own words: it stays one log line.
    char line[NET_CERT_ERROR_MAX + 1];
    u32 n = 0;
    // Control characters become spaces and text beyond NET_CERT_ERROR_MAX is cut, with the extra
    // byte of line left for the terminator. The cast to u8 lets UTF-8 bytes above 127 through,
    // which as signed chars would count as below 32.
    for (; text[n] && n < NET_CERT_ERROR_MAX; n++) line[n] = ((u8)text[n] < 32 || text[n] == 127) ? ' ' : text[n];
    line[n] = 0;
    net_cert_report(c, line);
    c->acme_failures++;
    // Successive failures wait 30, 60, 120, 240, 480, 960, 1920 and then 3600 s, where it stays.
    // An issued certificate sets the value back to 0.
    a->backoff = a->backoff == 0 ? 30 : (a->backoff * 2 > 3600 ? 3600 : a->backoff * 2);
    a->wait_until = a->now + (u64)a->backoff * 1000000;
    // last_url is left alone here, so a poll that failed, for example because the authority could
    // not be reached, is taken up again after the wait instead of starting a new order.
    a->state = NET_ACME_IDLE;
    net_acme_close_http01(a);
}

// The authority ended the order (invalid, or no end to its polls): the next run orders anew
// instead of resuming the polls of an order that can no longer become valid.
static void net_acme_fail_order(NetCert* c, const char* text) {
    NetAcme* a = c->acme;
    // net_acme_update recognises a poll to resume by last_url, so clearing it makes the next run
    // fall through to net_acme_begin.
    a->last_url = nullptr;
    a->challenge_taken = 0;
    net_acme_fail(c, text);
}

// Every failure in here has already gone through net_acme_fail by the time it returns, so callers
// have nothing to check. They must not change the state after the call, since it may be idle again
// with a backoff set.
static void net_acme_start(NetCert* c, i32 method, const char* url, const OsHttpHeader* headers, u32 header_count,
                           const char* body, u32 body_length) {
    NetAcme* a = c->acme;
    // An authority reached over https keeps every request there: a plain-http URL in one of its
    // answers would hand the signed requests and the issued chain to anyone on the path.
    if (url && strncmp(url, "http://", 7) == 0 && strncmp(c->desc.directory_url, "https://", 8) == 0) {
        a->request = nullptr;
        net_acme_fail(
            c, net_acme_fmt(&a->step, "ACME: the authority named a plain-http URL (step %)", FMT_ARGS(a->state)));
        return;
    }
    OsHttpRequestDesc d = {};
    d.method = method;
    d.url = url;
    d.headers = headers;
    d.header_count = header_count;
    d.body = body;
    d.body_length = body_length;
    d.connect_timeout = 20;
    d.idle_timeout = 30;
    // a->start is a pointer that net_acme_init sets to os_http_request. A null url is turned into
    // a failed start here, so callers may pass one on without testing it.
    a->request = url ? a->start(&d) : nullptr;
    // A URL the HTTP client refuses (empty, malformed, from the configuration or the authority)
    // would otherwise leave the run waiting for an answer that never comes.
    if (!a->request) {
        net_acme_fail(c, net_acme_fmt(&a->step, "ACME: a request cannot be started (step %)", FMT_ARGS(a->state)));
    }
}

void net_acme_get(NetCert* c, i32 method, const char* url) {
    net_acme_start(c, method, url, nullptr, 0, nullptr, 0);
}

// A JSON text built by fill into the order allocator; null when it does not fit.
template <typename Fill>
static char* net_acme_json(Allocator* allocator, u32 capacity, Fill fill) {
    JsonSerializer js;
    json_serializer_init_bounded(&js, allocator, capacity);
    fill(&js);
    return (char*)json_serializer_finish(&js);
}

static char* net_acme_b64url(NetAcme* a, const void* bytes, u32 length) {
    // Room for padded base64 plus the terminator, while the text written is unpadded. A 64-byte
    // signature gets 22 * 4 + 1 = 89 bytes and uses 86 characters and the terminator.
    char* out = (char*)a->step.alloc(a->step.user, ((u64)length + 2) / 3 * 4 + 1, 1, 0);
    net_base64url((const u8*)bytes, length, out);
    return out;
}

void net_acme_post(NetCert* c, const char* url, const char* payload) {
    NetAcme* a = c->acme;
    // These are stored as pointers, not copies. They are read again in later updates, to resend
    // after a bad nonce and to recognise a poll, when the step arena has been emptied. Both must
    // therefore live in the order arena, in the manager's allocator or in static storage.
    a->last_url = (char*)url;
    a->last_payload = (char*)payload;
    char* header = net_acme_json(&a->step, 2048, [&](JsonSerializer* js) {
        json_write_object_begin(js);
        json_write_key(js, "alg");
        json_write_string(js, "ES256");
        json_write_comma(js);
        // Until the account URL is known the request carries the public key itself, which is what
        // creating an account requires. Afterwards the account is named by its URL, and a header
        // carries one of the two, not both.
        if (a->account_url) {
            json_write_key(js, "kid");
            json_write_string(js, a->account_url);
        } else {
            json_write_key(js, "jwk");
            json_write_raw(js, a->jwk);
        }
        json_write_comma(js);
        json_write_key(js, "nonce");
        // A nonce is good for one request. net_acme_update replaces this one from the Replay-Nonce
        // header of each answer that has it, before the answer is handled.
        json_write_string(js, a->nonce);
        json_write_comma(js);
        json_write_key(js, "url");
        json_write_string(js, url);
        json_write_object_end(js);
    });
    if (!header) {
        net_acme_fail(c, "ACME: signing failed");
        return;
    }
    // A null payload is signed as an empty one, which ACME reads as a fetch (POST-as-GET). That
    // differs from "{}", the empty object that net_acme_challenge sends to start validation.
    const char* body_text = payload ? payload : "";
    char* protected64 = net_acme_b64url(a, header, (u32)strlen(header));
    char* payload64 = net_acme_b64url(a, body_text, (u32)strlen(body_text));
    // The signature covers the two base64url texts joined by a dot, not the JSON behind them. The
    // same strings go into the body below, so the header must not be built or encoded a second
    // time.
    Sha256 h;
    u8 digest[32], signature[64];
    sha256_init(&h);
    sha256_update(&h, protected64, strlen(protected64));
    sha256_update(&h, ".", 1);
    sha256_update(&h, payload64, strlen(payload64));
    sha256_final(&h, digest);
    if (!p256_sign(a->account_key, digest, &c->rng, signature)) {
        net_acme_fail(c, "ACME: signing failed");
        return;
    }
    char* signature64 = net_acme_b64url(a, signature, sizeof signature);
    char* body = net_acme_fmt(&a->step, "{\"protected\":\"%\",\"payload\":\"%\",\"signature\":\"%\"}",
                              FMT_ARGS(protected64, payload64, signature64));
    // The Accept header follows a->state, so NET_ACME_CERTIFICATE has to be set before the
    // download is posted, or the request would not ask for a PEM chain.
    OsHttpHeader headers[2] = {
        {"Content-Type", "application/jose+json"},
        {"Accept", a->state == NET_ACME_CERTIFICATE ? "application/pem-certificate-chain" : "*/*"},
    };
    net_acme_start(c, OS_HTTP_POST, url, headers, 2, body, (u32)strlen(body));
}

// Forgets the order: its arena is emptied, so a run that never reaches an order (failing at the
// directory, nonce or account) does not keep what it wrote there either.
static void net_acme_order_reset(NetAcme* a) {
    arena_reset(a->order_arena);
    // These pointers lead into the arena just emptied, so they are cleared with it. The account
    // key, the directory URLs and the account URL lie elsewhere and survive.
    a->order_url = a->finalize_url = a->certificate_url = nullptr;
    a->challenge_url = a->token = a->key_authorization = nullptr;
    a->last_url = a->last_payload = nullptr;
    memset(a->authorizations, 0, sizeof a->authorizations);
    a->authorization_count = a->authorization_index = 0;
    a->challenge_taken = 0;
    a->poll_count = 0;
}

void net_acme_begin(NetCert* c) {
    NetAcme* a = c->acme;
    net_acme_order_reset(a);
    // new_order doubles as the sign that the directory was read completely: the directory handler
    // clears it when one of the three URLs is missing. Later runs therefore skip straight to the
    // nonce.
    if (a->new_order) {
        a->state = NET_ACME_NONCE;
        // Emptied so that the check in the nonce state can tell whether this answer really brought
        // a nonce, instead of accepting one left from an earlier run.
        a->nonce[0] = 0;
        net_acme_get(c, OS_HTTP_HEAD, a->new_nonce);
    } else {
        a->state = NET_ACME_DIRECTORY;
        net_acme_get(c, OS_HTTP_GET, c->desc.directory_url);
    }
}

static bool net_acme_ip(const char* domain, OsNetAddress* out) {
    // The same test as in net_acme_identifier_ok, and the two must agree: this one decides whether
    // the order and the CSR name an IP address or a DNS name.
    return os_net_address_parse(domain, 0, out) && !strchr(domain, '[') && !strchr(domain, '%');
}

void net_acme_new_order(NetCert* c) {
    NetAcme* a = c->acme;
    // Reached from the nonce and account states, so this also drops the account payload. The
    // new-order URL used below is not in this arena.
    net_acme_order_reset(a);
    // The listener is opened before the order is placed, so a port that cannot be bound ends the
    // run without using up an order at the authority.
    if (!a->http01) {
        a->http01 = os_tcp_listen_plain(c->desc.http01_address, c->desc.http01_port);
        if (!a->http01) {
            net_acme_fail(c, c->desc.http01_port < 1024
                                 ? net_acme_fmt(&a->step,
                                                "ACME: the HTTP-01 port cannot be bound (port %: ports below 1024 "
                                                "need CAP_NET_BIND_SERVICE)",
                                                FMT_ARGS(c->desc.http01_port))
                                 : net_acme_fmt(&a->step, "ACME: the HTTP-01 port cannot be bound (port %)",
                                                FMT_ARGS(c->desc.http01_port)));
            return;
        }
    }
    OsNetAddress ip;
    bool is_ip = net_acme_ip(c->desc.domain, &ip);
    char* payload = net_acme_json(&a->order, 1024, [&](JsonSerializer* js) {
        json_write_raw(js, "{\"identifiers\":[{\"type\":");
        json_write_string(js, is_ip ? "ip" : "dns");
        json_write_raw(js, ",\"value\":");
        json_write_string(js, c->desc.domain);
        json_write_raw(js, "}]");
        // The profile is requested just for IP addresses, and just when the directory listed it
        // under meta.profiles.
        if (is_ip && a->shortlived) json_write_raw(js, ",\"profile\":\"shortlived\"");
        json_write_object_end(js);
    });
    a->state = NET_ACME_ORDER;
    net_acme_post(c, a->new_order, payload);
}

static void net_acme_finalize(NetCert* c) {
    NetAcme* a = c->acme;
    u8 pub[65], csr[1024];
    u32 length = 0;
    // Each order gets a fresh certificate key. It exists in memory alone until the chain for it
    // has arrived and been checked. A failed key generation leaves length at 0 and is reported
    // along with a failed CSR.
    if (p256_keygen(&c->rng, a->certificate_key, pub)) {
        OsNetAddress ip;
        if (net_acme_ip(c->desc.domain, &ip)) {
            u32 ip_length = ip.family == OS_NET_FAMILY_IPV4 ? 4 : 16;
            length = quic_csr_build(a->certificate_key, pub, nullptr, ip.address, ip_length, &c->rng, csr, sizeof csr);
        } else {
            length = quic_csr_build(a->certificate_key, pub, c->desc.domain, nullptr, 0, &c->rng, csr, sizeof csr);
        }
    }
    a->state = NET_ACME_FINALIZE;
    if (!length) {
        net_acme_fail(c, "ACME: the CSR cannot be made");
        return;
    }
    // The encoded CSR may sit in the step arena because formatting copies it into the payload. The
    // payload itself has to be in the order arena, since a bad nonce makes a later update send it
    // again.
    char* payload = net_acme_fmt(&a->order, "{\"csr\":\"%\"}", FMT_ARGS(net_acme_b64url(a, csr, length)));
    net_acme_post(c, a->finalize_url, payload);
}

// Waiting for a poll is the ordinary idle state plus a last_url. When the delay is over,
// net_acme_update compares that URL with the authorization's and the order's to see which of them
// to ask for.
static void net_acme_idle_poll(NetAcme* a, u32 delay_s, char* url) {
    a->state = NET_ACME_IDLE;
    a->wait_until = a->now + (u64)delay_s * 1000000;
    a->last_url = url;
}

static bool net_acme_token_ok(const char* token) {
    // An empty token passes this loop, so the length test that follows it in net_acme_challenge is
    // needed as well.
    for (const char* p = token; *p; p++) {
        char ch = *p;
        bool ok =
            (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        if (!ok) return false;
    }
    return true;
}

static void net_acme_challenge(NetCert* c, NetJsonSpan body) {
    NetAcme* a = c->acme;
    NetJsonSpan challenges, element;
    char *url = nullptr, *token = nullptr;
    u32 position = 0;
    if (net_json_find(body, "challenges", &challenges)) {
        while (net_json_array_next(challenges, &position, &element)) {
            char* type = net_acme_string(element, "type", &a->step);
            if (type && strcmp(type, "http-01") == 0) {
                // The type is compared and dropped, but the URL and token serve later requests and
                // the responder, so they go into the order arena. The search ends at the first
                // http-01 entry even if one of its members turns out to be missing.
                url = net_acme_string(element, "url", &a->order);
                token = net_acme_string(element, "token", &a->order);
                break;
            }
        }
    }
    if (!url || !token) {
        net_acme_fail(c, "ACME: no http-01 challenge offered");
        return;
    }
    if (!net_acme_token_ok(token)) {
        net_acme_fail(c, "ACME: the challenge token is not base64url");
        return;
    }
    if (strlen(token) < NET_ACME_TOKEN_MIN) {
        net_acme_fail(c, "ACME: the challenge token is shorter than 22 characters");
        return;
    }
    a->challenge_url = url;
    a->token = token;
    // The token and the account key's thumbprint joined by a dot are what the responder returns.
    // They are in place before the post, because the authority may connect as soon as it has
    // received it.
    a->key_authorization = net_acme_fmt(&a->order, "%.%", FMT_ARGS(token, a->thumbprint));
    a->state = NET_ACME_CHALLENGE;
    net_acme_post(c, url, "{}");
}

// State 10: the chain must make an identity with the ordered key, each certificate signed by the
// next, before anything is saved, so a broken or forged download never replaces the certificate
// stored before it.
static void net_acme_certificate(NetCert* c, NetJsonSpan body, u64 now_us, u64 now_unix_s) {
    NetAcme* a = c->acme;
    NetCertIdentity* id =
        body.length ? net_cert_identity_from_chain(c, body.text, body.length, a->certificate_key, nullptr, 0) : nullptr;
    u32 unsigned_at = id ? net_cert_chain_unsigned(id) : 0;
    if (id && unsigned_at < id->chain_count) {
        crypto_wipe(a->certificate_key, sizeof a->certificate_key);
        net_acme_fail(
            c, net_acme_fmt(&a->step, "ACME: the issued chain does not verify: certificate % is not signed by the next",
                            FMT_ARGS(unsigned_at)));
        return;
    }
    // Saved before it is served, so a certificate in use is also there at the next start. The key
    // is wiped after this on success and failure alike, since the save still needs it.
    bool ok = id && net_acme_save_certificate(c, a->certificate_key, body.text, body.length);
    crypto_wipe(a->certificate_key, sizeof a->certificate_key);
    if (!ok) {
        net_acme_fail(c, "ACME: the issued certificate cannot be saved or served");
        return;
    }
    net_cert_serve(c, id);
    c->acme_issued++;
    a->backoff = 0;
    net_acme_close_http01(a);
    net_acme_schedule(c, now_us, now_unix_s);
}

void net_acme_on_response(NetCert* c, i32 status, const char* location, const char* retry_after, NetJsonSpan body,
                          u64 now_us, u64 now_unix_s) {
    NetAcme* a = c->acme;
    Allocator* o = &a->order;
    bool ok = status >= 200 && status <= 299;
    // The directory and the nonce are fetched unsigned, so resending a signed request makes no
    // sense for them. Their cases below report the failure instead.
    if (!ok && a->state != NET_ACME_DIRECTORY && a->state != NET_ACME_NONCE) {
        char* type = net_acme_string(body, "type", &a->step);
        // The error answer normally brings a fresh nonce, already stored by net_acme_update, so
        // signing the same URL and payload again is enough and the state stays as it is. The
        // counter limits refusals in a row, and a successful answer resets it.
        if (type && strcmp(type, NET_ACME_BAD_NONCE) == 0 && a->bad_nonce_retries < NET_ACME_BAD_NONCE_RETRIES) {
            a->bad_nonce_retries++;
            a->bad_nonce_total++;
            net_acme_post(c, a->last_url, a->last_payload);
            return;
        }
        char* detail = net_acme_string(body, "detail", &a->step);
        net_acme_fail(c, net_acme_fmt(&a->step, "ACME: % (HTTP %): %",
                                      FMT_ARGS(type ? type : "error", status, detail ? detail : "")));
        return;
    }
    if (ok) a->bad_nonce_retries = 0;
    u32 delay = 2;
    // The seconds form alone is read; a date begins with a letter and leaves the default of 2. The
    // loop stops once the value passes 60, so long numbers cannot overflow: "86400" stops at 86
    // and becomes 60, and "0" becomes 1.
    if (retry_after && retry_after[0] >= '0' && retry_after[0] <= '9') {
        delay = 0;
        for (const char* p = retry_after; *p >= '0' && *p <= '9' && delay <= 60; p++) delay = delay * 10 + (*p - '0');
        delay = delay == 0 ? 1 : (delay > 60 ? 60 : delay);
    }

    switch (a->state) {
        case NET_ACME_DIRECTORY: {
            if (!ok) {
                net_acme_fail(c, "ACME: the directory cannot be fetched");
                return;
            }
            // net_acme_string decodes into the step arena, and net_acme_keep copies the result to
            // the manager's allocator, because these URLs serve later orders too.
            net_acme_keep(c, &a->new_nonce, net_acme_string(body, "newNonce", &a->step));
            net_acme_keep(c, &a->new_account, net_acme_string(body, "newAccount", &a->step));
            net_acme_keep(c, &a->new_order, net_acme_string(body, "newOrder", &a->step));
            NetJsonSpan meta, profiles, shortlived;
            a->shortlived = net_json_find(body, "meta", &meta) && net_json_find(meta, "profiles", &profiles) &&
                            net_json_find(profiles, "shortlived", &shortlived);
            if (a->new_nonce && a->new_account && a->new_order) {
                a->state = NET_ACME_NONCE;
                a->nonce[0] = 0;
                net_acme_get(c, OS_HTTP_HEAD, a->new_nonce);
            } else {
                net_acme_keep(c, &a->new_order, nullptr);  // the next run fetches the directory again
                net_acme_fail(c, "ACME: the directory lacks newNonce, newAccount or newOrder");
            }
            return;
        }
        case NET_ACME_NONCE:
            if (!ok || !a->nonce[0]) {
                net_acme_fail(c, "ACME: no nonce");
            } else if (a->account_url) {
                net_acme_new_order(c);
            } else {
                char* payload = net_acme_json(&a->order, 4096, [&](JsonSerializer* js) {
                    json_write_raw(js, "{\"termsOfServiceAgreed\":true");
                    if (c->desc.contact) {
                        json_write_raw(js, ",\"contact\":[");
                        json_write_string(js, c->desc.contact);
                        json_write_raw(js, "]");
                    }
                    json_write_object_end(js);
                });
                a->state = NET_ACME_ACCOUNT;
                net_acme_post(c, a->new_account, payload);
            }
            return;
        case NET_ACME_ACCOUNT:
            if (!location) {
                net_acme_fail(c, "ACME: the account has no URL");
                return;
            }
            net_acme_keep(c, &a->account_url, location);
            net_acme_new_order(c);
            return;
        case NET_ACME_ORDER: {
            // The order's own URL comes in the Location header and not in the body. Without it the
            // order could not be polled, so its absence is treated like a missing member.
            a->order_url = location ? net_acme_dup(o, location, strlen(location)) : nullptr;
            a->finalize_url = net_acme_string(body, "finalize", o);
            NetJsonSpan list, element;
            u32 position = 0;
            if (net_json_find(body, "authorizations", &list)) {
                while (a->authorization_count < NET_ACME_AUTHZ_MAX && net_json_array_next(list, &position, &element)) {
                    char* url = element.length <= NET_ACME_STRING_MAX ? net_json_string(element, o) : nullptr;
                    if (url) a->authorizations[a->authorization_count++] = url;
                }
            }
            if (!a->order_url || !a->finalize_url || !a->authorization_count) {
                net_acme_fail(c, "ACME: the order lacks its URL, finalize or authorizations");
                return;
            }
            a->authorization_index = 0;
            a->state = NET_ACME_AUTHORIZATION;
            net_acme_post(c, a->authorizations[0], nullptr);
            return;
        }
        case NET_ACME_AUTHORIZATION:
        case NET_ACME_AUTHORIZATION_POLL: {
            char* st = net_acme_string(body, "status", &a->step);
            // An authorization can be valid on the first fetch, and then no challenge is answered
            // for it. Clearing the token makes the responder return 404 until the next challenge
            // sets one.
            if (st && strcmp(st, "valid") == 0) {
                a->authorization_index++;
                a->token = nullptr;
                a->challenge_taken = 0;
                if (a->authorization_index < a->authorization_count) {
                    a->state = NET_ACME_AUTHORIZATION;
                    net_acme_post(c, a->authorizations[a->authorization_index], nullptr);
                } else {
                    net_acme_finalize(c);
                }
            } else if (st && strcmp(st, "pending") == 0 && a->state == NET_ACME_AUTHORIZATION_POLL) {
                if (++a->poll_count > NET_ACME_POLLS_MAX) {
                    net_acme_fail_order(c, "ACME: the authorization stayed pending");
                } else {
                    net_acme_idle_poll(a, delay, a->authorizations[a->authorization_index]);
                }
            } else if (st && strcmp(st, "pending") == 0) {
                net_acme_challenge(c, body);
            } else {
                net_acme_fail_order(c, "ACME: the authorization failed");
            }
            return;
        }
        case NET_ACME_CHALLENGE:
            // The body of this answer is not examined: the outcome is read from the authorization,
            // first polled after one second. challenge_taken is what allows net_acme_update to
            // resume that poll.
            a->poll_count = 0;
            a->challenge_taken = 1;
            net_acme_idle_poll(a, 1, a->authorizations[a->authorization_index]);
            return;
        case NET_ACME_FINALIZE:
        case NET_ACME_ORDER_POLL: {
            char* st = net_acme_string(body, "status", &a->step);
            if (st && strcmp(st, "valid") == 0) {
                a->certificate_url = net_acme_string(body, "certificate", o);
                if (!a->certificate_url) {
                    net_acme_fail_order(c, "ACME: the valid order has no certificate URL");
                    return;
                }
                a->state = NET_ACME_CERTIFICATE;
                net_acme_post(c, a->certificate_url, nullptr);
            } else if (st && (!strcmp(st, "processing") || !strcmp(st, "ready") || !strcmp(st, "pending")) &&
                       ++a->poll_count <= NET_ACME_POLLS_MAX) {
                net_acme_idle_poll(a, delay, a->order_url);
            } else {
                net_acme_fail_order(c, "ACME: the order failed");
            }
            return;
        }
        case NET_ACME_CERTIFICATE:
            net_acme_certificate(c, body, now_us, now_unix_s);
            return;
        default:
            return;
    }
}

// ---- one step ----

void net_acme_update(NetCert* c, u64 now_us, u64 now_unix_s) {
    NetAcme* a = c->acme;
    a->now = now_us;
    // Everything built in the step arena by the previous call is gone from here on, so no pointer
    // kept in NetAcme between calls may lead into it.
    arena_reset(a->step_arena);
    // Runs ahead of the early returns below, so the authority's connections are answered while the
    // run is waiting or has a request in flight.
    net_acme_http01_serve(c, now_us);
    if (a->state == NET_ACME_IDLE) {
        if (now_us < a->wait_until) return;
        // An authorization is polled again only once its challenge was taken: one that failed
        // before that stays pending for good, and polling it would never end in a new order.
        u32 i = a->authorization_index;
        if (a->challenge_taken && a->last_url && i < a->authorization_count &&
            strcmp(a->last_url, a->authorizations[i]) == 0) {
            a->state = NET_ACME_AUTHORIZATION_POLL;
            net_acme_post(c, a->authorizations[i], nullptr);
        } else if (a->last_url && a->order_url && strcmp(a->last_url, a->order_url) == 0) {
            a->state = NET_ACME_ORDER_POLL;
            net_acme_post(c, a->order_url, nullptr);
        } else {
            net_acme_begin(c);
        }
        return;
    }
    if (!a->request) return;
    u32 st = os_http_poll(a->request);
    if (st == OS_HTTP_RUNNING) return;
    OsHttpRequest* r = a->request;
    // Cleared before the answer is handled, because net_acme_on_response may store the next
    // request in this field.
    a->request = nullptr;
    if (st != OS_HTTP_DONE) {
        u32 error = os_http_error(r);
        os_http_release(r);
        net_acme_fail(c, net_acme_fmt(&a->step, "ACME: the CA cannot be reached (step %, http error %)",
                                      FMT_ARGS(a->state, error)));
        return;
    }
    i32 status = os_http_status(r);
    char nonce[160], location[1024], retry[32];
    // An answer without the header leaves the old nonce in place. The copy takes all 160 bytes, so
    // a->nonce must not be made smaller than the local buffer.
    if (os_http_header(r, "Replay-Nonce", nonce, sizeof nonce)) memcpy(a->nonce, nonce, sizeof nonce);
    bool has_location = os_http_header(r, "Location", location, sizeof location);
    bool has_retry = os_http_header(r, "Retry-After", retry, sizeof retry);
    // Answers past the cap are taken as empty: no answer of this protocol is that large.
    OsFileData body = {};
    if (os_http_body_size(r) <= (i64)NET_ACME_BODY_MAX && os_http_take_body(r, &body, &c->allocator)) {
        // Once the body is taken, r is cleared so that the release below is skipped. A body that
        // is too large or cannot be taken is released there and handled as empty.
        r = nullptr;
    }
    if (r) os_http_release(r);
    NetJsonSpan span = {body.data ? (const char*)body.data : "", body.data ? body.size : 0, 0};
    net_acme_on_response(c, status, has_location ? location : nullptr, has_retry ? retry : nullptr, span, now_us,
                         now_unix_s);
    // The span handed to net_acme_on_response points into this buffer, so whatever the handlers
    // keep must have been copied by now.
    if (body.data) c->allocator.free(c->allocator.user, body.data);
}

// ---- HTTP-01 responder ----

static void net_acme_slot_close(NetAcmeSlot* s) {
    os_tcp_close(s->conn);
    s->conn = nullptr;
    s->held = 0;
}

void net_acme_http01_serve(NetCert* c, u64 now_us) {
    NetAcme* a = c->acme;
    if (!a->http01) return;
    // Accepts until nothing is waiting. A connection that finds all slots busy is closed at once
    // and not left in the backlog.
    while (OsTcpConn* conn = os_tcp_accept(a->http01)) {
        NetAcmeSlot* free_slot = nullptr;
        for (NetAcmeSlot& s : a->slots) {
            if (!s.conn) {
                free_slot = &s;
                break;
            }
        }
        if (!free_slot) {
            os_tcp_close(conn);
            continue;
        }
        // A slot's buffer is allocated at its first use and kept for the connections after it, so
        // the run arena does not grow with their number.
        if (!free_slot->buffer) free_slot->buffer = (u8*)a->run.alloc(a->run.user, NET_ACME_REQUEST_MAX, 16, 0);
        free_slot->conn = conn;
        free_slot->held = 0;
        free_slot->accepted_us = now_us;
        free_slot->answered = 0;
    }
    for (NetAcmeSlot& s : a->slots) {
        if (!s.conn) continue;
        i32 closed = 0;
        bool drained = false;
        // Taken before the answer is sent, so a slot answered in this call is closed in a later
        // one at the earliest, after its send queue has been seen empty. Closing sooner could cut
        // the answer off.
        bool answered_before = s.answered != 0;
        if (!s.answered) {
            if (s.held < NET_ACME_REQUEST_MAX) {
                s.held += os_tcp_recv(s.conn, s.buffer + s.held, NET_ACME_REQUEST_MAX - s.held, &closed);
            }
        } else {
            drained = os_tcp_send_pending(s.conn) == 0;
        }
        // The ten seconds count from the accept and also apply to an answered connection, so a
        // peer that sends or reads slowly cannot hold a slot for long.
        bool expired = now_us - s.accepted_us > 10000000ull || os_tcp_state(s.conn) == OS_TCP_FAILED;
        // The request counts as complete when the bytes held end in the blank line that closes the
        // headers. It may arrive in pieces over several calls.
        if (!s.answered && s.held >= 4 && memcmp(s.buffer + s.held - 4, "\r\n\r\n", 4) == 0) {
            u32 token_length = a->token ? (u32)strlen(a->token) : 0;
            // With a 43-character token the path ends at byte 75, which must be a space, so held
            // has to be at least 76 before that byte is read. The space also refuses longer names
            // that merely begin with the token. A token length of 0 matches nothing.
            bool match = token_length && s.held > 32 + token_length &&
                         memcmp(s.buffer, NET_ACME_CHALLENGE_PATH, 32) == 0 &&
                         memcmp(s.buffer + 32, a->token, token_length) == 0 && s.buffer[32 + token_length] == ' ';
            const char* body = match ? a->key_authorization : "";
            // Built whole in scratch memory: the token's length is the authority's choice.
            String answer = string_fmt(
                &a->step, "HTTP/1.1 % \r\nContent-Type: text/plain\r\nContent-Length: %\r\nConnection: close\r\n\r\n%",
                FMT_ARGS(match ? "200 OK" : "404 Not Found", (u32)strlen(body), body));
            os_tcp_send(s.conn, answer.value, answer.len);
            os_tcp_shutdown(s.conn);
            s.answered = 1;
        } else if (!s.answered && (s.held == NET_ACME_REQUEST_MAX || closed)) {
            net_acme_slot_close(&s);
            continue;
        }
        if ((answered_before && drained) || expired) net_acme_slot_close(&s);
    }
}

// ---- start and end ----

bool net_acme_init(NetCert* c, u64 now_us, u64 now_unix_s) {
    if (!net_acme_identifier_ok(c->desc.domain)) {
        net_cert_report(c, "ACME: the domain is neither a host name nor an IP address");
        return false;
    }
    // The record has to start zeroed: the request, the listener, the slot connections and the URLs
    // are tested for null later without being set in this function.
    NetAcme* a = (NetAcme*)c->allocator.alloc(c->allocator.user, sizeof(NetAcme), alignof(NetAcme), 1);
    // Set this early because the file helpers below reach the step arena through c->acme. When a
    // later step returns false the record stays attached, and net_acme_free releases it.
    c->acme = a;
    a->now = now_us;
    a->start = os_http_request;
    a->run_arena = ARENA_CREATE(QV_MB(1), QV_KB(64));
    a->order_arena = ARENA_CREATE(QV_MB(1), QV_KB(64));
    a->step_arena = ARENA_CREATE(QV_MB(1), QV_KB(64));
    arena_allocator(&a->run, a->run_arena);
    arena_allocator(&a->order, a->order_arena);
    arena_allocator(&a->step, a->step_arena);
    os_directory_create(c->desc.state_dir);

    // A key already on disk keeps the same account across restarts. A new one must be saved before
    // the start goes on, or the account made with it would be lost at the next start.
    if (!net_acme_load_key(c, "account.key", a->account_key)) {
        if (!p256_keygen(&c->rng, a->account_key, a->account_public) ||
            !net_acme_save_key(c, "account.key", a->account_key)) {
            net_cert_report(c, "ACME: the account key cannot be saved");
            return false;
        }
    }
    // Loading yields the private key alone, so the public point is derived here for both cases.
    p256_public_key(a->account_key, a->account_public);
    char x[48], y[48];
    // The public key is 65 bytes: one format byte, then x at 1 and y at 33, 32 bytes each. Each
    // becomes 43 characters, which fits the 48-byte buffers.
    net_base64url(a->account_public + 1, 32, x);
    net_base64url(a->account_public + 33, 32, y);
    // The member order and the lack of spaces matter: a JWK thumbprint is the SHA-256 of exactly
    // this form, with the names sorted. A change here gives a key authorization that the authority
    // refuses.
    fmt_buf(a->jwk, sizeof a->jwk, "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"%\",\"y\":\"%\"}", FMT_ARGS(x, y));
    u8 digest[32];
    sha256(a->jwk, strlen(a->jwk), digest);
    net_base64url(digest, 32, a->thumbprint);

    // The result can be ignored: without a usable certificate net_acme_renew_at gives 0, and the
    // schedule below makes an order due at once.
    net_acme_load_certificate(c);
    net_acme_schedule(c, now_us, now_unix_s);
    return true;
}

void net_acme_free(NetCert* c) {
    NetAcme* a = c->acme;
    // A null record means that net_acme_init refused the domain or was not run, or that this
    // function has already run, since it clears the pointer at its end.
    if (!a) return;
    if (a->request) {
        os_http_cancel(a->request);
        os_http_release(a->request);
    }
    net_acme_close_http01(a);
    crypto_wipe(a->account_key, sizeof a->account_key);
    crypto_wipe(a->certificate_key, sizeof a->certificate_key);
    if (a->run_arena) arena_destroy(a->run_arena);
    if (a->order_arena) arena_destroy(a->order_arena);
    if (a->step_arena) arena_destroy(a->step_arena);
    // These four are separate allocations of the manager's allocator, so destroying the arenas
    // does not free them. They must go before the record holding their pointers is wiped.
    for (char* url : {a->new_nonce, a->new_account, a->new_order, a->account_url}) {
        if (url) c->allocator.free(c->allocator.user, url);
    }
    crypto_wipe(a, sizeof *a);
    c->allocator.free(c->allocator.user, a);
    c->acme = nullptr;
}
