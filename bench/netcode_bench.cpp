// Netcode value coding: one snapshot of 16,384 moving transform ghosts (7 words each: a position in
// millimetres and a quantised rotation) encoded against the three newest acknowledged states, beside
// the same states sent whole through ZSTD_compress level 1 (libzstd); decoding beside
// ZSTD_decompress; and coded value reads with a cooked codebook beside the v1 code. Rows report
// bytes per ghost for both sides and the ratio of times from interleaved batches (bench_pair.h).
#include <benchmark/benchmark.h>
#include <string.h>
#include <zstd.h>

#include <vector>

#include "app/app.h"
#include "bench_pair.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_ghost.h"
#include "lib/data/qvtext.h"
#include "lib/memory.h"
#include "lib/rng.h"
#include "lib/string_builder.h"

const QvAppConfig qv_app_config = {.name = "netcode bench"};

namespace {

const u32 kGhosts = 16384, kWords = 7;
const u8 k_bench_fields[7] = {0, 0, 0, 1, 1, 1, 1};
const u8 k_bench_classes[7] = {};
const NetComponentDesc k_bench_transform = {.name = "BenchTransform",
                                            .type_hash = 1,
                                            .size = 28,
                                            .align = 4,
                                            .word_count = 7,
                                            .field_count = 2,
                                            .word_field = k_bench_fields,
                                            .word_class = k_bench_classes,
                                            .layout_hash = 2};
NET_GHOST(k_bench_mover, .name = "Mover", .components = {&k_bench_transform}, .component_count = 1);
const NetGhostDesc* const k_bench_types[1] = {&k_bench_mover};
const NetcodeRegistry k_bench_registry = {k_bench_types, 1, nullptr, 0};

// Four consecutive ticks of every ghost: most walk steadily, one in eight turns (its rotation
// words change), one in sixteen changes speed.
struct BenchWorld {
    std::vector<u32> ticks[4];  // [0] the new tick, [1..3] the baselines, newest first
    BenchWorld() {
        Pcg32 g;
        pcg32_seed(&g, 131, 47);
        for (auto& t : ticks) t.resize((size_t)kGhosts * kWords);
        for (u32 i = 0; i < kGhosts; i++) {
            i32 pos[3], vel[3];
            for (u32 a = 0; a < 3; a++) {
                pos[a] = (i32)pcg32_range_u32(&g, 0, 2000000) - 1000000;
                vel[a] = (i32)pcg32_range_u32(&g, 0, 200) - 100;
            }
            u32 rot[4] = {pcg32_range_u32(&g, 0, 4), pcg32_range_u32(&g, 0, 32768), pcg32_range_u32(&g, 0, 32768),
                          pcg32_range_u32(&g, 0, 32768)};
            for (int k = 3; k >= 0; k--) {
                u32* w = &ticks[k][(size_t)i * kWords];
                if (i % 16 == 0 && k == 0) vel[0] += 7;
                for (u32 a = 0; a < 3; a++) pos[a] += vel[a];
                if (i % 8 == 0) rot[1] = (rot[1] + 37) & 32767;
                for (u32 a = 0; a < 3; a++) w[a] = (u32)pos[a];
                memcpy(w + 3, rot, sizeof rot);
            }
        }
    }
    NetBaselineWeights baselines(u32 i) const {
        return {&ticks[1][(size_t)i * kWords], &ticks[2][(size_t)i * kWords], &ticks[3][(size_t)i * kWords], 1, 16, 16};
    }
};

struct BenchCoder {
    BenchWorld world;
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    Allocator alloc;
    NetGhostType type;
    NetCodes codes;
    std::vector<u8> out = std::vector<u8>(net_worst_bytes((u64)kGhosts * 10) + 64);
    std::vector<u32> decoded = std::vector<u32>((size_t)kGhosts * kWords);
    u32 size = 0;
    explicit BenchCoder(const NetCodebookAsset* book = nullptr, u32 book_size = 0) {
        arena_allocator(&alloc, arena);
        net_codes_init(&codes, &k_bench_registry, book, book_size, book == nullptr, &alloc);
        net_ghost_types_register(&type, k_bench_types, 1, nullptr, &alloc);
        net_codes_bind_types(&codes, &type, 1);
    }
    u32 encode() {
        BitWriter w;
        bit_writer_init(&w, out.data(), (u32)out.size());
        u32 scratch[30];
        for (u32 i = 0; i < kGhosts; i++) {
            NetBaselineWeights b = world.baselines(i);
            net_ghost_encode(&type, 0, &world.ticks[0][(size_t)i * kWords], &b, &w, scratch);
        }
        size = bit_writer_flush(&w);
        return size != 0;
    }
    u32 decode() {
        BitReader r;
        bit_reader_init(&r, out.data(), size);
        u32 change[30], ok = 1;
        for (u32 i = 0; i < kGhosts; i++) {
            NetBaselineWeights b = world.baselines(i);
            ok &= net_ghost_decode(&type, 0, &b, &r, &decoded[(size_t)i * kWords], change);
        }
        return ok;
    }
};

// A codebook cooked from a recording of this world's snapshot, as a server would make one.
std::vector<u8> bench_codebook() {
    BenchCoder recorder;
    recorder.codes.half = 0;
    recorder.encode();
    recorder.codes.half = 1;
    recorder.encode();
    StringBuilder sb = sb_create(1 << 20, &recorder.alloc);
    net_codes_cook(&recorder.codes, &sb, recorder.arena);
    u32 size = 0;
    Allocator* a = &recorder.alloc;
    u8* blob = (u8*)qvtext_cook_blob(String{sb_cstr(&sb), (u32)sb_len(&sb)}, &net_codebook_asset_type, &size, a);
    return std::vector<u8>(blob, blob + size);
}

void BM_EncodeVsZstd(benchmark::State& state) {
    static std::vector<u8> book = bench_codebook();
    BenchCoder coder(state.range(0) ? (const NetCodebookAsset*)book.data() : nullptr, (u32)book.size());
    const std::vector<u32>& full = coder.world.ticks[0];
    std::vector<u8> packed(ZSTD_compressBound(full.size() * 4));
    size_t zsize = 0;
    if (!coder.encode() || !coder.decode() || coder.decoded != full) {
        state.SkipWithError("decoded states differ from the encoded ones");
        return;
    }
    bench_pair(
        state, 1, [&] { return coder.encode(); },
        [&] {
            zsize = ZSTD_compress(packed.data(), packed.size(), full.data(), full.size() * 4, 1);
            return ZSTD_isError(zsize) ? 0 : 1;
        });
    state.counters["bytes_per_ghost"] = (double)coder.size / kGhosts;
    state.counters["zstd_bytes_per_ghost"] = (double)zsize / kGhosts;
    state.counters["size/zstd"] = (double)coder.size / (double)zsize;
    state.counters["codebook_classes"] = coder.codes.book_count;
}

void BM_DecodeVsZstd(benchmark::State& state) {
    static std::vector<u8> book = bench_codebook();
    BenchCoder coder(state.range(0) ? (const NetCodebookAsset*)book.data() : nullptr, (u32)book.size());
    const std::vector<u32>& full = coder.world.ticks[0];
    std::vector<u8> packed(ZSTD_compressBound(full.size() * 4));
    std::vector<u32> unpacked(full.size());
    size_t zsize = ZSTD_compress(packed.data(), packed.size(), full.data(), full.size() * 4, 1);
    coder.encode();
    bench_pair(
        state, 1, [&] { return coder.decode() && coder.decoded == full; },
        [&] {
            size_t n = ZSTD_decompress(unpacked.data(), unpacked.size() * 4, packed.data(), zsize);
            return n == full.size() * 4 && unpacked == full;
        });
}

// Reads of 65,536 coded values (the snapshot's value mix): the codebook beside v1.
void BM_ValueReads(benchmark::State& state) {
    static std::vector<u8> book = bench_codebook();
    BenchCoder coder((const NetCodebookAsset*)book.data(), (u32)book.size());
    const NetCodeClass* cls = coder.codes.type_slots[coder.codes.type_word_base[0] + 2];  // word 0 with a baseline
    if (!cls || !cls->decode) {
        state.SkipWithError("the cooked codebook has no code for the first position word");
        return;
    }
    const u32 n = 65536;
    std::vector<u32> values(n);
    Pcg32 g;
    pcg32_seed(&g, 5, 5);
    for (u32& v : values) v = zigzag32((i32)pcg32_range_u32(&g, 0, 40) - 20);
    std::vector<u8> with_book(net_worst_bytes(n) + 8), with_v1(net_worst_bytes(n) + 8);
    BitWriter w;
    bit_writer_init(&w, with_book.data(), (u32)with_book.size());
    for (u32 v : values) net_write_coded(&w, cls->encode, v);
    u32 book_size = bit_writer_flush(&w);
    bit_writer_init(&w, with_v1.data(), (u32)with_v1.size());
    for (u32 v : values) net_write_v1(&w, v);
    u32 v1_size = bit_writer_flush(&w);
    bench_pair(
        state, 4,
        [&] {
            BitReader r;
            bit_reader_init(&r, with_book.data(), book_size);
            u32 bad = 0;
            for (u32 i = 0; i < n; i++) bad |= net_value_read_book(&r, cls->decode) ^ values[i];
            return bad == 0;
        },
        [&] {
            BitReader r;
            bit_reader_init(&r, with_v1.data(), v1_size);
            u32 bad = 0;
            for (u32 i = 0; i < n; i++) bad |= net_value_read_v1(&r) ^ values[i];
            return bad == 0;
        });
    state.counters["book_reads_per_s"] = n / (state.counters["ours_ns"] * 1e-9);
    state.counters["v1_reads_per_s"] = n / (state.counters["peer_ns"] * 1e-9);
}

}  // namespace

BENCHMARK(BM_EncodeVsZstd)->Arg(0)->Arg(1)->UseManualTime()->Iterations(60);
BENCHMARK(BM_DecodeVsZstd)->Arg(0)->Arg(1)->UseManualTime()->Iterations(60);
BENCHMARK(BM_ValueReads)->UseManualTime()->Iterations(60);
