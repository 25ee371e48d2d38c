// net_sdp.h: the SDP a WebRTC data-channel peer exchanges: a writer for offers and answers (one
// application media section "UDP/DTLS/SCTP webrtc-datachannel" with ICE credentials, a SHA-256
// certificate fingerprint, the DTLS setup role, the SCTP port, the max message size and candidates)
// and a parser that takes any full SDP text and extracts exactly those fields, ignoring everything
// else. Also the fingerprint text form ("AB:CD:..." upper case, read in either case) shared with
// the "rtc" signalling line, and the small text helpers the parser and writer use.
// Callers: peers that exchange standard SDP, the WebRTC carrier (fingerprint text), the tests and
// the SDP fuzz entry.
// Threads: no state; any thread.
// Errors: sdp_parse returns a constant error text (the first problem found) or null; sdp_write
// returns 0 when the text does not fit. Peer text never asserts.
// Never: allocates; copies parsed text (every String of SdpInfo points into the parsed text);
// writes a partial result.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"

constexpr u32 SDP_CANDIDATES_MAX = 32;
constexpr u32 NET_FINGERPRINT_TEXT = 95;  // 32 pairs of hex digits joined by ':'

// Setup role codes (also carried by the "rtc" signalling line).
enum {
    SDP_SETUP_NONE = 0,
    SDP_SETUP_ACTPASS = 1,
    SDP_SETUP_ACTIVE = 2,
    SDP_SETUP_PASSIVE = 3,
};

struct SdpDesc {
    u64 session_id;  // written without its top bit
    String ice_ufrag;
    String ice_pwd;
    String mid;                // empty means "0"
    const u8* fingerprint;     // 32 bytes
    u32 setup;                 // 2 "active", 3 "passive", else "actpass"
    u16 sctp_port;             // 0 means 5000
    u32 max_message_size;      // 0 means 65536
    const String* candidates;  // candidate attributes, with or without "a=" and "candidate:"
    u32 candidate_count;
    u32 end_of_candidates;
};

struct SdpInfo {
    String ice_ufrag;
    String ice_pwd;
    String mid;
    u8 fingerprint[32];
    u32 setup;
    u32 sctp_port;         // 5000 unless given
    u32 max_message_size;  // 65536 unless given; 4294967295 when the peer wrote 0 (no limit)
    u32 ice_lite;
    u32 trickle;
    u32 end_of_candidates;
    String candidates[SDP_CANDIDATES_MAX];  // each from its "candidate:" on
    u32 candidate_count;
};

// What one level (session, or the data-channel media section) said.
struct SdpLevel {
    String ice_ufrag;
    String ice_pwd;
    u8 fingerprint[32];
    u32 fingerprint_present;
    u32 setup;
    u32 trickle;
};

// The whole text into buffer; 0 when it does not fit.
u32 sdp_write(const SdpDesc* desc, char* buffer, u32 capacity);
// Null on success, else a constant error text.
const char* sdp_parse(String text, SdpInfo* out);
// 1 when `value` (after "a=") is one of the attributes both levels share, even when it set *error.
i32 sdp_parse_attribute(String value, SdpLevel* level, const char** error);

// 95 characters and a NUL.
void net_fingerprint_format(const u8 fingerprint[32], char out[96]);
// 1 when text is exactly 32 hex pairs (either case) joined by ':'; the bytes go to out.
i32 net_fingerprint_parse(const char* text, u32 length, u8 out[32]);
i32 net_hex_digit(char c);

// ---- text helpers of the SDP module (lines come from string_builder's line_iter) ----

struct TextWriter {
    char* data;
    u32 used;
    u32 capacity;
    u32 overflow;
};

i32 text_skip_prefix(String* s, const char* prefix);
i32 sdp_ice_chars_ok(String s, u32 min, u32 max);
String text_next_token(String* s);
i32 text_parse_u32(String s, u32* out);
void text_writer_bytes(TextWriter* w, const void* data, u32 length);
void text_writer_string(TextWriter* w, String s);
void text_writer_cstr(TextWriter* w, const char* s);
void text_writer_u64(TextWriter* w, u64 value);
u32 text_cstr_len(const char* s);
