// The link simulation command: the "net_sim" text that names a preset or builds a profile field by
// field, its small parsers, and the runtime calls that put a profile into force for every
// connection, one connection or the client's own link, and read it back.
#include <string.h>

#include "engine/netcode/net_runtime.h"
#include "lib/fmt.h"
#include "os/os_log.h"

static const char k_usage[] =
    "net_sim: [<connection>:]<profile> | none | lag=ms,jitter=ms,loss=%,dup=%,reorder=%,kbps=N,mtu=N";
static const u32 k_kbps_max = 34359738u;  // times 125 still fits 32 bits
static const u32 k_reorder_default_ms = 30u;

static u32 is_space(char c) {
    return c == ' ' || c == '\t';
}
static u32 is_digit(char c) {
    return c >= '0' && c <= '9';
}
static String counted(const char* text, u32 length) {
    return String{text, length};
}

u32 net_name_eq_nocase(const char* text, u32 length, const char* name) {
    for (u32 i = 0; i < length; i++) {
        char a = text[i], b = name[i];
        if (!b) return 0;
        if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = (char)(b - 'A' + 'a');
        if (a != b) return 0;
    }
    return name[length] == 0;
}

u32 net_parse_u32(const char* text, u32 length, u32* out) {
    if (length == 0) return 0;
    u64 value = 0;
    for (u32 i = 0; i < length; i++) {
        if (!is_digit(text[i])) return 0;
        value = value * 10 + (u32)(text[i] - '0');
        if (value > 0xFFFFFFFFull) return 0;
    }
    *out = (u32)value;
    return 1;
}

u32 net_parse_percent(const char* text, u32 length, u32* out_ppm) {
    u32 whole = 0, fraction = 0, digits = 0, dot = 0;
    u32 scale = 1000;  // parts per million of the first decimal
    for (u32 i = 0; i < length; i++) {
        const char c = text[i];
        if (c == '.') {
            if (dot) return 0;
            dot = 1;
            continue;
        }
        if (!is_digit(c)) return 0;
        digits++;
        if (!dot) {
            whole = whole * 10 + (u32)(c - '0');
            if (whole > 100) return 0;
        } else if (scale) {
            fraction += (u32)(c - '0') * scale;
            scale /= 10;
        }
    }
    if (digits == 0) return 0;
    const u32 ppm = whole * 10000 + fraction;
    if (ppm > 1000000) return 0;
    *out_ppm = ppm;
    return 1;
}

// The directions a field name's prefix selects (bit 0 send, bit 1 recv) and the rest of the name.
static u32 field_directions(const char** name, u32* length) {
    if (*length > 3 && net_name_eq_nocase(*name, 3, "up_")) {
        *name += 3;
        *length -= 3;
        return 1;
    }
    if (*length > 5 && net_name_eq_nocase(*name, 5, "down_")) {
        *name += 5;
        *length -= 5;
        return 2;
    }
    return 3;
}

u32 net_sim_field(NetSimProfile* profile, const char* name, u32 name_length, const char* value, u32 value_length) {
    const u32 directions = field_directions(&name, &name_length);
    u32 n = 0;
    NetSimDir* dirs[2] = {(directions & 1) ? &profile->send : nullptr, (directions & 2) ? &profile->recv : nullptr};
    if (net_name_eq_nocase(name, name_length, "mtu")) {
        if (directions != 3 || !net_parse_u32(value, value_length, &n)) return 0;
        profile->recv_mtu = n;
        return 1;
    }
    enum { LAG, JITTER, LOSS, DUP, REORDER, KBPS } kind;
    if (net_name_eq_nocase(name, name_length, "lag"))
        kind = LAG;
    else if (net_name_eq_nocase(name, name_length, "jitter"))
        kind = JITTER;
    else if (net_name_eq_nocase(name, name_length, "loss"))
        kind = LOSS;
    else if (net_name_eq_nocase(name, name_length, "dup"))
        kind = DUP;
    else if (net_name_eq_nocase(name, name_length, "reorder"))
        kind = REORDER;
    else if (net_name_eq_nocase(name, name_length, "kbps"))
        kind = KBPS;
    else
        return 0;
    const u32 percent = kind == LOSS || kind == DUP || kind == REORDER;
    const u32 ok = percent ? net_parse_percent(value, value_length, &n) : net_parse_u32(value, value_length, &n);
    if (!ok || (kind == KBPS && n > k_kbps_max)) return 0;
    for (NetSimDir* d : dirs) {
        if (!d) continue;
        switch (kind) {
            case LAG:
                d->lag_ms = n;
                break;
            case JITTER:
                d->jitter_ms = n;
                break;
            case LOSS:
                d->loss_ppm = n;
                break;
            case DUP:
                d->dup_ppm = n;
                break;
            case REORDER:
                d->reorder_ppm = n;
                if (d->reorder_ms == 0) d->reorder_ms = k_reorder_default_ms;
                break;
            case KBPS:
                d->rate_bytes_per_s = n * 125;
                d->rate_queue_bytes = n * 125;
                break;
        }
    }
    return 1;
}

// The preset whose name the text is, ASCII case ignored; -1 for none.
i32 net_sim_preset_index(const char* text, u32 length) {
    for (u32 i = 0; i < NET_SIM_PRESETS; i++)
        if (net_name_eq_nocase(text, length, net_sim_profile_name((i32)i))) return (i32)i;
    return -1;
}

static void trim(const char** text, u32* length) {
    while (*length && is_space(**text)) {
        (*text)++;
        (*length)--;
    }
    while (*length && is_space((*text)[*length - 1])) (*length)--;
}

u32 net_sim(const char* text, i32* connection, NetSimProfile* out) {
    *connection = -1;
    memset(out, 0, sizeof *out);
    const char* p = text ? text : "";
    u32 length = (u32)strlen(p);
    while (length && is_space(*p)) {
        p++;
        length--;
    }
    u32 digits = 0;
    while (digits < length && is_digit(p[digits])) digits++;
    if (digits && digits < length && (p[digits] == ':' || is_space(p[digits]))) {
        u32 number = 0;
        // A number past the i32 range would read back as -1, every connection.
        if (!net_parse_u32(p, digits, &number) || number > 0x7FFFFFFFu) {
            QV_LOG_ERROR("netcode", "net_sim: connection '%' is not a number", counted(p, digits));
            return 0;
        }
        *connection = (i32)number;
        p += digits + 1;
        length -= digits + 1;
    }
    trim(&p, &length);
    if (length == 0) {
        QV_LOG_ERROR("netcode", "%", k_usage);
        return 0;
    }
    if (!memchr(p, '=', length)) {
        const i32 preset = net_sim_preset_index(p, length);
        if (preset < 0) {
            QV_LOG_ERROR("netcode",
                         "net_sim: '%' is not a profile (none lan broadband wifi mobile loss5 loss20 bursts lag300 "
                         "jitter reorder duplicate drop7 mtu1280 bitflip rate256k hell)",
                         counted(p, length));
            return 0;
        }
        net_sim_profile_copy(out, net_sim_profile(preset));
        return 1;
    }
    const char* end = p + length;
    for (const char* item = p; item <= end;) {
        const char* comma = (const char*)memchr(item, ',', (size_t)(end - item));
        const char* stop = comma ? comma : end;
        const char* equals = (const char*)memchr(item, '=', (size_t)(stop - item));
        const char* name = item;
        u32 name_length = equals ? (u32)(equals - item) : 0;
        const char* value = equals ? equals + 1 : stop;
        u32 value_length = (u32)(stop - value);
        trim(&name, &name_length);
        trim(&value, &value_length);
        if (!equals || !net_sim_field(out, name, name_length, value, value_length)) {
            QV_LOG_ERROR("netcode",
                         "net_sim: '%' is not a field (lag, jitter, loss, dup, reorder, kbps, mtu; up_/down_ "
                         "prefixes)",
                         counted(item, (u32)(end - item)));
            return 0;
        }
        if (!comma) break;
        item = comma + 1;
    }
    return 1;
}

// ---- Runtime ----

u32 netcode_sim_is_none(const NetSimProfile* profile) {
    return (u32)net_sim_profile_is_none(profile);
}

u32 netcode_set_sim(NetcodeRuntime* rt, i32 connection, const NetSimProfile* profile) {
    static const NetSimProfile zero = {};
    const NetSimProfile* p = profile ? profile : &zero;
    if (rt->server) {
        if (connection < 0) {
            rt->sim = *p;
            if (rt->opened)
                for (u32 i = 0; i < rt->endpoint_count; i++) net_server_set_sim(rt->endpoints[i], &rt->sim);
            return 1;
        }
        u32 endpoint = 0, session = 0;
        if (!rt->opened || !rt->link || !net_link_connection(rt->link, (u32)connection, &endpoint, &session)) return 0;
        net_session_set_sim(rt->endpoints[endpoint], session, p);
        return 1;
    }
    if (rt->role == NETCODE_CLIENT && rt->client_wrap) {
        net_sim_profile_copy(&rt->client_sim.profile, p);
        return 1;
    }
    return 0;
}

u32 netcode_set_sim_preset(NetcodeRuntime* rt, u32 index) {
    if (index >= NET_SIM_PRESETS) return 0;
    return netcode_set_sim(rt, -1, net_sim_profile((i32)index));
}

u32 netcode_get_sim(const NetcodeRuntime* rt, i32 connection, NetSimProfile* out) {
    memset(out, 0, sizeof *out);
    if (rt->server) {
        if (connection < 0) {
            *out = rt->sim;
            return 1;
        }
        u32 endpoint = 0, session = 0;
        if (!rt->opened || !rt->link || !net_link_connection(rt->link, (u32)connection, &endpoint, &session)) return 0;
        return net_session_get_sim(rt->endpoints[endpoint], session, out) ? 1 : 0;
    }
    if (rt->role == NETCODE_CLIENT && rt->client_wrap) {
        net_sim_profile_copy(out, &rt->client_sim.profile);
        return 1;
    }
    return 0;
}
