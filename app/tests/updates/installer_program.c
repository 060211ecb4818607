/* A stand-in installer for the install step's tests: it answers the self-check switch with the
   exit status it was built with, and otherwise exits 0 at once. */
#include <string.h>

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "--rr22-verify-native-numerics") == 0) return SELF_CHECK_STATUS;
    return 0;
}
