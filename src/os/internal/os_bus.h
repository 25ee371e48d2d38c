// os_bus.h: session-bus calls that a signal does not cut short, for the platform layer's sd-bus
// users (the tray, notifications, the file picker). Sources under src/os/ and their tests include
// it.
//
// sd-bus's blocking calls (sd_bus_call and the helpers built on it, sd_bus_wait) return -EINTR
// when the calling thread takes a handled signal, such as the CPU profiler's samples or the crash
// capture. By then the method call has gone out, and sending it again would run it twice. These
// send a call once and wait for its answer, waiting again after a signal. While they wait they
// dispatch whatever else arrives on the bus (method calls to our objects, matched signals), as
// sd_bus_process does.
//
// Never: retries a call, or blocks signals.
#pragma once

#include <systemd/sd-bus.h>

#include "lib/base.h"

// sd_bus_call's contract: the answer (into *reply when reply is not null) and a value >= 0, or a
// negative errno with *error set from the error answer. usec 0 takes the bus's method call
// timeout; a call past it fails with -ETIMEDOUT.
int os_bus_call(sd_bus* bus, sd_bus_message* m, u64 usec, sd_bus_error* error, sd_bus_message** reply);

// sd_bus_call_method's contract (types and arguments as sd_bus_message_append's), through
// os_bus_call with the bus's timeout.
int os_bus_call_method(sd_bus* bus, const char* destination, const char* path, const char* interface,
                       const char* member, sd_bus_error* error, sd_bus_message** reply, const char* types, ...);

// Asks the bus for a well-known name (RequestName, no flags) through os_bus_call_method: true when
// this connection is its primary owner.
bool os_bus_request_name(sd_bus* bus, const char* name);

// sd_bus_wait, with a signal's early return taken as a wake-up: 0 then.
int os_bus_wait(sd_bus* bus, u64 usec);
