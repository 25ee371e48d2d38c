// media_buffer.h: a media buffer over memory its creator owns, with the six-operation buffer
// interface (query, add and release a reference, set the length, read the maximum, read the
// memory and length) that an audio capture object writes its output through, and the atomic
// counter helper its references use.
// Callers: the audio subsystem's microphone capture (when it hands a capture object an output
// buffer); any thread the capture object runs on.
// Threads: reference counts change atomically; the length is written by the capture object and
// read by the creator after the capture call returns.
// Never: frees the memory or itself when the last reference goes (the creator keeps it alive as
// long as the capture object may use it); lets the length pass the maximum.
#pragma once

#include "lib/base.h"

// Result codes of the interface, with the values capture objects expect.
typedef i32 QvResult;
#define QV_S_OK ((QvResult)0)
#define QV_E_NOINTERFACE ((QvResult)0x80004002u)
#define QV_E_POINTER ((QvResult)0x80004003u)
#define QV_E_INVALIDARG ((QvResult)0x80070057u)

// A 16-byte interface identifier in its binary form.
struct QvInterfaceId {
    u32 data1;
    u16 data2, data3;
    u8 data4[8];
};
static_assert(sizeof(QvInterfaceId) == 16, "interface ids are 16 bytes");

extern const QvInterfaceId QV_IID_UNKNOWN;       // 00000000-0000-0000-C000-000000000046
extern const QvInterfaceId QV_IID_MEDIA_BUFFER;  // 59EFF8B9-938C-4A26-82F2-95CB84CDC837

struct QvMediaBuffer;

// The operations in their fixed order.
struct QvMediaBufferOps {
    QvResult (*query_interface)(QvMediaBuffer* self, const QvInterfaceId* id, void** out);
    u32 (*add_ref)(QvMediaBuffer* self);
    u32 (*release)(QvMediaBuffer* self);
    QvResult (*set_length)(QvMediaBuffer* self, u32 length);
    QvResult (*get_max_length)(QvMediaBuffer* self, u32* out);
    QvResult (*get_buffer_and_length)(QvMediaBuffer* self, u8** buffer, u32* length);
};

struct QvMediaBuffer {
    const QvMediaBufferOps* ops;
    u32 refs;
    u32 length;
    u32 max_length;
    u8* memory;
};
static_assert(offsetof(QvMediaBuffer, ops) == 0 && offsetof(QvMediaBuffer, memory) == 24, "operations table first");

// Makes the buffer over memory of max_length bytes: one reference, length 0.
void qv_media_buffer_init(QvMediaBuffer* buffer, u8* memory, u32 max_length);

// Adds n to *word atomically and returns the new value.
static inline u32 atomic_add_fetch(u32* word, u32 n) {
    return __atomic_add_fetch(word, n, __ATOMIC_ACQ_REL);
}
