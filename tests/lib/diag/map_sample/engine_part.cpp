// The engine half of the linker-map sample: code in an archive named like the engine's.
extern "C" __attribute__((noinline)) int qv_sample_engine_add(int a, int b) {
    return a + b;
}

extern "C" __attribute__((noinline)) int qv_sample_engine_scale(int a) {
    return a * 3 + qv_sample_engine_add(a, 1);
}
