// qv_splat_sort.glsl: what the splat sort's passes share: the block size, the info record and the
// digit of a key.
//
// The design we chose: a block of 2048 keys is one workgroup of 256 threads, eight keys a thread.
// The histogram counts each block's digits with shared atomics; the row scan gives each digit's
// counts over the blocks exclusive offsets (each thread sums a run of consecutive blocks, then
// the threads' sums are scanned); the total scan turns the 256 totals into digit bases; the
// scatter walks its block in eight rounds of 256 keys in key order, ranking each key among the
// equal digits before it in its round and adding the counts of the rounds before, so equal keys
// keep their input order.
#define SPLAT_SORT_BLOCK 2048u
#define SPLAT_SORT_THREADS 256u

struct SplatSortInfo {
    uint count, blocks, zero0, zero1;
    uint dispatch_x, dispatch_y, dispatch_z, pad;
};

// `mask` keeps the bits of the digit that belong to the sorted key: 255, or fewer in a last pass
// that starts less than 8 bits below the key's top.
uint splat_sort_digit(uint key, uint shift, uint mask) {
    return (key >> shift) & mask;
}
