// blob_copy.h: the deep copy's recursion through a type description, behind blob_clone_edit_array
// and blob_clone_set_string: records, fields, arrays, elements, strings and asset references copied
// into a new builder, with at most one edit applied on the way, and the defaults written for
// inserted elements.
// Callers: blob_asset.cpp only (and its tests).
// Threads: as the builder it writes into: one lane.
// Never: reached from another library; follows a reference outside the source blob unchecked.
#pragma once

#include "lib/base.h"
#include "lib/blob_asset.h"

struct FieldDesc;
struct TypeDesc;

// What a deep copy changes: one array (by the address of its BlobPtr in the source) or one string
// (by the address of its StringBlob in the source).
struct BlobEdit {
    const BlobPtr* array;
    const void* default_data;  // element value for inserted or missing elements; null: zeros
    u32 default_size;
    u32 op;  // BlobEditOp
    u32 i;
    u32 j;
    const StringBlob* string;
    const char* text;
    u32 text_len;
    u32 default_string_used;  // the default text goes to the first string written only
};

void blob_copy_struct(BlobBuilder* b, const TypeDesc* type, const u8* src, u8* dst, BlobEdit* edit);
// src_record and dst_record are the records holding the field (a union reads its selector there).
void blob_copy_field(BlobBuilder* b, const TypeDesc* record, const FieldDesc* field, const u8* src_record,
                     u8* dst_record, BlobEdit* edit);
void blob_copy_array(BlobBuilder* b, const FieldDesc* field, const BlobPtr* src, BlobPtr* dst, bool edited,
                     BlobEdit* edit);
void blob_copy_element(BlobBuilder* b, const FieldDesc* field, const u8* src, u8* dst, u32 type_size, BlobEdit* edit);
void blob_copy_string(BlobBuilder* b, const StringBlob* src, StringBlob* dst, BlobEdit* edit);
void blob_copy_asset_ref(BlobBuilder* b, const BlobAssetRef* src, BlobAssetRef* dst, BlobEdit* edit);
void blob_write_default(BlobBuilder* b, const FieldDesc* field, u8* dst, u32 type_size, BlobEdit* edit);
void blob_write_field_default(BlobBuilder* b, const FieldDesc* field, u8* dst, BlobEdit* edit);
void blob_write_struct_default(BlobBuilder* b, const TypeDesc* type, u8* dst, BlobEdit* edit);
