// Tests of particle materials made from cooked blobs: values applied through the layout, every bad
// offset, count or reference refused with one ERROR and no material, and a seeded mutation loop.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "engine/rendering/particle_system.h"
#include "lib/checksum.h"
#include "lib/data/fuzz_mutate.h"
#include "support/test_log_capture.h"

namespace {

// Appends records to a byte image and points relative fields at them.
struct BlobImage {
    std::vector<u8> bytes;
    u32 put(const void* data, u32 size) {
        u32 at = (u32)bytes.size();
        bytes.insert(bytes.end(), (const u8*)data, (const u8*)data + size);
        while (bytes.size() % 4) bytes.push_back(0);
        return at;
    }
    u32 put_text(const char* s) { return put(s, (u32)strlen(s) + 1); }
    void point(u32 field, u32 target) {
        i32 off = (i32)target - (i32)field;
        memcpy(&bytes[field], &off, 4);
    }
    void text(u32 field, const char* s) {
        u32 len = (u32)strlen(s);
        u32 at = put_text(s);
        point(field, at);
        memcpy(&bytes[field + 4], &len, 4);
    }
    void array(u32 field, u32 target, u32 count, u32 type_size, const char* type) {
        point(field, target);
        u32 v[3] = {count * type_size, type_size, blob_type_hash(type)};
        memcpy(&bytes[field + 4], v, 12);
    }
};

std::string particle_shader_image() {
    BlobImage b;
    ParticleMaterialShaderBlobAsset root = {};
    root.material_data_size = 12;
    b.put(&root, sizeof root);
    MaterialShaderPropertyBlob props[3] = {};
    props[0].type = MAT_PROP_VEC4, props[0].offset = 0;
    props[1].type = MAT_PROP_FLOAT, props[1].offset = 4, props[1].array_count = 4;
    props[2].type = MAT_PROP_UINT, props[2].offset = 11;
    u32 at = b.put(props, sizeof props);
    b.array(offsetof(ParticleMaterialShaderBlobAsset, properties), at, 3, sizeof(MaterialShaderPropertyBlob),
            "MaterialShaderPropertyBlob");
    const char* names[3] = {"tint", "times", "mode"};
    for (u32 i = 0; i < 3; i++) b.text(at + i * sizeof(MaterialShaderPropertyBlob), names[i]);
    return std::string(b.bytes.begin(), b.bytes.end());
}

std::string particle_material_image() {
    BlobImage b;
    ParticleMaterialBlobAsset root = {};
    root.is_transparent = 1;
    b.put(&root, sizeof root);
    b.text(offsetof(ParticleMaterialBlobAsset, source), "shaders/sparks.glsl");
    MaterialPropertyBlob props[3] = {};
    props[0].type = MAT_PROP_COLOR4;
    props[0].c4 = {0.5f, 0.25f, 1, 1};
    props[1].type = MAT_PROP_UINT;
    props[1].u = 7;
    props[2].type = MAT_PROP_MAT4;
    u32 at = b.put(props, sizeof props);
    b.array(offsetof(ParticleMaterialBlobAsset, properties), at, 3, sizeof(MaterialPropertyBlob), "MaterialPropertyBlob");
    const char* names[3] = {"tint", "mode", "tint"};
    for (u32 i = 0; i < 3; i++) b.text(at + i * sizeof(MaterialPropertyBlob), names[i]);
    return std::string(b.bytes.begin(), b.bytes.end());
}

void put_u32(std::string* s, size_t at, u32 v) {
    memcpy(&(*s)[at], &v, 4);
}

}  // namespace

TEST(ParticleSystemAsset, cooked_values_land_through_the_shader_layout) {
    ParticleSystem* sys = particle_system_create(nullptr);
    std::string shader = particle_shader_image(), mat = particle_material_image();
    TestLogCapture log;
    u64 m = particle_material_create_from_blobs(sys, "sparks", mat.data(), mat.size(), shader.data(), shader.size());
    ASSERT_NE(m, 0u);
    const ParticleMaterial* rec = particle_material_get(sys, m);
    EXPECT_EQ(rec->data_size, 12u);
    EXPECT_EQ(rec->property_count, 3u);
    f32 tint[4];
    memcpy(tint, rec->data, 16);
    EXPECT_EQ(tint[0], 0.5f);
    EXPECT_EQ(tint[1], 0.25f);
    EXPECT_EQ(rec->data[11], 7u);
    ASSERT_EQ(log.lines.size(), 1u) << "the 4x4 value cannot be applied";
    EXPECT_NE(log.last().find("MAT_PROP_MAT4"), std::string::npos) << log.last();
    particle_system_destroy(sys);
}

TEST(ParticleSystemAsset, bad_offsets_counts_and_references_give_one_error_and_no_material) {
    const size_t shader_props = offsetof(ParticleMaterialShaderBlobAsset, properties);
    const size_t mat_props = offsetof(ParticleMaterialBlobAsset, properties);
    struct Case {
        const char* name;
        bool in_shader;
        size_t at;
        u32 value;
    };
    const size_t first_prop = sizeof(ParticleMaterialShaderBlobAsset);
    const size_t mat_first_prop = sizeof(ParticleMaterialBlobAsset) + 20;  // after the 20-byte source path text
    const Case cases[] = {
        {"property offset past the block", true, first_prop + 8, (u32)MAT_PROP_UINT | 12u << 16},
        {"array count past the block", true, first_prop + 20 + 12, 9u << 16},
        {"block size shrunk under the properties", true, 56, 10},
        {"block larger than the parameter reserve", true, 56, 0x7FFFFFFF},
        {"property array pointing outside", true, shader_props, 0x7FFFFFF0},
        {"property array of the wrong element size", true, shader_props + 8, 16},
        {"property array longer than the blob", true, shader_props + 4, 20 * 1000},
        {"property name outside", true, first_prop, 0x40000000},
        {"property name without its zero", true, first_prop + 4, 1000},
        {"source path outside", false, offsetof(ParticleMaterialBlobAsset, source), 0xFFFFFF00},
        {"material properties outside", false, mat_props, 0x80000000},
        {"material properties of the wrong type", false, mat_props + 12, 1234},
        {"material property name outside", false, mat_first_prop, 0x7FFFFFFF},
    };
    ParticleSystem* sys = particle_system_create(nullptr);
    for (const Case& c : cases) {
        std::string shader = particle_shader_image(), mat = particle_material_image();
        std::string* s = c.in_shader ? &shader : &mat;
        if (c.at == first_prop + 8 || c.at == first_prop + 20 + 12) {
            u32 v;
            memcpy(&v, &(*s)[c.at], 4);
            put_u32(s, c.at, (v & 0xFFFFu) | (c.value & 0xFFFF0000u));
        } else {
            put_u32(s, c.at, c.value);
        }
        TestLogCapture log;
        u32 before = sys->materials.count;
        EXPECT_EQ(particle_material_create_from_blobs(sys, "bad", mat.data(), mat.size(), shader.data(), shader.size()),
                  0u)
            << c.name;
        EXPECT_EQ(sys->materials.count, before) << c.name;
        ASSERT_EQ(log.lines.size(), 1u) << c.name;
        EXPECT_EQ(log.lines[0].level, OS_LOG_ERROR) << c.name;
        EXPECT_NE(log.last().find("bad"), std::string::npos) << c.name << ": " << log.last();
    }
    // Blobs cut short of their root record.
    std::string shader = particle_shader_image(), mat = particle_material_image();
    TestLogCapture log;
    EXPECT_EQ(particle_material_create_from_blobs(sys, "bad", mat.data(), 100, shader.data(), shader.size()), 0u);
    EXPECT_EQ(particle_material_create_from_blobs(sys, "bad", mat.data(), mat.size(), shader.data(), 60), 0u);
    EXPECT_EQ(log.lines.size(), 2u);
    particle_system_destroy(sys);
}

TEST(ParticleSystemAsset, seeded_mutations_never_write_outside_a_material) {
    ParticleSystemInitDesc init = {};
    init.max_particles_per_material = 64;
    init.max_emitters_per_material = 4;
    ParticleSystem* sys = particle_system_create(&init);
    const std::string shader_seed = particle_shader_image(), mat_seed = particle_material_image();
    static const char alphabet[] = "\x00\x01\x04\x08\x0C\x10\x14\x24\x7F\x80\xFF";
    Pcg32 g;
    pcg32_seed(&g, 101, 7);
    TestLogCapture log;  // keeps the refusals off the console
    u32 made = 0;
    for (u32 round = 0; round < 3000; round++) {
        std::string shader = shader_seed, mat = mat_seed;
        std::string* s = pcg32_range_u32(&g, 0, 2) ? &shader : &mat;
        for (u32 k = pcg32_range_u32(&g, 1, 4); k > 0; k--) {
            if (pcg32_range_u32(&g, 0, 2)) {
                fuzz_mutate(s, &g, alphabet, sizeof alphabet - 1, 4096);
            } else if (s->size() >= 8) {
                u32 at = pcg32_range_u32(&g, 14, (u32)s->size() / 4) * 4;
                static const u32 values[] = {0, 1, 4, 12, 16, 20, 36, 0xFFFF, 0x10000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
                put_u32(s, at, values[pcg32_range_u32(&g, 0, sizeof values / sizeof values[0])]);
            }
        }
        // The blob layer reads 4-aligned arrays only: keep the copies in word-aligned storage.
        std::vector<u32> sw((shader.size() + 3) / 4), mw((mat.size() + 3) / 4);
        if (!shader.empty()) memcpy(sw.data(), shader.data(), shader.size());
        if (!mat.empty()) memcpy(mw.data(), mat.data(), mat.size());
        u64 m = particle_material_create_from_blobs(sys, "fuzz", mw.data(), mat.size(), sw.data(), shader.size());
        if (m) {
            made++;
            particle_material_destroy(sys, m);
        }
    }
    EXPECT_GT(made, 0u) << "some mutations leave a usable material";
    particle_system_destroy(sys);
}
