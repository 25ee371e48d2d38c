// net_stream_ops.h: NetStreamOps, the byte-stream table through which the ICE transport reaches
// TURN servers over TCP or TLS (the platform layer's connections, or the in-process TURN server's
// in-memory ones).
// Callers: the ICE transport polls it; the platform glue and the in-process TURN server fill it.
// Threads: the owner of the ICE transport calls every slot from its one thread.
// Never: blocks; a slot returns at once with what is there.
#pragma once

#include "lib/base.h"
#include "os/os_net.h"

enum {
    NET_STREAM_CONNECTING = 0,
    NET_STREAM_OPEN = 1,
    NET_STREAM_CLOSED = 2,  // closed or failed
};

struct NetStreamOps {
    void* ctx;
    // A stream handle, null on failure. host may be null (the TLS server name when tls is 1).
    void* (*open)(void* ctx, const OsNetAddress* server, const char* host, u32 tls);
    u32 (*state)(void* ctx, void* stream);  // NET_STREAM_*
    // Bytes copied into buffer; 0 when nothing is waiting.
    u32 (*recv)(void* ctx, void* stream, void* buffer, u32 capacity);
    // Nonzero when all bytes were queued, 0 when refused.
    u32 (*send)(void* ctx, void* stream, const void* bytes, u32 length);
    void (*close)(void* ctx, void* stream);  // the handle is dead afterwards
};
