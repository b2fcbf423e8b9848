/*
 * Joins the build's folder macros, which must be string literals, with fixed endings at compile
 * time.
 */
#include "support/build_paths.h"

namespace vantorix::testing {

const char* SourceDir() { return VANTORIX_BUILD_SOURCE_DIR; }
const char* FixturesDir() { return VANTORIX_BUILD_SOURCE_DIR "/tests/fixtures"; }
const char* BinDir() { return VANTORIX_BUILD_BINARY_DIR "/bin"; }
const char* TestBinDir() { return VANTORIX_BUILD_BINARY_DIR "/tests"; }

}  // namespace vantorix::testing
