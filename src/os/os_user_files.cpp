// os_user_files.cpp: the slots of user-file batches (drops, picks, scripted drops) and the drag-hover state.
#include "os/os_user_files.h"

#include <string.h>

#include "lib/memory.h"
#include "os/os_file.h"
#include "os/os_log.h"
#include "os/os_memory.h"

// Keeps batches of user files in a fixed set of reusable slots, each with an arena for its entries
// and path strings. os_user_files_push fills the first free slot and marks it ready,
// os_user_files_next hands out the oldest ready one, and os_user_files_done frees it. A taken
// batch occupies its slot until done is called with its id, so a reader that forgets this uses up
// the slots. Beside them sit two drag-hover states; while the injected one is active, readers get
// it in place of the real one.
struct UserFilesSlot {
    i32 state;  // 0 free, 1 ready, 2 taken
    u64 sequence;
    Arena* arena;
    OsUserFileBatch batch;
};

struct UserFilesState {
    OsMutex lock;
    UserFilesSlot slots[OS_USER_FILES_SLOTS];
    u32 next_id;
    u64 next_sequence;
    OsDragHover real;
    OsDragHover injected;
    i32 injecting;
};

static UserFilesState g_files;

void os_user_files_init(void) {
    if (__atomic_load_n(&g_files.lock, __ATOMIC_ACQUIRE)) return;
    OsMutex m = os_mutex_create();
    OsMutex expected = nullptr;
    // Two threads may both get here with a new mutex; the one that loses the exchange destroys its
    // own and uses the winner's.
    if (!__atomic_compare_exchange_n(&g_files.lock, &expected, m, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        os_mutex_destroy(m);
}

static void lock(void) {
    os_user_files_init();
    os_mutex_lock(g_files.lock);
}

static void unlock(void) {
    os_mutex_unlock(g_files.lock);
}

u32 os_user_files_push(i32 kind, f32 x, f32 y, const char* const* paths, const i32* folders, const u64* sizes,
                       u32 count) {
    if (count == 0) return 0;
    lock();
    UserFilesSlot* slot = nullptr;
    for (UserFilesSlot& s : g_files.slots)
        if (s.state == 0) {
            slot = &s;
            break;
        }
    if (!slot) {
        unlock();
        QV_LOG_WARN("os", "user files: % batches unread, drop of % file(s) refused", OS_USER_FILES_SLOTS, count);
        return 0;
    }
    if (!slot->arena) slot->arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    // Entries and strings of the slot's previous batch end here, so pointers from a batch must not
    // be used after os_user_files_done.
    arena_reset(slot->arena);
    OsUserFile* entries = arena_push_array(slot->arena, OsUserFile, count);
    u32 kept = 0;
    for (u32 i = 0; i < count; i++) {
        u64 size = 0;
        if (sizes) {
            size = sizes[i];
        } else {
            OsFileInfo info = os_file_info(paths[i]);
            if (!info.exists) {
                QV_LOG_WARN("os", "user files: % does not exist, skipped", paths[i]);
                continue;
            }
            size = info.size;
        }
        u64 n = strlen(paths[i]);
        char* path = (char*)arena_push(slot->arena, n + 1, 1, 0);
        const char* name = path;
        // Runs to n inclusive to copy the terminator. A scripted "a\b.txt" becomes "a/b.txt" with
        // name at "b.txt"; a path ending in a slash gets an empty name.
        for (u64 k = 0; k <= n; k++) {
            // A script may write its paths in the Windows form; a path from this system's drop or
            // picker names a file whose name may hold a backslash, which stays.
            path[k] = kind == OS_USER_FILES_COMMAND && paths[i][k] == '\\' ? '/' : paths[i][k];
            if (path[k] == '/') name = path + k + 1;
        }
        entries[kept++] = {name, path, size, 0, folders ? folders[i] : 0};
    }
    // The slot's state is still 0 here, so returning leaves it free.
    if (!kept) {
        unlock();
        return 0;
    }
    // When the counter wraps past its maximum it skips 0, which means failure to callers.
    if (++g_files.next_id == 0) g_files.next_id = 1;
    slot->batch = {g_files.next_id, kind, x, y, entries, kept};
    slot->sequence = ++g_files.next_sequence;
    slot->state = 1;
    u32 id = slot->batch.id;
    unlock();
    return id;
}

bool os_user_files_drop(i32 kind, f32 x, f32 y, const char* const* paths, u32 count) {
    return os_user_files_push(kind, x, y, paths, nullptr, nullptr, count) != 0;
}

bool os_user_files_next(OsUserFileBatch* out) {
    lock();
    // Slot order is not arrival order: a freed slot 0 may hold a newer batch than slot 1, so the
    // sequence decides.
    UserFilesSlot* oldest = nullptr;
    for (UserFilesSlot& s : g_files.slots)
        if (s.state == 1 && (!oldest || s.sequence < oldest->sequence)) oldest = &s;
    if (oldest) {
        oldest->state = 2;
        *out = oldest->batch;
    }
    unlock();
    return oldest != nullptr;
}

// Also frees a batch that is ready but was never taken.
void os_user_files_done(u32 id) {
    if (!id) return;
    lock();
    for (UserFilesSlot& s : g_files.slots)
        if (s.state != 0 && s.batch.id == id) {
            s.state = 0;
            s.batch = {};
            break;
        }
    unlock();
}

void os_drag_hover_set(i32 active, f32 x, f32 y, i32 file_count) {
    lock();
    g_files.real = {active, x, y, file_count};
    unlock();
}

void os_drag_hover_get(OsDragHover* out) {
    if (g_files.injecting) {
        *out = g_files.injected;
        return;
    }
    lock();
    *out = g_files.real;
    unlock();
}

void os_drag_hover_inject(i32 active, f32 x, f32 y, i32 file_count) {
    // Takes no lock, unlike the real state, so it relies on being called from the main thread.
    // Injecting with active 0 brings the real state back.
    g_files.injected = {active, x, y, file_count};
    g_files.injecting = active;
}

bool os_drag_hover_injected(OsDragHover* out) {
    if (!g_files.injecting) return false;
    *out = g_files.injected;
    return true;
}
