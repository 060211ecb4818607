#include <cstdio>

int main(int, char**) {
    std::puts("corvenstead70u: the desktop shell is not built yet; the exact core is available to the tests.");
    return 0;
}
