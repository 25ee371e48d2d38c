// A strict walk over a JSON text through the reader's operations only, turning it into a
// canonical one-line form; the reader tests compare against it and the fuzz target runs it.
#pragma once

#include <stdio.h>

#include <string>

#include "lib/data/json_parser.h"

// Descends through a text with the reader's own operations and appends each value to one string,
// leaving out white space. The static entry starts a fresh walk at depth 0; nested values recurse,
// and the first failure stays set and unwinds every level. The position lives in the reader, so a
// walk over a whole text needs a freshly initialised one.
struct JsonWalk {
    JsonReader* r;
    std::string out;
    bool failed = false;

    void fail() { failed = true; }

    // Bytes outside printable ASCII, quotes and backslashes come out as hex: the UTF-8 pair C3 A9
    // prints as <c3><a9>, a quote as <22>.
    void string_out(const char* s) {
        out += '"';
        for (const char* p = s; *p; ++p) {
            u8 c = (u8)*p;
            if (c < 32 || c == '"' || c == '\\' || c >= 127) {
                char hex[8];
                snprintf(hex, sizeof hex, "<%02x>", c);
                out += hex;
            } else {
                out += (char)c;
            }
        }
        out += '"';
    }

    void value(u32 depth) {
        if (failed) return;
        if (depth > QV_JSON_MAX_DEPTH) return fail();
        json_reader_skip_ws(r);
        i32 c = json_reader_peek(r);
        if (c == '{' || c == '[') {
            bool object = c == '{';
            json_reader_next_char(r);
            out += (char)c;
            // The closing bracket may directly follow only the opening one. After a comma the loop
            // needs another value, so [1,] fails: the nested call meets ] and no branch takes it.
            if (json_reader_expect(r, object ? '}' : ']')) {
                out += object ? '}' : ']';
                return;
            }
            for (;;) {
                if (object) {
                    char* key = json_reader_string(r);
                    if (!key || !json_reader_expect_colon(r)) return fail();
                    string_out(key);
                    out += ':';
                }
                value(depth + 1);
                if (failed) return;
                if (json_reader_expect_comma(r)) {
                    out += ',';
                    continue;
                }
                if (!json_reader_expect(r, object ? '}' : ']')) return fail();
                out += object ? '}' : ']';
                return;
            }
        }
        if (c == '"') {
            char* s = json_reader_string(r);
            if (!s) return fail();
            return string_out(s);
        }
        if (c == 't' || c == 'f') {
            i32 b = json_reader_bool(r);
            if (b == JSON_READER_NOT_BOOL) return fail();
            out += b == 1 ? "true" : "false";
            return;
        }
        if (c == 'n') {
            if (!json_reader_null(r)) return fail();
            out += "null";
            return;
        }
        if (c == '-' || (c >= '0' && c <= '9') || c == '.') {
            f64 d = json_reader_number(r);
            char num[40];
            // Fifteen significant digits drop the noise in a double's last bits:
            // 0.30000000000000004 prints as 0.3.
            snprintf(num, sizeof num, "%.15g", d);
            out += num;
            return;
        }
        fail();
    }

    // The canonical form of the whole text, or "ERROR" when the walk fails or text is left over.
    static std::string run(JsonReader* r) {
        JsonWalk w;
        w.r = r;
        w.value(0);
        // No value's form begins with E, so "ERROR" can't be confused with a successful walk.
        if (!w.failed && !json_reader_at_end(r)) w.failed = true;
        return w.failed ? std::string("ERROR") : w.out;
    }
};
