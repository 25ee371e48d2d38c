// net_ice_candidate.cpp: address text, candidate lines, priorities, foundations, the host filter.
#include "lib/net/net_ice_candidate.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/fmt.h"
#include "lib/utf8.h"

// ---- Address text ----

u32 net_address_to_text(const OsNetAddress* a, char* out, u32 capacity) {
    StringBuilder sb;
    sb_init(&sb, out, capacity);
    const u8* b = a->address;
    if (a->family == OS_NET_FAMILY_IPV4) {
        sb_fmt(&sb, "%.%.%.%", FMT_ARGS((u32)b[0], (u32)b[1], (u32)b[2], (u32)b[3]));
        return (u32)sb_len(&sb);
    }
    u32 mapped = b[10] == 0xFF && b[11] == 0xFF;
    for (u32 i = 0; i < 10 && mapped; i++) mapped = b[i] == 0;
    if (mapped) {
        sb_fmt(&sb, "::ffff:%.%.%.%", FMT_ARGS((u32)b[12], (u32)b[13], (u32)b[14], (u32)b[15]));
        return (u32)sb_len(&sb);
    }
    u16 g[8];
    for (u32 i = 0; i < 8; i++) g[i] = (u16)(b[2 * i] << 8 | b[2 * i + 1]);
    // The longest run of at least two zero groups (the first of equal runs) becomes "::".
    i32 best = -1, best_len = 0;
    for (i32 i = 0; i < 8;) {
        if (g[i] != 0) {
            i++;
            continue;
        }
        i32 j = i;
        while (j < 8 && g[j] == 0) j++;
        // The strict comparison keeps the first of equal runs. For 1:0:0:2:0:0:0:3 the run at
        // group 4 (length 3) replaces the one at group 1 (length 2), and the text becomes
        // 1:0:0:2::3. With no run of two, best stays -1 and a lone zero group prints as 0.
        if (j - i >= 2 && j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    for (i32 i = 0; i < 8; i++) {
        if (i == best) {
            sb_append_cstr(&sb, "::");
            // Together with the loop's own increment this lands on the first group after the run.
            i += best_len - 1;
            continue;
        }
        // The group right after the run gets no colon, because "::" already supplied it.
        if (i > 0 && i != best + best_len) sb_append_char(&sb, ':');
        sb_fmt(&sb, "%", FMT_ARGS(fmt_arg_hex(g[i])));
    }
    return (u32)sb_len(&sb);
}

// Exactly four dot-separated decimal parts of 1 to 3 digits, each at most 255.
static i32 net_parse_ipv4(const char* s, u32 n, u8 out[4]) {
    u32 i = 0;
    for (u32 part = 0; part < 4; part++) {
        if (part > 0) {
            if (i >= n || s[i] != '.') return 0;
            i++;
        }
        u32 digits = 0, value = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9' && digits < 4) value = value * 10 + (u32)(s[i++] - '0'), digits++;
        // The digit loop takes up to four digits so that a part such as 1234 is refused here
        // instead of being cut to 123. Leading zeros are read as decimal, so 010 is 10.
        if (digits == 0 || digits > 3 || value > 255) return 0;
        out[part] = (u8)value;
    }
    return i == n;
}

// Groups before "::" collect in head and those after it in tail; out is written only once the
// whole text has been accepted.
static i32 net_parse_ipv6(const char* s, u32 n, u8 out[16]) {
    u16 head[8], tail[8];
    u32 nh = 0, nt = 0, i = 0;
    i32 gap = 0;
    if (n >= 2 && s[0] == ':' && s[1] == ':') {
        gap = 1;
        i = 2;
    } else if (n > 0 && s[0] == ':') {
        return 0;
    }
    while (i < n) {
        u32 end = i;
        i32 dotted = 0;
        while (end < n && s[end] != ':') dotted |= s[end] == '.', end++;
        if (dotted) {
            // A dotted IPv4 tail fills two groups and must end the text.
            u8 v4[4];
            // The dotted tail needs two free groups, hence at most six before it.
            if (end != n || nh + nt > 6 || !net_parse_ipv4(s + i, end - i, v4)) return 0;
            u16* dst = gap ? tail : head;
            u32* count = gap ? &nt : &nh;
            dst[(*count)++] = (u16)(v4[0] << 8 | v4[1]);
            dst[(*count)++] = (u16)(v4[2] << 8 | v4[3]);
            i = n;
            break;
        }
        u32 len = end - i;
        // An empty group here means a stray colon, as in ":::".
        if (len == 0 || len > 4 || nh + nt >= 8) return 0;
        u32 value = 0;
        for (u32 k = i; k < end; k++) {
            i32 d = char_hex_value(s[k]);
            if (d < 0) return 0;
            value = value << 4 | (u32)d;
        }
        if (gap) {
            tail[nt++] = (u16)value;
        } else {
            head[nh++] = (u16)value;
        }
        if (end == n) break;
        i = end + 1;  // past ':'
        if (i < n && s[i] == ':') {
            // A second "::" is refused, since the text would no longer say how many zeros each one
            // stands for.
            if (gap) return 0;
            gap = 1;
            i++;
        } else if (i == n) {
            return 0;  // a single trailing ':'
        }
    }
    // With a gap, at most seven groups may be written, so "::" stands for at least one zero group;
    // without one, exactly eight are required.
    if (gap ? nh + nt > 7 : nh + nt != 8) return 0;
    memset(out, 0, 16);
    for (u32 k = 0; k < nh; k++) out[2 * k] = (u8)(head[k] >> 8), out[2 * k + 1] = (u8)head[k];
    for (u32 k = 0; k < nt; k++) {
        // The tail is right-aligned. In fe80::1:2 nt is 2, so its groups land at 6 and 7, bytes 12
        // to 15, and the bytes between head and tail stay zero.
        u32 at = 8 - nt + k;
        out[2 * at] = (u8)(tail[k] >> 8), out[2 * at + 1] = (u8)tail[k];
    }
    return 1;
}

i32 net_address_parse(String text, u16 port, OsNetAddress* out) {
    memset(out, 0, sizeof *out);
    out->port = port;
    const char* s = text.value;
    u32 n = text.value ? text.len : 0;
    if (n >= 2 && s[0] == '[' && s[n - 1] == ']') s++, n -= 2;
    // A colon anywhere selects IPv6. The zone is then cut off at '%', so fe80::1%eth0 is parsed as
    // fe80::1.
    if (memchr(s, ':', n)) {
        const char* zone = (const char*)memchr(s, '%', n);
        if (zone) n = (u32)(zone - s);
        if (!net_parse_ipv6(s, n, out->address)) {
            memset(out->address, 0, 16);
            return 0;
        }
        out->family = OS_NET_FAMILY_IPV6;
        return 1;
    }
    if (!net_parse_ipv4(s, n, out->address)) {
        memset(out->address, 0, 16);
        return 0;
    }
    out->family = OS_NET_FAMILY_IPV4;
    return 1;
}

// ---- Candidates ----

static const char* const NET_ICE_TYPE_NAMES[4] = {"host", "srflx", "prflx", "relay"};

const char* net_ice_candidate_type_name(i32 type) {
    return type >= 0 && type < 4 ? NET_ICE_TYPE_NAMES[type] : "host";
}

u32 net_ice_candidate_priority(i32 type, u32 local_preference, u32 component) {
    // Indexed by candidate type, so the order must follow the enum, where server-reflexive comes
    // before peer-reflexive although its preference is lower.
    static const u32 prefs[4] = {NET_ICE_PREF_HOST, NET_ICE_PREF_SRFLX, NET_ICE_PREF_PRFLX, NET_ICE_PREF_RELAY};
    u32 pref = type >= 0 && type < 4 ? prefs[type] : NET_ICE_PREF_HOST;
    // A host candidate with local preference 65535 and component 1 gives 126 << 24 | 65535 << 8 |
    // 255 = 2130706431. The masks keep each field out of its neighbour's bits.
    return pref << 24 | (local_preference & 0xFFFFu) << 8 | ((256u - component) & 0xFFu);
}

void net_ice_candidate_foundation(i32 type, u32 base, const OsNetAddress* address, char out[33]) {
    // The port is left out, so candidates that differ only by port share a foundation. The block
    // is zeroed because its last two bytes are never stored but are still part of the checksum.
    u8 block[28] = {};
    store_le32(block, (u32)type);
    store_le32(block + 4, base);
    store_le16(block + 8, address->family);
    memcpy(block + 10, address->address, 16);
    fmt_buf(out, 33, "%", FMT_ARGS(crc32(0, block, sizeof block)));
}

u32 net_ice_candidate_write(const NetIceCandidate* c, char* out, u32 capacity) {
    // The line is built locally first, which leaves out untouched when the result does not fit.
    char line[320], addr[64], rel[64];
    net_address_to_text(&c->address, addr, sizeof addr);
    u64 len = fmt_buf(line, sizeof line, "candidate:% 1 udp % % % typ %",
                      FMT_ARGS(c->foundation, c->priority, (const char*)addr, (u32)c->address.port,
                               net_ice_candidate_type_name(c->type)));
    if (c->type != NET_ICE_CANDIDATE_HOST && c->related.family != 0) {
        net_address_to_text(&c->related, rel, sizeof rel);
        len += fmt_buf(line + len, sizeof line - len, " raddr % rport %",
                       FMT_ARGS((const char*)rel, (u32)c->related.port));
    }
    if (len + 1 > capacity) return 0;
    memcpy(out, line, len + 1);
    return (u32)len;
}

// Splits a line into tokens: blanks and tabs separate them; a CR or LF ends the line.
struct NetIceTokens {
    String tokens[48];
    u32 count;
};

// Skips "a=", requires "candidate:" and tokenises the rest. 0 when the prefix is missing.
static i32 net_ice_tokenize(String line, NetIceTokens* t) {
    const char* s = line.value;
    u32 n = s ? line.len : 0;
    // After the prefix, token 0 is the foundation, 1 the component, 2 the transport, 3 the
    // priority, 4 the address, 5 the port, 6 "typ" and 7 the type; name and value pairs follow
    // from 8.
    if (n >= 2 && s[0] == 'a' && s[1] == '=') s += 2, n -= 2;
    if (n < 10 || memcmp(s, "candidate:", 10) != 0) return 0;
    s += 10, n -= 10;
    t->count = 0;
    u32 i = 0;
    while (i < n && t->count < 48) {
        while (i < n && (s[i] == ' ' || s[i] == '\t')) i++;
        if (i == n || s[i] == '\r' || s[i] == '\n') break;
        u32 start = i;
        while (i < n && s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\n') i++;
        // Tokens point into the caller's line and are not terminated, so they last only as long as
        // that text.
        t->tokens[t->count++] = String{s + start, i - start};
        if (i < n && (s[i] == '\r' || s[i] == '\n')) break;
    }
    return 1;
}

static i32 net_token_is(String t, const char* word) {
    u32 n = (u32)strlen(word);
    return t.len == n && memcmp(t.value, word, n) == 0;
}

// 1 to max_digits decimal digits; value in out.
static i32 net_token_number(String t, u32 max_digits, u64* out) {
    // The digit limit also prevents overflow: callers pass 10, and ten digits fit easily in 64
    // bits.
    if (t.len == 0 || t.len > max_digits) return 0;
    u64 v = 0;
    for (u32 i = 0; i < t.len; i++) {
        if (t.value[i] < '0' || t.value[i] > '9') return 0;
        v = v * 10 + (u64)(t.value[i] - '0');
    }
    *out = v;
    return 1;
}

static i32 net_token_ends_local(String t) {
    return t.len >= 6 && memcmp(t.value + t.len - 6, ".local", 6) == 0;
}

static i32 net_token_is_udp(String t) {
    // Setting bit 0x20 folds ASCII capitals to lower case, so UDP and Udp match as well.
    return t.len == 3 && (t.value[0] | 0x20) == 'u' && (t.value[1] | 0x20) == 'd' && (t.value[2] | 0x20) == 'p';
}

static i32 net_ice_type_from_name(String t) {
    for (i32 i = 0; i < 4; i++) {
        if (net_token_is(t, NET_ICE_TYPE_NAMES[i])) return i;
    }
    return -1;
}

// Component 1 of at most 10 digits and transport "udp" in any case: the two fields both readers check.
static i32 net_ice_component_and_transport(const NetIceTokens* t) {
    u64 component = 0;
    return t->count >= 3 && net_token_number(t->tokens[1], 10, &component) && component == 1 &&
           net_token_is_udp(t->tokens[2]);
}

i32 net_ice_candidate_parse(String line, NetIceCandidate* out) {
    // Zeroing first gives a refused line an empty record and supplies the foundation's terminator,
    // relay and over_stream.
    memset(out, 0, sizeof *out);
    NetIceTokens t;
    if (!net_ice_tokenize(line, &t) || t.count < 8) return 0;
    String f = t.tokens[0];
    if (f.len < 1 || f.len > 32) return 0;
    for (u32 i = 0; i < f.len; i++) {
        char c = f.value[i];
        u32 ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        if (!ok) return 0;
    }
    if (!net_ice_component_and_transport(&t)) return 0;
    u64 priority = 0, port = 0;
    // Ten digits reach 9999999999, so the 32-bit limit needs its own test.
    if (!net_token_number(t.tokens[3], 10, &priority) || priority > 0xFFFFFFFFull) return 0;
    // Tested before the address parser, which drops a zone and would otherwise take
    // fe80::1%x.local as fe80::1.
    if (net_token_ends_local(t.tokens[4])) return 0;
    OsNetAddress address;
    if (!net_token_number(t.tokens[5], 10, &port) || port < 1 || port > 65535) return 0;
    if (!net_address_parse(t.tokens[4], (u16)port, &address)) return 0;
    if (!net_token_is(t.tokens[6], "typ")) return 0;
    i32 type = net_ice_type_from_name(t.tokens[7]);
    if (type < 0) return 0;
    String raddr = {};
    u32 raddr_seen = 0;
    u64 rport = 0;
    // Unknown names are skipped with their values, a repeated name overrides the earlier one, and
    // a last name without a value is ignored.
    for (u32 i = 8; i + 1 < t.count; i += 2) {
        if (net_token_is(t.tokens[i], "raddr")) {
            raddr = t.tokens[i + 1];
            raddr_seen = 1;
        } else if (net_token_is(t.tokens[i], "rport")) {
            u64 v = 0;
            rport = net_token_number(t.tokens[i + 1], 10, &v) ? v : 0;
        }
    }
    out->type = type;
    out->address = address;
    out->priority = (u32)priority;
    memcpy(out->foundation, f.value, f.len);
    // A bad related address does not refuse the candidate. It is cleared as a whole because the
    // parser leaves the port set on failure; an rport above 65535 drops the related address too.
    if (raddr_seen && rport <= 65535 && !net_address_parse(raddr, (u16)rport, &out->related)) {
        memset(&out->related, 0, sizeof out->related);
    }
    return 1;
}

i32 net_ice_candidate_is_mdns(String line) {
    NetIceTokens t;
    if (!net_ice_tokenize(line, &t) || t.count < 8 || !net_ice_component_and_transport(&t)) return 0;
    u64 port = 0;
    if (!net_token_number(t.tokens[5], 10, &port) || port < 1 || port > 65535) return 0;
    if (!net_token_is(t.tokens[6], "typ") || !net_token_is(t.tokens[7], "host")) return 0;
    // The length must exceed the suffix itself, so a bare ".local" does not count.
    return t.tokens[4].len > 6 && net_token_ends_local(t.tokens[4]);
}

i32 net_ice_host_address_usable(const OsNetAddress* a) {
    const u8* b = a->address;
    if (a->family == OS_NET_FAMILY_IPV4) return !(b[0] == 0 || b[0] == 127 || (b[0] == 169 && b[1] == 254));
    if (a->family != OS_NET_FAMILY_IPV6) return 0;
    u32 zero10 = 1;
    for (u32 i = 0; i < 10; i++) zero10 &= b[i] == 0;
    u32 zero15 = zero10 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
    // Fifteen leading zero bytes cover both :: and ::1, whatever the last byte holds.
    if (zero15) return 0;
    // The mask tests the top ten bits: fe80 through febf are refused, while fec0 passes.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return 0;
    if (zero10 && b[10] == 0xFF && b[11] == 0xFF) return 0;
    return 1;
}
