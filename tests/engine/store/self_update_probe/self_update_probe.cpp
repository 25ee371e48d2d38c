// A small program built twice for the self-update tests, as version 1.0.0 and 2.0.0. Given
// "update <catalog url> <policy url> <public key in hex> <staging folder>", it checks the store
// for itself, downloads, applies over its own executable and relaunches (one line per step on
// standard output). Started with no arguments, it writes its version to the file named by
// QV_SELF_UPDATE_REPORT and ends. Given "bundle <zip> <target bundle> <sha512> <unpack tool>",
// it applies the bundle form alone and prints the apply's status. Given "relaunch <bundle>", it
// relaunches that bundle as its own new version (no opener: a bundle without this program's name
// inside fails) and prints whether it started. Given "install <root> <version>
// <catalog text file>", it installs that version of the engine from the catalog's first release.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "engine/store/engine_store.h"
#include "engine/store/internal/self_update_internal.h"
#include "engine/store/self_update.h"
#include "engine/store/store_platform.h"
#include "lib/data/qvtext.h"
#include "lib/data/reflect.h"
#include "os/os_env.h"

static u32 pump(u32 (*poll)(void*), void* job) {
    for (int i = 0; i < 60000; i++) {
        u32 r = poll(job);
        if (r) return r;
        usleep(1000);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        const char* report = getenv("QV_SELF_UPDATE_REPORT");
        if (!report) return 2;
        FILE* f = fopen(report, "w");
        if (!f) return 3;
        fputs(QV_PROBE_VERSION, f);
        fclose(f);
        return 0;
    }
    if (argc == 6 && strcmp(argv[1], "bundle") == 0) {
        SelfUpdateTools tools = {argv[5], "/bin/false"};
        self_update_tools_set(&tools);
        SelfUpdateApply* apply = self_update_apply_begin(argv[2], 1, argv[3], argv[4]);
        pump([](void* x) { return self_update_apply_poll((SelfUpdateApply*)x); }, apply);
        printf("applied %u\n", self_update_apply_status(apply));
        self_update_apply_destroy(apply);
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "relaunch") == 0) {
        SelfUpdateTools tools = {"/bin/false", "/bin/false"};
        self_update_tools_set(&tools);
        printf("relaunched %d\n", self_update_relaunch(argv[2], 1));
        return 0;
    }
    bool install = argc == 5 && strcmp(argv[1], "install") == 0;
    if (!install && (argc != 6 || strcmp(argv[1], "update") != 0)) return 2;
    u32 count = 0;
    const TypeDesc* const* types = engine_store_type_descs(&count);
    type_table_register(types, count);
    type_table_finalize();
    if (install) {
        Arena* arena = ARENA_CREATE(QV_MB(4), QV_KB(64));
        Allocator a;
        arena_allocator(&a, arena);
        OsFileData text = os_read_file(argv[4], &a);
        u32 size = 0;
        const QvReleasesManifest* m =
            text.ok ? (const QvReleasesManifest*)qvtext_cook_blob(String{(const char*)text.data, (u32)text.size},
                                                                  type_table_get("QvReleasesManifest"), &size, &a)
                    : nullptr;
        if (!m) return 15;
        const QvRelease* r = (const QvRelease*)blob_rel_resolve(&m->releases.offset);
        EngineStoreJob* job =
            engine_store_install_sdk(argv[2], "", (const QvReleaseComponent*)blob_rel_resolve(&r->components.offset),
                                     blob_ptr_count(&r->components), argv[3]);
        u32 result = pump([](void* j) { return engine_store_job_step((EngineStoreJob*)j); }, job);
        printf("installed %u\n", result);
        engine_store_job_free(job);
        return result == 1 ? 0 : 16;
    }
    u8 key[32];
    for (int i = 0; i < 32; i++) sscanf(argv[4] + 2 * i, "%2hhx", &key[i]);

    SelfUpdateCheckDesc desc = {};
    desc.catalog_url = argv[2];
    desc.policy_url = argv[3];
    desc.product = "qv-probe";
    desc.platform = store_platform_name(QV_STORE_PLATFORM_SELF);
    desc.current_version = QV_PROBE_VERSION;
    desc.public_key = key;
    SelfUpdateCheck* check = self_update_check_begin(&desc);
    u32 checked = pump([](void* c) { return self_update_check_poll((SelfUpdateCheck*)c); }, check);
    Arena* arena = ARENA_CREATE(QV_MB(4), QV_KB(64));
    Allocator a;
    arena_allocator(&a, arena);
    SelfUpdateInfo info = {};
    if (checked != 1 || !self_update_check_result(check, &info, &a)) return 10;
    self_update_check_destroy(check);
    printf("check %u %s\n", info.kind, info.version.value);
    if (info.kind == SELF_UPDATE_UP_TO_DATE) return 0;

    SelfUpdateDownloadDesc d = {info.url.value, argv[5], "qv-probe", info.sha512.value, info.size_bytes};
    SelfUpdateDownload* download = self_update_download_begin(&d);
    if (pump([](void* x) { return self_update_download_poll((SelfUpdateDownload*)x); }, download) != 1) return 11;
    const char* staged = self_update_download_path(download, &a);
    self_update_download_destroy(download);
    printf("downloaded %s\n", staged);

    char self[4096];
    if (!os_exe_path(self, sizeof self)) return 12;
    SelfUpdateApply* apply = self_update_apply_begin(staged, 0, self, info.sha512.value);
    u32 applied = pump([](void* x) { return self_update_apply_poll((SelfUpdateApply*)x); }, apply);
    printf("applied %u\n", self_update_apply_status(apply));
    self_update_apply_destroy(apply);
    if (applied != 1) return 13;
    fflush(stdout);
    return self_update_relaunch(self, 0) ? 0 : 14;
}
