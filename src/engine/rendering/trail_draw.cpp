// trail_draw.cpp: the trails' material parameters and texture scrolling.
#include "engine/rendering/internal/trail_draw.h"

#include <string.h>

namespace {

// A layer's coordinate transform: a zero scale drops the offset with it.
void initial_tex_mul_add(const f32 given[4], f32 out[4]) {
    if (given[0] == 0.0f && given[1] == 0.0f) {
        const f32 identity[4] = {1.0f, 1.0f, 0.0f, 0.0f};
        memcpy(out, identity, sizeof identity);
    } else {
        memcpy(out, given, 4 * sizeof(f32));
    }
}

}  // namespace

void trail_draw_make_material(TrailSystem*, Trail* t) {
    t->material = 0;
}

void trail_draw_fill_material(TrailSystem*, Trail* t) {
    initial_tex_mul_add(t->desc.tex_mul_add, t->tex_mul_add);
    initial_tex_mul_add(t->desc.tex_mul_add2, t->tex_mul_add2);
}

void trail_draw_scroll(TrailSystem*, Trail* t, f32 dt) {
    const f32* s = t->desc.scroll;
    if (!t->enabled || (s[0] == 0.0f && s[1] == 0.0f && s[2] == 0.0f && s[3] == 0.0f)) return;
    t->tex_mul_add[2] += s[0] * dt;
    t->tex_mul_add[3] += s[1] * dt;
    t->tex_mul_add2[2] += s[2] * dt;
    t->tex_mul_add2[3] += s[3] * dt;
}
