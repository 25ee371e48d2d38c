// An X display for window tests: the one named by DISPLAY, or else a private Xvfb started for the
// test process (it picks a free display number itself and is ended when the test ends).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

struct TestXDisplay {
    pid_t server = 0;

    // True when a display is there to use.
    bool start() {
        const char* display = getenv("DISPLAY");
        if (display && *display) return true;
        int fds[2];
        if (pipe(fds) != 0) return false;
        server = fork();
        if (server == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-noreset", "-nolisten",
                   "tcp", (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes the display number it took once it accepts connections.
        char number[16] = {};
        size_t got = 0;
        while (got < sizeof(number) - 1) {
            ssize_t n = read(fds[0], number + got, 1);
            if (n <= 0 || number[got] == '\n') break;
            got += (size_t)n;
        }
        close(fds[0]);
        if (got == 0) return false;
        number[got] = 0;
        setenv("DISPLAY", (std::string(":") + number).c_str(), 1);
        return true;
    }

    ~TestXDisplay() {
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
            unsetenv("DISPLAY");
        }
    }
};
