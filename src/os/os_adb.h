// os_adb.h: finding standalone XR headsets and other Android devices attached to this machine
// through the Android Debug Bridge program: `adb devices -l` lists them, then each ready device
// is asked for its manufacturer, model and system features, and classed as a headset kind or as
// a flat device. Probe results are cached by serial, so a later listing asks only new devices.
// Callers: engine services (XR device choice); tests.
// Threads: a discovery record belongs to the thread that polls it; nothing here starts threads or
// takes locks. The pure helpers (parse, pick, kind and state names) may be called from any thread.
// Never: runs a shell on this machine (adb is started with an argument vector at the path the
// caller gives); hands adb a serial outside adb's own characters (letters, digits, '.', '_', ':'
// and '-'); blocks in a poll; logs (a failed child only ends its phase).
#pragma once

#include "lib/base.h"
#include "os/os_process.h"

struct Allocator;

enum {
    OS_ADB_MAX_DEVICES = 16,
    OS_ADB_CACHE_SIZE = 16,
    OS_ADB_OUTPUT_SIZE = 128 * 1024,  // bytes of child output kept (the last byte is the terminator)
    OS_ADB_DISCARD_SIZE = 16 * 1024,  // further output is read here and dropped
    OS_ADB_TEXT_SIZE = 128,           // serial, model and manufacturer kept per device, terminator included
    OS_ADB_LIST_TIMEOUT_MS = 10000,   // a listing that runs longer is killed
    OS_ADB_PROBE_TIMEOUT_MS = 15000,  // a probe that runs longer is killed
    OS_ADB_EXIT_GRACE_MS = 2000,      // after the exit, how long to wait for the output to end
};

// Device state, from the listing's second column.
enum OsAdbState {
    OS_ADB_STATE_DEVICE = 0,        // "device": ready
    OS_ADB_STATE_UNAUTHORIZED = 1,  // "unauthorized": the device has not accepted this machine
    OS_ADB_STATE_OFFLINE = 2,       // "offline"
    OS_ADB_STATE_OTHER = 3,         // "other": any other word
};

// Headset kind; the rules are tried in the order quest, pico, androidxr.
enum OsAdbKind {
    OS_ADB_KIND_FLAT = 0,       // "flat": none of the below
    OS_ADB_KIND_QUEST = 1,      // "quest": manufacturer exactly "Oculus" or "Meta"
    OS_ADB_KIND_PICO = 2,       // "pico": manufacturer contains "pico", ignoring case
    OS_ADB_KIND_ANDROIDXR = 3,  // "androidxr": the features hold "feature:android.software.xr.api.openxr"
};

// os_adb_poll results.
enum {
    OS_ADB_POLL_WORKING = 0,
    OS_ADB_POLL_DONE = 1,  // devices written
    OS_ADB_POLL_IDLE = 2,  // nothing running, or the listing failed
};

// os_adb_pick_device results.
enum {
    OS_ADB_PICK_ONE = 0,           // exactly one ready device matched (its index written)
    OS_ADB_PICK_NONE = 1,          // nothing ready matched
    OS_ADB_PICK_UNAUTHORIZED = 2,  // only unauthorized devices matched
    OS_ADB_PICK_SEVERAL = 3,       // more than one ready device matched
};

// One attached device. The texts are terminated; they point into the storage named where the
// record was made (the caller's allocator for os_adb_poll and os_adb_parse_devices).
struct OsAdbDevice {
    const char* serial;
    const char* model;         // the listing's "model:" field, replaced by ro.product.model once probed
    const char* manufacturer;  // empty until probed, then ro.product.manufacturer
    i32 state;                 // OsAdbState
    i32 kind;                  // OsAdbKind
    i32 probed;                // manufacturer, model and kind come from a probe
};

// A device as the discovery keeps it, its texts inside the record.
struct OsAdbSlot {
    char serial[OS_ADB_TEXT_SIZE];
    char model[OS_ADB_TEXT_SIZE];
    char manufacturer[OS_ADB_TEXT_SIZE];
    i32 state;
    i32 kind;
    i32 probed;
};

struct OsAdbCacheEntry {
    char serial[OS_ADB_TEXT_SIZE];
    char model[OS_ADB_TEXT_SIZE];
    char manufacturer[OS_ADB_TEXT_SIZE];
    i32 kind;
};

// The discovery state, owned by the caller; its buffers come from the allocator given to
// os_adb_init and are given back by os_adb_release.
struct OsAdbDiscovery {
    char* adb_path;
    Allocator* allocator;
    OsProcess child;
    i32 phase;      // 0 idle, 1 listing devices, 2 probing one device
    char* output;   // OS_ADB_OUTPUT_SIZE bytes: the child's output, terminated
    char* discard;  // OS_ADB_DISCARD_SIZE bytes
    u32 output_length;
    u32 output_ended;
    u64 start_ns;
    u64 exit_ns;
    i32 exited;
    i32 exit_code;  // -1 when it could not be read
    OsAdbSlot devices[OS_ADB_MAX_DEVICES];
    u32 device_count;
    u32 probe_index;
    i32 daemon_restarted;  // the listing was repeated once because adb started its server
    OsAdbCacheEntry cache[OS_ADB_CACHE_SIZE];
    u32 cache_count;
};

// Clears the record, copies the path and takes the buffers; true when the path is not empty and
// the buffers were had.
bool os_adb_init(OsAdbDiscovery* discovery, const char* adb_path, Allocator* allocator);
// Starts `adb devices -l`; false without a path, while busy or when adb does not start.
bool os_adb_list_start(OsAdbDiscovery* discovery);
// Steps the listing and the probes without blocking. On OS_ADB_POLL_DONE writes min(devices,
// capacity) records whose texts are copied into the allocator; *out_count is 0 otherwise.
i32 os_adb_poll(OsAdbDiscovery* discovery, OsAdbDevice* out, u32 capacity, u32* out_count, Allocator* allocator);
// Kills a running adb with everything it started and returns to idle.
void os_adb_cancel(OsAdbDiscovery* discovery);
// Cancels and gives the buffers back; the record is cleared.
void os_adb_release(OsAdbDiscovery* discovery);

// Parses `adb devices -l` output into at most capacity records whose texts point into a copy of
// the text made in the allocator. Lines whose serial is not in adb's characters are skipped.
u32 os_adb_parse_devices(const char* text, u32 length, OsAdbDevice* out, u32 capacity, Allocator* allocator);
// Chooses among devices by serial (exact) or model (contains, ASCII case and '_' / '-' alike);
// an empty or null name matches every device. An OS_ADB_PICK_ value.
i32 os_adb_pick_device(const OsAdbDevice* devices, u32 count, const char* name, u32* out_index);
i32 os_adb_headset_kind(const char* manufacturer, i32 has_openxr_feature);
const char* os_adb_kind_name(i32 kind);
i32 os_adb_kind_from_name(const char* name);
const char* os_adb_state_name(i32 state);
// True when the serial is 1 to 127 bytes of letters, digits, '.', '_', ':' and '-', and does not
// begin with '-' (it would read as an option).
bool os_adb_serial_valid(const char* serial, u32 length);
