// os_http_classes.h: the byte classes of HTTP/1.x heads and chunked bodies, one table shared by
// the head parsers of every scan kernel and by the chunked decoder.
// Callers: os_http_parser.cpp and the head parser builds (os_http_head_level.cpp). Constant data.
// Never: holds state; every definition here has internal linkage, so a CPU-level build of the
// head parser keeps its own copy and shares no symbol with the baseline.
#pragma once

#include "lib/base.h"

enum : u8 {
    HTTP_CLASS_TOKEN = 1,   // may appear in a method or a header name
    HTTP_CLASS_TEXT = 2,    // may appear in a header value or a reason phrase (HTAB, SP, visible, 0x80+)
    HTTP_CLASS_TARGET = 4,  // may appear in a request target (visible ASCII)
    HTTP_CLASS_HEX = 8,
};

struct HttpCharClasses {
    u8 of[256];
};

static constexpr HttpCharClasses http_make_classes() {
    HttpCharClasses c{};
    const char* token_punct = "!#$%&'*+-.^_`|~";
    for (int i = 0; i < 256; i++) {
        u8 k = 0;
        bool alnum = (i >= '0' && i <= '9') || (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
        bool punct = false;
        for (const char* p = token_punct; *p; p++) punct |= (*p == i);
        if (alnum || punct) k |= HTTP_CLASS_TOKEN;
        if (i == '\t' || (i >= 0x20 && i != 0x7f)) k |= HTTP_CLASS_TEXT;
        if (i > 0x20 && i < 0x7f) k |= HTTP_CLASS_TARGET;
        if ((i >= '0' && i <= '9') || (i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F')) k |= HTTP_CLASS_HEX;
        c.of[i] = k;
    }
    return c;
}

static constexpr HttpCharClasses HTTP_CLASSES = http_make_classes();

static inline bool http_is_class(char ch, u8 cls) {
    return (HTTP_CLASSES.of[(u8)ch] & cls) != 0;
}

static inline bool http_is_blank(char ch) {
    return ch == ' ' || ch == '\t';
}
