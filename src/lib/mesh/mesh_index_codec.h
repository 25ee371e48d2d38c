// mesh_index_codec: the triangle-list index stream of cooked submeshes (header byte 0xE1, the
// glTF EXT_meshopt_compression triangle mode): one code byte per triangle naming an edge and a
// vertex from two 16-entry FIFOs, explicit indices as zig-zag varints against the last explicit
// one, and the 16-byte code-aux table at the end.
// Callers: the submesh encoder (encode, then decode at once: the vertex codec is built from the
// decoded order, which may rotate a triangle's corners); renderers when a submesh loads.
// Threads: any; pure functions over caller memory, no allocation (the decoder keeps about 7 KiB of
// state on the stack).
// Never: the encoder checks no bounds (the caller sizes the output with the bound); the decoder
// never reads outside the stream or writes outside the index list, and refuses a stream whose
// header, code bytes or data length disagree with the triangle count.
#pragma once

#include "lib/base.h"

#define QV_MESH_INDEX_HEADER 0xE1u
#define QV_MESH_INDEX_TABLE_SIZE 16u

// (index count / 3) x 17 + 17: header, table, and per triangle a code byte, a code-aux byte and
// three five-byte varints.
u32 mesh_index_encode_bound(u32 index_count);
// Encodes index_count / 3 triangles (a trailing one or two indices are not coded) into out, which
// holds mesh_index_encode_bound bytes; returns the bytes written (17 for no triangles).
u32 mesh_index_encode(const u16* indices, u32 index_count, u8* out);
// Decodes index_count / 3 triangles from length bytes into out (index_count entries; a trailing
// one or two are set to 0). 1 on success; 0 with the whole output zeroed when the header is not
// 0xE1, the stream is shorter than its code bytes and table, a varint runs past the data, the
// data is not used up exactly, or a decoded index does not fit 16 bits.
i32 mesh_index_decode(const u8* data, u32 length, u32 index_count, u16* out);
