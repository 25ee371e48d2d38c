#include <sys/stat.h>

#include "os/os_handle_kind.h"

u32 os_handle_is_pipe(OsHandle handle) {
    int fd = os_handle_fd(handle);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    return S_ISFIFO(st.st_mode) ? 1 : 0;
}
