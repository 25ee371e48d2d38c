// A batch of host message records as a host writes it, for the host channel's tests: whole
// records, hellos and pings, and headers or stubs that lie about what follows.
#pragma once

#include <string.h>

#include <vector>

#include "engine/host/host.h"

// The schema hash of the tests' host message declarations.
constexpr u64 kTestHostHash = 0x0123456789abcdefull;

struct TestHostBatch {
    std::vector<u8> bytes;
    TestHostBatch& record(u32 tag, u32 id, u32 flags, const void* payload, u32 payload_size, const char* text = "",
                          u32 reserved = 0) {
        u32 text_size = (u32)strlen(text);
        HostRecordHeader h = {tag, id, flags, payload_size, text_size, reserved};
        size_t at = bytes.size();
        bytes.resize(at + ((24 + payload_size + text_size + 7) & ~7u));
        u8* record = bytes.data() + at;
        memcpy(record, &h, sizeof h);
        if (payload_size) memcpy(record + 24, payload, payload_size);
        memcpy(record + 24 + payload_size, text, text_size);
        return *this;
    }
    TestHostBatch& hello(u64 hash = kTestHostHash) { return record(HOST_TAG_HELLO, 0, 0, &hash, 8); }
    // Tag 2 carries a u64 from the host.
    TestHostBatch& ping(u64 value, u32 id = 0) { return record(2, id, 0, &value, 8); }
    // A header claiming sizes the batch does not hold.
    TestHostBatch& header(u32 tag, u32 payload_size, u32 text_size, u32 reserved = 0) {
        HostRecordHeader h = {tag, 0, 0, payload_size, text_size, reserved};
        const u8* p = (const u8*)&h;
        bytes.insert(bytes.end(), p, p + sizeof h);
        return *this;
    }
    // The first bytes of a header, with nothing after them.
    TestHostBatch& stub(u32 size) {
        bytes.resize(bytes.size() + size, 0xee);
        return *this;
    }
};
