// os_audio.h: the switches the rest of the engine holds over the process's audio output: mute and
// pause. They are kept here, where the output thread reads them before it writes a buffer; the
// embedding channel sets them from the editor's mute, pause and hidden messages.
// Callers: the embedding channel (main thread); the audio output thread reads.
// Threads: any; each switch is one atomic word.
// Never: opens an audio device of its own (this build has no output thread yet, so the switches
// only record what the output is to do once it exists).
#pragma once

#include "lib/base.h"

void os_audio_set_mute(u32 muted);
void os_audio_set_paused(u32 paused);
u32 os_audio_muted(void);
u32 os_audio_paused(void);
