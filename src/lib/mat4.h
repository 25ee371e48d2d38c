// mat4.h: the one 4 x 4 matrix inverse of the engine (column-major f32, the layout of the
// renderer's cameras and of imported scene nodes).
// Callers: the renderer's view maths, asset import.
// Threads: any; pure.
// Never: divides by a zero determinant (the result is then all zeros).
#pragma once

#include "lib/base.h"

// The inverse by cofactors into `out` (which may alias `m`); false and every element 0 when the
// determinant is exactly 0.
bool mat4_cofactor_inverse(f32 out[16], const f32 m[16]);
