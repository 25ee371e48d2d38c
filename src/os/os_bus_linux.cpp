// Session-bus calls that a signal does not cut short. See internal/os_bus.h.
#include <errno.h>
#include <stdarg.h>

#include "os/internal/os_bus.h"

namespace {

// Lives on the stack of os_bus_call and links the callback to its loop: a non-null reply is what
// ends the wait.
struct BusAnswer {
    sd_bus_message* reply;  // referenced once it came
};

int on_answer(sd_bus_message* m, void* user, sd_bus_error*) {
    ((BusAnswer*)user)->reply = sd_bus_message_ref(m);
    // A nonzero return marks the message as handled, so sd-bus passes it to no further handler.
    return 1;
}

}  // namespace

int os_bus_wait(sd_bus* bus, u64 usec) {
    int r = sd_bus_wait(bus, usec);
    // An interrupted wait reads like one that timed out, so the loop in os_bus_call simply
    // processes and waits again.
    return r == -EINTR ? 0 : r;
}

int os_bus_call(sd_bus* bus, sd_bus_message* m, u64 usec, sd_bus_error* error, sd_bus_message** reply) {
    if (reply) *reply = nullptr;
    BusAnswer answer = {nullptr};
    sd_bus_slot* slot = nullptr;
    // A call past its timeout gets an error answer from sd-bus itself, through the same callback.
    int r = sd_bus_call_async(bus, &slot, m, on_answer, &answer, usec);
    while (r >= 0 && !answer.reply) {
        r = sd_bus_process(bus, nullptr);
        // Sleeps only when sd_bus_process had nothing to do; a positive result means more messages
        // may already be queued.
        if (r == 0 && !answer.reply) r = os_bus_wait(bus, UINT64_MAX);
    }
    // Must come before answer leaves the stack: when the loop ended on an error the call is still
    // pending, and a later reply would write through a dead pointer.
    sd_bus_slot_unref(slot);
    if (r < 0) {
        sd_bus_error_set_errno(error, r);
        return r;
    }
    if (sd_bus_message_is_method_error(answer.reply, nullptr)) {
        r = sd_bus_error_copy(error, sd_bus_message_get_error(answer.reply));
        sd_bus_message_unref(answer.reply);
        return r < 0 ? r : -EIO;
    }
    // The reference taken in on_answer passes to the caller, or is dropped here.
    if (reply)
        *reply = answer.reply;
    else
        sd_bus_message_unref(answer.reply);
    return 1;
}

bool os_bus_request_name(sd_bus* bus, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    u32 answer = 0;
    int r = os_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "RequestName", &error, &reply, "su", name, 0u);
    if (r >= 0) r = sd_bus_message_read(reply, "u", &answer);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    // With flags 0, a name held by another connection queues this one and answers 2, which gives
    // false.
    return r >= 0 && answer == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
}

int os_bus_call_method(sd_bus* bus, const char* destination, const char* path, const char* interface,
                       const char* member, sd_bus_error* error, sd_bus_message** reply, const char* types, ...) {
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus, &m, destination, path, interface, member);
    if (r >= 0 && types && types[0]) {
        va_list ap;
        va_start(ap, types);
        r = sd_bus_message_appendv(m, types, ap);
        va_end(ap);
    }
    // A timeout of 0 selects the sd-bus default.
    if (r >= 0)
        r = os_bus_call(bus, m, 0, error, reply);
    else
        sd_bus_error_set_errno(error, r);
    sd_bus_message_unref(m);
    return r;
}
