// The entity pool: a static array handed out from a free list, then from the never-used tail.
#include "os/os_entity.h"

#include <pthread.h>
#include <string.h>

#include "os/os_assert.h"

// Creation and release meet on one recursive lock, which guards the free list and the high-water
// index. A released slot goes to the head of the list and is the next one handed out.
static OsEntity g_entities[QV_OS_ENTITY_COUNT];
static OsEntity* g_free_list;
static u32 g_high_water;
static pthread_mutex_t g_entity_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

void os_entity_lock(void) {
    pthread_mutex_lock(&g_entity_lock);
}
void os_entity_unlock(void) {
    pthread_mutex_unlock(&g_entity_lock);
}

OsEntity* os_entity_alloc(i32 kind) {
    os_entity_lock();
    OsEntity* e = g_free_list;
    if (e) {
        g_free_list = e->next_free;
    } else if (g_high_water < QV_OS_ENTITY_COUNT) {
        e = &g_entities[g_high_water++];
    }
    // Clears the stale next_free link and the previous owner's payload.
    if (e) memset(e, 0, sizeof *e);
    os_entity_unlock();
    // Safe outside the lock: the slot is already off the list, so no other caller can receive it.
    if (e) e->kind = kind;
    return e;
}

void os_entity_release(OsEntity* entity) {
    if (!entity) return;
    os_entity_lock();
    if (entity->kind == OS_ENTITY_FREE) {
        os_entity_unlock();
        QV_PANIC("os entity released twice");
    }
    entity->kind = OS_ENTITY_FREE;
    entity->next_free = g_free_list;
    g_free_list = entity;
    os_entity_unlock();
}

u32 os_entity_high_water(void) {
    os_entity_lock();
    u32 n = g_high_water;
    os_entity_unlock();
    return n;
}
