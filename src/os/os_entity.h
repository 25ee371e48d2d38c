// os_entity.h: the platform layer's pool of 1024 fixed-size handle records. Threads, mutexes,
// semaphores, file reads, HTTP requests, TCP listeners and connections and WebSockets are
// entities; their handles are pointers to the slot, whose head names the kind and whose payload
// holds the kind's record.
// Callers: the platform layer only (each creating operation takes a slot, each release returns
// it); the entity lock also guards the one-time network start.
// Threads: any thread; the pool's list operations run under the entity lock.
// Never: grows (a full pool makes creation fail), or hands out a slot twice.
#pragma once

#include "lib/base.h"

#define QV_OS_ENTITY_COUNT 1024u
// Payload bytes of every slot: room for the largest kind's record (the HTTP request).
#define QV_OS_ENTITY_PAYLOAD_SIZE 4032u

enum OsEntityKind {
    OS_ENTITY_FREE = 0,
    OS_ENTITY_THREAD = 1,
    OS_ENTITY_MUTEX = 2,
    OS_ENTITY_SEMAPHORE = 3,
    OS_ENTITY_READ_REQUEST = 4,
    OS_ENTITY_HTTP_REQUEST = 5,
    OS_ENTITY_TCP_LISTENER = 7,
    OS_ENTITY_TCP_ACCEPTED = 8,
    OS_ENTITY_WEBSOCKET = 9,
    OS_ENTITY_TCP_CLIENT = 10,
};

struct OsEntity {
    OsEntity* next_free;
    i32 kind;  // OsEntityKind; 0 while the slot is free
    u32 reserved0;
    alignas(64) u8 payload[QV_OS_ENTITY_PAYLOAD_SIZE];
};
static_assert(sizeof(OsEntity) == 4096, "entity slots are one fixed size");

// A zeroed slot of that kind, or null when all 1024 are in use.
OsEntity* os_entity_alloc(i32 kind);
// Returns the slot to the pool; null is ignored. A second release asserts
// "os entity released twice".
void os_entity_release(OsEntity* entity);
// Slots ever handed out (the high-water mark, at most 1024).
u32 os_entity_high_water(void);

// The entity lock: the pool's own lock, also taken by the one-time network start.
void os_entity_lock(void);
void os_entity_unlock(void);

// The payload of a slot as its kind's record, e.g. os_entity_payload<OsThreadData>(e).
template <typename T>
static inline T* os_entity_payload(OsEntity* entity) {
    static_assert(sizeof(T) <= QV_OS_ENTITY_PAYLOAD_SIZE, "record too large for an entity slot");
    static_assert(alignof(T) <= 64, "record alignment beyond an entity slot's");
    return (T*)entity->payload;
}
