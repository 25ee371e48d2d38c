// qv_diagnostics.h: the engine's report session. Crash records are armed at start-up (with the
// facts every record carries); when the session starts, the telemetry client, the crash uploader
// and the report client are made from the build's upload token, stepped once per frame on the
// main thread, and closed when the session stops (at shutdown, or to restart with another token).
// Callers: qv_init, qv_frame and qv_shutdown, on the main thread; an application that restarts
// the session with another token.
// Never: logs the token; uploads anything without a 64-character token (test builds have none);
// records telemetry when DO_NOT_TRACK or the "telemetry_off" marker opts out.
#pragma once

#include "lib/base.h"

struct TelemetryClient;

// Right after the main thread's context exists.
void qv_diagnostics_arm(void);
// The service's base address for the sessions started from now on; null (the default) keeps the
// build's address. Tests point it at a loopback service.
void qv_report_session_set_endpoint(const char* base_url);
// At the end of start-up; token: the build's upload token ("" for none). A running session is
// stopped first (flag 0).
void qv_report_session_start(const char* token);
// Once per frame on the main thread.
void qv_diagnostics_frame(void);
// Uploads stop where they are (claims go back); the telemetry session ends with the flag in its
// end record, and what it still holds is stored for the next run.
void qv_report_session_stop(i32 flag);
// Main thread only: stops the session (flag 0) and starts it again with this token.
void qv_report_session_restart(const char* token);
// The current telemetry session; null before the start and after the stop.
TelemetryClient* qv_report_session(void);
