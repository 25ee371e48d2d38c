// font_internal.h: what the run-time font's sources share: the installed page texture operations
// and the CPU copies of glyph pages.
// Callers: font_runtime.cpp, font_pages.cpp and font_cache.cpp only.
// Threads: main lane.
// Never: hands a page copy out of the runtime that owns it.
#pragma once

#include "engine/font/font_runtime.h"

// The operations installed with font_texture_ops_set, or null.
const FontTextureOps* font_texture_ops(void);
// A 4 MiB page copy straight from the operating system (zeroed); asserts when refused.
u8* font_page_copy_alloc(void);
void font_page_copy_free(u8* copy);
// The per-page arrays for `pages` pages (zeroed), and the pending list and work slots.
void font_runtime_alloc_pages(FontRuntime* rt, u32 pages);
void font_runtime_alloc_work(FontRuntime* rt);
