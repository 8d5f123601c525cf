// Prints its argument vector, argv[0] included, one element a line: what a test launched.
#include <cstdio>

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
}
