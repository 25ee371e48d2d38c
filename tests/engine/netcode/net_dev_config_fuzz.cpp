// Fuzz entry for the development configuration reader: the bytes are parsed as a --netcode file.
// Whatever the bytes, nothing traps; a configuration the reader returns is a whole blob of its
// type whose strings and entry array lie inside it and whose every preset resolves, so applying
// it can never fail. The NetDevConfigFuzz test of net_dev_config_test.cpp drives it with a
// fixed-seed mutation loop (1 is returned for an accepted text); linked alone with -fsanitize=fuzzer and
// QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>

#include "engine/netcode/net_runtime.h"
#include "lib/memory.h"

static void net_dev_config_check(bool ok) {
    if (!ok) abort();
}

int net_dev_config_fuzz_one(const uint8_t* data, size_t size) {
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    const NetcodeDevConfigBlobAsset* c = netcode_dev_config_parse((const char*)data, (u32)size, &alloc);
    if (c) {
        const u64 total = c->header.asset_size;
        net_dev_config_check(total >= sizeof(NetcodeDevConfigBlobAsset));
        const char* error = nullptr;
        u32 len = 0, count = 0;
        net_dev_config_check(blob_string_checked(c, total, &c->preset, &len, &error) != nullptr);
        const NetcodeDevClientSim* entries = (const NetcodeDevClientSim*)blob_array_checked(
            c, total, &c->client_sims, sizeof(NetcodeDevClientSim), "NetcodeDevClientSim", &count, &error);
        net_dev_config_check(error == nullptr && (count == 0 || entries != nullptr));
        NetSimProfile profile;
        net_dev_config_check(netcode_dev_config_sim(c, &profile) == 1);
        for (u32 i = 0; i < count; i++) {
            net_dev_config_check(blob_string_checked(c, total, &entries[i].preset, &len, &error) != nullptr);
            net_dev_config_check(netcode_sim_resolve(&entries[i].preset, &entries[i].sim, &profile) == 1);
        }
    }
    arena_destroy(arena);
    return c != nullptr;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    net_dev_config_fuzz_one(data, size);
    return 0;
}
#endif
