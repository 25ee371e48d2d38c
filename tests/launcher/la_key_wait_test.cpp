// The launcher's frames go on while the credential store is held: start-up's read of the device
// key and its move of a key from the device file into the store are polled by the stage machine.
// The store is a real Secret Service (tools/with_secret_service); the test holds the store's lock,
// as another process of this user would, so the store's answer stays pending until it lets go.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "la_test_util.h"
#include "os/os_secret.h"

namespace {

const char* const KEY_WAIT_ID = "00112233445566778899aabbccddeeff";
const char* const KEY_WAIT_SERVER = "2222222222222222222222222222222222222222222222222222222222222222";
const char* const KEY_WAIT_KEY = "3333333333333333333333333333333333333333333333333333333333333333";

// Holds the store's lock on a thread of its own until release(). Should the launcher's start-up
// wait for the store itself, nobody could call release(): the holder then lets go after a while
// so the test ends (and fails) instead of hanging.
struct KeyWaitLockHolder {
    std::mutex mutex;
    std::condition_variable changed;
    bool ready = false, held = false, released = false, gave_up = false;
    std::thread thread;

    void hold() {
        std::string path = std::string(getenv("XDG_RUNTIME_DIR")) + "/qv-os-secret-store.lock";
        thread = std::thread([this, path] {
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
            bool locked = fd >= 0 && flock(fd, LOCK_EX) == 0;
            std::unique_lock<std::mutex> lock(mutex);
            ready = true;
            held = locked;
            changed.notify_all();
            if (locked) gave_up = !changed.wait_for(lock, std::chrono::seconds(5), [this] { return released; });
            if (fd >= 0) close(fd);
        });
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return ready; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
        if (thread.joinable()) thread.join();
    }
    ~KeyWaitLockHolder() { release(); }
};

std::string key_wait_device_line(bool key_in_file) {
    return std::string("{\"schema\":1,\"name\":\"Ada\",\"host\":\"127.0.0.1\",\"port\":9,\"server\":\"") +
           KEY_WAIT_SERVER + "\",\"key_id\":\"" + KEY_WAIT_ID + "\"," +
           (key_in_file ? std::string("\"device_key\":\"") + KEY_WAIT_KEY + "\"," : std::string()) +
           "\"device_pub\":\"04\"}\n";
}

TEST(LauncherKeyWait, start_up_keeps_stepping_while_the_store_is_held_and_ends_as_it_answers) {
    if (!getenv("QV_TEST_SECRET_SERVICE"))
        GTEST_SKIP() << "needs a Secret Service: run the tests through tools/with_secret_service";
    struct Case {
        const char* name;
        bool key_in_file;   // the device file holds the key, which start-up moves into the store
        bool key_in_store;  // the store holds the key before the start
        u32 signed_up;
    } cases[] = {
        {"key_read_from_the_store", false, true, 1},
        {"key_the_store_does_not_hold", false, false, 0},
        {"key_moved_from_the_file_into_the_store", true, false, 1},
    };
    u8 key[32];
    memset(key, 0x33, sizeof key);
    for (const Case& c : cases) {
        os_secret_delete("ORVEL", KEY_WAIT_ID);
        if (c.key_in_store) {
            ASSERT_EQ(launcher_secret_write(KEY_WAIT_ID, key, 32), 1u) << c.name;
        }
        LaState s;
        s.ls->options.site = "";
        s.write("device.json", key_wait_device_line(c.key_in_file));

        KeyWaitLockHolder holder;
        holder.hold();
        ASSERT_TRUE(holder.held) << c.name;
        EXPECT_EQ(launcher_startup(s.ls), 1u) << c.name;
        EXPECT_FALSE(holder.gave_up) << c.name << ": start-up waited for the store";
        for (u32 frame = 0; frame < 50 && !holder.gave_up; frame++) {
            ASSERT_EQ(s.ls->state, (u32)LAUNCHER_OPEN_KEY) << c.name << " frame " << frame;
            ASSERT_EQ(os_secret_status(s.ls->key_job), (u32)OS_SECRET_PENDING) << c.name;
            EXPECT_EQ(launcher_waits_for_player(s.ls), 0u)
                << c.name << ": frames must not rest while the store answers";
            launcher_step(s.ls);
        }
        holder.release();
        for (u32 frame = 0; frame < 20000 && s.ls->state == LAUNCHER_OPEN_KEY; frame++) {
            launcher_step(s.ls);
            os_sleep_us(500);
        }
        EXPECT_EQ(s.ls->key_job, nullptr) << c.name;
        EXPECT_EQ(s.ls->signed_up, c.signed_up) << c.name;
        if (c.signed_up) {
            // Signed up, with the site out of reach: on to the server for its build.
            EXPECT_EQ(s.ls->state, (u32)LAUNCHER_ASK_BUILD) << c.name << " " << s.ls->stop_message;
            EXPECT_EQ(s.ls->key_in_store, 1u) << c.name;
            EXPECT_EQ(memcmp(s.ls->device_key, key, 32), 0) << c.name;
            EXPECT_EQ(s.read("device.json").find("device_key"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(s.ls->state, (u32)LAUNCHER_WELCOME) << c.name;
            EXPECT_EQ(s.ls->key_in_store, 0u) << c.name;
        }
        EXPECT_NE(s.read("launcher.log")
                      .find(c.key_in_file ? "this PC's device key is in the system's credential store"
                            : c.signed_up ? "Asking the server for its build"
                                          : "not in the system's credential store any more"),
                  std::string::npos)
            << c.name << "\n"
            << s.read("launcher.log");
    }
    os_secret_delete("ORVEL", KEY_WAIT_ID);
}

class KeyWaitRoad : public DevHostSuite {};

// After the sign-up the key goes to the store: while the store is held the frames go on in the
// sign-up stage, and once it answers the road goes on as it would have.
TEST_F(KeyWaitRoad, a_held_store_after_the_sign_up_keeps_the_frames_coming) {
    if (!getenv("QV_TEST_SECRET_SERVICE"))
        GTEST_SKIP() << "needs a Secret Service: run the tests through tools/with_secret_service";
    LaState s;
    std::string site = host->site, invite = host->invite;
    s.ls->options.site = site.c_str();
    s.ls->options.code = invite.c_str();
    s.ls->options.name = "Ada";
    s.ls->options.dev_loopback_http = 1;
    KeyWaitLockHolder holder;
    holder.hold();
    ASSERT_TRUE(holder.held);
    ASSERT_EQ(launcher_startup(s.ls), 1u);
    const u32 wait_frames = 50;
    u32 waited = 0;
    for (u32 frame = 0; frame < 100000 && waited < wait_frames && !holder.gave_up; frame++) {
        u32 st = s.ls->state;
        if (st == LAUNCHER_READY || st == LAUNCHER_STOPPED) break;
        if (st == LAUNCHER_SIGN_UP && s.ls->key_job) {
            ASSERT_EQ(os_secret_status(s.ls->key_job), (u32)OS_SECRET_PENDING);
            EXPECT_EQ(s.read("device.json"), "<missing>") << "the file waits for the store's answer";
            waited++;
        } else {
            os_sleep_us(500);
        }
        launcher_hash_lanes(s.ls);
        launcher_step(s.ls);
    }
    EXPECT_FALSE(holder.gave_up) << "the sign-up waited for the store in a frame";
    EXPECT_EQ(waited, wait_frames) << s.ls->stop_message;
    holder.release();
    for (u32 frame = 0; frame < 100000; frame++) {
        u32 st = s.ls->state;
        if (st == LAUNCHER_READY || st == LAUNCHER_STOPPED) break;
        launcher_hash_lanes(s.ls);
        launcher_step(s.ls);
        os_sleep_us(500);
    }
    ASSERT_EQ(s.ls->state, (u32)LAUNCHER_READY) << s.ls->stop_message;
    EXPECT_EQ(s.ls->key_in_store, 1u);
    std::string device = s.read("device.json");
    EXPECT_EQ(device.find("device_key"), std::string::npos) << device;
    EXPECT_NE(device.find("\"name\":\"Ada\""), std::string::npos) << device;
    EXPECT_EQ(s.read("device.pending.json"), "<missing>");
    EXPECT_NE(s.read("launcher.log").find("this PC is signed up as Ada"), std::string::npos);
    std::string key_id = device.substr(device.find("\"key_id\":\"") + 10, 32);
    os_secret_delete("ORVEL", key_id.c_str());
}

}  // namespace
