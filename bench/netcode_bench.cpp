// Netcode value coding: one snapshot of 16,384 moving transform ghosts (7 words each: a position in
// millimetres and a quantised rotation) encoded against the three newest acknowledged states, beside
// the same states sent whole through ZSTD_compress level 1 (libzstd); decoding beside
// ZSTD_decompress; and coded value reads with a cooked codebook beside the v1 code. Rows report
// bytes per ghost for both sides and the ratio of times from interleaved batches (bench_pair.h).
// The server update: one tick (all 23 phase items) for 16,384 moving positioned ghosts and 64
// connections with views, on 1 and 8 lanes, beside one copy of the same component bytes (the
// memory floor, timed in the same run). The spatial grid: a rebuild over 16,384 bodies, and a box
// query returning about 256 of them beside a brute-force scan of the same bodies. The connection
// link: its receiving and sending groups for 256 UDP-carrier connections spread over 8 server
// endpoints, each with its clients on a loopback network of its own, on 1 and 8 lanes: µs per tick,
// and bytes per µs of the "send" item (and of the whole sending group) beside the same snapshot
// messages handed to net_session_send directly (the transport floor), interleaved tick by tick.
// Snapshot bytes: 4,096 or 20,000 seeded walking ghosts and 64, 256 or 1,000 viewing connections,
// per-ghost entries or chunk mode, with the byte budget of the "lan" or "rate256k" link preset, on 1
// or 8 lanes: each connection's snapshots beside its in-view ghosts' full states through
// ZSTD_compress levels 1 and 3 and a one-baseline delta, as bytes per connection per second, with
// per-class bytes and the per-ghost encoding cache's hits per entry, or the chunk cache's hit and
// uncached shares, and the median serving time.
// RPC messages: 64 full messages of 4-word calls read by the server's receiver (decoded and
// limited; once with every call dropped by the per-tick limit, once delivered as entities) beside
// copying the same bytes (the memory floor). A lag-compensated ray over 1,024 ghosts with one
// sphere hitbox each, rewound to a client's view, beside the same ray through the present world: a
// qv_physics world of the same 1,024 spheres where they stand now (physics_world_raycast).
// Command packets: 256 packets of 16 owned ghosts read by the server beside copying the same bytes
// (the memory floor, interleaved batches).
// The client: one frame's decode and apply (scan, decode, commit, the frame step and the entity
// writes) of snapshots carrying 1,024 moving ghosts, beside ZSTD decompressing the same states
// sent whole (level 1) through one reused context, and through ZSTD_decompress, per frame; the same
// frames on 4 lanes (wall time and the lanes' summed processor time a frame, with the phases'
// shares); and prediction re-simulating 8 ticks for 16 predicted ghosts.
//   Where the decode-and-apply frame goes (callgrind, instructions in netcode_client_update over
//   the row's 1,008 frames, 986,496 records): before the flat decode about 1,540 a record (the
//   record decode ~940: the value loop ~540 with its reads, the predicted change mask ~110, three
//   ring lookups ~70; the scan ~200; the apply ~300 with the interpolation pick ~125; the ring
//   pushes ~40); now about 1,090 (1.5801e9 -> 1.0751e9 over the row): the record decode ~605
//   (the flat decode ~390: about 5 value reads ~110, the evenly spaced extrapolation of 3 words
//   ~55, the run loops ~85, the predicted mask ~55, its entry and gate ~45; three ring lookups
//   ~65; the job's own steps ~150), the scan ~115, the settle with its ring push ~85, the apply
//   ~205 (the cached pick's tick check ~50, the row's checks, component loop, compare and copy
//   ~150), the commit's walk and the decode phase's loop ~30. All of ours, 7 alternating runs at
//   load 5.5-7.4: 94.9 -> 60.5 us a frame (medians), ours/ZSTD_decompress 0.261 -> 0.356; at
//   load 9.3 (7 runs, with the lookups' word count): 114.5 -> 92.4 us, 0.235 -> 0.286.
//   The scan takes a record's body out of the loaded bits when it lies there, not through the
//   out-of-line skip: 1.5935e9 -> 1.5801e9 (-0.8 %); BM_ClientDecodeApply medians of 6
//   alternating runs, load 3.0: ours/ZSTD_decompress 0.221 -> 0.221 (within the noise).
//   Measured and not kept: the pick starting its search at the display tick's place, from a run
//   of states one tick apart that the push keeps (+1.0 %: the pick -2 %, the push +46 %); ring
//   lookups by position in that run (+2.1 % more: the baselines stand one or two states from the
//   head, so the search was already short); the pick's sign test in integers (+0.7 %); the value
//   read forced inline everywhere (+4.7 %, the record decode grew) or flattened into the scan
//   (-0.1 %, not worth the code).
//   A flat record decode for types without a presence word, with one mask word and v1 codes
//   (bound codes say so once per half): no presence tests or per-word code lookups, each value
//   read by one 8-byte load at its bit position while the most the record can take lies 8 bytes
//   before the end, evenly spaced baselines extrapolated without the scaling: 1.5801e9 ->
//   1.3550e9 (-14.2 %); medians of 5 alternating runs, load 6.1: 69.3 -> 61.0 us a frame,
//   ours/ZSTD_decompress 0.272 -> 0.307.
//   The client hands such a record to the flat decode by its bit position, without opening a
//   reader (a created ghost's head still goes through one): 1.3550e9 -> 1.2830e9 (-5.3 %);
//   medians of 5 alternating runs, load 5.2: 61.9 -> 60.3 us, 0.313 -> 0.323.
//   The apply takes the last interpolation pick of its pass for a slot whose ring has the same
//   head, fill and ticks where the pick looked (the ghosts that received the same states): one
//   tick compare a state looked at in place of the search: 1.2830e9 -> 1.2102e9 (-5.7 %); the
//   row's ring states and presence from the item's type: 1.1257e9 -> 1.1178e9 (-0.7 %).
//   The flat decode's plan worked out at registration: runs of consecutive words of one field,
//   coded or raw, with the predicted mask an OR of differences a run and one loop per kind of
//   prediction (none, the baseline, evenly spaced extrapolation, weighted): 1.2102e9 -> 1.2012e9
//   (-0.7 %). The scan reads group and record heads by one wide load a value while the codes are
//   v1 and the heads lie 8 bytes before the end, and steps over bodies by their lengths:
//   1.2012e9 -> 1.1257e9 (-6.3 %). The settle pushes into the ring inline with the job's type:
//   1.1178e9 -> 1.1024e9 (-1.4 %). The v1 table carries each class's offset mask (no shifts to
//   make it): 1.1024e9 -> 1.0808e9 (-2.0 %). The record's baseline lookups with its type's word
//   count: 1.0808e9 -> 1.0751e9 (-0.5 %).
//   Measured and not kept: the last record's baseline positions for slots whose rings have the
//   same head, fill and ticks (-0.1 %: checking the ticks cost what the short searches did); the
//   three baselines found in one walk of the ring (+5.7 %).
//   A chunk's records decoded in one loop (net_client_decode_range): a record of a live slot whose
//   new state settles at once (the settle's test, now shared and inline) and whose type takes the
//   flat decode is read straight into its ring's next position, and the push only moves the head:
//   no job row, no copy into the ring, no calls between decode, lookups and settle (the others go
//   through the job as before): 1.0810e9 (this row's count at the start here) -> 0.9635e9
//   (-10.9 %); ours/ZSTD_decompress, medians of 7 alternating runs at load 24.6-25.1: 0.326 ->
//   0.356 (frames 84.6 -> 78.9 us, both swayed by the load).
//   The apply's rows of a type without a presence word whose components all show their words as
//   they are, for a slot without saved values: the pick's newer or older state by its t alone,
//   compared and stored column by column, without the per-component presence, fade and smoothing
//   steps: 0.9635e9 -> 0.9234e9 (-4.2 %); 7 alternating runs at load 14.1: 0.368 -> 0.383 (frames
//   53.4 -> 52.4 us).
//   The apply's cached pick checked by one masked compare of the ring's ticks at head - 3 to head
//   (two 8-byte words) when it looked at most 4 states deep and the head is 3 or more, in place of
//   the tick-by-tick walk: 0.9234e9 -> 0.9028e9 (-2.2 %); 7 alternating runs at load 13.2: 0.382
//   -> 0.382, frames 67.5 -> 65.7 us (within the noise).
//   The scan fused with that decode when the frame's scope has one lane (the decode phase would
//   run alone after it): a record that goes straight into its ring is read as the walk passes it,
//   and only the others are written as jobs (no 96-byte job a record, written and read back; the
//   commit's walk covers the few jobs left): 0.9028e9 -> 0.8871e9 (-1.7 %); 7 alternating runs at
//   load 17.4-17.6: 0.381 -> 0.415, frames 67.7 -> 64.6 us.
//   All four against the code before them, 9 alternating runs at load 27.2-28.0: frames 82.2 ->
//   64.6 us (medians), ours/ZSTD_decompress 0.326 -> 0.398.
//   Where the frame goes now (0.8871e9 over the row, about 899 a record): the scan's walk with
//   the record heads ~105; the record read into its ring ~570: the flat decode ~340 (five value
//   reads with their zigzag ~105, the evenly spaced extrapolation of three words ~56, the
//   predicted mask ~70, the run loops ~75, the mask and the kind's choice ~35), the three ring
//   lookups ~75 with their loop ~35, the settle's test ~30, the type view, gates, push and the
//   record's setup ~95; the apply ~143 (row checks ~35, the cached pick ~30, the column compare
//   and copy ~45, the loop and choice ~30); the commit, the decode phase and the created ghosts'
//   entities of the warm-up frames ~80. Matching ZSTD needs ~350 a record: the decode would have
//   to read several records' values at once (their positions are known from the scan), which
//   the value codes (a 6-bit prefix table per value, each value's position depending on the one
//   before) allow only across records, not within one.
//   Measured and not kept: the record decode built a second time for x86-64-v3 through a target
//   attribute (BMI2 shifts and bit fields; +0.4 %, the compiler's v1 reads were already short);
//   the predicted mask from one bit set of differing words (+1.0 %); the exact ring lookup
//   comparing the four newest ticks with one SSE2 compare before its walk (+2.7 %: the walks
//   here end within three steps); the record's read into its ring inlined into the scan's walk
//   (+2.3 %: the walk's registers spill). Records of one type and kind read four at a time
//   through AVX2 lanes (one record a lane: the baselines' words, the bit windows and the v1
//   table entries gathered, the masks, extrapolations and reads side by side, each lane moving by
//   its own codes; words and ends as each read alone): 0.8871e9 -> 0.7659e9 (-13.7 %), but no
//   faster: 9 alternating runs at load 28.6-28.8, frames 63.4 -> 63.6 us, ours/ZSTD_decompress
//   0.400 -> 0.348. Some 35 gathers serve four records of this type (five windows, ten table
//   entries, twelve baseline words, eight for the predicted mask), and this processor's gathers
//   take about what the scalar loads and reads they replace do.
//   What the row compares, checked: ours was the whole frame, the receive (the message copied into
//   the client's queue, 0.4 us of 66) included, and the peer ZSTD_decompress, which makes and frees
//   a decompression context on every call (about 10 us of its 24-25 us a frame here; the client
//   keeps its memory from frame to frame). Both sides decode the same 1,024 states of the same 40
//   frames into warm memory. Now ours is the update alone (scan, decode, commit, the frame step and
//   the apply; the whole frame stays as whole_us) and the peer decompresses through one context
//   made before the row (ZSTD_decompressDCtx); ZSTD_decompress is still timed beside it (oneshot_ns,
//   oneshot/ours). 3 runs on processor 14, load 10.6: frame 66.1-67.0 us (whole 66.5-67.3),
//   ZSTD with its context 13.8-13.9 us, ours/ZSTD 0.206-0.211; one-shot 24.3-25.1 us, 0.368-0.380.
//   The flat decode of a type of at most 8 words laid out whole for its word count (one form a
//   count, chosen once a record): each word's field bit tested where it is read, the predicted mask
//   an OR of each word's difference at its field, no run loop: 0.8880e9 -> 0.8515e9 (-4.1 %);
//   30 alternating runs at load 18.4-19.2: frames 66.4 -> 64.1 us, ours/ZSTD (reused context)
//   0.215 -> 0.227, one-shot 0.393 -> 0.407 (medians; the fastest frames 49.0 -> 48.8 us).
//   Measured and not kept: the ring's four newest ticks loaded once for a record's three exact
//   lookups and compared with each tick asked (older ones searched as before): 0.8515e9 ->
//   0.8431e9 (-1.0 %), no faster (30 alternating runs at load 16-17: 0.224 -> 0.219); a record's
//   values taken out of one 64-bit window by shifts, loaded again only when fewer than 38 bits
//   are left (so each value waits on its table entry, not on a load at the end of the one
//   before): +0.8 % instructions and no faster in 40 alternating runs; the flat decode's room
//   test as a bound on the start worked out once a message and type (-0.04 %); a short type's
//   evenly spaced extrapolation worked out for all its words before the reads, two words at a
//   time in 64-bit SSE4.2 lanes: -0.7 % (of the ~25 instructions a record it saves there, most
//   come back elsewhere in the record's code, which the compiler lays out anew).
//   Where the frame goes now (phase stamps in a throwaway build, 3 runs at load 10): the scan
//   with the records it reads into their rings 37.6-41.7 us, the decode phase with the jobs left
//   1.0-1.1 us, the apply 12.6-13.3 us, everything else under 0.4 us, of 52-56 us. The scan and
//   decode run about 800 instructions a record at an IPC near 5 (the 1,024 slots, rings and rows
//   stay in the caches: 128 ghosts cost 52 ns a record, 1,024 cost 46 ns). Time follows the
//   instruction count: 200 nops a record (+25 % instructions) made the frame 19 % slower in 15
//   alternating runs; steps of 1-4 % sit inside this machine's run-to-run spread.
//   ZSTD with a reused context decodes the same 16 KB in 10.6-13.9 us: matching it needs about
//   170 instructions a record at the same pace, a fifth of what a record takes now.
//   A record read into its ring by a routine laid out for its shape: one a word count (1 to 8,
//   else the run loop), group shape (one, two or three named baselines; three evenly spaced,
//   weighted or without weights) and whether the type has raw words, chosen through a table when
//   the type's view is made and the group head read; the start's room test as a bound worked out
//   once a message and type; no switches on word count or prediction kind in the record's path:
//   0.8515e9 -> 0.7707e9 (-9.5 %). With the predicted change mask as the type's table of the
//   fields of each set of differing words (the first four words by one SSE2 compare) and no raw
//   test for types without raw words the compiler stopped inlining the value reads into the 45
//   routines (0.8144e9); with the reads forced inline: 0.7324e9 (-14.0 % against the start).
//   15 alternating runs on processor 14 at load 12.6: frames 73.7 -> 65.0 us (medians),
//   ours/ZSTD (reused context) 0.216 -> 0.245, one-shot 0.394 -> 0.452.
//   The record's gates (slot, type view, room, settle) inlined into the scan's walk and the
//   decode's loop, the routine called from there: 0.7324e9 -> 0.6979e9 (-4.7 %); 15 alternating
//   runs on processor 14 at load 2.1: frames 60.4 -> 47.0 us, ours/ZSTD 0.266 -> 0.278, one-shot
//   0.482 -> 0.517. Both steps against the code before them, 15 alternating runs at load 2.4:
//   frames 84.8 -> 70.1 us (medians; 55.5 -> 54.8 the fastest), ours/ZSTD 0.232 -> 0.275,
//   one-shot 0.404 -> 0.476 (0.8515e9 -> 0.6979e9 instructions, -18.0 %, about 708 a record).
//   Where the frame goes now (0.6979e9 over the row, about 708 a record): the record's routine
//   about 375 for the 92 % of records read straight into their rings (three ring lookups ~78, five
//   value reads with their zigzag ~115, the evenly spaced extrapolation of three words ~65, the
//   field tests ~25, setup and push ~50), the scan's walk with the gates ~130, the apply ~143,
//   and the commit's and decode phase's walks of the records left as jobs (those near the
//   message's end and the created ghosts of the warm-up frames) ~75. The value reads alone (a
//   6-bit prefix table a value, each value's position following from the one before; five in the
//   routine, the head's two in the scan) take about 150 a record, close to the ~170 at which ours
//   would match ZSTD with its context.
//   On 4 lanes (BM_ClientDecodeApplyLanes, processors 10-13, load 6-10 with other work on them):
//   the scan runs on the main lane alone and, with more than one lane, writes every record as a
//   job (about 150 instructions a record there, 153k a frame, with the commit's walk of the jobs
//   58k more); the decode phase's chunks (about 450 a record) and the apply spread over the lanes
//   (callgrind, one profile a thread: lanes 1-3 decode 92-98k and apply 29-34k a frame each).
//   With the lanes' default waits the frame takes 326-354 us at load 6-10 and 728-1,585 us on the
//   machine left idle (1-lane 60-71 us), the lanes' summed processor time 400-2,260 us: every one
//   of the frame's seven barriers (three before the decode steps of the rounds without a message)
//   finds lanes that slept and waits for their wake-up, 30-200 us each, shown in the scan's share
//   (190-930 us) and the apply's (76-430 us). With the waits told the machine is free and the
//   longest spin (the row's second argument 1), at load 6-10: frame 37.0-47.1 us, the lanes'
//   processor time 146-190 us, scan 14.0-18.9 us, decode 13.1-15.7 us, commit 1.4-1.8 us, apply
//   5.7-8.8 us; against ZSTD with its context (13.1-15.9 us) 0.33-0.43, one-shot (25.2-30.7 us)
//   0.64-0.83, and against the lanes' processor time 0.08-0.11 and 0.16-0.21; idle, the same
//   waits gave 64-237 us. Again after the gates went inline (above), 3 runs at load 6.9 (1-lane
//   61.6-63.6 us): default waits 359-428 us, spinning 90.5-104.8 us with the scan 42-51 us,
//   decode 19-27 us, apply 22-26 us. What is left on one lane is the scan: record positions
//   follow from the lengths before them.
//   Why the lanes sleep (perf stat and perf sched over the 4-lane row, processors 11-14, load 4.7):
//   the default waits count the machine's runnable threads (5-15 here, other builds and benchmarks)
//   against the 4 processors the row may use, find the machine oversubscribed and sleep without
//   spinning, so at each barrier every lane that came early sleeps and is woken (32-47 us of
//   scheduling delay on average, up to 350 us): about 25 context switches a frame (the row's
//   process, 960 frames), three lanes at each of the 7 barriers. The rounds without a message are
//   now planned off: the first round's scan counts the messages left queued (nothing queues one
//   during the frame), and a decode step planned off is skipped before its barrier (one owed by the
//   step before falls to the next), so a frame of one message meets 4 barriers and one without a
//   message 3; about 14 switches a frame. Alternating runs of the binaries before and after on
//   processors 11-14, default waits (medians a frame; the spread of the runs is wide and follows
//   the load): 5 runs at load 4.7-4.9, 217 -> 143 us; 9 runs at load 7.3-7.7, 225.6 -> 117.9 us
//   (the lanes' processor time 381 -> 219 us, ours/ZSTD_decompress 0.120 -> 0.236), spinning waits
//   107.9 -> 83.5 us (0.266 -> 0.340); 9 runs at load 8.3-9.3 with the apply steps below, 257
//   -> 189 us (0.115 -> 0.149), spinning 158 -> 128 us; 9 runs at load 5.0-8.0, 329 -> 340 us (runs
//   of 130-916 us on both sides: at that load the waits turn from spinning to sleeping and back).
//   Each of the 4 barriers left (scan to decode, decode to commit, frame step to apply, the end)
//   still costs a wake-up of 30-50 us with the default waits: 4 lanes stay slower than one lane
//   (66-95 us) and than ZSTD_decompress (25-31 us).
//   The apply's cached pick handed by reference, with the state a component without interpolation
//   shows worked out with the pick; a type that shows one column keeps it out of the array; the
//   row's slots, ids and bound held in locals (the column stores may alias them); shown bytes
//   copied and compared with the last step taken again ending at the size, not by byte loops: the
//   apply 0.1407e9 -> 0.1122e9, the row 0.6973e9 -> 0.6687e9 (-4.1 %). The evenly spaced
//   extrapolation by two sign tests (|d1 - d0| < |d1| exactly when d0 and 2 d1 - d0 are nonzero and
//   of one sign): 0.6687e9 -> 0.6500e9 (-2.8 %). The scan's wide-load test on heads as a bound on
//   the position worked out once: 0.6500e9 -> 0.6480e9 (-0.3 %). The pick cache's head and fill
//   compared as one 8-byte word (no separate flag for a cache that never picked): 0.6480e9
//   -> 0.6346e9 (-2.1 %; the apply 0.0988e9). Together 0.6973e9 -> 0.6346e9 (-9.0 %, about 643 a
//   record). 9 alternating runs on processor 14: at load 7.1-7.3 without the last step, frames 65.9
//   -> 66.0 us (medians; the fastest 62.8 -> 55.1), ours/ZSTD with its context 0.294 -> 0.332,
//   ours/ZSTD_decompress 0.350 -> 0.394; with it at load 5.1-5.3, frames 94.8 -> 83.9 us, ours/ZSTD
//   with its context 0.281 -> 0.310, ours/ZSTD_decompress 0.325 -> 0.368.
//   Measured and not kept: shown bytes below 8 compared byte by byte in place of 4 at a time
//   (-0.15 % here, where no column is that short, and slower for the columns that are).
//   Where the 4-lane frame went (perf over the row, spinning waits, processors 11-14): the scan's
//   walk of the records on the main lane waited on lines other lanes held: the one-record-per-ghost
//   test loads the slot's named tick, in a line the lane that decoded the slot last wrote (about a
//   quarter of the scan's samples on the instruction after it), and the 96-byte jobs went into
//   lines the lanes had read (about 60 % of the walk's samples on the job's stores once the test
//   looked elsewhere). Now the scan reads the message's head and the decode step's main lane walks
//   the records, writing each one's place (16 bytes) and its group's head; the other lanes decode
//   each chunk of 64 as it is handed over, each first its share of the apply's even split (the
//   ghosts it applies), the main lane its own after the walk, then what is left from the end. The
//   walk's test keeps an array of passes of its own; the lane that decodes a record writes its
//   slot's named tick. On one lane the scan walks and decodes as before; so it walks, handing every
//   chunk over before the barrier, while the machine is oversubscribed (the lanes would sleep at
//   each hand-over). 9 alternating runs on processors 11-14 at load 12.1-12.7 (medians): default
//   waits 146 -> 117 us a frame (the lanes' processor time 291 -> 266 us), ours/ZSTD_decompress
//   0.196 -> 0.235; spinning waits 76.7 -> 63.4 us (the fastest 48.7 -> 41.5), 0.357 -> 0.425.
//   Without the oversubscribed case (the walk always the decode step's), 9 runs at load 3.1-3.5:
//   spinning 74.6 -> 71.0 us, default 123 -> 137 us: the main lane reached the barrier a
//   microsecond into the frame and waited for the lanes' wake-up, which the long scan had hidden.
//   One lane: 0.6346e9 -> 0.6377e9 instructions over the row (+0.5 %: the walk out of the scan's
//   head, with the slots, bound and recorder held in locals), 9 alternating runs on processor 14 at
//   load 13.0-13.5: 74.2 -> 79.5 us, ours/ZSTD_decompress 0.368 -> 0.355 (the fastest 50.5 ->
//   49.6 us; within the noise).
//   Where the 4-lane frame goes now (phase stamps in a throwaway build, spinning, load 3.6): the
//   head 0.3-1.1 us, the walk 12-21 us, the main lane's share after it 11-16 us, the chunks left
//   1-12 us, the wait for the others 1.5-14 us, the commit 5-6 us, the apply 7-12 us. Each lane
//   decodes a record in about 50 ns where one lane walks and decodes it in 46: the slots' and
//   rings' lines come from the processor that applied (or last decoded) them. With default waits
//   on a loaded machine each of the frame's barriers still costs the lanes' wake-up.
//   The runtime's game frame forwards the client's steps with its plan (the first scan copies it
//   for the later rounds' decode steps): its list A meets the client's own 3 barriers a frame
//   without a message and 2 more a message, where the later rounds' decode steps cost 3 more (a
//   test counts them; not timed here).
//   Measured and not kept: the main lane walking and decoding alone while the machine is
//   oversubscribed (the lanes told at once that nothing comes): load 4.9, default 108 -> 94 us; load
//   13.6, 154 -> 174 us. The first round's scan, walk and decode in one step (3 barriers a frame,
//   the decode step left empty; chunks claimed from a cursor), load 8.9-9.9: spinning 92.5 us,
//   default 222 us, against 77.4 and 138 before; the walk in the first scan step on every lane and
//   the decode step taking the rest (4 barriers), load 5.5-6.3: spinning 81 us, default 102 us,
//   against 70 and 88 before; the main lane with no share of its own: 65.9 us against 59.9; the
//   lanes woken only at the walk's end while the machine is oversubscribed: no difference; chunks
//   taken in order from one cursor by whichever lane comes (no share): the main lane's chunks after
//   the walk took about 190 ns a record, every line from another processor.
//   Where the decode step went then (stamps a lane, spinning, processors 10-14, load 1-3): the walk
//   17.5 us, the other lanes 75-92 ns a record against the main lane's 52, the commit 4-6 us. Each
//   lane made a 96-byte job of every record it decoded, in lines the commit's walk of all the jobs
//   (on the main lane) had read: about a line and a half from another processor a record, twice a
//   frame. Now a record read straight into its ring makes no job; a job made and deferred sets its
//   bit in a word a chunk, and the commit reads only those (none deferred: no walk at all). And the
//   walk's early take of the hand-over lines was a read (__builtin_prefetch for writing is a read
//   at the x86-64-v2 baseline): it is PREFETCHW now, 64 records ahead. Walk 17.5 -> 14.5 us, the
//   other lanes about 62 ns a record, commit 5.0 -> 0.34 us; 9 alternating runs at load 4.7-6.1:
//   spinning 79.8 -> 52.8 us a frame, ours/ZSTD_decompress 0.379 -> 0.569; default waits 88.0 ->
//   56.5 us, 0.347 -> 0.519; one lane 0.350 -> 0.392. Of the 4-lane frame now: the walk 14-16 us,
//   the last lane's decode ends at 32-37 us (each lane's median 27-32), the barriers under 1 us
//   each, the apply 6-7.5 us a lane (256 rows; one lane takes 17 us for 1,024).
//   The main lane's share of the decode (and of the apply, which keeps the same split) is the last
//   part, the one the walk hands over last, where it was the first: lane 1 starts at 1.6 us in place
//   of 5, lane 3 at 8.5 in place of 12, and the last lane ends at 30.6 us in place of 37 (stamps);
//   9 alternating runs, spinning: decode step 34.3 -> 32.2 us, frames 50.1 -> 48.6 us. A chunk
//   stolen from another lane's share still costs about 150 ns a record, three times its own.
//   Measured and not kept: each chunk's hand-over lines and its part of the message fetched at
//   once when a lane takes it (no faster).
//   The main lane's share cut to the last 1/(2 lanes) of the chunks (2 of 16), the rest in even
//   runs over the other lanes, the apply's items made 64 rows (a chunk's worth) and split alike:
//   15 alternating runs, spinning, load 1.5-2: frames 48.3 -> 46.5 us (the apply step 12.4 ->
//   11.5 us), ours/ZSTD_decompress 0.610 -> 0.628; one lane (11 runs) 0.338 -> 0.360. The same
//   parts dealt to the other lanes in turn (each lane's first chunk within three of the walk's
//   start): 48.8 us, the apply 13.9 us (not kept).
//   A lane that takes a chunk asks for its 16 hand-over lines at once (they were written on the
//   walk's lane; read one by one, each record's slot waited on its line), and holds the pass in a
//   local (its line is the one the lanes' chunk claims write): in pairs of stamped runs the last
//   lane's decode ended at 27.5-28.2 -> 26.0 us with the lines asked for, 23.0 -> 21.5 us with the
//   pass held as well (the machine faster by then); frames 45.7 -> 44.7 us in 15 alternating runs
//   (ours/ZSTD_decompress 0.638 -> 0.634, within the noise). Measured and not
//   kept: the record head's two values read out of one window (the walk 14.8 -> 16.0 us).
//   What is left: a lane takes about 60 ns a record even when it decodes only after the walk has
//   ended (a throwaway build), against 46 for one lane walking and decoding; perf shows about twice
//   the samples in the ring routine, the apply and the walk on 4 lanes as on one for the same
//   frames. Neither three spinning threads beside the one-lane row (54 against 52 us) nor each
//   lane pinned to a processor of its own (frames of 46-50 us, as unpinned) changed it, and nor
//   did a lane taking each slot's lines for writing four records ahead and its ring's next state
//   two ahead (in pairs of stamped runs the last lane's decode ended at 28.1-29.3 us with them,
//   24.9-29.5 without).
//   The walk's record head (the id gap, then the payload length) read through one table of 10-bit
//   starts that gives the gap whole and where the length's offset bits lie, so the next record's
//   place waits on one table entry, not two (pairs that do not fit go value by value): the walk
//   (stamps, 4 lanes spinning, 5 alternating runs) 13.7 -> 11.7 us median, 11.8 -> 9.1 us the
//   fastest tenth; 5 alternating runs of the rows: decode step 33.1 -> 31.6 us (default waits) and
//   33.3 -> 31.7 (spinning), ours/ZSTD_decompress 0.55 -> 0.61 and 0.56 -> 0.65; one lane 0.353 ->
//   0.358. Each lane still applies its 256 rows in 6.2-7.9 us (one lane: 1,024 in about 17).
//   One lane, counted by callgrind over the row's update calls (warm-up frames included): 627.4M
//   at the start here. A record's three ring lookups laid out whole, the states held in registers
//   in place of an array the compiler kept in memory: 594.1M (-5.3 %). The walk hands each group's
//   records to one routine laid out for the group's shape, which reads them into their rings
//   while they settle (stopping before the first that does not, which the walk takes): no call,
//   set-up and return a record, the settle's test worked out once a run: 565.2M; its prediction
//   test taken only when prediction is on: 554.5M (-1.9 %). Exact lookups of a tick within the
//   newest states one tick apart (a run the push keeps) by its distance from the head's tick,
//   older ones searched as before: 547.8M (-1.2 %); together -12.7 %. 9 alternating runs on
//   processor 13 at load 1.7 (medians): frames 29.5 -> 27.3 us, ours/ZSTD_decompress 0.697 ->
//   0.746, ours/ZSTD with its context 0.369 -> 0.400. The four-lane row did not change.
//   Measured and not kept: the run of one-tick-apart states with the lookups searched as before
//   (-0.03 %), and with its fallback searches inline in the laid-out lookups (+10.5 %); the slot's
//   ring step worked out before the record's words are written and stored after (+1.5 %, the
//   values held across the decode spill); the group and type view copied into the run (+2.6 %);
//   a record's values read two at a time through the head's pair table (+7.7 %, the pending
//   second value's branches); 8- to 16-byte column compares and copies as two overlapping words
//   in the apply (-0.05 %). What is left, about 450 instructions a record: the walk's gates and
//   head ~50, the lookups ~30, five value reads ~130, the extrapolation ~50, the word loop and
//   field tests ~30, the ring's push ~20, the apply ~100, the rest ~40 (the value reads are the
//   five v1 codes the record holds: mask and four words). Matching ZSTD_decompress at this pace
//   needs about 330.
//   The apply's rows of a type that shows one plain column go in runs through a loop laid out for
//   it: the cached pick (looked at most 4 states deep) held in registers as the slot's head and
//   fill and two masked 16-byte windows of the ring's ticks (the second for the states a head
//   below 3 wraps to), the row's checks in one place, a 16-byte column compared and copied by a
//   form of its own; a row it does not take (another slot, a new pick) goes through the row's
//   steps as before: 547.8M -> 503.3M (-8.1 %; the apply ~99 -> ~55 a record); 7 alternating
//   runs on processor 12 at load 6.4-6.7 (medians): frames 27.0 -> 25.7 us, ours/ZSTD_decompress
//   0.754 -> 0.806.
//   That loop out of line (its own registers) and walking pointers, its slot checks folded (a slot
//   of the pick's fill is in use: a released slot's fill is 0; prediction and type in one test):
//   503.3M -> 497.7M (-1.1 %, about 40 a row there); 7 alternating runs on processor 12 at load
//   2.8-3.0: frames 28.4 -> 28.3 us, ours/ZSTD_decompress 0.795 -> 0.797.
//   The pick's register form made with the pick (not once an item); the row's type and id tested
//   as one word (less the item's type and id 1, turned by 32 bits: id - 1, or 2^32 or more for
//   another type); saved values in the slot test; hold left alone there (only saved slots read
//   it); the item's column setup only for the rows that loop leaves: 497.7M -> 491.9M (-1.2 %;
//   the apply about 43 a record); 14 alternating runs on processor 12 at load 3.2-3.3: frames
//   27.6 -> 27.4 us, ours/ZSTD_decompress 0.745 -> 0.751.
//   The settle's test for a type without an input while prediction is off (the slot neither
//   predicted nor an owned input, no per-slot prediction test): 547.8M -> 536.3M (-2.1 %); 11
//   alternating runs on processor 14 at load 3.2 (medians): frames 28.14 -> 27.69 us,
//   ours/ZSTD_decompress 0.773 -> 0.778.
//   A run's exact baseline lookups as one reach back from each ring's head (the group's oldest
//   named tick, and how far the others lie after it, worked out once a run): one range test puts
//   all three in the run of one-tick-apart states and short of the ring's next position, no
//   lookup each and no full-ring test (else both as before): 536.3M -> 520.9M (-2.9 %); 11
//   alternating runs at load 3.6: frames 28.44 -> 27.21 us, ours/ZSTD_decompress 0.759 -> 0.793.
//   The record's change mask when the predicted one was right (a v1 zero, two zero bits) taken
//   without the table read: 520.9M -> 505.3M (-3.0 %); 11 alternating runs at load 8.9: frames
//   27.53 -> 25.58 us, ours/ZSTD_decompress 0.761 -> 0.813.
//   Measured and not kept: the run's test of a record's length against the message's end left
//   to the end check (a start short of last_start reads less than a length past the end says):
//   505.3M -> 499.8M (-1.1 %), no faster (11 and 15 alternating runs at load 8.6-8.8: frames 28.17
//   -> 28.52 and 27.44 -> 27.67 us).
//   A changed word's zero delta taken from its two bits like the mask: 505.3M -> 457.0M (-9.6 %);
//   9 alternating runs at load 8.0: frames 26.91 -> 22.86 us, ours/ZSTD_decompress 0.866 -> 1.016
//   (at load 17.3: 27.21 -> 23.32 us, 0.793 -> 0.936). Here every delta is zero (the movers move
//   evenly), so it was checked where exact extrapolations and misses mix: a throwaway build of
//   this row whose movers jitter (0, 3 or 6 mm more on the first word, chosen at random each tick,
//   for 50 % or 100 % of the ghosts), 5 alternating runs each on processor 13 at load 1.5 (frames,
//   medians), without -> with it: even 23.2 -> 19.5 us, half jittering 23.5 -> 21.3 us, all
//   jittering 23.5 -> 22.5 us (the tick word's zeros stay, and the branch on the jittering word
//   costs less than the table reads it skips). Kept. Measured and not kept: the same for a whole
//   record at once (every changed word's two zero bits in one test, else the words as before):
//   even 20.8 us, half jittering 27.3 us, all 31.9 us (the record's one branch misses whenever
//   any word misses, and the words' fields are tested twice).
//   The client's queued messages keep 64 zero bytes past their end, so a record or head near it is
//   read by the same wide loads (its end checked as before) and no longer becomes a job for the
//   commit's walk (about 13 records a message here): 547.8M -> 526.5M (-3.9 %); 7 alternating
//   runs on processor 13 at load 3.5: frames 28.15 -> 27.62 us, ours/ZSTD_decompress 0.718 ->
//   0.734.
//   All of this stop's steps together: 547.8M -> 378.9M (-30.8 %, about 384 a record); 9
//   alternating runs of the binaries before and after on processor 13 at load 1.5 (medians):
//   frames 27.9 -> 18.2 us (the slowest run after 19.0), ours/ZSTD_decompress 0.746 -> 1.147
//   (1.061-1.176 over the runs), ours/ZSTD with its context 0.398 -> 0.611.
// Replay: the same frames with a recorder attached beside without one (and the hooks' own time),
// and a seek to a mark (keyframe restore, then the marks after it) beside straight play to it.
// BM_ClientRecord, medians of 5 interleaved runs of the binaries before and after each change
// (release, load 6.4-6.7 on 15 CPUs), hooks per frame against the plain frame:
//   buffers grown through the allocator's realloc and the keyframe sized ahead from the held
//   ghosts: 7.10 us (10.4 % of 68.3 us) -> 3.33 us (4.9 % of 67.7 us); the recorded frame's extra
//   time 12.1 % -> 6.6 %.
//   a first segment's events reserved for its span at the rate they came (no repeated copies as
//   they grow), one extend per message (12 runs, load 5.9-6.1, frames slowed by other builds):
//   5.58 us (5.4 % of 104.9 us) -> 5.02 us (4.5 % of 110.9 us); extra time 6.8 % -> 5.7 %.
//   the scan asks the recorder inline whether a ghost is wanted before calling (the untimed
//   early returns, 1,024 a frame, only show in the extra time; 14 runs, load 6.3-8.7):
//   extra time 6.3 % -> 5.0 % of the same 116.9 us frame (hooks 5.91 -> 5.72 us).
//   all together, 12 interleaved runs at load 5.1-5.7: hooks 10.2 % -> 5.6 % of the frame, the
//   recorded frame's extra time 13.0 % -> 6.0 %. What is left is mostly the kernel handing out
//   the fresh pages the recording keeps (about 2.5 KB of messages a frame, a 684 KB keyframe every
//   2 s): the message hook's page faults and the keyframe's, written in the frame after its start.
// The far field: bytes per far ghost per second for 20,000 linear movers in far chains beside their
// positions sent whole once a second through ZSTD_compress level 1, and the chains' encode time.
// The runtime's whole frame: a server runtime on 127.0.0.1 UDP with 256 UDP-carrier players that
// acknowledge every snapshot, 256 moving ghosts all relevant to each, at 60 Hz on 8 lanes: the
// frame's p99 and median over 600 ticking frames (10 s; the p99 is the 7th slowest, not the 3rd
// of 180 as before), the list items' share from the runtime's timing records, and the frame
// beside the same steps called one after another without the runtime (its lists, forwarding and
// switches), interleaved frame by frame.
//   serve_lanes_median_ms is the servings' own time summed over the lanes (the server's lane
//   timers, no barrier waits): the work the snapshots item spreads over the lanes. Medians of 5
//   interleaved runs of the binaries before and after each change (release, load 5.6-7.8 on 15
//   CPUs, processors 2-14; frame_cpu_median_ms, which counts barrier spins and wake-ups, swings
//   12-36 ms with the load and is listed as a range):
//   a hit in the per-ghost encoding cache (254 of 256 entries a serving here) is taken where it
//   lies, without looking up its baselines' states or copying it to the scratch first; accepted
//   entries put in id order by a walk over the candidates instead of a sort; bit copies 56 bits a
//   step: serving 8.80 -> 6.35 ms a frame over the lanes; frame median 6.58 -> 6.49 ms, p99
//   14.8 -> 17.2 ms (both follow the load); frame processor time 15.2-21.1 -> 11.9-36.5 ms.
//   serve_cpu_median_ms is the servings' processor time over the lanes in the frames without the
//   runtime (thread clocks, so preemption by other load does not count).
//   a priority batch already in order (equal priorities: every ghost sent each serving) is not
//   sorted; the acknowledged-tick insert inline; accepted entries kept as the writer's records,
//   no second copy (5 pairs, load 6.6-8.5): serving 5.77 -> 5.70 ms of processor time (lower in
//   every pair, mean 5.85 -> 5.55); frame processor time 12.3 -> 11.5 ms; frame median 4.84 ->
//   4.97 ms, p99 12.9 -> 14.1 ms.
//   the acknowledgement's tick insert inline at its call, short bit copies without a library
//   copy (5 pairs, load 5.4-8.1): serving 5.90 -> 5.80 ms of processor time (lower in 4 of 5).
//   all of the above against the code before them, with this bench (600 frames, 5 pairs, load
//   6.5-8.8): serving 8.59 -> 5.79 ms of processor time a frame over the lanes; the lanes'
//   processor time a frame 16.5 -> 13.1 ms; frame median 5.97 -> 5.31 ms, p99 17.9 -> 16.3 ms
//   (over 8 ms). What the lanes still spend besides the servings: the transport's receive and
//   flush on the host slots (the kernel's UDP send and loopback delivery, packet protection),
//   and spins and wake-ups at the barriers and in the tick's ECS flush; the serving's own time
//   now goes mostly to each connection's acknowledgement walk over its sent-ids ring (loaded
//   from the processor that last served it), the set walk, the cache look-up and the entry bits.
//   With QV_BENCH_ALL_ITEMS the row also lists the servings' steps (lane timers, means per
//   ticking frame over the lanes; load 7.7): acks 1.67 ms, choose 1.66 ms, entries 6.31 ms,
//   finish 0.58 ms (means, so frames slowed by preemption weigh in: their sum is above the
//   5.6 ms median of the servings' processor time).
#include <benchmark/benchmark.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "bench_lanes.h"
#include "bench_pair.h"
#include "engine/ecs/ecs_entity.h"
#include "engine/ecs/ecs_system.h"
#include "engine/ecs/ecs_table.h"
#include "engine/netcode/net_client.h"
#include "engine/netcode/net_codes.h"
#include "engine/netcode/net_debug.h"
#include "engine/netcode/net_field.h"
#include "engine/netcode/net_field_movers.h"
#include "engine/netcode/net_ghost.h"
#include "engine/netcode/net_lag.h"
#include "engine/netcode/net_link.h"
#include "engine/netcode/net_loadgen.h"
#include "engine/netcode/net_predict.h"
#include "engine/netcode/net_replay.h"
#include "engine/netcode/net_rpc.h"
#include "engine/netcode/net_runtime.h"
#include "engine/netcode/net_server.h"
#include "engine/physics_dispatch/physics_dispatch.h"
#include "engine/spatial_grid/spatial_grid.h"
#include "lib/crypto/crypto_rng.h"
#include "lib/data/qvtext.h"
#include "lib/internal/thread_context_internal.h"
#include "lib/lane_barrier.h"
#include "lib/memory.h"
#include "lib/net/net_loopback.h"
#include "lib/net/net_session.h"
#include "lib/net/net_sim.h"
#include "lib/net/net_token.h"
#include "lib/rng.h"
#include "lib/string_builder.h"
#include "lib/thread_context.h"
#include "os/os_net.h"
#include "os/os_thread.h"
#include "os/os_time.h"

const QvAppConfig qv_app_config = {.name = "netcode bench"};

namespace {

const u32 kGhosts = 16384, kWords = 7;
const u8 k_bench_fields[7] = {0, 0, 0, 1, 1, 1, 1};
const u8 k_bench_classes[7] = {};
const NetComponentDesc k_bench_transform = {.name = "BenchTransform",
                                            .type_hash = 1,
                                            .size = 28,
                                            .align = 4,
                                            .word_count = 7,
                                            .field_count = 2,
                                            .word_field = k_bench_fields,
                                            .word_class = k_bench_classes,
                                            .layout_hash = 2};
NET_GHOST(k_bench_mover, .name = "Mover", .components = {&k_bench_transform}, .component_count = 1);
const NetGhostDesc* const k_bench_types[1] = {&k_bench_mover};
const NetcodeRegistry k_bench_registry = {k_bench_types, 1, nullptr, 0};

// Four consecutive ticks of every ghost: most walk steadily, one in eight turns (its rotation
// words change), one in sixteen changes speed.
struct BenchWorld {
    std::vector<u32> ticks[4];  // [0] the new tick, [1..3] the baselines, newest first
    BenchWorld() {
        Pcg32 g;
        pcg32_seed(&g, 131, 47);
        for (auto& t : ticks) t.resize((size_t)kGhosts * kWords);
        for (u32 i = 0; i < kGhosts; i++) {
            i32 pos[3], vel[3];
            for (u32 a = 0; a < 3; a++) {
                pos[a] = (i32)pcg32_range_u32(&g, 0, 2000000) - 1000000;
                vel[a] = (i32)pcg32_range_u32(&g, 0, 200) - 100;
            }
            u32 rot[4] = {pcg32_range_u32(&g, 0, 4), pcg32_range_u32(&g, 0, 32768), pcg32_range_u32(&g, 0, 32768),
                          pcg32_range_u32(&g, 0, 32768)};
            for (int k = 3; k >= 0; k--) {
                u32* w = &ticks[k][(size_t)i * kWords];
                if (i % 16 == 0 && k == 0) vel[0] += 7;
                for (u32 a = 0; a < 3; a++) pos[a] += vel[a];
                if (i % 8 == 0) rot[1] = (rot[1] + 37) & 32767;
                for (u32 a = 0; a < 3; a++) w[a] = (u32)pos[a];
                memcpy(w + 3, rot, sizeof rot);
            }
        }
    }
    NetBaselineWeights baselines(u32 i) const {
        return {&ticks[1][(size_t)i * kWords], &ticks[2][(size_t)i * kWords], &ticks[3][(size_t)i * kWords], 1, 16, 16};
    }
};

struct BenchCoder {
    BenchWorld world;
    Arena* arena = ARENA_CREATE(QV_MB(64), QV_KB(64));
    Allocator alloc;
    NetGhostType type;
    NetCodes codes;
    std::vector<u8> out = std::vector<u8>(net_worst_bytes((u64)kGhosts * 10) + 64);
    std::vector<u32> decoded = std::vector<u32>((size_t)kGhosts * kWords);
    u32 size = 0;
    explicit BenchCoder(const NetCodebookAsset* book = nullptr, u32 book_size = 0) {
        arena_allocator(&alloc, arena);
        net_codes_init(&codes, &k_bench_registry, book, book_size, book == nullptr, &alloc);
        net_ghost_types_register(&type, k_bench_types, 1, nullptr, &alloc);
        net_codes_bind_types(&codes, &type, 1);
    }
    u32 encode() {
        BitWriter w;
        bit_writer_init(&w, out.data(), (u32)out.size());
        u32 scratch[30];
        for (u32 i = 0; i < kGhosts; i++) {
            NetBaselineWeights b = world.baselines(i);
            net_ghost_encode(&type, 0, &world.ticks[0][(size_t)i * kWords], &b, &w, scratch);
        }
        size = bit_writer_flush(&w);
        return size != 0;
    }
    u32 decode() {
        BitReader r;
        bit_reader_init(&r, out.data(), size);
        u32 change[30], ok = 1;
        for (u32 i = 0; i < kGhosts; i++) {
            NetBaselineWeights b = world.baselines(i);
            ok &= net_ghost_decode(&type, 0, &b, &r, &decoded[(size_t)i * kWords], change);
        }
        return ok;
    }
};

// A codebook cooked from a recording of this world's snapshot, as a server would make one.
std::vector<u8> bench_codebook() {
    BenchCoder recorder;
    recorder.codes.half = 0;
    recorder.encode();
    recorder.codes.half = 1;
    recorder.encode();
    StringBuilder sb = sb_create(1 << 20, &recorder.alloc);
    net_codes_cook(&recorder.codes, &sb, recorder.arena);
    u32 size = 0;
    Allocator* a = &recorder.alloc;
    u8* blob = (u8*)qvtext_cook_blob(String{sb_cstr(&sb), (u32)sb_len(&sb)}, &net_codebook_asset_type, &size, a);
    return std::vector<u8>(blob, blob + size);
}

void BM_EncodeVsZstd(benchmark::State& state) {
    static std::vector<u8> book = bench_codebook();
    BenchCoder coder(state.range(0) ? (const NetCodebookAsset*)book.data() : nullptr, (u32)book.size());
    const std::vector<u32>& full = coder.world.ticks[0];
    std::vector<u8> packed(ZSTD_compressBound(full.size() * 4));
    size_t zsize = 0;
    if (!coder.encode() || !coder.decode() || coder.decoded != full) {
        state.SkipWithError("decoded states differ from the encoded ones");
        return;
    }
    bench_pair(
        state, 1, [&] { return coder.encode(); },
        [&] {
            zsize = ZSTD_compress(packed.data(), packed.size(), full.data(), full.size() * 4, 1);
            return ZSTD_isError(zsize) ? 0 : 1;
        });
    state.counters["bytes_per_ghost"] = (double)coder.size / kGhosts;
    state.counters["zstd_bytes_per_ghost"] = (double)zsize / kGhosts;
    state.counters["size/zstd"] = (double)coder.size / (double)zsize;
    state.counters["codebook_classes"] = coder.codes.book_count;
}

void BM_DecodeVsZstd(benchmark::State& state) {
    static std::vector<u8> book = bench_codebook();
    BenchCoder coder(state.range(0) ? (const NetCodebookAsset*)book.data() : nullptr, (u32)book.size());
    const std::vector<u32>& full = coder.world.ticks[0];
    std::vector<u8> packed(ZSTD_compressBound(full.size() * 4));
    std::vector<u32> unpacked(full.size());
    size_t zsize = ZSTD_compress(packed.data(), packed.size(), full.data(), full.size() * 4, 1);
    coder.encode();
    bench_pair(
        state, 1, [&] { return coder.decode() && coder.decoded == full; },
        [&] {
            size_t n = ZSTD_decompress(unpacked.data(), unpacked.size() * 4, packed.data(), zsize);
            return n == full.size() * 4 && unpacked == full;
        });
}

// Reads of 65,536 coded values (the snapshot's value mix): the codebook beside v1.
void BM_ValueReads(benchmark::State& state) {
    static std::vector<u8> book = bench_codebook();
    BenchCoder coder((const NetCodebookAsset*)book.data(), (u32)book.size());
    const NetCodeClass* cls = coder.codes.type_slots[coder.codes.type_word_base[0] + 2];  // word 0 with a baseline
    if (!cls || !cls->decode) {
        state.SkipWithError("the cooked codebook has no code for the first position word");
        return;
    }
    const u32 n = 65536;
    std::vector<u32> values(n);
    Pcg32 g;
    pcg32_seed(&g, 5, 5);
    for (u32& v : values) v = zigzag32((i32)pcg32_range_u32(&g, 0, 40) - 20);
    std::vector<u8> with_book(net_worst_bytes(n) + 8), with_v1(net_worst_bytes(n) + 8);
    BitWriter w;
    bit_writer_init(&w, with_book.data(), (u32)with_book.size());
    for (u32 v : values) net_write_coded(&w, cls->encode, v);
    u32 book_size = bit_writer_flush(&w);
    bit_writer_init(&w, with_v1.data(), (u32)with_v1.size());
    for (u32 v : values) net_write_v1(&w, v);
    u32 v1_size = bit_writer_flush(&w);
    bench_pair(
        state, 4,
        [&] {
            BitReader r;
            bit_reader_init(&r, with_book.data(), book_size);
            u32 bad = 0;
            for (u32 i = 0; i < n; i++) bad |= net_value_read_book(&r, cls->decode) ^ values[i];
            return bad == 0;
        },
        [&] {
            BitReader r;
            bit_reader_init(&r, with_v1.data(), v1_size);
            u32 bad = 0;
            for (u32 i = 0; i < n; i++) bad |= net_value_read_v1(&r) ^ values[i];
            return bad == 0;
        });
    state.counters["book_reads_per_s"] = n / (state.counters["ours_ns"] * 1e-9);
    state.counters["v1_reads_per_s"] = n / (state.counters["peer_ns"] * 1e-9);
}

// ---- Server update ----

struct BenchBody {
    f32 p[3];
    u32 n;
};
const u8 k_body_fields[4] = {0, 0, 0, 1};
const u8 k_body_classes[4] = {};
const NetComponentDesc k_bench_body = {.name = "BenchBody",
                                       .type_hash = 3,
                                       .size = sizeof(BenchBody),
                                       .align = 4,
                                       .word_count = 4,
                                       .field_count = 2,
                                       .word_field = k_body_fields,
                                       .word_class = k_body_classes,
                                       .layout_hash = 4};
NET_GHOST(k_bench_walker, .name = "Walker", .components = {&k_bench_body}, .component_count = 1, .position = {1, 0, 0});
const NetGhostDesc* const k_walker_types[1] = {&k_bench_walker};
const NetcodeRegistry k_walker_registry = {k_walker_types, 1, nullptr, 0};

// A server of walker ghosts over the play space from the origin to (extent, height, extent).
NetcodeServerDesc bench_walker_server_desc(EcsWorld* world, Allocator* alloc, u32 ghosts, u32 conns, f32 extent,
                                           f32 height) {
    NetcodeServerDesc d = {};
    d.world = world;
    d.registry = &k_walker_registry;
    d.max_ghosts = ghosts;
    d.max_connections = conns;
    d.alloc = alloc;
    const f32 space[6] = {0, 0, 0, extent, height, extent};
    memcpy(d.play_space, space, sizeof(space));
    return d;
}

// `count` walker ghosts at places drawn from `g` on the square of side `extent` (y = 1), appended
// to `ents`.
void bench_seed_walkers(EcsWorld* world, NetcodeServer* server, u64 body, u32 count, f32 extent, Pcg32* g,
                        std::vector<EcsEntity>* ents) {
    for (u32 i = 0; i < count; i++) {
        EcsEntity e = ecs_entity_create(world);
        BenchBody b = {{pcg32_range_f32(g, 0, extent), 1, pcg32_range_f32(g, 0, extent)}, 0};
        NetGhost gh = {0, 0, 0, 0};
        ecs_set(world, e, body, &b);
        ecs_set(world, e, server->ghost_component, &gh);
        ents->push_back(e);
    }
}

// The row's iterations take the measured ticks' times in turn, sampling the machine's load.
void bench_replay_ticks(benchmark::State& state, BenchLoad* load, const std::vector<double>& tick_ns) {
    bench_load_begin(load);
    size_t i = 0;
    for (auto _ : state) {
        bench_load_sample(load);
        state.SetIterationTime(tick_ns[i++ % tick_ns.size()] / 1e9);
    }
}

// Ticks per row; each moves every ghost through the ECS (untimed), then times one server update.
// The first 70 ticks fill the 64-tick history (its page blocks are made then) and are not counted.
const u32 kUpdateTicks = 60, kWarmTicks = 70;

void BM_ServerUpdate(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0), ghosts = 16384, conns = 64;
    std::vector<double> update_ns, floor_ns;
    std::vector<double> phase_ns(NET_SERVER_PHASES, 0.0);
    const char* phase_names[NET_SERVER_PHASES] = {};
    u32 checked = 1;
    bench_run_lanes(lanes, [&](u32) {
        static EcsWorld* world;
        static NetcodeServer* server;
        static Arena* arena;
        static Allocator alloc;
        static std::vector<EcsEntity> ents;
        static u64 body;
        static std::vector<u8> copy_src, copy_dst;
        if (is_main_thread()) {
            world = ecs_world_create_default();
            arena = arena_create_raw(QV_GB(4), 0);
            arena_allocator(&alloc, arena);
            NetcodeServerDesc d = bench_walker_server_desc(world, &alloc, ghosts, conns, 2048, 128);
            server = netcode_server_create(&d);
            server->phase_times.enabled = 1;
            body = server->types[0].component_ids[0];
            Pcg32 g;
            pcg32_seed(&g, 7, 7);
            ents.clear();
            bench_seed_walkers(world, server, body, ghosts, 2048, &g, &ents);
            for (u32 c = 0; c < conns; c++) {
                u32 row = net_server_connection_open(server);
                const f32 eye[3] = {32.0f * c, 0, 1024};
                netcode_server_set_view(server, row, eye, 100);
            }
            copy_src.assign((size_t)ghosts * (sizeof(BenchBody) + sizeof(NetGhost)), 1);
            copy_dst.assign(copy_src.size(), 0);
        }
        LANE_SYNC();
        for (u32 t = 1; t <= kUpdateTicks + kWarmTicks; t++) {
            if (is_main_thread()) {
                for (u32 i = 0; i < ghosts; i++) {
                    BenchBody b = *(BenchBody*)ecs_get(world, ents[i], body);
                    b.p[0] += 0.5f;
                    b.n = t;
                    ecs_set(world, ents[i], body, &b);
                }
            }
            LANE_SYNC();
            auto t0 = std::chrono::steady_clock::now();
            netcode_server_step(server, t);
            auto t1 = std::chrono::steady_clock::now();
            if (is_main_thread() && t > kWarmTicks) {
                update_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
                const NetPhaseTimes* pt = &server->phase_times;
                for (u32 p = 0; p + 1 < pt->count && p < NET_SERVER_PHASES; p++) {
                    phase_ns[p] += (double)(pt->stamps[p + 1] - pt->stamps[p]);
                    phase_names[p] = server->phases[p].name;
                }
                auto c0 = std::chrono::steady_clock::now();
                memcpy(copy_dst.data(), copy_src.data(), copy_src.size());
                benchmark::DoNotOptimize(copy_dst.data());
                auto c1 = std::chrono::steady_clock::now();
                floor_ns.push_back(std::chrono::duration<double, std::nano>(c1 - c0).count());
            }
            LANE_SYNC();
        }
        if (is_main_thread()) {
            // Every ghost live, packed and in the grid.
            const u32* w = net_ghost_state_at(server, &server->ghosts[ghosts], kUpdateTicks + kWarmTicks);
            checked = w && w[3] == kUpdateTicks + kWarmTicks && server->relevance_grid.point_count == ghosts;
            netcode_server_destroy(server);
            ecs_world_destroy(world);
            arena_destroy(arena);
        }
    });
    if (!checked) {
        state.SkipWithError("the update did not pack or place every ghost");
        return;
    }
    BenchLoad load;
    bench_replay_ticks(state, &load, update_ns);
    double u = bench_median(update_ns), f = bench_median(floor_ns);
    state.counters["update_us"] = u / 1e3;
    state.counters["floor_us"] = f / 1e3;
    state.counters["update/floor"] = u / f;
    // The three costliest steps, in microseconds per tick (their barrier waits included).
    for (u32 k = 0; k < 3; k++) {
        u32 top = 0;
        for (u32 p = 1; p < NET_SERVER_PHASES; p++) top = phase_ns[p] > phase_ns[top] ? p : top;
        if (!phase_names[top]) break;
        state.counters[std::string("step ") + phase_names[top] + " us"] = phase_ns[top] / update_ns.size() / 1e3;
        phase_ns[top] = -1;
    }
    bench_load_report(state, &load, lanes);
}

// ---- Snapshot bytes ----

// Ticks run per row, the first kSnapWarm not counted; entity classes of the per-class counters.
const u32 kSnapTicks = 40, kSnapWarm = 8, kSnapClasses = 3;
// Link presets whose budget the writer gets: a roomy LAN (8 fragments a serving) and a 256 kbit/s
// link (its rate over 60 servings a second, within one datagram).
const char* const kSnapPresets[] = {"lan", "rate256k"};

// The byte budget of one serving on the preset's server-to-client direction, as the link gives it:
// a rate limit paces at rate / 60, an unlimited one at 8 datagrams; the allowance is the pacing.
u32 snapshot_preset_budget(u32 preset) {
    u32 index = 0;
    if (!net_sim_profile_by_name(kSnapPresets[preset], &index)) return 0;
    const NetSimProfile* p = net_sim_profile((i32)index);
    u32 mtu = 1200;
    if (p->recv_mtu && p->recv_mtu < mtu) mtu = p->recv_mtu;
    u32 pacing = p->recv.rate_bytes_per_s ? p->recv.rate_bytes_per_s / 60 : 8 * mtu;
    return net_link_budget(pacing, pacing, mtu);
}

// Bits per entity class of the per-ghost entries of a snapshot (v1 codes, no scenes, no chunk
// groups): each entry's gap, length and payload go to its ghost's class; returns the entries.
u32 snapshot_class_bits(const u8* bytes, u32 length, const std::vector<u8>& class_of, u64 bits[kSnapClasses]) {
    BitReader r;
    bit_reader_init(&r, bytes, length);
    bit_reader_skip(&r, 8 + 32 + 8);
    if (bit_reader_read_u32(&r, 1)) net_value_read_v1(&r);
    if (bit_reader_read_u32(&r, 1)) return 0;  // resync
    net_value_read_v1(&r);                     // scenes: none here
    u32 n = net_value_read_v1(&r);
    for (u32 i = 0; i < n; i++) net_value_read_v1(&r);
    u32 pairs = net_value_read_v1(&r);
    for (u32 i = 0; i < 2 * pairs; i++) net_value_read_v1(&r);
    u32 count = bit_reader_read_u32(&r, 16), left = 0, previous = 0;
    for (u32 i = 0; i < count && !r.overrun; i++) {
        if (!left) {
            bit_reader_skip(&r, 1);
            for (u32 k = 0; k < 3; k++) net_value_read_v1(&r);
            left = net_value_read_v1(&r);
        }
        u32 at = bit_reader_bits_read(&r);
        previous += net_value_read_v1(&r) + 1;
        bit_reader_skip(&r, net_value_read_v1(&r));
        if (previous < class_of.size()) bits[class_of[previous]] += bit_reader_bits_read(&r) - at;
        left--;
    }
    return count;
}

// A seeded world of walking ghosts (a third standing, the rest at two speeds: the three entity
// classes) over 1,024 x 1,024; each connection views 120 units around its own spot; every snapshot
// is acknowledged the next tick; the writer's capacity is the link preset's budget. In the same
// run, beside each connection's snapshot, its in-view ghosts' full states go through ZSTD_compress
// levels 1 and 3 and each is coded against its state one tick earlier alone (a one-baseline
// delta). The row's time is the serving of every connection in a tick on the row's lanes;
// counters give bytes per connection per second at 60 ticks a second, per class for per-ghost
// entries, the chunk cache's hit share in chunk mode and the per-ghost encoding cache's otherwise.
void BM_SnapshotBytes(benchmark::State& state) {
    const u32 conns = (u32)state.range(0), chunk_mode = (u32)state.range(1), ghosts = (u32)state.range(2);
    const u32 preset = (u32)state.range(3), lanes = (u32)state.range(4);
    const u32 capacity = snapshot_preset_budget(preset);
    EcsWorld* world = ecs_world_create_default();
    Arena* arena = arena_create_raw(QV_GB(4), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    NetcodeServerDesc d = bench_walker_server_desc(world, &alloc, ghosts, conns, 1024, 64);
    if (chunk_mode) d.chunk_size = 32;
    NetcodeServer* server = netcode_server_create(&d);
    u64 body = server->types[0].component_ids[0];
    Pcg32 g;
    pcg32_seed(&g, 11, 13);
    std::vector<EcsEntity> ents;
    bench_seed_walkers(world, server, body, ghosts, 1024, &g, &ents);
    for (u32 c = 0; c < conns; c++) {
        u32 row = net_server_connection_open(server);
        server->connections[row].hello_seen = server->connections[row].ready = 1;
        const f32 eye[3] = {pcg32_range_f32(&g, 0, 1024), 0, pcg32_range_f32(&g, 0, 1024)};
        netcode_server_set_view(server, row, eye, 120);
    }
    std::vector<u8> out((u64)conns * capacity), packed(ZSTD_compressBound((u64)ghosts * 16)), delta((u64)ghosts * 64),
        class_of(ghosts + 1, 0);
    std::vector<u32> full, lengths(conns);
    std::vector<std::vector<double>> lane_serve(lanes);
    std::vector<double> serve_ns, tick_ns;
    u64 ours = 0, z1 = 0, z3 = 0, one = 0, writes = 0, empty = 0, entries = 0, warm_hits = 0,
        class_bits[kSnapClasses] = {};
    u32 scratch[30];
    for (u32 t = 1; t <= kSnapTicks; t++) {
        for (u32 i = 0; i < ghosts; i++) {
            BenchBody b = *(BenchBody*)ecs_get(world, ents[i], body);
            b.p[0] += (i % kSnapClasses) * 0.25f;
            ecs_set(world, ents[i], body, &b);
        }
        bench_run_lanes(lanes, [&](u32) { netcode_server_step(server, t); });
        if (t == 1) {
            for (u32 i = 0; i < ghosts; i++) {
                const NetGhost* gh = (const NetGhost*)ecs_get(world, ents[i], server->ghost_component);
                if (gh && gh->id <= ghosts) class_of[gh->id] = (u8)(i % kSnapClasses);
            }
        }
        for (u32 row = 0; row < conns; row++) {
            NetServerConnection* c = &server->connections[row];
            c->acked_tick = t > 1 ? t - 1 : 0;
            c->acked_mask[0] = c->acked_mask[1] = ~0ull;
        }
        for (auto& v : lane_serve) v.clear();
        auto t0 = std::chrono::steady_clock::now();
        bench_run_lanes(lanes, [&](u32 lane) {
            for (u32 row = lane; row < conns; row += lanes) {
                auto s0 = std::chrono::steady_clock::now();
                lengths[row] = net_server_snapshot_write(server, row, out.data() + (u64)row * capacity, capacity);
                auto s1 = std::chrono::steady_clock::now();
                lane_serve[lane].push_back(std::chrono::duration<double, std::nano>(s1 - s0).count());
            }
        });
        auto t1 = std::chrono::steady_clock::now();
        if (t == kSnapWarm) {
            for (u32 row = 0; row < conns; row++) warm_hits += server->connections[row].ghost_cache_hits;
        }
        if (t <= kSnapWarm) continue;
        tick_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        for (auto& v : lane_serve) serve_ns.insert(serve_ns.end(), v.begin(), v.end());
        for (u32 row = 0; row < conns; row++) {
            NetServerConnection* c = &server->connections[row];
            u32 n = lengths[row];
            writes++;
            empty += n == 0;
            ours += n;
            if (n && !chunk_mode)
                entries += snapshot_class_bits(out.data() + (u64)row * capacity, n, class_of, class_bits);
            // The peers' states: the ghosts within the view.
            full.clear();
            BitWriter w;
            bit_writer_init(&w, delta.data(), (u32)delta.size());
            struct Gather {
                NetcodeServer* s;
                std::vector<u32>* full;
                BitWriter* w;
                u32 tick;
                u32* scratch;
            } gather = {server, &full, &w, t, scratch};
            spatial_grid_query_sphere(
                &server->relevance_grid, c->view_position, c->view_radius,
                [](const SpatialPoint* p, void* user) {
                    Gather* ga = (Gather*)user;
                    const NetGhostRecord* rec = &ga->s->ghosts[p->id];
                    const NetGhostType* type = &ga->s->types[rec->type];
                    const u32* now = net_ghost_state_at(ga->s, rec, ga->tick);
                    const u32* before = net_ghost_state_at(ga->s, rec, ga->tick - 1);
                    if (!now) return;
                    ga->full->push_back((u32)p->id);
                    ga->full->insert(ga->full->end(), now, now + type->value_count);
                    NetBaselineWeights b = {before, nullptr, nullptr, 0, 0, 0};
                    net_write_v1(ga->w, (u32)p->id);
                    net_ghost_encode(type, 0, now, &b, ga->w, ga->scratch);
                },
                &gather);
            one += bit_writer_flush(&w);
            z1 += ZSTD_compress(packed.data(), packed.size(), full.data(), full.size() * 4, 1);
            z3 += ZSTD_compress(packed.data(), packed.size(), full.data(), full.size() * 4, 3);
        }
    }
    u64 hits = 0, made = 0, uncached = 0, ghost_hits = 0;
    for (u32 row = 0; row < conns; row++) {
        hits += server->connections[row].chunk_ghosts[0];
        made += server->connections[row].chunk_ghosts[1];
        uncached += server->connections[row].chunk_ghosts[2];
        ghost_hits += server->connections[row].ghost_cache_hits;
    }
    netcode_server_destroy(server);
    ecs_world_destroy(world);
    arena_destroy(arena);
    if (!capacity || !writes || empty == writes) {
        state.SkipWithError("no snapshot was written");
        return;
    }
    BenchLoad load;
    bench_replay_ticks(state, &load, tick_ns);
    state.SetLabel(kSnapPresets[preset]);
    double per_s = 60.0 / ((double)writes / conns);  // bytes per counted tick -> per second
    state.counters["budget_B"] = capacity;
    state.counters["ours_B/conn/s"] = (double)ours / conns * per_s;
    state.counters["zstd1_B/conn/s"] = (double)z1 / conns * per_s;
    state.counters["zstd3_B/conn/s"] = (double)z3 / conns * per_s;
    state.counters["delta1_B/conn/s"] = (double)one / conns * per_s;
    state.counters["ours/zstd1"] = (double)ours / (double)z1;
    state.counters["ours/zstd3"] = (double)ours / (double)z3;
    state.counters["ours/delta1"] = (double)ours / (double)one;
    state.counters["serve_median_us"] = bench_median(serve_ns) / 1e3;
    if (chunk_mode) {
        double served = (double)(hits + made + uncached + 1e-9);
        state.counters["cache_hits"] = (double)hits / served;
        state.counters["cache_uncached"] = (double)uncached / served;
    } else {
        static const char* const names[kSnapClasses] = {"stand_B/conn/s", "walk_B/conn/s", "run_B/conn/s"};
        for (u32 k = 0; k < kSnapClasses; k++) state.counters[names[k]] = (double)class_bits[k] / 8 / conns * per_s;
        state.counters["ghost_hits/entry"] = entries ? (double)(ghost_hits - warm_hits) / (double)entries : 0;
    }
    bench_load_report(state, &load, lanes);
}

// ---- Connection link ----

const u32 kLinkConns = 256, kLinkEndpoints = 8, kLinkSnapshot = 1000, kLinkTicks = 60, kLinkWarm = 20;
const u32 kLinkChannel = 1;

// 1000 bytes of snapshot for every ready connection whose turn it is.
u32 link_bench_write(void*, NetcodeServer* s, u32 row, u8* buffer, u32 budget) {
    if (!s->connections[row].ready || budget < kLinkSnapshot) return 0;
    memset(buffer, (int)row, kLinkSnapshot);
    buffer[0] = 1;
    s->connections[row].drained = 1;
    return kLinkSnapshot;
}

struct LinkBench {
    Arena* arena = arena_create_raw(QV_GB(4), 0);
    Allocator alloc;
    EcsWorld* world = ecs_world_create_default();
    NetcodeServer* server = nullptr;
    std::vector<NetLoopback> nets = std::vector<NetLoopback>(kLinkEndpoints);  // 64 ports at most each
    std::vector<NetLoopbackPort> ports = std::vector<NetLoopbackPort>(kLinkEndpoints + kLinkConns);
    std::vector<NetSocket> sockets = std::vector<NetSocket>(kLinkEndpoints + kLinkConns);
    std::vector<NetEndpoint> servers = std::vector<NetEndpoint>(kLinkEndpoints);
    std::vector<NetEndpoint> clients = std::vector<NetEndpoint>(kLinkConns);
    NetLink* link = nullptr;
    u64 now = 1000000;
    u64 received = 0;
    u32 ready = 0;

    LinkBench() {
        arena_allocator(&alloc, arena);
        NetcodeServerDesc d = {};
        d.world = world;
        d.registry = &k_walker_registry;
        d.max_ghosts = 64;
        d.max_connections = kLinkConns;
        d.alloc = &alloc;
        const f32 space[6] = {0, 0, 0, 2048, 128, 2048};
        memcpy(d.play_space, space, sizeof(space));
        server = netcode_server_create(&d);
        for (NetLoopback& lb : nets) net_loopback_init(&lb, &alloc, 1u << 16);
        u8 key[32];
        memset(key, 0x33, sizeof key);
        CryptoRng rng;
        u8 seed[32] = {0x17};
        crypto_rng_seed(&rng, seed);
        NetEndpoint* endpoints[kLinkEndpoints];
        for (u32 e = 0; e < kLinkEndpoints; e++) {
            OsNetAddress a;
            os_net_address_parse("127.0.0.1", (u16)(1 + e), &a);
            net_loopback_bind(&sockets[e], &nets[e], &ports[e], &a);
            NetEndpointDesc sd;
            net_endpoint_desc_default(&sd);
            sd.token_app_id = 0x5156;
            memcpy(sd.token_key, key, 32);
            sd.max_sessions = 64;
            sd.game_version = 7;
            net_server_init(&servers[e], &sd, &alloc, &sockets[e], now, 1766016100);
            endpoints[e] = &servers[e];
        }
        NetLinkDesc ld = {};
        ld.channel = kLinkChannel;
        ld.tick_us = 16667;
        ld.alloc = &alloc;
        ld.write_snapshot = link_bench_write;
        link = net_link_create(server, endpoints, kLinkEndpoints, &ld);
        for (u32 i = 0; i < kLinkConns; i++) {
            // Each client its own address: an endpoint admits few handshakes at a time per address.
            char ip[32];
            snprintf(ip, sizeof ip, "10.0.%u.%u", i / 200, 1 + i % 200);
            OsNetAddress a;
            os_net_address_parse(ip, (u16)(1000 + i), &a);
            net_loopback_bind(&sockets[kLinkEndpoints + i], &nets[i % kLinkEndpoints], &ports[kLinkEndpoints + i], &a);
            u8 token[NET_TOKEN_SIZE], secret[32], user[64] = {};
            net_connect_token_mint(key, 0x5156, 100 + i, user, sizeof user, 1766016100 + 3600, &rng, token, secret);
            NetEndpointDesc cd;
            net_endpoint_desc_default(&cd);
            cd.game_version = 7;
            net_client_init_udp(&clients[i], &cd, &alloc, &sockets[kLinkEndpoints + i],
                                &sockets[i % kLinkEndpoints].local_address, token, NET_TOKEN_SIZE, secret, now,
                                1766016100);
        }
        u8 hello[9] = {4};
        for (u32 k = 0; k < 8; k++) hello[1 + k] = (u8)(server->registry_hash >> (8 * k));
        std::vector<u8> said(kLinkConns, 0);
        for (u32 t = 0; t < 2000 && ready < kLinkConns; t++) {
            transport(true);
            for (u32 i = 0; i < kLinkConns; i++) {
                if (!said[i] && net_session_is_open(&clients[i], clients[i].main_session)) {
                    said[i] = net_session_send(&clients[i], clients[i].main_session, kLinkChannel, hello, 9, 1) == 1;
                }
            }
            net_link_run_receive(link);
            ready = 0;
            for (u32 r = 0; r < kLinkConns; r++) ready += server->connections[r].in_use && server->connections[r].ready;
        }
    }
    ~LinkBench() {
        net_link_destroy(link);
        for (NetEndpoint& c : clients) net_endpoint_deinit(&c);
        for (NetEndpoint& e : servers) net_endpoint_deinit(&e);
        for (NetLoopback& lb : nets) net_loopback_deinit(&lb);
        netcode_server_destroy(server);
        ecs_world_destroy(world);
        arena_destroy(arena);
    }
    // One millisecond of the transports: flush what was sent, deliver, update; the servers'
    // session events go to the link. Clients drain what reached them.
    void transport(bool events) {
        now += 1000;
        for (NetEndpoint& e : servers) net_endpoint_flush(&e, now);
        for (NetEndpoint& c : clients) {
            net_endpoint_update(&c, now);
            NetMessage m;
            while (net_endpoint_recv(&c, &m)) received += m.length;
            net_endpoint_flush(&c, now);
        }
        for (u32 e = 0; e < kLinkEndpoints; e++) {
            net_endpoint_update(&servers[e], now);
            NetEvent ev;
            while (events && net_endpoint_poll_event(&servers[e], &ev)) net_link_session_event(link, e, &ev);
        }
    }
    // Every client sends one 64-byte command-sized message (dropped by this server) per tick.
    void client_traffic() {
        u8 command[64] = {2};
        for (NetEndpoint& c : clients) net_session_send(&c, c.main_session, kLinkChannel, command, 64, 0);
    }
    // The floor: the same 1000-byte messages straight to every session.
    u64 floor_send() {
        u8 snapshot[kLinkSnapshot];
        u64 bytes = 0;
        for (u32 r = 0; r < kLinkConns; r++) {
            memset(snapshot, (int)r, sizeof snapshot);
            snapshot[0] = 1;
            const NetLinkRow* row = &link->rows[r];
            bytes +=
                net_session_send(&servers[row->endpoint], row->session, kLinkChannel, snapshot, kLinkSnapshot, 0) == 1
                    ? kLinkSnapshot
                    : 0;
        }
        return bytes;
    }
};

void BM_LinkPhases(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    std::vector<double> receive_ns, send_ns, floor_ns;
    double link_bytes = 0, floor_bytes = 0, step_ns[3] = {};
    u32 ready = 0;
    // Set up on one lane: the handshakes run the link's receiving group, which every lane of a
    // scope must join.
    static LinkBench* b;
    bench_run_lanes(1, [&](u32) {
        b = new LinkBench();
        b->link->times.enabled = 1;
        ready = b->ready;
    });
    bench_run_lanes(lanes, [&](u32) {
        for (u32 t = 0; t < kLinkTicks + kLinkWarm; t++) {
            if (is_main_thread()) {
                b->client_traffic();
                b->transport(true);
            }
            LANE_SYNC();
            auto t0 = std::chrono::steady_clock::now();
            net_link_run_receive(b->link);
            auto t1 = std::chrono::steady_clock::now();
            NetLinkStats before;
            if (is_main_thread()) net_link_totals(&before, b->link);
            LANE_SYNC();
            auto t2 = std::chrono::steady_clock::now();
            net_link_run_send(b->link);
            auto t3 = std::chrono::steady_clock::now();
            if (is_main_thread()) {
                NetLinkStats after;
                net_link_totals(&after, b->link);
                b->transport(true);
                auto f0 = std::chrono::steady_clock::now();
                u64 fb = b->floor_send();
                auto f1 = std::chrono::steady_clock::now();
                b->transport(true);
                if (t >= kLinkWarm) {
                    receive_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
                    send_ns.push_back(std::chrono::duration<double, std::nano>(t3 - t2).count());
                    floor_ns.push_back(std::chrono::duration<double, std::nano>(f1 - f0).count());
                    link_bytes +=
                        (double)(after.counters[NET_LINK_SNAPSHOT_BYTES] - before.counters[NET_LINK_SNAPSHOT_BYTES]);
                    floor_bytes += (double)fb;
                    const NetPhaseTimes* pt = &b->link->times;
                    for (u32 k = 0; k < 3 && k + 1 < pt->count; k++) {
                        step_ns[k] += (double)(pt->stamps[k + 1] - pt->stamps[k]);
                    }
                }
            }
            LANE_SYNC();
        }
    });
    bench_run_lanes(1, [&](u32) { delete b; });
    if (ready != kLinkConns || link_bytes == 0 || floor_bytes == 0) {
        state.SkipWithError(("connections ready: " + std::to_string(ready) + ", or nothing was sent").c_str());
        return;
    }
    std::vector<double> tick_ns(receive_ns.size());
    for (size_t i = 0; i < tick_ns.size(); i++) tick_ns[i] = receive_ns[i] + send_ns[i];
    BenchLoad load;
    bench_replay_ticks(state, &load, tick_ns);
    double sum_send = 0, sum_floor = 0;
    for (double v : send_ns) sum_send += v;
    for (double v : floor_ns) sum_floor += v;
    double link_rate = link_bytes / (sum_send / 1e3), floor_rate = floor_bytes / (sum_floor / 1e3);
    state.counters["receive_us"] = bench_median(receive_ns) / 1e3;
    state.counters["send_us"] = bench_median(send_ns) / 1e3;
    state.counters["floor_us"] = bench_median(floor_ns) / 1e3;
    state.counters["floor_B_per_us"] = floor_rate;
    // The "send" item hands the written snapshots to the sessions, as the floor does; the group
    // adds the budgets asked of every session's controller and the writer's bytes.
    double send_step_rate = link_bytes / (step_ns[2] / 1e3);
    state.counters["send_B_per_us"] = send_step_rate;
    state.counters["send/floor"] = send_step_rate / floor_rate;
    state.counters["group_B_per_us"] = link_rate;
    state.counters["group/floor"] = link_rate / floor_rate;
    const char* steps[3] = {"step link send begin us", "step snapshots us", "step send us"};
    for (u32 k = 0; k < 3; k++) state.counters[steps[k]] = step_ns[k] / send_ns.size() / 1e3;
    bench_load_report(state, &load, lanes);
}

// ---- Spatial grid ----

void BM_GridBoxQueryVsScan(benchmark::State& state) {
    const u32 n = 16384;
    std::vector<f32> pos(3 * n);
    std::vector<u64> ids(n);
    Pcg32 g;
    pcg32_seed(&g, 3, 9);
    for (u32 i = 0; i < n; i++) {
        for (u32 a = 0; a < 3; a++) pos[3 * i + a] = pcg32_range_f32(&g, 0, 1024);
        ids[i] = i;
    }
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    SpatialGridDesc desc = {{0, 0, 0}, {1024, 1024, 1024}, {32, 32, 32}, 0, 32};
    SpatialGrid grid;
    spatial_grid_init(&grid, &desc, n, 1, &alloc);
    SpatialInput span = {pos.data(), 12, ids.data(), n, nullptr, 0};
    std::vector<double> rebuild;
    for (u32 r = 0; r < 20; r++) {
        auto t0 = std::chrono::steady_clock::now();
        spatial_grid_update(&grid, &span, 1);
        auto t1 = std::chrono::steady_clock::now();
        rebuild.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    // A box of a quarter of the extent a side holds 1/64 of the bodies: about 256.
    const f32 lo[3] = {300, 500, 200}, hi[3] = {556, 756, 456};
    u64 expect = 0;
    for (u32 i = 0; i < n; i++) {
        const f32* p = &pos[3 * i];
        if (p[0] >= lo[0] && p[0] <= hi[0] && p[1] >= lo[1] && p[1] <= hi[1] && p[2] >= lo[2] && p[2] <= hi[2]) {
            expect += i + 1;
        }
    }
    u64 found = 0, hits = 0;
    auto count = [](const SpatialPoint* p, void* user) {
        ((u64*)user)[0] += p->id + 1;
        ((u64*)user)[1]++;
    };
    bench_pair(
        state, 64,
        [&] {
            u64 acc[2] = {0, 0};
            spatial_grid_query_box(&grid, lo, hi, count, acc);
            found = acc[0];
            hits = acc[1];
            return found == expect;
        },
        [&] {
            u64 sum = 0;
            for (u32 i = 0; i < n; i++) {
                const f32* p = &pos[3 * i];
                if (p[0] >= lo[0] && p[0] <= hi[0] && p[1] >= lo[1] && p[1] <= hi[1] && p[2] >= lo[2] &&
                    p[2] <= hi[2]) {
                    sum += i + 1;
                }
            }
            return sum == expect;
        });
    state.counters["results"] = (double)hits;
    state.counters["rebuild_us"] = bench_median(rebuild) / 1e3;
    spatial_grid_free(&grid, &alloc);
    arena_destroy(arena);
}

// ---- RPC messages ----

const u8 k_rpc_classes[4] = {0, 0, 1, 0};
NET_RPC(k_bench_rpc, .name = "BenchRpc", .type_hash = 7, .size = 16, .align = 4, .word_count = 4,
        .word_class = k_rpc_classes);
const NetComponentDesc* const k_bench_rpcs[1] = {&k_bench_rpc};

void BM_RpcReceive(benchmark::State& state) {
    const u32 deliver = (u32)state.range(0), messages = 64;
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    EcsWorld* world = ecs_world_create_default();
    NetRpcRegistry r;
    net_rpc_registry_init(&r, k_bench_rpcs, 1, world, &alloc);
    NetRpcLimiter l;
    net_rpc_limiter_init(&l, &r, 1, &alloc);
    Pcg32 g;
    pcg32_seed(&g, 11, 11);
    NetRpcQueue q = {};
    std::vector<std::vector<u8>> bytes;
    u32 calls_total = 0;
    while (bytes.size() < messages) {
        for (u32 k = 0; k < 64; k++) {
            u32 v[4] = {pcg32_range_u32(&g, 0, 1000), (u32) - (i32)pcg32_range_u32(&g, 0, 50), pcg32_next(&g), 0};
            net_rpc_push(&q, &r, &k_bench_rpc, v, nullptr, &alloc);
        }
        std::vector<u8> m(NET_RPC_MESSAGE_BYTES);
        u32 before = q.used, n = net_rpc_write_message(&q, m.data(), NET_RPC_MESSAGE_BYTES);
        (void)before;
        m.resize(n);
        bytes.push_back(m);
        BitReader rd;
        bit_reader_init(&rd, m.data(), n);
        bit_reader_read_u32(&rd, 8);
        calls_total += net_value_read_v1(&rd);
    }
    u64 total_bytes = 0;
    for (auto& m : bytes) total_bytes += m.size();
    std::vector<u8> copy(total_bytes);
    l.max_per_tick = deliver ? 0xFFFFFFFFu : 0;
    bench_pair(
        state, 1,
        [&] {
            net_rpc_limiter_tick(&l, 1);
            u32 ok = 1;
            for (auto& m : bytes) ok &= net_rpc_receive(&r, world, m.data(), (u32)m.size(), 0, nullptr, &alloc, &l);
            ok &= r.delivered_count == (deliver ? calls_total : 0);
            ok &= l.stats[NET_RPC_STAT_TICK] == 0 || !deliver;
            net_rpc_entities_destroy(&r, world, r.delivered_count);
            l.stats[NET_RPC_STAT_TICK] = 0;
            return ok != 0;
        },
        [&] {
            u64 at = 0;
            for (auto& m : bytes) {
                memcpy(copy.data() + at, m.data(), m.size());
                at += m.size();
            }
            benchmark::DoNotOptimize(copy.data());
            return copy[0] == NET_MESSAGE_RPC;
        });
    state.counters["calls"] = calls_total;
    state.counters["MB"] = total_bytes / 1e6;
    state.counters["messages_per_s"] = messages / (state.counters["ours_ns"] * 1e-9);
    state.counters["copy/ours"] = state.counters["peer/ours"];
    net_rpc_limiter_free(&l, &alloc);
    net_rpc_registry_free(&r, &alloc);
    ecs_world_destroy(world);
    arena_destroy(arena);
}

// ---- Lag-compensated cast ----

void bench_lag_lerp(void*, const void* from, const void* to, f32 t, f32, void* out) {
    const BenchBody *a = (const BenchBody*)from, *b = (const BenchBody*)to;
    BenchBody* o = (BenchBody*)out;
    for (u32 i = 0; i < 3; i++) o->p[i] = (b->p[i] - a->p[i]) * t + a->p[i];
    o->n = b->n;
}
const NetComponentDesc k_lag_bench_body = {.name = "BenchLagBody",
                                           .type_hash = 5,
                                           .size = sizeof(BenchBody),
                                           .align = 4,
                                           .word_count = 4,
                                           .field_count = 2,
                                           .word_field = k_body_fields,
                                           .word_class = k_body_classes,
                                           .interpolate = bench_lag_lerp,
                                           .layout_hash = 6};
NET_GHOST(k_bench_target, .name = "Target", .components = {&k_lag_bench_body}, .component_count = 1,
          .position = {1, 0, 0}, .lag_compensation = 1);
const NetGhostDesc* const k_target_types[1] = {&k_bench_target};
const NetcodeRegistry k_target_registry = {k_target_types, 1, nullptr, 0};

// 1,024 ghosts on a 32 x 32 lattice 8 units apart (y = 1), each drifting 0.01 along z per tick; one
// connection acknowledges every snapshot; the client shows the tick 6 before its newest and a half.
// Each ray runs along x through one lattice row; both sides must name the row's first ghost.
void BM_LagCast(benchmark::State& state) {
    const u32 side = 32, ghosts = side * side, ticks = 24;
    Arena* arena = arena_create_raw(QV_GB(4), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    EcsWorld* world = ecs_world_create_default();
    NetcodeServerDesc d = {};
    d.world = world;
    d.registry = &k_target_registry;
    d.max_ghosts = 2048;
    d.max_connections = 2;
    d.alloc = &alloc;
    const f32 space[6] = {0, 0, 0, 256, 8, 256};
    memcpy(d.play_space, space, sizeof(space));
    NetcodeServer* s = netcode_server_create(&d);
    u64 body = s->types[0].component_ids[0];
    NetLagHitbox hb = {};
    hb.shape.type = ColliderType_Sphere;
    hb.shape.sphere = {{0, 0, 0}, 0.5f};
    hb.rotation[3] = 1;
    netcode_server_lag_hitboxes(s, 0, &hb, 1);
    std::vector<EcsEntity> ents;
    for (u32 i = 0; i < ghosts; i++) {
        EcsEntity e = ecs_entity_create(world);
        BenchBody b = {{4.0f + 8.0f * (f32)(i % side), 1, 4.0f + 8.0f * (f32)(i / side)}, 0};
        NetGhost gh = {0, 0, 0, 0};
        ecs_set(world, e, body, &b);
        ecs_set(world, e, s->ghost_component, &gh);
        ents.push_back(e);
    }
    u32 row = net_server_connection_open(s);
    s->connections[row].hello_seen = s->connections[row].ready = 1;
    std::vector<u8> buffer(9600);
    for (u32 t = 1; t <= ticks; t++) {
        for (u32 i = 0; i < ghosts && t > 1; i++) {
            BenchBody b = *(const BenchBody*)ecs_get(world, ents[i], body);
            b.p[2] += 0.01f;
            b.n = t;
            ecs_set(world, ents[i], body, &b);
        }
        bench_run_lanes(1, [&](u32) { netcode_server_step(s, t); });
        net_server_snapshot_write(s, row, buffer.data(), (u32)buffer.size());
        s->connections[row].acked_tick = t;
        s->connections[row].acked_mask[0] = s->connections[row].acked_mask[1] = ~0ull;
    }
    NetLagViewRecord* ring = net_lag_view_ring(s, row);
    ring[ticks & 63] = {ticks, ticks, ticks - 6, 0x8000, ticks};
    NetLagQuery q = {};
    net_lag_rewind(&q.view, s, row, ticks, 0);
    // The rows' first ghosts, and a physics world of static spheres where the ghosts stand now.
    std::vector<u32> first_id(side);
    std::vector<PhysicsHandle> first_body(side);
    PhysicsWorld* present = nullptr;
    bench_run_lanes(1, [&](u32) {
        PhysicsWorldDesc pd = {};
        present = physics_world_create(&pd);
        for (u32 i = 0; i < ghosts; i++) {
            const NetGhost* gh = (const NetGhost*)ecs_get(world, ents[i], s->ghost_component);
            const BenchBody* b = (const BenchBody*)ecs_get(world, ents[i], body);
            PhysicsShapeDesc sphere = {};
            sphere.collider.type = ColliderType_Sphere;
            sphere.collider.sphere = {{0, 0, 0}, 0.5f};
            sphere.rotation = quat{0, 0, 0, 1};
            sphere.density = 1;
            PhysicsBodyDesc bd = {};
            bd.position = v3{b->p[0], b->p[1], b->p[2]};
            bd.rotation = quat{0, 0, 0, 1};
            bd.shapes = &sphere;
            bd.shape_count = 1;
            PhysicsHandle h = physics_body_create(present, &bd);
            if (i % side == 0) {
                first_id[i / side] = gh->id;
                first_body[i / side] = h;
            }
        }
        physics_world_step(present, 0.0f);
    });
    const u32 rays = 64;
    bench_pair(
        state, 1,
        [&] {
            u32 ok = 1;
            for (u32 k = 0; k < rays; k++) {
                u32 lane = k % side;
                f32 z = 4.0f + 8.0f * lane + 0.01f * (ticks - 7);
                const f32 from[3] = {-10, 1, z}, to[3] = {300, 1, z};
                NetLagHit hit;
                ok &= net_lag_cast(s, &q, nullptr, nullptr, from, to, &hit) && hit.ghost == first_id[lane];
            }
            return ok != 0;
        },
        [&] {
            u32 ok = 1;
            for (u32 k = 0; k < rays; k++) {
                u32 lane = k % side;
                f32 z = 4.0f + 8.0f * lane + 0.01f * (ticks - 7);
                PhysicsQueryHit h;
                ok &= physics_world_raycast(present, v3{-10, 1, z}, v3{310, 0, 0}, 0, &h) &&
                      ((u64)h.shape.generation << 32 | h.shape.body) == first_body[lane];
            }
            return ok != 0;
        });
    state.counters["hitboxes"] = ghosts;
    state.counters["ours_us_per_ray"] = state.counters["ours_ns"] / rays / 1e3;
    state.counters["peer_us_per_ray"] = state.counters["peer_ns"] / rays / 1e3;
    state.counters["ours/peer"] = state.counters["ours_ns"] / state.counters["peer_ns"];
    bench_run_lanes(1, [&](u32) { physics_world_destroy(present); });
    netcode_server_destroy(s);
    ecs_world_destroy(world);
    arena_destroy(arena);
}

// ---- Command packets ----

const u8 k_cmd_fields[2] = {0, 1};
const u8 k_cmd_classes[2] = {0, 1};
NET_INPUT(k_bench_cmd, .name = "BenchCommand", .type_hash = 5, .size = 8, .align = 4, .word_count = 2,
          .field_count = 2, .word_field = k_cmd_fields, .word_class = k_cmd_classes, .layout_hash = 6);
NET_GHOST(k_bench_pilot, .name = "Pilot", .components = {&k_bench_body}, .component_count = 1, .input = &k_bench_cmd);
const NetGhostDesc* const k_pilot_types[1] = {&k_bench_pilot};
const NetcodeRegistry k_pilot_registry = {k_pilot_types, 1, nullptr, 0};

// 256 command packets of one connection that owns 16 pilots, each packet with four inputs per
// pilot (the axis moving, the buttons changing every eighth tick), as a client writes them; read by
// the server's command-packet reader beside copying the same bytes.
void BM_CommandPacketRead(benchmark::State& state) {
    const u32 pilots = 16, packets = 256;
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    EcsWorld* world = ecs_world_create_default();
    NetcodeServerDesc d = {};
    d.world = world;
    d.registry = &k_pilot_registry;
    d.max_ghosts = 1024;
    d.max_connections = 4;
    d.alloc = &alloc;
    NetcodeServer* server = netcode_server_create(&d);
    u32 row = net_server_connection_open(server);
    server->connections[row].hello_seen = server->connections[row].ready = 1;
    u64 body = server->types[0].component_ids[0];
    std::vector<EcsEntity> ents;
    for (u32 i = 0; i < pilots; i++) {
        EcsEntity e = ecs_entity_create(world);
        BenchBody b = {{1.0f * i, 1, 0}, 0};
        NetGhost gh = {0, 0, 0, row + 1};
        ecs_set(world, e, body, &b);
        ecs_set(world, e, server->ghost_component, &gh);
        ents.push_back(e);
    }
    netcode_server_step(server, 1);
    NetGhostType types[1];
    net_ghost_types_register(types, k_pilot_types, 1, nullptr, &alloc);
    NetcodeClient client = {};
    client.alloc = &alloc;
    client.types = types;
    client.type_count = 1;
    client.history_count = 4;
    client.time.started = 1;
    for (u32 i = 0; i < pilots; i++) {
        const NetGhost* gh = (const NetGhost*)ecs_get(world, ents[i], server->ghost_component);
        net_client_owned_add(&client, gh->id, gh->spawn_tick, 0, 0);
    }
    std::vector<std::vector<u8>> bytes;
    u64 total = 0;
    for (u32 k = 0; k < packets; k++) {
        u32 tick = 100 + k;
        client.time.predicted_tick = tick;
        client.acked_tick = tick - 4;
        client.acked_window[0] = ~0ull;
        client.acked_window[1] = ~0ull;
        for (u32 i = 0; i < pilots; i++) {
            const u32 w[2] = {(u32)(1000 + 37 * i + 5 * k), (k / 8) & 3};
            net_client_input_store(&client, &client.owned[i], tick, w);
        }
        std::vector<u8> p(1200);
        p.resize(net_command_packet_write(&client, p.data(), (u32)p.size()));
        total += p.size();
        bytes.push_back(p);
    }
    std::vector<u8> copy(1200);
    const u32 last = 100 + packets - 1;
    bench_pair(
        state, 1,
        [&] {
            server->connections[row].command_tick = 0;
            for (const auto& p : bytes) net_server_receive_commands(server, row, p.data(), (u32)p.size());
            const u32* ring = net_ghost_input_ring(server, client.owned[0].id);
            return ring && ring[last % 64] == last;
        },
        [&] {
            u32 sum = 0;
            for (const auto& p : bytes) {
                memcpy(copy.data(), p.data(), p.size());
                benchmark::DoNotOptimize(copy.data());
                sum += copy[0];
            }
            return sum == 2 * packets;
        });
    state.counters["packet_bytes"] = (double)total / packets;
    state.counters["packets_per_s"] = 1e9 * packets / state.counters["ours_ns"];
    net_client_owned_free(&client);
    net_ghost_types_free(types, 1, &alloc);
    netcode_server_destroy(server);
    ecs_world_destroy(world);
    arena_destroy(arena);
}


// ---- The client ----

NET_GHOST(k_bench_drifter, .name = "Drifter", .components = {&k_bench_body}, .component_count = 1,
          .prediction = NET_PREDICT_ALL);
const NetGhostDesc* const k_drifter_types[1] = {&k_bench_drifter};
const NetcodeRegistry k_drifter_registry = {k_drifter_types, 1, nullptr, 0};

// A server of `ghosts` drifters with one ready connection, and what it sent that connection.
struct ClientBenchServer {
    EcsWorld* world = ecs_world_create_default();
    Arena* arena = arena_create_raw(QV_GB(4), 0);
    Allocator alloc;
    NetcodeServer* server;
    u32 row;
    u64 body;
    std::vector<EcsEntity> ents;
    u32 tick = 0;
    explicit ClientBenchServer(u32 ghosts) {
        arena_allocator(&alloc, arena);
        NetcodeServerDesc d = {};
        d.world = world;
        d.registry = &k_drifter_registry;
        d.max_ghosts = 2 * ghosts;
        d.max_connections = 2;
        d.alloc = &alloc;
        server = netcode_server_create(&d);
        row = net_server_connection_open(server);
        server->connections[row].hello_seen = server->connections[row].ready = 1;
        body = server->types[0].component_ids[0];
        for (u32 i = 0; i < ghosts; i++) {
            EcsEntity e = ecs_entity_create(world);
            BenchBody b = {{1.0f * i, 1, 0}, 0};
            NetGhost g = {0, 0, 0, 0};
            ecs_set(world, e, body, &b);
            ecs_set(world, e, server->ghost_component, &g);
            ents.push_back(e);
        }
    }
    ~ClientBenchServer() {
        netcode_server_destroy(server);
        ecs_world_destroy(world);
        arena_destroy(arena);
    }
    // The first `moving` ghosts move (all at one speed when uniform); one tick; the snapshot.
    std::vector<u8> step(u32 moving, u32 uniform = 0) {
        tick++;
        for (u32 i = 0; i < moving && i < ents.size(); i++) {
            BenchBody b = *(const BenchBody*)ecs_get(world, ents[i], body);
            b.p[0] += uniform ? 0.01f : 0.01f * (1 + i % 7);
            b.n = tick;
            ecs_set(world, ents[i], body, &b);
        }
        bench_run_lanes(1, [&](u32) { netcode_server_step(server, tick); });
        std::vector<u8> m(1 << 17);
        m.resize(net_server_snapshot_write(server, row, m.data(), (u32)m.size()));
        return m;
    }
    std::vector<u32> states() const {
        std::vector<u32> out;
        for (EcsEntity e : ents) {
            const NetGhost* g = (const NetGhost*)ecs_get(world, e, server->ghost_component);
            const u32* w = net_ghost_state_at(server, &server->ghosts[g->id], tick);
            out.insert(out.end(), w, w + 4);
        }
        return out;
    }
};

struct ClientBenchClient {
    EcsWorld* world = ecs_world_create_default();
    Arena* arena = arena_create_raw(QV_GB(1), 0);
    Allocator alloc;
    NetcodeClient* c;
    ClientBenchClient(u32 max_ghosts) {
        arena_allocator(&alloc, arena);
        NetcodeClientDesc d = {};
        d.world = world;
        d.registry = &k_drifter_registry;
        d.max_ghosts = max_ghosts;
        d.alloc = &alloc;
        c = netcode_client_create(&d);
    }
    ~ClientBenchClient() {
        netcode_client_destroy(c);
        ecs_world_destroy(world);
        arena_destroy(arena);
    }
    // One frame: the snapshot in, the update, the command packet back (when a server is given).
    void frame(const std::vector<u8>& m, u32 n, NetcodeServer* server = nullptr, u32 row = 0) {
        if (!m.empty()) net_client_receive(c, m.data(), (u32)m.size());
        netcode_client_update(c, 1.0f / 60, 1000000ull + 16667ull * n);
        if (!server) return;
        u8 p[1200];
        u32 k = net_command_packet_write(c, p, sizeof p);
        if (k) net_server_receive(server, row, p, k);
    }
    u32 holds(const std::vector<u32>& states, const ClientBenchServer& s) const {
        for (u32 i = 0; i < s.ents.size(); i++) {
            const NetGhost* g = (const NetGhost*)ecs_get(s.world, s.ents[i], s.server->ghost_component);
            const NetClientSlot* slot = &c->slots[g->id];
            if (!slot->in_use || memcmp(slot->values + 4ull * slot->head, &states[4ull * i], 16) != 0) return 0;
        }
        return 1;
    }
};

// The frames both decode-and-apply rows replay: a server's snapshots of 1,024 moving ghosts, its
// states at each, and those states sent whole (ZSTD level 1); and the peer, which decompresses the
// timed frames through one context made before the row, as our client keeps its memory from frame
// to frame, and through ZSTD_decompress, which makes and frees a context each call (oneshot_ns).
struct ClientDecodeFrames {
    static const u32 ghosts = 1024, frames = 48, warm = 8, timed = frames - warm;
    ClientBenchServer s{ghosts};
    std::vector<std::vector<u8>> snapshots, packed;
    std::vector<size_t> packed_sizes;
    std::vector<std::vector<u32>> full;
    std::vector<u32> unpacked;
    std::vector<double> oneshot_ns;
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    u64 snapshot_bytes = 0;
    u32 recorded = 0;  // the recording client holds the server's last states
    ClientDecodeFrames() {
        ClientBenchClient recorder(2 * ghosts);
        for (u32 f = 0; f < frames; f++) {
            std::vector<u8> m = s.step(ghosts);
            recorder.frame(m, f, s.server, s.row);
            snapshots.push_back(m);
            full.push_back(s.states());
            std::vector<u8> z(ZSTD_compressBound(full.back().size() * 4));
            packed_sizes.push_back(ZSTD_compress(z.data(), z.size(), full.back().data(), full.back().size() * 4, 1));
            packed.push_back(z);
            if (f >= warm) snapshot_bytes += m.size();
        }
        recorded = recorder.holds(full.back(), s);
        unpacked.resize(full[0].size());
    }
    ~ClientDecodeFrames() { ZSTD_freeDCtx(dctx); }
    // A client after the warm-up frames passes the row's check: the server's last states.
    u32 holds(const ClientBenchClient& c) const { return c.holds(full.back(), s) && c.c->time.interp_tick != 0; }
    static u64 now_us(u32 f) { return 1000000ull + 16667ull * f; }
    // The peer's timed frames through its context (ns), the one-shot call's beside it; outputs
    // checked after the clocks stop, as ours; -1 when they differ.
    double peer() {
        u32 ok = 1;
        const auto t0 = std::chrono::steady_clock::now();
        for (u32 f = warm; f < frames; f++) {
            size_t n = ZSTD_decompress(unpacked.data(), unpacked.size() * 4, packed[f].data(), packed_sizes[f]);
            ok &= n == unpacked.size() * 4;
        }
        const auto t1 = std::chrono::steady_clock::now();
        ok &= unpacked == full.back();
        unpacked.assign(unpacked.size(), 0);
        const auto t2 = std::chrono::steady_clock::now();
        for (u32 f = warm; f < frames; f++) {
            size_t n =
                ZSTD_decompressDCtx(dctx, unpacked.data(), unpacked.size() * 4, packed[f].data(), packed_sizes[f]);
            ok &= n == unpacked.size() * 4;
        }
        const auto t3 = std::chrono::steady_clock::now();
        ok &= unpacked == full.back();
        oneshot_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / timed);
        return ok ? std::chrono::duration<double, std::nano>(t3 - t2).count() : -1.0;
    }
    void report(benchmark::State& state) const {
        u64 zstd_bytes = 0;
        for (u32 f = warm; f < frames; f++) zstd_bytes += packed_sizes[f];
        state.counters["snapshot_bytes"] = (double)snapshot_bytes / timed;
        state.counters["zstd_bytes"] = (double)zstd_bytes / timed;
        state.counters["oneshot_ns"] = bench_median(oneshot_ns);
        state.counters["oneshot/ours"] = bench_median(oneshot_ns) / state.counters["ours_ns"];
        state.counters["frame_us"] = state.counters["ours_ns"] / 1000.0;
    }
};

void BM_ClientDecodeApply(benchmark::State& state) {
    ClientDecodeFrames d;
    if (!d.recorded) {
        state.SkipWithError("the recording client does not hold the server's states");
        return;
    }
    // Ours is the update alone (scan, decode, commit, the frame step and the apply); the receive
    // before it (the message copied into the client's queue) is timed with it as the whole frame.
    std::vector<double> whole_ns;
    bench_pair_timed(
        state, (int)d.timed,
        [&]() -> double {
            ClientBenchClient c(2 * d.ghosts);
            for (u32 f = 0; f < d.warm; f++) c.frame(d.snapshots[f], f);
            double update = 0;
            const auto t0 = std::chrono::steady_clock::now();
            for (u32 f = d.warm; f < d.frames; f++) {
                net_client_receive(c.c, d.snapshots[f].data(), (u32)d.snapshots[f].size());
                const auto u0 = std::chrono::steady_clock::now();
                netcode_client_update(c.c, 1.0f / 60, d.now_us(f));
                update += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - u0).count();
            }
            const auto t1 = std::chrono::steady_clock::now();
            whole_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / d.timed);
            return d.holds(c) ? update : -1.0;
        },
        [&] { return d.peer(); });
    d.report(state);
    state.counters["whole_us"] = bench_median(whole_ns) / 1000.0;
}

// The same frames on `lanes` lanes: the main lane receives each message, every lane runs the
// update. ours_ns (frame_us) is the main lane's update a frame from its start to the last
// barrier; lanes_cpu_us the lanes' thread processor time a frame summed (spins at the barriers
// count); the phases' shares of the frame from the client's phase stamps (main lane), each with
// the barrier wait after it (scan_us the message's head, decode_us the records' walk with the
// decode beside and after it). With the second argument 1 the lanes' waits are told the machine is
// free and every lane spins the longest budget at a wait before it sleeps: the split's own cost
// (by default a waiter spins 2 us, learning from late wake-ups, and sleeps at once while the
// machine's runnable threads outnumber its processors, so on a loaded machine every barrier a lane
// slept at costs a wake-up).
void BM_ClientDecodeApplyLanes(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0), spin = (u32)state.range(1);
    ClientDecodeFrames d;
    if (!d.recorded) {
        state.SkipWithError("the recording client does not hold the server's states");
        return;
    }
    std::vector<double> cpu_ns, scan_ns, decode_ns, commit_ns, apply_ns;
    if (spin) lane_load_force(0);
    bench_pair_timed(
        state, (int)d.timed,
        [&]() -> double {
            ClientBenchClient c(2 * d.ghosts);
            std::atomic<u64> cpu{0};
            double update = 0, phase[NET_CLIENT_PHASES] = {};
            bench_run_lanes(lanes, [&](u32) {
                const u32 main = tctx_current()->lane == 0;
                if (spin) tctx_current()->spin_budget = QV_LANE_SPIN_MAX_NS;
                for (u32 f = 0; f < d.frames; f++) {
                    if (f == d.warm) {
                        LANE_SYNC();
                        if (main) c.c->times[1].enabled = 1;
                    }
                    const u64 c0 = os_thread_cpu_time_ns();
                    std::chrono::steady_clock::time_point u0 = {};
                    if (main) {
                        net_client_receive(c.c, d.snapshots[f].data(), (u32)d.snapshots[f].size());
                        u0 = std::chrono::steady_clock::now();
                    }
                    netcode_client_update(c.c, 1.0f / 60, d.now_us(f));
                    if (f < d.warm) continue;
                    cpu += os_thread_cpu_time_ns() - c0;
                    if (!main) continue;
                    update += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - u0).count();
                    const NetPhaseTimes* t = &c.c->times[1];
                    for (u32 k = 0; k + 1 < t->count && k < NET_CLIENT_PHASES; k++)
                        phase[k] += (double)(t->stamps[k + 1] - t->stamps[k]);
                }
            });
            cpu_ns.push_back((double)cpu.load() / d.timed);
            // Rounds of scan, decode and commit, then the field, frame and apply steps.
            double round[3] = {};
            for (u32 k = 0; k < 12; k++) round[k % 3] += phase[k];
            scan_ns.push_back(round[0] / d.timed);
            decode_ns.push_back(round[1] / d.timed);
            commit_ns.push_back(round[2] / d.timed);
            apply_ns.push_back((phase[13] + phase[14]) / d.timed);

            return d.holds(c) ? update : -1.0;
        },
        [&] { return d.peer(); });
    if (spin) lane_load_force(-1);
    d.report(state);
    state.counters["lanes"] = lanes;
    state.counters["spin"] = spin;
    state.counters["lanes_cpu_us"] = bench_median(cpu_ns) / 1000.0;
    state.counters["peer/lanes_cpu"] = state.counters["peer_ns"] / bench_median(cpu_ns);
    state.counters["oneshot/lanes_cpu"] = state.counters["oneshot_ns"] / bench_median(cpu_ns);
    state.counters["scan_us"] = bench_median(scan_ns) / 1000.0;
    state.counters["decode_us"] = bench_median(decode_ns) / 1000.0;
    state.counters["commit_us"] = bench_median(commit_ns) / 1000.0;
    state.counters["frame_apply_us"] = bench_median(apply_ns) / 1000.0;
}

// 16 predicted ghosts; each call is one prediction step whose input mark rolls 8 ticks back.
void BM_ClientResimulate(benchmark::State& state) {
    const u32 ghosts = 16;
    ClientBenchServer s(ghosts);
    ClientBenchClient client(2 * ghosts);
    auto tick_fn = [](void* user, EcsWorld* world) {
        NetcodeClient* c = (NetcodeClient*)user;
        const NetPredict* p = c->predict;
        const u64 body = c->types[0].component_ids[0];
        for (u32 i = 0; i < p->count; i++) {
            BenchBody b = *(const BenchBody*)ecs_get(world, p->records[i].entity, body);
            b.p[0] += 0.01f;
            b.n = c->input_source.input_tick;
            ecs_set(world, p->records[i].entity, body, &b);
        }
    };
    u32 n = 0;
    auto frame = [&](u32 rollback) {
        client.frame(s.step(ghosts, 1), n++, s.server, s.row);  // the client's tick function moves them alike
        if (rollback && client.c->predict && client.c->predict->previous)
            client.c->rollback_mark = net_tick_sub(client.c->predict->previous, 6);  // 8 ticks with the new one
        double ns = 0;
        bench_run_lanes(1, [&](u32) {
            const auto t0 = std::chrono::steady_clock::now();
            netcode_client_tick(client.c, tick_fn, client.c, 1.0f / 60, 1.0f / 60);
            ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        });
        return ns;
    };
    for (u32 f = 0; f < 30; f++) frame(0);
    if (!client.c->predict || client.c->predict->count != ghosts) {
        state.SkipWithError("the client predicts fewer ghosts than it holds");
        return;
    }
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ns;
    u64 ticks = 0;
    for (auto _ : state) {
        bench_load_sample(&load);
        double t = frame(1);
        ticks += client.c->predict->resimulate;
        state.SetIterationTime(t / 1e9);
        ns.push_back(t);
    }
    state.counters["step_us"] = bench_median(ns) / 1000.0;
    state.counters["ticks_per_step"] = (double)ticks / (double)ns.size();
    state.counters["mispredicted"] = (double)netcode_client_predict_stats(client.c)[NET_PREDICT_MISPREDICTED];
    bench_load_report(state, &load, 1);
}

// Recording: the same frames of 1,024 moving ghosts decoded and applied by a client with a
// recorder attached (memory only, a keyframe every 2 s, so one whole keyframe of full rings falls
// in the 160 timed frames) beside one without; the hooks' own time per frame against the plain
// frame.
void BM_ClientRecord(benchmark::State& state) {
    const u32 ghosts = 1024, frames = 168, warm = 8;
    ClientBenchServer s(ghosts);
    ClientBenchClient acker(2 * ghosts);
    std::vector<std::vector<u8>> snapshots;
    std::vector<u32> last;
    for (u32 f = 0; f < frames; f++) {
        snapshots.push_back(s.step(ghosts));
        acker.frame(snapshots.back(), f, s.server, s.row);
    }
    last = s.states();
    std::vector<double> hook_ns;
    const auto run = [&](u32 record) -> double {
        ClientBenchClient c(2 * ghosts);
        NetcodeRecordDesc desc = {0, 2.0f, nullptr};
        NetcodeRecorder* r = record ? netcode_record_begin(c.c, &desc, &c.alloc) : nullptr;
        for (u32 f = 0; f < warm; f++) c.frame(snapshots[f], f);
        const u64 hooks0 = r ? r->hook_ns : 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (u32 f = warm; f < frames; f++) c.frame(snapshots[f], f);
        const auto t1 = std::chrono::steady_clock::now();
        u32 ok = c.holds(last, s);
        if (r) {
            hook_ns.push_back((double)(r->hook_ns - hooks0) / (frames - warm));
            ok &= r->frames == frames && r->segment_count >= 2;
            netcode_record_end(r);
        }
        return ok ? std::chrono::duration<double, std::nano>(t1 - t0).count() : -1.0;
    };
    bench_pair_timed(state, (int)(frames - warm), [&] { return run(1); }, [&] { return run(0); });
    state.counters["hooks_ns"] = bench_median(hook_ns);
    state.counters["hooks_share"] = bench_median(hook_ns) / state.counters["peer_ns"];
    state.counters["recorded_share"] = state.counters["ours_ns"] / state.counters["peer_ns"] - 1.0;
}

// Playback of a recording of 1,024 moving ghosts (keyframes every second, 240 frames): seeking to
// mark 200 (the keyframe at 180 restored, 20 marks replayed) beside straight play of the same
// clip from its start to that mark; both end at the live client's state hash of that frame.
void BM_ReplaySeek(benchmark::State& state) {
    const u32 ghosts = 1024, frames = 240, mark = 200;
    ClientBenchServer s(ghosts);
    ClientBenchClient live(2 * ghosts);
    NetcodeRecordDesc desc = {0, 1.0f, nullptr};
    NetcodeRecorder* r = netcode_record_begin(live.c, &desc, &live.alloc);
    std::vector<u64> hashes;
    for (u32 f = 0; f < frames; f++) {
        live.frame(s.step(ghosts), f, s.server, s.row);
        hashes.push_back(net_client_state_hash(live.c));
    }
    NetcodeClip* clip = netcode_clip_from_recorder(r, 0, &live.alloc);
    netcode_record_end(r);
    if (!clip || clip->tick_mark_count != frames) {
        state.SkipWithError("the recording made no clip of every frame");
        return;
    }
    const f32 at = (f32)((f64)(clip->tick_marks[mark].frame_time - clip->tick_marks[0].frame_time) * 1e-6);
    EcsWorld* world = ecs_world_create_default();
    NetcodePlaybackDesc pd = {clip, world, 0};
    NetcodePlayback* p = netcode_playback_begin(&pd, &live.alloc);
    const auto timed = [&](u32 straight) -> double {
        netcode_playback_step(p, 1000);  // at the end: both must load a keyframe again
        const auto t0 = std::chrono::steady_clock::now();
        if (straight) {
            netcode_playback_seek(p, 0);
            netcode_playback_step(p, at);
        } else {
            netcode_playback_seek(p, at);
            netcode_playback_step(p, 0);
        }
        const auto t1 = std::chrono::steady_clock::now();
        return net_client_state_hash(p->client) == hashes[mark]
                   ? std::chrono::duration<double, std::nano>(t1 - t0).count()
                   : -1.0;
    };
    bench_pair_timed(state, 1, [&] { return timed(0); }, [&] { return timed(1); });
    state.counters["seek_ms"] = state.counters["ours_ns"] / 1e6;
    state.counters["straight_ms"] = state.counters["peer_ns"] / 1e6;
    netcode_playback_end(p);
    ecs_world_destroy(world);
}

// ---- The runtime's whole frame ----

const u32 kRtConns = 256, kRtGhosts = 256, kRtLanes = 8, kRtFrames = 600, kRtWarm = 60;

// A player that says hello and then acknowledges every snapshot it receives (no inputs).
struct RtPlayer {
    NetUdpSocket udp;
    NetEndpoint endpoint;
    NetFragmentState fragments;
    u32 newest = 0;
    u64 window[2] = {};
    u8 epoch = 0;
    u32 said = 0;
    u64 snapshots = 0;
};

struct RuntimeBench {
    Arena* arena = arena_create_raw(QV_GB(16), 0);
    Allocator alloc;
    EcsWorld* world = nullptr;
    NetcodeRuntime* rt = nullptr;
    std::vector<EcsEntity> ghosts;
    std::vector<RtPlayer*> players;
    u64 body = 0;
    u32 moves = 0;
    u32 ready = 0;

    static void tick(void* user, EcsWorld* w) {
        RuntimeBench* b = (RuntimeBench*)user;
        b->moves++;
        for (u32 i = 0; i < b->ghosts.size(); i++) {
            BenchBody v = *(const BenchBody*)ecs_get(w, b->ghosts[i], b->body);
            v.p[0] = 32.0f + 16.0f * sinf(0.01f * (f32)(b->moves + i));
            v.n = b->moves;
            ecs_set(w, b->ghosts[i], b->body, &v);
        }
    }
    // Main lane of an 8-lane scope.
    void create() {
        arena_allocator(&alloc, arena);
        world = ecs_world_create_default();
        NetcodeDesc d = {};
        d.role = NETCODE_SERVER;
        d.world = world;
        d.registry = &k_walker_registry;
        d.tick_fn = tick;
        d.tick_user = this;
        d.protocol_id = 0x5156;
        d.server.bind_address = "127.0.0.1";
        d.server.desc = bench_walker_server_desc(world, &alloc, 1024, kRtConns, 512, 64);
        d.alloc = &alloc;
        rt = netcode_init(&d);
        body = rt->server->types[0].component_ids[0];
        for (u32 i = 0; i < kRtGhosts; i++) {
            const EcsEntity e = ecs_entity_create(world);
            BenchBody v = {{32.0f, 1.0f, 4.0f * (f32)(i % 16)}, 0};
            NetGhost g = {0, 0, 0, 0};
            ecs_set(world, e, body, &v);
            ecs_set(world, e, rt->server->ghost_component, &g);
            ghosts.push_back(e);
        }
    }
    void players_make() {
        for (u32 i = 0; i < kRtConns; i++) {
            u8 bytes[1024];
            NetcodeTicketRequest request = {};
            request.player_id = 100 + i;
            const u32 n = netcode_ticket_write(rt, &request, bytes, sizeof bytes);
            NetcodeTicket t;
            if (!n || !netcode_ticket_parse(bytes, n, &t)) return;
            RtPlayer* p = new RtPlayer();
            OsNetSocketDesc sd = {};
            os_net_address_parse("127.0.0.1", 0, &sd.local);
            NetSocket socket;
            if (!net_udp_socket_open(&p->udp, &sd, &alloc, &socket)) return;
            OsNetAddress server;
            os_net_address_parse("127.0.0.1", (u16)t.udp_port, &server);
            NetEndpointDesc cd;
            net_endpoint_desc_default(&cd);
            cd.token_app_id = t.protocol_id;
            net_client_init_udp(&p->endpoint, &cd, &alloc, &socket, &server, t.token, t.token_length, t.secret,
                                os_now_ns() / 1000, os_unix_time_ms() / 1000);
            players.push_back(p);
        }
    }
    void take(RtPlayer* p, const u8* data, u32 length) {
        if (length > 0 && data[0] == 7) {
            const u8* joined = nullptr;
            length = net_fragment_reassemble(&p->fragments, &alloc, data, length, &joined);
            data = joined;
        }
        if (length < 6 || data[0] != NET_MESSAGE_SNAPSHOT) return;
        const u32 tick = (u32)data[1] | (u32)data[2] << 8 | (u32)data[3] << 16 | (u32)data[4] << 24;
        p->snapshots++;
        p->epoch = data[5];
        if (!p->newest) {
            p->newest = tick;
        } else if (net_tick_newer(tick, p->newest)) {
            net_ack_window_shift(p->window, (u32)net_tick_distance(tick, p->newest), 1);
            p->newest = tick;
        } else {
            const u32 d = (u32)net_tick_distance(p->newest, tick);
            if (d >= 1 && d <= 128) p->window[(d - 1) / 64] |= 1ull << ((d - 1) % 64);
        }
    }
    // Main lane, between frames: every player's receive, hello, acknowledgement and flush.
    void players_step() {
        const u64 now = os_now_ns() / 1000;
        u8 hello[9] = {4};
        for (u32 k = 0; k < 8; k++) hello[1 + k] = (u8)(rt->server->registry_hash >> (8 * k));
        for (RtPlayer* p : players) {
            NetEndpoint* e = &p->endpoint;
            net_endpoint_update(e, now);
            NetEvent ev;
            while (net_endpoint_poll_event(e, &ev)) {
            }
            NetMessage m;
            while (net_endpoint_recv(e, &m)) {
                if (m.channel == rt->channel) take(p, m.data, m.length);
            }
            if (net_session_is_open(e, e->main_session)) {
                if (!p->said) p->said = net_session_send(e, e->main_session, rt->channel, hello, 9, 1) == 1;
                if (p->newest) {
                    u8 packet[64];
                    BitWriter w;
                    bit_writer_init(&w, packet, sizeof packet);
                    bit_writer_write(&w, NET_MESSAGE_COMMAND, 8);
                    NetCommandHeader h = {};
                    h.epoch = p->epoch;
                    h.has_snapshot = 1;
                    h.snapshot_tick = p->newest;
                    h.receipts[0] = p->window[0];
                    h.receipts[1] = p->window[1];
                    net_client_header_write(&w, &h);
                    net_session_send(e, e->main_session, rt->channel, packet, bit_writer_flush(&w), 0);
                }
            }
            net_endpoint_flush(e, now);
        }
        ready = 0;
        for (u32 r = 0; r < kRtConns; r++)
            ready += rt->server->connections[r].in_use && rt->server->connections[r].ready;
    }
    // The same work as one runtime frame with a tick, called step by step on every lane.
    void standalone_frame() {
        const u32 main = is_main_thread();
        const u64 now = os_now_ns() / 1000;
        net_host_run(&rt->host, now, NET_HOST_PASS_RECEIVE);
        if (main) netcode_server_events(rt);
        net_link_run_receive(rt->link);
        if (main) {
            net_inputs_schedule(rt->server, net_tick_add(rt->tick, 1));
            tick(this, world);
        }
        LANE_SYNC();
        const EcsFlushOptions step = {1.0f / 60, 1, 1};
        ecs_flush_ex(world, &step);
        if (main) rt->tick = net_tick_add(rt->tick, 1);
        LANE_SYNC();
        netcode_server_step(rt->server, rt->tick);
        // The link's sending group item by item (as its list runs it), the servings' processor
        // time taken on each lane.
        const NetPhaseItem* send;
        net_link_send_phases(rt->link, &send);
        if (main) send[0].run(send[0].user_data, 0, 1);
        LANE_SYNC();
        const ThreadContext* ctx = tctx_current();
        const u64 cpu0 = os_thread_cpu_time_ns();
        send[1].run(send[1].user_data, ctx->lane, ctx->lanes);
        serve_cpu_ns[ctx->lane] = os_thread_cpu_time_ns() - cpu0;
        LANE_SYNC();
        send[2].run(send[2].user_data, ctx->lane, ctx->lanes);
        LANE_SYNC();
        net_host_run(&rt->host, now, NET_HOST_PASS_FLUSH);
    }
    u64 serve_cpu_ns[kRtLanes] = {};
    u64 cache_hits() const {
        u64 n = 0;
        for (u32 r = 0; r < kRtConns; r++) n += rt->server->connections[r].ghost_cache_hits;
        return n;
    }
    void destroy() {
        for (RtPlayer* p : players) {
            net_endpoint_deinit(&p->endpoint);
            net_udp_socket_close(&p->udp);
            net_fragment_state_free(&p->fragments, &alloc);
            delete p;
        }
        netcode_shutdown(rt);
        ecs_world_destroy(world);
        arena_destroy(arena);
    }
};

static f64 rt_percentile(std::vector<double> v, f64 q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[(size_t)((f64)(v.size() - 1) * q)];
}

void BM_RuntimeFrame(benchmark::State& state) {
    static RuntimeBench* b;
    // The servings' and the send phase's own time summed over the lanes (no barrier waits).
    // and the servings' processor time over the lanes in the frames without the runtime.
    std::vector<double> frame_ns, standalone_ns, items_ns, frame_cpu_ns, serve_ns, send_ns, serve_cpu;
    double serve_step_ns[NET_TIME_FIELD + 1] = {};
    // Processor time of each lane in the last frame: what the frame's work costs whatever the
    // machine's other load does to its wall time.
    static u64 lane_cpu_ns[kRtLanes];
    std::vector<std::string> item_names[2] = {std::vector<std::string>(NETCODE_PHASES_MAX),
                                              std::vector<std::string>(NETCODE_PHASES_MAX)};
    std::vector<double> item_sum[2] = {std::vector<double>(NETCODE_PHASES_MAX),
                                       std::vector<double>(NETCODE_PHASES_MAX)};
    u32 ready = 0, ticked = 0;
    u64 bytes_before = 0, bytes_after = 0, starved = 0, hits_before = 0, hits_after = 0;
    BenchLoad load;
    bench_load_begin(&load);
    bench_run_lanes(kRtLanes, [&](u32) {
        if (is_main_thread()) {
            b = new RuntimeBench();
            b->create();
        }
        LANE_SYNC();
        // Open, then admit every player.
        for (u32 f = 0; f < 600; f++) {
            LANE_SYNC();
            const bool open = b->rt->opened;
            LANE_SYNC();
            if (open) break;
            netcode_update(b->rt, 1.0f / 60);
        }
        if (is_main_thread()) b->players_make();
        LANE_SYNC();
        const auto admit_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (u32 f = 0;; f++) {
            if (is_main_thread()) b->players_step();
            LANE_SYNC();
            const bool done = b->ready == kRtConns || std::chrono::steady_clock::now() > admit_until;
            LANE_SYNC();
            if (done) break;
            netcode_update(b->rt, 1.0f / 60);
        }
        if (is_main_thread()) {
            ready = b->ready;
            b->rt->times[0].enabled = b->rt->times[1].enabled = 1;
            for (u32 k = 0; k < 2; k++) {
                const NetPhaseItem* list;
                const u32 n = netcode_phase_list(b->rt, k, &list);
                for (u32 j = 0; j < n; j++) item_names[k][j] = list[j].name;
            }
        }
        LANE_SYNC();
        // Frames of one tick each at 60 ticks a second, taking turns between the runtime and the
        // steps called one by one; the players run between them.
        auto next = std::chrono::steady_clock::now();
        for (u32 f = 0; f < kRtFrames + kRtWarm; f++) {
            for (u32 side = 0; side < 2; side++) {
                const u32 which = side ^ (f & 1);
                if (is_main_thread()) {
                    next += std::chrono::microseconds(16667);
                    std::this_thread::sleep_until(next);
                    b->players_step();
                    if (f == kRtWarm && which == 0) {
                        NetLinkStats s;
                        bytes_before = net_link_totals(&s, b->rt->link)->counters[NET_LINK_SNAPSHOT_BYTES];
                        hits_before = b->cache_hits();
                    }
                    bench_load_sample(&load);
                }
                LANE_SYNC();
                auto t0 = std::chrono::steady_clock::now();
                const u64 cpu0 = os_thread_cpu_time_ns();
                if (which == 0)
                    netcode_update(b->rt, 1.0f / 60);
                else
                    b->standalone_frame();
                lane_cpu_ns[tctx_current()->lane] = os_thread_cpu_time_ns() - cpu0;
                LANE_SYNC();
                if (is_main_thread() && f >= kRtWarm) {
                    const double ns = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - t0)
                                          .count();
                    NetcodeLaneTimes lt;
                    netcode_server_lane_times(&lt, b->rt->server);
                    if (which == 0 && b->rt->frame_ticks) {
                        u64 serve = 0;
                        for (u32 k = NET_TIME_ACKS; k <= NET_TIME_FIELD; k++) {
                            serve += lt.sum[k];
                            serve_step_ns[k] += (double)lt.sum[k];
                        }
                        serve_ns.push_back((double)serve);
                        send_ns.push_back((double)lt.sum[NET_TIME_SEND]);
                    }
                    if (which == 1) {
                        standalone_ns.push_back(ns);
                        u64 cpu = 0;
                        for (u32 l = 0; l < kRtLanes; l++) cpu += b->serve_cpu_ns[l];
                        serve_cpu.push_back((double)cpu);
                    } else if (b->rt->frame_ticks) {
                        frame_ns.push_back(ns);
                        u64 cpu = 0;
                        for (u32 l = 0; l < kRtLanes; l++) cpu += lane_cpu_ns[l];
                        frame_cpu_ns.push_back((double)cpu);
                        ticked++;
                        const NetPhaseTimes* a = &b->rt->times[0];
                        const NetPhaseTimes* l = &b->rt->times[1];
                        items_ns.push_back((double)(a->stamps[a->count - 1] - a->stamps[0]) +
                                           (double)(l->stamps[l->count - 1] - l->stamps[0]));
                        for (u32 k = 0; k < 2; k++) {
                            const NetPhaseTimes* t = &b->rt->times[k];
                            for (u32 j = 0; j + 1 < t->count; j++)
                                item_sum[k][j] += (double)(t->stamps[j + 1] - t->stamps[j]);
                        }
                    }
                }
            }
        }
        if (is_main_thread()) {
            NetLinkStats s;
            net_link_totals(&s, b->rt->link);
            bytes_after = s.counters[NET_LINK_SNAPSHOT_BYTES];
            hits_after = b->cache_hits();
            starved = s.counters[NET_LINK_STARVED];
            b->destroy();
            delete b;
        }
    });
    if (ready != kRtConns || frame_ns.empty() || standalone_ns.empty()) {
        state.SkipWithError(("players ready: " + std::to_string(ready) + " of 256, or no frame ticked").c_str());
        return;
    }
    size_t i = 0;
    for (auto _ : state) state.SetIterationTime(frame_ns[i++ % frame_ns.size()] / 1e9);
    const double median = bench_median(frame_ns), standalone = bench_median(standalone_ns);
    state.counters["frame_p99_ms"] = rt_percentile(frame_ns, 0.99) / 1e6;
    state.counters["frame_median_ms"] = median / 1e6;
    state.counters["frame_cpu_median_ms"] = bench_median(frame_cpu_ns) / 1e6;
    state.counters["serve_lanes_median_ms"] = bench_median(serve_ns) / 1e6;
    state.counters["send_lanes_median_ms"] = bench_median(send_ns) / 1e6;
    state.counters["serve_cpu_median_ms"] = bench_median(serve_cpu) / 1e6;
    state.counters["standalone_median_ms"] = standalone / 1e6;
    state.counters["standalone_p99_ms"] = rt_percentile(standalone_ns, 0.99) / 1e6;
    state.counters["runtime/standalone"] = median / standalone;
    state.counters["items/frame"] = bench_median(items_ns) / median;
    state.counters["snapshot_KB_per_frame"] = (double)(bytes_after - bytes_before) / 1024.0 / (2.0 * kRtFrames);
    state.counters["starved_servings"] = (double)starved;
    // Entries a connection took from the per-ghost encoding cache per serving (of 256 ghosts).
    state.counters["cache_hits_per_serving"] = (double)(hits_after - hits_before) / (2.0 * kRtFrames * kRtConns);
    // The six items that took longest, per ticking frame (every item when QV_BENCH_ALL_ITEMS is set).
    std::vector<std::pair<double, std::string>> items;
    for (u32 k = 0; k < 2; k++) {
        for (u32 j = 0; j < NETCODE_PHASES_MAX; j++) {
            if (item_sum[k][j] > 0) items.push_back({item_sum[k][j], item_names[k][j]});
        }
    }
    std::sort(items.rbegin(), items.rend());
    for (size_t j = 0; j < items.size() && j < (getenv("QV_BENCH_ALL_ITEMS") ? 99 : 6); j++)
        state.counters["item " + items[j].second + " ms"] = items[j].first / ticked / 1e6;
    // And the servings' steps (their own time over the lanes, per ticking frame).
    static const char* const k_serve_steps[NET_TIME_FIELD + 1] = {
        "acks", "prepare", "choose", "entries", "chunk encode", "chunks", "chunk groups", "finish", "field"};
    for (u32 k = 0; getenv("QV_BENCH_ALL_ITEMS") && k <= NET_TIME_FIELD; k++) {
        if (serve_step_ns[k] > 0)
            state.counters["serve " + std::string(k_serve_steps[k]) + " ms"] = serve_step_ns[k] / ticked / 1e6;
    }
    bench_load_report(state, &load, kRtLanes);
}
}  // namespace

// The far field: 20,000 linear movers in far chains, one version of every chain a second, on 1 and
// 8 lanes: the bytes a client holding every version receives per far ghost per second, beside the
// same positions sent whole once a second through ZSTD_compress level 1 (same run), and the time to
// build every chain's version.
void BM_FieldFarChains(benchmark::State& state) {
    const u32 lanes = (u32)state.range(0);
    BenchLoad load;
    bench_load_begin(&load);
    auto fig = net_field_movers::run(20000, 10, lanes, [](u32 n, auto&& fn) { bench_run_lanes(n, fn); });
    bench_load_sample(&load);
    const f64 per_version_ns = fig.encode_ns / (f64)fig.seconds;
    for (auto _ : state) state.SetIterationTime(per_version_ns / 1e9);
    state.counters["bytes_per_ghost_s"] = (f64)fig.field_bytes / (f64)fig.ghosts / (f64)fig.seconds;
    state.counters["zstd_bytes_per_ghost_s"] = (f64)fig.zstd_bytes / (f64)fig.ghosts / (f64)fig.seconds;
    state.counters["ratio_to_zstd"] = (f64)fig.field_bytes / (f64)fig.zstd_bytes;
    state.counters["encode_us"] = per_version_ns / 1e3;
    bench_load_report(state, &load, lanes);
}

// ---- The load generator ----

namespace {

struct BenchBotInput {
    u32 axis, buttons;
};
const u8 k_bot_in_fields[2] = {0, 1};
const u8 k_bot_in_classes[2] = {0, 1};
NET_INPUT(k_bench_bot_input, .name = "BenchBotInput", .type_hash = 0x91, .size = sizeof(BenchBotInput), .align = 4,
          .word_count = 2, .field_count = 2, .word_field = k_bot_in_fields, .word_class = k_bot_in_classes,
          .layout_hash = 0x92);
NET_GHOST(k_bench_bot, .name = "Bot", .components = {&k_bench_body}, .component_count = 1, .position = {1, 0, 0},
          .input = &k_bench_bot_input);
const NetGhostDesc* const k_bot_types[1] = {&k_bench_bot};
const NetcodeRegistry k_bot_registry = {k_bot_types, 1, nullptr, 0};
const u32 kBotLanes = 4, kBotTicks = 300, kBotPeerTicks = 120, kBotPeers = 4;
const u8 k_bot_key[32] = {9, 8, 7, 6, 5, 4, 3, 2, 1};

void bench_bot_input(void*, const NetLoadgenInputContext* c, void* out) {
    BenchBotInput* in = (BenchBotInput*)out;
    in->axis = c->tick;
    in->buttons = c->player & 15;
}

// A server runtime on 127.0.0.1 that gives every joined player one owned Bot ghost, and a load
// generator of sight-0 players on the UDP carrier against it, both on the same lanes.
struct BotsBench {
    Arena* arena = arena_create_raw(QV_GB(64), 0);
    Allocator alloc;
    EcsWorld* world = nullptr;
    NetcodeRuntime* rt = nullptr;
    NetLoadgen* g = nullptr;
    NetEndpointDesc net = {};
    std::vector<u64> spawned_for;
    u64 body = 0;
    // Full netcode clients (client runtimes on the same carrier) playing beside the bots.
    std::vector<EcsWorld*> peer_worlds;
    std::vector<NetcodeRuntime*> peers;
    std::vector<std::vector<u8>> tickets;
    // Main lane.
    void create(u32 players) {
        arena_allocator(&alloc, arena);
        world = ecs_world_create_default();
        NetcodeDesc d = {};
        d.role = NETCODE_SERVER;
        d.world = world;
        d.registry = &k_bot_registry;
        d.protocol_id = 0x5157;
        d.server.bind_address = "127.0.0.1";
        d.server.token_key = k_bot_key;
        d.server.desc = bench_walker_server_desc(world, &alloc, 2 * players + 64, players + 16, 1024, 64);
        d.server.desc.registry = &k_bot_registry;
        d.alloc = &alloc;
        rt = netcode_init(&d);
    }
    // Main lane, once the server is open.
    void bots(u32 players) {
        body = rt->server->types[0].component_ids[0];
        spawned_for.assign(rt->max_connections, 0);
        u8 bytes[1024];
        NetcodeTicketRequest request = {};
        request.player_id = 1;
        const u32 n = netcode_ticket_write(rt, &request, bytes, sizeof bytes);
        NetcodeTicket t;
        if (!n || !netcode_ticket_parse(bytes, n, &t)) return;
        net_endpoint_desc_default(&net);
        net.token_app_id = t.protocol_id;
        net.send_rate = 98304;
        net.send_interval_us = rt->tick_us;
        NetLoadgenDesc ld = {};
        ld.players = players;
        ld.first_client_id = 5000;
        os_net_address_parse("127.0.0.1", (u16)t.udp_port, &ld.server_address);
        ld.net = &net;
        ld.key = k_bot_key;
        ld.protocol = t.protocol_id;
        ld.unix_time = netcode_unix_seconds();
        ld.token_expiry = ld.unix_time + 3600;
        ld.schema_hash = netcode_schema_hash(&k_bot_registry);
        ld.channel = (u8)rt->channel;
        ld.lanes = kBotLanes;
        ld.tick_us = rt->tick_us;
        ld.registry = &k_bot_registry;
        ld.input_callback = bench_bot_input;
        ld.use_udp_carrier = 1;
        g = net_loadgen_create(&ld, &alloc);
        for (u32 i = 0; i < kBotPeers; i++) {
            request.player_id = 100 + i;
            const u32 length = netcode_ticket_write(rt, &request, bytes, sizeof bytes);
            tickets.emplace_back(bytes, bytes + length);
            EcsWorld* w = ecs_world_create_default();
            NetcodeDesc cd = {};
            cd.role = NETCODE_CLIENT;
            cd.world = w;
            cd.registry = &k_bot_registry;
            cd.protocol_id = 0x5157;
            cd.client.ticket = tickets.back().data();
            cd.client.ticket_len = length;
            cd.client.udp_carrier = 1;
            cd.alloc = &alloc;
            NetcodeRuntime* peer = netcode_init(&cd);
            if (!peer) continue;
            peer_worlds.push_back(w);
            peers.push_back(peer);
        }
    }
    u32 peers_running() const {
        u32 n = 0;
        for (NetcodeRuntime* p : peers) {
            const NetcodeClient* c = netcode_client(p);
            n += netcode_state(p) == NETCODE_RUNNING && c && c->owned_count == 1 && c->acked_tick != 0;
        }
        return n;
    }
    // Main lane between frames: an owned ghost for every connection that joined.
    void spawn_joined() {
        for (u32 row = 0; row < rt->max_connections; row++) {
            const u64 e = rt->conn_entities[row];
            if (!e || spawned_for[row] == e) continue;
            spawned_for[row] = e;
            const EcsEntity ghost = ecs_entity_create(world);
            BenchBody v = {{16.0f * (f32)(row % 64), 1.0f, 16.0f * (f32)(row / 64)}, 0};
            NetGhost gh = {0, 0, 0, row + 1};
            ecs_set(world, ghost, body, &v);
            ecs_set(world, ghost, rt->server->ghost_component, &gh);
        }
    }
    void destroy() {
        for (NetcodeRuntime* p : peers) netcode_shutdown(p);
        for (EcsWorld* w : peer_worlds) ecs_world_destroy(w);
        net_loadgen_destroy(g);
        netcode_shutdown(rt);
        ecs_world_destroy(world);
        arena_destroy(arena);
    }
};

// The peer: a full netcode client (receive, the whole update, the command packet) and a load
// generator player (its snapshot scan and command packet) fed the same snapshots of a server with
// the same ghosts, each cut to the bytes a bot received per snapshot in the live run.
struct BotsPeer {
    double client_ns = 0, loadgen_ns = 0;
    u32 frames = 0;
};

BotsPeer bots_peer(u32 ghosts, u32 budget) {
    BotsPeer out;
    EcsWorld* world = ecs_world_create_default();
    Arena* arena = arena_create_raw(QV_GB(8), 0);
    Allocator alloc;
    arena_allocator(&alloc, arena);
    NetcodeServerDesc sd = bench_walker_server_desc(world, &alloc, 2 * ghosts, 2, 1024, 64);
    sd.registry = &k_bot_registry;
    NetcodeServer* server = netcode_server_create(&sd);
    const u32 row = net_server_connection_open(server);
    server->connections[row].hello_seen = server->connections[row].ready = 1;
    const u64 body = server->types[0].component_ids[0];
    for (u32 i = 0; i < ghosts; i++) {
        const EcsEntity e = ecs_entity_create(world);
        BenchBody v = {{16.0f * (f32)(i % 64), 1.0f, 16.0f * (f32)(i / 64)}, 0};
        NetGhost gh = {0, 0, 0, i == ghosts / 2 ? row + 1 : 0};
        ecs_set(world, e, body, &v);
        ecs_set(world, e, server->ghost_component, &gh);
    }
    EcsWorld* client_world = ecs_world_create_default();
    NetcodeClientDesc cd = {};
    cd.world = client_world;
    cd.registry = &k_bot_registry;
    cd.max_ghosts = 2 * ghosts;
    cd.alloc = &alloc;
    NetcodeClient* client = netcode_client_create(&cd);
    NetEndpointDesc net;
    net_endpoint_desc_default(&net);
    NetLoadgenDesc ld = {};
    ld.players = 1;
    ld.lanes = 1;
    ld.net = &net;
    ld.key = k_bot_key;
    ld.registry = &k_bot_registry;
    ld.input_callback = bench_bot_input;
    NetLoadgen* g = net_loadgen_create(&ld, &alloc);
    NetLoadgenPlayer* p = &g->players[0];
    for (u32 tick = 1; tick <= kBotPeerTicks; tick++) {
        bench_run_lanes(1, [&](u32) { netcode_server_step(server, tick); });
        std::vector<u8> m(budget);
        m.resize(net_server_snapshot_write(server, row, m.data(), (u32)m.size()));
        if (m.empty()) continue;
        const auto t0 = std::chrono::steady_clock::now();
        net_client_receive(client, m.data(), (u32)m.size());
        netcode_client_update(client, 1.0f / 60, 1000000ull + 16667ull * tick);
        u8 packet[1200];
        const u32 k = net_command_packet_write(client, packet, sizeof packet);
        const auto t1 = std::chrono::steady_clock::now();
        p->last_tick = tick;
        net_loadgen_scan_snapshot(g, p, m.data(), (u32)m.size());
        net_loadgen_write_commands(g, &g->lanes[0], p, 0, tick);
        const auto t2 = std::chrono::steady_clock::now();
        if (k) net_server_receive(server, row, packet, k);
        if (tick > kBotPeerTicks / 4) {
            out.client_ns += (double)std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
            out.loadgen_ns += (double)std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count();
            out.frames++;
        }
    }
    net_loadgen_destroy(g);
    netcode_client_destroy(client);
    netcode_server_destroy(server);
    ecs_world_destroy(client_world);
    ecs_world_destroy(world);
    arena_destroy(arena);
    return out;
}

}  // namespace

// Bots per machine: `players` sight-0 load-generator players on the UDP carrier against a server
// runtime on 127.0.0.1 (both on 4 lanes, 60 ticks a second paced by the wall clock), each owning one
// ghost and sending an input every tick: the players that stay connected, own their ghost and
// receive snapshots, the link's starved servings over 300 ticks (0 wanted), and the CPU of a bot per
// tick; beside it a full netcode client's per-frame CPU on the same snapshot stream (same ghost
// count, each snapshot cut to the bytes a bot received), with the load generator's reader and
// packet on the same bytes.
void BM_LoadgenBots(benchmark::State& state) {
    const u32 players = (u32)state.range(0);
    const u32 allowed = net_loadgen_raise_socket_limit();
    BenchLoad load;
    bench_load_begin(&load);
    static BotsBench* b;
    NetLoadgenStats admitted = {}, after = {};
    u64 starved_before = 0, starved_after = 0, bot_ns = 0;
    u32 measured_ticks = 0, ready = 0;
    u32 verdict = 0;  // the main lane's, for every lane: 0 go on, 1 start measuring, 2 stop
    u32 peers_ready = 0, peer_count = 0;
    std::atomic<u64> lane_ns{0}, peer_ns{0};
    bench_run_lanes(kBotLanes, [&](u32) {
        if (is_main_thread()) {
            b = new BotsBench();
            b->create(players);
        }
        LANE_SYNC();
        for (u32 f = 0; f < 600; f++) {
            LANE_SYNC();
            const bool open = b->rt->opened;
            LANE_SYNC();
            if (open) break;
            netcode_update(b->rt, 1.0f / 60);
        }
        if (is_main_thread()) b->bots(players);
        LANE_SYNC();
        if (!b->g) return;
        net_loadgen_open(b->g, net_now_us());
        u32 stepped = b->rt->tick;
        auto next = std::chrono::steady_clock::now();
        const auto admit_until = next + std::chrono::seconds(120);
        u32 phase = 0;  // 0 admitting, 1 measuring
        for (;;) {
            if (is_main_thread()) {
                next += std::chrono::microseconds(16667);
                std::this_thread::sleep_until(next);
                b->spawn_joined();
                if (phase == 0) {
                    net_loadgen_stats(&admitted, b->g);
                    peers_ready = b->peers_running();
                    ready = admitted.connected == players && admitted.own_ghost == players &&
                            admitted.receiving == players && peers_ready == b->peers.size();
                    verdict = ready ? 1 : std::chrono::steady_clock::now() > admit_until ? 2 : 0;
                    NetLinkStats s;
                    if (ready) starved_before = net_link_totals(&s, b->rt->link)->counters[NET_LINK_STARVED];
                } else {
                    verdict = measured_ticks >= kBotTicks ? 2 : 0;
                }
                bench_load_sample(&load);
            }
            LANE_SYNC();
            const u32 v = verdict;
            LANE_SYNC();
            if (v == 2) break;
            if (v == 1) phase = 1;
            netcode_update(b->rt, 1.0f / 60);
            for (NetcodeRuntime* peer : b->peers) {
                const auto t0 = std::chrono::steady_clock::now();
                netcode_update(peer, 1.0f / 60);
                if (phase == 1)
                    peer_ns += (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - t0)
                                   .count();
            }
            LANE_SYNC();
            const u32 tick = b->rt->tick;
            while (tick && stepped != tick) {
                stepped = net_tick_add(stepped, 1);
                const auto t0 = std::chrono::steady_clock::now();
                net_loadgen_step(b->g, net_now_us(), stepped);
                if (phase == 1)
                    lane_ns += (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - t0)
                                   .count();
                if (phase == 1 && is_main_thread()) measured_ticks++;
            }
            LANE_SYNC();
        }
        LANE_SYNC();
        if (is_main_thread()) {
            net_loadgen_stats(&after, b->g);
            peer_count = (u32)b->peers.size();
            peers_ready = b->peers_running();
            NetLinkStats s;
            starved_after = net_link_totals(&s, b->rt->link)->counters[NET_LINK_STARVED];
        }
        LANE_SYNC();
    });
    bot_ns = lane_ns.load();
    const u32 bytes_per_snapshot =
        after.snapshots ? (u32)((after.snapshot_bytes + after.snapshots - 1) / after.snapshots) : 1200;
    b->destroy();
    delete b;
    if (!ready || !measured_ticks) {
        state.SkipWithError(("bots admitted: " + std::to_string(admitted.connected) + " connected, " +
                             std::to_string(admitted.own_ghost) + " owning, of " + std::to_string(players))
                                .c_str());
        return;
    }
    const BotsPeer peer = bots_peer(players, bytes_per_snapshot);
    const double per_bot_tick_ns = (double)bot_ns / ((double)players * measured_ticks);
    // The client runtimes run one update a frame; a measured frame steps one tick.
    const double client_frame_ns = peer_count ? (double)peer_ns.load() / ((double)peer_count * measured_ticks) : 0;
    for (auto _ : state) state.SetIterationTime(per_bot_tick_ns / 1e9);
    state.counters["players_allowed"] = allowed;
    state.counters["connected"] = after.connected;
    state.counters["own_ghost"] = after.own_ghost;
    state.counters["receiving"] = after.receiving;
    state.counters["reconnects"] = after.reconnects;
    state.counters["starved_servings"] = (double)(starved_after - starved_before);
    state.counters["bot_us_per_tick"] = per_bot_tick_ns / 1e3;
    state.counters["client_us_per_frame"] = client_frame_ns / 1e3;
    state.counters["bot/client"] = client_frame_ns > 0 ? per_bot_tick_ns / client_frame_ns : 0;
    state.counters["peers_running"] = peers_ready;
    state.counters["reader_us_same_bytes"] = peer.frames ? peer.loadgen_ns / peer.frames / 1e3 : 0;
    state.counters["client_decode_us_same_bytes"] = peer.frames ? peer.client_ns / peer.frames / 1e3 : 0;
    state.counters["snapshot_bytes"] = bytes_per_snapshot;
    bench_load_report(state, &load, kBotLanes);
}

BENCHMARK(BM_EncodeVsZstd)->Arg(0)->Arg(1)->UseManualTime()->Iterations(60);
BENCHMARK(BM_DecodeVsZstd)->Arg(0)->Arg(1)->UseManualTime()->Iterations(60);
BENCHMARK(BM_ValueReads)->UseManualTime()->Iterations(60);
BENCHMARK(BM_ServerUpdate)->Arg(1)->Arg(8)->UseManualTime()->Iterations(kUpdateTicks);
BENCHMARK(BM_LinkPhases)->Arg(1)->Arg(8)->UseManualTime()->Iterations(kLinkTicks);
BENCHMARK(BM_GridBoxQueryVsScan)->UseManualTime()->Iterations(40);
BENCHMARK(BM_CommandPacketRead)->UseManualTime()->Iterations(200);
BENCHMARK(BM_FieldFarChains)->Arg(1)->Arg(8)->UseManualTime()->Iterations(10);
BENCHMARK(BM_RpcReceive)->Arg(0)->Arg(1)->UseManualTime()->Iterations(40);
BENCHMARK(BM_LagCast)->UseManualTime()->Iterations(40);
BENCHMARK(BM_ClientDecodeApply)->UseManualTime()->Iterations(20);
BENCHMARK(BM_ClientDecodeApplyLanes)->Args({4, 0})->Args({4, 1})->UseManualTime()->Iterations(20);
BENCHMARK(BM_ClientResimulate)->UseManualTime()->Iterations(200);
BENCHMARK(BM_ClientRecord)->UseManualTime()->Iterations(10);
BENCHMARK(BM_ReplaySeek)->UseManualTime()->Iterations(10);
BENCHMARK(BM_RuntimeFrame)->UseManualTime()->Iterations(kRtFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadgenBots)->Arg(1000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SnapshotBytes)
    ->ArgNames({"conns", "chunks", "ghosts", "preset", "lanes"})
    ->Args({64, 0, 4096, 0, 1})
    ->Args({64, 1, 4096, 0, 1})
    ->Args({256, 0, 4096, 0, 1})
    ->Args({256, 1, 4096, 0, 1})
    ->Args({1000, 1, 4096, 0, 1})
    ->Args({256, 0, 4096, 1, 1})
    ->Args({256, 1, 4096, 1, 1})
    ->Args({1000, 0, 20000, 0, 1})
    ->Args({1000, 1, 20000, 0, 1})
    ->Args({1000, 0, 20000, 1, 1})
    ->Args({1000, 1, 20000, 1, 1})
    ->Args({1000, 0, 20000, 0, 8})
    ->Args({1000, 1, 20000, 0, 8})
    ->UseManualTime()
    ->Iterations(kSnapTicks - kSnapWarm);
