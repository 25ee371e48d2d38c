// qv_gamepad.h: up to four gamepads as the four pad slots of each frame's input. Two kinds of
// controller are read: any evdev gamepad, kept in four XInput-style entries (XInput's button
// numbering and ranges), and Sony DualShock 4 and DualSense controllers through their raw HID
// reports (hidraw), which carry what evdev's generic mapping does not. Rumble runs on both, for a
// duration after which the motors stop by themselves. Values are raw: dead zones are the
// consumers'.
// Callers: the process entry (gamepad_init once the window exists, gamepad_poll once per main loop
// pass after the pump), the gamepad_rumble command, tests (report parsing, slots, rumble reports).
// Threads: main thread only.
// Never: allocates or blocks per frame (nodes are non-blocking; a write that would block waits for
// the next frame); hands live pads to a frame while a scripted run drives the input.
#pragma once

#include "engine/input/input_frame.h"
#include "os/os_gamepad.h"

#define QV_PAD_SLOTS QV_INPUT_MAX_PADS
#define QV_PAD_XINPUT_ENTRIES 4u
#define QV_PAD_HID_DEVICES 8u
#define QV_PAD_TRIGGER_THRESHOLD 0.1176f
#define QV_PAD_RUMBLE_MAX_MS 65535u
#define QV_SONY_VENDOR 0x054Cu
#define QV_SONY_REPORT_SIZE 78u
#define QV_SONY_REPORT_MIN 10u

enum QvPadHidKind {
    QV_PAD_HID_NONE = 0,
    QV_PAD_HID_DUALSHOCK4 = 1,
    QV_PAD_HID_DUALSENSE = 2,
};

struct GamepadRumble {
    f32 low, high;  // low: the low-frequency (strong) motor; high: the high-frequency (weak) one
    u64 start_ns;
    u32 duration_ms;  // 0: not running
};

// One evdev gamepad in an XInput-style user index.
struct GamepadXInputEntry {
    u32 connected;
    u32 packet;  // the state's packet number last converted
    i32 slot;    // -1 for none
    GamepadRumble rumble;
    OsEvdevPad pad;
    char path[64];
};

// One Sony controller's hidraw node.
struct GamepadHidDevice {
    i32 device;  // the node's descriptor; -1: a free entry
    u32 kind;    // QvPadHidKind
    i32 slot;
    u32 bluetooth;  // the reports are Bluetooth-style
    GamepadRumble rumble;
    i32 output;  // 0 not tried, 1 usable, -1 tried and failed
    u32 send_needed;
    u32 report_length;
    u8 report[QV_SONY_REPORT_SIZE];
    char path[64];
    char hid[256];  // the HID device, which its evdev node shares
};

// Resets all state and starts watching for controllers (a rescan runs at the first poll).
void gamepad_init(void);
// Closes every device (tests; the process end closes them otherwise).
void gamepad_close(void);
// Once per frame: rescans when devices came or went, reads every pad, runs the rumble timers and,
// unless a scripted run drives the input, copies the four slots into the pending frame.
void gamepad_poll(void);
// Starts (duration > 0 and a strength above 0) or stops the motors of the pad in a slot; strengths
// 0..1, the duration capped at 65535 ms. A slot that no pad owns is ignored.
void gamepad_set_rumble(u32 slot, f32 low, f32 high, u32 duration_ms);
// The pad record of a slot (zeros when free).
const InputFramePad* gamepad_slot(u32 slot);

// Lowest free slot, marked used with a record of connected 1 and all else 0; -1 when none.
i32 gamepad_slot_alloc(void);
void gamepad_slot_free(i32 slot);

// A hidraw node of a Sony controller came (arrival 1, with its vendor and product) or went.
void gamepad_hid_device_change(u32 arrival, i32 device, u32 vendor, u32 product);
GamepadHidDevice* gamepad_hid_find(i32 device, u32 add_kind);
u32 gamepad_hid_kind(u32 vendor, u32 product);
// One input report of a tracked device (the last of what waited).
void gamepad_hid_input(i32 device, const u8* report, u32 size);
// Writes the pad record from a report; 0 (record untouched) when the kind and report id have no
// layout or the fields run past the size.
u32 gamepad_hid_parse(u32 kind, const u8* report, u32 size, InputFramePad* pad);
// Buttons from the three button bytes, triggers and sticks from their bytes.
void gamepad_sony_state(const u8 buttons[3], u8 l2, u8 r2, const u8 sticks[4], InputFramePad* pad);
u32 gamepad_hid_open_output(GamepadHidDevice* d);
void gamepad_hid_send(GamepadHidDevice* d);
void gamepad_hid_close_output(GamepadHidDevice* d);
f32 gamepad_hid_axis(u8 value, u32 invert);

// XInput's state (buttons, triggers, sticks) as a pad record.
void gamepad_xinput_state(const OsPadState* state, InputFramePad* pad);
// Sends motor speeds to an evdev pad: each strength clamped to 0..1 times 65535 (left = low).
u32 gamepad_xinput_set_state(GamepadXInputEntry* entry, f32 low, f32 high, u32 duration_ms);
// -32768 gives -1.0; any other value v gives v / 32767.
f32 gamepad_axis_from_i16(i16 value);

// A Sony rumble output report into a zeroed 78-byte buffer: its length (32 DualShock 4 over USB,
// 48 DualSense over USB, 78 either over Bluetooth, with the checksum in bytes 74..77).
u32 sony_rumble_report(u32 dualsense, u32 bluetooth, f32 weak, f32 strong, u8 out[QV_SONY_REPORT_SIZE]);
// CRC-32 over the byte 0xA2 followed by the data.
u32 sony_bt_crc(const u8* data, u32 length);

// Forwards to gamepad_set_rumble (the window layer's name for it).
void os_gamepad_rumble(u32 slot, f32 low, f32 high, u32 duration_ms);
