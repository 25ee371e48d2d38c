// Bots: on a server, the configuration its bot process plays by (address, connect-token key,
// certificate pin, build, client ids and the trust bytes by which the server knows its own bots);
// in a process of the bots role, the reading and checking of that configuration, the load
// generator's players against the server on the frame's lanes, their clock and status report.
// The key and trust texts are wiped as soon as they are decoded, the decoded key once the load
// generator has minted its tokens; none of them is ever logged.
#include <string.h>

#include "app/app.h"
#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_time.h"
#include "engine/netcode/netcode_hex.h"
#include "lib/crypto/crypto_util.h"
#include "lib/data/qvtext.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_net.h"
#include "os/os_pipe.h"
#include "os/os_time.h"

static const u64 k_report_period_us = 5000000;
static const u32 k_max_ticks_per_frame = 8;
static const u32 k_default_send_rate = 98304;
static const u64 k_token_lifetime_s = 86400;

// 64 hex digits of the 32 bytes into text, its length 64.
static void hex_text(String128Bytes* text, const u8* bytes) {
    netcode_hex_write(bytes, 32, text->value);
    text->len = 64;
}

// ---- Server side ----

u32 netcode_bots_config(NetcodeRuntime* rt, NetcodeBotsConfig* out) {
    // Every return of 0 leaves the config all zero, since nothing is written to it before the last
    // check has passed.
    memset(out, 0, sizeof *out);
    if (!rt->server || !rt->opened) return 0;
    const char* bind = rt->bind_address ? rt->bind_address : "0.0.0.0";
    if (strcmp(bind, "0.0.0.0") == 0) bind = "127.0.0.1";
    if (strcmp(bind, "::") == 0) bind = "::1";
    const u16 port = rt->host_active ? rt->host.local_address.port : 0;
    char address[128];
    // The bot side splits at the last colon, so an IPv6 literal stays whole without brackets.
    const u64 length = fmt_buf(address, sizeof address, "%:%", FMT_ARGS(bind, port));
    // Up to four fingerprints are fetched, but the pin is made from the first 32 bytes alone.
    u8 fingerprints[32 * 4];
    const u32 count = net_cert_fingerprints(rt->cert, fingerprints, 4);
    if (!count || length >= sizeof out->server.value) {
        QV_LOG_ERROR("netcode", "netcode: bots: no certificate yet, or the address % is too long", address);
        return 0;
    }
    memcpy(out->server.value, address, length);
    out->server.len = (u32)length;
    hex_text(&out->key, rt->token_key);
    hex_text(&out->pin, fingerprints);
    out->protocol_id = rt->protocol_id;
    out->registry_hash = netcode_schema_hash(rt->registry);
    // The bots' ids follow those of the launched clients: with two of them, the first bot gets
    // NETCODE_CLIENT_PLAYER + 2.
    out->first_id = NETCODE_CLIENT_PLAYER + rt->launched_clients;
    return 1;
}

// On success the config holds the token key and the trust as readable hex, so the caller has to
// wipe it after use, as netcode_launch_bots does.
u32 netcode_bots_prepare(NetcodeRuntime* rt, u32 count, NetcodeBotsConfig* out) {
    if (!count) {
        memset(out, 0, sizeof *out);
        return 0;
    }
    if (!netcode_bots_config(rt, out)) return 0;
    // Fresh trust bytes are drawn on each successful call, so a config prepared earlier no longer
    // matches what the runtime holds. A failed call returns before this and leaves the previous
    // bytes, first id and count in place.
    crypto_rng_fill(&rt->rng, rt->bots_trust, sizeof rt->bots_trust);
    rt->bots_first_id = out->first_id;
    rt->bots_count = count;
    hex_text(&out->trust, rt->bots_trust);
    return 1;
}

void netcode_launch_bots(NetcodeRuntime* rt, const char* exe) {
    NetcodeBotsConfig config;
    if (netcode_bots_prepare(rt, rt->bots, &config)) netcode_bots_process_start(rt, exe, &config);
    // Wiped whether or not a process was started, because the struct on the stack may hold the key
    // text.
    crypto_wipe(&config, sizeof config);
}

// Null for a null runtime, for another role, and in the bots role until netcode_bots_start has
// created the load generator.
NetLoadgen* netcode_loadgen(const NetcodeRuntime* rt) {
    return rt && rt->role == NETCODE_BOTS ? rt->loadgen : nullptr;
}

// ---- Bots role: construction ----

NetcodeRuntime* netcode_bots_init(const NetcodeDesc* d) {
    // The description is checked before anything is allocated, so these refusals have nothing to
    // free.
    if (!d->bots || (!d->bots_config && !d->bots_launched)) {
        QV_LOG_ERROR("netcode",
                     "netcode_init: NETCODE_BOTS needs --bots N and a server: --bots-server, or launched by a host's "
                     "--bots");
        return nullptr;
    }
    if (d->bot_sight > NET_LOADGEN_SIGHT_MAX) {
        QV_LOG_ERROR("netcode", "netcode_init: bot_sight % above %", d->bot_sight, NET_LOADGEN_SIGHT_MAX);
        return nullptr;
    }
    NetcodeRuntime* rt = net_runtime_alloc(d, NETCODE_BOTS);
    rt->bots_launched = d->bots_launched;
    rt->bot_input = d->bot_input;
    rt->bot_input_user = d->bot_input_user;
    rt->bot_sight = d->bot_sight;
    // An interval of 0 becomes 1, because netcode_bots_start multiplies it by the tick length to
    // get the send interval.
    rt->bot_input_interval = d->bot_input_interval ? d->bot_input_interval : 1;
    rt->client_options = d->client;
    rt->client_codebook = d->client_codebook;
    rt->codebook = d->codebook;
    rt->codebook_size = d->codebook_size;
    rt->ice_peer = -1;
    // A given config is copied, so the caller's need not outlive this call. Otherwise the text
    // arrives on stdin over the coming frames, and a non-null stdin_buffer marks that it is still
    // being collected.
    if (d->bots_config) {
        rt->bots_config = (NetcodeBotsConfig*)net_alloc(rt->alloc, sizeof(NetcodeBotsConfig));
        memcpy(rt->bots_config, d->bots_config, sizeof(NetcodeBotsConfig));
    } else {
        rt->stdin_buffer = (u8*)net_alloc(rt->alloc, NETCODE_BOTS_TEXT_MAX);
        netcode_parent_attach(rt);
    }
    // Too low a limit only warns: the number of bots stays as asked.
    const u32 room = net_loadgen_raise_socket_limit();
    if (room < rt->bots)
        QV_LOG_WARN("netcode", "netcode: bots: the open-file limit leaves room for % of the % bots' sockets", room,
                    rt->bots);
    net_runtime_phases_build(rt);
    return rt;
}

// ---- The frame ----

void netcode_bots_begin(NetcodeRuntime* rt) {
    // Both are cleared first, so that a frame which returns early below leaves no opening or ticks
    // for the lanes to repeat.
    rt->bots_first_frame = 0;
    rt->ticks_due = 0;
    if (!rt->bots) return;
    // Until a load generator exists, each frame tries again: the stdin text may be incomplete or
    // the server's name still being looked up. The frame that creates it also returns here, so the
    // players open on the next one.
    if (!rt->loadgen) {
        if ((rt->bots_config || netcode_bots_read_stdin(rt)) && rt->bots) netcode_bots_start(rt);
        return;
    }
    // The first frame only sets the time base and lets the lanes open their players. Without it
    // the first elapsed time would include everything before the bots existed.
    if (!rt->bots_started) {
        rt->bots_started = 1;
        rt->bots_first_frame = 1;
        rt->bots_last_us = rt->now_us;
        rt->next_report_us = rt->now_us + k_report_period_us;
        return;
    }
    rt->ticks_due =
        net_time_ticks_due(&rt->bots_clock, (f64)(rt->now_us - rt->bots_last_us), rt->tick_us, k_max_ticks_per_frame);
    // The total already includes this frame's ticks when the lanes step; netcode_bots_step counts
    // back from it.
    rt->ticks_total += rt->ticks_due;
    rt->bots_last_us = rt->now_us;
}

// Collects the launch text across frames, with stdin_bytes keeping the place. It returns 1 once
// the config is taken and 0 both while waiting and after a refusal; a refusal also sets bots to 0.
u32 netcode_bots_read_stdin(NetcodeRuntime* rt) {
    if (!rt->stdin_buffer) return 0;
    u32 ended = 0;
    while (rt->stdin_bytes < NETCODE_BOTS_TEXT_MAX) {
        const u32 n =
            os_stdin_read(rt->stdin_buffer + rt->stdin_bytes, NETCODE_BOTS_TEXT_MAX - rt->stdin_bytes, &ended);
        rt->stdin_bytes += n;
        if (!n) break;
    }
    // More may still come, so the next frame reads on. A full buffer does not wait for the end of
    // input, as it is refused in any case.
    if (!ended && rt->stdin_bytes < NETCODE_BOTS_TEXT_MAX) return 0;
    NetcodeBotsConfig* c = (NetcodeBotsConfig*)net_alloc(rt->alloc, sizeof(NetcodeBotsConfig));
    const char* text = (const char*)rt->stdin_buffer;
    String64Bytes type = {};
    u32 version = 0;
    // A text that fills the buffer may have been cut: it is never taken.
    const u32 taken = ended && rt->stdin_bytes < NETCODE_BOTS_TEXT_MAX &&
                      qvtext_read_type_name(text, rt->stdin_bytes, &type) &&
                      strcmp(type.value, "NetcodeBotsConfig") == 0 &&
                      qvtext_parse(String{text, rt->stdin_bytes}, netcode_bots_config_type(), c, &version, nullptr);
    // The text carries the key and trust in hex, so the whole buffer is wiped before its memory
    // goes back to the allocator.
    crypto_wipe(rt->stdin_buffer, NETCODE_BOTS_TEXT_MAX);
    net_free(rt->alloc, rt->stdin_buffer);
    rt->stdin_buffer = nullptr;
    rt->stdin_bytes = 0;
    if (taken) {
        rt->bots_config = c;
        return 1;
    }
    // A parse that failed midway may already have stored the key here.
    crypto_wipe(c, sizeof *c);
    net_free(rt->alloc, c);
    QV_LOG_ERROR("netcode",
                 "netcode: bots: stdin did not carry a NetcodeBotsConfig (--netcode-bots is launched by a host's "
                 "--bots)");
    // With bots at 0, netcode_bots_begin returns at once in any frame that still runs before the
    // quit takes effect.
    rt->bots = 0;
    os_post_quit();
    return 0;
}

// 1 when the text is exactly 64 hex digits, decoded into out (32 bytes).
static u32 hex32_of(const String128Bytes* text, u8* out) {
    // The length is tested first, so the copy takes exactly 64 characters. The decoder is given a
    // terminated string, hence the local copy, which is wiped because it may be the key.
    if (text->len != 64) return 0;
    char digits[65];
    memcpy(digits, text->value, 64);
    digits[64] = 0;
    const u32 ok = netcode_hex_decode_exact(digits, out, 32);
    crypto_wipe(digits, sizeof digits);
    return ok;
}

// Returns 1 with the address. A 0 means either that the lookup is still running, with bots
// unchanged so the next frame asks again, or that it failed, with bots set to 0.
u32 netcode_bots_resolve_server(NetcodeRuntime* rt, OsNetAddress* out) {
    const NetcodeBotsConfig* c = rt->bots_config;
    // The stored length is clamped to the array, leaving room for a terminator, so a length out of
    // range cannot lead the reads below past it.
    const u32 length = c->server.len < sizeof c->server.value ? c->server.len : (u32)sizeof c->server.value - 1;
    const char* text = c->server.value;
    i32 colon = -1;
    // Keeps the last colon: in "::1:7777" that is index 3, which gives host "::1" and port 7777.
    for (u32 i = 0; i < length; i++)
        if (text[i] == ':') colon = (i32)i;
    u32 port = 0;
    // Refuses a text with no colon (-1) or an empty host (0), as well as a port that is not a
    // number from 1 to 65535.
    if (colon <= 0 || !net_parse_u32(text + colon + 1, length - (u32)colon - 1, &port) || port == 0 || port > 65535) {
        char whole[sizeof c->server.value];
        memcpy(whole, text, length);
        whole[length] = 0;
        QV_LOG_ERROR("netcode", "netcode: bots: server % is not <host>:<port>", whole);
        rt->bots = 0;
        return 0;
    }
    if (!rt->server_host) {
        rt->server_host = (char*)net_alloc(rt->alloc, (u64)colon + 1);
        memcpy(rt->server_host, text, (u64)colon);
    }
    // A literal address is answered at once; only a name goes on to the lookup, which is started
    // once and then polled each frame.
    if (os_net_address_parse(rt->server_host, (u16)port, out)) return 1;
    if (!rt->bots_resolve) rt->bots_resolve = os_net_resolve_start(rt->server_host, (u16)port);
    OsNetAddress found[2];
    u32 count = 0;
    // A lookup that could not be started counts as state 2 and so ends in the same error as one
    // that failed.
    const u32 state = rt->bots_resolve ? os_net_resolve_poll(rt->bots_resolve, found, 2, &count) : 2;
    if (state == 0) return 0;
    // The finished lookup is released and its pointer cleared on success and failure alike, so
    // netcode_bots_free does not release it again.
    if (rt->bots_resolve) os_net_resolve_release(rt->bots_resolve);
    rt->bots_resolve = nullptr;
    if (state == 1 && count) {
        *out = found[0];
        return 1;
    }
    QV_LOG_ERROR("netcode", "netcode: bots: cannot resolve %", rt->server_host);
    rt->bots = 0;
    return 0;
}

void netcode_bots_start(NetcodeRuntime* rt) {
    NetcodeBotsConfig* c = rt->bots_config;
    const u64 schema = netcode_schema_hash(rt->registry);
    // A protocol id or registry hash of 0 in the config skips its comparison.
    if ((c->protocol_id && c->protocol_id != rt->protocol_id) || (c->registry_hash && c->registry_hash != schema)) {
        QV_LOG_ERROR("netcode",
                     "netcode: bots: the server runs another build (protocol % registry %, these bots % and %)",
                     c->protocol_id, c->registry_hash, rt->protocol_id, schema);
        rt->bots = 0;
        os_post_quit();
        return;
    }
    OsNetAddress address;
    // This has to come before the key is decoded: while a name is being looked up the function
    // runs again each frame, and a key text wiped on the first try would fail hex32_of on the
    // next.
    if (!netcode_bots_resolve_server(rt, &address)) return;
    if (!rt->bot_key) rt->bot_key = (u8*)net_alloc(rt->alloc, 32);
    if (!rt->bot_endpoint) rt->bot_endpoint = (NetEndpointDesc*)net_alloc(rt->alloc, sizeof(NetEndpointDesc));
    NetEndpointDesc* e = rt->bot_endpoint;
    net_endpoint_desc_default(e);
    e->quic.tls.pin_count = 1;
    e->token_app_id = rt->protocol_id;
    e->send_rate = rt->client_options.send_rate ? rt->client_options.send_rate : k_default_send_rate;
    // One send per input interval: 2 ticks of 16,667 us give 33,334 us.
    e->send_interval_us = rt->bot_input_interval * rt->tick_us;
    e->allow_resume = rt->client_options.session_resume;
    const u32 keyed = hex32_of(&c->key, rt->bot_key) && hex32_of(&c->pin, e->quic.tls.pins[0]);
    crypto_wipe(&c->key, sizeof c->key);
    if (!keyed) {
        // The key may have decoded even though the pin did not, so the bytes are wiped too.
        crypto_wipe(rt->bot_key, 32);
        crypto_wipe(&c->trust, sizeof c->trust);
        QV_LOG_ERROR("netcode", "netcode: bots: the config's key or pin is not hex of its length");
        rt->bots = 0;
        return;
    }
    // Trust is optional, unlike key and pin. An empty text passes silently and a malformed one is
    // logged; in both cases the bots start without token data.
    rt->bot_trusted = hex32_of(&c->trust, rt->bot_trust);
    if (!rt->bot_trusted && c->trust.len)
        QV_LOG_ERROR("netcode",
                     "netcode: bots: the config's trust is not hex of its length; the bots join as untrusted players");
    crypto_wipe(&c->trust, sizeof c->trust);
    NetLoadgenDesc ld = {};
    ld.players = rt->bots;
    ld.first_client_id = c->first_id ? c->first_id : 1;
    ld.server_address = address;
    ld.net = e;
    ld.key = rt->bot_key;
    ld.protocol = rt->protocol_id;
    if (rt->bot_trusted) {
        ld.token_data = rt->bot_trust;
        ld.token_data_size = sizeof rt->bot_trust;
    }
    ld.unix_time = netcode_unix_seconds();
    // Tokens expire a day after the load generator is created.
    ld.token_expiry = ld.unix_time + k_token_lifetime_s;
    ld.schema_hash = schema;
    ld.channel = (u8)rt->channel;
    ld.input_interval = rt->bot_input_interval;
    // Without a thread context there is a single lane. The count is fixed here, and
    // netcode_bots_step asserts that later frames run on the same number.
    ld.lanes = tctx_current() ? lane_count() : 1;
    ld.tick_us = rt->tick_us;
    ld.registry = rt->registry;
    ld.input_callback = rt->bot_input;
    ld.input_user_data = rt->bot_input_user;
    ld.sight = rt->bot_sight;
    ld.codebook = rt->codebook;
    ld.codebook_size = rt->codebook_size;
    // Session resumption turns the UDP carrier on even when the option for it is off.
    ld.use_udp_carrier = rt->client_options.udp_carrier || rt->client_options.session_resume;
    rt->bots_lanes = ld.lanes;
    rt->loadgen = net_loadgen_create(&ld, rt->alloc);
    // The load generator keeps its own copy for the tokens it mints on reconnects.
    crypto_wipe(rt->bot_key, 32);
    char server[sizeof c->server.value];
    const u32 n = c->server.len < sizeof server ? c->server.len : (u32)sizeof server - 1;
    memcpy(server, c->server.value, n);
    server[n] = 0;
    QV_LOG_INFO("netcode", "netcode: % bots (client ids from %) on % lanes against %", rt->bots, ld.first_client_id,
                ld.lanes, server);
}

void netcode_bots_report(NetcodeRuntime* rt) {
    // bots_started is set only once the load generator exists, so the statistics below have one to
    // read.
    if (!rt->bots_started || rt->now_us < rt->next_report_us) return;
    // Counted from now rather than from the missed time, so a long stall gives one line and not a
    // burst: a report due at 5 s but made at 12 s puts the next at 17 s.
    rt->next_report_us = rt->now_us + k_report_period_us;
    NetLoadgenStats s;
    net_loadgen_stats(&s, rt->loadgen);
    QV_LOG_INFO("netcode", "netcode: bots: % of % connected, % own their ghost, % receive snapshots, % seen, % resyncs",
                s.connected, s.players, s.own_ghost, s.receiving, s.seen, s.resyncs);
}

u32 netcode_bots_ticks(const NetcodeRuntime* rt) {
    return rt->ticks_total;
}

// Runs on each lane for that lane's share of the players. The due ticks and the first-frame flag
// are set by netcode_bots_begin and only read here, so the lanes agree on them.
void netcode_bots_step(void* user, u32 lane, u32 lanes) {
    NetcodeRuntime* rt = (NetcodeRuntime*)user;
    QV_ASSERTF(lanes == rt->bots_lanes, "netcode: bots run on % lanes, made for %", lanes, rt->bots_lanes);
    if (rt->bots_first_frame) {
        net_loadgen_open_lane(rt->loadgen, lane, rt->now_us);
        return;
    }
    // Recovers each tick's number from the total: with 103 in total and 3 due, the lane steps 101,
    // 102 and 103, all at the same frame time.
    for (u32 i = 0; i < rt->ticks_due; i++)
        net_loadgen_step_lane(rt->loadgen, lane, rt->now_us, rt->ticks_total - rt->ticks_due + i + 1);
}

// Works from any stage of the start, since what was never made is still null, and clears the
// pointers so that a second call finds nothing to free.
void netcode_bots_free(NetcodeRuntime* rt) {
    // The load generator goes first, before the endpoint description it was created with is freed.
    if (rt->loadgen) net_loadgen_destroy(rt->loadgen);
    rt->loadgen = nullptr;
    if (rt->bots_resolve) os_net_resolve_release(rt->bots_resolve);
    rt->bots_resolve = nullptr;
    // netcode_bots_start wipes the key and trust texts itself, but shutdown can come before it
    // gets that far, for example during a name lookup.
    if (rt->bots_config) crypto_wipe(rt->bots_config, sizeof(NetcodeBotsConfig));
    net_free(rt->alloc, rt->bots_config);
    if (rt->stdin_buffer) crypto_wipe(rt->stdin_buffer, NETCODE_BOTS_TEXT_MAX);
    net_free(rt->alloc, rt->stdin_buffer);
    if (rt->bot_key) crypto_wipe(rt->bot_key, 32);
    net_free(rt->alloc, rt->bot_key);
    net_free(rt->alloc, rt->bot_endpoint);
    net_free(rt->alloc, rt->server_host);
    crypto_wipe(rt->bot_trust, sizeof rt->bot_trust);
    rt->bots_config = nullptr;
    rt->stdin_buffer = nullptr;
    rt->bot_key = nullptr;
    rt->bot_endpoint = nullptr;
    rt->server_host = nullptr;
}
