// Where the tree and the test build lie, known at run time rather than
// compiled into every test file: a test object then does not depend on the
// folder of its checkout, and a clone elsewhere reuses it from the compiler
// cache. Only build_paths.cpp holds the folders.
#pragma once

namespace vantorix::testing {

const char* SourceDir();    // the source tree
const char* FixturesDir();  // tests/fixtures of the source tree
const char* BinDir();       // the build's bin/ (the installation-shaped tree)
const char* TestBinDir();   // the build's tests/ (the test programs and their tools)

}  // namespace vantorix::testing

#define VANTORIX_SOURCE_DIR (::vantorix::testing::SourceDir())
#define VANTORIX_FIXTURES_DIR (::vantorix::testing::FixturesDir())
#define VANTORIX_BIN_DIR (::vantorix::testing::BinDir())
#define VANTORIX_TEST_BIN_DIR (::vantorix::testing::TestBinDir())
