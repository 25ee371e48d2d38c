// os_http_parser.h: HTTP/1.x message heads and chunked bodies, parsed in place.
// Called by the HTTP client (response heads and chunked bodies) and by WebSocket servers
// (request heads). Any thread; no state beyond the caller's records, nothing allocated.
// Never copies: parsed names and values point into the caller's buffer. Never logs.
//
// Head parsers restart from the first byte on every call (the caller hands over everything
// received so far) and return the byte length of the complete head, -2 while the head is
// incomplete, -1 when it is malformed or has more headers than the caller gave room for.
// A prefix of a well-formed head always gives -2, never -1, so a head may arrive in any
// number of pieces.
//
// Strictness: header names are tokens with the colon right after them; values hold no control
// bytes except HTAB; a CR must be followed by LF (a lone LF also ends a line); folded header
// lines are refused; leading and trailing blanks of values are dropped.
#pragma once

#include "lib/base.h"

// One header of a parsed head; both texts point into the parsed buffer and are not terminated.
struct phr_header {
    const char* name;
    size_t name_len;
    const char* value;
    size_t value_len;
};

// Header matching, ASCII case-insensitive: the name is `name`; the whole value is `value`; the
// value is a comma-separated list holding the token `token`.
bool phr_header_name_is(const phr_header& header, const char* name);
bool phr_header_value_is(const phr_header& header, const char* value);
bool phr_header_has_token(const phr_header& header, const char* token);

// Parses a response head. *num_headers is the room in headers on entry and the count on
// success. last_len is the length handed in on the previous call for this message (0 when
// unknown); it only lets an incomplete head be recognised without a full parse.
int phr_parse_response(const char* buf, size_t len, int* minor_version, int* status, const char** msg, size_t* msg_len,
                       phr_header* headers, size_t* num_headers, size_t last_len);

// Parses a request head: method, request target and version, then headers as above.
int phr_parse_request(const char* buf, size_t len, const char** method, size_t* method_len, const char** path,
                      size_t* path_len, int* minor_version, phr_header* headers, size_t* num_headers, size_t last_len);

// State of a chunked body decoder; zero it before the first call. consume_trailer = 1 makes the
// decoder also read the trailer section and its final empty line; with 0 it stops right after
// the last-chunk line and leaves the trailer bytes undecoded.
struct phr_chunked_decoder {
    size_t bytes_left_in_chunk;  // data bytes still to come in the current chunk
    char consume_trailer;
    u8 _state;
    u8 _digits;  // hex digits read of the current size line
};

// Decodes the *bufsz bytes at buf in place; the decoded data ends up at the start of buf and
// *bufsz becomes its length (also on -2). Returns -2 when more bytes are needed (every byte
// handed in has been taken into the state), -1 on a malformed body (a chunk size that would not
// fit in 60 bits included), or, when the body is complete, the number of bytes left undecoded;
// they are moved to just after the decoded data.
i64 phr_decode_chunked(phr_chunked_decoder* decoder, char* buf, size_t* bufsz);
