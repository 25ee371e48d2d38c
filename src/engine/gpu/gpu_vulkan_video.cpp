// gpu_vulkan_video.cpp: the video decode path's logic: decoder handles, the one-time creation of
// the queue objects, the shared decode list over a ring of four command buffers with their
// timeline values, staging segments, slot states and their transitions, the description of each
// picture, submission, drains and the bounded waits, and the read-back of a decoded picture.
// The driver is reached only through the device table (internal/gpu_vulkan_video.h).
#include "engine/gpu/internal/gpu_vulkan_video.h"

#include <string.h>

#include "lib/memory.h"
#include "lib/thread_context.h"
#include "os/os_log.h"

// Limit for the two waits that give up without declaring the device lost: the drain in
// gpu_destroy_video_decoder and the wait for a free ring entry in gpu_video_read_slot. Waits on a
// submitted fence use video_deadline_ms instead.
#define GPU_VIDEO_DRAIN_MS 2000u
// Records made by the first growth; later growths double it, so the table holds 8, 16, 32 and so
// on.
#define GPU_VIDEO_FIRST_RECORDS 8u

// One queue shared by every decoder, plus the table of decoder records. No lock guards the
// records: the entry points that make, destroy, record and submit refuse to run off the main
// thread.
static struct {
    const GpuVkVideoOps* ops;  // null: the Vulkan table
    GpuVkVideoQueue queue;
    // Handles hold an index into this array rather than a pointer, because growth moves the
    // records. A record pointer must not be kept across a call to video_store.
    GpuVkVideoDecoder* records;
    u32 capacity;
    Arena* arena;  // the record array; grows by doubling
    // Set when the first decoder is stored; tells video_reset_state that there is a registration
    // to take back.
    u32 leak_kind_set;
} g_video;

static const GpuVkVideoOps* video_ops(void) {
    return g_video.ops ? g_video.ops : gpu_vk_video_device_ops();
}

GpuVkVideoQueue* gpu_vk_video_queue(void) {
    return &g_video.queue;
}

static bool video_main(const char* operation) {
    if (is_main_thread()) return true;
    QV_LOG_WARN("gpu", "% can only be called from the main thread", operation);
    return false;
}

// The low half of a handle is the record index and the high half its generation:
// 0x0000000300000002 is record 2 in generation 3. Once that record is reused its generation is 4,
// so the old handle gives null instead of someone else's decoder.
GpuVkVideoDecoder* gpu_vk_video_decoder(GpuVideoDecoder handle) {
    u32 index = (u32)handle;
    u32 generation = (u32)(handle >> 32);
    if (!handle || index >= g_video.capacity) return nullptr;
    GpuVkVideoDecoder* rec = &g_video.records[index];
    // Both tests are needed: video_forget keeps the generation, so a freed record still matches
    // its old handle until it is reused, and only live turns that handle away.
    return rec->live && rec->generation == generation ? rec : nullptr;
}

static GpuVideoDecoder video_handle(const GpuVkVideoDecoder* rec) {
    return (u64)rec->generation << 32 | (u64)(rec - g_video.records);
}

static u32 video_deadline_ms(void) {
    GpuDevice* d = gpu_vk_device();
    return d && d->wait_deadline_ms ? d->wait_deadline_ms : GPU_DEFAULT_FENCE_DEADLINE_MS;
}

// One byte per pixel, rounded up to a multiple of 256 and raised to the minimum if smaller. 100 x
// 100 gives 10000 bytes, rounded to 10240 before the minimum applies. The product is taken in 64
// bits so that large sizes do not wrap.
u64 gpu_vk_video_segment_size(u32 width, u32 height) {
    u64 bytes = ((u64)width * height + 255) & ~255ull;
    return bytes < GPU_VIDEO_SEGMENT_MIN ? GPU_VIDEO_SEGMENT_MIN : bytes;
}

// The queue objects, made once per device under the lock; a failure is kept for the device's life.
static u32 video_ready(void) {
    GpuVkVideoQueue* q = &g_video.queue;
    // The acquire load pairs with the release store of done below, so a thread that sees done set
    // also sees the result and the queue objects written before it.
    if (!__atomic_load_n(&q->done, __ATOMIC_ACQUIRE)) {
        while (__atomic_exchange_n(&q->lock, 1, __ATOMIC_ACQUIRE)) {
        }
        // Tested again under the lock: a thread that was spinning while another ran init must not
        // run it a second time.
        if (!q->done) {
            q->result = video_ops()->init(q);
            __atomic_store_n(&q->done, 1u, __ATOMIC_RELEASE);
        }
        __atomic_store_n(&q->lock, 0, __ATOMIC_RELEASE);
    }
    return q->result;
}

// ---- Handles and the leak report ----

static u32 video_live(u64* handles, u32 capacity) {
    u32 n = 0;
    for (u32 i = 0; i < g_video.capacity; i++) {
        if (!g_video.records[i].live) continue;
        // Handles past the given capacity are counted but not written, so the return value can be
        // larger than the number of handles filled in.
        if (n < capacity) handles[n] = video_handle(&g_video.records[i]);
        n++;
    }
    return n;
}

static void video_leak_destroy(u64 handle) {
    gpu_destroy_video_decoder(handle);
}

// Takes the first free record, or doubles the table when none is free, and copies the finished
// decoder into it. The returned pointer is good until the next growth.
static GpuVkVideoDecoder* video_store(const GpuVkVideoDecoder* made) {
    u32 index = g_video.capacity;
    for (u32 i = 0; i < g_video.capacity; i++) {
        if (!g_video.records[i].live) {
            index = i;
            break;
        }
    }
    if (index == g_video.capacity) {
        if (!g_video.arena) g_video.arena = ARENA_CREATE(QV_MB(1), QV_KB(64));
        u32 grown = g_video.capacity ? g_video.capacity * 2 : GPU_VIDEO_FIRST_RECORDS;
        // The previous array is not given back; it stays in the arena until video_reset_state
        // destroys the arena.
        GpuVkVideoDecoder* records = arena_push_array(g_video.arena, GpuVkVideoDecoder, grown);
        if (g_video.capacity) memcpy(records, g_video.records, g_video.capacity * sizeof *records);
        g_video.records = records;
        g_video.capacity = grown;
    }
    GpuVkVideoDecoder* rec = &g_video.records[index];
    // Read before the copy below, which overwrites the whole record including its generation.
    u32 generation = rec->generation + 1;
    *rec = *made;
    // Generation 0 is skipped when the counter wraps: record 0 with generation 0 would give handle
    // 0, the value that means no decoder.
    rec->generation = generation ? generation : 1;
    rec->live = 1;
    if (!g_video.leak_kind_set) {
        static const GpuLeakKind kind = {"video decoder", video_live, nullptr, video_leak_destroy};
        gpu_vk_leak_kind_set(GPU_LEAK_VIDEO_DECODER, &kind);
        g_video.leak_kind_set = 1;
    }
    return rec;
}

static void video_forget(GpuVkVideoDecoder* rec) {
    u32 generation = rec->generation;
    *rec = {};
    rec->generation = generation;  // the handle stays stale: the next record here takes generation + 1
}

// ---- Decoders ----

GpuVideoDecoder gpu_make_video_decoder(const GpuVideoDecoderDesc* desc) {
    if (!video_main("gpu_make_video_decoder")) return 0;
    if (!desc || !desc->width || !desc->height) {
        QV_LOG_ERROR("gpu", "gpu_make_video_decoder: invalid desc");
        return 0;
    }
    // The queue objects come first, since the support query and the creation below work through
    // what init stored in the queue.
    if (!video_ready()) return 0;
    GpuVkVideoQueue* q = &g_video.queue;
    u32 dpb = desc->dpb_slots ? desc->dpb_slots : 2;
    if (dpb > GPU_VIDEO_MAX_DPB_SLOTS) dpb = GPU_VIDEO_MAX_DPB_SLOTS;
    u32 coincide = 0, offset_align = 1, size_align = 1;
    if (!video_ops()->support(q, desc->width, desc->height, &coincide, &offset_align, &size_align)) {
        QV_LOG_ERROR("gpu",
                     "gpu_make_video_decoder: gpu does not support this profile at %x% (h264 8-bit 4:2:0 progressive "
                     "only)",
                     desc->width, desc->height);
        return 0;
    }
    // With neither count given, a decoder gets 2 DPB slots and 2 + 4 = 6 output slots.
    u32 outputs = desc->output_slots ? desc->output_slots : dpb + 4;
    if (outputs > GPU_VIDEO_MAX_OUTPUT_SLOTS) outputs = GPU_VIDEO_MAX_OUTPUT_SLOTS;
    GpuVkVideoDecoder made = {};
    made.width = desc->width;
    made.height = desc->height;
    made.dpb_slots = dpb;
    made.output_slots = outputs;
    made.coincide = coincide ? 1 : 0;
    // In coincide mode the DPB pictures are the outputs, so the requested output count is not
    // used: 4 DPB slots mean 4 outputs there, but 8 by default in distinct mode.
    made.output_count = made.coincide ? dpb : outputs;
    made.segment_size = gpu_vk_video_segment_size(desc->width, desc->height);
    // One segment per ring entry, so a batch being recorded never writes over bytes that an
    // earlier batch may still be reading.
    made.staging_size = made.segment_size * GPU_VIDEO_RING;
    made.offset_align = offset_align ? offset_align : 1;
    // A reported alignment of 0 becomes 1, because gpu_video_decode divides by this value.
    made.size_align = size_align ? size_align : 1;
    // Creation works on a local record; a failure leaves the table untouched and hands out no
    // handle.
    if (!video_ops()->create(q, &made)) return 0;
    if (made.coincide) {
        // A development note, not a user's concern: the coincide path is the less travelled one.
        QV_LOG_VERBOSE("gpu",
                       "vulkan: DPB_AND_OUTPUT_COINCIDE decode path selected -- decoded pictures are sampled from the "
                       "DPB; run the full video gfx suite on such a device and report any artifact.");
    }
    GpuVkVideoDecoder* rec = video_store(&made);
    QV_LOG_INFO("gpu", "vulkan: video decoder %x% dpb=% mode=% outputs=%", rec->width, rec->height, rec->dpb_slots,
                rec->coincide ? "coincide" : "distinct", rec->output_count);
    return video_handle(rec);
}

void gpu_destroy_video_decoder(GpuVideoDecoder decoder) {
    if (!video_main("gpu_destroy_video_decoder")) return;
    GpuVkVideoDecoder* rec = gpu_vk_video_decoder(decoder);
    if (!rec) return;
    GpuVkVideoQueue* q = &g_video.queue;
    const GpuVkVideoOps* ops = video_ops();
    // The open list may refer to this decoder's images and staging, so it has to go out before
    // they are released. The list is shared, so other decoders' pictures are submitted with it.
    if (q->list_open) gpu_video_submit(decoder);
    // Waits for the last value of the whole queue, not just this decoder's own fence.
    if (ops->completed(q, GPU_VIDEO_TIMELINE_DECODE) < q->last_value)
        ops->wait(q, GPU_VIDEO_TIMELINE_DECODE, q->last_value, GPU_VIDEO_DRAIN_MS);
    // Progress is read again instead of relying on the wait's return value, so a timeout and a
    // failed wait both end in the leak branch.
    if (ops->completed(q, GPU_VIDEO_TIMELINE_DECODE) < q->last_value || gpu_device_lost()) {
        QV_LOG_ERROR("gpu",
                     "gpu_destroy_video_decoder: video queue did not drain; leaking decoder resources instead of "
                     "freeing them under the hardware");
        // The handle stops working although the GPU objects remain.
        video_forget(rec);
        return;
    }
    ops->release(q, rec);
    video_forget(rec);
}

u32 gpu_video_output_is_dpb(GpuVideoDecoder decoder) {
    GpuVkVideoDecoder* rec = gpu_vk_video_decoder(decoder);
    return rec ? rec->coincide : 0;
}

u32 gpu_video_output_count(GpuVideoDecoder decoder) {
    GpuVkVideoDecoder* rec = gpu_vk_video_decoder(decoder);
    return rec ? rec->output_count : 0;
}

void gpu_video_decoder_size(GpuVideoDecoder decoder, u32* width, u32* height) {
    GpuVkVideoDecoder* rec = gpu_vk_video_decoder(decoder);
    // A stale handle writes 0 to both sizes, and either pointer may be null.
    if (width) *width = rec ? rec->width : 0;
    if (height) *height = rec ? rec->height : 0;
}

GpuTexture gpu_video_output_plane(GpuVideoDecoder decoder, u32 slot, u32 plane) {
    GpuVkVideoDecoder* rec = gpu_vk_video_decoder(decoder);
    // Plane 0 is luma and plane 1 is chroma; anything else, or a slot past output_count, gives
    // texture 0.
    if (!rec || plane > 1 || slot >= rec->output_count) return 0;
    return rec->planes[slot][plane];
}

bool gpu_video_fence_done(u64 value) {
    // Value 0 is what gpu_video_submit returns when nothing was sent, so it counts as done, as
    // does every value while no queue exists.
    if (!value || !g_video.queue.result) return true;
    return video_ops()->completed(&g_video.queue, GPU_VIDEO_TIMELINE_DECODE) >= value;
}

u32 gpu_video_is_async(GpuVideoDecoder) {
    return 0;
}

// A constant answer that does not look at the timeline; gpu_video_fence_done is the test against
// the GPU's progress.
u32 gpu_video_slot_done(u32) {
    return 1;
}

u32 gpu_video_decoder_lost(GpuVideoDecoder) {
    return 0;
}

// Tells only that the handle is live. A full ring shows up later, when gpu_video_begin_recording
// returns 0 or gpu_video_decode returns false.
u32 gpu_video_can_accept(GpuVideoDecoder decoder) {
    return gpu_vk_video_decoder(decoder) ? 1 : 0;
}

void gpu_video_reset(GpuVideoDecoder) {}

void gpu_video_end_of_stream(GpuVideoDecoder) {}

void gpu_video_release_slot(GpuVideoDecoder, u32) {}

// ---- The decode list ----

// Opens the shared list on the first ring entry whose last submission the GPU has finished, and
// gives the decoder its staging segment for this batch (the entry's quarter of its staging).
static void video_open_list(GpuVkVideoDecoder* rec) {
    GpuVkVideoQueue* q = &g_video.queue;
    if (!q->list_open) {
        u64 done = video_ops()->completed(q, GPU_VIDEO_TIMELINE_DECODE);
        u32 entry = GPU_VIDEO_RING;
        for (u32 k = 0; k < GPU_VIDEO_RING; k++) {
            // The search starts at the next entry in turn. With ring_index 2, ring values 5, 6, 3,
            // 4 and 3 completed, entry 2 is taken at once. Entries never submitted hold 0 and are
            // free from the start.
            u32 e = (q->ring_index + k) % GPU_VIDEO_RING;
            if (q->ring_value[e] <= done) {
                entry = e;
                break;
            }
        }
        // With every entry still in flight the list stays closed. Nothing is returned, so callers
        // test list_open after this call.
        if (entry == GPU_VIDEO_RING) return;
        if (!video_ops()->open(q, entry)) return;
        q->ring_index = entry;
        // Numbers the batches. A decoder whose generation_recorded equals this number has taken
        // part in the open batch.
        q->recording++;
        q->list_open = 1;
    }
    if (rec->generation_recorded != q->recording) {
        rec->generation_recorded = q->recording;
        // Done once per batch and decoder, so later pictures of the batch append instead of
        // starting over. With ring_index 2 and a segment of 1 MiB, writing starts at 2 MiB.
        rec->staging_used = (u64)q->ring_index * rec->segment_size;
    }
}

// Records a slot's move to `to` on the open list (both planes). Writing a slot already being
// written goes through COMMON, so the second picture's write is ordered after the first's.
static void video_transition(GpuVkVideoDecoder* rec, u32 image, u32 slot, u32 to) {
    u32* states = rec->dpb_states;
    u32 count = rec->dpb_slots;
    if (image == GPU_VIDEO_IMAGE_OUTPUT) {
        // A coincide decoder has no separate output image, so callers may ask for output moves
        // without checking the mode.
        if (rec->coincide) return;
        states = rec->output_states;
        count = rec->output_count;
    }
    if (slot >= count) return;
    u32 from = states[slot];
    // READ to READ or COMMON to COMMON records nothing; WRITE to WRITE records two barriers, WRITE
    // to COMMON and COMMON to WRITE.
    if (from == to) {
        if (to != GPU_VIDEO_STATE_WRITE) return;
        video_ops()->barrier(&g_video.queue, rec, image, slot, from, GPU_VIDEO_STATE_COMMON);
        from = GPU_VIDEO_STATE_COMMON;
    }
    video_ops()->barrier(&g_video.queue, rec, image, slot, from, to);
    // The state describes the picture at this point of the recorded list, ahead of what the GPU
    // has executed, so barriers must be recorded in the order their commands run.
    states[slot] = to;
}

// Returns 0 when no ring entry is free. Calling it is optional, as gpu_video_decode opens the list
// itself.
u32 gpu_video_begin_recording(GpuVideoDecoder decoder) {
    if (!video_main("gpu_video_begin_recording")) return 0;
    GpuVkVideoDecoder* rec = gpu_vk_video_decoder(decoder);
    if (!rec) return 0;
    video_open_list(rec);
    return g_video.queue.list_open;
}

static void video_fill_picture(const GpuVkVideoDecoder* rec, const GpuVideoDecodeDesc* desc, GpuVkVideoPicture* p) {
    memset(p, 0, sizeof *p);
    StdVideoDecodeH264PictureInfo* s = &p->std_picture;
    s->flags.is_intra = desc->ref_count == 0;
    s->flags.IdrPicFlag = desc->idr ? 1 : 0;
    s->flags.is_reference = desc->reference ? 1 : 0;
    s->seq_parameter_set_id = (u8)desc->sps->seq_parameter_set_id;
    s->pic_parameter_set_id = (u8)desc->pps->pic_parameter_set_id;
    s->frame_num = (u16)desc->frame_num;
    s->idr_pic_id = (u16)desc->slice->idr_pic_id;
    s->PicOrderCnt[0] = desc->poc_top;
    s->PicOrderCnt[1] = desc->poc_bottom;
    p->ref_count = desc->ref_count < GPU_VIDEO_MAX_REFS ? desc->ref_count : GPU_VIDEO_MAX_REFS;
    for (u32 i = 0; i < p->ref_count; i++) {
        p->ref_slots[i] = desc->ref_slots[i];
        p->std_refs[i].FrameNum = (u16)desc->ref_frame_num[i];
        p->std_refs[i].PicOrderCnt[0] = desc->ref_poc_top[i];
        p->std_refs[i].PicOrderCnt[1] = desc->ref_poc_bottom[i];
    }
    p->dpb_slot = desc->dpb_slot;
    // In distinct mode an output slot out of range falls back to slot 0; in coincide mode the
    // caller's output slot is ignored.
    p->output_slot = rec->coincide ? desc->dpb_slot : (desc->output_slot < rec->output_count ? desc->output_slot : 0);
    p->bitstream_size = desc->bitstream_size;
    // Only the pointers are stored, so the picture description is good for the length of the
    // decode call.
    p->sps = desc->sps;
    p->pps = desc->pps;
}

// Every check, the staging space included, comes before the first barrier and before staging_used
// moves, so a refused picture leaves the slot states and the staging position as they were.
bool gpu_video_decode(GpuVideoDecoder decoder, const GpuVideoDecodeDesc* desc) {
    if (!video_main("gpu_video_decode")) return false;
    GpuVkVideoDecoder* rec = gpu_vk_video_decoder(decoder);
    if (!rec || !desc) return false;
    if (!desc->sps || !desc->pps || !desc->slice) {
        QV_LOG_ERROR("gpu", "gpu_video_decode: missing parameter sets");
        return false;
    }
    if (!desc->bitstream || !desc->bitstream_size) return false;
    if (desc->dpb_slot >= rec->dpb_slots) {
        QV_LOG_ERROR("gpu", "gpu_video_decode: dpb slot % out of range (slots=%)", desc->dpb_slot, rec->dpb_slots);
        return false;
    }
    // A reference outside the DPB would name a picture resource the session does not have.
    u32 refs = desc->ref_count < GPU_VIDEO_MAX_REFS ? desc->ref_count : GPU_VIDEO_MAX_REFS;
    for (u32 i = 0; i < refs; i++) {
        if (desc->ref_slots[i] < 0 || (u32)desc->ref_slots[i] >= rec->dpb_slots) {
            QV_LOG_ERROR("gpu", "gpu_video_decode: reference slot % out of range (slots=%)", desc->ref_slots[i],
                         rec->dpb_slots);
            return false;
        }
    }
    // Without a slice list the whole bitstream is taken as one slice at offset 0.
    u32 n = desc->slices && desc->slice_count ? desc->slice_count : 1;
    if (n > GPU_VIDEO_MAX_SLICES) {
        QV_LOG_ERROR("gpu", "gpu_video_decode: % slices in one picture exceeds the % supported", n,
                     GPU_VIDEO_MAX_SLICES);
        return false;
    }
    // The decoder reads each slice from its offset in the picture's staged range: one that starts
    // past the picture would be read from another picture's bytes or past the staging.
    for (u32 i = 0; desc->slices && i < n; i++) {
        if (desc->slices[i].offset >= desc->bitstream_size) {
            QV_LOG_ERROR("gpu", "gpu_video_decode: slice % starts at %, past the picture's % bytes", i,
                         desc->slices[i].offset, desc->bitstream_size);
            return false;
        }
    }
    GpuVkVideoQueue* q = &g_video.queue;
    video_open_list(rec);
    if (!q->list_open) return false;
    // Offsets and ends in 64 bits: a segment is sized from the picture and can pass 4 GiB in sum.
    u64 align = rec->offset_align > 256 ? rec->offset_align : 256;
    // Both roundings divide and multiply, so they also work for alignments that are not powers of
    // two. With 1000 bytes used and an alignment of 256 the picture starts at 1024; 700 bytes with
    // a size alignment of 256 take 768, and the next picture starts looking at 1792.
    u64 offset = (rec->staging_used + align - 1) / align * align;
    u64 range = ((u64)desc->bitstream_size + rec->size_align - 1) / rec->size_align * rec->size_align;
    u64 segment_end = (u64)(q->ring_index + 1) * rec->segment_size;
    // The padded range is compared, not the bitstream size, as the padding is written and read
    // too.
    if (offset + range > segment_end) {
        QV_LOG_ERROR("gpu", "gpu_video_decode: bitstream staging exhausted (% bytes, segment %) -- flush more often",
                     desc->bitstream_size, rec->segment_size);
        return false;
    }
    memcpy(rec->staging + offset, desc->bitstream, desc->bitstream_size);
    // The padding is inside the range given to the decoder, so it is cleared of what an earlier
    // batch left there.
    if (range > desc->bitstream_size)
        memset(rec->staging + offset + desc->bitstream_size, 0, range - desc->bitstream_size);
    rec->staging_used = offset + range;
    video_transition(rec, GPU_VIDEO_IMAGE_DPB, desc->dpb_slot, GPU_VIDEO_STATE_WRITE);
    // A reference written earlier in this same batch moves from WRITE to READ here, and that
    // barrier makes this decode wait for the earlier one.
    for (u32 i = 0; i < refs; i++)
        video_transition(rec, GPU_VIDEO_IMAGE_DPB, (u32)desc->ref_slots[i], GPU_VIDEO_STATE_READ);
    GpuVkVideoPicture picture;
    video_fill_picture(rec, desc, &picture);
    picture.bitstream_offset = offset;
    picture.bitstream_range = range;
    // Comes after the picture is filled in, because it must move the slot that video_fill_picture
    // settled on, not the one the caller asked for.
    if (!rec->coincide) video_transition(rec, GPU_VIDEO_IMAGE_OUTPUT, picture.output_slot, GPU_VIDEO_STATE_WRITE);
    TempScope scope = temp_scope_begin(thread_temp_arena());
    // The offsets live in the temporary arena and are gone after temp_scope_end, so the decode
    // call has to use them up before it returns.
    u32* offsets = arena_push_array(scope.arena, u32, n);
    for (u32 i = 0; i < n; i++) offsets[i] = desc->slices && desc->slice_count ? desc->slices[i].offset : 0;
    picture.slice_offsets = offsets;
    picture.slice_count = n;
    video_ops()->decode(q, rec, &picture);
    temp_scope_end(scope);
    return true;
}

u64 gpu_video_submit(GpuVideoDecoder decoder) {
    if (!video_main("gpu_video_submit")) return 0;
    GpuVkVideoQueue* q = &g_video.queue;
    // The handle only has to be live: any decoder can send the shared list, and its pictures need
    // not be in it.
    if (!gpu_vk_video_decoder(decoder) || !q->list_open) return 0;
    // Every slot the batch moved goes back to COMMON, the layout the renderer samples and the
    // read-back copies in, before the list closes.
    for (u32 i = 0; i < g_video.capacity; i++) {
        GpuVkVideoDecoder* rec = &g_video.records[i];
        // Decoders outside this batch had no slot moved, so they need no barriers and get no new
        // fence.
        if (!rec->live || rec->generation_recorded != q->recording) continue;
        for (u32 s = 0; s < rec->dpb_slots; s++) video_transition(rec, GPU_VIDEO_IMAGE_DPB, s, GPU_VIDEO_STATE_COMMON);
        for (u32 s = 0; s < rec->output_count; s++)
            video_transition(rec, GPU_VIDEO_IMAGE_OUTPUT, s, GPU_VIDEO_STATE_COMMON);
    }
    // The value is only a candidate until the submit succeeds. Raising last_value earlier would
    // leave later waits on a value that nothing signals.
    u64 value = q->last_value + 1;
    q->list_open = 0;
    u32 entry = q->ring_index;
    q->ring_index = (q->ring_index + 1) % GPU_VIDEO_RING;
    if (!video_ops()->submit(q, entry, value)) return 0;
    q->last_value = value;
    q->ring_value[entry] = value;
    for (u32 i = 0; i < g_video.capacity; i++) {
        GpuVkVideoDecoder* rec = &g_video.records[i];
        // Every decoder in the batch gets the same fence value, since they share one command
        // buffer.
        if (rec->live && rec->generation_recorded == q->recording) rec->last_fence = value;
    }
    if (gpu_vk_device() && gpu_vk_device()->debug_layer_on) gpu_vk_drain_debug_messages();
    return value;
}

// Waits for the decoder's last submission within the device's deadline; past it the device is
// lost. True when the work is done.
static bool video_wait_decoder(GpuVkVideoDecoder* rec) {
    GpuVkVideoQueue* q = &g_video.queue;
    // A last_fence of 0 means the decoder was never submitted, so there is nothing to wait for.
    if (!rec->last_fence || video_ops()->completed(q, GPU_VIDEO_TIMELINE_DECODE) >= rec->last_fence) return true;
    u32 ms = video_deadline_ms();
    if (video_ops()->wait(q, GPU_VIDEO_TIMELINE_DECODE, rec->last_fence, ms)) return true;
    QV_LOG_ERROR("gpu", "gpu_video_flush: video fence % never signaled in % ms (last %)", rec->last_fence, ms,
                 video_ops()->completed(q, GPU_VIDEO_TIMELINE_DECODE));
    gpu_vk_mark_device_lost("video fence wait deadline exceeded");
    return false;
}

void gpu_video_flush(GpuVideoDecoder decoder) {
    if (!video_main("gpu_video_flush")) return;
    if (gpu_device_lost()) return;
    GpuVkVideoDecoder* rec = gpu_vk_video_decoder(decoder);
    if (!rec) return;
    // Another decoder's open batch is left alone, so flushing one decoder does not cut short the
    // recording of the rest.
    if (g_video.queue.list_open && rec->generation_recorded == g_video.queue.recording) gpu_video_submit(decoder);
    // The result is dropped: a missed deadline is seen through gpu_device_lost, which
    // gpu_video_read_slot checks after each flush.
    video_wait_decoder(rec);
}

// ---- Reading back ----

bool gpu_video_read_slot(GpuVideoDecoder decoder, u32 slot, void* luma, u32 luma_capacity, void* chroma,
                         u32 chroma_capacity, u32* luma_pitch, u32* chroma_pitch) {
    if (!video_main("gpu_video_read_slot")) return false;
    GpuVkVideoDecoder* rec = gpu_vk_video_decoder(decoder);
    if (!rec || slot >= rec->output_count || !luma) return false;
    GpuVkVideoQueue* q = &g_video.queue;
    const GpuVkVideoOps* ops = video_ops();
    gpu_video_flush(decoder);
    if (gpu_device_lost()) return false;
    video_open_list(rec);
    if (!q->list_open) {
        // The smallest ring value is the first to complete. With values 9, 6, 7, 8 the wait is for
        // 6, which frees entry 1 for the second try.
        u64 least = ~0ull;
        for (u32 e = 0; e < GPU_VIDEO_RING; e++) least = q->ring_value[e] < least ? q->ring_value[e] : least;
        if (least != ~0ull) ops->wait(q, GPU_VIDEO_TIMELINE_DECODE, least, GPU_VIDEO_DRAIN_MS);
        video_open_list(rec);
        if (!q->list_open) {
            QV_LOG_ERROR("gpu", "gpu_video_read_slot: no video command allocator became free");
            return false;
        }
    }
    video_transition(rec, rec->coincide ? GPU_VIDEO_IMAGE_DPB : GPU_VIDEO_IMAGE_OUTPUT, slot, GPU_VIDEO_STATE_COMMON);
    // Waits on the CPU until the decode queue is done, so the graphics copy below needs no
    // semaphore wait of its own on that queue.
    gpu_video_flush(decoder);
    if (gpu_device_lost()) return false;
    u64 value = q->readback_last + 1;
    u64 luma_offset = 0, chroma_offset = 0;
    u32 lp = 0, lrows = 0, cp = 0, crows = 0;
    if (!ops->copy_slot(q, rec, slot, value, &luma_offset, &lp, &lrows, &chroma_offset, &cp, &crows)) return false;
    q->readback_last = value;
    // The copy runs on the graphics queue: its wait has the same deadline as every other.
    u32 ms = video_deadline_ms();
    if (!ops->wait(q, GPU_VIDEO_TIMELINE_READBACK, value, ms)) {
        QV_LOG_ERROR("gpu", "gpu_video_read_slot: readback fence % never signaled in % ms", value, ms);
        gpu_vk_mark_device_lost("video readback wait deadline exceeded");
        return false;
    }
    const u8* bytes = ops->map_readback(q, rec);
    if (!bytes) return false;
    if (luma_pitch) *luma_pitch = lp;
    if (chroma_pitch) *chroma_pitch = cp;
    u64 luma_bytes = (u64)lp * lrows, chroma_bytes = (u64)cp * crows;
    // Rows keep the pitch reported above: 1920 x 1080 with a pitch of 2048 is 2211840 bytes of
    // luma, padding included. A smaller buffer gets the first bytes that fit.
    memcpy(luma, bytes + luma_offset, luma_bytes < luma_capacity ? luma_bytes : luma_capacity);
    if (chroma) memcpy(chroma, bytes + chroma_offset, chroma_bytes < chroma_capacity ? chroma_bytes : chroma_capacity);
    ops->unmap_readback(q, rec);
    return true;
}

// ---- Device lifetime ----

static void video_reset_state(void) {
    // Unregistered before the arena goes, because the callbacks walk the record array inside it.
    if (g_video.leak_kind_set) gpu_vk_leak_kind_set(GPU_LEAK_VIDEO_DECODER, nullptr);
    if (g_video.arena) arena_destroy(g_video.arena);
    const GpuVkVideoOps* ops = g_video.ops;
    // Clears the queue as well, done flag included, so the next use runs init again.
    g_video = {};
    g_video.ops = ops;
}

void gpu_vk_video_shutdown(void) {
    // Live decoders were reported and destroyed by the leak report; a decoder that could not be
    // drained was left to the device's own teardown.
    for (u32 i = 0; i < g_video.capacity; i++) {
        if (g_video.records[i].live) gpu_destroy_video_decoder(video_handle(&g_video.records[i]));
    }
    // Runs after the decoders are gone, as releasing them still goes through the queue and its
    // driver table.
    if (g_video.queue.done && g_video.queue.result) video_ops()->shutdown(&g_video.queue);
    video_reset_state();
}

// Null brings back the Vulkan table. The reset drops records and queue without calling release or
// shutdown, so this belongs at a time when no decoder is live and the queue has not been made.
void gpu_vk_video_set_ops(const GpuVkVideoOps* ops) {
    video_reset_state();
    g_video.ops = ops;
}
