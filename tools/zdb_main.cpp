#include <cstdio>

int main(int argc, char**) {
    std::fprintf(stderr, "usage: zdb COMMAND PATH ...\n");
    return argc > 1 ? 1 : 2;
}
