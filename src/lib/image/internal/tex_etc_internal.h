// tex_etc_internal.h: the steps of the ETC1 block encoder that the ETC2 encoder shares, and the
// ETC2 steps its tests reach. Private to the image library.
#pragma once

#include "lib/base.h"

// The covering colours a[0..7] of the halves (see tex_block_etc.cpp), three channels each.
struct EtcHalfColours {
    u16 a[8][3];
};

struct EtcHalfSums {
    u32 s[4][3];  // right, left, bottom, top; red, green, blue
};

// The search state of the modifier search over one partition.
struct EtcSearch {
    u16 selection[16][8];  // best index per pixel and table
    u64 error[2][8];       // row 1 sub-block 1, row 0 sub-block 2
};

u64 etc_fix_byte_order(u64 d);
u32 etc_mul8bit(u32 v, u32 m);
u32 least_error_index(const u32* errors, u32 count);
u32 least_error_index64(const u64* errors, u32 count);
void etc1_half_averages(const u32* block, EtcHalfColours* c);
void etc1_quantize_averages(EtcHalfColours* c);
void etc1_half_sums(const u32* block, EtcHalfSums* sums);
u32 etc1_half_error(const u32* sums, const u16* colour);
// Steps 2-4: the averages and the four mode errors added into err (set to 0 by the caller).
void etc1_prepare_averages(const u32* block, EtcHalfColours* c, u32* err);
void etc1_encode_averages(u64* d, const EtcHalfColours* c, u32 mode);
void etc1_find_best_fit(const u32* block, const EtcHalfColours* c, u32 mode, EtcSearch* search);
u64 etc1_encode_selectors(u64 d, const EtcSearch* search, u32 mode);
// The alternative (already in stored order) when the ETC1 error is not below alt_error, else the
// finished ETC1 block.
u64 etc1_encode_selectors_or_alt(u64 d, const EtcSearch* search, u32 mode, u64 alt, u64 alt_error);

struct Etc2Luma {
    u8 max, min;
    u8 max_pixel, min_pixel;
    u8 luma[16];
};

enum Etc2BlockMode {
    ETC2_MODE_UNDECIDED = 0,
    ETC2_MODE_PLANAR = 1,
    ETC2_MODE_TH = 2,
};

void etc2_luma_init(Etc2Luma* l);
void etc2_calculate_luma(const u32* block, Etc2Luma* l);
u32 etc2_select_mode(const Etc2Luma* l);
// The planar block (stored order) and, unless mode is planar, its error.
u64 etc2_planar(const u32* block, u32 mode, u64* error);
i32 etc2_convert6(f32 f);
i32 etc2_convert7(f32 f);
// The T/H candidate: its error, the colour word before stuffing, the converted index word and
// whether it is T (else H). Sorts the luma record.
u64 etc2_compress_th(const u32* block, Etc2Luma* l, u32* colour_word, u32* index_word, bool* t_mode);
u32 etc2_stuff_t_bits(u32 word);
u32 etc2_stuff_h_bits(u32 word);
