// mesh_blob.cpp: the mesh blob's byte size and array placement, and its load check.
#include "engine/physics_collision/mesh_blob.h"

// Computes where a mesh blob's six arrays go, writes that placement into the header, and checks a
// blob before use. Sizing and layout share one offset calculation, so a buffer of the reported
// size fits the offsets that layout stores. The check first tests the header, then each array's
// extent and type, and only then walks the node tree, since each stage relies on the one before
// it.
static u64 mesh_round16(u64 n) {
    return (n + 15) & ~15ull;
}

// Array placement: the header rounded to 16 bytes, then nodes, leaves, vertex ids, both flag
// arrays and source triangles, each starting on 16 bytes.
static void mesh_blob_offsets(u64 leaf_count, u64 out[7]) {
    // Needs at least one leaf, because the unsigned node count 2 x leaves - 1 wraps at zero. Each
    // leaf has room for 8 triangles, hence 24 vertex ids, or 96 bytes.
    u64 sizes[6] = {
        32 * (2 * leaf_count - 1), 288 * leaf_count, 96 * leaf_count, 8 * leaf_count, 8 * leaf_count, 32 * leaf_count};
    u64 at = mesh_round16(sizeof(PhysicsMeshBlob));
    for (u32 i = 0; i < 6; i++) {
        out[i] = at;
        // Three leaves take 160, 864, 288, 32, 32 and 96 bytes after rounding; the 24-byte flag
        // arrays each grow to 32.
        at += mesh_round16(sizes[i]);
    }
    out[6] = at;
}

u64 physics_mesh_blob_size(u64 leaf_count) {
    u64 offsets[7];
    mesh_blob_offsets(leaf_count, offsets);
    return offsets[6];
}

// Fills the six array pointers and the two counts only; triangle count, depth and array contents
// are left to the caller.
void physics_mesh_blob_layout(PhysicsMeshBlob* blob, u32 leaf_count) {
    u64 offsets[7];
    mesh_blob_offsets(leaf_count, offsets);
    BlobPtr* fields[6] = {&blob->nodes,      &blob->leaves,       &blob->vertex_ids,
                          &blob->edge_flags, &blob->active_edges, &blob->source_triangles};
    const u32 type_sizes[6] = {32, 288, 4, 1, 1, 4};
    const char* type_names[6] = {"PhysMeshNode", "PhysMeshLeaf", "u32", "u8", "u8", "u32"};
    const u64 counts[6] = {2 * (u64)leaf_count - 1, leaf_count,          24 * (u64)leaf_count,
                           8 * (u64)leaf_count,     8 * (u64)leaf_count, 8 * (u64)leaf_count};
    for (u32 i = 0; i < 6; i++) {
        u64 field_at = (u64)((const u8*)fields[i] - (const u8*)blob);
        // Offsets are relative to the pointer field itself, not the blob start: an array at byte
        // 128 with its field at byte 16 stores 112.
        fields[i]->offset = (i32)(offsets[i] - field_at);
        // The exact byte size without the 16-byte rounding, which is what mesh_blob_array compares
        // against.
        fields[i]->size = (u32)(counts[i] * type_sizes[i]);
        fields[i]->type_size = type_sizes[i];
        fields[i]->typehash = blob_type_hash(type_names[i]);
    }
    blob->leaf_count = leaf_count;
    blob->node_count = 2 * leaf_count - 1;
}

static i32 mesh_blob_refuse(const char** error, const char* why) {
    if (error) *error = why;
    return 0;
}

// The array behind `field` when it holds exactly `count` elements of the named type inside the blob.
static const void* mesh_blob_array(const void* blob, u64 size, const BlobPtr* field, u32 type_size, const char* name,
                                   u64 count) {
    u32 got = 0;
    const char* why = nullptr;
    if ((u64)field->size != count * type_size) return nullptr;
    const void* at = blob_array_checked(blob, size, field, type_size, name, &got, &why);
    return at && got == count ? at : nullptr;
}

i32 physics_mesh_blob_check(const void* data, u64 size, const char** error) {
    if (!data || size < sizeof(PhysicsMeshBlob)) return mesh_blob_refuse(error, "shorter than the mesh header");
    if (size > 0x80000000ull) return mesh_blob_refuse(error, "larger than 2 GiB");
    if (((uintptr_t)data & 15) != 0) return mesh_blob_refuse(error, "not 16-byte aligned");
    const PhysicsMeshBlob* m = (const PhysicsMeshBlob*)data;
    // Widened to 64 bits so the doubling cannot wrap: in 32 bits, 0x80000001 leaves would appear
    // to need just 1 node.
    u64 leaves = m->leaf_count, nodes = m->node_count;
    if (leaves == 0 || nodes != 2 * leaves - 1) return mesh_blob_refuse(error, "node count is not 2 x leaves - 1");
    if (m->triangle_count < leaves || m->triangle_count > 8 * leaves)
        return mesh_blob_refuse(error, "triangle count does not fit the leaves");
    if (m->depth == 0 || m->depth > PHYS_MESH_MAX_DEPTH) return mesh_blob_refuse(error, "depth outside 1 to 256");
    const PhysMeshNode* node = (const PhysMeshNode*)mesh_blob_array(data, size, &m->nodes, 32, "PhysMeshNode", nodes);
    if (!node || !mesh_blob_array(data, size, &m->leaves, 288, "PhysMeshLeaf", leaves) ||
        !mesh_blob_array(data, size, &m->vertex_ids, 4, "u32", 24 * leaves) ||
        !mesh_blob_array(data, size, &m->edge_flags, 1, "u8", 8 * leaves) ||
        !mesh_blob_array(data, size, &m->active_edges, 1, "u8", 8 * leaves) ||
        !mesh_blob_array(data, size, &m->source_triangles, 4, "u32", 8 * leaves))
        return mesh_blob_refuse(error, "an array is missing, mistyped, of the wrong size or outside the blob");

    // Walk the pre-order: every right child must start where its left sibling's subtree ends, leaves
    // come in index order, and no path is deeper than the stored depth.
    struct Pending {
        u32 node, level;
    };
    // Right children still to be visited, each with the index where it must begin and its level.
    // Every interior node on the current path adds at most one entry, so the depth limit bounds
    // the stack.
    Pending pending[PHYS_MESH_MAX_DEPTH + 1];
    u32 top = 0, at = 0, level = 1, next_leaf = 0, max_level = 0;
    u64 triangles = 0;
    for (;;) {
        if (level > m->depth) return mesh_blob_refuse(error, "the tree is deeper than its stored depth");
        if (level > max_level) max_level = level;
        const PhysMeshNode* n = &node[at];
        // Low bits 3 mark a leaf and the remaining bits hold its triangle count, so 23 is a leaf
        // of 5. In an interior node those upper bits are the distance to the right child.
        if ((n->data & 3) == 3) {
            u32 count = n->data >> 2;
            if (count < 1 || count > 8) return mesh_blob_refuse(error, "a leaf holds no or more than 8 triangles");
            if (n->offset != next_leaf) return mesh_blob_refuse(error, "leaves are not numbered in order");
            next_leaf++;
            triangles += count;
            at++;
            if (top == 0) break;
            top--;
            // With three leaves, node 0 may push 4 and node 1 push 3. Leaf 2 ends at 3 and leaf 3
            // ends at 4, matching the pops in turn.
            if (pending[top].node != at)
                return mesh_blob_refuse(error, "a right child is not where its subtree starts");
            level = pending[top].level;
            continue;
        }
        u64 right = (u64)at + (n->data >> 2);
        // The left child sits directly after its parent, so the right child is at least 2 nodes
        // on.
        if (n->offset != 0 || (n->data >> 2) < 2 || right >= nodes)
            return mesh_blob_refuse(error, "an interior node's right child is out of range");
        if (top > PHYS_MESH_MAX_DEPTH) return mesh_blob_refuse(error, "the tree is deeper than its stored depth");
        pending[top++] = Pending{(u32)right, level + 1};
        at++;
        level++;
        if (at >= nodes) return mesh_blob_refuse(error, "an interior node's right child is out of range");
    }
    // The walk stops at the first leaf with nothing pending, so a tree that closes early would
    // leave nodes or leaves unvisited.
    if (at != nodes || next_leaf != leaves) return mesh_blob_refuse(error, "nodes past the tree");
    if (triangles != m->triangle_count) return mesh_blob_refuse(error, "leaf counts do not sum to the triangle count");
    return 1;
}
