// Helpers of the ACME tests: a manager in ACME mode whose client records the requests it starts
// instead of sending them, and base64url decoding of what it signed.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/net/net_acme.h"
#include "net_cert_test_util.h"
#include "os/os_tcp.h"

// A TCP port free a moment ago on 127.0.0.1 (port 0 in the description means 80), below the
// kernel's ephemeral range: a port the kernel hands out could go to another test's listener or
// outgoing connection before the manager binds it. Where each process starts looking differs.
inline u16 net_acme_free_port() {
    static u32 tries = 0;
    u32 low = 32768, high = 60999;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
        fclose(f);
    }
    const u32 first = 10000, span = low > first + 1000 ? low - first : 0;
    for (u32 k = 0; k < span && k < 4096; k++) {
        u16 port = (u16)(first + ((u32)getpid() * 7919u + tries++ * 104729u) % span);
        if (OsTcpListener* l = os_tcp_listen_plain("127.0.0.1", port)) {
            os_tcp_listen_close(l);
            return port;
        }
    }
    OsTcpListener* l = os_tcp_listen_plain("127.0.0.1", 0);
    u16 port = os_tcp_listen_port(l);
    os_tcp_listen_close(l);
    return port;
}

struct NetAcmeSeen {
    i32 method;
    std::string url;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

inline std::vector<NetAcmeSeen>& net_acme_seen() {
    static std::vector<NetAcmeSeen> seen;
    return seen;
}

// Records the request and hands back a handle that is never polled: tests answer through
// net_acme_on_response and clear the handle themselves.
inline OsHttpRequest* net_acme_record_start(const OsHttpRequestDesc* d) {
    NetAcmeSeen s;
    s.method = d->method;
    s.url = d->url;
    s.body.assign((const char*)d->body, d->body_length);
    for (u32 i = 0; i < d->header_count; i++) s.headers.emplace_back(d->headers[i].name, d->headers[i].value);
    net_acme_seen().push_back(s);
    static u8 fake;
    return (OsHttpRequest*)&fake;
}

inline std::string net_acme_unb64url(const std::string& s) {
    std::string out;
    u32 acc = 0, bits = 0;
    for (char ch : s) {
        i32 v = ch >= 'A' && ch <= 'Z'   ? ch - 'A'
                : ch >= 'a' && ch <= 'z' ? ch - 'a' + 26
                : ch >= '0' && ch <= '9' ? ch - '0' + 52
                : ch == '-'              ? 62
                : ch == '_'              ? 63
                                         : -1;
        if (v < 0) break;
        acc = acc << 6 | (u32)v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += (char)((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// The value of a JSON string member as raw text (tests use plain values).
inline std::string net_acme_member(const std::string& json, const std::string& name) {
    size_t at = json.find("\"" + name + "\":\"");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return json.substr(at, json.find('"', at) - at);
}

// The payload and protected header of a recorded signed request.
inline std::string net_acme_payload(const NetAcmeSeen& s) {
    return net_acme_unb64url(net_acme_member(s.body, "payload"));
}
inline std::string net_acme_protected(const NetAcmeSeen& s) {
    return net_acme_unb64url(net_acme_member(s.body, "protected"));
}
