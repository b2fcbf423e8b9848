#include <gtest/gtest.h>

#include "Core/hardware-monitoring/memory/wmi_memory_detector.h"

namespace vantorix::hardware {
namespace {

using D = WMIMemoryDetector;

TEST(MemoryManufacturer, DecodingTable) {
  struct Case {
    const char* raw;
    const char* part;
    const char* expected;
  } cases[] = {
      {"80CE000080CE", "Unknown", "Samsung"},      // pairs 80 CE 80 CE: an IC maker, no brand
      {"CE00000000000000", "Unknown", "Samsung"},  // zero padding dropped
      {"00CE", "Unknown", "Samsung"},
      {"ce", "Unknown", "Samsung"},                    // through the upper-case form
      {"7F7F9E00000000000000", "Unknown", "Corsair"},  // continuation prefix 7F7F
      {"9E CE", "Unknown", "Corsair (ICs: Samsung)"},  // brand with another firm's chips
      {"9E 7F7F9E", "Unknown", "Corsair"},             // brand and chip maker the same firm
      {"Kingston", "KF548C38-16", "Kingston Fury"},
      {"Kingston", "XYZ123", "Kingston"},  // the raw text itself
      {"AB", "Unknown", "VLSI"},
      {"Unknown", "M471A1K43CB1-CTD", "Samsung"},
      {"Unknown", "MES4S320NF16", "Mushkin"},
      {"Unknown", "MD4U08G", "OLOy"},
      {"Unknown", "HMT451S6BFR8A", "HP (OEM)"},
      {"Unknown", "HMAA1GS6CJR6N", "SK hynix"},
      {"Unknown", "HM5164", "Hynix"},
      {"Unknown", "PVE48G320C6", "Patriot Viper"},
      {"Unknown", "GR3200S464L22S", "GoodRAM"},
      {"Unknown", "V7128008GBS", "V7"},
      {"Unknown", "BLS8G4D26BFSE", "Crucial"},
      {"Unknown", "BL8G32C16U4B", "Crucial Ballistix"},
      {"Unknown", "F4-3200C16D", "G.Skill"},
      {"Unknown", "kvr16n11", "Unknown"},  // prefixes are case-sensitive
      {"Unknown", "M", "Unknown"},         // too short for a prefix
      {"", "Unknown", "Unknown"},
      {"0000", "Unknown", "Unknown"},
      {"None", "Unknown", "Unknown"},
      {"NA", "Unknown", "Unknown"},
      {"Unknown", "Unknown", "Unknown"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(D::ResolveManufacturer(c.raw, c.part), c.expected) << c.raw << " / " << c.part;
  }
}

TEST(MemoryManufacturer, JedecCodes) {
  EXPECT_EQ(D::DecodeJedecManufacturer("CE00000000000000"), "Samsung");
  EXPECT_EQ(D::DecodeJedecManufacturer("00CE"), "Samsung");
  EXPECT_EQ(D::DecodeJedecManufacturer("80AD80AD"), "SK hynix");  // repeated code: first four equal last four
  EXPECT_EQ(D::DecodeJedecManufacturer("0B"), "Nanya Technology");
  EXPECT_EQ(D::DecodeJedecManufacturer("98"), "Toshiba");
  EXPECT_EQ(D::DecodeJedecManufacturer("2c"), "Micron Technology");
  EXPECT_EQ(D::DecodeJedecManufacturer("Unknown"), "Unknown");
  EXPECT_EQ(D::DecodeJedecManufacturer(""), "Unknown");
  EXPECT_EQ(D::ResolveManufacturerDisplayName("Kingston"), "Unknown");       // a name, not a code
  EXPECT_EQ(D::DetectBrandFromPartNumber("CMK32GX4M2B3200C16"), "Corsair");  // longest prefix CMK
}

}  // namespace
}  // namespace vantorix::hardware
