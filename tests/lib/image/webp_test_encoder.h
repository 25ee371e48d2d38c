// A small lossless WebP encoder for the tests, written from the lossless bitstream format: each
// transform (predictor, cross colour, subtract green, colour indexing), colour caches, backward
// references with short and long distance codes, and group images with several code groups, so
// that decoding must return the source pixels exactly. Also RIFF wrapping of bitstreams and alpha
// chunks, and the VP8 key frames that the test fixtures keep in IVF files.
#pragma once

#include <vector>

#include "lib/base.h"
#include "libpng_reference.h"

struct Vp8lTestOptions {
    u32 subtract_green = 0;
    u32 predictor = 0;
    i32 predictor_bits = 2;
    i32 predictor_mode = -1;  // -1: modes 0..15 by tile
    u32 cross_colour = 0;
    i32 cross_bits = 3;
    u32 palette = 0;  // the image must hold at most 256 colours
    i32 cache_bits = 0;
    i32 group_bits = 0;  // 0: one code group
    i32 group_count = 1;
    i32 group_index_scale = 1;  // >1 leaves unused group indices (renumbered by the decoder)
    u32 backward_refs = 1;
    u32 trim_code_lengths = 0;  // send the count of code-length codes
    u32 simple_codes = 1;       // one- and two-symbol codes in their short form
    u32 seed = 1;
};

// The VP8L bitstream (with its 5-byte header unless `header` is 0, as in an ALPH chunk).
Bytes vp8l_test_encode(const std::vector<u32>& argb, i32 width, i32 height, const Vp8lTestOptions& options,
                       bool header = true, u32 alpha_hint = 1);

// "RIFF" size "WEBP" and the chunks, each padded to even length.
struct WebpTestChunk {
    const char* tag;
    Bytes data;
};
Bytes webp_test_riff(const std::vector<WebpTestChunk>& chunks);
// A VP8X chunk's payload: flags, canvas width and height.
Bytes webp_test_vp8x(u8 flags, u32 width, u32 height);
// The ALPH payload: header byte (method, filter) then raw or lossless filtered alpha.
Bytes webp_test_alpha(const std::vector<u8>& alpha, i32 width, i32 height, u32 method, u32 filter,
                      const Vp8lTestOptions& options);
// The first frame of an IVF file.
Bytes ivf_first_frame(const Bytes& ivf);
