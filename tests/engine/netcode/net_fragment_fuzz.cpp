// Fuzz entry for the fragments a client receives: the bytes are cut into messages (a u16
// little-endian length, then the bytes) that one reassembly state takes in turn, with a piece
// bound from the first byte (16 to 1195 bytes). Whatever the bytes, net_fragment_reassemble never
// traps, a joined message is a snapshot no longer than 8 pieces, and the state's buffers stay
// within 8 pieces (doubled from 4096). The NetFragmentFuzz test of net_fragment_test.cpp drives
// it with a fixed-seed mutation loop; linked alone with -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it
// serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/netcode/net_link.h"
#include "lib/memory.h"

static void net_fragment_check(bool ok) {
    if (!ok) abort();
}

// Separate heap blocks, so that the sanitizer sees a write past any buffer of the state.
static void* fragment_fuzz_alloc(void*, u64 size, u64, u32 zero) {
    return zero ? calloc(1, size) : malloc(size);
}
static void* fragment_fuzz_realloc(void*, void* old, u64 size, u32) {
    return realloc(old, size);
}
static void fragment_fuzz_free(void*, void* p) {
    free(p);
}

Allocator net_fragment_fuzz_allocator() {
    Allocator a = {};
    a.alloc = fragment_fuzz_alloc;
    a.realloc = fragment_fuzz_realloc;
    a.free = fragment_fuzz_free;
    return a;
}

static u32 fragment_fuzz_cap(u32 bound) {
    u32 cap = 4096;
    while (cap < 8 * bound) cap *= 2;
    return cap;
}

int net_fragment_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    Allocator heap = net_fragment_fuzz_allocator();
    Allocator* a = &heap;
    NetFragmentState st = {};
    st.max_payload = 16 + data[0] % 1180;
    u32 last_sequence = 0, seen = 0;
    for (size_t at = 1; at + 2 <= size;) {
        u32 length = data[at] | (u32)data[at + 1] << 8;
        at += 2;
        if (length > size - at) length = (u32)(size - at);
        const u8* out = nullptr;
        u32 n = net_fragment_reassemble(&st, a, data + at, length, &out);
        if (n) {
            net_fragment_check(out != nullptr && out[0] == 1 && n <= 8 * st.max_payload);
            net_fragment_check(st.count == 0);
        } else {
            net_fragment_check(out == nullptr);
        }
        if (st.count) {
            // While sets are in progress they only move forward in serial order. With none in
            // progress (one just completed) any fragment may start a set, an older one too.
            net_fragment_check(!seen || (int16_t)(uint16_t)(st.sequence - last_sequence) >= 0);
            last_sequence = st.sequence;
            seen = 1;
            net_fragment_check(st.count >= 2 && st.count <= 8 && st.received < (1u << st.count));
        } else {
            seen = 0;
        }
        net_fragment_check(st.used <= 8 * st.max_payload && st.capacity <= fragment_fuzz_cap(st.max_payload));
        net_fragment_check(st.message_capacity <= fragment_fuzz_cap(st.max_payload));
        at += length;
    }
    net_fragment_state_free(&st, a);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_fragment_fuzz_one(data, size);
}
#endif
