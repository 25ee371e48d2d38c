// exe_identity: the identity linkers write into executables and shared libraries, read from a
// file's bytes (ELF GNU build-id notes, Mach-O LC_UUID commands, one per slice of a universal
// file, PE CodeView records), as hex text, and a content hash of an executable image that leaves
// out the debug directory and the debug data it points to.
// Callers: symbol stores matching crash modules to linker maps, build tools stamping builds.
// Threads: any thread; pure functions over a buffer in memory.
// Never: reads a structure before checking it lies within the buffer, allocates, or touches files.
#pragma once

#include "lib/base.h"

enum ExeIdentityKind {
    EXE_IDENTITY_MACHO_UUID = 1,
    EXE_IDENTITY_ELF_BUILD_ID = 2,
    EXE_IDENTITY_PE_CODEVIEW = 3,
};

struct ExeIdentity {
    u8 kind;       // ExeIdentityKind
    u8 id_length;  // 16 for LC_UUID, 1 to 32 for a build id, 20 for CodeView (GUID then age)
    u8 id[32];     // as the file stores them; zero after id_length
    u32 machine;   // Mach-O cputype, ELF e_machine, PE Machine
};

// The identities of a file: one per slice of a universal Mach-O file, else at most one. 0 for
// null bytes, capacity 0, a length of 7 or less, or a file without an identity.
u32 exe_identity_read(const void* bytes, u64 length, ExeIdentity* items, u32 capacity);
// id_length bytes as lower-case hex and a terminator into text (65 bytes at least); the digits
// written, 0 for an empty identity.
u32 exe_identity_hex(const ExeIdentity* identity, char* text);
// wyhash (version 4, default secret) of the image; for a PE image, of its sections' raw data with
// the debug directory and debug data entering only by their lengths. 0 only for empty input.
// Of a PE debug directory only the first 32 entries are read, here and for the CodeView record:
// the data of later ones is hashed as any other bytes.
u64 exe_image_hash(const void* bytes, u64 length);

// ---- The readers and their helpers ----

bool exe_identity_read_elf(const u8* bytes, u64 length, ExeIdentity* out);
bool exe_identity_elf_notes(const u8* bytes, u64 length, u64 offset, u64 size, u32 machine, ExeIdentity* out);
bool exe_identity_read_macho(const u8* bytes, u64 length, ExeIdentity* out);
u32 exe_identity_read_fat(const u8* bytes, u64 length, ExeIdentity* items, u32 capacity);
bool exe_identity_read_pe(const u8* bytes, u64 length, ExeIdentity* out);
// The section table and the debug directory of a PE image. The directory's offset and size are 0
// (and the layout still found) when the optional header cannot hold it, it is empty, or no
// section holds it.
bool exe_pe_layout(const u8* bytes, u64 length, u64* section_table, u32* section_count, u64* debug_offset,
                   u64* debug_size);
// The end of the excluded region (the debug directory, then each entry's data) holding position,
// else position itself.
u64 exe_pe_excluded_end(const u8* bytes, u64 length, u64 debug_offset, u64 debug_size, u64 position);
// offset <= total and size <= total - offset.
bool range_fits(u64 total, u64 offset, u64 size);
