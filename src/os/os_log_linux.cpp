// os_log_linux.cpp: the log over Linux. The console is a file descriptor (colours only on a
// terminal whose TERM is not "dumb"), the session file is opened with O_DSYNC so that each line
// is on disk when its write returns, and the log lock is a statically initialised recursive
// pthread mutex: it works before platform start-up and lets a hook log from inside the lock.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_init.h"
#include "os/os_log.h"

static pthread_mutex_t g_log_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

static std::atomic<i32> g_min_level{0};
static std::atomic<i32> g_use_stderr{0};

// Used only under the log lock. A hook may log, and its record's message must outlive the lines
// it logs: each nesting level formats into a message buffer of its own (levels past the last share
// it). The line is done with before the hook runs, so one serves every level.
#define QV_LOG_NEST_MAX 4u
static char g_message[QV_LOG_NEST_MAX][QV_LOG_MESSAGE_SIZE];
static u32 g_nest;
static char g_line[QV_LOG_LINE_SIZE];

static int g_session_fd = -1;
static char g_session_path[QV_LOG_PATH_SIZE];

static u8 g_tail[QV_LOG_TAIL_SIZE];
static std::atomic<u32> g_tail_pos{0};
static std::atomic<u32> g_tail_wrapped{0};

static std::atomic<OsLogHook> g_hook{nullptr};
static void* g_hook_user;
static std::atomic<u32> g_hook_installed{0};
static std::atomic<i32> g_hook_in_flight{0};

struct LogExpectWindow {
    u32 open;
    u32 count;
};
static thread_local LogExpectWindow t_expect;

// The log's clock origin: taken when the program is loaded, the earliest point the platform layer
// has, so lines logged before platform start-up still carry their time.
static u64 monotonic_ns(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec;
}
static const u64 g_clock_origin_ns = monotonic_ns();

struct LogLevelStyle {
    const char* name;
    const char* colour;
};

static LogLevelStyle level_style(i32 level) {
    switch (level) {
        case OS_LOG_VERBOSE:
            return {"VERBOSE", "\x1b[90m"};
        case OS_LOG_INFO:
            return {"INFO", ""};
        case OS_LOG_WARN:
            return {"WARN", "\x1b[33m"};
        case OS_LOG_ERROR:
            return {"ERROR", "\x1b[31m"};
        default:
            return {"UNKNOWN", ""};
    }
}

static void* fd_handle(int fd) {
    return (void*)(intptr_t)fd;
}

static bool stream_takes_colour(int fd) {
    if (!isatty(fd)) return false;
    const char* term = getenv("TERM");
    return !(term && strcmp(term, "dumb") == 0);
}

// The last backslash wins (so "os/" stays in front of platform files), else the last slash.
static const char* short_file(const char* path) {
    if (!path) return "";
    const char* back = strrchr(path, '\\');
    if (back) return back + 1;
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void os_console_write(void* handle, const void* bytes, u32 length) {
    intptr_t fd = (intptr_t)handle;
    if (fd <= 0 || !bytes) return;
    // A Linux terminal takes UTF-8 as it is: no conversion, so no chunking by characters either.
    const u8* p = (const u8*)bytes;
    while (length > 0) {
        ssize_t w = write((int)fd, p, length);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        length -= (u32)w;
    }
}

void os_console_write_cstr(void* handle, const char* text) {
    if (text) os_console_write(handle, text, (u32)strlen(text));
}

static void tail_append_locked(const void* bytes, u32 length) {
    const u8* p = (const u8*)bytes;
    if (length > QV_LOG_TAIL_SIZE) {
        p += length - QV_LOG_TAIL_SIZE;
        length = QV_LOG_TAIL_SIZE;
    }
    u32 old = g_tail_pos.fetch_add(length);
    u32 now = old + length;
    if (now < old || now >= QV_LOG_TAIL_SIZE) g_tail_wrapped.store(1);
    u32 at = old % QV_LOG_TAIL_SIZE;
    u32 first = QV_LOG_TAIL_SIZE - at < length ? QV_LOG_TAIL_SIZE - at : length;
    memcpy(g_tail + at, p, first);
    memcpy(g_tail, p + first, length - first);
}

void os_log_tail_append(const void* bytes, u32 length) {
    if (!bytes || length == 0) return;
    pthread_mutex_lock(&g_log_lock);
    tail_append_locked(bytes, length);
    pthread_mutex_unlock(&g_log_lock);
}

u32 os_log_tail_copy(void* out, u32 capacity) {
    if (!out) return 0;
    u32 pos = g_tail_pos.load();
    u32 avail = g_tail_wrapped.load() ? QV_LOG_TAIL_SIZE : pos;
    u32 take = avail < capacity ? avail : capacity;
    // Oldest kept byte sits at pos - take (mod ring size) since the newest byte is at pos - 1.
    u32 start = (pos - take) % QV_LOG_TAIL_SIZE;
    u32 first = QV_LOG_TAIL_SIZE - start < take ? QV_LOG_TAIL_SIZE - start : take;
    memcpy(out, g_tail + start, first);
    memcpy((u8*)out + first, g_tail, take - first);
    return take;
}

static void hook_call(i32 level, const char* tag, const char* file, i32 line, const char* message, u32 length) {
    if (!g_hook.load()) return;
    g_hook_in_flight.fetch_add(1);
    OsLogHook hook = g_hook.load();
    if (hook) {
        OsLogRecord record;
        record.level = level;
        record.tag = (tag && tag[0]) ? tag : "main";
        record.file = file ? file : "";
        record.line = line;
        record.message = message ? message : "";
        record.length = message ? length : 0;
        hook(&record, g_hook_user);
    }
    g_hook_in_flight.fetch_sub(1);
}

void os_log(i32 level, const char* tag, const char* pattern, const FmtArgs* args, const char* file, u32 line) {
    if (level < g_min_level.load(std::memory_order_relaxed)) return;
    LogLevelStyle style = level_style(level);
    int fd = (level == OS_LOG_VERBOSE || level == OS_LOG_INFO) && !g_use_stderr.load() ? 1 : 2;
    bool colour = style.colour[0] && stream_takes_colour(fd);
    const char* file_name = short_file(file);
    f64 ms = (f64)(monotonic_ns() - g_clock_origin_ns) * 0.000001;
    ThreadContext* ctx = tctx_current();
    u32 slot = ctx ? ctx->slot : 0;

    pthread_mutex_lock(&g_log_lock);
    char* message = g_message[g_nest < QV_LOG_NEST_MAX ? g_nest : QV_LOG_NEST_MAX - 1];
    g_nest++;
    u32 message_len = (u32)fmt_buf(message, QV_LOG_MESSAGE_SIZE, pattern ? pattern : "", args);

    StringBuilder sb;
    sb_init(&sb, g_line, sizeof g_line);
    sb_fmt(&sb, "[T%: % ", FMT_ARGS(slot, style.name));
    u32 prefix_len = (u32)sb.length;
    u64 tenths = (u64)((f32)ms * 0.01f + 0.5f);
    sb_append_u64(&sb, tenths / 10);
    sb_append_char(&sb, '.');
    sb_append_char(&sb, (char)('0' + tenths % 10));
    u32 time_len = (u32)sb.length - prefix_len;
    if (sb_fmt(&sb, "s] %:%: %\n", FMT_ARGS(file_name, line, String{message, message_len})) != 0)
        g_line[sb.length - 1] = '\n';  // a cut line still ends its line
    u32 line_len = (u32)sb.length;

    static const char k_spaces[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    u32 pad = time_len < 8 ? 8 - time_len : 0;
    void* out = fd_handle(fd);
    if (colour) {
        os_console_write_cstr(out, style.colour);
        os_console_write(out, g_line, prefix_len);
        os_console_write(out, k_spaces, pad);
        os_console_write(out, g_line + prefix_len, line_len - prefix_len - 1);
        os_console_write(out, "\x1b[0m\n", 5);
    } else {
        os_console_write(out, g_line, prefix_len);
        os_console_write(out, k_spaces, pad);
        os_console_write(out, g_line + prefix_len, line_len - prefix_len);
    }

    tail_append_locked(g_line, line_len);
    if (g_session_fd >= 0) {
        ssize_t w = write(g_session_fd, g_line, line_len);
        (void)w;  // a failing log file must not stop the program
    }
    hook_call(level, tag, file ? file_name : "", (i32)line, message, message_len);
    g_nest--;
    pthread_mutex_unlock(&g_log_lock);
}

void os_log_untagged(i32 level, const char* pattern, const FmtArgs* args, const char* file, u32 line) {
    os_log(level, 0, pattern, args, file, line);
}

i32 os_log_get_level(void) {
    return g_min_level.load();
}
void os_log_set_level(i32 level) {
    g_min_level.store(level);
}
void os_log_use_stdout(i32 use_stderr) {
    g_use_stderr.store(use_stderr);
}

i32 os_log_hook_set(OsLogHook hook, void* user) {
    if (hook) {
        u32 expected = 0;
        if (!g_hook_installed.compare_exchange_strong(expected, 1)) return 0;
        g_hook_user = user;
        g_hook.exchange(hook);
        return 1;
    }
    if (!g_hook.load()) return 1;
    g_hook.exchange(nullptr);
    // Once no call is under way the old hook can never be entered again.
    while (g_hook_in_flight.load() != 0) __builtin_ia32_pause();
    g_hook_user = 0;
    g_hook_installed.store(0);
    return 1;
}

void os_log_hook_emit(i32 level, const char* tag, const char* file, i32 line, const char* message, u32 length) {
    if (!g_hook.load()) return;
    pthread_mutex_lock(&g_log_lock);
    hook_call(level, tag, file, line, message, length);
    pthread_mutex_unlock(&g_log_lock);
}

// ---- Session file ----

// Creates every missing level of an absolute or relative folder path; 1 when it exists after.
static i32 make_dirs(char* path) {
    for (char* p = path + 1; *p; p++) {
        if (*p != '/') continue;
        *p = 0;
        int r = mkdir(path, 0700);
        *p = '/';
        if (r != 0 && errno != EEXIST) return 0;
    }
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return 0;
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

i32 os_log_session_open(void) {
    char folder[QV_LOG_PATH_SIZE];
    if (!os_user_dir("logs", folder, sizeof folder)) {
        fmt_buf(folder, sizeof folder, "logs", 0);
        if (!make_dirs(folder)) return 0;
    }
    time_t now = time(0);
    struct tm local;
    localtime_r(&now, &local);
    FmtDateTime date = {(u32)local.tm_year + 1900, (u32)local.tm_mon + 1, (u32)local.tm_mday,
                        (u32)local.tm_hour,        (u32)local.tm_min,     (u32)local.tm_sec};
    char path[QV_LOG_PATH_SIZE];
    i32 cut = 0;
    fmt_write(path, sizeof path, "%/session_%.log", FMT_ARGS(folder, fmt_arg_date(date, "yyyy-MM-dd_HH-mm-ss")), &cut);
    if (cut) return 0;

    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_DSYNC, 0600);
    if (fd < 0) return 0;
    char full[PATH_MAX];
    const char* kept = realpath(path, full) ? full : path;

    pthread_mutex_lock(&g_log_lock);
    if (g_session_fd >= 0) close(g_session_fd);
    g_session_fd = fd;
    if (cstr_copy(g_session_path, kept, sizeof g_session_path) != strlen(kept)) g_session_path[0] = 0;
    pthread_mutex_unlock(&g_log_lock);
    return 1;
}

const char* os_log_session_path(void) {
    return g_session_path;
}

// ---- Expected-error windows ----

void log_expect_errors_begin(void) {
    QV_ASSERTF(!t_expect.open, "log_expect_errors_begin: a window is already open on this lane");
    t_expect.open = 1;
    t_expect.count = 0;
}

u32 log_expect_errors_end(void) {
    QV_ASSERTF(t_expect.open, "log_expect_errors_end: no window is open on this lane");
    t_expect.open = 0;
    return t_expect.count;
}

i32 log_expect_errors_take(void) {
    i32 was_open = t_expect.open ? 1 : 0;
    t_expect.open = 0;
    t_expect.count = 0;
    return was_open;
}

i32 log_expect_count(void) {
    if (!t_expect.open) return 0;
    t_expect.count++;
    return 1;
}

i32 log_expect_errors_note(void) {
    return log_expect_count();
}
