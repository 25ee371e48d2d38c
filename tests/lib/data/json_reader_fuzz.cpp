// Fuzz entry for the JSON reader: every operation on arbitrary bytes stays inside the text, never
// moves backwards and agrees with the others; the reflection-driven parser reads the same bytes
// into the fixture types, and a blob it returns has every relative reference inside it. Built into test_data, where a
// seeded mutation loop drives it; linked alone with -fsanitize=fuzzer it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "data_fixture.h"
#include "json_walk.h"
#include "lib/blob_asset.h"
#include "lib/data/json_parser.h"
#include "lib/memory.h"

static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Arena* arena = ARENA_CREATE(QV_MB(256), QV_KB(64));
    arena_reset(arena);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    std::string text((const char*)data, size);  // the reader stops at the first 0 byte
    JsonReader r;

    // The strict walk; when it succeeds the lenient skip takes the same text whole.
    json_reader_init(&r, text.c_str(), &alloc);
    bool valid = JsonWalk::run(&r) != "ERROR";
    json_reader_init(&r, text.c_str(), &alloc);
    json_reader_skip_value(&r);
    check(r.pos <= r.len);
    if (valid) check(json_reader_at_end(&r) == 1);

    // A raw value is exactly the text the skip passes over.
    json_reader_init(&r, text.c_str(), &alloc);
    json_reader_skip_ws(&r);
    u32 start = r.pos;
    char* raw = json_reader_raw_value(&r, &alloc);
    check(raw && strlen(raw) == r.pos - start && memcmp(raw, r.text + start, r.pos - start) == 0);

    // Counting leaves pos alone and agrees with itself.
    json_reader_init(&r, text.c_str(), &alloc);
    u32 n = 0;
    i32 well_formed = json_reader_peek_array(&r, &n);
    check(r.pos == 0);
    u32 len = json_reader_array_len(&r);
    check(r.pos == 0);
    if (well_formed) check(n == len);

    // Every operation at every place: pos only moves forward and stays inside the text.
    json_reader_init(&r, text.c_str(), &alloc);
    for (u32 step = 0; !json_reader_at_end(&r); ++step) {
        u32 before = r.pos;
        switch ((step + (u32)json_reader_peek(&r)) % 6) {
            case 0:
                (void)json_reader_string(&r);
                break;
            case 1:
                (void)json_reader_number(&r);
                break;
            case 2:
                (void)json_reader_bool(&r);
                break;
            case 3:
                (void)json_reader_null(&r);
                break;
            case 4:
                json_reader_skip_value(&r);
                break;
            default:
                (void)json_reader_expect_comma(&r);
                break;
        }
        check(r.pos >= before && r.pos <= r.len);
        if (r.pos == before) json_reader_next_char(&r);
    }

    const FxTypes& fx = fx_types();
    (void)_json_parse(text.c_str(), &fx.record, &alloc);
    FxBlob* blob = (FxBlob*)_json_parse_blob(text.c_str(), &fx.blob, &alloc);
    if (blob) {
        u64 size = blob->header.asset_size;
        auto inside = [&](const void* field, u64 n) {
            const u8* p = (const u8*)blob_rel_resolve(field);
            check(p >= (const u8*)blob && p + n <= (const u8*)blob + size);
        };
        if (blob->name.len) inside(&blob->name, blob->name.len + 1ull);
        if (blob->pairs.size) inside(&blob->pairs, blob->pairs.size);
        if (blob->texture.path.len) inside(&blob->texture.path, blob->texture.path.len + 1ull);
    }
    return 0;
}
