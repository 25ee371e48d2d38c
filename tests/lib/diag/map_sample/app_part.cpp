// The game half of the linker-map sample: a program whose own symbols must not survive reduction.
extern "C" int qv_sample_engine_scale(int a);

extern "C" __attribute__((noinline)) int sample_game_helper(int a) {
    return a - 1;
}

int main(int argc, char**) {
    return qv_sample_engine_scale(sample_game_helper(argc)) == 0x7fffffff;
}
