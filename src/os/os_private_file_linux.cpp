// Owner-only files and folders over open(2) modes and fchmod. See os_private_file.h.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/internal/os_posix.h"
#include "os/os_private_file.h"

u32 os_write_file_private(const char* path, const void* bytes, u64 size) {
    if (!path) return 0;
    int fd = os_fd_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (fd < 0) return 0;
    u32 ok = fchmod(fd, 0600) == 0 && os_fd_write_all(fd, bytes, size);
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

u32 os_same_file(const char* a, const char* b) {
    struct stat sa, sb;
    if (!a || !b || stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
