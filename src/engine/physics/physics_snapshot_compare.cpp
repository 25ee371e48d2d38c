// physics_snapshot_compare.cpp: what a snapshot holds, read without changing it: the comparison of
// two snapshots (the first differing array), the FNV-1a 64 hash that no lane width changes, and
// the byte counts of the last save or restore.
#include "engine/physics/physics_level.h"

namespace QV_LEVEL_NS {

// Compares, hashes and sizes snapshots from the bytes they hold. A snapshot's content lies in
// three places, which the comparison and the hash both visit in this order: the scalar block with
// the numbered arrays, the section groups held by version, and the per-set copies. A group without
// stored bytes is written out from the world into temporary memory, so those bytes last only until
// the caller's scope ends. The hash also regroups contact impulses and joint bundles by contact
// and joint, taking the block width from the world's colours.
static const u32 SNAP_GROUP_LABELS[PHYSICS_SECTION_GROUPS] = {SNAP_MASSES, SNAP_SHAPES, SNAP_JOINT_CONFIGS};

// The section bytes a held version stands for: its block, or the world's present section written
// into the temporary arena (inside the caller's TempScope).
static const u8* snapshot_group_bytes(const PhysicsSnapshot* s, u32 group, Arena* temp, u64* size) {
    const PhysicsSectionVersion* v = s->groups[group];
    // A version without a block is still the world's current one, so the section written from the
    // world below has the same bytes.
    if (v->block) {
        *size = v->size;
        return v->block;
    }
    *size = physics_section_size(s->world, group);
    // At least 16 bytes are requested, so an empty section still gets a real block.
    u8* block = (u8*)arena_push(temp, *size < 16 ? 16 : *size, 16, 0);
    physics_section_write(s->world, group, block);
    return block;
}

// Capacity is ignored: two arrays with the same bytes are equal however much room each has. The
// length test comes first, so memcmp never runs past the shorter one or on an empty array.
static u32 snap_bytes_equal(const PhysicsSnapshotArray* a, const PhysicsSnapshotArray* b) {
    return a->length == b->length && (a->length == 0 || __builtin_memcmp(a->data, b->data, a->length) == 0);
}

// Returns 1 when equal, else 0 with the label of the first difference. Label 0 covers unequal
// scalars, unequal formats and a side that has no save. "First" follows the walk, not the
// numbering: when sensors (55) and masses (11) both differ, the answer is 55, because the groups
// are compared after the arrays.
u32 physics_snapshot_compare(::PhysicsSnapshot* handle_a, const ::PhysicsSnapshot* handle_b, u32* first_difference) {
    const PhysicsSnapshot* a = (const PhysicsSnapshot*)handle_a;
    const PhysicsSnapshot* b = (const PhysicsSnapshot*)handle_b;
    u32 r = 0;
    if (a->format == b->format && a->has_save && b->has_save &&
        __builtin_memcmp(a->scalars, b->scalars, PHYSICS_SNAPSHOT_SCALAR_BYTES) == 0) {
        // The equal answer doubles as the loops' keep-going value. It is 57, one past the last
        // array index 56, so no label can be mistaken for it.
        r = PHYSICS_SNAPSHOT_EQUAL;
        for (u32 i = 1; i < PHYSICS_SNAPSHOT_ARRAYS && r == PHYSICS_SNAPSHOT_EQUAL; i++)
            if (!snap_bytes_equal(&a->arrays[i], &b->arrays[i])) r = i;
        for (u32 g = 0; g < PHYSICS_SECTION_GROUPS && r == PHYSICS_SNAPSHOT_EQUAL; g++) {
            // Snapshots that share a version share its bytes, so the common case costs one pointer
            // test.
            if (a->groups[g] == b->groups[g]) continue;
            Arena* temp = temp_arena_get(nullptr);
            TempScope scope = temp_scope_begin(temp);
            u64 size_a, size_b;
            const u8* bytes_a = snapshot_group_bytes(a, g, temp, &size_a);
            const u8* bytes_b = snapshot_group_bytes(b, g, temp, &size_b);
            if (size_a != size_b || __builtin_memcmp(bytes_a, bytes_b, size_a) != 0) r = SNAP_GROUP_LABELS[g];
            temp_scope_end(scope);
        }
        // The scalar blocks matched, so b has the same set count and k is a valid index into both
        // copy lists.
        u32 sets = snapshot_u32(a, SNAP_AT_SET_COUNT);
        for (u32 k = 0; k < sets && r == PHYSICS_SNAPSHOT_EQUAL; k++) {
            // Set 1 is the awake set; its bytes were already compared as arrays 4 to 6.
            if (k == 1) continue;
            const SnapshotSetCopy* x = &a->set_copies[k];
            // The copies' version stamps are left out on purpose: equal contents may carry
            // different stamps.
            const SnapshotSetCopy* y = &b->set_copies[k];
            if (!snap_bytes_equal(&x->sims, &y->sims))
                r = k == 0 ? SNAP_STATIC_SIMS : SNAP_SLEEPING_SIMS;
            else if (!snap_bytes_equal(&x->islands, &y->islands))
                r = k == 0 ? SNAP_STATIC_SIMS : SNAP_SLEEPING_ISLANDS;
            else if (!snap_bytes_equal(&x->contacts, &y->contacts))
                r = k == 0 ? SNAP_STATIC_SIMS : SNAP_SLEEPING_CONTACTS;
            else if (!snap_bytes_equal(&x->joints, &y->joints))
                r = SNAP_SLEEPING_JOINTS;
        }
    }
    if (first_difference) *first_difference = r;
    return r == PHYSICS_SNAPSHOT_EQUAL ? 1u : 0u;
}

// FNV-1a 64 over any length, fed in pieces the checksum takes.
static u64 snap_feed(u64 h, const void* data, u64 n) {
    const u8* p = (const u8*)data;
    while (n) {
        // The piece length is a u32, so longer input is cut at 2^30 bytes: 2^30 + 5 bytes go in as
        // 2^30 and then 5. FNV-1a works byte by byte, so the cuts do not change the result.
        u32 piece = n > (1u << 30) ? (1u << 30) : (u32)n;
        h = fnv1a64_update(h, p, piece);
        p += piece;
        n -= piece;
    }
    return h;
}
static u64 snap_feed_word(u64 h, u32 word) {
    return fnv1a64_update(h, &word, 4);
}

// Every contact's ten words in word order, contacts in colour order, whatever the block width.
static u64 snap_hash_impulses(const PhysicsSnapshot* s, u64 h) {
    const u32* rows = (const u32*)s->arrays[SNAP_COLOURS].data;
    const u8* at = s->arrays[SNAP_COLOUR_IMPULSES].data;
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        // Each colour row has nine words, the contact count first. The lane width is not in the
        // row; it comes from the world the snapshot belongs to.
        u32 n = rows[9 * c], lanes = s->world->colours[c].lanes;
        u32 rest = n;
        if (lanes == 4) {
            // Full blocks of four hold 160 bytes with the contacts interleaved: word r of contact
            // j is at word 4 * r + j, so word 3 of contact 2 is at byte 56. The loops undo that
            // and feed one contact's ten words after another.
            for (u32 b = 0; b < n / 4; b++, at += 160)
                for (u32 j = 0; j < 4; j++)
                    for (u32 r = 0; r < SNAP_STATE_WORDS; r++) {
                        u32 word;
                        __builtin_memcpy(&word, at + 4 * (4 * r + j), 4);
                        h = snap_feed_word(h, word);
                    }
            rest = n % 4;
        }
        // Contacts outside full blocks are already stored one by one, 40 bytes each. With 10
        // contacts at width 4, two blocks take 320 bytes and the last 2 contacts 80.
        h = snap_feed(h, at, 40ull * rest);
        at += 40ull * rest;
    }
    return h;
}

// Every joint lane's kept words, joint by joint, whatever the bundle width.
static u64 snap_hash_joints(const PhysicsSnapshot* s, u64 h) {
    const u32* rows = (const u32*)s->arrays[SNAP_COLOURS].data;
    const u8* at = s->arrays[SNAP_JOINT_BUNDLES].data;
    const u8* drives = s->arrays[SNAP_JOINT_DRIVES].data;
    const u32 row = PHYS_LANE_ROW_BYTES, drive_bytes = snapshot_drive_impulse_bytes();
    auto word_at = [](const u8* p) {
        u32 v;
        __builtin_memcpy(&v, p, 4);
        return v;
    };
    for (u32 c = 0; c < PHYSICS_COLOURS; c++) {
        u32 w = s->world->colours[c].lanes;
        // A colour without lanes would leave the bundle loop below with a step of 0.
        if (w == 0) continue;
        for (u32 t = 0; t < PHYSICS_JOINT_TYPE_COUNT; t++) {
            u32 e = rows[9 * c + 3 + t];
            u32 offsets[5], sizes[5];
            u32 segments = snapshot_joint_segments(t, offsets, sizes);
            u32 kept = snapshot_joint_kept_bytes(t);
            // The last bundle may be partly filled: 5 joints at width 4 make two bundles, and the
            // second feeds one lane. The cursor still moves by the whole kept size.
            for (u32 f = 0; f < e; f += w, at += kept) {
                // Header words: joint per lane, then the write masks and the drive block.
                u32 mask_a = word_at(at + 4 * PHYS_LANES), mask_b = word_at(at + 4 * PHYS_LANES + 4);
                i32 drive = (i32)word_at(at + 4 * PHYS_LANES + 16);
                for (u32 j = 0; j < w && f + j < e; j++) {
                    h = snap_feed_word(h, word_at(at + 4 * j));
                    h = snap_feed_word(h, word_at(at + sizes[0] + 4 * j));
                    h = snap_feed_word(h, word_at(at + sizes[0] + row + 4 * j));
                    // Each lane feeds its own two mask bits as a number from 0 to 3, since a whole
                    // mask word would depend on which joints share the bundle. With mask_a = 6 and
                    // mask_b = 2, lane 1 gives 3 and lane 2 gives 1.
                    h = snap_feed_word(h, ((mask_b >> j) & 1u) * 2 + ((mask_a >> j) & 1u));
                    u32 pos = sizes[0];
                    for (u32 k = 1; k < segments; k++)
                        for (u32 r = 0; r < sizes[k] / row; r++, pos += row)
                            h = snap_feed_word(h, word_at(at + pos + 4 * j));
                    // The drive block's three rows enter here, under their joint. A bundle without
                    // a block (negative index) feeds three zeros, so each joint adds the same
                    // number of words either way.
                    for (u32 k = 0; k < 3; k++)
                        h = snap_feed_word(
                            h, drive >= 0 ? word_at(drives + (u64)drive_bytes * (u32)drive + 4 * (k * PHYS_LANES + j))
                                          : 0u);
                }
            }
        }
    }
    return h;
}

u64 physics_snapshot_hash(::PhysicsSnapshot* handle) {
    const PhysicsSnapshot* s = physics_snapshot_of(handle);
    // The standard FNV-1a 64-bit offset basis.
    u64 h = 0xcbf29ce484222325ull;
    h = snap_feed(h, s->scalars, PHYSICS_SNAPSHOT_SCALAR_BYTES);
    for (u32 i = 1; i < PHYSICS_SNAPSHOT_ARRAYS; i++) {
        // Impulses and joint bundles go through their own walks, which need the colour rows and
        // therefore a save. The drive arrays are not fed raw, as the joint walk already takes the
        // drive impulses.
        if (i == SNAP_COLOUR_IMPULSES) {
            if (s->has_save) h = snap_hash_impulses(s, h);
        } else if (i == SNAP_JOINT_BUNDLES) {
            if (s->has_save) h = snap_hash_joints(s, h);
        } else if (i != SNAP_JOINT_DRIVES && i != SNAP_JOINT_DRIVE_FREE) {
            h = snap_feed(h, s->arrays[i].data, s->arrays[i].length);
        }
    }
    if (s->has_save)
        for (u32 g = 0; g < PHYSICS_SECTION_GROUPS; g++) {
            Arena* temp = temp_arena_get(nullptr);
            TempScope scope = temp_scope_begin(temp);
            u64 size;
            // Bytes are fed, not the version's identity, so sharing a version or holding a
            // separate block with the same content gives the same hash.
            const u8* bytes = snapshot_group_bytes(s, g, temp, &size);
            h = snap_feed(h, bytes, size);
            temp_scope_end(scope);
        }
    u32 sets = snapshot_u32(s, SNAP_AT_SET_COUNT);
    for (u32 k = 0; k < sets; k++) {
        if (k == 1) continue;
        const SnapshotSetCopy* c = &s->set_copies[k];
        h = snap_feed(h, c->sims.data, c->sims.length);
        h = snap_feed(h, c->islands.data, c->islands.length);
        h = snap_feed(h, c->contacts.data, c->contacts.length);
        h = snap_feed(h, c->joints.data, c->joints.length);
    }
    return h;
}

// The pointer leads into the snapshot itself: a later save or restore changes the numbers behind
// it, and it ends with the snapshot.
const PhysicsSnapshotSizes* physics_snapshot_sizes(::PhysicsSnapshot* handle) {
    PhysicsSnapshot* s = physics_snapshot_of(handle);
    snapshot_group_sizes(s);
    return &s->sizes;
}

}  // namespace QV_LEVEL_NS
