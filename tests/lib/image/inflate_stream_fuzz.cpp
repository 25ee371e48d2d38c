// Fuzz entry for the streaming inflater (inflate_stream.h), which reads the deflate data of every
// downloaded PNG: byte 0 chooses the input spans (low nibble: span length 1..15, or the whole rest
// when 0; bit 4: every other span 1 to 7 bytes), byte 1 the bytes taken from the window per run
// and byte 2 the output limit (1 to 63 bytes, steps of 1021 bytes, or 1 MiB); the rest is raw
// deflate data. Whatever the bytes, the stream ends as the whole-buffer inflater ends (done, or
// refused as bad or over the limit), with the same bytes and input used when both finish, never
// more output than the limit and nothing read outside the input. The one accepted difference is a
// stream the inflater decodes and zlib refuses (codes that never occur), which the stream must
// refuse too.
// The test inflate_stream_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone
// with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

#include <vector>

#include "inflate_stream_drain.h"
#include "lib/image/inflate.h"
#include "lib/memory.h"

static void inflate_fuzz_check(bool ok) {
    if (!ok) abort();
}

// zlib's judgement of raw deflate data: Z_STREAM_END, Z_DATA_ERROR or another code.
static int inflate_fuzz_zlib(const u8* in, u64 len, u64 limit) {
    z_stream z = {};
    if (inflateInit2(&z, -15) != Z_OK) return Z_MEM_ERROR;
    std::vector<u8> out(limit + 1);
    z.next_in = (Bytef*)in;
    z.avail_in = (uInt)len;
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    int r = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    return r;
}

int inflate_stream_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 3 || size > (1u << 20)) return 0;
    static Arena* arena = ARENA_CREATE(QV_MB(1), QV_KB(64));
    static Allocator allocator;
    static InflateState* state = nullptr;
    if (!state) {
        arena_allocator(&allocator, arena);
        state = inflate_state_create(&allocator);
    }
    u64 step = (data[0] & 15) ? (u64)(data[0] & 15) : 1ull << 30;
    u32 mixed = (data[0] >> 4) & 1;
    u64 take = 1 + (u64)data[1] * 131;
    u64 limit = data[2] == 0 ? 1u << 20 : data[2] < 64 ? data[2] : (u64)(data[2] - 63) * 1021;
    u64 len = size - 3;
    // Owned and exactly sized, so that a read past the end is a sanitizer report.
    u8* in = (u8*)malloc(len ? len : 1);
    memcpy(in, data + 3, len);

    // Reused between inputs: a fresh megabyte each time is most of a run's time.
    static std::vector<u8> ref((1u << 20) + 1);
    u64 ref_len = 0, ref_used = 0;
    i32 r = inflate_buffer(state, in, len, ref.data(), limit, &ref_used, &ref_len);

    InflateTestOutcome o = inflate_test_drain(in, len, step, take, limit, mixed);
    inflate_fuzz_check(o.out.size() <= limit);
    // A stream both truncated and over the limit may be refused as either: only success compares.
    if ((r == INFLATE_OK) != (o.result == INFLATE_STREAM_DONE))
        inflate_fuzz_check(o.result == INFLATE_STREAM_BAD_DATA && inflate_fuzz_zlib(in, len, limit) == Z_DATA_ERROR);
    else if (r == INFLATE_OK)
        inflate_fuzz_check(o.out.size() == ref_len && (!ref_len || memcmp(o.out.data(), ref.data(), ref_len) == 0) &&
                           o.in_used == ref_used);
    free(in);
    return 0;
}

// The image tests link two fuzz entries into one binary: the libFuzzer symbol only when built alone.
#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return inflate_stream_fuzz_one(data, size);
}
#endif
