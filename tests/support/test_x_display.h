// An X display of the test's own: a private Xvfb (no other test's windows, focus or pointer) on
// a free display number, named in DISPLAY for the test process and its children while it lives.
// Also XDriver, a second X client that plays the user (XTEST) and the window manager.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <string>

#include "lib/base.h"
#include "support/test_env.h"

struct TestXDisplay {
    pid_t server = 0;
    TestEnv env;

    // True when the server runs and DISPLAY names it. A server that has not named its display
    // within 20 s is killed and started again, twice at most, rather than holding the test until
    // its timeout (one was seen to stall so in a suite run wide, with many test processes' servers
    // searching for free numbers side by side).
    bool start() {
        for (int attempt = 0; attempt < 3; attempt++)
            if (launch(20000)) return true;
        return false;
    }

    // Xvfb can miss a SIGTERM that lands just before it goes to sleep, and then sleeps until its
    // next timer, minutes away (seen once holding a suite for 8 minutes): a server still there
    // after 5 s is killed outright.
    ~TestXDisplay() {
        if (server <= 0) return;
        kill(server, SIGTERM);
        pid_t ended = 0;
        for (int i = 0; i < 500 && (ended = waitpid(server, nullptr, WNOHANG)) == 0; i++) usleep(10000);
        if (ended == 0) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
    }

private:
    bool launch(int deadline_ms) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        server = fork();
        if (server == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies takes its server with it
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            // No key repeat (-r): a typing client descheduled between a key's press and its release
            // would otherwise get the key again and again.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-dpi", "96", "-noreset",
                   "-nolisten", "tcp", "-r", (char*)nullptr);
            _exit(127);
        }
        close(fds[1]);
        // Xvfb writes the display number it took once it accepts connections.
        char number[16] = {};
        size_t got = 0;
        bool line = false;
        timespec now, end;
        clock_gettime(CLOCK_MONOTONIC, &end);
        end.tv_sec += deadline_ms / 1000;
        while (got < sizeof(number) - 1) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            long left_ms = (end.tv_sec - now.tv_sec) * 1000 + (end.tv_nsec - now.tv_nsec) / 1000000;
            pollfd p = {fds[0], POLLIN, 0};
            if (left_ms <= 0) break;
            // A handled signal (the sampling profiler's) ends a wait early: wait again.
            int ready = poll(&p, 1, (int)left_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            ssize_t n = read(fds[0], number + got, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                line = got > 0;
                break;
            }
            if (number[got] == '\n') {
                line = true;
                break;
            }
            got += (size_t)n;
        }
        close(fds[0]);
        if (!line || got == 0) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
            server = 0;
            return false;
        }
        number[got] = 0;
        env.set("DISPLAY", (std::string(":") + number).c_str());
        // The server has no authority file: a cookie meant for another server must not be sent.
        env.set("XAUTHORITY", "/nonexistent");
        return true;
    }
};

// A second client that plays the user (XTEST) and the window manager (close requests, moves).
struct XDriver {
    xcb_connection_t* conn = nullptr;
    xcb_screen_t* screen = nullptr;
    bool open() {
        conn = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn)) return false;
        screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
        return true;
    }
    ~XDriver() {
        if (conn) xcb_disconnect(conn);
    }
    void sync() { free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }
    void fake(u8 type, u8 detail, i16 x = 0, i16 y = 0) {
        xcb_test_fake_input(conn, type, detail, XCB_CURRENT_TIME, screen->root, x, y, 0);
        sync();
    }
    // A tap: press and release leave in one batch, so the server never sees the key held (a client
    // descheduled between the two would otherwise get the server's key repeat). With a modifier
    // (Shift, say), it is held around the key in the same batch.
    void key(u8 keycode, u8 modifier = 0) {
        if (modifier) queue(XCB_KEY_PRESS, modifier);
        queue(XCB_KEY_PRESS, keycode);
        queue(XCB_KEY_RELEASE, keycode);
        if (modifier) queue(XCB_KEY_RELEASE, modifier);
        sync();
    }
    void queue(u8 type, u8 detail) { xcb_test_fake_input(conn, type, detail, XCB_CURRENT_TIME, screen->root, 0, 0, 0); }
    void click(u8 button) {
        fake(XCB_BUTTON_PRESS, button);
        fake(XCB_BUTTON_RELEASE, button);
    }
    void move_to(i16 x, i16 y) { fake(XCB_MOTION_NOTIFY, 0, x, y); }
    xcb_atom_t atom(const char* name) {
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(conn, xcb_intern_atom(conn, 0, (u16)strlen(name), name), nullptr);
        xcb_atom_t a = r->atom;
        free(r);
        return a;
    }
    // A selection owner's answer: the bytes go into the requestor's property as the target asked
    // for, and the requestor is told.
    void answer_selection(const xcb_selection_request_event_t* req, const void* bytes, u32 length) {
        xcb_change_property(conn, XCB_PROP_MODE_REPLACE, req->requestor, req->property, req->target, 8, length, bytes);
        notify_selection(req->requestor, req->selection, req->target, req->property);
    }
    // A SelectionNotify sent to a requestor (XCB_NONE as the property tells of a refusal); flushes.
    void notify_selection(xcb_window_t requestor, xcb_atom_t selection, xcb_atom_t target, xcb_atom_t property) {
        xcb_selection_notify_event_t n = {};
        n.response_type = XCB_SELECTION_NOTIFY;
        n.requestor = requestor;
        n.selection = selection;
        n.target = target;
        n.property = property;
        char event[32] = {};  // xcb_send_event sends 32 bytes, the notify's fields 24 of them
        memcpy(event, &n, sizeof n);
        xcb_send_event(conn, 0, requestor, XCB_EVENT_MASK_NO_EVENT, event);
        xcb_flush(conn);
    }
    // The keycode that carries a keysym in the core mapping; 0 when none.
    u8 keycode_of(u32 keysym) {
        const xcb_setup_t* setup = xcb_get_setup(conn);
        u8 first = setup->min_keycode;
        xcb_get_keyboard_mapping_reply_t* r = xcb_get_keyboard_mapping_reply(
            conn, xcb_get_keyboard_mapping(conn, first, setup->max_keycode - first + 1), nullptr);
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
        u32 per = r->keysyms_per_keycode;
        u8 found = 0;
        for (u32 k = 0; k <= (u32)(setup->max_keycode - first) && !found; k++)
            for (u32 i = 0; i < per; i++)
                if (syms[k * per + i] == keysym) found = (u8)(first + k);
        free(r);
        return found;
    }
    // Gives a key one keysym on both levels (a changed layout).
    void map_key(u8 keycode, u32 keysym) {
        xcb_keysym_t syms[2] = {keysym, keysym};
        xcb_change_keyboard_mapping(conn, 1, keycode, 2, syms);
        sync();
    }
    // The window manager's close request: WM_DELETE_WINDOW through WM_PROTOCOLS.
    void ask_to_close(u32 window) {
        xcb_client_message_event_t m = {};
        m.response_type = XCB_CLIENT_MESSAGE;
        m.format = 32;
        m.window = window;
        m.type = atom("WM_PROTOCOLS");
        m.data.data32[0] = atom("WM_DELETE_WINDOW");
        xcb_send_event(conn, 0, window, XCB_EVENT_MASK_NO_EVENT, (const char*)&m);
        sync();
    }
    // The resource database's "Xft.dpi" as a desktop's settings daemon sets it; 0 removes the
    // database (the DPI then comes from the screen).
    void set_xft_dpi(u32 dpi) {
        if (dpi) {
            std::string text = "Xft.antialias:\t1\nXft.dpi:\t" + std::to_string(dpi) + "\n";
            xcb_change_property(conn, XCB_PROP_MODE_REPLACE, screen->root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING,
                                8, (u32)text.size(), text.data());
        } else {
            xcb_delete_property(conn, screen->root, XCB_ATOM_RESOURCE_MANAGER);
        }
        sync();
    }
    // A top-level window whose WM_NAME is the title; 0 when none.
    u32 find_window(const char* title) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, screen->root), nullptr);
        if (!tree) return 0;
        u32 found = 0;
        xcb_window_t* kids = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; i++) {
            xcb_get_property_reply_t* p = xcb_get_property_reply(
                conn, xcb_get_property(conn, 0, kids[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64), nullptr);
            if (p && (size_t)xcb_get_property_value_length(p) == strlen(title) &&
                memcmp(xcb_get_property_value(p), title, strlen(title)) == 0)
                found = kids[i];
            free(p);
        }
        free(tree);
        return found;
    }
    // The window's geometry relative to the root: x, y, width, height.
    void geometry(u32 window, i32 out[4]) {
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr);
        xcb_translate_coordinates_reply_t* t =
            xcb_translate_coordinates_reply(conn, xcb_translate_coordinates(conn, window, screen->root, 0, 0), nullptr);
        out[0] = t ? t->dst_x : 0;
        out[1] = t ? t->dst_y : 0;
        out[2] = g ? g->width : 0;
        out[3] = g ? g->height : 0;
        free(g);
        free(t);
    }
};
