// The runtime's ICE: STUN and TURN servers configured by URL, resolved and handed to the agent; the
// agent with its own UDP socket; peers a server accepts; the signalling lines the game carries,
// with the "rtc" line of a WebRTC join answered here.
#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_runtime.h"
#include "lib/net/net_rtc.h"
#include "os/os_log.h"
#include "os/os_net.h"
#include "os/os_time.h"

// Turns configured server URLs into entries of rt->ice_servers, then moves each entry from
// resolving to added to the agent. Servers may be configured before or after netcode_ice_start:
// addresses that resolve while rt->ice is null wait in the table, and netcode_ice_servers_step
// hands them over once an agent exists. Repeated calls to that step finish the lookups, since it
// polls and leaves unfinished ones for the next call. Signalling lines leave through
// netcode_ice_poll_signal and arrive through netcode_ice_signal, which separates WebRTC session
// lines from the agent's own.
#define NETCODE_ICE_HOST_MAX 253u
#define NETCODE_RTC_SCTP_PORT 5000u
#define NETCODE_RTC_MAX_MESSAGE 262144u
#define NETCODE_RTC_LINE 160u

static u32 starts_with(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

u32 netcode_ice_parse_url(const char* url, NetcodeIceServer* entry, const char** host, u32* host_length) {
    *host = nullptr;
    *host_length = 0;
    // A null URL becomes the empty string, which matches no scheme below and so fails like any
    // other bad URL.
    if (!url) url = "";
    u32 kind, transport, prefix;
    u16 port;
    // The colon is part of each prefix, so "turns:" cannot be taken for "turn:" whatever the order
    // of the tests.
    if (starts_with(url, "stun:")) {
        kind = NET_ICE_SERVER_STUN, transport = NET_ICE_TRANSPORT_UDP, port = 3478, prefix = 5;
    } else if (starts_with(url, "turn:")) {
        kind = NET_ICE_SERVER_TURN, transport = NET_ICE_TRANSPORT_UDP, port = 3478, prefix = 5;
    } else if (starts_with(url, "turns:")) {
        kind = NET_ICE_SERVER_TURN, transport = NET_ICE_TRANSPORT_TLS, port = 5349, prefix = 6;
    } else {
        return 0;
    }
    // Worked example: "turn:[::1]:3479?transport=tcp" skips 5 bytes, takes "::1" (length 3) as the
    // name, 3479 as the port and TCP as the transport. The name points into the caller's URL and
    // is not terminated there, so it is usable only with its length and while the URL lives.
    const char* at = url + prefix;
    const char* name = at;
    u32 name_length = 0;
    // An IPv6 literal contains colons, so the brackets are what separate it from the port. After
    // the closing one only the end, a port or a query may follow.
    if (*at == '[') {
        const char* close = strchr(at, ']');
        if (!close) return 0;
        name = at + 1;
        name_length = (u32)(close - name);
        at = close + 1;
        if (*at != 0 && *at != ':' && *at != '?') return 0;
    } else {
        while (at[name_length] && at[name_length] != ':' && at[name_length] != '?') name_length++;
        at += name_length;
    }
    if (name_length == 0 || name_length > NETCODE_ICE_HOST_MAX) return 0;
    if (*at == ':') {
        at++;
        // Reading stops after six digits, which keeps value below 1000000 and within u32 while
        // still letting "100000" be seen as too long. An empty port, port 0 and anything above
        // 65535 are refused.
        u32 digits = 0, value = 0;
        while (at[digits] >= '0' && at[digits] <= '9' && digits < 6) value = value * 10 + (u32)(at[digits++] - '0');
        if (digits == 0 || digits > 5 || value == 0 || value > 65535) return 0;
        port = (u16)value;
        at += digits;
    }
    if (*at == '?') {
        // The query must match in full. "?transport=tcp" moves a turn: URL to TCP, leaves turns:
        // on TLS and is refused for stun:, while "?transport=udp" contradicts turns: and is
        // refused there.
        if (strcmp(at, "?transport=tcp") == 0) {
            if (kind == NET_ICE_SERVER_STUN) return 0;
            if (transport == NET_ICE_TRANSPORT_UDP) transport = NET_ICE_TRANSPORT_TCP;
        } else if (strcmp(at, "?transport=udp") == 0) {
            if (transport == NET_ICE_TRANSPORT_TLS) return 0;
        } else {
            return 0;
        }
    } else if (*at != 0) {
        return 0;
    }
    // The entry is written only after the whole URL has been accepted, so a failed parse leaves it
    // untouched.
    entry->kind = kind;
    entry->transport = transport;
    entry->port = port;
    *host = name;
    *host_length = name_length;
    return 1;
}

// Copies at most 256 bytes of a credential (null is empty) into its 257-byte buffer.
static void credential_copy(char* out, const char* text) {
    u32 n = 0;
    if (text) {
        while (n < NETCODE_ICE_CREDENTIAL_BYTES - 1 && text[n]) n++;
        memcpy(out, text, n);
    }
    // Clearing the whole tail, not just one terminator, removes what is left of a longer
    // credential when a shorter one replaces it.
    memset(out + n, 0, NETCODE_ICE_CREDENTIAL_BYTES - n);
}

// Adds or updates entries one by one. A bad URL or a full table makes the result 0 but does not
// stop the loop, so the remaining servers are still taken.
u32 netcode_ice_servers(NetcodeRuntime* rt, const NetcodeIceServerText* servers, u32 count) {
    u32 all = 1;
    for (u32 t = 0; t < count; t++) {
        NetcodeIceServer parsed = {};
        const char* host;
        u32 host_length;
        if (!netcode_ice_parse_url(servers[t].url, &parsed, &host, &host_length)) {
            QV_LOG_ERROR("netcode", "netcode: '%' is not a stun:, turn: or turns: URL",
                         servers[t].url ? servers[t].url : "");
            all = 0;
            continue;
        }
        NetcodeIceServer* e = nullptr;
        // Kind, transport, port and host identify an entry; credentials do not. Giving the same
        // URL again therefore renews the username and password in place, without a new slot or
        // another lookup. Hosts are compared byte for byte, so a different letter case makes a
        // separate entry.
        for (u32 i = 0; i < rt->ice_server_count && !e; i++) {
            NetcodeIceServer* o = &rt->ice_servers[i];
            if (o->kind == parsed.kind && o->transport == parsed.transport && o->port == parsed.port &&
                strlen(o->host) == host_length && memcmp(o->host, host, host_length) == 0)
                e = o;
        }
        if (!e) {
            if (rt->ice_server_count == NETCODE_ICE_SERVERS) {
                QV_LOG_ERROR("netcode", "netcode: more than % ICE servers", NETCODE_ICE_SERVERS);
                all = 0;
                continue;
            }
            // The table is allocated once at full capacity, so it does not move as entries are
            // added.
            if (!rt->ice_servers)
                rt->ice_servers =
                    (NetcodeIceServer*)net_alloc(rt->alloc, sizeof(NetcodeIceServer) * NETCODE_ICE_SERVERS);
            e = &rt->ice_servers[rt->ice_server_count++];
            *e = parsed;
            e->host = (char*)net_alloc(rt->alloc, host_length + 1);
            memcpy(e->host, host, host_length);
            e->username = (char*)net_alloc(rt->alloc, NETCODE_ICE_CREDENTIAL_BYTES);
            e->credential = (char*)net_alloc(rt->alloc, NETCODE_ICE_CREDENTIAL_BYTES);
            // Without a resolve handle the entry keeps an address_count of 0, and the step passes
            // over it.
            e->resolve = os_net_resolve_start(e->host, e->port);
            if (!e->resolve) QV_LOG_WARN("netcode", "netcode: ICE server '%' did not resolve", e->host);
        }
        credential_copy(e->username, servers[t].username);
        credential_copy(e->credential, servers[t].credential);
        e->added = 0;  // the agent takes it again with these credentials
    }
    // Runs the step at once, so an entry that already has addresses reaches a running agent with
    // its new credentials in this same call.
    netcode_ice_servers_step(rt);
    return all;
}

static void server_add(NetcodeRuntime* rt, NetcodeIceServer* e) {
    // Marked before the loop and whatever its outcome, so an agent without room is not asked
    // again, with another warning, on every step.
    e->added = 1;
    // Each resolved address becomes a server of its own with the same credentials.
    for (u32 a = 0; a < e->address_count; a++) {
        NetIceServerDesc sd = {};
        sd.kind = (i32)e->kind;
        sd.transport = (i32)e->transport;
        sd.address = e->addresses[a];
        sd.username = e->username;
        sd.username_length = (u32)strlen(e->username);
        sd.password = e->credential;
        sd.password_length = (u32)strlen(e->credential);
        // A TLS server's certificate must name the host it was configured by.
        const char* tls_host = e->transport == NET_ICE_TRANSPORT_TLS ? e->host : nullptr;
        if (net_ice_add_server(rt->ice, &sd, tls_host) < 0)
            QV_LOG_WARN("netcode", "netcode: no room for ICE server '%'", e->host);
    }
}

void netcode_ice_servers_step(NetcodeRuntime* rt) {
    for (u32 i = 0; i < rt->ice_server_count; i++) {
        NetcodeIceServer* e = &rt->ice_servers[i];
        if (e->resolve) {
            // While a lookup runs, the agent's gathering is held open so that it can still take
            // this server. The pending flag makes that one begin per entry, matched by one end in
            // the second loop.
            if (rt->ice && !e->pending) {
                net_ice_gather_begin(rt->ice);
                e->pending = 1;
            }
            u32 count = 0;
            // State 0 means still running, and the entry is polled again on the next step. State 1
            // with at least one address is success; anything else counts as failure. At most two
            // addresses are kept.
            const u32 state = os_net_resolve_poll(e->resolve, e->addresses, 2, &count);
            if (state == 0) continue;
            if (state == 1 && count) {
                e->address_count = count;
            } else {
                QV_LOG_WARN("netcode", "netcode: ICE server '%' did not resolve", e->host);
            }
            os_net_resolve_release(e->resolve);
            e->resolve = nullptr;
        }
        if (rt->ice && !e->added && e->address_count) server_add(rt, e);
    }
    // The ends come in a loop of their own, after every entry has had its begin and its addresses
    // added. Ending inside the first loop could close gathering for entry 0 before entry 1 had
    // begun.
    for (u32 i = 0; i < rt->ice_server_count; i++) {
        NetcodeIceServer* e = &rt->ice_servers[i];
        if (e->pending && !e->resolve && rt->ice) {
            net_ice_gather_end(rt->ice);
            e->pending = 0;
        }
    }
}

u32 netcode_ice_start(NetcodeRuntime* rt, u32 peers, u16 port, Allocator* alloc) {
    // Kept because netcode_ice_stop must free the agent with the allocator it came from.
    rt->ice_alloc = alloc;
    NetSocket socket;
    OsNetAddress addresses[NETCODE_ICE_ADDRESSES];
    u32 address_count = 0;
    // A socket given by the caller offers its own local address as the single candidate address;
    // otherwise a socket is opened on all interfaces and the machine's addresses are listed.
    if (rt->ice_given_set) {
        socket = rt->ice_given;
        addresses[0] = socket.local_address;
        address_count = 1;
    } else {
        OsNetSocketDesc sd = {};
        os_net_address_parse("0.0.0.0", port, &sd.local);
        sd.max_datagram = 2048;
        if (!net_udp_socket_open(&rt->ice_udp, &sd, alloc, &socket)) {
            QV_LOG_ERROR("netcode", "netcode: no UDP socket for ICE on port %", port);
            return 0;
        }
        rt->ice_udp_open = 1;
        address_count = os_net_local_addresses(addresses, NETCODE_ICE_ADDRESSES);
        // Keeps the count within the array even if the call reports more addresses than were asked
        // for.
        if (address_count > NETCODE_ICE_ADDRESSES) address_count = NETCODE_ICE_ADDRESSES;
    }
    NetStreamOps ops;
    net_ice_stream_ops(&ops);
    NetIceDesc d = {};
    d.socket = socket;
    d.agent.addresses = addresses;
    d.agent.address_count = address_count;
    // Taken from the open socket, not from the port argument, which may be 0 to let the system
    // choose.
    d.agent.port = socket.local_address.port;
    d.agent.max_peers = peers;
    d.stream_ops = &ops;
    rt->ice = (NetIce*)net_alloc(alloc, sizeof(NetIce));
    // On failure the agent's memory is freed and the socket closed only if it was opened here; a
    // given socket stays with its owner.
    if (!net_ice_init(rt->ice, &d, alloc, rt->now_us)) {
        net_free(alloc, rt->ice);
        rt->ice = nullptr;
        if (rt->ice_udp_open) net_udp_socket_close(&rt->ice_udp);
        rt->ice_udp_open = 0;
        return 0;
    }
    // A new agent knows no servers, so entries added to an earlier one are offered again.
    for (u32 i = 0; i < rt->ice_server_count; i++) rt->ice_servers[i].added = 0;
    netcode_ice_servers_step(rt);
    QV_LOG_INFO("netcode", "netcode: ICE on udp % (% interface addresses, % peers)", socket.local_address.port,
                address_count, peers);
    return 1;
}

// The agent goes before the socket it uses. The server table and its resolved addresses stay for a
// later start; pending is cleared because those begins belonged to the destroyed agent.
void netcode_ice_stop(NetcodeRuntime* rt) {
    if (rt->ice) {
        net_ice_destroy(rt->ice);
        net_free(rt->ice_alloc, rt->ice);
        rt->ice = nullptr;
    }
    if (rt->ice_udp_open) net_udp_socket_close(&rt->ice_udp);
    rt->ice_udp_open = 0;
    for (u32 i = 0; i < rt->ice_server_count; i++) rt->ice_servers[i].pending = 0;
}

i32 netcode_ice_accept(NetcodeRuntime* rt) {
    if (!rt->ice || !rt->ice_endpoint) {
        QV_LOG_ERROR("netcode", "netcode_ice_accept: no ICE endpoint (a server with ice_peers, once it is RUNNING)");
        return -1;
    }
    // The joining client controls the checks; the second setting may keep the peer on relays.
    const u32 options[2] = {0, rt->options.ice_settings[1]};
    i32 handle = -1;
    net_ice_peer_open(rt->ice, options, &handle);
    // The newest accepted peer becomes the one that a negative peer argument means in the calls
    // below. If no handle is given, the earlier one stays and -1 is returned.
    if (handle >= 0) rt->ice_peer = handle;
    return handle;
}

u32 netcode_ice_poll_signal(NetcodeRuntime* rt, i32* peer, char* text, u32 capacity) {
    if (!rt->ice || capacity == 0) return 0;
    NetIceSignal s;
    // Returns the first line that fits, with its length excluding the terminator: 100 bytes of
    // text need a capacity of 101. A longer line has already been taken from the agent, so it is
    // logged and dropped, and the next one is tried.
    while (net_ice_signal_next(rt->ice, &s)) {
        if (s.length + 1 > capacity) {
            QV_LOG_ERROR("netcode", "netcode_ice_poll_signal: a % byte line does not fit in %", s.length, capacity);
            continue;
        }
        memcpy(text, s.text, s.length);
        text[s.length] = 0;
        if (peer) *peer = (i32)s.peer;
        return s.length;
    }
    return 0;
}

static u32 peer_of(const NetcodeRuntime* rt, i32 peer) {
    return (u32)(peer < 0 ? rt->ice_peer : peer);
}

i32 netcode_ice_signal(NetcodeRuntime* rt, i32 peer, const char* line, u32 length) {
    if (!rt->ice || !line) return 0;
    const u32 handle = peer_of(rt, peer);
    const String text = {line, length};
    NetRtcParams params = {};
    // Session lines are tried first; text that does not parse as one goes on to the agent at the
    // end.
    if (net_rtc_signal_parse(text, &params)) {
        // The session is bound to the address the agent holds for this peer. Without one there is
        // nothing to connect to, and the line is refused.
        params.address = net_ice_peer_address(rt->ice, handle);
        if (params.address.family == OS_NET_FAMILY_NONE) return 0;
        if (rt->ice_endpoint) {
            // The session is accepted before the answer is built, so no answer goes out for a join
            // the endpoint refused.
            if (net_server_accept_rtc(rt->ice_endpoint, &params) == NET_SESSION_NONE) return 0;
            char answer[NETCODE_RTC_LINE + 1];
            const u8* fingerprint = net_endpoint_dtls_fingerprint(rt->ice_endpoint);
            if (!fingerprint || !net_rtc_signal_line(net_rtc_setup_role(params.setup), NETCODE_RTC_SCTP_PORT,
                                                     NETCODE_RTC_MAX_MESSAGE, fingerprint, answer, sizeof answer))
                return 0;
            net_ice_signal_send(rt->ice, handle, answer);
            return 1;
        }
        // A client receives the answer to its own offer here, and takes it only when it was set up
        // for WebRTC.
        if (rt->client_endpoint_up && rt->client_options.webrtc)
            return net_client_rtc_answer(&rt->client_endpoint, &params) ? 1 : 0;
        return 0;
    }
    return net_ice_signal_recv(rt->ice, handle, text);
}

u32 netcode_ice_describe(NetcodeRuntime* rt, i32 peer, char* text, u32 capacity) {
    if (!rt->ice) return 0;
    return net_ice_describe(net_ice_core(rt->ice), peer_of(rt, peer), text, capacity);
}

u32 netcode_ice_peer_path(NetcodeRuntime* rt, i32 peer, NetIcePath* out) {
    // Cleared first so the caller has defined contents even when there is no agent. A result of 1
    // says that an agent exists, not that this peer has a path.
    memset(out, 0, sizeof *out);
    if (!rt->ice) return 0;
    net_ice_peer_path(net_ice_core(rt->ice), peer_of(rt, peer), out);
    return 1;
}
