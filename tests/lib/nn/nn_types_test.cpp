// Tests of the plan compiler's settings records as reflected types: registered in the type table,
// written as typed text and cooked back into the same blob layout.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "lib/data/qvtext.h"
#include "lib/data/reflect.h"
#include "lib/nn/nn.h"
#include "lib/string_builder.h"
#include "support/test_arena.h"

namespace {

// Builds a model settings blob by hand, writes it as typed text, cooks the text back into a blob
// and compares fields, so that a value lost or cut on either leg shows. Both record types have to
// be registered and the table finalized first, because the writer and the cooker work from the
// TypeDesc that is looked up by name. The compared values include strings, arrays of records,
// negative numbers and an integer wider than 32 bits.
TEST(NnTypes, model_settings_round_trip_through_typed_text) {
    u32 count = 0;
    const TypeDesc* const* types = nn_type_descs(&count);
    ASSERT_EQ(count, 2u);
    type_table_register(types, count);
    type_table_finalize();
    const TypeDesc* source_type = type_table_get("NnModelSourceBlobAsset");
    ASSERT_NE(source_type, nullptr);
    EXPECT_EQ(source_type->size, 136u);
    EXPECT_EQ(type_table_get("NnDimBinding")->size, 64u);

    BlobBuilder b;
    blob_builder_begin(&b);
    // m, keep and in are written through after later allocations, so the test counts on the
    // builder leaving earlier blocks where they are.
    NnModelSourceBlobAsset* m = (NnModelSourceBlobAsset*)blob_builder_alloc(&b, sizeof *m, 8);
    blob_builder_string(&b, &m->source, "models/encoder.onnx", 19);
    m->opset_expected = 17;
    m->gen_t_max = 448;
    m->sweep[0] = 1;
    m->sweep[1] = 2;
    // Index 2 is not set and index 3 lies past sweep_count, so the 9 comes back only if the text
    // carries the whole array and not just its first 3 entries.
    m->sweep[3] = 9;
    m->sweep_count = 3;
    m->weights_f16 = 1;
    m->fuse_attention = 1;
    StringBlob* keep = (StringBlob*)blob_builder_alloc_array(&b, &m->keep_outputs, sizeof(StringBlob), 4,
                                                             blob_type_hash("StringBlob"), 1);
    blob_builder_string(&b, keep, "logits", 6);
    NnDimBinding* in = (NnDimBinding*)blob_builder_alloc_array(&b, &m->inputs, sizeof(NnDimBinding), 8,
                                                               blob_type_hash("NnDimBinding"), 1);
    blob_builder_string(&b, &in->name, "mel", 3);
    in->dims[0] = 1;
    in->dims[1] = 80;
    in->dims[2] = -1;
    in->rank = 3;
    in->pinned = 1;
    in->sym_dims = 4;
    // Below the 32-bit minimum of -2147483648, so a step that narrows the value would change it.
    in->pinned_i64 = -5000000000ll;
    blob_write_header(&m->header, &b, "NnModelSourceBlobAsset");
    // Whole u64 words give the 8-byte alignment the root was allocated with. The size rounds up:
    // 137 bytes would take 18 words.
    std::vector<u64> blob((b.size + 7) / 8);
    blob_builder_finish_into(&b, blob.data());
    blob_builder_end(&b);

    TestArena arena;
    StringBuilder sb = sb_create(4096, arena.get());
    ASSERT_GE(qvtext_write(&sb, source_type, blob.data(), 1), 0);
    std::string text(sb_cstr(&sb), sb_len(&sb));
    EXPECT_NE(text.find("type NnModelSourceBlobAsset"), std::string::npos) << text;
    EXPECT_NE(text.find("\"models/encoder.onnx\""), std::string::npos) << text;
    u32 size = 0;
    const NnModelSourceBlobAsset* back = (const NnModelSourceBlobAsset*)qvtext_cook_blob(
        String{text.data(), (u32)text.size()}, source_type, &size, arena.get());
    ASSERT_NE(back, nullptr) << text;
    EXPECT_STREQ(blob_string_text(&back->source), "models/encoder.onnx");
    EXPECT_EQ(back->opset_expected, 17u);
    EXPECT_EQ(back->gen_t_max, 448u);
    EXPECT_EQ(back->sweep[1], 2u);
    EXPECT_EQ(back->sweep[3], 9u);
    EXPECT_EQ(back->sweep_count, 3u);
    EXPECT_EQ(back->fuse_attention, 1u);
    ASSERT_EQ(blob_ptr_count(&back->keep_outputs), 1u);
    EXPECT_STREQ(blob_string_text((const StringBlob*)blob_rel_resolve(&back->keep_outputs.offset)), "logits");
    ASSERT_EQ(blob_ptr_count(&back->inputs), 1u);
    const NnDimBinding* d = (const NnDimBinding*)blob_rel_resolve(&back->inputs.offset);
    EXPECT_STREQ(blob_string_text(&d->name), "mel");
    EXPECT_EQ(d->dims[1], 80);
    EXPECT_EQ(d->dims[2], -1);
    EXPECT_EQ(d->rank, 3u);
    EXPECT_EQ(d->pinned, 1u);
    EXPECT_EQ(d->sym_dims, 4u);
    EXPECT_EQ(d->pinned_i64, -5000000000ll);
}

}  // namespace
