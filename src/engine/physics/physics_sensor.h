// physics_sensor.h: sensors: shapes that report the shapes inside them without colliding. Each
// sensor keeps its visitors as rows sorted by shape index; stage 9 re-tests the sensors that
// something moved near (boxes gathered by finalisation and by commands), spread over every lane,
// and one lane turns the changed sets into begin and end events (dispatch slots 22 and 23).
// Read once per level build through physics_level.h.
// Callers: body creation (a sensor shape with sensor events gets its row), the commands (moved,
// created and destroyed bodies register their boxes; a destroyed sensor ends its visitors), the
// finalisation (moved boxes per lane), stages 8 and 9 of the step, the validation, the readers.
// Threads: rows, events and the re-check list change on the one lane that owns the world (stage 1,
// the stage-9 tail); during stage 9 each lane writes only its own PhysicsSensorLane and the new
// rows of the sensors it claimed; finalising lanes write only their own moved-box lists.
// Never: makes or keeps a contact (sensors are left out of every pair); sees a shape of its own
// body or of a static body; lets a sensor that nothing moved near cost more than one tree query.

namespace QV_LEVEL_NS {

// Shape flag bit 3: the shape reports to sensors (with bit 2, the sensor reports its visitors).
constexpr u32 PHYSICS_SHAPE_SENSOR_EVENTS = 1u << 3;

// One shape inside a sensor (16 bytes): rows sort by shape index.
struct PhysicsSensorVisitor {
    u32 shape;
    u32 body;
    u32 generation;
    u32 key;
};
static_assert(sizeof(PhysicsSensorVisitor) == 16, "sensor visitor rows are 16 bytes");

// One sensor shape's record (32 bytes). The new rows live in the claiming lane's arena from its
// stage-9 chunk to the merge of the same step.
struct PhysicsSensor {
    PhysicsSensorVisitor* visitors;
    u32 shape;
    u32 visitor_count;
    u32 capacity;
    u32 new_count;
    PhysicsSensorVisitor* new_visitors;
};
static_assert(sizeof(PhysicsSensor) == 32, "sensor records are 32 bytes");

// A thread slot's sensor work: the boxes its finalisation moved in step `moved_stamp`, and its
// stage-9 state for stage stamp `stage_stamp` (both from the lane's arena).
struct PhysicsSensorLane {
    u64 moved_stamp;
    aabb* moved;
    u32 moved_count;
    u32 moved_capacity;
    u64 stage_stamp;
    u64* bits;  // one per sensor: this lane wrote new rows for it
    PhysicsSensorVisitor* buffer;
    u32 buffer_count;
    u32 buffer_capacity;
};
static_assert(sizeof(PhysicsSensorLane) == 56, "sensor lane blocks are 56 bytes");

static inline u32 physics_shape_is_sensor(const PhysicsShapeRecord* s) {
    return (s->shape_flags & (PHYSICS_SHAPE_SENSOR | PHYSICS_SHAPE_SENSOR_EVENTS)) ==
           (PHYSICS_SHAPE_SENSOR | PHYSICS_SHAPE_SENSOR_EVENTS);
}

// ---- Records ----

// A zeroed row for the shape; the shape's sensor index names it.
void physics_sensor_create(PhysicsWorld* world, u32 shape);
// An end event for every visitor, the rows freed; the last row moves into the freed place.
void physics_sensor_destroy(PhysicsWorld* world, u32 shape);
void physics_sensor_event_push(PhysicsWorld* world, PhysicsShapeRef sensor, PhysicsShapeRef visitor, u32 begin);
// 1 when the sensor's current rows hold `shape` with the same body, generation and key as `row`.
u32 physics_sensor_row_find(const PhysicsSensor* sensor, u32 shape, const PhysicsSensorVisitor* row);
// Insertion sort up to 64 rows, a radix sort on the shape index above; scratch holds count rows
// and 4 * count u32.
void physics_sensor_rows_sort(PhysicsSensorVisitor* rows, u32 count, PhysicsSensorVisitor* scratch, u32* order);

// ---- Moved boxes ----

// Stage 1, before the commands: the step's events and re-check list empty, the epoch advanced.
void physics_sensor_step_begin(PhysicsWorld* world);
// Commands: the fat boxes of the body's shapes join the re-check list and the shapes count as
// moved (nothing when the world has no sensors).
void physics_sensor_recheck_body(PhysicsWorld* world, u32 body);
// Finalisation on lane slot `lane`: the shape counts as moved and the union of its boxes joins the
// lane's list for step `stamp`.
void physics_moved_box_push(PhysicsWorld* world, u32 lane, u32 shape, aabb old_box, aabb new_box, u64 stamp);
// Stage 8: the summary of the moved boxes of step `stamp`, the tree over them built from `arena`
// when there are no more of them than sensors; whether stage 9 runs.
u32 physics_sensor_moved_summary(PhysicsWorld* world, u64 stamp, Arena* arena);

// ---- Stage 9 ----

// Every lane: chunks of sensors from counter cell 4; the lane that finishes the last chunk runs
// `tail` (the merge and the step's close among it) and counts one more item; all wait for it.
void physics_sensor_stage(PhysicsWorld* world, PhysicsStepSync* sync, u32 lane, u32 lanes, u32 slot,
                          void (*tail)(void* context), void* context);
// The visitors of sensors [first, end) for the lane in thread slot `slot`.
void physics_sensor_update_range(PhysicsWorld* world, u32 first, u32 end, u32 slot);
// The changed sets of stage stamp `stamp` become events, in ascending sensor index, and current.
void physics_sensor_events_merge(PhysicsWorld* world, u64 stamp);

// ---- Readers ----

PhysicsSensorEvents physics_world_sensor_events(::PhysicsWorld* world);
// The sensor's visitor count; min(capacity, count) visitors written. 0 for anything that is not a
// sensor of a live, committed body.
u32 physics_sensor_overlaps(::PhysicsWorld* world, PhysicsShapeRef sensor, PhysicsShapeRef* shapes, u32 capacity);
// The sensor row of the reference, or -1.
i32 physics_sensor_index(PhysicsWorld* world, PhysicsShapeRef sensor);

}  // namespace QV_LEVEL_NS
