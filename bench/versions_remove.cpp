// Removes one version folder as the retention does (remove_tree on N threads) and prints the
// seconds it took: bench/versions_bench.sh times it against rm -rf.
//
//   trovalen-bench-remove FOLDER THREADS
#include <chrono>
#include <cstdio>
#include <string>

#include "core/run/version_store.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: trovalen-bench-remove FOLDER THREADS\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const std::error_code error = trovalen::remove_tree(argv[1], std::stoi(argv[2]));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (error) {
        std::fprintf(stderr, "%s\n", error.message().c_str());
        return 1;
    }
    std::printf("%.6f\n", took.count());
    return 0;
}
