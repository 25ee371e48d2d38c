// text_split.h: cutting text that arrives piece by piece (a reply being generated, a transcript)
// into chunks to show or speak one at a time: the next whole sentence, the text before a
// bracketed tag such as "[laughs]", or for long runs without an end a piece cut at a comma or a
// blank. While the text is still growing it waits rather than return a piece that may go on.
// Callers: speech and chat presentation. Threads: no state; any lane.
// Never: reads past the text's length or writes past the output's capacity.
#pragma once

#include "lib/base.h"

#define QV_TEXT_CHUNK_MAX 200u

// The next chunk from *position into out (cut to capacity - 1 bytes, terminated; out is the empty
// text on every call with capacity > 0). Returns 1 with a chunk, 0 when none is complete yet (final
// 0) or none is left; *position moves past each chunk returned and past skipped blanks.
i32 text_next_sentence(u32* position, const char* text, u32 length, i32 final, u32 min_length, char* out, u32 capacity);
