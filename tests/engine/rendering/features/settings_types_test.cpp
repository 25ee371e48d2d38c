// The reflected settings of the atmosphere features: every byte of each record belongs to exactly
// one described field, and a record whose every field holds its own value survives the typed
// text form and comes back byte for byte (the count-prefixed flare elements and the fixed cloud
// layers included).
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "../renderer_test_util.h"
#include "engine/rendering/features/clouds.h"
#include "engine/rendering/features/height_fog.h"
#include "engine/rendering/features/lens_flare.h"
#include "engine/rendering/renderer_services.h"
#include "lib/data/qvtext.h"
#include "lib/string_builder.h"
#include "support/test_arena.h"

namespace {

// Marks the bytes of every described field of one record at `base`, nested records and their
// array elements included; a byte marked twice is a field described over another.
void settings_cover(const TypeDesc* type, u32 base, std::vector<u32>* marks) {
    for (u32 i = 0; i < type->field_count; i++) {
        const FieldDesc& f = type->fields[i];
        if (f.type == FIELD_TYPE_STRUCT) {
            settings_cover(f.element_type, base + f.offset, marks);
        } else if (f.type == FIELD_TYPE_FIXED_ARRAY) {
            for (u32 b = 0; b < f.count_prefix; b++) (*marks)[base + f.offset + b]++;
            for (u32 e = 0; e < f.array_count; e++)
                settings_cover(f.element_type, base + f.offset + f.count_prefix + e * f.element_type->size, marks);
        } else {
            for (u32 b = 0; b < f.size; b++) (*marks)[base + f.offset + b]++;
        }
    }
}

// Gives every scalar of the record a value of its own (enums one of their enumerators, flags 1,
// array counts the capacity); `next` numbers the scalars.
void settings_fill(const TypeDesc* type, u8* at, u32* next) {
    for (u32 i = 0; i < type->field_count; i++) {
        const FieldDesc& f = type->fields[i];
        u8* p = at + f.offset;
        if (f.type == FIELD_TYPE_STRUCT) {
            settings_fill(f.element_type, p, next);
        } else if (f.type == FIELD_TYPE_FIXED_ARRAY) {
            if (f.count_prefix) memcpy(p, &f.array_count, 4);
            for (u32 e = 0; e < f.array_count; e++)
                settings_fill(f.element_type, p + f.count_prefix + e * f.element_type->size, next);
        } else if (f.type == FIELD_TYPE_ENUM) {
            u32 v = (u32)f.enum_desc->values[(*next)++ % f.enum_desc->value_count].value;
            memcpy(p, &v, 4);
        } else if (f.type == FIELD_TYPE_B32) {
            u32 v = 1;
            memcpy(p, &v, 4);
            (*next)++;
        } else if (f.type == FIELD_TYPE_U32) {
            u32 v = 7 + (*next)++;
            memcpy(p, &v, 4);
        } else {
            for (u32 k = 0; k < f.size / 4; k++) {
                f32 v = 0.25f * (f32)(*next)++ - 3.0f;
                memcpy(p + 4 * k, &v, 4);
            }
        }
    }
}

}  // namespace

TEST(AtmosphereSettingsTypes, every_byte_is_one_field_and_each_record_comes_back_from_its_text) {
    const TypeDesc* const types[] = {&renderer_fog_desc_type,     &height_fog_params_type,  &god_rays_params_type,
                                     &lens_flare_element_type,    &lens_flare_params_type,  &cloud_density_profile_type,
                                     &cloud_layer_params_type,    &clouds_params_type};
    const u32 sizes[] = {sizeof(RendererFogDesc),     sizeof(HeightFogParams),  sizeof(GodRaysParams),
                         sizeof(LensFlareElement),    sizeof(LensFlareParams),  sizeof(CloudDensityProfile),
                         sizeof(CloudLayerParams),    sizeof(CloudsParams)};
    for (u32 t = 0; t < QV_ARRAY_COUNT(types); t++) {
        const TypeDesc* type = types[t];
        ASSERT_EQ(type->size, sizes[t]) << type->name;
        std::vector<u32> marks(type->size, 0);
        settings_cover(type, 0, &marks);
        for (u32 b = 0; b < type->size; b++) ASSERT_EQ(marks[b], 1u) << type->name << " byte " << b;

        std::vector<u8> value(type->size, 0), back(type->size, 0xCD);
        u32 next = 0;
        settings_fill(type, value.data(), &next);
        TestArena arena;
        StringBuilder sb = sb_create(1 << 16, arena.get());
        ASSERT_GE(qvtext_write(&sb, type, value.data(), 1), 0) << type->name;
        std::string text(sb_cstr(&sb), sb_len(&sb));
        EXPECT_EQ(text.rfind(std::string("type ") + type->name, 0), 0u) << text;
        u32 version = 0;
        ASSERT_EQ(qvtext_parse(String{text.data(), (u32)text.size()}, type, back.data(), &version, nullptr), 1)
            << text;
        EXPECT_EQ(version, 1u);
        EXPECT_EQ(memcmp(back.data(), value.data(), type->size), 0) << type->name << "\n" << text;
    }
}

// The settings a person writes by hand: left-out fields stay zero, the enum reads by name, and
// the flare's element count follows the elements given.
TEST(AtmosphereSettingsTypes, hand_written_settings_read_by_field_name) {
    const char fog_text[] = "type RendererFogDesc\nversion 1\n---\nmode RENDERER_FOG_EXP2\ndensity 0.02\n";
    RendererFogDesc fog;
    memset(&fog, 0xCD, sizeof fog);
    u32 version = 0;
    ASSERT_EQ(qvtext_parse(String{fog_text, (u32)strlen(fog_text)}, &renderer_fog_desc_type, &fog, &version, nullptr),
              1);
    EXPECT_EQ(fog.mode, (u32)RENDERER_FOG_EXP2);
    EXPECT_FLOAT_EQ(fog.density, 0.02f);
    EXPECT_EQ(fog.end, 0.0f);
    EXPECT_EQ(fog.sky_unfogged, 0u);

    LensFlareParams flare;
    lens_flare_params_default(&flare);
    flare.element_count = 2;
    flare.elements[0].shape = LENS_FLARE_SHAPE_RING;
    flare.elements[1].shape = LENS_FLARE_SHAPE_STREAK;
    flare.elements[1].size = 0.5f;
    TestArena arena;
    StringBuilder sb = sb_create(1 << 16, arena.get());
    ASSERT_GE(qvtext_write(&sb, &lens_flare_params_type, &flare, 1), 0);
    std::string text(sb_cstr(&sb), sb_len(&sb));
    EXPECT_NE(text.find("LENS_FLARE_SHAPE_STREAK"), std::string::npos) << text;
    LensFlareParams back;
    ASSERT_EQ(qvtext_parse(String{text.data(), (u32)text.size()}, &lens_flare_params_type, &back, &version, nullptr),
              1)
        << text;
    EXPECT_EQ(back.element_count, 2u);
    EXPECT_EQ(back.elements[1].shape, (u32)LENS_FLARE_SHAPE_STREAK);
    EXPECT_EQ(back.elements[1].size, 0.5f);
    EXPECT_EQ(back.edge_fade_end, flare.edge_fade_end);
    EXPECT_EQ(back.elements[2].shape, 0u) << "elements past the count stay zero";
}
