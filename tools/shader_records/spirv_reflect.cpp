// spirv_reflect.cpp: the SPIR-V reader of the shader_records tool and the record builders.
#include "spirv_reflect.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "lib/checksum.h"

// SPIR-V numbers this reader needs.
enum {
    // Opcodes sit in the low 16 bits of an instruction's first word. The first pass of
    // spirv_reflect steps over any opcode it has no case for.
    OP_NAME = 5,
    OP_MEMBER_NAME = 6,
    OP_ENTRY_POINT = 15,
    OP_EXECUTION_MODE = 16,
    OP_CAPABILITY = 17,
    OP_TYPE_BOOL = 20,
    OP_TYPE_INT = 21,
    OP_TYPE_FLOAT = 22,
    OP_TYPE_VECTOR = 23,
    OP_TYPE_MATRIX = 24,
    OP_TYPE_IMAGE = 25,
    OP_TYPE_SAMPLER = 26,
    OP_TYPE_SAMPLED_IMAGE = 27,
    OP_TYPE_ARRAY = 28,
    OP_TYPE_RUNTIME_ARRAY = 29,
    OP_TYPE_STRUCT = 30,
    OP_TYPE_POINTER = 32,
    OP_CONSTANT = 43,
    OP_SPEC_CONSTANT = 50,
    OP_VARIABLE = 59,
    OP_DECORATE = 71,
    OP_MEMBER_DECORATE = 72,
    OP_EXECUTION_MODE_ID = 331,

    // Decorations that are recorded per id or per struct member; the others are ignored.
    DEC_BLOCK = 2,
    DEC_BUFFER_BLOCK = 3,
    DEC_ARRAY_STRIDE = 6,
    DEC_MATRIX_STRIDE = 7,
    DEC_BUILTIN = 11,
    DEC_NON_WRITABLE = 24,
    DEC_LOCATION = 30,
    DEC_BINDING = 33,
    DEC_DESCRIPTOR_SET = 34,
    DEC_OFFSET = 35,

    // The storage class of a variable decides which reader the second pass sends it to.
    SC_UNIFORM_CONSTANT = 0,
    SC_INPUT = 1,
    SC_UNIFORM = 2,
    SC_OUTPUT = 3,
    SC_PUSH_CONSTANT = 9,
    SC_STORAGE_BUFFER = 12,

    // The first mode carries the workgroup size as literals, the second as ids of constants that
    // must be looked up.
    MODE_LOCAL_SIZE = 17,
    MODE_LOCAL_SIZE_ID = 38,
    CAP_MULTIVIEW = 4439,

    DIM_2D = 1,
    DIM_3D = 2,
    DIM_CUBE = 3,
};

// Marks a set, binding, location or offset that was never declared, where 0 would be a valid
// value. It also stands for "no id", which is unambiguous because the id bound is capped far below
// it.
static const u32 NONE = 0xFFFFFFFFu;

// What decorations and names say about one struct member. The member's type is not here; it is
// read from the struct's own instruction.
struct Member {
    u32 offset = NONE;
    u32 matrix_stride = 0;
    u32 builtin = 0;
    u32 non_writable = 0;
    const char* name = "";
};

// Everything learned about one id, gathered in whatever order the module gives it: names and
// decorations come before the type or variable they describe. The pointers lead into the caller's
// words, so those must stay alive while the module is read.
struct IdInfo {
    u32 op = 0;
    // Set for types and variables only. Null means the id was not defined as either, and the
    // readers test this before using it.
    const u32* ins = nullptr;  // the defining instruction
    u32 words = 0;
    const char* name = "";
    u32 set = NONE, binding = NONE, location = NONE;
    // 0 means undecorated; type_size then falls back to the element's own size.
    u32 array_stride = 0;
    // block is 1 for Block and 2 for BufferBlock, and read_variable relies on the difference.
    u32 block = 0, builtin = 0, non_writable = 0;
    // The first literal word, so a 64-bit constant keeps its low half. A specialization constant
    // holds its default.
    u32 value = 0;  // constants
    std::vector<Member> members;
};

// ids is sized once, before the first instruction is read, so references into it stay valid
// throughout.
struct Reader {
    std::vector<IdInfo> ids;
    char* error;
    u32 error_size;
};

static bool fail(Reader* r, const char* pattern, ...) {
    va_list ap;
    va_start(ap, pattern);
    vsnprintf(r->error, r->error_size, pattern, ap);
    va_end(ap);
    return false;
}

// Grows the list on demand, since a member may be named or decorated before its struct is defined.
// The returned pointer lasts until the same type's list grows again.
static Member* member_of(Reader* r, u32 type, u32 index) {
    IdInfo& t = r->ids[type];
    if (t.members.size() <= index) t.members.resize(index + 1);
    return &t.members[index];
}

// Byte size of a type inside an explicitly laid-out block; runtime arrays count 0.
static u32 type_size(Reader* r, u32 id, u32 matrix_stride) {
    // An id outside the module counts as 0 bytes.
    if (id >= r->ids.size()) return 0;
    IdInfo& t = r->ids[id];
    switch (t.op) {
        case OP_TYPE_BOOL:
            return 4;
        case OP_TYPE_INT:
        case OP_TYPE_FLOAT:
            // The operand is a width in bits: 32 / 8 = 4 bytes.
            return t.ins[2] / 8;
        case OP_TYPE_VECTOR:
            // Component count times component size, so a vec3 is 3 * 4 = 12 bytes with no padding.
            return t.ins[3] * type_size(r, t.ins[2], 0);
        case OP_TYPE_MATRIX:
            // The operand is the column count. Four columns with a stride of 16 take 64 bytes;
            // without a stride the columns are packed tightly.
            return t.ins[3] * (matrix_stride ? matrix_stride : type_size(r, t.ins[2], 0));
        case OP_TYPE_ARRAY: {
            // An array's length operand is the id of a constant, not the number itself.
            u32 length = t.ins[3] < r->ids.size() ? r->ids[t.ins[3]].value : 0;
            // The matrix stride is passed on because SPIR-V puts it on the struct member, even
            // when the member is an array of matrices.
            return length * (t.array_stride ? t.array_stride : type_size(r, t.ins[2], matrix_stride));
        }
        case OP_TYPE_STRUCT: {
            u32 size = 0;
            // The size is the furthest member end, not a sum, so gaps and members out of offset
            // order are handled. A vec3 at 0 and a float at 12 end at 12 and 16 and give 16. No
            // padding is added after the last member.
            for (u32 i = 0; i + 2 < t.words; i++) {
                Member* m = member_of(r, id, i);
                u32 end = (m->offset == NONE ? 0 : m->offset) + type_size(r, t.ins[2 + i], m->matrix_stride);
                if (end > size) size = end;
            }
            return size;
        }
        default:
            return 0;
    }
}

// Smallest word count, first word included, at which the operands read later exist. An image needs
// 9 because read_variable reads its word 8.
static u32 type_min_words(u32 op) {
    switch (op) {
        case OP_TYPE_INT:
        case OP_TYPE_VECTOR:
        case OP_TYPE_MATRIX:
        case OP_TYPE_ARRAY:
        case OP_TYPE_POINTER:
            return 4;
        case OP_TYPE_FLOAT:
        case OP_TYPE_SAMPLED_IMAGE:
        case OP_TYPE_RUNTIME_ARRAY:
            return 3;
        case OP_TYPE_IMAGE:
            return 9;
        default:
            return 2;
    }
}

// Returns the id of the type pointed to, or NONE when the given id is not a pointer type.
static u32 pointee(Reader* r, u32 pointer_type) {
    if (pointer_type >= r->ids.size() || r->ids[pointer_type].op != OP_TYPE_POINTER) return NONE;
    return r->ids[pointer_type].ins[3];
}

static bool add_resource(Reader* r, SpirvReflection* out, const SpirvResource& res) {
    if (out->resource_count >= SPIRV_MAX_RESOURCES) return fail(r, "more than %u resources", SPIRV_MAX_RESOURCES);
    out->resources[out->resource_count++] = res;
    return true;
}

// Longer names are cut to fit and always terminated; a null source gives an empty name.
// merge_stage compares the names in this cut form.
static void copy_name(char* dst, const char* src) {
    snprintf(dst, SPIRV_NAME_MAX, "%s", src ? src : "");
}

// Checks the binding rule for one resource and names the register class it breaks.
static bool check_binding(Reader* r, const SpirvResource& res) {
    const char* what = res.name[0] ? res.name : "(unnamed)";
    // Must come first, since the arithmetic below would treat NONE as a real binding number.
    if (res.set == NONE || res.binding == NONE)
        return fail(r, "'%s' has no descriptor set or binding; every resource names both", what);
    // Rounds down to the start of the class of 32: binding 70 gives 70 / 32 * 32 = 64.
    u32 base = res.binding / 32 * 32;
    switch (res.kind) {
        case SPIRV_RES_UNIFORM_BLOCK:
            if (res.set != 0 || base != GPU_BINDING_BASE_UNIFORM)
                return fail(r, "uniform block '%s' at set %u binding %u: uniform blocks take set 0, bindings 0-31",
                            what, res.set, res.binding);
            return true;
        case SPIRV_RES_STORAGE_BUFFER:
            if (res.set != 1 || (base != GPU_BINDING_BASE_TEXTURE && base != GPU_BINDING_BASE_STORAGE))
                return fail(r,
                            "buffer '%s' at set %u binding %u: structured buffers take set 1, bindings 32-63 "
                            "(read-only) or 64-95",
                            what, res.set, res.binding);
            // The record builders flag buffers in this class as read-only from the binding alone,
            // so the shader's declaration has to agree.
            if (base == GPU_BINDING_BASE_TEXTURE && !res.readonly)
                return fail(r, "buffer '%s' at binding %u is a read-only register but is not declared readonly", what,
                            res.binding);
            return true;
        case SPIRV_RES_TEXTURE:
            if (base != GPU_BINDING_BASE_TEXTURE)
                return fail(r, "texture '%s' at binding %u: textures take bindings 32-63", what, res.binding);
            // table_bind_mode indexes its rows by set number minus 2 without a check of its own,
            // so this range must match its four rows.
            if (res.table && (res.set < 2 || res.set > 5 || res.binding != GPU_BINDING_BASE_TEXTURE))
                return fail(r, "'%s' at set %u binding %u: slot tables take binding 32 of sets 2 to 5", what, res.set,
                            res.binding);
            // fill_common tells the two tile inputs apart by binding: 32 is colour and the other
            // one coverage.
            if (res.set == 6 && res.binding > GPU_BINDING_BASE_TEXTURE + 1)
                return fail(r, "texture '%s' at set 6 binding %u: set 6 holds the tile inputs, bindings 32 and 33",
                            what, res.binding);
            return true;
        case SPIRV_RES_STORAGE_IMAGE:
            if (res.set != 0 || base != GPU_BINDING_BASE_STORAGE)
                return fail(r, "storage image '%s' at set %u binding %u: storage images take set 0, bindings 64-95",
                            what, res.set, res.binding);
            return true;
        case SPIRV_RES_SAMPLER:
            if (base != GPU_BINDING_BASE_SAMPLER)
                return fail(r, "sampler '%s' at binding %u: samplers take bindings 96-127", what, res.binding);
            return true;
        default:
            return true;
    }
}

// Turns a variable that is neither an input nor an output into a resource. Blocks are described by
// their struct type, textures and samplers by the variable itself.
static bool read_variable(Reader* r, SpirvReflection* out, const u32* ins) {
    u32 id = ins[2], storage = ins[3];
    IdInfo& var = r->ids[id];
    u32 type = pointee(r, ins[1]);
    if (type == NONE || !r->ids[type].ins) return fail(r, "variable %u has no pointer to a known type", id);
    IdInfo& t = r->ids[type];
    SpirvResource res = {};
    res.set = var.set;
    res.binding = var.binding;
    if (storage == SC_UNIFORM || storage == SC_STORAGE_BUFFER || storage == SC_PUSH_CONSTANT) {
        if (t.op != OP_TYPE_STRUCT) return fail(r, "block variable '%s' is not a struct", var.name);
        // Blocks go by the name of the struct type, while textures and samplers further down use
        // the variable's name.
        copy_name(res.name, t.name);
        res.size = type_size(r, type, 0);
        // The first two words are the opcode and the struct's own id; the rest are one type id per
        // member.
        u32 members = t.words - 2;
        // Starts false for a struct with no members, so an empty block is not taken as read-only.
        u32 all_non_writable = members > 0;
        for (u32 i = 0; i < members; i++)
            if (!member_of(r, type, i)->non_writable) all_non_writable = 0;
        // Read-only may be declared on the variable or on every member. With the second form, one
        // writable member makes the block writable.
        res.readonly = var.non_writable || all_non_writable;
        // Push constants have neither set nor binding, so they return before check_binding, which
        // would refuse them.
        if (storage == SC_PUSH_CONSTANT) {
            res.kind = SPIRV_RES_PUSH_CONSTANTS;
            if (members) copy_name(res.first_member, member_of(r, type, 0)->name);
            return add_resource(r, out, res);
        }
        // SPIR-V has two forms of storage buffer: the storage class of its own, and the older one
        // that uses Uniform with a BufferBlock struct.
        bool buffer = storage == SC_STORAGE_BUFFER || t.block == 2;
        res.kind = buffer ? SPIRV_RES_STORAGE_BUFFER : SPIRV_RES_UNIFORM_BLOCK;
        if (buffer) {
            // The element stride: the trailing runtime array's, else the whole block's size.
            u32 last = members ? t.ins[2 + members - 1] : NONE;
            // A runtime array adds 0 bytes to the block's size. A uint at 0 followed by an array
            // at offset 16 with stride 48 gives a size of 16 and a stride of 48.
            res.stride =
                last != NONE && r->ids[last].op == OP_TYPE_RUNTIME_ARRAY ? r->ids[last].array_stride : res.size;
        }
        return check_binding(r, res) && add_resource(r, out, res);
    }
    // Other storage classes, such as private or workgroup memory, bind nothing and are skipped
    // without an error.
    if (storage != SC_UNIFORM_CONSTANT) return true;
    copy_name(res.name, var.name);
    u32 element = type;
    // A sized array records its length and an unsized one becomes a slot table with array_size
    // left at 0. One level is unwrapped, so an array of arrays ends in the unknown-kind error
    // below.
    if (t.op == OP_TYPE_ARRAY) {
        res.array_size = t.ins[3] < r->ids.size() ? r->ids[t.ins[3]].value : 0;
        element = t.ins[2];
    } else if (t.op == OP_TYPE_RUNTIME_ARRAY) {
        res.table = 1;
        element = t.ins[2];
    }
    IdInfo& e = r->ids[element];
    if (e.op == OP_TYPE_SAMPLER) {
        res.kind = SPIRV_RES_SAMPLER;
    } else if (e.op == OP_TYPE_IMAGE) {
        // The operands follow the sampled type in word 2: dimension, depth, arrayed, multisampled,
        // sampled and format.
        res.dim = e.ins[3];
        // The operand can also be 2, for "not stated", so the test is for exactly 1.
        res.depth = e.ins[4] == 1;
        res.arrayed = e.ins[5];
        res.multisampled = e.ins[6];
        res.format = e.ins[8];
        // A sampled operand of 2 marks an image that is read and written without a sampler.
        res.kind = e.ins[7] == 2 ? SPIRV_RES_STORAGE_IMAGE : SPIRV_RES_TEXTURE;
        res.readonly = var.non_writable;
    } else if (e.op == OP_TYPE_SAMPLED_IMAGE) {
        return fail(r, "'%s' is a combined image sampler; declare a texture and a sampler apart", res.name);
    } else {
        return fail(r, "'%s' is a uniform of a kind this tool does not know", res.name);
    }
    if (res.table && res.kind != SPIRV_RES_TEXTURE)
        return fail(r, "'%s' is an unbounded array of other than sampled textures", res.name);
    return check_binding(r, res) && add_resource(r, out, res);
}

// The mark can sit on the variable or on the members of a block such as gl_PerVertex. Arrays
// around the block are peeled off first, and one marked member is enough.
static bool is_builtin_io(Reader* r, u32 id, u32 type) {
    if (r->ids[id].builtin) return true;
    while (type != NONE && type < r->ids.size() && r->ids[type].op == OP_TYPE_ARRAY) type = r->ids[type].ins[2];
    if (type == NONE || type >= r->ids.size() || r->ids[type].op != OP_TYPE_STRUCT) return false;
    for (const Member& m : r->ids[type].members)
        if (m.builtin) return true;
    return false;
}

// Maps one vertex input to an engine vertex format and its byte size, and fails on types that have
// no format here.
static bool read_input(Reader* r, SpirvReflection* out, const u32* ins) {
    u32 id = ins[2];
    u32 type = pointee(r, ins[1]);
    if (type == NONE || !r->ids[type].ins) return fail(r, "input %u has no pointer to a known type", id);
    // Built-ins such as the vertex index have no location, so they must leave before the location
    // check.
    if (is_builtin_io(r, id, type)) return true;
    IdInfo& var = r->ids[id];
    if (var.location == NONE) return fail(r, "vertex input '%s' has no location", var.name);
    IdInfo& t = r->ids[type];
    // A scalar is treated as a vector of one component, so the tests below need only comp and n.
    u32 comp = t.op == OP_TYPE_VECTOR ? t.ins[2] : type, n = t.op == OP_TYPE_VECTOR ? t.ins[3] : 1;
    IdInfo& c = r->ids[comp];
    SpirvInput in = {var.location, 0, 0};
    // A single float has n == 1, matches no branch and is refused.
    if (c.op == OP_TYPE_FLOAT && c.ins[2] == 32 && n >= 2) {
        in.format = n == 2 ? GPU_VERTEX_FORMAT_FLOAT2 : n == 3 ? GPU_VERTEX_FORMAT_FLOAT3 : GPU_VERTEX_FORMAT_FLOAT4;
        in.bytes = 4 * n;
    } else if (c.op == OP_TYPE_INT && c.ins[2] == 32 && c.ins[3] == 0 && n == 1) {
        // Signedness 0 in the integer type means unsigned, so signed inputs are refused.
        in.format = GPU_VERTEX_FORMAT_UINT;
        in.bytes = 4;
    } else if (c.op == OP_TYPE_INT && c.ins[2] == 32 && c.ins[3] == 0 && n == 4) {
        // The shader sees four uints, but the vertex buffer stores one byte for each, so this
        // takes 4 bytes and not 16.
        in.format = GPU_VERTEX_FORMAT_UBYTE4;
        in.bytes = 4;
    } else {
        return fail(r, "vertex input '%s' is not a vec2, vec3, vec4, uint or uvec4", var.name);
    }
    if (out->input_count >= SPIRV_MAX_INPUTS) return fail(r, "more than %u vertex inputs", SPIRV_MAX_INPUTS);
    // Kept in location order.
    u32 at = out->input_count++;
    // Shifts higher locations up by one to open the slot. The graphics builder adds up offsets in
    // this order, so it decides the vertex layout.
    while (at > 0 && out->inputs[at - 1].location > in.location) {
        out->inputs[at] = out->inputs[at - 1];
        at--;
    }
    out->inputs[at] = in;
    return true;
}

// Sets a mask bit for each colour output location. Built-ins such as fragment depth, and outputs
// without a location, leave the mask as it was.
static void read_output(Reader* r, SpirvReflection* out, const u32* ins) {
    u32 id = ins[2];
    u32 type = pointee(r, ins[1]);
    if (type == NONE || !r->ids[type].ins) return;
    if (is_builtin_io(r, id, type) || r->ids[id].location == NONE) return;
    u32 count = 1;
    // Word 3 of an array type is the id of its length constant.
    if (r->ids[type].op == OP_TYPE_ARRAY) count = r->ids[r->ids[type].ins[3]].value;
    // An array takes consecutive locations: three elements from location 1 set bits 1, 2 and 3, a
    // mask of 14. Stopping at 32 keeps the shift within the mask.
    for (u32 i = 0; i < count && r->ids[id].location + i < 32; i++) out->output_mask |= 1u << (r->ids[id].location + i);
}

// Reads the module in two passes. The first collects what each id is and checks operands; the
// second turns variables into inputs, outputs and resources, which needs the types and decorations
// complete. On failure the result may be partly filled.
bool spirv_reflect(const u32* words, u32 word_count, SpirvReflection* out, char* error, u32 error_size) {
    memset(out, 0, sizeof *out);
    Reader reader;
    Reader* r = &reader;
    r->error = error;
    r->error_size = error_size;
    // An empty message before any work, so the buffer holds no old text after a success.
    if (error_size) error[0] = 0;
    // The header takes five words: the magic number is word 0, the id bound word 3, and
    // instructions start at word 5.
    if (!words || word_count < 5 || words[0] != GPU_SPIRV_MAGIC) return fail(r, "not a SPIR-V module");
    u32 bound = words[3];
    // Every id in the module must be below the bound, and one table entry is allocated per id, so
    // the cap also limits memory.
    if (bound == 0 || bound > (1u << 22)) return fail(r, "id bound %u is out of range", bound);
    r->ids.resize(bound);
    // First pass: definitions, names and decorations; every instruction must fit the module.
    u32 entry_points = 0, entry_id = NONE, local_size_ids[3] = {NONE, NONE, NONE};
    for (u32 at = 5; at < word_count;) {
        // The word count is in the high half and the opcode in the low half: 0x0004003B is a
        // variable (59) of 4 words.
        u32 n = words[at] >> 16, op = words[at] & 0xFFFF;
        // A count of 0 would never advance the loop, and one that is too large would read past the
        // module.
        if (n == 0 || at + n > word_count) return fail(r, "instruction at word %u runs past the module's end", at);
        const u32* ins = words + at;
        at += n;
        // True when the operand exists in this instruction and names an id that the table has room
        // for.
        auto id_ok = [&](u32 i) { return i < n && ins[i] < bound; };
        switch (op) {
            case OP_NAME:
                if (!id_ok(1) || n < 3) return fail(r, "bad OpName");
                // The name stays in the module's words and is not copied here. The check that
                // follows makes sure it ends inside this instruction.
                r->ids[ins[1]].name = (const char*)(ins + 2);
                if (memchr(ins + 2, 0, (n - 2) * 4) == nullptr) return fail(r, "unterminated name");
                break;
            case OP_MEMBER_NAME:
                if (!id_ok(1) || n < 4) return fail(r, "bad OpMemberName");
                if (memchr(ins + 3, 0, (n - 3) * 4) == nullptr) return fail(r, "unterminated name");
                member_of(r, ins[1], ins[2])->name = (const char*)(ins + 3);
                break;
            case OP_ENTRY_POINT:
                if (n < 3 || !id_ok(2)) return fail(r, "bad OpEntryPoint");
                entry_points++;
                // A second entry point would overwrite the stage, but the count is checked after
                // the pass and such a module is refused.
                out->stage = ins[1];
                entry_id = ins[2];
                break;
            case OP_EXECUTION_MODE:
                if (n >= 6 && ins[2] == MODE_LOCAL_SIZE)
                    for (u32 i = 0; i < 3; i++) out->local_size[i] = ins[3 + i];
                break;
            case OP_EXECUTION_MODE_ID:
                if (n >= 6 && ins[2] == MODE_LOCAL_SIZE_ID)
                    for (u32 i = 0; i < 3; i++) local_size_ids[i] = ins[3 + i];
                break;
            case OP_CAPABILITY:
                if (n >= 2 && ins[1] == CAP_MULTIVIEW) out->multiview = 1;
                break;
            case OP_DECORATE: {
                if (!id_ok(1) || n < 3) return fail(r, "bad OpDecorate");
                IdInfo& t = r->ids[ins[1]];
                // Decorations without an operand, such as Block, get 0 and do not use it.
                u32 value = n > 3 ? ins[3] : 0;
                switch (ins[2]) {
                    case DEC_BLOCK:
                        t.block = 1;
                        break;
                    case DEC_BUFFER_BLOCK:
                        t.block = 2;
                        break;
                    case DEC_ARRAY_STRIDE:
                        t.array_stride = value;
                        break;
                    case DEC_BUILTIN:
                        t.builtin = 1;
                        break;
                    case DEC_NON_WRITABLE:
                        t.non_writable = 1;
                        break;
                    case DEC_LOCATION:
                        t.location = value;
                        break;
                    case DEC_BINDING:
                        t.binding = value;
                        break;
                    case DEC_DESCRIPTOR_SET:
                        t.set = value;
                        break;
                }
                break;
            }
            case OP_MEMBER_DECORATE: {
                // member_of grows the list up to the given index, so the limit keeps one
                // decoration from forcing a huge allocation.
                if (!id_ok(1) || n < 4 || ins[2] > 4096) return fail(r, "bad OpMemberDecorate");
                Member* m = member_of(r, ins[1], ins[2]);
                u32 value = n > 4 ? ins[4] : 0;
                if (ins[3] == DEC_OFFSET) m->offset = value;
                if (ins[3] == DEC_MATRIX_STRIDE) m->matrix_stride = value;
                if (ins[3] == DEC_BUILTIN) m->builtin = 1;
                if (ins[3] == DEC_NON_WRITABLE) m->non_writable = 1;
                break;
            }
            case OP_TYPE_BOOL:
            case OP_TYPE_INT:
            case OP_TYPE_FLOAT:
            case OP_TYPE_VECTOR:
            case OP_TYPE_MATRIX:
            case OP_TYPE_IMAGE:
            case OP_TYPE_SAMPLER:
            case OP_TYPE_SAMPLED_IMAGE:
            case OP_TYPE_ARRAY:
            case OP_TYPE_RUNTIME_ARRAY:
            case OP_TYPE_STRUCT:
            case OP_TYPE_POINTER: {
                // Checked once here, so that type_size and the variable readers can use the fixed
                // operands without testing the length again.
                if (n < type_min_words(op) || !id_ok(1)) return fail(r, "bad type instruction %u", op);
                // Operands that name other ids must name ids of this module.
                for (u32 i = 2; i < n; i++) {
                    // Only operands that are ids may be compared with the bound. Literals, such as
                    // a vector's component count or an image's flags, can exceed it and still be
                    // valid. For a struct, every operand is a member type id.
                    bool is_id = op == OP_TYPE_STRUCT || (op == OP_TYPE_VECTOR && i == 2) ||
                                 (op == OP_TYPE_MATRIX && i == 2) || (op == OP_TYPE_IMAGE && i == 2) ||
                                 (op == OP_TYPE_SAMPLED_IMAGE && i == 2) || (op == OP_TYPE_ARRAY && i <= 3) ||
                                 (op == OP_TYPE_RUNTIME_ARRAY && i == 2) || (op == OP_TYPE_POINTER && i == 3);
                    if (is_id && ins[i] >= bound) return fail(r, "type %u names id %u past the bound", ins[1], ins[i]);
                }
                IdInfo& t = r->ids[ins[1]];
                t.op = op;
                t.ins = ins;
                t.words = n;
                break;
            }
            case OP_CONSTANT:
            case OP_SPEC_CONSTANT:
                if (n < 4 || !id_ok(2)) return fail(r, "bad constant");
                // ins stays null for constants, so a variable whose pointer leads to one is
                // refused as having no known type.
                r->ids[ins[2]].op = op;
                r->ids[ins[2]].value = ins[3];
                break;
            case OP_VARIABLE:
                if (n < 4 || !id_ok(2) || !id_ok(1)) return fail(r, "bad OpVariable");
                // Only stored here. Its pointer and storage class are read in the second pass.
                r->ids[ins[2]].op = op;
                r->ids[ins[2]].ins = ins;
                r->ids[ins[2]].words = n;
                break;
        }
    }
    if (entry_points != 1) return fail(r, "the module has %u entry points; one is needed", entry_points);
    if (out->stage != SPIRV_STAGE_VERTEX && out->stage != SPIRV_STAGE_FRAGMENT && out->stage != SPIRV_STAGE_COMPUTE)
        return fail(r, "execution model %u is not vertex, fragment or compute", out->stage);
    (void)entry_id;
    for (u32 i = 0; i < 3; i++)
        if (local_size_ids[i] != NONE) out->local_size[i] = r->ids[local_size_ids[i]].value;
    // Second pass: the variables, now that every type and decoration is known.
    for (u32 id = 0; id < bound; id++) {
        // Variables are visited by id, not by set or binding; the record builders sort the
        // resources later.
        IdInfo& v = r->ids[id];
        if (v.op != OP_VARIABLE) continue;
        u32 storage = v.ins[3];
        if (storage == SC_INPUT) {
            // Inputs matter only for the vertex stage, where they form the vertex layout. In other
            // stages they are passed over.
            if (out->stage == SPIRV_STAGE_VERTEX && !read_input(r, out, v.ins)) return false;
        } else if (storage == SC_OUTPUT) {
            // Only fragment outputs are colour targets; a vertex stage's outputs feed the next
            // stage and are ignored.
            if (out->stage == SPIRV_STAGE_FRAGMENT) read_output(r, out, v.ins);
        } else if (!read_variable(r, out, v.ins)) {
            return false;
        }
    }
    return true;
}
