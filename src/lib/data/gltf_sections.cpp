// gltf_sections.cpp: the glTF section readers (meshes, textures, samplers, images, materials, nodes,
// skins) and the cross-reference check that ends every load.
#include <stddef.h>
#include <string.h>

#include "lib/data/internal/gltf_read.h"
#include "lib/memory.h"
#include "os/os_log.h"

// Turns the JSON objects of a glTF document into typed records, then checks that the records agree
// with one another. Constant tables map keys to byte offsets. The shared record reader runs a
// start function for defaults, lets the members overwrite them, and calls a finish function for
// what must wait until the whole object is read. Meshes, textures, images and skins go through a
// slot larger than the record, which also holds indices or lists the finish function resolves.
// gltf_link_parents needs the complete node array, and gltf_validate needs the other sections and
// the parents in place. An optional signed index holds -1 when not named.
enum {
    ATTR_POSITION,
    ATTR_NORMAL,
    ATTR_TANGENT,
    ATTR_TEXCOORD0,
    ATTR_TEXCOORD1,
    ATTR_COLOR0,
    ATTR_JOINTS0,
    ATTR_WEIGHTS0,
    ATTR_COUNT
};

// What a primitive names while its mesh's object is read; built into GltfPrimitive afterwards.
struct PrimitiveSlots {
    // Accessor indices, one per ATTR_ value, with -1 for an attribute the primitive does not have.
    // They are resolved in build_primitive, not while the object is being read.
    i32 attributes[ATTR_COUNT];
    i32 indices;
    i32 material;
    u32 mode;
    u32 target_count;
    // Already decoded while the object is read, unlike the attributes, so build_primitive only
    // hands the pointer on.
    GltfMorphTarget* targets;
};

// The offset counts 4 bytes per enumerator, which holds because the array's elements are i32.
// TEXCOORD_0 is enumerator 3, so its index lands 12 bytes after the start of attributes.
#define ATTRIBUTE(key, a) \
    { key, GLTF_MEMBER_I32, offsetof(PrimitiveSlots, attributes) + 4 * (a) }
static const GltfMember attribute_members[] = {
    ATTRIBUTE("POSITION", ATTR_POSITION),    ATTRIBUTE("NORMAL", ATTR_NORMAL),
    ATTRIBUTE("TANGENT", ATTR_TANGENT),      ATTRIBUTE("TEXCOORD_0", ATTR_TEXCOORD0),
    ATTRIBUTE("TEXCOORD_1", ATTR_TEXCOORD1), ATTRIBUTE("COLOR_0", ATTR_COLOR0),
    ATTRIBUTE("JOINTS_0", ATTR_JOINTS0),     ATTRIBUTE("WEIGHTS_0", ATTR_WEIGHTS0),
};
#undef ATTRIBUTE
// Every value of an attribute map is an accessor index.
static const GltfObjectReader attribute_object = {attribute_members, QV_ARRAY_COUNT(attribute_members), 1};

// Each value is an accessor index whose floats are decoded on the spot into the target, so no slot
// or finish step is needed. The reader using this table sets numbers_only, so other attribute
// names are read as numbers and dropped.
static const GltfMember target_members[] = {
    {"POSITION", GLTF_MEMBER_FLOAT_ACCESSOR, offsetof(GltfMorphTarget, positions)},
    {"NORMAL", GLTF_MEMBER_FLOAT_ACCESSOR, offsetof(GltfMorphTarget, normals)},
    {"TANGENT", GLTF_MEMBER_FLOAT_ACCESSOR, offsetof(GltfMorphTarget, tangents)},
};

static void read_morph_targets(JsonReader* r, void* record, const GltfReadContext* ctx) {
    static const GltfRecordReader reader = {
        sizeof(GltfMorphTarget), 0, {target_members, QV_ARRAY_COUNT(target_members), 1}};
    // The record is the PrimitiveSlots being filled. Passing null for the elements read means
    // target_count holds the length counted ahead, or 0 when the allocator refuses the array.
    PrimitiveSlots* p = (PrimitiveSlots*)record;
    p->targets = (GltfMorphTarget*)gltf_read_records(r, &reader, &p->target_count, nullptr, ctx);
}

static const GltfMember primitive_members[] = {
    {.key = "attributes", .kind = GLTF_MEMBER_OBJECT, .offset = 0, .object = &attribute_object},
    {"indices", GLTF_MEMBER_I32, offsetof(PrimitiveSlots, indices)},
    {"material", GLTF_MEMBER_I32, offsetof(PrimitiveSlots, material)},
    {"mode", GLTF_MEMBER_U32, offsetof(PrimitiveSlots, mode)},
    {.key = "targets", .kind = GLTF_MEMBER_CUSTOM, .offset = 0, .read = read_morph_targets},
};

static void primitive_start(void* record) {
    PrimitiveSlots* p = (PrimitiveSlots*)record;
    // Zero is a valid accessor index, so the zeroed memory cannot stand for an absent attribute.
    // The targets and their count do rely on it: a primitive without targets keeps null and 0.
    for (u32 a = 0; a < ATTR_COUNT; ++a) p->attributes[a] = -1;
    p->indices = p->material = -1;
    // Kept when the object names no mode; a mode member overwrites it.
    p->mode = 4;
}

// A mesh's object: its primitives are built once the whole object is read.
struct MeshSlot {
    // Must stay first: the reader copies the leading sizeof(GltfMesh) bytes of the slot into the
    // mesh array. The two members after it exist only until mesh_finish has used them. The whole
    // slot must fit in QV_GLTF_SLOT_MAX bytes.
    GltfMesh mesh;
    PrimitiveSlots* primitives;
    u32 primitive_count;
};

static void read_primitives(JsonReader* r, void* record, const GltfReadContext* ctx) {
    static const GltfRecordReader reader = {
        sizeof(PrimitiveSlots), 0, {primitive_members, QV_ARRAY_COUNT(primitive_members), 0}, primitive_start, nullptr};
    MeshSlot* m = (MeshSlot*)record;
    // The length counted ahead is dropped on purpose. The slot keeps the number of elements
    // actually read, so mesh_finish does not build primitives from elements the reader never
    // reached.
    u32 counted = 0;
    m->primitives = (PrimitiveSlots*)gltf_read_records(r, &reader, &counted, &m->primitive_count, ctx);
}

// Decodes the accessors a primitive names into p, which is cleared first so that whatever is not
// named stays null with a count of 0. Nothing is returned: a refused decode raises the data error,
// and disagreeing counts are left for gltf_validate.
static void build_primitive(GltfPrimitive* p, const PrimitiveSlots* s, GltfData* data, Allocator* alloc) {
    memset(p, 0, sizeof *p);
    p->mode = s->mode;
    p->material = s->material;
    p->target_count = s->target_count;
    p->targets = s->targets;
    const i32* a = s->attributes;
    // The position accessor alone sets vertex_count. Without POSITION it stays 0, and
    // gltf_validate then refuses the primitive if it has an index value or a non-empty attribute.
    if (a[ATTR_POSITION] != -1) {
        const GltfAccessor* acc = gltf_accessor(data, a[ATTR_POSITION]);
        if (!acc) return;  // the data error fails the load
        p->positions = gltf_accessor_read_floats(data, a[ATTR_POSITION], alloc);
        p->vertex_count = acc->count;
    }
    // The loop below pairs this list with the enumerators from ATTR_NORMAL to ATTR_TEXCOORD1, so
    // both must keep the same order. For k = 2, ATTR_TEXCOORD0 is read into texcoord0.
    GltfFloatArray* floats[] = {&p->normals, &p->tangents, &p->texcoord0, &p->texcoord1};
    for (u32 k = 0; k < 4; ++k)
        if (a[ATTR_NORMAL + k] != -1) *floats[k] = gltf_accessor_read_floats(data, a[ATTR_NORMAL + k], alloc);
    if (a[ATTR_COLOR0] != -1) {
        const GltfAccessor* acc = gltf_accessor(data, a[ATTR_COLOR0]);
        GltfFloatArray colors = gltf_accessor_read_floats(data, a[ATTR_COLOR0], alloc);
        // The result has four floats per vertex whatever the file stores. Four-component colours
        // are used as decoded, and three-component ones are widened with an alpha of 1.
        if (acc && acc->type == GLTF_TYPE_VEC4) {
            p->colors = colors;
        } else if (acc && acc->type == GLTF_TYPE_VEC3 && colors.count == acc->count * 3) {
            // Four floats of 4 bytes make 16 bytes per vertex. The product is taken in 64 bits so
            // that a large count cannot wrap to a small allocation.
            f32* wide = (f32*)gltf_decode_alloc(data, alloc, (u64)acc->count * 16);
            if (wide) {
                for (u32 v = 0; v < acc->count; ++v) {
                    // Copies 12 bytes, the three floats of one colour. Vertex 2 goes from source
                    // floats 6 to 8 into floats 8 to 10, and float 11 becomes its alpha.
                    memcpy(wide + v * 4, colors.data + v * 3, 12);
                    wide[v * 4 + 3] = 1.0f;
                }
                p->colors = GltfFloatArray{acc->count * 4, wide};
            }
        }  // other types leave the colours empty
    }
    // joint_count is the number of u16 values, not of joints or vertices: gltf_validate expects
    // four per vertex, so 100 vertices need 400.
    if (a[ATTR_JOINTS0] != -1) p->joint_count = gltf_accessor_read_u16(data, a[ATTR_JOINTS0], &p->joints, alloc);
    if (a[ATTR_WEIGHTS0] != -1) p->weights = gltf_accessor_read_floats(data, a[ATTR_WEIGHTS0], alloc);
    if (s->indices != -1)
        p->index_data_size =
            gltf_accessor_read_indices(data, s->indices, &p->index32, &p->index_count, &p->index_data, alloc);
}

// These offsets are taken from MeshSlot, not from an extras record, because a nested object's
// members land in the record of the object around it. The fourth value says where the list's
// length goes.
static const GltfMember mesh_extras_members[] = {
    {"targetNames", GLTF_MEMBER_STRING_LIST, offsetof(MeshSlot, mesh.target_names),
     offsetof(MeshSlot, mesh.target_name_count)},
};
static const GltfObjectReader mesh_extras = {mesh_extras_members, QV_ARRAY_COUNT(mesh_extras_members), 0};

static const GltfMember mesh_members[] = {
    {"name", GLTF_MEMBER_STRING, offsetof(MeshSlot, mesh.name)},
    {.key = "primitives", .kind = GLTF_MEMBER_CUSTOM, .offset = 0, .read = read_primitives},
    {"weights", GLTF_MEMBER_F32_LIST, offsetof(MeshSlot, mesh.weights), offsetof(MeshSlot, mesh.weight_count)},
    {.key = "extras", .kind = GLTF_MEMBER_OBJECT, .offset = 0, .object = &mesh_extras},
};

// Runs when the slot's GltfMesh part is already in the mesh array, so it writes to record and
// takes from the slot only the primitives. A mesh without primitives keeps a null array and a
// count of 0.
static void mesh_finish(void* record, const void* slot_bytes, const GltfReadContext* ctx) {
    GltfMesh* m = (GltfMesh*)record;
    const MeshSlot* slot = (const MeshSlot*)slot_bytes;
    if (!slot->primitive_count) return;
    m->primitives =
        (GltfPrimitive*)gltf_decode_alloc(ctx->data, ctx->alloc, (u64)slot->primitive_count * sizeof(GltfPrimitive));
    if (!m->primitives) return;
    // Set only once the array exists, so loops bounded by primitive_count, as in gltf_validate, do
    // not step through a null pointer.
    m->primitive_count = slot->primitive_count;
    for (u32 p = 0; p < slot->primitive_count; ++p)
        build_primitive(&m->primitives[p], &slot->primitives[p], ctx->data, ctx->alloc);
}

const GltfRecordReader gltf_mesh_reader = {
    sizeof(GltfMesh), sizeof(MeshSlot), {mesh_members, QV_ARRAY_COUNT(mesh_members), 0}, nullptr, mesh_finish};

// A record and one index its object names that is resolved once the whole object is read (a
// texture's WebP source, an image's buffer view, a skin's inverse bind matrices); -1 when not named.
template <typename T>
struct IndexSlot {
    // Must come first, because the reader copies the slot's leading bytes into the array. The
    // index behind it is left out of that copy and reaches the finish function through the slot.
    T record;
    i32 index;
};
typedef IndexSlot<GltfTexture> TextureSlot;
typedef IndexSlot<GltfImage> ImageSlot;
typedef IndexSlot<GltfSkin> SkinSlot;

// An EXT_texture_webp source, when given, replaces the plain one.
static const GltfMember webp_members[] = {{"source", GLTF_MEMBER_I32, offsetof(TextureSlot, index)}};
// Although this object sits two levels inside the texture, its member's offset is still counted
// from the start of TextureSlot, since nested objects pass the same record down.
static const GltfObjectReader webp_object = {webp_members, QV_ARRAY_COUNT(webp_members), 0};
static const GltfMember texture_extension_members[] = {
    {.key = "EXT_texture_webp", .kind = GLTF_MEMBER_OBJECT, .offset = 0, .object = &webp_object},
};
static const GltfObjectReader texture_extensions = {texture_extension_members,
                                                    QV_ARRAY_COUNT(texture_extension_members), 0};

static const GltfMember texture_members[] = {
    {"source", GLTF_MEMBER_I32, offsetof(TextureSlot, record.source)},
    {"sampler", GLTF_MEMBER_I32, offsetof(TextureSlot, record.sampler)},
    {.key = "extensions", .kind = GLTF_MEMBER_OBJECT, .offset = 0, .object = &texture_extensions},
};

static void texture_start(void* record) {
    TextureSlot* t = (TextureSlot*)record;
    t->record.source = t->record.sampler = t->index = -1;
}

// Waiting until the whole object is read makes the outcome independent of whether source or
// extensions comes first in the text. With a plain source of 2 and a WebP source of 5, the texture
// ends with 5; with no WebP source it keeps 2.
static void texture_finish(void* record, const void* slot, const GltfReadContext*) {
    i32 webp = ((const TextureSlot*)slot)->index;
    if (webp != -1) ((GltfTexture*)record)->source = webp;
}

const GltfRecordReader gltf_texture_reader = {sizeof(GltfTexture),
                                              sizeof(TextureSlot),
                                              {texture_members, QV_ARRAY_COUNT(texture_members), 0},
                                              texture_start,
                                              texture_finish};

static const GltfMember sampler_members[] = {
    {"magFilter", GLTF_MEMBER_U32, offsetof(GltfSampler, mag_filter)},
    {"minFilter", GLTF_MEMBER_U32, offsetof(GltfSampler, min_filter)},
    {"wrapS", GLTF_MEMBER_U32, offsetof(GltfSampler, wrap_s)},
    {"wrapT", GLTF_MEMBER_U32, offsetof(GltfSampler, wrap_t)},
};

static void sampler_start(void* record) {
    GltfSampler* s = (GltfSampler*)record;
    // Defaults for a sampler that names no wrap. The filters are not set here, so an unnamed
    // filter stays 0 and can be told from a named one.
    s->wrap_s = s->wrap_t = 10497;
}

const GltfRecordReader gltf_sampler_reader = {
    sizeof(GltfSampler), 0, {sampler_members, QV_ARRAY_COUNT(sampler_members), 0}, sampler_start, nullptr};

// A buffer view, when named, gives the image its bytes.
static const GltfMember image_members[] = {
    {"name", GLTF_MEMBER_STRING, offsetof(ImageSlot, record.name)},
    {"uri", GLTF_MEMBER_STRING, offsetof(ImageSlot, record.uri)},
    {"mimeType", GLTF_MEMBER_STRING, offsetof(ImageSlot, record.mime_type)},
    {"bufferView", GLTF_MEMBER_I32, offsetof(ImageSlot, index)},
};

static void image_start(void* record) {
    ((ImageSlot*)record)->index = -1;
}

// Fills in the bytes of an image that names a buffer view. An image without one returns early with
// null data, and its uri is kept as read.
static void image_finish(void* record, const void* slot, const GltfReadContext* ctx) {
    GltfImage* im = (GltfImage*)record;
    i32 view = ((const ImageSlot*)slot)->index;
    if (view == -1) return;
    const GltfBufferView* v = gltf_buffer_view(ctx->data, view);
    if (!v) return;
    im->data = gltf_view_bytes(ctx->data, view, 0, v->byte_length);
    // The size follows the pointer: when the view's bytes cannot be had, it is 0 rather than the
    // view's length, so a null pointer never comes with a non-zero size.
    im->data_size = im->data ? v->byte_length : 0;
}

const GltfRecordReader gltf_image_reader = {
    sizeof(GltfImage), sizeof(ImageSlot), {image_members, QV_ARRAY_COUNT(image_members), 0}, image_start, image_finish};

// A texture reference: each one met starts without an index, whatever an earlier one held.
#define TEXTURE_INFO(text, field, info)                                                                               \
    {                                                                                                                 \
        .key = text, .kind = GLTF_MEMBER_OBJECT, .offset = 0, .object = &info, .mark = offsetof(GltfMaterial, field), \
        .mark_value = -1                                                                                              \
    }
// Makes a reader for a texture reference of which only the index is kept; other members, such as
// texCoord, are skipped. The index lands straight in the material, which is why TEXTURE_INFO
// passes an offset of 0.
#define TEXTURE_INDEX(name, field)                                                                          \
    static const GltfMember name##_members[] = {{"index", GLTF_MEMBER_I32, offsetof(GltfMaterial, field)}}; \
    static const GltfObjectReader name = {name##_members, 1, 0}

TEXTURE_INDEX(base_color_info, base_color_texture);
TEXTURE_INDEX(metallic_roughness_info, metallic_roughness_texture);
TEXTURE_INDEX(normal_info, normal_texture);
TEXTURE_INDEX(emissive_info, emissive_texture);

// Unlike the other references, this one keeps its texCoord. Both strength and scale write
// occlusion_strength, so the later one in the text wins: strength 0.5 followed by scale 0.8 gives
// 0.8.
static const GltfMember occlusion_members[] = {
    {"index", GLTF_MEMBER_I32, offsetof(GltfMaterial, occlusion_texture)},
    {"texCoord", GLTF_MEMBER_U32, offsetof(GltfMaterial, occlusion_texcoord)},
    {"strength", GLTF_MEMBER_F32, offsetof(GltfMaterial, occlusion_strength)},
    {"scale", GLTF_MEMBER_F32, offsetof(GltfMaterial, occlusion_strength)},
};
static const GltfObjectReader occlusion_info = {occlusion_members, QV_ARRAY_COUNT(occlusion_members), 0};

// The offsets are those of GltfMaterial, because the nested object fills the material itself.
static const GltfMember pbr_members[] = {
    {"baseColorFactor", GLTF_MEMBER_FLOATS, offsetof(GltfMaterial, base_color_factor), 4},
    {"metallicFactor", GLTF_MEMBER_F32, offsetof(GltfMaterial, metallic_factor)},
    {"roughnessFactor", GLTF_MEMBER_F32, offsetof(GltfMaterial, roughness_factor)},
    TEXTURE_INFO("baseColorTexture", base_color_texture, base_color_info),
    TEXTURE_INFO("metallicRoughnessTexture", metallic_roughness_texture, metallic_roughness_info),
};
static const GltfObjectReader pbr_object = {pbr_members, QV_ARRAY_COUNT(pbr_members), 0};

static const GltfMember emissive_strength_members[] = {
    {"emissiveStrength", GLTF_MEMBER_F32, offsetof(GltfMaterial, emissive_strength)},
};
static const GltfObjectReader emissive_strength = {emissive_strength_members, QV_ARRAY_COUNT(emissive_strength_members),
                                                   0};
static const GltfMember material_extension_members[] = {
    {.key = "KHR_materials_emissive_strength", .kind = GLTF_MEMBER_OBJECT, .offset = 0, .object = &emissive_strength},
};
static const GltfObjectReader material_extensions = {material_extension_members,
                                                     QV_ARRAY_COUNT(material_extension_members), 0};

static const GltfMember material_members[] = {
    {"name", GLTF_MEMBER_STRING, offsetof(GltfMaterial, name)},
    {.key = "pbrMetallicRoughness", .kind = GLTF_MEMBER_OBJECT, .offset = 0, .object = &pbr_object},
    TEXTURE_INFO("normalTexture", normal_texture, normal_info),
    TEXTURE_INFO("occlusionTexture", occlusion_texture, occlusion_info),
    TEXTURE_INFO("emissiveTexture", emissive_texture, emissive_info),
    {.key = "alphaMode",
     .kind = GLTF_MEMBER_CODE,
     .offset = offsetof(GltfMaterial, alpha_mode),
     .code = gltf_alpha_mode},
    {"alphaCutoff", GLTF_MEMBER_F32, offsetof(GltfMaterial, alpha_cutoff)},
    {"doubleSided", GLTF_MEMBER_BOOL, offsetof(GltfMaterial, double_sided)},
    {"emissiveFactor", GLTF_MEMBER_FLOATS, offsetof(GltfMaterial, emissive_factor), 3},
    {"extras", GLTF_MEMBER_RAW, offsetof(GltfMaterial, extras)},
    {.key = "extensions", .kind = GLTF_MEMBER_OBJECT, .offset = 0, .object = &material_extensions},
};
#undef TEXTURE_INFO
#undef TEXTURE_INDEX

// The factors start at 1 so that a texture or colour they multiply is unchanged when the object
// names none. What is not set here, such as emissive_factor and alpha_mode, starts at zero.
static void material_start(void* record) {
    GltfMaterial* m = (GltfMaterial*)record;
    for (u32 k = 0; k < 4; ++k) m->base_color_factor[k] = 1.0f;
    m->metallic_factor = m->roughness_factor = m->emissive_strength = m->occlusion_strength = 1.0f;
    m->base_color_texture = m->metallic_roughness_texture = m->normal_texture = -1;
    m->occlusion_texture = m->emissive_texture = -1;
    m->alpha_cutoff = 0.5f;
}

const GltfRecordReader gltf_material_reader = {
    sizeof(GltfMaterial), 0, {material_members, QV_ARRAY_COUNT(material_members), 0}, material_start, nullptr};

// The width of each index decides how a bad number shows up. A mesh or skin outside the i32 range
// becomes -2, while a child outside the u32 range becomes 0xFFFFFFFF; gltf_validate refuses both.
// The mark on matrix sets has_matrix, since an unnamed matrix is all zeros and could not be told
// apart by its values.
static const GltfMember node_members[] = {
    {"name", GLTF_MEMBER_STRING, offsetof(GltfNode, name)},
    {"mesh", GLTF_MEMBER_I32, offsetof(GltfNode, mesh)},
    {"skin", GLTF_MEMBER_I32, offsetof(GltfNode, skin)},
    {"translation", GLTF_MEMBER_FLOATS, offsetof(GltfNode, translation), 3},
    {"rotation", GLTF_MEMBER_FLOATS, offsetof(GltfNode, rotation), 4},
    {"scale", GLTF_MEMBER_FLOATS, offsetof(GltfNode, scale), 3},
    {.key = "matrix",
     .kind = GLTF_MEMBER_FLOATS,
     .offset = offsetof(GltfNode, matrix),
     .extra = 16,
     .mark = offsetof(GltfNode, has_matrix),
     .mark_value = 1},
    {"children", GLTF_MEMBER_U32_LIST, offsetof(GltfNode, children), offsetof(GltfNode, child_count)},
    {"extras", GLTF_MEMBER_RAW, offsetof(GltfNode, extras)},
};

// Gives a node without transform members the identity: a rotation of 0, 0, 0, 1 and a scale of 1,
// with the translation left at zero. A parent of -1 stays on nodes that no other node lists.
static void node_start(void* record) {
    GltfNode* n = (GltfNode*)record;
    n->rotation[3] = 1.0f;
    n->scale[0] = n->scale[1] = n->scale[2] = 1.0f;
    n->mesh = n->skin = n->parent = -1;
}

const GltfRecordReader gltf_node_reader = {
    sizeof(GltfNode), 0, {node_members, QV_ARRAY_COUNT(node_members), 0}, node_start, nullptr};

void gltf_link_parents(GltfDocument* doc) {
    // Child indices have not been checked yet at this point, so one past the array is passed over
    // here and reported by gltf_validate. When two nodes list the same child, the higher-numbered
    // one becomes its parent: if nodes 1 and 4 both list 7, its parent is 4.
    for (u32 i = 0; i < doc->node_count; ++i)
        for (u32 c = 0; c < doc->nodes[i].child_count; ++c)
            if (doc->nodes[i].children[c] < doc->node_count) doc->nodes[doc->nodes[i].children[c]].parent = (i32)i;
}

// The inverse bind matrices are read from their accessor once the skin's object is read.
static const GltfMember skin_members[] = {
    {"name", GLTF_MEMBER_STRING, offsetof(SkinSlot, record.name)},
    {"inverseBindMatrices", GLTF_MEMBER_I32, offsetof(SkinSlot, index)},
    {"skeleton", GLTF_MEMBER_I32, offsetof(SkinSlot, record.skeleton)},
    {"joints", GLTF_MEMBER_U32_LIST, offsetof(SkinSlot, record.joints), offsetof(SkinSlot, record.joint_count)},
};

static void skin_start(void* record) {
    SkinSlot* s = (SkinSlot*)record;
    s->record.skeleton = s->index = -1;
}

// A skin that names no matrices keeps a count of 0, which gltf_validate accepts. Otherwise the
// count is what the accessor yielded, and it is compared with the joints there.
static void skin_finish(void* record, const void* slot, const GltfReadContext* ctx) {
    GltfSkin* s = (GltfSkin*)record;
    i32 matrices = ((const SkinSlot*)slot)->index;
    if (matrices != -1)
        s->inverse_bind_count = gltf_accessor_read_matrices(ctx->data, matrices, &s->inverse_bind_matrices, ctx->alloc);
}

const GltfRecordReader gltf_skin_reader = {
    sizeof(GltfSkin), sizeof(SkinSlot), {skin_members, QV_ARRAY_COUNT(skin_members), 0}, skin_start, skin_finish};

// ---- Validation ----

static bool index_bad(i32 index, u32 count) {
    // Only -1 passes as not named; other negative values are refused, including the -2 that stands
    // for a number out of range. With a count of 3, the indices 0 to 2 pass and 3 does not.
    return index != -1 && (index < 0 || (u32)index >= count);
}

static bool bad_ref(i32 index, u32 count, const char* what) {
    if (!index_bad(index, count)) return false;
    QV_LOG_ERROR("lib", "gltf: % index % out of range (% present)", what, index, count);
    return true;
}

static bool count_ok(u32 count, u64 per_vertex, u32 vertices) {
    // An empty attribute counts as absent and passes. The product is taken in 64 bits, so a huge
    // vertex count cannot wrap round to match a small array.
    return count == 0 || count == per_vertex * vertices;
}

static u32 index_value(const GltfPrimitive* p, u32 k) {
    // index32 tells which width build_primitive stored. The caller must make sure that index_data
    // is not null and that k is below index_count.
    return p->index32 ? ((const u32*)p->index_data)[k] : ((const u16*)p->index_data)[k];
}

// Depth-first over the children: a child met while its own walk is still open closes a cycle.
static i32 check_hierarchy(const GltfDocument* doc, Allocator* alloc) {
    // Child indices are used here without a range check, so gltf_validate must have checked them
    // first. The walk keeps its own stack, so a deep hierarchy cannot exhaust the call stack. The
    // result is 0 for a cycle and also when memory is refused.
    u32 n = doc->node_count;
    if (!n) return 1;
    // No state is written before it is first tested, so the walk depends on this memory starting
    // at zero.
    u8* state = (u8*)gltf_alloc(alloc, n);             // 0 unseen, 1 open, 2 done
    // Room for n entries is enough, because a node is pushed only while unseen and is marked open
    // at once, so it enters the stack at most once.
    u32* stack = (u32*)gltf_alloc(alloc, (u64)n * 8);  // node, next child
    if (!state || !stack) return 0;
    for (u32 root = 0; root < n; ++root) {
        // Already walked from an earlier root. Every node is tried as a root because a cycle may
        // have no entry from outside: two nodes that list each other have no parentless node above
        // them.
        if (state[root]) continue;
        u32 depth = 0;
        stack[0] = root;
        stack[1] = 0;
        state[root] = 1;
        depth = 1;
        while (depth) {
            u32* top = stack + (depth - 1) * 2;
            const GltfNode* node = &doc->nodes[top[0]];
            if (top[1] == node->child_count) {
                state[top[0]] = 2;
                --depth;
                continue;
            }
            // The position is advanced before the child is pushed, so the walk resumes at the next
            // child when it comes back to this node.
            u32 child = node->children[top[1]++];
            // If node 0 lists 1 and node 1 lists 0, the walk from 0 opens both, then meets 0 still
            // open and fails.
            if (state[child] == 1) {
                QV_LOG_ERROR("lib", "gltf: node % is its own ancestor (the hierarchy has a cycle)", child);
                return 0;
            }
            // A finished child reached through a second parent is not a cycle, so it is passed
            // over without being walked again.
            if (state[child] == 2) continue;
            state[child] = 1;
            stack[depth * 2] = child;
            stack[depth * 2 + 1] = 0;
            ++depth;
        }
    }
    return 1;
}

// Returns 1 when all checks pass and 0 at the first failure, which is logged except when
// check_hierarchy is refused memory. The order matters: index ranges come first, because the
// hierarchy walk and the joint check further down use those indices directly.
i32 gltf_validate(const GltfDocument* doc, Allocator* alloc) {
    for (u32 i = 0; i < doc->texture_count; ++i)
        if (bad_ref(doc->textures[i].source, doc->image_count, "texture image") ||
            bad_ref(doc->textures[i].sampler, doc->sampler_count, "texture sampler"))
            return 0;
    for (u32 i = 0; i < doc->material_count; ++i) {
        const GltfMaterial* m = &doc->materials[i];
        if (bad_ref(m->base_color_texture, doc->texture_count, "base color texture") ||
            bad_ref(m->metallic_roughness_texture, doc->texture_count, "metallic roughness texture") ||
            bad_ref(m->normal_texture, doc->texture_count, "normal texture") ||
            bad_ref(m->occlusion_texture, doc->texture_count, "occlusion texture") ||
            bad_ref(m->emissive_texture, doc->texture_count, "emissive texture"))
            return 0;
    }
    for (u32 i = 0; i < doc->mesh_count; ++i)
        for (u32 j = 0; j < doc->meshes[i].primitive_count; ++j) {
            const GltfPrimitive* p = &doc->meshes[i].primitives[j];
            if (bad_ref(p->material, doc->material_count, "primitive material")) return 0;
            // A primitive without index data skips this loop. With 24 vertices, an index value of
            // 23 passes and 24 fails the load.
            for (u32 k = 0; p->index_data && k < p->index_count; ++k) {
                u32 v = index_value(p, k);
                if (v >= p->vertex_count) {
                    QV_LOG_ERROR("lib", "gltf: mesh % primitive % index % addresses vertex % of %", i, j, k, v,
                                 p->vertex_count);
                    return 0;
                }
            }
        }
    for (u32 i = 0; i < doc->node_count; ++i) {
        const GltfNode* n = &doc->nodes[i];
        if (bad_ref(n->mesh, doc->mesh_count, "node mesh") || bad_ref(n->skin, doc->skin_count, "node skin")) return 0;
        for (u32 c = 0; c < n->child_count; ++c)
            if (n->children[c] >= doc->node_count) {
                QV_LOG_ERROR("lib", "gltf: node child index % out of range (% present)", n->children[c],
                             doc->node_count);
                return 0;
            }
        if (bad_ref(n->parent, doc->node_count, "node parent")) return 0;
    }
    // Must follow the node loop above, which has just proved that the child indices are within the
    // array.
    if (!check_hierarchy(doc, alloc)) return 0;
    for (u32 i = 0; i < doc->mesh_count; ++i)
        for (u32 j = 0; j < doc->meshes[i].primitive_count; ++j) {
            const GltfPrimitive* p = &doc->meshes[i].primitives[j];
            u32 v = p->vertex_count;
            // Positions are compared exactly instead of through count_ok, so they may be empty
            // only when there are no vertices. For 100 vertices that means 300 position floats,
            // while tangents may have 400 or none.
            bool ok = p->positions.count == 3ull * v && count_ok(p->normals.count, 3, v) &&
                      count_ok(p->tangents.count, 4, v) && count_ok(p->texcoord0.count, 2, v) &&
                      count_ok(p->texcoord1.count, 2, v) && count_ok(p->colors.count, 4, v) &&
                      count_ok(p->joint_count, 4, v) && count_ok(p->weights.count, 4, v);
            // Target tangents have three floats per vertex, not the four of the base tangents.
            // Testing ok in the condition stops the loop at the first mismatch and skips it when
            // the base attributes already failed.
            for (u32 t = 0; ok && t < p->target_count; ++t)
                ok = count_ok(p->targets[t].positions.count, 3, v) && count_ok(p->targets[t].normals.count, 3, v) &&
                     count_ok(p->targets[t].tangents.count, 3, v);
            if (!ok) {
                QV_LOG_ERROR("lib", "gltf: mesh % primitive % has attributes whose counts disagree with its % vertices",
                             i, j, v);
                return 0;
            }
        }
    for (u32 i = 0; i < doc->skin_count; ++i) {
        const GltfSkin* s = &doc->skins[i];
        if (bad_ref(s->skeleton, doc->node_count, "skin skeleton")) return 0;
        for (u32 j = 0; j < s->joint_count; ++j)
            if (s->joints[j] >= doc->node_count) {
                QV_LOG_ERROR("lib", "gltf: skin joint index % out of range (% present)", s->joints[j], doc->node_count);
                return 0;
            }
        // No matrices at all is accepted, and so are more than needed: for 20 joints, counts of 0,
        // 20 and 24 pass and 19 fails.
        if (s->inverse_bind_count && s->inverse_bind_count < s->joint_count) {
            QV_LOG_ERROR("lib", "gltf: skin % has % joints but only % inverse bind matrices", i, s->joint_count,
                         s->inverse_bind_count);
            return 0;
        }
    }
    // Joint values index the skin's joint list, not the nodes, and mesh and skin are paired only
    // by a node. A mesh used by two nodes with different skins is therefore checked against each
    // of them. Both indices were range-checked above, so a negative one here can only mean not
    // named.
    for (u32 i = 0; i < doc->node_count; ++i) {
        const GltfNode* n = &doc->nodes[i];
        if (n->mesh < 0 || n->skin < 0) continue;
        const GltfMesh* m = &doc->meshes[n->mesh];
        const GltfSkin* s = &doc->skins[n->skin];
        for (u32 j = 0; j < m->primitive_count; ++j)
            for (u32 k = 0; k < m->primitives[j].joint_count; ++k)
                if (m->primitives[j].joints[k] >= s->joint_count) {
                    QV_LOG_ERROR("lib", "gltf: mesh % primitive % binds joint % of skin % (% joints)", n->mesh, j,
                                 m->primitives[j].joints[k], n->skin, s->joint_count);
                    return 0;
                }
    }
    // A channel whose node is -1 passes, as bad_ref treats it as not named.
    for (u32 i = 0; i < doc->animation_count; ++i)
        for (u32 c = 0; c < doc->animations[i].channel_count; ++c)
            if (bad_ref(doc->animations[i].channels[c].node, doc->node_count, "animation target node")) return 0;
    return 1;
}
