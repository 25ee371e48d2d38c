// Pad records from XInput-style states and Sony HID input reports, and the Sony rumble output reports.
#include <string.h>

#include "entrypoint/qv_gamepad.h"
#include "entrypoint/qv_keys.h"
#include "lib/checksum.h"

// Bits of the pad record (the engine's gamepad button numbering).
enum {
    PAD_A = 1u << 0,
    PAD_B = 1u << 1,
    PAD_X = 1u << 2,
    PAD_Y = 1u << 3,
    PAD_LB = 1u << 4,
    PAD_RB = 1u << 5,
    // PAD_LT and PAD_RT are derived from the analog trigger values by trigger_bits, not from a
    // device button.
    PAD_LT = 1u << 6,
    PAD_RT = 1u << 7,
    PAD_BACK = 1u << 8,
    PAD_START = 1u << 9,
    PAD_LSTICK = 1u << 10,
    PAD_RSTICK = 1u << 11,
    PAD_DPAD_UP = 1u << 12,
    PAD_DPAD_DOWN = 1u << 13,
    PAD_DPAD_LEFT = 1u << 14,
    PAD_DPAD_RIGHT = 1u << 15,
    // Bit 16 lies past a 16-bit mask, so button sets must stay u32.
    PAD_GUIDE = 1u << 16,
};

f32 gamepad_axis_from_i16(i16 value) {
    // Dividing -32768 by 32767 would fall just below -1, so that value is handled apart; 32767
    // gives exactly 1.
    return value == -32768 ? -1.0f : (f32)value / 32767.0f;
}

// The trigger's value and, above the threshold, its digital button.
static u32 trigger_bits(f32 value, u32 bit) {
    // The comparison is strict: a raw 30 gives 30/255 = 0.1176470, just above 0.1176, and sets the
    // bit, while 29 gives 0.1137 and does not.
    return value > QV_PAD_TRIGGER_THRESHOLD ? bit : 0u;
}

void gamepad_xinput_state(const OsPadState* s, InputFramePad* pad) {
    static const struct {
        u16 xinput;
        u32 bit;
    } map[] = {
        {OS_PAD_A, PAD_A},
        {OS_PAD_B, PAD_B},
        {OS_PAD_X, PAD_X},
        {OS_PAD_Y, PAD_Y},
        {OS_PAD_LEFT_SHOULDER, PAD_LB},
        {OS_PAD_RIGHT_SHOULDER, PAD_RB},
        {OS_PAD_BACK, PAD_BACK},
        {OS_PAD_START, PAD_START},
        {OS_PAD_LEFT_THUMB, PAD_LSTICK},
        {OS_PAD_RIGHT_THUMB, PAD_RSTICK},
        {OS_PAD_DPAD_UP, PAD_DPAD_UP},
        {OS_PAD_DPAD_DOWN, PAD_DPAD_DOWN},
        {OS_PAD_DPAD_LEFT, PAD_DPAD_LEFT},
        {OS_PAD_DPAD_RIGHT, PAD_DPAD_RIGHT},
        {OS_PAD_GUIDE, PAD_GUIDE},
    };
    // Built from zero on each call, so a released button clears without extra handling.
    u32 buttons = 0;
    for (const auto& m : map)
        if (s->buttons & m.xinput) buttons |= m.bit;
    pad->lt = (f32)s->left_trigger / 255.0f;
    pad->rt = (f32)s->right_trigger / 255.0f;
    buttons |= trigger_bits(pad->lt, PAD_LT) | trigger_bits(pad->rt, PAD_RT);
    pad->buttons = buttons;
    // The sticks keep their sign here; only the Sony path flips the vertical axes.
    pad->lx = gamepad_axis_from_i16(s->lx);
    pad->ly = gamepad_axis_from_i16(s->ly);
    pad->rx = gamepad_axis_from_i16(s->rx);
    pad->ry = gamepad_axis_from_i16(s->ry);
    pad->connected = 1;
}

u32 gamepad_hid_kind(u32 vendor, u32 product) {
    // Product numbers mean something only within one vendor, so the vendor is tested first.
    if (vendor != QV_SONY_VENDOR) return QV_PAD_HID_NONE;
    switch (product) {
        case 0x05C4:
        case 0x09CC:
        case 0x0BA0:
            return QV_PAD_HID_DUALSHOCK4;
        case 0x0CE6:
        case 0x0DF2:
            return QV_PAD_HID_DUALSENSE;
        default:
            // An unlisted Sony product is left out of the HID table, so its evdev node can serve
            // it instead.
            return QV_PAD_HID_NONE;
    }
}

f32 gamepad_hid_axis(u8 value, u32 invert) {
    // Maps 0 to -1 and 255 to 1. The midpoint falls between two bytes, so 127 and 128 give about
    // -0.004 and 0.004 and no byte gives exactly 0.
    f32 v = ((f32)value - 127.5f) / 127.5f;
    return invert ? -v : v;
}

void gamepad_sony_state(const u8 b[3], u8 l2, u8 r2, const u8 sticks[4], InputFramePad* pad) {
    // The hat: 0 up, then clockwise in eighths; 8 and above centred.
    static const u32 hat_bits[8] = {
        PAD_DPAD_UP,   PAD_DPAD_UP | PAD_DPAD_RIGHT,  PAD_DPAD_RIGHT, PAD_DPAD_DOWN | PAD_DPAD_RIGHT,
        PAD_DPAD_DOWN, PAD_DPAD_DOWN | PAD_DPAD_LEFT, PAD_DPAD_LEFT,  PAD_DPAD_UP | PAD_DPAD_LEFT,
    };
    u32 hat = b[0] & 0x0F;
    // The test keeps the index inside the table. For b[0] = 0x21 the hat is 1, up and right, and
    // bit 0x20 adds PAD_A.
    u32 buttons = hat < 8 ? hat_bits[hat] : 0u;
    if (b[0] & 0x10) buttons |= PAD_X;  // square
    if (b[0] & 0x20) buttons |= PAD_A;  // cross
    if (b[0] & 0x40) buttons |= PAD_B;  // circle
    if (b[0] & 0x80) buttons |= PAD_Y;  // triangle
    // Bits 0x04 and 0x08 of this byte are not read; the trigger buttons come from the analog
    // values below.
    if (b[1] & 0x01) buttons |= PAD_LB;
    if (b[1] & 0x02) buttons |= PAD_RB;
    if (b[1] & 0x10) buttons |= PAD_BACK;   // share / create
    if (b[1] & 0x20) buttons |= PAD_START;  // options
    if (b[1] & 0x40) buttons |= PAD_LSTICK;
    if (b[1] & 0x80) buttons |= PAD_RSTICK;
    if (b[2] & 0x01) buttons |= PAD_GUIDE;  // PS
    pad->lt = (f32)l2 / 255.0f;
    pad->rt = (f32)r2 / 255.0f;
    buttons |= trigger_bits(pad->lt, PAD_LT) | trigger_bits(pad->rt, PAD_RT);
    pad->buttons = buttons;
    pad->lx = gamepad_hid_axis(sticks[0], 0);
    // The vertical bytes grow downwards, so they are inverted to make up positive: byte 0 becomes
    // 1.
    pad->ly = gamepad_hid_axis(sticks[1], 1);
    pad->rx = gamepad_hid_axis(sticks[2], 0);
    pad->ry = gamepad_hid_axis(sticks[3], 1);
    pad->connected = 1;
}

u32 gamepad_hid_parse(u32 kind, const u8* report, u32 size, InputFramePad* pad) {
    // Guards the read of the report id below.
    if (size < 1) return 0;
    u32 sticks, triggers, buttons;  // offsets of the four stick bytes, L2 (R2 follows), the three button bytes
    u8 id = report[0];
    // Must precede the general 0x01 case: a full-length DualSense report has the same id as the
    // short one but other offsets for triggers and buttons.
    if (kind == QV_PAD_HID_DUALSENSE && id == 0x01 && size >= 64) {
        sticks = 1, triggers = 5, buttons = 8;
    } else if (kind == QV_PAD_HID_DUALSENSE && id == 0x31) {
        // The same order as the full 0x01 layout, moved on by one byte.
        sticks = 2, triggers = 6, buttons = 9;
    } else if (id == 0x01) {
        // Serves DualShock 4 reports of any length and DualSense reports under 64 bytes.
        sticks = 1, triggers = 8, buttons = 5;
    } else if (kind == QV_PAD_HID_DUALSHOCK4 && id == 0x11) {
        // The 0x01 layout above moved on by two bytes: sticks 1 to 3, buttons 5 to 7, triggers 8
        // to 10.
        sticks = 3, triggers = 10, buttons = 7;
    } else {
        return 0;
    }
    // Finds the end of the furthest field, since the order of the groups differs by layout. For
    // 0x31 the ends are 6, 8 and 12, so 12 bytes are needed.
    u32 end = sticks + 4;
    if (triggers + 2 > end) end = triggers + 2;
    if (buttons + 3 > end) end = buttons + 3;
    if (end > size) return 0;
    gamepad_sony_state(report + buttons, report[triggers], report[triggers + 1], report + sticks, pad);
    return 1;
}

u32 sony_bt_crc(const u8* data, u32 length) {
    const u8 seed = 0xA2;
    // Passing the first CRC on as the start value gives the checksum of seed and data joined,
    // without copying them into one buffer.
    return crc32(crc32(0, &seed, 1), data, length);
}

u32 sony_rumble_report(u32 dualsense, u32 bluetooth, f32 weak, f32 strong, u8 out[QV_SONY_REPORT_SIZE]) {
    // Clears all 78 bytes whatever the length returned, so each case sets only its nonzero fields.
    memset(out, 0, QV_SONY_REPORT_SIZE);
    u8 w = (u8)unit_to_byte(weak), s = (u8)unit_to_byte(strong);
    if (!dualsense && !bluetooth) {
        out[0] = 0x05, out[1] = 0x01, out[4] = w, out[5] = s;
        return 32;
    }
    if (dualsense && !bluetooth) {
        out[0] = 0x02, out[1] = 0x03, out[3] = w, out[4] = s;
        return 48;
    }
    // Over Bluetooth the motor bytes sit further in than over USB, 4 and 5 instead of 3 and 4
    // here, so a wrong transport flag would misplace them.
    if (dualsense)
        out[0] = 0x31, out[1] = 0x02, out[2] = 0x03, out[4] = w, out[5] = s;
    else
        out[0] = 0x11, out[1] = 0xC4, out[3] = 0x01, out[6] = w, out[7] = s;
    // Computed last, over bytes 0 to 73, so any field written after this would invalidate it.
    u32 crc = sony_bt_crc(out, 74);
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    for (u32 i = 0; i < 4; i++) out[74 + i] = (u8)(crc >> (8 * i));
    return QV_SONY_REPORT_SIZE;
}
