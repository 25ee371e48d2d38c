// The desktop's clipboard tools stood in for on PATH for the UI tests: wl-copy stores its input in a
// file of the test's folder and wl-paste prints it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "os/os_file.h"
#include "os/os_shell.h"
#include "support/test_env.h"
#include "support/test_temp_dir.h"

struct UiTestClipboard {
    TestTempDir dir{"qv-ui-clipboard"};
    TestEnv env;
    UiTestClipboard() {
        std::string file = dir / "clip";
        tool("wl-copy", "cat > '" + file + "'");
        tool("wl-paste", "cat '" + file + "'");
        env.set("PATH", (dir.path + ":/usr/bin:/bin").c_str());
        env.set("WAYLAND_DISPLAY", "wayland-test");
    }
    void tool(const char* name, const std::string& line) {
        std::string script = "#!/bin/sh\n" + line + "\n";
        std::string path = dir / name;
        EXPECT_EQ(os_write_file(path.c_str(), script.data(), script.size()), 1u);
        chmod(path.c_str(), 0755);
    }
    void set(const std::string& text) {
        std::string path = dir / "clip";
        EXPECT_EQ(os_write_file(path.c_str(), text.data(), text.size()), 1u);
    }
    std::string get() {
        char text[64];
        u32 n = os_clipboard_get(text, sizeof text);
        return std::string(text, n);
    }
};
