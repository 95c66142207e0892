#pragma once
// What every fuzz target does when an invariant breaks: name it and abort, so that libFuzzer
// keeps the input.
#include <cstdio>
#include <cstdlib>

inline void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}
