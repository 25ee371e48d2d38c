// Fuzz entry for stroke-icon blobs, which come from files and downloads: the first four bytes
// pick the code point, the rest is the blob, whose header then states its true length (as the
// asset runtime guarantees for a loaded file). Whatever the bytes, planning reads only inside the
// blob, and an icon either draws a header and ceil(points / 4) point records of at most the
// point limit, or draws nothing.
// The test ui_icon_fuzz_test.cpp drives it with a fixed-seed mutation loop; linked alone with
// -fsanitize=fuzzer it serves a coverage-guided fuzzer as well.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "engine/ui/ui_element.h"
#include "engine/ui/ui_gpu_recorder.h"
#include "engine/ui/ui_paint.h"
#include "engine/ui/ui_system.h"

static void check(bool ok) {
    if (!ok) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static GpuRecorder gpu;
    static UISystem* ui = nullptr;
    if (!ui) {
        UIInitDesc d = {};
        d.render_target = GpuRecorder::handle(9);
        ui = ui_create(&d, nullptr);
        ui->pixel_ratio = 1.5f;
    }
    if (size < 4) return 0;
    u32 codepoint;
    memcpy(&codepoint, data, 4);
    // Owned, aligned and at least one root record long; bytes past the stated size are zeros.
    u64 length = size - 4;
    std::vector<u64> storage((length > sizeof(UIIconStrokesBlob) ? length : sizeof(UIIconStrokesBlob)) / 8 + 1, 0);
    memcpy(storage.data(), data + 4, length);
    UIIconStrokesBlob* blob = (UIIconStrokesBlob*)storage.data();
    blob->header.asset_size = length;

    UIElementExt ext = {};
    ext.tag = UI_EXT_TAG;
    ext.first_command = ext.first_paint = ext.backdrop_job = -1;
    ext.border_paint_command = ext.border_paint = ext.outline_paint = -1;
    ext.icon.strokes = blob;
    ext.icon.codepoint = codepoint;
    Weave_RenderCommand c = {};
    c.commandType = WEAVE_RENDER_COMMAND_TYPE_RECTANGLE;
    c.boundingBox = {3, 4, 48, 32};
    c.transform = {{1, 0, 0, 1, 0, 0, 0, 0, 0}};
    c.firstMultiplier = c.secondMultiplier = 1;
    c.userData = &ext;
    arena_reset(ui->frame_arena);
    ui->commands = {1, 1, &c};
    ui_plan_paints(ui);
    ui->commands = {};
    ui->icon_damaged_blob = nullptr;  // a later input may reuse this address
    check(ext.first_command == 0);
    check(ext.paint_count == ui->paint_count);
    if (ext.paint_kinds == 0) {
        check(ui->paint_count == 0);
        return 0;
    }
    check(ext.paint_kinds == UI_PAINT_BIT_STROKES);
    const UIPaint* p = (const UIPaint*)ui->paint_records;
    u32 points = (u32)p[0].f[UI_PAINT_STOP_COUNT];
    check(p[0].f[UI_PAINT_KIND] == (f32)UI_PAINT_STROKES);
    check(points >= 1 && points <= UI_ICON_MAX_POINTS);
    check(ui->paint_count == 1 + (points + 3) / 4);
    return 0;
}
