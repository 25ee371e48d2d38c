// Linker-map reduction: MSVC, ld64 and GNU ld maps cut down to the engine's code symbols.
#include "lib/diag/map_reduce.h"

#include <string.h>

#include "lib/diag/crash_record.h"
#include "lib/fmt.h"
#include "lib/memory.h"
#include "lib/radix_sort.h"

namespace {

const char ENGINE_NAME[] = "qv_engine";
const char GNU_ENGINE_PREFIX[] = "libqv_";

bool starts_with(String text, const char* prefix) {
    u32 n = cstr_len(prefix);
    return text.len >= n && memcmp(text.value, prefix, n) == 0;
}

bool after_separator(String text, u32 position) {
    return position == 0 || text.value[position - 1] == '/' || text.value[position - 1] == '\\';
}

String slice(String text, u32 from, u32 to) {
    return string_make(text.value + from, to - from);
}

void write_line(StringBuilder* out, String line) {
    sb_append_string(out, line);
    sb_append_char(out, '\n');
}

void* alloc_zero(StringBuilder* out, u64 bytes) {
    return out->allocator->alloc(out->allocator->user, bytes ? bytes : 1, 16, 1);
}

enum Ld64Section { LD64_OTHER, LD64_OBJECTS, LD64_SYMBOLS, LD64_DEAD };

// The object numbers an ld64 map lists, sorted without repeats, each with whether it is the
// engine's. Sized by the lines the map holds: the numbers themselves are whatever the map says.
struct Ld64Objects {
    u32* numbers;
    u8* keep;
    u32 count;
    u32 max;  // the largest number listed; a symbol naming a larger one is not an object's
};

void ld64_objects_read(String map, StringBuilder* out, Ld64Objects* objects) {
    u32 pos = 0, lines = 0, count = 0, index;
    String line, rest;
    while (map_next_line(map, &pos, &line)) lines++;
    u32* numbers = (u32*)alloc_zero(out, (u64)lines * 4);
    u32* scratch = (u32*)alloc_zero(out, (u64)lines * 4);
    objects->max = 0;
    pos = 0;
    while (map_next_line(map, &pos, &line)) {
        if (!map_parse_object_line(line, &index, &rest)) continue;
        numbers[count++] = index;
        if (index > objects->max) objects->max = index;
    }
    RadixSortDesc desc = {0, 0, 0, 0};
    RadixSortResult order;
    radix_sort_auto_u32(&order, numbers, nullptr, scratch, nullptr, count, &desc);
    const u32* sorted = (const u32*)order.keys;
    u32 unique = 0;
    for (u32 i = 0; i < count; i++) {
        if (unique == 0 || sorted[i] != numbers[unique - 1]) numbers[unique++] = sorted[i];
    }
    objects->numbers = numbers;
    objects->keep = (u8*)alloc_zero(out, unique);
    objects->count = unique;
}

// The keep flag of a listed object number; null for a number the map does not list.
u8* ld64_object_keep(const Ld64Objects* objects, u32 number) {
    u32 lo = 0, hi = objects->count;
    while (lo < hi) {
        u32 mid = lo + (hi - lo) / 2;
        if (objects->numbers[mid] < number) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < objects->count && objects->numbers[lo] == number ? &objects->keep[lo] : nullptr;
}

}  // namespace

bool map_is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool map_next_line(String text, u32* position, String* line) {
    if (*position >= text.len) return false;
    u32 start = *position, end = start;
    while (end < text.len && text.value[end] != '\n') end++;
    *position = end < text.len ? end + 1 : end;
    if (end > start && text.value[end - 1] == '\r') end--;
    *line = slice(text, start, end);
    return true;
}

String map_next_token(String text, u32* position) {
    u32 p = *position;
    while (p < text.len && map_is_blank(text.value[p])) p++;
    u32 start = p;
    while (p < text.len && !map_is_blank(text.value[p])) p++;
    *position = p;
    return slice(text, start, p);
}

String map_trim(String text) {
    u32 start = 0, end = text.len;
    while (start < end && map_is_blank(text.value[start])) start++;
    while (end > start &&
           (map_is_blank(text.value[end - 1]) || text.value[end - 1] == '\r' || text.value[end - 1] == '\n')) {
        end--;
    }
    return slice(text, start, end);
}

bool map_is_hex(String text) {
    if (text.len == 0) return false;
    for (u32 i = 0; i < text.len; i++) {
        char c = text.value[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

u64 map_hex_u64(String text) {
    u64 value = 0;
    for (u32 i = 0; i < text.len; i++) {
        char c = text.value[i];
        u32 digit = (c >= '0' && c <= '9')   ? (u32)(c - '0')
                    : (c >= 'a' && c <= 'f') ? (u32)(c - 'a' + 10)
                                             : (u32)(c - 'A' + 10);
        value = value * 16 + (digit & 15);
    }
    return value;
}

String map_find_engine_object(String text) {
    const u32 name = sizeof ENGINE_NAME - 1;
    for (u32 p = 0; text.len - p >= name && p < text.len; p++) {
        if (!after_separator(text, p) || memcmp(text.value + p, ENGINE_NAME, name) != 0) continue;
        u32 q = p + name;
        if (text.len - q > 5 && memcmp(text.value + q, "_tests", 6) == 0) q += 6;
        if (q < text.len && text.value[q] == ':') return slice(text, p, text.len);
        if (text.len - q >= 3 && memcmp(text.value + q, ".a(", 3) == 0) return slice(text, p, text.len);
    }
    return slice(text, text.len, text.len);
}

String map_find_gnu_engine_object(String text) {
    const u32 prefix = sizeof GNU_ENGINE_PREFIX - 1;
    for (u32 p = 0; p < text.len && text.len - p > prefix; p++) {
        if (!after_separator(text, p) || memcmp(text.value + p, GNU_ENGINE_PREFIX, prefix) != 0) continue;
        u32 q = p + prefix;
        while (q < text.len && text.value[q] != '/' && text.value[q] != '\\' && text.value[q] != '(') q++;
        if (q > p + prefix + 2 && q < text.len && memcmp(text.value + q - 2, ".a(", 3) == 0) {
            return slice(text, p, text.len);
        }
    }
    return slice(text, text.len, text.len);
}

bool map_parse_object_line(String line, u32* index, String* rest) {
    if (line.len == 0 || line.value[0] != '[') return false;
    u32 p = 1;
    while (p < line.len && line.value[p] == ' ') p++;
    u32 digits = p;
    u64 value = 0;
    while (p < line.len && line.value[p] >= '0' && line.value[p] <= '9' && value <= 0xFFFFFFFFull) {
        value = value * 10 + (u64)(line.value[p++] - '0');
    }
    if (p == digits || p >= line.len || line.value[p] != ']' || value > 0xFFFFFFFFull) return false;
    *index = (u32)value;
    *rest = map_trim(slice(line, p + 1, line.len));
    return true;
}

bool map_parse_code_section(String line, u16* section) {
    u32 p = 0;
    String start = map_next_token(line, &p), length = map_next_token(line, &p);
    map_next_token(line, &p);
    String kind = map_next_token(line, &p);
    if (start.len != 13 || start.value[4] != ':' || !map_is_hex(slice(start, 0, 4))) return false;
    if (length.len != 9 || length.value[8] != 'H' || !text_equals_cstr(kind, "CODE")) return false;
    *section = (u16)map_hex_u64(slice(start, 0, 4));
    return true;
}

bool map_parse_symbol_line(String line, MapSymbol* out) {
    u32 p = 0;
    String address = map_next_token(line, &p);
    if (address.len != 13 || address.value[4] != ':' || !map_is_hex(slice(address, 0, 4)) ||
        !map_is_hex(slice(address, 5, 13))) {
        return false;
    }
    String name = map_next_token(line, &p);
    String rva = map_next_token(line, &p);
    if (name.len == 0 || rva.len != 16 || !map_is_hex(rva)) return false;
    u32 after_rva = p;
    String object = map_next_token(line, &p);
    if (object.len == 0) return false;
    u32 object_start = (u32)(object.value - line.value);
    for (;;) {
        String next = map_next_token(line, &p);
        if (next.len == 0) break;
        if (!text_equals_cstr(object, "f") && !text_equals_cstr(object, "i")) return false;
        object = next;
        object_start = (u32)(object.value - line.value);
    }
    *out = MapSymbol{};
    out->address = address;
    out->name = name;
    out->rva_text = rva;
    out->flags = map_trim(slice(line, after_rva, object_start));
    out->engine_object = map_find_engine_object(object);
    out->section = (u16)map_hex_u64(slice(address, 0, 4));
    out->rva = map_hex_u64(rva);
    return true;
}

void map_reduce_ld64(String map, StringBuilder* out, MapReduceResult* result) {
    Ld64Objects objects;
    ld64_objects_read(map, out, &objects);
    u32 pos = 0, index;
    String line, rest;
    Ld64Section section = LD64_OTHER;
    while (map_next_line(map, &pos, &line)) {
        if (starts_with(line, "#")) {
            if (starts_with(line, "# Path:")) {
                sb_append_cstr(out, "# Path: -\n");
                continue;
            }
            if (starts_with(line, "# Object files:")) {
                section = LD64_OBJECTS;
            } else if (starts_with(line, "# Symbols:")) {
                section = LD64_SYMBOLS;
            } else if (starts_with(line, "# Dead Stripped Symbols:")) {
                section = LD64_DEAD;
                continue;
            } else if (starts_with(line, "# Sections:")) {
                section = LD64_OTHER;
            } else if (section == LD64_DEAD) {
                continue;
            }
            write_line(out, line);
            continue;
        }
        if (section == LD64_DEAD) continue;
        if (section == LD64_OBJECTS && map_parse_object_line(line, &index, &rest)) {
            String engine = map_find_engine_object(rest);
            *ld64_object_keep(&objects, index) = engine.len ? 1 : 0;
            String shown = index == 0 ? rest : engine.len ? engine : string_make("-", 1);
            sb_fmt(out, "[%] %\n", FMT_ARGS(index, shown));
            continue;
        }
        if (section == LD64_SYMBOLS) {
            u32 p = 0;
            String address = map_next_token(line, &p), size = map_next_token(line, &p);
            String tail = map_trim(slice(line, p, line.len));
            if (address.len >= 2 && size.len >= 2 && starts_with(address, "0x") && starts_with(size, "0x") &&
                map_parse_object_line(tail, &index, &rest) && index <= objects.max) {
                const u8* keep = ld64_object_keep(&objects, index);
                u8 engine = keep ? *keep : 0;
                if (index == 0 || engine) {
                    result->kept += engine;
                    write_line(out, line);
                } else {
                    result->dropped++;
                }
                continue;
            }
        }
        write_line(out, line);
    }
}

void map_reduce_msvc(String map, StringBuilder* out, MapReduceResult* result) {
    u32 pos = 0, lines = 0;
    String line;
    while (map_next_line(map, &pos, &line)) lines++;
    if (lines == 0) lines = 1;
    u8* code = (u8*)alloc_zero(out, 65536);
    MapSymbol* symbols = (MapSymbol*)alloc_zero(out, (u64)lines * sizeof(MapSymbol));
    u64* keys = (u64*)alloc_zero(out, (u64)lines * 8);
    u64* sorted_keys = (u64*)alloc_zero(out, (u64)lines * 8);
    u32* indexes = (u32*)alloc_zero(out, (u64)lines * 4);
    u32* sorted_indexes = (u32*)alloc_zero(out, (u64)lines * 4);
    u32 count = 0;
    bool header = true;
    pos = 0;
    while (map_next_line(map, &pos, &line)) {
        if (text_equals_cstr(map_trim(line), "Exports")) break;
        MapSymbol symbol;
        if (map_parse_symbol_line(line, &symbol)) {
            header = false;
            bool is_code = code[symbol.section] != 0;
            if (is_code && symbol.engine_object.len) {
                result->kept++;
            } else {
                result->dropped++;
            }
            if (is_code) {
                symbols[count] = symbol;
                keys[count] = symbol.rva;
                indexes[count] = count;
                count++;
            }
            continue;
        }
        u16 section;
        if (map_parse_code_section(line, &section)) code[section] = 1;
        if (header) write_line(out, line);
    }
    RadixSortDesc desc = {0, 64, 8, 0};
    RadixSortResult order;
    radix_sort_u64(&order, keys, indexes, sorted_keys, sorted_indexes, count, &desc);
    const u32* sorted = order.values ? order.values : indexes;
    bool gap = false;
    for (u32 g = 0; g < count;) {
        u32 end = g + 1;
        while (end < count && symbols[sorted[end]].rva == symbols[sorted[g]].rva) end++;
        bool other = false;
        for (u32 k = g; k < end; k++) other |= symbols[sorted[k]].engine_object.len == 0;
        const MapSymbol& first = symbols[sorted[g]];
        if (other && !gap) sb_fmt(out, " %       -  %  -\n", FMT_ARGS(first.address, first.rva_text));
        bool wrote = false;
        for (u32 k = g; k < end; k++) {
            const MapSymbol& s = symbols[sorted[k]];
            if (!s.engine_object.len) continue;
            sb_fmt(out, " %       %  %%%  %\n",
                   FMT_ARGS(s.address, s.name, s.rva_text, s.flags.len ? " " : "", s.flags, s.engine_object));
            wrote = true;
        }
        if (wrote) {
            gap = false;
        } else if (other) {
            gap = true;
        }
        g = end;
    }
}

void map_reduce_gnu(String map, StringBuilder* out, MapReduceResult* result) {
    u32 pos = 0;
    String line;
    bool in_map = false, code = false, engine = false, gap = false;
    String pending = {};  // an input section whose name stood alone on its line
    while (map_next_line(map, &pos, &line)) {
        String trimmed = map_trim(line);
        if (!in_map) {
            if (text_equals_cstr(trimmed, "Linker script and memory map")) {
                in_map = true;
                write_line(out, trimmed);
            }
            continue;
        }
        if (trimmed.len == 0) continue;
        u32 indent = (u32)(trimmed.value - line.value);
        u32 p = 0;
        String first = map_next_token(trimmed, &p);
        if (indent == 0) {
            // An output section (".text  0x... 0x...") or a linker-script line (LOAD, OUTPUT, ...).
            pending = String{};
            engine = false;
            gap = false;
            code =
                first.len && first.value[0] == '.' &&
                (starts_with(first, ".text") || text_equals_cstr(first, ".init") || text_equals_cstr(first, ".fini"));
            if (code) write_line(out, trimmed);
            continue;
        }
        String address = {}, size = {}, object = {}, name = {};
        if (indent == 1 && first.len && first.value[0] != '*') {
            name = first;
            address = map_next_token(trimmed, &p);
            if (address.len == 0) {
                pending = name;
                continue;
            }
            size = map_next_token(trimmed, &p);
            object = map_trim(slice(trimmed, p, trimmed.len));
        } else if (indent > 1 && pending.len && starts_with(first, "0x")) {
            name = pending;
            address = first;
            size = map_next_token(trimmed, &p);
            object = map_trim(slice(trimmed, p, trimmed.len));
        } else if (indent > 1 && starts_with(first, "0x")) {
            // A symbol: its address and its name.
            if (code && engine) {
                result->kept++;
                write_line(out, line);
            } else {
                result->dropped++;
            }
            continue;
        } else {
            continue;  // "*(.text ...)" patterns, "*fill*", PROVIDE lines
        }
        pending = String{};
        String engine_object = map_find_gnu_engine_object(object);
        engine = engine_object.len != 0;
        if (!code) continue;
        if (engine) {
            sb_fmt(out, " % % % %\n", FMT_ARGS(name, address, size, engine_object));
            gap = false;
        } else if (!gap && map_hex_u64(size.len > 2 ? slice(size, 2, size.len) : String{}) != 0) {
            // Compiled with one section per function, an input section's name goes on with the
            // function's own (".text.game_tick"): a gap shows only the part before it.
            String shown = name;
            for (u32 k = 1; k < name.len; k++) {
                if (name.value[k] == '.') {
                    shown = slice(name, 0, k);
                    break;
                }
            }
            sb_fmt(out, " % % % -\n", FMT_ARGS(shown, address, size));
            gap = true;
        }
    }
}

MapReduceResult map_reduce(String map, Allocator* allocator) {
    MapReduceResult result = {};
    enum { NONE, MSVC, LD64, GNU } dialect = NONE;
    u32 pos = 0;
    String line;
    while (dialect == NONE && map_next_line(map, &pos, &line)) {
        String trimmed = map_trim(line);
        if (starts_with(trimmed, "Preferred load address is ")) {
            dialect = MSVC;
        } else if (starts_with(trimmed, "# Object files:")) {
            dialect = LD64;
        } else if (text_equals_cstr(trimmed, "Linker script and memory map")) {
            dialect = GNU;
        }
    }
    if (dialect == NONE) return result;
    StringBuilder out = sb_create((u64)map.len + 1, allocator);
    if (dialect == MSVC) map_reduce_msvc(map, &out, &result);
    if (dialect == LD64) map_reduce_ld64(map, &out, &result);
    if (dialect == GNU) map_reduce_gnu(map, &out, &result);
    result.capacity = (u32)out.capacity;
    if (result.kept > 0) {
        result.text = out.data;
        result.length = (u32)sb_len(&out);
    }
    return result;
}
