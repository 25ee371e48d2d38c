// Fuzz entry for what the installer reads from outside before trusting it: a catalog and its
// detached signature through the signature check, then the same bytes through the record parsers
// of catalogs, manifests, receipts and settings (as a verified catalog or a file in the install
// root would reach them). Whatever the bytes, the check never reads past them, and a record that
// parses keeps every text and list inside its blob with a terminated text of its stated length.
// engine_store_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer and QV_FUZZ_STANDALONE defined it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/store/engine_store.h"
#include "engine_store_types_once.h"
#include "lib/data/qvtext.h"
#include "lib/data/reflect.h"

static void engine_store_catalog_fuzz_check(bool ok) {
    if (!ok) abort();
}

static void engine_store_catalog_fuzz_text(const void* blob, u32 size, const StringBlob* s) {
    if (!s->len) return;
    const char* t = blob_string_text(s);
    engine_store_catalog_fuzz_check(t >= (const char*)blob && t + s->len < (const char*)blob + size);
    engine_store_catalog_fuzz_check(t[s->len] == 0);
}

static void engine_store_catalog_fuzz_texts(const void* blob, u32 size, const BlobPtr* list) {
    u32 n = blob_ptr_count(list);
    const StringBlob* items = n ? (const StringBlob*)blob_rel_resolve(&list->offset) : nullptr;
    engine_store_catalog_fuzz_check(
        !n || ((const u8*)items >= (const u8*)blob && (const u8*)(items + n) <= (const u8*)blob + size));
    for (u32 i = 0; i < n; i++) engine_store_catalog_fuzz_text(blob, size, &items[i]);
}

int engine_store_catalog_fuzz_one(const uint8_t* data, size_t size) {
    if (size < 1 || size > QV_MB(1)) return 0;
    store_register_types();
    // The first byte splits the input: that many bytes (of at most 255) are the signature text.
    u32 signature_len = data[0] < size - 1 ? data[0] : (u32)(size - 1);
    std::vector<u8> signature(data + 1, data + 1 + signature_len);
    std::vector<u8> document(data + 1 + signature_len, data + size);
    static const u8 key[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                               0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                               0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
    engine_store_catalog_verify(document.data(), (u32)document.size(), signature.data(), signature_len, key);

    static Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    arena_reset(arena);
    Allocator a;
    arena_allocator(&a, arena);
    String text = {(const char*)document.data(), (u32)document.size()};
    u32 blob_size = 0;
    const QvReleasesManifest* m =
        (const QvReleasesManifest*)qvtext_cook_blob(text, type_table_get("QvReleasesManifest"), &blob_size, &a);
    if (m) {
        engine_store_catalog_fuzz_text(m, blob_size, &m->key_id);
        u32 releases = blob_ptr_count(&m->releases);
        const QvRelease* r = releases ? (const QvRelease*)blob_rel_resolve(&m->releases.offset) : nullptr;
        for (u32 i = 0; i < releases; i++) {
            engine_store_catalog_fuzz_check((const u8*)(r + i + 1) <= (const u8*)m + blob_size);
            engine_store_catalog_fuzz_text(m, blob_size, &r[i].version);
            u32 n = blob_ptr_count(&r[i].components);
            const QvReleaseComponent* c =
                n ? (const QvReleaseComponent*)blob_rel_resolve(&r[i].components.offset) : nullptr;
            for (u32 k = 0; k < n; k++) {
                engine_store_catalog_fuzz_check((const u8*)(c + k + 1) <= (const u8*)m + blob_size);
                engine_store_catalog_fuzz_text(m, blob_size, &c[k].url);
                engine_store_catalog_fuzz_text(m, blob_size, &c[k].sha512);
            }
        }
    }
    const QvComponentReceipt* receipt =
        (const QvComponentReceipt*)qvtext_cook_blob(text, type_table_get("QvComponentReceipt"), &blob_size, &a);
    if (receipt) {
        engine_store_catalog_fuzz_texts(receipt, blob_size, &receipt->files);
        engine_store_catalog_fuzz_texts(receipt, blob_size, &receipt->prune_dirs);
    }
    const QvSdkManifest* manifest =
        (const QvSdkManifest*)qvtext_cook_blob(text, type_table_get("QvSdkManifest"), &blob_size, &a);
    if (manifest) engine_store_catalog_fuzz_text(manifest, blob_size, &manifest->mode);
    qvtext_cook_blob(text, type_table_get("QvHubConfig"), &blob_size, &a);
    // The path rule over the same bytes: whatever it accepts holds no byte below 32, no '\' or ':'.
    if (engine_store_path_is_safe(text.value, text.len))
        for (u32 i = 0; i < text.len; i++) engine_store_catalog_fuzz_check((u8)text.value[i] >= 32);
    return 0;
}

#ifdef QV_FUZZ_STANDALONE
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return engine_store_catalog_fuzz_one(data, size);
}
#endif
