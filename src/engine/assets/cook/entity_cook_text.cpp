// entity_cook_text.cpp: the scene text reader (chunk and single-entity forms, line classes,
// component bodies through the typed-text field reader, override spans).
#include "engine/assets/cook/entity_cook_text.h"

#include <string.h>

#include "lib/blob_asset.h"
#include "lib/data/reflect.h"
#include "lib/fmt.h"
#include "lib/thread_context.h"

static const char k_blanks[] = " \t";

static bool word_is(String word, const char* keyword) {
    u32 n = (u32)strlen(keyword);
    return word.len == n && memcmp(word.value, keyword, n) == 0;
}

// The next line without its LF and one CR; 0 at the end. The cursor's line becomes its number.
static i32 take_line(QvtextCursor* c, String* line) {
    if (c->position >= c->length) return 0;
    u32 start = c->position, end = start;
    const char* nl = (const char*)memchr(c->text + start, '\n', c->length - start);
    end = nl ? (u32)(nl - c->text) : c->length;
    c->position = end < c->length ? end + 1 : end;
    c->line++;
    u32 len = end - start;
    if (len && c->text[start + len - 1] == '\r') len--;
    *line = String{c->text + start, len};
    return 1;
}

static i32 refuse(EntityTextError* error, u32 line, const char* pattern, const FmtArgs* args) {
    if (error) {
        error->line = line;
        fmt_buf(error->message, sizeof error->message, pattern, args);
    }
    return 0;
}

// Every digit of the word in order, other bytes skipped, wrapping in u64 (after the cut to 63).
static u64 read_id(String word) {
    u32 n = word.len < 63 ? word.len : 63;
    u64 v = 0;
    for (u32 i = 0; i < n; i++)
        if (word.value[i] >= '0' && word.value[i] <= '9') v = v * 10 + (u64)(word.value[i] - '0');
    return v;
}

u32 entity_text_line_is_top(String line) {
    return line.len && line.value[0] != ' ' && line.value[0] != '\t' ? 1u : 0u;
}

u32 entity_text_line_kind(String line, StringTokenizer* words) {
    String first;
    if (!string_tokenize_next(words, &first)) return ENTITY_TEXT_LINE_OTHER;
    if (word_is(first, "component")) return ENTITY_TEXT_LINE_COMPONENT;
    if (!entity_text_line_is_top(line)) return ENTITY_TEXT_LINE_OTHER;
    if (word_is(first, "entity")) return ENTITY_TEXT_LINE_ENTITY;
    if (word_is(first, "override")) return ENTITY_TEXT_LINE_OVERRIDE;
    if (word_is(first, "remove")) return ENTITY_TEXT_LINE_REMOVE;
    if (word_is(first, "remove_component")) return ENTITY_TEXT_LINE_REMOVE_COMPONENT;
    return ENTITY_TEXT_LINE_OTHER;
}

static u32 line_kind(String line, StringTokenizer* words) {
    string_tokenizer_init(words, line, k_blanks);
    return entity_text_line_kind(line, words);
}

// Reads the header up to the "---" line; the cursor is left after it.
static i32 read_header(QvtextCursor* c, u32* version, EntityTextError* error) {
    String line;
    while (take_line(c, &line)) {
        if (line.len >= 3 && memcmp(line.value, "---", 3) == 0) return 1;
        StringTokenizer t;
        string_tokenizer_init(&t, line, k_blanks);
        String first, second;
        if (string_tokenize_next(&t, &first) && word_is(first, "version") && string_tokenize_next(&t, &second)) {
            char digits[64];
            u32 n = second.len < 63 ? second.len : 63;
            memcpy(digits, second.value, n);
            digits[n] = 0;
            u32 v = 0;
            if (cstr_parse_u32(digits, &v)) *version = v;
        }
    }
    return refuse(error, c->line, "no '---' line ends the header", FMT_ARGS());
}

// The type named by the next word: null (refused) when missing, unknown or not portable.
static const TypeDesc* component_type(StringTokenizer* words, u32 line, const char* keyword, String* name,
                                      EntityTextError* error) {
    if (!string_tokenize_next(words, name)) {
        refuse(error, line, "'%' line without a component type", FMT_ARGS(keyword));
        return nullptr;
    }
    String64Bytes cut;
    string64_from_string(*name, &cut);
    const TypeDesc* type = type_table_get(cut.value);
    if (!type) {
        refuse(error, line, "unknown component type '%'", FMT_ARGS(cut.value));
        return nullptr;
    }
    if (!type_is_portable(type, "scene text")) {
        refuse(error, line, "component type '%' has no portable layout", FMT_ARGS(cut.value));
        return nullptr;
    }
    return type;
}

// The index of the field of the type that the line's first word names, or -1.
static i32 field_index(const TypeDesc* type, String line) {
    StringTokenizer t;
    string_tokenizer_init(&t, line, k_blanks);
    String word;
    if (!string_tokenize_next(&t, &word)) return -1;
    for (u32 i = 0; i < type->field_count; i++)
        if (type->fields[i].name && word_is(word, type->fields[i].name)) return (i32)i;
    return -1;
}

// The line before the cursor (the last one read), without its LF and one CR.
static String line_before(const QvtextCursor* c) {
    u32 end = c->position;
    if (end && c->text[end - 1] == '\n') end--;
    u32 start = end;
    while (start && c->text[start - 1] != '\n') start--;
    if (end > start && c->text[end - 1] == '\r') end--;
    return String{c->text + start, end - start};
}

// A field error of the typed-text reader: it stops on the line it refuses, or just before a field
// that came out of declaration order (which it leaves unread). The next line is the culprit only
// when it names a field at or before the one on the line read last; a value refused on the last
// line stays that line's fault, whatever field follows it.
static i32 refuse_fields(QvtextCursor* c, const TypeDesc* type, EntityTextError* error) {
    u32 line = c->line;
    QvtextCursor peek = *c;
    String next;
    if (take_line(&peek, &next)) {
        i32 upcoming = field_index(type, next);
        i32 last = field_index(type, line_before(c));
        if (upcoming >= 0 && (last < 0 || upcoming <= last)) line = peek.line;
    }
    return refuse(error, line, "a field of component '%' does not read (see the line before)", FMT_ARGS(type->name));
}

// Sorts the recorded ranges by offset (stable) and merges overlapping or touching ones in place;
// returns how many remain.
static u32 merge_ranges(FieldRange* r, u32 n) {
    for (u32 i = 1; i < n; i++) {
        FieldRange v = r[i];
        u32 j = i;
        for (; j > 0 && r[j - 1].offset > v.offset; j--) r[j] = r[j - 1];
        r[j] = v;
    }
    u32 out = 0;
    for (u32 i = 0; i < n; i++) {
        u64 end = (u64)r[i].offset + r[i].size;
        if (out && r[i].offset <= (u64)r[out - 1].offset + r[out - 1].size) {
            u64 prev_end = (u64)r[out - 1].offset + r[out - 1].size;
            if (end > prev_end) r[out - 1].size = (u32)(end - r[out - 1].offset);
        } else {
            r[out++] = r[i];
        }
    }
    return out;
}

// One component row: the type's record read from the field lines after the cursor.
static i32 read_component_row(QvtextCursor* c, SceneComponentBlob* row, const TypeDesc* type, String name,
                              BlobBuilder* b, EntityTextError* error) {
    row->stable_type_hash = scene_stable_type_hash(name);
    row->data_size = type->size;
    u8* data = (u8*)blob_builder_alloc_array(b, &row->data, 1, 16, blob_type_hash("u8"), type->size);
    i32 failed = 0;
    qvtext_parse_fields(c, type, data, nullptr, b, 0, &failed);
    return failed ? refuse_fields(c, type, error) : 1;
}

static i32 read_override_row(QvtextCursor* c, PrefabOverrideBlob* row, u64 target, const TypeDesc* type, String name,
                             BlobBuilder* b, EntityTextError* error) {
    row->target_sid = target;
    row->component_hash = scene_stable_type_hash(name);
    row->data_size = type->size;
    u8* data = (u8*)blob_builder_alloc_array(b, &row->row, 1, 16, blob_type_hash("u8"), type->size);
    // The range list is scratch on the thread's other temporary arena, gone after this override.
    // A thread with one temporary arena shares it with the builder, whose blocks may grow while the
    // body is read: the list then stays until the builder's own scope ends.
    Arena* arena = temp_arena_get(b->arena);
    bool own_scope = arena != b->arena;
    TempScope scope = {};
    if (own_scope) scope = temp_scope_begin(arena);
    Allocator scratch;
    arena_allocator(&scratch, arena);
    FieldRangeList ranges = {};
    ranges.allocator = &scratch;
    i32 failed = 0;
    qvtext_parse_body(c, type, data, b, &ranges, &failed);
    u32 n = failed ? 0 : merge_ranges(ranges.items, ranges.count);
    if (n) {
        PrefabFieldSpan* spans = (PrefabFieldSpan*)blob_builder_alloc_array(b, &row->spans, sizeof(PrefabFieldSpan), 4,
                                                                            blob_type_hash("PrefabFieldSpan"), n);
        for (u32 i = 0; i < n; i++) spans[i] = PrefabFieldSpan{ranges.items[i].offset, ranges.items[i].size};
    }
    if (own_scope) temp_scope_end(scope);
    return failed ? refuse_fields(c, type, error) : 1;
}

// count * size bytes must fit a blob's u32 size.
static i32 rows_fit(u32 count, u32 size, u32 line, EntityTextError* error) {
    if ((u64)count * size <= 0xFFFFFFFFull) return 1;
    return refuse(error, line, "% rows do not fit one blob", FMT_ARGS(count));
}

i32 entity_text_parse_entity(QvtextCursor* reader, EntityBlobAsset* entity, BlobBuilder* b, EntityTextError* error) {
    // Pass 1: count the rows of each class up to the next entity line.
    QvtextCursor start = *reader;
    u32 counts[6] = {};
    String line;
    for (;;) {
        u32 position = reader->position, number = reader->line;
        if (!take_line(reader, &line)) break;
        StringTokenizer words;
        u32 kind = line_kind(line, &words);
        if (kind == ENTITY_TEXT_LINE_ENTITY) {
            reader->position = position;
            reader->line = number;
            break;
        }
        counts[kind]++;
    }
    const u32 end = reader->position;
    *reader = start;
    if (!rows_fit(counts[ENTITY_TEXT_LINE_COMPONENT], sizeof(SceneComponentBlob), reader->line, error) ||
        !rows_fit(counts[ENTITY_TEXT_LINE_OVERRIDE], sizeof(PrefabOverrideBlob), reader->line, error) ||
        !rows_fit(counts[ENTITY_TEXT_LINE_REMOVE], 8, reader->line, error) ||
        !rows_fit(counts[ENTITY_TEXT_LINE_REMOVE_COMPONENT], sizeof(PrefabRemovedComponent), reader->line, error))
        return 0;
    SceneComponentBlob* components = nullptr;
    PrefabOverrideBlob* overrides = nullptr;
    u64* removed = nullptr;
    PrefabRemovedComponent* removed_components = nullptr;
    if (counts[2])
        components = (SceneComponentBlob*)blob_builder_alloc_array(b, &entity->components, sizeof *components, 8,
                                                                   blob_type_hash("SceneComponentBlob"), counts[2]);
    if (counts[3])
        overrides = (PrefabOverrideBlob*)blob_builder_alloc_array(b, &entity->overrides, sizeof *overrides, 8,
                                                                  blob_type_hash("PrefabOverrideBlob"), counts[3]);
    if (counts[4])
        removed = (u64*)blob_builder_alloc_array(b, &entity->removed, 8, 8, blob_type_hash("u64"), counts[4]);
    if (counts[5])
        removed_components = (PrefabRemovedComponent*)blob_builder_alloc_array(
            b, &entity->removed_components, sizeof *removed_components, 8, blob_type_hash("PrefabRemovedComponent"),
            counts[5]);
    // Pass 2: read the rows. Field lines are the typed-text reader's; it hands back the first line
    // that is not a field of the component.
    u32 filled[6] = {};
    for (;;) {
        u32 position = reader->position, number = reader->line;
        if (!take_line(reader, &line)) break;
        StringTokenizer words;
        u32 kind = line_kind(line, &words);
        if (kind == ENTITY_TEXT_LINE_ENTITY) {
            reader->position = position;
            reader->line = number;
            break;
        }
        if (kind == ENTITY_TEXT_LINE_OTHER) continue;
        // A component's fields read past the entity's end (a field named like a keyword at column
        // 0): the two passes disagree and the text is not one this reader can lay out.
        if (filled[kind] == counts[kind] || reader->position > end)
            return refuse(error, reader->line, "a component's fields run into the next entity", FMT_ARGS());
        const char* keyword = kind == ENTITY_TEXT_LINE_COMPONENT  ? "component"
                              : kind == ENTITY_TEXT_LINE_OVERRIDE ? "override"
                              : kind == ENTITY_TEXT_LINE_REMOVE   ? "remove"
                                                                  : "remove_component";
        String name = {};
        if (kind == ENTITY_TEXT_LINE_COMPONENT) {
            const TypeDesc* type = component_type(&words, reader->line, keyword, &name, error);
            if (!type || !read_component_row(reader, &components[filled[kind]], type, name, b, error)) return 0;
        } else {
            String id;
            if (!string_tokenize_next(&words, &id))
                return refuse(error, reader->line, "'%' line without a stable id", FMT_ARGS(keyword));
            u64 sid = read_id(id);
            if (kind == ENTITY_TEXT_LINE_OVERRIDE) {
                const TypeDesc* type = component_type(&words, reader->line, keyword, &name, error);
                if (!type || !read_override_row(reader, &overrides[filled[kind]], sid, type, name, b, error)) return 0;
            } else if (kind == ENTITY_TEXT_LINE_REMOVE) {
                removed[filled[kind]] = sid;
            } else {
                // The type need not be known here: it names a component of the prefab's entity.
                if (!string_tokenize_next(&words, &name))
                    return refuse(error, reader->line, "'%' line without a component type", FMT_ARGS(keyword));
                removed_components[filled[kind]] = PrefabRemovedComponent{sid, scene_stable_type_hash(name)};
            }
        }
        filled[kind]++;
        if (reader->position > end)
            return refuse(error, reader->line, "a component's fields run into the next entity", FMT_ARGS());
    }
    // Rows the second pass did not fill (lines the field reader took as fields) are not kept.
    entity->components.size = filled[2] * (u32)sizeof(SceneComponentBlob);
    entity->overrides.size = filled[3] * (u32)sizeof(PrefabOverrideBlob);
    entity->removed.size = filled[4] * 8u;
    entity->removed_components.size = filled[5] * (u32)sizeof(PrefabRemovedComponent);
    return 1;
}

// Reads the header at the cursor; *version (when asked) is the text's version, 0 when it is refused.
static bool open_text(QvtextCursor* c, u32* version, EntityTextError* error) {
    u32 v = 0;
    if (version) *version = 0;
    if (!read_header(c, &v, error)) return false;
    if (version) *version = v;
    return true;
}

i32 entity_chunk_text_parse(String text, EntityChunkText** root, u32* version, BlobBuilder* b, EntityTextError* error) {
    EntityChunkText* chunk = (EntityChunkText*)blob_builder_alloc(b, sizeof(EntityChunkText), 8);
    *root = chunk;
    QvtextCursor c = {text.value, text.len, 0, 0};
    if (!open_text(&c, version, error)) return 0;
    const QvtextCursor body = c;
    u32 count = 0;
    String line;
    while (take_line(&c, &line)) {
        StringTokenizer words;
        count += line_kind(line, &words) == ENTITY_TEXT_LINE_ENTITY;
    }
    if (count == 0) {
        chunk->entities.typehash = blob_type_hash("EntityBlobAsset");
        chunk->entities.type_size = sizeof(EntityBlobAsset);
        return 1;
    }
    if (!rows_fit(count, sizeof(EntityBlobAsset), body.line, error)) return 0;
    EntityBlobAsset* entities = (EntityBlobAsset*)blob_builder_alloc_array(b, &chunk->entities, sizeof(EntityBlobAsset),
                                                                           8, blob_type_hash("EntityBlobAsset"), count);
    c = body;
    u32 filled = 0;
    while (take_line(&c, &line)) {
        StringTokenizer words;
        if (line_kind(line, &words) != ENTITY_TEXT_LINE_ENTITY) continue;
        if (filled == count) return refuse(error, c.line, "a component's fields run into the next entity", FMT_ARGS());
        String id;
        EntityBlobAsset* e = &entities[filled++];
        e->stable_id = string_tokenize_next(&words, &id) ? read_id(id) : 0;
        if (!entity_text_parse_entity(&c, e, b, error)) return 0;
    }
    chunk->entities.size = filled * (u32)sizeof(EntityBlobAsset);
    return 1;
}

i32 entity_text_parse(String text, EntityBlobAsset** root, u32* version, BlobBuilder* b, const TypeDesc** types,
                      u32* found, EntityTextError* error) {
    EntityBlobAsset* entity = (EntityBlobAsset*)blob_builder_alloc(b, sizeof(EntityBlobAsset), 8);
    *root = entity;
    if (found) *found = 0;
    QvtextCursor c = {text.value, text.len, 0, 0};
    if (!open_text(&c, version, error)) return 0;
    const QvtextCursor body = c;
    u32 count = 0;
    String line;
    while (take_line(&c, &line)) {
        StringTokenizer words;
        string_tokenizer_init(&words, line, k_blanks);
        String first, id;
        if (!string_tokenize_next(&words, &first)) continue;
        if (word_is(first, "stable_id") && string_tokenize_next(&words, &id)) entity->stable_id = read_id(id);
        count += word_is(first, "component");
    }
    if (count == 0) return 1;
    if (!rows_fit(count, sizeof(SceneComponentBlob), body.line, error)) return 0;
    SceneComponentBlob* rows = (SceneComponentBlob*)blob_builder_alloc_array(
        b, &entity->components, sizeof(SceneComponentBlob), 8, blob_type_hash("SceneComponentBlob"), count);
    c = body;
    u32 filled = 0;
    while (take_line(&c, &line)) {
        StringTokenizer words;
        string_tokenizer_init(&words, line, k_blanks);
        String first, name;
        if (!string_tokenize_next(&words, &first) || !word_is(first, "component")) continue;
        if (filled == count) return refuse(error, c.line, "a component's fields run past the text", FMT_ARGS());
        const TypeDesc* type = component_type(&words, c.line, "component", &name, error);
        if (!type || !read_component_row(&c, &rows[filled], type, name, b, error)) return 0;
        if (types && filled < ENTITY_TEXT_MAX_FOUND_TYPES) types[filled] = type;
        filled++;
    }
    entity->components.size = filled * (u32)sizeof(SceneComponentBlob);
    if (found) *found = filled < ENTITY_TEXT_MAX_FOUND_TYPES ? filled : ENTITY_TEXT_MAX_FOUND_TYPES;
    return 1;
}

i32 entity_text_component_hashes(String text, EntityTextHashList* hashes) {
    QvtextCursor c = {text.value, text.len, 0, 0};
    String line;
    while (take_line(&c, &line)) {
        StringTokenizer words;
        string_tokenizer_init(&words, line, k_blanks);
        String first, name;
        if (!string_tokenize_next(&words, &first) || !word_is(first, "component") ||
            !string_tokenize_next(&words, &name))
            continue;
        if (hashes->count == hashes->capacity) {
            void* grown = array_grow(hashes->items, &hashes->capacity, hashes->count + 1, 4, hashes->capacity_limit,
                                     hashes->allocator, 0);
            if (!grown || hashes->count == hashes->capacity) return 0;
            hashes->items = (u32*)grown;
        }
        hashes->items[hashes->count++] = scene_stable_type_hash(name);
    }
    return 1;
}
