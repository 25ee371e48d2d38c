// The real face most font tests read: DejaVu Sans from fonts-dejavu-core, opened over its bytes.
#pragma once

#include "engine/font/font.h"
#include "font_builder.h"
#include "support/test_arena.h"

struct DejaVuFace {
    TestArena arena;
    Bytes bytes = read_file(DEJAVU_SANS);
    OtfFace face = {};
    bool ok = !bytes.empty() && otf_face_open(&face, bytes.data(), bytes.size(), 0, arena.get());
};
