// The scene text reader: line classes, the chunk and single-entity forms, override spans, the
// component hash list, and refusals with their line numbers.
#include "engine/assets/cook/entity_cook_text.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "scene_test_support.h"
#include "support/test_arena.h"

namespace {

// Each line is classified twice from the same text: its kind, from the leading word and the column
// it starts in, and whether it is a top line at all. The two answers are independent, as "entityx
// 5" is a top line of no known kind, and an indented "component" is a known kind but not a top
// line.
TEST(EntityCookText, line_kinds_follow_keyword_and_column) {
    struct Case {
        const char* line;
        u32 kind;
        u32 top;
    } cases[] = {
        {"entity 5", ENTITY_TEXT_LINE_ENTITY, 1},
        {"  entity 5", ENTITY_TEXT_LINE_OTHER, 0},  // indented keywords are not keyword lines
        {"component SceneTestPos", ENTITY_TEXT_LINE_COMPONENT, 1},
        {"\tcomponent SceneTestPos", ENTITY_TEXT_LINE_COMPONENT, 0},  // except "component"
        {"override 1 SceneTestPos", ENTITY_TEXT_LINE_OVERRIDE, 1},
        {" override 1 SceneTestPos", ENTITY_TEXT_LINE_OTHER, 0},
        {"remove 3", ENTITY_TEXT_LINE_REMOVE, 1},
        {"remove_component 3 X", ENTITY_TEXT_LINE_REMOVE_COMPONENT, 1},
        {"entityx 5", ENTITY_TEXT_LINE_OTHER, 1},  // whole words only
        {"Entity 5", ENTITY_TEXT_LINE_OTHER, 1},   // case matters
        {"", ENTITY_TEXT_LINE_OTHER, 0},
    };
    for (const Case& c : cases) {
        String line = {c.line, (u32)strlen(c.line)};
        // The tokenizer is set up anew for each line and has read nothing yet, because the kind is
        // decided by the first word; the raw line is passed beside it since the words alone no
        // longer show the indent.
        StringTokenizer words;
        string_tokenizer_init(&words, line, " \t");
        EXPECT_EQ(entity_text_line_kind(line, &words), c.kind) << c.line;
        EXPECT_EQ(entity_text_line_is_top(line), c.top) << c.line;
    }
}

// The expectations below depend on this text's irregular parts: a line before the first entity,
// letters inside an id, a component type given twice, an override without fields and an entity
// without an id.
const char k_chunk[] =
    "type EntityChunk\nversion 7\n---\n"
    "ignored before the first entity\n"
    "entity 12ab3\n"
    "  component SceneTestPos\n    x 1.5\n    z -2\n"
    "  component SceneTestWords\n    b 9\n"
    "  component SceneTestPos\n    y 4\n"
    "override 77 SceneTestWords\n  a 1\n  b 2\n  d 4\n"
    "override 78 SceneTestWords\n"
    "remove 90\n"
    "remove_component 91 NoSuchType\n"
    "entity\n"
    "  component EcsParent\n    parent 123\n";

// The whole set of checks runs once with LF and once with CRLF line ends, so a carriage return
// must not leak into a type name, a number or the separator.
TEST(EntityCookText, chunk_text_reads_entities_rows_overrides_and_removals) {
    scene_test_types();
    for (bool crlf : {false, true}) {
        std::string text = k_chunk;
        // After the insertion the newline sits at at + 1, so the step of 2 moves past it. A step
        // of 1 would find the same newline again and never finish.
        if (crlf)
            for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; at += 2) text.insert(at, "\r");
        TestArena a;
        BlobBuilder b;
        blob_builder_begin(&b);
        EntityChunkText* root = nullptr;
        u32 version = 0;
        ASSERT_EQ(entity_chunk_text_parse(String{text.data(), (u32)text.size()}, &root, &version, &b, nullptr), 1);
        EXPECT_EQ(version, 7u);
        void* blob = nullptr;
        u32 size = 0;
        blob_builder_finish(&b, a.get(), &blob, &size);
        // The checks read the finished blob, not the builder's copy that the parse handed out; the
        // root lies at the very start of the blob.
        root = (EntityChunkText*)blob;
        u32 n = 0;
        const EntityBlobAsset* e = scene_test_items<EntityBlobAsset>(root->entities, "EntityBlobAsset", &n);
        ASSERT_EQ(n, 2u);
        EXPECT_EQ(e[0].stable_id, 123u);  // digits only
        EXPECT_EQ(e[1].stable_id, 0u);    // no id word
        u32 rows = 0;
        const SceneComponentBlob* c =
            scene_test_items<SceneComponentBlob>(e[0].components, "SceneComponentBlob", &rows);
        ASSERT_EQ(rows, 3u);  // the second SceneTestPos stays a row of its own
        EXPECT_EQ(c[0].stable_type_hash, blob_type_hash("SceneTestPos"));
        EXPECT_EQ(c[0].data_size, sizeof(SceneTestPos));
        u32 bytes = 0;
        const SceneTestPos* p = scene_test_items<SceneTestPos>(c[0].data, "u8", &bytes);
        EXPECT_EQ(p->x, 1.5f);
        // No y line exists in this component, and the field reads zero. The later SceneTestPos
        // with y 4 does not fill it in.
        EXPECT_EQ(p->y, 0.0f);
        EXPECT_EQ(p->z, -2.0f);
        EXPECT_EQ(c[1].stable_type_hash, blob_type_hash("SceneTestWords"));
        EXPECT_EQ(((const SceneTestWords*)blob_rel_resolve(&c[1].data))->b, 9u);
        EXPECT_EQ(((const SceneTestPos*)blob_rel_resolve(&c[2].data))->y, 4.0f);

        // Overrides and removals belong to the entity they follow. All of them stand between the
        // two entity lines, so they are found on e[0].
        u32 no = 0;
        const PrefabOverrideBlob* o = scene_test_items<PrefabOverrideBlob>(e[0].overrides, "PrefabOverrideBlob", &no);
        ASSERT_EQ(no, 2u);
        EXPECT_EQ(o[0].target_sid, 77u);
        EXPECT_EQ(o[0].flags, 0u);
        const SceneTestWords* w = (const SceneTestWords*)blob_rel_resolve(&o[0].row);
        // The sum is 1 + 2 + 0 + 4: the row is full size, and c, which has no line, stays zero.
        // Only the spans tell such a zero from one that was written.
        EXPECT_EQ(w->a + w->b + w->c + w->d, 7u);
        u32 ns = 0;
        const PrefabFieldSpan* spans = scene_test_items<PrefabFieldSpan>(o[0].spans, "PrefabFieldSpan", &ns);
        // The fields are four bytes each. a at 0 and b at 4 touch and become one span of 8 bytes;
        // c at 8 is not written, so d at 12 starts a second span.
        ASSERT_EQ(ns, 2u);  // a and b merge; d stands apart
        EXPECT_EQ(spans[0].offset, 0u);
        EXPECT_EQ(spans[0].size, 8u);
        EXPECT_EQ(spans[1].offset, 12u);
        EXPECT_EQ(spans[1].size, 4u);
        EXPECT_EQ(o[1].spans.size, 0u);  // no field lines: a zero row, no spans
        EXPECT_EQ(o[1].row.size, sizeof(SceneTestWords));
        u32 nr = 0;
        EXPECT_EQ(*scene_test_items<u64>(e[0].removed, "u64", &nr), 90u);
        const PrefabRemovedComponent* rc =
            scene_test_items<PrefabRemovedComponent>(e[0].removed_components, "PrefabRemovedComponent", &nr);
        ASSERT_EQ(nr, 1u);
        EXPECT_EQ(rc->target_sid, 91u);
        EXPECT_EQ(rc->component_hash, blob_type_hash("NoSuchType"));  // stored whether known or not
        const SceneComponentBlob* parent =
            scene_test_items<SceneComponentBlob>(e[1].components, "SceneComponentBlob", &rows);
        EXPECT_EQ(((const SceneTestParent*)blob_rel_resolve(&parent->data))->parent, 123u);
    }
}

TEST(EntityCookText, header_without_entities_gives_an_empty_chunk) {
    TestArena a;
    u32 size = 0;
    EntityTextError error;
    // The header here has no type line, and the parse still succeeds: this form needs only the
    // separator.
    EntityChunkText* root = scene_test_parse("version 1\n---\n", a.get(), &size, &error);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->entities.size, 0u);
    // Even an empty array carries the hash of its item type.
    EXPECT_EQ(root->entities.typehash, blob_type_hash("EntityBlobAsset"));
}

// Lines count from 1 and include the header and the separator. Without a separator the error names
// the last line, 2 in the first case. Most of the other cases pair a line number with part of the
// message, so a refusal for another reason does not pass.
TEST(EntityCookText, refusals_name_the_line) {
    struct Case {
        const char* text;
        u32 line;
        const char* reason;
    } cases[] = {
        {"version 1\nentity 1\n", 2, "no '---'"},
        {"---\nentity 1\n  component NoSuchType\n", 3, "unknown component type 'NoSuchType'"},
        {"---\nentity 1\n  component\n", 3, "without a component type"},
        {"---\nentity 1\noverride 5\n", 3, "without a component type"},
        {"---\nentity 1\noverride\n", 3, "without a stable id"},
        {"---\nentity 1\nremove\n", 3, "without a stable id"},
        {"---\nentity 1\nremove_component 4\n", 3, "without a component type"},
        // A field out of declaration order, and one repeated: the line of the offending field.
        {"---\nentity 1\n  component SceneTestWords\n    c 1\n    a 2\n", 5, "SceneTestWords"},
        {"---\nentity 1\n  component SceneTestWords\n    b 1\n    b 2\n", 5, "SceneTestWords"},
        // A number beyond its float's range.
        {"---\nentity 1\n  component SceneTestPos\n    x 1e39\n", 4, "SceneTestPos"},
        // An array count the text cannot back.
        {"---\nentity 1\n  component SceneTestMesh\n    weights 4000000000 1\n", 4, "SceneTestMesh"},
        // A refused value stays its own line's fault when a later field follows it.
        {"---\nentity 1\n  component SceneTestWords\n    a 4294967296\n    b 1\n", 4, "SceneTestWords"},
        {"---\nentity 1\n  component SceneTestPos\n    x 1e39\n    z 1\n", 4, "SceneTestPos"},
        {"---\nentity 1\n  component SceneTestMesh\n    weights 4000000000 1\n    targets 1 1\n", 4, "SceneTestMesh"},
        {"---\nentity 1\noverride 3 SceneTestWords\n  b 4294967296\n  c 1\n", 4, "SceneTestWords"},
        {"---\nentity 1\noverride 3 SceneTestWords\n  c 1\n  b 1\n", 5, "SceneTestWords"},
    };
    for (const Case& c : cases) {
        TestArena a;
        u32 size = 0;
        EntityTextError error;
        EXPECT_EQ(scene_test_parse(c.text, a.get(), &size, &error), nullptr) << c.text;
        EXPECT_EQ(error.line, c.line) << c.text;
        EXPECT_NE(strstr(error.message, c.reason), nullptr) << c.text << " -> " << error.message;
    }
}

// This form describes one entity without an entity line: stable_id and component lines stand in
// the first column, in any order, and the parse also hands back the component types it met.
TEST(EntityCookText, single_entity_form_reads_stable_id_and_types) {
    scene_test_types();
    std::string text =
        "---\nstable_id 4\ncomponent SceneTestPos\n  x 2\nstable_id 9\ncomponent EcsParent\n  parent 3\n";
    BlobBuilder b;
    blob_builder_begin(&b);
    EntityBlobAsset* root = nullptr;
    // The array is sized by the reader's own limit, and found says how many entries were filled,
    // in the order of the component lines.
    const TypeDesc* types[ENTITY_TEXT_MAX_FOUND_TYPES] = {};
    u32 found = 0;
    ASSERT_EQ(entity_text_parse(String{text.data(), (u32)text.size()}, &root, nullptr, &b, types, &found, nullptr), 1);
    EXPECT_EQ(root->stable_id, 9u);  // the last stable_id line counts
    ASSERT_EQ(found, 2u);
    EXPECT_STREQ(types[0]->name, "SceneTestPos");
    EXPECT_STREQ(types[1]->name, "EcsParent");
    // The root is checked before this call because it was built in b and no finished blob is made
    // from it.
    blob_builder_end(&b);
}

// This scan is looser than the chunk reader. It takes component lines before the separator and at
// any indent, keeps repeats in text order, and passes over a component line with no type, which
// the chunk reader refuses. The names need not be known types, since only their hashes are stored.
TEST(EntityCookText, component_hashes_list_every_component_line) {
    TestArena a;
    EntityTextHashList list = {};
    // The list starts zeroed and gets its memory from this allocator, so the arena has to outlive
    // the checks on its items.
    list.allocator = a.get();
    std::string text = "component InHeader\n---\nentity 1\n  component B\n  component B\ncomponent\n";
    ASSERT_EQ(entity_text_component_hashes(String{text.data(), (u32)text.size()}, &list), 1);
    ASSERT_EQ(list.count, 3u);
    EXPECT_EQ(list.items[0], blob_type_hash("InHeader"));
    EXPECT_EQ(list.items[1], blob_type_hash("B"));
    EXPECT_EQ(list.items[2], blob_type_hash("B"));
}

}  // namespace
