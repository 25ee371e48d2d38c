// NetCodes: the slot layout of a registry, codebook checks and tables, symbol counters and the
// cook that turns a recording into the .qvt text of a NetCodebookAsset.
#include <string.h>

#include "engine/netcode/internal/net_alloc.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_ghost.h"
#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/data/qvtext.h"
#include "lib/huffman.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "lib/type_desc.h"
#include "os/os_assert.h"
#include "os/os_log.h"

static const TypeDesc k_u32_type = {"u32", 4, 4, 0, 1, nullptr, type_name_hash64("u32"), nullptr};
static const TypeDesc k_u8_type = {"u8", 1, 1, 0, 1, nullptr, type_name_hash64("u8"), nullptr};
// net_codes_cook hands this table to qvtext_write by way of net_codebook_asset_type, so each row
// has to keep agreeing with the name, offset and size of its NetCodebookAsset member. The two
// array rows also name their element type.
static const FieldDesc k_codebook_fields[] = {
    field_desc("header", FIELD_TYPE_BLOB_HEADER, 0, sizeof(BlobAssetHeader)),
    field_desc("types_hash", FIELD_TYPE_U64, offsetof(NetCodebookAsset, types_hash), 8),
    field_desc("symbols", FIELD_TYPE_U32, offsetof(NetCodebookAsset, symbols), 4),
    field_desc("max_bits", FIELD_TYPE_U32, offsetof(NetCodebookAsset, max_bits), 4),
    field_desc("classes", FIELD_TYPE_ARRAY, offsetof(NetCodebookAsset, classes), 16, &k_u32_type, FIELD_TYPE_U32),
    field_desc("lens", FIELD_TYPE_ARRAY, offsetof(NetCodebookAsset, lens), 16, &k_u8_type, FIELD_TYPE_U8),
};
const TypeDesc net_codebook_asset_type = {"NetCodebookAsset",
                                          sizeof(NetCodebookAsset),
                                          8,
                                          QV_ARRAY_COUNT(k_codebook_fields),
                                          1,
                                          k_codebook_fields,
                                          type_name_hash64("NetCodebookAsset"),
                                          nullptr};

// ---- Slot layout of a registry ----

// A ghost type's code geometry, read from its declaration alone.
struct NetTypeShape {
    // 0 or 1. It doubles as the index of the first component word, because the presence word, when
    // there is one, is state word 0.
    u32 has_mask;
    u32 words;         // presence word included
    u32 change_words;  // (fields + 31) / 32
};

// words starts at 1 for a type with optional components, which counts the presence word before any
// component is added. Fields are summed over all components before rounding up, so 33 fields need
// 2 change words, 32 need 1 and none need 0.
static NetTypeShape net_type_shape(const NetGhostDesc* d) {
    NetTypeShape s = {d->optional_components != 0, d->optional_components != 0, 0};
    u32 fields = 0;
    for (u32 j = 0; j < d->component_count && j < NET_MAX_COMPONENTS; j++) {
        s.words += d->components[j]->word_count;
        fields += d->components[j]->field_count;
    }
    s.change_words = (fields + 31) / 32;
    return s;
}

// Whether state word j (at or past the presence word) is sent raw.
static u32 net_word_raw(const NetGhostDesc* d, u32 j) {
    u32 first = d->optional_components != 0;
    for (u32 c = 0; c < d->component_count && c < NET_MAX_COMPONENTS; c++) {
        u32 n = d->components[c]->word_count;
        if (j < first + n) return d->components[c]->word_class[j - first] != 0;
        first += n;
    }
    return 1;
}

// A key packs kind in the top 4 bits, type in the next 12 and slot in the low 16. Global and field
// classes belong to no ghost type, so they must carry type 0, which leaves each class exactly one
// valid key.
static u32 net_key_valid(const NetcodeRegistry* registry, u32 key) {
    u32 kind = key >> 28, type = (key >> 16) & 0xFFF, slot = key & 0xFFFF;
    if (kind == NET_CODE_KIND_GLOBAL) return type == 0 && slot < NET_CODES_GLOBAL_SLOTS;
    if (kind == NET_CODE_KIND_FIELD) return type == 0 && slot < NET_CODES_FIELD_SLOTS;
    if ((kind != NET_CODE_KIND_STATE && kind != NET_CODE_KIND_INPUT) || type >= registry->ghost_type_count) return 0;
    const NetGhostDesc* d = registry->ghost_types[type];
    if (kind == NET_CODE_KIND_INPUT) return d->input && slot < d->input->word_count && !d->input->word_class[slot];
    NetTypeShape s = net_type_shape(d);
    // A state type has two halves of n slots: the presence word's slot, the change words, then one
    // slot per state word. With 6 words including presence and 1 change word, n is 8 and slots 0
    // to 15 exist. Slot 11 gives g = 3 and j = 1, the first component word of the second half.
    u32 n = s.words + s.change_words + 1;
    if (slot >= 2 * n) return 0;
    u32 g = slot % n;
    if (g == 0) return s.has_mask;
    if (g <= s.change_words) return 1;
    u32 j = g - s.change_words - 1;
    // The presence word is coded through g == 0, so its place among the state words is refused
    // here. This test also has to run before net_word_raw, which cannot take an index below the
    // first component word.
    return j >= s.has_mask && j < s.words && !net_word_raw(d, j);
}

// Every key of one kind and type whose slot is valid, in slot order.
static u32 net_list_slots(const NetcodeRegistry* registry, u32 kind, u32 type, u32 slots, u32* keys, u32 n) {
    for (u32 slot = 0; slot < slots; slot++) {
        u32 key = net_code_key(kind, type, slot);
        if (!net_key_valid(registry, key)) continue;
        if (keys) keys[n] = key;
        n++;
    }
    return n;
}

// Called twice by net_codes_build, once to count and once to fill, so both passes must visit the
// same slots. The order matters too: the build matches an ascending codebook against this list in
// one forward walk, so kinds, types and slots must stay in ascending key order.
u32 net_types_list_classes(const NetcodeRegistry* registry, u32* keys) {
    u32 n = net_list_slots(registry, NET_CODE_KIND_GLOBAL, 0, NET_CODES_GLOBAL_SLOTS, keys, 0);
    for (u32 t = 0; t < registry->ghost_type_count; t++) {
        NetTypeShape s = net_type_shape(registry->ghost_types[t]);
        n = net_list_slots(registry, NET_CODE_KIND_STATE, t, 2 * (s.words + s.change_words + 1), keys, n);
    }
    n = net_list_slots(registry, NET_CODE_KIND_FIELD, 0, NET_CODES_FIELD_SLOTS, keys, n);
    for (u32 t = 0; t < registry->ghost_type_count; t++) {
        const NetComponentDesc* input = registry->ghost_types[t]->input;
        if (input) n = net_list_slots(registry, NET_CODE_KIND_INPUT, t, input->word_count, keys, n);
    }
    return n;
}

// Clears the struct without freeing anything, so codes must not own blocks on entry. The types
// hash is set here because net_codes_check_asset compares a codebook with it.
static void net_codes_layout(NetCodes* codes, const NetcodeRegistry* registry, Allocator* alloc) {
    memset(codes, 0, sizeof *codes);
    codes->types_hash = netcode_schema_hash(registry);
    codes->type_count = registry->ghost_type_count;
    codes->type_word_base = (u32*)net_alloc(alloc, sizeof(u32) * (u64)codes->type_count);
    codes->type_input_base = (u32*)net_alloc(alloc, sizeof(u32) * (u64)codes->type_count);
    // One running total places all types in a single slot array, state slots first and input slots
    // right after. A first type with 6 words, 1 change word and 4 input words gets state base 0
    // and input base 16, and the next type starts at 20.
    u64 total = 0;
    for (u32 t = 0; t < codes->type_count; t++) {
        const NetGhostDesc* d = registry->ghost_types[t];
        NetTypeShape s = net_type_shape(d);
        codes->type_word_base[t] = (u32)total;
        total += 2 * (s.words + s.change_words + 1);
        codes->type_input_base[t] = (u32)total;
        total += d->input ? d->input->word_count : 0;
    }
    codes->type_slots = (NetCodeClass**)net_alloc(alloc, sizeof(NetCodeClass*) * total);
}

// Gives the address of the slot, so net_codes_build can store a class through it. State and input
// slots are not checked against the type's range here; the key must already have passed
// net_key_valid.
NetCodeClass** net_codes_slot(const NetCodes* codes, u32 key) {
    u32 kind = key >> 28, type = (key >> 16) & 0xFFF, slot = key & 0xFFFF;
    if (kind == NET_CODE_KIND_GLOBAL && slot < NET_CODES_GLOBAL_SLOTS)
        return (NetCodeClass**)&codes->global_slots[slot];
    if (kind == NET_CODE_KIND_FIELD && slot < NET_CODES_FIELD_SLOTS) return (NetCodeClass**)&codes->global_slots2[slot];
    if (type >= codes->type_count) return nullptr;
    if (kind == NET_CODE_KIND_STATE) return codes->type_slots + codes->type_word_base[type] + slot;
    if (kind == NET_CODE_KIND_INPUT) return codes->type_slots + codes->type_input_base[type] + slot;
    return nullptr;
}

// The types receive pointers into type_slots, so codes must outlive them and they need binding
// again after a rebuild. Bind after net_codes_build, since v1_halves is worked out once from the
// slots as they are now.
void net_codes_bind_types(const NetCodes* codes, NetGhostType* types, u32 count) {
    for (u32 t = 0; t < count && t < codes->type_count; t++) {
        types[t].value_codes = codes->type_slots + codes->type_word_base[t];
        types[t].input_codes = codes->type_slots + codes->type_input_base[t];
        // Must equal the n that net_key_valid uses (words + change_words + 1), or the second half
        // would be read from the wrong slot.
        const u32 half_slots = types[t].value_count + types[t].mask_words + 1;
        types[t].v1_halves = 0;
        for (u32 h = 0; h < 2; h++) {
            u32 plain = 1;
            for (u32 i = 0; i < half_slots; i++) {
                if (!net_class_plain(types[t].value_codes[h * half_slots + i])) plain = 0;
            }
            // Bit h is set when net_class_plain holds for every slot of half h, so 3 means both
            // halves and 0 means neither.
            types[t].v1_halves |= plain << h;
        }
    }
}

// ---- Checks ----

const char* net_codes_check_classes(const NetcodeRegistry* registry, const u32* keys, u32 count, const u8* lens) {
    for (u32 i = 0; i < count; i++) {
        // Strictly ascending order also rules out duplicates, and net_codes_build needs it because
        // its search never steps back.
        if (i > 0 && keys[i] <= keys[i - 1]) return "its classes are not ascending";
        if (!net_key_valid(registry, keys[i])) return "a class these types do not code";
        if (!huff_lengths_valid(lens + (u64)i * NET_VALUE_SYMBOLS, NET_VALUE_SYMBOLS, NET_CODE_MAX_BITS))
            return "a class's code is not complete";
    }
    return nullptr;
}

// Reads a codebook blob of `size` bytes from outside: every array is checked to lie inside it.
static const char* net_codes_check_asset(const NetCodes* codes, const NetcodeRegistry* registry,
                                         const NetCodebookAsset* book, u64 size, const u32** keys, u32* count,
                                         const u8** lens) {
    // The size test comes first, so the header and the fixed members are read only when the blob
    // is large enough to hold them.
    if (size < sizeof(NetCodebookAsset) || book->header.magic != QV_BLOB_ASSET_MAGIC ||
        book->header.asset_type_hash != blob_type_hash("NetCodebookAsset"))
        return "not a NetCodebookAsset";
    if (book->types_hash != codes->types_hash) return "recorded with other netcode types (record it again)";
    if (book->symbols != NET_VALUE_SYMBOLS || book->max_bits != NET_CODE_MAX_BITS) return "made for another symbol set";
    const char* error = nullptr;
    u32 n_lens = 0;
    *keys = (const u32*)blob_array_checked(book, size, &book->classes, 4, "u32", count, &error);
    if (error) return error;
    *lens = (const u8*)blob_array_checked(book, size, &book->lens, 1, "u8", &n_lens, &error);
    if (error) return error;
    // Multiplied in 64 bits, so a huge class count cannot wrap around to match a short length
    // array. Past this line, net_codes_check_classes can index lens for every key.
    if ((u64)n_lens != (u64)*count * NET_VALUE_SYMBOLS) return "its lengths do not match its classes";
    return net_codes_check_classes(registry, *keys, *count, *lens);
}

// ---- Building ----

// Encode and decode tables of one class; 0 without allocating for lengths that are not a complete
// code of at most 12 bits.
static u32 net_class_tables_build(NetCodeClass* cls, const u8* lens, Allocator* alloc) {
    // Checked before any allocation or write, so a refused class keeps its previous contents. The
    // decode table's size depends on the lengths, so it is asked for per class.
    if (!huff_lengths_valid(lens, NET_VALUE_SYMBOLS, NET_CODE_MAX_BITS)) return 0;
    u32* encode = (u32*)net_alloc(alloc, sizeof(u32) * NET_VALUE_SYMBOLS);
    huff_assign_codes(lens, NET_VALUE_SYMBOLS, encode);
    u32 size = huff_decode_table_size(lens, NET_VALUE_SYMBOLS, NET_CODE_ROOT_BITS);
    u32* decode = (u32*)net_alloc(alloc, sizeof(u32) * (u64)size);
    huff_build_decode_table(lens, NET_VALUE_SYMBOLS, NET_CODE_ROOT_BITS, decode);
    cls->encode = encode;
    cls->decode = decode;
    return 1;
}

// While recording, a class without a code gets here with no tables, so the allocator's free has to
// accept null.
static void net_class_tables_free(NetCodeClass* cls, Allocator* alloc) {
    alloc->free(alloc->user, (void*)cls->encode);
    alloc->free(alloc->user, (void*)cls->decode);
    memset(cls, 0, sizeof *cls);
}

// When recording, every class the types can code gets a record and counters, and the codebook's
// classes also get tables. Otherwise only the codebook's classes exist. The two uses combine: a
// server can send with one codebook while recording the next.
static void net_codes_build(NetCodes* codes, const NetcodeRegistry* registry, const u32* keys, u32 n, const u8* lens,
                            u32 record, Allocator* alloc) {
    if (record) {
        codes->class_count = net_types_list_classes(registry, nullptr);
        codes->class_keys = (u32*)net_alloc(alloc, sizeof(u32) * (u64)codes->class_count);
        net_types_list_classes(registry, codes->class_keys);
        ThreadContext* ctx = tctx_current();
        codes->lanes = ctx ? ctx->lanes : 1;
        // Laid out as class, then lane, then half, then symbol. Nothing here clears the counts, so
        // this relies on net_alloc returning zeroed memory.
        codes->counters =
            (u64*)net_alloc(alloc, sizeof(u64) * (u64)codes->class_count * codes->lanes * 2 * NET_VALUE_SYMBOLS);
    } else {
        codes->class_count = n;
        codes->class_keys = (u32*)net_alloc(alloc, sizeof(u32) * (u64)n);
        if (n) memcpy(codes->class_keys, keys, sizeof(u32) * (u64)n);
        codes->lanes = 1;
    }
    codes->class_records = (NetCodeClass*)net_alloc(alloc, sizeof(NetCodeClass) * (u64)codes->class_count);
    for (u32 i = 0; i < codes->class_count; i++) {
        NetCodeClass* cls = &codes->class_records[i];
        // Every class points at the half member inside this NetCodes, so the struct must stay at
        // its address after the build. A copied struct would have classes still reading the old
        // one.
        cls->half = &codes->half;
        cls->lanes = codes->lanes;
        if (codes->counters) cls->counts = codes->counters + (u64)i * codes->lanes * 2 * NET_VALUE_SYMBOLS;
    }
    // Both key lists ascend, so one forward walk pairs them. With class keys 1, 4, 7, 9 and
    // codebook keys 4, 9, at stops at index 1 and then 3. When not recording the lists are equal
    // and at follows i.
    u32 at = 0;
    for (u32 i = 0; i < n; i++) {
        while (at < codes->class_count && codes->class_keys[at] != keys[i]) at++;
        QV_ASSERTF(at < codes->class_count, "netcode: a validated codebook class did not build");
        u32 built = net_class_tables_build(&codes->class_records[at], lens + (u64)i * NET_VALUE_SYMBOLS, alloc);
        QV_ASSERTF(built, "netcode: a validated codebook class did not build");
    }
    // Slots point into class_records, which therefore cannot be moved later. Recorded classes
    // without a code are linked too, so that their counters can be reached.
    for (u32 i = 0; i < codes->class_count; i++)
        *net_codes_slot(codes, codes->class_keys[i]) = &codes->class_records[i];
    // Without a codebook, codebook_hash and the book members keep the zeros from net_codes_layout.
    if (n == 0) return;
    codes->book_count = n;
    // keys and lens may point into the caller's codebook blob, so NetCodes keeps its own copies.
    codes->book_keys = (u32*)net_alloc(alloc, sizeof(u32) * (u64)n);
    memcpy(codes->book_keys, keys, sizeof(u32) * (u64)n);
    codes->book_lens = (u8*)net_alloc(alloc, (u64)n * NET_VALUE_SYMBOLS);
    memcpy(codes->book_lens, lens, (u64)n * NET_VALUE_SYMBOLS);
    // Keys are hashed as little-endian bytes so that machines of either byte order get the same
    // value. Only codebook classes go in, not those that are merely recorded.
    u64 h = fnv1a64(nullptr, 0);
    for (u32 i = 0; i < n; i++) {
        u8 bytes[4];
        store_le32(bytes, keys[i]);
        h = fnv1a64_update(h, bytes, 4);
    }
    h = fnv1a64_update(h, lens, n * NET_VALUE_SYMBOLS);
    // 0 stands for no codebook, so a real hash of 0 becomes 1.
    codes->codebook_hash = h ? h : 1;
}

// A refused codebook is logged and does not stop the start: the build goes on with no classes, and
// recording still works if it was asked for.
void net_codes_init(NetCodes* codes, const NetcodeRegistry* registry, const NetCodebookAsset* codebook,
                    u64 codebook_size, u32 record, Allocator* allocator) {
    net_codes_layout(codes, registry, allocator);
    const u32* keys = nullptr;
    const u8* lens = nullptr;
    u32 n = 0;
    if (codebook) {
        const char* reason = net_codes_check_asset(codes, registry, codebook, codebook_size, &keys, &n, &lens);
        if (reason) {
            QV_LOG_ERROR("netcode",
                         "netcode: the codebook is not used, v1 codes instead: % (a --netcode-record server's "
                         "net_codebook:<file.qvt>, then cook; wiki netcode-replication)",
                         reason);
            // The check may have filled in the count before it failed, and a leftover count would
            // make the build use refused classes.
            n = 0;
        }
    }
    net_codes_build(codes, registry, keys, n, lens, record, allocator);
}

// Unlike net_codes_init, bad classes are a failure here: the layout is freed, codes is left zeroed
// and 0 is returned. A count of 0 passes and gives codes without any class.
u32 net_codes_init_classes(NetCodes* codes, const NetcodeRegistry* registry, const u32* keys, u32 count, const u8* lens,
                           Allocator* allocator) {
    net_codes_layout(codes, registry, allocator);
    const char* reason = net_codes_check_classes(registry, keys, count, lens);
    if (reason) {
        QV_LOG_ERROR("netcode", "netcode: codes that cannot code these types: %", reason);
        net_codes_free(codes, allocator);
        return 0;
    }
    net_codes_build(codes, registry, keys, count, lens, 0, allocator);
    return 1;
}

void net_codes_free(NetCodes* codes, Allocator* alloc) {
    // The tables go first, because their only pointers are in class_records. After a refused
    // net_codes_init_classes there are no classes yet and the loop does nothing.
    for (u32 i = 0; i < codes->class_count && codes->class_records; i++)
        net_class_tables_free(&codes->class_records[i], alloc);
    void* blocks[] = {codes->class_records,  codes->class_keys,      codes->counters,  codes->type_slots,
                      codes->type_word_base, codes->type_input_base, codes->book_keys, codes->book_lens};
    for (void* p : blocks) alloc->free(alloc->user, p);
    memset(codes, 0, sizeof *codes);
}

// ---- Cooking a recording ----

// What a symbol costs under v1 beyond the offset bits both codes share: a literal's prefix and
// offset, an escape's class prefix only.
static u32 net_v1_symbol_bits(u32 symbol) {
    if (symbol < NET_VALUE_LITERALS) return net_v1_value_bits(symbol);
    // The low byte of a v1 encode entry is its length in bits.
    return net_v1_encode[symbol - NET_VALUE_ESCAPE_BASE] & 0xFF;
}

// Lengths of the code trained on `train` (every count + 1, so every symbol gets a code) and the
// bits `test` takes under it. The training's scratch is given back on return: a cook trains three
// times a class, and a recording of many classes would not fit one temp arena at once.
static u64 net_codes_train(const u64* train, const u64* test, u8* lens, Arena* avoid) {
    u64 counts[NET_VALUE_SYMBOLS];
    // The extra count matters because the test half may hold symbols the training half never saw,
    // and a symbol without a code would have length 0 and look free.
    for (u32 s = 0; s < NET_VALUE_SYMBOLS; s++) counts[s] = train[s] + 1;
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, avoid);
    huff_lengths_from_freqs(counts, NET_VALUE_SYMBOLS, NET_CODE_MAX_BITS, lens, &scope.allocator);
    temp_alloc_scope_end(&scope);
    u64 cost = 0;
    // A symbol with length 3 seen 10 times adds 30 bits. An escape's offset bits are left out, as
    // in net_v1_symbol_bits, so the two costs can be compared.
    for (u32 s = 0; s < NET_VALUE_SYMBOLS; s++) cost += (u64)lens[s] * test[s];
    return cost;
}

// The cooked blob's bytes into dst (at least 104 + 364 n + 64 bytes); returns its size.
static u32 net_codebook_blob(const NetCodes* codes, const u32* keys, const u8* lens, u32 n, Arena* avoid, u8* dst) {
    BlobBuilder b;
    blob_builder_begin_avoiding(&b, avoid, 0);
    // root, out_keys and out_lens are all written after later allocations, so this relies on the
    // builder not moving earlier blocks.
    NetCodebookAsset* root = (NetCodebookAsset*)blob_builder_alloc(&b, sizeof(NetCodebookAsset), 8);
    root->types_hash = codes->types_hash;
    root->symbols = NET_VALUE_SYMBOLS;
    root->max_bits = NET_CODE_MAX_BITS;
    u32* out_keys = (u32*)blob_builder_alloc_array(&b, &root->classes, 4, 4, blob_type_hash("u32"), n);
    if (n == 0) blob_builder_alloc(&b, 1, 4);
    u8* out_lens = (u8*)blob_builder_alloc_array(&b, &root->lens, 1, 4, blob_type_hash("u8"), n * NET_VALUE_SYMBOLS);
    if (n) {
        memcpy(out_keys, keys, sizeof(u32) * (u64)n);
        memcpy(out_lens, lens, (u64)n * NET_VALUE_SYMBOLS);
    }
    blob_write_header(&root->header, &b, "NetCodebookAsset");
    u32 size = b.size;
    blob_builder_finish_into(&b, dst);
    blob_builder_end(&b);
    return size;
}

// Each class is judged by cross-checking: a code trained on one half of the recording is priced on
// the other half, and the reverse. Only classes that beat v1 on data they were not trained on
// enter the codebook. Returns 1 even if none does, as long as something was counted.
u32 net_codes_cook(const NetCodes* codes, StringBuilder* out, Arena* avoid) {
    if (!codes->counters) {
        QV_LOG_ERROR("netcode", "netcode: no codebook was recorded (NetcodeServerDesc.codebook_record)");
        return 0;
    }
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, avoid);
    Allocator* scratch = &scope.allocator;
    u32* keys = (u32*)net_alloc(scratch, sizeof(u32) * (u64)codes->class_count);
    u8* lens = (u8*)net_alloc(scratch, (u64)codes->class_count * NET_VALUE_SYMBOLS);
    u32 accepted = 0, recorded = 0;
    u64 v1_total = 0, held_out_total = 0;
    for (u32 i = 0; i < codes->class_count; i++) {
        const u64* counts = codes->class_records[i].counts;
        u64 a[NET_VALUE_SYMBOLS] = {}, b[NET_VALUE_SYMBOLS] = {}, f[NET_VALUE_SYMBOLS];
        for (u32 lane = 0; lane < codes->lanes; lane++) {
            for (u32 s = 0; s < NET_VALUE_SYMBOLS; s++) {
                // Lanes are summed only here, using the order set up in net_codes_build: lane 1,
                // second half, starts at 3 * NET_VALUE_SYMBOLS.
                a[s] += counts[(lane * 2 + 0) * NET_VALUE_SYMBOLS + s];
                b[s] += counts[(lane * 2 + 1) * NET_VALUE_SYMBOLS + s];
            }
        }
        u64 v1 = 0, total = 0;
        for (u32 s = 0; s < NET_VALUE_SYMBOLS; s++) {
            f[s] = a[s] + b[s];
            v1 += f[s] * net_v1_symbol_bits(s);
            total += f[s];
        }
        // A class that was never used gives no evidence for a code and does not count as recorded.
        if (total == 0) continue;
        recorded++;
        u8 trial[NET_VALUE_SYMBOLS];
        // The two costs together price each recorded symbol once, as v1 does, so the sums compare
        // directly. trial is scratch that both calls overwrite.
        u64 held_out = net_codes_train(a, b, trial, avoid) + net_codes_train(b, a, trial, avoid);
        v1_total += v1;
        if (held_out < v1) {
            // Once accepted, the final code is trained on both halves together and its returned
            // cost is dropped, since it would be measured on its own training data.
            net_codes_train(f, f, lens + (u64)accepted * NET_VALUE_SYMBOLS, avoid);
            // Accepted entries are packed without gaps in class order, so the keys stay ascending
            // as net_codes_check_classes demands.
            keys[accepted++] = codes->class_keys[i];
            held_out_total += held_out;
        } else {
            // A class left on v1 still counts at its v1 cost, so the reported saving covers all
            // recorded classes. It also keeps held_out_total from exceeding v1_total, so the
            // unsigned subtraction below cannot wrap.
            held_out_total += v1;
        }
    }
    if (recorded == 0) {
        temp_alloc_scope_end(&scope);
        QV_LOG_ERROR("netcode", "netcode: the codebook recorder counted nothing");
        return 0;
    }
    // Room for the root, 4 key bytes and one length byte per symbol for each accepted class, and
    // slack for padding; it has to cover the minimum net_codebook_blob asks for.
    u8* blob = (u8*)net_alloc(scratch, sizeof(NetCodebookAsset) + (u64)accepted * (4 + NET_VALUE_SYMBOLS) + 128);
    net_codebook_blob(codes, keys, lens, accepted, avoid, blob);
    qvtext_write(out, &net_codebook_asset_type, blob, NET_CODEBOOK_VERSION);
    temp_alloc_scope_end(&scope);
    char percent_text[48];
    StringBuilder percent;
    sb_init(&percent, percent_text, sizeof percent_text);
    // Totals of 8000 bits under v1 and 6000 held out give 25 percent. A v1 total of 0 is caught to
    // avoid dividing by zero.
    sb_append_f64(&percent, v1_total ? (f64)(v1_total - held_out_total) * 100.0 / (f64)v1_total : 0.0, 3);
    sb_append_char(&percent, '%');
    QV_LOG_INFO("netcode",
                "netcode: codebook of % classes cooked out of % recorded; their held-out halves % smaller than v1",
                accepted, recorded, sb_cstr(&percent));
    return 1;
}
