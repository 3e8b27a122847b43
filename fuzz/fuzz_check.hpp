#pragma once
// A broken invariant must stop the fuzzer with the input that broke it.

#include <cstdio>
#include <cstdlib>
#include <string>

inline void fuzz_check(bool condition, const std::string& what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
        std::abort();
    }
}

inline bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
