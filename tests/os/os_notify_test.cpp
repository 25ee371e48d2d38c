// Tests of desktop notifications against a notification server on a private session bus.
#include "os/os_notify.h"

#include "desktop_test_bus.h"
#include "os/os_time.h"
#include "support/test_signal_rain.h"

namespace {

// Polls until the outcome is final, at most 10 s.
i32 wait_outcome() {
    u64 until = os_now_ns() + 10000000000ull;
    // OS_NOTIFY_NONE also ends the loop, so a call with nothing begun returns at once.
    i32 r;
    while ((r = os_notify()) == OS_NOTIFY_DELIVERING && os_now_ns() < until) os_sleep_us(2000);
    // After a timeout this is still OS_NOTIFY_DELIVERING, so the caller's comparison fails instead
    // of the test hanging.
    return r;
}

// Gives each test its own bus and fake server. The session is declared first, so it is destroyed
// last and outlives the desktop that uses it.
struct OsNotifyTest : ::testing::Test {
    TestSessionBus session;
    FakeDesktop desktop;
    void SetUp() override { ASSERT_TRUE(session.start()) << "dbus-daemon did not start"; }
    // A test that stopped at a failed ASSERT may leave a delivery going or its outcome untaken.
    // Both are cleared here, while bus and server still exist, because an untaken outcome would
    // make the next test's begin fail.
    void TearDown() override { wait_outcome(); }
};

TEST_F(OsNotifyTest, notify_reaches_the_server_with_its_signature) {
    ASSERT_TRUE(desktop.serve_notifications());
    desktop.run();
    OsNotifyDesc desc = {"org.qv.Launcher", "Casmir", "dialog-information", "Tom & \"Jerry\" <3",
                         "a < b & c > \"d\" 'e'"};
    ASSERT_TRUE(os_notify_begin(&desc));
    EXPECT_EQ(wait_outcome(), OS_NOTIFY_DELIVERED);
    EXPECT_EQ(os_notify(), OS_NOTIFY_NONE);  // the outcome was taken
    // The title is plain text to the server; the body is escaped because the server reads markup.
    std::vector<std::string> want = {
        "GetCapabilities()",
        "Notify(susssasa{sv}i) Casmir|0|dialog-information|Tom & \"Jerry\" <3|"
        "a &lt; b &amp; c &gt; &quot;d&quot; 'e'|desktop-entry=org.qv.Launcher;|-1",
    };
    // Comparing the whole list also checks the order of the calls and that there were no others.
    // The app_id travels as the desktop-entry hint, and the apostrophe is not escaped.
    EXPECT_EQ(desktop.recorded(), want);
}

TEST_F(OsNotifyTest, a_notification_is_delivered_while_the_threads_take_signals) {
    ASSERT_TRUE(desktop.serve_notifications());
    desktop.run();
    TestSignalRain rain;
    OsNotifyDesc desc = {"org.qv.Launcher", "Casmir", "", "Ready", "Build 2 is installed"};
    for (int i = 0; i < 5; i++) {
        // Succeeds on later rounds only because wait_outcome took the previous outcome.
        ASSERT_TRUE(os_notify_begin(&desc));
        EXPECT_EQ(wait_outcome(), OS_NOTIFY_DELIVERED) << "notification " << i;
    }
    // Five rounds of two calls make 10; a call repeated after an interruption would raise the
    // count.
    EXPECT_EQ(desktop.recorded().size(), 10u) << "each asked for the capabilities once and sent once";
}

TEST_F(OsNotifyTest, body_stays_literal_for_a_server_without_markup) {
    // Set before the server starts, since the answer to GetCapabilities decides whether the body
    // is escaped.
    desktop.markup = false;
    ASSERT_TRUE(desktop.serve_notifications());
    desktop.run();
    OsNotifyDesc desc = {"org.qv.Launcher", "Casmir", nullptr, "Update", "5 < 6 & done"};
    ASSERT_TRUE(os_notify_begin(&desc));
    EXPECT_EQ(wait_outcome(), OS_NOTIFY_DELIVERED);
    ASSERT_EQ(desktop.recorded().size(), 2u);
    // The null icon is sent as an empty string, hence the two bars after the 0.
    EXPECT_EQ(desktop.recorded()[1],
              "Notify(susssasa{sv}i) Casmir|0||Update|5 < 6 & done|desktop-entry=org.qv.Launcher;|-1");
}

// A long body is escaped within the texts' arena: sized six bytes per input byte, a body of
// 160 KiB outgrew it and ended the process on the delivery thread.
TEST_F(OsNotifyTest, a_long_body_reaches_a_markup_server_escaped) {
    ASSERT_TRUE(desktop.serve_notifications());
    desktop.run();
    std::string body(QV_KB(160), 'x');
    // The single '<' grows to four bytes, so 163840 bytes become 163843 and the match below proves
    // that escaping ran.
    body[0] = '<';
    OsNotifyDesc desc = {"org.qv.Launcher", "Casmir", nullptr, "Log", body.c_str()};
    ASSERT_TRUE(os_notify_begin(&desc));
    EXPECT_EQ(wait_outcome(), OS_NOTIFY_DELIVERED);
    ASSERT_EQ(desktop.recorded().size(), 2u);
    // The bars on both sides show that the body arrived whole, not cut short.
    EXPECT_NE(desktop.recorded()[1].find("|Log|&lt;" + body.substr(1) + "|"), std::string::npos);
}

TEST_F(OsNotifyTest, a_second_begin_waits_for_the_first_outcome) {
    ASSERT_TRUE(desktop.serve_notifications());
    desktop.run();
    OsNotifyDesc desc = {"org.qv.Launcher", "Casmir", nullptr, "One", nullptr};
    ASSERT_TRUE(os_notify_begin(&desc));
    os_sleep_us(200000);  // delivered by now, but not yet taken
    LogCapture log;
    EXPECT_FALSE(os_notify_begin(&desc));
    EXPECT_EQ(log.text, "os_notify_begin: a notification is still being delivered\n");
    // The refused begin left the first outcome in place.
    EXPECT_EQ(wait_outcome(), OS_NOTIFY_DELIVERED);
    EXPECT_TRUE(os_notify_begin(&desc));
    EXPECT_EQ(wait_outcome(), OS_NOTIFY_DELIVERED);
}

TEST_F(OsNotifyTest, bad_descriptions_are_refused_before_delivery) {
    const char bad[] = {'x', (char)0xC3, 0};
    // Larger than the texts' arena: a title as given, a body once escaped.
    const std::string long_title(QV_MB(2), 't'), long_body(QV_KB(200), '&');
    // The expected sizes count each text with its terminator, and null texts add nothing: 3 + 7 +
    // 2097153 = 2097163 for the title. A body counts both as given and escaped: 3 + 7 + 6 + 204801
    // + 1024001 = 1228818.
    struct Case {
        OsNotifyDesc desc;
        const char* message;
    } cases[] = {
        {{"", "Casmir", nullptr, "Title", nullptr}, "os_notify_begin: app_id, app_name and title are required\n"},
        {{"id", nullptr, nullptr, "Title", nullptr}, "os_notify_begin: app_id, app_name and title are required\n"},
        {{"id", "Casmir", nullptr, "", "body"}, "os_notify_begin: app_id, app_name and title are required\n"},
        {{"id", "Casmir", nullptr, "Title", bad}, "os_notify_begin: text is not valid UTF-8\n"},
        {{"id", "Casmir", bad, "Title", nullptr}, "os_notify_begin: text is not valid UTF-8\n"},
        {{"id", "Casmir", nullptr, long_title.c_str(), nullptr},
         "os_notify_begin: the texts are too long (2097163 bytes, at most 524288)\n"},
        {{"id", "Casmir", nullptr, "Title", long_body.c_str()},
         "os_notify_begin: the texts are too long (1228818 bytes, at most 524288)\n"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        EXPECT_FALSE(os_notify_begin(&c.desc));
        EXPECT_EQ(log.text, c.message);
    }
    LogCapture log;
    EXPECT_FALSE(os_notify_begin(nullptr));
    // A refused begin reports through its return value and leaves no outcome behind, not even
    // OS_NOTIFY_FAILED.
    EXPECT_EQ(os_notify(), OS_NOTIFY_NONE);
}

TEST_F(OsNotifyTest, refused_or_missing_server_fails_naming_the_step) {
    OsNotifyDesc desc = {"org.qv.Launcher", "Casmir", nullptr, "Title", nullptr};
    {
        // Nobody serves notifications on this bus.
        LogCapture log;
        // Begin succeeds even with no server, because the calls are made during delivery; the
        // failure shows up only in the outcome.
        ASSERT_TRUE(os_notify_begin(&desc));
        EXPECT_EQ(wait_outcome(), OS_NOTIFY_FAILED);
        EXPECT_NE(log.text.find("os_notify: GetCapabilities failed (hr "), std::string::npos) << log.text;
    }
    // GetCapabilities still succeeds here, so the log must name the second step.
    desktop.refuse_notify = true;
    ASSERT_TRUE(desktop.serve_notifications());
    desktop.run();
    LogCapture log;
    ASSERT_TRUE(os_notify_begin(&desc));
    EXPECT_EQ(wait_outcome(), OS_NOTIFY_FAILED);
    EXPECT_NE(log.text.find("os_notify: Notify failed (hr "), std::string::npos) << log.text;
}

TEST(OsNotify, escape_writes_the_four_entities) {
    char out[64];
    // The count leaves out the terminator: 7 plain characters plus 5 + 4 + 4 + 6 for the entities.
    EXPECT_EQ(os_notify_escape("a&b<c>d\"e'f", out, sizeof out), 26u);
    EXPECT_STREQ(out, "a&amp;b&lt;c&gt;d&quot;e'f");
    EXPECT_EQ(os_notify_escape("&&", out, 10), 0u);  // 10 bytes do not hold "&amp;&amp;" and its terminator
    EXPECT_EQ(os_notify_escape("&&", out, 11), 10u);
}

}  // namespace
