// Folders, links and the watcher over POSIX calls and inotify. See os_folder.h.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include "lib/memory.h"
#include "lib/string_builder.h"
#include "os/internal/os_posix.h"
#include "os/os_env.h"
#include "os/os_file.h"
#include "os/os_folder.h"
#include "os/os_log.h"

// Path texts built during tree walks live in one buffer of this size per walk side.
static const u32 WALK_PATH_SIZE = 65536;

static bool is_dir_at(int dirfd, const char* name, bool follow) {
    struct stat st;
    return fstatat(dirfd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

static bool is_dot_entry(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Opens a folder for reading its entries, relative to parent_fd (AT_FDCWD for plain paths);
// with nofollow a link in the last component is refused. *out_fd is the stream's descriptor.
static DIR* dir_open_at(int parent_fd, const char* name, bool nofollow, int* out_fd) {
    int fd;
    do fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (nofollow ? O_NOFOLLOW : 0));
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    DIR* dir = fdopendir(fd);
    if (!dir) os_fd_close(fd);
    *out_fd = fd;
    return dir;
}

// ---- Creation ----

static bool make_one_folder(const char* path) {
    if (mkdir(path, 0777) == 0) return true;
    return errno == EEXIST && is_dir_at(AT_FDCWD, path, true);
}

u32 os_directory_create(const char* path) {
    if (!path || !path[0]) return 0;
    // Longer paths than this the system refuses anyway.
    char buf[4096];
    u32 len = cstr_len(path);
    if (len >= sizeof buf) return 0;
    memcpy(buf, path, len + 1);
    while (len > 1 && buf[len - 1] == '/') buf[--len] = 0;  // trailing separators are ignored
    u32 ok = 0;
    if (mkdir(buf, 0777) == 0) {
        ok = 1;
    } else if (errno == EEXIST) {
        ok = is_dir_at(AT_FDCWD, buf, true);
    } else if (errno == ENOENT) {
        // Find the deepest existing ancestor, then make each missing level below it in order.
        u32 cut = len;
        while (cut > 0) {
            while (cut > 0 && buf[cut] != '/') cut--;
            if (cut == 0) break;
            buf[cut] = 0;
            bool exists = is_dir_at(AT_FDCWD, buf, true);
            buf[cut] = '/';
            if (exists) break;
            cut--;
        }
        ok = 1;
        for (u32 i = cut + 1; i <= len && ok; i++) {
            if (i == len || buf[i] == '/') {
                char saved = buf[i];
                buf[i] = 0;
                if (i > 0 && buf[i - 1] != '/') ok = make_one_folder(buf);
                buf[i] = saved;
            }
        }
    }
    return ok;
}

// ---- Listing ----

// Whether the entry is a folder, counting links to folders as folders.
static bool entry_is_dir(int dirfd, const struct dirent* e) {
    if (e->d_type == DT_DIR) return true;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) return is_dir_at(dirfd, e->d_name, true);
    return false;
}

static OsPathList list_entries(const char* folder, const char* suffix, bool want_dirs, Allocator* allocator) {
    OsPathList result = {};
    if (!folder || !allocator) return result;
    int fd = -1;
    DIR* dir = dir_open_at(AT_FDCWD, folder, false, &fd);
    if (!dir) return result;
    u32 folder_len = cstr_len(folder);
    u32 suffix_len = suffix ? cstr_len(suffix) : 0;
    u32 capacity = 256;
    char** paths = (char**)allocator->alloc(allocator->user, capacity * sizeof(char*), alignof(char*), 0);
    u32 count = 0;
    bool failed = paths == nullptr;
    for (struct dirent* e; !failed && (e = readdir(dir)) != nullptr;) {
        if (is_dot_entry(e->d_name)) continue;
        u32 name_len = cstr_len(e->d_name);
        if (!os_utf8_valid(e->d_name, name_len)) {
            QV_LOG_WARN("os", "os: undecodable directory entry in %", folder);
            continue;
        }
        if (entry_is_dir(fd, e) != want_dirs) continue;
        if (!want_dirs && suffix_len &&
            (name_len < suffix_len || memcmp(e->d_name + name_len - suffix_len, suffix, suffix_len) != 0))
            continue;
        if (count == capacity) {
            char** grown = (char**)allocator->realloc(allocator->user, paths, capacity * 2 * sizeof(char*), 0);
            if (!grown) {
                failed = true;
                break;
            }
            paths = grown;
            capacity *= 2;
        }
        char* text = (char*)allocator->alloc(allocator->user, folder_len + 1 + name_len + 1, 1, 0);
        if (!text) {
            failed = true;
            break;
        }
        memcpy(text, folder, folder_len);
        text[folder_len] = '/';
        memcpy(text + folder_len + 1, e->d_name, name_len + 1);
        paths[count++] = text;
    }
    closedir(dir);
    if (failed) return result;
    result.paths = paths;
    result.count = count;
    return result;
}

OsPathList os_list_files(const char* folder, const char* suffix, Allocator* allocator) {
    return list_entries(folder, suffix, false, allocator);
}

OsPathList os_list_dirs(const char* folder, Allocator* allocator) {
    return list_entries(folder, nullptr, true, allocator);
}

// ---- Tree copy ----

struct WalkPath {
    char* text;
    u32 length;
};

// Appends "/name"; false when it does not fit.
static bool walk_push(WalkPath* p, const char* name) {
    u32 n = cstr_len(name);
    if (p->length + 1 + n + 1 > WALK_PATH_SIZE) return false;
    p->text[p->length] = '/';
    memcpy(p->text + p->length + 1, name, n + 1);
    p->length += 1 + n;
    return true;
}

static void walk_pop(WalkPath* p, u32 length) {
    p->length = length;
    p->text[length] = 0;
}

// A folder as the file system knows it, whatever name or link it was reached by.
struct FolderId {
    dev_t dev;
    ino_t ino;
};

// The folders a tree copy is inside: at each level the source folder being read and the
// destination folder being filled.
struct CopyWalk {
    WalkPath src, dst;
    const char* top;
    FolderId src_above[OS_TREE_MAX_DEPTH + 1];
    FolderId dst_above[OS_TREE_MAX_DEPTH + 1];
};

static bool folder_id_at(int dirfd, const char* name, FolderId* id) {
    struct stat st;
    if (fstatat(dirfd, name, &st, 0) != 0) return false;
    *id = {st.st_dev, st.st_ino};
    return true;
}

// Whether the folder is one the copy is inside: a link back to a folder above, or the copy's own
// destination within the source. Following it would copy the tree into itself level after level.
static bool copy_walk_inside(const CopyWalk* w, u32 level, FolderId id) {
    for (u32 i = 0; i <= level; i++) {
        const FolderId* a = &w->src_above[i];
        const FolderId* b = &w->dst_above[i];
        if ((a->dev == id.dev && a->ino == id.ino) || (b->dev == id.dev && b->ino == id.ino)) return true;
    }
    return false;
}

static u32 copy_level(CopyWalk* w, u32 level) {
    WalkPath* src = &w->src;
    WalkPath* dst = &w->dst;
    if (level > OS_TREE_MAX_DEPTH) {
        QV_LOG_ERROR("os", "os_directory_copy: deeper than % levels: %", (u32)OS_TREE_MAX_DEPTH, w->top);
        return 0;
    }
    if (!os_directory_create(dst->text) || !folder_id_at(AT_FDCWD, dst->text, &w->dst_above[level])) return 0;
    int fd = -1;
    DIR* dir = dir_open_at(AT_FDCWD, src->text, false, &fd);
    if (!dir) return 0;
    u32 ok = folder_id_at(fd, ".", &w->src_above[level]);
    u32 src_len = src->length, dst_len = dst->length;
    for (struct dirent* e; ok && (e = readdir(dir)) != nullptr;) {
        if (is_dot_entry(e->d_name)) continue;
        FolderId id;
        if (!walk_push(src, e->d_name) || !walk_push(dst, e->d_name)) {
            ok = 0;
        } else if (!entry_is_dir(fd, e)) {
            ok = os_copy_file(src->text, dst->text);
        } else if (!folder_id_at(fd, e->d_name, &id)) {
            ok = 0;
        } else if (copy_walk_inside(w, level, id)) {
            QV_LOG_ERROR("os", "os_directory_copy: % leads back into the copy: %", src->text, w->top);
            ok = 0;
        } else {
            ok = copy_level(w, level + 1);
        }
        walk_pop(src, src_len);
        walk_pop(dst, dst_len);
    }
    closedir(dir);
    return ok;
}

u32 os_directory_copy(const char* source, const char* destination) {
    if (!source || !destination) return 0;
    u32 sl = cstr_len(source), dl = cstr_len(destination);
    if (sl + 1 > WALK_PATH_SIZE || dl + 1 > WALK_PATH_SIZE) return 0;
    u64 size = 2ull * WALK_PATH_SIZE + sizeof(CopyWalk);
    char* block = (char*)os_alloc(size);
    if (!block) return 0;
    CopyWalk* w = (CopyWalk*)(block + 2ull * WALK_PATH_SIZE);
    w->src = {block, sl};
    w->dst = {block + WALK_PATH_SIZE, dl};
    w->top = source;
    memcpy(w->src.text, source, sl + 1);
    memcpy(w->dst.text, destination, dl + 1);
    u32 ok = copy_level(w, 0);
    os_free(block, size);
    return ok;
}

// ---- Tree removal ----

// Opens the folder `name` inside parent_fd (never through a link) for emptying. A folder of ours
// that we may not list or change (read-only, or no rights at all) is first given back our own
// full rights: its owner could do that anyway, and without them its entries cannot go.
static DIR* open_for_removal(int parent_fd, const char* name, int* out_fd) {
    int path_fd;
    do path_fd = openat(parent_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (path_fd < 0 && errno == EINTR);
    if (path_fd < 0) return nullptr;
    struct stat st;
    if (fstat(path_fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & S_IRWXU) != S_IRWXU) {
        // A descriptor opened with O_PATH cannot be given to fchmod; its /proc name can be, and
        // names exactly the folder just opened, whatever happens to `name` meanwhile.
        char self[64];
        fmt_buf(self, sizeof self, "/proc/self/fd/%", FMT_ARGS(path_fd));
        chmod(self, (st.st_mode & 07777) | S_IRWXU);
    }
    DIR* dir = dir_open_at(path_fd, ".", false, out_fd);
    os_fd_close(path_fd);
    return dir;
}

// Removes the folder `name` inside parent_fd with everything in it. Every open is relative to
// the already opened parent and refuses links, so a link swapped in for a folder halfway through
// is never followed: links are unlinked as links.
static u32 remove_level(int parent_fd, const char* name, u32 level, const char* top) {
    if (level > OS_TREE_MAX_DEPTH) {
        QV_LOG_ERROR("os", "os_directory_remove: deeper than % levels: %", (u32)OS_TREE_MAX_DEPTH, top);
        return 0;
    }
    int fd = -1;
    DIR* dir = open_for_removal(parent_fd, name, &fd);
    if (!dir) return 0;
    u32 ok = 1;
    for (struct dirent* e; ok && (e = readdir(dir)) != nullptr;) {
        if (is_dot_entry(e->d_name)) continue;
        bool folder = e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && is_dir_at(fd, e->d_name, false));
        if (folder) {
            ok = remove_level(fd, e->d_name, level + 1, top);
        } else {
            ok = unlinkat(fd, e->d_name, 0) == 0;
        }
    }
    closedir(dir);
    if (!ok) return 0;
    return unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
}

u32 os_directory_remove(const char* folder, u32 follow) {
    (void)follow;  // links are never followed out of the tree, whatever the caller asks
    if (!folder || !folder[0]) return 0;
    // O_NOFOLLOW guards only a last name without a trailing '/': "link/", "link//" and "link/."
    // would enter the folder behind the link. Trailing separators go; a last name "." or ".."
    // names no entry that could be removed as itself and is refused.
    char path[4096];
    u32 len = cstr_len(folder);
    if (len >= sizeof path) return 0;
    memcpy(path, folder, len + 1);
    while (len > 1 && path[len - 1] == '/') path[--len] = 0;
    const char* slash = cstr_find_last_char(path, '/');
    const char* leaf = slash ? slash + 1 : path;
    if (is_dot_entry(leaf)) return 0;
    return remove_level(AT_FDCWD, path, 0, folder);
}

u32 os_directory_delete(const char* folder) {
    return os_directory_remove(folder, 0);
}

u32 os_directory_remove_empty(const char* folder) {
    return folder && folder[0] && rmdir(folder) == 0;
}

// ---- Links ----

u32 os_symlink_create(const char* target, const char* link) {
    if (!target || !link || !target[0]) return 0;
    unlink(link);
    rmdir(link);
    return symlink(target, link) == 0;
}

u32 os_symlink_remove(const char* path) {
    struct stat st;
    if (!path || lstat(path, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    return unlink(path) == 0;
}

u32 os_symlink_read(const char* link, char* buffer, u32 capacity) {
    if (!link || !buffer || capacity == 0) return 0;
    buffer[0] = 0;
    ssize_t n = readlink(link, buffer, capacity - 1);
    if (n <= 0) {
        buffer[0] = 0;
        return 0;
    }
    buffer[n] = 0;
    return 1;
}

u32 os_path_resolve(const char* path, char* buffer, u32 capacity) {
    if (!buffer || capacity == 0) return 0;
    buffer[0] = 0;
    char resolved[PATH_MAX];
    if (!path || !realpath(path, resolved)) return 0;
    u32 n = (u32)strlen(resolved);
    if (n >= capacity) return 0;
    memcpy(buffer, resolved, n + 1);
    return n;
}

u32 os_symlink_probe(const char* folder) {
    if (!folder || !folder[0]) return 0;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    char path[4096];
    fmt_buf(path, sizeof path, "%/.qv-symlink-probe-%",
            FMT_ARGS(folder, fmt_arg_hex((u64)ts.tv_sec * 1000000000ull + (u64)ts.tv_nsec)));
    if (symlink("qv-symlink-probe-target", path) != 0) return 0;
    os_symlink_remove(path);
    return 1;
}

u32 os_junction_create(const char* link, const char* target) {
    if (!link || !target || !target[0]) return 0;
    // A junction always stores an absolute target: relative ones are taken from the link's folder.
    char full[4096];
    StringBuilder sb;
    sb_init(&sb, full, sizeof full);
    if (target[0] != '/') {
        const char* slash = cstr_find_last_char(link, '/');
        if (link[0] != '/') {
            char cwd[4096];
            if (!getcwd(cwd, sizeof cwd)) return 0;
            sb_append_cstr(&sb, cwd);
            sb_append_char(&sb, '/');
        }
        if (slash) sb_append(&sb, link, (u32)(slash - link + 1));
    }
    if (sb_append_cstr(&sb, target) != 0) return 0;
    if (os_is_symlink(link)) os_symlink_remove(link);
    unlink(link);
    rmdir(link);
    return symlink(full, link) == 0;
}

u32 os_disk_free(const char* path, u64* out_bytes) {
    if (out_bytes) *out_bytes = 0;
    if (!path || !out_bytes) return 0;
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) {
        // A path that does not exist yet: ask about its folder once ("/" for "/name", the current
        // folder for a bare name).
        const char* slash = cstr_find_last_char(path, '/');
        char folder[4096];
        u32 n = slash ? (u32)(slash - path) : 0;
        if (n >= sizeof folder) return 0;
        memcpy(folder, path, n);
        folder[n] = 0;
        if (statvfs(slash ? (n ? folder : "/") : ".", &vfs) != 0) return 0;
    }
    *out_bytes = (u64)vfs.f_bavail * (u64)vfs.f_frsize;
    return 1;
}

// ---- Watcher ----

// One watched folder of a tree: its inotify watch and its path relative to the tree's root
// ("" for the root itself).
struct OsWatchEntry {
    int wd;
    u32 rel_length;
    char* rel;
};

static const u32 WATCH_MASK =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_DONT_FOLLOW | IN_ONLYDIR;

static OsWatchEntry* watch_find(OsWatchSlot* slot, int wd) {
    for (u32 i = 0; i < slot->watch_count; i++)
        if (slot->watches[i].wd == wd) return &slot->watches[i];
    return nullptr;
}

static void change_store(OsFileChange* c, u32 kind, const OsWatchSlot* slot, const OsWatchEntry* entry,
                         const char* name);

// Where a newly watched folder reports what is already in it.
struct WatchReport {
    OsFileChange* changes;
    u32 capacity;
    u32* count;
};

// Watches the folder slot->path + "/" + rel and, walking down, every folder below it. With a
// report, every entry found is reported as added: a folder that just appeared may have been
// filled before its watch existed, and those entries would otherwise never be seen.
static bool watch_add_tree(OsFileWatcher* w, OsWatchSlot* slot, const char* rel, u32 depth, const WatchReport* report) {
    if (depth > OS_TREE_MAX_DEPTH) return true;
    char full[4096];
    StringBuilder sb;
    sb_init(&sb, full, sizeof full);
    sb_append_cstr(&sb, slot->path);
    if (rel[0]) {
        sb_append_char(&sb, '/');
        sb_append_cstr(&sb, rel);
    }
    int wd = inotify_add_watch(slot->fd, full, WATCH_MASK);
    if (wd < 0) return false;
    OsWatchEntry* entry = watch_find(slot, wd);
    u32 rel_len = cstr_len(rel);
    Allocator* a = w->allocator;
    if (!entry) {
        if (slot->watch_count == slot->watch_capacity) {
            u32 cap = slot->watch_capacity ? slot->watch_capacity * 2 : 16;
            OsWatchEntry* grown = (OsWatchEntry*)a->realloc(a->user, slot->watches, cap * sizeof(OsWatchEntry), 0);
            if (!grown) return false;
            slot->watches = grown;
            slot->watch_capacity = cap;
        }
        entry = &slot->watches[slot->watch_count++];
        entry->wd = wd;
        entry->rel = nullptr;
    }
    char* copy = (char*)a->alloc(a->user, rel_len + 1, 1, 0);
    if (!copy) return false;
    memcpy(copy, rel, rel_len + 1);
    if (entry->rel) a->free(a->user, entry->rel);
    entry->rel = copy;
    entry->rel_length = rel_len;

    int fd = -1;
    DIR* dir = dir_open_at(AT_FDCWD, full, true, &fd);
    if (!dir) return true;  // gone meanwhile
    char child[4096];
    OsWatchEntry here = {wd, rel_len, (char*)rel};
    for (struct dirent* e; (e = readdir(dir)) != nullptr;) {
        if (is_dot_entry(e->d_name)) continue;
        if (report && *report->count < report->capacity)
            change_store(&report->changes[(*report->count)++], OS_FILE_CHANGE_ADDED, slot, &here, e->d_name);
        if (!(e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && is_dir_at(fd, e->d_name, false)))) continue;
        StringBuilder cb;
        sb_init(&cb, child, sizeof child);
        if (rel[0]) {
            sb_append_cstr(&cb, rel);
            sb_append_char(&cb, '/');
        }
        if (sb_append_cstr(&cb, e->d_name) != 0) continue;
        watch_add_tree(w, slot, child, depth + 1, report);
    }
    closedir(dir);
    return true;
}

// Stops watching the folder rel (of length n) and every folder below it. Their entries leave the
// table when the IN_IGNORED notices of the removed watches arrive.
static void watch_drop_tree(OsWatchSlot* slot, const char* rel, u32 n) {
    for (u32 i = 0; i < slot->watch_count; i++) {
        const OsWatchEntry* e = &slot->watches[i];
        bool inside = e->rel_length >= n && memcmp(e->rel, rel, n) == 0 && (e->rel_length == n || e->rel[n] == '/');
        if (inside) inotify_rm_watch(slot->fd, e->wd);
    }
}

static void slot_close(OsFileWatcher* w, OsWatchSlot* slot) {
    if (slot->fd >= 0) os_fd_close(slot->fd);
    slot->fd = -1;
    for (u32 i = 0; i < slot->watch_count; i++) w->allocator->free(w->allocator->user, slot->watches[i].rel);
    if (slot->watches) w->allocator->free(w->allocator->user, slot->watches);
    slot->watches = nullptr;
    slot->watch_count = slot->watch_capacity = 0;
}

OsFileWatcher* os_file_watcher_create(const char* const* folders, u32 count, Allocator* allocator) {
    if (!folders || !allocator || count == 0 || count > OS_WATCH_MAX_FOLDERS) return nullptr;
    OsFileWatcher* w = (OsFileWatcher*)allocator->alloc(allocator->user, sizeof(OsFileWatcher), 16, 1);
    if (!w) return nullptr;
    w->count = count;
    w->allocator = allocator;
    for (u32 i = 0; i < OS_WATCH_MAX_FOLDERS; i++) w->slots[i].fd = -1;
    for (u32 i = 0; i < count; i++) {
        OsWatchSlot* slot = &w->slots[i];
        const char* folder = folders[i] ? folders[i] : "";
        u32 len = cstr_len(folder);
        bool ok = true;
        if (len >= OS_WATCH_PATH_SIZE) {
            QV_LOG_ERROR("os", "file watcher: path too long: %", folder);
            ok = false;
        } else {
            memcpy(slot->path, folder, len + 1);
            slot->path_length = len;
            slot->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (slot->fd < 0) {
                QV_LOG_ERROR("os", "file watcher: failed to create event");
                ok = false;
            } else if (!is_dir_at(AT_FDCWD, folder, true) || !watch_add_tree(w, slot, "", 0, nullptr)) {
                QV_LOG_ERROR("os", "file watcher: failed to open directory: %", folder);
                ok = false;
            }
        }
        if (!ok) {
            for (u32 j = 0; j <= i; j++) slot_close(w, &w->slots[j]);
            allocator->free(allocator->user, w);
            return nullptr;
        }
    }
    return w;
}

static void change_store(OsFileChange* c, u32 kind, const OsWatchSlot* slot, const OsWatchEntry* entry,
                         const char* name) {
    c->kind = kind;
    StringBuilder sb;
    sb_init(&sb, c->path, sizeof c->path);
    sb_append(&sb, slot->path, slot->path_length);  // cut to fit the field
    if (entry && entry->rel_length) {
        sb_append_char(&sb, '/');
        sb_append(&sb, entry->rel, entry->rel_length);
    }
    if (name && name[0]) {
        sb_append_char(&sb, '/');
        sb_append_cstr(&sb, name);
    }
}

// Reads what arrived on one slot and turns it into changes (at most capacity - *count more).
// Keeps the watch table in step with folders that appear, move or vanish. Returns false when
// nothing could be read.
static bool slot_collect(OsFileWatcher* w, OsWatchSlot* slot, OsFileChange* changes, u32 capacity, u32* count) {
    ssize_t n;
    do n = read(slot->fd, slot->buffer, sizeof slot->buffer);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    for (ssize_t off = 0; off < n;) {
        const struct inotify_event* ev = (const struct inotify_event*)(slot->buffer + off);
        off += (ssize_t)sizeof(struct inotify_event) + ev->len;
        const char* name = ev->len ? ev->name : "";
        if (ev->mask & IN_Q_OVERFLOW) {
            // Notifications were lost: report the tree as changed so the caller rescans it, and
            // pick up folders that appeared unseen.
            watch_add_tree(w, slot, "", 0, nullptr);
            if (changes && *count < capacity)
                change_store(&changes[(*count)++], OS_FILE_CHANGE_MODIFIED, slot, nullptr, nullptr);
            continue;
        }
        OsWatchEntry* entry = watch_find(slot, ev->wd);
        if (ev->mask & IN_IGNORED) {
            if (entry) {
                w->allocator->free(w->allocator->user, entry->rel);
                *entry = slot->watches[--slot->watch_count];
            }
            continue;
        }
        if (!entry) continue;
        u32 kind = 0;
        if (ev->mask & IN_CREATE)
            kind = OS_FILE_CHANGE_ADDED;
        else if (ev->mask & IN_DELETE)
            kind = OS_FILE_CHANGE_REMOVED;
        else if (ev->mask & (IN_MOVED_FROM | IN_MOVED_TO))
            kind = OS_FILE_CHANGE_RENAMED;
        else if (ev->mask & IN_MODIFY)
            kind = OS_FILE_CHANGE_MODIFIED;
        bool add_folder = false;
        char new_folder[4096];
        if ((ev->mask & IN_ISDIR) && (ev->mask & (IN_MOVED_FROM | IN_CREATE | IN_MOVED_TO))) {
            // A folder came or left. One that left (perhaps the tree) is no longer watched with
            // what is below it; a move within the tree brings it back under its new name.
            StringBuilder sb;
            sb_init(&sb, new_folder, sizeof new_folder);
            if (entry->rel_length) {
                sb_append(&sb, entry->rel, entry->rel_length);
                sb_append_char(&sb, '/');
            }
            if (sb_append_cstr(&sb, name) == 0) {
                if (ev->mask & IN_MOVED_FROM)
                    watch_drop_tree(slot, new_folder, (u32)sb_len(&sb));
                else
                    add_folder = true;
            }
        }
        if (kind && changes && *count < capacity) change_store(&changes[(*count)++], kind, slot, entry, name);
        if (add_folder) {
            // After the folder's own change, so its contents follow it. A created folder reports
            // what it already holds; one moved in is reported by its name alone.
            WatchReport report = {changes, capacity, count};
            bool created = (ev->mask & IN_CREATE) && changes;
            watch_add_tree(w, slot, new_folder, 1, created ? &report : nullptr);
        }
    }
    return true;
}

u32 os_file_watcher_wait(OsFileWatcher* watcher, OsFileChange* changes, u32 capacity, u32* out_count) {
    if (out_count) *out_count = 0;
    if (!watcher) return 0;
    struct pollfd fds[OS_WATCH_MAX_FOLDERS];
    for (u32 i = 0; i < watcher->count; i++) {
        fds[i].fd = watcher->slots[i].fd;
        fds[i].events = POLLIN;
        fds[i].revents = 0;
    }
    int r;
    do r = poll(fds, watcher->count, -1);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return 0;
    u32 count = 0;
    for (u32 i = 0; i < watcher->count; i++) {
        if (!(fds[i].revents & POLLIN)) continue;
        // Everything queued for the slot is taken; what exceeds the capacity is dropped.
        while (slot_collect(watcher, &watcher->slots[i], changes, capacity, &count)) {
        }
    }
    if (out_count) *out_count = count;
    return count > 0;
}

void os_file_watcher_drain(OsFileWatcher* watcher) {
    if (!watcher) return;
    u32 count = 0;
    for (u32 i = 0; i < watcher->count; i++)
        while (slot_collect(watcher, &watcher->slots[i], nullptr, 0, &count)) {
        }
}

void os_file_watcher_destroy(OsFileWatcher* watcher) {
    if (!watcher) return;
    for (u32 i = 0; i < watcher->count; i++) slot_close(watcher, &watcher->slots[i]);
    watcher->allocator->free(watcher->allocator->user, watcher);
}
