// Tests of headset discovery through adb: the listing and probe parsers as tables, the polled
// discovery against a stand-in adb (a script that records its arguments), and the real adb with
// no device attached.
#include "os/os_adb.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "os/os_env.h"
#include "os/os_time.h"
#include "os_test_util.h"
#include "support/test_env.h"

TEST(OsAdb, device_listing_parses_into_serial_state_and_model) {
    const char* text =
        "* daemon not running; starting now at tcp:5037\r\n"
        "* daemon started successfully\r\n"
        "List of devices attached\r\n"
        "1WMHH000000001         device usb:1-1 product:hollywood model:Quest_3 device:eureka transport_id:1\r\n"
        "\r\n"
        "  emulator-5554\tdevice product:sdk transport_id:3  \n"
        "R58N000UNAUTH          unauthorized usb:1-2 transport_id:5\n"
        "192.168.1.5:5555       offline\n"
        "adb-XY12._adb-tls-connect._tcp recovery model:\n"
        "lonely\n"                        // no state: skipped
        "bad;serial device model:Evil\n"  // outside adb's characters: skipped
        "-s device model:Option\n"        // would read as an option: skipped
        "ZZZ device model:Last";          // no final line end
    struct Want {
        const char* serial;
        i32 state;
        const char* model;
    } want[] = {
        {"1WMHH000000001", OS_ADB_STATE_DEVICE, "Quest_3"},         {"emulator-5554", OS_ADB_STATE_DEVICE, ""},
        {"R58N000UNAUTH", OS_ADB_STATE_UNAUTHORIZED, ""},           {"192.168.1.5:5555", OS_ADB_STATE_OFFLINE, ""},
        {"adb-XY12._adb-tls-connect._tcp", OS_ADB_STATE_OTHER, ""}, {"ZZZ", OS_ADB_STATE_DEVICE, "Last"},
    };
    TestArena arena;
    OsAdbDevice out[16];
    u32 n = os_adb_parse_devices(text, cstr_len(text), out, 16, arena.get());
    ASSERT_EQ(n, QV_ARRAY_COUNT(want));
    for (u32 i = 0; i < n; i++) {
        EXPECT_STREQ(out[i].serial, want[i].serial) << i;
        EXPECT_EQ(out[i].state, want[i].state) << i;
        EXPECT_STREQ(out[i].model, want[i].model) << i;
        EXPECT_STREQ(out[i].manufacturer, "") << i;
        EXPECT_EQ(out[i].probed, 0) << i;
    }
    // Parsing stops at the capacity.
    EXPECT_EQ(os_adb_parse_devices(text, cstr_len(text), out, 2, arena.get()), 2u);
    EXPECT_STREQ(out[1].serial, "emulator-5554");
}

TEST(OsAdb, serials_are_taken_only_in_adbs_characters) {
    struct Case {
        const char* serial;
        bool valid;
    } cases[] = {
        {"1WMHH000000001", true},
        {"emulator-5554", true},
        {"192.168.1.5:5555", true},
        {"adb-XY12._adb-tls-connect._tcp", true},
        {"", false},
        {"-s", false},        // an option to adb
        {"a b", false},       // a blank splits the argument
        {"a;reboot", false},  // shell punctuation
        {"a\"b", false},      // a quote
        {"$(id)", false},
        {"caf\xC3\xA9", false},  // beyond ASCII
        {"a\nb", false},
    };
    for (const Case& c : cases) EXPECT_EQ(os_adb_serial_valid(c.serial, cstr_len(c.serial)), c.valid) << c.serial;
    std::string longest(OS_ADB_TEXT_SIZE - 1, 'a');
    EXPECT_TRUE(os_adb_serial_valid(longest.c_str(), (u32)longest.size()));
    longest += 'a';
    EXPECT_FALSE(os_adb_serial_valid(longest.c_str(), (u32)longest.size()));
}

TEST(OsAdb, headset_kinds_and_names) {
    struct Case {
        const char* manufacturer;
        i32 openxr;
        i32 kind;
    } cases[] = {
        {"Oculus", 0, OS_ADB_KIND_QUEST},
        {"Meta", 1, OS_ADB_KIND_QUEST},  // quest is tried first
        {"meta", 0, OS_ADB_KIND_FLAT},   // exactly, case included
        {"Meta Platforms", 0, OS_ADB_KIND_FLAT},
        {"PICO", 0, OS_ADB_KIND_PICO},
        {"Pico Technology", 1, OS_ADB_KIND_PICO},
        {"samsung", 1, OS_ADB_KIND_ANDROIDXR},
        {"samsung", 0, OS_ADB_KIND_FLAT},
        {"", 0, OS_ADB_KIND_FLAT},
    };
    for (const Case& c : cases) EXPECT_EQ(os_adb_headset_kind(c.manufacturer, c.openxr), c.kind) << c.manufacturer;
    for (i32 kind = OS_ADB_KIND_FLAT; kind <= OS_ADB_KIND_ANDROIDXR; kind++)
        EXPECT_EQ(os_adb_kind_from_name(os_adb_kind_name(kind)), kind);
    EXPECT_STREQ(os_adb_kind_name(9), "flat");
    EXPECT_EQ(os_adb_kind_from_name("vive"), OS_ADB_KIND_FLAT);
    EXPECT_STREQ(os_adb_state_name(OS_ADB_STATE_UNAUTHORIZED), "unauthorized");
    EXPECT_STREQ(os_adb_state_name(7), "other");
}

TEST(OsAdb, pick_device_by_serial_or_model) {
    OsAdbDevice devices[] = {
        {"S1", "Quest-3", "Meta", OS_ADB_STATE_DEVICE, OS_ADB_KIND_QUEST, 1},
        {"S2", "Pixel_8", "Google", OS_ADB_STATE_DEVICE, OS_ADB_KIND_FLAT, 1},
        {"S3", "Quest_Pro", "", OS_ADB_STATE_UNAUTHORIZED, OS_ADB_KIND_FLAT, 0},
        {"S4", "A8110", "", OS_ADB_STATE_OFFLINE, OS_ADB_KIND_FLAT, 0},
    };
    struct Case {
        const char* name;
        u32 count;
        i32 result;
        u32 index;
    } cases[] = {
        {"quest_3", 4, OS_ADB_PICK_ONE, 0},  // case and '_' / '-' alike
        {"S2", 4, OS_ADB_PICK_ONE, 1},       // serial, exactly
        {"s2", 4, OS_ADB_PICK_NONE, 0},      // serials are not folded
        {"quest", 4, OS_ADB_PICK_ONE, 0},    // the unauthorized Quest Pro does not count as ready
        {"pro", 4, OS_ADB_PICK_UNAUTHORIZED, 0}, {"A8110", 4, OS_ADB_PICK_NONE, 0},  // offline
        {"", 4, OS_ADB_PICK_SEVERAL, 0},         {nullptr, 1, OS_ADB_PICK_ONE, 0},  {"", 0, OS_ADB_PICK_NONE, 0},
    };
    for (const Case& c : cases) {
        u32 index = 99;
        EXPECT_EQ(os_adb_pick_device(devices, c.count, c.name, &index), c.result) << (c.name ? c.name : "null");
        if (c.result == OS_ADB_PICK_ONE) {
            EXPECT_EQ(index, c.index) << c.name;
        }
    }
}

// A stand-in adb: answers `devices -l` (telling of a server start the first time) and the probe,
// and appends each call's arguments, joined by '|', to calls.log beside it; in a folder of the
// given name when there is one.
struct FakeAdb {
    TempDir dir;
    std::string path;
    explicit FakeAdb(const char* folder = nullptr) {
        path = folder ? dir / folder : dir.path;
        if (folder) mkdir(path.c_str(), 0755);
        path += "/adb";
        std::ofstream(path) << R"(#!/bin/sh
here=$(dirname "$0")
(IFS='|'; echo "$*") >> "$here/calls.log"
if [ "$1" = devices ]; then
    if [ ! -e "$here/started" ]; then
        touch "$here/started"
        echo "* daemon not running; starting now at tcp:5037"
        echo "* daemon started successfully" >&2
    fi
    echo "List of devices attached"
    echo "1WMHH000000001         device usb:1-1 product:hollywood model:Quest_3 transport_id:1"
    echo "PA7A10MGH0000          device product:PICO model:A8110 transport_id:2"
    echo "emulator-5554          device product:sdk model:sdk_gphone transport_id:3"
    echo "XR0001                 device model:XR_Dev transport_id:4"
    echo "R58N000UNAUTH          unauthorized usb:1-2 transport_id:5"
    echo
    exit 0
fi
case "$2" in
    1WMHH000000001) printf 'Meta\r\nQuest 3\r\nfeature:android.hardware.vr.high_performance\r\n' ;;
    PA7A10MGH0000) printf 'PICO\nA8110\n' ;;
    emulator-5554) printf 'Google\nsdk_gphone\nfeature:android.software.xr.api.openxr.extra\n' ;;
    XR0001) printf 'Samsung\n\nfeature:android.software.xr.api.openxr=1\n' ;;
    *) exit 1 ;;
esac
)";
        chmod(path.c_str(), 0755);
    }
    std::string calls() const {
        std::ifstream in(path.substr(0, path.size() - 3) + "calls.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Polls until the discovery reports, at most 20 s.
static i32 poll_until_done(OsAdbDiscovery* d, OsAdbDevice* out, u32 capacity, u32* count, Allocator* a) {
    u64 until = os_now_ns() + 20000000000ull;
    i32 r;
    while ((r = os_adb_poll(d, out, capacity, count, a)) == OS_ADB_POLL_WORKING && os_now_ns() < until)
        os_sleep_us(5000);
    return r;
}

TEST(OsAdb, discovery_lists_probes_classifies_and_caches) {
    FakeAdb adb;
    TestArena arena;
    OsAdbDiscovery* d = new OsAdbDiscovery;
    ASSERT_TRUE(os_adb_init(d, adb.path.c_str(), arena.get()));
    EXPECT_EQ(os_adb_poll(d, nullptr, 0, nullptr, arena.get()), OS_ADB_POLL_IDLE);
    ASSERT_TRUE(os_adb_list_start(d));
    EXPECT_FALSE(os_adb_list_start(d));  // busy

    OsAdbDevice out[8];
    u32 count = 0;
    ASSERT_EQ(poll_until_done(d, out, 8, &count, arena.get()), OS_ADB_POLL_DONE);
    EXPECT_EQ(d->daemon_restarted, 1);
    struct Want {
        const char* serial;
        const char* manufacturer;
        const char* model;
        i32 state, kind, probed;
    } want[] = {
        {"1WMHH000000001", "Meta", "Quest 3", OS_ADB_STATE_DEVICE, OS_ADB_KIND_QUEST, 1},
        {"PA7A10MGH0000", "PICO", "A8110", OS_ADB_STATE_DEVICE, OS_ADB_KIND_PICO, 1},
        // A feature line that only begins like the OpenXR feature does not count.
        {"emulator-5554", "Google", "sdk_gphone", OS_ADB_STATE_DEVICE, OS_ADB_KIND_FLAT, 1},
        // An empty model line keeps the listing's model.
        {"XR0001", "Samsung", "XR_Dev", OS_ADB_STATE_DEVICE, OS_ADB_KIND_ANDROIDXR, 1},
        {"R58N000UNAUTH", "", "", OS_ADB_STATE_UNAUTHORIZED, OS_ADB_KIND_FLAT, 0},
    };
    ASSERT_EQ(count, QV_ARRAY_COUNT(want));
    for (u32 i = 0; i < count; i++) {
        EXPECT_STREQ(out[i].serial, want[i].serial);
        EXPECT_STREQ(out[i].manufacturer, want[i].manufacturer) << want[i].serial;
        EXPECT_STREQ(out[i].model, want[i].model) << want[i].serial;
        EXPECT_EQ(out[i].state, want[i].state) << want[i].serial;
        EXPECT_EQ(out[i].kind, want[i].kind) << want[i].serial;
        EXPECT_EQ(out[i].probed, want[i].probed) << want[i].serial;
    }
    // Two listings (the first started the server), one probe per ready device with the serial and
    // the device's script as single arguments; the unauthorized device is never asked.
    const char* probe = "|shell|getprop ro.product.manufacturer; getprop ro.product.model; pm list features\n";
    std::string expected = std::string("devices|-l\ndevices|-l\n") + "-s|1WMHH000000001" + probe + "-s|PA7A10MGH0000" +
                           probe + "-s|emulator-5554" + probe + "-s|XR0001" + probe;
    EXPECT_EQ(adb.calls(), expected);

    // A second listing takes every probed device from the cache: one more call in all.
    ASSERT_TRUE(os_adb_list_start(d));
    ASSERT_EQ(poll_until_done(d, out, 2, &count, arena.get()), OS_ADB_POLL_DONE);
    EXPECT_EQ(count, 2u);  // the capacity
    EXPECT_STREQ(out[1].manufacturer, "PICO");
    EXPECT_EQ(out[1].kind, OS_ADB_KIND_PICO);
    EXPECT_EQ(adb.calls(), expected + "devices|-l\n");
    os_adb_release(d);
    delete d;
}

// adb's path goes to the child as it stands: a folder name with a double quote or blanks still
// starts this adb, not a program at another path.
TEST(OsAdb, an_adb_in_a_folder_with_double_quotes_and_blanks_is_the_one_started) {
    FakeAdb adb("two \"q\" s");
    TestArena arena;
    OsAdbDiscovery* d = new OsAdbDiscovery;
    ASSERT_TRUE(os_adb_init(d, adb.path.c_str(), arena.get()));
    ASSERT_TRUE(os_adb_list_start(d));
    OsAdbDevice out[8];
    u32 count = 0;
    ASSERT_EQ(poll_until_done(d, out, 8, &count, arena.get()), OS_ADB_POLL_DONE);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(adb.calls().rfind("devices|-l\ndevices|-l\n-s|1WMHH000000001|shell|", 0), 0u) << adb.calls();
    os_adb_release(d);
    delete d;
}

TEST(OsAdb, failures_end_the_phase) {
    TestArena arena;
    OsAdbDiscovery* d = new OsAdbDiscovery;
    EXPECT_FALSE(os_adb_init(d, "", arena.get()));
    EXPECT_FALSE(os_adb_list_start(d));
    // A program that exits with an error: the listing ends idle with no devices.
    char f[256];
    ASSERT_TRUE(os_find_program("false", f, sizeof f));
    ASSERT_TRUE(os_adb_init(d, f, arena.get()));
    ASSERT_TRUE(os_adb_list_start(d));
    OsAdbDevice out[4];
    u32 count = 7;
    EXPECT_EQ(poll_until_done(d, out, 4, &count, arena.get()), OS_ADB_POLL_IDLE);
    EXPECT_EQ(count, 0u);
    // A cancelled listing returns to idle at once and can start again.
    char sleep_path[256];
    ASSERT_TRUE(os_find_program("sleep", sleep_path, sizeof sleep_path));
    os_adb_release(d);
    ASSERT_TRUE(os_adb_init(d, sleep_path, arena.get()));
    ASSERT_TRUE(os_adb_list_start(d));  // "sleep devices -l" fails at once, but cancel first
    os_adb_cancel(d);
    EXPECT_EQ(os_adb_poll(d, out, 4, &count, arena.get()), OS_ADB_POLL_IDLE);
    EXPECT_TRUE(os_adb_list_start(d));
    os_adb_release(d);
    delete d;
}

// A loopback port the system has just handed out as free (one derived from the pid could be taken).
static std::string adb_test_free_port() {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t at_len = sizeof at;
    bool ok =
        probe >= 0 && bind(probe, (sockaddr*)&at, sizeof at) == 0 && getsockname(probe, (sockaddr*)&at, &at_len) == 0;
    if (probe >= 0) close(probe);
    return ok ? std::to_string(ntohs(at.sin_port)) : std::string();
}

TEST(OsAdb, real_adb_with_no_device_lists_none) {
    char adb[256];
    if (!os_find_program("adb", adb, sizeof adb)) GTEST_SKIP() << "adb is not installed";
    // A server of the test's own: its own port, home folder and folder for its log, ended when the
    // test ends.
    TempDir home;
    TestEnv env;
    env.set("HOME", home.path.c_str());
    env.set("TMPDIR", home.path.c_str());
    env.set("ANDROID_SDK_HOME", nullptr);
    env.set("ADB_VENDOR_KEYS", nullptr);
    TestArena arena;
    OsAdbDiscovery* d = nullptr;
    OsAdbDevice out[4];
    u32 count = 7;
    i32 r = OS_ADB_POLL_WORKING;
    // Another program may take the port between the probe and the server's bind: adb then cannot
    // start its server ("failed to check server version") and the listing is run again on a new port.
    for (u32 attempt = 0; attempt < 5; attempt++) {
        std::string port = adb_test_free_port();
        ASSERT_FALSE(port.empty());
        env.set("ANDROID_ADB_SERVER_PORT", port.c_str());
        if (d) os_adb_release(d);
        delete d;
        d = new OsAdbDiscovery;
        ASSERT_TRUE(os_adb_init(d, adb, arena.get()));
        ASSERT_TRUE(os_adb_list_start(d));
        count = 7;
        r = poll_until_done(d, out, 4, &count, arena.get());
        if (r == OS_ADB_POLL_DONE || !strstr(d->output, "failed to check server version")) break;
    }
    std::string kill = std::string("\"") + adb + "\" kill-server";
    OsCmdResult killed = os_cmd_run(kill.c_str(), 0, arena.get());
    EXPECT_EQ(r, OS_ADB_POLL_DONE) << d->output;
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(killed.ok) << (killed.output ? killed.output : "");
    os_adb_release(d);
    delete d;
}
