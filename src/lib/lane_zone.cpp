// The lane runtime's side of the profiler zone table: holding it and calling through it.
#include "lib/lane_zone.h"

static const LaneZoneHooks* g_hooks;

void lane_zone_hooks_set(const LaneZoneHooks* hooks) {
    __atomic_store_n(&g_hooks, hooks, __ATOMIC_RELEASE);
}

void lane_zone_begin(LaneZone* zone, const char* name) {
    const LaneZoneHooks* h = __atomic_load_n(&g_hooks, __ATOMIC_ACQUIRE);
    zone->open = h && h->running() != 0;
    if (zone->open) h->begin(zone->bytes, name);
}

void lane_zone_end(LaneZone* zone) {
    if (!zone->open) return;
    const LaneZoneHooks* h = __atomic_load_n(&g_hooks, __ATOMIC_ACQUIRE);
    if (h) h->end(zone->bytes);
}
