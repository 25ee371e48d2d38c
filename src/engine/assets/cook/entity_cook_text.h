// entity_cook_text: the scene text reader. Scene chunk and prefab texts (written by hand or by
// tools) parse into the records of entity_cook_records.h: a whole chunk into an EntityChunkText, or
// a text of one entity into an EntityBlobAsset. Component types are found by name in the type
// table and their bodies are read by the typed-text field reader, so a component's fields are
// written exactly as in a ".qvt" file of that type.
//
// Text: a header ("version N"; other lines ignored) ended by the first line starting with "---"
// in column 0, then the body. Chunk body lines: "entity <id>" (column 0) starts an entity;
// "component <Type>" (any indentation) adds a component whose field lines follow; "override <id>
// <Type>" (column 0) sets fields of a component of the prefab's entity <id>; "remove <id>" and
// "remove_component <id> <Type>" (column 0) remove an entity or a component of the prefab. Ids
// are their digits read in order (12ab3 is 123). The single-entity form has "stable_id <id>" and
// component lines only.
//
// Callers: the scene and prefab cook; tools that list the component types a text names.
// Threads: the calling thread only; the builder and the scratch range lists are its arenas.
// Errors: a refused text gives 0 and, when the caller passes an EntityTextError, the line and the
// reason. Refused: no "---" line, an unknown or non-portable component type, a keyword line that
// lacks its words, a field the typed-text reader refuses (out of order, out of range, a count
// beyond the text), more rows than a u32 blob size holds. Only the typed-text reader and the
// portability check log (under "lib" and "assets"); this reader logs nothing itself.
// Never: allocates before it has counted what it allocates, keeps the text, or stores the result
// (it lives in the caller's builder, in scratch memory).
#pragma once

#include "engine/assets/cook/entity_cook_records.h"
#include "lib/base.h"
#include "lib/data/qvtext.h"
#include "lib/memory.h"
#include "lib/string_builder.h"

struct BlobBuilder;

enum EntityTextLineKind {
    ENTITY_TEXT_LINE_OTHER = 0,
    ENTITY_TEXT_LINE_ENTITY = 1,
    ENTITY_TEXT_LINE_COMPONENT = 2,
    ENTITY_TEXT_LINE_OVERRIDE = 3,
    ENTITY_TEXT_LINE_REMOVE = 4,
    ENTITY_TEXT_LINE_REMOVE_COMPONENT = 5,
};

#define ENTITY_TEXT_MAX_FOUND_TYPES 64u

// Why a text was refused: the 1-based line and one sentence.
struct EntityTextError {
    u32 line;
    char message[200];
};

// A growable u32 list (capacity from 8, doubling, never past capacity_limit when it is not 0).
struct EntityTextHashList {
    u32 capacity;
    u32 count;
    u32 capacity_limit;
    u32* items;
    Allocator* allocator;
};

// Parses a chunk text: the 72-byte root at the start of the builder (*root), the version (0 when
// none). 1, or 0 when refused (error filled when given).
i32 entity_chunk_text_parse(String text, EntityChunkText** root, u32* version, BlobBuilder* builder,
                            EntityTextError* error);
// Parses the single-entity form into a 128-byte root; types (when given) receives the descriptions
// of the first 64 components found, found (when given) their count.
i32 entity_text_parse(String text, EntityBlobAsset** root, u32* version, BlobBuilder* builder, const TypeDesc** types,
                      u32* found, EntityTextError* error);
// Reads one entity's lines (the cursor stands after its entity line; the caller set stable_id) and
// leaves the cursor on the next entity line.
i32 entity_text_parse_entity(QvtextCursor* reader, EntityBlobAsset* entity, BlobBuilder* builder,
                             EntityTextError* error);

// The line's class; words is a tokenizer over the line, left after the first word.
u32 entity_text_line_kind(String line, StringTokenizer* words);
// 1 when the line is not empty and its first byte is neither a blank nor a tab.
u32 entity_text_line_is_top(String line);
// Appends the FNV-1a 32 of the second word of every line (header included) whose first word is
// "component"; duplicates stay. 0 when the list cannot grow.
i32 entity_text_component_hashes(String text, EntityTextHashList* hashes);
