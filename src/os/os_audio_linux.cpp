// The audio output's mute and pause switches.
#include "os/os_audio.h"

static u32 g_audio_muted;
static u32 g_audio_paused;

void os_audio_set_mute(u32 muted) {
    __atomic_store_n(&g_audio_muted, muted ? 1u : 0u, __ATOMIC_RELEASE);
}

void os_audio_set_paused(u32 paused) {
    __atomic_store_n(&g_audio_paused, paused ? 1u : 0u, __ATOMIC_RELEASE);
}

u32 os_audio_muted(void) {
    return __atomic_load_n(&g_audio_muted, __ATOMIC_ACQUIRE);
}

u32 os_audio_paused(void) {
    return __atomic_load_n(&g_audio_paused, __ATOMIC_ACQUIRE);
}
