// physics_snapshot.cpp: snapshot creation and destruction, the helpers save and restore share, the
// lane-cooperative driver (plan on one lane, page-sliced copy on every lane, the pair passes), and
// the save plan that lays out the 57 arrays.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// ---- Helpers ----

void* snapshot_alloc(PhysicsSnapshot* s, u64 bytes, u32 zero) {
    // A request for 0 bytes asks for 1, so a null result means failure and the assert below need
    // not know the size. Alignment is 64 bytes for every block of the snapshot.
    void* p = s->allocator.alloc(s->allocator.user, bytes ? bytes : 1, 64, zero);
    PHYSICS_ASSERTF(p, "physics snapshot: out of memory for %", fmt_arg(bytes));
    return p;
}

// Tolerates null, so arrays that were never reserved can be passed in without a check at the
// caller.
static void snapshot_free(PhysicsSnapshot* s, void* p) {
    if (p) s->allocator.free(s->allocator.user, p);
}

// Makes room for `bytes` and sets the length; it does not keep old contents when it grows, since
// the old block is freed before the new one is allocated. Callers therefore rewrite the array in
// full. Growth is to half as much again or to the request, whichever is larger: from 1000 bytes, a
// request for 1200 gives 1500 and a request for 4000 gives 4000. A request for 0 on a fresh array
// returns null.
u8* snapshot_array_reserve(PhysicsSnapshot* s, PhysicsSnapshotArray* array, u64 bytes) {
    if (array->capacity < bytes) {
        snapshot_free(s, array->data);
        u64 grown = array->capacity + array->capacity / 2;
        array->capacity = bytes > grown ? bytes : grown;
        array->data = (u8*)snapshot_alloc(s, array->capacity, 0);
    }
    array->length = bytes;
    return array->data;
}

// Queues a copy rather than doing it: snap_copy moves the bytes later, on all lanes, so source and
// destination must stay in place and unchanged until then. `index` only names the array whose
// copied bytes are counted. Empty copies are dropped, which keeps the running ends strictly
// increasing for the search in snap_copy.
void snapshot_copy_job(PhysicsSnapshot* s, void* destination, const void* source, u64 bytes, u32 index) {
    if (!bytes) return;
    s->sizes.copied[index] += bytes;
    if (s->job_count) {
        SnapshotCopyJob* last = &s->jobs[s->job_count - 1];
        // A copy that continues the last job in both source and destination extends it, so a run
        // of live records stored next to each other becomes one job. Both sides must match: a gap
        // on either one, such as a skipped free record, starts a new job.
        if (last->destination + last->size == (u8*)destination && last->source + last->size == (const u8*)source) {
            last->size += bytes;
            last->end += bytes;
            return;
        }
    }
    // The job table doubles from 16 entries and moves its old jobs over; it is kept between saves,
    // and only job_count goes back to zero.
    if (s->job_count == s->job_capacity) {
        u32 capacity = s->job_capacity ? s->job_capacity * 2 : 16;
        SnapshotCopyJob* jobs = (SnapshotCopyJob*)snapshot_alloc(s, sizeof(SnapshotCopyJob) * (u64)capacity, 1);
        if (s->job_count) __builtin_memcpy(jobs, s->jobs, sizeof(SnapshotCopyJob) * (u64)s->job_count);
        snapshot_free(s, s->jobs);
        s->jobs = jobs;
        s->job_capacity = capacity;
    }
    // Each job stores the end of its bytes in one imaginary stream of all jobs. Jobs of 100, 50
    // and 250 bytes get the ends 100, 150 and 400, so the last end is the total to copy.
    u64 end = s->job_count ? s->jobs[s->job_count - 1].end : 0;
    s->jobs[s->job_count++] = SnapshotCopyJob{(u8*)destination, (const u8*)source, bytes, end + bytes};
}

// Zero stands for "no version yet": the first caller to meet it draws the next number from the
// world's counter, later callers get the same number. Two saves that see equal stamps can share
// the copy, so code that changes the stamped data has to put the stamp back to zero.
u64 snapshot_stamp(PhysicsWorld* world, u64* stamp) {
    if (*stamp == 0) *stamp = ++world->version_counter;
    return *stamp;
}

// Turns a free list into one byte per id, so the plan can skip free records while walking ids in
// order. Ids at or above `n` are ignored. The marks live in the caller's arena and are gone when
// its scope ends.
u8* snapshot_free_marks(Arena* arena, const u32* free_ids, u32 free_count, u32 n) {
    u8* marks = (u8*)arena_push(arena, n ? n : 1, 16, 1);
    for (u32 i = 0; i < free_count; i++)
        if (free_ids[i] < n) marks[free_ids[i]] = 1;
    return marks;
}

// ---- Layout helpers ----

#define SNAP_ROWS_AT(bundle, member) ((u32) __builtin_offsetof(bundle, member))
// Lists the byte ranges of one joint bundle that a snapshot keeps, as offset and size pairs, and
// returns how many there are. The same list sizes the array and drives the copies, so the two
// cannot disagree. The callers' arrays hold five ranges, which hinge and swing-twist use up; a
// type with more needs larger arrays everywhere.
u32 snapshot_joint_segments(u32 type, u32 offsets[5], u32 sizes[5]) {
    const u32 row = PHYS_LANE_ROW_BYTES;
    // The header's words 0 to 8 at four lanes: joint per lane, the two write masks, the filled
    // count, the flags, the drive block.
    offsets[0] = 0;
    // Four bytes per lane for the joint ids plus five more words: 36 bytes at four lanes, 52 at
    // eight.
    sizes[0] = 4 * PHYS_LANES + 20;
    u32 n = 1;
    auto add = [&](u32 at, u32 rows) {
        offsets[n] = at;
        sizes[n] = rows * row;
        n++;
    };
    // A drive bundle has no shared point impulse, so its only range after the header is its own
    // impulse.
    if (type != PHYSICS_JOINT_DRIVE) add(SNAP_ROWS_AT(JointBundle, common.point_impulse), 3);
    switch (type) {
        case PHYSICS_JOINT_WELD:
            add(SNAP_ROWS_AT(JointWeldBundle, weld.angular_impulse), 3);
            break;
        // With 16-byte rows at four lanes a hinge keeps 3 + 2 + 4 + 1 = 10 rows, 160 bytes, and 36
        // bytes of header: 196 per bundle.
        case PHYSICS_JOINT_HINGE:
            add(SNAP_ROWS_AT(JointHingeBundle, hinge.swing_impulse_y), 2);
            add(SNAP_ROWS_AT(JointHingeBundle, hinge.twist.limit_lower_impulse), 4);
            add(SNAP_ROWS_AT(JointHingeBundle, hinge.friction.friction_impulse), 1);
            break;
        case PHYSICS_JOINT_CONE:
            add(SNAP_ROWS_AT(JointConeBundle, cone.cone_impulse), 1);
            add(SNAP_ROWS_AT(JointConeBundle, friction.friction_impulse), 3);
            break;
        case PHYSICS_JOINT_SWING_TWIST:
            add(SNAP_ROWS_AT(JointSwingTwistBundle, cone.cone_impulse), 1);
            add(SNAP_ROWS_AT(JointSwingTwistBundle, twist.limit_lower_impulse), 4);
            add(SNAP_ROWS_AT(JointSwingTwistBundle, friction.friction_impulse), 3);
            break;
        case PHYSICS_JOINT_DRIVE:
            add(SNAP_ROWS_AT(JointDriveBundle, drive.drive_impulse), 3);
            break;
        // Types without a case keep just the header and the three point impulse rows.
        default:
            break;
    }
    return n;
}
#undef SNAP_ROWS_AT
// These asserts pin the four-lane layout, so a field added ahead of the impulses stops the build
// instead of silently changing what is kept. At other lane widths the first condition makes them
// true.
static_assert(PHYS_LANES != 4 || __builtin_offsetof(JointHingeBundle, hinge.twist.limit_lower_impulse) == 1280,
              "four-lane hinge twist impulses sit at byte 1280");
static_assert(PHYS_LANES != 4 || __builtin_offsetof(JointSwingTwistBundle, friction.friction_impulse) == 1920,
              "four-lane swing-twist friction impulses sit at byte 1920");
static_assert(PHYS_LANES != 4 || __builtin_offsetof(JointDriveBundle, drive.drive_impulse) == 1216,
              "four-lane linear drive impulses sit at byte 1216");

// The bytes one bundle of this type takes in the snapshot; the plan multiplies it by the bundle
// count to reserve the array before any job is queued.
u32 snapshot_joint_kept_bytes(u32 type) {
    u32 offsets[5], sizes[5], total = 0;
    u32 n = snapshot_joint_segments(type, offsets, sizes);
    for (u32 i = 0; i < n; i++) total += sizes[i];
    return total;
}

// Where the impulse rows start in a drive block; with the size below it tells the plan which part
// of each block to keep.
u32 snapshot_drive_impulse_offset(void) {
    return (u32) __builtin_offsetof(JointDriveRows, impulse);
}
u32 snapshot_drive_impulse_bytes(void) {
    return 3 * PHYS_LANE_ROW_BYTES;
}

// Packs a vehicle into 48 bytes without its wheel pointer: bytes 0 to 31, then 40 to 55. The
// wheels themselves go into an array of their own, because a stored pointer would be stale once
// the block is reallocated.
void snapshot_vehicle_row(const PhysicsVehicle* v, u8 row[48]) {
    __builtin_memcpy(row, v, 32);
    __builtin_memcpy(row + 32, (const u8*)v + 40, 16);
}
// The reverse of the row above. It leaves the wheel pointer of `v` as it was, so the caller has to
// set it to match the wheel count just written.
void snapshot_vehicle_from_row(PhysicsVehicle* v, const u8 row[48]) {
    __builtin_memcpy(v, row, 32);
    __builtin_memcpy((u8*)v + 40, row + 32, 16);
}
static_assert(__builtin_offsetof(PhysicsVehicle, wheels) == 32 &&
                  __builtin_offsetof(PhysicsVehicle, filter_category) == 40,
              "the vehicle row leaves out the wheel-block pointer at byte 32");

// Drops trailing zero words of a colour's body bitmap: the words 5, 0, 9, 0, 0 keep three, since
// the zero between two used words has to stay. An empty colour keeps none.
static u32 snap_kept_words(const PhysicsColour* c) {
    u32 n = c->body_bit_words;
    while (n && c->body_bits[n - 1] == 0) n--;
    return n;
}

// Full blocks of four contacts take 160 bytes and each contact left over takes 40, so ten contacts
// take 2 * 160 + 2 * 40 = 400. The split follows the two ways snap_save_colours writes them and
// must match it.
static u64 snap_impulse_bytes(const PhysicsColour* c) {
    if (c->lanes == 4) return (u64)(c->contact_count / 4) * 160 + (u64)(c->contact_count % 4) * 40;
    return (u64)c->contact_count * 40;
}

// A state block is 17 rows of PHYS_LANES floats, one column per contact. The snapshot keeps the
// leading SNAP_STATE_WORDS rows of it.
static f32* snap_state_block(const PhysicsColour* c, u32 block) {
    return (f32*)c->contact_states + (u64)block * 17 * PHYS_LANES;
}

// ---- Create and destroy ----

::PhysicsSnapshot* physics_snapshot_create(::PhysicsWorld* handle, const Allocator* allocator) {
    PhysicsWorld* world = physics_world_of(handle);
    // The zeroed block is what makes a new snapshot valid: no arrays, no group versions, no stamps
    // that could match the world's, and has_save at 0.
    PhysicsSnapshot* s =
        (PhysicsSnapshot*)allocator->alloc(allocator->user, sizeof(PhysicsSnapshot), alignof(PhysicsSnapshot), 1);
    PHYSICS_ASSERT(s, "physics snapshot: out of memory");
    s->world = world;
    // The allocator is copied by value, so the caller's struct may go away, but its user data has
    // to outlive the snapshot.
    s->allocator = *allocator;
    s->format = PHYSICS_SNAPSHOT_FORMAT;
    return (::PhysicsSnapshot*)s;
}

// Accepts null. The world must still exist, because the group versions are handed back to it.
void physics_snapshot_destroy(::PhysicsSnapshot* handle) {
    PhysicsSnapshot* s = physics_snapshot_of(handle);
    if (!s) return;
    for (PhysicsSnapshotArray& a : s->arrays) snapshot_free(s, a.data);
    snapshot_free(s, s->set_flags.data);
    // Runs over the whole capacity, not the world's present set count: sets that have since gone
    // may still have arrays here. Entries never used are zero and free nothing.
    for (u32 i = 0; i < s->set_copy_capacity; i++) {
        SnapshotSetCopy* c = &s->set_copies[i];
        snapshot_free(s, c->sims.data);
        snapshot_free(s, c->islands.data);
        snapshot_free(s, c->contacts.data);
        snapshot_free(s, c->joints.data);
    }
    snapshot_free(s, s->set_copies);
    snapshot_free(s, s->jobs);
    snapshot_free(s, s->tangent_fixes);
    for (u32 g = 0; g < PHYSICS_SECTION_GROUPS; g++) physics_section_version_release(s->world, s->groups[g]);
    // The allocator lives inside the block being freed, so it is copied out first.
    Allocator allocator = s->allocator;
    allocator.free(allocator.user, s);
}

// ---- The driver ----

struct SnapLane {
    // Null when the thread has no context; it is then treated as lane 0 of 1.
    ThreadContext* ctx;
    u32 lane;
    u32 lanes;
};

// Reads who the caller is among its lanes. The fallback to one lane lets save and restore run on a
// plain thread through the same code, with each range covering everything.
static SnapLane snap_lane(void) {
    ThreadContext* ctx = tctx_current();
    SnapLane l = {ctx, ctx ? ctx->lane : 0u, ctx && ctx->lanes ? ctx->lanes : 1u};
    return l;
}
// Waits for the other lanes. With one lane there is nobody to wait for and the context may be
// null, so the call is skipped.
static void snap_sync(const SnapLane* l) {
    if (l->lanes > 1) lane_sync(l->ctx, __FILE__, __LINE__);
}
static u64 snap_range(const SnapLane* l, u32 n) {
    return range_split(l->lane, l->lanes, n);
}

// One bitmap word per 64 slots, rounded up: 130 slots need three words.
static u32 snap_pair_words(const PhysicsSnapshot* s) {
    return (s->pair_slot_count + 63) / 64;
}
// The pair block starts with one count byte per bitmap word, padded to 8 so that the bitmap and
// the packed slots after it are aligned. With 130 slots and 100 live pairs that is 8 + 24 + 800 =
// 832 bytes.
static u32 snap_pair_count_bytes(const PhysicsSnapshot* s) {
    return (snap_pair_words(s) + 7) & ~7u;
}

// Every lane copies its share of the queued bytes. The jobs are seen as one stream cut into pages,
// so the split follows bytes, not jobs: a large job is shared by several lanes and many small ones
// go to one. The shares do not overlap, so no locking is needed, but the job list must be finished
// before any lane enters.
static void snap_copy(PhysicsSnapshot* s, const SnapLane* l) {
    if (!s->job_count) return;
    u64 total = s->jobs[s->job_count - 1].end;
    u64 pages = (total + PHYSICS_SNAPSHOT_PAGE - 1) / PHYSICS_SNAPSHOT_PAGE;
    u64 r = snap_range(l, (u32)pages);
    u64 pos = range_begin(r) * PHYSICS_SNAPSHOT_PAGE, end = range_end(r) * PHYSICS_SNAPSHOT_PAGE;
    // The last page is usually partial. A lane with no pages, or one starting past the total,
    // leaves at the next check.
    if (end > total) end = total;
    if (pos >= end) return;
    // Binary search for the first job that ends after `pos`. With ends 100, 150 and 400, position
    // 100 finds the second job, because an end is exclusive.
    u32 lo = 0, hi = s->job_count;
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (s->jobs[mid].end > pos)
            hi = mid;
        else
            lo = mid + 1;
    }
    for (u32 j = lo; j < s->job_count && pos < end; j++) {
        const SnapshotCopyJob* job = &s->jobs[j];
        // A lane's share may begin or stop inside a job. For a job covering 100 to 150 and a
        // position of 120, the copy starts 20 bytes into both blocks and moves 30 bytes.
        u64 start = job->end - job->size;
        u64 stop = job->end < end ? job->end : end;
        __builtin_memcpy(job->destination + (pos - start), job->source + (pos - start), stop - pos);
        pos = stop;
    }
}

// The save's bitmap words and count bytes over this lane's words.
void snapshot_pair_bits(PhysicsSnapshot* s) {
    SnapLane l = snap_lane();
    u32 words = snap_pair_words(s);
    u64 r = snap_range(&l, words);
    // The bitmap follows the padded count bytes. Each lane writes its own words and bytes, none of
    // which belong to a copy job, so this can run beside the copies of other lanes.
    u64* bitmap = (u64*)(s->pair_block + snap_pair_count_bytes(s));
    for (u32 w = range_begin(r); w < range_end(r); w++) {
        u64 bits = 0;
        // The last word may cover fewer than 64 slots; its remaining bits stay zero. A slot counts
        // as empty when its upper 32 bits are PHYSICS_NONE.
        u32 first = 64 * w, stop = first + 64 < s->pair_slot_count ? first + 64 : s->pair_slot_count;
        for (u32 k = first; k < stop; k++)
            if ((u32)(s->pair_slots[k] >> 32) != PHYSICS_NONE) bits |= 1ull << (k - first);
        bitmap[w] = bits;
        // At most 64, so a byte is enough. These counts let a lane find where its packed slots
        // begin without reading the bitmap words before it.
        s->pair_block[w] = (u8)__builtin_popcountll(bits);
    }
}

// The number of live slots before word `w0`, and so the index of that word's first packed slot.
// With counts 3, 5, 0, 2 the word 3 starts at index 8. It reads counts written by other lanes,
// which is why the save puts a barrier before packing.
static u32 snap_pair_first(const PhysicsSnapshot* s, u32 w0) {
    u32 index = 0;
    for (u32 w = 0; w < w0; w++) index += s->pair_block[w];
    return index;
}

// Writes the live slots without gaps, in slot order. Each lane starts at the sum of the counts
// before its range, so the lanes fill neighbouring stretches without overlap.
void snapshot_pair_pack(PhysicsSnapshot* s) {
    SnapLane l = snap_lane();
    u32 words = snap_pair_words(s);
    u64 r = snap_range(&l, words);
    const u64* bitmap = (const u64*)(s->pair_block + snap_pair_count_bytes(s));
    u64* packed = (u64*)(s->pair_block + snap_pair_count_bytes(s)) + words;
    u32 index = snap_pair_first(s, range_begin(r));
    // Visits only the set bits: the lowest one gives the slot, then `bits & (bits - 1)` clears it.
    for (u32 w = range_begin(r); w < range_end(r); w++)
        for (u64 bits = bitmap[w]; bits; bits &= bits - 1)
            __builtin_memcpy(&packed[index++], &s->pair_slots[64 * w + (u32)__builtin_ctzll(bits)], 8);
    // A lane whose range reaches the last word has counted every live slot, so its index must
    // equal the number of live contacts. A mismatch means the pair table and the contact pool
    // disagree.
    if (range_end(r) == words)
        PHYSICS_ASSERTF(index == s->pair_live, "physics snapshot: % pair slots for % live contacts", fmt_arg(index),
                        fmt_arg(s->pair_live));
}

// Rebuilds the whole pair table, empty slots included, so pairs added after the save disappear.
// Each live pair returns to the slot it had, which keeps the probe order of the table without
// hashing anything again.
void snapshot_pair_restore(PhysicsSnapshot* s) {
    SnapLane l = snap_lane();
    u32 words = snap_pair_words(s);
    u64 r = snap_range(&l, words);
    const u64* bitmap = (const u64*)(s->pair_block + snap_pair_count_bytes(s));
    const u64* packed = bitmap + words;
    u32 index = snap_pair_first(s, range_begin(r));
    for (u32 w = range_begin(r); w < range_end(r); w++) {
        // The last word covers only the slots that remain: with 130 slots, word 2 covers two.
        u32 n = s->pair_slot_count - 64 * w < 64 ? s->pair_slot_count - 64 * w : 64;
        for (u32 k = 0; k < n; k++) {
            // All bits set is the empty slot; a set bitmap bit replaces it with the next packed
            // one.
            u64 v = ~0ull;
            if (bitmap[w] & (1ull << k)) __builtin_memcpy(&v, &packed[index++], 8);
            s->pair_slots[64 * w + k] = v;
        }
    }
    if (range_end(r) == words)
        PHYSICS_ASSERTF(index == s->pair_live, "physics snapshot: % pair slots for % live contacts", fmt_arg(index),
                        fmt_arg(s->pair_live));
}

static void snapshot_save_plan(PhysicsSnapshot* s);

// Save and restore in one sequence that every lane must enter together: one lane plans, all lanes
// copy, then all lanes handle the pairs. A lane that stays away leaves the others waiting at the
// first barrier.
void snapshot_drive(PhysicsSnapshot* s, u32 restore) {
    PhysicsWorld* world = s->world;
    SnapLane l = snap_lane();
    // No lane plans before all have arrived, so whatever they did to the world before the call is
    // complete.
    snap_sync(&l);
    LaneZone zone;
    lane_zone_begin(&zone, restore ? "phys_snapshot_restore_plan" : "phys_snapshot_save_plan");
    u32 pass = world->snapshot_pass;
    LaneClaim claim;
    // The claim holds a single item, so exactly one lane wins it and runs the plan; the others go
    // straight to the barrier. The pass number tells this operation's claim from the previous
    // one's.
    lane_claim_begin(&claim, &world->snapshot_claim, pass, 1, 1);
    LaneClaimRange won;
    if (lane_claim_next(&claim, &won)) {
        if (restore)
            snapshot_restore_plan(s);
        else
            snapshot_save_plan(s);
    }
    lane_zone_end(&zone);
    // The job list, the reserved arrays and the pair fields come from the planning lane; the
    // others may read them only after this barrier.
    snap_sync(&l);
    lane_zone_begin(&zone, restore ? "phys_snapshot_restore_copy" : "phys_snapshot_save_copy");
    snap_copy(s, &l);
    if (restore) {
        snapshot_restore_passes(s);
        snapshot_pair_restore(s);
    } else {
        snapshot_pair_bits(s);
    }
    lane_zone_end(&zone);
    if (!restore) {
        // Packing sums count bytes over all earlier words, so every lane's bits must be written
        // first.
        snap_sync(&l);
        lane_zone_begin(&zone, "phys_snapshot_save_pairs");
        snapshot_pair_pack(s);
        lane_zone_end(&zone);
    }
    // Every lane read the pass before the first barrier; the next operation needs a new one.
    snap_sync(&l);
    // One lane moves the pass on while the others wait between the two barriers. On wrap-around it
    // goes to 1, so 0 is never handed to a claim from here.
    if (l.lane == 0) world->snapshot_pass = pass + 1 ? pass + 1 : 1;
    snap_sync(&l);
}

// Called by every lane of the group. A later save into the same snapshot reuses its arrays and
// skips parts whose stamps have not changed.
void physics_snapshot_save(::PhysicsSnapshot* handle) {
    snapshot_drive(physics_snapshot_of(handle), 0);
}

// Called by every lane of the group. A snapshot may be restored repeatedly, but it must hold a
// save, since the plan would otherwise work from empty arrays.
void physics_snapshot_restore(::PhysicsSnapshot* handle) {
    PhysicsSnapshot* s = physics_snapshot_of(handle);
    PHYSICS_ASSERT(s->has_save, "physics_snapshot_restore: the snapshot holds no save");
    snapshot_drive(s, 1);
}

// ---- The save plan ----

static void snap_tree_scalars(PhysicsSnapshot* s, u32 at, const PhysTree* t) {
    // Seven words, 28 bytes, written in a fixed order at byte `at`; reading them back relies on
    // the same order.
    const u32 v[7] = {t->node_count, (u32)t->proxy_count, t->proxy_high,   t->free_pair,
                      t->free_proxy, (u32)t->ordered,     t->needs_rebuild};
    __builtin_memcpy(s->scalars + at, v, sizeof v);
}

static void snap_tree_jobs(PhysicsSnapshot* s, const PhysTree* t, u32 first) {
    // The proxies go up to the high mark, freed ones among them, so the free list threaded from
    // free_proxy stays intact and proxy ids keep their meaning.
    u64 nodes = 32ull * t->node_count, parents = 4ull * t->node_count, proxies = 24ull * t->proxy_high;
    snapshot_copy_job(s, snapshot_array_reserve(s, &s->arrays[first], nodes), t->nodes, nodes, first);
    snapshot_copy_job(s, snapshot_array_reserve(s, &s->arrays[first + 1], parents), t->parents, parents, first + 1);
    snapshot_copy_job(s, snapshot_array_reserve(s, &s->arrays[first + 2], proxies), t->proxies, proxies, first + 2);
}

// A whole world array into snapshot array `index`.
static void snap_whole(PhysicsSnapshot* s, u32 index, const void* source, u64 bytes) {
    // An array may be reserved only once per plan: growing it again would free the block that
    // queued jobs still point to.
    snapshot_copy_job(s, snapshot_array_reserve(s, &s->arrays[index], bytes), source, bytes, index);
}

// Like snap_whole, but the destination belongs to one set's copy and `index` only says where the
// bytes are counted.
static void snap_set_sub(PhysicsSnapshot* s, PhysicsSnapshotArray* a, const void* source, u64 bytes, u32 index) {
    snapshot_copy_job(s, snapshot_array_reserve(s, a, bytes), source, bytes, index);
}

// These values are written at once by the planning lane, not queued, because they are small and
// scattered over the world.
static void snap_scalars(PhysicsSnapshot* s) {
    PhysicsWorld* w = s->world;
    // Clears the gaps between fields too, so equal worlds give equal scalar bytes.
    __builtin_memset(s->scalars, 0, sizeof s->scalars);
    __builtin_memcpy(s->scalars + SNAP_AT_GRAVITY, &w->gravity, 12);
    snapshot_put_u32(s, SNAP_AT_SUBSTEPS, w->substeps);
    __builtin_memcpy(s->scalars + SNAP_AT_MAX_LINEAR_SPEED, &w->max_linear_speed, 4);
    snapshot_put_u32(s, SNAP_AT_SLEEP_ENABLED, w->sleep_enabled);
    const f32 contact[5] = {w->hit_event_threshold, w->contact_hertz, w->contact_damping_ratio,
                            w->contact_push_max_speed, w->restitution_threshold};
    __builtin_memcpy(s->scalars + SNAP_AT_CONTACT_SETTINGS, contact, sizeof contact);
    snapshot_put_u32(s, SNAP_AT_AVERAGE_MATERIALS, w->average_materials);
    snapshot_put_u32(s, SNAP_AT_STEP_OPTION, (u32)w->step_option);
    snapshot_put_u32(s, SNAP_AT_HANDLE_COUNT, w->handle_count);
    snapshot_put_u32(s, SNAP_AT_HANDLE_FREE_HEAD, w->handle_free_head);
    snapshot_put_u32(s, SNAP_AT_HANDLE_FREE_TAIL, w->handle_free_tail);
    snapshot_put_u32(s, SNAP_AT_SET_COUNT, w->solver_set_count);
    snapshot_put_u32(s, SNAP_AT_SET_FREE_HEAD, w->solver_set_free_head);
    snapshot_put_u32(s, SNAP_AT_SET_FREE_TAIL, w->solver_set_free_tail);
    snapshot_put_u32(s, SNAP_AT_SLEEPING_BODIES, w->sleeping_body_count);
    snapshot_put_u32(s, SNAP_AT_SET_LIVE, w->solver_set_live);
    snapshot_put_u32(s, SNAP_AT_SHAPE_COUNT, w->shape_count);
    snapshot_put_u32(s, SNAP_AT_SHAPE_LIVE, w->shape_live);
    snapshot_put_u32(s, SNAP_AT_SHAPE_FREE_HEAD, w->shape_free_head);
    snapshot_put_u32(s, SNAP_AT_SHAPE_FREE_TAIL, w->shape_free_tail);
    snapshot_put_u32(s, SNAP_AT_HULL_COUNT, w->hull_cache_count);
    snapshot_put_u32(s, SNAP_AT_HULL_FREE, w->hull_cache_free);
    snapshot_put_u32(s, SNAP_AT_HULL_LIVE, w->hull_cache_live);
    // Stores the slot count, not the mask: a mask of 1023 is kept as 1024. The pair table below is
    // treated the same way.
    snapshot_put_u32(s, SNAP_AT_HULL_SLOTS, w->hull_table.mask + 1);
    snapshot_put_u32(s, SNAP_AT_CONTACT_HIGH, w->contact_high);
    snapshot_put_u32(s, SNAP_AT_CONTACT_LIVE, w->contact_live);
    snapshot_put_u32(s, SNAP_AT_CONTACT_FREE, w->contact_free_count);
    snapshot_put_u32(s, SNAP_AT_PAIR_SLOTS, w->pair_set.mask + 1);
    snapshot_put_u32(s, SNAP_AT_NONTOUCH, w->nontouch_count);
    snapshot_put_u32(s, SNAP_AT_DORMANT, w->dormant_count);
    snapshot_put_u32(s, SNAP_AT_HIT_CONTACTS, w->hit_event_contacts);
    snapshot_put_u32(s, SNAP_AT_TOUCH_HIGH, w->touch_high);
    snapshot_put_u32(s, SNAP_AT_TOUCH_FREE, w->touch_free_count);
    snapshot_put_u32(s, SNAP_AT_MESH_RECORDS, w->mesh_record_count);
    snapshot_put_u32(s, SNAP_AT_MESH_FREE, w->mesh_record_free);
    snapshot_put_u32(s, SNAP_AT_ISLAND_COUNT, w->island_count);
    snapshot_put_u32(s, SNAP_AT_ISLAND_LIVE, w->island_live);
    snapshot_put_u32(s, SNAP_AT_ISLAND_FREE, w->island_free_count);
    snapshot_put_u32(s, SNAP_AT_SPLIT_CANDIDATE, (u32)w->split_candidate);
    snapshot_put_u32(s, SNAP_AT_JOINT_COUNT, w->joint_count);
    snapshot_put_u32(s, SNAP_AT_JOINT_LIVE, w->joint_live);
    snapshot_put_u32(s, SNAP_AT_JOINT_FREE_HEAD, w->joint_free_head);
    snapshot_put_u32(s, SNAP_AT_JOINT_FREE_TAIL, w->joint_free_tail);
    snapshot_put_u32(s, SNAP_AT_DRIVE_BLOCKS, w->joint_drive_block_count);
    snapshot_put_u32(s, SNAP_AT_DRIVE_FREE, w->joint_drive_free_count);
    for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++)
        snapshot_put_u32(s, SNAP_AT_CONFIG_COUNTS + 4 * t, w->joint_configs[t].count);
    snapshot_put_u32(s, SNAP_AT_DRIVE_CONFIGS, w->joint_drive_count);
    snapshot_put_u32(s, SNAP_AT_VEHICLE_COUNT, w->vehicle_count);
    snapshot_put_u32(s, SNAP_AT_VEHICLE_LIVE, w->vehicle_live);
    snapshot_put_u32(s, SNAP_AT_VEHICLE_FREE_HEAD, w->vehicle_free_head);
    snapshot_put_u32(s, SNAP_AT_VEHICLE_FREE_TAIL, w->vehicle_free_tail);
    snapshot_put_u32(s, SNAP_AT_DISABLE_GYROSCOPIC, w->disable_gyroscopic);
    snapshot_put_u32(s, SNAP_AT_PENDING, w->pending_count);
    snapshot_put_u32(s, SNAP_AT_SLOT_COUNT, w->slot_count);
    snapshot_put_u32(s, SNAP_AT_KINEMATIC, w->step.kinematic_count);
    __builtin_memcpy(s->scalars + SNAP_AT_STEPS_DONE, &w->step.steps_done, 8);
    snap_tree_scalars(s, SNAP_AT_AWAKE_TREE, &w->awake_tree);
    snap_tree_scalars(s, SNAP_AT_STATIC_TREE, &w->static_tree);
}

// Saves a header row for every set, then the set's arrays. The awake set goes into the shared
// arrays each time; static and sleeping sets have a copy each, which is rewritten only when the
// set's stamp has moved.
static void snap_save_sets(PhysicsSnapshot* s) {
    PhysicsWorld* w = s->world;
    u32 sets = w->solver_set_count;
    u32* rows = (u32*)snapshot_array_reserve(s, &s->arrays[SNAP_SET_HEADERS], 20ull * sets);
    for (u32 i = 0; i < sets; i++) {
        const PhysicsSolverSet* set = &w->solver_sets[i];
        const u32 row[5] = {set->body_count, set->island_count, set->contact_count, set->joint_count, set->next_free};
        __builtin_memcpy(rows + 5 * i, row, sizeof row);
    }
    s->sizes.copied[SNAP_SET_HEADERS] = 20ull * sets;
    if (s->set_copy_capacity < sets) {
        // Doubles until every set fits: 40 sets turn 16 entries into 64. The old entries are moved
        // bytewise, so the new table takes over their arrays and only the old table is freed. New
        // entries have version 0, which no stamp equals, so their first save copies everything.
        u32 capacity = s->set_copy_capacity ? s->set_copy_capacity : 16;
        while (capacity < sets) capacity *= 2;
        SnapshotSetCopy* copies = (SnapshotSetCopy*)snapshot_alloc(s, sizeof(SnapshotSetCopy) * (u64)capacity, 1);
        if (s->set_copy_capacity)
            __builtin_memcpy(copies, s->set_copies, sizeof(SnapshotSetCopy) * (u64)s->set_copy_capacity);
        snapshot_free(s, s->set_copies);
        s->set_copies = copies;
        s->set_copy_capacity = capacity;
    }
    for (u32 i = 0; i < sets; i++) {
        PhysicsSolverSet* set = &w->solver_sets[i];
        SnapshotSetCopy* copy = &s->set_copies[i];
        u64 stamp = snapshot_stamp(w, &set->snapshot_version), previous = copy->version;
        copy->version = stamp;
        // The awake set is what the step simulates, so its arrays are copied in full without a
        // look at the stamp.
        if (i == 1) {
            snap_whole(s, SNAP_AWAKE_SIMS, set->body_sims, 72ull * set->body_count);
            snap_whole(s, SNAP_AWAKE_STATES, set->solver_bodies, 64ull * set->body_count);
            snap_whole(s, SNAP_AWAKE_ISLANDS, set->island_ids, 4ull * set->island_count);
            continue;
        }
        // Same stamp as in the last save: the arrays held here are still right, and the set adds
        // no jobs and no copied bytes.
        if (stamp == previous) continue;
        // The static set's sims, islands and contacts are counted together under the static sims;
        // its joints share the counter of the sleeping joints. snap_save_sizes uses the same
        // grouping.
        snap_set_sub(s, &copy->sims, set->body_sims, 72ull * set->body_count,
                     i == 0 ? SNAP_STATIC_SIMS : SNAP_SLEEPING_SIMS);
        snap_set_sub(s, &copy->islands, set->island_ids, 4ull * set->island_count,
                     i == 0 ? SNAP_STATIC_SIMS : SNAP_SLEEPING_ISLANDS);
        snap_set_sub(s, &copy->contacts, set->contact_records, 32ull * set->contact_count,
                     i == 0 ? SNAP_STATIC_SIMS : SNAP_SLEEPING_CONTACTS);
        snap_set_sub(s, &copy->joints, set->joint_records, 116ull * set->joint_count, SNAP_SLEEPING_JOINTS);
    }
}

// Saves the contact and touch pools without their free records, then the pair set, the contact
// lists and the mesh caches. Live records are packed in ascending id order and carry no id of
// their own: the free list and the high mark give it back. With a high mark of 5 and ids 1 and 3
// free, the three records are those of 0, 2 and 4.
static void snap_save_contacts(PhysicsSnapshot* s, Arena* temp) {
    PhysicsWorld* w = s->world;
    const u8* free_contacts = snapshot_free_marks(temp, w->contact_free, w->contact_free_count, w->contact_high);
    u32 live = 0;
    // Counting first allows one reservation of the right size; the second loop must skip exactly
    // the same ids.
    for (u32 i = 0; i < w->contact_high; i++) live += free_contacts[i] ? 0u : 1u;
    u8* out = snapshot_array_reserve(s, &s->arrays[SNAP_CONTACTS], 108ull * live);
    for (u32 i = 0; i < w->contact_high; i++) {
        if (free_contacts[i]) continue;
        snapshot_copy_job(s, out, physics_contact_at(w, i), 108, SNAP_CONTACTS);
        out += 108;
    }
    snap_whole(s, SNAP_CONTACT_FREE, w->contact_free, 4ull * w->contact_free_count);

    const u8* free_touches = snapshot_free_marks(temp, w->touch_free, w->touch_free_count, w->touch_high);
    u64 bytes = 0;
    for (u32 i = 0; i < w->touch_high; i++) {
        if (free_touches[i]) continue;
        // A touch keeps its 32-byte head and only the points in use, at 36 bytes each, so two
        // points take 104 bytes. More than four would read past the record.
        u32 n = w->touches[i].count;
        PHYSICS_ASSERTF(n <= 4, "physics snapshot: a touch of % points", fmt_arg(n));
        bytes += 32 + 36ull * n;
    }
    out = snapshot_array_reserve(s, &s->arrays[SNAP_TOUCHES], bytes);
    for (u32 i = 0; i < w->touch_high; i++) {
        if (free_touches[i]) continue;
        u64 n = 32 + 36ull * w->touches[i].count;
        snapshot_copy_job(s, out, &w->touches[i], n, SNAP_TOUCHES);
        out += n;
    }
    snap_whole(s, SNAP_TOUCH_FREE, w->touch_free, 4ull * w->touch_free_count);

    // Hands the pair table to the lanes, which fill the block after the plan. The live contact
    // count serves as the expected number of occupied slots, so each live contact must have
    // exactly one.
    s->pair_slots = w->pair_set.slots;
    s->pair_slot_count = w->pair_set.mask + 1;
    s->pair_live = w->contact_live;
    u64 pair_bytes = snap_pair_count_bytes(s) + 8ull * snap_pair_words(s) + 8ull * s->pair_live;
    s->pair_block = snapshot_array_reserve(s, &s->arrays[SNAP_PAIR_SET], pair_bytes);
    // The lanes write the count bytes of their words; the padding up to 8 is the plan's.
    for (u32 b = snap_pair_words(s); b < snap_pair_count_bytes(s); b++) s->pair_block[b] = 0;
    // No job writes this block, so its bytes are counted by hand.
    s->sizes.copied[SNAP_PAIR_SET] = pair_bytes;

    snap_whole(s, SNAP_NONTOUCH, w->nontouch, 4ull * w->nontouch_count);
    snap_whole(s, SNAP_DORMANT, w->dormant, 4ull * w->dormant_count);

    const PhysicsMeshPair* pairs = (const PhysicsMeshPair*)w->mesh_records;
    u32* rows = (u32*)snapshot_array_reserve(s, &s->arrays[SNAP_MESH_RECORDS], 40ull * w->mesh_record_count);
    u64 triangles = 0, manifolds = 0;
    for (u32 i = 0; i < w->mesh_record_count; i++) {
        const PhysicsMeshPair* p = &pairs[i];
        // A record without a cache block is stored with flag 0 and zero counts, whatever its
        // fields hold, so the totals match the blocks copied further down. Its next_free is kept,
        // which preserves the chain of free records.
        u32 block = p->cache.entries ? 1u : 0u;
        u32 row[10];
        __builtin_memcpy(row, &p->cache.lower, 12);
        __builtin_memcpy(row + 3, &p->cache.upper, 12);
        row[6] = block ? p->cache.count : 0u;
        row[7] = block ? p->manifold_count : 0u;
        row[8] = p->next_free;
        row[9] = block;
        __builtin_memcpy(rows + 10 * i, row, sizeof row);
        triangles += row[6];
        manifolds += row[7];
    }
    s->sizes.copied[SNAP_MESH_RECORDS] = 40ull * w->mesh_record_count;
    u8* tri = snapshot_array_reserve(s, &s->arrays[SNAP_MESH_TRIANGLES], 16 * triangles);
    u8* man = snapshot_array_reserve(s, &s->arrays[SNAP_MESH_MANIFOLDS], 224 * manifolds);
    for (u32 i = 0; i < w->mesh_record_count; i++) {
        const PhysicsMeshPair* p = &pairs[i];
        // The same test as in the row loop; if the two differed, the triangles and manifolds would
        // no longer fit their reserved arrays.
        if (!p->cache.entries) continue;
        snapshot_copy_job(s, tri, p->cache.entries, 16ull * p->cache.count, SNAP_MESH_TRIANGLES);
        tri += 16ull * p->cache.count;
        snapshot_copy_job(s, man, p->manifolds, 224ull * p->manifold_count, SNAP_MESH_MANIFOLDS);
        man += 224ull * p->manifold_count;
    }
}

// Two passes over the live islands: the first adds up sizes and checks that free islands are
// really empty, the second writes a row per island and queues its lists. The lists lie end to end
// without offsets, so a reader finds them by adding up the row counts in order.
static void snap_save_islands(PhysicsSnapshot* s, Arena* temp) {
    PhysicsWorld* w = s->world;
    const u8* free_islands = snapshot_free_marks(temp, w->island_free, w->island_free_count, w->island_count);
    u64 bodies = 0, links = 0, joint_links = 0, heads = 0, wheels = 0;
    u32 live = 0;
    for (u32 i = 0; i < w->island_count; i++) {
        const PhysicsIsland* is = physics_island_at(w, i);
        if (free_islands[i]) {
            PHYSICS_ASSERTF(is->solver_set == PHYSICS_NONE && is->body_count == 0,
                            "physics snapshot: free island % is live", fmt_arg(i));
            continue;
        }
        live++;
        bodies += is->body_count;
        links += is->contact_count;
        joint_links += is->joint_count;
        // Islands with wheels get an extra 8-byte entry of id and wheel count, which spares the
        // others a field in their row.
        if (is->wheel_count) {
            heads++;
            wheels += is->wheel_count;
        }
    }
    u32* rows = (u32*)snapshot_array_reserve(s, &s->arrays[SNAP_ISLANDS], 24ull * live);
    s->sizes.copied[SNAP_ISLANDS] = 24ull * live;
    u8* b = snapshot_array_reserve(s, &s->arrays[SNAP_ISLAND_BODIES], 4 * bodies);
    u8* c = snapshot_array_reserve(s, &s->arrays[SNAP_ISLAND_LINKS], 12 * links);
    u8* j = snapshot_array_reserve(s, &s->arrays[SNAP_ISLAND_JOINT_LINKS], 12 * joint_links);
    u8* wh = snapshot_array_reserve(s, &s->arrays[SNAP_ISLAND_WHEEL_LINKS], 8 * heads + 12 * wheels);
    // All wheel entries come first, the links after them. Two islands with 4 and 6 wheels take 16
    // + 120 = 136 bytes.
    u32* head = (u32*)wh;
    u8* wheel_out = wh + 8 * heads;
    for (u32 i = 0; i < w->island_count; i++) {
        if (free_islands[i]) continue;
        const PhysicsIsland* is = physics_island_at(w, i);
        const u32 row[6] = {is->body_count, is->contact_count, is->joint_count,
                            is->solver_set, is->set_index,     is->removed_count};
        __builtin_memcpy(rows, row, sizeof row);
        rows += 6;
        snapshot_copy_job(s, b, is->bodies, 4ull * is->body_count, SNAP_ISLAND_BODIES);
        b += 4ull * is->body_count;
        snapshot_copy_job(s, c, is->contacts, 12ull * is->contact_count, SNAP_ISLAND_LINKS);
        c += 12ull * is->contact_count;
        snapshot_copy_job(s, j, is->joints, 12ull * is->joint_count, SNAP_ISLAND_JOINT_LINKS);
        j += 12ull * is->joint_count;
        if (is->wheel_count) {
            head[0] = i;
            head[1] = is->wheel_count;
            head += 2;
            snapshot_copy_job(s, wheel_out, is->wheels, 12ull * is->wheel_count, SNAP_ISLAND_WHEEL_LINKS);
            wheel_out += 12ull * is->wheel_count;
        }
    }
    // A reader needs this count to know where the entries stop and the links begin.
    snapshot_put_u32(s, SNAP_AT_WHEEL_ISLANDS, (u32)heads);
    // The entries were written directly and are added here; the jobs have already counted the
    // links.
    s->sizes.copied[SNAP_ISLAND_WHEEL_LINKS] += 8 * heads;
    snap_whole(s, SNAP_ISLAND_FREE, w->island_free, 4ull * w->island_free_count);
}

// Saves what the solver carries over per colour: the occupied body bits, the contact ids, the
// contact impulses and, per joint type, the lists with the kept parts of their bundles. The first
// loop fills the count rows and adds up sizes; later loops walk colours and types in the same
// order, so no offsets are stored.
static void snap_save_colours(PhysicsSnapshot* s) {
    PhysicsWorld* w = s->world;
    // 864 bytes are 24 rows of nine words: three counts and one for each of six joint types. The
    // number has to change together with the number of colours or joint types.
    u32* rows = (u32*)snapshot_array_reserve(s, &s->arrays[SNAP_COLOURS], 864);
    s->sizes.copied[SNAP_COLOURS] = 864;
    u64 words = 0, contacts = 0, mesh = 0, impulses = 0, pairs = 0, kept = 0;
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        const PhysicsColour* col = &w->colours[c];
        u32* row = rows + 9 * c;
        row[0] = col->contact_count;
        row[1] = col->mesh_contact_count;
        row[2] = snap_kept_words(col);
        words += row[2];
        contacts += col->contact_count;
        mesh += col->mesh_contact_count;
        impulses += snap_impulse_bytes(col);
        for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++) {
            const PhysicsJointList* list = physics_joint_list(w, c, t);
            row[3 + t] = list->count;
            pairs += list->count;
            kept += (u64)physics_joint_list_bundles(w, list, c) * snapshot_joint_kept_bytes(t);
        }
    }
    u8* bits = snapshot_array_reserve(s, &s->arrays[SNAP_COLOUR_BODIES], 8 * words);
    u8* ids = snapshot_array_reserve(s, &s->arrays[SNAP_COLOUR_CONTACTS], 4 * contacts);
    u8* imp = snapshot_array_reserve(s, &s->arrays[SNAP_COLOUR_IMPULSES], impulses);
    u8* mids = snapshot_array_reserve(s, &s->arrays[SNAP_COLOUR_MESH_CONTACTS], 4 * mesh);
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        const PhysicsColour* col = &w->colours[c];
        u32 kw = rows[9 * c + 2];
        snapshot_copy_job(s, bits, col->body_bits, 8ull * kw, SNAP_COLOUR_BODIES);
        bits += 8ull * kw;
        snapshot_copy_job(s, ids, col->contact_ids, 4ull * col->contact_count, SNAP_COLOUR_CONTACTS);
        ids += 4ull * col->contact_count;
        snapshot_copy_job(s, mids, col->mesh_contact_ids, 4ull * col->mesh_contact_count, SNAP_COLOUR_MESH_CONTACTS);
        mids += 4ull * col->mesh_contact_count;
        u32 first = 0;
        // At four lanes the kept rows of a full block are 160 contiguous bytes and go over as one
        // job, still in lane order. Contacts of a partial last block are gathered one by one
        // below, so unused lanes are not stored.
        if (col->lanes == 4) {
            for (u32 b = 0; b < col->contact_count / 4; b++) {
                snapshot_copy_job(s, imp, snap_state_block(col, b), 160, SNAP_COLOUR_IMPULSES);
                imp += 160;
            }
            first = col->contact_count / 4 * 4;
        }
        // Gathers one contact's column into ten consecutive floats. At four lanes contact 9 sits
        // in block 2, lane 1, and its words are floats 1, 5, 9 and so on of that block. At other
        // widths every contact of the colour takes this path.
        for (u32 n = first; n < col->contact_count; n++) {
            const f32* block = snap_state_block(col, n / col->lanes);
            u32 lane = n % col->lanes;
            f32 row[SNAP_STATE_WORDS];
            for (u32 r = 0; r < SNAP_STATE_WORDS; r++) row[r] = block[r * PHYS_LANES + lane];
            // Written during the plan, since scattered floats cannot be a copy job; the bytes are
            // therefore counted here.
            __builtin_memcpy(imp, row, 40);
            imp += 40;
            s->sizes.copied[SNAP_COLOUR_IMPULSES] += 40;
        }
    }

    snap_whole(s, SNAP_JOINTS, w->joints, 64ull * w->joint_count);
    // Twelve bytes per listed joint. Within each list all body pairs come first, then all joint
    // ids.
    u8* lists = snapshot_array_reserve(s, &s->arrays[SNAP_JOINT_LISTS], 12 * pairs);
    u8* bundles = snapshot_array_reserve(s, &s->arrays[SNAP_JOINT_BUNDLES], kept);
    for (u32 c = 0; c < PHYSICS_COLOURS; c++)
        for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++) {
            const PhysicsJointList* list = physics_joint_list(w, c, t);
            snapshot_copy_job(s, lists, list->body_pairs, 8ull * list->count, SNAP_JOINT_LISTS);
            lists += 8ull * list->count;
            snapshot_copy_job(s, lists, list->joint_ids, 4ull * list->count, SNAP_JOINT_LISTS);
            lists += 4ull * list->count;
            u32 offsets[5], sizes[5];
            u32 segments = snapshot_joint_segments(t, offsets, sizes);
            // The bundle count depends on the colour as well as on the list, so both loops that
            // size and copy the bundles must ask with the same colour.
            u32 n = physics_joint_list_bundles(w, list, c), size = physics_joint_bundle_size(t);
            for (u32 b = 0; b < n; b++)
                for (u32 k = 0; k < segments; k++) {
                    snapshot_copy_job(s, bundles, (const u8*)list->bundles + (u64)size * b + offsets[k], sizes[k],
                                      SNAP_JOINT_BUNDLES);
                    bundles += sizes[k];
                }
        }

    u32 drive_bytes = snapshot_drive_impulse_bytes();
    u8* drives =
        snapshot_array_reserve(s, &s->arrays[SNAP_JOINT_DRIVES], (u64)drive_bytes * w->joint_drive_block_count);
    // From each drive block only the impulse rows are kept, whether the block is in use or free,
    // so block ids need no translation.
    for (u32 b = 0; b < w->joint_drive_block_count; b++) {
        snapshot_copy_job(
            s, drives, (const u8*)w->joint_drives + sizeof(JointDriveRows) * (u64)b + snapshot_drive_impulse_offset(),
            drive_bytes, SNAP_JOINT_DRIVES);
        drives += drive_bytes;
    }
    snap_whole(s, SNAP_JOINT_DRIVE_FREE, w->joint_drive_free, 4ull * w->joint_drive_free_count);
}

// Saves vehicles with their wheels, pending bodies, the add batches, the queued commands and
// kinematic targets of every slot, and the sensors with their visitors. Each variable-length part
// stores its counts first and the data after them in the same order.
static void snap_save_rest(PhysicsSnapshot* s) {
    PhysicsWorld* w = s->world;
    const PhysicsVehicle* vehicles = (const PhysicsVehicle*)w->vehicles;
    u8* rows = snapshot_array_reserve(s, &s->arrays[SNAP_VEHICLES], 48ull * w->vehicle_count);
    s->sizes.copied[SNAP_VEHICLES] = 48ull * w->vehicle_count;
    u64 wheels = 0;
    for (u32 i = 0; i < w->vehicle_count; i++) {
        const PhysicsVehicle* v = &vehicles[i];
        // The packed row drops the wheel pointer, so the count alone must tell whether a vehicle
        // has a wheel block.
        PHYSICS_ASSERTF((v->wheel_count == 0) == (v->wheels == nullptr), "physics snapshot: vehicle % has % wheels",
                        fmt_arg(i), fmt_arg(v->wheel_count));
        snapshot_vehicle_row(v, rows + 48ull * i);
        wheels += v->wheel_count;
    }
    u8* out = snapshot_array_reserve(s, &s->arrays[SNAP_WHEELS], sizeof(PhysicsWheel) * wheels);
    for (u32 i = 0; i < w->vehicle_count; i++) {
        snapshot_copy_job(s, out, vehicles[i].wheels, sizeof(PhysicsWheel) * (u64)vehicles[i].wheel_count, SNAP_WHEELS);
        out += sizeof(PhysicsWheel) * (u64)vehicles[i].wheel_count;
    }

    snap_whole(s, SNAP_PENDING, w->pending, sizeof(PhysicsPendingBody) * (u64)w->pending_count);

    const PhysicsAddBatch* batches = w->step.add_batches;
    u32 batch_count = w->step.add_batch_count;
    // One count and three words per batch, rounded up to 16 bytes so the nodes after it are
    // aligned. Two batches give 28, rounded to 32; no batches still give 16.
    u64 head = (4 + 12ull * batch_count + 15) & ~15ull, bytes = head;
    for (u32 b = 0; b < batch_count; b++)
        bytes += 32ull * batches[b].build.node_count + 24ull * batches[b].build.entry_count;
    u8* out_batches = snapshot_array_reserve(s, &s->arrays[SNAP_ADD_BATCHES], bytes);
    // Clears the header with its padding, so no leftover bytes of an earlier save remain in it.
    __builtin_memset(out_batches, 0, head);
    u32* h = (u32*)out_batches;
    h[0] = batch_count;
    for (u32 b = 0; b < batch_count; b++) {
        h[1 + 3 * b] = batches[b].build.node_count;
        h[2 + 3 * b] = batches[b].build.entry_count;
        h[3 + 3 * b] = batches[b].in_static ? 1u : 0u;
    }
    s->sizes.copied[SNAP_ADD_BATCHES] += head;
    out = out_batches + head;
    for (u32 b = 0; b < batch_count; b++) {
        u64 nodes = 32ull * batches[b].build.node_count, entries = 24ull * batches[b].build.entry_count;
        snapshot_copy_job(s, out, batches[b].build.nodes, nodes, SNAP_ADD_BATCHES);
        out += nodes;
        snapshot_copy_job(s, out, batches[b].build.entries, entries, SNAP_ADD_BATCHES);
        out += entries;
    }

    // The step's own kinematic entries count too; they are stored ahead of those of the slots.
    u64 commands = 0, kinematic = w->step.kinematic_count;
    for (u32 i = 0; i < w->slot_count; i++) {
        commands += w->slots[i].command_count;
        kinematic += w->slots[i].kinematic_count;
    }
    head = (4ull * w->slot_count + 15) & ~15ull;
    u8* out_commands = snapshot_array_reserve(s, &s->arrays[SNAP_COMMANDS], head + 44 * commands);
    __builtin_memset(out_commands, 0, head);
    // Assigned before the jobs below, which add to the same counter; moved after them, it would
    // wipe their bytes.
    s->sizes.copied[SNAP_COMMANDS] = head;
    out = out_commands + head;
    for (u32 i = 0; i < w->slot_count; i++) {
        ((u32*)out_commands)[i] = w->slots[i].command_count;
        snapshot_copy_job(s, out, w->slots[i].commands, 44ull * w->slots[i].command_count, SNAP_COMMANDS);
        out += 44ull * w->slots[i].command_count;
    }
    // Layout: one count per slot, the step's entries, then each slot's entries. The step's own
    // count is not here but among the scalars.
    u8* out_kinematic = snapshot_array_reserve(s, &s->arrays[SNAP_KINEMATIC], 4ull * w->slot_count + 8 * kinematic);
    s->sizes.copied[SNAP_KINEMATIC] = 4ull * w->slot_count;
    out = out_kinematic + 4ull * w->slot_count;
    snapshot_copy_job(s, out, w->step.kinematic, 8ull * w->step.kinematic_count, SNAP_KINEMATIC);
    out += 8ull * w->step.kinematic_count;
    for (u32 i = 0; i < w->slot_count; i++) {
        ((u32*)out_kinematic)[i] = w->slots[i].kinematic_count;
        snapshot_copy_job(s, out, w->slots[i].kinematic, 8ull * w->slots[i].kinematic_count, SNAP_KINEMATIC);
        out += 8ull * w->slots[i].kinematic_count;
    }

    const PhysicsSensor* sensors = w->sensor.sensors;
    u64 visitors = 0;
    for (u32 i = 0; i < w->sensor.count; i++) visitors += sensors[i].visitor_count;
    snapshot_put_u32(s, SNAP_AT_SENSOR_ROWS, w->sensor.count);
    snapshot_put_u32(s, SNAP_AT_SENSOR_VISITORS, (u32)visitors);
    u32* sensor_rows = (u32*)snapshot_array_reserve(s, &s->arrays[SNAP_SENSORS], 8ull * w->sensor.count);
    s->sizes.copied[SNAP_SENSORS] = 8ull * w->sensor.count;
    out = snapshot_array_reserve(s, &s->arrays[SNAP_SENSOR_VISITORS], 16 * visitors);
    for (u32 i = 0; i < w->sensor.count; i++) {
        sensor_rows[2 * i] = sensors[i].shape;
        sensor_rows[2 * i + 1] = sensors[i].visitor_count;
        snapshot_copy_job(s, out, sensors[i].visitors, 16ull * sensors[i].visitor_count, SNAP_SENSOR_VISITORS);
        out += 16ull * sensors[i].visitor_count;
    }
}

// held[11], held[12] and held[41]: the bytes of captured group blocks (an uncaptured one is the
// world itself and holds nothing).
void snapshot_group_sizes(PhysicsSnapshot* s) {
    static const u32 labels[PHYSICS_SECTION_GROUPS] = {SNAP_MASSES, SNAP_SHAPES, SNAP_JOINT_CONFIGS};
    for (u32 g = 0; g < PHYSICS_SECTION_GROUPS; g++) {
        // Sections without a captured block report zero.
        u64 now = s->groups[g] && s->groups[g]->block ? s->groups[g]->size : 0;
        // Corrects the total by the difference, so this can run again whenever a version is
        // captured or let go: a group going from 300 to 100 bytes lowers the total by 200.
        s->sizes.held_total += now - s->sizes.held[labels[g]];
        s->sizes.held[labels[g]] = now;
    }
}

// Reports used lengths, not capacities. The sizes are rebuilt from scratch on each save, set
// copies included; copies of sets past the present count are left out although their memory is
// still held.
static void snap_save_sizes(PhysicsSnapshot* s) {
    PhysicsSnapshotSizes* z = &s->sizes;
    for (u32 k = 0; k < PHYSICS_SNAPSHOT_ARRAYS; k++) z->held[k] = s->arrays[k].length;
    z->held[SNAP_SCALARS] = PHYSICS_SNAPSHOT_SCALAR_BYTES;
    u32 sets = s->world->solver_set_count;
    for (u32 i = 0; i < sets; i++) {
        // The awake set's arrays were already counted as plain snapshot arrays.
        if (i == 1) continue;
        const SnapshotSetCopy* c = &s->set_copies[i];
        z->held[i == 0 ? SNAP_STATIC_SIMS : SNAP_SLEEPING_SIMS] += c->sims.length;
        z->held[i == 0 ? SNAP_STATIC_SIMS : SNAP_SLEEPING_ISLANDS] += c->islands.length;
        z->held[i == 0 ? SNAP_STATIC_SIMS : SNAP_SLEEPING_CONTACTS] += c->contacts.length;
        z->held[SNAP_SLEEPING_JOINTS] += c->joints.length;
    }
    z->held_total = 0;
    for (u32 k = 0; k < PHYSICS_SNAPSHOT_ARRAYS; k++) z->held_total += z->held[k];
    // Must follow the sum above, because it adjusts held_total by differences.
    snapshot_group_sizes(s);
    z->copied_total = 0;
    for (u32 k = 0; k < PHYSICS_SNAPSHOT_ARRAYS; k++) z->copied_total += z->copied[k];
    z->job_count = s->job_count;
}

// Runs on one lane while the others wait. It resets the counters, writes the small data directly,
// reserves every array and queues the large copies; the snapshot is complete only when
// snapshot_drive returns.
static void snapshot_save_plan(PhysicsSnapshot* s) {
    PhysicsWorld* w = s->world;
    s->mass_row_count = 0;
    s->tangent_fix_count = 0;
    s->job_count = 0;
    __builtin_memset(s->sizes.copied, 0, sizeof s->sizes.copied);
    snap_scalars(s);
    s->sizes.copied[SNAP_SCALARS] = PHYSICS_SNAPSHOT_SCALAR_BYTES;
    for (u32 g = 0; g < PHYSICS_SECTION_GROUPS; g++) {
        // The new version is acquired before the old one is released: when nothing changed both
        // are the same version, and releasing first could drop its last holder.
        PhysicsSectionVersion* v = physics_section_version_acquire(w, g);
        physics_section_version_release(w, s->groups[g]);
        s->groups[g] = v;
    }
    snap_whole(s, SNAP_HANDLES, w->handles, 12ull * w->handle_count);
    snap_whole(s, SNAP_COLD, w->cold, 64ull * w->handle_count);
    snap_save_sets(s);
    snap_whole(s, SNAP_SHAPE_PROXIES, w->shape_proxies, 4ull * w->shape_count);
    snap_whole(s, SNAP_FAT_AABBS, w->fat_aabbs, 24ull * w->shape_count);
    snap_tree_jobs(s, &w->awake_tree, SNAP_AWAKE_TREE_NODES);
    u64 stamp = snapshot_stamp(w, &w->static_tree.change_stamp);
    // An unchanged static tree keeps its three arrays from the last save. The awake tree above has
    // no such test and is copied every time.
    if (stamp != s->static_tree_version) {
        s->static_tree_version = stamp;
        snap_tree_jobs(s, &w->static_tree, SNAP_STATIC_TREE_NODES);
    }
    Arena* temp = temp_arena_get(nullptr);
    // The free marks are needed only while the contacts and islands are planned. No queued job
    // points into this arena, so the scope can end before the copies run.
    TempScope scope = temp_scope_begin(temp);
    snap_save_contacts(s, temp);
    snap_save_islands(s, temp);
    temp_scope_end(scope);
    snap_save_colours(s);
    snap_save_rest(s);
    // Comes last because it sums the array lengths and copied bytes that the calls above have set.
    snap_save_sizes(s);
    s->has_save = 1;
}

}  // namespace QV_LEVEL_NS
