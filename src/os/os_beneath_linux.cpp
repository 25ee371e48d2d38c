// Files beneath a root folder through openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lib/fmt.h"
#include "os/internal/os_posix.h"
#include "os/os_beneath.h"

static bool rel_ok(const char* rel) {
    if (!rel || !rel[0] || rel[0] == '/' || strlen(rel) >= 4096) return false;
    for (const char* p = rel; *p; p++) {
        if ((p == rel || p[-1] == '/') && p[0] == '.' && p[1] == '.' && (p[2] == '/' || p[2] == 0)) return false;
    }
    return true;
}

// Kernels before 5.6 have no openat2: there each name is opened on its own with O_NOFOLLOW, which
// gives the same guarantee for paths without "..".
static int open_beneath(int root_fd, const char* rel, int flags, int mode) {
    struct open_how how = {};
    how.flags = (u64)(flags | O_CLOEXEC);
    how.mode = (u64)((flags & O_CREAT) ? mode : 0);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
        long fd = syscall(SYS_openat2, root_fd, rel, &how, sizeof how);
        if (fd >= 0) return (int)fd;
        // EAGAIN asks for another try after a rename raced the walk; an open that must not wait
        // also gets it for a leased file, and that one is left to the caller.
        if (errno == EINTR || (errno == EAGAIN && !(flags & O_NONBLOCK))) continue;
        if (errno != ENOSYS) return -1;
        break;
    }
    char name[256];
    int dir = dup(root_fd);
    const char* p = rel;
    while (dir >= 0) {
        const char* slash = strchr(p, '/');
        size_t n = slash ? (size_t)(slash - p) : strlen(p);
        if (n == 0 || n >= sizeof name) break;
        memcpy(name, p, n);
        name[n] = 0;
        int next = openat(dir, name,
                          slash ? O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC : flags | O_NOFOLLOW | O_CLOEXEC, mode);
        close(dir);
        if (!slash) return next;
        dir = next;
        p = slash + 1;
    }
    if (dir >= 0) close(dir);
    return -1;
}

// Opens a regular file beneath dir_fd. The open never waits: a named pipe planted at rel would
// hold it until someone opened the other end, and what is no regular file is refused anyway. A
// file another program holds a lease on refuses an open that does not wait: what is at rel then
// is looked at without opening it, and only a regular file is opened again, waiting for the lease
// to be let go as any open does. The descriptor reads and writes blocking.
static int open_regular_beneath(int dir_fd, const char* rel, int flags, int mode) {
    int fd = open_beneath(dir_fd, rel, flags | O_NONBLOCK, mode);
    struct stat st;
    if (fd < 0 && errno == EWOULDBLOCK) {
        int at = open_beneath(dir_fd, rel, O_PATH, 0);
        if (at >= 0 && fstat(at, &st) == 0 && S_ISREG(st.st_mode)) {
            // Its /proc name opens exactly the file looked at, whatever happens to rel meanwhile.
            char self[64];
            fmt_buf(self, sizeof self, "/proc/self/fd/%", FMT_ARGS(at));
            fd = os_fd_open(self, flags & ~(O_CREAT | O_EXCL), 0);
        }
        os_fd_close(at);
    }
    if (fd < 0) return -1;
    int status = fcntl(fd, F_GETFL);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        os_fd_close(fd);
        return -1;
    }
    return fd;
}

static int open_root(const char* root) {
    return root ? os_fd_open(root, O_PATH | O_DIRECTORY, 0) : -1;
}

OsHandle os_beneath_open_read(const char* root, const char* rel) {
    if (!rel_ok(rel)) return nullptr;
    int r = open_root(root);
    if (r < 0) return nullptr;
    int fd = open_regular_beneath(r, rel, O_RDONLY, 0);
    os_fd_close(r);
    return os_handle_from_fd(fd);
}

u32 os_beneath_read_range(const char* root, const char* rel, u64 offset, u32 size, void* dst) {
    OsHandle file = os_beneath_open_read(root, rel);
    u32 got = os_file_read_at(file, offset, size, dst);
    os_file_close(&file);
    return got;
}

OsFileInfo os_beneath_info(const char* root, const char* rel) {
    OsFileInfo info = {};
    if (!rel_ok(rel)) return info;
    int r = open_root(root);
    if (r < 0) return info;
    int fd = open_beneath(r, rel, O_PATH, 0);
    os_fd_close(r);
    if (fd < 0) return info;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        info.exists = 1;
        info.size = (u64)st.st_size;
        info.last_write_us = (u64)st.st_mtim.tv_sec * 1000000ull + (u64)st.st_mtim.tv_nsec / 1000;
    }
    os_fd_close(fd);
    return info;
}

// The folder that holds rel's last name, opened beneath root (made on the way when `make`), and
// where that name starts in rel.
static int open_parent(int root_fd, const char* rel, bool make, const char** leaf) {
    const char* slash = strrchr(rel, '/');
    *leaf = slash ? slash + 1 : rel;
    if (!slash) return dup(root_fd);
    char dir[4096];
    size_t n = (size_t)(slash - rel);
    memcpy(dir, rel, n);
    dir[n] = 0;
    if (make) {
        for (size_t i = 1; i <= n; i++) {
            if (i < n && dir[i] != '/') continue;
            char keep = dir[i];
            dir[i] = 0;
            int fd = open_beneath(root_fd, dir, O_PATH | O_DIRECTORY, 0);
            if (fd < 0) {
                const char* name;
                int parent = open_parent(root_fd, dir, false, &name);
                if (parent < 0) return -1;
                int made = mkdirat(parent, name, 0700);
                close(parent);
                if (made != 0 && errno != EEXIST) return -1;
            } else {
                close(fd);
            }
            dir[i] = keep;
        }
    }
    return open_beneath(root_fd, dir, O_PATH | O_DIRECTORY, 0);
}

// open_parent for a caller's root folder and relative path; -1 when rel is not allowed.
static int parent_beneath(const char* root, const char* rel, bool make, const char** leaf) {
    if (!rel_ok(rel)) return -1;
    int r = open_root(root);
    if (r < 0) return -1;
    int parent = open_parent(r, rel, make, leaf);
    os_fd_close(r);
    return parent;
}

u32 os_beneath_move_in(const char* from, const char* root, const char* rel) {
    const char* leaf;
    int parent = from ? parent_beneath(root, rel, true, &leaf) : -1;
    if (parent < 0) return 0;
    int src = os_fd_open(from, O_RDONLY, 0);
    u32 ok = 0;
    if (src >= 0) {
        int s;
        do s = fsync(src);
        while (s != 0 && errno == EINTR);
        os_fd_close(src);
        // renameat replaces the last name itself: a link planted there is replaced, not followed.
        ok = s == 0 && renameat(AT_FDCWD, from, parent, leaf) == 0;
        if (ok) fsync(parent);
    }
    os_fd_close(parent);
    return ok;
}

u32 os_beneath_delete(const char* root, const char* rel) {
    const char* leaf;
    int parent = parent_beneath(root, rel, false, &leaf);
    if (parent < 0) return 0;
    u32 ok = unlinkat(parent, leaf, 0) == 0;
    os_fd_close(parent);
    return ok;
}

u32 os_beneath_remove_empty_folders(const char* root, const char* rel) {
    if (!rel_ok(rel)) return 0;
    char dir[4096];
    memcpy(dir, rel, strlen(rel) + 1);
    u32 removed = 0;
    for (char* slash; (slash = strrchr(dir, '/')) != nullptr;) {
        *slash = 0;
        const char* leaf;
        int parent = parent_beneath(root, dir, false, &leaf);
        if (parent < 0) break;
        // AT_REMOVEDIR removes only an empty folder and never follows a link.
        int gone = unlinkat(parent, leaf, AT_REMOVEDIR);
        os_fd_close(parent);
        if (gone != 0) break;
        removed++;
    }
    return removed;
}

u32 os_beneath_set_executable(const char* root, const char* rel) {
    if (!rel_ok(rel)) return 0;
    int r = open_root(root);
    if (r < 0) return 0;
    int fd = open_regular_beneath(r, rel, O_RDONLY, 0);
    os_fd_close(r);
    if (fd < 0) return 0;
    struct stat st;
    u32 ok = fstat(fd, &st) == 0 && fchmod(fd, (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2)) == 0;
    os_fd_close(fd);
    return ok;
}

u32 os_beneath_directory_create(const char* root, const char* rel) {
    char path[4096];
    if (!rel) return 0;
    size_t n = strlen(rel);
    while (n > 0 && rel[n - 1] == '/') n--;
    if (n == 0 || n + 3 > sizeof path) return 0;
    // The folders of "rel/x" are rel and everything above it.
    memcpy(path, rel, n);
    memcpy(path + n, "/x", 3);
    const char* leaf;
    int dir = parent_beneath(root, path, true, &leaf);
    if (dir < 0) return 0;
    os_fd_close(dir);
    return 1;
}

u32 os_beneath_write_file(const char* root, const char* rel, const void* bytes, u64 size) {
    const char* leaf;
    int parent = parent_beneath(root, rel, true, &leaf);
    if (parent < 0) return 0;
    int fd = open_regular_beneath(parent, leaf, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    os_fd_close(parent);
    if (fd < 0) return 0;
    // A file that was there keeps none of its execute, set-id or sticky bits.
    struct stat st;
    u32 ok = fstat(fd, &st) == 0 && ((st.st_mode & 07111) == 0 || fchmod(fd, st.st_mode & 0666) == 0) &&
             os_fd_write_all(fd, bytes, size);
    os_fd_close(fd);
    return ok;
}

u32 os_beneath_symlink_create(const char* root, const char* rel, const char* target) {
    const char* leaf;
    int parent = target && target[0] ? parent_beneath(root, rel, true, &leaf) : -1;
    if (parent < 0) return 0;
    u32 ok = symlinkat(target, parent, leaf) == 0;
    os_fd_close(parent);
    return ok;
}
