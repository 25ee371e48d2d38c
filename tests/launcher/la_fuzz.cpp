// Fuzz entry for the launcher's two readers of outside files: the first byte picks the build
// manifest (even) or the device file (odd), the rest is the file. Whatever the bytes, a reader
// stays inside them and what it accepts obeys its rules: manifest paths pass the path rule with no
// path twice and an exe that passes it too; a device sign-up has a name, a host name and a port.
// The test la_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "launcher/la_base.h"
#include "launcher/la_patch.h"
#include "lib/thread_context.h"
#include "os/os_file.h"
#include "support/test_temp_dir.h"

static void check(bool ok) {
    if (!ok) abort();
}

static void fuzz_manifest(const char* text, u32 size) {
    Arena* arena = arena_create_raw(QV_MB(64), 0);
    Allocator a;
    arena_allocator(&a, arena);
    ManifestEntry* entries = nullptr;
    u32 count = 0;
    char exe[128] = {}, version[128] = {};
    ManifestIndex index;
    if (manifest_parse(text, size, &a, &entries, &count, exe, version, &index)) {
        check(count >= 1 && count <= size / 90 + 1);
        for (u32 i = 0; i < count; i++) {
            check(manifest_path_ok(entries[i].path) == 1);
            check(manifest_index_find(&index, entries, entries[i].path) == &entries[i]);
            for (u32 j = 0; j < i; j++) check(!cstr_eq(entries[j].path, entries[i].path));
        }
        check(!exe[0] || manifest_path_ok(exe));
    }
    arena_destroy(arena);
}

// The device file goes through a real file in a home folder made once.
static LauncherState* device_state() {
    static LauncherState* ls;
    if (ls) return ls;
    ls = (LauncherState*)calloc(1, LAUNCHER_STATE_SIZE);
    static TestTempDir home("qv-launcher-fuzz");
    check(!home.path.empty());
    ls->options.home = home.c_str();
    check(launcher_state_init(ls) && launcher_home_init(ls));
    return ls;
}

static void fuzz_device(const char* text, u32 size) {
    LauncherState* ls = device_state();
    std::string path = std::string(ls->home) + "/device.json";
    // A new file each time: truncating one that is still being written back waits for the disk.
    os_delete_file(path.c_str());
    check(os_write_file(path.c_str(), text, size) == 1);
    memset(ls->name, 0, sizeof ls->name);
    if (launcher_device_read(ls)) {
        check(ls->name[0] && ls->port >= 1 && ls->port <= 65535);
        check(launcher_host_ok(ls->host, cstr_len(ls->host)));
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    // Both readers take a terminated text.
    std::string text((const char*)data + 1, size - 1);
    if (data[0] & 1) {
        fuzz_device(text.c_str(), (u32)text.size());
    } else {
        fuzz_manifest(text.c_str(), (u32)text.size());
    }
    return 0;
}
