// physics_colour.h: the constraint colours. Within one colour no two constraints share a body the
// solver moves, so the lanes can solve a colour's constraints side by side. Read once per level
// build through physics_level.h.
// Callers: the stateless contact batch (one u32 colour mask per body); the world's constraint
// graph numbers its colours the same way.
// Threads: the caller owns the masks.
// Never: reads or changes the mask of a body that does not move.

namespace QV_LEVEL_NS {

// 0 to 19 for two moving bodies, 22 down to 1 for one, 23 when none is free.
constexpr u32 PHYSICS_COLOUR_COUNT = 24;
constexpr u32 PHYSICS_COLOUR_TWO_BODY_END = 20;
constexpr u32 PHYSICS_COLOUR_ONE_BODY_FIRST = 22;
constexpr u32 PHYSICS_COLOUR_OVERFLOW = 23;

// The colour of a constraint between body_a and body_b (at least one of them moves); sets its bit
// in the mask of every moving body. The overflow colour sets no bit.
u32 physics_color_assign(u32* masks, u32 a_moves, u32 body_a, u32 b_moves, u32 body_b);

}  // namespace QV_LEVEL_NS
