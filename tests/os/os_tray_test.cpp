// Tests of the tray icon: a status notifier watcher on a private session bus, and the test playing
// the desktop's tray host (activating the item, reading its tooltip, opening and clicking its menu).
#include "os/os_tray.h"

#include <functional>

#include "desktop_test_bus.h"
#include "os/os_time.h"
#include "support/test_signal_rain.h"

namespace {

// Plays the desktop's side of a tray icon over D-Bus and checks what the tray publishes and which
// events it hands back. The fixture opens a second bus connection for the host, and the tests
// address the tray by the name found in the watcher's record. A tray answers only while it is
// polled, so a host call that waits for a reply runs on a worker thread while the test thread
// polls. Events gathered on the way land in one shared list. The watcher has to be serving before
// a tray can be created.
struct OsTrayTest : ::testing::Test {
    TestSessionBus session;
    FakeDesktop desktop;
    // Used by one thread at a time: the worker inside as_host, or the test thread when no worker
    // runs. The polling loop never touches it.
    sd_bus* host = nullptr;
    std::vector<OsTrayEvent> events;

    void SetUp() override {
        ASSERT_TRUE(session.start()) << "dbus-daemon did not start";
        ASSERT_GE(sd_bus_open_user(&host), 0);
    }
    // Accepts null, so this also holds when SetUp stopped before the connection was opened.
    void TearDown() override { sd_bus_flush_close_unref(host); }

    // The registered item's bus name, from the watcher's record.
    std::string item_name() {
        for (const std::string& call : desktop.recorded())
            if (call.rfind("RegisterStatusNotifierItem(s) ", 0) == 0) return call.substr(30);
        // The prefix is 30 characters long: 26 for the member, 3 for "(s)" and 1 for the space.
        // What follows is the name. With several registrations the first one wins; with none the
        // result is empty.
        return "";
    }
    // Runs the host's calls on a thread while this thread polls the tray (whose answers only go
    // out inside os_tray_poll), collecting its events.
    void as_host(OsTray* tray, const std::function<void()>& calls) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            calls();
            // Set after the last call has returned. An ASSERT failing inside the calls leaves just
            // that lambda, so the flag is still set and the loop below ends.
            done = true;
        });
        OsTrayEvent e;
        while (!done) {
            while (os_tray_poll(tray, &e)) events.push_back(e);
            os_sleep_us(1000);
        }
        // Joining comes before the last drain, which picks up events queued between the final poll
        // and the moment the flag was seen.
        t.join();
        while (os_tray_poll(tray, &e)) events.push_back(e);
    }
    int call(const char* path, const char* interface, const char* member, sd_bus_message** reply, const char* types,
             ...) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_method_call(host, &m, item_name().c_str(), path, interface, member);
        va_list ap;
        va_start(ap, types);
        // The variadic values must match the type string exactly, as nothing checks them. Each
        // step runs only if the one before succeeded, so r keeps the first error and the cleanup
        // below is reached on every path.
        if (r >= 0) r = sd_bus_message_appendv(m, types, ap);
        va_end(ap);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        if (r >= 0) r = os_bus_call(host, m, 5000000, &error, reply);
        sd_bus_error_free(&error);
        sd_bus_message_unref(m);
        return r;
    }
    std::string tooltip(OsTray* tray) {
        // Stays "?" when the property cannot be read, which tells a failed call from a tooltip
        // that is really empty.
        std::string text = "?";
        as_host(tray, [&] {
            sd_bus_message* reply = nullptr;
            sd_bus_error error = SD_BUS_ERROR_NULL;
            if (os_bus_call_method(host, item_name().c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                   "Get", &error, &reply, "ss", "org.kde.StatusNotifierItem", "ToolTip") >= 0 &&
                sd_bus_message_enter_container(reply, 'v', "(sa(iiay)ss)") >= 0) {
                const char *icon, *title, *description;
                // The variant holds one struct: icon name, pixmap array, title, description.
                // Fields must be taken in this order, so the pixmaps are skipped to reach the
                // title.
                sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
                sd_bus_message_read(reply, "s", &icon);
                sd_bus_message_skip(reply, "a(iiay)");
                sd_bus_message_read(reply, "ss", &title, &description);
                // Copies the title, since the pointer refers to memory of the reply, which is
                // released below.
                text = title;
            }
            sd_bus_error_free(&error);
            sd_bus_message_unref(reply);
        });
        return text;
    }
};

TEST_F(OsTrayTest, no_host_gives_null_with_one_warning) {
    struct Log {
        std::vector<std::string> warnings;
        static void hook(const OsLogRecord* r, void* user) {
            if (r->level == OS_LOG_WARN) ((Log*)user)->warnings.emplace_back(r->message, r->length);
        }
    } log;
    os_log_hook_set(Log::hook, &log);
    EXPECT_EQ(os_tray_create("tip", nullptr, 0), nullptr);  // no watcher on the bus
    desktop.host_registered = false;
    ASSERT_TRUE(desktop.serve_watcher());
    desktop.run();
    EXPECT_EQ(os_tray_create("tip", nullptr, 0), nullptr);  // a watcher, but nothing shows items
    // The hook holds a pointer to the local log, so it is removed before that goes out of scope.
    os_log_hook_set(nullptr, nullptr);
    std::vector<std::string> want = {"os_tray_create: no tray icon: no status notifier watcher on the session bus",
                                     "os_tray_create: no tray icon: no status notifier host is registered"};
    EXPECT_EQ(log.warnings, want);
    EXPECT_TRUE(desktop.recorded().empty());
}

TEST_F(OsTrayTest, items_are_published_while_the_thread_takes_signals) {
    ASSERT_TRUE(desktop.serve_watcher());
    desktop.run();
    TestSignalRain rain;
    for (int i = 0; i < 10; i++) {
        OsTray* tray = os_tray_create("tip", nullptr, 0);
        ASSERT_NE(tray, nullptr) << "creation " << i;
        os_tray_destroy(tray);
    }
    // A registration repeated after an interrupted call would give more than ten, a lost one
    // fewer.
    EXPECT_EQ(desktop.recorded().size(), 10u) << "each item registered once";
}

TEST_F(OsTrayTest, activation_and_menu_choices_become_events) {
    ASSERT_TRUE(desktop.serve_watcher());
    desktop.run();
    const char* entries[10] = {"Open", "Check_for_updates", "Two", "Three", "Four", "Five", "Six", "Quit", "Nine",
                               "Ten"};
    OsTray* tray = os_tray_create("Casmir launcher", entries, 10);
    ASSERT_NE(tray, nullptr);
    ASSERT_EQ(desktop.recorded().size(), 1u);
    EXPECT_EQ(item_name().rfind("org.kde.StatusNotifierItem-", 0), 0u) << desktop.recorded()[0];

    std::vector<std::string> labels;
    as_host(tray, [&] {
        EXPECT_GE(call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", nullptr, "ii", 10, 20), 0);
        sd_bus_message* reply = nullptr;
        // Parent 0 is the menu's root, depth -1 asks for all levels, and the last 0 is the length
        // of an empty list of property names.
        ASSERT_GE(call("/MenuBar", "com.canonical.dbusmenu", "GetLayout", &reply, "iias", 0, -1, 0), 0);
        u32 revision;
        i32 id;
        sd_bus_message_read(reply, "u", &revision);
        sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
        sd_bus_message_read(reply, "i", &id);
        sd_bus_message_skip(reply, "a{sv}");
        sd_bus_message_enter_container(reply, 'a', "v");
        // Returns 0 at the end of the array, which ends the loop. Each child is a variant around a
        // struct of id, properties and children.
        while (sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
            sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
            sd_bus_message_read(reply, "i", &id);
            sd_bus_message_enter_container(reply, 'a', "{sv}");
            while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
                const char* key;
                sd_bus_message_read(reply, "s", &key);
                if (std::string(key) == "label") {
                    const char* label;
                    sd_bus_message_read(reply, "v", "s", &label);
                    labels.push_back(std::to_string(id) + " " + label);
                } else {
                    // An entry must be read to its end before its container can be left, so values
                    // of other properties are skipped.
                    sd_bus_message_skip(reply, "v");
                }
                sd_bus_message_exit_container(reply);
            }
            sd_bus_message_exit_container(reply);
            // The child's own submenu list is passed over for the same reason; then the struct and
            // the variant are left, in that order.
            sd_bus_message_skip(reply, "av");
            sd_bus_message_exit_container(reply);
            sd_bus_message_exit_container(reply);
        }
        sd_bus_message_unref(reply);
        // The eighth entry clicked; an unknown id and a hover change nothing.
        EXPECT_GE(call("/MenuBar", "com.canonical.dbusmenu", "Event", nullptr, "isvu", 1007, "clicked", "i", 0, 0u), 0);
        EXPECT_GE(call("/MenuBar", "com.canonical.dbusmenu", "Event", nullptr, "isvu", 1008, "clicked", "i", 0, 0u), 0);
        EXPECT_GE(call("/MenuBar", "com.canonical.dbusmenu", "Event", nullptr, "isvu", 1000, "hovered", "i", 0, 0u), 0);
        // The grouped form carries an array, here of length 1, whose click on id 1001 must arrive
        // as entry 1.
        EXPECT_GE(call("/MenuBar", "com.canonical.dbusmenu", "EventGroup", nullptr, "a(isvu)", 1, 1001, "clicked", "s",
                       "", 0u),
                  0);
    });
    // Ten entries show eight; '_' is doubled so that it shows rather than marking a mnemonic.
    std::vector<std::string> want_labels = {
        "1000 Open", "1001 Check__for__updates", "1002 Two", "1003 Three", "1004 Four", "1005 Five", "1006 Six",
        "1007 Quit"};
    EXPECT_EQ(labels, want_labels);
    // Five calls that could raise events give three: the activation, 1007 as value 7 and 1001 as
    // value 1. Id 1008 lies past the eight shown entries.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, OS_TRAY_EVENT_CLICK);
    EXPECT_EQ(events[0].value, 0);
    EXPECT_EQ(events[1].kind, OS_TRAY_EVENT_MENU);
    EXPECT_EQ(events[1].value, 7);
    EXPECT_EQ(events[2].kind, OS_TRAY_EVENT_MENU);
    EXPECT_EQ(events[2].value, 1);
    os_tray_destroy(tray);
}

TEST_F(OsTrayTest, tooltip_is_cut_without_splitting_a_character) {
    ASSERT_TRUE(desktop.serve_watcher());
    desktop.run();
    OsTray* tray = os_tray_create("first", nullptr, 0);
    ASSERT_NE(tray, nullptr);
    EXPECT_EQ(tooltip(tray), "first");
    os_tray_set_tooltip(tray, std::string(200, 'a').c_str());
    // The limit is 127 UTF-16 units, so 200 letters lose 73.
    EXPECT_EQ(tooltip(tray), std::string(127, 'a'));
    // U+1F600 takes units 127 and 128: it is left out whole.
    os_tray_set_tooltip(tray, (std::string(126, 'b') + "\xF0\x9F\x98\x80" + "c").c_str());
    // 126 + 2 would make 128. The "c" after it would fit in the free unit but is dropped too: the
    // result is a prefix of the text.
    EXPECT_EQ(tooltip(tray), std::string(126, 'b'));
    os_tray_set_tooltip(tray, (std::string(125, 'b') + "\xF0\x9F\x98\x80" + "c").c_str());
    // 125 + 2 fills the 127 units exactly, so the character stays and "c" goes.
    EXPECT_EQ(tooltip(tray), std::string(125, 'b') + "\xF0\x9F\x98\x80");
    // A lead byte without its continuation makes the whole text empty; "bad " is not kept.
    os_tray_set_tooltip(tray, "bad \xC3");
    EXPECT_EQ(tooltip(tray), "");
    os_tray_destroy(tray);
    // From here on, a null tray is accepted by destroy, set and poll, and the poll reports no
    // event.
    os_tray_destroy(nullptr);
    os_tray_set_tooltip(nullptr, "x");
    OsTrayEvent e;
    EXPECT_FALSE(os_tray_poll(nullptr, &e));
}

TEST_F(OsTrayTest, a_full_ring_keeps_fifteen_events) {
    ASSERT_TRUE(desktop.serve_watcher());
    desktop.run();
    OsTray* tray = os_tray_create(nullptr, nullptr, 0);
    ASSERT_NE(tray, nullptr);
    // Sixteen activations sent without waiting for answers, all arriving before the next poll.
    std::string name = item_name();
    for (u32 i = 0; i < 16; i++) {
        sd_bus_message* m = nullptr;
        ASSERT_GE(sd_bus_message_new_method_call(host, &m, name.c_str(), "/StatusNotifierItem",
                                                 "org.kde.StatusNotifierItem", "Activate"),
                  0);
        sd_bus_message_append(m, "ii", 0, 0);
        // No reply is wanted: the tray is not polled during this loop, so waiting for an answer
        // here would stall.
        sd_bus_message_set_expect_reply(m, 0);
        ASSERT_GE(sd_bus_send(host, m, nullptr), 0);
        sd_bus_message_unref(m);
    }
    // A round trip to the bus itself: it has passed the sixteen on to the tray before it answers.
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ASSERT_GE(os_bus_call_method(host, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                 &error, nullptr, ""),
              0);
    sd_bus_error_free(&error);
    // The bus has forwarded the messages by now; this 100 ms pause leaves time for them to reach
    // the tray's connection before the first poll.
    os_sleep_us(100000);
    u32 taken = 0;
    OsTrayEvent e;
    while (os_tray_poll(tray, &e)) taken++;
    // One of the sixteen is dropped, and the count alone is checked, not which one.
    EXPECT_EQ(taken, 15u);
    os_tray_destroy(tray);
}

}  // namespace
