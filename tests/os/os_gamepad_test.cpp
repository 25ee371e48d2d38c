// Evdev gamepads: a recorded event stream of a controller through the reader into XInput's terms,
// and a whole device made with /dev/uinput (found through libudev, read, and rumbled through force
// feedback) where the machine offers uinput.
#include "os/os_gamepad.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "os/os_time.h"

namespace {

// Feeds evdev events into an OsEvdevPad and checks the XInput-style buttons, sticks and triggers
// that stand in its state once a SYN_REPORT closes the report. The first three tests build the pad
// by hand and push events straight through os_evdev_pad_apply. The last makes a kernel device
// through /dev/uinput and takes it through scan, open, read, rumble and close. There a second
// thread plays the driver, because a force-feedback upload waits until the device's owner answers
// it, and the test polls what that thread saw through atomics.
struct Event {
    u16 type, code;
    i32 value;
};

// There is no device behind this pad, so fd and effect are -1. Bit a of has_axis says that axis a
// exists: 0xFF gives all eight, 0x07 only the first three.
OsEvdevPad pad_with_ranges(i32 stick_min, i32 stick_max, i32 trigger_max, u32 has_axis) {
    OsEvdevPad pad = {};
    pad.fd = -1;
    pad.effect = -1;
    pad.has_axis = has_axis;
    // All axes take the stick range first, and the lines below then overwrite the triggers and the
    // hat, so this loop has to come before them.
    for (u32 a = 0; a < OS_PAD_AXES; a++) {
        pad.axis_min[a] = stick_min;
        pad.axis_max[a] = stick_max;
    }
    pad.axis_min[2] = pad.axis_min[5] = 0;  // the triggers
    pad.axis_max[2] = pad.axis_max[5] = trigger_max;
    pad.axis_min[6] = pad.axis_min[7] = -1;  // the hat
    pad.axis_max[6] = pad.axis_max[7] = 1;
    return pad;
}

TEST(OsEvdevPad, a_recorded_report_becomes_xinput_buttons_sticks_and_triggers) {
    // An Xbox-class controller: sticks -32768..32767 (y grows downwards), triggers 0..1023, a hat.
    OsEvdevPad pad = pad_with_ranges(-32768, 32767, 1023, 0xFF);
    const Event report[] = {
        {EV_ABS, ABS_X, -32768}, {EV_ABS, ABS_Y, -32768}, {EV_ABS, ABS_RX, 32767}, {EV_ABS, ABS_RY, 32767},
        {EV_ABS, ABS_Z, 1023},   {EV_ABS, ABS_RZ, 120},   {EV_ABS, ABS_HAT0X, -1}, {EV_ABS, ABS_HAT0Y, 1},
        {EV_KEY, BTN_SOUTH, 1},  {EV_KEY, BTN_NORTH, 1},  {EV_KEY, BTN_MODE, 1},   {EV_KEY, BTN_TR, 1},
        {EV_KEY, KEY_A, 1},  // not a gamepad key: no effect
    };
    for (const Event& e : report) os_evdev_pad_apply(&pad, e.type, e.code, e.value);
    EXPECT_EQ(pad.state.packet, 0u) << "nothing counts before the report's end";
    os_evdev_pad_apply(&pad, EV_SYN, SYN_REPORT, 0);
    const OsPadState& s = pad.state;
    EXPECT_EQ(s.packet, 1u);
    // An exact match, so it also shows that KEY_A left no bit behind. The hat's -1 on X reads as
    // left and its 1 on Y as down.
    EXPECT_EQ(s.buttons,
              OS_PAD_A | OS_PAD_Y | OS_PAD_GUIDE | OS_PAD_RIGHT_SHOULDER | OS_PAD_DPAD_LEFT | OS_PAD_DPAD_DOWN);
    EXPECT_EQ(s.lx, -32768);
    // The y axes are mirrored within their range, not negated: -(-32768) would not fit an i16, and
    // the raw 32767 on ABS_RY becomes -32768, not -32767.
    EXPECT_EQ(s.ly, 32767) << "pushed away from the user is up";
    EXPECT_EQ(s.rx, 32767);
    EXPECT_EQ(s.ry, -32768);
    EXPECT_EQ(s.left_trigger, 255);
    // 120 * 255 / 1023 is 29.9, so the scaling has to round to nearest; cutting off the fraction
    // would give 29.
    EXPECT_EQ(s.right_trigger, 30);

    os_evdev_pad_apply(&pad, EV_SYN, SYN_REPORT, 0);
    EXPECT_EQ(pad.state.packet, 1u) << "an empty report changes nothing";
    // Two button changes inside one report raise the packet number by one only.
    os_evdev_pad_apply(&pad, EV_KEY, BTN_NORTH, 0);
    os_evdev_pad_apply(&pad, EV_KEY, BTN_WEST, 1);
    os_evdev_pad_apply(&pad, EV_SYN, SYN_REPORT, 0);
    EXPECT_EQ(pad.state.packet, 2u);
    EXPECT_EQ(pad.state.buttons & (OS_PAD_X | OS_PAD_Y), OS_PAD_X) << "west is X, north is Y";
}

TEST(OsEvdevPad, byte_sticks_centre_and_digital_triggers_stand_in_for_missing_axes) {
    // Sticks 0..255 and no trigger axes (bits 2 and 5 clear): the trigger buttons give 0 or 255.
    OsEvdevPad pad = pad_with_ranges(0, 255, 255, 0xDB);
    const Event report[] = {{EV_ABS, ABS_X, 128}, {EV_ABS, ABS_Y, 0}, {EV_KEY, BTN_TL2, 1}, {EV_SYN, SYN_REPORT, 0}};
    for (const Event& e : report) os_evdev_pad_apply(&pad, e.type, e.code, e.value);
    // 128 * 65535 / 255 is 32896, and 32896 - 32768 leaves 128.
    EXPECT_EQ(pad.state.lx, 128) << "one step past the middle of 0..255";
    EXPECT_EQ(pad.state.ly, 32767);
    EXPECT_EQ(pad.state.left_trigger, 255);
    EXPECT_EQ(pad.state.right_trigger, 0);
}

TEST(OsEvdevPad, sticks_and_triggers_scale_over_any_declared_range) {
    struct Case {
        const char* what;
        i32 min, max, value;
        // Half steps round up. In -32767..32767 the value 0 is exactly halfway, so x and y both
        // come out as 0. In -32768..32767 it is one step nearer the top, so x is 0 and the
        // mirrored y is -1. The two widest ranges span more than an i32 can hold.
        i16 x, y;    // the stick read as ABS_X and as ABS_Y (up)
        u8 trigger;  // the value on ABS_Z over the same range
    } cases[] = {
        {"xinput range, low end", -32768, 32767, -32768, -32768, 32767, 0},
        {"xinput range, high end", -32768, 32767, 32767, 32767, -32768, 255},
        {"xinput range, centre", -32768, 32767, 0, 0, -1, 128},
        {"symmetric range, centre", -32767, 32767, 0, 0, 0, 128},
        {"past the range clamps", -100, 100, 500, 32767, -32768, 255},
        {"the whole i32 range, low end", INT32_MIN, INT32_MAX, INT32_MIN, -32768, 32767, 0},
        {"the whole i32 range, high end", INT32_MIN, INT32_MAX, INT32_MAX, 32767, -32768, 255},
        {"the whole i32 range, centre", INT32_MIN, INT32_MAX, 0, 0, -1, 128},
        {"a range of 3e9, centre", -1500000000, 1500000000, 0, 0, 0, 128},
    };
    for (const Case& c : cases) {
        OsEvdevPad pad = pad_with_ranges(c.min, c.max, 0, 0x07);
        // The helper pins a trigger's minimum to 0, so axis 2 gets the case's own range here.
        pad.axis_min[2] = c.min;
        pad.axis_max[2] = c.max;
        for (u16 code : {ABS_X, ABS_Y, ABS_Z}) os_evdev_pad_apply(&pad, EV_ABS, code, c.value);
        os_evdev_pad_apply(&pad, EV_SYN, SYN_REPORT, 0);
        EXPECT_EQ(pad.state.lx, c.x) << c.what;
        EXPECT_EQ(pad.state.ly, c.y) << c.what;
        EXPECT_EQ(pad.state.left_trigger, c.trigger) << c.what;
    }
}

// A gamepad made through uinput that answers force-feedback uploads as a driver would.
struct UinputPad {
    // Opened by the test and closed by the destructor; -1 means there is nothing to close.
    int fd = -1;
    std::thread ff;
    std::atomic<bool> stop{false};
    // -1 until the first upload arrives.
    std::atomic<int> strong{-1};
    // 0 before anything is played, 1 after a start, 2 after a stop.
    std::atomic<int> played{0};

    // Event types, keys, axes and effects must be declared before UI_DEV_CREATE, as uinput takes
    // no more of them afterwards. On false the answering thread has not been started.
    bool create() {
        ioctl(fd, UI_SET_EVBIT, EV_KEY);
        ioctl(fd, UI_SET_EVBIT, EV_ABS);
        ioctl(fd, UI_SET_EVBIT, EV_FF);
        ioctl(fd, UI_SET_EVBIT, EV_SYN);
        for (int key : {BTN_SOUTH, BTN_EAST, BTN_NORTH, BTN_WEST, BTN_START}) ioctl(fd, UI_SET_KEYBIT, key);
        ioctl(fd, UI_SET_FFBIT, FF_RUMBLE);
        for (int axis : {ABS_X, ABS_Y}) {
            ioctl(fd, UI_SET_ABSBIT, axis);
            uinput_abs_setup a = {};
            a.code = (u16)axis;
            a.absinfo.minimum = -32768;
            a.absinfo.maximum = 32767;
            if (ioctl(fd, UI_ABS_SETUP, &a) < 0) return false;
        }
        uinput_setup setup = {};
        setup.id.bustype = BUS_USB;
        setup.id.vendor = 0x045E;
        setup.id.product = 0x7A11;
        snprintf(setup.name, sizeof setup.name, "qv test pad");
        // The kernel refuses to create a device that has EV_FF but room for no effects.
        setup.ff_effects_max = 1;
        if (ioctl(fd, UI_DEV_SETUP, &setup) < 0 || ioctl(fd, UI_DEV_CREATE) < 0) return false;
        ff = std::thread([this] { answer(); });
        return true;
    }
    // Uploads wait for the device's owner: take each one, and note what is played.
    void answer() {
        while (!stop) {
            // The short timeout lets the loop look at stop about every 20 ms, which bounds the
            // wait in the destructor.
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            input_event e;
            // Relies on the descriptor being non-blocking: the read fails once the queue is empty
            // and control goes back to poll. A blocking read would not notice stop.
            while (read(fd, &e, sizeof e) == (ssize_t)sizeof e) {
                if (e.type == EV_UINPUT && e.code == UI_FF_UPLOAD) {
                    uinput_ff_upload up = {};
                    up.request_id = (u32)e.value;
                    ioctl(fd, UI_BEGIN_FF_UPLOAD, &up);
                    // Stored before the upload is ended, so the value is in place by the time the
                    // uploader goes on to play the effect.
                    strong = up.effect.u.rumble.strong_magnitude;
                    up.retval = 0;
                    ioctl(fd, UI_END_FF_UPLOAD, &up);
                } else if (e.type == EV_UINPUT && e.code == UI_FF_ERASE) {
                    // An erase waits for its answer just as an upload does.
                    uinput_ff_erase er = {};
                    er.request_id = (u32)e.value;
                    ioctl(fd, UI_BEGIN_FF_ERASE, &er);
                    er.retval = 0;
                    ioctl(fd, UI_END_FF_ERASE, &er);
                } else if (e.type == EV_FF) {
                    played = e.value ? 1 : 2;
                }
            }
        }
    }
    void emit(u16 type, u16 code, i32 value) const {
        input_event e = {};
        e.type = type;
        e.code = code;
        e.value = value;
        ASSERT_EQ(write(fd, &e, sizeof e), (ssize_t)sizeof e);
    }
    ~UinputPad() {
        // The thread still uses fd, so it is stopped and joined before the device is destroyed and
        // closed. It is not joinable when the test was skipped or create failed.
        stop = true;
        if (ff.joinable()) ff.join();
        if (fd >= 0) {
            ioctl(fd, UI_DEV_DESTROY);
            close(fd);
        }
    }
};

TEST(OsEvdevPad, a_uinput_gamepad_is_found_read_and_rumbled) {
    UinputPad device;
    device.fd = open("/dev/uinput", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (device.fd < 0)
        GTEST_SKIP() << "no /dev/uinput on this machine (" << strerror(errno)
                     << "): the device test needs the uinput module and its node";
    ASSERT_TRUE(device.create()) << strerror(errno);
    ASSERT_EQ(os_pad_watch_open(), 1u);
    OsPadNode nodes[64];
    const OsPadNode* found = nullptr;
    // The node turns up some time after the device is made, so the scan is repeated for about two
    // seconds. The loop ends on the first match, which keeps found pointing at an entry no later
    // scan overwrites.
    for (u32 round = 0; round < 100 && !found; round++) {
        u32 n = os_pad_scan(nodes, 64);
        for (u32 i = 0; i < n && !found; i++)
            if (nodes[i].kind == OS_PAD_NODE_EVDEV && nodes[i].vendor == 0x045E && nodes[i].product == 0x7A11)
                found = &nodes[i];
        if (!found) os_sleep_us(20000);
    }
    ASSERT_TRUE(found) << "the device's event node was not found";
    OsEvdevPad pad;
    for (u32 round = 0; round < 100 && !os_evdev_pad_open(&pad, found->path); round++) os_sleep_us(20000);
    ASSERT_GE(pad.fd, 0) << found->path;
    EXPECT_EQ(pad.has_rumble, 1u);

    device.emit(EV_KEY, BTN_SOUTH, 1);
    device.emit(EV_ABS, ABS_X, 32767);
    device.emit(EV_SYN, SYN_REPORT, 0);
    i32 got = 0;
    for (u32 round = 0; round < 100 && got == 0; round++) {
        got = os_evdev_pad_read(&pad);
        if (!got) os_sleep_us(10000);
    }
    ASSERT_EQ(got, 1);
    EXPECT_EQ(pad.state.buttons, OS_PAD_A);
    EXPECT_EQ(pad.state.lx, 32767);

    EXPECT_EQ(os_evdev_pad_rumble(&pad, 40000, 1000, 200), 1u);
    // Waits for played, not for strong: the upload comes before the start, so strong is settled
    // once played is 1.
    for (u32 round = 0; round < 100 && device.played != 1; round++) os_sleep_us(10000);
    EXPECT_EQ(device.strong, 40000);
    EXPECT_EQ(device.played, 1);
    EXPECT_EQ(os_evdev_pad_rumble(&pad, 0, 0, 0), 1u);
    for (u32 round = 0; round < 100 && device.played != 2; round++) os_sleep_us(10000);
    EXPECT_EQ(device.played, 2) << "both motors at 0 stop the effect";
    os_evdev_pad_close(&pad);
    os_pad_watch_close();
}

}  // namespace
