// physics_colour.cpp: the colour choice of a constraint from its bodies' colour masks.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

u32 physics_color_assign(u32* masks, u32 a_moves, u32 body_a, u32 b_moves, u32 body_b) {
    if (a_moves && b_moves) {
        u32 used = masks[body_a] | masks[body_b];
        for (u32 c = 0; c < PHYSICS_COLOUR_TWO_BODY_END; c++) {
            if (used & (1u << c)) continue;
            masks[body_a] |= 1u << c;
            masks[body_b] |= 1u << c;
            return c;
        }
        return PHYSICS_COLOUR_OVERFLOW;
    }
    // One moving body: from the top, so that the low colours stay free for pairs of moving bodies,
    // which have fewer to choose from. Colour 0 is left to them entirely.
    u32* mask = a_moves ? &masks[body_a] : &masks[body_b];
    for (u32 c = PHYSICS_COLOUR_ONE_BODY_FIRST; c >= 1; c--) {
        if (*mask & (1u << c)) continue;
        *mask |= 1u << c;
        return c;
    }
    return PHYSICS_COLOUR_OVERFLOW;
}

}  // namespace QV_LEVEL_NS
