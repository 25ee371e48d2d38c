// splat_import_formats.cpp: the splat source formats: binary PLY headers and rows, and SPZ (gzip
// framing, header check, point decoding).
#include <math.h>
#include <string.h>

#include "engine/rendering/splat_import.h"
#include "lib/byte_order.h"
#include "lib/checksum.h"
#include "lib/image/inflate.h"
#include "os/os_log.h"

// ---- PLY header ----

struct SplatPlyLine {
    // Points into the header bytes with no terminator, so it may only be used with len and while
    // those bytes stay alive.
    const char* text;
    u32 len;
};

// The next line from *offset ('\n' or the end ends it, a '\r' before the '\n' is dropped); 0 at
// the end of the bytes.
static u32 splat_ply_next_line(const u8* bytes, u64 length, u64* offset, SplatPlyLine* out) {
    if (*offset >= length) return 0;
    const u8* start = bytes + *offset;
    // A last line with no '\n' still counts as a line: the length then runs to the end of the
    // bytes.
    const u8* nl = (const u8*)memchr(start, '\n', (size_t)(length - *offset));
    u64 len = nl ? (u64)(nl - start) : length - *offset;
    *offset += len + (nl ? 1 : 0);
    if (nl && len > 0 && start[len - 1] == '\r') len--;
    out->text = (const char*)start;
    out->len = (u32)len;
    return 1;
}

// The n-th token separated by runs of spaces; empty when there is none.
static SplatPlyLine splat_ply_token(SplatPlyLine line, u32 n) {
    u32 i = 0;
    for (u32 t = 0;; t++) {
        while (i < line.len && line.text[i] == ' ') i++;
        // Too few tokens give a zero-length token rather than an error, so callers see a missing
        // name or count as a failed compare or parse. In "element vertex 12", n = 1 gives "vertex"
        // and n = 3 gives an empty token.
        if (i >= line.len) return {line.text + line.len, 0};
        u32 start = i;
        while (i < line.len && line.text[i] != ' ') i++;
        if (t == n) return {line.text + start, i - start};
    }
}

// Matches the whole token and its case: the length test comes first, so "ply2" does not pass for
// "ply" and memcmp never reads past the token.
static u32 splat_ply_token_equals(SplatPlyLine token, const char* text) {
    u32 len = (u32)strlen(text);
    return token.len == len && memcmp(token.text, text, len) == 0;
}

// Unsigned decimal of 1 to 10 digits that fits 32 bits.
static u32 splat_ply_parse_count(SplatPlyLine token, u32* out) {
    // Ten digits stay below 10^10, so the 64-bit sum cannot overflow. "4294967296" has ten digits
    // and passes here, then fails the range test after the loop.
    if (token.len == 0 || token.len > 10) return 0;
    u64 v = 0;
    for (u32 i = 0; i < token.len; i++) {
        u8 c = (u8)token.text[i];
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    if (v > 0xFFFFFFFFull) return 0;
    *out = (u32)v;
    return 1;
}

// Records which float column of a row holds a known property. Names outside the fixed list and the
// f_rest_ family change nothing, and a name that appears twice keeps its later column.
void splat_ply_map_property(SplatPlyMap* map, const char* name, u32 len, i32 column) {
    static const char* const k_fixed[14] = {"x",       "y",       "z",       "f_dc_0", "f_dc_1", "f_dc_2", "opacity",
                                            "scale_0", "scale_1", "scale_2", "rot_0",  "rot_1",  "rot_2",  "rot_3"};
    for (u32 i = 0; i < 14; i++) {
        if (strlen(k_fixed[i]) == len && memcmp(k_fixed[i], name, len) == 0) {
            map->slots[i] = column;
            return;
        }
    }
    static const char k_rest[] = "f_rest_";
    const u32 prefix = sizeof k_rest - 1;
    // Accepts one or two characters after the seven of "f_rest_", so only lengths 8 and 9 go on to
    // the digit check.
    if (len <= prefix || len > prefix + 2 || memcmp(name, k_rest, prefix) != 0) return;
    u32 n = 0;
    for (u32 i = prefix; i < len; i++) {
        if (name[i] < '0' || name[i] > '9') return;
        n = n * 10 + (u32)(name[i] - '0');
    }
    // 45 is 15 coefficients for each of three colour channels; a larger index has no slot to go
    // to.
    if (n >= 45) return;
    map->slots[SPLAT_PLY_SLOT_F_REST + n] = column;
    // The count is the highest index seen plus one, not the number of properties: a header that
    // names only f_rest_8 gives 9. Indices below it may therefore still hold -1.
    if ((i32)n + 1 > map->slots[SPLAT_PLY_SLOT_F_REST_COUNT]) map->slots[SPLAT_PLY_SLOT_F_REST_COUNT] = (i32)n + 1;
}

// Only the 14 fixed properties are needed; the f_rest_ slots are left out, since a scene may carry
// no higher colour terms.
u32 splat_ply_has_required(const SplatPlyMap* map) {
    for (u32 i = 0; i < 14; i++)
        if (map->slots[i] < 0) return 0;
    return 1;
}

// Which element the property lines being read belong to; only those under the vertex element take
// a column.
enum { SPLAT_PLY_NO_ELEMENT = 0, SPLAT_PLY_VERTEX = 1, SPLAT_PLY_OTHER = 2 };

// Walks the header line by line while tracking the current element, and writes the three outputs
// only on success. The map built here holds column numbers in floats, which
// splat_import_decode_ply_row uses directly as indices into a row. Required properties are not
// tested here: that is the job of splat_ply_has_required.
u32 splat_ply_parse_header(const u8* bytes, u64 length, Allocator* allocator, SplatPlyMap* out_map,
                           u32* out_vertex_count, u64* out_data_offset) {
    (void)allocator;
    SplatPlyMap map;
    // -1 marks a property the header has not named. The f_rest count is a tally and not a column,
    // so it is set to 0 after the fill.
    for (u32 i = 0; i < SPLAT_PLY_SLOTS; i++) map.slots[i] = -1;
    map.slots[SPLAT_PLY_SLOT_F_REST_COUNT] = 0;
    map.column_count = 0;
    u64 offset = 0;
    SplatPlyLine line;
    if (!splat_ply_next_line(bytes, length, &offset, &line) ||
        !splat_ply_token_equals(splat_ply_token(line, 0), "ply")) {
        QV_LOG_ERROR("rendering", "splat cook: not a ply file");
        return 0;
    }
    u32 vertex_count = 0, element = SPLAT_PLY_NO_ELEMENT, seen_vertex = 0;
    // Lines that start with some other keyword, such as "comment", match no branch and are
    // skipped.
    while (splat_ply_next_line(bytes, length, &offset, &line)) {
        SplatPlyLine kind = splat_ply_token(line, 0);
        if (splat_ply_token_equals(kind, "format")) {
            if (!splat_ply_token_equals(splat_ply_token(line, 1), "binary_little_endian")) {
                QV_LOG_ERROR("rendering", "splat cook: only binary_little_endian ply is supported");
                return 0;
            }
        } else if (splat_ply_token_equals(kind, "element")) {
            SplatPlyLine name = splat_ply_token(line, 1);
            u32 rows = 0;
            if (splat_ply_token_equals(name, "vertex")) {
                if (!splat_ply_parse_count(splat_ply_token(line, 2), &rows)) {
                    QV_LOG_ERROR("rendering", "splat cook: bad ply vertex count");
                    return 0;
                }
                vertex_count = rows;
                element = SPLAT_PLY_VERTEX;
                seen_vertex = 1;
            } else {
                // Rows of an element declared before the vertex element precede the vertex rows in
                // the file: reading on would take them for vertex data.
                u32 has_count = splat_ply_parse_count(splat_ply_token(line, 2), &rows);
                if (!seen_vertex && (!has_count || rows > 0)) {
                    QV_LOG_ERROR("rendering", "splat cook: ply element % before the vertex element is not supported",
                                 fmt_arg_bytes(name.text, name.len));
                    return 0;
                }
                element = SPLAT_PLY_OTHER;
            }
        } else if (splat_ply_token_equals(kind, "property")) {
            SplatPlyLine type = splat_ply_token(line, 1);
            // Checked for each element, not just the vertex one. A "property list" line fails here
            // too, because its type token is "list". With floats alone, every column is four bytes
            // wide and a column number is enough to find a value.
            if (!splat_ply_token_equals(type, "float") && !splat_ply_token_equals(type, "float32")) {
                QV_LOG_ERROR("rendering", "splat cook: unsupported ply property type (float only)");
                return 0;
            }
            if (element == SPLAT_PLY_NO_ELEMENT) {
                QV_LOG_ERROR("rendering", "splat cook: ply property before any element");
                return 0;
            }
            if (element == SPLAT_PLY_VERTEX) {
                SplatPlyLine name = splat_ply_token(line, 2);
                splat_ply_map_property(&map, name.text, name.len, (i32)map.column_count);
                // Unmapped properties take up space in the row as well, so each one advances the
                // column. With x, y, z, nx, ny, nz, f_dc_0 the last is column 6, although the
                // normals have no slot.
                map.column_count++;
            }
        } else if (splat_ply_token_equals(kind, "end_header")) {
            // The rows start after its newline. A header read cut short just before it would have
            // them start one byte early: without one the header has no end.
            if (bytes[offset - 1] != '\n') break;
            *out_map = map;
            *out_vertex_count = vertex_count;
            *out_data_offset = offset;
            return 1;
        }
    }
    // Reached when the lines run out, and also when end_header is the last line and has no
    // newline.
    QV_LOG_ERROR("rendering", "splat cook: ply header missing end_header");
    return 0;
}

void splat_sh_sign_table_init(f32 sign[45], u32 degree) {
    // Per basis function past the constant term: odd in y and z together, so negated with them.
    static const u8 k_negative[15] = {1, 1, 0, 1, 0, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0};
    u32 per_channel = splat_sh_coeff_count(degree) / 3;
    // The table repeats once per channel, as the coefficients of one channel lie together. With
    // three per channel the signs run -1, -1, +1 and start again at index 3. Testing per_channel
    // first avoids a remainder by zero when there are no coefficients.
    for (u32 i = 0; i < 45; i++) sign[i] = per_channel && k_negative[i % per_channel] ? -1.0f : 1.0f;
}

// Maps any finite logit to 0..1: 0 gives 0.5. For a very negative x the exponential becomes
// infinity and the result is a clean 0.
f32 splat_sigmoid(f32 x) {
    return 1.0f / (1.0f + expf(-x));
}

// Normalised (identity when the squared length is not positive, NaN included, or infinite). The
// length is taken in f64: squared in f32, components near 1e-23 underflow to zero and components
// near 1e19 overflow, and a real rotation would be lost to the identity.
static void splat_quat_normalize(f32 q[4]) {
    f64 len2 = (f64)q[0] * q[0] + (f64)q[1] * q[1] + (f64)q[2] * q[2] + (f64)q[3] * q[3];
    if (!(len2 > 0.0) || len2 == INFINITY) {
        q[0] = 1.0f;
        q[1] = q[2] = q[3] = 0.0f;
        return;
    }
    f64 inv = 1.0 / sqrt(len2);
    for (u32 i = 0; i < 4; i++) q[i] = (f32)(q[i] * inv);
}

// The engine's axes from a source's: y and z negated. `q` is (w, x, y, z); the record order is
// (w, -z, y, -x).
static void splat_store_decoded(SplatImporter* im, u32 i, const f32 p[3], const f32 log_scale[3], const f32 wxyz[4],
                                const f32 colour[3], f32 opacity) {
    // Both formats end up here, so the axis change is written once. It touches only the entries of
    // splat i, which lets different splats be decoded in any order.
    f32* pos = im->positions + (u64)i * 3;
    pos[0] = p[0];
    pos[1] = -p[1];
    pos[2] = -p[2];
    // Negating two axes is half a turn about x and not a mirroring, so the sizes along the splat's
    // own axes are copied unchanged.
    memcpy(im->log_scales + (u64)i * 3, log_scale, 12);
    f32 converted[4] = {wxyz[0], -wxyz[3], wxyz[2], -wxyz[1]};
    im->prepacked[i] = splat_prepack(converted, colour, opacity);
}

// Decodes one row of floats through the column map. The 14 fixed slots must have passed
// splat_ply_has_required: a slot still at -1 would index before the row.
void splat_import_decode_ply_row(SplatImporter* im, u32 row, const f32* v) {
    const i32* s = im->ply.slots;
    f32 p[3] = {v[s[0]], v[s[1]], v[s[2]]};
    f32 ls[3] = {v[s[7]], v[s[8]], v[s[9]]};
    f32 q[4] = {v[s[10]], v[s[11]], v[s[12]], v[s[13]]};
    // The file's quaternion need not have unit length, so it is normalised before it is packed.
    splat_quat_normalize(q);
    f32 colour[3];
    // 0.2820948 is the constant spherical harmonic, 1 / (2 sqrt(pi)). A coefficient of 0 becomes
    // mid grey 0.5, and 1 becomes about 0.782; nothing is clamped here.
    for (u32 k = 0; k < 3; k++) colour[k] = v[s[3 + k]] * 0.2820948f + 0.5f;
    // PLY stores opacity as a logit, hence the sigmoid, while the scales are already logarithms
    // and pass straight through.
    splat_store_decoded(im, row, p, ls, q, colour, splat_sigmoid(v[s[6]]));
    // At degree 0 the sh array is not touched. Otherwise the signs applied must come from
    // splat_sh_sign_table_init for the same degree, or the terms would not follow the axis change.
    if (im->sh_degree > 0)
        splat_sh_quantize(im->sh + (u64)row * SPLAT_SH_RECORD_SIZE, v, s + SPLAT_PLY_SLOT_F_REST, im->sh_sign,
                          im->sh_coeff_count);
}

// ---- SPZ ----

// The largest inflated size a deflate stream of n bytes can declare: one 258-byte match per bit pair
// at best, well under 1032 bytes per input byte.
#define SPLAT_DEFLATE_MAX_RATIO 1032u

// Unwraps the gzip container by hand: skip the header, bound the declared size, inflate in one
// call, then compare the checksum. The outputs are set only when all of this succeeds, and the
// buffer comes from the caller's allocator.
u32 splat_spz_gunzip(const u8* file, u64 length, Allocator* allocator, u8** out, u64* out_size) {
    // The magic in plain sight at the start means the file has no gzip wrapper. The version is the
    // second word, so eight bytes must exist before it can be reported.
    if (length > 7 && load_le32(file) == SPLAT_SPZ_MAGIC) {
        QV_LOG_ERROR("rendering",
                     "splat cook: spz version % uses zstd streams and is not supported (gzip-wrapped v2/v3 only)",
                     load_le32(file + 4));
        return 0;
    }
    // A gzip header takes at least 10 bytes and its trailer 8, so 18 is the smallest length that
    // can be read on. 1F 8B is the gzip signature and 08 names deflate.
    if (length <= 17 || file[0] != 0x1F || file[1] != 0x8B || file[2] != 0x08) {
        QV_LOG_ERROR("rendering", "splat cook: spz is not a gzip stream");
        return 0;
    }
    u8 flags = file[3];
    // The optional fields follow the fixed ten bytes in a set order: extra data, name, comment,
    // header checksum. They have to be skipped in that order, since each one starts where the one
    // before it ends.
    u64 pos = 10;
    if (flags & 4) pos += 2 + (u64)load_le16(file + 10);
    for (u32 bit = 8; bit <= 16; bit <<= 1) {  // FNAME, then FCOMMENT: zero-terminated
        if (!(flags & bit)) continue;
        while (pos < length && file[pos] != 0) pos++;
        // Steps over the terminating zero. With no zero left, pos becomes length + 1, which the
        // bounds test below turns into an error.
        pos++;
    }
    if (flags & 2) pos += 2;
    // pos > length is tested first because the unsigned subtraction would otherwise wrap to a huge
    // value. Eight bytes have to remain for the trailer.
    if (pos > length || length - pos < 8) {
        QV_LOG_ERROR("rendering", "splat cook: spz gzip header overruns file");
        return 0;
    }
    u64 deflate_size = length - pos - 8;
    u32 crc = load_le32(file + length - 8);
    u32 isize = load_le32(file + length - 4);
    if (isize == 0) {
        QV_LOG_ERROR("rendering", "splat cook: spz declares zero uncompressed bytes");
        return 0;
    }
    // The trailer is the file's word alone: prove it against the deflate bytes and the largest scene
    // before taking memory for it.
    u64 cap = 16 + 20ull * SPLAT_MAX_SPLATS;
    // Takes the smaller of the two bounds: 100 deflate bytes can declare at most 103200, however
    // large a scene may be. The other bound is the 16-byte header plus 20 bytes for each splat.
    if (deflate_size * SPLAT_DEFLATE_MAX_RATIO < cap) cap = deflate_size * SPLAT_DEFLATE_MAX_RATIO;
    if (isize < 16 || isize > cap) {
        QV_LOG_ERROR("rendering", "splat cook: spz declares % uncompressed bytes; % deflate bytes allow 16 to %", isize,
                     deflate_size, cap);
        return 0;
    }
    u8* data = (u8*)allocator->alloc(allocator->user, isize, 16, 0);
    // A failed allocation of either the buffer or the state is turned into INFLATE_BAD_DATA below,
    // so one test covers these failures and bad input.
    InflateState* state = data ? inflate_state_create(allocator) : nullptr;
    i32 result =
        state ? inflate_buffer(state, file + pos, deflate_size, data, isize, nullptr, nullptr) : INFLATE_BAD_DATA;
    if (state) inflate_state_destroy(state);
    if (result != INFLATE_OK) {
        QV_LOG_ERROR("rendering", "splat cook: spz inflate failed");
        return 0;
    }
    // The gzip checksum covers the inflated bytes, so it can only be compared after inflating.
    if (crc32(0, data, isize) != crc) {
        QV_LOG_ERROR("rendering", "splat cook: spz crc-32 does not match its data");
        return 0;
    }
    *out = data;
    *out_size = isize;
    return 1;
}

// Inflates the file and checks the 16-byte header that starts the data. The outputs are written
// together at the end, so a failed call leaves them all as they were.
u32 splat_spz_parse_header(const u8* file, u64 length, Allocator* allocator, u8** out_data, u64* out_size,
                           u32* out_point_count, u32* out_fractional_bits, u32* out_rotation_v3, u32* out_antialiased) {
    u8* data = nullptr;
    u64 size = 0;
    if (!splat_spz_gunzip(file, length, allocator, &data, &size)) return 0;
    if (size < 16) {
        QV_LOG_ERROR("rendering", "splat cook: spz truncated header");
        return 0;
    }
    if (load_le32(data) != SPLAT_SPZ_MAGIC) {
        QV_LOG_ERROR("rendering", "splat cook: bad spz magic");
        return 0;
    }
    u32 version = load_le32(data + 4);
    // The two versions differ here in the rotation: three bytes a point in version 2, four in
    // version 3.
    if (version != 2 && version != 3) {
        QV_LOG_ERROR("rendering", "splat cook: unsupported spz version %", version);
        return 0;
    }
    // Only degree 0 is taken, so the payload needed is just the fixed bytes of each point.
    if (data[12] != 0) {
        QV_LOG_ERROR("rendering", "splat cook: spz sh degree % not supported yet", data[12]);
        return 0;
    }
    u32 n = load_le32(data + 8);
    // A point takes 9 bytes of position, 1 of opacity, 3 of colour, 3 of scale and 3 or 4 of
    // rotation, which makes 19 or 20. The product is 64-bit, so a huge count cannot wrap to a
    // small need; 1000 points of version 2 need 19000 bytes.
    u64 need = (version == 2 ? 19ull : 20ull) * n;
    if (size - 16 < need) {
        QV_LOG_ERROR("rendering", "splat cook: spz truncated payload. need %, have %", need, size - 16);
        return 0;
    }
    *out_data = data;
    *out_size = size;
    *out_point_count = n;
    *out_fractional_bits = data[13];
    *out_rotation_v3 = version == 3;
    *out_antialiased = data[14] & 1;
    return 1;
}

// Each coordinate is a 24-bit signed little-endian integer times the caller's scale. With a scale
// of 1/4096, the bytes 00 10 00 read as 4096 and give 1.0.
void splat_spz_decode_position(const u8* b, f32 scale, f32 out[3]) {
    for (u32 k = 0; k < 3; k++) {
        u32 v = (u32)b[3 * k] | (u32)b[3 * k + 1] << 8 | (u32)b[3 * k + 2] << 16;
        // Moves bit 23 up to the sign bit and shifts back, which copies the sign into the top
        // byte: FF FF FF becomes -1 and not 16777215.
        i32 signed_v = (i32)(v << 8) >> 8;
        out[k] = (f32)signed_v * scale;
    }
}

void splat_spz_decode_colour(const u8* rgb, u8 opacity, f32 out_colour[3], f32* out_opacity) {
    // The result may lie outside 0..1: byte 0 gives about -0.440 and byte 255 about 1.440. The
    // opacity byte is already linear, so it is only divided and needs no sigmoid.
    for (u32 k = 0; k < 3; k++) out_colour[k] = (f32)rgb[k] * 0.0073750275f - 0.44031602f;
    *out_opacity = (f32)opacity / 255.0f;
}

// Unpacks the three smaller components and rebuilds the largest from the unit length. The top two
// bits name the component left out, in x, y, z, w order.
void splat_spz_decode_rotation_v3(const u8* bytes, f32 out[4]) {
    u32 d = load_le32(bytes);
    u32 largest = d >> 30;
    f32 sum = 0.0f;
    u32 shift = 0;
    // The fields sit from the lowest bits up, highest component first. If w is the one left out,
    // bits 0-9 hold z, 10-19 y and 20-29 x. The shift moves on only for a stored component, so the
    // skip must come before it.
    for (i32 i = 3; i >= 0; i--) {
        if ((u32)i == largest) continue;
        u32 field = (d >> shift) & 0x3FFu;
        shift += 10;
        // Nine bits of magnitude and a separate sign bit: the largest magnitude, 511, gives about
        // 0.7071, the most a component can have when another is at least as large.
        f32 v = (f32)(field & 0x1FFu) * 0.0013837706f;
        out[i] = (field & 0x200u) ? -v : v;
        sum += out[i] * out[i];
    }
    // Rounded or odd fields can push the sum above 1, where the root would be NaN; the clamp gives
    // 0 instead. Taking the positive root loses nothing, as q and -q are the same rotation.
    out[largest] = sqrtf(fmaxf(0.0f, 1.0f - sum));
}

// Both branches write x, y, z, w, and splat_import_decode_spz_point moves w to the front
// afterwards.
void splat_spz_decode_rotation(const u8* bytes, u32 rotation_v3, f32 out[4]) {
    if (rotation_v3) {
        splat_spz_decode_rotation_v3(bytes, out);
        return;
    }
    // Byte 0 gives -1 and byte 255 gives 1; w is not stored and follows from the unit length,
    // clamped as in version 3.
    for (u32 k = 0; k < 3; k++) out[k] = (f32)bytes[k] / 127.5f - 1.0f;
    out[3] = sqrtf(fmaxf(0.0f, 1.0f - out[0] * out[0] - out[1] * out[1] - out[2] * out[2]));
}

// Each attribute lies in an array of its own, so point i is gathered from five places, each with
// its own step. The pointers, the position scale and the rotation size must be set in the importer
// before the first call.
void splat_import_decode_spz_point(SplatImporter* im, u32 i) {
    f32 p[3], ls[3], xyzw[4], colour[3], opacity;
    splat_spz_decode_position(im->spz_positions + (u64)i * 9, im->spz_position_scale, p);
    // The byte is a logarithm in steps of 1/16: 0 gives -10, 160 gives 0 and 255 gives 5.9375.
    for (u32 k = 0; k < 3; k++) ls[k] = (f32)im->spz_scales[(u64)i * 3 + k] / 16.0f - 10.0f;
    // The rotation size doubles as the format switch: four bytes mean the version 3 packing.
    splat_spz_decode_rotation(im->spz_rotations + (u64)i * im->spz_rotation_size, im->spz_rotation_size == 4, xyzw);
    f32 wxyz[4] = {xyzw[3], xyzw[0], xyzw[1], xyzw[2]};
    // Needed although w was derived from unit length: where the root was clamped to 0, the stored
    // components alone are longer than 1.
    splat_quat_normalize(wxyz);
    splat_spz_decode_colour(im->spz_colours + (u64)i * 3, im->spz_opacities[i], colour, &opacity);
    splat_store_decoded(im, i, p, ls, wxyz, colour, opacity);
}
