// What kind of object a descriptor names, from fstat and the socket options.
#include <sys/stat.h>

#include "os/os_handle_kind.h"

u32 os_handle_is_pipe(OsHandle handle) {
    int fd = os_handle_fd(handle);
    // A value from outside may be wider than a descriptor: 2^32 + 4 would otherwise name fd 3.
    if (fd < 0 || (uintptr_t)fd + 1 != (uintptr_t)handle) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    return S_ISFIFO(st.st_mode) ? 1 : 0;
}
