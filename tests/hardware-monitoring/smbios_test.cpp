/*
 * Hand-built SMBIOS tables are parsed to check how structures are split, how strings and words are
 * looked up in them, and where parsing stops. Structure assembles the bytes and ParseSmbiosTable
 * cuts them apart again.
 */
#include "Platform/smbios.h"

#include <string>

#include <gtest/gtest.h>

#include "Platform/wmi_classes.h"

namespace vantorix::platform {
namespace {

// The length byte counts the 4 header bytes plus the formatted tail, so a 1-byte tail gives 5.
// Each string passed in must bring its own terminating zero; one more zero closes the set, and an
// empty set is two zeros.
std::string Structure(std::uint8_t type, std::string formatted_tail, std::string strings) {
  std::string s;
  s += static_cast<char>(type);
  s += static_cast<char>(4 + formatted_tail.size());
  s += '\x01';
  s += '\x00';
  s += formatted_tail;
  s += strings.empty() ? std::string("\0\0", 2) : strings + '\0';
  return s;
}

TEST(SmbiosTable, StructuresAndStrings) {
  std::string table = Structure(4, std::string("\x01", 1), std::string("LGA1700\0", 8));
  table += Structure(17, std::string("\x02\x00", 2), std::string("DIMM_A1\0BANK 0\0", 15));
  table += Structure(127, "", "");
  table += Structure(4, std::string("\x01", 1), std::string("after the end\0", 14));
  const auto structures = ParseSmbiosTable(table);
  // The type 127 structure ends the table but is counted itself, so three are found and the
  // processor entry after it is not.
  ASSERT_EQ(structures.size(), 3u);
  EXPECT_EQ(structures[0].StringAt(4), "LGA1700");
  EXPECT_EQ(structures[1].StringAt(4), "BANK 0");
  EXPECT_EQ(structures[1].StringAt(5), std::nullopt);   // index 0
  EXPECT_EQ(structures[1].StringAt(40), std::nullopt);  // outside the formatted area
  EXPECT_EQ(structures[1].Word(4), 2u);
  EXPECT_EQ(ParseSmbiosSocketDesignations(table), (std::vector<std::string>{"LGA1700"}));
}

TEST(SmbiosTable, MalformedTablesStopCleanly) {
  const std::string good = Structure(4, std::string("\x01", 1), std::string("AM5\0", 4));
  for (const std::string& bad : {std::string("\x04\x02\x00\x00", 4),  // length below the header
                                 std::string("\x04\x40\x00\x00", 4),  // length beyond the table
                                 good.substr(0, good.size() - 2)}) {  // string set not terminated
    EXPECT_TRUE(ParseSmbiosTable(bad).empty());
    // A broken structure ends the parse without discarding the valid one before it.
    EXPECT_EQ(ParseSmbiosTable(good + bad).size(), 1u);
  }
  EXPECT_TRUE(ParseSmbiosTable("").empty());
}

}  // namespace
}  // namespace vantorix::platform
