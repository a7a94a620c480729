/*
 * Build-defined folder macros, each turned into a path once on first call and then reused.
 */
#include "test_paths.hpp"

namespace vantor_bet::test {

const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir{VB_SOURCE_DIR};
  return dir;
}

const std::filesystem::path& binary_dir() {
  static const std::filesystem::path dir{VB_BINARY_DIR};
  return dir;
}

}  // namespace vantor_bet::test
