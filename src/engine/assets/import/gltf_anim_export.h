// gltf_anim_export.h: one animation of a parsed glTF document written out as a cooked animation
// clip file, through the same armature and clip builders the model import uses: the node
// hierarchy when the document has no skins, else its one shared skin.
// Callers: tools that cut single clips out of a document; nothing in the engine calls it.
// Threads: any thread; scratch comes from a temporary scope on the thread's second temporary
// arena, ended on every path (a thread without a context, whose one temporary arena the builders
// rewind, gets a private arena for the call).
// Never: leaves a half-written file (the clip goes to "<path>.tmp" and is renamed over the path
// once whole); touches the file system when the index is out of range or the skins are not
// unified.
#pragma once

#include "lib/base.h"

struct GltfDocument;

// 1 when the clip was written, else 0 (an index not below the animation count, skins that are not
// one shared skin, an animation that does not load or encode, or a failed write).
u32 gltf_export_animation(GltfDocument* doc, u32 animation, const char* output_path);
