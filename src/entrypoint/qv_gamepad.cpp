// The gamepad layer: pad slots, evdev and Sony hidraw devices, the per-frame poll and rumble.
#include "entrypoint/qv_gamepad.h"

#include <string.h>

#include "app/app.h"
#include "entrypoint/qv_commands.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_time.h"

// Turns hotplugged controllers into per-frame pad records. The pad watch or gamepad_init raises a
// rescan flag; the next poll then scans the nodes, opens new ones into the xinput or hid table,
// reads every open device and copies the slots out. All state sits in g_pads, where an entry holds
// its descriptor and the index of the slot it writes to, with -1 meaning none. Slots are claimed
// during polling rather than at opening, so an open device can wait without one. gamepad_init must
// run before the poll does anything.
#define QV_PAD_SCAN_NODES 64u

struct PadSlot {
    u32 used;
    InputFramePad pad;
};

struct GamepadState {
    u32 initialised;
    // A request that the next poll serves and clears, so several changes between two polls cost
    // one scan.
    u32 rescan;
    PadSlot slots[QV_PAD_SLOTS];
    GamepadXInputEntry xinput[QV_PAD_XINPUT_ENTRIES];
    GamepadHidDevice hid[QV_PAD_HID_DEVICES];
};

// Zero initialisation leaves descriptors and slots at 0, which are valid values; only reset()
// gives the entries their -1 markers.
static GamepadState g_pads;

// ---- Slots ----

i32 gamepad_slot_alloc(void) {
    for (u32 i = 0; i < QV_PAD_SLOTS; i++) {
        if (g_pads.slots[i].used) continue;
        g_pads.slots[i].used = 1;
        // Wiping the record keeps a new pad from inheriting buttons or sticks.
        g_pads.slots[i].pad = {};
        g_pads.slots[i].pad.connected = 1;
        return (i32)i;
    }
    // Callers keep slot -1 and ask again on a later poll or report.
    return -1;
}

void gamepad_slot_free(i32 slot) {
    // Disconnect paths pass their slot unchecked, so -1 from a device that never got one must be
    // harmless here.
    if (slot < 0 || slot >= (i32)QV_PAD_SLOTS) return;
    g_pads.slots[slot] = {};
}

const InputFramePad* gamepad_slot(u32 slot) {
    static const InputFramePad none = {};
    // The result is never null. For a valid slot it points into live state, so its contents change
    // with later polls.
    return slot < QV_PAD_SLOTS ? &g_pads.slots[slot].pad : &none;
}

static void rumble_clear(GamepadRumble* r) {
    *r = {};
}

// The start of a rumble: a stop when there is no duration or no strength.
static void rumble_start(GamepadRumble* r, f32 low, f32 high, u32 duration_ms) {
    // Written as a negated "greater than" so that NaN strengths count as no strength.
    if (duration_ms == 0 || !(low > 0 || high > 0)) {
        rumble_clear(r);
        return;
    }
    r->low = low;
    r->high = high;
    r->start_ns = os_now_ns();
    r->duration_ms = duration_ms > QV_PAD_RUMBLE_MAX_MS ? QV_PAD_RUMBLE_MAX_MS : duration_ms;
}

static u32 rumble_elapsed(const GamepadRumble* r) {
    // A zero duration means not running and never counts as elapsed, which keeps idle pads from
    // being sent stops every frame.
    return r->duration_ms && os_ns_to_ms(os_ns_elapsed(os_now_ns(), r->start_ns)) >= (f64)r->duration_ms;
}

// ---- Evdev pads (the XInput-style entries) ----

static u16 motor_speed(f32 strength) {
    // The negated test turns NaN into 0 as well as negatives, so the cast below stays in range.
    if (!(strength > 0)) strength = 0;
    if (strength > 1) strength = 1;
    // Adding 0.5 rounds to nearest: 0.5 gives 32767.5 + 0.5 = 32768, and 1 gives 65535.5, cut to
    // 65535.
    return (u16)(strength * 65535.0f + 0.5f);
}

u32 gamepad_xinput_set_state(GamepadXInputEntry* e, f32 low, f32 high, u32 duration_ms) {
    return os_evdev_pad_rumble(&e->pad, motor_speed(low), motor_speed(high), duration_ms);
}

static void xinput_disconnect(GamepadXInputEntry* e) {
    // The slot and the descriptor are released before the wipe, which would lose both.
    gamepad_slot_free(e->slot);
    os_evdev_pad_close(&e->pad);
    *e = {};
    e->slot = -1;
    // 0 is a valid descriptor, so a closed pad needs -1 after the zeroing.
    e->pad.fd = -1;
}

static void xinput_poll(GamepadXInputEntry* e) {
    if (!e->connected) return;
    // The device is read even while it has no slot, so a vanished pad is noticed and its state
    // stays current.
    if (os_evdev_pad_read(&e->pad) < 0) {
        xinput_disconnect(e);
        return;
    }
    u32 fresh = 0;
    if (e->slot < 0) {
        e->slot = gamepad_slot_alloc();
        if (e->slot < 0) return;  // four pads already: this one waits for a free slot
        // A new slot starts blank, so the state must be converted once even if the packet number
        // equals the stored one, as when both are 0.
        fresh = 1;
    }
    if (fresh || e->pad.state.packet != e->packet) {
        e->packet = e->pad.state.packet;
        gamepad_xinput_state(&e->pad.state, &g_pads.slots[e->slot].pad);
    }
}

// ---- Sony hidraw devices ----

GamepadHidDevice* gamepad_hid_find(i32 device, u32 add_kind) {
    // Before initialisation the entries hold device 0, and a lookup of descriptor 0 would match
    // one of them.
    if (device < 0 || !g_pads.initialised) return nullptr;
    for (GamepadHidDevice& d : g_pads.hid)
        if (d.device == device) return &d;
    // With add_kind 0 this is a pure lookup. With a kind, a device already tracked is returned
    // unchanged, keeping its first kind.
    if (!add_kind) return nullptr;
    for (GamepadHidDevice& d : g_pads.hid) {
        if (d.device >= 0) continue;
        d = {};
        d.device = device;
        d.kind = add_kind;
        d.slot = -1;
        return &d;
    }
    return nullptr;  // eight tracked already
}

u32 gamepad_hid_open_output(GamepadHidDevice* d) {
    // The first answer is remembered until gamepad_hid_close_output, so a refusal is logged once
    // and not on each rumble.
    if (d->output) return d->output > 0;
    // The node is open for writing from its arrival; each kind and transport has its report size.
    d->output = d->device >= 0 && d->kind != QV_PAD_HID_NONE ? 1 : -1;
    if (d->output < 0) QV_LOG_WARN("entrypoint", "gamepad: slot % takes no HID output reports; no rumble", d->slot);
    return d->output > 0;
}

void gamepad_hid_close_output(GamepadHidDevice* d) {
    d->output = 0;
    d->send_needed = 0;
}

void gamepad_hid_send(GamepadHidDevice* d) {
    // Nothing is written to a controller until a rumble request has opened its output.
    if (d->output <= 0) return;
    // Expiry zeroes the strengths and queues one more report, since the motors need an explicit
    // zero to stop.
    if (rumble_elapsed(&d->rumble)) {
        rumble_clear(&d->rumble);
        d->send_needed = 1;
    }
    if (!d->send_needed) return;
    // Cleared before the write; only a busy device sets it again, while a failed write is logged
    // and dropped.
    d->send_needed = 0;
    // The report takes the weak motor first, hence high before low.
    d->report_length =
        sony_rumble_report(d->kind == QV_PAD_HID_DUALSENSE, d->bluetooth, d->rumble.high, d->rumble.low, d->report);
    i32 r = os_hid_write(d->device, d->report, d->report_length);
    if (r == 0)
        d->send_needed = 1;  // the device is busy: the report goes next frame
    else if (r < 0)
        QV_LOG_WARN("entrypoint", "gamepad: slot % rumble write failed (%)", d->slot, -r);
}

void gamepad_hid_device_change(u32 arrival, i32 device, u32 vendor, u32 product) {
    if (arrival) {
        u32 kind = gamepad_hid_kind(vendor, product);
        // The result is not returned, so a caller that must know whether an entry was free looks
        // the descriptor up afterwards, as hid_arrival does.
        if (kind) gamepad_hid_find(device, kind);
        return;
    }
    GamepadHidDevice* d = gamepad_hid_find(device, 0);
    if (!d) return;
    gamepad_hid_close_output(d);
    // The entry owns its descriptor. It is closed and the slot freed while both values are still
    // there to read.
    os_hid_close(d->device);
    gamepad_slot_free(d->slot);
    *d = {};
    d->device = -1;
    d->slot = -1;
}

void gamepad_hid_input(i32 device, const u8* report, u32 size) {
    GamepadHidDevice* d = gamepad_hid_find(device, 0);
    if (!d || d->kind == QV_PAD_HID_NONE) return;
    if (d->slot < 0) {
        d->slot = gamepad_slot_alloc();
        if (d->slot < 0) return;
    }
    // Ten bytes is the least any layout in gamepad_hid_parse needs: the short 0x01 report has its
    // triggers in bytes 8 and 9.
    if (size < QV_SONY_REPORT_MIN) return;
    // Only a report the pad's layouts read tells the transport: a dropped one leaves the rumble's form.
    if (gamepad_hid_parse(d->kind, report, size, &g_pads.slots[d->slot].pad))
        d->bluetooth = !(size >= 64 && report[0] == 0x01);
}

// ---- Finding devices ----

static u32 hid_tracked_path(const char* path) {
    for (const GamepadHidDevice& d : g_pads.hid)
        if (d.device >= 0 && strcmp(d.path, path) == 0) return 1;
    return 0;
}

// An evdev node that is a controller read through its HID reports already.
static u32 hid_tracked_parent(const char* hid) {
    // Without this, a node with no HID name would match a tracked controller that has none either,
    // and be passed over.
    if (!hid[0]) return 0;
    for (const GamepadHidDevice& d : g_pads.hid)
        if (d.device >= 0 && strcmp(d.hid, hid) == 0) return 1;
    return 0;
}

static u32 xinput_tracked_path(const char* path) {
    for (const GamepadXInputEntry& e : g_pads.xinput)
        if (e.connected && strcmp(e.path, path) == 0) return 1;
    return 0;
}

static void hid_arrival(const OsPadNode* n) {
    // Checked before opening, so a rescan does not open a second descriptor on a node already in
    // use.
    if (!gamepad_hid_kind(n->vendor, n->product) || hid_tracked_path(n->path)) return;
    i32 fd = os_hid_open(n->path);
    if (fd < 0) return;  // not readable here: its evdev node serves instead
    gamepad_hid_device_change(1, fd, n->vendor, n->product);
    GamepadHidDevice* d = gamepad_hid_find(fd, 0);
    // No entry means the table was full; the descriptor has no other owner and is closed here.
    if (!d) {
        os_hid_close(fd);
        return;
    }
    // Copied after the entry is added, because adding wipes it. The copy takes the destination's
    // size, so the node's arrays must be at least as long.
    memcpy(d->path, n->path, sizeof d->path);
    memcpy(d->hid, n->hid, sizeof d->hid);
}

static void xinput_arrival(const OsPadNode* n) {
    if (xinput_tracked_path(n->path) || hid_tracked_parent(n->hid)) return;
    for (GamepadXInputEntry& e : g_pads.xinput) {
        if (e.connected) continue;
        // connected is still 0 on failure, so the entry stays free and the node gets another try
        // at the next rescan.
        if (!os_evdev_pad_open(&e.pad, n->path)) return;
        e.connected = 1;
        e.slot = -1;
        e.packet = 0;
        rumble_clear(&e.rumble);
        memcpy(e.path, n->path, sizeof e.path);
        return;
    }
}

static void rescan(void) {
    // Static storage keeps the node list off the stack; only the main thread may use it.
    static OsPadNode nodes[QV_PAD_SCAN_NODES];
    u32 n = os_pad_scan(nodes, QV_PAD_SCAN_NODES);
    // Sony controllers through their reports first, so that their evdev nodes are passed over.
    for (u32 i = 0; i < n; i++)
        if (nodes[i].kind == OS_PAD_NODE_HIDRAW) hid_arrival(&nodes[i]);
    for (u32 i = 0; i < n; i++)
        if (nodes[i].kind == OS_PAD_NODE_EVDEV) xinput_arrival(&nodes[i]);
}

// ---- Start, poll, rumble ----

static void reset(void) {
    memset(&g_pads, 0, sizeof g_pads);
    for (GamepadXInputEntry& e : g_pads.xinput) {
        e.slot = -1;
        e.pad.fd = -1;
    }
    for (GamepadHidDevice& d : g_pads.hid) {
        d.device = -1;
        d.slot = -1;
    }
}

void gamepad_close(void) {
    // Entries that were never reset hold device 0, and the loops below would close descriptor 0.
    if (!g_pads.initialised) {
        reset();
        return;
    }
    for (GamepadXInputEntry& e : g_pads.xinput)
        if (e.connected) xinput_disconnect(&e);
    for (GamepadHidDevice& d : g_pads.hid)
        if (d.device >= 0) gamepad_hid_device_change(0, d.device, 0, 0);
    os_pad_watch_close();
    reset();
}

void gamepad_init(void) {
    QV_ASSERTF(is_main_thread(), "gamepad_init: main thread only");
    // Closing first lets a repeated init start over without leaking descriptors.
    gamepad_close();
    g_pads.initialised = 1;
    os_pad_watch_open();
    // Finds controllers plugged in before the start. The watch is already open, so one arriving
    // before the scan is not missed.
    g_pads.rescan = 1;
}

void gamepad_set_rumble(u32 slot, f32 low, f32 high, u32 duration_ms) {
    if (slot >= QV_PAD_SLOTS) return;
    for (GamepadXInputEntry& e : g_pads.xinput) {
        if (!e.connected || e.slot != (i32)slot) continue;
        rumble_start(&e.rumble, low, high, duration_ms);
        // Sends the stored rumble, not the arguments, so the cap and the stop rule apply: 100000
        // ms goes out as 65535, and a duration of 0 sends zeros.
        gamepad_xinput_set_state(&e, e.rumble.low, e.rumble.high, e.rumble.duration_ms);
        return;
    }
    for (GamepadHidDevice& d : g_pads.hid) {
        if (d.device < 0 || d.kind == QV_PAD_HID_NONE || d.slot != (i32)slot) continue;
        if (!gamepad_hid_open_output(&d)) return;
        rumble_start(&d.rumble, low, high, duration_ms);
        d.send_needed = 1;
        // Tried at once; if the device is busy, the report stays pending and rumble_timers sends
        // it on a later pass.
        gamepad_hid_send(&d);
        return;
    }
}

void os_gamepad_rumble(u32 slot, f32 low, f32 high, u32 duration_ms) {
    gamepad_set_rumble(slot, low, high, duration_ms);
}

static void rumble_timers(void) {
    for (GamepadXInputEntry& e : g_pads.xinput) {
        if (!e.connected || !rumble_elapsed(&e.rumble)) continue;
        rumble_clear(&e.rumble);
        gamepad_xinput_set_state(&e, 0, 0, 0);
    }
    // gamepad_hid_send checks expiry itself and also retries pending reports, so it runs for every
    // open device.
    for (GamepadHidDevice& d : g_pads.hid)
        if (d.device >= 0) gamepad_hid_send(&d);
}

void gamepad_poll(void) {
    if (!g_pads.initialised) return;
    if (os_pad_watch_changed()) g_pads.rescan = 1;
    if (g_pads.rescan) {
        g_pads.rescan = 0;
        // Runs before the reads, so a new controller is already read in this pass.
        rescan();
    }
    for (GamepadXInputEntry& e : g_pads.xinput) xinput_poll(&e);
    u8 report[256];
    for (GamepadHidDevice& d : g_pads.hid) {
        if (d.device < 0) continue;
        // A negative result means the device is gone and frees its entry in place, which is fine
        // inside this loop; 0 means nothing was waiting.
        i32 got = os_hid_read_last(d.device, report, sizeof report);
        if (got < 0)
            gamepad_hid_device_change(0, d.device, 0, 0);
        else if (got > 0)
            gamepad_hid_input(d.device, report, (u32)got);
    }
    rumble_timers();
    // A scripted run is the only source of pad input while it is loaded.
    if (qv_commands_active()) return;
    // Free slots are copied too, so an unplugged pad reaches the frame as zeros with connected 0.
    for (u32 i = 0; i < QV_PAD_SLOTS; i++) qv_set_pad_slot(i, &g_pads.slots[i].pad);
}
