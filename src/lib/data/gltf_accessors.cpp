// gltf_accessors.cpp: glTF buffer views and accessors: their readers, the range-checked lookups,
// the conversions to floats, joints and indices, and the animation section with its key loads.
#include <stddef.h>
#include <string.h>

#include "lib/byte_order.h"
#include "lib/data/internal/gltf_read.h"
#include "lib/memory.h"
#include "os/os_log.h"

// Turns the stored bytes of glTF accessors into float, u16 and index arrays, and joins animation
// channels to their samplers and keys. A read looks up the accessor, checks its component type and
// byte ranges, and at load time charges the decode budget before it allocates; stored elements are
// converted first and sparse ones then written over them. Failed lookups raise the sticky
// data->error, which gltf_load_animation also reports. The member tables tell the JSON record
// reader where each value goes; animation_finish then pays for all keys and values, so later
// animation loads decode without charging.
u32 gltf_component_size(u32 component_type) {
    switch (component_type) {
        case GLTF_COMPONENT_I16:
        case GLTF_COMPONENT_U16:
            return 2;
        case GLTF_COMPONENT_U32:
        case GLTF_COMPONENT_F32:
            return 4;
        // Both byte types land here, and so does a code outside the enum. The readers refuse such
        // a code through components_hold before they touch any bytes with this size.
        default:
            return 1;
    }
}

u32 gltf_type_components(u32 type) {
    // Indexed by GltfAccessorType, so the order must follow that enum. GLTF_TYPE_UNKNOWN (5) lies
    // past the end and counts as one component, which keeps size sums defined for an accessor that
    // gltf_accessor will not hand out.
    static const u32 components[] = {1, 2, 3, 4, 16};
    return type < 5 ? components[type] : 1;
}

f32 gltf_component_to_float(const u8* p, u32 component_type, u32 normalized) {
    switch (component_type) {
        case GLTF_COMPONENT_I8: {
            f32 v = (f32)(i8)p[0];
            if (!normalized) return v;
            v *= 1.0f / 127.0f;
            // Signed bytes reach one step further down than up: -127 scales to -1, but -128 would
            // give about -1.008 and is pulled up to -1.
            return v < -1.0f ? -1.0f : v;
        }
        case GLTF_COMPONENT_U8:
            return normalized ? (f32)p[0] * (1.0f / 255.0f) : (f32)p[0];
        case GLTF_COMPONENT_I16: {
            // The cast restores the sign of the two little-endian bytes: FF FF loads as 65535 and
            // becomes -1.
            f32 v = (f32)(i16)load_le16(p);
            if (!normalized) return v;
            v *= 1.0f / 32767.0f;
            // Same clamp as for bytes: -32768 / 32767 falls just below -1.
            return v < -1.0f ? -1.0f : v;
        }
        case GLTF_COMPONENT_U16:
            return normalized ? (f32)load_le16(p) * (1.0f / 65535.0f) : (f32)load_le16(p);
        case GLTF_COMPONENT_U32:
            // A float keeps 24 significant bits, so large values round: 16777217 becomes 16777216.
            // The normalized flag has no effect on this type.
            return (f32)load_le32(p);
        case GLTF_COMPONENT_F32: {
            u32 bits = load_le32(p);
            f32 v;
            // Copying the bit pattern avoids reading an f32 through a byte pointer, which may be
            // unaligned and would break the aliasing rules. The stored bytes 00 00 80 3F come out
            // as 1.0.
            memcpy(&v, &bits, 4);
            return v;
        }
        default:
            return 0.0f;
    }
}

// Widens one stored integer to u32. Signed and float types come back as 0, which looks like a real
// index, so callers check the type with components_hold first.
static u32 read_unsigned(const u8* p, u32 component_type) {
    switch (component_type) {
        case GLTF_COMPONENT_U8:
            return p[0];
        case GLTF_COMPONENT_U16:
            return load_le16(p);
        case GLTF_COMPONENT_U32:
            return load_le32(p);
        default:
            return 0;
    }
}

// ---- Lookups ----

const GltfAccessor* gltf_accessor(GltfData* data, i32 index) {
    // Without a GltfData there is no error flag to raise; the log line and the null result are the
    // only signs of this failure.
    if (!data) {
        QV_LOG_ERROR("lib", "gltf: accessor index % out of range (% present)", index, 0u);
        return nullptr;
    }
    if (index < 0 || (u32)index >= data->accessor_count) {
        QV_LOG_ERROR("lib", "gltf: accessor index % out of range (% present)", index, data->accessor_count);
        data->error = 1;
        return nullptr;
    }
    if (data->accessors[index].type == GLTF_TYPE_UNKNOWN) {
        // Read as scalars it would pass for indices or weights with other values than the file's.
        QV_LOG_ERROR("lib", "gltf: accessor % has a type the reader does not know", index);
        data->error = 1;
        return nullptr;
    }
    return &data->accessors[index];
}

// Returns components times elements, or 0 both for an empty accessor and for one past the limit;
// only the second raises the error. The product is taken in 64 bits because a MAT4 accessor of
// 268435456 elements has 4294967296 scalars, which would wrap to 0 in 32 bits and pass for empty.
u32 gltf_accessor_scalars(GltfData* data, const GltfAccessor* accessor) {
    u64 scalars = (u64)gltf_type_components(accessor->type) * accessor->count;
    if (scalars > QV_GLTF_SCALAR_LIMIT) {
        QV_LOG_ERROR("lib", "gltf: accessor of % elements exceeds the % scalar limit", accessor->count,
                     QV_GLTF_SCALAR_LIMIT);
        data->error = 1;
        return 0;
    }
    return (u32)scalars;
}

// Checks that the view exists and that its buffer holds data, but not that the view lies inside
// that buffer; gltf_view_bytes does that once it knows the range wanted.
const GltfBufferView* gltf_buffer_view(GltfData* data, i32 index) {
    if (index < 0 || (u32)index >= data->view_count) {
        QV_LOG_ERROR("lib", "gltf: bufferView index % out of range (% present)", index, data->view_count);
        data->error = 1;
        return nullptr;
    }
    const GltfBufferView* view = &data->views[index];
    if (view->buffer >= data->buffer_count || !data->buffer_data[view->buffer]) {
        QV_LOG_ERROR("lib", "gltf: bufferView % names buffer % of %, which holds no data", index, view->buffer,
                     data->buffer_count);
        data->error = 1;
        return nullptr;
    }
    return view;
}

const u8* gltf_view_bytes(GltfData* data, i32 view_index, u64 offset, u64 length) {
    const GltfBufferView* view = gltf_buffer_view(data, view_index);
    if (!view) return nullptr;
    u32 buffer_size = data->buffer_sizes[view->buffer];
    // Two ranges must hold: the view inside its buffer, and the request inside the view. A view of
    // 50 bytes at 100 fails in a 140 byte buffer (150 > 140), and 12 bytes at offset 40 fail in a
    // 50 byte view (52 > 50). The sums are 64-bit so that large u32 offsets cannot wrap past the
    // test.
    if ((u64)view->byte_offset + view->byte_length > buffer_size || offset + length > view->byte_length) {
        QV_LOG_ERROR("lib", "gltf: bufferView % reads bytes %..% past its end (view % bytes at %, buffer % bytes)",
                     view_index, offset, offset + length, view->byte_length, view->byte_offset, buffer_size);
        data->error = 1;
        return nullptr;
    }
    return data->buffer_data[view->buffer] + view->byte_offset + offset;
}

// The last element needs only its own bytes, not a full stride: three 12 byte elements at stride
// 16 span 16 * 2 + 12 = 44 bytes, not 48, so interleaved data may end right after its last
// element. Zero elements span nothing, which also keeps count - 1 from wrapping. With u32 counts
// and strides and elements of at most 64 bytes, the result plus a u32 offset still fits 64 bits.
u64 gltf_span_bytes(u64 count, u64 stride, u64 element_size) {
    return count ? stride * (count - 1) + element_size : 0;
}

// Finds the first element and the distance between elements. A null result has two meanings that
// ok tells apart: with ok 1 the accessor has no buffer view and its base is zeros; with ok 0 a
// lookup failed and the error is raised. Callers must test ok before they test the pointer.
const u8* gltf_accessor_data(GltfData* data, const GltfAccessor* accessor, u32 element_size, u32* stride, i32* ok) {
    *stride = element_size;
    *ok = 1;
    // Only -1 stands for an absent view. Any other negative index goes on to gltf_buffer_view and
    // fails there.
    if (accessor->buffer_view == -1) return nullptr;
    const GltfBufferView* view = gltf_buffer_view(data, accessor->buffer_view);
    if (!view) {
        *ok = 0;
        return nullptr;
    }
    if (view->byte_stride && view->byte_stride < element_size) {
        // Elements would overlap: each would read part of the next one's bytes.
        QV_LOG_ERROR("lib", "gltf: bufferView % has a stride of % bytes, under its accessor's % byte elements",
                     accessor->buffer_view, view->byte_stride, element_size);
        data->error = 1;
        *ok = 0;
        return nullptr;
    }
    if (view->byte_stride) *stride = view->byte_stride;
    // The whole span from the first to the last element is checked here once, so the conversion
    // loops can step through it without testing each read.
    const u8* p = gltf_view_bytes(data, accessor->buffer_view, accessor->byte_offset,
                                  gltf_span_bytes(accessor->count, *stride, element_size));
    if (!p) *ok = 0;
    return p;
}

// ---- Decode budget ----

// Takes size bytes of the document's decode budget; false after an ERROR line (raising the data
// error) when fewer are left.
static bool decode_charge(GltfData* data, u64 size) {
    // The comparison comes before the subtraction because decode_left is unsigned and would wrap
    // to a huge budget. A charge equal to what is left passes, and a refused one takes nothing.
    if (size > data->decode_left) {
        QV_LOG_ERROR("lib", "gltf: decoding % more bytes passes the document's decode budget (% bytes left)", size,
                     data->decode_left);
        data->error = 1;
        return false;
    }
    data->decode_left -= size;
    return true;
}

// The bytes an accessor's floats take; 0 for an index no accessor has or one past the scalar limit
// (its read fails before it decodes).
static u64 float_bytes(const GltfData* data, i32 index) {
    // Unlike gltf_accessor this stays silent and raises no error, since animation_finish also asks
    // for channels whose input and output are still -1.
    if (index < 0 || (u32)index >= data->accessor_count) return 0;
    const GltfAccessor* a = &data->accessors[index];
    u64 scalars = (u64)gltf_type_components(a->type) * a->count;
    return scalars > QV_GLTF_SCALAR_LIMIT ? 0 : scalars * 4;
}

// ---- Conversions ----

// Indices and joints (and a sparse accessor's indices) are unsigned integers, floats are any of the
// six component types: another component type would read as zeros.
static bool components_hold(GltfData* data, i32 index, u32 component_type, bool unsigned_only, const char* what) {
    if (component_type == GLTF_COMPONENT_U8 || component_type == GLTF_COMPONENT_U16 ||
        component_type == GLTF_COMPONENT_U32 ||
        (!unsigned_only && (component_type == GLTF_COMPONENT_I8 || component_type == GLTF_COMPONENT_I16 ||
                            component_type == GLTF_COMPONENT_F32)))
        return true;
    QV_LOG_ERROR("lib", "gltf: accessor % of componentType % cannot hold %", index, component_type, what);
    data->error = 1;
    return false;
}

static bool unsigned_components(GltfData* data, i32 index, const GltfAccessor* a, const char* what) {
    return components_hold(data, index, a->component_type, true, what);
}

// A sparse accessor's substituted element indices and their values (element_size bytes each), both
// checked whole; null for an accessor that is not sparse. False after raising the data error.
static bool sparse_views(GltfData* data, i32 index, const GltfAccessor* a, u32 element_size, const u8** indices,
                         const u8** values) {
    *indices = *values = nullptr;
    // A sparse object with a count of zero substitutes nothing, so its views are not looked up and
    // cannot fail the read.
    if (!a->sparse || !a->sparse_count) return true;
    if (!components_hold(data, index, a->sparse_index_component_type, true, "sparse indices")) return false;
    // Both arrays are read tightly packed, whatever stride their views declare. Ten substituted
    // VEC3 floats with u16 indices need 10 * 2 = 20 index bytes and 10 * 12 = 120 value bytes; s
    // is 64-bit so that these products cannot wrap.
    u64 s = a->sparse_count, ic = gltf_component_size(a->sparse_index_component_type);
    *indices = gltf_view_bytes(data, (i32)a->sparse_index_view, a->sparse_index_offset, s * ic);
    *values =
        *indices ? gltf_view_bytes(data, (i32)a->sparse_value_view, a->sparse_value_offset, s * element_size) : nullptr;
    return *indices && *values;
}

// Writes at most capacity floats into the caller's array and returns how many it filled, 0 on
// failure. It does not charge the decode budget; read_floats does that. The lookups that can fail
// all come before the first write, so a failed read leaves the array as it was.
u32 gltf_accessor_floats(GltfData* data, i32 index, f32* floats, u32 capacity) {
    if (!floats) return 0;
    const GltfAccessor* a = gltf_accessor(data, index);
    if (!a || !components_hold(data, index, a->component_type, false, "floats")) return 0;
    u32 n = gltf_type_components(a->type), c = gltf_component_size(a->component_type), e = n * c;
    const u8 *indices = nullptr, *values = nullptr;
    if (!sparse_views(data, index, a, e, &indices, &values)) return 0;
    u32 scalars = gltf_accessor_scalars(data, a);
    if (capacity > scalars) capacity = scalars;
    u32 stride = e;
    i32 ok = 1;
    const u8* base = gltf_accessor_data(data, a, e, &stride, &ok);
    if (!ok) return 0;
    if (!base) {
        // An accessor without a buffer view is all zeros. The caller's array may hold anything, so
        // they are written out before sparse values go on top.
        memset(floats, 0, (size_t)capacity * 4);
    } else {
        u32 written = 0;
        // Capacity may end inside an element: 7 floats of a VEC3 accessor take two whole elements
        // and one component of the third. The outer loop needs no element count, since capacity
        // was already cut down to the accessor's scalars.
        for (u32 j = 0; written < capacity; ++j)
            for (u32 k = 0; k < n && written < capacity; ++k)
                floats[written++] =
                    gltf_component_to_float(base + (u64)stride * j + c * k, a->component_type, a->normalized);
    }
    u32 ic = gltf_component_size(a->sparse_index_component_type);
    // Runs after the base pass so that substituted elements win; if an index appears twice, its
    // later entry stands.
    for (u32 i = 0; indices && i < a->sparse_count; ++i) {
        u64 l = read_unsigned(indices + (u64)i * ic, a->sparse_index_component_type);
        // An element is replaced only if all of it fits. With three components and a capacity of
        // 7, element 1 ends at 6 and is written, while element 2 would end at 9 and is passed
        // over. As l is 64-bit, l + 1 cannot wrap for the index 4294967295.
        if ((l + 1) * n > capacity) continue;
        for (u32 k = 0; k < n; ++k)
            floats[l * n + k] = gltf_component_to_float(values + (u64)i * e + c * k, a->component_type, a->normalized);
    }
    return capacity;
}

// The allocation for reads made during the load. gltf_alloc is not handed the document's data, so
// a refusal is recorded here; otherwise a missing array could pass for one the file never had.
void* gltf_decode_alloc(GltfData* data, Allocator* alloc, u64 size) {
    void* p = gltf_alloc(alloc, size);
    if (!p) data->error = 1;
    return p;
}

// The accessor's floats into *out; false when it has scalars that could not be read. load: a read of
// the load, taken from the decode budget and failing the load when the allocator refuses (an
// animation's keys and values were taken at the load, and a refusal then fails only that call).
static bool read_floats(GltfData* data, i32 index, Allocator* alloc, bool load, GltfFloatArray* out) {
    *out = GltfFloatArray{};
    const GltfAccessor* a = gltf_accessor(data, index);
    u32 scalars = a ? gltf_accessor_scalars(data, a) : 0;
    // Zero scalars can mean a failed lookup, an accessor past the limit or an empty one. Each type
    // has at least one component, so only a count of 0 is a genuine empty result and returns true.
    if (!scalars) return a && a->count == 0;
    // The budget is charged before memory is taken, so an oversized read is refused without using
    // up the allocator. 1000 VEC3 elements cost 3000 * 4 = 12000 bytes.
    if (load && !decode_charge(data, (u64)scalars * 4)) return false;
    u64 size = (u64)scalars * 4;
    f32* floats = (f32*)(load ? gltf_decode_alloc(data, alloc, size) : gltf_alloc(alloc, size));
    if (!floats) return false;
    // The conversion can still fail on the component type, a view or the sparse data. Count and
    // data are then left 0 and null together, while the array and its charge stay spent.
    out->count = gltf_accessor_floats(data, index, floats, scalars);
    out->data = out->count ? floats : nullptr;
    return out->count != 0;
}

// Drops the success flag of read_floats, so an empty accessor and a failed read both return a
// count of 0. Callers that must tell them apart look at data->error.
GltfFloatArray gltf_accessor_read_floats(GltfData* data, i32 index, Allocator* alloc) {
    GltfFloatArray out;
    read_floats(data, index, alloc, true, &out);
    return out;
}

u32 gltf_accessor_read_matrices(GltfData* data, i32 index, f32** matrices, Allocator* alloc) {
    *matrices = nullptr;
    const GltfAccessor* a = gltf_accessor(data, index);
    if (!a) return 0;
    if (a->type != GLTF_TYPE_MAT4) {
        // Read as nothing, the skin would bind with identity matrices in place of the file's.
        QV_LOG_ERROR("lib", "gltf: accessor % of % components cannot hold matrices (they are MAT4)", index,
                     gltf_type_components(a->type));
        data->error = 1;
        return 0;
    }
    GltfFloatArray f = gltf_accessor_read_floats(data, index, alloc);
    if (!f.count) return 0;
    *matrices = f.data;
    // Counts matrices, not floats: 20 joints give 20 here and 320 floats in the array. The read
    // above was given room for the whole accessor, so a nonzero float count means that every
    // matrix was filled.
    return a->count;
}

// Returns the number of u16 values, not of elements: 100 vertices with VEC4 joints give 400. The
// result is 0 and the pointer null for an empty accessor as well as after a failure.
u32 gltf_accessor_read_u16(GltfData* data, i32 index, u16** values, Allocator* alloc) {
    *values = nullptr;
    const GltfAccessor* a = gltf_accessor(data, index);
    if (!a || !unsigned_components(data, index, a, "joints")) return 0;
    u32 scalars = gltf_accessor_scalars(data, a);
    if (!scalars) return 0;
    u32 n = gltf_type_components(a->type), c = gltf_component_size(a->component_type), stride = 0;
    const u8 *sparse_indices = nullptr, *sparse_values = nullptr;
    if (!sparse_views(data, index, a, n * c, &sparse_indices, &sparse_values)) return 0;
    i32 ok = 1;
    const u8* base = gltf_accessor_data(data, a, n * c, &stride, &ok);
    // The charge is for the output, two bytes per value: 400 joint values cost 800 bytes even when
    // the file stores them as single bytes.
    if (!ok || !decode_charge(data, (u64)scalars * 2)) return 0;
    u16* out = (u16*)gltf_decode_alloc(data, alloc, (u64)scalars * 2);
    if (!out) return 0;
    // Without a base the array keeps the zeros it was allocated with, so this relies on the
    // allocator handing out zero-filled memory.
    if (base) {
        for (u32 j = 0, w = 0; j < a->count; ++j)
            for (u32 k = 0; k < n; ++k) {
                u32 v = read_unsigned(base + (u64)stride * j + c * k, a->component_type);
                // Clamped because a plain cast would wrap: 70000 would become 4464, which could
                // pass for an existing joint, while 65535 stays at the top of the range.
                out[w++] = v > 65535 ? 65535 : (u16)v;
            }
    }
    u32 ic = gltf_component_size(a->sparse_index_component_type);
    for (u32 i = 0; sparse_indices && i < a->sparse_count; ++i) {
        u64 l = read_unsigned(sparse_indices + (u64)i * ic, a->sparse_index_component_type);
        if (l >= a->count) continue;  // as for floats: an element the accessor does not have is passed over
        for (u32 k = 0; k < n; ++k) {
            u32 v = read_unsigned(sparse_values + (u64)i * n * c + c * k, a->component_type);
            out[l * n + k] = v > 65535 ? 65535 : (u16)v;
        }
    }
    *values = out;
    return scalars;
}

// Joins the base indices and any sparse replacements into one array. The three outputs are cleared
// first and set only at the end, so a return of 0 leaves a count of 0 and a null pointer.
u32 gltf_accessor_read_indices(GltfData* data, i32 index, u32* index32, u32* count, void** values, Allocator* alloc) {
    *index32 = 0;
    *count = 0;
    *values = nullptr;
    const GltfAccessor* a = gltf_accessor(data, index);
    if (!a || !unsigned_components(data, index, a, "indices")) return 0;
    if (a->type != GLTF_TYPE_SCALAR) {
        QV_LOG_ERROR("lib", "gltf: accessor % of % components cannot hold indices (they are SCALAR)", index,
                     gltf_type_components(a->type));
        data->error = 1;
        return 0;
    }
    if (!gltf_accessor_scalars(data, a)) return 0;
    u32 c = gltf_component_size(a->component_type), stride = 0;
    const u8 *sparse_indices = nullptr, *sparse_values = nullptr;
    if (!sparse_views(data, index, a, c, &sparse_indices, &sparse_values)) return 0;
    i32 ok = 1;
    const u8* base = gltf_accessor_data(data, a, c, &stride, &ok);
    if (!ok) return 0;
    // Only u32 indices keep 32 bits; single bytes are widened to u16, so 300 byte indices produce
    // 600 bytes of output.
    u32 wide = a->component_type == GLTF_COMPONENT_U32;
    u64 size = (u64)a->count * (wide ? 4 : 2);
    if (!decode_charge(data, size)) return 0;
    void* out = gltf_decode_alloc(data, alloc, size);
    if (!out) return 0;
    u32 ic = gltf_component_size(a->sparse_index_component_type);
    // With no base the loop is skipped and the indices stay at the allocation's zeros.
    for (u32 j = 0; base && j < a->count; ++j) {
        u32 v = read_unsigned(base + (u64)stride * j, a->component_type);
        if (wide)
            ((u32*)out)[j] = v;
        else
            ((u16*)out)[j] = (u16)v;
    }
    for (u32 i = 0; sparse_indices && i < a->sparse_count; ++i) {
        u64 l = read_unsigned(sparse_indices + (u64)i * ic, a->sparse_index_component_type);
        // Sparse indices come straight from the file; one at or past the count would write beyond
        // the array that was sized from it.
        if (l >= a->count) continue;
        u32 v = read_unsigned(sparse_values + (u64)i * c, a->component_type);
        if (wide)
            ((u32*)out)[l] = v;
        else
            ((u16*)out)[l] = (u16)v;
    }
    *index32 = wide;
    *count = a->count;
    *values = out;
    // Fits in u32, since the scalar limit caps the array at 268435456 indices of four bytes, which
    // is 1 GiB.
    return (u32)size;
}

// ---- Pass 1 readers ----

static const GltfMember view_members[] = {
    {"buffer", GLTF_MEMBER_U32, offsetof(GltfBufferView, buffer)},
    {"byteOffset", GLTF_MEMBER_U32, offsetof(GltfBufferView, byte_offset)},
    {"byteLength", GLTF_MEMBER_U32, offsetof(GltfBufferView, byte_length)},
    {"byteStride", GLTF_MEMBER_U32, offsetof(GltfBufferView, byte_stride)},
};

// The offsets in view_members are into GltfBufferView, so the record size given here must be that
// of the same type.
const GltfRecordReader gltf_view_reader = {sizeof(GltfBufferView), 0, {view_members, QV_ARRAY_COUNT(view_members), 0}};

// The offsets in the sparse tables are all into GltfAccessor, so the nested JSON objects end up
// flat in the one accessor record.
static const GltfMember sparse_index_members[] = {
    {"bufferView", GLTF_MEMBER_U32, offsetof(GltfAccessor, sparse_index_view)},
    {"byteOffset", GLTF_MEMBER_U32, offsetof(GltfAccessor, sparse_index_offset)},
    {"componentType", GLTF_MEMBER_U32, offsetof(GltfAccessor, sparse_index_component_type)},
};
static const GltfObjectReader sparse_indices = {sparse_index_members, QV_ARRAY_COUNT(sparse_index_members), 0};

static const GltfMember sparse_value_members[] = {
    {"bufferView", GLTF_MEMBER_U32, offsetof(GltfAccessor, sparse_value_view)},
    {"byteOffset", GLTF_MEMBER_U32, offsetof(GltfAccessor, sparse_value_offset)},
};
static const GltfObjectReader sparse_values = {sparse_value_members, QV_ARRAY_COUNT(sparse_value_members), 0};

// The nested entries have offset 0 because their own tables already count from the start of the
// accessor. A nonzero offset here would shift every field they write.
static const GltfMember sparse_members[] = {
    {"count", GLTF_MEMBER_U32, offsetof(GltfAccessor, sparse_count)},
    {.key = "indices", .kind = GLTF_MEMBER_OBJECT, .offset = 0, .object = &sparse_indices},
    {.key = "values", .kind = GLTF_MEMBER_OBJECT, .offset = 0, .object = &sparse_values},
};
static const GltfObjectReader sparse_object = {sparse_members, QV_ARRAY_COUNT(sparse_members), 0};

static const GltfMember accessor_members[] = {
    {"bufferView", GLTF_MEMBER_I32, offsetof(GltfAccessor, buffer_view)},
    {"byteOffset", GLTF_MEMBER_U32, offsetof(GltfAccessor, byte_offset)},
    {"componentType", GLTF_MEMBER_U32, offsetof(GltfAccessor, component_type)},
    {.key = "type", .kind = GLTF_MEMBER_CODE, .offset = offsetof(GltfAccessor, type), .code = gltf_accessor_type},
    {"count", GLTF_MEMBER_U32, offsetof(GltfAccessor, count)},
    {"normalized", GLTF_MEMBER_BOOL, offsetof(GltfAccessor, normalized)},
    {.key = "sparse",
     .kind = GLTF_MEMBER_OBJECT,
     .offset = 0,
     .object = &sparse_object,
     .mark = offsetof(GltfAccessor, sparse),
     .mark_value = 1},
};

// 0 is a valid view index, so a missing bufferView needs its own mark. Left at zero, an accessor
// without one would read the first view's bytes in place of zeros.
static void accessor_start(void* record) {
    ((GltfAccessor*)record)->buffer_view = -1;
}

const GltfRecordReader gltf_accessor_reader = {
    sizeof(GltfAccessor), 0, {accessor_members, QV_ARRAY_COUNT(accessor_members), 0}, accessor_start, nullptr};

// ---- Animations ----

struct AnimationSampler {
    // Accessor indices for the key times and the values; -1 when the JSON names none.
    i32 input;
    i32 output;
    u32 interpolation;  // GltfInterpolation
};

// An animation's object: its channels name samplers, which are resolved once both are read.
struct AnimationSlot {
    GltfAnimation animation;
    // Needed only until animation_finish has copied their fields into the channels, so they live
    // in the slot and not in GltfAnimation.
    AnimationSampler* samplers;
    u32 sampler_count;
};

static const GltfMember sampler_members[] = {
    {"input", GLTF_MEMBER_I32, offsetof(AnimationSampler, input)},
    {"output", GLTF_MEMBER_I32, offsetof(AnimationSampler, output)},
    {.key = "interpolation",
     .kind = GLTF_MEMBER_CODE,
     .offset = offsetof(AnimationSampler, interpolation),
     .code = gltf_interpolation},
};

// Marks both accessors as absent, since 0 would name the first accessor. The interpolation is not
// set here: zero already means LINEAR, the default.
static void sampler_start(void* record) {
    AnimationSampler* s = (AnimationSampler*)record;
    s->input = s->output = -1;
}

// The order of members in a JSON object is not fixed, so samplers may arrive after the channels
// that name them. This reader therefore only stores them in the slot and matches nothing.
static void read_samplers(JsonReader* r, void* record, const GltfReadContext* ctx) {
    static const GltfRecordReader reader = {
        sizeof(AnimationSampler), 0, {sampler_members, QV_ARRAY_COUNT(sampler_members), 0}, sampler_start, nullptr};
    AnimationSlot* slot = (AnimationSlot*)record;
    slot->samplers = (AnimationSampler*)gltf_read_records(r, &reader, &slot->sampler_count, nullptr, ctx);
}

static const GltfMember target_members[] = {
    {"node", GLTF_MEMBER_I32, offsetof(GltfChannel, node)},
    {.key = "path", .kind = GLTF_MEMBER_CODE, .offset = offsetof(GltfChannel, path), .code = gltf_channel_path},
};
static const GltfObjectReader target_object = {target_members, QV_ARRAY_COUNT(target_members), 0};

// The sampler index waits in interpolation until the channel is built.
static const GltfMember channel_members[] = {
    {"sampler", GLTF_MEMBER_U32, offsetof(GltfChannel, interpolation)},
    {.key = "target", .kind = GLTF_MEMBER_OBJECT, .offset = 0, .object = &target_object},
};

// A channel without a target node, or one that never receives its sampler's accessors, keeps -1
// and is told apart from one that uses index 0.
static void channel_start(void* record) {
    GltfChannel* c = (GltfChannel*)record;
    c->node = c->input = c->output = -1;
}

static void read_channels(JsonReader* r, void* record, const GltfReadContext* ctx) {
    static const GltfRecordReader reader = {
        sizeof(GltfChannel), 0, {channel_members, QV_ARRAY_COUNT(channel_members), 0}, channel_start, nullptr};
    GltfAnimation* anim = &((AnimationSlot*)record)->animation;
    u32 counted = 0;
    anim->channels = (GltfChannel*)gltf_read_records(r, &reader, &counted, &anim->channel_count, ctx);
}

static const GltfMember animation_members[] = {
    {"name", GLTF_MEMBER_STRING, offsetof(AnimationSlot, animation.name)},
    {.key = "samplers", .kind = GLTF_MEMBER_CUSTOM, .offset = 0, .read = read_samplers},
    {.key = "channels", .kind = GLTF_MEMBER_CUSTOM, .offset = 0, .read = read_channels},
};

// A channel whose sampler is missing, or whose path or interpolation the reader does not know, is
// skipped: it targets no node and gets no keys, so the animation's other channels load and the
// importers pass over it. The keys and values gltf_load_animation decodes are taken from the
// decode budget here, once, however often the animation is loaded later.
static void animation_finish(void* record, const void* slot_bytes, const GltfReadContext* ctx) {
    GltfAnimation* anim = (GltfAnimation*)record;
    const AnimationSlot* slot = (const AnimationSlot*)slot_bytes;
    const char* name = anim->name ? anim->name : "?";
    for (u32 c = 0; c < anim->channel_count; ++c) {
        GltfChannel* ch = &anim->channels[c];
        u32 sampler = ch->interpolation;
        // Cleared before any of the skip cases, so that a leftover sampler index cannot pass for a
        // code: index 2 would read as CUBICSPLINE.
        ch->interpolation = 0;
        if (sampler >= slot->sampler_count) {
            QV_LOG_WARN("lib", "gltf: animation '%' channel % names sampler % of % \xE2\x80\x94 skipped", name, c,
                        sampler, slot->sampler_count);
            // Input and output still hold the -1 from channel_start, so gltf_load_animation reads
            // nothing for this channel and its zero keys with zero values pass gltf_check_channel.
            ch->node = -1;
        } else if (ch->path == GLTF_PATH_UNKNOWN) {
            QV_LOG_WARN("lib",
                        "gltf: animation '%' channel % targets a path the reader does not know \xE2\x80\x94 skipped",
                        name, c);
            ch->node = -1;
        } else if (slot->samplers[sampler].interpolation == GLTF_INTERP_UNKNOWN) {
            QV_LOG_WARN("lib",
                        "gltf: animation '%' channel % uses sampler %, whose interpolation the reader does not know "
                        "\xE2\x80\x94 skipped",
                        name, c, sampler);
            ch->node = -1;
        } else {
            ch->interpolation = slot->samplers[sampler].interpolation;
            ch->input = slot->samplers[sampler].input;
            ch->output = slot->samplers[sampler].output;
        }
    }
    // Each channel pays for its own keys even when the load will share them. Two channels over the
    // same 100 keys, one VEC3 and one VEC4, cost 400 + 1200 + 400 + 1600 = 3600 bytes, though
    // neighbours sharing keys take only 3200. At most 1 GiB per accessor, the sum cannot overflow
    // 64 bits.
    u64 need = 0;
    for (u32 c = 0; c < anim->channel_count; ++c)
        need += float_bytes(ctx->data, anim->channels[c].input) + float_bytes(ctx->data, anim->channels[c].output);
    // The result can be ignored because a refusal has already raised the data error.
    decode_charge(ctx->data, need);
}

const GltfRecordReader gltf_animation_reader = {sizeof(GltfAnimation),
                                                sizeof(AnimationSlot),
                                                {animation_members, QV_ARRAY_COUNT(animation_members), 0},
                                                nullptr,
                                                animation_finish};

// Checks that the number of values fits the number of keys, for decoded accessors and for arrays
// from an animation loader alike. Ten keys need 30 translation or scale values or 40 rotation
// values, and three times as many for a cubic spline: 90 or 120.
i32 gltf_check_channel(const GltfChannel* channel, u32 animation, u32 channel_index) {
    u64 k = channel->keys.count, n = channel->values.count;
    // A cubic spline key holds an in-tangent, a value and an out-tangent.
    u64 per_key = channel->interpolation == GLTF_INTERP_CUBICSPLINE ? 3 : 1;
    bool ok;
    // The empty cases come first: zero keys would divide by zero in the weights test, and zero
    // values would pass it, since 0 is a multiple of everything. Weights only need a multiple
    // because the channel does not know its mesh's target count: 10 keys with 30 values means
    // three targets.
    if (k == 0)
        ok = n == 0;
    else if (n == 0)
        ok = false;
    else if (channel->path == GLTF_PATH_WEIGHTS)
        ok = n % (k * per_key) == 0;
    else
        ok = n == k * per_key * (channel->path == GLTF_PATH_ROTATION ? 4 : 3);
    if (!ok)
        QV_LOG_ERROR("lib", "gltf: animation % channel % has % keys but % values", animation, channel_index,
                     channel->keys.count, channel->values.count);
    return ok ? 1 : 0;
}

// Keys are times, one scalar each; values are vectors of the path's size (weights: one scalar per
// target). An accessor of another type would still count right for some lengths and be read as
// other keys or values.
static bool channel_types_hold(GltfData* data, const GltfChannel* ch, u32 animation, u32 channel_index) {
    // Indexed by GltfChannelPath: translation, rotation, scale, weights. GLTF_PATH_UNKNOWN lies
    // past the end, so the test below compares the path with the table's length before it indexes.
    static const u32 value_types[] = {GLTF_TYPE_VEC3, GLTF_TYPE_VEC4, GLTF_TYPE_VEC3, GLTF_TYPE_SCALAR};
    const GltfAccessor* in = ch->input != -1 ? gltf_accessor(data, ch->input) : nullptr;
    const GltfAccessor* out = ch->output != -1 ? gltf_accessor(data, ch->output) : nullptr;
    // An accessor that was never named is allowed, but one that was named and could not be found
    // fails the channel; gltf_accessor has then already raised the error.
    if ((ch->input != -1 && !in) || (ch->output != -1 && !out)) return false;
    // The count check alone would miss a mismatch: a VEC3 accessor of 4 elements holds 12 floats,
    // exactly what 3 rotation keys need.
    if ((!in || in->type == GLTF_TYPE_SCALAR) &&
        (!out || ch->path >= QV_ARRAY_COUNT(value_types) || out->type == value_types[ch->path]))
        return true;
    QV_LOG_ERROR("lib", "gltf: animation % channel % reads keys or values from an accessor of the wrong type",
                 animation, channel_index);
    data->error = 1;
    return false;
}

i32 gltf_load_animation(GltfDocument* doc, u32 animation, Allocator* alloc) {
    if (animation >= doc->animation_count) return 0;
    GltfAnimation* anim = &doc->animations[animation];
    // An installed loader replaces the accessor reads altogether, so only the counts of what it
    // filled in are checked; there are no accessor types to compare.
    if (doc->animation_loader) {
        if (!doc->animation_loader(doc->animation_loader_user, doc, animation, alloc)) return 0;
        for (u32 c = 0; c < anim->channel_count; ++c)
            if (!gltf_check_channel(&anim->channels[c], animation, c)) return 0;
        return 1;
    }
    GltfData* data = doc->data;
    if (!data) return 0;
    // Remembers the keys of the latest input read, so a run of channels with the same input shares
    // one array. Code that changes one channel's keys in place would change its neighbours' too.
    // The starting -1 cannot match, as channels without an input do not reach the comparison.
    i32 last_input = -1;
    GltfFloatArray last_keys = {};
    for (u32 c = 0; c < anim->channel_count; ++c) {
        GltfChannel* ch = &anim->channels[c];
        // Cleared before any read so that a failure in this channel cannot leave arrays from an
        // earlier load in place. Channels already converted keep their new arrays when a later one
        // fails.
        ch->keys = GltfFloatArray{};
        ch->values = GltfFloatArray{};
        if (!channel_types_hold(data, ch, animation, c)) return 0;
        if (ch->input != -1) {
            if (ch->input == last_input) {
                ch->keys = last_keys;
            } else {
                if (!read_floats(data, ch->input, alloc, false, &ch->keys)) return 0;
                last_keys = ch->keys;
                last_input = ch->input;
            }
        }
        if (ch->output != -1 && !read_floats(data, ch->output, alloc, false, &ch->values)) return 0;
        if (!gltf_check_channel(ch, animation, c)) return 0;
    }
    // The flag is sticky for the whole document, so an error raised by an earlier read makes this
    // return 0 even when every channel here converted.
    return data->error ? 0 : 1;
}
