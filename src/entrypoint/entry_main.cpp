// The program's `main`: alone in its file so that a program that brings its own main (a test
// runner) does not pull it in.
#include "entrypoint/entrypoint.h"

int main(int argc, char** argv) {
    qv_win_entry(argc, argv);
}
