// Opens a region of test code of the avx2 build at that build's instruction set; the region closes
// with physics_test_avx2_end.h. The regions: the build's private headers read inside namespace
// qv_avx2 and the cases defined there (physics_test_builds.h, physics_test_levels.h, the fuzz
// entries). Nothing else in the test program changes its instruction set. No include guard: read
// once at the start of every region.
// Why: the test program compiles at the baseline, and baseline code calling the avx2 build's
// out-of-line functions does not lay out its calls as that build does. A function returning eight-lane
// rows (LaneF32, LaneSym3, ...) writes them to a slot its caller gives; g++ aligns that slot to 16
// bytes only in a caller without AVX, and the avx2 callee stores the rows with aligned 32-byte
// moves, which fault wherever the caller's frame leaves the slot off a 32-byte boundary. And an
// inline function of the build that the library and the tests both emitted as a weak symbol would
// have a baseline copy and an AVX2 copy under one name, of which the linker keeps one.
// The options are the avx2 level's in cmake/libraries.cmake (x86-64-v3 without FMA); the program's
// -ffp-contract=off holds inside a region too.
// Never: code of a region runs below the avx2 level (the tests choose the build by os_cpu_level,
// which never passes the processor's); templates and inline functions defined before a region
// (std::, GoogleTest, the engine's file-scope headers) keep the baseline for their own copies. The
// preprocessor's __AVX__ and __AVX2__ stay the baseline's inside a region (g++ reads a C++ file's
// tokens before the pragma applies): the one such test in the private headers, physics_lane_sqrt,
// then takes its per-lane form, which gives the same bits.
#pragma GCC push_options
#pragma GCC target("arch=x86-64-v3,no-fma")
