// Runs a fuzz target once on every stored input: each argument is a file or a
// folder of files (a missing folder is skipped, so a target without
// regressions needs none). A fault aborts, as it would under the fuzzer; a
// clean pass prints how many inputs ran. Files named DISABLED_* in a folder
// record a fault not fixed yet; they are listed, not run.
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
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) collect(argv[i], files);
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
