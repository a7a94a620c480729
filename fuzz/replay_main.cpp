// Runs a fuzz target once on every stored input: the first argument is the
// target's corpus folder, which must exist; each further argument is a file or
// a folder of files (a missing folder is skipped, so a target without
// regressions needs none). A fault aborts, as it would under the fuzzer; a
// clean pass prints how many inputs ran, and a pass that ran nothing fails.
// Files named DISABLED_* in a folder record a fault not fixed yet; they are
// listed, not run.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

void collect(const fs::path& arg, std::vector<fs::path>& files) {
    std::error_code ec;
    if (fs::is_directory(arg, ec)) {
        for (const auto& entry : fs::directory_iterator(arg, ec)) {
            if (!entry.is_regular_file()) continue;
            if (entry.path().filename().string().starts_with("DISABLED_"))
                std::fprintf(stderr, "skipping %s (a known fault, not fixed yet)\n",
                             entry.path().c_str());
            else
                files.push_back(entry.path());
        }
    } else if (fs::is_regular_file(arg, ec)) {
        files.push_back(arg);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    if (argc < 2 || !fs::is_directory(argv[1], ec)) {
        std::fprintf(stderr, "no corpus folder: %s\n", argc < 2 ? "(none given)" : argv[1]);
        return 1;
    }
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) collect(argv[i], files);
    if (files.empty()) {
        std::fprintf(stderr, "no stored input to run in %s\n", argv[1]);
        return 1;
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "running %s (%zu bytes)\n", file.c_str(), bytes.size());
        auto start = std::chrono::steady_clock::now();
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        if (us > std::chrono::milliseconds(50))
            std::fprintf(stderr, "slow: %s took %lld ms\n", file.c_str(),
                         static_cast<long long>(us.count() / 1000));
    }
    std::printf("%zu inputs ran without a fault\n", files.size());
    return 0;
}
