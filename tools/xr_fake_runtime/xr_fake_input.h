// The fake runtime's input half (xr_fake_input.cpp): paths, action sets, actions, suggested
// bindings, the hands' current profiles, scripted action states and action spaces, haptics.
// Callers: the fake runtime's function table and its space calls. Threads: any; the input table
// has a mutex of its own and never takes the runtime table's.
#pragma once

#include "engine/xr/internal/xr_openxr_api.h"

// The served input function of that name, or null.
PFN_xrVoidFunction fake_input_function(const char* name);
// Locates an action space; false when `space` is not one.
bool fake_input_locate(XrSpace space, XrSpaceLocation* location);
// Destroys an action space; false when `space` is not one.
bool fake_input_destroy_space(XrSpace space);
// Back to the empty table, then the words of QV_XR_FAKE that concern input.
void fake_input_reset(const char* script);
