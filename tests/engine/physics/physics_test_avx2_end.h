// Closes a region opened by physics_test_avx2_begin.h: the code after it has the baseline's
// instruction set again. No include guard: read once at the end of every region.
#pragma GCC pop_options
