// Drives the diagnostics fuzz entry (diag_fuzz.cpp) with a fixed-seed mutation loop from crash
// records and linker maps of each dialect, among them the inputs coverage-guided fuzzing found:
// a record that is only "log_tail\n" (its scrub never finished) and an ld64 map naming object
// 2000000000 (its reduction sized a table by that number).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/data/fuzz_mutate.h"
#include "support/test_main_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The first byte picks the reader: 0 a crash record, 1 a linker map.
struct Seed {
    char reader;
    const char* text;
};
const Seed k_seeds[] = {
    {0, "log_tail\n"},
    {0, "qvcrash 1\nlog_tail\nend\n"},
    {0,
     "qvcrash 1\nexe /home/acct/game\nframe 0x1010\nframe 0x7f0000001234\n"
     "module 0x1000 0x1000 - /home/acct/game\nmodule 0x7f0000000000 0x200000 - /lib/libc.so.6\n"
     "log_tail 27\nopened /home/acct/save.dat\nlog_tail -1\n0123456789\nend\n"},
    {1,
     "# Object files:\n[  0] linker synthesized\n[2000000000] /b/qv_engine.a(x.o)\n# Symbols:\n"
     "0x100003F00\t0x00000010\t[2000000000] _engine\n0x100003F10\t0x00000010\t[1999999999] _game\n"},
    {1,
     "# Path: /Users/acct/app\n# Object files:\n[  0] linker synthesized\n[  1] /b/app.o\n"
     "[  2] /b/qv_engine.a(r.o)\n# Symbols:\n0x100003F00\t0x00000010\t[  1] _main\n"
     "0x100003F10\t0x00000020\t[  2] _report\n# Dead Stripped Symbols:\n<<dead>> \t0x00000018\t[  1] _unused\n"},
    {1,
     " Preferred load address is 0000000140000000\n 0001:00000000 00001000H .text CODE\n"
     " 0001:00000010       report_send  0000000140001010 f   qv_engine:report.obj\n"
     " 0001:00000000       main         0000000140001000 f   app.obj\n"},
    {1,
     "Linker script and memory map\n.text 0x1000 0x200\n .text 0x1000 0x100 /b/libqv_base.a(x.o)\n"
     "                0x1000 engine_fn\n .text 0x1100 0x100 /b/app.o\n                0x1100 game_fn\n"},
};

const char k_alphabet[] = "\n\t []:#0123456789abcdefx-/_.()qvcrashlog_tailendframemodule";

}  // namespace

TEST(DiagFuzz, seeded_mutations_of_crash_records_and_linker_maps) {
    TestMainThread main_thread;
    Pcg32 g;
    pcg32_seed(&g, 0xd1a6f022u, 11);
    for (const Seed& seed : k_seeds) {
        std::string body = seed.text, input;
        for (u32 i = 0; i <= 2000; i++) {
            input = std::string(1, seed.reader) + body;
            LLVMFuzzerTestOneInput((const uint8_t*)input.data(), input.size());
            if (pcg32_range_u32(&g, 0, 64) == 0) body = seed.text;
            fuzz_mutate(&body, &g, k_alphabet, sizeof k_alphabet - 1);
        }
    }
}
