#pragma once

#include <filesystem>

// Where the tests find the source tree (scripts, README, reference tools) and
// the build folder (the programs under test). Only test_paths.cpp sees the two
// folders, so every other test file compiles the same in any clone and a warm
// compiler cache serves them all.
namespace vantor_bet::test {

const std::filesystem::path& source_dir();
const std::filesystem::path& binary_dir();

}  // namespace vantor_bet::test
