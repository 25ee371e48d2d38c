// Files dropped on the window: the file lists of other programs (text/uri-list) through
// os_drop_files_of, checked entry by entry; the drop target's own drag source playing whole XDND
// exchanges with the window on a real X server (Xvfb); another client's hover and leave; and the
// input-only window and size fitting of a window made inside another program's window.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "lib/data/fuzz_mutate.h"
#include "os/os_log.h"
#include "os/os_user_files.h"
#include "os/os_window.h"
#include "support/test_arena.h"
#include "support/test_log_capture.h"
#include "support/test_main_thread.h"
#include "support/test_temp_dir.h"
#include "support/test_x_display.h"

namespace {

// A folder of its own with a 7-byte file "a file.txt", a folder "sub" and a 3-byte file "b%.bin".
struct DropFolder : TestTempDir {
    DropFolder() : TestTempDir("qv_drop") {
        EXPECT_FALSE(path.empty());
        write("a file.txt", "1234567");
        write("b%.bin", "abc");
        mkdir((path + "/sub").c_str(), 0700);
    }
    void write(const char* name, const char* text) {
        FILE* f = fopen((path + "/" + name).c_str(), "wb");
        fputs(text, f);
        fclose(f);
    }
};

u32 drop_warnings(const TestLogCapture& log) {
    u32 n = 0;
    for (const TestLogCapture::Line& l : log.lines) n += l.message.rfind("drop: ", 0) == 0;
    return n;
}

TEST(OsDropFiles, a_uri_list_from_another_program_keeps_only_local_files_it_can_read) {
    DropFolder folder;
    const std::string& d = folder.path;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string long_path = "file:///" + std::string(1100, 'x');
    struct Case {
        std::string line;
        const char* path;  // the path delivered, or null when the entry is left out
        bool warned;       // a refused entry is logged
    };
    const Case cases[] = {
        {"file://" + d + "/a%20file.txt", "/a file.txt", false},              // an escaped space
        {"file://" + d + "/a file.txt", "/a file.txt", false},                // a space as it is
        {"file://localhost" + d + "/sub", "/sub", false},                     // the local host by name
        {"FILE://" + std::string(host) + d + "/b%25.bin", "/b%.bin", false},  // this host's own name
        {"", nullptr, false},                                                 // an empty line
        {"# a comment", nullptr, false},
        {"http://example.com" + d + "/a%20file.txt", nullptr, true},      // another scheme
        {"file://elsewhere" + d + "/sub", nullptr, true},                 // another host
        {"file://" + d + "/bad%zz", nullptr, true},                       // a broken escape
        {"file://" + d + "/cut%2", nullptr, true},                        // an escape cut by the line's end
        {"file://" + d + "/a%00.txt", nullptr, true},                     // NUL
        {"file://" + d + "/a%0Afile.txt", nullptr, true},                 // a line feed inside a path
        {"file://" + d + "%2Fa%20file.txt", nullptr, true},               // an escaped '/' is no separator
        {"file://" + d + "/sub%2f..%2fa%20file.txt", nullptr, true},      // nor in lower case
        {"file://" + d + "/a\tb", nullptr, true},                         // a raw control byte
        {std::string("file://") + d + "/a" + '\0' + "b", nullptr, true},  // a raw NUL
        {long_path, nullptr, true},                                       // over 1024 bytes
        {"file://" + d + "/missing", nullptr, false},                     // cannot be looked up
        {"file:relative", nullptr, true},                                 // no path at all
    };
    std::string list;
    u32 delivered = 0, warned = 0;
    for (const Case& c : cases) {
        list += c.line + "\r\n";
        delivered += c.path != nullptr;
        warned += c.warned;
    }
    list.pop_back();  // the last line ends with CR alone
    TestArena arena;
    TestLogCapture log;
    OsDropFile* files = nullptr;
    u32 n = os_drop_files_of(list.data(), (u32)list.size(), arena.get(), &files);
    EXPECT_EQ(drop_warnings(log), warned);
    ASSERT_EQ(n, delivered);
    u32 at = 0;
    for (const Case& c : cases) {
        if (!c.path) continue;
        EXPECT_EQ(std::string(files[at].path), d + c.path) << c.line;
        bool is_dir = std::string(c.path) == "/sub";
        EXPECT_EQ(files[at].directory, is_dir ? 1u : 0u) << c.line;
        EXPECT_EQ(files[at].size, is_dir ? 0u : std::string(c.path) == "/b%.bin" ? 3u : 7u) << c.line;
        at++;
    }
}

TEST(OsDropFiles, a_list_past_the_entry_limit_delivers_the_first_entries_and_says_so) {
    std::string list;
    for (u32 i = 0; i < QV_DROP_FILES_MAX + 5; i++) list += "file:///tmp\n";
    TestArena arena;
    TestLogCapture log;
    const char** paths = nullptr;
    EXPECT_EQ(os_uri_list_paths(list.data(), (u32)list.size(), arena.get(), &paths), QV_DROP_FILES_MAX);
    EXPECT_EQ(log.last(), "drop: 5 more files than 4096 in the list are left out");
}

struct OsWindowDropTest : ::testing::Test {
    TestMainThread main_thread;
    TestXDisplay display;
    XDriver driver;
    void SetUp() override {
        ASSERT_TRUE(display.start()) << "no X display and Xvfb could not start";
        ASSERT_TRUE(driver.open());
        OsWindowDesc desc = {"qv drop test", 320, 200, 0};
        ASSERT_EQ(os_window_open(&desc), 1u);
        for (u32 id = 1; id < 4096; id++) os_user_files_done(id);
    }
    void TearDown() override { os_window_close(); }
    // Reads the window's connection until a batch arrives; false when none came in `rounds` of 10 ms.
    static bool next_batch(OsUserFileBatch* batch, u32 rounds = 500) {
        for (u32 round = 0; round < rounds; round++) {
            os_window_read_pending();
            if (os_user_files_next(batch)) return true;
            usleep(10000);
        }
        return false;
    }
};

TEST_F(OsWindowDropTest, the_drag_source_thread_drops_three_paths_as_one_batch) {
    DropFolder folder;
    EXPECT_EQ(drop_target_post("x"), 0u) << "nothing is queued before the target is registered";
    TestLogCapture log;
    drop_target_start();
    ASSERT_EQ(drop_target_status(), 1);
    drop_target_report();
    drop_target_report();
    u32 reports = 0;
    for (const TestLogCapture::Line& l : log.lines)
        reports += l.message == "drop target: the window takes XDND drops of file lists";
    EXPECT_EQ(reports, 1u) << "reported once";

    const std::string& d = folder.path;
    // Relative paths are made absolute; a missing one is left out.
    ASSERT_EQ(chdir(d.c_str()), 0);
    std::string paths = "a file.txt|" + d + "/sub|./b%.bin|" + d + "/missing";
    ASSERT_EQ(drop_target_post(paths.c_str()), 1u);
    OsUserFileBatch batch = {};
    ASSERT_TRUE(next_batch(&batch)) << "no drop arrived";
    EXPECT_EQ(batch.kind, OS_USER_FILES_DROP);
    EXPECT_EQ(batch.x, 160.0f);
    EXPECT_EQ(batch.y, 100.0f);
    ASSERT_EQ(batch.count, 3u);
    EXPECT_EQ(std::string(batch.entries[0].path), d + "/a file.txt");
    EXPECT_EQ(batch.entries[0].size, 7u);
    EXPECT_EQ(batch.entries[1].folder, 1);
    EXPECT_EQ(std::string(batch.entries[2].path), d + "/b%.bin");
    EXPECT_EQ(batch.entries[2].size, 3u);
    os_user_files_done(batch.id);
    EXPECT_FALSE(next_batch(&batch, 30)) << "one drop, one batch";
    OsDragHover hover;
    os_drag_hover_get(&hover);
    EXPECT_EQ(hover.active, 0) << "a drop ends the hover";
    ASSERT_EQ(chdir("/"), 0);
    drop_target_stop();
    EXPECT_EQ(drop_target_status(), 0);
}

// Drag sources of another client: windows of the driver's connection that send the XDND
// messages, serve `list` for the selection and note the answers (1 refused, 2 accepted) that the
// window sends back to each of them.
struct DropTestSources {
    XDriver& d;
    std::string list;
    std::mutex lock;
    std::map<xcb_window_t, u32> statuses, finishes;
    std::atomic<bool> done{false};
    std::thread served;
    DropTestSources(XDriver& driver, std::string text) : d(driver), list(std::move(text)) {
        served = std::thread([this] { serve(); });
    }
    ~DropTestSources() {
        done = true;
        served.join();
    }
    xcb_window_t make() {
        xcb_window_t w = xcb_generate_id(d.conn);
        xcb_create_window(d.conn, XCB_COPY_FROM_PARENT, w, d.screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        d.sync();
        return w;
    }
    void send(xcb_window_t source, const char* type, u32 d1, u32 d2, u32 d4) {
        xcb_client_message_event_t m = {};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = os_window_id();
        m.type = d.atom(type);
        m.data.data32[0] = source;
        m.data.data32[1] = d1;
        m.data.data32[2] = d2;
        m.data.data32[4] = d4;
        xcb_send_event(d.conn, 0, os_window_id(), XCB_EVENT_MASK_NO_EVENT, (const char*)&m);
        d.sync();
    }
    u32 answer(std::map<xcb_window_t, u32>& of, xcb_window_t source) {
        std::lock_guard<std::mutex> hold(lock);
        return of.count(source) ? of[source] : 0;
    }
    // Reads the window's connection until `source` has an answer in `of`; 0 when none came.
    u32 wait(std::map<xcb_window_t, u32>& of, xcb_window_t source) {
        for (u32 round = 0; round < 500 && !answer(of, source); round++) {
            os_window_read_pending();
            usleep(5000);
        }
        return answer(of, source);
    }
    void serve() {
        xcb_atom_t status = d.atom("XdndStatus"), finished = d.atom("XdndFinished");
        while (!done) {
            xcb_generic_event_t* ev = xcb_poll_for_event(d.conn);
            if (!ev) {
                usleep(2000);
                continue;
            }
            u32 type = ev->response_type & 0x7F;
            if (type == XCB_SELECTION_REQUEST) {
                d.answer_selection((xcb_selection_request_event_t*)ev, list.data(), (u32)list.size());
            } else if (type == XCB_CLIENT_MESSAGE) {
                const xcb_client_message_event_t* m = (const xcb_client_message_event_t*)ev;
                std::lock_guard<std::mutex> hold(lock);
                if (m->type == status) statuses[m->window] = 1 + (m->data.data32[1] & 1);
                if (m->type == finished) finishes[m->window] = 1 + (m->data.data32[1] & 1);
            }
            free(ev);
        }
    }
};

TEST_F(OsWindowDropTest, another_clients_drag_hovers_with_its_count_and_leaves_nothing) {
    drop_target_start();
    // Four entries, one of them on another host: three files hover.
    DropTestSources sources(driver, "file:///a\r\nfile:///b\r\nfile://far/x\r\nfile:///c\r\n");
    xcb_window_t source = sources.make();
    xcb_set_selection_owner(driver.conn, source, driver.atom("XdndSelection"), XCB_CURRENT_TIME);
    sources.send(source, "XdndEnter", 5u << 24, driver.atom("text/uri-list"), 0);
    sources.send(source, "XdndPosition", 0, (30u << 16) | 40u, driver.atom("XdndActionCopy"));
    EXPECT_EQ(sources.wait(sources.statuses, source), 2u) << "the window accepts a file list";
    OsDragHover hover;
    os_drag_hover_get(&hover);
    EXPECT_EQ(hover.active, 1);
    EXPECT_EQ(hover.file_count, 3);
    EXPECT_EQ(hover.x, 30.0f);
    EXPECT_EQ(hover.y, 40.0f);
    sources.send(source, "XdndLeave", 0, 0, 0);
    os_window_read_pending();
    os_drag_hover_get(&hover);
    EXPECT_EQ(hover.active, 0);
    OsUserFileBatch batch;
    EXPECT_FALSE(os_user_files_next(&batch)) << "a leave drops nothing";
}

TEST_F(OsWindowDropTest, a_drop_or_leave_from_a_window_not_dragging_leaves_the_drag_alone) {
    DropFolder folder;
    drop_target_start();
    DropTestSources sources(driver, "file://" + folder.path + "/a%20file.txt\r\n");
    xcb_window_t source = sources.make(), stranger = sources.make();
    xcb_set_selection_owner(driver.conn, source, driver.atom("XdndSelection"), XCB_CURRENT_TIME);
    sources.send(source, "XdndEnter", 5u << 24, driver.atom("text/uri-list"), 0);
    sources.send(source, "XdndPosition", 0, (30u << 16) | 40u, driver.atom("XdndActionCopy"));
    ASSERT_EQ(sources.wait(sources.statuses, source), 2u);
    sources.send(stranger, "XdndDrop", 0, XCB_CURRENT_TIME, 0);
    EXPECT_EQ(sources.wait(sources.finishes, stranger), 1u) << "a drop without a drag is refused";
    sources.send(stranger, "XdndLeave", 0, 0, 0);
    os_window_read_pending();
    OsDragHover hover;
    os_drag_hover_get(&hover);
    EXPECT_EQ(hover.active, 1) << "the drag goes on";
    EXPECT_EQ(hover.file_count, 1);
    sources.send(source, "XdndDrop", 0, XCB_CURRENT_TIME, 0);
    EXPECT_EQ(sources.wait(sources.finishes, source), 2u) << "the dragging source's drop is taken";
    OsUserFileBatch batch = {};
    ASSERT_TRUE(next_batch(&batch, 30));
    ASSERT_EQ(batch.count, 1u);
    EXPECT_EQ(std::string(batch.entries[0].path), folder.path + "/a file.txt");
    os_user_files_done(batch.id);
}

// The XInput2 masks this connection selected on the root window.
bool selects_raw_motion(xcb_connection_t* c, xcb_window_t root) {
    xcb_input_xi_get_selected_events_reply_t* r =
        xcb_input_xi_get_selected_events_reply(c, xcb_input_xi_get_selected_events(c, root), nullptr);
    bool raw = false;
    if (r) {
        for (xcb_input_event_mask_iterator_t it = xcb_input_xi_get_selected_events_masks_iterator(r); it.rem;
             xcb_input_event_mask_next(&it)) {
            const u32* mask = xcb_input_event_mask_mask(it.data);
            if (it.data->mask_len && (mask[0] & XCB_INPUT_XI_EVENT_MASK_RAW_MOTION)) raw = true;
        }
        free(r);
    }
    return raw;
}

TEST_F(OsWindowDropTest, an_embedded_window_fits_its_size_and_its_input_window_holds_the_raw_selection) {
    xcb_connection_t* top = (xcb_connection_t*)os_window_native_connection();
    EXPECT_TRUE(selects_raw_motion(top, driver.screen->root)) << "a top-level window selects raw motion itself";
    EXPECT_EQ(os_window_input_window("QVEmbedInput"), 0u) << "only an embedded window has one";
    os_composition_fit(100, 60);
    os_window_sync();
    u32 w = 0, h = 0;
    os_window_size(&w, &h);
    EXPECT_EQ(w, 320u) << "a top-level window is not fitted";
    os_window_close();

    // A window inside another client's window (an editor's view).
    xcb_window_t view = xcb_generate_id(driver.conn);
    xcb_create_window(driver.conn, XCB_COPY_FROM_PARENT, view, driver.screen->root, 0, 0, 400, 300, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(driver.conn, view);
    driver.sync();
    OsWindowDesc desc = {"qv embedded", 200, 100, 0, view};
    ASSERT_EQ(os_window_open(&desc), 1u);
    xcb_connection_t* game = (xcb_connection_t*)os_window_native_connection();
    EXPECT_FALSE(selects_raw_motion(game, driver.screen->root));
    u32 input = os_window_input_window("QVEmbedInput");
    ASSERT_NE(input, 0u);
    EXPECT_EQ(os_window_input_window("QVEmbedInput"), input) << "made once";
    os_window_sync();
    EXPECT_TRUE(selects_raw_motion(game, driver.screen->root));
    xcb_get_window_attributes_reply_t* a =
        xcb_get_window_attributes_reply(driver.conn, xcb_get_window_attributes(driver.conn, input), nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->_class, XCB_WINDOW_CLASS_INPUT_ONLY);
    EXPECT_EQ(a->map_state, XCB_MAP_STATE_UNMAPPED);
    free(a);
    xcb_get_property_reply_t* p = xcb_get_property_reply(
        driver.conn, xcb_get_property(driver.conn, 0, input, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string((const char*)xcb_get_property_value(p), xcb_get_property_value_length(p)),
              std::string("QVEmbedInput\0QVEmbedInput\0", 26));
    free(p);

    os_composition_fit(250, 120);
    os_composition_fit(0, 50);  // a zero size fits nothing
    os_window_sync();
    xcb_get_geometry_reply_t* g = nullptr;
    for (u32 round = 0; round < 100; round++) {
        free(g);
        g = xcb_get_geometry_reply(driver.conn, xcb_get_geometry(driver.conn, os_window_id()), nullptr);
        if (g && g->width == 250) break;
        usleep(10000);
    }
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->width, 250u);
    EXPECT_EQ(g->height, 120u);
    free(g);
    xcb_destroy_window(driver.conn, view);
    driver.sync();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Drives the file-list fuzz entry (os_drop_files_fuzz.cpp) from lists of every form the reader
// tells apart: escapes at the line's end, hosts, schemes, comments, bare CRs and long paths.
TEST(OsDropFiles, seeded_mutations_of_file_lists) {
    const char* seeds[] = {
        "file:///tmp/a%20b\r\nfile://localhost/etc\r\n# note\r\nhttp://x/y\r\n",
        "file:///%2",
        "file://host\rfile:///\n\nFILE:///TMP",
        "file:///tmp/%00%0a%7f%ff%41",
    };
    const char alphabet[] = "\x00\t\r\n #%/:0aAfFzlocahst";
    Pcg32 g;
    pcg32_seed(&g, 0x1d7e5u, 3);
    i32 level = os_log_get_level();
    os_log_set_level(OS_LOG_ERROR);  // refused entries are the point here, not their lines
    for (const char* seed_text : seeds) {
        std::string seed = seed_text, s = seed;
        for (u32 i = 0; i <= 2000; i++) {
            LLVMFuzzerTestOneInput((const uint8_t*)s.data(), s.size());
            if (pcg32_range_u32(&g, 0, 64) == 0) s = seed;
            fuzz_mutate(&s, &g, alphabet, sizeof alphabet - 1, 4096);
        }
    }
    std::string wide = "file:///" + std::string(QV_DROP_PATH_MAX - 1, 'p');  // exactly the limit
    LLVMFuzzerTestOneInput((const uint8_t*)wide.data(), wide.size());
    os_log_set_level(level);
}

}  // namespace
