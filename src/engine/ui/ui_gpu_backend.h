// ui_gpu_backend.h: the UI's GPU call table filled with the GPU backend's own calls.
// The engine installs it at start-up once a device exists (ui_gpu_install(ui_gpu_backend_calls()),
// with the glyph page textures: font_texture_ops_set(ui_font_texture_ops_backend()));
// without it the UI keeps its device-less table.
// Callers: the engine's start-up, the pixel tests.
// Threads: the calls run on the main thread, as every GPU backend call does.
// Never: keeps GPU state of its own; changes a shader record (each program is made from a copy).
#pragma once

#include "engine/ui/ui_gpu.h"

struct FontTextureOps;

const UIGpuCalls* ui_gpu_backend_calls(void);
// The font runtime's glyph page textures over the backend (font_texture_ops_set).
const FontTextureOps* ui_font_texture_ops_backend(void);
