// map_reduce: turns a linker map of a program built with the engine into a map of the engine
// alone, for symbolising crashes without shipping the build machine's paths or the game's
// symbols. Three dialects: the MSVC linker's map, the ld64 linker's map and GNU ld's -Map output.
// What survives: the map's header (MSVC), the engine's code symbols with their addresses, the
// engine's object names without their folders; other code shows as gaps.
// Callers: the symbol upload after a build; tools reducing maps by hand.
// Threads: any thread; memory from the caller's allocator only.
// Never: writes a path other than an engine object's own name, or a symbol of another object.
#pragma once

#include "lib/base.h"
#include "lib/string_builder.h"

struct Allocator;

struct MapReduceResult {
    const char* text;  // the reduced map, set only when kept > 0
    u32 length;
    u32 capacity;
    i32 kept;     // engine code symbols written
    i32 dropped;  // symbols left out
};

// One symbol line of an MSVC map.
struct MapSymbol {
    String address;  // "ssss:oooooooo"
    String name;
    String rva_text;       // the 16-digit Rva+Base token
    String flags;          // "f", "i", "f i" or empty
    String engine_object;  // from the engine library's name on; empty for other objects
    u16 section;
    u64 rva;
};

// Chooses the dialect from the first line that starts "Preferred load address is " (MSVC),
// "# Object files:" (ld64) or is "Linker script and memory map" (GNU ld), and reduces the map
// into a builder made on allocator. An empty result for any other text.
MapReduceResult map_reduce(String map, Allocator* allocator);
void map_reduce_ld64(String map, StringBuilder* out, MapReduceResult* result);
void map_reduce_msvc(String map, StringBuilder* out, MapReduceResult* result);
// GNU ld: code output sections (".text*", ".init", ".fini") with the engine's input sections and
// their symbols; a run of other objects' sections becomes one gap line ending in "-"; everything
// before the memory map (archive reasons, discarded sections, memory configuration) and every
// LOAD line is left out.
void map_reduce_gnu(String map, StringBuilder* out, MapReduceResult* result);

// From the first "qv_engine" (optionally "_tests") that starts the text or follows a separator
// and is followed by ":" or ".a(", to the end; empty when there is none.
String map_find_engine_object(String text);
// GNU ld's engine objects are members of the engine's archives: from the first "libqv_" that
// starts the text or follows a separator and whose name goes on to ".a(", to the end.
String map_find_gnu_engine_object(String text);

bool map_parse_object_line(String line, u32* index, String* rest);
bool map_parse_code_section(String line, u16* section);
bool map_parse_symbol_line(String line, MapSymbol* out);
bool map_next_line(String text, u32* position, String* line);
String map_next_token(String text, u32* position);
String map_trim(String text);
bool map_is_blank(char c);
u64 map_hex_u64(String text);
bool map_is_hex(String text);
