// qv_window_place.cpp: the saved window placement ("window.dat") and tiling the window into a cell of a grid.
#include <string.h>

#include "app/app.h"
#include "entrypoint/qv_window.h"
#include "lib/byte_order.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_assert.h"
#include "os/os_file.h"
#include "os/os_init.h"
#include "os/os_log.h"
#include "os/os_window.h"

#define QV_PLACEMENT_LENGTH 44u
#define QV_SHOW_NORMAL 1u
#define QV_SHOW_MINIMIZED 2u
#define QV_SHOW_MAXIMIZED 3u

// "window.dat", 64 bytes little-endian.
struct QvWindowPlacementFile {
    u32 length;  // 44: the placement part
    u32 flags;
    u32 show;  // 1 normal, 2 minimized, 3 maximized
    i32 min_position[2];
    i32 max_position[2];
    i32 normal[4];  // left, top, right, bottom of the client area on the screen
    i32 window[4];  // the window's rectangle, meaningful when arranged
    u32 arranged;   // 1: the system arranged (snapped) the window when it was saved
};
static_assert(sizeof(QvWindowPlacementFile) == 64, "window.dat is 64 bytes");
static_assert(offsetof(QvWindowPlacementFile, normal) == 28 && offsetof(QvWindowPlacementFile, window) == 44 &&
                  offsetof(QvWindowPlacementFile, arranged) == 60,
              "window.dat layout");

struct QvTileState {
    QvTileCell cell;
    u32 tiled;
};

static QvTileState g_tile;

static void placement_path(char* out, u32 capacity) {
    char dir[512];
    if (os_user_dir(nullptr, dir, sizeof dir))
        fmt_buf(out, capacity, "%/window.dat", FMT_ARGS(dir));
    else
        fmt_buf(out, capacity, "window.dat", FMT_ARGS());
}

// The record as 16 little-endian words, whatever the host's order.
static void placement_encode(const QvWindowPlacementFile* p, u8 out[64]) {
    u32 words[16];
    memcpy(words, p, 64);
    for (u32 i = 0; i < 16; i++) store_u32_le(out + 4 * i, words[i]);
}

static void placement_decode(const u8 in[64], QvWindowPlacementFile* p) {
    u32 words[16];
    for (u32 i = 0; i < 16; i++) words[i] = load_u32_le(in + 4 * i);
    memcpy(p, words, 64);
}

void qv_window_placement_save(void) {
    if (!os_window_is_open() || g_tile.tiled) return;
    QvWindowPlacementFile p = {};
    p.length = QV_PLACEMENT_LENGTH;
    p.show = os_window_maximized() ? QV_SHOW_MAXIMIZED : QV_SHOW_NORMAL;
    i32 r[4];
    os_window_normal_rect(r);
    p.normal[0] = r[0];
    p.normal[1] = r[1];
    p.normal[2] = r[0] + r[2];
    p.normal[3] = r[1] + r[3];
    u8 bytes[64];
    placement_encode(&p, bytes);
    // Written whole under another name and moved over the old file, so a crash leaves one or the other.
    char path[600], temp[620];
    placement_path(path, sizeof path);
    fmt_buf(temp, sizeof temp, "%.tmp", FMT_ARGS(path));
    if (!os_write_file(temp, bytes, sizeof bytes)) return;
    if (!os_rename_file(temp, path)) QV_LOG_ERROR("entrypoint", "window: could not replace %", path);
}

u32 qv_window_placement_restore(void) {
    if (!os_window_is_open()) return 0;
    char path[600];
    placement_path(path, sizeof path);
    TempAllocScope scope;
    temp_alloc_scope_begin(&scope, nullptr);
    OsFileData file = os_read_file(path, &scope.allocator);
    QvWindowPlacementFile p = {};
    u32 valid = file.ok && file.size == 64;
    if (valid) placement_decode((const u8*)file.data, &p);
    temp_alloc_scope_end(&scope);
    if (!valid || p.length != QV_PLACEMENT_LENGTH) return 0;
    const i32* rect = p.arranged == 1 ? p.window : p.normal;
    i64 width = (i64)rect[2] - rect[0], height = (i64)rect[3] - rect[1];
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return 0;
    i32 place[4] = {rect[0], rect[1], (i32)width, (i32)height};
    // Saved under another screen layout (a monitor since unplugged): brought back into the work
    // area at its size, as close to where it was as fits.
    if (!os_window_rect_on_monitor(place)) {
        i32 area[4];
        os_window_work_area(area);
        for (u32 i = 0; i < 2; i++) {
            i32 last = area[i] + (area[i + 2] > place[i + 2] ? area[i + 2] - place[i + 2] : 0);
            place[i] = place[i] < area[i] ? area[i] : (place[i] > last ? last : place[i]);
        }
    }
    os_window_place(place);
    if (p.arranged != 1 && p.show == QV_SHOW_MAXIMIZED) os_window_toggle_maximize();
    if (p.arranged != 1 && p.show == QV_SHOW_MINIMIZED) os_window_minimize();
    return 1;
}

// ---- Tiling ----

// Reads one decimal number; false when no digit or past 9 digits.
static bool read_number(const char** p, u32* out) {
    u32 v = 0, digits = 0;
    while (**p >= '0' && **p <= '9' && digits < 9) v = v * 10 + (u32)(*(*p)++ - '0'), digits++;
    *out = v;
    return digits > 0 && !(**p >= '0' && **p <= '9');
}

u32 qv_window_tile_parse(const char* text, QvTileCell* out) {
    u32 n[4];
    const char* p = text;
    for (u32 i = 0; i < 4; i++) {
        if (!read_number(&p, &n[i])) return 0;
        if (i < 3 && *p++ != ',') return 0;
    }
    if (*p) return 0;
    if (n[2] < 1 || n[2] > 16 || n[3] < 1 || n[3] > 16 || n[0] >= n[2] || n[1] >= n[3]) return 0;
    *out = {n[0], n[1], n[2], n[3]};
    return 1;
}

u32 qv_window_tile_option(QvTileCell* out) {
    const char* value = qv_arg_value("--window-tile");
    if (!value) return 0;
    if (qv_window_tile_parse(value, out)) return 1;
    QV_LOG_ERROR("entrypoint", "--window-tile wants <col>,<row>,<cols>,<rows> with col < cols and row < rows, got %",
                 value);
    return 0;
}

// In 64 bits: os_window_tile takes any u32 grid, whose products with a pixel size pass 2^31.
void qv_window_tile_rect(const QvTileCell* c, i32 left, i32 top, i32 width, i32 height, i32 out[4]) {
    out[0] = (i32)(left + (i64)width * c->col / c->cols);
    out[1] = (i32)(top + (i64)height * c->row / c->rows);
    out[2] = (i32)(left + (i64)width * ((i64)c->col + 1) / c->cols);
    out[3] = (i32)(top + (i64)height * ((i64)c->row + 1) / c->rows);
}

void qv_window_tile_apply(void) {
    if (!os_window_is_open() || !g_tile.cell.cols) return;
    i32 area[4], cell[4], frame[4];
    os_window_work_area(area);
    qv_window_tile_rect(&g_tile.cell, area[0], area[1], area[2], area[3], cell);
    if (os_window_fullscreen()) os_window_set_fullscreen(0);
    if (os_window_maximized()) os_window_toggle_maximize();
    // The window manager's frame (left, right, top, bottom) sits inside the cell with the client.
    os_window_frame_extents(frame);
    i32 place[4] = {cell[0] + frame[0], cell[1] + frame[2], cell[2] - cell[0] - frame[0] - frame[1],
                    cell[3] - cell[1] - frame[2] - frame[3]};
    os_window_place(place);
    g_tile.tiled = 1;
}

u32 qv_window_tiled(void) {
    return g_tile.tiled;
}

void qv_window_tile_set(const QvTileCell* cell) {
    g_tile.cell = *cell;
}

void os_window_tile(u32 col, u32 row, u32 cols, u32 rows) {
    QV_ASSERTF(is_main_thread(), "is_main_thread()");
    if (!cols || !rows || col >= cols || row >= rows) {
        QV_LOG_ERROR("entrypoint", "os_window_tile: cell %,% is outside a %x% grid", col, row, cols, rows);
        return;
    }
    if (os_window_fullscreen()) os_window_set_fullscreen(0);
    g_tile.cell = {col, row, cols, rows};
    qv_window_tile_apply();
}
