// msdf_vec.h: the two-component vector arithmetic of the outline and distance code.
// Callers: the font library's outline and distance sources only.
// Threads: pure functions.
// Never: normalises a zero vector to anything but (0, 0).
#pragma once

#include <math.h>

#include "engine/font/font.h"

static inline MsdfVec2 v_sub(MsdfVec2 a, MsdfVec2 b) {
    return {a.x - b.x, a.y - b.y};
}
static inline MsdfVec2 v_add(MsdfVec2 a, MsdfVec2 b) {
    return {a.x + b.x, a.y + b.y};
}
static inline MsdfVec2 v_mul(MsdfVec2 a, f64 s) {
    return {a.x * s, a.y * s};
}
static inline f64 v_dot(MsdfVec2 a, MsdfVec2 b) {
    return a.x * b.x + a.y * b.y;
}
static inline f64 v_cross(MsdfVec2 a, MsdfVec2 b) {
    return a.x * b.y - a.y * b.x;
}
static inline f64 v_len(MsdfVec2 a) {
    return sqrt(a.x * a.x + a.y * a.y);
}
static inline MsdfVec2 v_norm(MsdfVec2 a) {
    f64 l = v_len(a);
    if (l == 0) return {0, 0};
    return {a.x / l, a.y / l};
}
