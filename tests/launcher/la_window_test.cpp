// The launcher's window as a player meets it: the program ORVEL with its window on a private X
// server (Xvfb, drawn by lavapipe) against the development host. A second X client plays the player
// with real key and button events (XTEST): it types the invite and the name, presses Enter, watches
// the stages and presses Play, and the demo game starts. The run's script dumps the UI and saves
// screenshots read back from the GPU; the dumps are checked for their texts, the screenshots for the
// gold button and the title's text pixels. The checking stage is held by a file of the build that
// takes minutes to hash; the stop screen comes from a closed server.
//
// The scripted run drives the window's pointer (the real pointer's position is not read while a
// script runs), so the script moves it onto each target at a fixed time and dumps a marker after;
// the player waits for the marker, then clicks with the real button and types with real keys.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "la_test_util.h"
#include "launcher/la_view.h"
#include "lib/image/image.h"
#include "support/test_env.h"
#include "support/test_x_display.h"

namespace {

// X keysyms used by the player.
#define LA_XK_RETURN 0xff0du
#define LA_XK_SHIFT_L 0xffe1u

// One record of a "dump_ui" file.
struct DumpRecord {
    std::string kind;
    f32 x, y, w, h;
    u32 fg[4], bg[4];
    std::string text;
};

// The records of a dump file, or none while the file is missing or not whole.
std::vector<DumpRecord> dump_read(const std::string& path) {
    std::string body = la_read_file(path);
    std::vector<DumpRecord> out;
    u32 count = 0;
    if (sscanf(body.c_str(), "count %u", &count) != 1) return out;
    size_t at = body.find('\n');
    while (at != std::string::npos && at + 1 < body.size()) {
        size_t end = body.find('\n', at + 1);
        if (end == std::string::npos) break;  // the last line is not written yet
        std::string line = body.substr(at + 1, end - at - 1);
        at = end;
        DumpRecord r = {};
        char kind[16] = {};
        if (sscanf(line.c_str(), "k=%15s x=%f y=%f w=%f h=%f fs=%*f f=%*u fg=%u,%u,%u,%u bg=%u,%u,%u,%u", kind, &r.x,
                   &r.y, &r.w, &r.h, &r.fg[0], &r.fg[1], &r.fg[2], &r.fg[3], &r.bg[0], &r.bg[1], &r.bg[2],
                   &r.bg[3]) != 13)
            return {};
        r.kind = kind;
        size_t text = line.find(" text=");
        r.text = text == std::string::npos ? "" : line.substr(text + 6);
        out.push_back(r);
    }
    if (out.size() != count) out.clear();
    return out;
}

const DumpRecord* dump_text(const std::vector<DumpRecord>& dump, const std::string& text) {
    for (const DumpRecord& r : dump)
        if (r.kind == "text" && r.text == text) return &r;
    return nullptr;
}

const DumpRecord* dump_text_prefix(const std::vector<DumpRecord>& dump, const std::string& prefix) {
    for (const DumpRecord& r : dump)
        if (r.kind == "text" && r.text.compare(0, prefix.size(), prefix) == 0) return &r;
    return nullptr;
}

// A filled rectangle of the given size and background.
const DumpRecord* dump_rect(const std::vector<DumpRecord>& dump, f32 w, f32 h, const u32 bg[3]) {
    for (const DumpRecord& r : dump)
        if (r.kind == "rect" && r.w == w && r.h == h && r.bg[0] == bg[0] && r.bg[1] == bg[1] && r.bg[2] == bg[2])
            return &r;
    return nullptr;
}

// A screenshot's pixels, RGBA, top row first.
struct Shot {
    u32 width = 0, height = 0;
    std::vector<u8> rgba;
    bool read(const std::string& path) {
        std::string png = la_read_file(path);
        if (png == "<missing>") return false;
        ImageInfo info = {};
        u8* pixels = image_decode_rgba8(png.data(), png.size(), nullptr, &info);
        if (!pixels) return false;
        width = info.width, height = info.height;
        rgba.assign(pixels, pixels + (u64)width * height * 4);
        image_free(pixels, &info);
        return true;
    }
    // The share of the box's pixels within `tolerance` of the colour in every channel.
    f32 share(const DumpRecord& box, const u32 color[3], u32 tolerance) const {
        u32 x0 = (u32)box.x, y0 = (u32)box.y, x1 = (u32)(box.x + box.w), y1 = (u32)(box.y + box.h), near = 0, all = 0;
        for (u32 y = y0; y < y1 && y < height; y++) {
            for (u32 x = x0; x < x1 && x < width; x++) {
                const u8* p = &rgba[((u64)y * width + x) * 4];
                u32 d = 0;
                for (u32 c = 0; c < 3; c++) d = std::max(d, (u32)abs((i32)p[c] - (i32)color[c]));
                near += d <= tolerance;
                all++;
            }
        }
        return all ? (f32)near / (f32)all : 0;
    }
};

const u32 GOLD[3] = {201, 152, 62};
const u32 TITLE[3] = {240, 230, 212};

// What every screen shows: the title in its colours. A glyph's coverage leaves most of a text's box
// background, so a text counts as drawn when a tenth of its box carries the text's colour.
void expect_title(const Shot& shot, const std::vector<DumpRecord>& dump, const std::string& screen) {
    const DumpRecord* top = dump_text(dump, "EVERY PATH ENDS IN");
    const DumpRecord* name = dump_text(dump, "CASMIR");
    ASSERT_TRUE(top && name) << screen;
    EXPECT_GT(shot.share(*top, GOLD, 24), 0.1f) << screen << ": the first title line in gold";
    EXPECT_GT(shot.share(*name, TITLE, 24), 0.1f) << screen << ": the title's text pixels";
}

class LaWindow : public DevHostSuite {
protected:
    TestXDisplay display;
    XDriver player;
    LaHome home;
    TestEnv env;
    OsProcess launcher = {};
    std::string output;  // the launcher's standard output and error so far
    i32 origin[4] = {};  // the window's x, y, width, height on the screen

    void SetUp() override {
        DevHostSuite::SetUp();
        ASSERT_TRUE(display.start()) << "no private X server (Xvfb)";
        ASSERT_TRUE(player.open());
        // The window's placement file and the launcher's shortcuts stay in the test's folder.
        env.set("XDG_DATA_HOME", (home / "xdg").c_str());
        ASSERT_EQ(mkdir((home / "shots").c_str(), 0700), 0);
    }
    void TearDown() override { stop(); }

    std::string shot(const std::string& name) { return home / ("shots/" + name); }

    void start(const std::string& script, const std::string& extra = "") {
        std::string cmd = std::string("\"") + QV_ORVEL + "\" --lanes 2 --home \"" + home.path + "/home\" --site " +
                          host->site + " --dev-loopback-http --commands \"" + script + "\" " + extra;
        OsProcessDesc desc = {};
        desc.command_line = cmd.c_str();
        desc.capture = 1;
        desc.job = 1;
        launcher = os_process_start_ex(&desc);
        ASSERT_NE(launcher.pid, 0);
        u32 window = 0;
        ASSERT_TRUE(wait([&] { return (window = player.find_window("ORVEL")) != 0; }, 60)) << output;
        player.geometry(window, origin);
    }
    void stop() {
        if (!launcher.pid) return;
        os_process_kill(&launcher);
        os_process_close(&launcher);
        launcher = {};
    }
    // Keeps the launcher's output flowing while waiting for `done`, up to `seconds`.
    template <typename F>
    bool wait(F done, u32 seconds) {
        for (u64 start = os_now_ns(); os_ns_to_ms(os_ns_elapsed(os_now_ns(), start)) < seconds * 1000ull;) {
            char buf[4096];
            u32 ended = 0;
            u32 n = launcher.pid ? os_pipe_read_ex(os_process_stdout(&launcher), buf, sizeof buf, &ended) : 0;
            output.append(buf, n);
            if (done()) return true;
            if (!n) os_sleep_us(20000);
        }
        return false;
    }
    std::vector<DumpRecord> wait_dump(const std::string& name) {
        std::vector<DumpRecord> d;
        EXPECT_TRUE(wait([&] { return !(d = dump_read(shot(name))).empty(); }, 120)) << name << "\n" << output;
        return d;
    }
    // A screenshot is encoded on its own thread and may land after the dump that follows it in the
    // script: wait for the file (written under a temporary name and renamed, so whole once there).
    bool wait_shot(Shot* s, const std::string& name) {
        return wait([&] { return s->read(shot(name)); }, 60);
    }
    std::string log() { return la_read_file(home / "home/launcher.log"); }

    // The player: the real pointer onto a point of the window, a click, keys.
    void click_at(f32 x, f32 y) {
        player.move_to((i16)(origin[0] + (i32)x), (i16)(origin[1] + (i32)y));
        player.click(1);
    }
    void type(const std::string& text) {
        u8 shift = player.keycode_of(LA_XK_SHIFT_L);
        for (char c : text) {
            bool upper = c >= 'A' && c <= 'Z';
            u8 key = player.keycode_of((u32)(upper ? c - 'A' + 'a' : c));
            ASSERT_NE(key, 0) << c;
            player.key(key, upper ? shift : 0);
            // A frame takes at most 20 input events (a key is three: down, character, up); keys
            // 80 ms apart fit frames of up to 480 ms, as a loaded machine under the sanitizers gives.
            os_sleep_us(80000);
        }
    }

    // Script steps that dump the UI into one file every second, for a look at a failure.
    std::string looks(const std::string& name, u32 seconds) {
        std::string s;
        for (u32 n = 1; n <= seconds; n++) s += std::to_string(n) + ".7:dump_ui:" + shot(name + ".txt") + ";";
        return s;
    }
    static std::string texts(const std::vector<DumpRecord>& dump) {
        std::string out;
        for (const DumpRecord& r : dump)
            if (r.kind == "text") out += "\n  " + r.text;
        return out;
    }
    // A script that saves a screenshot and then dumps the UI every second, from second 1 on, as
    // "<name><n>.png" and "<name><n>.txt".
    std::string captures(const std::string& name, u32 count) {
        std::string s;
        for (u32 n = 1; n <= count; n++) {
            std::string at = std::to_string(n);
            s += at + ":screenshot:" + shot(name + at + ".png") + ";" + at + ".5:dump_ui:" + shot(name + at + ".txt") +
                 ";";
        }
        return s + std::to_string(count + 10) + ":quit";
    }
    // The first capture whose dump shows `text`, then the next one (the screen is held, so its
    // screenshot, taken after that dump, shows it too); its number, or 0.
    u32 held_capture(const std::string& name, const std::string& text, u32 count) {
        u32 n = 1;
        bool seen = wait(
            [&] {
                while (n <= count) {
                    std::vector<DumpRecord> d = dump_read(shot(name + std::to_string(n) + ".txt"));
                    if (d.empty()) return false;
                    if (dump_text_prefix(d, text)) return true;
                    n++;
                }
                return false;
            },
            count + 10);
        if (!seen || n == count) return 0;
        wait_dump(name + std::to_string(n + 1) + ".txt");
        return n + 1;
    }
};

}  // namespace

TEST_F(LaWindow, a_player_types_the_invite_and_the_name_presses_enter_and_plays) {
    const std::string invite_hint = "paste the code the host sent", name_hint = "letters, digits, _ and -";
    start("1:screenshot:" + shot("form.png") + ";1.5:dump_ui:" + shot("form.txt") + ";2:move_to_text:=" + invite_hint +
          ";2.2:dump_ui:" + shot("at_invite.txt") + ";16:move_to_text:=" + name_hint +
          ";16.2:dump_ui:" + shot("at_name.txt") + ";40:touch_move_to:PlayBtn;40.2:dump_ui:" + shot("at_play.txt") +
          ";" + looks("now", 60) + "300:quit");

    std::vector<DumpRecord> form = wait_dump("form.txt");
    for (const char* text : {"EVERY PATH ENDS IN", "CASMIR", "Welcome to Casmir", "INVITE CODE", "YOUR NAME IN CASMIR",
                             "Enter Casmir", "The game downloads once you are in.", "Play"}) {
        EXPECT_NE(dump_text(form, text), nullptr) << text;
    }
    const DumpRecord* invite_field = dump_text(form, invite_hint);
    const DumpRecord* name_field = dump_text(form, name_hint);
    ASSERT_TRUE(invite_field && name_field);
    Shot form_shot;
    ASSERT_TRUE(wait_shot(&form_shot, "form.png"));
    EXPECT_EQ(form_shot.width, 1100u);
    EXPECT_EQ(form_shot.height, 640u);
    const DumpRecord* enter = dump_rect(form, 352, 46, GOLD);
    ASSERT_NE(enter, nullptr) << "the gold Enter Casmir button";
    EXPECT_GT(form_shot.share(*enter, GOLD, 12), 0.6f) << "the gold button, drawn";
    expect_title(form_shot, form, "the form");

    wait_dump("at_invite.txt");
    click_at(invite_field->x + invite_field->w / 2, invite_field->y + invite_field->h / 2);
    type(host->invite);
    wait_dump("at_name.txt");
    ASSERT_TRUE(dump_read(shot("at_play.txt")).empty()) << "the invite took so long that the pointer went on to Play";
    click_at(name_field->x + name_field->w / 2, name_field->y + name_field->h / 2);
    type("Ada");
    player.key(player.keycode_of(LA_XK_RETURN));

    // Each stage on the way in, in order, to the ready build.
    // Generous: the device key goes through the session's credential store, which a loaded machine
    // can keep waiting.
    ASSERT_TRUE(wait([&] { return log().find(" Ready\n") != std::string::npos; }, 150))
        << log() << "the window shows:" << texts(dump_read(shot("now.txt"))) << "\n"
        << output;
    std::string road = log();
    size_t at = 0;
    for (const char* stage : {"Looking for the server", "Signing this PC up as Ada", "Asking the server for its build",
                              "Reading build 1", "Checking the files on this PC", "build 1 installed", "Ready"}) {
        size_t found = road.find(stage, at);
        EXPECT_NE(found, std::string::npos) << stage << " after byte " << at << "\n" << road;
        if (found != std::string::npos) at = found;
    }

    std::vector<DumpRecord> at_play = wait_dump("at_play.txt");
    const DumpRecord* play = dump_text(at_play, "Play");
    ASSERT_NE(play, nullptr);
    click_at(play->x + play->w / 2, play->y + play->h / 2);
    std::string game = home / "home/game/demo-game.out";
    ASSERT_TRUE(wait([&] { return access(game.c_str(), F_OK) == 0; }, 30)) << log() << output;
    EXPECT_NE(la_read_file(game).find("\"name\":\"Ada\""), std::string::npos) << la_read_file(game);
    i32 code = -1;
    EXPECT_TRUE(wait([&] { return os_process_poll(&launcher, &code) == 0; }, 30))
        << "the launcher ends once the game runs";
    EXPECT_EQ(code, 0) << output;
}

TEST_F(LaWindow, the_checking_stage_and_the_stop_screen_show_their_texts) {
    // Signed up with build 1 installed, by a run without a window.
    {
        Arena* arena = arena_create_raw(QV_MB(64), 0);
        Allocator a;
        arena_allocator(&a, arena);
        std::string cmd = std::string("\"") + QV_ORVEL + "\" --no-gpu --lanes 2 --home \"" + home.path +
                          "/home\" --site " + host->site + " --dev-loopback-http --code " + host->invite +
                          " --name Ada";
        OsCmdResult r = os_cmd_run(cmd.c_str(), 0, &a);
        ASSERT_EQ(r.exit_code, 0) << std::string(r.output ? r.output : "", r.length);
        arena_destroy(arena);
    }
    // The next build lists a file of 64 GiB; one of that size in place is hashed for minutes.
    const u64 huge = 1ull << 36;
    host->control("huge?bytes=" + std::to_string(huge));
    host->control("version?v=3");
    std::string huge_path = home / "home/game/data/huge.bin";
    FILE* f = fopen(huge_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(truncate(huge_path.c_str(), (off_t)huge), 0);

    const u32 count = 120;  // seconds of captures: the start reads the device key from the credential store
    start(captures("check", count));
    u32 n = held_capture("check", "Checking the files on this PC  ", count);
    ASSERT_NE(n, 0u) << log() << output;
    std::vector<DumpRecord> check = dump_read(shot("check" + std::to_string(n) + ".txt"));
    const DumpRecord* status = dump_text_prefix(check, "Checking the files on this PC  ");
    ASSERT_NE(status, nullptr);
    EXPECT_NE(status->text.find(" of 7"), std::string::npos) << status->text;
    EXPECT_EQ(dump_text(check, "Welcome to Casmir"), nullptr);
    const u32 disabled[3] = {62, 52, 44};
    EXPECT_NE(dump_rect(check, 220, 60, disabled), nullptr) << "Play waits, disabled";
    Shot check_shot;
    ASSERT_TRUE(wait_shot(&check_shot, "check" + std::to_string(n) + ".png"));
    expect_title(check_shot, check, "the checking stage");
    // The bar's fill: gold, from the track's left end.
    const DumpRecord* fill = nullptr;
    for (const DumpRecord& r : check)
        if (r.kind == "rect" && r.h == 6 && r.bg[0] == GOLD[0] && r.w > 0) fill = &r;
    ASSERT_NE(fill, nullptr) << "the progress fill";
    EXPECT_GT(check_shot.share(*fill, GOLD, 12), 0.6f) << "the gold progress fill";
    stop();

    // A closed server stops the next start at once; the stop screen offers Try again.
    host->control("address?mode=offline");
    start(captures("stop", count));
    const std::string message =
        "Casmir is closed right now: the server is not up. Ask the host when it will be, then try again.";
    n = held_capture("stop", message, count);
    ASSERT_NE(n, 0u) << log() << output;
    std::vector<DumpRecord> stop_dump = dump_read(shot("stop" + std::to_string(n) + ".txt"));
    const DumpRecord* stopped = dump_text(stop_dump, message);
    ASSERT_NE(stopped, nullptr);
    EXPECT_EQ(stopped->fg[0], 224u) << "the status line in the error colour";
    EXPECT_NE(dump_text(stop_dump, "Try again"), nullptr);
    EXPECT_EQ(dump_text(stop_dump, "Play"), nullptr);
    Shot stop_shot;
    ASSERT_TRUE(wait_shot(&stop_shot, "stop" + std::to_string(n) + ".png"));
    expect_title(stop_shot, stop_dump, "the stop screen");
    const DumpRecord* retry = dump_rect(stop_dump, 220, 60, GOLD);
    ASSERT_NE(retry, nullptr) << "the gold Try again button";
    EXPECT_GT(stop_shot.share(*retry, GOLD, 12), 0.6f) << "the gold button, drawn";
}

TEST_F(LaWindow, a_window_asked_to_be_tiny_keeps_every_control_in_sight) {
    start("1:dump_ui:" + shot("tiny.txt") + ";60:quit", "--window-size 300x200");
    std::vector<DumpRecord> dump = wait_dump("tiny.txt");
    u32 window = player.find_window("ORVEL");
    ASSERT_NE(window, 0u);
    player.geometry(window, origin);
    EXPECT_GE(origin[2], (i32)LAUNCHER_VIEW_MIN_WIDTH);
    EXPECT_GE(origin[3], (i32)LAUNCHER_VIEW_MIN_HEIGHT);
    for (const char* text : {"Play", "Enter Casmir", "CASMIR"}) {
        const DumpRecord* r = dump_text(dump, text);
        ASSERT_NE(r, nullptr) << text;
        EXPECT_LE(r->x + r->w, (f32)origin[2]) << text << " past the right edge";
        EXPECT_LE(r->y + r->h, (f32)origin[3]) << text << " past the bottom edge";
    }
}

TEST_F(LaWindow, a_new_display_scale_keeps_the_smallest_window_in_points) {
    // The desktop doubles its scale while the launcher runs, as a settings daemon does.
    player.set_xft_dpi(96);
    start("1:dump_ui:" + shot("scale.txt") + ";120:quit");
    wait_dump("scale.txt");
    u32 window = player.find_window("ORVEL");
    ASSERT_NE(window, 0u);
    player.set_xft_dpi(192);
    // The window keeps its size in points: twice the pixels. The smallest size a window manager lets
    // the player drag it to must double too, or the layout pushes the controls out of sight.
    u32 hints[18] = {};
    auto read_hints = [&] {
        xcb_get_property_reply_t* p = xcb_get_property_reply(
            player.conn,
            xcb_get_property(player.conn, 0, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18), nullptr);
        if (p && xcb_get_property_value_length(p) == (int)sizeof hints)
            memcpy(hints, xcb_get_property_value(p), sizeof hints);
        free(p);
    };
    bool grown = wait(
        [&] {
            player.geometry(window, origin);
            read_hints();
            return origin[2] >= 2 * 1100 && hints[5] >= 2 * LAUNCHER_VIEW_MIN_WIDTH;
        },
        30);
    EXPECT_TRUE(grown) << "window " << origin[2] << "x" << origin[3] << ", smallest " << hints[5] << "x" << hints[6];
    EXPECT_GE(origin[2], 2 * 1100) << "the window kept its size in points";
    EXPECT_EQ(hints[0] & (1u << 4), 1u << 4) << "a smallest size is asked for";
    EXPECT_GE(hints[5], 2 * LAUNCHER_VIEW_MIN_WIDTH);
    EXPECT_GE(hints[6], 2 * LAUNCHER_VIEW_MIN_HEIGHT);
}
