// os_gamepad.h: game controllers on Linux. Finding them (evdev gamepads and hidraw nodes through
// libudev, with the HID device both kinds of node of one controller share), watching for arrivals
// and removals, reading an evdev gamepad into an XInput-style state (buttons, triggers and sticks
// in XInput's numbering and ranges), evdev rumble through force feedback, and reading and writing
// raw HID reports without blocking.
// Callers: the engine's gamepad layer (start-up, once per frame), tests.
// Threads: the caller's; the watch and each pad record belong to one thread.
// Never: blocks (every node is opened non-blocking; a write that would block is reported, not
// waited for); keeps a node it failed to open.
#pragma once

#include "lib/base.h"

// XInput's button bits, which the evdev reader fills.
enum OsPadButton {
    OS_PAD_DPAD_UP = 0x0001,
    OS_PAD_DPAD_DOWN = 0x0002,
    OS_PAD_DPAD_LEFT = 0x0004,
    OS_PAD_DPAD_RIGHT = 0x0008,
    OS_PAD_START = 0x0010,
    OS_PAD_BACK = 0x0020,
    OS_PAD_LEFT_THUMB = 0x0040,
    OS_PAD_RIGHT_THUMB = 0x0080,
    OS_PAD_LEFT_SHOULDER = 0x0100,
    OS_PAD_RIGHT_SHOULDER = 0x0200,
    OS_PAD_GUIDE = 0x0400,
    OS_PAD_A = 0x1000,
    OS_PAD_B = 0x2000,
    OS_PAD_X = 0x4000,
    OS_PAD_Y = 0x8000,
};

// One pad in XInput's terms: sticks -32768..32767 with y up, triggers 0..255.
struct OsPadState {
    u32 packet;  // advances with every complete report of the device
    u16 buttons;
    u8 left_trigger, right_trigger;
    i16 lx, ly, rx, ry;
};

enum OsPadNodeKind {
    OS_PAD_NODE_EVDEV = 1,   // /dev/input/eventN of a gamepad
    OS_PAD_NODE_HIDRAW = 2,  // /dev/hidrawN, any vendor
};

struct OsPadNode {
    u32 kind;
    u32 vendor, product;
    u32 bluetooth;  // the controller is connected over Bluetooth
    char path[64];  // the device node
    char hid[256];  // the HID device the node belongs to ("" when none): nodes of one controller share it
};

// Opens libudev and its monitor of input and hidraw nodes. 0 with a WARN when libudev has no
// context; without a monitor (no netlink here) devices are found at start-up only.
u32 os_pad_watch_open(void);
void os_pad_watch_close(void);
// Drains the monitor: 1 when a node came or went since the last call.
u32 os_pad_watch_changed(void);
// The gamepad evdev nodes (EV_KEY with the gamepad buttons) and every hidraw node, up to capacity;
// their count.
u32 os_pad_scan(OsPadNode* out, u32 capacity);

// ---- An evdev gamepad ----

#define OS_PAD_AXES 8  // X, Y, Z, RX, RY, RZ, HAT0X, HAT0Y

struct OsEvdevPad {
    i32 fd;      // -1 when closed
    i32 effect;  // the uploaded rumble effect, -1 before the first
    u32 has_rumble;
    u32 has_axis;  // bit per axis the device reports
    i32 axis_min[OS_PAD_AXES], axis_max[OS_PAD_AXES];
    i32 axis[OS_PAD_AXES];  // raw values
    u32 keys;               // bit per gamepad key held (the order of the reader's key table)
    u32 dirty;              // an event since the last report
    OsPadState state;
};

// Opens the node read-write (read-only when writing is refused: no rumble then) and reads the
// current keys and axes; 0 when it cannot be opened or is no evdev device.
u32 os_evdev_pad_open(OsEvdevPad* pad, const char* path);
void os_evdev_pad_close(OsEvdevPad* pad);
// Applies what the device sent: 1 when a complete report changed the state, 0 when nothing came,
// -1 when the device is gone.
i32 os_evdev_pad_read(OsEvdevPad* pad);
// One event as the device sends it (type, code, value in evdev's numbering); a report ends with
// the synchronisation event. Takes the axis ranges from the record.
void os_evdev_pad_apply(OsEvdevPad* pad, u16 type, u16 code, i32 value);
// Starts the motors (0..65535 each) for ms milliseconds, or stops them when both are 0; 1 when
// the device took it.
u32 os_evdev_pad_rumble(OsEvdevPad* pad, u16 strong, u16 weak, u32 ms);

// ---- Raw HID reports ----

// A hidraw node opened non-blocking for reading and writing; -1 when refused.
i32 os_hid_open(const char* path);
void os_hid_close(i32 fd);
// Reads every report waiting and keeps the last: its bytes (at most capacity), 0 when none
// waited, -1 when the device is gone.
i32 os_hid_read_last(i32 fd, u8* report, u32 capacity);
// Writes one output report: 1 written, 0 when the device would block (nothing written), else the
// negated system error code.
i32 os_hid_write(i32 fd, const u8* report, u32 length);
