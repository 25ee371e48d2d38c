// A private session bus for one test and a stand-in desktop on it: a notification server, a
// status notifier watcher and a file-chooser portal, each declared with the interface's own method
// signatures (a call with another signature is refused by the bus library) and recording every
// call it gets as "Member(signature) arguments".
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/internal/os_bus.h"
#include "os_test_util.h"
#include "support/test_env.h"

// A dbus-daemon of the test's own, named by DBUS_SESSION_BUS_ADDRESS while it lives.
struct TestSessionBus {
    // Declared first and so destroyed last: the destructor body has already reaped the daemon,
    // whose socket and config file lie in this folder.
    TempDir dir;
    pid_t daemon = 0;
    TestEnv env;

    // Call this before anything opens the session bus, because a connection looks up its address
    // when it is opened. True means the daemon has reported that it listens and the environment
    // points at it; on false the environment is left as it was.
    bool start() {
        // No service folders: nothing on this bus is started on demand, whatever the machine has
        // installed; only the test's own servers answer.
        std::string address = "unix:path=" + (dir / "bus");
        std::string config = dir / "bus.conf";
        FILE* f = fopen(config.c_str(), "w");
        if (!f) return false;
        fprintf(f,
                "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>%s</listen>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n",
                address.c_str());
        fclose(f);
        int fds[2];
        if (pipe(fds) != 0) return false;
        daemon = fork();
        if (daemon == 0) {
            // The daemon gets SIGTERM if its parent dies without running the destructor, for
            // example when a test crashes.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            // Its complaint about raising the descriptor limit (as root) is noise here.
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            // The pipe's write end has no close-on-exec flag, so its number is still valid in the
            // daemon after the exec.
            std::string print = "--print-address=" + std::to_string(fds[1]);
            std::string conf = "--config-file=" + config;
            // With --nofork the daemon keeps the pid that fork returned, which is the one the
            // destructor signals and waits for.
            execlp("dbus-daemon", "dbus-daemon", conf.c_str(), "--nofork", "--nopidfile", print.c_str(),
                   (char*)nullptr);
            // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process, and closing the pipe this way lets the parent's read
            // return 0.
            _exit(127);
        }
        // The parent must drop its own write end, or the read below would block forever when the
        // daemon dies without printing. A failed fork also ends there: no writer is left, read
        // returns 0 and start gives false.
        close(fds[1]);
        // The daemon prints its address once it listens.
        char line[512];
        ssize_t n = read(fds[0], line, sizeof line);
        close(fds[0]);
        if (n <= 0) return false;
        env.set("DBUS_SESSION_BUS_ADDRESS", address.c_str());
        return true;
    }
    ~TestSessionBus() {
        // The pid is 0 before start and -1 after a failed fork. kill would take 0 as the whole
        // process group and -1 as every process it may signal, so only a real pid gets through.
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            waitpid(daemon, nullptr, 0);
        }
    }
};

// The stand-in desktop: serves on its own connection from a thread of its own.
struct FakeDesktop {
    // Opened by the first serve call and shared by all served interfaces. An sd-bus connection is
    // not thread-safe: the test's thread uses it until run(), then the server thread alone until
    // the destructor has joined it.
    sd_bus* bus = nullptr;
    std::vector<sd_bus_slot*> slots;
    std::thread thread;
    // Atomic because the destructor sets it while the server loop reads it.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    // Filled by the server thread and read by the test, so it is reached through record() and
    // recorded(), which take the mutex.
    std::vector<std::string> calls;
    // Notification server.
    bool markup = true;          // GetCapabilities lists "body-markup"
    bool refuse_notify = false;  // Notify answers with an error
    // Status notifier watcher.
    bool host_registered = true;
    // File chooser: the answer to OpenFile, sent as the request's Response signal.
    u32 response = 0;
    std::vector<std::string> uris;
    std::atomic<bool> hold{false};  // keep the dialog open (no Response) until cleared
    std::string pending;            // the request path of a held dialog (server thread only)
    std::string last_request;       // the request path of the latest OpenFile (under mutex)

    // The thread is joined before the bus is touched. The slots go next, since each one holds a
    // reference to the bus that would keep it alive past the last line.
    ~FakeDesktop() {
        stop = true;
        if (thread.joinable()) thread.join();
        for (sd_bus_slot* s : slots) sd_bus_slot_unref(s);
        sd_bus_flush_close_unref(bus);
    }

    void record(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(text);
    }
    // Returns a copy, so the test can look through it while the server thread goes on recording.
    std::vector<std::string> recorded() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::string requested() {
        std::lock_guard<std::mutex> lock(mutex);
        return last_request;
    }
    // The user pointer is the object that serve() registered with the vtable, so a FakeDesktop
    // must stay at one address while it serves.
    static FakeDesktop* self(void* user) { return (FakeDesktop*)user; }
    // The 1 asks for the signature of the whole message, which gives for example
    // "Notify(susssasa{sv}i)".
    static std::string head(sd_bus_message* m) {
        return std::string(sd_bus_message_get_member(m)) + "(" + sd_bus_message_get_signature(m, 1) + ")";
    }

    // ---- org.freedesktop.Notifications ----
    static int get_capabilities(sd_bus_message* m, void* user, sd_bus_error*) {
        self(user)->record(head(m));
        // An "as" argument is passed as a count followed by that many strings, so the count must
        // change with the list.
        if (self(user)->markup) return sd_bus_reply_method_return(m, "as", 2, "body", "body-markup");
        return sd_bus_reply_method_return(m, "as", 1, "body");
    }
    // Reads the arguments in signature order, as the message is a forward-only stream. App "a",
    // replaced id 0, icon "i", summary "s", body "b", one string hint k=v and timeout 5000 are
    // recorded as "Notify(susssasa{sv}i) a|0|i|s|b|k=v;|5000".
    static int notify(sd_bus_message* m, void* user, sd_bus_error* error) {
        std::string text = head(m);
        const char *app, *icon, *summary, *body;
        u32 replaces;
        int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
        if (r < 0) return r;
        text += std::string(" ") + app + "|" + std::to_string(replaces) + "|" + icon + "|" + summary + "|" + body + "|";
        // The action list is stepped over and does not show up in the record.
        if ((r = sd_bus_message_skip(m, "as")) < 0) return r;
        r = sd_bus_message_enter_container(m, 'a', "{sv}");
        // Entering gives 1 for a further entry, 0 at the end of the array and a negative value on
        // error. The loop therefore ends with r at 0 after a good read, and the array can be left.
        while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char *key, *value = "?";
            r = sd_bus_message_read(m, "s", &key);
            // Entering the variant as "s" fails for any other type and leaves the read position in
            // front of it. It is then skipped whole and the hint is recorded with the value "?".
            if (r >= 0 && sd_bus_message_peek_type(m, nullptr, nullptr) >= 0 &&
                sd_bus_message_enter_container(m, 'v', "s") > 0) {
                sd_bus_message_read(m, "s", &value);
                sd_bus_message_exit_container(m);
            } else if (r >= 0) {
                sd_bus_message_skip(m, "v");
            }
            text += std::string(key) + "=" + value + ";";
            r = sd_bus_message_exit_container(m);
        }
        if (r >= 0) r = sd_bus_message_exit_container(m);
        i32 expire = 0;
        if (r >= 0) r = sd_bus_message_read(m, "i", &expire);
        // A negative return makes the bus library answer the call with an error, and nothing is
        // recorded.
        if (r < 0) return r;
        self(user)->record(text + "|" + std::to_string(expire));
        // Checked after recording, so a refused notification still appears among the calls.
        if (self(user)->refuse_notify)
            return sd_bus_error_set(error, "org.freedesktop.Notifications.Error.Refused", "notifications are off");
        // Each accepted notification gets the same id, 7.
        return sd_bus_reply_method_return(m, "u", 7u);
    }
    static int close_notification(sd_bus_message* m, void* user, sd_bus_error*) {
        self(user)->record(head(m));
        return sd_bus_reply_method_return(m, "");
    }
    static int server_information(sd_bus_message* m, void* user, sd_bus_error*) {
        self(user)->record(head(m));
        return sd_bus_reply_method_return(m, "ssss", "fake", "qv", "1", "1.2");
    }

    // ---- org.kde.StatusNotifierWatcher ----
    static int register_item(sd_bus_message* m, void* user, sd_bus_error*) {
        const char* service;
        int r = sd_bus_message_read(m, "s", &service);
        if (r < 0) return r;
        self(user)->record(head(m) + " " + service);
        return sd_bus_reply_method_return(m, "");
    }
    static int register_host(sd_bus_message* m, void* user, sd_bus_error*) {
        self(user)->record(head(m));
        return sd_bus_reply_method_return(m, "");
    }
    static int get_host_registered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* user,
                                   sd_bus_error*) {
        return sd_bus_message_append(reply, "b", self(user)->host_registered ? 1 : 0);
    }
    static int get_items(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
        // A count of 0 and no strings: an empty array.
        return sd_bus_message_append(reply, "as", 0);
    }
    static int get_protocol(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                            sd_bus_error*) {
        return sd_bus_message_append(reply, "i", 0);
    }

    // ---- org.freedesktop.portal.FileChooser ----
    static int open_file(sd_bus_message* m, void* user, sd_bus_error*) {
        FakeDesktop* d = self(user);
        std::string text = head(m);
        const char *parent, *title;
        int r = sd_bus_message_read(m, "ss", &parent, &title);
        if (r < 0) return r;
        text += std::string(" parent=") + parent + " title=" + title;
        // The caller has to send a handle_token option: with an empty token the path below would
        // end in a slash, which D-Bus does not accept as an object path.
        std::string token;
        r = sd_bus_message_enter_container(m, 'a', "{sv}");
        while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
            const char* key;
            sd_bus_message_read(m, "s", &key);
            std::string k = key;
            const char* contents = nullptr;
            // Peeking gives the signature inside the variant without moving the read position, so
            // each branch can still read the variant from its start.
            sd_bus_message_peek_type(m, nullptr, &contents);
            std::string value;
            if (std::string(contents) == "s") {
                const char* s;
                sd_bus_message_read(m, "v", "s", &s);
                value = s;
                if (k == "handle_token") token = s;
            } else if (std::string(contents) == "b") {
                // sd-bus stores a "b" as an int; a C++ bool would be too small for it.
                int b;
                sd_bus_message_read(m, "v", "b", &b);
                value = b ? "true" : "false";
            } else if (std::string(contents) == "ay") {
                const void* bytes;
                size_t size;
                sd_bus_message_enter_container(m, 'v', "ay");
                sd_bus_message_read_array(m, 'y', &bytes, &size);
                sd_bus_message_exit_container(m);
                // A path sent as bytes should carry its NUL. The five bytes of "/tmp" and its
                // terminator are recorded as /tmp followed by a visible \0, so a test can see that
                // the terminator was sent.
                value = std::string((const char*)bytes, size ? size - 1 : 0) +
                        (size && !((const char*)bytes)[size - 1] ? "\\0" : "");
            } else if (std::string(contents) == "a(sa(us))") {
                sd_bus_message_enter_container(m, 'v', "a(sa(us))");
                sd_bus_message_enter_container(m, 'a', "(sa(us))");
                // Each filter adds its name, a colon and its (kind, pattern) pairs. "Images" with
                // (0, "*.png") and (1, "image/png") becomes "Images: 0,*.png 1,image/png"; a
                // second filter follows with no separator.
                while (sd_bus_message_enter_container(m, 'r', "sa(us)") > 0) {
                    const char* name;
                    sd_bus_message_read(m, "s", &name);
                    value += std::string(name) + ":";
                    sd_bus_message_enter_container(m, 'a', "(us)");
                    u32 kind;
                    const char* glob;
                    while (sd_bus_message_read(m, "(us)", &kind, &glob) > 0)
                        value += " " + std::to_string(kind) + "," + glob;
                    // Containers are left innermost first: the pair array and the struct here,
                    // then the filter array and the variant after the loop.
                    sd_bus_message_exit_container(m);
                    sd_bus_message_exit_container(m);
                }
                sd_bus_message_exit_container(m);
                sd_bus_message_exit_container(m);
            } else {
                sd_bus_message_skip(m, "v");
                value = std::string("<") + contents + ">";
            }
            // The token is kept out of the recorded text and shows up only as the last part of the
            // request path.
            if (k != "handle_token") text += " " + k + "=" + value;
            sd_bus_message_exit_container(m);
        }
        d->record(text);
        // The request's path from the caller's unique name and the token, as the portal makes it.
        std::string sender = sd_bus_message_get_sender(m) + 1;
        for (char& c : sender)
            if (c == '.') c = '_';
        // Sender ":1.42" with token "t1" gives ".../request/1_42/t1": the colon is skipped and the
        // dot replaced, as neither may stand in an object path.
        std::string path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
        r = sd_bus_reply_method_return(m, "o", path.c_str());
        if (r < 0) return r;
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            d->last_request = path;
        }
        // The handler returns at once, so the server goes on answering other calls while the
        // dialog is open. One path is kept: a second OpenFile during the hold takes the place of
        // the first.
        if (d->hold) {
            d->pending = path;
            return r;
        }
        return d->respond(path);
    }
    // Sends Response(response, {"uris": [...]}) from the given request path. Each step runs only
    // if the one before it succeeded, and the first error is returned. Once run() has started,
    // this belongs to the server thread.
    int respond(const std::string& path) {
        sd_bus_message* signal = nullptr;
        int r = sd_bus_message_new_signal(bus, &signal, path.c_str(), "org.freedesktop.portal.Request", "Response");
        if (r >= 0) r = sd_bus_message_append(signal, "u", response);
        if (r >= 0) r = sd_bus_message_open_container(signal, 'a', "{sv}");
        if (r >= 0) r = sd_bus_message_open_container(signal, 'e', "sv");
        if (r >= 0) r = sd_bus_message_append(signal, "s", "uris");
        if (r >= 0) r = sd_bus_message_open_container(signal, 'v', "as");
        if (r >= 0) r = sd_bus_message_open_container(signal, 'a', "s");
        for (const std::string& uri : uris)
            if (r >= 0) r = sd_bus_message_append(signal, "s", uri.c_str());
        // Closes the four open containers from the inside out: string array, variant, dictionary
        // entry, dictionary.
        for (u32 i = 0; i < 4 && r >= 0; i++) r = sd_bus_message_close_container(signal);
        if (r >= 0) r = sd_bus_send(bus, signal, nullptr);
        sd_bus_message_unref(signal);
        return r;
    }

    // The objects are added before the name is requested, so whoever sees the name on the bus
    // finds its methods in place. Call it before run(), with the session bus address already set.
    bool serve(const char* name, const char* path, const char* interface, const sd_bus_vtable* vtable) {
        if (!bus && sd_bus_open_user(&bus) < 0) return false;
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_object_vtable(bus, &slot, path, interface, vtable, this) < 0) return false;
        slots.push_back(slot);
        return os_bus_request_name(bus, name);  // a signal does not cut the call short
    }
    bool serve_notifications() {
        // Static because sd-bus keeps a pointer to the table for as long as the slot lives, well
        // past this call.
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("GetCapabilities", "", "as", get_capabilities, 0),
            SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, 0),
            SD_BUS_METHOD("CloseNotification", "u", "", close_notification, 0),
            SD_BUS_METHOD("GetServerInformation", "", "ssss", server_information, 0),
            SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
            SD_BUS_SIGNAL("ActionInvoked", "us", 0),
            SD_BUS_VTABLE_END,
        };
        return serve("org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                     vtable);
    }
    bool serve_watcher() {
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", register_item, 0),
            SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", register_host, 0),
            SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", get_items, 0, 0),
            SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", get_host_registered, 0, 0),
            SD_BUS_PROPERTY("ProtocolVersion", "i", get_protocol, 0, SD_BUS_VTABLE_PROPERTY_CONST),
            SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
            SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
            SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
            SD_BUS_VTABLE_END,
        };
        return serve("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                     vtable);
    }
    bool serve_portal() {
        static const sd_bus_vtable vtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("OpenFile", "ssa{sv}", "o", open_file, 0),
            SD_BUS_VTABLE_END,
        };
        return serve("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                     "org.freedesktop.portal.FileChooser", vtable);
    }

    // Call once, after the last serve call: from here on the connection belongs to the new thread.
    void run() {
        thread = std::thread([this] {
            while (!stop) {
                int r = sd_bus_process(bus, nullptr);
                // A positive result means something was handled and more may be queued, so process
                // again before waiting.
                if (r > 0) continue;
                if (r < 0) break;
                // A held dialog is answered here rather than by the test that clears hold, which
                // keeps all sending on this thread.
                if (!hold && !pending.empty()) {
                    respond(pending);
                    pending.clear();
                    continue;
                }
                // The timeout is in microseconds: at most 20 ms pass before stop and hold are
                // looked at again.
                sd_bus_wait(bus, 20000);
            }
        });
    }
};
