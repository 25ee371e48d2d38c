// Fuzz entry for the far field's messages as a client receives them: net_field_fuzz_one reads
// [u16 LE length][message] records and hands each to the client's receive step, then runs one
// "field" phase, on a client over a fixed registry whose field was configured by a valid layout
// first. Whatever the bytes, nothing traps and every list, ring, row and fragment stays within its
// bounds. NetFieldFuzz drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>

#include "net_field_bed.h"

using namespace net_field_test;

static void net_field_fuzz_check(bool ok) {
    if (!ok) abort();
}

static void net_field_fuzz_bounds(const FieldBed& bed) {
    const NetFieldClient* f = bed.f();
    const u32 max = bed.c->max_ghosts;
    net_field_fuzz_check(f && f->configured && f->request_count <= NET_FIELD_REQUESTS_MAX);
    net_field_fuzz_check(f->dirty_count <= max + 1 && f->dirty_row_count <= f->layout.chain_count);
    for (u32 i = 0; i < f->layout.chain_count; i++) {
        const NetFieldRow* r = &f->rows[i];
        net_field_fuzz_check(r->ghost_count <= r->capacity);
        for (u32 k = 0; k < r->ghost_count; k++)
            net_field_fuzz_check(r->slots[k] >= 1 && r->slots[k] <= max && (!k || r->slots[k - 1] <= r->slots[k]));
    }
    for (u32 s = 0; s <= max; s++) {
        const NetFieldGhost* g = &f->ghosts[s];
        net_field_fuzz_check(g->fine_count <= NET_FIELD_RING && g->coarse_count <= NET_FIELD_RING);
        net_field_fuzz_check(g->type < bed.c->type_count && g->owner_tile <= f->layout.chain_count);
    }
    for (const NetFieldFragment& fr : f->fragments)
        net_field_fuzz_check(!fr.count || (fr.count <= NET_FIELD_FRAGMENTS_MAX && fr.received < fr.count));
}

int net_field_fuzz_one(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    FieldBed bed;
    bed.send(1, {});
    for (size_t at = 0; at + 2 <= size;) {
        u32 n = data[at] | (u32)data[at + 1] << 8;
        at += 2;
        if (n > size - at) n = (u32)(size - at);
        if (n) net_field_client_store(bed.c, data + at, n);
        at += n;
        net_field_client_phase(bed.c);
        net_field_fuzz_bounds(bed);
    }
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return net_field_fuzz_one(data, size);
}
#endif
