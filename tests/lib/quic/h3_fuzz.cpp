// Fuzz entries of the HTTP/3 layer: the QPACK field-section decoder over arbitrary bytes, with
// the limits the session uses, and the frame reader of a control or request stream of a fresh
// session on either side. Built standalone for libFuzzer, or driven by h3_fuzz_test.cpp.
#include "h3_fuzz.h"

#include <vector>

#include "h3_test_util.h"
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

// First byte: bit 0 the side (1 server), bit 1 the stream (1 control); second byte: where the
// bytes are split into two reads. The connection only supplies the stream calls' target.
int h3_frames_fuzz_one(const uint8_t* data, size_t size) {
    static TestArena arena;
    static QuicConn* conn = nullptr;
    if (!conn) {
        QuicConfig config;
        quic_config_default(&config);
        OsNetAddress peer = conn_test_address(2, 443);
        conn = quic_conn_init(&config, arena.get(), tls_test_rng(), nullptr, &peer, 0);
    }
    if (size < 2 || size > 1 << 16) return 0;
    Allocator heap = h3_test_heap();
    H3Config config;
    h3_config_default(&config);
    config.serve_plain_requests = 1;
    H3Session s;
    h3_session_init(&s, conn, &heap, data[0] & 1, &config);
    H3Stream* st = h3_stream_new(&s, (data[0] & 2) ? 2 : 0);
    st->kind = (data[0] & 2) ? H3_STREAM_CONTROL : H3_STREAM_REQUEST;
    if (st->kind == H3_STREAM_REQUEST && !(data[0] & 1)) {
        // The client's own CONNECT stream: its DATA frames carry capsules.
        st->is_connect = 1;
        s.wt_session_id = st->id;
        s.wt_state = H3_WT_CONNECTING;
    }
    const u8* body = data + 2;
    u32 n = (u32)size - 2;
    u32 split = n ? data[1] % (n + 1) : 0;
    h3_frames_feed(&s, st, body, split);
    if (quic_map_get(&s.streams, st->id)) h3_frames_feed(&s, st, body + split, n - split);
    h3_session_free(&s);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
#if defined(QV_FUZZ_H3_FRAMES)
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return h3_frames_fuzz_one(data, size);
}
#else
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qpack_decode_fuzz_one(data, size);
}
#endif
#endif
