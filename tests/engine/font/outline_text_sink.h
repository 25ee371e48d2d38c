// A test outline sink that prints every call ("M x y;", "L", "Q", "C", "Z"), so a test compares a
// whole outline as text.
#pragma once

#include <stdio.h>

#include <initializer_list>
#include <string>

#include "engine/font/font.h"

// A sink that prints every call, so a test compares the whole outline as text.
struct TextSink {
    std::string text;
    OtfOutlineSink sink;
    static TextSink* of(void* u) { return (TextSink*)u; }
    void add(const char* op, std::initializer_list<float> v) {
        text += op;
        for (float f : v) {
            char buf[32];
            snprintf(buf, sizeof buf, " %g", f);
            text += buf;
        }
        text += ";";
    }
    TextSink() {
        sink.move_to = [](void* u, f32 x, f32 y) { of(u)->add("M", {x, y}); };
        sink.line_to = [](void* u, f32 x, f32 y) { of(u)->add("L", {x, y}); };
        sink.quad_to = [](void* u, f32 cx, f32 cy, f32 x, f32 y) { of(u)->add("Q", {cx, cy, x, y}); };
        sink.cubic_to = [](void* u, f32 a, f32 b, f32 c, f32 d, f32 x, f32 y) { of(u)->add("C", {a, b, c, d, x, y}); };
        sink.close = [](void* u) { of(u)->add("Z", {}); };
        sink.user = this;
    }
};
