// qv_keys.cpp: key code tables, key and pad-button names, and the keyboard-label table of the current layout.
#include "entrypoint/qv_keys.h"

#include <string.h>

#include "engine/input/input_state.h"
#include "lib/thread_context.h"
#include "lib/utf8.h"
#include "os/os_assert.h"
#include "os/os_log.h"
#include "os/os_window.h"

// Platform code -> engine key + 1 (0: unmapped). Codes 1..88 are the set-1 scan codes; 96..111
// are the extended keys (keypad Enter, right Control and Alt, the navigation block).
static const u8 code_keys[QV_KEY_CODE_COUNT] = {
    // 0..15: -, Escape, 1..9, 0, Minus, Equal, Backspace, Tab
    0,
    55,
    28,
    29,
    30,
    31,
    32,
    33,
    34,
    35,
    36,
    27,
    76,
    77,
    57,
    56,
    // 16..31: Q W E R T Y U I O P [ ] Enter LCtrl A S
    17,
    23,
    5,
    18,
    20,
    25,
    21,
    9,
    15,
    16,
    73,
    74,
    54,
    66,
    1,
    19,
    // 32..47: D F G H J K L ; ' ` LShift \ Z X C V
    4,
    6,
    7,
    8,
    10,
    11,
    12,
    78,
    79,
    75,
    64,
    83,
    26,
    24,
    3,
    22,
    // 48..63: B N M , . / RShift (55) LAlt Space (58) F1..F5
    2,
    14,
    13,
    80,
    81,
    82,
    65,
    0,
    68,
    53,
    0,
    37,
    38,
    39,
    40,
    41,
    // 64..79: F6..F10, then the keypad (not mapped)
    42,
    43,
    44,
    45,
    46,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    // 80..95: F11 at 87, F12 at 88
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    47,
    48,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    // 96..111: keypad Enter, RCtrl, -, -, RAlt, -, Home, Up, PgUp, Left, Right, End, Down, PgDn, Insert, Delete
    54,
    67,
    0,
    0,
    69,
    0,
    60,
    49,
    62,
    51,
    52,
    61,
    50,
    63,
    59,
    58,
    // 112..127
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
    0,
};

// Extended platform code -> its set-1 scan code (after 0xE0).
static const struct {
    u8 code, scan;
} extended_scans[] = {{96, 0x1C},  {97, 0x1D},  {100, 0x38}, {102, 0x47}, {103, 0x48}, {104, 0x49}, {105, 0x4B},
                      {106, 0x4D}, {107, 0x4F}, {108, 0x50}, {109, 0x51}, {110, 0x52}, {111, 0x53}};

static const char* const pad_button_names[] = {
    "A",     "B",      "X",      "Y",      "LB",       "RB",       "LT",        "RT",    "Back",
    "Start", "LStick", "RStick", "DpadUp", "DpadDown", "DpadLeft", "DpadRight", "Guide",
};

// The US labels of keys 72..82 in key order.
static const char punctuation_labels[] = "[]`-=;',./\\";

u32 qv_key_from_code(u32 code) {
    return code < QV_KEY_CODE_COUNT && code_keys[code] ? code_keys[code] - 1u : QV_INPUT_KEY_NONE;
}

u32 qv_key_to_code(u32 key) {
    // Unmapped codes hold 0 in the table, which key + 1 would match when it wraps.
    if (key >= QV_INPUT_KEY_COUNT) return 0;
    for (u32 code = 1; code < QV_KEY_CODE_COUNT; code++)
        if (code_keys[code] == key + 1) return code;
    return 0;
}

u32 qv_code_to_scancode(u32 code) {
    if (code < 89) return code;
    for (auto& e : extended_scans)
        if (e.code == code) return 0xE000u | e.scan;
    return 0;
}

u32 qv_key_from_label(u32 ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= '0' && ch <= '9') return 26 + ch - '0';
    for (u32 i = 0; punctuation_labels[i]; i++)
        if ((u32)(u8)punctuation_labels[i] == ch) return 72 + i;
    return QV_INPUT_KEY_NONE;
}

u32 qv_key_has_label(u32 key) {
    return key <= 35 || (key >= 72 && key <= 82);
}

i32 qv_key_from_name(const char* text, u32 length) {
    for (u32 key = 0; key < QV_INPUT_KEY_COUNT; key++) {
        const char* name = input_key_name(key);
        if (strlen(name) == length && memcmp(name, text, length) == 0) return (i32)key;
    }
    return -1;
}

i32 qv_pad_button_from_name(const char* text, u32 length) {
    for (u32 i = 0; i < QV_ARRAY_COUNT(pad_button_names); i++)
        if (strlen(pad_button_names[i]) == length && memcmp(pad_button_names[i], text, length) == 0) return (i32)i;
    return -1;
}

const char* qv_pad_button_name(u32 button) {
    return button < QV_ARRAY_COUNT(pad_button_names) ? pad_button_names[button] : nullptr;
}

u32 unit_to_byte(f32 value) {
    if (!(value > 0)) value = 0;
    if (value > 1) value = 1;
    return (u32)(value * 255.0f + 0.5f);
}

// ---- Labels of the current layout ----

static u8 g_labels[QV_INPUT_KEY_COUNT];
static u32 g_labels_read;

u32 qv_key_labels_fill(u8* table, u32 (*char_of)(u32 code)) {
    memset(table, 0, QV_INPUT_KEY_COUNT);
    u32 moved = 0;
    for (u32 i = 0; i < QV_INPUT_KEY_COUNT; i++) {
        if (!qv_key_has_label(i)) continue;
        u32 ch = char_of(qv_key_to_code(i));
        // Only a character that is itself some key's single-byte label counts.
        if (ch < 32 || ch >= 127) continue;
        u32 f = qv_key_from_label(ch);
        if (f == QV_INPUT_KEY_NONE) continue;
        if (table[f] == 0 || i == f) {
            table[f] = (u8)(i + 1);
            if (i != f) moved++;
        }
    }
    return moved;
}

static u32 layout_char(u32 code) {
    return os_window_key_char(code, 1);
}

void qv_key_labels_read(void) {
    QV_ASSERTF(is_main_thread(), "is_main_thread()");
    u32 moved = qv_key_labels_fill(g_labels, layout_char);
    g_labels_read = 1;
    QV_LOG_INFO("entrypoint", "keyboard: layout read, % shortcut labels on other keys", moved);
}

const u8* qv_key_labels(void) {
    return g_labels_read ? g_labels : nullptr;
}

u32 qv_key_label_text(u32 key, char* buffer, u32 size) {
    if (size <= 3 || key >= QV_INPUT_KEY_COUNT) return 0;
    u32 code = qv_key_to_code(key);
    u32 ch = code ? os_window_key_char(code, 1) : 0;
    if (ch < 32 || ch == 127 || (ch >= 0xD800 && ch <= 0xDFFF)) return 0;
    char bytes[4];
    u32 n = utf8_encode(ch, bytes);
    if (!n || n + 1 > size) return 0;
    memcpy(buffer, bytes, n);
    buffer[n] = 0;
    return n;
}
