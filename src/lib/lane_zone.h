// lane_zone.h: how the lane runtime opens profiler zones around its waits without depending on
// the profiler. The profiler, a library above this one, fills a table of functions at start-up;
// until it does, and while it is not recording, a zone costs one load and one test.
// Callers: the lane barrier and the multicore task queue open zones; the profiler installs the
// table (profiler_lane_zones_install).
// Threads: the table is installed once, before lanes start; any thread opens and closes its own
// zones.
// Never: includes a profiler header; the zone bytes are the profiler's own record, opaque here.
#pragma once

#include "lib/base.h"

// Room for the profiler's zone record; the profiler asserts that its record fits.
#define QV_LANE_ZONE_BYTES 256u

struct LaneZone {
    alignas(16) u8 bytes[QV_LANE_ZONE_BYTES];
    u32 open;  // 1 when the zone was begun and must be ended
};

struct LaneZoneHooks {
    u32 (*running)(void);                         // non-zero while a capture records zones
    void (*begin)(void* zone, const char* name);  // opens the record in zone's bytes
    void (*end)(void* zone);                      // closes it; nothing when begin recorded nothing
};

// Installs the table, which must outlive its use (a static); null removes it.
void lane_zone_hooks_set(const LaneZoneHooks* hooks);
// Opens a zone named `name` when a profiler is installed and running.
void lane_zone_begin(LaneZone* zone, const char* name);
void lane_zone_end(LaneZone* zone);
