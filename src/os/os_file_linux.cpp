// Synchronous file operations over POSIX descriptors. See os_file.h for the contract.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "lib/memory.h"
#include "os/internal/os_posix.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_time.h"

// The byte at 2^30, beyond the content of any lock file: locking it never blocks reads and writes
// of the file, and other programs that lock the same byte see the lock.
static const off_t LOCK_BYTE_OFFSET = (off_t)1 << 30;

static OsAppendFile g_append_slots[OS_APPEND_SLOTS] = {};

int os_fd_open(const char* path, int flags, int mode) {
    for (;;) {
        int fd = open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

void os_fd_close(int fd) {
    // Linux releases the descriptor even when close reports EINTR, so it is never retried.
    if (fd >= 0) close(fd);
}

u32 os_fd_write_all(int fd, const void* bytes, u64 size) {
    const u8* p = (const u8*)bytes;
    while (size > 0) {
        // One call moves at most about 2 GiB on Linux; larger sizes take several calls.
        size_t chunk = size > QV_GB(1) ? (size_t)QV_GB(1) : (size_t)size;
        ssize_t n = write(fd, p, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        p += n;
        size -= (u64)n;
    }
    return 1;
}

int os_fd_poll(struct pollfd* fds, u32 count, i64 timeout_ms) {
    u64 deadline = timeout_ms > 0 ? os_now_ns() + (u64)timeout_ms * 1000000ull : 0;
    int wait = timeout_ms < 0 ? -1 : timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)timeout_ms;
    for (;;) {
        int r = poll(fds, count, wait);
        if (r >= 0 || errno != EINTR) return r;
        if (wait <= 0) continue;
        u64 now = os_now_ns();
        if (now >= deadline) return 0;
        u64 left_ms = (deadline - now + 999999) / 1000000;
        wait = left_ms > 0x7FFFFFFF ? 0x7FFFFFFF : (int)left_ms;
    }
}

u64 os_fd_pread_all(int fd, void* dst, u64 size, u64 offset, int* error) {
    u8* p = (u8*)dst;
    u64 got = 0;
    *error = 0;
    while (got < size) {
        u64 left = size - got;
        size_t chunk = left > QV_GB(1) ? (size_t)QV_GB(1) : (size_t)left;
        ssize_t n = pread(fd, p + got, chunk, (off_t)(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = errno;
            break;
        }
        if (n == 0) break;  // end of file
        got += (u64)n;
    }
    return got;
}

// Reads a descriptor until end of file into a buffer that grows from the allocator.
static OsFileData read_to_end(int fd, const char* path, Allocator* allocator) {
    OsFileData result = {};
    u64 capacity = 4096, got = 0;
    u8* buffer = (u8*)allocator->alloc(allocator->user, capacity, 16, 0);
    for (;;) {
        if (!buffer) {
            QV_LOG_ERROR("os", "Failed to allocate memory for file: %", path);
            return result;
        }
        result.data = buffer;
        int error = 0;
        u64 n = os_fd_pread_all(fd, buffer + got, capacity - got, got, &error);
        if (error != 0) {
            QV_LOG_ERROR("os", "Failed to read file completely: %", path);
            return result;
        }
        got += n;
        if (got < capacity) break;  // end of file
        if (capacity > 0xFFFFFFFFull / 2) {
            QV_LOG_ERROR("os", "os_read_file: file exceeds u32 buffer (% bytes): %", got, path);
            return result;
        }
        capacity *= 2;
        buffer = (u8*)allocator->realloc(allocator->user, buffer, capacity, 0);
    }
    result.size = (u32)got;
    result.ok = 1;
    return result;
}

OsFileData os_read_file(const char* path, Allocator* allocator) {
    OsFileData result = {};
    if (!path || !allocator) return result;
    int fd = os_fd_open(path, O_RDONLY, 0);
    if (fd < 0) return result;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        QV_LOG_ERROR("os", "Failed to get file size: %", path);
        os_fd_close(fd);
        return result;
    }
    if (S_ISDIR(st.st_mode)) {
        // A folder is not a file to read; like a missing file this is quiet.
        os_fd_close(fd);
        return result;
    }
    if (st.st_size < 0 || (u64)st.st_size > 0xFFFFFFFFull) {
        QV_LOG_ERROR("os", "os_read_file: file exceeds u32 buffer (% bytes): %", (i64)st.st_size, path);
        os_fd_close(fd);
        return result;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (st.st_size == 0) {
        // Pseudo-files (/proc, /sys) report no size: their bytes exist only as they are read.
        result = read_to_end(fd, path, allocator);
        os_fd_close(fd);
        return result;
    }
    u32 size = (u32)st.st_size;
    void* buffer = allocator->alloc(allocator->user, size, 16, 0);
    if (!buffer) {
        QV_LOG_ERROR("os", "Failed to allocate memory for file: %", path);
        os_fd_close(fd);
        return result;
    }
    result.data = buffer;
    int error = 0;
    u64 got = os_fd_pread_all(fd, buffer, size, 0, &error);
    os_fd_close(fd);
    if (error != 0 || got != size) {
        QV_LOG_ERROR("os", "Failed to read file completely: %", path);
        return result;
    }
    result.size = size;
    result.ok = 1;
    return result;
}

OsHandle os_file_open_read(const char* path) {
    return path ? os_handle_from_fd(os_fd_open(path, O_RDONLY, 0)) : nullptr;
}

u32 os_file_read_at(OsHandle file, u64 offset, u32 size, void* dst) {
    if (!file || !dst || size == 0) return 0;
    int error = 0;
    u64 got = os_fd_pread_all(os_handle_fd(file), dst, size, offset, &error);
    return error != 0 ? 0 : (u32)got;
}

void os_file_close(OsHandle* file) {
    if (!file || !*file) return;
    os_fd_close(os_handle_fd(*file));
    *file = nullptr;
}

u32 os_read_file_range(const char* path, u64 offset, u32 size, void* dst) {
    if (!path || !dst || size == 0) return 0;
    OsHandle file = os_file_open_read(path);
    u32 got = os_file_read_at(file, offset, size, dst);
    os_file_close(&file);
    return got;
}

u32 os_write_file(const char* path, const void* bytes, u64 size) {
    if (!path || (!bytes && size > 0)) return 0;
    int fd = os_fd_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        QV_LOG_ERROR("os", "Error opening file for writing: %", path);
        return 0;
    }
    // A file takes its final length first, then every byte is written, however large the size: a
    // write of 4 GiB or more is never reported as done after only part of it. A pipe or a device
    // (/dev/null, /dev/stdout) has no length to set and only takes the bytes.
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    u32 ok = (!regular || ftruncate(fd, (off_t)size) == 0) && os_fd_write_all(fd, bytes, size);
    os_fd_close(fd);
    if (!ok) QV_LOG_ERROR("os", "Error writing to file: %", path);
    return ok;
}

// The open descriptor in a free append slot; closed when none is free.
static OsAppendFile* append_slot_take(int fd) {
    for (u32 i = 0; i < OS_APPEND_SLOTS; i++) {
        u32 expected = 0;
        if (__atomic_compare_exchange_n(&g_append_slots[i].in_use, &expected, 1u, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            g_append_slots[i].handle = os_handle_from_fd(fd);
            return &g_append_slots[i];
        }
    }
    os_fd_close(fd);
    QV_LOG_ERROR("os", "os_append_open: all % slots in use", (u32)OS_APPEND_SLOTS);
    return nullptr;
}

OsAppendFile* os_append_open(const char* path) {
    if (!path) return nullptr;
    int fd = os_fd_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0666);
    if (fd < 0) {
        QV_LOG_ERROR("os", "failed to open file for appending: %", path);
        return nullptr;
    }
    return append_slot_take(fd);
}

OsAppendFile* os_append_create(const char* path, u32* exists) {
    if (exists) *exists = 0;
    if (!path) return nullptr;
    // O_EXCL also refuses a link at the name, wherever it points.
    int fd = os_fd_open(path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0666);
    if (fd < 0) {
        if (errno == EEXIST) {
            if (exists) *exists = 1;
        } else {
            QV_LOG_ERROR("os", "failed to create file for appending: %", path);
        }
        return nullptr;
    }
    return append_slot_take(fd);
}

u32 os_append_write(OsAppendFile* file, const void* bytes, u32 size) {
    if (!file || !__atomic_load_n(&file->in_use, __ATOMIC_ACQUIRE) || !file->handle) return 0;
    if (size == 0) return 1;
    if (!bytes) return 0;
    return os_fd_write_all(os_handle_fd(file->handle), bytes, size);
}

void os_append_close(OsAppendFile* file) {
    if (!file || !__atomic_load_n(&file->in_use, __ATOMIC_ACQUIRE)) return;
    os_fd_close(os_handle_fd(file->handle));
    file->handle = nullptr;
    __atomic_exchange_n(&file->in_use, 0u, __ATOMIC_ACQ_REL);
}

// The folder part of a path ("." when there is none), into buf.
static void folder_of(const char* path, char* buf, u32 capacity) {
    u32 len = 0, last = 0xFFFFFFFFu;
    for (; path[len]; len++)
        if (path[len] == '/') last = len;
    if (last == 0xFFFFFFFFu) {
        buf[0] = '.';
        buf[1] = 0;
        return;
    }
    u32 n = last == 0 ? 1 : last;  // "/x" lives in "/"
    if (n >= capacity) n = capacity - 1;
    for (u32 i = 0; i < n; i++) buf[i] = path[i];
    buf[n] = 0;
}

u32 os_fsync_folder_of(const char* path) {
    char folder[4096];
    folder_of(path, folder, sizeof folder);
    int fd = os_fd_open(folder, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return 0;
    int r;
    do r = fsync(fd);
    while (r != 0 && errno == EINTR);
    os_fd_close(fd);
    return r == 0;
}

// A regular file whose lease another process holds answers the open without waiting with
// EWOULDBLOCK; that file is opened again the ordinary way, waiting for the lease to be broken as
// any reader does.
int os_fd_open_read_no_wait(const char* path, int flags) {
    int fd = os_fd_open(path, O_RDONLY | O_NONBLOCK | flags, 0);
    if (fd < 0 && errno == EWOULDBLOCK) fd = os_fd_open(path, O_RDONLY | flags, 0);
    return fd;
}

u32 os_rename_file(const char* from, const char* to) {
    if (!from || !to) return 0;
    // The moved file's bytes reach the disk before its new name does, so after a crash the
    // target holds either the old content or the whole new content, never a hole. A named pipe
    // without a writer or a device has no bytes to sync and simply moves.
    int fd = os_fd_open_read_no_wait(from, O_NOFOLLOW);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            int r;
            do r = fsync(fd);
            while (r != 0 && errno == EINTR);
            if (r != 0) {
                os_fd_close(fd);
                return 0;
            }
        }
        os_fd_close(fd);
    }
    if (rename(from, to) != 0) return 0;
    // The new name itself is on disk once its folder's entry is. The move has happened either
    // way: a caller told otherwise would go on to treat the old name as still there.
    if (!os_fsync_folder_of(to)) QV_LOG_ERROR("os", "os_rename_file: moved, but its folder was not synced: %", to);
    return 1;
}

u32 os_exchange_paths(const char* a, const char* b) {
    if (!a || !b || renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE) != 0) return 0;
    // Swapped either way; as with a rename, the caller is not told otherwise for a folder that
    // could not be synced.
    if (!os_fsync_folder_of(a) || !os_fsync_folder_of(b))
        QV_LOG_ERROR("os", "os_exchange_paths: swapped, but a folder was not synced: % %", a, b);
    return 1;
}

u32 os_sync_file_system(const char* path) {
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return 0;
    // One call for the whole tree: a sync of each file would cost a disk round trip apiece.
    u32 ok = syncfs(fd) == 0;
    os_fd_close(fd);
    return ok;
}

// Copies exactly size bytes of in to out. A source that ends sooner (it shrank meanwhile) fails
// the copy rather than give a destination of a size the source never had.
static u32 copy_contents(int in, int out, u64 size) {
    u64 left = size;
    u32 ok = 1;
    bool plain = false;
    while (left > 0 && ok && !plain) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, left > QV_GB(1) ? (size_t)QV_GB(1) : (size_t)left, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
            plain = true;
        else if (n <= 0)
            ok = 0;
        else
            left -= (u64)n;
    }
    if (plain) {
        // File systems without in-kernel copy: a plain read and write loop from where we are.
        static const u32 CHUNK = 65536;
        u8 buf[CHUNK];
        u64 pos = size - left;
        while (left > 0 && ok) {
            int error = 0;
            u64 want = left < CHUNK ? left : CHUNK;
            u64 n = os_fd_pread_all(in, buf, want, pos, &error);
            ok = error == 0 && n == want && os_fd_write_all(out, buf, n);
            pos += n;
            left -= n;
        }
    }
    return ok;
}

// Opens a new file for a copy under way in the folder of to, so that the finished copy takes to's
// place with one rename on the same file system. The name is short whatever to's own name is, so
// a destination name near the length limit still leaves room for it.
static int copy_temp_open(const char* to, char* temp, u32 capacity, int mode) {
    static std::atomic<u32> counter{0};
    char folder[4096];
    folder_of(to, folder, sizeof folder);
    for (u32 attempt = 0; attempt < 16; attempt++) {
        u32 n = counter.fetch_add(1);
        int length = snprintf(temp, capacity, "%s/.qv-copy-%d-%u", folder, (int)getpid(), n);
        if (length < 0 || (u32)length >= capacity) return -1;
        int fd = os_fd_open(temp, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

u32 os_copy_file(const char* from, const char* to) {
    if (!from || !to) return 0;
    // The open never waits for a writer (a named pipe without one would hold it for ever); what it
    // gives is copied only when it is a regular file.
    int in = os_fd_open_read_no_wait(from, 0);
    if (in < 0) return 0;
    struct stat st, ost;
    // Copying a file onto itself (under any of its names) is refused, as is a folder at either end
    // and a source that is no regular file (a pipe or a device has no size to copy).
    bool refused =
        fstat(in, &st) != 0 || !S_ISREG(st.st_mode) ||
        (stat(to, &ost) == 0 && (S_ISDIR(ost.st_mode) || (ost.st_dev == st.st_dev && ost.st_ino == st.st_ino)));
    char temp[4096 + 32];
    int out = refused ? -1 : copy_temp_open(to, temp, sizeof temp, (int)(st.st_mode & 07777));
    if (out < 0) {
        os_fd_close(in);
        return 0;
    }
    // The bytes go to a new name that takes the destination's place only once they are all
    // written: a copy that fails part-way leaves the destination as it was, absent or whole.
    u32 ok = copy_contents(in, out, (u64)st.st_size);
    os_fd_close(in);
    os_fd_close(out);
    if (ok && rename(temp, to) != 0) ok = 0;
    if (!ok) unlink(temp);
    return ok;
}

u32 os_file_copy(const char* from, const char* to) {
    return os_copy_file(from, to);
}

u32 os_delete_file(const char* path) {
    return path && unlink(path) == 0;
}

u32 os_file_hard_link(const char* existing, const char* new_path) {
    return existing && new_path && link(existing, new_path) == 0;
}

// The attribute query shared by the queries that describe what a link points to.
static bool os_file_query(const char* path, struct stat* st) {
    return path && stat(path, st) == 0;
}

u32 os_file_exists(const char* path) {
    struct stat st;
    return os_file_query(path, &st);
}

u32 os_is_directory(const char* path) {
    struct stat st;
    return os_file_query(path, &st) && S_ISDIR(st.st_mode);
}

OsFileInfo os_file_info(const char* path) {
    OsFileInfo info = {};
    struct stat st;
    if (!os_file_query(path, &st)) return info;
    info.exists = 1;
    info.size = (u64)st.st_size;
    info.last_write_us = (u64)st.st_mtim.tv_sec * 1000000ull + (u64)st.st_mtim.tv_nsec / 1000ull;
    return info;
}

u64 os_file_size(const char* path) {
    struct stat st;
    if (!os_file_query(path, &st) || S_ISDIR(st.st_mode)) return 0;
    return (u64)st.st_size;
}

u32 os_file_attributes(const char* path) {
    struct stat st;
    if (!path || lstat(path, &st) != 0) return OS_FILE_ATTRIBUTES_INVALID;
    u32 bits = 0;
    if (S_ISLNK(st.st_mode)) {
        bits |= OS_FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat target;
        // A link to a folder counts as a folder, so listings and tree walks treat it as one.
        if (stat(path, &target) == 0 && S_ISDIR(target.st_mode)) bits |= OS_FILE_ATTRIBUTE_DIRECTORY;
    } else {
        if (S_ISDIR(st.st_mode)) bits |= OS_FILE_ATTRIBUTE_DIRECTORY;
        if (!(st.st_mode & S_IWUSR)) bits |= OS_FILE_ATTRIBUTE_READONLY;
    }
    const char* name = path;
    for (const char* p = path; *p; p++)
        if (*p == '/' && p[1]) name = p + 1;
    if (name[0] == '.' && !(name[1] == 0 || name[1] == '/' || (name[1] == '.' && (name[2] == 0 || name[2] == '/'))))
        bits |= OS_FILE_ATTRIBUTE_HIDDEN;
    return bits ? bits : (u32)OS_FILE_ATTRIBUTE_NORMAL;
}

u32 os_is_symlink(const char* path) {
    struct stat st;
    return path && lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

u32 os_file_in_use(const char* path) {
    if (!path) return 0;
    int fd = os_fd_open(path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) {
        // Missing: not in use. Anything else (no permission): someone keeps us out.
        return errno == ENOENT || errno == ENOTDIR ? 0 : 1;
    }
    // A write lease is granted only while no other descriptor has the file open. A break of the
    // lease during the few instructions we hold it is signalled with SIGURG, whose default action
    // is to be ignored (the default SIGIO would end the process).
    fcntl(fd, F_SETSIG, SIGURG);
    u32 in_use = 0;
    if (fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        fcntl(fd, F_SETLEASE, F_UNLCK);
    } else if (errno == EAGAIN || errno == EBUSY) {
        in_use = 1;
    } else {
        // Not the file's owner and no CAP_LEASE: no lease can tell, so the answer is "not in use".
        // Said once: a caller that asks about many files would otherwise repeat it for each.
        static std::atomic<u32> told{0};
        if (told.exchange(1) == 0)
            QV_LOG_VERBOSE("os", "os_file_in_use: cannot probe % (errno %); answering not in use", path, (i64)errno);
    }
    os_fd_close(fd);
    return in_use;
}

u32 os_set_file_time(const char* path, u64 unix_us) {
    if (!path) return 0;
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = (time_t)(unix_us / 1000000ull);
    times[1].tv_nsec = (long)(unix_us % 1000000ull) * 1000;
    return utimensat(AT_FDCWD, path, times, 0) == 0;
}

u32 os_set_executable(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return 0;
    // Execute permission for whoever may read the file.
    mode_t mode = st.st_mode & 07777;
    if (mode & S_IRUSR) mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
    return chmod(path, mode) == 0;
}

u64 os_file_hash(const char* path, u32* ok) {
    if (ok) *ok = 0;
    if (!path) return 0;
    int fd = os_fd_open(path, O_RDONLY, 0);
    if (fd < 0) return 0;
    u8* chunk = (u8*)os_alloc(OS_FILE_HASH_CHUNK);
    if (!chunk) {
        os_fd_close(fd);
        return 0;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    u64 hash = 0xcbf29ce484222325ull;
    bool failed = false;
    for (;;) {
        ssize_t n = read(fd, chunk, OS_FILE_HASH_CHUNK);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; i++) {
            hash ^= chunk[i];
            hash *= 0x100000001b3ull;
        }
    }
    os_free(chunk, OS_FILE_HASH_CHUNK);
    os_fd_close(fd);
    if (failed) return 0;
    if (ok) *ok = 1;
    return hash;
}

u32 os_lock_file(const char* path, OsHandle* out_handle, u32 wait) {
    if (out_handle) *out_handle = nullptr;
    if (!path || !out_handle) return OS_LOCK_ERROR;
    int fd = os_fd_open(path, O_RDWR | O_CREAT, 0666);
    if (fd < 0) return OS_LOCK_ERROR;
    // Open-file-description locks belong to this descriptor, not to the process, so a second
    // open of the same file in this process is refused as another process would be.
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = LOCK_BYTE_OFFSET;
    lock.l_len = 1;
    int r;
    do r = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    while (r != 0 && errno == EINTR);
    if (r == 0) {
        *out_handle = os_handle_from_fd(fd);
        return OS_LOCK_OK;
    }
    int error = errno;
    os_fd_close(fd);
    return error == EAGAIN || error == EACCES ? OS_LOCK_HELD : OS_LOCK_ERROR;
}

u32 os_lock_file_exclusive(const char* path, OsHandle* out_handle) {
    return os_lock_file(path, out_handle, 0);
}

u32 os_lock_file_wait(const char* path, OsHandle* out_handle) {
    return os_lock_file(path, out_handle, 1);
}

void os_unlock_file(OsHandle* handle) {
    if (!handle || !*handle) return;
    int fd = os_handle_fd(*handle);
    struct flock lock = {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = LOCK_BYTE_OFFSET;
    lock.l_len = 1;
    fcntl(fd, F_OFD_SETLK, &lock);
    os_fd_close(fd);
    *handle = nullptr;
}

u32 os_max_open_files(void) {
    // The engine's budget, bounded by what this process may really open.
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 16384)
        return (u32)limit.rlim_cur;
    return 16384;
}

u32 os_open_files_raise(void) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)limit.rlim_cur;
}

u32 os_open_files_count(void) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 0;
    u32 n = 0;
    while (struct dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(dir);
    return n > 0 ? n - 1 : 0;  // less the directory's own descriptor
}

bool os_scratch_arena_begin(OsScratchArena* scratch, u64 reserve) {
    scratch->arena = arena_create_raw(reserve, 0);
    if (!scratch->arena) return false;
    arena_allocator(&scratch->allocator, scratch->arena);
    return true;
}

void os_scratch_arena_end(OsScratchArena* scratch) {
    arena_destroy(scratch->arena);
    scratch->arena = nullptr;
}
