// The system's cryptographic random bytes through getrandom.
#include <errno.h>
#include <sys/random.h>

#include "os/os_random.h"

int os_random_bytes(void* buffer, u32 size) {
    if (!buffer || size == 0) return 0;
    u8* out = (u8*)buffer;
    u32 done = 0;
    while (done < size) {
        // getrandom without flags draws from the kernel's generator and blocks only until it has
        // been seeded once at boot; requests above 256 bytes may come back short, so loop.
        ssize_t got = getrandom(out + done, size - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        if (got == 0) return 0;
        done += (u32)got;
    }
    return 1;
}
