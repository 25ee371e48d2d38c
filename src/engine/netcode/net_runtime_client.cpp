// The runtime's client: joining a server by a ticket (a host's own player over the in-process
// loopback network, others over UDP to an address or a resolved host name), the receive pump and
// the send step around the client's phase items.
#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_runtime.h"
#include "lib/crypto/crypto_util.h"
#include "lib/net/net_rtc.h"
#include "lib/net/net_session.h"
#include "os/os_log.h"
#include "os/os_time.h"

static u64 wall_seconds() {
    return os_unix_time_ms() / 1000;
}

NetcodeClient* netcode_client(const NetcodeRuntime* rt) {
    return rt ? rt->client : nullptr;
}

void net_client_fail(NetcodeRuntime* rt, const char* text) {
    rt->client_state = NETCODE_FAILED;
    QV_LOG_ERROR("netcode", "netcode: %", text);
    const u64 n = strlen(text);
    const u64 kept = n < NETCODE_ERROR_CHARS ? n : NETCODE_ERROR_CHARS;
    // The text may be rt->error itself, in which case it is already in place. The terminator below
    // can land at index NETCODE_ERROR_CHARS, so the buffer needs one byte more than that.
    if (rt->error != text) memmove(rt->error, text, kept);
    rt->error[kept] = 0;
}

void net_client_link_open(NetcodeRuntime* rt) {
    // Needs rt->client and an initialised client endpoint, since the link is built on both. The
    // state stays NETCODE_CONNECTING until the receive pump sees the connected event.
    rt->client_link = netcode_client_link_create(rt->client, &rt->client_endpoint, rt->channel, 1200, rt->alloc);
    rt->client_state = NETCODE_CONNECTING;
}

static void client_sim_wrap(NetcodeRuntime* rt);

void net_client_connect_udp(NetcodeRuntime* rt, const NetEndpointDesc* desc, const OsNetAddress* address,
                            const u8* token, u32 token_length, const u8* secret) {
    OsNetSocketDesc sd = {};
    // Binds the wildcard address of the server's own family, as the socket must match the address
    // it sends to. Port 0 lets the system choose a free port.
    os_net_address_parse(address->family == OS_NET_FAMILY_IPV6 ? "::" : "0.0.0.0", 0, &sd.local);
    NetSocket socket;
    if (!net_udp_socket_open(&rt->client_udp, &sd, rt->alloc, &socket)) {
        // client_endpoint_up stays 0 on this path, which is how netcode_client_join knows not to
        // open a link.
        net_client_fail(rt, "no UDP socket");
        return;
    }
    rt->client_udp_open = 1;
    if (rt->client_options.udp_carrier)
        net_client_init_udp(&rt->client_endpoint, desc, rt->alloc, &socket, address, token, token_length, secret,
                            rt->now_us, wall_seconds());
    else
        net_client_init(&rt->client_endpoint, desc, rt->alloc, &socket, address, token, token_length, secret,
                        rt->now_us, wall_seconds());
    rt->client_endpoint_up = 1;
    // Must follow the endpoint's initialisation, because the wrapper takes over the socket stored
    // inside the endpoint.
    client_sim_wrap(rt);
}

// The client's side of the link simulation: asked for, or the runtime's profile is not all zero.
static void client_sim_wrap(NetcodeRuntime* rt) {
    if (rt->client_options.simulate || !net_sim_profile_is_none(&rt->sim)) {
        u64 seed;
        crypto_rng_fill(&rt->rng, &seed, sizeof seed);
        net_sim_create(&rt->client_sim, &rt->sim, seed, rt->alloc);
        // Allocated rather than local, since the endpoint keeps using the wrapper after this
        // function returns.
        rt->client_wrap = (NetSimSocket*)net_alloc(rt->alloc, sizeof(NetSimSocket));
        NetEndpoint* e = &rt->client_endpoint;
        // The endpoint's socket is passed both as the one to wrap and as the place for the result,
        // so later traffic goes through the simulation. The simulation follows the endpoint's own
        // clock.
        net_sim_socket_wrap(rt->client_wrap, &e->socket, &rt->client_sim, &e->now_us, &e->socket);
    }
}

// Behind a NAT: one ICE peer whose pseudo address stands for the server; QUIC over the ICE socket,
// or WebRTC, whose "rtc" line goes out with the ICE lines.
static void connect_ice(NetcodeRuntime* rt, const NetEndpointDesc* desc, const NetcodeTicket* t) {
    if (!netcode_ice_start(rt, 1, 0, rt->alloc)) {
        net_client_fail(rt, "no ICE socket");
        return;
    }
    const u32 options[2] = {1, rt->client_options.ice_setting};
    // Starts negative so that an open that sets no handle is recognised as a failure below.
    i32 handle = -1;
    const OsNetAddress server = net_ice_peer_open(rt->ice, options, &handle);
    if (handle < 0) {
        net_client_fail(rt, "no ICE socket");
        return;
    }
    rt->ice_peer = handle;
    const NetSocket socket = net_ice_socket(rt->ice);
    // A ticket without a UDP port leaves WebRTC as the only choice here. The setting is written
    // into the runtime's options, so it outlasts this call.
    if (t->udp_port == 0) rt->client_options.webrtc = 1;
    if (rt->client_options.webrtc) {
        net_client_init_rtc(&rt->client_endpoint, desc, rt->alloc, &socket, t->token, t->token_length, t->secret,
                            rt->now_us, wall_seconds());
        char line[NET_RTC_LINE_MIN + 1];
        const u8* fingerprint = net_endpoint_dtls_fingerprint(&rt->client_endpoint);
        // The line is sent only when the endpoint has a fingerprint and the text could be built.
        // It follows the endpoint's initialisation because the fingerprint comes from the
        // endpoint.
        if (fingerprint && net_rtc_signal_line(1, 5000, 262144, fingerprint, line, sizeof line))
            net_ice_signal_send(rt->ice, (u32)handle, line);
    } else {
        net_client_init(&rt->client_endpoint, desc, rt->alloc, &socket, &server, t->token, t->token_length, t->secret,
                        rt->now_us, wall_seconds());
    }
    rt->client_endpoint_up = 1;
    client_sim_wrap(rt);
}

// Over a platform's own transport: QUIC in datagrams of 1200 bytes, to the ticket's address when
// it names one (the path decides what an address means).
static void connect_path(NetcodeRuntime* rt, NetEndpointDesc* desc, const NetcodeTicket* t) {
    char host[256];
    memcpy(host, t->host, t->host_length);
    // The ticket's host is counted text, and the address parser needs a terminator. The buffer
    // holds a host of up to 255 characters.
    host[t->host_length] = 0;
    OsNetAddress server;
    // A host that is not a numeric address is not looked up on this path; the unspecified address
    // with port 0 takes its place.
    if (!os_net_address_parse(host, (u16)t->udp_port, &server)) os_net_address_parse("0.0.0.0", 0, &server);
    desc->quic.max_udp_payload = 1200;
    net_client_init(&rt->client_endpoint, desc, rt->alloc, &rt->client_path.socket, &server, t->token, t->token_length,
                    t->secret, rt->now_us, wall_seconds());
    rt->client_endpoint_up = 1;
}

// The host's own player: loopback port 2 to the server's port 1.
static void connect_local(NetcodeRuntime* rt, const NetEndpointDesc* desc, const NetcodeTicket* t) {
    OsNetAddress self, server;
    os_net_address_parse("127.0.0.1", 2, &self);
    os_net_address_parse("127.0.0.1", 1, &server);
    NetSocket socket;
    net_loopback_bind(&socket, rt->loopback, &rt->loop_ports[1], &self);
    // Uses the loopback allocator, unlike the other connect functions, which use rt->alloc. The
    // link simulation is not applied to this connection either.
    net_client_init(&rt->client_endpoint, desc, &rt->loop_alloc, &socket, &server, t->token, t->token_length, t->secret,
                    rt->now_us, wall_seconds());
    rt->client_endpoint_up = 1;
}

void netcode_client_join(NetcodeRuntime* rt, const u8* ticket, u32 length, u32 local) {
    NetcodeTicket t;
    // The length is tested first, so an oversized ticket never reaches the parser.
    if (length > NET_TICKET_MAX_BYTES || !netcode_ticket_parse(ticket, length, &t)) {
        net_client_fail(rt, "malformed join ticket");
        return;
    }
    if (!net_ticket_client_fits(&t, rt->registry, 0)) {
        net_client_fail(rt, "the ticket asks for more ghosts than this client holds");
        return;
    }
    // Begins with the caller's client options, then overrides what the runtime owns and what the
    // ticket dictates. Ghost limit, tick rate and network interval come from the ticket so that
    // they match the server's.
    NetcodeClientDesc cd = rt->client_options.client;
    cd.world = rt->client_world;
    cd.registry = rt->registry;
    cd.alloc = rt->alloc;
    cd.max_ghosts = t.max_ghosts;
    cd.tick_rate = t.tick_rate;
    cd.net_interval = t.net_interval;
    cd.codebook = rt->client_codebook;
    cd.codebook_size = rt->codebook_size;
    rt->client = netcode_client_create(&cd);
    // The host's own player joins without the ID token; only a client joining from outside hands
    // it over.
    if (!local && rt->id_token) netcode_client_set_token(rt->client, (const u8*)rt->id_token, rt->id_token_length);
    NetEndpointDesc d;
    net_endpoint_desc_default(&d);
    d.quic.tls.pin_count = t.fingerprint_count;
    // Each pin is 32 bytes, so two fingerprints copy 64. The server's certificate is checked
    // against these.
    memcpy(d.quic.tls.pins, t.fingerprints, 32ull * t.fingerprint_count);
    d.token_app_id = t.protocol_id;
    d.send_rate = rt->client_options.send_rate ? rt->client_options.send_rate : 98304;
    d.send_interval_us = rt->tick_us;
    d.allow_resume = rt->client_options.session_resume;
    // Order decides here: the local player first, then a platform transport, then ICE. A ticket
    // with UDP port 0 takes ICE even when the options did not ask for it, as there is no port to
    // send to.
    if (local) {
        connect_local(rt, &d, &t);
    } else if (rt->client_path_set) {
        connect_path(rt, &d, &t);
    } else if (rt->client_options.ice || t.udp_port == 0) {
        connect_ice(rt, &d, &t);
    } else {
        char host[256];
        memcpy(host, t.host, t.host_length);
        host[t.host_length] = 0;
        OsNetAddress address;
        if (os_net_address_parse(host, (u16)t.udp_port, &address)) {
            net_client_connect_udp(rt, &d, &address, t.token, t.token_length, t.secret);
        } else {
            // A host name needs a lookup that finishes later, so no endpoint exists when this
            // function returns.
            rt->resolve = os_net_resolve_start(host, (u16)t.udp_port);
            if (!rt->resolve) {
                net_client_fail(rt, "the ticket's host name cannot be resolved");
                return;
            }
            // The parsed ticket is a local that ends with this call, so everything the later
            // connection needs is copied into the runtime. The extra byte carries the host's
            // terminator.
            rt->resolve_host = (char*)net_alloc(rt->alloc, t.host_length + 1);
            memcpy(rt->resolve_host, host, t.host_length + 1);
            rt->resolve_desc = d;
            memcpy(rt->resolve_token, t.token, t.token_length);
            rt->resolve_token_length = t.token_length;
            memcpy(rt->resolve_secret, t.secret, 32);
        }
    }
    // False after a failed connect and while a name is being resolved. net_client_connect_udp does
    // not open the link itself, so a connection made after the lookup needs net_client_link_open
    // as well.
    if (rt->client_endpoint_up) net_client_link_open(rt);
}

void net_client_receive_pump(NetcodeRuntime* rt) {
    NetEndpoint* e = &rt->client_endpoint;
    // With a server in the same runtime, the ICE update is not done here.
    if (rt->ice && !rt->server) net_ice_update(rt->ice, rt->now_us);
    if (rt->client_path_set && rt->client_path.pump) rt->client_path.pump(rt->client_path.user, rt->now_us);
    net_endpoint_update(e, rt->now_us);
    NetEvent ev;
    while (net_endpoint_poll_event(e, &ev)) {
        if (ev.kind == NET_EVENT_CONNECTED) {
            // A failed client stays failed: a connected event arriving late can't bring it back to
            // running.
            if (rt->client_state != NETCODE_FAILED) rt->client_state = NETCODE_RUNNING;
        } else if (ev.kind == NET_EVENT_DISCONNECTED) {
            // The reason comes with a length and is cut to fit, leaving room for the terminator.
            const u32 n = ev.reason_len < NETCODE_ERROR_CHARS ? ev.reason_len : NETCODE_ERROR_CHARS;
            memcpy(rt->error, ev.reason, n);
            rt->error[n] = 0;
            // A disconnect the player asked for is not logged, yet it ends in NETCODE_FAILED like
            // any other.
            if (!rt->client_leaving)
                QV_LOG_WARN("netcode", "netcode: disconnected: error % by % '%'", ev.code,
                            ev.by_peer ? "the server" : "us", rt->error);
            rt->client_state = NETCODE_FAILED;
        }
    }
    // Messages are read after the events are drained, and go to the client link, so the link must
    // be open before this pump runs.
    NetMessage m;
    while (net_endpoint_recv(e, &m)) netcode_client_link_receive(rt->client_link, &m);
    // Ends a leave whose disconnect event never came, using the deadline set by
    // netcode_client_leave.
    if (rt->client_leaving && rt->now_us >= rt->client_leave_deadline) rt->client_state = NETCODE_FAILED;
}

// Command packet and reliable messages of this frame: the hello, the ID token, the scene reports
// (netcode_client_reliable_next hands them out after the token), then the RPC messages.
void net_client_send_step(NetcodeRuntime* rt) {
    // There is no link before a join completes its setup, for example during a name lookup, and
    // the step then does nothing.
    if (rt->client_link) netcode_client_link_send(rt->client_link);
}
