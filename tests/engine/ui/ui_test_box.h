// A fixed-size box element of one background colour, declared into the current Weave layout.
#pragma once

#include <string.h>

#include "engine/ui/weave/weave.h"

inline void ui_test_box(const char* name, f32 w, f32 h, Weave_Color color) {
    Weave__OpenElement();
    Weave_ElementDeclaration d = {};
    d.id = Weave_GetElementId(Weave_String{true, (i32)strlen(name), name});
    d.layout.sizing.width = {w, w, WEAVE__SIZING_TYPE_FIXED};
    d.layout.sizing.height = {h, h, WEAVE__SIZING_TYPE_FIXED};
    d.backgroundColor = color;
    Weave__ConfigureOpenElement(d);
    Weave__CloseElement();
}
