// physics_world.h: the world record of this build and its creation and destruction (dispatch
// slots 0 and 1), and this build's dispatch table.
// Callers: the dispatch layer through the table; every physics file that reads the world.
// Threads: creation and destruction run on one thread while nothing else uses the world.
// Never: changes size between builds (the dispatch layer refuses a build whose record differs).
// Read through physics_level.h only.

namespace QV_LEVEL_NS {

constexpr u64 PHYSICS_WORLD_SIZE = 13632;

// The first word is the creating build's table (the dispatch layer reads it); the record itself
// and every array of the world live in `heap`.
struct PhysicsWorld {
    const PhysicsDispatchTable* table;
    TlsfHeap* heap;
    Allocator allocator;  // over heap
    // The bodies, shapes, trees, contacts, solver and step state that the rest of the world keeps;
    // zero at creation.
    u8 state[PHYSICS_WORLD_SIZE - 16 - sizeof(Allocator)];
};
static_assert(sizeof(PhysicsWorld) == PHYSICS_WORLD_SIZE, "PhysicsWorld is 13632 bytes at every level");

// The public handle and this build's record are one object.
static inline PhysicsWorld* physics_world_of(::PhysicsWorld* world) {
    return (PhysicsWorld*)world;
}

::PhysicsWorld* physics_world_create_level(const PhysicsWorldDesc* desc);
void physics_world_destroy(::PhysicsWorld* world);

extern const PhysicsDispatchTable physics_level_table;

}  // namespace QV_LEVEL_NS
