// The media buffer over caller-owned memory.
#include "engine/media/media_buffer.h"

#include <string.h>

// Lets a capture object write through an operations table into memory that the creator owns.
// qv_media_buffer_init ties that memory to the table and starts with one reference; the static
// operations are then reached through ops. References are only counted here, so a count of zero
// triggers nothing.
const QvInterfaceId QV_IID_UNKNOWN = {0x00000000u, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const QvInterfaceId QV_IID_MEDIA_BUFFER = {
    0x59eff8b9u, 0x938c, 0x4a26, {0x82, 0xf2, 0x95, 0xcb, 0x84, 0xcd, 0xc8, 0x37}};

static bool same_id(const QvInterfaceId* a, const QvInterfaceId* b) {
    return memcmp(a, b, sizeof *a) == 0;
}

static u32 media_add_ref(QvMediaBuffer* self) {
    return atomic_add_fetch(&self->refs, 1);
}

static u32 media_release(QvMediaBuffer* self) {
    // Adding 0xFFFFFFFF wraps around to a subtraction of one: 2 becomes 1, and that new count is
    // returned.
    return atomic_add_fetch(&self->refs, (u32)-1);
}

static QvResult media_query_interface(QvMediaBuffer* self, const QvInterfaceId* id, void** out) {
    if (!out) return QV_E_POINTER;
    // A null id matches nothing and ends in QV_E_NOINTERFACE with *out cleared.
    if (id && (same_id(id, &QV_IID_UNKNOWN) || same_id(id, &QV_IID_MEDIA_BUFFER))) {
        media_add_ref(self);
        *out = self;
        return QV_S_OK;
    }
    *out = nullptr;
    return QV_E_NOINTERFACE;
}

static QvResult media_set_length(QvMediaBuffer* self, u32 length) {
    // A refused length leaves the old one in place; a length equal to max_length is accepted.
    if (length > self->max_length) return QV_E_INVALIDARG;
    self->length = length;
    return QV_S_OK;
}

static QvResult media_get_max_length(QvMediaBuffer* self, u32* out) {
    if (!out) return QV_E_POINTER;
    *out = self->max_length;
    return QV_S_OK;
}

static QvResult media_get_buffer_and_length(QvMediaBuffer* self, u8** buffer, u32* length) {
    if (buffer) *buffer = self->memory;
    if (length) *length = self->length;
    return QV_S_OK;
}

static const QvMediaBufferOps media_buffer_ops = {
    media_query_interface, media_add_ref,        media_release,
    media_set_length,      media_get_max_length, media_get_buffer_and_length,
};

void qv_media_buffer_init(QvMediaBuffer* buffer, u8* memory, u32 max_length) {
    *buffer = {&media_buffer_ops, 1, 0, max_length, memory};
}
