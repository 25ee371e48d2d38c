// qv_diagnostics.h: the engine's diagnostics session. Crash records are armed at start-up (with
// the facts every record carries); when the session starts, the telemetry client, the crash
// uploader and the report client are made from the build's upload token, stepped once per frame
// on the main thread, and closed at shutdown.
// Callers: qv_init, qv_frame and qv_shutdown, on the main thread.
// Never: logs the token; uploads anything without a 64-character token (test builds have none);
// records telemetry when DO_NOT_TRACK or the "telemetry_off" marker opts out.
#pragma once

#include "lib/base.h"

// Right after the main thread's context exists.
void qv_diagnostics_arm(void);
// At the end of start-up; token: the build's upload token ("" for none).
void qv_diagnostics_start(const char* token);
// Once per frame on the main thread.
void qv_diagnostics_frame(void);
// At shutdown: uploads stop where they are (claims go back), the session ends, telemetry is stored.
void qv_diagnostics_stop(void);
