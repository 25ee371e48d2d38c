// gltf_sections.cpp: the glTF section readers (meshes, textures, samplers, images, materials, nodes,
// skins) and the cross-reference check that ends every load.
#include <string.h>

#include "lib/data/internal/gltf_read.h"
#include "lib/memory.h"
#include "os/os_log.h"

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

static const char* const attribute_names[ATTR_COUNT] = {"POSITION",   "NORMAL",  "TANGENT",  "TEXCOORD_0",
                                                        "TEXCOORD_1", "COLOR_0", "JOINTS_0", "WEIGHTS_0"};

// What a primitive names while its mesh's object is read; built into GltfPrimitive afterwards.
struct PrimitiveSlots {
    i32 attributes[ATTR_COUNT];
    i32 indices;
    i32 material;
    u32 mode;
    u32 target_count;
    GltfMorphTarget* targets;
};

static void read_attributes(JsonReader* r, i32* attributes) {
    gltf_object_begin(r);
    while (char* key = gltf_object_key(r)) {
        i32 value = gltf_read_i32(r);
        for (u32 a = 0; a < ATTR_COUNT; ++a)
            if (strcmp(key, attribute_names[a]) == 0) attributes[a] = value;
        gltf_member_end(r);
    }
}

static u32 read_morph_targets(JsonReader* r, GltfMorphTarget** out, GltfData* data, Allocator* alloc) {
    u32 count = gltf_array_begin(r);
    *out = (GltfMorphTarget*)gltf_alloc(alloc, (u64)count * sizeof(GltfMorphTarget));
    if (!*out) count = 0;
    for (u32 i = 0; gltf_array_next(r, count, i); ++i) {
        GltfMorphTarget* t = &(*out)[i];
        gltf_object_begin(r);
        while (char* key = gltf_object_key(r)) {
            i32 value = gltf_read_i32(r);
            if (strcmp(key, "POSITION") == 0)
                t->positions = gltf_accessor_read_floats(data, value, alloc);
            else if (strcmp(key, "NORMAL") == 0)
                t->normals = gltf_accessor_read_floats(data, value, alloc);
            else if (strcmp(key, "TANGENT") == 0)
                t->tangents = gltf_accessor_read_floats(data, value, alloc);
            gltf_member_end(r);
        }
    }
    return count;
}

static u32 read_primitives(JsonReader* r, PrimitiveSlots** out, GltfData* data, Allocator* alloc) {
    u32 count = gltf_array_begin(r), i = 0;
    *out = (PrimitiveSlots*)gltf_alloc(alloc, (u64)(count ? count : 1) * sizeof(PrimitiveSlots));
    if (!*out) count = 0;
    for (; gltf_array_next(r, count, i); ++i) {
        PrimitiveSlots* p = &(*out)[i];
        for (u32 a = 0; a < ATTR_COUNT; ++a) p->attributes[a] = -1;
        p->indices = p->material = -1;
        p->mode = 4;
        gltf_object_begin(r);
        while (char* key = gltf_object_key(r)) {
            if (strcmp(key, "attributes") == 0)
                read_attributes(r, p->attributes);
            else if (strcmp(key, "indices") == 0)
                p->indices = gltf_read_i32(r);
            else if (strcmp(key, "material") == 0)
                p->material = gltf_read_i32(r);
            else if (strcmp(key, "mode") == 0)
                p->mode = gltf_read_u32(r);
            else if (strcmp(key, "targets") == 0)
                p->target_count = read_morph_targets(r, &p->targets, data, alloc);
            else
                json_reader_skip_value(r);
            gltf_member_end(r);
        }
    }
    return i;
}

static void build_primitive(GltfPrimitive* p, const PrimitiveSlots* s, GltfData* data, Allocator* alloc) {
    memset(p, 0, sizeof *p);
    p->mode = s->mode;
    p->material = s->material;
    p->target_count = s->target_count;
    p->targets = s->targets;
    const i32* a = s->attributes;
    if (a[ATTR_POSITION] != -1) {
        const GltfAccessor* acc = gltf_accessor(data, a[ATTR_POSITION]);
        if (!acc) return;  // the data error fails the load
        p->positions = gltf_accessor_read_floats(data, a[ATTR_POSITION], alloc);
        p->vertex_count = acc->count;
    }
    GltfFloatArray* floats[] = {&p->normals, &p->tangents, &p->texcoord0, &p->texcoord1};
    for (u32 k = 0; k < 4; ++k)
        if (a[ATTR_NORMAL + k] != -1) *floats[k] = gltf_accessor_read_floats(data, a[ATTR_NORMAL + k], alloc);
    if (a[ATTR_COLOR0] != -1) {
        const GltfAccessor* acc = gltf_accessor(data, a[ATTR_COLOR0]);
        GltfFloatArray colors = gltf_accessor_read_floats(data, a[ATTR_COLOR0], alloc);
        if (acc && acc->type == GLTF_TYPE_VEC4) {
            p->colors = colors;
        } else if (acc && acc->type == GLTF_TYPE_VEC3 && colors.count == acc->count * 3) {
            f32* wide = (f32*)gltf_alloc(alloc, (u64)acc->count * 16);
            if (wide) {
                for (u32 v = 0; v < acc->count; ++v) {
                    memcpy(wide + v * 4, colors.data + v * 3, 12);
                    wide[v * 4 + 3] = 1.0f;
                }
                p->colors = GltfFloatArray{acc->count * 4, wide};
            }
        }  // other types leave the colours empty
    }
    if (a[ATTR_JOINTS0] != -1) p->joint_count = gltf_accessor_read_u16(data, a[ATTR_JOINTS0], &p->joints, alloc);
    if (a[ATTR_WEIGHTS0] != -1) p->weights = gltf_accessor_read_floats(data, a[ATTR_WEIGHTS0], alloc);
    if (s->indices != -1)
        p->index_data_size =
            gltf_accessor_read_indices(data, s->indices, &p->index32, &p->index_count, &p->index_data, alloc);
}

void gltf_read_meshes(JsonReader* r, GltfDocument* doc, GltfData* data, Allocator* alloc) {
    u32 count = gltf_array_begin(r);
    doc->meshes = (GltfMesh*)gltf_alloc(alloc, (u64)count * sizeof(GltfMesh));
    doc->mesh_count = doc->meshes ? count : 0;
    for (u32 i = 0; gltf_array_next(r, doc->mesh_count, i); ++i) {
        GltfMesh* m = &doc->meshes[i];
        memset(m, 0, sizeof *m);
        PrimitiveSlots* slots = nullptr;
        u32 primitives = 0;
        gltf_object_begin(r);
        while (char* key = gltf_object_key(r)) {
            if (strcmp(key, "name") == 0) {
                m->name = json_reader_string(r);
            } else if (strcmp(key, "primitives") == 0) {
                primitives = read_primitives(r, &slots, data, alloc);
            } else if (strcmp(key, "weights") == 0) {
                m->weight_count = gltf_read_f32_list(r, &m->weights, alloc);
            } else if (strcmp(key, "extras") == 0) {
                gltf_object_begin(r);
                while (char* ekey = gltf_object_key(r)) {
                    if (strcmp(ekey, "targetNames") == 0)
                        m->target_name_count = gltf_read_string_list(r, &m->target_names, alloc);
                    else
                        json_reader_skip_value(r);
                    gltf_member_end(r);
                }
            } else {
                json_reader_skip_value(r);
            }
            gltf_member_end(r);
        }
        if (!primitives) continue;
        m->primitives = (GltfPrimitive*)gltf_alloc(alloc, (u64)primitives * sizeof(GltfPrimitive));
        if (!m->primitives) continue;
        m->primitive_count = primitives;
        for (u32 p = 0; p < primitives; ++p) build_primitive(&m->primitives[p], &slots[p], data, alloc);
    }
}

void gltf_read_textures(JsonReader* r, GltfDocument* doc, Allocator* alloc) {
    u32 count = gltf_array_begin(r);
    doc->textures = (GltfTexture*)gltf_alloc(alloc, (u64)count * sizeof(GltfTexture));
    doc->texture_count = doc->textures ? count : 0;
    for (u32 i = 0; gltf_array_next(r, doc->texture_count, i); ++i) {
        GltfTexture* t = &doc->textures[i];
        t->source = t->sampler = -1;
        i32 webp = -1;
        gltf_object_begin(r);
        while (char* key = gltf_object_key(r)) {
            if (strcmp(key, "source") == 0) {
                t->source = gltf_read_i32(r);
            } else if (strcmp(key, "sampler") == 0) {
                t->sampler = gltf_read_i32(r);
            } else if (strcmp(key, "extensions") == 0) {
                gltf_object_begin(r);
                while (char* ekey = gltf_object_key(r)) {
                    if (strcmp(ekey, "EXT_texture_webp") == 0) {
                        gltf_object_begin(r);
                        while (char* wkey = gltf_object_key(r)) {
                            if (strcmp(wkey, "source") == 0)
                                webp = gltf_read_i32(r);
                            else
                                json_reader_skip_value(r);
                            gltf_member_end(r);
                        }
                    } else {
                        json_reader_skip_value(r);
                    }
                    gltf_member_end(r);
                }
            } else {
                json_reader_skip_value(r);
            }
            gltf_member_end(r);
        }
        if (webp != -1) t->source = webp;
    }
}

void gltf_read_samplers(JsonReader* r, GltfDocument* doc, Allocator* alloc) {
    u32 count = gltf_array_begin(r);
    doc->samplers = (GltfSampler*)gltf_alloc(alloc, (u64)count * sizeof(GltfSampler));
    doc->sampler_count = doc->samplers ? count : 0;
    for (u32 i = 0; gltf_array_next(r, doc->sampler_count, i); ++i) {
        GltfSampler* s = &doc->samplers[i];
        s->wrap_s = s->wrap_t = 10497;
        gltf_object_begin(r);
        while (char* key = gltf_object_key(r)) {
            if (strcmp(key, "magFilter") == 0)
                s->mag_filter = gltf_read_u32(r);
            else if (strcmp(key, "minFilter") == 0)
                s->min_filter = gltf_read_u32(r);
            else if (strcmp(key, "wrapS") == 0)
                s->wrap_s = gltf_read_u32(r);
            else if (strcmp(key, "wrapT") == 0)
                s->wrap_t = gltf_read_u32(r);
            else
                json_reader_skip_value(r);
            gltf_member_end(r);
        }
    }
}

void gltf_read_images(JsonReader* r, GltfDocument* doc, GltfData* data, Allocator* alloc) {
    u32 count = gltf_array_begin(r);
    doc->images = (GltfImage*)gltf_alloc(alloc, (u64)count * sizeof(GltfImage));
    doc->image_count = doc->images ? count : 0;
    for (u32 i = 0; gltf_array_next(r, doc->image_count, i); ++i) {
        GltfImage* im = &doc->images[i];
        i32 view = -1;
        gltf_object_begin(r);
        while (char* key = gltf_object_key(r)) {
            if (strcmp(key, "name") == 0)
                im->name = json_reader_string(r);
            else if (strcmp(key, "uri") == 0)
                im->uri = json_reader_string(r);
            else if (strcmp(key, "mimeType") == 0)
                im->mime_type = json_reader_string(r);
            else if (strcmp(key, "bufferView") == 0)
                view = gltf_read_i32(r);
            else
                json_reader_skip_value(r);
            gltf_member_end(r);
        }
        if (view == -1) continue;
        const GltfBufferView* v = gltf_buffer_view(data, view);
        if (!v) continue;
        im->data = gltf_view_bytes(data, view, 0, v->byte_length);
        im->data_size = im->data ? v->byte_length : 0;
    }
}

static i32 read_texture_info(JsonReader* r, u32* texcoord, f32* strength) {
    i32 index = -1;
    gltf_object_begin(r);
    while (char* key = gltf_object_key(r)) {
        if (strcmp(key, "index") == 0)
            index = gltf_read_i32(r);
        else if (texcoord && strcmp(key, "texCoord") == 0)
            *texcoord = gltf_read_u32(r);
        else if (strength && (strcmp(key, "strength") == 0 || strcmp(key, "scale") == 0))
            *strength = gltf_read_f32(r);
        else
            json_reader_skip_value(r);
        gltf_member_end(r);
    }
    return index;
}

static void read_pbr(JsonReader* r, GltfMaterial* m) {
    gltf_object_begin(r);
    while (char* key = gltf_object_key(r)) {
        if (strcmp(key, "baseColorFactor") == 0)
            gltf_read_float_fixed(r, m->base_color_factor, 4);
        else if (strcmp(key, "metallicFactor") == 0)
            m->metallic_factor = gltf_read_f32(r);
        else if (strcmp(key, "roughnessFactor") == 0)
            m->roughness_factor = gltf_read_f32(r);
        else if (strcmp(key, "baseColorTexture") == 0)
            m->base_color_texture = read_texture_info(r, nullptr, nullptr);
        else if (strcmp(key, "metallicRoughnessTexture") == 0)
            m->metallic_roughness_texture = read_texture_info(r, nullptr, nullptr);
        else
            json_reader_skip_value(r);
        gltf_member_end(r);
    }
}

static void read_material_extensions(JsonReader* r, GltfMaterial* m) {
    gltf_object_begin(r);
    while (char* key = gltf_object_key(r)) {
        if (strcmp(key, "KHR_materials_emissive_strength") == 0) {
            gltf_object_begin(r);
            while (char* skey = gltf_object_key(r)) {
                if (strcmp(skey, "emissiveStrength") == 0)
                    m->emissive_strength = gltf_read_f32(r);
                else
                    json_reader_skip_value(r);
                gltf_member_end(r);
            }
        } else {
            json_reader_skip_value(r);
        }
        gltf_member_end(r);
    }
}

void gltf_read_materials(JsonReader* r, GltfDocument* doc, Allocator* alloc) {
    u32 count = gltf_array_begin(r);
    doc->materials = (GltfMaterial*)gltf_alloc(alloc, (u64)count * sizeof(GltfMaterial));
    doc->material_count = doc->materials ? count : 0;
    for (u32 i = 0; gltf_array_next(r, doc->material_count, i); ++i) {
        GltfMaterial* m = &doc->materials[i];
        for (u32 k = 0; k < 4; ++k) m->base_color_factor[k] = 1.0f;
        m->metallic_factor = m->roughness_factor = m->emissive_strength = m->occlusion_strength = 1.0f;
        m->base_color_texture = m->metallic_roughness_texture = m->normal_texture = -1;
        m->occlusion_texture = m->emissive_texture = -1;
        m->alpha_cutoff = 0.5f;
        gltf_object_begin(r);
        while (char* key = gltf_object_key(r)) {
            if (strcmp(key, "name") == 0)
                m->name = json_reader_string(r);
            else if (strcmp(key, "pbrMetallicRoughness") == 0)
                read_pbr(r, m);
            else if (strcmp(key, "normalTexture") == 0)
                m->normal_texture = read_texture_info(r, nullptr, nullptr);
            else if (strcmp(key, "occlusionTexture") == 0)
                m->occlusion_texture = read_texture_info(r, &m->occlusion_texcoord, &m->occlusion_strength);
            else if (strcmp(key, "emissiveTexture") == 0)
                m->emissive_texture = read_texture_info(r, nullptr, nullptr);
            else if (strcmp(key, "alphaMode") == 0)
                m->alpha_mode = gltf_alpha_mode(json_reader_string(r));
            else if (strcmp(key, "alphaCutoff") == 0)
                m->alpha_cutoff = gltf_read_f32(r);
            else if (strcmp(key, "doubleSided") == 0)
                m->double_sided = gltf_read_bool(r);
            else if (strcmp(key, "emissiveFactor") == 0)
                gltf_read_float_fixed(r, m->emissive_factor, 3);
            else if (strcmp(key, "extras") == 0)
                m->extras = json_reader_raw_value(r, alloc);
            else if (strcmp(key, "extensions") == 0)
                read_material_extensions(r, m);
            else
                json_reader_skip_value(r);
            gltf_member_end(r);
        }
    }
}

void gltf_read_nodes(JsonReader* r, GltfDocument* doc, Allocator* alloc) {
    u32 count = gltf_array_begin(r);
    doc->nodes = (GltfNode*)gltf_alloc(alloc, (u64)count * sizeof(GltfNode));
    doc->node_count = doc->nodes ? count : 0;
    for (u32 i = 0; gltf_array_next(r, doc->node_count, i); ++i) {
        GltfNode* n = &doc->nodes[i];
        n->rotation[3] = 1.0f;
        n->scale[0] = n->scale[1] = n->scale[2] = 1.0f;
        n->mesh = n->skin = n->parent = -1;
        gltf_object_begin(r);
        while (char* key = gltf_object_key(r)) {
            if (strcmp(key, "name") == 0) {
                n->name = json_reader_string(r);
            } else if (strcmp(key, "mesh") == 0) {
                n->mesh = gltf_read_i32(r);
            } else if (strcmp(key, "skin") == 0) {
                n->skin = gltf_read_i32(r);
            } else if (strcmp(key, "translation") == 0) {
                gltf_read_float_fixed(r, n->translation, 3);
            } else if (strcmp(key, "rotation") == 0) {
                gltf_read_float_fixed(r, n->rotation, 4);
            } else if (strcmp(key, "scale") == 0) {
                gltf_read_float_fixed(r, n->scale, 3);
            } else if (strcmp(key, "matrix") == 0) {
                n->has_matrix = 1;
                gltf_read_float_fixed(r, n->matrix, 16);
            } else if (strcmp(key, "children") == 0) {
                n->child_count = gltf_read_u32_list(r, &n->children, alloc);
            } else if (strcmp(key, "extras") == 0) {
                n->extras = json_reader_raw_value(r, alloc);
            } else {
                json_reader_skip_value(r);
            }
            gltf_member_end(r);
        }
    }
    for (u32 i = 0; i < doc->node_count; ++i)
        for (u32 c = 0; c < doc->nodes[i].child_count; ++c)
            if (doc->nodes[i].children[c] < doc->node_count) doc->nodes[doc->nodes[i].children[c]].parent = (i32)i;
}

void gltf_read_skins(JsonReader* r, GltfDocument* doc, GltfData* data, Allocator* alloc) {
    u32 count = gltf_array_begin(r);
    doc->skins = (GltfSkin*)gltf_alloc(alloc, (u64)count * sizeof(GltfSkin));
    doc->skin_count = doc->skins ? count : 0;
    for (u32 i = 0; gltf_array_next(r, doc->skin_count, i); ++i) {
        GltfSkin* s = &doc->skins[i];
        s->skeleton = -1;
        i32 matrices = -1;
        gltf_object_begin(r);
        while (char* key = gltf_object_key(r)) {
            if (strcmp(key, "name") == 0)
                s->name = json_reader_string(r);
            else if (strcmp(key, "inverseBindMatrices") == 0)
                matrices = gltf_read_i32(r);
            else if (strcmp(key, "skeleton") == 0)
                s->skeleton = gltf_read_i32(r);
            else if (strcmp(key, "joints") == 0)
                s->joint_count = gltf_read_u32_list(r, &s->joints, alloc);
            else
                json_reader_skip_value(r);
            gltf_member_end(r);
        }
        if (matrices != -1)
            s->inverse_bind_count = gltf_accessor_read_matrices(data, matrices, &s->inverse_bind_matrices, alloc);
    }
}

// ---- Validation ----

static bool index_bad(i32 index, u32 count) {
    return index != -1 && (index < 0 || (u32)index >= count);
}

static bool bad_ref(i32 index, u32 count, const char* what) {
    if (!index_bad(index, count)) return false;
    QV_LOG_ERROR("lib", "gltf: % index % out of range (% present)", what, index, count);
    return true;
}

static bool count_ok(u32 count, u64 per_vertex, u32 vertices) {
    return count == 0 || count == per_vertex * vertices;
}

static u32 index_value(const GltfPrimitive* p, u32 k) {
    return p->index32 ? ((const u32*)p->index_data)[k] : ((const u16*)p->index_data)[k];
}

// Depth-first over the children: a child met while its own walk is still open closes a cycle.
static i32 check_hierarchy(const GltfDocument* doc, Allocator* alloc) {
    u32 n = doc->node_count;
    if (!n) return 1;
    u8* state = (u8*)gltf_alloc(alloc, n);             // 0 unseen, 1 open, 2 done
    u32* stack = (u32*)gltf_alloc(alloc, (u64)n * 8);  // node, next child
    if (!state || !stack) return 0;
    for (u32 root = 0; root < n; ++root) {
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
            u32 child = node->children[top[1]++];
            if (state[child] == 1) {
                QV_LOG_ERROR("lib", "gltf: node % is its own ancestor (the hierarchy has a cycle)", child);
                return 0;
            }
            if (state[child] == 2) continue;
            state[child] = 1;
            stack[depth * 2] = child;
            stack[depth * 2 + 1] = 0;
            ++depth;
        }
    }
    return 1;
}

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
    if (!check_hierarchy(doc, alloc)) return 0;
    for (u32 i = 0; i < doc->mesh_count; ++i)
        for (u32 j = 0; j < doc->meshes[i].primitive_count; ++j) {
            const GltfPrimitive* p = &doc->meshes[i].primitives[j];
            u32 v = p->vertex_count;
            bool ok = p->positions.count == 3ull * v && count_ok(p->normals.count, 3, v) &&
                      count_ok(p->tangents.count, 4, v) && count_ok(p->texcoord0.count, 2, v) &&
                      count_ok(p->texcoord1.count, 2, v) && count_ok(p->colors.count, 4, v) &&
                      count_ok(p->joint_count, 4, v) && count_ok(p->weights.count, 4, v);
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
        if (s->inverse_bind_count && s->inverse_bind_count < s->joint_count) {
            QV_LOG_ERROR("lib", "gltf: skin % has % joints but only % inverse bind matrices", i, s->joint_count,
                         s->inverse_bind_count);
            return 0;
        }
    }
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
    for (u32 i = 0; i < doc->animation_count; ++i)
        for (u32 c = 0; c < doc->animations[i].channel_count; ++c)
            if (bad_ref(doc->animations[i].channels[c].node, doc->node_count, "animation target node")) return 0;
    return 1;
}
