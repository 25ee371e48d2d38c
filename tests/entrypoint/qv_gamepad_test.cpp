// The gamepad layer: Sony input reports of every controller form through the parser, the rumble
// output reports and their checksum, and whole devices played by sequenced-packet sockets (one
// report per message, as a hidraw node delivers them): slots, removal, rumble and its timer, and
// a scripted run keeping live pads out of the frame.
#include "entrypoint/qv_gamepad.h"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "app/engine_state.h"
#include "entrypoint/qv_commands.h"
#include "os/os_time.h"
#include "support/test_main_thread.h"

namespace {

// Buttons of the pad record by bit.
enum : u32 {
    A = 1u << 0,
    B = 1u << 1,
    LB = 1u << 4,
    LT = 1u << 6,
    RT = 1u << 7,
    START = 1u << 9,
    DPAD_UP = 1u << 12,
    DPAD_DOWN = 1u << 13,
    DPAD_LEFT = 1u << 14,
    DPAD_RIGHT = 1u << 15,
    GUIDE = 1u << 16,
};

// One physical state in the byte forms of a report: cross, L1 and options held, the hat at
// down-left (5), L2 at 30/255 (just past the threshold), R2 at 29/255 (just short), the left stick
// at the top-left corner and the right one at the bottom-right. The bytes no field uses carry a
// pattern, as counters, battery and motion data do in a real report.
struct Form {
    const char* name;
    u32 kind;
    u32 size;
    u8 id;
    u32 sticks, triggers, buttons;  // offsets
};

std::vector<u8> report_of(const Form& f, u8 hat = 5) {
    std::vector<u8> r(f.size);
    for (u32 i = 0; i < f.size; i++) r[i] = (u8)(0xA5 ^ (i * 7));
    r[0] = f.id;
    const u8 sticks[4] = {0, 0, 255, 255};
    memcpy(&r[f.sticks], sticks, 4);
    r[f.triggers] = 30;
    r[f.triggers + 1] = 29;
    r[f.buttons] = (u8)(0x20 | hat);  // cross
    r[f.buttons + 1] = 0x01 | 0x20;   // L1, options
    r[f.buttons + 2] = 0x00;
    return r;
}

const Form forms[] = {
    {"DualSense USB", QV_PAD_HID_DUALSENSE, 64, 0x01, 1, 5, 8},
    {"DualSense Bluetooth", QV_PAD_HID_DUALSENSE, 78, 0x31, 2, 6, 9},
    {"DualShock 4 USB", QV_PAD_HID_DUALSHOCK4, 64, 0x01, 1, 8, 5},
    {"DualShock 4 Bluetooth", QV_PAD_HID_DUALSHOCK4, 78, 0x11, 3, 10, 7},
    {"DualShock 4 Bluetooth default report", QV_PAD_HID_DUALSHOCK4, 10, 0x01, 1, 8, 5},
};

TEST(GamepadHidParse, every_controller_form_gives_the_same_pad_for_the_same_state) {
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        std::vector<u8> r = report_of(f);
        InputFramePad pad = {};
        ASSERT_EQ(gamepad_hid_parse(f.kind, r.data(), (u32)r.size(), &pad), 1u);
        EXPECT_EQ(pad.connected, 1u);
        EXPECT_EQ(pad.buttons, A | LB | START | DPAD_DOWN | DPAD_LEFT | LT) << std::hex << pad.buttons;
        EXPECT_EQ(pad.lx, -1.0f);
        EXPECT_EQ(pad.ly, 1.0f) << "byte 0 is the stick pushed up";
        EXPECT_EQ(pad.rx, 1.0f);
        EXPECT_EQ(pad.ry, -1.0f);
        EXPECT_FLOAT_EQ(pad.lt, 30.0f / 255.0f);
        EXPECT_FLOAT_EQ(pad.rt, 29.0f / 255.0f);
        // One byte short of its last field: ignored, the record untouched. (A DualSense's report 1
        // under 64 bytes is read in the DualShock 4 layout instead.)
        if (f.kind == QV_PAD_HID_DUALSENSE && f.id == 0x01) continue;
        u32 end = std::max({f.sticks + 4, f.triggers + 2, f.buttons + 3});
        InputFramePad untouched = {};
        EXPECT_EQ(gamepad_hid_parse(f.kind, r.data(), end - 1, &untouched), 0u);
        EXPECT_EQ(untouched.connected, 0u);
    }
    u8 other[64] = {0x05};
    InputFramePad pad = {};
    EXPECT_EQ(gamepad_hid_parse(QV_PAD_HID_DUALSENSE, other, sizeof other, &pad), 0u) << "an output report id";
}

TEST(GamepadHidParse, the_hat_sets_the_dpad_bits_of_its_eighth) {
    const u32 expected[16] = {DPAD_UP,   DPAD_UP | DPAD_RIGHT,  DPAD_RIGHT, DPAD_DOWN | DPAD_RIGHT,
                              DPAD_DOWN, DPAD_DOWN | DPAD_LEFT, DPAD_LEFT,  DPAD_UP | DPAD_LEFT};  // 8..15: none
    for (u8 hat = 0; hat < 16; hat++) {
        std::vector<u8> r = report_of(forms[0], hat);
        InputFramePad pad = {};
        ASSERT_EQ(gamepad_hid_parse(QV_PAD_HID_DUALSENSE, r.data(), (u32)r.size(), &pad), 1u);
        EXPECT_EQ(pad.buttons & (DPAD_UP | DPAD_DOWN | DPAD_LEFT | DPAD_RIGHT), expected[hat]) << (u32)hat;
    }
}

TEST(GamepadXInputState, sticks_reach_exactly_one_and_triggers_set_their_bit_past_the_threshold) {
    EXPECT_EQ(gamepad_axis_from_i16(-32768), -1.0f);
    EXPECT_EQ(gamepad_axis_from_i16(32767), 1.0f);
    EXPECT_EQ(gamepad_axis_from_i16(0), 0.0f);
    OsPadState s = {};
    s.buttons = OS_PAD_A | OS_PAD_GUIDE | OS_PAD_DPAD_UP;
    s.left_trigger = 30;
    s.right_trigger = 29;
    s.lx = -32768;
    s.ry = 32767;
    InputFramePad pad = {};
    gamepad_xinput_state(&s, &pad);
    EXPECT_EQ(pad.buttons, A | GUIDE | DPAD_UP | LT);
    EXPECT_EQ(pad.lx, -1.0f);
    EXPECT_EQ(pad.ry, 1.0f);
    EXPECT_EQ(pad.connected, 1u);
}

TEST(SonyRumbleReport, each_form_has_its_bytes_and_bluetooth_ones_their_checksum) {
    struct Case {
        u32 dualsense, bluetooth;
        u32 length;
        std::vector<std::pair<u32, u8>> bytes;  // every non-zero byte before the checksum
        u32 crc;                                // from an independent CRC-32; 0 for USB
    } cases[] = {
        {0, 0, 32, {{0, 0x05}, {1, 0x01}, {4, 255}, {5, 128}}, 0},
        {1, 0, 48, {{0, 0x02}, {1, 0x03}, {3, 255}, {4, 128}}, 0},
        {1, 1, 78, {{0, 0x31}, {1, 0x02}, {2, 0x03}, {4, 255}, {5, 128}}, 0x211ba1f8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dualsense << c.bluetooth);
        u8 out[QV_SONY_REPORT_SIZE];
        memset(out, 0xEE, sizeof out);
        ASSERT_EQ(sony_rumble_report(c.dualsense, c.bluetooth, 1.0f, 0.5f, out), c.length);
        u8 want[QV_SONY_REPORT_SIZE] = {};
        for (auto& b : c.bytes) want[b.first] = b.second;
        for (u32 i = 0; i < 4; i++) want[74 + i] = (u8)(c.crc >> (8 * i));
        EXPECT_EQ(memcmp(out, want, sizeof out), 0);
    }
    // Strengths are clamped: 2 and -1 give 255 and 0.
    u8 out[QV_SONY_REPORT_SIZE];
    EXPECT_EQ(sony_rumble_report(0, 1, -1.0f, 2.0f, out), 78u);
    EXPECT_EQ(out[0], 0x11);
    EXPECT_EQ(out[1], 0xC4);
    EXPECT_EQ(out[3], 0x01);
    EXPECT_EQ(out[6], 0);
    EXPECT_EQ(out[7], 255);
    u32 crc = out[74] | out[75] << 8 | out[76] << 16 | (u32)out[77] << 24;
    EXPECT_EQ(crc, 0x7cb64c35u);
    EXPECT_EQ(sony_bt_crc(out, 74), crc);
}

// A controller's hidraw node played by one end of a sequenced-packet socket pair.
struct FakeHid {
    int device = -1;  // the layer's end; the layer closes it on removal
    int player = -1;
    bool open(u32 product) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds) != 0) return false;
        device = fds[0];
        player = fds[1];
        gamepad_hid_device_change(1, device, QV_SONY_VENDOR, product);
        return gamepad_hid_find(device, 0) != nullptr;
    }
    void send(const std::vector<u8>& r) const { ASSERT_EQ(write(player, r.data(), r.size()), (ssize_t)r.size()); }
    // The output reports the layer wrote since the last call.
    std::vector<std::vector<u8>> written() const {
        std::vector<std::vector<u8>> out;
        u8 buf[256];
        ssize_t n;
        while ((n = read(player, buf, sizeof buf)) > 0) out.emplace_back(buf, buf + n);
        return out;
    }
    void unplug() {
        close(player);
        player = -1;
    }
    ~FakeHid() {
        if (player >= 0) close(player);
    }
};

struct GamepadLayerTest : ::testing::Test {
    TestMainThread main_thread;
    void SetUp() override {
        qv_commands_load("", 0);  // no scripted run
        gamepad_init();
    }
    void TearDown() override { gamepad_close(); }
};

TEST_F(GamepadLayerTest, reports_fill_slots_in_order_and_a_fifth_pad_waits_for_a_free_one) {
    FakeHid pads[5];
    for (FakeHid& p : pads) ASSERT_TRUE(p.open(0x0CE6));
    std::vector<u8> r = report_of(forms[0]);
    for (FakeHid& p : pads) p.send(r);
    memset(qv_engine()->pending.pads, 0, sizeof qv_engine()->pending.pads);
    gamepad_poll();
    for (u32 i = 0; i < 4; i++) {
        EXPECT_EQ(gamepad_hid_find(pads[i].device, 0)->slot, (i32)i);
        EXPECT_EQ(qv_engine()->pending.pads[i].buttons, gamepad_slot(i)->buttons) << "the slots reach the frame";
        EXPECT_EQ(gamepad_slot(i)->buttons & A, A);
    }
    EXPECT_EQ(gamepad_hid_find(pads[4].device, 0)->slot, -1) << "no fifth slot";

    pads[1].unplug();
    gamepad_poll();
    EXPECT_EQ(gamepad_slot(1)->connected, 0u) << "the removed pad's slot is free";
    pads[4].send(r);
    gamepad_poll();
    EXPECT_EQ(gamepad_hid_find(pads[4].device, 0)->slot, 1) << "the waiting pad takes the freed slot";
}

TEST_F(GamepadLayerTest, rumble_goes_out_as_output_reports_and_stops_by_itself) {
    FakeHid usb, short_reports;
    ASSERT_TRUE(usb.open(0x0CE6));            // DualSense
    ASSERT_TRUE(short_reports.open(0x05C4));  // DualShock 4
    usb.send(report_of(forms[0]));
    short_reports.send(report_of(forms[4]));
    gamepad_poll();
    ASSERT_EQ(gamepad_hid_find(usb.device, 0)->slot, 0);
    ASSERT_EQ(gamepad_hid_find(short_reports.device, 0)->slot, 1);

    gamepad_set_rumble(0, 0.5f, 1.0f, 50);
    std::vector<std::vector<u8>> out = usb.written();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 48u) << "a USB DualSense report";
    EXPECT_EQ(out[0][0], 0x02);
    EXPECT_EQ(out[0][3], 255) << "high drives the weak motor";
    EXPECT_EQ(out[0][4], 128) << "low drives the strong motor";
    gamepad_poll();
    EXPECT_TRUE(usb.written().empty()) << "nothing more while it runs";
    os_sleep_us(60000);
    gamepad_poll();
    out = usb.written();
    ASSERT_EQ(out.size(), 1u) << "the duration ran out";
    EXPECT_EQ(out[0][3], 0);
    EXPECT_EQ(out[0][4], 0);

    // The DualShock 4 sending its short default report is taken for a Bluetooth one.
    gamepad_set_rumble(1, 1.0f, 0.0f, 70000);
    EXPECT_EQ(gamepad_hid_find(short_reports.device, 0)->rumble.duration_ms, 65535u) << "capped";
    out = short_reports.written();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].size(), 78u);
    EXPECT_EQ(out[0][0], 0x11);
    EXPECT_EQ(out[0][7], 255);
    u32 crc = out[0][74] | out[0][75] << 8 | out[0][76] << 16 | (u32)out[0][77] << 24;
    EXPECT_EQ(crc, sony_bt_crc(out[0].data(), 74));
    gamepad_set_rumble(1, 0.0f, 0.0f, 1000);
    out = short_reports.written();
    ASSERT_EQ(out.size(), 1u) << "both strengths 0 stop at once";
    EXPECT_EQ(out[0][7], 0);
    gamepad_set_rumble(1, 1.0f, 1.0f, 0);
    EXPECT_EQ(short_reports.written().size(), 1u) << "so does a duration of 0";
    gamepad_set_rumble(3, 1.0f, 1.0f, 100);  // no pad there: nothing happens
}

// Reports the layer drops (too short for any layout, an id no layout reads) leave the pad's record
// and the form of its rumble as the last report it read set them.
TEST_F(GamepadLayerTest, dropped_reports_leave_the_pad_and_its_rumble_form_alone) {
    FakeHid usb;
    ASSERT_TRUE(usb.open(0x0CE6));  // DualSense
    std::vector<u8> good = report_of(forms[0]);
    std::vector<u8> unknown(good.size(), 0x5A);
    unknown[0] = 0x07;
    const std::vector<u8> dropped[] = {{0x01}, {0x01, 0x80, 0x80}, {0x31, 1, 2, 3, 4, 5, 6, 7, 8}, unknown};
    for (const std::vector<u8>& bad : dropped) {
        SCOPED_TRACE(testing::Message() << "report of " << bad.size() << " bytes, id " << (u32)bad[0]);
        usb.send(good);
        gamepad_poll();
        InputFramePad before = *gamepad_slot(0);
        ASSERT_EQ(before.buttons & A, A);
        usb.send(bad);
        gamepad_poll();
        EXPECT_EQ(memcmp(gamepad_slot(0), &before, sizeof before), 0);
        gamepad_set_rumble(0, 1.0f, 1.0f, 1000);
        std::vector<std::vector<u8>> out = usb.written();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].size(), 48u) << "still a USB DualSense report";
        gamepad_set_rumble(0, 0, 0, 0);
        usb.written();
    }
}

TEST_F(GamepadLayerTest, a_loaded_script_keeps_live_pads_out_of_the_frame) {
    FakeHid pad;
    ASSERT_TRUE(pad.open(0x09CC));
    pad.send(report_of(forms[2]));
    qv_commands_load("5:quit", 0);
    ASSERT_TRUE(qv_commands_active());
    memset(qv_engine()->pending.pads, 0, sizeof qv_engine()->pending.pads);
    gamepad_poll();
    EXPECT_EQ(gamepad_slot(0)->buttons & A, A) << "the pad is read";
    EXPECT_EQ(qv_engine()->pending.pads[0].connected, 0u) << "but the script's pads are the frame's";
    qv_commands_load("", 0);
}

}  // namespace
