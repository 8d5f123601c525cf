// Stands in the bundle for a program that is not built yet, so that the bundle's layout and its
// signatures are complete. It does nothing and says so.
#include <cstdio>

int main() {
    std::fprintf(stderr, "%s: this build holds a placeholder for this program\n", OSTREL_PLACEHOLDER_NAME);
    return 69; // unavailable: never mistaken for a program that ran
}
