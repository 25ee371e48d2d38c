// profile_save.h: processed CPU profiles kept on disk as typed text (".qvt"): one value of type
// ProfileProcessedBlob whose version line is the profile layout, written from a processed blob and
// read back into an equal blob; the source holds the reflection descriptors of the profile's records.
// Callers: applications that profile themselves (keep a profile, report or trace it later).
// Threads: the calling thread, on arenas it creates and destroys within the call.
// Never: writes a text that would read back differently (a text holding a line break or both quote
// characters is refused); accepts a text of another layout, a cut-short text, a count of elements
// the text cannot hold or that would pass the blob limit, a thread whose sample count disagrees
// with its samples, or a frame count that disagrees with the frame times; leaves an allocation in
// the caller's allocator on failure.
#pragma once

#include "lib/base.h"
#include "lib/profiler/profile_process.h"

// Writes the profile to path (replacing the file): the file write's result, 1 on success; 0 for a
// null blob or path, a profile of another layout (logged), a text that cannot be written (logged).
u32 profile_save(const ProfileProcessedBlob* blob, const char* path);
// Reads a saved profile into a new blob from the allocator (16-byte aligned; the caller frees it
// there): 1 with *blob_out and *size_out set, else 0 with nothing allocated. 0 without a message
// for a null argument or a missing file; logged for a text that does not parse, another layout,
// a cut-short or damaged text, or memory that cannot be had.
u32 profile_load(const char* path, ProfileProcessedBlob** blob_out, u32* size_out, Allocator* allocator);
