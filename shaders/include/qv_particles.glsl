// qv_particles.glsl: what the particle pool's programs share: the particle record's words they
// read and the per-emitter lists' meaning.
//
// Design notes:
// - A particle record is `stride` 32-bit words; word 0-2 its position, 3 its life left (seconds),
//   4 its whole life, 5 its size, 6 its emitter slot. A particle whose life left is not above 0
//   is dead: culling never draws it.
// - Emitter slot s owns parameter words 44 s .. 44 s + 43 (word 0 its first particle, word 1 the
//   first of its dead-list slice, word 2 its counter base c = 4 s + 1) and counters c .. c + 3:
//   c the particles alive after kickoff, c + 1 the free particles on its dead list, c + 2 the
//   particles appended to the current alive list this frame. Counter 0 counts visible particles.
// - The alive lists keep each emitter's particles in its own range (from word 0 of its
//   parameters), so the kickoff can gather them without sorting; order within a range is free.
// - Dispatch arguments: groups of 64 in x, then 1, 1, then the particle total the indirect passes
//   stop at.
#define PARTICLE_PARAM_WORDS 44u
#define PARTICLE_LIFE_LEFT 3u
#define PARTICLE_SIZE 5u
#define PARTICLE_SLOT 6u
