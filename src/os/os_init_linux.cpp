// Platform start over Linux: signals, descriptors and limits, clocks, descriptions of the system,
// the per-user folder, and the platform's worker pool.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>

#include "lib/thread_context.h"
#include "os/os_cpu_topology.h"
#include "os/internal/os_inherited.h"
#include "os/os_crash.h"
#include "os/os_env.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_memory.h"
#include "os/os_thread.h"
#include "os/os_time.h"

static std::atomic<u32> g_initialized;
static std::atomic<u32> g_early_done;
static OsSystemInfo g_system_info;
static u32 g_cpu_count = 1;

static void os_early_init(void) {
    if (g_early_done.exchange(1)) return;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    g_cpu_count = n > 0 ? (u32)n : 1;
    os_time_calibrate();
}

// Descriptors inherited from the parent stay open in this process but do not leak further into
// the children it starts; everything this layer opens itself uses O_CLOEXEC. The ones found here
// are noted: they are the only ones a parent may later name by number (os_event.h).
static void mark_inherited_cloexec(void) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    int own = dirfd(dir);
    while (struct dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end || fd <= 2 || fd == own) continue;
        int flags = fcntl((int)fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC)) continue;
        fcntl((int)fd, F_SETFD, flags | FD_CLOEXEC);
        os_inherited_record((int)fd);
    }
    closedir(dir);
}

static void raise_file_limit(void) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
}

// Copies src into a fixed field of cap bytes with blanks and line ends trimmed at both ends.
static void copy_trimmed(char* dst, u32 cap, const char* src, u32 len) {
    while (len > 0 && (*src == ' ' || *src == '\t')) src++, len--;
    while (len > 0 && (src[len - 1] == ' ' || src[len - 1] == '\t' || src[len - 1] == '\r' || src[len - 1] == '\n'))
        len--;
    if (len > cap - 1) len = cap - 1;
    memcpy(dst, src, len);
    dst[len] = 0;
}

i64 os_read_small_file(const char* path, char* buf, u32 capacity) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    i64 total = 0;
    while ((u64)total + 1 < capacity) {
        ssize_t n = read(fd, buf + total, capacity - 1 - (u32)total);
        if (n <= 0) break;
        total += n;
    }
    close(fd);
    buf[total] = 0;
    return total;
}

static void describe_system(void) {
    OsSystemInfo* info = &g_system_info;
    memcpy(info->name, "Linux", 6);
    char release[512];
    char pretty[256] = "";
    if (os_read_small_file("/etc/os-release", release, sizeof release) > 0) {
        const char* p = strstr(release, "PRETTY_NAME=");
        if (p) {
            p += 12;
            if (*p == '"') p++;
            u32 len = 0;
            while (p[len] && p[len] != '"' && p[len] != '\n' && len < sizeof pretty - 1) len++;
            memcpy(pretty, p, len);
            pretty[len] = 0;
        }
    }
    struct utsname uts;
    const char* kernel = uname(&uts) == 0 ? uts.release : "";
    char text[512];
    int len =
        pretty[0] ? snprintf(text, sizeof text, "%s (%s)", pretty, kernel) : snprintf(text, sizeof text, "%s", kernel);
    if (len < 0) len = 0;
    if ((u32)len >= sizeof text) len = sizeof text - 1;
    copy_trimmed(info->version, sizeof info->version, text, (u32)len);
    struct sysinfo si;
    info->total_memory = sysinfo(&si) == 0 ? (u64)si.totalram * (u64)si.mem_unit : 0;
}

void os_crash_handlers_install(void) {
    os_early_init();
    os_crash_signal_install();
    os_exception_filter_install();
}

void os_init(void) {
    if (g_initialized.load(std::memory_order_acquire)) return;
    os_early_init();
    // Sleeps wake within a microsecond of their deadline instead of the default 50 us slack;
    // threads started later inherit it.
    if (prctl(PR_SET_TIMERSLACK, 1000ul, 0, 0, 0) != 0)
        QV_LOG_WARN("os", "os_init: timer slack of 1 us refused; sleeps keep the default slack");
    // A peer that closes a socket must fail the write, not end the process.
    signal(SIGPIPE, SIG_IGN);
    mark_inherited_cloexec();
    raise_file_limit();
    os_process_start_mark();
    os_crash_handlers_install();
    g_initialized.store(1, std::memory_order_release);
    os_cpu_info_build();
    describe_system();
    os_log_session_open();
}

i32 os_initialized(void) {
    return g_initialized.load(std::memory_order_acquire) ? 1 : 0;
}

// ---- Per-user folder and executable name ----

static bool make_dir(const char* path) {
    if (mkdir(path, 0700) == 0 || errno == EEXIST) {
        struct stat st;
        return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
    }
    return false;
}

// Creates path and its missing parents (path is modified and restored).
static bool make_dirs(char* path) {
    for (char* p = path + 1; *p; p++) {
        if (*p != '/') continue;
        *p = 0;
        bool ok = make_dir(path);
        *p = '/';
        if (!ok) return false;
    }
    return make_dir(path);
}

// The local data folder: LOCALAPPDATA when set (tools that mimic the other platform), else
// $XDG_DATA_HOME, else ~/.local/share. Its length, or 0.
static u32 local_data_dir(char* out, u32 capacity) {
    char base[4096];
    const char* suffix = "";
    if (os_env_length("LOCALAPPDATA") >= (i64)sizeof base) return 0;  // set, but no path fits
    if (os_env_get("LOCALAPPDATA", base, sizeof base) == 0 &&
        (os_env_get("XDG_DATA_HOME", base, sizeof base) == 0 || base[0] != '/')) {
        if (os_env_get("HOME", base, sizeof base) == 0 || base[0] != '/') return 0;
        suffix = "/.local/share";
    }
    u32 a = (u32)strlen(base), b = (u32)strlen(suffix);
    if (a + b + 1 > capacity) return 0;
    memcpy(out, base, a);
    memcpy(out + a, suffix, b + 1);
    u32 len = a + b;
    while (len > 1 && out[len - 1] == '/') out[--len] = 0;
    return len;
}

u32 os_local_data_dir(char* out, u32 capacity) {
    if (!out || capacity == 0) return 0;
    u32 len = local_data_dir(out, capacity);
    if (len == 0) out[0] = 0;
    return len;
}

// One password-database field of this process's account (0 name, 1 home folder).
static u32 account_field(int which, char* out, u32 capacity) {
    if (!out || capacity == 0) return 0;
    out[0] = 0;
    struct passwd pw, *found = nullptr;
    char scratch[4096];
    if (getpwuid_r(getuid(), &pw, scratch, sizeof scratch, &found) != 0 || !found) return 0;
    const char* value = which == 0 ? found->pw_name : found->pw_dir;
    u32 len = value ? (u32)strlen(value) : 0;
    if (len == 0 || len + 1 > capacity) return 0;
    memcpy(out, value, len + 1);
    return len;
}

u32 os_account_name(char* out, u32 capacity) {
    return account_field(0, out, capacity);
}

u32 os_account_home(char* out, u32 capacity) {
    return account_field(1, out, capacity);
}

u32 os_user_dir(const char* name, char* out, u32 capacity) {
    if (!out || capacity == 0) return 0;
    out[0] = 0;
    // The data folder goes straight into out: the caller's capacity is the only bound on its length.
    char base[256];
    u32 folder_len = local_data_dir(out, capacity);
    u32 base_len = os_exe_base_name(base, sizeof base);
    if (folder_len == 0 || base_len == 0) {
        out[0] = 0;
        return 0;
    }
    u32 name_len = name ? (u32)strlen(name) : 0;
    u32 need = folder_len + 1 + base_len + (name_len ? 1 + name_len : 0);
    if (capacity < need + 1) {
        out[0] = 0;
        return 0;
    }
    out[folder_len] = '/';
    memcpy(out + folder_len + 1, base, base_len + 1);
    if (!make_dirs(out)) {
        out[0] = 0;
        return 0;
    }
    if (name_len) {
        u32 at = folder_len + 1 + base_len;
        out[at] = '/';
        memcpy(out + at + 1, name, name_len + 1);
        if (!make_dirs(out)) {
            out[0] = 0;
            return 0;
        }
    }
    return need;
}

// Longest executable path accepted (the kernel's path limit less the terminator).
#define QV_OS_EXE_PATH_MAX 4095u

u32 os_exe_base_name(char* out, u32 capacity) {
    if (!out || capacity == 0) return 0;
    // The link is read into scratch one byte longer than the longest path the kernel returns, so
    // a deep install folder is never cut and a longer answer is detected.
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    const u32 scratch_size = QV_OS_EXE_PATH_MAX + 2;
    char* path = (char*)arena_push(scope.arena, scratch_size, 1, 0);
    ssize_t n = readlink("/proc/self/exe", path, scratch_size - 1);
    u32 result = 0;
    if (n > 0 && (u64)n <= QV_OS_EXE_PATH_MAX) {
        path[n] = 0;
        const char* slash = strrchr(path, '/');
        const char* start = slash ? slash + 1 : path;
        const char* dot = strrchr(start, '.');
        u32 len = dot ? (u32)(dot - start) : (u32)strlen(start);
        if (len > 0 && len + 1 <= capacity) {
            memcpy(out, start, len);
            out[len] = 0;
            result = len;
        }
    }
    temp_alloc_scope_end(&scope);
    return result;
}

char** os_args_utf8(i32 count, const char* const* args) {
    if (count < 0 || (count > 0 && !args)) return nullptr;
    u64 total = ((u64)count + 1) * sizeof(char*);
    for (i32 i = 0; i < count; i++) {
        if (!args[i] || os_utf8_prefix_len(args[i], 0xFFFFFFFFu) < 0) return nullptr;
        total += strlen(args[i]) + 1;
    }
    char** block = (char**)os_alloc(total);
    if (!block) return nullptr;
    char* text = (char*)(block + count + 1);
    for (i32 i = 0; i < count; i++) {
        u64 len = strlen(args[i]) + 1;
        memcpy(text, args[i], len);
        block[i] = text;
        text += len;
    }
    block[count] = nullptr;
    return block;
}

// ---- Descriptions and constant queries ----

const OsSystemInfo* os_system_info(void) {
    return &g_system_info;
}

static i32 copy_out(char* out, i32 capacity, const char* text, u32 len) {
    if (!out || capacity <= 0) return 0;
    out[0] = 0;
    if (len == 0 || len + 1 > (u32)capacity) return 0;
    memcpy(out, text, len);
    out[len] = 0;
    return (i32)len;
}

i32 os_machine_id(char* out, i32 capacity) {
    char buf[128];
    i64 n = os_read_small_file("/etc/machine-id", buf, sizeof buf);
    if (n <= 0) return copy_out(out, capacity, "", 0);
    char id[128];
    copy_trimmed(id, sizeof id, buf, (u32)n);
    return copy_out(out, capacity, id, (u32)strlen(id));
}

i32 os_openxr_active_runtime(char* out, i32 capacity) {
    char path[4096];
    const char* config = getenv("XDG_CONFIG_HOME");
    const char* home = getenv("HOME");
    const char* candidates[2] = {nullptr, "/etc/xdg/openxr/1/active_runtime.json"};
    if (config && config[0] == '/') {
        snprintf(path, sizeof path, "%s/openxr/1/active_runtime.json", config);
        candidates[0] = path;
    } else if (home && home[0] == '/') {
        snprintf(path, sizeof path, "%s/.config/openxr/1/active_runtime.json", home);
        candidates[0] = path;
    }
    for (const char* c : candidates) {
        if (!c) continue;
        char resolved[4096];
        if (!realpath(c, resolved)) continue;
        return copy_out(out, capacity, resolved, (u32)strlen(resolved));
    }
    return copy_out(out, capacity, "", 0);
}

i32 os_registry_read_string(void* root, const char* sub_key, const char* value_name, u32 flags, char* out, i32 capacity,
                            void* scratch_allocator) {
    (void)root, (void)sub_key, (void)value_name, (void)flags, (void)scratch_allocator;
    if (out && capacity > 0) out[0] = 0;
    return 0;
}

u32 os_cpu_count(void) {
    os_early_init();
    return g_cpu_count;
}

i32 os_max_threads(void) {
    return -1;
}

i32 os_cpu_quota(void) {
    u32 q = os_cpu_info()->processor_quota;
    return q ? (i32)q : -1;
}

void os_per_frame(void) {}
i32 os_has_touch(void) {
    return 0;
}
i32 os_is_mobile(void) {
    return 0;
}

// ---- Worker pool ----

#define QV_OS_POOL_QUEUE 1024u

struct PoolJob {
    OsPoolCallback* callback;
    void* context;
};

static pthread_mutex_t g_pool_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_pool_wake = PTHREAD_COND_INITIALIZER;
static PoolJob g_pool_jobs[QV_OS_POOL_QUEUE];
static u32 g_pool_head, g_pool_count;
static u32 g_pool_workers, g_pool_idle;
static thread_local u32 t_pool_worker;

static void* pool_worker(void*) {
    t_pool_worker = 1;
    os_thread_stack_guarantee();
    os_thread_set_name_current("qv-pool");
    pthread_mutex_lock(&g_pool_lock);
    for (;;) {
        while (g_pool_count == 0) {
            g_pool_idle++;
            pthread_cond_wait(&g_pool_wake, &g_pool_lock);
            g_pool_idle--;
        }
        PoolJob job = g_pool_jobs[g_pool_head];
        g_pool_head = (g_pool_head + 1) % QV_OS_POOL_QUEUE;
        g_pool_count--;
        pthread_mutex_unlock(&g_pool_lock);
        job.callback(job.context);
        // Scratch left on the thread's own arena by a job never reaches the next one.
        tctx_reset_temp_arenas();
        pthread_mutex_lock(&g_pool_lock);
    }
    return nullptr;
}

i32 os_threadpool_submit(OsPoolCallback* callback, void* context) {
    if (!callback) return 0;
    pthread_mutex_lock(&g_pool_lock);
    if (g_pool_count == QV_OS_POOL_QUEUE) {
        pthread_mutex_unlock(&g_pool_lock);
        return 0;
    }
    // Start another worker while every existing one is busy, up to one per processor.
    if (g_pool_idle <= g_pool_count && g_pool_workers < os_cpu_count()) {
        pthread_t thread;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&thread, &attr, pool_worker, nullptr) == 0) g_pool_workers++;
        pthread_attr_destroy(&attr);
    }
    if (g_pool_workers == 0) {
        pthread_mutex_unlock(&g_pool_lock);
        return 0;
    }
    g_pool_jobs[(g_pool_head + g_pool_count) % QV_OS_POOL_QUEUE] = PoolJob{callback, context};
    g_pool_count++;
    pthread_cond_signal(&g_pool_wake);
    pthread_mutex_unlock(&g_pool_lock);
    return 1;
}

void os_threadpool_lower_priority(void) {
    if (!t_pool_worker) return;
    // Below normal: a nice value of 2 over the process's default of 0.
    setpriority(PRIO_PROCESS, (id_t)os_thread_id(), 2);
}
