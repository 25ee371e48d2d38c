// Fuzz entries of the HTTP/3 layer: the QPACK field-section decoder over arbitrary bytes, with
// the limits the session uses. Built standalone for libFuzzer, or driven by h3_fuzz_test.cpp.
#include "h3_fuzz.h"

#include <vector>

#include "lib/quic/h3.h"

int qpack_decode_fuzz_one(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    H3Field fields[64];
    std::vector<u8> huff(qpack_huffman_decoded_max((u32)size));
    u32 count = 0;
    u32 r = qpack_decode(data, (u32)size, fields, 64, &count, huff.data(), (u32)huff.size(), 16384);
    if (r == QPACK_OK) {
        // Every decoded string lies in the input, the static table or the Huffman buffer; touch it.
        volatile u32 sum = 0;
        for (u32 i = 0; i < count; i++) {
            for (u32 k = 0; k < fields[i].name_len; k++) sum = sum + fields[i].name[k];
            for (u32 k = 0; k < fields[i].value_len; k++) sum = sum + fields[i].value[k];
        }
    }
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qpack_decode_fuzz_one(data, size);
}
#endif
