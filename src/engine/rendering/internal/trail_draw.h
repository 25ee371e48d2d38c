// trail_draw.h: what the trail table shares with the trails' drawing half: making and filling a
// trail's material, and scrolling its texture offsets.
// Callers: trail_system.cpp only.
// Threads: main thread.
// Never: reached from outside qv_rendering.
#pragma once

#include "engine/rendering/trail_system.h"

// Makes the trail's material (before it has a slot).
void trail_draw_make_material(TrailSystem* sys, Trail* trail);
// Writes the material's parameters once the trail has its slot and slice; sets the current
// texture transforms.
void trail_draw_fill_material(TrailSystem* sys, Trail* trail);
// Moves the texture offsets by the trail's scroll speeds over dt seconds.
void trail_draw_scroll(TrailSystem* sys, Trail* trail, f32 dt);
