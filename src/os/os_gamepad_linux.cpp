// os_gamepad_linux.cpp: game controllers through libudev, evdev (state and force-feedback rumble) and hidraw.
#include <errno.h>
#include <fcntl.h>
#include <libudev.h>
#include <linux/input.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "os/os_gamepad.h"
#include "os/os_log.h"

// ---- Finding controllers ----

static struct udev* g_udev;
// May be null while g_udev is set: scanning still works then, and os_pad_watch_changed reports 0
// on every call.
static struct udev_monitor* g_monitor;

u32 os_pad_watch_open(void) {
    // Opening again while open keeps the present context and monitor. The context alone decides
    // the result, so a failed monitor still returns 1.
    if (g_udev) return 1;
    g_udev = udev_new();
    if (!g_udev) {
        QV_LOG_WARN("os", "gamepad: libudev has no context; no controllers are found");
        return 0;
    }
    // udevd's events come once the node is ready; without udevd the kernel's own are all there is.
    const char* source = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    g_monitor = udev_monitor_new_from_netlink(g_udev, source);
    if (g_monitor) {
        // The two filters add up, so a device of either subsystem passes. They go in before
        // receiving is enabled, so no event of another subsystem is queued.
        udev_monitor_filter_add_match_subsystem_devtype(g_monitor, "input", nullptr);
        udev_monitor_filter_add_match_subsystem_devtype(g_monitor, "hidraw", nullptr);
        // A monitor that cannot receive is dropped at once, so a non-null g_monitor means one that
        // delivers events.
        if (udev_monitor_enable_receiving(g_monitor) < 0) {
            udev_monitor_unref(g_monitor);
            g_monitor = nullptr;
        }
    }
    if (!g_monitor) QV_LOG_WARN("os", "gamepad: no device monitor; controllers are found at start-up only");
    return 1;
}

// Both pointers are cleared, so a second close does nothing and os_pad_watch_open can start
// afresh.
void os_pad_watch_close(void) {
    if (g_monitor) udev_monitor_unref(g_monitor);
    if (g_udev) udev_unref(g_udev);
    g_monitor = nullptr;
    g_udev = nullptr;
}

u32 os_pad_watch_changed(void) {
    if (!g_monitor) return 0;
    u32 changed = 0;
    // One controller may bring several nodes, so the whole queue is emptied and a burst counts as
    // one change. Which node it was is not kept; os_pad_scan gives the present list. Each received
    // device is a reference to be released here.
    while (struct udev_device* d = udev_monitor_receive_device(g_monitor)) {
        changed = 1;
        udev_device_unref(d);
    }
    return changed;
}

// sysfs writes these ids in hexadecimal without a prefix, hence base 16: "0005" gives 5, the value
// of BUS_BLUETOOTH. A null device or an absent attribute gives 0.
static u32 hex_attr(struct udev_device* d, const char* name) {
    const char* v = d ? udev_device_get_sysattr_value(d, name) : nullptr;
    return v ? (u32)strtoul(v, nullptr, 16) : 0;
}

// Bit n of a sysfs capability mask: hexadecimal words, the most significant first.
static u32 capability_bit(const char* mask, u32 bit) {
    if (!mask) return 0;
    // Pointers into the mask itself, not copies; strtoul later stops at the space that ends a
    // word. The key mask has 768 bits, 12 words of 64, so 64 entries leave ample room.
    const char* words[64];
    u32 count = 0;
    for (const char* p = mask; *p && count < 64;) {
        while (*p == ' ') p++;
        if (!*p) break;
        words[count++] = p;
        while (*p && *p != ' ') p++;
    }
    // With 64-bit words, BTN_GAMEPAD (304) is bit 48 of word 4 counted from the end; in a mask of
    // five words that is words[0]. Leading zero words are not written by the kernel, so an index
    // past the count means the bit is clear.
    u32 per = (u32)(sizeof(long) * 8);
    u32 index = bit / per;  // from the least significant word, the last written
    if (index >= count) return 0;
    unsigned long word = strtoul(words[count - 1 - index], nullptr, 16);
    return (u32)((word >> (bit % per)) & 1u);
}

static void copy_text(char* out, u32 size, const char* text) {
    // Text too long for the field is cut and still terminated; null becomes "".
    snprintf(out, size, "%s", text ? text : "");
}

static void node_hid(struct udev_device* d, OsPadNode* node) {
    // The parent is borrowed from d and lives as long as it does, so it is not released here.
    struct udev_device* hid = udev_device_get_parent_with_subsystem_devtype(d, "hid", nullptr);
    copy_text(node->hid, sizeof node->hid, hid ? udev_device_get_syspath(hid) : nullptr);
}

static u32 scan_evdev(struct udev_device* d, OsPadNode* node) {
    const char* devnode = udev_device_get_devnode(d);
    // The search starts above d, so this is the input device that owns the event node. The
    // capabilities and ids are read from it.
    struct udev_device* input = udev_device_get_parent_with_subsystem_devtype(d, "input", nullptr);
    if (!devnode || !input) return 0;
    // Keyboards, mice and other input devices without the gamepad button stop here, before
    // anything is written to the node.
    if (!capability_bit(udev_device_get_sysattr_value(input, "capabilities/key"), BTN_GAMEPAD)) return 0;
    node->kind = OS_PAD_NODE_EVDEV;
    node->vendor = hex_attr(input, "id/vendor");
    node->product = hex_attr(input, "id/product");
    node->bluetooth = hex_attr(input, "id/bustype") == BUS_BLUETOOTH;
    copy_text(node->path, sizeof node->path, devnode);
    node_hid(d, node);
    return 1;
}

static u32 scan_hidraw(struct udev_device* d, OsPadNode* node) {
    const char* devnode = udev_device_get_devnode(d);
    struct udev_device* hid = udev_device_get_parent_with_subsystem_devtype(d, "hid", nullptr);
    const char* id = hid ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
    unsigned bus = 0, vendor = 0, product = 0;
    // HID_ID holds bus, vendor and product in hexadecimal: "0003:00001234:00005678" gives bus 3,
    // vendor 0x1234, product 0x5678. All three must parse or the node is passed over. Nothing here
    // tests for a gamepad, so keyboards and mice with a hidraw node are listed too.
    if (!devnode || !id || sscanf(id, "%x:%x:%x", &bus, &vendor, &product) != 3) return 0;
    node->kind = OS_PAD_NODE_HIDRAW;
    node->vendor = vendor;
    node->product = product;
    node->bluetooth = bus == BUS_BLUETOOTH;
    copy_text(node->path, sizeof node->path, devnode);
    node_hid(d, node);
    return 1;
}

u32 os_pad_scan(OsPadNode* out, u32 capacity) {
    if (!g_udev) return 0;
    u32 n = 0;
    const char* subsystems[2] = {"input", "hidraw"};
    for (u32 s = 0; s < 2; s++) {
        struct udev_enumerate* e = udev_enumerate_new(g_udev);
        if (!e) continue;
        udev_enumerate_add_match_subsystem(e, subsystems[s]);
        // The input subsystem also lists the parent devices and the older mouse and joystick
        // nodes; only the event nodes speak evdev.
        if (s == 0) udev_enumerate_add_match_sysname(e, "event*");
        udev_enumerate_scan_devices(e);
        struct udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
            // The capacity is shared and evdev nodes come first: with room for 4 and 3 gamepads,
            // one hidraw node fits. The break leaves only the inner loop, so the enumeration is
            // still released below.
            if (n == capacity) break;
            struct udev_device* d = udev_device_new_from_syspath(g_udev, udev_list_entry_get_name(entry));
            if (!d) continue;
            memset(&out[n], 0, sizeof out[n]);
            // n advances only when the device is accepted, so the slot of a rejected one is used
            // again for the next.
            if (s == 0 ? scan_evdev(d, &out[n]) : scan_hidraw(d, &out[n])) n++;
            udev_device_unref(d);
        }
        udev_enumerate_unref(e);
    }
    return n;
}

// ---- Evdev gamepads ----

// The gamepad keys the reader follows, in the bit order of OsEvdevPad.keys, and their XInput bits
// (0: the digital triggers, which only count without an analogue axis).
static const u16 pad_keys[] = {BTN_SOUTH,     BTN_EAST,      BTN_WEST,       BTN_NORTH,  BTN_TL,     BTN_TR,
                               BTN_SELECT,    BTN_START,     BTN_MODE,       BTN_THUMBL, BTN_THUMBR, BTN_DPAD_UP,
                               BTN_DPAD_DOWN, BTN_DPAD_LEFT, BTN_DPAD_RIGHT, BTN_TL2,    BTN_TR2};
// Entry i belongs to pad_keys[i], and i is also the key's bit in OsEvdevPad.keys. BTN_SOUTH, at 0,
// sets bit 0 of keys and becomes OS_PAD_A.
static const u16 pad_key_bits[] = {OS_PAD_A,
                                   OS_PAD_B,
                                   OS_PAD_X,
                                   OS_PAD_Y,
                                   OS_PAD_LEFT_SHOULDER,
                                   OS_PAD_RIGHT_SHOULDER,
                                   OS_PAD_BACK,
                                   OS_PAD_START,
                                   OS_PAD_GUIDE,
                                   OS_PAD_LEFT_THUMB,
                                   OS_PAD_RIGHT_THUMB,
                                   OS_PAD_DPAD_UP,
                                   OS_PAD_DPAD_DOWN,
                                   OS_PAD_DPAD_LEFT,
                                   OS_PAD_DPAD_RIGHT,
                                   0,
                                   0};
// Checks the lengths only; the order of the two tables must be kept in step by hand.
static_assert(sizeof pad_keys / sizeof pad_keys[0] == sizeof pad_key_bits / sizeof pad_key_bits[0], "key table");
// The positions of BTN_TL2 and BTN_TR2 in pad_keys; they must follow any change to that table.
#define PAD_KEY_TL2 15u
#define PAD_KEY_TR2 16u

static const u16 pad_axes[OS_PAD_AXES] = {ABS_X, ABS_Y, ABS_Z, ABS_RX, ABS_RY, ABS_RZ, ABS_HAT0X, ABS_HAT0Y};
// Names for the positions in pad_axes, in the same order; they index the axis arrays and the bits
// of has_axis. Z and RZ are taken as the triggers, RX and RY as the right stick.
enum { AXIS_LX, AXIS_LY, AXIS_LT, AXIS_RX, AXIS_RY, AXIS_RT, AXIS_HAT_X, AXIS_HAT_Y };

static i32 key_index(u16 code) {
    for (u32 i = 0; i < sizeof pad_keys / sizeof pad_keys[0]; i++)
        if (pad_keys[i] == code) return (i32)i;
    return -1;
}

static i32 axis_index(u16 code) {
    for (u32 i = 0; i < OS_PAD_AXES; i++)
        if (pad_axes[i] == code) return (i32)i;
    return -1;
}

// An axis over its range as a stick component (-32768..32767); `up` reads the range downwards,
// since evdev's y grows towards the user and XInput's away.
static i16 stick(const OsEvdevPad* pad, u32 axis, u32 up) {
    i32 lo = pad->axis_min[axis], hi = pad->axis_max[axis];
    // A missing axis or an empty range reads as centred, which also keeps the division below from
    // a zero span.
    if (!(pad->has_axis & (1u << axis)) || hi <= lo) return 0;
    // Held inside the declared range, since a value beyond it would leave the range of i16 after
    // scaling.
    i32 v = pad->axis[axis] < lo ? lo : pad->axis[axis] > hi ? hi : pad->axis[axis];
    // In f64: a range wider than 2^31 (a device may declare any i32 bounds) overflows in i32.
    f64 span = (f64)hi - (f64)lo;
    f64 t = up ? ((f64)hi - (f64)v) / span : ((f64)v - (f64)lo) / span;
    // For a range of 0..255, the value 128 gives 32896 - 32768 = 128, and with `up` set 32639 -
    // 32768 = -129. The ends give exactly -32768 and 32767. No dead zone is applied.
    return (i16)((i32)floor(t * 65535.0 + 0.5) - 32768);
}

static u8 trigger(const OsEvdevPad* pad, u32 axis, u32 key) {
    i32 lo = pad->axis_min[axis], hi = pad->axis_max[axis];
    // Without a usable axis the digital key stands in, all or nothing. With one, the key is
    // ignored.
    if (!(pad->has_axis & (1u << axis)) || hi <= lo) return (pad->keys >> key) & 1u ? 255 : 0;
    i32 v = pad->axis[axis] < lo ? lo : pad->axis[axis] > hi ? hi : pad->axis[axis];
    // Rounded to the nearest step: 512 in a range of 0..1023 is 127.6 and becomes 128.
    return (u8)floor(((f64)v - (f64)lo) * 255.0 / ((f64)hi - (f64)lo) + 0.5);
}

// Derives the whole state anew from the raw keys and axes, so nothing of the previous report
// lingers in it. The packet advances even when the result is the same as before.
static void build_state(OsEvdevPad* pad) {
    OsPadState* s = &pad->state;
    u16 buttons = 0;
    for (u32 i = 0; i < sizeof pad_keys / sizeof pad_keys[0]; i++)
        if ((pad->keys >> i) & 1u) buttons |= pad_key_bits[i];
    // A directional pad may arrive as a hat axis or as keys; both are merged into the same bits.
    // Negative is left on X and up on Y.
    if (pad->has_axis & (1u << AXIS_HAT_X)) {
        if (pad->axis[AXIS_HAT_X] < 0) buttons |= OS_PAD_DPAD_LEFT;
        if (pad->axis[AXIS_HAT_X] > 0) buttons |= OS_PAD_DPAD_RIGHT;
    }
    if (pad->has_axis & (1u << AXIS_HAT_Y)) {
        if (pad->axis[AXIS_HAT_Y] < 0) buttons |= OS_PAD_DPAD_UP;
        if (pad->axis[AXIS_HAT_Y] > 0) buttons |= OS_PAD_DPAD_DOWN;
    }
    s->buttons = buttons;
    s->lx = stick(pad, AXIS_LX, 0);
    s->ly = stick(pad, AXIS_LY, 1);
    s->rx = stick(pad, AXIS_RX, 0);
    s->ry = stick(pad, AXIS_RY, 1);
    s->left_trigger = trigger(pad, AXIS_LT, PAD_KEY_TL2);
    s->right_trigger = trigger(pad, AXIS_RT, PAD_KEY_TR2);
    s->packet++;
}

// Keys and axes change only the raw values; the visible state waits for the report's end, so a
// reader does not see half a report.
void os_evdev_pad_apply(OsEvdevPad* pad, u16 type, u16 code, i32 value) {
    if (type == EV_KEY) {
        i32 k = key_index(code);
        if (k < 0) return;
        // Any nonzero value counts as held, autorepeat (2) as well as press (1).
        pad->keys = value ? pad->keys | (1u << k) : pad->keys & ~(1u << k);
        pad->dirty = 1;
    } else if (type == EV_ABS) {
        i32 a = axis_index(code);
        if (a < 0) return;
        pad->axis[a] = value;
        pad->dirty = 1;
    } else if (type == EV_SYN && code == SYN_REPORT && pad->dirty) {
        // Reached only if a followed key or axis came since the last report; one made of other
        // codes alone leaves the packet number as it was.
        pad->dirty = 0;
        build_state(pad);
    }
}

// Lowest bit first in each byte: bit 304 is bit 0 of byte 38. There is no bounds check, so the
// array must cover the bit; callers size theirs from the highest code, as KEY_MAX / 8 + 1.
static u32 bit_of(const u8* bits, u32 bit) {
    return (bits[bit / 8] >> (bit % 8)) & 1u;
}

// The keys held and the axes' values and ranges as the device has them now.
static void read_device_state(OsEvdevPad* pad) {
    u8 keys[KEY_MAX / 8 + 1] = {};
    if (ioctl(pad->fd, EVIOCGKEY(sizeof keys), keys) >= 0) {
        // Replaced whole rather than merged, so a key released unnoticed is cleared. If the query
        // fails, the previous keys stand.
        pad->keys = 0;
        for (u32 i = 0; i < sizeof pad_keys / sizeof pad_keys[0]; i++)
            if (bit_of(keys, pad_keys[i])) pad->keys |= 1u << i;
    }
    for (u32 a = 0; a < OS_PAD_AXES; a++) {
        if (!(pad->has_axis & (1u << a))) continue;
        struct input_absinfo info;
        // An axis whose query fails keeps what it had. Just after opening that is the range 0..0,
        // which stick and trigger treat as no axis.
        if (ioctl(pad->fd, EVIOCGABS(pad_axes[a]), &info) < 0) continue;
        pad->axis[a] = info.value;
        pad->axis_min[a] = info.minimum;
        pad->axis_max[a] = info.maximum;
    }
    build_state(pad);
}

u32 os_evdev_pad_open(OsEvdevPad* pad, const char* path) {
    // The record may be uninitialised on entry. One that still holds an open descriptor must be
    // closed first, since its fd is overwritten here.
    memset(pad, 0, sizeof *pad);
    // Set before the first possible failure, so a failed open leaves a record that the close, read
    // and rumble calls accept.
    pad->fd = -1;
    pad->effect = -1;
    i32 fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    u8 keys[KEY_MAX / 8 + 1] = {};
    if (ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys) < 0 || !bit_of(keys, BTN_GAMEPAD)) {
        close(fd);
        return 0;
    }
    pad->fd = fd;
    u8 abs[ABS_MAX / 8 + 1] = {};
    if (ioctl(fd, EVIOCGBIT(EV_ABS, sizeof abs), abs) >= 0)
        for (u32 a = 0; a < OS_PAD_AXES; a++)
            if (bit_of(abs, pad_axes[a])) pad->has_axis |= 1u << a;
    u8 ff[FF_MAX / 8 + 1] = {};
    // Playing an effect means writing an event to the node, so a descriptor from the read-only
    // attempt cannot rumble.
    u32 writable = (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
    pad->has_rumble = writable && ioctl(fd, EVIOCGBIT(EV_FF, sizeof ff), ff) >= 0 && bit_of(ff, FF_RUMBLE);
    // Evdev sends only changes, so a button or stick already held would go unseen without this. It
    // needs fd and has_axis filled in first.
    read_device_state(pad);
    return 1;
}

void os_evdev_pad_close(OsEvdevPad* pad) {
    // The state and effect number stay in the record; only the descriptor marks it closed.
    if (pad->fd >= 0) close(pad->fd);
    pad->fd = -1;
}

i32 os_evdev_pad_read(OsEvdevPad* pad) {
    if (pad->fd < 0) return -1;
    u32 before = pad->state.packet;
    u32 dropped = 0;
    struct input_event events[64];
    for (;;) {
        ssize_t got = read(pad->fd, events, sizeof events);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        // The descriptor stays open on this path; os_evdev_pad_close still has to be called.
        if (got <= 0) return -1;  // ENODEV: unplugged
        for (u32 i = 0; i < (u32)got / sizeof events[0]; i++) {
            const struct input_event* e = &events[i];
            if (e->type == EV_SYN && e->code == SYN_DROPPED) {
                dropped = 1;  // the kernel's buffer overflowed: what follows up to the report is partial
            } else if (dropped) {
                if (e->type == EV_SYN && e->code == SYN_REPORT) {
                    dropped = 0;
                    // Events were lost, perhaps releases among them, so the state is asked from
                    // the device instead of being pieced together.
                    read_device_state(pad);
                }
            } else {
                os_evdev_pad_apply(pad, e->type, e->code, e->value);
            }
        }
    }
    // Several reports drained in one call leave only the last state: a press and release that both
    // arrived since the previous call do not show in it.
    return pad->state.packet != before;
}

u32 os_evdev_pad_rumble(OsEvdevPad* pad, u16 strong, u16 weak, u32 ms) {
    if (pad->fd < 0 || !pad->has_rumble) return 0;
    struct input_event play = {};
    play.type = EV_FF;
    if (!strong && !weak) {
        // No effect was ever uploaded, so there is nothing to stop and the request counts as met.
        if (pad->effect < 0) return 1;
        play.code = (u16)pad->effect;
        play.value = 0;
        return write(pad->fd, &play, sizeof play) == (ssize_t)sizeof play;
    }
    struct ff_effect effect = {};
    effect.type = FF_RUMBLE;
    // An id of -1 asks the kernel for a new effect; a later call passes the id it gave and changes
    // that effect in place, so one pad uses one slot.
    effect.id = (i16)pad->effect;
    effect.u.rumble.strong_magnitude = strong;
    effect.u.rumble.weak_magnitude = weak;
    // The length is a 16-bit count of milliseconds: 70000 is cut to 65535 instead of wrapping to
    // 4464.
    effect.replay.length = (u16)(ms > 65535 ? 65535 : ms);
    if (ioctl(pad->fd, EVIOCSFF, &effect) < 0) return 0;
    // The kernel has written the id it assigned into effect; kept for the next change and for
    // stopping.
    pad->effect = effect.id;
    play.code = (u16)effect.id;
    play.value = 1;
    return write(pad->fd, &play, sizeof play) == (ssize_t)sizeof play;
}

// ---- Raw HID ----

i32 os_hid_open(const char* path) {
    // Unlike an evdev pad there is no read-only second attempt: a node that refuses writing is
    // refused altogether.
    return open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

void os_hid_close(i32 fd) {
    // Accepts the -1 of a failed os_hid_open.
    if (fd >= 0) close(fd);
}

i32 os_hid_read_last(i32 fd, u8* report, u32 capacity) {
    i32 last = 0;
    for (;;) {
        // Each read takes one report and overwrites the one before; a report longer than capacity
        // is cut. With three waiting, the third remains and its length is returned. Capacity must
        // be above 0, since a read of no bytes returns 0 and would be taken for a lost device.
        ssize_t got = read(fd, report, capacity);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return last;
        if (got <= 0) return -1;  // ENODEV, or the other end of a test's socket closed
        last = (i32)got;
    }
}

i32 os_hid_write(i32 fd, const u8* report, u32 length) {
    for (;;) {
        // One write carries one whole report, so it is never continued from the middle; a short
        // count is reported as -EIO.
        ssize_t put = write(fd, report, length);
        if (put == (ssize_t)length) return 1;
        if (put < 0 && errno == EINTR) continue;
        if (put < 0 && errno == EAGAIN) return 0;
        return put < 0 ? -errno : -EIO;
    }
}
