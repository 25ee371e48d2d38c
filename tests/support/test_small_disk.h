// A small tmpfs over a fresh folder, for tests of what happens when the disk is full. Mounting
// needs root (as CI runs); where it is not permitted, mounted is false and why says so, for the
// test to skip with.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

struct TestSmallDisk {
    std::string path;
    bool mounted = false;
    std::string why;

    // A folder at `folder` (made here) with `kib` KiB of room.
    TestSmallDisk(const std::string& folder, unsigned kib) : path(folder) {
        mkdir(path.c_str(), 0700);
        std::string options = "size=" + std::to_string(kib) + "k,mode=0700";
        mounted = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!mounted) why = std::string("a tmpfs could not be mounted here: ") + strerror(errno);
    }
    ~TestSmallDisk() {
        if (mounted) umount2(path.c_str(), MNT_DETACH);
        rmdir(path.c_str());
    }
    // Takes every free byte with one file; true when the disk is full afterwards.
    bool fill() {
        int fd = open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        char block[4096] = {};
        ssize_t n;
        while ((n = write(fd, block, sizeof block)) > 0) {
        }
        // Less than a block may still be free: take it byte by byte.
        while ((n = write(fd, block, 1)) > 0) {
        }
        bool full = n < 0 && errno == ENOSPC;
        close(fd);
        return full;
    }
    void free_space() { unlink((path + "/filler").c_str()); }
};
