// The embedding channel between this test process, playing the editor, and a child engine started
// with --embed (tests/helpers/qv_script_app.cpp): the handshake and its refusals, the game's window
// inside the editor's X window, size acknowledgements after presents, input, pause, hidden sleep,
// screenshots, events passed by descriptor, and a hostile editor (unknown kinds, oversize lengths,
// descriptors it never handed over, a queue nobody reads).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/embed_codec.h"
#include "os/os_time.h"
#include "support/test_env.h"
#include "support/test_temp_dir.h"
#include "support/test_x_display.h"

extern char** environ;

namespace {

struct Got {
    u32 kind = 0, a = 0, b = 0;
    u64 c = 0;
    f32 x = 0, y = 0;
    std::string text{};
};

// A descriptor moved above the numbers the child's layout uses, close-on-exec.
static int high(int fd) {
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 100);
    close(fd);
    return moved;
}

// The editor's side of one game process.
struct EmbedChild {
    pid_t pid = 0;
    int to_game = -1, from_game = -1;
    int wake = -1, notify = -1;  // the editor's copies of the events the game gets as 4 and 5
    TestTempDir dir;             // removed after the game is ended and the environment put back
    std::string log_path;
    std::vector<u8> in_buffer = std::vector<u8>(8192);
    EmbedReader reader;
    std::vector<Got> got;
    TestEnv env;
    bool null_input = false;  // standard input from /dev/null instead of the editor's pipe

    // pipe_value: what QV_EMBED_PIPE says (null: unset); the game's pipe is descriptor 3.
    void start(const char* pipe_value = "3", const char* extra_args = "") {
        ASSERT_TRUE(dir.make("qv_embed"));
        log_path = dir / "log.txt";
        env.set("XDG_DATA_HOME", dir.c_str());
        env.set("QV_LANES", nullptr);
        env.set("QV_PROGRESS", nullptr);
        env.set("QV_EMBED_PIPE", pipe_value);
        env.set("QV_SCRIPT_CLEAR", "1");  // every frame draws, so every frame presents
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        int game_in = high(in[0]), game_out = high(out[1]);
        to_game = high(in[1]);
        from_game = high(out[0]);
        fcntl(from_game, F_SETFL, O_NONBLOCK);
        int game_wake = high(eventfd(0, EFD_CLOEXEC)), game_notify = high(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        wake = dup(game_wake);
        notify = dup(game_notify);
        fcntl(notify, F_SETFL, O_NONBLOCK);
        int log = high(open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (null_input)
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        else
            posix_spawn_file_actions_adddup2(&fa, game_in, 0);
        posix_spawn_file_actions_adddup2(&fa, log, 1);
        posix_spawn_file_actions_adddup2(&fa, log, 2);
        posix_spawn_file_actions_adddup2(&fa, game_out, 3);
        posix_spawn_file_actions_adddup2(&fa, game_wake, 4);
        posix_spawn_file_actions_adddup2(&fa, game_notify, 5);
        std::string command = std::string(QV_SCRIPT_APP) + " --embed --lanes 2 " + extra_args;
        std::vector<std::string> words;
        std::istringstream split(command);
        for (std::string w; split >> w;) words.push_back(w);
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        for (int fd : {game_in, game_out, game_wake, game_notify, log}) close(fd);
        embed_reader_init(&reader, in_buffer.data(), (u32)in_buffer.size(), 1);
    }
    ~EmbedChild() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {to_game, from_game, wake, notify})
            if (fd >= 0) close(fd);
    }

    void raw(const void* bytes, size_t size) {
        signal(SIGPIPE, SIG_IGN);
        ssize_t n = write(to_game, bytes, size);
        (void)n;
    }
    // One message's bytes (empty when the writer refuses it).
    static std::string frame(u32 kind, u32 a = 0, u32 b = 0, u64 c = 0, f32 x = 0, f32 y = 0,
                             const std::string& text = "") {
        u8 bytes[EMBED_MAX_FRAME];
        EmbedWriter w;
        embed_writer_init(&w, bytes, sizeof bytes);
        EmbedMessage m = {
            kind, a, b, c, std::bit_cast<u32>(x), std::bit_cast<u32>(y), (const u8*)text.data(), (u32)text.size()};
        return embed_writer_put(&w, &m) ? std::string((const char*)bytes, w.length) : std::string();
    }
    void send(u32 kind, u32 a = 0, u32 b = 0, u64 c = 0, f32 x = 0, f32 y = 0, const std::string& text = "") {
        std::string bytes = frame(kind, a, b, c, x, y, text);
        ASSERT_FALSE(bytes.empty());
        raw(bytes.data(), bytes.size());
    }
    void close_input() {
        close(to_game);
        to_game = -1;
    }
    void read_some() {
        for (;;) {
            u32 room;
            u8* at = embed_reader_space(&reader, &room);
            ssize_t n = room ? read(from_game, at, room) : 0;
            if (n <= 0) break;
            embed_reader_commit(&reader, (u32)n);
        }
        EmbedMessage m;
        while (embed_reader_next(&reader, &m) == 1)
            got.push_back({m.kind, m.a, m.b, m.c, std::bit_cast<f32>(m.d), std::bit_cast<f32>(m.e),
                           std::string((const char*)m.text, m.text_length)});
    }
    std::string output() const {
        std::ifstream f(log_path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    bool logged(const std::string& text) const { return output().find(text) != std::string::npos; }
    template <typename Pred>
    bool wait_for(Pred pred) {
        u64 end = os_now_ns() + 30000000000ull;
        while (os_now_ns() < end) {
            read_some();
            if (pred()) return true;
            usleep(5000);
        }
        return false;
    }
    const Got* find(u32 kind, size_t from = 0) const {
        for (size_t i = from; i < got.size(); i++)
            if (got[i].kind == kind) return &got[i];
        return nullptr;
    }
    bool wait_kind(u32 kind, size_t from = 0) {
        return wait_for([&] { return find(kind, from) != nullptr; });
    }
    // The exit code once the game has ended (-1 when it did not within 30 s; it is then killed).
    // A deaf editor (read 0) leaves the game's messages unread.
    int wait_exit(bool read = true) {
        u64 end = os_now_ns() + 30000000000ull;
        int status = 0;
        while (os_now_ns() < end) {
            if (read) read_some();
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(5000);
        }
        return -1;
    }
    // The game has its handler for the signal in place.
    bool catches(int signal_number) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0)
                return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1)) & 1;
        return false;
    }
    void signal_wake() {
        u64 one = 1;
        ssize_t n = write(wake, &one, 8);
        (void)n;
    }
};

TEST(QvEmbed, a_start_the_editor_cannot_vouch_for_ends_with_exit_code_two_before_any_window) {
    // then: the editor closes; sends a frame past any kind's largest; SIGTERM; standard input is /dev/null
    enum { CLOSE, OVERSIZE, TERMINATE, NULL_INPUT };
    struct Case {
        const char* name;
        const char* pipe_value;
        std::vector<Got> messages;
        int then;
        const char* line;
    } cases[] = {
        {"no pipe variable", nullptr, {}, CLOSE, "embed: --embed needs the QV_EMBED_PIPE channel"},
        {"a pipe variable with a letter", "3x", {}, CLOSE, "embed: --embed needs the QV_EMBED_PIPE channel"},
        {"a descriptor the game did not inherit", "77", {}, CLOSE, "embed: --embed needs the QV_EMBED_PIPE channel"},
        {"a descriptor number that wraps past 64 bits to the pipe's",
         "18446744073709551619",
         {},
         CLOSE,
         "embed: --embed needs the QV_EMBED_PIPE channel"},
        {"an inherited event named as the pipe", "4", {}, CLOSE, "embed: --embed needs the QV_EMBED_PIPE channel"},
        {"protocol 2", "3", {{1, 2, 0, 99}}, CLOSE, "embed: Studio speaks protocol 2, this game 3"},
        {"a hello without a surface", "3", {{1, 3, 0, 0}}, CLOSE, "embed: Studio speaks protocol 3, this game 3"},
        {"a key before the hello", "3", {{3, 53, 1}}, CLOSE, "embed: message 3 before hello"},
        {"the editor closes before the hello",
         "3",
         {{2, 64, 64, 0, 1.0f}},
         CLOSE,
         "embed: Studio closed the channel before hello"},
        {"an oversize frame", "3", {}, OVERSIZE, "embed: Studio closed the channel before hello"},
        {"stopped before the start",
         "3",
         {{1, 3, 0, 99}, {11}},
         CLOSE,
         "embed: Studio stopped the game before it started"},
        {"a quit signal while the editor is silent",
         "3",
         {{2, 64, 64, 0, 1.0f}},
         TERMINATE,
         "embed: asked to quit before Studio's hello"},
        {"standard input that is not a pipe", "3", {}, NULL_INPUT, "embed: standard input is not a pipe from Studio"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmbedChild child;
        child.null_input = c.then == NULL_INPUT;
        child.start(c.pipe_value);
        for (const Got& m : c.messages) child.send(m.kind, m.a, m.b, m.c, m.x, m.y);
        if (c.then == OVERSIZE) {
            u16 header[2] = {2, 60000};
            child.raw(header, 4);
            std::vector<u8> body(2000, 0);
            child.raw(body.data(), body.size());
        }
        if (c.then == TERMINATE) {
            ASSERT_TRUE(child.wait_for([&] { return child.catches(SIGTERM); }));
            kill(child.pid, SIGTERM);
        } else {
            child.close_input();
        }
        EXPECT_EQ(child.wait_exit(), 2) << child.output();
        EXPECT_TRUE(child.logged(c.line)) << child.output();
        EXPECT_FALSE(child.logged("Starting with")) << "the engine must not start";
    }
}

// An X client of the editor: its view window, and what the server says of the game's window in it.
struct EditorWindow {
    xcb_connection_t* conn = nullptr;
    xcb_window_t view = 0;
    bool open() {
        conn = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn)) return false;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        view = xcb_generate_id(conn);
        xcb_create_window(conn, XCB_COPY_FROM_PARENT, view, screen->root, 0, 0, 800, 600, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_map_window(conn, view);
        xcb_aux_sync();
        return true;
    }
    void xcb_aux_sync() { free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }
    // The game's window: x, y, width, height; false while the view has no child.
    bool game_geometry(i32 out[4]) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, view), nullptr);
        if (!tree) return false;
        bool found = xcb_query_tree_children_length(tree) == 1;
        if (found) {
            xcb_window_t child = xcb_query_tree_children(tree)[0];
            xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, child), nullptr);
            found = g != nullptr;
            if (g) {
                out[0] = g->x, out[1] = g->y, out[2] = g->width, out[3] = g->height;
                free(g);
            }
        }
        free(tree);
        return found;
    }
    ~EditorWindow() {
        if (conn) xcb_disconnect(conn);
    }
};

struct QvEmbedRunTest : ::testing::Test {
    TestXDisplay display;
    EditorWindow editor;
    void SetUp() override {
        ASSERT_TRUE(display.start());
        ASSERT_TRUE(editor.open());
    }
    // Size before the hello (accepted), hello, focus, the events; then the hello answer.
    void handshake(EmbedChild& child, bool wake_event = true) {
        child.start("3");
        child.send(2, 320, 200, 0, 1.0f);
        child.send(1, 3, 0, editor.view);
        child.send(8, 1);
        if (wake_event) child.send(12, 0, 0, 4);
        child.send(16, 0, 0, 5);
        ASSERT_TRUE(child.wait_kind(32)) << child.output();
        EXPECT_EQ(child.find(32)->a, 3u);
    }
    bool geometry_is(i32 x, i32 y, i32 w, i32 h) {
        u64 end = os_now_ns() + 30000000000ull;
        i32 g[4] = {};
        while (os_now_ns() < end) {
            if (editor.game_geometry(g) && g[0] == x && g[1] == y && g[2] == w && g[3] == h) return true;
            usleep(5000);
        }
        ADD_FAILURE() << "the game's window is at " << g[0] << "," << g[1] << " " << g[2] << "x" << g[3];
        return false;
    }
};

TEST_F(QvEmbedRunTest, the_game_presents_inside_the_editors_view_and_follows_its_messages) {
    EmbedChild child;
    child.env.set("QV_SCRIPT_ASKS", "1");
    handshake(child);
    ASSERT_TRUE(child.wait_kind(33)) << child.output();
    EXPECT_GT(child.find(33)->c, 0u);
    EXPECT_TRUE(geometry_is(0, 0, 320, 200));

    // A new offset and size: acknowledged once a frame at that size was presented.
    size_t mark = child.got.size();
    child.send(14, 0, 0, 0, 10, 20);
    child.send(2, 400, 300, 0, 2.0f);
    ASSERT_TRUE(child.wait_kind(38, mark)) << child.output();
    const Got* ack = child.find(38, mark);
    EXPECT_EQ(ack->a, 400u);
    EXPECT_EQ(ack->b, 300u);
    EXPECT_EQ(ack->x, 10.0f);
    EXPECT_EQ(ack->y, 20.0f);
    EXPECT_TRUE(geometry_is(10, 20, 400, 300));
    u64 notified = 0;
    EXPECT_EQ(read(child.notify, &notified, 8), 8) << "the game signals the notify event after writing";

    // Input before a pause, and while paused: only key releases and the pointer's place pass.
    struct Step {
        u32 kind, a, b;
        f32 x, y;
    } input[] = {
        {3, 53, 1, 0, 0},   // Enter down
        {4, 'q', 0, 0, 0},  // typed
        {5, 0, 0, 0, 2},    // wheel
        {17, 1, 0, 0, 0},   // pause
        {3, 53, 0, 0, 0},   // Enter up: passes
        {3, 53, 1, 0, 0},   // Enter down: dropped
        {4, 'z', 0, 0, 0},  // dropped
        {5, 0, 0, 0, 7},    // dropped
        {6, 0, 0, 12, 34},  // the pointer's place is kept
        {17, 0, 0, 0, 0},   // resume
    };
    // One write: the game takes the whole batch before its next frame.
    std::string batch;
    for (const Step& m : input) batch += EmbedChild::frame(m.kind, m.a, m.b, 0, m.x, m.y);
    mark = child.got.size();
    child.raw(batch.data(), batch.size());
    child.signal_wake();
    ASSERT_TRUE(child.wait_for([&] { return child.logged("embed: resumed"); })) << child.output();
    // The pause took the application's focus: the editor hears the pointer is free.
    ASSERT_TRUE(child.wait_kind(35, mark)) << child.output();
    EXPECT_EQ(child.find(35, mark)->a, 0u);

    // What the game asks of the editor in one frame: a cursor shape (once per change), a pointer
    // lock on a click, full screen; then losing the editor's focus ends the lock.
    mark = child.got.size();
    for (u32 key : {2u /* C */, 2u, 69u /* left button */, 5u /* F */}) {
        child.send(3, key, 1);
        child.send(3, key, 0);
    }
    ASSERT_TRUE(child.wait_kind(36, mark)) << child.output();
    child.send(8, 0);
    ASSERT_TRUE(child.wait_for([&] {
        size_t n = 0;
        for (size_t i = mark; i < child.got.size(); i++) n += child.got[i].kind == 35;
        return n == 2;
    })) << child.output();
    std::vector<std::pair<u32, u32>> asks;
    for (size_t i = mark; i < child.got.size(); i++)
        if (child.got[i].kind >= 34 && child.got[i].kind <= 36) asks.push_back({child.got[i].kind, child.got[i].a});
    ASSERT_EQ(asks.size(), 4u);
    std::sort(asks.begin(), asks.begin() + 3);
    EXPECT_EQ(asks, (std::vector<std::pair<u32, u32>>{{34, 2}, {35, 1}, {36, 1}, {35, 0}}));

    // A screenshot, and a second one asked while it is pending, refused at once.
    std::string shot = child.dir / "shots/view.png", second = child.dir / "second.png";
    mark = child.got.size();
    batch = EmbedChild::frame(10, 0, 0, 0, 0, 0, shot) + EmbedChild::frame(10, 0, 0, 0, 0, 0, second);
    child.raw(batch.data(), batch.size());
    ASSERT_TRUE(child.wait_for([&] {
        u32 n = 0;
        for (size_t i = mark; i < child.got.size(); i++) n += child.got[i].kind == 37;
        return n == 2;
    })) << child.output();
    for (size_t i = mark; i < child.got.size(); i++)
        if (child.got[i].kind == 37) {
            EXPECT_EQ(child.got[i].a, child.got[i].text == shot ? 1u : 0u) << child.got[i].text;
        }
    EXPECT_EQ(access(shot.c_str(), F_OK), 0);

    // A hostile editor: an unknown kind is skipped by its size, a descriptor it never handed over
    // is refused, and the game goes on.
    u8 unknown[28] = {20, 0, 24, 0};
    child.raw(unknown, sizeof unknown);
    child.send(16, 0, 0, 1);
    ASSERT_TRUE(child.wait_for([&] { return child.logged("embed: descriptor 1 is no event this game inherited"); }));

    // Hidden: the game sleeps until shown and woken.
    child.send(13, 0);
    ASSERT_TRUE(child.wait_for([&] { return child.logged("embed: hidden; sleeping"); })) << child.output();
    child.send(13, 1);
    child.signal_wake();
    ASSERT_TRUE(child.wait_for([&] { return child.logged("embed: shown after"); })) << child.output();

    child.send(11);
    EXPECT_EQ(child.wait_exit(), 0) << child.output();
    std::string out = child.output();
    for (const char* line :
         {"app: enter presses 1 releases 1", "app: typed 'q'", "app: wheel 2.00", " at 12.0,34.0", "app: focus lost 1"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find("app: size 200x150"), std::string::npos) << out;
    EXPECT_NE(out.find("app: render_dpr 2.00"), std::string::npos) << out;
    EXPECT_EQ(out.find("malformed"), std::string::npos) << out;
}

TEST_F(QvEmbedRunTest, a_broken_or_deaf_editor_closes_the_channel_and_ends_the_run) {
    enum { OVERSIZE, UNKNOWN_OVERSIZE, END_OF_INPUT, PIPE_CLOSED, NOT_READING };
    struct Case {
        const char* name;
        int what;
        const char* line;
    } cases[] = {
        {"a length past the largest frame", OVERSIZE, "embed: a malformed message from Studio; quitting"},
        {"an unknown kind with a length past the largest frame", UNKNOWN_OVERSIZE,
         "embed: a malformed message from Studio; quitting"},
        {"the end of standard input", END_OF_INPUT, "embed: Studio closed stdin; quitting"},
        {"the game's pipe closed", PIPE_CLOSED, "embed: Studio closed the channel\n"},
        {"an editor that reads nothing", NOT_READING, "bytes queued for Studio and it reads none; closing the channel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmbedChild child;
        handshake(child);
        if (c.what == OVERSIZE || c.what == UNKNOWN_OVERSIZE) {
            u16 header[2] = {u16(c.what == OVERSIZE ? 3 : 20), 60000};
            child.raw(header, 4);
        } else if (c.what == END_OF_INPUT) {
            child.close_input();
        } else if (c.what == PIPE_CLOSED) {
            close(child.from_game);
            child.from_game = -1;
            child.send(10, 0, 0, 0, 0, 0, std::string(600, 'p'));  // its refusal meets the closed pipe
        } else {
            // Each refused screenshot answer carries its 1000-byte path back; nobody reads them.
            std::string path(1000, 'p');
            for (int i = 0; i < 120; i++) child.send(10, 0, 0, 0, 0, 0, path);
        }
        EXPECT_EQ(child.wait_exit(c.what != NOT_READING && c.what != PIPE_CLOSED), 0) << child.output();
        EXPECT_TRUE(child.logged(c.line)) << child.output();
    }
}

TEST_F(QvEmbedRunTest, without_a_wake_event_a_paused_or_hidden_game_keeps_presenting_and_says_so_once) {
    EmbedChild child;
    handshake(child, false);
    child.send(17, 1);
    ASSERT_TRUE(child.wait_for([&] {
        return child.logged("embed: Studio paused the game without a wake event; it presents every frame at dt 0");
    })) << child.output();
    child.send(13, 0);
    // Frames go on: a screenshot is taken and answered.
    std::string shot = child.dir / "paused.png";
    size_t mark = child.got.size();
    child.send(10, 0, 0, 0, 0, 0, shot);
    ASSERT_TRUE(child.wait_kind(37, mark)) << child.output();
    EXPECT_EQ(child.find(37, mark)->a, 1u);
    // A file already where the game may not write (behind a planted link) is no success.
    std::string real = child.dir / "real", stale = child.dir / "link/stale.png";
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    ASSERT_EQ(symlink(real.c_str(), (child.dir / "link").c_str()), 0);
    std::ofstream(real + "/stale.png") << "old";
    mark = child.got.size();
    child.send(10, 0, 0, 0, 0, 0, stale);
    ASSERT_TRUE(child.wait_kind(37, mark)) << child.output();
    EXPECT_EQ(child.find(37, mark)->a, 0u) << child.output();
    child.send(11);
    EXPECT_EQ(child.wait_exit(), 0) << child.output();
    std::string out = child.output();
    EXPECT_EQ(out.find("without a wake event"), out.rfind("without a wake event")) << out;
    EXPECT_EQ(out.find("embed: hidden; sleeping"), std::string::npos) << out;
}

}  // namespace
