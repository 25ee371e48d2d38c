// la_patch.h: the launcher's build half: the build manifest and its reader, the file check over
// lanes (32 hash slots), the downloads (8 slots) with their checks and retries, the install of a
// checked build, the launcher's own copy and shortcuts, and the game start.
// Callers: the stage machine (la_base.cpp) in stages 4 to 7 and the application hooks; the lane
// kernel launcher_hash_lanes runs on every frame lane before the all-lane barrier (and needs one
// between two of its calls).
// Threads: lane 0 after the barrier for everything but launcher_hash_lanes, which touches only
// the slots its lane claimed in that frame (offset, failed, sha, digest, done and the buffer).
// Never: trusts a downloaded file before its SHA-256 and its size match the manifest (downloads
// land in the launcher's download folder and are moved into the game folder only then); opens,
// creates or removes a game file through a symbolic link or outside the game folder; reads a
// manifest path that could leave the game folder or name the same file twice.
#pragma once

#include "launcher/la_base.h"

// Relative paths in a manifest: at most this many bytes, each name at most 255.
#define MANIFEST_PATH_MAX 512u

// Reads a manifest text (terminated, `length` bytes). 1 with the entries, and their index by path
// when `index` is not null, when at least one file was read and no path is listed twice; exe and
// version buffers are 128 bytes or null (that member is then skipped).
int manifest_parse(const char* text, u32 length, Allocator* allocator, ManifestEntry** entries, u32* count, char* exe,
                   char* version, ManifestIndex* index);
// 1 when a relative path may be used inside the game folder.
u32 manifest_path_ok(const char* path);
// Writes the canonical form of an accepted path into out (".", empty names dropped); 0 when
// nothing is left or it does not fit.
u32 manifest_path_canonical(const char* path, char* out, u32 capacity);

// The entry of the list the index was made for with that path, or null.
ManifestEntry* manifest_index_find(const ManifestIndex* index, ManifestEntry* entries, const char* path);

void launcher_read_build(LauncherState* ls);
void launcher_poll_manifest(LauncherState* ls);

// ---- File check ----
void launcher_hash_lanes(LauncherState* ls);
void launcher_patch_step(LauncherState* ls);
void launcher_compare_files(LauncherState* ls);
u32 launcher_queue_hashes(LauncherState* ls);
u32 hash_slot_start(LauncherState* ls, u32 entry, u32 file_state);
void launcher_collect_hashes(LauncherState* ls);

// ---- Downloads ----
void launcher_poll_downloads(LauncherState* ls);
void download_start(LauncherState* ls, DownloadSlot* slot, u32 entry);
u32 manifest_next_in_state(const ManifestEntry* entries, u32 count, u32 file_state, u32* position, u32* out_index);
void launcher_cancel_transfers(LauncherState* ls);
u64 launcher_progress_bytes(const LauncherState* ls);
// The retry the status line shows while a file is being tried again ("The connection broke.
// Trying data/a.bin again, attempt 2 of 4."): its length, 0 (and "") when none is.
u32 launcher_retry_note(const LauncherState* ls, char* out, u32 capacity);
// Where a download of the entry lands before its check: "%/downloads/%" of home (the download
// writes "%.part" beside it until the body is whole).
char* launcher_staged_path(LauncherState* ls, u32 entry, Allocator* allocator);
// Removes everything in the download folder. Called with no download running (at the start of a
// build's reading): what is there then was left by an earlier run or build and is trusted by
// nothing, but can take gigabytes.
void launcher_clear_downloads(LauncherState* ls);

// ---- Install and game start ----
// Removes the installed files that the new build does not list, with the folders they leave
// empty; the count of files removed.
u32 launcher_remove_dropped(LauncherState* ls);
void launcher_install(LauncherState* ls);
void launcher_keep_copy_and_shortcuts(LauncherState* ls);
void launcher_start_game(LauncherState* ls);
