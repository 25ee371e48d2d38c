// reflect_clone.h: flat snapshots of reflected values. A snapshot is one byte string that holds a
// value and everything it owns (strings, arrays, owned blobs), field by field; restoring writes it
// back into a live value. The undo history keeps its before and after states as snapshots.
// Callers: the undo history, editors and tools.
// Threads: no shared state; a snapshot may be written on one thread and restored on another, but
// restoring writes into the live value and must not race with its other users.
// Never: keeps an address of text a snapshot owns: strings of every form, text pointers included,
// are stored as their bytes, so freeing the live text after a snapshot leaves the snapshot whole.
// Never writes past a plain array's live elements (it has no capacity to grow into).
//
// Snapshot of a value: a blob asset (first field its BlobAssetHeader) is its asset_size bytes; a
// type that owns nothing is its size bytes; any other type is each field's piece in order:
//   text pointer or String: u32 length (0xFFFFFFFF for a null text pointer), then the bytes;
//   blob array: its BlobPtr; plain or growable array: u32 count, then the elements (each one's
//   snapshot for records that own data, else count x element size bytes);
//   fixed array of owning records: the count prefix, then every element's snapshot;
//   pointer to a blob asset: u32 asset_size (0 for none or another target), then the blob;
//   record in place: its snapshot when it owns data; anything else: the field's bytes.
#pragma once

#include "lib/base.h"
#include "lib/type_desc.h"

struct Allocator;

// 1 when a field of the type, directly or in nested records and fixed arrays of records, is a
// string of any form, an array that is not a blob array, or a pointer to a record.
i32 type_has_owned_data(const TypeDesc* type);
// 1 when the type has fields and the first is its BlobAssetHeader.
i32 type_is_blob_asset(const TypeDesc* type);
// The union's storage size, 0 for a field that is not a union.
u32 field_union_size(const FieldDesc* field);

// Bytes of the value's snapshot (0 for no type).
u32 reflect_snapshot_size(const TypeDesc* type, const void* value);
// Writes the snapshot (dst holds reflect_snapshot_size bytes); returns the bytes written.
u32 reflect_snapshot_write(const TypeDesc* type, const void* value, void* dst);
// Restores a snapshot into a live value; returns the snapshot bytes consumed. Restored texts that
// differ from the live ones are new copies from fallback (required then: its absence is a broken
// invariant); old texts are not freed. A growable array grows through its own allocator.
u32 reflect_snapshot_restore(const TypeDesc* type, void* live, const void* snapshot, Allocator* fallback);

// The per-field steps of the three above.
u32 reflect_field_snapshot_size(const FieldDesc* field, const void* record);
u32 reflect_field_snapshot_write(const FieldDesc* field, const void* record, void* dst);
u32 reflect_clone(const FieldDesc* field, void* record, const void* piece, Allocator* fallback);
