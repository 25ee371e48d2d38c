// Owner-only files and folders over open(2) modes and fchmod. See os_private_file.h.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/internal/os_posix.h"
#include "os/os_private_file.h"

u32 os_write_file_private(const char* path, const void* bytes, u64 size) {
    if (!path) return 0;
    // A new file is made owner-only; an existing one keeps only the owner bits it already had,
    // so that it is narrowed and never widened (0400 stays 0400).
    mode_t mode = 0600;
    int fd = os_fd_open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Only a regular file takes the bytes: a named pipe planted at the path would hold the
        // write up until someone reads it, then hand them the secret. O_NONBLOCK keeps its open
        // from waiting; a regular file is written as usual with it. A file another program holds
        // a lease on refuses such an open: that one waits for the lease to be let go.
        fd = os_fd_open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW, 0);
        if (fd < 0 && errno == EWOULDBLOCK) fd = os_fd_open(path, O_WRONLY | O_NOFOLLOW, 0);
        struct stat st;
        if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0)) {
            os_fd_close(fd);
            fd = -1;
        }
        if (fd >= 0) mode = st.st_mode & 0600;
    }
    if (fd < 0) return 0;
    u32 ok = fchmod(fd, mode) == 0 && os_fd_write_all(fd, bytes, size);
    os_fd_close(fd);
    return ok;
}

u32 os_directory_create_private(const char* path) {
    return path && mkdir(path, 0700) == 0;
}

u32 os_set_private(const char* path) {
    struct stat st;
    if (!path || lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) return 0;
    return chmod(path, S_ISDIR(st.st_mode) ? 0700 : 0600) == 0;
}

u32 os_read_file_private(const char* path, void* buffer, u32 capacity, u32* length) {
    *length = 0;
    if (!path) return OS_PRIVATE_READ_FAILED;
    // A named pipe planted at the path must not hold the caller up: it is refused below.
    int fd = os_fd_open_read_no_wait(path, O_NOFOLLOW);
    if (fd < 0) return OS_PRIVATE_READ_FAILED;
    struct stat st;
    u32 result = OS_PRIVATE_READ_OK;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        result = OS_PRIVATE_READ_FAILED;
    else if (st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        result = OS_PRIVATE_READ_SHARED;
    else if ((u64)st.st_size > capacity)
        result = OS_PRIVATE_READ_TOO_BIG;
    if (result == OS_PRIVATE_READ_OK) {
        int error = 0;
        const u64 got = os_fd_pread_all(fd, buffer, (u64)st.st_size, 0, &error);
        if (error || got != (u64)st.st_size) {
            volatile u8* p = (volatile u8*)buffer;
            for (u32 i = 0; i < capacity; i++) p[i] = 0;
            result = OS_PRIVATE_READ_FAILED;
        } else {
            *length = (u32)got;
        }
    }
    os_fd_close(fd);
    return result;
}

u32 os_same_file(const char* a, const char* b) {
    struct stat sa, sb;
    if (!a || !b || stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
