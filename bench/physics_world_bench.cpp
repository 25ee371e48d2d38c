// The physics world's step against a textbook broadphase (sort and sweep on x, bench/physics_peers.h)
// on the same scene: 10k spheres and boxes spread over a static ground box. Each step 1000 of them
// (round robin) teleport by 0.3 units, past their fat boxes. Ours: the setters queue the moves and
// physics_world_step runs them on 1, 2, 4 or 8 lanes (stage 1 applies the commands, stage 2 finds
// the new pairs and makes their contacts, which stage 3 then updates; the tree rebuilds run beside
// them). The peer: the same 1000 boxes grown as our fat boxes are, the order on x kept by insertion
// sort, one sweep for every overlapping pair and the pairs with a moved member picked out on one
// lane. After the rounds the peer replays the ten steps before our last one: our last step's new
// pairs must be among its pairs, and each of its pairs must have a contact in our world (the step
// names only pairs without one yet). Both rows step with no time (dt = 0): the commands, the
// pairs, the contacts and the finalisation run, the solver's stages do not, so the bodies stay where
// the setters put them and the peer's replay sees the same boxes. Rounds of STEPS steps interleave the two,
// taking turns at going first; the row reports the median step time of each, the ratio (the peer's
// time over ours), the speed-up of our step over its one-lane time measured in the same process,
// our new pairs per second and the machine's load. The second row, stage 3 on a pile of convex
// shapes over a mesh or a terrain, the third, a settling pile asleep against awake, the scene rows
// (pyramids, towers, a drop of 10k boxes, a jointed chain) and ray-cast vehicles on a terrain or a
// mesh, and snapshot save and restore against memcpy are described where they start below.
//
// The CPU levels on the pyramids (scene rows 0 and 1, one lane): ms a step at sse42 / avx / avx2
// and avx2's speed-up over sse42, each the median of the rows' step_ms over interleaved runs under
// `taskset -c 2` on a shared 15-CPU machine (Zen 5; load in brackets), hashes equal at every level:
// - lane rows computed as vectors of the build's width, whole rows copied as vectors (9-11 runs,
//   load 7-11): before, pyramid 20 0.896 / 0.999 / 0.756 (1.19x), pyramid 40 2.805 / 3.740 /
//   3.078 (0.91x); after, pyramid 20 0.829 / 0.785 / 0.503 (1.65x), pyramid 40 3.151 / 3.107 /
//   2.228 (1.41x).
// - a reused manifold's anchors turned by each body's turn made unit once a pair, not once a
//   point: in a perf profile of pyramid 40 the refreshed separations fell from about 1,300-1,450
//   samples to 550 + 250 for the turns, at every level (step times within the noise; after, 9
//   runs, load 9-12: pyramid 20 0.70 / 0.67 / 0.52, pyramid 40 2.489 / 2.515 / 1.696 (1.47x)).
// - a bundle's bodies gathered and written back by transposing their states in blocks of the
//   lane width (4x4 or 8x8 words) instead of word by word (9 runs, load 9): pyramid 20 0.619 /
//   0.596 / 0.429 (1.44x), pyramid 40 2.312 / 2.286 / 1.542 (1.50x).
// - the kernels' pieces (gather, point separation, normal step, impulse, write-back) inlined into
//   the three kernels, rows kept in registers between them (9 runs, load 9-11): pyramid 20 0.502
//   / 0.495 / 0.398 (1.26x), pyramid 40 1.813 / 1.793 / 1.378 (1.32x). Every level gains (the
//   calls cost alike per row at either width, so sse42 gained most); main_cpu_ms, the main
//   lane's processor time in the step: pyramid 20 0.438 / 0.432 / 0.333 (1.32x), pyramid 40
//   1.743 / 1.721 / 1.312 (1.33x).
// Standing (15 runs, load 12-14): pyramid 20 0.495 / 0.492 / 0.394 (1.26x; main_cpu_ms 1.30x),
// pyramid 40 1.790 / 1.773 / 1.367 (1.31x; main_cpu_ms 1.33x). Where an avx2 step of pyramid 40
// spends its time (perf samples): the three contact kernels 29%, each 1.75-2.4x faster than at
// sse42; everything else runs one contact or one body at a time, alike at every level: the
// integration and finalisation of the bodies 23% (the gyroscopic step and its 3x3 solve, the
// rotation's integration), the narrowphase's reused manifolds 12%, the bundle lanes' preparation
// 10%, the lanes' wake-ups and barriers on one processor 6%. The kernels cannot fuse a multiply
// and an add: sse42 has no such instruction and a fused result rounds once where two operations
// round twice, so every level would have to emulate it to keep the same bits.
// Until the avx2 build went without FMA, g++ -O2 fused its vectorised quaternion products
// (vfmsubadd) despite -ffp-contract=off, so in release builds avx2's ragdolls, chains and cars
// drifted from sse42's (the pyramids happened to keep their hashes): ragdolls 1.84 ms at avx2
// against 2.36 at sse42 with equal hashes now; the pyramids' figures are unchanged by it (11
// runs, load 2: pyramid 20 0.533 / 0.521 / 0.423 (1.26x), pyramid 40 1.966 / 1.946 / 1.499
// (1.31x); a slower spell of the machine than the standing figures').
// - the bodies' velocity and position integration a lane width at a time (bodies with a force or
//   a locked axis still one by one), their states, poses and masses read by transposes of the
//   lane width (9 interleaved runs, load 7-9): before, pyramid 20 0.498 / 0.398 (sse42 / avx2,
//   1.25x; main_cpu_ms 1.29x), pyramid 40 1.919 / 1.455 (1.32x; 1.34x); after, pyramid 20 0.457
//   / 0.358 (1.28x; 1.33x), pyramid 40 1.733 / 1.302 (1.33x; 1.34x). Both levels gain alike on
//   pyramid 40 (sse42 integrates four bodies at a time); the finalisation and the bundle lanes'
//   preparation still run one body or one contact at a time.
//
// What world_bench_row times: the whole step (dt = 0: stage 1's 1000 moves, stage 2, stage 3 with
// the awake tree's rebuild and the contacts' updates, stages 4 and 6, the finalisation of the 10k
// bodies, stage 8), not stages 1-2 alone; s1_us, s2_us, s3_us and rest_us split it by lane 0's
// phase clock (stage 1 includes the step's opening barrier), cpu_us is every lane's processor
// time a step, outside_us what the row's clock holds besides the step. Until now the clock also
// held a lane scope opened and closed around every step, which woke and put back to sleep the
// lanes the scope left out (seven on one lane, four on four), and the main lane queuing all 1000
// moves: 0.3-0.4 ms a step on one lane and 0.2-0.25 ms on four, so the speed-up read higher than
// the step's own. Now one scope holds each run of STEPS steps and every lane queues its share of
// the moves into its own thread slot between steps (the commands are applied in body order, so
// the world is the same); outside_us is 6-20 us. 9 interleaved runs under `taskset -c 10-13`
// (load 7.5): before, 4.33 ms on one lane, 2.38 on four (1.94x); after, 3.95 and 2.14 (1.74x).
// Where four lanes lose against one (medians, load 5-7): stage 1 runs on one lane (0.21-0.24 ms
// of commands and 0.05 ms of the awake tree's refit sweep, 20% of a four-lane step), and the
// step's opening barrier sleeps when the machine is oversubscribed, waking 0.07-0.1 ms late; the
// lanes' shares of the walks, contacts and finalisation take 1.45-1.65x a quarter of their
// one-lane time (other programs share these processors, and the lanes read what others wrote);
// the waits after stage 1 and after the pair merge last 0.07-0.12 ms beyond the work they wait
// for, as a lane that yields gives its processor to another program.
// - stage 3's contact chunks each first help an open awake-tree rebuild (4,100 build leaves in
//   47 tasks here: 2 us to size one, 9 us to copy one; the plan itself 0.10-0.15 ms on the lane
//   that claims it), so the sizes and copies run beside the contacts instead of after the last
//   chunk. 11 interleaved runs (load 9.3): four lanes 2.35 -> 2.29 ms, one lane 4.34 -> 4.33,
//   speed-up 1.85x -> 1.95x, s3_us 881 -> 868, processor time alike (6.4 ms a four-lane step):
//   within the machine's noise (single runs 1.5-2.6x on either side). Standing, one run each
//   (load 6.8-7.4): 3.36 ms on one lane (the peer 3.51, ratio 1.05), 1.65 on two (1.92x), 1.93 on
//   four (1.78x; stage 1 and the barrier before it 0.57 ms of it), 1.36 on eight under
//   `taskset -c 6-13` (2.16x). Holding lanes in a spin at the opening barrier instead of letting
//   them sleep (a throwaway run) changed nothing: the stage-1 phase is long on four lanes because
//   lanes reach the barrier late, having yielded their processors in the previous step's waits.
//
// Stages 1-2 alone (s1_us + s2_us on four lanes against one_s1_us + one_s2_us; asked: >= 2.5x).
// At the last stop, on an idle machine under `taskset -c 4-7`: one lane 513 us (stage 1 172,
// stage 2 342), four lanes 460-480 (stage 1 288-305 with the opening barrier, stage 2 175-181),
// about 1.1x. Per-lane clocks put in for a throwaway build (4 lanes under `taskset -c 10-13`, load
// 11-30 on the shared machine, per step): lane 0 waits 0.13 ms at the opening barrier at load 11
// and 0.4-2.4 ms at load 24-30 (the other lanes, having yielded in the previous step's last wait,
// come back late to processors that other programs hold); the stage-1 task takes 0.23-0.43 ms on
// four lanes and 0.23-0.37 on one: the commands' apply 0.16-0.34, their gather and sort 0.01-0.02,
// the awake tree's refit of the marked nodes 0.055-0.068, the broadphase plan 0.003. In a perf
// profile of one lane, a teleport's apply is 40% its new fat boxes (shape pose, world box,
// margin), 33% the leaf's climb setting moved marks, the rest its handle, sim row and fat box.
// Stage 2: the lanes' pair walks sum to 0.47-0.62 ms on four lanes against 0.46-0.55 on one (the
// nodes and contacts they read sit in the caches of the lanes that wrote them last); lane 0's
// share 0.10-0.17; the merge on one lane (sort, contacts for ~150 new pairs) 0.021-0.038.
// - Each lane works out the new fat boxes of the teleports in its own thread slot before the
//   opening barrier, and stage 1 only compares and writes them; the apply loop prefetches each
//   command's handle entry, sim row, proxy word, fat box and leaf a few commands ahead (results
//   unchanged). The apply on the stage-1 lane 0.16-0.34 -> 0.08-0.16 ms on four lanes (one lane
//   0.16-0.28 -> 0.07-0.13, where the preparation's 0.10-0.12 only moves the work), each lane's
//   preparation 0.026-0.037 before the barrier; the stage-1 task on four lanes 0.23-0.34 ->
//   0.16-0.25.
// - Measured and taken back: the refit walking down the marks instead of sweeping every node
//   (0.052-0.085 ms against 0.060-0.065: the ~5k marked nodes cost what streaming the 20k does),
//   prefetching the pair walks' pushed pairs and each flush's pair-set probes, contacts and shapes
//   (walks 0.51-0.62 ms against 0.47-0.54), and prefetching two more levels of the leaves' climb.
// Medians of 5 interleaved runs against the previous binary, four lanes under `taskset -c 10-13`:
// at load 27.3-27.6 (every processor busy) one lane 0.734 -> 0.709 ms, four lanes stage 1 1.58 ->
// 1.26 ms and stage 2 0.386 -> 0.254, 0.37x -> 0.47x; at load 15.6-17.1 (processors 10-13 41-77%
// busy with other work) one lane 0.795 -> 0.833 ms, four lanes stage 1 0.579 -> 0.481 and stage 2
// 0.331 -> 0.320, 0.87x -> 1.04x. Four lanes lose most of it to the barrier's late wake-ups.
// Missed at rest too: with the one-lane apply of the commands the step's design has, stage 1
// keeps ~0.15 ms on one lane at four lanes (apply, refit, sort), so even with a free barrier and
// stage 2 at 4x (0.086 + the 0.025 merge) four lanes reach ~2.0x, not 2.5x.
// - The awake tree's refit after the commands shared by the lanes: the stage-1 lane cuts the
//   marked nodes into about eight subtrees a lane (breadth first from the root), the lanes fit
//   subtrees claimed from the broadphase's counter cell, and the lane that fits the last one fits
//   the nodes above them and makes the broadphase plan (the boxes are the sweep's bit for bit; one
//   lane keeps the sweep). First as a phase of its own after stage 1's wait: 5 interleaved runs
//   under `taskset -c 10-13` (load 6.9-7.7; the bench's oversubscribed counter 1.00 in every run:
//   with more runnable threads on the machine than the process's four processors, the opening
//   barrier's waiters sleep at once), four lanes stage 1 389 -> 338 us, stage 2 258 -> 223, one
//   lane 680 -> 670, stages 1-2 1.06x -> 1.23x (single runs 1.01-1.54x before, 1.11-1.31x after).
//   Then fitted by the lanes waiting for stage 1 inside that wait, and the last subtree's lane
//   completing stage 1, so no lane waits once more: 7 runs of the three binaries interleaved (load
//   13.0-17.0), stage 1 on four lanes 434 / 452 / 401 us (before / its own phase / in the wait),
//   stages 1-2 1.18x / 1.17x / 1.29x; one lane 0.81-0.98 ms in all three.
// - Measured and taken back: the teleports' path marks (a third of an apply) left in a list by
//   the apply and set by the lanes waiting for stage 1, a chunk of 64 leaves at a time, before
//   the refit's split (the list marked at once before any command that can change the tree's
//   shape). 7 runs of the three binaries interleaved (load 6.1-7.7): stages 1-2 1.34x before /
//   1.50x with the shared refit / 1.36x with the shared marks as well, stage 1 on four lanes 303 /
//   298 / 318 us: nothing beyond the refit's gain, one more hand-over inside the wait.
// Standing, 7 interleaved runs under `taskset -c 10-13`: at load 6.1-7.7 one lane's stage 1 and 2
// 0.21-0.38 and 0.39-0.58 ms, four lanes' 0.20-0.43 and 0.19-0.29 ms, stages 1-2 1.34x -> 1.50x
// (single runs 1.14-1.68x); at load 10.4-13.4 0.72x -> 0.73x, stage 1 on four lanes 0.32-1.67
// ms and stage 3 0.72-1.41 (one lane's 1.32-2.12), every lane's processor time 3.6-5.9 ms a step
// against one lane's 3.0-4.3. What four lanes lose there is the opening barrier: its waiters
// sleep at once whenever the machine has more runnable threads than the process's processors (the
// oversubscribed counter read 1.00 in every run of the session, so a wait that spins only when not
// oversubscribed would never spin on this row) and wake late on processors other programs hold;
// the waits after stage 1 and inside stage 2 yield them the same way. Eight lanes under `taskset
// -c 6-13`: 1.60x -> 1.44x (3 runs, load 9.2-9.7), 0.64x -> 0.57x (5 runs, load 10.3-12.4),
// single runs 0.37-1.94x: within the noise.
// The lane barrier's spinners offering their processor between rounds of checks past 1 us (two
// lanes of a scope can share a processor: the lanes run where the scheduler puts them), the whole
// machine, idle (load 5-9), 4 runs of each build taken in turn: four lanes' stage 1 249-326 ->
// 198-230 us, stage 2 193-232 -> 188-209, stages 1-2 1.17-1.69x -> 1.59-2.11x (whole step
// 1.70-2.67x -> 2.33-2.87x); eight lanes 1.44-1.66x -> 1.71-1.94x (3 runs); two lanes 1.02-1.31x
// and 1.03-1.55x, within the noise.
// The row also reports the median step's stages 1-2 (s12_med_us, one_s12_med_us, s12_speedup):
// the s1_us and s2_us counters are means, which a step that lost its processor moves by a
// millisecond, and single runs of the means spread 1.3-2.3x.
// - A step whose commands only move awake bodies held by the awake tree (every slot's moves
//   prepared by its lane, no stops, no sensors) has its apply shared by the lanes waiting for
//   stage 1: the stage-1 lane gathers and sorts, then the lanes apply chunks of about 64 sorted
//   commands claimed from the narrowphase's counter cell, each chunk starting where a body's
//   commands start, the marks above each leaf set atomically (the same marks in any order), and
//   the lane that applies the last chunk ends the command part (the refit shared as before).
//   Interleaved runs of the builds before and after, the whole machine: 6 runs at load 3.1,
//   median steps 548 -> 467 us on four lanes (one lane 834 / 864), s12_speedup 1.55x -> 1.75x,
//   stage 1 on four lanes 306 -> 261 us (means); 8 runs at load 4.3, means 1.52x -> 1.96x.
//   Phase stamps in a throwaway build (four lanes, load 3-6, per step): gather, keys and sort on
//   the stage-1 lane 17-30 us, the shared apply 90-190 us (0.3-0.6 us a command on a lane, where
//   one lane takes 0.25: the climb's loads and compare-exchanges go to nodes other lanes' caches
//   hold, and they are 87% of the apply's samples), the shared refit 35-65 us, the plan 7 us.
//   Measured and not kept: the leaf's own mark as a plain write (only the nodes above are
//   shared; 1.74x against 1.75x); each slot's moves applied as pushed by the lane that pushed and
//   prepared them when no body's moves lie in two slots (1.64x against 1.96x, 8 runs).
// - Such a batch of moves, on one lane or shared, enlarges its leaves as it goes and climbs from
//   up to 16 of them side by side every 64 leaves (a level of each climb a round, so that their
//   loads overlap; the marks are those of one climb after another). 6 runs of the three builds
//   interleaved (load 6-8): median steps on four lanes 663 / 558 / 504 us (before the shared
//   apply / shared / with the climbs side by side), one lane 1062 / 1036 / 1098, s12_speedup
//   1.67x / 1.85x / 2.04x. The leaves' own writes then wait for the climbs' flush too, their nodes
//   fetched side by side first (85% of a leaf's write was the wait for its node's line): 8 runs
//   interleaved (load 3.9-4.1), one lane 1262 -> 1139 us, four lanes 619 -> 610, s12_speedup
//   2.08x -> 1.90x: faster on either, and the one-lane step gains the more. The shared refit's
//   walk fetching the children's pair of each marked child it pushes: 8 runs interleaved (load
//   3.7-3.9), stage 1 on four lanes 252 -> 230 us (means), median steps 481 -> 471 us (one lane
//   982 / 988), s12_speedup 2.04x -> 2.10x (before the shared apply: 631 us, 1.62x). The shared
//   climbs' marks as plain atomic stores in place of compare-exchanges (only marks change a link
//   then, so racing lanes store the same word): 8 runs interleaved (load 7.9-8.2), stage 1 on
//   four lanes 256 -> 222 us, median steps 501 -> 465 (one lane 1035 / 1018), 1.94x -> 2.13x.
// Standing, against the build before the shared apply, runs taken in turn on the whole machine:
// four lanes, 8 runs at load 7.2, median steps 620 -> 498 us, one lane 1147 -> 1084,
// s12_speedup 1.79x -> 2.19x; 8 runs at load 2.5, 775 -> 515 us, one lane 1339 -> 1121, 1.72x ->
// 2.18x; eight lanes, 4 runs at load 2.3, 615 -> 420 us, one lane 1158 -> 1038, 1.80x -> 2.50x.
// The next machine (another 15-CPU VM) ran that build at 1.76-1.84x on four lanes and 2.23x on
// eight; the figures below are its own. Phase stamps in throwaway builds (four lanes, load 2-7,
// medians of each lane's steps):
// - The shared refit sweeps runs of consecutive pair slots backwards (about four a lane, claimed
//   from the broadphase's counter cell), as the one-lane refit sweeps the whole array: a marked
//   node whose child pair lies past its run, or whose child was deferred, is left to the lane that
//   sweeps the last run, which fits those highest first (the boxes are the sweep's). It replaces
//   the marked subtrees cut breadth first by the stage-1 lane and walked down one dependent load
//   at a time: the refit's phase 60 -> 30-40 us; 4 interleaved runs at load 4.2, s12_speedup
//   1.81x -> 1.94x (median steps 747 -> 655 us, one lane 1339 / 1264).
// - Each run records the lane that swept it, and stage 2's lanes first walk the sibling chunks
//   that start in their own runs (a claim flag a chunk), whose nodes they have just read: the
//   walks 194-207 -> 183-192 us a lane (two stamped runs each).
// - Contact creation fetches each new contact's shapes eight keys ahead, their bodies' records,
//   the pair set's bucket and the slot it will take four ahead, and the bodies' list heads two
//   ahead: 150 contacts a step, 58-75 -> 43-50 us on four lanes (one lane 45-63 -> 35-38), the
//   larger part of the merge's serial 60-70 us.
// - A batch of moves on an ordered tree leaves the marks above its leaves to the refit (no climbs
//   in the apply; the sweep marks every node above a marked child as it fits): 4 interleaved runs
//   at load 3.3, stage 1 on four lanes 289 -> 264 us (means), one lane 453 -> 405; s12_speedup
//   1.95x -> 1.87x, the one-lane step gaining the more. By stamps on one lane, the apply 211 -> 96
//   us and the refit 75 -> 145 (it now takes the nodes' first misses that the climbs took).
// - Moves prepared by their lanes are sorted there too, and stage 1 merges the slots' sorted keys
//   and applies the commands where they were pushed, with no gather (memcpy of 1,000 commands and
//   their boxes from the other lanes' slots 17-40 us, keys 5-7, sort 15 on the stage-1 lane): 6
//   interleaved runs at load 6.3, median steps on four lanes 581 -> 564 us, one lane 1095 -> 991,
//   s12_speedup 1.91x -> 1.76x.
// - Measured and not kept: the gather shared by the waiting lanes, each copying and sorting one
//   slot, the last merging (the apply's end 229-239 -> 240-247 us); prefetching the apply's
//   commands twice as far ahead (the shared apply 109-125 -> 116-120 us); a child's mark handed to
//   its parent through a byte a node in the refit's sweep in place of reading the children (one
//   lane's refit 141-146 -> 159-185 us).
// - Contact creation fetches both lines of each shape record (the body, flags and restitution
//   lie in the second): 47-54 -> 43-46 us on four lanes, within the noise. Each lane sorts its own
//   pair keys after its walks and the merge joins the sorted lists: the merge's keys 7-9 -> 3 us.
// Standing, against the build before all of these, runs taken in turn on the whole machine: four
// lanes, 8 runs at load 5.6, median steps 717 -> 615 us, one lane 1358 -> 1262, s12_speedup
// 1.84x -> 2.04x; eight lanes, 4 runs at load 4.3, 582 -> 562 us, one lane 1301 -> 1206, 2.23x ->
// 2.12x; two lanes, 3 runs at load 3.9, 1082 -> 838 us, one lane 1349 -> 1243, 1.26x -> 1.48x.
// With the last two steps, later: four lanes, 8 runs at load 3.8, 642 -> 545 us, one lane 1144 ->
// 1055, 1.79x -> 1.89x; eight lanes, 4 runs at load 2.8, 589 -> 528 us, one lane 1166 -> 1087,
// 1.94x -> 2.11x; two lanes, 3 runs at load 2.4, 1095 -> 815 us, one lane 1298 -> 1240, 1.19x ->
// 1.46x.
// Where four lanes' stages 1-2 go now (stamps, load 1-2): each lane's preparation of its 250 moves
// with their sort 50-61 us, the opening barrier's exit 73-78, the merge of the slots' keys 20-25
// on one lane, the shared apply 70, the shared refit 57-65, the deferred nodes and the plan 15-20,
// the walks 210-218, the merge 60-65 on one lane (contacts 44-53).
// Those stamps, taken again as medians of each step's own differences (processors 0-7), showed
// the opening barrier 16 us past the last lane's arrival and the slots' merge 20-34 us:
// - The lanes wait for the prepared slots on the step's own count (spinning, then yielding, as at
//   every later stage) in place of the scope's barrier, whose waiters had gone to sleep during
//   the preparation: 16 -> 1.5 us past the last arrival (s1_us 282 -> 251, 6 runs).
// - The shared apply reads prepared moves from the slots where they were pushed: chunk c takes
//   the bodies of its share of the moves' index range from every slot's sorted keys (two binary
//   searches a slot, then a merge of at most 128 at a time), so no lane merges all the slots'
//   keys first (their every line a miss from another lane's cache, one after another along the
//   merge); each lane claims its own block of chunks first (a claim row, a cell a chunk), where
//   the moves of bodies it queued lie in its own caches: the apply 49.5 -> 39.8 us.
// - A batch's moves store the awake tree's change stamp and its marks-below flag only when they
//   change: every lane had written both into one line for every move.
// Together, against the build before them, 8 interleaved runs on processors 0-9 at load 4.5-6.4
// (other work on 11-14): four lanes' median steps 540 -> 470 us, one lane 1002 -> 1061 (the same
// code; the one-lane figure wanders by 830-1200 between runs), s12_speedup 1.83x -> 2.31x, and
// 6 more at load 1.5: 506 -> 471 us, one lane 890 -> 1083, 1.81x -> 2.31x; eight
// lanes, 4 runs at load 4.0-4.1, 527 -> 406 us, 2.29x -> 2.87x; two lanes, 3 runs at load 3.5,
// 846 -> 747 us, 1.48x -> 1.53x.
// - Lane 0 merges stage 2's pairs and makes their contacts every step (before, whichever lane
//   claimed the merge first): the new contacts 36.0-42.7 -> 27.4-33.4 us (stamps, 2 runs), 6
//   interleaved runs at load 3.5: four lanes 451 -> 433 us (s2_us 266 -> 251).
// - The broadphase plan leaves the narrowphase plan (the touching contacts flattened out of the
//   colours) to stage 2's merge, which made it again after its new contacts: the plan 7.1-7.5 ->
//   3.8-4.3 us on the stage-1 lane; 8 interleaved runs at load 7.7-8.0, 515 -> 514 us (within the
//   noise at that load).
// - The refit's deferred pass (about 190 of the 20k nodes a step, fitted by the lane that sweeps
//   the last run) fetches all its nodes first and each node's children eight places ahead: 11.0-11.8
//   -> 7.4-8.1 us (stamps, 3 runs each).
// Standing, the build before all of these against the build with them (before the deferred pass's
// fetches), interleaved on processors 0-9: four lanes, 8 runs at load 3.8, median steps 579 -> 482
// us, one lane 1184 -> 1130, s12_speedup 2.05x -> 2.32x; eight lanes, 4 runs at load 3.2, 486 ->
// 417 us, 2.16x -> 2.77x; two lanes, 3 runs at load 3.0, 777 -> 746 us, 1.67x -> 1.48x (the one-lane
// figure, the same code in both, 1283 against 1157 there). Stage 4's contact states on lane 0 as
// well: 10 runs at load 8.5, 489 -> 482 us, s2_us 296 -> 295 (not kept).
// Where four lanes' stages 1-2 go now (each step's own differences, processors 0-7): each lane's
// preparation about 55 us, the opening wait 1.5 past the last arrival, stage 1's own part 2.2, the
// shared apply 39, the refit's runs 53, the deferred nodes 9.5 and the plan 4, the walks 180-195,
// the merge of the pairs 3.3, the new contacts 27-31 and the narrowphase plan 2.6; on one lane the
// preparation 184, the apply 80, the refit 141, the walks 510-650 and the contacts 17-22: the
// apply and the refit gain 2.0x and 2.7x on four lanes, the walks 2.8-3.3x, the contacts none
// (what they touch lies in the caches of the lanes that last wrote it).
// Measured and not kept, besides: the awake tree's rebuild copying each lane's own block of items
// first, with the refit's runs likewise (refit 54 -> 58 us, walks within the noise); the pair
// set's lookups checked against a compact array of the contacts' pair keys in place of the
// contact records (walks 178-193 -> 196-202 us); the new contacts' fetches twice as far ahead
// (35-39 -> 42-43 us), or their free slots' records and their shapes fetched during the merge (the
// merge 3.3 -> 6.2-8.9 us, the contacts no faster); a new contact's record written word by word
// in place of zeroed first (no faster); the cross seeds' children fetched as each seed is queued
// (within the noise).
// Measured and not kept: the shared refit's runs claimed each lane's own block first (55 -> 57 us:
// the tree is rebuilt every step, so no lane keeps its nodes), a fetch 32 pairs ahead in the
// refit's backward sweep (no change), and the new contacts made in passes the lanes share
// (records by runs of keys and list links by body part, beside each other, the pair set and lists
// then on one lane: 40-42 -> 43 us, since each part reads every key's shapes).
// Why the lanes' parts cost more lane time than one lane's (a later session, processors 0-9, load
// about 1): a line written on one processor of this 15-processor VM and read on another takes
// 220-300 ns to cross for most pairs, most of the time (two threads pinned to two processors
// passing a counter back and forth), and about 45 ns for the odd pair, which changes from second
// to second as the host moves its processors; one lane finds its lines in its own caches. The walks
// do the same work on either count (32.5k node pairs visited and about 525 keys emitted a step, on
// one lane as on four: counted in a throwaway build), so their 830 lane-us on four lanes against
// 650-790 on one are the crossings. The moved bodies lie anywhere in the world, so every lane's
// apply writes leaves all over the tree. The new contacts take 336 ns each on four lanes against
// 200 on one (about 150 a step, timed part by part): linking into the bodies' lists 100 against
// 35, the record and its shapes most of the rest, all last written by other lanes in stages 3-4.
// 4-lane s12_speedup 2.40x in 4 runs (502 against 1206 us), 2.42x in 3 more (464 / 1156); under
// `taskset -c 0-3` 2.16x (518 / 1243); each lane pinned to a processor of its own 2.47x and 2.37x
// against 2.40x and 2.43x unpinned, so the kernel's moving of threads is not what they pay. The
// same integer loop takes 0.22-0.35 s on processors run side by side (0.26-0.32 on one alone at
// different moments): one lane's figure follows the processor it gets. Measured and not kept:
// each lane fetching for writing, at the end of its preparation, the sim rows, fat boxes and
// leaves its own moves' apply writes (the shared apply 39.7-41.2 -> 42.4-43.3 us); the list
// head's back link fetched by its own line in place of the record's first (the link 86-100 ->
// 77-106 ns, noise); the broadphase plan's queue on the stack in place of the step's arena (4.4 ->
// 3.9 us).
// - The shared refit cut into two runs a lane in place of four: the deferred nodes' pass on one lane
//   7.2-8.2 -> 3.6-4.3 us (by stamps; about half the nodes), the runs' phase unchanged (54-59 us).
//   Four lanes' s12_speedup, medians of interleaved sets against the build before: 2.41x -> 2.51x
//   (8 runs), 2.50x -> 2.58x (12), 2.43x -> 2.54x (16), 2.48x -> 2.49x (12), 2.44x -> 2.51x (20;
//   single runs 1.93-2.73x); median steps 535 -> 509, 480 -> 477, 476 -> 468, 481 -> 479 and 502 ->
//   484 us. One run a lane did as well (2.57x, 2.54x: the pass 1.6-1.8 us) but leaves no run for a
//   lane that falls behind. Eight lanes 409 -> 413 us (2.55x -> 2.69x), two 781 -> 727 (6 runs).
// - The fetches for writing ahead of the new contacts (bodies' records, the pair set's bucket, the
//   contact's record and samples, the list heads) and of the apply (sim rows, fat boxes, leaves)
//   were reads: __builtin_prefetch(p, 1) is one at the x86-64-v2 baseline, so each store still
//   waited for the line's other copies to be dropped. They are PREFETCHW now. Interleaved sets
//   against the build before, four lanes: s2_us 284 -> 266 (10 runs), 307 -> 284 (30) and 283 ->
//   266 (30); s12_speedup 2.42x -> 2.49x, 2.51x -> 2.60x and 2.40x -> 2.45x.
//   Measured and not kept, with PREFETCHW or fetches for reading where they read: the refit's
//   runs taking their lines for writing 32 lines ahead (s1_us 198 -> 202, 20 runs); the pair
//   walks fetching each pushed pair's children (s2_us 260 -> 261); each lane's preparation of its
//   moves fetching the bodies' handle entries and records eight moves ahead and their first
//   shapes four ahead (the preparation 48-57 us a lane either way, by stamps).
//   The new build alone: 24 runs 2.51x (58 % of them at 2.5x or more), 30 runs 2.19x (one lane 934
//   us, four 432: the VM ran one lane a quarter faster than it did before and after), and minutes
//   later 2.53x beside the old build's 2.48x (16 runs).
// - Stage 2's lanes walk the cross seeds (the awake tree's subtrees against the static tree's,
//   about 60 a step here) whose awake subtrees lie in the refit runs they swept, after their own
//   sibling chunks; the counter hands out the sibling chunks first and the seeds last, so a seed
//   goes to another lane only when its own is still busy. Clocked per item in a throwaway build
//   (four lanes, three runs): the seeds went to whichever lane finished its chunks first, 48-60
//   lane-us a step against 23-28 us on one lane (their nodes in other lanes' caches); now about
//   twelve of them are left to other lanes, the walk phase 195 -> 190 us. 10 interleaved runs against
//   the build before (load 13-18): four lanes' median stages 1-2 495 -> 464 us (s2_us 300 -> 271),
//   one lane 1284 -> 1231, s12_speedup 2.60x -> 2.58x.
// - The walks' flush (every 32 emitted keys: the pair set's lookup, then the filter for a pair
//   without a contact; about 520 keys a step) fetches all the keys' buckets, then the contacts
//   they name or the shapes the filter reads, before the first lookup. Clocked in a throwaway build
//   (three runs each): 92-169 -> 88-109 ns a key on one lane (48-88 -> 46-57 us a step), 136-227
//   -> 114-162 ns on four (20-29 -> 16-19 us a lane).
// - A lane whose refit runs are swept and which leaves the refit's end to another walks, while it
//   waits for stage 1, the sibling chunks that lie whole in its runs with no node left to the
//   deferred pass (their subtrees' boxes are final), in place of waiting 5-25 us for the deferred
//   nodes, the plan and the barrier; stage 2 takes their keys as its own. By stamps (four lanes,
//   three runs of each build): stage 2 ended at 383 / 376 / 389 us into the step before, 336 /
//   371 / 337 after, the walks done by 301-335 us in place of 343-353 (walked right after their
//   own lane's sweep, their nodes still in its caches). Interleaved runs against the build before
//   these three changes (processors 0-9, load 1-5): four lanes' median stages 1-2 448 -> 412 us
//   (20 runs; one lane 1012 / 1005, s12_speedup 2.33x -> 2.40x), 401 -> 370 (16 runs, a spell in
//   which the machine ran one lane at 830-846 us: 2.26x -> 2.24x); eight lanes 399 -> 375 us,
//   two 727 -> 702 (6 runs each). The speed-up follows the one-lane figure, which wanders between
//   830 and 1280 us from one spell of the machine to the next with the same code.
// Where four lanes' stages 1-2 go now (stamps, the stamps' own pages touched before the row, a
// spell with one lane at 906 us and four at 408): the lanes' preparation 39-51 us (the slowest
// lane of each step 57), stage 1's own part 1.7, the shared apply 40 (one lane 80), the refit's
// runs 58 (118) with the deferred nodes 4.5, the walks until 368 us into the step (536 on one
// lane), the merge 3.5, the new contacts 29 (20) and the narrowphase plan 4.5. Each refit run
// takes 22-27 us on four lanes against 14.8 for an eighth of the one-lane sweep; by the share of
// its nodes that its lane copied in the last rebuild, 26.5 us at none and 25.6 at a quarter (about
// 620 runs each): who wrote the nodes last does not set a run's time. Four threads streaming over
// private 160 KB buffers on four of these processors take what one alone does. Lane 0 preparing
// all 1,000 moves in a four-lane step (the other lanes queuing none; a throwaway run) takes
// 186-207 us, about 200 ns a move as each of four lanes takes for its 250, against 173-177 us in
// a one-lane step: the records the moves read, last written by other lanes, cost about a tenth.
// The same build a day later, processors 0-9, load 0.1-1.1, medians: four lanes' stages 1-2 452
// us against one lane's 1248 (6 runs, 2.73x), 444 / 1191 (20 runs, 2.68x; 16 of them at 2.5x or
// more) and, with the lane waits' short spin under load, 430 / 1186 (20 runs, 2.77x; 16 at 2.5x
// or more); eight lanes 361 us (3.16x), two 713 (1.64x), 6 runs each. That day one processor ran
// a single thread's work about twice as slowly as before (the Weave bench's frames, from the same
// binary, took twice their earlier time), so one lane's figure stood at its slow end.
#include <benchmark/benchmark.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bench_lanes.h"
#include "bench_util.h"
#include "engine/physics/physics_test_builds.h"
#include "engine/physics_collision/hull_build.h"
#include "engine/physics_dispatch/physics_vehicle_types.h"
#include "lib/allocator_tlsf.h"
#include "lib/lane_range.h"
#include "lib/lane_scope.h"
#include "lib/memory.h"
#include "lib/rng.h"
#include "os/os_thread.h"
#include "os/os_time.h"
#include "physics_convex_peers.h"

namespace {

constexpr u32 WORLD_BENCH_BODIES = 10000;
constexpr u32 WORLD_BENCH_MOVES = 1000;
constexpr u32 WORLD_BENCH_STEPS = 20;
constexpr u32 WORLD_BENCH_ROUNDS = 7;

struct WorldBenchBody {
    v3 position;
    v3 half;  // box half extents; a sphere has x = y = z = its radius
    u32 sphere;
};

struct WorldBenchScene {
    std::vector<WorldBenchBody> bodies;
    std::vector<v3> offsets;  // per step: the move of that step's bodies
};

WorldBenchScene world_bench_scene(void) {
    WorldBenchScene s;
    Pcg32 g;
    pcg32_seed(&g, 112, 3);
    for (u32 i = 0; i < WORLD_BENCH_BODIES; i++) {
        WorldBenchBody b;
        b.sphere = pcg32_range_f32(&g, 0, 1) < 0.5f;
        f32 r = pcg32_range_f32(&g, 0.2f, 0.6f);
        b.half = b.sphere ? v3{r, r, r} : v3{r, pcg32_range_f32(&g, 0.2f, 0.6f), pcg32_range_f32(&g, 0.2f, 0.6f)};
        b.position = v3{pcg32_range_f32(&g, -100, 100), pcg32_range_f32(&g, 0.5f, 3), pcg32_range_f32(&g, -100, 100)};
        s.bodies.push_back(b);
    }
    for (u32 i = 0; i < WORLD_BENCH_STEPS; i++)
        s.offsets.push_back(v3{(i & 1) ? -0.3f : 0.3f, 0, (i & 2) ? -0.3f : 0.3f});
    return s;
}

// The step number's bodies and where they go.
v3 world_bench_target(const WorldBenchScene* s, u32 body, u32 step) {
    v3 p = s->bodies[body].position;
    v3 o = s->offsets[step % WORLD_BENCH_STEPS];
    return v3{p.x + o.x, p.y, p.z + o.z};
}

u32 world_bench_mover(u32 step, u32 k) {
    return (step * WORLD_BENCH_MOVES + k) % WORLD_BENCH_BODIES;
}

// The peer's boxes (the ground last), each grown by what our world adds to its shape's box.
struct WorldBenchPeer {
    std::vector<aabb> boxes;
    std::vector<f32> grow;
    std::vector<u32> moved_at;  // step + 1 of a body's last move
    PeerSweep sweep;
    std::vector<u64> moved_pairs;
};

aabb world_bench_grown(v3 c, v3 h, f32 g) {
    return aabb{{c.x - h.x - g, c.y - h.y - g, c.z - h.z - g}, {c.x + h.x + g, c.y + h.y + g, c.z + h.z + g}};
}

// `grow` per body from our world's fat boxes (half width on x over the shape's).
void world_bench_peer_make(WorldBenchPeer* p, const WorldBenchScene* s, const std::vector<f32>& grow) {
    p->grow = grow;
    for (u32 i = 0; i < s->bodies.size(); i++)
        p->boxes.push_back(world_bench_grown(s->bodies[i].position, s->bodies[i].half, grow[i]));
    p->boxes.push_back(world_bench_grown(v3{0, -0.5f, 0}, v3{120, 0.5f, 120}, grow.back()));
    p->moved_at.assign(p->boxes.size(), 0);
    peer_sweep_init(&p->sweep, (u32)p->boxes.size());
}

void world_bench_peer_step(WorldBenchPeer* p, const WorldBenchScene* s, u32 step) {
    for (u32 k = 0; k < WORLD_BENCH_MOVES; k++) {
        u32 i = world_bench_mover(step, k);
        p->boxes[i] = world_bench_grown(world_bench_target(s, i, step), s->bodies[i].half, p->grow[i]);
        p->moved_at[i] = step + 1;
    }
    // One static box: every pair is pairable.
    peer_sweep_step(&p->sweep, p->boxes.data(), [](u32, u32) { return true; });
    p->moved_pairs.clear();
    for (u64 key : p->sweep.pairs)
        if (p->moved_at[key >> 32] == step + 1 || p->moved_at[(u32)key] == step + 1) p->moved_pairs.push_back(key);
    std::sort(p->moved_pairs.begin(), p->moved_pairs.end());
}

PhysicsWorld* world_bench_ours_make(const WorldBenchScene* s, std::vector<PhysicsHandle>* handles) {
    PhysicsWorldDesc desc = {};
    PhysicsWorld* world = physics_world_create(&desc);
    std::vector<PhysicsShapeDesc> shapes(s->bodies.size() + 1);
    std::vector<PhysicsBodyDesc> descs(s->bodies.size() + 1);
    for (u32 i = 0; i <= s->bodies.size(); i++) {
        PhysicsShapeDesc& sh = shapes[i];
        sh = PhysicsShapeDesc{};
        sh.rotation = quat{0, 0, 0, 1};
        sh.density = 1;
        PhysicsBodyDesc& d = descs[i];
        d = PhysicsBodyDesc{};
        d.rotation = quat{0, 0, 0, 1};
        d.shapes = &sh;
        d.shape_count = 1;
        if (i == s->bodies.size()) {
            sh.collider.type = ColliderType_Box;
            sh.collider.box = BoxCollider{v3{0, 0, 0}, v3{120, 0.5f, 120}};
            d.type = 0;
            d.position = v3{0, -0.5f, 0};
            continue;
        }
        const WorldBenchBody& b = s->bodies[i];
        d.type = 2;
        d.position = b.position;
        if (b.sphere) {
            sh.collider.type = ColliderType_Sphere;
            sh.collider.sphere = SphereCollider{v3{0, 0, 0}, b.half.x};
        } else {
            sh.collider.type = ColliderType_Box;
            sh.collider.box = BoxCollider{v3{0, 0, 0}, b.half};
        }
    }
    handles->assign(descs.size(), 0);
    physics_add_batch(world, descs.data(), (u32)descs.size(), handles->data());
    return world;
}

// The new pairs of the world's last step: the record's layout is the same at every level.
u32 world_bench_new_pairs(PhysicsWorld* world) {
    return ((const qv_sse42::PhysicsWorld*)world)->step.new_pair_count;
}

std::vector<u64> world_bench_new_pair_keys(PhysicsWorld* world) {
    const qv_sse42::PhysicsWorld* w = (const qv_sse42::PhysicsWorld*)world;
    return std::vector<u64>(w->step.new_pairs, w->step.new_pairs + w->step.new_pair_count);
}

// The step names only pairs that have no contact yet: each of them is one the peer finds among the
// moved boxes, and each pair the peer finds is either one of them or has its contact from before.
bool world_bench_pairs_agree(PhysicsWorld* world, const std::vector<u64>& peer) {
    std::vector<u64> fresh = world_bench_new_pair_keys(world);
    std::sort(fresh.begin(), fresh.end());
    if (!std::includes(peer.begin(), peer.end(), fresh.begin(), fresh.end())) return false;
    qv_sse42::PhysicsWorld* w = (qv_sse42::PhysicsWorld*)world;
    for (u64 key : peer)
        if (!qv_sse42::physics_pair_find(w, key)) return false;
    return true;
}

// What our world adds to each shape's box on every side (shape i is body i, the ground last).
std::vector<f32> world_bench_growth(PhysicsWorld* world, const WorldBenchScene* s) {
    const qv_sse42::PhysicsWorld* w = (const qv_sse42::PhysicsWorld*)world;
    std::vector<f32> grow;
    for (u32 i = 0; i <= s->bodies.size(); i++) {
        f32 half = i < s->bodies.size() ? s->bodies[i].half.x : 120.0f;
        grow.push_back(0.5f * (w->fat_aabbs[i].max.x - w->fat_aabbs[i].min.x) - half);
    }
    return grow;
}

void world_bench_row(benchmark::State& state) {
    u32 lanes = (u32)state.range(0);
    WorldBenchScene scene = world_bench_scene();
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, peer, ours_one;
    u64 pairs = 0, pair_steps = 0, peer_pairs = 0;
    bool same_pairs = true;
    // Lane 0's phase times summed over the timed steps of each lane count (ms; 0 ours, 1 one lane).
    double phases[2][4] = {}, outside[2] = {};
    std::vector<double> stages12[2];  // stages 1-2 of each timed step, ms
    u64 lane_cpu_ns[2] = {};  // every lane's processor time in the timed steps
    u32 timed_steps[2] = {};
    for (auto _ : state) {
        bench_run_lanes(8, [&](u32) {
            static PhysicsWorld* world;
            static std::vector<PhysicsHandle> handles;
            static WorldBenchPeer* sweep;
            static u32 step;
            if (is_main_thread()) {
                world = world_bench_ours_make(&scene, &handles);
                step = 0;
            }
            LANE_SYNC();
            // Ours at `n` lanes over the next STEPS steps in one lane scope; between steps each lane
            // queues its share of the moves into its own thread slot, as engine lanes do.
            auto ours_steps = [&](u32 n, i32 timed) {
                if (!lane_scope_begin(n)) return;
                ThreadContext* ctx = tctx_current();
                u64 cpu0 = os_thread_cpu_time_ns();
                for (u32 k = 0; k < WORLD_BENCH_STEPS; k++) {
                    u64 s0 = os_now_ns();
                    u64 share = range_split(ctx->lane, ctx->lanes, WORLD_BENCH_MOVES);
                    for (u32 m = range_begin(share); m < range_end(share); m++) {
                        u32 i = world_bench_mover(step + k, m);
                        physics_body_set_transform(world, handles[i], world_bench_target(&scene, i, step + k),
                                                   quat{0, 0, 0, 1});
                    }
                    physics_world_step(world, 0.0f);
                    if (is_main_thread() && step > 0) {
                        pairs += world_bench_new_pairs(world);
                        pair_steps++;
                    }
                    if (is_main_thread() && timed >= 0) {
                        const PhysicsProfile* p = physics_world_profile(world);
                        double* f = phases[timed];
                        f[0] += p->commands, f[1] += p->broadphase, f[2] += p->narrowphase;
                        stages12[timed].push_back(p->commands + p->broadphase);
                        f[3] += p->contact_states + p->prepare + p->finalize + p->sleep;
                        outside[timed] += (double)(os_now_ns() - s0) / 1e6 - p->total;
                        timed_steps[timed]++;
                    }
                }
                if (timed >= 0) __atomic_add_fetch(&lane_cpu_ns[timed], os_thread_cpu_time_ns() - cpu0, __ATOMIC_RELAXED);
                lane_scope_end();
            };
            ours_steps(lanes, -1);  // warm: the first step takes the batch in
            step += WORLD_BENCH_STEPS;
            if (is_main_thread()) {
                sweep = new WorldBenchPeer;
                world_bench_peer_make(sweep, &scene, world_bench_growth(world, &scene));
                for (u32 k = 0; k < WORLD_BENCH_STEPS; k++) world_bench_peer_step(sweep, &scene, k);
            }
            LANE_SYNC();
            for (u32 round = 0; round < WORLD_BENCH_ROUNDS; round++) {
                for (u32 side = 0; side < 3; side++) {
                    u32 which = (side + round) % 3;  // 0 ours, 1 the peer, 2 ours on one lane
                    if (which == 2 && lanes == 1) continue;
                    if (is_main_thread()) bench_load_sample(&load);
                    LANE_SYNC();
                    u64 t0 = os_now_ns();
                    if (which == 1) {
                        if (is_main_thread())
                            for (u32 k = 0; k < WORLD_BENCH_STEPS; k++) world_bench_peer_step(sweep, &scene, step + k);
                    } else {
                        ours_steps(which == 0 ? lanes : 1, which == 0 ? 0 : 1);
                    }
                    LANE_SYNC();
                    if (is_main_thread()) {
                        double t = (double)(os_now_ns() - t0) / WORLD_BENCH_STEPS;
                        (which == 0 ? ours : which == 1 ? peer : ours_one).push_back(t);
                        if (which == 1) peer_pairs = sweep->moved_pairs.size();
                        step += which == 1 ? 0 : WORLD_BENCH_STEPS;
                    }
                    LANE_SYNC();
                }
            }
            LANE_SYNC();
            if (is_main_thread()) {
                // Every body's place comes from the last ten steps (1000 movers a step, round robin).
                for (u32 k = step - WORLD_BENCH_BODIES / WORLD_BENCH_MOVES; k < step; k++)
                    world_bench_peer_step(sweep, &scene, k);
                same_pairs = world_bench_pairs_agree(world, sweep->moved_pairs);
                physics_world_destroy(world);
                delete sweep;
            }
        });
    }
    if (!same_pairs) {
        state.SkipWithError("the new pairs differ from the peer's");
        return;
    }
    double o = bench_median(ours), p = bench_median(peer);
    double one = lanes == 1 ? o : bench_median(ours_one);
    state.counters["ours_step_us"] = o / 1e3;
    state.counters["peer_step_us"] = p / 1e3;
    state.counters["ratio"] = p / o;
    state.counters["speedup"] = one / o;
    state.counters["pairs_per_step"] = pair_steps ? (double)pairs / (double)pair_steps : 0.0;
    state.counters["pairs_per_s"] = pair_steps ? (double)pairs / (double)pair_steps * 1e9 / o : 0.0;
    state.counters["peer_pairs_per_step"] = (double)peer_pairs;
    // Where the step's time goes (us a step, lane 0's clock): stage 1, stage 2, stage 3 with the
    // tree rebuild, the stages after it, and what the row times outside the step (the moves queued).
    static const char* names[4] = {"s1_us", "s2_us", "s3_us", "rest_us"};
    for (u32 side = 0; side < 2; side++) {
        if (!timed_steps[side]) continue;
        for (u32 f = 0; f < 4; f++)
            state.counters[std::string(side ? "one_" : "") + names[f]] = 1e3 * phases[side][f] / timed_steps[side];
        state.counters[side ? "one_outside_us" : "outside_us"] = 1e3 * outside[side] / timed_steps[side];
        state.counters[side ? "one_cpu_us" : "cpu_us"] = (double)lane_cpu_ns[side] / 1e3 / timed_steps[side];
    }
    // The same stages' median step, which a step that lost its processor moves less than the means.
    if (!stages12[0].empty() && !stages12[1].empty()) {
        double s12 = bench_median(stages12[0]), one_s12 = bench_median(stages12[1]);
        state.counters["s12_med_us"] = 1e3 * s12;
        state.counters["one_s12_med_us"] = 1e3 * one_s12;
        state.counters["s12_speedup"] = one_s12 / s12;
    }
    bench_load_report(state, &load, lanes);
}

// ---- Stage 3: a pile over a bowl mesh or a terrain ----
//
// A lattice of 25 x 25 x 16 = 10,000 boxes, capsules and hulls (a third each, turned at random,
// half a unit to 0.9 across, 0.8 apart so that neighbours, and the bottom layer and the ground,
// overlap) over a static ground: a bowl mesh (a paraboloid of 64 x 64 cells, 8192 triangles) or a
// 1024 x 1024 terrain (two million triangles); about 103k contacts, a row in about 4 seconds.
// Nothing moves, so the step's only work is stage 3 (stages 1 and 2 find nothing, stage 4 has
// nothing changed to apply); before each step every contact forgets the pose its manifolds were
// made at, so stage 3 recomputes every one of them (the mesh contacts keep their triangle caches,
// as a resting pile does). Ours: the step on 1, 2, 4 or 8 lanes, the row running one thread a
// lane (the one-lane comparison in a scope of one of them). The peer, on one lane, is given the
// world's convex pairs only (box, capsule and hull against each other; the pairs with the
// mesh or the terrain it does not cover): two polytopes by the separating-axis test with
// clipping, two capsules by the closest points of their segments, a capsule and a polytope by GJK
// distance, each in the first shape's frame as ours is. Each pass both say which convex pairs
// touch (within the speculative distance); a pair near that distance may fall either way (the
// peer's edge-pair fallback gives a point to a few pairs that ours leaves without one), so the row
// fails past one pair in a thousand; every pass of ours, on any lane count, must also find the
// warm steps' contacts and touching count. Rounds interleave ours, the peer and ours on one lane,
// taking turns at going first; the row reports the medians, contacts per second (every awake
// contact stage 3 visits), the ratio (the peer's time on the convex pairs over ours on every
// pair), the speed-up over our one lane, stage 3's own time as lane 0 sees it (`stage3_us`, its
// wait included) and its speed-up, the lanes' processor time in the step (`cpu_us`) with one
// lane's over it per lane (`cpu_speedup`, what the step would reach if no lane ever waited for a
// processor), and the load.
//
// Where the 4-lane row lost its time (release, avx2, `taskset -c 6-9` on the shared 15-CPU
// machine, perf and throwaway per-lane clocks around the claims):
// - The row ran 8 threads whatever its lane count and its clock held the scope's start and end:
//   the threads left out woke and slept around every step (about 150 us of futex wakes inside the
//   clock, on one lane as on four), and a lane woken onto a processor another of ours held waited
//   there until that lane yielded at the end of stage 3, so in most 4-lane steps one lane claimed
//   nothing. The main lane also forgot every contact's pose, which left every contact record in
//   its cache for the other lanes to fetch. Now: one thread a lane, the clock from the moment the
//   scope's lanes all run, each lane forgetting its share.
// - Stage 3 itself is not where it goes: the lanes' last chunks end within 10-30 us of each other
//   (a mesh contact costs 0.8 us on the bowl and 1.3 us on the terrain against 0.35 us for a
//   convex pair, and chunks of 32 contacts spread them); at rest stage 4 has no mesh batches or
//   new manifolds to merge and its bitset walk, with the first integration, takes 11-17 us; in
//   the 4-lane steps where every lane claimed chunks (lanes free to run on processors 2-14), a
//   lane's stage-3 work was one lane's divided by 3.3-4.1 (median 3.55 over ten runs; one lane
//   2.6-3.1 ms, a lane of four 740-830 us). Prefetching each contact's records a few contacts
//   ahead moved both by less than the noise and was not kept, and so did dealing each lane a
//   fixed run of chunks (2 lanes, one lane's work over a lane's: 2.01 dealt by the counter, 2.03
//   fixed). Outside stage 3, 4 lanes spend about 30-45 us from the step's start to the end of
//   stage 1, 25-35 us in finalisation and 5 us in stage 8. Most of the first is the step's
//   opening lane sync: all four lanes enter the step within a microsecond of each other and leave
//   the sync 1-50 us later, because under `taskset` the barrier compares the machine's runnable
//   threads with the 4 processors the process may use, finds them oversubscribed and sends each
//   lane to sleep at once instead of spinning.
// - Medians of 7 interleaved runs at load 6.6 (processors 6-9 65-90% busy with other work), one
//   lane / four lanes ours_step_us and the speed-up: before, bowl 3.44 / 1.36 ms (2.48x), terrain
//   3.18 / 1.25 ms (2.70x); after, bowl 3.16 / 1.17 ms (2.64x; stage 3 2.76x; processor time
//   3.64x), terrain 2.67 / 1.06 ms (2.61x; 2.76x; 3.60x). The lanes' processor time in a 4-lane
//   step is 6-16% above one lane's: what keeps the step under 3x here is lanes waiting for a
//   processor the machine's other work holds (8 lanes on the same 4 processors reach 2.7x, taking
//   a larger share of them from the other work).
// - The pile had 800 bodies (7.4k contacts), so a 4-lane step of 0.7-1.2 ms was dominated by the
//   step's fixed waits; with the 10,000 bodies the row is meant to hold (103k contacts), medians
//   of 3 runs under `taskset -c 4-7` at load 1.3: one lane 33.0-36.3 ms (2.8-3.1 M contacts/s,
//   0.96-1.12 the peer's time on the convex pairs), four lanes 9.4-10.5 ms, speed-up bowl 3.44-
//   3.82x, terrain 3.52-3.77x; two lanes 1.71-1.99x; eight lanes on the four processors 3.2-3.6x.

constexpr u32 NARROW_BENCH_SIDE = 25;
constexpr u32 NARROW_BENCH_LAYERS = 16;
constexpr u32 NARROW_BENCH_STEPS = 5;
constexpr u32 NARROW_BENCH_ROUNDS = 9;
constexpr i32 NARROW_BENCH_TERRAIN = 1024;
constexpr i32 NARROW_BENCH_BOWL = 64;

struct NarrowBenchScene {
    Arena* arena = nullptr;
    PhysicsShapeDesc ground = {};
    v3 ground_at = {0, 0, 0};
    std::vector<i16> heights;
    std::vector<u64> split;
    std::vector<PhysicsHullBlob*> hulls;
    std::vector<PhysicsShapeDesc> shapes;
    std::vector<PhysicsBodyDesc> descs;  // the ground first
};

f32 narrow_bench_bowl_height(f32 x, f32 z) {
    return 0.05f * (x * x + z * z);
}

// Terrain samples (units of 0.02) the same under swapping rows and columns.
i16 narrow_bench_sample(i32 r, i32 c) {
    return (i16)(60.0f * (sinf(0.05f * (f32)r) + sinf(0.05f * (f32)c)));
}

// The ground's top under (x, z): the bowl's chords lie above the paraboloid by less than 0.01; a
// terrain cell's surface lies below its highest corner.
f32 narrow_bench_ground_height(u32 terrain, f32 x, f32 z) {
    if (!terrain) return narrow_bench_bowl_height(x, z) + 0.01f;
    i32 c = (i32)floorf(x + NARROW_BENCH_TERRAIN / 2), r = (i32)floorf(z + NARROW_BENCH_TERRAIN / 2);
    i32 top = INT32_MIN;
    for (i32 dr = 0; dr < 2; dr++)
        for (i32 dc = 0; dc < 2; dc++) top = std::max(top, (i32)narrow_bench_sample(r + dr, c + dc));
    return 0.02f * (f32)top;
}

// The 1024 x 1024 terrain of narrow_bench_sample's heights, one unit a cell.
bool bench_terrain(Collider* out, std::vector<i16>* heights, std::vector<u64>* split, Arena* arena) {
    const i32 n = NARROW_BENCH_TERRAIN + 1;
    heights->resize((size_t)n * n);
    for (i32 r = 0; r < n; r++)
        for (i32 c = 0; c < n; c++) (*heights)[(size_t)r * n + c] = narrow_bench_sample(r, c);
    split->assign(((size_t)NARROW_BENCH_TERRAIN * NARROW_BENCH_TERRAIN + 63) / 64, 0x5555555555555555ull);
    return qv_sse42::physics_terrain_build(out, heights->data(), NARROW_BENCH_TERRAIN, NARROW_BENCH_TERRAIN,
                                           v3{1, 0.02f, 1}, split->data(), nullptr, nullptr, arena) != 0;
}

// A cooked grid of n x n cells from (origin, origin) on x and z, cell units a side, with heights
// height(x, z) at the vertices.
PhysicsMeshBlob* bench_grid_mesh(i32 n, f32 origin, f32 cell, f32 (*height)(f32, f32), Allocator* alloc) {
    std::vector<v3> vertices;
    std::vector<u32> indices;
    for (i32 r = 0; r <= n; r++)
        for (i32 c = 0; c <= n; c++) {
            f32 x = origin + cell * (f32)c, z = origin + cell * (f32)r;
            vertices.push_back(v3{x, height(x, z), z});
        }
    for (i32 r = 0; r < n; r++)
        for (i32 c = 0; c < n; c++) {
            u32 v = (u32)(r * (n + 1) + c);
            u32 quad[6] = {v, v + n + 1, v + 1, v + 1, v + n + 1, v + n + 2};
            indices.insert(indices.end(), quad, quad + 6);
        }
    return qv_sse42::physics_mesh_cook(vertices.data(), (u32)vertices.size(), indices.data(), (u32)indices.size() / 3, 0,
                                       alloc);
}

bool narrow_bench_scene(NarrowBenchScene* s, u32 terrain) {
    s->arena = arena_create_raw(QV_MB(256), 0);
    Allocator alloc;
    arena_allocator(&alloc, s->arena);
    s->ground.rotation = quat{0, 0, 0, 1};
    s->ground.density = 1;
    if (terrain) {
        if (!bench_terrain(&s->ground.collider, &s->heights, &s->split, s->arena)) return false;
        s->ground_at = v3{-(f32)(NARROW_BENCH_TERRAIN / 2), 0, -(f32)(NARROW_BENCH_TERRAIN / 2)};
    } else {
        s->ground.mesh = bench_grid_mesh(NARROW_BENCH_BOWL, -16.0f, 32.0f / NARROW_BENCH_BOWL, narrow_bench_bowl_height, &alloc);
        if (!s->ground.mesh) return false;
        s->ground.collider.type = ColliderType_Sphere;  // the mesh stands for the collider
        s->ground.collider.sphere = SphereCollider{v3{0, 0, 0}, 1};
    }
    Pcg32 g;
    pcg32_seed(&g, 114, 3);
    for (u32 i = 0; i < 8; i++) {
        std::vector<v3> cloud;
        v3 radii = {pcg32_range_f32(&g, 0.25f, 0.45f), pcg32_range_f32(&g, 0.25f, 0.45f),
                    pcg32_range_f32(&g, 0.25f, 0.45f)};
        for (u32 k = 0; k < 16; k++) {
            f32 z = pcg32_range_f32(&g, -1, 1), a = pcg32_range_f32(&g, 0, 6.2831853f), r = sqrtf(1 - z * z);
            cloud.push_back(v3{radii.x * r * cosf(a), radii.y * r * sinf(a), radii.z * z});
        }
        PhysicsHullBlob* blob = nullptr;
        HullBuildDesc desc = {cloud.data(), (u32)cloud.size(), 0, 0};
        if (hull_build(&desc, &alloc, &blob) != 0) return false;
        s->hulls.push_back(blob);
    }
    const u32 bodies = NARROW_BENCH_SIDE * NARROW_BENCH_SIDE * NARROW_BENCH_LAYERS;
    s->shapes.resize(bodies + 1);
    s->descs.resize(bodies + 1);
    s->shapes[0] = s->ground;
    s->descs[0] = PhysicsBodyDesc{};
    s->descs[0].type = 0;
    s->descs[0].position = s->ground_at;
    s->descs[0].rotation = quat{0, 0, 0, 1};
    for (u32 i = 1; i <= bodies; i++) {
        u32 k = i - 1, col = k % NARROW_BENCH_SIDE, row = (k / NARROW_BENCH_SIDE) % NARROW_BENCH_SIDE;
        u32 layer = k / (NARROW_BENCH_SIDE * NARROW_BENCH_SIDE);
        PhysicsShapeDesc& sh = s->shapes[i];
        sh = PhysicsShapeDesc{};
        sh.rotation = quat{0, 0, 0, 1};
        sh.density = 1;
        if (k % 3 == 0) {
            sh.collider.type = ColliderType_Box;
            sh.collider.box =
                BoxCollider{v3{0, 0, 0}, v3{pcg32_range_f32(&g, 0.25f, 0.45f), pcg32_range_f32(&g, 0.25f, 0.45f),
                                            pcg32_range_f32(&g, 0.25f, 0.45f)}};
        } else if (k % 3 == 1) {
            f32 h = pcg32_range_f32(&g, 0.15f, 0.25f);
            sh.collider.type = ColliderType_Capsule;
            sh.collider.capsule = CapsuleCollider{v3{0, -h, 0}, pcg32_range_f32(&g, 0.2f, 0.3f), v3{0, h, 0}};
        } else {
            sh.collider.type = ColliderType_Hull;
            sh.collider.hull = HullCollider{s->hulls[pcg32_range_u32(&g, 0, 8)], 1};
        }
        f32 x = 0.8f * ((f32)col - 0.5f * (NARROW_BENCH_SIDE - 1)) + pcg32_range_f32(&g, -0.05f, 0.05f);
        f32 z = 0.8f * ((f32)row - 0.5f * (NARROW_BENCH_SIDE - 1)) + pcg32_range_f32(&g, -0.05f, 0.05f);
        PhysicsBodyDesc& d = s->descs[i];
        d = PhysicsBodyDesc{};
        d.type = 2;
        d.position = v3{x, narrow_bench_ground_height(terrain, x, z) + 0.35f + 0.8f * (f32)layer, z};
        quat q = {pcg32_range_f32(&g, -1, 1), pcg32_range_f32(&g, -1, 1), pcg32_range_f32(&g, -1, 1),
                  pcg32_range_f32(&g, -1, 1)};
        f32 ql = sqrtf(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        d.rotation = quat{q.x / ql, q.y / ql, q.z / ql, q.w / ql};
    }
    for (u32 i = 0; i <= bodies; i++) {
        s->descs[i].shapes = &s->shapes[i];
        s->descs[i].shape_count = 1;
    }
    return true;
}

// One convex shape as the peer holds it: a polytope (box or hull, in its own frame) or a capsule,
// and its pose in the world.
struct NarrowPeerShape {
    u32 capsule;
    PeerPolytope poly;
    v3 cap_a, cap_b;
    f32 radius;
    v3 position;
    quat rotation;
};

struct NarrowPeer {
    std::vector<NarrowPeerShape> shapes;  // by our shape index
    std::vector<u32> pairs;               // shape a, shape b, our contact: three words a pair
    std::vector<u8> touching;             // per pair, the last pass's answer
    PeerPolytope placed;
    PeerContacts contacts;
    u64 points = 0;
};

quat narrow_peer_mul(quat a, quat b) {
    return quat{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
                a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

// 1 when the pair touches within the speculative distance (B taken into A's frame).
u32 narrow_peer_pair(NarrowPeer* p, const NarrowPeerShape* a, const NarrowPeerShape* b) {
    const f32 margin = qv_sse42::PHYSICS_SPECULATIVE_DISTANCE;
    quat inv = {-a->rotation.x, -a->rotation.y, -a->rotation.z, a->rotation.w};
    v3 t = peer_rotate(inv, peer_sub(b->position, a->position));
    quat r = narrow_peer_mul(inv, b->rotation);
    if (!a->capsule && !b->capsule) {
        peer_polytope_place(&p->placed, &b->poly, t, r);
        peer_sat_contacts(&a->poly, &p->placed, &b->poly, margin, &p->contacts);
        p->points += p->contacts.count;
        return p->contacts.count > 0;
    }
    v3 pa, pb;
    if (a->capsule && b->capsule) {
        v3 b0 = peer_add(peer_rotate(r, b->cap_a), t), b1 = peer_add(peer_rotate(r, b->cap_b), t);
        f32 d = sqrtf(peer_segments_closest(a->cap_a, a->cap_b, b0, b1, &pa, &pb));
        p->points += d - a->radius - b->radius <= margin;
        return d - a->radius - b->radius <= margin;
    }
    // A capsule and a polytope, both in A's frame.
    const v3* vertices;
    u32 count;
    v3 s0, s1;
    f32 radius;
    if (a->capsule) {
        peer_polytope_place(&p->placed, &b->poly, t, r);
        vertices = p->placed.vertices.data();
        count = (u32)p->placed.vertices.size();
        s0 = a->cap_a, s1 = a->cap_b, radius = a->radius;
    } else {
        vertices = a->poly.vertices.data();
        count = (u32)a->poly.vertices.size();
        s0 = peer_add(peer_rotate(r, b->cap_a), t), s1 = peer_add(peer_rotate(r, b->cap_b), t), radius = b->radius;
    }
    v3 seg[2] = {s0, s1};
    f32 d = peer_gjk([&](v3 dir) { return peer_support_points(vertices, count, dir); },
                     [&](v3 dir) { return peer_support_points(seg, 2, dir); }, &pa, &pb);
    p->points += d - radius <= margin;
    return d - radius <= margin;
}

void narrow_peer_pass(NarrowPeer* p) {
    for (size_t i = 0; i < p->touching.size(); i++)
        p->touching[i] = (u8)narrow_peer_pair(p, &p->shapes[p->pairs[3 * i]], &p->shapes[p->pairs[3 * i + 1]]);
}

// The peer's shapes and the world's convex pairs, read from our records once the world has made
// its contacts: the same hulls (a box is the world's box hull), capsule segments and poses.
void narrow_peer_make(NarrowPeer* p, PhysicsWorld* handle) {
    qv_sse42::PhysicsWorld* w = (qv_sse42::PhysicsWorld*)handle;
    p->shapes.assign(w->shape_count, NarrowPeerShape{});
    for (u32 i = 0; i < w->shape_count; i++) {
        const qv_sse42::PhysicsShapeRecord* sh = &w->shapes[i];
        NarrowPeerShape* o = &p->shapes[i];
        if (sh->body == qv_sse42::PHYSICS_NONE) continue;
        qv_sse42::physics_shape_body_pose(w, i, &o->position, &o->rotation);
        o->rotation = qv_sse42::physics_quat_normalize(o->rotation);
        if (sh->kind == ColliderType_Capsule) {
            CapsuleCollider c;
            memcpy(&c, sh->geometry, sizeof c);
            o->capsule = 1;
            o->cap_a = c.point_a, o->cap_b = c.point_b, o->radius = c.radius;
        } else if (sh->hull_entry >= 0) {
            const HullView* v = &w->hull_cache[sh->hull_entry].view;
            peer_polytope_from_planes(&o->poly, v->vertices, v->vertex_count, v->planes, v->face_count);
        }
    }
    for (u32 c = 0; c < w->contact_high; c++) {
        const qv_sse42::PhysicsContact* r = qv_sse42::physics_contact_at(w, c);
        if (!r->flags || (r->flags & qv_sse42::PHYSICS_CONTACT_MESH)) continue;
        p->pairs.insert(p->pairs.end(), {r->shape_a, r->shape_b, c});
    }
    p->touching.assign(p->pairs.size() / 3, 0);
}

// Every contact recomputed at the next step: none keeps the pose its manifolds were made at.
// Called by every lane of a scope, each forgetting its share: a step leaves each contact's record
// in the cache of the lane that updated it, not all of them in one lane's.
void narrow_bench_forget(PhysicsWorld* handle) {
    qv_sse42::PhysicsWorld* w = (qv_sse42::PhysicsWorld*)handle;
    u32 lane = tctx_current()->lane, lanes = lane_count();
    u32 first = (u32)((u64)w->contact_high * lane / lanes), end = (u32)((u64)w->contact_high * (lane + 1) / lanes);
    for (u32 c = first; c < end; c++)
        qv_sse42::physics_contact_at(w, c)->flags &= ~qv_sse42::PHYSICS_CONTACT_POSE_KEPT;
}

// Ours against the peer's answers: the convex pairs whose touching differs.
u32 narrow_bench_disagreements(PhysicsWorld* handle, const NarrowPeer* p) {
    qv_sse42::PhysicsWorld* w = (qv_sse42::PhysicsWorld*)handle;
    u32 out = 0;
    for (size_t i = 0; i < p->touching.size(); i++) {
        const qv_sse42::PhysicsContact* r = qv_sse42::physics_contact_at(w, p->pairs[3 * i + 2]);
        out += ((r->flags & qv_sse42::PHYSICS_CONTACT_TOUCHING) != 0) != (p->touching[i] != 0);
    }
    return out;
}

void narrow_bench_row(benchmark::State& state) {
    u32 terrain = (u32)state.range(0);
    u32 lanes = (u32)state.range(1);
    static NarrowBenchScene* scenes[2];
    if (!scenes[terrain]) {
        scenes[terrain] = new NarrowBenchScene;
        if (!narrow_bench_scene(scenes[terrain], terrain)) {
            state.SkipWithError("the ground or a hull was refused");
            return;
        }
    }
    NarrowBenchScene* scene = scenes[terrain];
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> ours, peer, ours_one, stage3, stage3_one, cpu, cpu_one;  // ns
    u32 contacts = 0, touching = 0, worst = 0;
    bool steady = true;
    u64 peer_pairs = 0, peer_touching = 0;
    for (auto _ : state) {
        bench_run_lanes(lanes, [&](u32) {
            static PhysicsWorld* world;
            static NarrowPeer* np;
            if (is_main_thread()) {
                PhysicsWorldDesc desc = {};
                world = physics_world_create(&desc);
                std::vector<PhysicsHandle> handles(scene->descs.size());
                physics_add_batch(world, scene->descs.data(), (u32)scene->descs.size(), handles.data());
            }
            LANE_SYNC();
            // STEPS steps on `n` lanes; the median step time lands on the main lane.
            // The clock runs inside the scope, from the moment its n lanes are all running (after
            // forgetting the poses each counts itself in `running` and spins until all have) to
            // the sync after the step: waking lanes and the lanes left out of the scope are not
            // the step's cost. Each lane's processor time in the step adds to `lane_cpu`, which
            // the main lane takes.
            static u64 lane_cpu;
            static u32 running;
            auto ours_steps = [&](u32 n, std::vector<double>* stage3, std::vector<double>* cpu_sums) {
                std::vector<double> t, s3, c;
                for (u32 k = 0; k < NARROW_BENCH_STEPS; k++) {
                    if (is_main_thread()) {
                        lane_cpu = 0;
                        running = 0;
                    }
                    LANE_SYNC();
                    if (lane_scope_begin(n)) {
                        narrow_bench_forget(world);
                        __atomic_add_fetch(&running, 1, __ATOMIC_ACQ_REL);
                        for (u32 spins = 0; __atomic_load_n(&running, __ATOMIC_ACQUIRE) < n; spins++) {
                            __builtin_ia32_pause();
                            if (spins % 64 == 63) os_yield();  // more lanes than processors
                        }
                        u64 t0 = os_now_ns(), c0 = os_thread_cpu_time_ns();
                        physics_world_step(world, 0.0f);
                        __atomic_add_fetch(&lane_cpu, os_thread_cpu_time_ns() - c0, __ATOMIC_RELAXED);
                        LANE_SYNC();
                        if (is_main_thread()) t.push_back((double)(os_now_ns() - t0));
                        lane_scope_end();
                    }
                    LANE_SYNC();
                    if (is_main_thread()) {
                        s3.push_back(physics_world_profile(world)->narrowphase * 1e6);
                        c.push_back((double)lane_cpu);
                    }
                }
                if (stage3 && is_main_thread()) stage3->push_back(bench_median(s3));
                if (cpu_sums && is_main_thread()) cpu_sums->push_back(bench_median(c));
                return bench_median(t);
            };
            ours_steps(lanes, nullptr, nullptr);  // warm: contacts made, mesh pairs grown
            if (is_main_thread()) {
                np = new NarrowPeer;
                narrow_peer_make(np, world);
                narrow_peer_pass(np);
                const qv_sse42::PhysicsWorld* w = (const qv_sse42::PhysicsWorld*)world;
                contacts = w->narrow_items;
                touching = w->touching_count;
                peer_pairs = np->touching.size();
            }
            LANE_SYNC();
            for (u32 round = 0; round < NARROW_BENCH_ROUNDS; round++) {
                for (u32 side = 0; side < 3; side++) {
                    u32 which = (side + round) % 3;  // 0 ours, 1 the peer, 2 ours on one lane
                    if (which == 2 && lanes == 1) continue;
                    if (is_main_thread()) bench_load_sample(&load);
                    LANE_SYNC();
                    if (which == 1) {
                        if (is_main_thread()) {
                            std::vector<double> t;
                            for (u32 k = 0; k < NARROW_BENCH_STEPS; k++) {
                                u64 t0 = os_now_ns();
                                narrow_peer_pass(np);
                                t.push_back((double)(os_now_ns() - t0));
                            }
                            peer.push_back(bench_median(t));
                        }
                    } else {
                        double t = ours_steps(which == 0 ? lanes : 1, which == 0 ? &stage3 : &stage3_one,
                                              which == 0 ? &cpu : &cpu_one);
                        if (is_main_thread()) {
                            (which == 0 ? ours : ours_one).push_back(t);
                            // Every pass on any lane count finds what the warm steps found.
                            const qv_sse42::PhysicsWorld* w = (const qv_sse42::PhysicsWorld*)world;
                            if (w->touching_count != touching || w->narrow_items != contacts) steady = false;
                        }
                    }
                    if (is_main_thread()) {
                        worst = std::max(worst, narrow_bench_disagreements(world, np));
                        u64 n = 0;
                        for (u8 x : np->touching) n += x;
                        peer_touching = n;
                    }
                    LANE_SYNC();
                }
            }
            LANE_SYNC();
            if (is_main_thread()) {
                physics_world_destroy(world);
                delete np;
            }
        });
    }
    if (!steady) {
        state.SkipWithError("the touching contacts changed between passes");
        return;
    }
    if (peer_pairs == 0 || (u64)worst * 1000 > peer_pairs) {
        state.SkipWithError("the convex pairs' touching differs from the peer's");
        return;
    }
    double o = bench_median(ours), p = bench_median(peer);
    double one = lanes == 1 ? o : bench_median(ours_one);
    state.counters["bodies"] = (double)(scene->descs.size() - 1);
    state.counters["contacts"] = contacts;
    state.counters["touching"] = touching;
    state.counters["convex_pairs"] = (double)peer_pairs;
    state.counters["peer_touching"] = (double)peer_touching;
    state.counters["disagree"] = worst;
    state.counters["ours_step_us"] = o / 1e3;
    state.counters["peer_convex_us"] = p / 1e3;
    state.counters["ratio"] = p / o;
    state.counters["speedup"] = one / o;
    state.counters["contacts_per_s"] = (double)contacts * 1e9 / o;
    double s3 = bench_median(stage3), s3_one = lanes == 1 ? s3 : bench_median(stage3_one);
    state.counters["stage3_us"] = s3 / 1e3;
    state.counters["stage3_speedup"] = s3_one / s3;
    // The lanes' processor time in a step, and one lane's over it per lane: the speed-up the
    // step would reach if no lane ever waited for a processor.
    double c = bench_median(cpu), c_one = lanes == 1 ? c : bench_median(cpu_one);
    state.counters["cpu_us"] = c / 1e3;
    state.counters["cpu_speedup"] = c_one * lanes / c;
    bench_load_report(state, &load, lanes);
}

// ---- A settling pile: asleep against awake ----
//
// 400 unit boxes in 80 columns of five on a static ground, stacked at rest, so that after half a
// second of steps every column's island falls asleep. Each step is timed (60 Hz, four substeps);
// the row reports the median step while the pile is awake (the steps before the first island
// sleeps), the median once every body sleeps, their ratio, the step at which the last island fell
// asleep, and the solver's work in the sleeping steps (awake bodies and graph contacts, both 0
// when sleep works). The peer is the same world awake: a pile that never sleeps costs every step
// what the awake steps here cost.
// Called by every lane of bench_run_lanes: one 60 Hz step on `lanes` of them, its nanoseconds.
double bench_timed_step(PhysicsWorld* world, u32 lanes, BenchLoad* load) {
    if (is_main_thread()) bench_load_sample(load);
    LANE_SYNC();
    u64 t0 = os_now_ns();
    if (lane_scope_begin(lanes)) {
        physics_world_step(world, 1.0f / 60.0f);
        lane_scope_end();
    }
    LANE_SYNC();
    return (double)(os_now_ns() - t0);
}

constexpr u32 SLEEP_BENCH_COLUMNS = 80;
constexpr u32 SLEEP_BENCH_HEIGHT = 5;
constexpr u32 SLEEP_BENCH_STEPS = 120;

PhysicsWorld* sleep_bench_make(void) {
    PhysicsWorldDesc desc = {};
    desc.gravity = v3{0, -10, 0};
    PhysicsWorld* world = physics_world_create(&desc);
    PhysicsShapeDesc ground = {};
    ground.collider.type = ColliderType_Box;
    ground.collider.box = BoxCollider{v3{0, 0, 0}, v3{60, 1, 60}};
    ground.rotation = quat{0, 0, 0, 1};
    PhysicsBodyDesc gd = {};
    gd.type = 0;
    gd.position = v3{0, -1, 0};
    gd.rotation = quat{0, 0, 0, 1};
    gd.shapes = &ground;
    gd.shape_count = 1;
    physics_body_create(world, &gd);
    PhysicsShapeDesc box = ground;
    box.collider.box = BoxCollider{v3{0, 0, 0}, v3{0.5f, 0.5f, 0.5f}};
    box.density = 1.0f;
    box.material.friction = 0.6f;
    for (u32 c = 0; c < SLEEP_BENCH_COLUMNS; c++)
        for (u32 k = 0; k < SLEEP_BENCH_HEIGHT; k++) {
            PhysicsBodyDesc d = gd;
            d.type = 2;
            d.shapes = &box;
            d.position = v3{3.0f * (f32)(c % 10) - 15.0f, 0.5f + (f32)k, 3.0f * (f32)(c / 10) - 12.0f};
            physics_body_create(world, &d);
        }
    return world;
}

void sleep_bench_row(benchmark::State& state) {
    u32 lanes = (u32)state.range(0);
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> awake, asleep;
    u32 all_asleep_at = 0, sleeping_work = 0, sleeping_bodies = 0;
    for (auto _ : state) {
        bench_run_lanes(8, [&](u32) {
            static PhysicsWorld* world;
            if (is_main_thread()) world = sleep_bench_make();
            LANE_SYNC();
            for (u32 k = 0; k < SLEEP_BENCH_STEPS; k++) {
                double t = bench_timed_step(world, lanes, &load);
                if (is_main_thread()) {
                    const PhysicsWorldCounters* c = physics_world_counters(world);
                    if (k > 0 && c->sleeping_bodies == 0 && c->islands_slept == 0) awake.push_back(t);
                    if (c->awake_bodies == 0 && c->sleeping_bodies > 0) {
                        if (!all_asleep_at) all_asleep_at = k + 1;
                        if (c->islands_slept == 0) {
                            asleep.push_back(t);
                            sleeping_work += c->awake_bodies + c->graph_contacts;
                            sleeping_bodies = c->sleeping_bodies;
                        }
                    }
                }
                LANE_SYNC();
            }
            if (is_main_thread()) physics_world_destroy(world);
        });
    }
    if (awake.empty() || asleep.empty() || sleeping_bodies != SLEEP_BENCH_COLUMNS * SLEEP_BENCH_HEIGHT) {
        state.SkipWithError("the pile did not fall asleep whole");
        return;
    }
    double a = bench_median(awake), z = bench_median(asleep);
    state.counters["awake_step_us"] = a / 1e3;
    state.counters["asleep_step_us"] = z / 1e3;
    state.counters["ratio"] = a / z;
    state.counters["asleep_at_step"] = all_asleep_at;
    state.counters["sleeping_work"] = sleeping_work;
    bench_load_report(state, &load, lanes);
}


// ---- Ray-cast vehicles ----
//
// One car (the step's latency), 256 four-wheel cars or 32 trucks of 32 wheels on the 1024 x 1024
// terrain above or on a wavy triangle mesh of 160 x 160 units, with 32 dynamic planks lying in their
// way; every wheel casts every substep or every third one (cast_interval 1 or 3). The cars drive
// and steer from the start (a truck's body rides 0.7 above its wheel mounts); after 30 warm steps each of 60 steps at 60 Hz (four substeps) is timed
// and the row reports the median step, the wheel casts and rows of a step and the machine's load.
// No peer: a vehicle library is a physics engine of its own, which is ours to build.
constexpr u32 VEHICLE_BENCH_WARM = 30;
constexpr u32 VEHICLE_BENCH_STEPS = 60;
constexpr i32 VEHICLE_BENCH_MESH = 64;  // cells of 2.5 units a side

f32 vehicle_bench_mesh_height(f32 x, f32 z) {
    return 0.5f * sinf(0.1f * x) * sinf(0.1f * z);
}

struct VehicleBenchGround {
    Arena* arena = nullptr;
    PhysicsShapeDesc shape = {};
    v3 at = {0, 0, 0};
    std::vector<i16> heights;
    std::vector<u64> split;
};

bool vehicle_bench_ground(VehicleBenchGround* g, u32 terrain) {
    g->arena = arena_create_raw(QV_MB(256), 0);
    Allocator alloc;
    arena_allocator(&alloc, g->arena);
    g->shape.rotation = quat{0, 0, 0, 1};
    g->shape.density = 1;
    g->shape.material.friction = 1.0f;
    if (terrain) {
        g->at = v3{-(f32)(NARROW_BENCH_TERRAIN / 2), 0, -(f32)(NARROW_BENCH_TERRAIN / 2)};
        return bench_terrain(&g->shape.collider, &g->heights, &g->split, g->arena);
    }
    g->shape.mesh = bench_grid_mesh(VEHICLE_BENCH_MESH, -80.0f, 2.5f, vehicle_bench_mesh_height, &alloc);
    g->shape.collider.type = ColliderType_Sphere;  // the mesh stands for the collider
    g->shape.collider.sphere = SphereCollider{v3{0, 0, 0}, 1};
    return g->shape.mesh != nullptr;
}

f32 vehicle_bench_height(u32 terrain, f32 x, f32 z) {
    return terrain ? narrow_bench_ground_height(1, x, z) : vehicle_bench_mesh_height(x, z) + 0.05f;
}

PhysicsWheelSettings vehicle_bench_wheel(v3 position, f32 stiffness) {
    PhysicsWheelSettings s = {};
    s.position = position;
    s.suspension_direction = v3{0, -1, 0};
    s.steering_axis = v3{0, 1, 0};
    s.wheel_up = v3{0, 1, 0};
    s.wheel_forward = v3{0, 0, 1};
    s.suspension_max = 0.5f;
    s.stiffness = stiffness;
    s.damping = 2000.0f;
    s.radius = 0.3f;
    s.inertia = 1.5f;
    s.spin_damping = 0.1f;
    s.brake_torque = 3000.0f;
    s.longitudinal_friction = PhysicsFrictionCurve{{0.0f, 0.1f, 1.0f, 0}, {0.0f, 1.0f, 0.8f, 0}, 3};
    s.lateral_friction = PhysicsFrictionCurve{{0.0f, 5.0f, 30.0f, 0}, {0.0f, 1.0f, 0.9f, 0}, 3};
    return s;
}

// fleet 0: one car, 1: 256 cars, 2: 32 trucks. The world holds the ground, the planks and the fleet.
PhysicsWorld* vehicle_bench_make(const VehicleBenchGround* g, u32 terrain, u32 fleet, u32 cast_interval, u32* wheels) {
    PhysicsWorldDesc desc = {};
    desc.gravity = v3{0, -10, 0};
    desc.disable_sleep = 1;
    PhysicsWorld* world = physics_world_create(&desc);
    PhysicsBodyDesc gd = {};
    gd.position = g->at;
    gd.rotation = quat{0, 0, 0, 1};
    gd.shapes = &g->shape;
    gd.shape_count = 1;
    physics_body_create(world, &gd);
    PhysicsShapeDesc plank = {};
    plank.collider.type = ColliderType_Box;
    plank.collider.box = BoxCollider{v3{0, 0, 0}, v3{1.5f, 0.1f, 1.5f}};
    plank.rotation = quat{0, 0, 0, 1};
    plank.density = 50.0f;
    plank.material.friction = 0.8f;
    for (u32 i = 0; i < 32; i++) {
        PhysicsBodyDesc d = gd;
        d.type = 2;
        d.shapes = &plank;
        f32 x = -60.0f + 15.0f * (f32)(i % 8) + 4.0f, z = -45.0f + 30.0f * (f32)(i / 8) + 5.0f;
        d.position = v3{x, vehicle_bench_height(terrain, x, z) + 0.4f, z};
        physics_body_create(world, &d);
    }
    u32 trucks = fleet == 2;
    u32 count = fleet == 0 ? 1 : trucks ? 32 : 256;
    PhysicsShapeDesc body = plank;
    body.collider.box = BoxCollider{v3{0, 0, 0}, trucks ? v3{1.2f, 0.4f, 16.0f} : v3{1.0f, 0.25f, 2.0f}};
    body.density = trucks ? 50.0f : 100.0f;
    std::vector<PhysicsWheelSettings> settings;
    if (trucks) {
        for (u32 a = 0; a < 16; a++)
            for (u32 side = 0; side < 2; side++)
                settings.push_back(vehicle_bench_wheel(v3{side ? 1.0f : -1.0f, -0.7f, 15.0f - 2.0f * (f32)a}, 9600.0f));
    } else {
        const v3 at[4] = {{-0.8f, 0, 1.5f}, {0.8f, 0, 1.5f}, {-0.8f, 0, -1.5f}, {0.8f, 0, -1.5f}};
        for (u32 k = 0; k < 4; k++) settings.push_back(vehicle_bench_wheel(at[k], 10000.0f));
    }
    PhysicsVehicleDesc vd = {};
    vd.wheels = settings.data();
    vd.wheel_count = (u32)settings.size();
    vd.friction_weights = PhysicsFrictionWeights{1.0f, 0.0f};
    vd.cast_interval = cast_interval;
    *wheels = 0;
    for (u32 i = 0; i < count; i++) {
        f32 x = trucks ? -28.0f + 8.0f * (f32)(i % 8) : -60.0f + 8.0f * (f32)(i % 16);
        f32 z = trucks ? -60.0f + 40.0f * (f32)(i / 8) : -60.0f + 8.0f * (f32)(i / 16);
        if (fleet == 0) x = z = 0;
        PhysicsBodyDesc d = gd;
        d.type = 2;
        d.shapes = &body;
        d.position = v3{x, vehicle_bench_height(terrain, x, z) + (trucks ? 1.5f : 0.8f), z};
        PhysicsHandle chassis = physics_body_create(world, &d);
        PhysicsHandle car = physics_vehicle_create(world, chassis, &vd);
        if (!car) continue;
        *wheels += vd.wheel_count;
        PhysicsWheelInput drive = {trucks ? 150.0f : 200.0f, 0, 0, 0, 0, 0};
        PhysicsWheelInput steer = {0, 0, 0, 0.1f * (f32)((i % 5) - 2), 0, 0};
        for (u32 k = 0; k < vd.wheel_count; k++)
            physics_vehicle_set_wheel_input(world, car, k, k < 2 ? &steer : &drive);
    }
    return world;
}

void vehicle_bench_row(benchmark::State& state) {
    u32 terrain = (u32)state.range(0), fleet = (u32)state.range(1), interval = (u32)state.range(2);
    u32 lanes = (u32)state.range(3);
    BenchLoad load;
    bench_load_begin(&load);
    VehicleBenchGround ground;
    if (!vehicle_bench_ground(&ground, terrain)) {
        state.SkipWithError("the ground did not build");
        return;
    }
    std::vector<double> times;
    u32 wheels = 0, casts = 0, rows = 0, on_ground = 0;
    for (auto _ : state) {
        bench_run_lanes(8, [&](u32) {
            static PhysicsWorld* world;
            if (is_main_thread()) world = vehicle_bench_make(&ground, terrain, fleet, interval, &wheels);
            LANE_SYNC();
            for (u32 k = 0; k < VEHICLE_BENCH_WARM + VEHICLE_BENCH_STEPS; k++) {
                double t = bench_timed_step(world, lanes, &load);
                if (is_main_thread() && k >= VEHICLE_BENCH_WARM) {
                    times.push_back(t);
                    const PhysicsWorldCounters* c = physics_world_counters(world);
                    casts = c->wheel_casts;
                    rows = c->wheel_rows;
                    on_ground = c->wheels_on_ground;
                }
                LANE_SYNC();
            }
            if (is_main_thread()) physics_world_destroy(world);
        });
    }
    arena_destroy(ground.arena);
    if (times.empty() || on_ground == 0) {
        state.SkipWithError("no wheel found the ground");
        return;
    }
    state.counters["wheels"] = wheels;
    state.counters["wheels_on_ground"] = on_ground;
    state.counters["casts_per_step"] = casts;
    state.counters["wheel_rows"] = rows;
    state.counters["step_ms"] = bench_median(times) / 1e6;
    bench_load_report(state, &load, lanes);
}

// ---- Scene rows ----
// Piles and a chain stepped end to end at 60 Hz with 4 substeps on 1, 2, 4 or 8 lanes: pyramids of
// base 20 (210 boxes) and 40 (820), 20 towers of 20 boxes, 10k boxes dropped in a block on a ground,
// a 1000-link ball-joint chain hung from a static anchor, starting straight out to the side, 100
// ragdolls dropped on the ground and 100 boxes each held by a drive joint to a static post.
// After SCENE_WARM_UP steps, SCENE_TIMED steps are timed one by one with sleep off (a pile asleep
// costs next to nothing, which the sleep row measures): the median and p95 step, and the median
// processor time the main lane spent inside physics_world_step (on one lane: the step's own work,
// without the other lanes' wake-ups and barriers that the step time includes). A second run with
// sleep on gives the step by which every body slept (0: not within SCENE_SLEEP_LIMIT). Then the
// largest distance a box's pose moved from where it was put (piles: how far they settled or slid;
// the soft contacts alone sink a tower of 20 boxes by about a/w^2 summed over its contacts, some
// 11 cm at 30 Hz) and the largest distance one moved over the timed steps, after it settled in
// the warm-up (creep, sway and sliding of a pile at rest), the chain's stretch (the largest gap
// between a joint's two anchors at the end) and an FNV-1a hash of every body's final pose, equal on
// every lane count.
constexpr u32 SCENE_WARM_UP = 60;
constexpr u32 SCENE_TIMED = 60;
constexpr u32 SCENE_SLEEP_LIMIT = 600;
enum SceneRow : u32 { SCENE_PYRAMID_20, SCENE_PYRAMID_40, SCENE_TOWERS, SCENE_DROP, SCENE_CHAIN, SCENE_RAGDOLLS, SCENE_DRIVEN };

struct SceneWorld {
    PhysicsWorld* world;
    std::vector<PhysicsHandle> bodies;
    std::vector<v3> start;
    std::vector<PhysicsHandle> joint_a, joint_b;  // the chain: each joint's two bodies
};

void scene_add_box(SceneWorld* s, v3 at, f32 half) {
    PhysicsShapeDesc box = {};
    box.collider.type = ColliderType_Box;
    box.collider.box = BoxCollider{v3{0, 0, 0}, v3{half, half, half}};
    box.rotation = quat{0, 0, 0, 1};
    box.density = 1.0f;
    box.material.friction = 0.6f;
    PhysicsBodyDesc d = {};
    d.type = 2;
    d.position = at;
    d.rotation = quat{0, 0, 0, 1};
    d.shapes = &box;
    d.shape_count = 1;
    s->bodies.push_back(physics_body_create(s->world, &d));
    s->start.push_back(at);
}

// A world at 60 Hz with 4 substeps and a static ground box of 200 x 200 with its top at y = 0.
SceneWorld scene_ground(u32 disable_sleep) {
    SceneWorld s = {};
    PhysicsWorldDesc desc = {};
    desc.gravity = v3{0, -10, 0};
    desc.substeps = 4;
    desc.disable_sleep = disable_sleep;
    s.world = physics_world_create(&desc);
    PhysicsShapeDesc ground = {};
    ground.collider.type = ColliderType_Box;
    ground.collider.box = BoxCollider{v3{0, 0, 0}, v3{100, 1, 100}};
    ground.rotation = quat{0, 0, 0, 1};
    ground.material.friction = 0.6f;
    PhysicsBodyDesc gd = {};
    gd.position = v3{0, -1, 0};
    gd.rotation = quat{0, 0, 0, 1};
    gd.shapes = &ground;
    gd.shape_count = 1;
    physics_body_create(s.world, &gd);
    return s;
}

// A sphere shape of `radius`, and a static body of one shape at `at`.
PhysicsShapeDesc scene_sphere(f32 radius, f32 density) {
    PhysicsShapeDesc sphere = {};
    sphere.collider.type = ColliderType_Sphere;
    sphere.collider.sphere = SphereCollider{v3{0, 0, 0}, radius};
    sphere.rotation = quat{0, 0, 0, 1};
    sphere.density = density;
    return sphere;
}
PhysicsBodyDesc scene_body(const PhysicsShapeDesc* shape, v3 at) {
    PhysicsBodyDesc d = {};
    d.position = at;
    d.rotation = quat{0, 0, 0, 1};
    d.shapes = shape;
    d.shape_count = 1;
    return d;
}

// A box held by a drive joint to a static post: the linear drive pulls it toward a point beside
// its start on all three axes and the angular drive turns it toward a target rotation, both
// springs of 4 Hz, critically damped by half.
void scene_add_driven(SceneWorld* s, PhysicsHandle post, v3 at, u32 i) {
    scene_add_box(s, at, 0.3f);
    PhysicsJointDesc j = {};
    j.type = 5;  // drive
    j.frame_a = j.frame_b = quat{0, 0, 0, 1};
    j.anchor_a = at;
    j.drive_mode = 1;  // the whole relative orientation
    j.drive_strength = 1.0f;
    const f32 turn = 0.3f + 0.01f * (f32)i;
    j.drive_target = quat{0, sinf(turn), 0, cosf(turn)};
    j.drive_torque_cap = j.linear_drive_force_cap = v3{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
    j.drive_spring = PhysicsSpring{0, {}, 4.0f, 0.5f, 0.0f, 0.0f};
    j.linear_drive_axes = 7;
    j.linear_drive_target = v3{0.5f, 0.25f * (f32)(i % 4), -0.5f};
    j.linear_drive_spring = PhysicsSpring{0, {}, 4.0f, 0.5f, 0.0f, 0.0f};
    j.linear_drive_coefficient = 1.0f;
    physics_joint_create(s->world, post, s->bodies.back(), &j);
}

// A ragdoll of 11 boxes and 10 joints (swing-twist at the neck, shoulders and hips, hinges with a
// limit at the elbows and knees) standing with its feet at `at`.
void scene_add_ragdoll(SceneWorld* s, v3 at) {
    PhysicsShapeDesc box = {};
    box.collider.type = ColliderType_Box;
    box.rotation = quat{0, 0, 0, 1};
    box.density = 1.0f;
    box.material.friction = 0.6f;
    auto make = [&](v3 half, v3 p) {
        box.collider.box = BoxCollider{v3{0, 0, 0}, half};
        PhysicsBodyDesc d = {};
        d.type = 2;
        d.position = v3{at.x + p.x, at.y + p.y, at.z + p.z};
        d.rotation = quat{0, 0, 0, 1};
        d.shapes = &box;
        d.shape_count = 1;
        PhysicsHandle h = physics_body_create(s->world, &d);
        s->bodies.push_back(h);
        s->start.push_back(d.position);
        return std::make_pair(h, p);
    };
    auto joint = [&](std::pair<PhysicsHandle, v3> a, std::pair<PhysicsHandle, v3> b, v3 anchor, u32 type) {
        PhysicsJointDesc j = {};
        j.type = type;
        j.frame_a = j.frame_b = j.drive_target = quat{0, 0, 0, 1};
        j.drive_torque_cap = j.linear_drive_force_cap = v3{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
        j.anchor_a = v3{anchor.x - a.second.x, anchor.y - a.second.y, anchor.z - a.second.z};
        j.anchor_b = v3{anchor.x - b.second.x, anchor.y - b.second.y, anchor.z - b.second.z};
        if (type == 4) {
            j.half_cone_y = 0.6f;
            j.twist_limit = 1;
            j.twist_min = -0.4f;
            j.twist_max = 0.4f;
        } else if (type == 2) {
            j.twist_limit = 1;
            j.twist_min = -2.0f;
        }
        physics_joint_create(s->world, a.first, b.first, &j);
    };
    auto pelvis = make(v3{0.15f, 0.1f, 0.1f}, v3{0, 1.0f, 0});
    auto chest = make(v3{0.18f, 0.25f, 0.1f}, v3{0, 1.45f, 0});
    auto head = make(v3{0.1f, 0.1f, 0.1f}, v3{0, 1.85f, 0});
    joint(pelvis, chest, v3{0, 1.15f, 0}, 4);
    joint(chest, head, v3{0, 1.72f, 0}, 4);
    for (u32 side = 0; side < 2; side++) {
        f32 x = side ? 0.3f : -0.3f, hip = side ? 0.09f : -0.09f;
        auto upper = make(v3{0.05f, 0.15f, 0.05f}, v3{x, 1.5f, 0});
        auto lower = make(v3{0.05f, 0.15f, 0.05f}, v3{x, 1.18f, 0});
        joint(chest, upper, v3{x, 1.67f, 0}, 4);
        joint(upper, lower, v3{x, 1.34f, 0}, 2);
        auto thigh = make(v3{0.06f, 0.2f, 0.06f}, v3{hip, 0.68f, 0});
        auto shin = make(v3{0.06f, 0.2f, 0.06f}, v3{hip, 0.26f, 0});
        joint(pelvis, thigh, v3{hip, 0.9f, 0}, 4);
        joint(thigh, shin, v3{hip, 0.47f, 0}, 2);
    }
}

SceneWorld scene_make(u32 scene, u32 disable_sleep) {
    SceneWorld s = scene_ground(disable_sleep);
    if (scene == SCENE_PYRAMID_20 || scene == SCENE_PYRAMID_40) {
        u32 base = scene == SCENE_PYRAMID_20 ? 20 : 40;
        for (u32 row = 0; row < base; row++)
            for (u32 i = 0; i < base - row; i++)
                scene_add_box(&s, v3{(f32)i - 0.5f * (f32)(base - row - 1), 0.5f + (f32)row, 0}, 0.5f);
    } else if (scene == SCENE_TOWERS) {
        for (u32 t = 0; t < 20; t++)
            for (u32 k = 0; k < 20; k++)
                scene_add_box(&s, v3{3.0f * (f32)(t % 5), 0.5f + (f32)k, 3.0f * (f32)(t / 5)}, 0.5f);
    } else if (scene == SCENE_DROP) {
        for (u32 y = 0; y < 16; y++)
            for (u32 z = 0; z < 25; z++)
                for (u32 x = 0; x < 25; x++)
                    scene_add_box(&s, v3{1.5f * (f32)x - 18.0f, 2.0f + 1.5f * (f32)y, 1.5f * (f32)z - 18.0f}, 0.5f);
    } else if (scene == SCENE_RAGDOLLS) {
        for (u32 i = 0; i < 100; i++)
            scene_add_ragdoll(&s, v3{2.0f * (f32)(i % 10) - 9.0f, 0.5f + 0.05f * (f32)i, 2.0f * (f32)(i / 10) - 9.0f});
    } else if (scene == SCENE_DRIVEN) {
        PhysicsShapeDesc post_shape = scene_sphere(0.05f, 0.0f);
        PhysicsBodyDesc pd = scene_body(&post_shape, v3{0, 40, 0});
        PhysicsHandle post = physics_body_create(s.world, &pd);
        for (u32 i = 0; i < 100; i++)
            scene_add_driven(&s, post, v3{1.5f * (f32)(i % 10) - 7.0f, 3.0f + 1.5f * (f32)(i / 10), 0.0f}, i);
    } else {
        // Links of unit length, a small sphere each, out along x from an anchor 1200 up.
        PhysicsShapeDesc sphere = scene_sphere(0.2f, 1.0f);
        PhysicsBodyDesc ad = scene_body(&sphere, v3{0, 1200, 0});
        PhysicsHandle previous = physics_body_create(s.world, &ad);
        PhysicsJointDesc j = {};
        j.type = 0;
        j.frame_a = j.frame_b = j.drive_target = quat{0, 0, 0, 1};
        j.drive_torque_cap = j.linear_drive_force_cap = v3{3.4028235e38f, 3.4028235e38f, 3.4028235e38f};
        j.anchor_a = v3{0.5f, 0, 0};
        j.anchor_b = v3{-0.5f, 0, 0};
        for (u32 i = 0; i < 1000; i++) {
            PhysicsBodyDesc d = ad;
            d.type = 2;
            d.position = v3{0.5f + (f32)i, 1200, 0};
            PhysicsHandle link = physics_body_create(s.world, &d);
            s.bodies.push_back(link);
            s.start.push_back(d.position);
            PhysicsJointDesc first = j;
            if (i == 0) first.anchor_a = v3{0, 0, 0};
            physics_joint_create(s.world, previous, link, &first);
            s.joint_a.push_back(previous);
            s.joint_b.push_back(link);
            previous = link;
        }
    }
    return s;
}

v3 scene_point(PhysicsWorld* world, PhysicsHandle body, v3 local) {
    PhysicsBodyInfo info = {};
    physics_world_body_at(world, (u32)body, &info);
    // q v q* for a unit quaternion: v + 2 w (u x v) + 2 u x (u x v).
    v3 u = {info.rotation.x, info.rotation.y, info.rotation.z};
    auto cross = [](v3 a, v3 b) { return v3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; };
    v3 t = cross(u, local);
    t = v3{2 * t.x, 2 * t.y, 2 * t.z};
    v3 ut = cross(u, t);
    return v3{info.position.x + local.x + info.rotation.w * t.x + ut.x,
              info.position.y + local.y + info.rotation.w * t.y + ut.y,
              info.position.z + local.z + info.rotation.w * t.z + ut.z};
}

v3 scene_position(PhysicsWorld* world, PhysicsHandle body) {
    PhysicsBodyInfo info = {};
    physics_world_body_at(world, (u32)body, &info);
    return info.position;
}

f32 scene_distance(v3 a, v3 b) {
    v3 d = {a.x - b.x, a.y - b.y, a.z - b.z};
    return sqrtf(d.x * d.x + d.y * d.y + d.z * d.z);
}

void scene_bench_row(benchmark::State& state) {
    u32 scene = (u32)state.range(0), lanes = (u32)state.range(1);
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> times, cpu_times;
    u32 slept_at = 0;
    u64 hash = 0xcbf29ce484222325ull;
    f32 drift = 0.0f, settled_drift = 0.0f, stretch = 0.0f;
    for (auto _ : state) {
        bench_run_lanes(8, [&](u32) {
            static SceneWorld s;
            static u32 stop;
            static std::vector<v3> settled;
            if (is_main_thread()) {
                s = scene_make(scene, 0);
                stop = 0;
            }
            LANE_SYNC();
            for (u32 k = 0; k < SCENE_SLEEP_LIMIT && !stop; k++) {
                if (lane_scope_begin(lanes)) {
                    physics_world_step(s.world, 1.0f / 60.0f);
                    lane_scope_end();
                }
                LANE_SYNC();
                if (is_main_thread() && physics_world_counters(s.world)->awake_bodies == 0) {
                    slept_at = k + 1;
                    stop = 1;
                }
                LANE_SYNC();
            }
            if (is_main_thread()) {
                physics_world_destroy(s.world);
                s = scene_make(scene, 1);
            }
            LANE_SYNC();
            for (u32 k = 0; k < SCENE_WARM_UP + SCENE_TIMED; k++) {
                if (is_main_thread()) bench_load_sample(&load);
                LANE_SYNC();
                u64 t0 = os_now_ns(), c0 = os_thread_cpu_time_ns(), c1 = c0;
                if (lane_scope_begin(lanes)) {
                    physics_world_step(s.world, 1.0f / 60.0f);
                    c1 = os_thread_cpu_time_ns();
                    lane_scope_end();
                }
                LANE_SYNC();
                if (is_main_thread() && k >= SCENE_WARM_UP) {
                    times.push_back((double)(os_now_ns() - t0));
                    cpu_times.push_back((double)(c1 - c0));
                }
                if (is_main_thread() && k + 1 == SCENE_WARM_UP) {
                    settled.resize(s.bodies.size());
                    for (u32 i = 0; i < s.bodies.size(); i++) settled[i] = scene_position(s.world, s.bodies[i]);
                }
                LANE_SYNC();
            }
            if (is_main_thread()) {
                for (u32 i = 0; i < s.bodies.size(); i++) {
                    PhysicsBodyInfo info = {};
                    physics_world_body_at(s.world, (u32)s.bodies[i], &info);
                    const u8* bytes = (const u8*)&info.position;
                    for (u32 b = 0; b < 28; b++) hash = (hash ^ bytes[b]) * 0x100000001b3ull;
                    if (scene <= SCENE_TOWERS) {
                        drift = std::max(drift, scene_distance(info.position, s.start[i]));
                        settled_drift = std::max(settled_drift, scene_distance(info.position, settled[i]));
                    }
                }
                for (u32 j = 0; j < s.joint_a.size(); j++) {
                    v3 a = scene_point(s.world, s.joint_a[j], v3{j == 0 ? 0.0f : 0.5f, 0, 0});
                    v3 b = scene_point(s.world, s.joint_b[j], v3{-0.5f, 0, 0});
                    v3 d = {a.x - b.x, a.y - b.y, a.z - b.z};
                    stretch = std::max(stretch, sqrtf(d.x * d.x + d.y * d.y + d.z * d.z));
                }
                physics_world_destroy(s.world);
                s = SceneWorld{};
            }
        });
    }
    std::sort(times.begin(), times.end());
    state.counters["step_ms"] = bench_median(times) / 1e6;
    state.counters["p95_ms"] = times[(size_t)(0.95 * (double)(times.size() - 1))] / 1e6;
    std::sort(cpu_times.begin(), cpu_times.end());
    state.counters["main_cpu_ms"] = bench_median(cpu_times) / 1e6;
    state.counters["slept_at"] = slept_at;
    if (scene == SCENE_CHAIN)
        state.counters["stretch_m"] = stretch;
    else if (scene <= SCENE_TOWERS) {
        state.counters["drift_m"] = drift;
        state.counters["settled_drift_m"] = settled_drift;
    }
    state.counters["hash_lo"] = (double)(u32)hash;
    bench_load_report(state, &load, lanes);
}

// ---- Snapshot rows ----
// Save and restore of the 10k-box drop (after 60 steps, sleep off) and of 100 ragdolls (11 boxes
// and 10 joints each, spread over the ground, after 60 steps) on 1, 2, 4 or 8 lanes, against one
// memcpy of the bytes the operation moved (its copied_total) on one thread, buffers warmed alike:
// the physical limit of a copy. Each round saves, then restores, then copies; SNAP_ROUNDS rounds, the
// medians reported with the bytes held and moved. After the rounds the snapshot of the restored
// world must hash as it did at the save.
constexpr u32 SNAP_ROUNDS = 15;
enum SnapRow : u32 { SNAP_ROW_DROP, SNAP_ROW_RAGDOLLS };

void snap_bench_row(benchmark::State& state) {
    u32 row = (u32)state.range(0), lanes = (u32)state.range(1);
    BenchLoad load;
    bench_load_begin(&load);
    std::vector<double> save_ns, restore_ns, copy_ns;
    u64 held = 0, saved_bytes = 0, restored_bytes = 0, hash_saved = 0, hash_back = 0;
    TlsfHeap* heap = tlsf_create_raw(QV_GB(4), QV_MB(1));
    Allocator alloc;
    tlsf_allocator(&alloc, heap);
    for (auto _ : state) {
        bench_run_lanes(8, [&](u32) {
            static SceneWorld s;
            static PhysicsSnapshot* snap;
            static PhysicsSnapshot* check;
            static std::vector<u8> from, to;
            if (is_main_thread()) {
                if (row == SNAP_ROW_DROP) {
                    s = scene_make(SCENE_DROP, 1);
                } else {
                    s = scene_ground(1);
                    for (u32 i = 0; i < 100; i++)
                        scene_add_ragdoll(
                            &s, v3{2.0f * (f32)(i % 10) - 9.0f, 0.05f * (f32)i, 2.0f * (f32)(i / 10) - 9.0f});
                }
                snap = physics_snapshot_create(s.world, &alloc);
                check = physics_snapshot_create(s.world, &alloc);
            }
            LANE_SYNC();
            for (u32 k = 0; k < 60; k++) {
                if (lane_scope_begin(lanes)) {
                    physics_world_step(s.world, 1.0f / 60.0f);
                    lane_scope_end();
                }
                LANE_SYNC();
            }
            for (u32 r = 0; r < SNAP_ROUNDS; r++) {
                if (is_main_thread()) bench_load_sample(&load);
                LANE_SYNC();
                u64 t0 = os_now_ns();
                if (lane_scope_begin(lanes)) {
                    physics_snapshot_save(snap);
                    lane_scope_end();
                }
                LANE_SYNC();
                u64 t1 = os_now_ns();
                if (lane_scope_begin(lanes)) {
                    physics_snapshot_restore(snap);
                    lane_scope_end();
                }
                LANE_SYNC();
                u64 t2 = os_now_ns();
                // The save's figure: the restore overwrote copied_total (a save into a second
                // snapshot moves the same bytes).
                if (r == 0 && lane_scope_begin(1)) {
                    physics_snapshot_save(check);
                    lane_scope_end();
                }
                LANE_SYNC();
                if (is_main_thread()) {
                    const PhysicsSnapshotSizes* z = physics_snapshot_sizes(snap);
                    restored_bytes = z->copied_total;
                    if (r == 0) {
                        saved_bytes = physics_snapshot_sizes(check)->copied_total;
                        from.assign(saved_bytes, 1);
                        to.assign(saved_bytes, 0);
                    }
                    held = z->held_total;
                    u64 t3 = os_now_ns();
                    memcpy(to.data(), from.data(), saved_bytes);
                    benchmark::DoNotOptimize(to.data());
                    u64 t4 = os_now_ns();
                    save_ns.push_back((double)(t1 - t0));
                    restore_ns.push_back((double)(t2 - t1));
                    copy_ns.push_back((double)(t4 - t3));
                }
                LANE_SYNC();
            }
            if (lane_scope_begin(1)) {
                physics_snapshot_save(check);
                lane_scope_end();
            }
            LANE_SYNC();
            if (is_main_thread()) {
                hash_saved = physics_snapshot_hash(snap);
                hash_back = physics_snapshot_hash(check);
                physics_snapshot_destroy(snap);
                physics_snapshot_destroy(check);
                physics_world_destroy(s.world);
                s = SceneWorld{};
                from = std::vector<u8>();
                to = std::vector<u8>();
            }
        });
    }
    tlsf_destroy(heap);
    if (hash_saved != hash_back) state.SkipWithError("the restored world does not save as it was saved");
    double save = bench_median(save_ns), restore = bench_median(restore_ns), copy = bench_median(copy_ns);
    state.counters["save_ms"] = save / 1e6;
    state.counters["restore_ms"] = restore / 1e6;
    state.counters["memcpy_ms"] = copy / 1e6;
    state.counters["save/memcpy"] = save / copy;
    state.counters["restore/memcpy"] = restore / copy;
    state.counters["held_MB"] = (double)held / 1e6;
    state.counters["saved_MB"] = (double)saved_bytes / 1e6;
    state.counters["restored_MB"] = (double)restored_bytes / 1e6;
    bench_load_report(state, &load, lanes);
}

}  // namespace

BENCHMARK(snap_bench_row)
    ->ArgNames({"scene", "lanes"})
    ->ArgsProduct({{SNAP_ROW_DROP, SNAP_ROW_RAGDOLLS}, {1, 2, 4, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(scene_bench_row)
    ->ArgNames({"scene", "lanes"})
    ->ArgsProduct({{SCENE_PYRAMID_20, SCENE_PYRAMID_40, SCENE_TOWERS, SCENE_DROP, SCENE_CHAIN, SCENE_RAGDOLLS, SCENE_DRIVEN},
                   {1, 2, 4, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(world_bench_row)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(narrow_bench_row)
    ->ArgNames({"terrain", "lanes"})
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(sleep_bench_row)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(vehicle_bench_row)
    ->ArgNames({"terrain", "fleet", "cast_interval", "lanes"})
    ->ArgsProduct({{0, 1}, {0}, {1, 3}, {1}})
    ->ArgsProduct({{0, 1}, {1, 2}, {1, 3}, {1, 2, 4, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
