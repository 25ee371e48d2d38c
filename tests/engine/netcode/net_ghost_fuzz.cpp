// Fuzz entry for ghost records and coded values as they arrive from a peer: the bytes are read as
// a run of ghosts of the shared registry (type, filter and baseline depth taken from the first
// byte), with v1 codes and with a fixed codebook, then as a run of values through every
// net_value_read form. Whatever the bytes, a reader never traps, never reads outside the data, and
// a record read past the end reports failure. The test net_ghost_fuzz_test.cpp drives it with a
// fixed-seed mutation loop; linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it
// serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_ghost.h"
#include "lib/memory.h"
#include "net_test_types.h"

static void net_fuzz_check(bool ok) {
    if (!ok) abort();
}

// The shared registry's types, once with v1 codes and once with a flat codebook on every class.
struct NetFuzzSetup {
    Arena* arena = ARENA_CREATE(QV_MB(16), QV_KB(64));
    Allocator alloc;
    NetCodes codes;
    NetGhostType v1[2];
    NetGhostType book[2];
    NetFuzzSetup() {
        arena_allocator(&alloc, arena);
        static u32 keys[128];
        static u8 lens[128 * NET_VALUE_SYMBOLS];
        u32 n = net_types_list_classes(&net_test::k_registry, keys);
        for (u32 i = 0; i < n * NET_VALUE_SYMBOLS; i++) lens[i] = (i % NET_VALUE_SYMBOLS) < 152 ? 8 : 9;
        net_codes_init_classes(&codes, &net_test::k_registry, keys, n, lens, &alloc);
        net_ghost_types_register(v1, net_test::k_types, 2, nullptr, &alloc);
        net_ghost_types_register(book, net_test::k_types, 2, nullptr, &alloc);
        net_codes_bind_types(&codes, book, 2);
    }
};

int net_ghost_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    static NetFuzzSetup setup;
    u8 control = data[0];
    const NetGhostType* types = control & 0x80 ? setup.book : setup.v1;
    const NetGhostType* t = &types[control & 1];
    u32 filter = (control >> 1) % 5;
    u32 depth = (control >> 4) & 3;
    NetBaselineWeights b = net_test::fuzz_baselines(depth);
    BitReader r;
    bit_reader_init(&r, data + 1, (u32)(size - 1));
    u32 out[9], change[30];
    for (u32 i = 0; i < 64; i++) {
        u32 before = bit_reader_bits_read(&r);
        u32 ok = net_ghost_decode(t, filter, &b, &r, out, change);
        net_fuzz_check(ok == !r.overrun);
        net_fuzz_check(r.position <= r.size);
        for (u32 k = 0; k < t->mask_words; k++) net_fuzz_check((change[k] & ~t->field_masks[filter][k]) == 0);
        if (t->first_value) net_fuzz_check((out[0] & ~t->all_components) == 0);
        if (!ok || bit_reader_bits_read(&r) == before) break;
    }
    const NetCodeClass* cls = setup.codes.global_slots[control % NET_CODES_GLOBAL_SLOTS];
    bit_reader_init(&r, data + 1, (u32)(size - 1));
    for (u32 i = 0; i < 4096 && !r.overrun; i++) {
        u32 v = 0;
        switch (i % 8) {
            case 0:
                v = net_value_read_v1(&r);
                break;
            case 1:
                v = net_value_read_v1_signed(&r);
                break;
            case 2:
                v = net_value_read_v1_delta(&r, 77) - 77;
                break;
            case 3:
                v = net_value_read_book(&r, cls->decode);
                break;
            case 4:
                v = net_value_read_book_table(&r, cls->decode);
                break;
            case 5:
                v = net_value_read(&r, cls);
                break;
            case 6:
                v = net_value_read_delta(&r, nullptr, 5) - 5;
                break;
            default:
                v = net_value_read_signed(&r, cls);
                break;
        }
        if (r.overrun) net_fuzz_check(v == 0);
        net_fuzz_check(r.position <= r.size);
    }
    return 0;
}

// The netcode tests link one fuzz entry; the libFuzzer symbol only when built alone.
#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_ghost_fuzz_one(data, size);
}
#endif
