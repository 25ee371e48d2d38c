// import_node_skin: documents that animate plain nodes made skinned, since the engine animates
// only through joints: every mesh on a node becomes part of one merged primitive, rigidly weighted
// to a joint made from its node, under one skin named "synthesized"; and a file of clips alone
// gets a skin over its animated nodes.
// Callers: the model assembly, before skin unification, when the rig mode is not "none"; on the
// importing thread.
// Threads: the importing thread; the document is changed in place; new arrays come from the
// import's allocator, scratch from the calling thread's temporary arena.
// Never: walks a parent chain (the common-ancestor search included) for more steps than the
// document has nodes, or merges a mesh that has morph targets.
#pragma once

#include "engine/assets/import/asset_importer_context.h"
#include "lib/base.h"

struct Allocator;

// Joints a synthesized skin may hold.
#define QV_SYNTH_JOINTS_MAX 255u

// The nodes that become joints: animated nodes and mesh nodes (and, in whole-subtree mode, every
// node under their common ancestor) with their ancestors, parents first; node_to_joint gets -1
// for other nodes. Null when there is none, when there would be 256 or more (ERROR), or when the
// order cannot be settled.
u32* import_synthesize_joints(const GltfImport* import, const char* name, bool whole_subtree, Allocator* allocator,
                              u32* count, i32** node_to_joint);
// One skin "synthesized" over the nodes (inverse binds from their world matrices at this moment),
// the document's only skin.
void import_synthesize_skin(GltfDocument* doc, const u32* joints, u32 count, Allocator* allocator);
// The whole step: true when the meshes were replaced by one rigidly skinned primitive.
bool import_skin_node_animation(GltfImport* import, Allocator* allocator);
// A document of clips alone (no skin, no mesh) gets a skin over its animated subtree.
bool import_synthesize_skin_for_clips(GltfImport* import, Allocator* allocator);
