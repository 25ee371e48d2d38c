// Tests of executable identities (real ELF files, synthetic PE and Mach-O images) and image hashes.
#include "lib/diag/exe_identity.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/byte_order.h"
#include "lib/diag/diag_test_util.h"

namespace {

using Bytes = std::vector<u8>;

// Reads the whole file in binary. A file that cannot be opened gives an empty vector, since the
// iterator is at its end from the start.
Bytes read_bytes(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The buffer takes 64 digits and the terminator, enough for an id of 32 bytes;
// elf_notes_are_checked shows that a descriptor of 33 is refused.
std::string hex_of(const ExeIdentity& id) {
    char text[65];
    exe_identity_hex(&id, text);
    return text;
}

// A PE32+ image: headers, then ".text" (code) and ".rdata" (the debug directory with one
// CodeView entry, its record and a PDB path). Offsets equal RVAs to keep it readable.
struct PeImage {
    // The constructor fills this with 0x10 to 0x1f, so the bytes can be recognised in order in the
    // hex text.
    u8 guid[16];
    u32 age = 7;
    std::string pdb = "C:\\build\\game.pdb";
    u32 time_stamp = 0x5f000000;
    // Only the count in the file header follows this field: build() writes both section headers
    // even when it is 0.
    u16 sections = 2;
    u8 code_byte = 0xC3;

    Bytes build() const {
        // Headers lie below 0x200, .text at 0x200 to 0x3ff and .rdata at 0x400 to 0x5ff. Fields
        // not stored below stay zero.
        Bytes b(0x600, 0);
        b[0] = 'M';
        b[1] = 'Z';
        const u32 pe = 0x80;
        store_le32(&b[60], pe);
        memcpy(&b[pe], "PE\0\0", 4);
        store_le16(&b[pe + 4], 0x8664);
        store_le16(&b[pe + 6], sections);
        store_le32(&b[pe + 8], time_stamp);
        store_le16(&b[pe + 20], 240);  // optional header size
        store_le16(&b[pe + 24], 0x20B);
        const u32 debug_rva = 0x400, record = 0x420;
        // The optional header starts at pe + 24 and a PE32+ header has its data directories 112
        // bytes in. The debug directory is number 6 at 8 bytes each: 24 + 112 + 48 = 184. Its
        // size, 28, is one entry.
        store_le32(&b[pe + 184], debug_rva);
        store_le32(&b[pe + 188], 28);
        // The section table follows the 4-byte signature, the 20-byte file header and the 240-byte
        // optional header: 0x80 + 264 = 0x188. Two headers of 40 bytes end at 0x1d8, before .text
        // begins.
        u32 table = pe + 24 + 240;
        const char* names[2] = {".text", ".rdata"};
        u32 starts[2] = {0x200, 0x400};
        for (u32 s = 0; s < 2; s++) {
            u8* h = &b[table + s * 40];
            memcpy(h, names[s], strlen(names[s]));
            store_le32(h + 8, 0x200);       // virtual size
            store_le32(h + 12, starts[s]);  // virtual address
            store_le32(h + 16, 0x200);      // raw size
            store_le32(h + 20, starts[s]);  // raw pointer
        }
        // Varied bytes make the code content matter to a hash. This loop must come before the next
        // line, which overwrites the first code byte.
        for (u32 i = 0x200; i < 0x300; i++) b[i] = (u8)(i * 7);
        b[0x200] = code_byte;
        u8* entry = &b[debug_rva];
        store_le32(entry + 4, time_stamp);
        store_le32(entry + 12, 2);
        // The signature, GUID and age take 24 bytes, then come the path and its terminator. The
        // default path of 17 characters gives 42. The terminator is a zero left from the initial
        // fill.
        u32 record_size = 24 + (u32)pdb.size() + 1;
        store_le32(entry + 16, record_size);
        store_le32(entry + 20, record);
        store_le32(entry + 24, record);
        memcpy(&b[record], "RSDS", 4);
        memcpy(&b[record + 4], guid, 16);
        store_le32(&b[record + 20], age);
        memcpy(&b[record + 24], pdb.data(), pdb.size());
        return b;
    }
    PeImage() {
        for (u8 i = 0; i < 16; i++) guid[i] = (u8)(0x10 + i);
    }
};

// A thin Mach-O image with some load commands before LC_UUID.
Bytes macho(u32 cputype, u8 uuid_first, bool wide = true) {
    // The 64-bit header has 4 bytes more than the 32-bit one, so every command offset below is
    // counted from this size.
    u32 header = wide ? 32 : 28;
    Bytes b(header + 16 + 24, 0);
    store_le32(&b[0], wide ? 0xFEEDFACF : 0xFEEDFACE);
    store_le32(&b[4], cputype);
    // Two commands follow. The total command size, the next header field, stays zero, and the
    // reader is expected to find the UUID all the same.
    store_le32(&b[16], 2);
    store_le32(&b[header], 0x19);  // another command, 16 bytes
    store_le32(&b[header + 4], 16);
    store_le32(&b[header + 16], 0x1B);
    store_le32(&b[header + 20], 24);
    for (u8 i = 0; i < 16; i++) b[header + 24 + i] = (u8)(uuid_first + i);
    return b;
}

// Builds a universal file: a big-endian header and a table of 20-byte entries, then the slices.
// The CPU type in each table entry stays zero, so the machine values the tests expect come from
// the slices' own headers. A nonzero count_override makes the header claim another number of
// slices.
Bytes fat(const std::vector<Bytes>& slices, u32 count_override = 0) {
    Bytes b(8 + 20 * slices.size(), 0);
    store_be32(&b[0], 0xCAFEBABE);
    store_be32(&b[4], count_override ? count_override : (u32)slices.size());
    for (size_t i = 0; i < slices.size(); i++) {
        while (b.size() % 16) b.push_back(0);
        // Stored after the padding and before the slice is appended, when the size is exactly the
        // slice's offset. With two slices of 72 bytes the table ends at 48, the first slice ends
        // at 120, and the second starts at 128.
        store_be32(&b[8 + 20 * i + 8], (u32)b.size());
        store_be32(&b[8 + 20 * i + 12], (u32)slices[i].size());
        b.insert(b.end(), slices[i].begin(), slices[i].end());
    }
    return b;
}

// The build id readelf reports for a file.
std::string readelf_build_id(const char* path) {
    // The quotes keep a path with blanks in one argument. Error output is discarded, so a missing
    // readelf gives empty text.
    std::string out = test_command_output(std::string("readelf -n '") + path + "' 2>/dev/null");
    size_t at = out.find("Build ID: ");
    if (at == std::string::npos) return "";
    at += 10;
    // If no line end follows, the count is still very large and substr takes the rest of the text.
    return out.substr(at, out.find_first_of("\r\n", at) - at);
}

}  // namespace

TEST(ExeIdentity, elf_build_id_matches_readelf) {
    char path[4096];
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    ASSERT_GT(n, 0);
    path[n] = 0;
    Bytes self = read_bytes(path);
    std::string expected = readelf_build_id(path);
    if (expected.empty()) GTEST_SKIP() << "readelf is not installed";
    ExeIdentity ids[2];
    ASSERT_EQ(exe_identity_read(self.data(), self.size(), ids, 2), 1u);
    EXPECT_EQ(ids[0].kind, EXE_IDENTITY_ELF_BUILD_ID);
    EXPECT_EQ(ids[0].id_length, 20u);  // the build links with --build-id=sha1
    EXPECT_EQ(ids[0].machine, 62u);    // x86-64
    EXPECT_EQ(hex_of(ids[0]), expected);

    // Without section headers the program header's note still gives it.
    Bytes stripped = self;
    // In an ELF64 header, offset 40 holds the position of the section table and offset 60 its
    // entry count.
    store_le64(&stripped[40], 0);
    store_le16(&stripped[60], 0);
    ASSERT_EQ(exe_identity_read(stripped.data(), stripped.size(), ids, 2), 1u);
    EXPECT_EQ(hex_of(ids[0]), expected);

    Bytes big_endian = self;
    // Byte 5 of an ELF file gives its byte order, and 2 means big-endian.
    big_endian[5] = 2;
    EXPECT_EQ(exe_identity_read(big_endian.data(), big_endian.size(), ids, 2), 0u);
    // An ELF64 header is 64 bytes long: 63 cuts it one byte short, and 64 leaves the header with
    // nothing behind it.
    for (size_t cut : {(size_t)7, (size_t)63, (size_t)64, (size_t)200}) {
        EXPECT_EQ(exe_identity_read(self.data(), cut, ids, 2), 0u) << cut;  // truncated files have none
    }
}

TEST(ExeIdentity, elf_notes_are_checked) {
    Bytes notes(64, 0);
    // Writes a note's 12-byte header and 4 name bytes, so the descriptor starts at at + 16. "GNU"
    // with its terminator is exactly those 4 bytes.
    auto note = [&](u32 at, u32 name_size, u32 desc_size, u32 type, const char* name) {
        store_le32(&notes[at], name_size);
        store_le32(&notes[at + 4], desc_size);
        store_le32(&notes[at + 8], type);
        memcpy(&notes[at + 12], name, 4);
    };
    ExeIdentity id;
    note(0, 4, 33, 3, "GNU");  // a descriptor of 33 bytes is not an id
    // 33 rounds up to 36 with the 4-byte alignment of notes, so the note lies wholly inside the
    // buffer and only its descriptor length can rule it out.
    notes.resize(12 + 4 + 36);
    EXPECT_FALSE(exe_identity_elf_notes(notes.data(), notes.size(), 0, notes.size(), 62, &id));
    note(0, 4, 8, 3, "GNU");
    for (u8 i = 0; i < 8; i++) notes[16 + i] = (u8)(0xa0 + i);
    ASSERT_TRUE(exe_identity_elf_notes(notes.data(), notes.size(), 0, notes.size(), 62, &id));
    EXPECT_EQ(hex_of(id), "a0a1a2a3a4a5a6a7");
    EXPECT_FALSE(exe_identity_elf_notes(notes.data(), notes.size(), 0, notes.size() + 1, 62, &id));
    // Offset plus length wraps round to 3 here, which a check on the plain sum would accept.
    EXPECT_FALSE(exe_identity_elf_notes(notes.data(), notes.size(), 8, ~0ull - 4, 62, &id));
}

TEST(ExeIdentity, pe_codeview_record) {
    PeImage image;
    Bytes b = image.build();
    ExeIdentity id;
    ASSERT_EQ(exe_identity_read(b.data(), b.size(), &id, 1), 1u);
    EXPECT_EQ(id.kind, EXE_IDENTITY_PE_CODEVIEW);
    EXPECT_EQ(id.id_length, 20u);
    EXPECT_EQ(id.machine, 0x8664u);
    char text[65];
    EXPECT_EQ(exe_identity_hex(&id, text), 40u);
    // The GUID bytes appear in stored order, then the age 7 as four little-endian bytes, 07000000.
    EXPECT_STREQ(text, "101112131415161718191a1b1c1d1e1f07000000");
    b[0x420] = 'X';  // no "RSDS"
    EXPECT_EQ(exe_identity_read(b.data(), b.size(), &id, 1), 0u);
}

TEST(ExeIdentity, pe_hash_leaves_out_debug_data) {
    const Bytes base = PeImage().build();
    const u64 h = exe_image_hash(base.data(), base.size());
    struct Case {
        const char* change;
        PeImage image;
        // Whether the changed image must hash to the same value as the unchanged one.
        bool same;
    };
    std::vector<Case> cases;
    PeImage other_guid;
    other_guid.guid[3] = 0xEE;
    cases.push_back({"another GUID", other_guid, true});
    PeImage other_age;
    other_age.age = 8;
    cases.push_back({"another age", other_age, true});
    PeImage same_length_path;
    same_length_path.pdb = "D:\\other\\game.pdb";
    cases.push_back({"a PDB path of the same length", same_length_path, true});
    PeImage time;
    // build() stores the stamp both in the file header and in the debug entry, so this case needs
    // both left out of the hash.
    time.time_stamp = 0x60000000;
    cases.push_back({"other time stamps", time, true});
    PeImage longer_path;
    // One character more makes the record 43 bytes instead of 42, which also changes the size
    // stored in the debug entry.
    longer_path.pdb = "C:\\build\\games.pdb";
    cases.push_back({"a PDB path of another length", longer_path, false});
    PeImage code;
    code.code_byte = 0x90;
    cases.push_back({"one byte of code", code, false});
    for (const Case& c : cases) {
        Bytes b = c.image.build();
        EXPECT_EQ(exe_image_hash(b.data(), b.size()) == h, c.same) << c.change;
    }
    PeImage none;
    none.sections = 0;
    Bytes empty = none.build();
    // An image without sections still has a fixed nonzero hash, distinct from the 0 that null or
    // empty input gives below.
    EXPECT_EQ(exe_image_hash(empty.data(), empty.size()), 0x9E3779B97F4A7C15ull);
    EXPECT_EQ(exe_image_hash("abc", 3), 0x02A4F1D7CB516C72ull);
    EXPECT_EQ(exe_image_hash(nullptr, 3), 0u);
    EXPECT_EQ(exe_image_hash("abc", 0), 0u);
}

// A debug directory of `entries` entries past the end of the image: the CodeView entry first, then
// entries of one byte each, entry i over code byte 0x200 + i.
static Bytes exe_identity_long_directory(u32 entries) {
    Bytes b = PeImage().build();
    const u32 pe = 0x80, table = pe + 24 + 240, directory = 0x600;
    b.resize(directory + entries * 28, 0);
    // The copied entry still points at the record at 0x420, so the image keeps its identity.
    memcpy(&b[directory], &b[0x400], 28);
    for (u32 i = 1; i < entries; i++) {
        // Only the size and the file pointer are set; the entry's type and RVA stay zero.
        store_le32(&b[directory + i * 28 + 16], 1);
        store_le32(&b[directory + i * 28 + 24], 0x200 + i);
    }
    store_le32(&b[pe + 184], directory);
    store_le32(&b[pe + 188], entries * 28);
    // .rdata used to end at 0x600, just where the new directory begins. With 40 entries the file
    // is 0xa60 bytes and the section grows to 0x660.
    store_le32(&b[table + 40 + 8], (u32)b.size() - 0x400);  // .rdata reaches over the directory
    store_le32(&b[table + 40 + 16], (u32)b.size() - 0x400);
    return b;
}

// Real directories hold a handful of entries; only the first 32 are read, so a crafted directory of
// thousands cannot make the walk over the sections quadratic. Bytes under a later entry are hashed.
TEST(ExeIdentity, pe_hash_reads_the_first_32_debug_entries) {
    const Bytes base = exe_identity_long_directory(40);
    const u64 h = exe_image_hash(base.data(), base.size());
    ExeIdentity id;
    EXPECT_EQ(exe_identity_read(base.data(), base.size(), &id, 1), 1u);
    // Entry 31 is the last one read and 32 the first one ignored, so the cases test both sides of
    // the limit.
    struct Case {
        u32 entry;
        bool same;
    } cases[] = {{1, true}, {31, true}, {32, false}, {39, false}};
    for (const Case& c : cases) {
        Bytes b = base;
        b[0x200 + c.entry] ^= 0x5A;
        EXPECT_EQ(exe_image_hash(b.data(), b.size()) == h, c.same) << "the code byte under entry " << c.entry;
    }
}

TEST(ExeIdentity, macho_thin_and_universal) {
    ExeIdentity ids[4];
    Bytes thin = macho(0x0100000C, 0x20);
    ASSERT_EQ(exe_identity_read(thin.data(), thin.size(), ids, 4), 1u);
    EXPECT_EQ(ids[0].kind, EXE_IDENTITY_MACHO_UUID);
    EXPECT_EQ(ids[0].machine, 0x0100000Cu);
    EXPECT_EQ(hex_of(ids[0]), "202122232425262728292a2b2c2d2e2f");
    Bytes narrow = macho(7, 0x40, false);
    ASSERT_EQ(exe_identity_read(narrow.data(), narrow.size(), ids, 4), 1u);

    Bytes universal = fat({macho(0x01000007, 0x00), macho(0x0100000C, 0x80)});
    ASSERT_EQ(exe_identity_read(universal.data(), universal.size(), ids, 4), 2u);
    EXPECT_EQ(ids[0].machine, 0x01000007u);
    EXPECT_EQ(ids[1].machine, 0x0100000Cu);
    EXPECT_EQ(ids[1].id[0], 0x80);
    // The result counts the ids written, so a universal file with two slices gives 1 when there is
    // room for one.
    EXPECT_EQ(exe_identity_read(universal.data(), universal.size(), ids, 1), 1u);
    // The file is 104 bytes long, while a table of 33 entries alone would need 668.
    for (u32 count : {0x100u, 33u}) {
        Bytes bad = fat({thin}, count);
        EXPECT_EQ(exe_identity_read(bad.data(), bad.size(), ids, 4), 0u) << count;
    }
    // Class files start with the same magic number as universal Mach-O files. Read as a slice
    // count, the next four bytes would be 52.
    Bytes java = {0xCA, 0xFE, 0xBA, 0xBE, 0x00, 0x00, 0x00, 0x34, 0, 0, 0, 0};  // a class file
    EXPECT_EQ(exe_identity_read(java.data(), java.size(), ids, 4), 0u);

    Bytes short_command = thin;
    store_le32(&short_command[32 + 4], 4);  // a command smaller than 8 bytes ends the walk
    EXPECT_EQ(exe_identity_read(short_command.data(), short_command.size(), ids, 4), 0u);
    // A 64-bit header is 32 bytes: files of 28 to 31 bytes hold no commands.
    for (u64 length = 28; length < 32; length++) {
        EXPECT_FALSE(exe_identity_read_macho(thin.data(), length, ids)) << length;
    }
}

TEST(ExeIdentity, helpers) {
    EXPECT_TRUE(range_fits(10, 10, 0));
    EXPECT_TRUE(range_fits(10, 4, 6));
    EXPECT_FALSE(range_fits(10, 4, 7));
    EXPECT_FALSE(range_fits(10, 11, 0));
    // 4 plus this length wraps round to 3, so the check must not rely on the sum.
    EXPECT_FALSE(range_fits(10, 4, ~0ull));
    ExeIdentity empty = {};
    // The initial "x" shows that an empty id still writes a terminator.
    char text[65] = "x";
    EXPECT_EQ(exe_identity_hex(&empty, text), 0u);
    EXPECT_STREQ(text, "");
}
