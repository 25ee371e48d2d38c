// entrypoint.h: the process from its first instruction to its end. It checks the processor, takes
// the command line (validated UTF-8), applies the application's configuration and checks the
// options, installs the console signal handler, starts the engine (qv_engine.h), runs the main
// loop on the main thread (lane 0) and ends the process with the engine's exit code.
// Callers: `main` (entry_main.cpp) only; the option functions also from tests, the start-up pieces
// from the launcher's frame benchmark.
// Threads: main thread only.
// Never: returns through the run-time library from qv_win_main's end (the process is ended after
// buffered output is flushed); accepts an option that another option excludes.
#pragma once

#include "lib/base.h"

struct QvPlatformDesc;
struct QvEffectiveSettings;

// The process entry: the processor check, then qv_win_main. Does not return.
[[noreturn]] void qv_win_entry(i32 argc, char** argv);
// Everything after the processor check; returns an exit code only for failures before the main
// loop, otherwise ends the process itself.
i32 qv_win_main(i32 argc, char** argv);

// Returns when the processor has the instruction sets the engine is built for; otherwise writes
// the reason to standard error and ends the process with exit code 1. There are no message boxes
// on this platform: show_box is accepted and the sentence goes to standard error alone.
void qv_cpu_check(u32 show_box);
// 1 when CPUID leaf 1 ECX and leaf 0x80000001 ECX show every instruction set the engine needs.
u32 qv_cpu_supported(u32 leaf1_ecx, u32 ext_ecx);

// The configuration step: graphics options, --embed, defaults, --window-size, vsync and the rate
// options, into the effective settings. 0 after logging the refusal.
u32 qv_apply_app_config(void);
// What start-up is handed from the effective settings, before a window adds itself: the size,
// vsync, the graphics mode, the temporary arenas' reserve and the application's GPU limits.
QvPlatformDesc qv_platform_desc(const QvEffectiveSettings* settings);
// "--help": the usage line, the application's options (qv_app_help) and the engine's, on
// standard output.
void qv_print_help(void);
// Both numbers of "<w>x<h>" in 16..16384; 0 when the text is anything else.
u32 qv_parse_window_size(const char* text, u32* width, u32* height);
