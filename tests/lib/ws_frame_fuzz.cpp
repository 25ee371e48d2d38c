// Fuzz entry for the WebSocket frame reader: whatever the bytes, the header and the whole-frame
// readers stay inside them and agree: the same verdict on a cut or bad header, a header of at most
// 14 bytes, and a whole frame exactly the header plus the length it declares, read only once all
// of it is there. The test ws_frame_test.cpp drives it with a fixed-seed mutation loop; linked
// alone with -fsanitize=fuzzer it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "lib/ws_frame.h"

static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A buffer of exactly the input's size, so a read past it is caught.
    std::vector<u8> bytes(data, data + size);
    WsFrame head = {}, frame = {};
    u64 header = ws_frame_parse_header(bytes.data(), size, &head);
    u64 whole = ws_frame_parse(bytes.data(), size, &frame);
    if (header == 0 || header == WS_FRAME_ERROR) {
        check(whole == header);
        return 0;
    }
    check(header <= WS_FRAME_MAX_HEADER && header <= size && head.payload == nullptr);
    if (size - header < head.length) {
        check(whole == 0);
        return 0;
    }
    check(whole == header + head.length && frame.length == head.length && frame.opcode == head.opcode);
    check(frame.payload == bytes.data() + header);
    return 0;
}
