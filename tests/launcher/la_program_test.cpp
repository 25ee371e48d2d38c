// The program ORVEL run as a child process without a window (--no-gpu): the whole road to a
// started game, a stop that ends the run with exit code 1 and its message on standard error, a
// second launcher on the same home refused, and the launcher's own copy and shortcuts. With a
// window on a private X server, the start-up failures that end in an error box and a scripted run
// that profiles the GPU time of its UI.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "la_test_util.h"
#include "lib/image/image.h"
#include "os/os_env.h"
#include "support/test_env.h"
#include "support/test_x_display.h"

namespace {

struct ProgramRun {
    i32 exit_code;
    std::string output;  // standard output and error together
};

class Program : public DevHostSuite {
protected:
    LaHome home;

    std::string command(const std::string& extra, bool with_home = true) {
        std::string cmd = std::string("\"") + QV_ORVEL + "\" --no-gpu";
        if (with_home) cmd += " --home \"" + home.path + "\"";
        return cmd + " --site " + host->site + " --dev-loopback-http " + extra;
    }
    ProgramRun run(const std::string& cmd) {
        Arena* arena = arena_create_raw(QV_MB(64), 0);
        Allocator a;
        arena_allocator(&a, arena);
        OsCmdResult r = os_cmd_run(cmd.c_str(), 0, &a);
        ProgramRun out{r.exit_code, r.output ? std::string(r.output, r.length) : ""};
        arena_destroy(arena);
        return out;
    }
    // The started game runs on its own; its report appears once it is done.
    std::string wait_for(const std::string& path) {
        for (u32 i = 0; i < 3000 && access(path.c_str(), F_OK) != 0; i++) os_sleep_us(2000);
        return la_read_file(path);
    }
    std::string file(const std::string& path) { return la_read_file(path); }
};

}  // namespace

TEST_F(Program, whole_road_starts_the_game_with_its_device_file) {
    ProgramRun r =
        run(command("--code " + host->invite + " --name Ada --play --game-args \"--level \\\"two words\\\"\""));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::string report = wait_for(home / "game/demo-game.out");
    std::string device = home / "device.json";
    EXPECT_NE(report.find("arguments: --device --device-file " + device + " --level two words"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\"name\":\"Ada\""), std::string::npos) << report;
    std::string log = file(home / "launcher.log");
    EXPECT_NE(log.find("starting "), std::string::npos);
    EXPECT_EQ(log.find("--level"), std::string::npos) << "the game's extra words stay out of the log";
    EXPECT_NE(log.find("Entering Casmir"), std::string::npos);

    // Without --play a run ends once the build is ready, and a second run moves nothing.
    host->control("log");
    ProgramRun again = run(command("--name Ada"));
    EXPECT_EQ(again.exit_code, 0) << again.output;
    EXPECT_NE(file(home / "launcher.log").find("build 1 installed: 0 files fetched"), std::string::npos);
}

// A Linux folder name may hold any byte but the slash: the launcher keeps to the folder it was
// given, a backslash in its name included, and the game gets its paths whole, a double quote among
// them (which no quoting of a command line gives back to the program's name).
TEST_F(Program, a_home_whose_path_holds_quotes_blanks_and_shell_signs_starts_the_game) {
    host->reset();
    const std::string odd = home / "it's \"our\" $HOME `x` back\\slash";
    ASSERT_EQ(mkdir(odd.c_str(), 0700), 0);
    std::string quoted;  // for the test's own command line: inside quotes a quote takes a backslash
    for (char ch : odd) quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    ProgramRun r = run(std::string("\"") + QV_ORVEL + "\" --no-gpu --home \"" + quoted + "\" --site " + host->site +
                       " --dev-loopback-http --code " + host->invite + " --name Ada --play");
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::string report = wait_for(odd + "/game/demo-game.out");
    EXPECT_NE(report.find("started in " + odd + "/game\n"), std::string::npos) << report;
    EXPECT_NE(report.find("arguments: --device --device-file " + odd + "/device.json\n"), std::string::npos) << report;
}

TEST_F(Program, a_host_on_an_ipv6_literal_is_reached_end_to_end) {
    // Site, invite, address record and download links all name the host as "[::1]".
    DevHost v6;
    ASSERT_TRUE(v6.start(true));
    ASSERT_EQ(v6.site.rfind("http://[::1]:", 0), 0u) << v6.site;
    std::string cmd = std::string("\"") + QV_ORVEL + "\" --no-gpu --home \"" + home.path + "\" --site " + v6.site +
                      " --dev-loopback-http --code " + v6.invite + " --name Ada";
    ProgramRun r = run(cmd);
    std::string log = file(home / "launcher.log");
    v6.stop();
    EXPECT_EQ(r.exit_code, 0) << r.output << log;
    EXPECT_NE(log.find("this PC is signed up as Ada"), std::string::npos) << log;
    EXPECT_NE(log.find("build 1 installed"), std::string::npos) << log;
}

TEST_F(Program, an_invite_in_the_program_file_name_signs_up) {
    // A downloaded launcher carries the invite in its name; a link of another name to it shows
    // the invite only in argv[0].
    struct Case {
        const char* name;
        bool link;
    } cases[] = {{"copy", false}, {"link", true}};
    for (const Case& c : cases) {
        LaHome dir;
        host->reset();
        std::string program = dir / ("ORVEL (" + host->invite + ")");
        if (c.link) {
            ASSERT_EQ(symlink(QV_ORVEL, program.c_str()), 0);
        } else {
            ASSERT_EQ(os_copy_file(QV_ORVEL, program.c_str()), 1u);
            ASSERT_EQ(chmod(program.c_str(), 0700), 0);
        }
        std::string cmd = command("--name Ada");
        cmd.replace(1, strlen(QV_ORVEL), program);
        cmd.replace(cmd.find(home.path), home.path.size(), dir / "home");
        ProgramRun r = run(cmd);
        EXPECT_EQ(r.exit_code, 0) << c.name << r.output;
        std::string log = la_read_file(dir / "home/launcher.log");
        EXPECT_NE(log.find("the invite came with the download"), std::string::npos) << c.name;
        EXPECT_NE(log.find("build 1 installed"), std::string::npos) << c.name;
        EXPECT_EQ(la_read_file(dir / "home/invite.txt"), "<missing>") << c.name << ": forgotten once signed up";
    }
}

TEST_F(Program, a_stop_ends_the_run_with_exit_code_1_and_its_message) {
    host->control("unpublish?on=1");
    ProgramRun r = run(command("--code " + host->invite + " --name Ada"));
    EXPECT_EQ(r.exit_code, 1);
    std::string message = "The server's build (1) was not published for this system. Ask the host.";
    EXPECT_NE(r.output.find("\n" + message + "\n"), std::string::npos) << r.output;
    EXPECT_NE(file(home / "launcher.log").find("stopped: " + message), std::string::npos);

    // A fresh home: the first run signed up, and a signed-up PC does not look at --code.
    LaHome other;
    std::string cmd = command("--code 1234 --name Ada");
    cmd.replace(cmd.find(home.path), home.path.size(), other.path);
    ProgramRun bad = run(cmd);
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.output.find("That is not an invite code. Paste the whole code the host sent."), std::string::npos);
}

TEST_F(Program, a_second_launcher_on_the_same_home_is_refused) {
    host->control("exchange?mode=silent");
    std::string cmd = command("--code " + host->invite + " --name Ada");
    OsProcessDesc desc = {};
    desc.command_line = cmd.c_str();
    desc.capture = 1;
    desc.job = 1;
    OsProcess first = os_process_start_ex(&desc);
    ASSERT_NE(first.pid, 0);
    // The first one holds the lock once it has logged its start.
    for (u32 i = 0; i < 5000 && file(home / "launcher.log").find("Signing this PC up") == std::string::npos; i++) {
        char drain[4096];
        os_pipe_read(os_process_stdout(&first), drain, sizeof drain);
        os_sleep_us(2000);
    }
    ProgramRun second = run(cmd);
    // The lock is the byte at 2^30 of launcher.lock, which other programs can test as well.
    int fd = open((home / "launcher.lock").c_str(), O_RDWR | O_CLOEXEC);
    struct flock byte = {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = (off_t)1 << 30;
    byte.l_len = 1;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &byte), -1);
    byte.l_start = ((off_t)1 << 30) + 1;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &byte), 0) << "only that byte is held";
    close(fd);
    os_process_kill(&first);
    os_process_close(&first);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.output.find("The launcher is already open."), std::string::npos) << second.output;
}

// A store that cannot be asked (here: no session bus) is not a key that is gone: the run says so,
// and a sign-up with a new code keeps the first one, its key under its own name in the store.
TEST_F(Program, a_key_store_that_cannot_be_asked_never_costs_the_first_sign_up) {
    ProgramRun first = run(command("--code " + host->invite + " --name Ada"));
    ASSERT_EQ(first.exit_code, 0) << first.output;
    std::string signed_up = file(home / "device.json");
    ASSERT_EQ(signed_up.find("\"device_key\""), std::string::npos) << "the store took the key";
    size_t at = signed_up.find("\"key_id\":\"");
    ASSERT_NE(at, std::string::npos);
    std::string key_id = signed_up.substr(at + 10, 32);

    TestEnv env;
    env.set("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus")).c_str());
    ProgramRun waiting = run(command("--name Ada"));
    EXPECT_EQ(waiting.exit_code, 1);
    EXPECT_NE(waiting.output.find("This PC's device key is in the system's credential store, which is locked or not "
                                  "running."),
              std::string::npos)
        << waiting.output;
    EXPECT_EQ(file(home / "device.json"), signed_up);

    host->reset();
    ProgramRun anew = run(command("--code " + host->invite + " --name Bea"));
    ASSERT_EQ(anew.exit_code, 0) << anew.output;
    EXPECT_EQ(file(home / "device.before.json"), signed_up);
    EXPECT_EQ(file(home / "device.json").find(key_id), std::string::npos) << "the new key has a name of its own";
}

TEST_F(Program, without_home_it_keeps_its_copy_and_makes_its_shortcuts) {
    std::string data = home / "localappdata";
    std::string xdg = home / "xdg";
    ProgramRun r = {};
    {
        TestEnv env("LOCALAPPDATA", data.c_str());
        env.set("XDG_DATA_HOME", xdg.c_str());
        r = run(command("", false));
    }
    EXPECT_EQ(r.exit_code, 1) << "no invite: the run ends at the welcome form";
    std::string copy = data + "/ORVEL/ORVEL";
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0) << r.output;
    EXPECT_NE(st.st_mode & 0100, 0u) << "the copy is executable";
    EXPECT_NE(file(data + "/ORVEL/launcher.log").find("the launcher is kept at " + copy), std::string::npos);
    std::string entry = file(xdg + "/applications/ORVEL.desktop");
    EXPECT_NE(entry.find(copy), std::string::npos) << entry;
    // Its icon: a PNG beside the copy.
    EXPECT_NE(entry.find("\nIcon=" + copy + ".png\n"), std::string::npos) << entry;
    std::string icon = file(copy + ".png");
    ImageInfo info = {};
    u8* pixels = image_decode_rgba8(icon.data(), icon.size(), nullptr, &info);
    ASSERT_NE(pixels, nullptr) << "the icon is a PNG";
    EXPECT_EQ(info.width, 128u);
    EXPECT_EQ(info.height, 128u);
    image_free(pixels, &info);

    // Started from the copy itself, it copies nothing and still writes the shortcut.
    ASSERT_EQ(unlink((xdg + "/applications/ORVEL.desktop").c_str()), 0);
    {
        TestEnv env("LOCALAPPDATA", data.c_str());
        env.set("XDG_DATA_HOME", xdg.c_str());
        run("\"" + copy + "\" --no-gpu");
    }
    EXPECT_EQ(file(data + "/ORVEL/launcher.log").find("the launcher is kept at"), std::string::npos);
    EXPECT_NE(file(xdg + "/applications/ORVEL.desktop"), "<missing>");
}

TEST_F(Program, a_scripted_run_profiles_the_gpu_of_its_window_and_writes_the_profile) {
    TestXDisplay display;
    ASSERT_TRUE(display.start()) << "no private X server (Xvfb)";
    TestEnv env;
    env.set("QV_GPU_VALIDATE", "1");
    env.set("LP_NUM_THREADS", "2");
    env.set("XDG_DATA_HOME", (home / "xdg").c_str());
    // The quit waits for the profile: 4 skipped frames, 120 collected, the outputs written.
    std::string prefix = home / "profiles/run";
    ProgramRun r =
        run(std::string("\"") + QV_ORVEL + "\" --lanes 2 --home \"" + home.path + "/home\" --site " + host->site +
            " --dev-loopback-http --commands \"0.5:perf_window:300;0.5:gpu_prof:120:" + prefix + ";1:quit\"");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("perf_window: measuring 300 frames"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("gpu_prof: wrote " + prefix + ".txt, " + prefix + ".json, " + prefix + ".qvt (1 passes"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("vulkan validation"), std::string::npos) << r.output;
    std::string report = file(prefix + ".txt");
    EXPECT_NE(report.find(", 120 frame(s), GPU time "), std::string::npos) << report;
    EXPECT_NE(report.find("  ui [timer]\n"), std::string::npos) << report;
    EXPECT_EQ(system(("python3 -m json.tool '" + prefix + ".json' > /dev/null").c_str()), 0);
    EXPECT_NE(file(prefix + ".qvt").find("type GpuProfileProcessedBlob\n"), std::string::npos);
}

TEST_F(Program, record_video_writes_the_window_to_a_file_ffprobe_accepts) {
    if (system("ffprobe -version >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffprobe is not installed";
    TestXDisplay display;
    ASSERT_TRUE(display.start()) << "no private X server (Xvfb)";
    TestEnv env;
    env.set("LP_NUM_THREADS", "2");
    env.set("XDG_DATA_HOME", (home / "xdg").c_str());
    env.set("QV_VIDEO_ENCODER", "mf_sw");
    std::string out = home / "orvel.mp4";
    ProgramRun r = run(std::string("\"") + QV_ORVEL + "\" --lanes 2 --home \"" + home.path + "/home\" --site " +
                       host->site + " --dev-loopback-http --record-video \"" + out + "\" --commands \"1:quit\"");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("video_record: ended " + out), std::string::npos) << r.output;
    std::string probe = "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 \"" + out + "\"";
    FILE* p = popen(probe.c_str(), "r");
    char line[128] = {};
    ASSERT_NE(p, nullptr);
    size_t n = fread(line, 1, sizeof line - 1, p);
    pclose(p);
    EXPECT_EQ(std::string(line, n), "h264,1100,640\n");
}

TEST_F(Program, help_is_answered_without_a_display) {
    TestEnv env;
    env.set("DISPLAY", nullptr);
    env.set("WAYLAND_DISPLAY", nullptr);
    ProgramRun r = run(std::string("\"") + QV_ORVEL + "\" --help");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    for (const char* option : {"usage: ORVEL", "--code <invite>", "--name <name>", "--home <folder>", "--no-gpu"})
        EXPECT_NE(r.output.find(option), std::string::npos) << option << "\n" << r.output;
    EXPECT_EQ(r.output.find("ERROR"), std::string::npos) << r.output;
}

TEST_F(Program, start_up_failures_with_a_window_show_an_error_box) {
    TestXDisplay display;
    ASSERT_TRUE(display.start()) << "no private X server (Xvfb)";
    // The desktop's dialog program, as the platform finds it on PATH: this one writes down what
    // it was asked to show and returns as if the player closed it.
    std::string tools = home / "tools", asked = home / "asked.txt";
    ASSERT_EQ(mkdir(tools.c_str(), 0700), 0);
    std::string zenity = tools + "/zenity";
    FILE* f = fopen(zenity.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\nfor a in \"$@\"; do printf '%%s\\n' \"$a\"; done > '%s'\n", asked.c_str());
    fclose(f);
    ASSERT_EQ(chmod(zenity.c_str(), 0700), 0);
    TestEnv env;
    env.set("PATH", (tools + ":" + getenv("PATH")).c_str());
    env.set("XDG_DATA_HOME", (home / "xdg").c_str());

    // A launcher already open on that home holds its lock.
    std::string open_home = home / "open";
    ASSERT_EQ(mkdir(open_home.c_str(), 0700), 0);
    OsHandle lock = {};
    ASSERT_EQ(os_lock_file_exclusive((open_home + "/launcher.lock").c_str(), &lock), (u32)OS_LOCK_OK);
    // A home under a file cannot be made.
    std::string blocker = home / "a-file";
    ASSERT_EQ(os_write_file(blocker.c_str(), "x", 1), 1u);
    struct Case {
        const char* name;
        std::string home;
        const char* vulkan_driver;  // null: the machine's own
        std::string title, text;
    } cases[] = {
        {"already_open", open_home, nullptr, "ORVEL", "The launcher is already open."},
        {"home_unusable", blocker + "/home", nullptr, "ORVEL",
         "The launcher could not make its folder in your user folder. Run it with --home <folder> to pick another."},
        {"no_gpu", home / "fresh", "/nonexistent/icd.json", "ORVEL cannot start", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(asked.c_str());
        TestEnv driver;
        if (c.vulkan_driver) {
            driver.set("VK_DRIVER_FILES", c.vulkan_driver);
            driver.set("VK_ICD_FILENAMES", c.vulkan_driver);
        }
        ProgramRun r =
            run(std::string("\"") + QV_ORVEL + "\" --lanes 2 --home \"" + c.home + "\" --site " + host->site);
        EXPECT_EQ(r.exit_code, 1) << r.output;
        std::string box = file(asked);
        EXPECT_EQ(box.rfind("--error\n", 0), 0u) << box << r.output;
        EXPECT_NE(box.find("\n--title=" + c.title + "\n"), std::string::npos) << box;
        std::string text = "\n--text=" + c.text;
        EXPECT_NE(box.find(text), std::string::npos) << box;
        if (c.text.empty()) {
            EXPECT_GT(box.size(), box.find(text) + text.size() + 1) << "the GPU's reason: " << box;
        }
    }
    os_unlock_file(&lock);
}
