// shader_record.cpp: builds graphics and compute shader records from reflected SPIR-V stages.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "lib/checksum.h"
#include "spirv_reflect.h"

// Turns the reflected resources of one or two stages into the typed binding lists of a pipeline
// record. Both builders at the end of the file clear the record, merge the stages into one set,
// sort it, check that slot tables sit alone in their sets, then hand each entry to the shared
// filler and place buffers, storage images and push constants themselves. The push-constant
// register is chosen last, because it depends on the finished uniform block list. The first
// failure writes a message to the caller's buffer and returns false, which leaves the record
// partly filled.
static bool record_fail(char* error, u32 error_size, const char* pattern, ...) {
    va_list ap;
    va_start(ap, pattern);
    vsnprintf(error, error_size, pattern, ap);
    va_end(ap);
    return false;
}

// A resource of one or both graphics stages.
struct Merged {
    SpirvResource res;
    // Grows by OR as a second stage declares the same resource, so a block read by both graphics
    // stages ends with both bits set.
    u32 stage;  // GpuShaderStage bits
};

// Holds one entry per distinct resource, with room for two stages that share nothing. Entries stay
// in the order they were merged until sort_merged runs.
struct MergeSet {
    Merged items[2 * SPIRV_MAX_RESOURCES];
    u32 count;
};

// Identity is kind, set and binding, so a texture and a sampler on the same numbers stay apart.
// Push constants have no binding, so their kind and set decide alone. Name and size are left out
// here so that merge_stage can report a mismatch instead of adding a second entry.
static bool same_resource(const SpirvResource& a, const SpirvResource& b) {
    return a.kind == b.kind && a.set == b.set && (a.kind == SPIRV_RES_PUSH_CONSTANTS || a.binding == b.binding);
}

// Adds each resource of one stage, or joins it to the entry an earlier stage made. The first stage
// that declares a resource supplies the stored copy, and later ones are compared with it.
static bool merge_stage(MergeSet* m, const SpirvReflection* s, u32 stage, char* error, u32 error_size) {
    for (u32 i = 0; i < s->resource_count; i++) {
        const SpirvResource& r = s->resources[i];
        Merged* found = nullptr;
        for (u32 j = 0; j < m->count && !found; j++)
            if (same_resource(m->items[j].res, r)) found = &m->items[j];
        if (found) {
            const SpirvResource& f = found->res;
            // One list entry describes the resource for both stages, so these properties must
            // agree. The name counts as well, because the record stores its hash and can hold one
            // hash per entry.
            if (f.size != r.size || f.stride != r.stride || f.readonly != r.readonly || f.dim != r.dim ||
                f.array_size != r.array_size || strcmp(f.name, r.name) != 0)
                return record_fail(error, error_size, "'%s' at set %u binding %u is declared differently in two stages",
                                   r.name, r.set, r.binding);
            found->stage |= stage;
            continue;
        }
        m->items[m->count++] = {r, stage};
    }
    return true;
}

// The slot tables a multiview twin reads through (a layered texture's table) that the single-view
// stages lack: the one layout both forms share must hold them too.
static void merge_twin_tables(MergeSet* m, const SpirvReflection* twin, u32 stage) {
    // A null twin is valid and adds nothing.
    if (!twin) return;
    for (u32 i = 0; i < twin->resource_count; i++) {
        const SpirvResource& r = twin->resources[i];
        // Only slot tables are taken from a twin; its other resources are neither added nor
        // compared.
        if (r.kind != SPIRV_RES_TEXTURE || !r.table) continue;
        bool have = false;
        for (u32 j = 0; j < m->count; j++) {
            // Any entry already in the table's set stops the add. The stage bits are widened only
            // when that entry is the same table.
            if (m->items[j].res.set != r.set) continue;
            have = true;
            if (same_resource(m->items[j].res, r) && m->items[j].res.table) m->items[j].stage |= stage;
        }
        if (!have) m->items[m->count++] = {r, stage};
    }
}

// Sorted by set, then binding: the order of every binding list.
static void sort_merged(MergeSet* m) {
    // Insertion sort: the part before i is already in order, so the inner loop can stop at the
    // first pair that fits. Set 0 binding 96 comes before set 1 binding 32, and entries with equal
    // numbers keep their merge order.
    for (u32 i = 1; i < m->count; i++)
        for (u32 j = i; j > 0; j--) {
            const SpirvResource& a = m->items[j - 1].res;
            const SpirvResource& b = m->items[j].res;
            if (a.set < b.set || (a.set == b.set && a.binding <= b.binding)) break;
            Merged t = m->items[j];
            m->items[j] = m->items[j - 1];
            m->items[j - 1] = t;
        }
}

// The sampler's type from its name; -1 when the name says none.
static i32 sampler_type_from_name(const char* name, u32* is_material) {
    *is_material = 0;
    // The prefix sets the flag and is then dropped, so "material_linear" is looked up as "linear".
    if (!strncmp(name, "material_", 9)) {
        *is_material = 1;
        name += 9;
    }
    // The clamp words must stay ahead of their short forms. "linear" also accepts a following
    // underscore, so placed first it would claim "linear_clamp".
    static const struct {
        const char* word;
        u32 type;
    } types[] = {{"linear_clamp", GPU_SAMPLER_LINEAR_CLAMP},
                 {"nearest_clamp", GPU_SAMPLER_NEAREST_CLAMP},
                 {"linear", GPU_SAMPLER_LINEAR},
                 {"nearest", GPU_SAMPLER_NEAREST},
                 {"depth", GPU_SAMPLER_DEPTH},
                 {"aniso", GPU_SAMPLER_ANISO}};
    for (auto& t : types) {
        size_t n = strlen(t.word);
        // The word must end the name or be followed by an underscore: "linear_shadow" is linear,
        // while "linearize" matches nothing.
        if (!strncmp(name, t.word, n) && (name[n] == 0 || name[n] == '_')) return (i32)t.type;
    }
    return -1;
}

// Dimension is tested before the array flag, so a cube array still gets the cube mode. The numbers
// are SPIR-V dimensions: 2 is 3D and 3 is cube.
static u32 texture_bind_mode(const SpirvResource& r) {
    if (r.dim == 2) return GPU_TEX_BIND_3D;
    if (r.dim == 3) return GPU_TEX_BIND_CUBE;
    return r.arrayed ? GPU_TEX_BIND_ARRAY : GPU_TEX_BIND_SINGLE;
}

// SPIR-V image formats to the engine's texture formats; -1 for formats the engine has none of.
static i32 texture_format_from_spirv(u32 format) {
    // Engine format 0 is a real format, which is why a miss returns -1. A storage image declared
    // without a format has SPIR-V format 0, is not in this table, and so is refused by the compute
    // builder.
    static const struct {
        u32 spirv;
        i32 engine;
    } map[] = {{4, 0 /* RGBA8 */},    {2, 2 /* RGBA16F */},     {7, 3 /* RG16F */},   {9, 4 /* R16F */},
               {11, 5 /* RGB10A2 */}, {3, 6 /* R32F */},        {1, 7 /* RGBA32F */}, {6, 8 /* RG32F */},
               {15, 9 /* R8 */},      {38, 10 /* R16U */},      {14, 11 /* R16 */},   {10, 12 /* RGBA16 */},
               {33, 13 /* R32U */},   {8, 14 /* R11G11B10F */}, {13, 15 /* RG8 */}};
    for (auto& m : map)
        if (m.spirv == format) return m.engine;
    return -1;
}

// Fills the lists both kinds of record share; `push` gets the push-constant resource, if any.
struct CommonLists {
    // These pointers aim into the record being built, so the filler writes straight into it and
    // the counts there double as the next free index.
    GpuUniformBlockList* uniform_blocks;
    GpuTextureBindingList* textures;
    GpuSamplerBindingList* samplers;
    u32* has_srv_heap;
    u32* tile_input;  // null for compute records, which read no tile inputs
    // Set when a slot table is visible to the vertex stage. The compute builder points it at a
    // scratch variable.
    u32* vs_uses_bindless;
};

// A slot table's bind mode by its set, with the image kind the set holds.
static bool table_bind_mode(const SpirvResource& r, u32* mode, char* error, u32 error_size) {
    // Row order is the contract: row 0 is set 2, row 1 set 3, row 2 set 4 and row 3 set 5. Moving
    // a row changes which image kind a set accepts.
    static const struct {
        u32 dim, arrayed, mode;
        const char* kind;
    } sets[4] = {{1, 0, GPU_TEX_BIND_BINDLESS, "2D"},
                 {3, 0, GPU_TEX_BIND_CUBE, "cube"},
                 {1, 1, GPU_TEX_BIND_BINDLESS_ARRAY, "2D-array"},
                 {2, 0, GPU_TEX_BIND_BINDLESS_3D, "3D"}};
    // Needs a set from 2 to 5. check_binding in the reader holds every table to that range before
    // it gets here.
    const auto& k = sets[r.set - 2];
    if (r.dim != k.dim || r.arrayed != k.arrayed || r.multisampled)
        return record_fail(error, error_size, "slot table '%s' in set %u must hold %s textures", r.name, r.set, k.kind);
    *mode = k.mode;
    return true;
}

// Handles uniform blocks, textures and samplers. Other kinds return true untouched, and the
// calling builder deals with them after this call.
static bool fill_common(const Merged& m, CommonLists* c, char* error, u32 error_size) {
    const SpirvResource& r = m.res;
    // Bindings are grouped in classes of 32, and the register is the position within the class:
    // texture binding 35 becomes register 3, sampler binding 97 register 1.
    u32 reg = r.binding % 32;
    switch (r.kind) {
        case SPIRV_RES_UNIFORM_BLOCK: {
            if (c->uniform_blocks->count >= GPU_MAX_UNIFORM_BLOCKS)
                return record_fail(error, error_size, "more than %u uniform blocks", GPU_MAX_UNIFORM_BLOCKS);
            GpuUniformBlockDesc* u = &c->uniform_blocks->items[c->uniform_blocks->count++];
            *u = {m.stage, r.size, reg, 0, fnv1a32_cstr(r.name)};
            return true;
        }
        case SPIRV_RES_TEXTURE: {
            // Tile inputs only set flag bits and never enter the texture list. A multi-sampled
            // colour input with a coverage input gives 2 | 4 = 6.
            if (r.set == 6) {
                if (!c->tile_input)
                    return record_fail(error, error_size, "'%s': compute records read no tile inputs", r.name);
                // The colour input's form in the low bits: 1 a single sample, 2 multi-sampled (the
                // final a sample count needs); the coverage input adds 4.
                if (r.binding == GPU_BINDING_BASE_TEXTURE)
                    *c->tile_input |= r.multisampled ? 2u : 1u;
                else
                    *c->tile_input |= 4u;
                return true;
            }
            u32 mode = texture_bind_mode(r);
            if (r.table) {
                // The table's mode replaces the one derived from the image's dimension, since the
                // set decides how a table is bound.
                if (!table_bind_mode(r, &mode, error, error_size)) return false;
                *c->has_srv_heap = 1;
                // The stage bits include those added from the vertex twin, so a table that only
                // the multiview vertex stage reads sets this too.
                if (m.stage & GPU_STAGE_VERTEX) *c->vs_uses_bindless = 1;
            }
            if (c->textures->count >= GPU_MAX_TEXTURE_BINDINGS)
                return record_fail(error, error_size, "more than %u textures", GPU_MAX_TEXTURE_BINDINGS);
            GpuTextureBindingDesc* t = &c->textures->items[c->textures->count++];
            *t = {m.stage, reg, r.set, r.array_size, mode, r.depth, 0, fnv1a32_cstr(r.name)};
            return true;
        }
        case SPIRV_RES_SAMPLER: {
            if (c->samplers->count >= GPU_MAX_SAMPLER_BINDINGS)
                return record_fail(error, error_size, "more than %u samplers", GPU_MAX_SAMPLER_BINDINGS);
            u32 material = 0;
            // A SPIR-V sampler type carries no filter or address mode, so the shader's variable
            // name is the source of the type.
            i32 type = sampler_type_from_name(r.name, &material);
            if (type < 0)
                return record_fail(error, error_size,
                                   "sampler '%s' does not name its type ([material_]linear, nearest, depth, "
                                   "linear_clamp, aniso or nearest_clamp)",
                                   r.name);
            c->samplers->items[c->samplers->count++] = {m.stage, (u32)type, reg, r.set, material};
            return true;
        }
        default:
            return true;
    }
}

// A slot table's set is the device's slot set: nothing else may live in it.
static bool tables_alone(const MergeSet* m, char* error, u32 error_size) {
    // One bit per set that holds a table, collected first so that the second loop catches a clash
    // whichever entry comes first.
    u32 table_sets = 0;
    for (u32 i = 0; i < m->count; i++)
        if (m->items[i].res.table) table_sets |= 1u << m->items[i].res.set;
    for (u32 i = 0; i < m->count; i++) {
        const SpirvResource& r = m->items[i].res;
        // Push constants carry no set number, so they must be ruled out before the shift uses it.
        if (!r.table && r.kind != SPIRV_RES_PUSH_CONSTANTS && (table_sets >> r.set) & 1u)
            return record_fail(error, error_size, "'%s' shares set %u with a slot table, which holds nothing else",
                               r.name, r.set);
    }
    return true;
}

// The push-constant register: the first one no uniform block uses (Vulkan push constants have none).
static u32 free_constant_register(const GpuUniformBlockList* blocks) {
    // Takes one past the highest register in use and does not fill gaps: blocks at 0 and 2 give 3,
    // and no blocks give 0. The list may be in any order but must be complete.
    u32 reg = 0;
    for (u32 i = 0; i < blocks->count; i++)
        if (blocks->items[i].binding >= reg) reg = blocks->items[i].binding + 1;
    return reg;
}

// Serves both the read-only and the writable list. The caller picks the list and the flag, because
// bindings 33 and 65 both come out as register 1 and the register alone no longer tells them
// apart.
static bool add_buffer(GpuStructuredBufferList* list, const Merged& m, u32 readonly, char* error, u32 error_size) {
    if (list->count >= GPU_MAX_STRUCTURED_BUFFERS)
        return record_fail(error, error_size, "more than %u structured buffers", GPU_MAX_STRUCTURED_BUFFERS);
    list->items[list->count++] = {m.stage, m.res.binding % 32, readonly, m.res.stride, fnv1a32_cstr(m.res.name)};
    return true;
}

bool shader_record_graphics(const char* name, const SpirvReflection* vs, const SpirvReflection* fs,
                            const SpirvReflection* mv_vs, const SpirvReflection* mv_fs, GpuPipelineDesc* out,
                            char* error, u32 error_size) {
    // Clearing first makes every list count start at 0 and leaves features the shader lacks at
    // zero.
    memset(out, 0, sizeof *out);
    if (vs->stage != SPIRV_STAGE_VERTEX || fs->stage != SPIRV_STAGE_FRAGMENT)
        return record_fail(error, error_size, "%s: the stages are not a vertex and a fragment module", name);
    if ((mv_vs && mv_vs->stage != SPIRV_STAGE_VERTEX) || (mv_fs && mv_fs->stage != SPIRV_STAGE_FRAGMENT))
        return record_fail(error, error_size, "%s: the multiview twins are not a vertex and a fragment module", name);
    static MergeSet m;
    // The static set keeps the entries of the previous call, so the count must be reset before
    // merging.
    m.count = 0;
    if (!merge_stage(&m, vs, GPU_STAGE_VERTEX, error, error_size) ||
        !merge_stage(&m, fs, GPU_STAGE_FRAGMENT, error, error_size))
        return false;
    // Twins come after both main stages, because a table is added only where its set is still
    // empty.
    merge_twin_tables(&m, mv_vs, GPU_STAGE_VERTEX);
    merge_twin_tables(&m, mv_fs, GPU_STAGE_FRAGMENT);
    sort_merged(&m);
    out->name = name;
    // Runs after the twin tables are in, so their sets are held to the same rule.
    if (!tables_alone(&m, error, error_size)) return false;
    CommonLists c = {&out->uniform_blocks, &out->texture_bindings, &out->sampler_bindings,
                     &out->has_srv_heap,   &out->tile_input,       &out->vs_uses_bindless};
    for (u32 i = 0; i < m.count; i++) {
        const Merged& e = m.items[i];
        if (!fill_common(e, &c, error, error_size)) return false;
        if (e.res.kind == SPIRV_RES_STORAGE_BUFFER) {
            // Read before add_buffer raises the count, so that the name lands at the same index as
            // its buffer.
            u32 at = out->srv_buffers.count;
            // Graphics records keep all buffers in this one list. Bindings below the storage base
            // are flagged read-only and the rest are not.
            if (!add_buffer(&out->srv_buffers, e, e.res.binding < GPU_BINDING_BASE_STORAGE, error, error_size))
                return false;
            out->srv_names[at] = e.res.name;
        } else if (e.res.kind == SPIRV_RES_STORAGE_IMAGE) {
            return record_fail(error, error_size, "%s: storage image '%s' in a graphics record", name, e.res.name);
        }
    }
    // A separate loop, because free_constant_register needs every uniform block to be in its list
    // already.
    for (u32 i = 0; i < m.count; i++) {
        const SpirvResource& r = m.items[i].res;
        if (r.kind != SPIRV_RES_PUSH_CONSTANTS) continue;
        out->push_constants_size = r.size;
        out->push_constants_stage = m.items[i].stage;
        out->push_constants_binding = free_constant_register(&out->uniform_blocks);
        out->push_constants_base_instance = strcmp(r.first_member, "_BaseInstance") == 0;
    }
    // Attributes are packed without gaps in the reader's location order. A vec3, a vec2 and a uint
    // get offsets 0, 12 and 20, with a stride of 24.
    u32 offset = 0;
    for (u32 i = 0; i < vs->input_count; i++) {
        if (i >= GPU_MAX_VERTEX_ATTRS)
            return record_fail(error, error_size, "%s: more than %u vertex inputs", name, GPU_MAX_VERTEX_ATTRS);
        out->vertex_layout.attrs[i] = {vs->inputs[i].format, offset, vs->inputs[i].location};
        offset += vs->inputs[i].bytes;
        out->vertex_layout.attr_count = i + 1;
    }
    out->vertex_layout.stride = offset;
    out->fs_output_mask = fs->output_mask;
    // Stays 0 when there is no fragment twin.
    if (mv_fs) out->multiview_fs_output_mask = mv_fs->output_mask;
    // Fixed defaults; nothing in the shader modules sets them.
    out->depth_test = 1;
    out->depth_write = 1;
    return true;
}

// Follows the same path as the graphics builder with a single stage, so merging only folds
// repeated declarations of one resource within the module.
bool shader_record_compute(const char* name, const SpirvReflection* cs, GpuComputePipelineDesc* out, char* error,
                           u32 error_size) {
    memset(out, 0, sizeof *out);
    if (cs->stage != SPIRV_STAGE_COMPUTE) return record_fail(error, error_size, "%s: not a compute module", name);
    static MergeSet m;
    m.count = 0;
    if (!merge_stage(&m, cs, GPU_STAGE_COMPUTE, error, error_size)) return false;
    sort_merged(&m);
    out->name = name;
    if (!tables_alone(&m, error, error_size)) return false;
    // The null tile pointer makes the filler refuse set 6, and the scratch value takes the vertex
    // flag that a compute record has no field for here.
    u32 unused = 0;
    CommonLists c = {
        &out->uniform_blocks, &out->texture_bindings, &out->sampler_bindings, &out->has_srv_heap, nullptr, &unused};
    for (u32 i = 0; i < m.count; i++) {
        const Merged& e = m.items[i];
        const SpirvResource& r = e.res;
        if (!fill_common(e, &c, error, error_size)) return false;
        if (r.kind == SPIRV_RES_STORAGE_BUFFER) {
            // The binding class picks the list: binding 33 goes to the read-only list as register
            // 1, binding 64 to the writable list as register 0. In the writable list the flag
            // still follows the shader's own declaration.
            bool t_register = r.binding < GPU_BINDING_BASE_STORAGE;
            if (!add_buffer(t_register ? &out->srv_buffers : &out->uav_buffers, e, t_register ? 1 : r.readonly, error,
                            error_size))
                return false;
        } else if (r.kind == SPIRV_RES_STORAGE_IMAGE) {
            if (out->storage_textures.count >= GPU_MAX_STORAGE_TEXTURES)
                return record_fail(error, error_size, "%s: more than %u storage textures", name,
                                   GPU_MAX_STORAGE_TEXTURES);
            i32 format = texture_format_from_spirv(r.format);
            if (format < 0)
                return record_fail(error, error_size, "%s: storage image '%s' has no engine format (SPIR-V format %u)",
                                   name, r.name, r.format);
            // The flags after the format are writable, arrayed and 3D, in that order.
            out->storage_textures.items[out->storage_textures.count++] = {r.binding % 32, (u32)format, !r.readonly,
                                                                          r.arrayed, r.dim == 2};
        } else if (r.kind == SPIRV_RES_PUSH_CONSTANTS) {
            out->push_constants_size = r.size;
            out->push_constants_stage = GPU_STAGE_COMPUTE;
        }
    }
    // Waits for the loop to finish so that all uniform blocks are counted. A size of 0 means no
    // push constants, and the binding stays 0.
    if (out->push_constants_size) out->push_constants_binding = free_constant_register(&out->uniform_blocks);
    out->writes_storage = out->storage_textures.count > 0;
    out->thread_group_x = cs->local_size[0];
    out->thread_group_y = cs->local_size[1];
    out->thread_group_z = cs->local_size[2];
    return true;
}
