// qv_keys.h: the keyboard's tables: platform key codes (the evdev codes the window reports, which
// are set-1 scan codes for the first 88 keys) to engine keys and back, key and pad-button names,
// US-layout labels, and the current layout's label table (which physical key shows which label).
// Callers: the window's message pump (codes to keys), the command registry's shortcut labels and
// the UI (labels), scripts (names).
// Threads: the label table is read and written on the main thread only; everything else is pure.
// Never: maps a key the table does not list (those are dropped, not guessed).
#pragma once

#include "lib/base.h"

#define QV_KEY_CODE_COUNT 128u

// The engine key of a platform key code; QV_INPUT_KEY_NONE (83) for an unmapped code.
u32 qv_key_from_code(u32 code);
// The first code 1..127 that gives the key; 0 when none.
u32 qv_key_to_code(u32 key);
// Codes below 89 are their own scan code; the extended codes give 0xE000 | their scan code;
// anything else 0.
u32 qv_code_to_scancode(u32 code);
// The engine key whose US-layout label is the ASCII character: 'A'..'Z' -> 0..25, '0'..'9' ->
// 26..35, then [ ] ` - = ; ' , . / \ -> 72..82; 83 for anything else.
u32 qv_key_from_label(u32 ch);
// 1 for the keys that carry a label (0..35 and 72..82).
u32 qv_key_has_label(u32 key);
// The key whose name equals the text (length bytes); -1 when none.
i32 qv_key_from_name(const char* text, u32 length);
// The gamepad button (0..16) whose name equals the text; -1 when none.
i32 qv_pad_button_from_name(const char* text, u32 length);
// The name of pad button 0..16; null past the end.
const char* qv_pad_button_name(u32 button);
// Clamps to 0..1, then floor(value * 255 + 0.5).
u32 unit_to_byte(f32 value);

// Reads the current layout's labels into the table (main thread only) and logs how many labels
// sit on another key than on a US layout.
void qv_key_labels_read(void);
// The 83-byte label table: entry f is 1 + the key that shows key f's label, or 0. Null before
// the first read.
const u8* qv_key_labels(void);
// Fills the table from a layout given as a function (tests): char_of(code) is the upper-cased
// character of that platform code. Returns the number of moved labels.
u32 qv_key_labels_fill(u8* table, u32 (*char_of)(u32 code));
// The layout's character for the key, upper-cased, as UTF-8 with a terminating zero; the byte
// count without the zero. 0 when the key shows none or the buffer holds 3 bytes or fewer.
u32 qv_key_label_text(u32 key, char* buffer, u32 size);
