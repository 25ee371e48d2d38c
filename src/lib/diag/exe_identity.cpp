// Executable identity: ELF build ids, Mach-O UUIDs, PE CodeView records, the image content hash.
#include "lib/diag/exe_identity.h"

#include <string.h>

#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/string_builder.h"

namespace {

// Identifies an executable held in memory in two ways: by the id its linker embedded, and by a
// hash of its content. exe_identity_read tries the readers by format; each walks its own header
// tables and hands the first id it accepts to fill. The PE reader and exe_image_hash both get
// their tables from exe_pe_layout and see the debug directory through debug_entry, so they agree
// on which entries count. Nothing is kept between calls, and offsets taken from the file are
// checked against the buffer before they are followed.
const u64 IMAGE_HASH_START = 0x9E3779B97F4A7C15ull;
const u32 FAT_MAX_ARCHES = 32;
const u32 PE_SECTION_HEADER = 40;
const u32 PE_DEBUG_ENTRY = 28;
// Linkers write a handful of debug entries. The hash walk looks at every entry at each piece of
// every section, so entries past this many are not read: a crafted directory of thousands would
// make it quadratic.
const u64 PE_DEBUG_ENTRIES_MAX = 32;

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8. Callers pass 32-bit values widened to u64,
// so the addition cannot wrap.
u64 align4(u64 v) {
    return (v + 3) & ~(u64)3;
}

// Clears the whole identity first, so the bytes after id_length are zero. length must not exceed
// the 32 bytes of id; the callers pass 16, 20 or a size they have limited to 32.
void fill(ExeIdentity* out, u8 kind, const u8* id, u32 length, u32 machine) {
    *out = ExeIdentity{};
    out->kind = kind;
    out->id_length = (u8)length;
    memcpy(out->id, id, length);
    out->machine = machine;
}

// The debug directory's entry i, when it is one of the first PE_DEBUG_ENTRIES_MAX and fits the
// directory and the buffer; null otherwise.
const u8* debug_entry(const u8* bytes, u64 length, u64 debug_offset, u64 debug_size, u64 i) {
    u64 at = i * PE_DEBUG_ENTRY;
    // An entry must fit the directory whole: with debug_size 60, entries 0 and 1 end at 56 and
    // entry 2, which would end at 84, is refused. Callers loop without a count and stop at the
    // first null.
    if (i >= PE_DEBUG_ENTRIES_MAX || (i + 1) * PE_DEBUG_ENTRY > debug_size ||
        !range_fits(length, debug_offset + at, PE_DEBUG_ENTRY))
        return nullptr;
    return bytes + debug_offset + at;
}

// The start of the nearest excluded region after position and before limit, else limit.
u64 next_excluded_start(const u8* bytes, u64 length, u64 debug_offset, u64 debug_size, u64 position, u64 limit) {
    u64 best = limit;
    if (debug_size && debug_offset > position && debug_offset < best) best = debug_offset;
    for (u64 i = 0;; i++) {
        const u8* e = debug_entry(bytes, length, debug_offset, debug_size, i);
        if (!e) break;
        u64 start = load_le32(e + 24);
        // Empty entries exclude nothing, so they must not split a piece either. The strict
        // comparison with position keeps the result beyond it, which is what lets the hash loop
        // advance.
        if (load_le32(e + 16) != 0 && start > position && start < best) best = start;
    }
    return best;
}

}  // namespace

bool range_fits(u64 total, u64 offset, u64 size) {
    return offset <= total && size <= total - offset;
}

u32 exe_identity_read(const void* data, u64 length, ExeIdentity* items, u32 capacity) {
    const u8* bytes = (const u8*)data;
    if (!bytes || capacity == 0 || length <= 7) return 0;
    // Universal headers are stored big-endian, unlike the thin images the other readers accept. A
    // match returns straight away, even with 0 identities, and no other reader is tried.
    u32 magic = load_be32(bytes);
    if (magic == 0xCAFEBABE || magic == 0xCAFEBABF) return exe_identity_read_fat(bytes, length, items, capacity);
    if (exe_identity_read_macho(bytes, length, items)) return 1;
    if (exe_identity_read_elf(bytes, length, items)) return 1;
    if (exe_identity_read_pe(bytes, length, items)) return 1;
    return 0;
}

u32 exe_identity_hex(const ExeIdentity* identity, char* text) {
    // The limit of 32 keeps a damaged id_length from reading past id, and the text within 64
    // digits and a terminator.
    return hex_from_bytes(identity->id, identity->id_length < 32 ? identity->id_length : 32, text);
}

u32 exe_identity_read_fat(const u8* bytes, u64 length, ExeIdentity* items, u32 capacity) {
    if (length < 8) return 0;
    bool wide = load_be32(bytes) == 0xCAFEBABF;
    u32 arches = load_be32(bytes + 4);
    u64 entry_size = wide ? 32 : 20;
    // Java class files begin with the same 0xCAFEBABE, and their version lands in this count:
    // version 52 reads as 52 slices and is refused. The limit also keeps the table size small, at
    // most 32 * 32 bytes.
    if (arches < 1 || arches > FAT_MAX_ARCHES || !range_fits(length, 8, arches * entry_size)) return 0;
    u32 count = 0;
    for (u32 a = 0; a < arches && count < capacity; a++) {
        const u8* e = bytes + 8 + a * entry_size;
        u64 offset = wide ? load_be64(e + 8) : load_be32(e + 8);
        u64 size = wide ? load_be64(e + 16) : load_be32(e + 12);
        // The reader gets only the slice, so its checks stop at the slice's end. A slice that is
        // out of range or has no UUID is skipped without using up an item.
        if (range_fits(length, offset, size) && exe_identity_read_macho(bytes + offset, size, &items[count])) count++;
    }
    return count;
}

bool exe_identity_read_macho(const u8* bytes, u64 length, ExeIdentity* out) {
    if (length <= 27) return false;
    u32 magic = load_le32(bytes);
    u64 header = magic == 0xFEEDFACE ? 28 : magic == 0xFEEDFACF ? 32 : 0;
    // A 64-bit header is 32 bytes: a file of 28 to 31 bytes holds no command at all.
    if (header == 0 || length < header) return false;
    u32 commands = load_le32(bytes + 16);
    u64 at = header;
    for (u32 c = 0; c < commands; c++) {
        // at never passes length, because the header fits and each step is at most left; the
        // subtraction therefore cannot wrap.
        u64 left = length - at;
        if (left < 8) break;
        u32 command = load_le32(bytes + at), size = load_le32(bytes + at + 4);
        // A command includes its own 8-byte head. Without this test a size of 0 would leave at in
        // place and reread the same command up to commands times.
        if (size < 8) break;
        // A UUID command is 24 bytes: the 8-byte head and 16 of id. This comes before the size >
        // left test, so only those 24 bytes have to be present.
        if (command == 0x1B && size > 23 && left > 23) {
            fill(out, EXE_IDENTITY_MACHO_UUID, bytes + at + 8, 16, load_le32(bytes + 4));
            return true;
        }
        if (size > left) break;
        at += size;
    }
    return false;
}

bool exe_identity_elf_notes(const u8* bytes, u64 length, u64 offset, u64 size, u32 machine, ExeIdentity* out) {
    if (!range_fits(length, offset, size) || size < 12) return false;
    u64 end = offset + size, at = offset;
    while (end - at >= 12) {
        u64 name_size = load_le32(bytes + at), desc_size = load_le32(bytes + at + 4);
        u32 type = load_le32(bytes + at + 8);
        // Name and description are each padded to 4 bytes. With name_size 4 and desc_size 20, a
        // note at 0 has its name at 12, its description at 16 and the next note at 36.
        u64 name_at = at + 12, desc_at = name_at + align4(name_size), next = desc_at + align4(desc_size);
        // Checking the end of the note covers both its name and its description, so the reads
        // below need no check of their own.
        if (next > end) break;
        if (type == 3 && name_size == 4 && memcmp(bytes + name_at, "GNU", 3) == 0 && desc_size >= 1 &&
            desc_size <= 32) {
            fill(out, EXE_IDENTITY_ELF_BUILD_ID, bytes + desc_at, (u32)desc_size, machine);
            return true;
        }
        at = next;
    }
    return false;
}

bool exe_identity_read_elf(const u8* bytes, u64 length, ExeIdentity* out) {
    // 64 bytes cover the header fields of both the 32-bit and the 64-bit form. The magic is split
    // into two literals because the E would otherwise be taken as part of the hex escape. Byte 5
    // must be 1, little-endian, as all loads below assume.
    if (length < 64 ||
        memcmp(bytes,
               "\x7f"
               "ELF",
               4) != 0 ||
        bytes[5] != 1)
        return false;
    bool wide = bytes[4] == 2;
    u32 machine = load_le16(bytes + 18);
    u64 ph_offset = wide ? load_le64(bytes + 32) : load_le32(bytes + 28);
    u64 sh_offset = wide ? load_le64(bytes + 40) : load_le32(bytes + 32);
    u64 ph_size = load_le16(bytes + (wide ? 54 : 42)), ph_count = load_le16(bytes + (wide ? 56 : 44));
    u64 sh_size = load_le16(bytes + (wide ? 58 : 46)), sh_count = load_le16(bytes + (wide ? 60 : 48));
    u64 sh_need = wide ? 64 : 40, ph_need = wide ? 56 : 32;
    // Note sections (type 7) are searched first; the note segments (type 4) below still find the
    // id when the section table has been stripped.
    for (u64 i = 0; i < sh_count; i++) {
        // The product is compared with the room left before it is added, so a huge sh_offset
        // cannot wrap. sh_size is the file's stride, while sh_need is what the code reads of each
        // header.
        if (sh_offset > length || i * sh_size > length - sh_offset) break;
        u64 at = sh_offset + i * sh_size;
        if (!range_fits(length, at, sh_need)) break;
        const u8* h = bytes + at;
        if (load_le32(h + 4) != 7) continue;
        u64 offset = wide ? load_le64(h + 24) : load_le32(h + 16);
        u64 size = wide ? load_le64(h + 32) : load_le32(h + 20);
        if (exe_identity_elf_notes(bytes, length, offset, size, machine, out)) return true;
    }
    for (u64 i = 0; i < ph_count; i++) {
        if (ph_offset > length || i * ph_size > length - ph_offset) break;
        u64 at = ph_offset + i * ph_size;
        if (!range_fits(length, at, ph_need)) break;
        const u8* h = bytes + at;
        if (load_le32(h) != 4) continue;
        u64 offset = wide ? load_le64(h + 8) : load_le32(h + 4);
        u64 size = wide ? load_le64(h + 32) : load_le32(h + 16);
        if (exe_identity_elf_notes(bytes, length, offset, size, machine, out)) return true;
    }
    return false;
}

bool exe_pe_layout(const u8* bytes, u64 length, u64* section_table, u32* section_count, u64* debug_offset,
                   u64* debug_size) {
    *section_table = 0;
    *section_count = 0;
    *debug_offset = 0;
    *debug_size = 0;
    if (length < 64 || bytes[0] != 'M' || bytes[1] != 'Z') return false;
    u64 pe = load_le32(bytes + 60);
    // 24 bytes are the 4-byte signature and the 20-byte file header; the optional header starts
    // right after them.
    if (!range_fits(length, pe, 24) || memcmp(bytes + pe, "PE\0\0", 4) != 0) return false;
    u64 optional_size = load_le16(bytes + pe + 20);
    if (optional_size <= 1 || !range_fits(length, pe + 24, optional_size)) return false;
    bool plus = load_le16(bytes + pe + 24) == 0x20B;
    *section_table = pe + 24 + optional_size;
    *section_count = load_le16(bytes + pe + 6);
    // Counted from pe, the debug directory's address and size lie at 184 to 192 in a 64-bit image
    // and at 168 to 176 otherwise. A shorter optional header has no such slot, which is still a
    // valid layout.
    if (*section_table - pe < (plus ? 192u : 176u)) return true;
    u64 rva = load_le32(bytes + pe + (plus ? 184 : 168)), size = load_le32(bytes + pe + (plus ? 188 : 172));
    if (size == 0) return true;
    for (u32 s = 0; s < *section_count; s++) {
        u64 at = *section_table + (u64)s * PE_SECTION_HEADER;
        if (!range_fits(length, at, PE_SECTION_HEADER)) break;
        const u8* h = bytes + at;
        u64 va = load_le32(h + 12), raw = load_le32(h + 16), virt = load_le32(h + 8);
        u64 span = raw > virt ? raw : virt;
        // Turns the memory address into a file offset: with va 0x2000, raw data at 0x1800 and rva
        // 0x2010, the directory is at 0x1810. That offset is not compared with length here;
        // debug_entry does so for each entry.
        if (rva >= va && rva - va < span) {
            *debug_offset = load_le32(h + 20) + (rva - va);
            *debug_size = size;
            return true;
        }
    }
    return true;
}

bool exe_identity_read_pe(const u8* bytes, u64 length, ExeIdentity* out) {
    u64 table, offset, size;
    u32 sections;
    // The layout call must stay on the left: it sets size before size is tested.
    if (!exe_pe_layout(bytes, length, &table, &sections, &offset, &size) || size == 0) return false;
    u64 pe = load_le32(bytes + 60);
    for (u64 i = 0;; i++) {
        const u8* e = debug_entry(bytes, length, offset, size, i);
        if (!e) break;
        // Type 2 is CodeView. Its record needs 24 bytes: the "RSDS" mark, a 16-byte GUID and a
        // 4-byte age.
        if (load_le32(e + 12) != 2 || load_le32(e + 16) <= 23) continue;
        u64 record = load_le32(e + 24);
        if (!range_fits(length, record, 24) || memcmp(bytes + record, "RSDS", 4) != 0) continue;
        u8 id[20];
        memcpy(id, bytes + record + 4, 16);
        memcpy(id + 16, bytes + record + 20, 4);
        fill(out, EXE_IDENTITY_PE_CODEVIEW, id, 20, load_le16(bytes + pe + 4));
        return true;
    }
    return false;
}

u64 exe_pe_excluded_end(const u8* bytes, u64 length, u64 debug_offset, u64 debug_size, u64 position) {
    if (debug_size && position >= debug_offset && position - debug_offset < debug_size)
        return debug_offset + debug_size;
    for (u64 i = 0;; i++) {
        const u8* e = debug_entry(bytes, length, debug_offset, debug_size, i);
        if (!e) break;
        u64 start = load_le32(e + 24), size = load_le32(e + 16);
        // The sums are of 32-bit values in u64 and cannot wrap. Since size is not 0, the result
        // lies beyond position, so a return equal to position can only mean that nothing is
        // excluded there.
        if (size != 0 && position >= start && position - start < size) return start + size;
    }
    return position;
}

u64 exe_image_hash(const void* data, u64 length) {
    const u8* bytes = (const u8*)data;
    if (!bytes || length == 0) return 0;
    u64 table, debug_offset, debug_size;
    u32 sections;
    if (!exe_pe_layout(bytes, length, &table, &sections, &debug_offset, &debug_size)) {
        u64 h = wyhash(bytes, length, 0, wyhash_default_secret);
        // 0 is kept for empty input, so a hash that happens to be 0 becomes 1.
        return h ? h : 1;
    }
    u64 h = IMAGE_HASH_START;
    for (u32 s = 0; s < sections; s++) {
        u64 at = table + (u64)s * PE_SECTION_HEADER;
        if (!range_fits(length, at, PE_SECTION_HEADER)) break;
        const u8* header = bytes + at;
        u64 raw = load_le32(header + 20), raw_size = load_le32(header + 16);
        if (!range_fits(length, raw, raw_size)) continue;
        // Only the 8-byte section name enters from the header. Addresses, sizes and the file
        // headers stay out of the hash, apart from what the data pieces below bring in.
        h = wyhash(header, 8, h, wyhash_default_secret);
        u64 pos = raw, end = raw + raw_size;
        while (pos < end) {
            // For raw data from 1000 to 2000 with a 56-byte directory at 1200, and no other debug
            // data there, the loop hashes bytes 1000 to 1200, then the number 56, then bytes 1256
            // to 2000. Changing the directory's timestamps therefore leaves the hash alone.
            u64 excluded_end = exe_pe_excluded_end(bytes, length, debug_offset, debug_size, pos);
            if (excluded_end != pos) {
                // A region may run past the section, so only the part inside it is skipped and
                // counted.
                u64 stop = excluded_end < end ? excluded_end : end;
                u8 piece_length[8];
                store_le64(piece_length, stop - pos);
                h = wyhash(piece_length, 8, h, wyhash_default_secret);
                pos = stop;
            } else {
                u64 stop = next_excluded_start(bytes, length, debug_offset, debug_size, pos, end);
                h = wyhash(bytes + pos, stop - pos, h, wyhash_default_secret);
                pos = stop;
            }
        }
    }
    return h ? h : 1;
}
