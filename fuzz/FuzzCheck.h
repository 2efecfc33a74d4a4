#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant ends the run with the condition's text, so that the
// fuzzer keeps the input as a finding. Each target names itself in
// FUZZ_TARGET before including this.
[[noreturn]] inline void FuzzFail(const char *what)
{
    std::fprintf(stderr, "%s: invariant broken: %s\n", FUZZ_TARGET, what);
    std::abort();
}

#define CHECK(cond)                                                                                            \
    do {                                                                                                       \
        if (!(cond))                                                                                           \
            FuzzFail(#cond);                                                                                   \
    } while (0)
