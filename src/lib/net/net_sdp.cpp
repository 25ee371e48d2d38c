// SDP for data channels: the writer, the parser, the fingerprint text form and the text helpers.
#include "lib/net/net_sdp.h"

#include <string.h>

// Turns a data-channel description into SDP text and reads such text back. The writer runs front
// to back over one TextWriter whose overflow flag sticks, so sdp_write tests for lack of room
// once, at the end. sdp_parse walks the lines and tracks which section it is in: attributes that
// may stand at either level are gathered in one SdpLevel for the session and one for the channel
// section, and after the last line the section's values win. The results are views into the input,
// which must outlive the SdpInfo.
static const char SDP_NO_V[] = "no v= line";
static const char SDP_NO_SECTION[] = "no data-channel section (m=application UDP/DTLS/SCTP webrtc-datachannel)";

// ---- text helpers ----

u32 text_cstr_len(const char* s) {
    return (u32)strlen(s);
}

static bool text_equals(String s, const char* c) {
    u32 n = text_cstr_len(c);
    return s.len == n && memcmp(s.value, c, n) == 0;
}

static bool text_starts_with(String s, const char* prefix) {
    u32 n = text_cstr_len(prefix);
    return s.len >= n && memcmp(s.value, prefix, n) == 0;
}

// Moves s past the prefix on a match and leaves it untouched otherwise, which lets callers chain
// several tries on one string.
i32 text_skip_prefix(String* s, const char* prefix) {
    if (!text_starts_with(*s, prefix)) return 0;
    u32 n = text_cstr_len(prefix);
    s->value += n;
    s->len -= n;
    return 1;
}

static bool sdp_ice_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

i32 sdp_ice_chars_ok(String s, u32 min, u32 max) {
    if (s.len < min || s.len > max) return 0;
    for (u32 i = 0; i < s.len; i++)
        if (!sdp_ice_char(s.value[i])) return 0;
    return 1;
}

// Cuts the next run of non-space characters off the front of s. At the end of the text it returns
// an empty token, so a missing field shows up as one that equals nothing expected. A tab does not
// separate; it stays inside the token.
String text_next_token(String* s) {
    while (s->len && s->value[0] == ' ') s->value++, s->len--;
    u32 n = 0;
    while (n < s->len && s->value[n] != ' ') n++;
    String token = {s->value, n};
    s->value += n;
    s->len -= n;
    return token;
}

i32 text_parse_u32(String s, u32* out) {
    // Ten digits is the length of 4294967295, and even 9999999999 fits the u64, so the sum cannot
    // wrap before the range check below, which is what turns 4294967296 down.
    if (s.len < 1 || s.len > 10) return 0;
    u64 v = 0;
    for (u32 i = 0; i < s.len; i++) {
        if (s.value[i] < '0' || s.value[i] > '9') return 0;
        v = v * 10 + (u64)(s.value[i] - '0');
    }
    if (v > 0xFFFFFFFFull) return 0;
    *out = (u32)v;
    return 1;
}

void text_writer_bytes(TextWriter* w, const void* data, u32 length) {
    // Written as a subtraction because used never exceeds capacity, while used + length could
    // wrap. After one failed write, shorter ones are dropped too, so the text never has a gap in
    // its middle.
    if (w->overflow || w->capacity - w->used < length) {
        w->overflow = 1;
        return;
    }
    memcpy(w->data + w->used, data, length);
    w->used += length;
}

void text_writer_string(TextWriter* w, String s) {
    text_writer_bytes(w, s.value, s.len);
}

void text_writer_cstr(TextWriter* w, const char* s) {
    text_writer_bytes(w, s, text_cstr_len(s));
}

void text_writer_u64(TextWriter* w, u64 value) {
    // Twenty digits hold the largest u64. They come out lowest first and fill the array from its
    // end: 5000 lands in places 16 to 19 with n = 4. The do-while gives 0 its one digit.
    char digits[20];
    u32 n = 0;
    do {
        digits[19 - n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    text_writer_bytes(w, digits + 20 - n, n);
}

// ---- fingerprints ----

i32 net_hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void net_fingerprint_format(const u8 fingerprint[32], char out[96]) {
    static const char hex[] = "0123456789ABCDEF";
    // Byte i fills places 3i to 3i + 2, so the last one writes 93 and 94 and puts the NUL at 95,
    // the end of the array.
    for (u32 i = 0; i < 32; i++) {
        out[3 * i] = hex[fingerprint[i] >> 4];
        out[3 * i + 1] = hex[fingerprint[i] & 15];
        out[3 * i + 2] = i == 31 ? '\0' : ':';
    }
}

i32 net_fingerprint_parse(const char* text, u32 length, u8 out[32]) {
    if (length != NET_FINGERPRINT_TEXT) return 0;
    // Bytes collect here first, so a bad digit near the end leaves out as it was.
    u8 bytes[32];
    for (u32 i = 0; i < 32; i++) {
        i32 hi = net_hex_digit(text[3 * i]);
        i32 lo = net_hex_digit(text[3 * i + 1]);
        // The separator is tested for the first 31 pairs only: after the last pair, index 95 is
        // already past the text.
        if (hi < 0 || lo < 0 || (i < 31 && text[3 * i + 2] != ':')) return 0;
        bytes[i] = (u8)(hi << 4 | lo);
    }
    memcpy(out, bytes, 32);
    return 1;
}

// ---- writer ----

u32 sdp_write(const SdpDesc* d, char* buffer, u32 capacity) {
    TextWriter w = {buffer, 0, capacity, 0};
    // The same mid goes into the BUNDLE group and into a=mid below. The group names its section by
    // that id, so the two must stay equal.
    String mid = d->mid.len ? d->mid : String{"0", 1};
    text_writer_cstr(&w, "v=0\r\no=- ");
    // Clearing the top bit keeps the number within a signed 64-bit value.
    text_writer_u64(&w, d->session_id & ~(1ull << 63));
    text_writer_cstr(&w, " 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE ");
    text_writer_string(&w, mid);
    text_writer_cstr(&w, "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:");
    text_writer_string(&w, d->ice_ufrag);
    text_writer_cstr(&w, "\r\na=ice-pwd:");
    text_writer_string(&w, d->ice_pwd);
    text_writer_cstr(&w, "\r\na=ice-options:trickle\r\na=fingerprint:sha-256 ");
    char fingerprint[96];
    net_fingerprint_format(d->fingerprint, fingerprint);
    if (w.capacity - w.used < NET_FINGERPRINT_TEXT + 1) w.overflow = 1;
    text_writer_bytes(&w, fingerprint, NET_FINGERPRINT_TEXT);
    text_writer_cstr(&w, "\r\na=setup:");
    text_writer_cstr(&w, d->setup == SDP_SETUP_ACTIVE    ? "active"
                         : d->setup == SDP_SETUP_PASSIVE ? "passive"
                                                         : "actpass");
    text_writer_cstr(&w, "\r\na=mid:");
    text_writer_string(&w, mid);
    text_writer_cstr(&w, "\r\na=sctp-port:");
    text_writer_u64(&w, d->sctp_port ? d->sctp_port : 5000);
    text_writer_cstr(&w, "\r\na=max-message-size:");
    text_writer_u64(&w, d->max_message_size ? d->max_message_size : 65536);
    text_writer_cstr(&w, "\r\n");
    for (u32 i = 0; i < d->candidate_count; i++) {
        String c = d->candidates[i];
        // Stripping first and adding back gives the same line whether the candidate came bare,
        // with "candidate:" or with "a=candidate:".
        text_skip_prefix(&c, "a=");
        text_writer_cstr(&w, "a=");
        if (!text_starts_with(c, "candidate:")) text_writer_cstr(&w, "candidate:");
        text_writer_string(&w, c);
        text_writer_cstr(&w, "\r\n");
    }
    if (d->end_of_candidates) text_writer_cstr(&w, "a=end-of-candidates\r\n");
    // No NUL is added: the returned length alone marks the end of the text.
    return w.overflow ? 0 : w.used;
}

// ---- parser ----

i32 sdp_parse_attribute(String v, SdpLevel* level, const char** error) {
    // When an attribute repeats within one level, the last value stands.
    if (text_skip_prefix(&v, "ice-ufrag:")) {
        level->ice_ufrag = v;
    } else if (text_skip_prefix(&v, "ice-pwd:")) {
        level->ice_pwd = v;
    } else if (text_skip_prefix(&v, "fingerprint:")) {
        String hash = text_next_token(&v);
        String value = text_next_token(&v);
        // Fingerprints with other hashes are passed over without an error, so a peer may list
        // several as long as one is SHA-256.
        if (string_eq_nocase(hash, String{"sha-256", 7})) {
            if (net_fingerprint_parse(value.value, value.len, level->fingerprint))
                level->fingerprint_present = 1;
            else
                *error = "malformed SHA-256 fingerprint";
        }
    } else if (text_skip_prefix(&v, "setup:")) {
        if (text_equals(v, "actpass"))
            level->setup = SDP_SETUP_ACTPASS;
        else if (text_equals(v, "active"))
            level->setup = SDP_SETUP_ACTIVE;
        else if (text_equals(v, "passive"))
            level->setup = SDP_SETUP_PASSIVE;
        else
            *error = "a=setup is neither actpass, active nor passive";
    } else if (text_skip_prefix(&v, "ice-options:")) {
        while (v.len) {
            String token = text_next_token(&v);
            if (text_equals(token, "trickle")) level->trickle = 1;
        }
    } else {
        return 0;
    }
    return 1;
}

// The first two values index the levels array in sdp_parse and must stay 0 and 1. SDP_AT_IGNORED
// has no slot there, so it has to be ruled out before indexing.
enum {
    SDP_AT_SESSION = 0,
    SDP_AT_CHANNEL = 1,
    SDP_AT_IGNORED = 2,
};

static bool sdp_is_channel_section(String v) {
    String media = text_next_token(&v);
    String port = text_next_token(&v);
    String proto = text_next_token(&v);
    String format = text_next_token(&v);
    u32 port_value = 0;
    // Port 0 marks a rejected section in SDP, so it does not count as a channel. A port such as
    // 9/2 fails too, since text_parse_u32 takes digits only.
    return text_equals(media, "application") && text_parse_u32(port, &port_value) && port_value &&
           text_equals(proto, "UDP/DTLS/SCTP") && text_equals(format, "webrtc-datachannel");
}

// Sees only what sdp_parse_attribute turned down inside the channel section. Unknown attributes
// return null, as success, so new ones do not break the parse.
static const char* sdp_channel_attribute(String v, SdpInfo* out) {
    String rest = v;
    u32 value = 0;
    if (text_skip_prefix(&rest, "mid:")) {
        out->mid = rest;
    } else if (text_skip_prefix(&rest, "sctp-port:")) {
        if (!text_parse_u32(rest, &value) || value < 1 || value > 65535) return "malformed a=sctp-port";
        out->sctp_port = value;
    } else if (text_skip_prefix(&rest, "max-message-size:")) {
        if (!text_parse_u32(rest, &value)) return "malformed a=max-message-size";
        out->max_message_size = value ? value : 0xFFFFFFFFu;
    } else if (text_starts_with(v, "candidate:")) {
        // Candidates beyond the array's 32 are dropped without an error.
        if (out->candidate_count < SDP_CANDIDATES_MAX) out->candidates[out->candidate_count++] = v;
    } else if (text_equals(v, "end-of-candidates")) {
        out->end_of_candidates = 1;
    }
    return nullptr;
}

const char* sdp_parse(String text, SdpInfo* out) {
    memset(out, 0, sizeof *out);
    out->sctp_port = 5000;
    out->max_message_size = 65536;
    if (!text.len) return SDP_NO_V;
    SdpLevel levels[2] = {};
    u32 at = SDP_AT_SESSION;
    bool have_v = false, have_section = false;
    LineIterator lines;
    line_iter_init(&lines, text.value, text.len);
    TextLine line;
    while (line_iter_next(&lines, &line)) {
        String s = {line.value, line.len};
        if (!s.len) continue;
        if (s.len < 2 || s.value[1] != '=') return "a line is not <type>=<value>";
        char type = s.value[0];
        String v = {s.value + 2, s.len - 2};
        if (type == 'v') {
            if (!text_equals(v, "0")) return "SDP version is not 0";
            have_v = true;
        } else if (type == 'm') {
            // Only the first matching section counts. A second one, or other media, is ignored up
            // to the next m= line, so its ICE values cannot overwrite the channel's.
            if (have_section || !sdp_is_channel_section(v)) {
                at = SDP_AT_IGNORED;
            } else {
                at = SDP_AT_CHANNEL;
                have_section = true;
            }
        } else if (type == 'a' && at != SDP_AT_IGNORED) {
            const char* error = nullptr;
            if (sdp_parse_attribute(v, &levels[at], &error)) {
                if (error) return error;
            } else if (at == SDP_AT_SESSION) {
                if (text_equals(v, "ice-lite")) out->ice_lite = 1;
            } else if ((error = sdp_channel_attribute(v, out)) != nullptr) {
                return error;
            }
        }
    }
    if (!have_v) return SDP_NO_V;
    if (!have_section) return SDP_NO_SECTION;
    const SdpLevel& session = levels[SDP_AT_SESSION];
    const SdpLevel& media = levels[SDP_AT_CHANNEL];
    // The choice is made per field: a section with its own a=ice-ufrag but no a=ice-pwd takes the
    // password from the session level.
    out->ice_ufrag = media.ice_ufrag.len ? media.ice_ufrag : session.ice_ufrag;
    out->ice_pwd = media.ice_pwd.len ? media.ice_pwd : session.ice_pwd;
    out->setup = media.setup ? media.setup : session.setup;
    out->trickle = media.trickle | session.trickle;
    if (media.fingerprint_present)
        memcpy(out->fingerprint, media.fingerprint, 32);
    else if (session.fingerprint_present)
        memcpy(out->fingerprint, session.fingerprint, 32);
    else
        return "no SHA-256 fingerprint";
    // These are the lengths ICE itself sets. Checked after the merge, an absent credential has
    // length 0 and fails here too.
    if (!sdp_ice_chars_ok(out->ice_ufrag, 4, 256) || !sdp_ice_chars_ok(out->ice_pwd, 22, 256))
        return "missing or malformed ICE credentials";
    if (!out->setup) return "no a=setup";
    return nullptr;
}
