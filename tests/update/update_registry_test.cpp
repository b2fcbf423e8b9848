// The record of installed versions in the registry store: the layout the
// updater program reads, the read limits, other types, and what the writers
// create.

#include "Core/service-engine/update/update_registry.h"

#include <gtest/gtest.h>

#include "Platform/registry.h"
#include "proto/update_manifest.pb.h"

namespace Vantorix {
namespace {

using vantorix::platform::kRegistryNotFound;
using vantorix::platform::kRegistrySuccess;
using vantorix::platform::RegistryKey;
namespace update = vantorix::update;

// Every test runs under its own platform root, so the store starts empty.

std::string Read(const char* key_path, const char* name) {
  RegistryKey key;
  std::string text;
  // The two markers tell a key that did not open from a value that could not be read as text, so a
  // failed comparison shows which step went wrong.
  if (RegistryKey::Open(key_path, &key) != kRegistrySuccess) return "<no key>";
  if (key.GetString(name, &text) != kRegistrySuccess) return "<no value>";
  return text;
}

TEST(UpdateRegistry, NoKeyReadsAsAnEmptyRecordAndCreatesNothing) {
  InstalledVersions record;
  // The stale text shows that a read clears the record it is given and does not only fill in what
  // it finds.
  record.updated_at = "stale";
  ASSERT_TRUE(ReadInstalledVersions(record));
  EXPECT_TRUE(record.versions.empty());
  EXPECT_EQ(record.updated_at, "");
  RegistryKey key;
  EXPECT_EQ(RegistryKey::Open("SOFTWARE\\Vantorix", &key), kRegistryNotFound);

  // Writing an empty record succeeds but must not create the key, or the next open would find it.
  EXPECT_TRUE(WriteInstalledVersions({}));
  EXPECT_EQ(RegistryKey::Open("SOFTWARE\\Vantorix", &key), kRegistryNotFound);

  ASSERT_TRUE(WriteUpdatedAtNow());
  ASSERT_TRUE(ReadInstalledVersions(record));  // a key without "Components"
  // The fixed form "1970-01-01T00:00:00.000Z" has 10 characters of date, a T, 12 of time and a Z,
  // 24 in all.
  EXPECT_EQ(record.updated_at.size(), 24u);
  EXPECT_TRUE(record.versions.empty());
}

TEST(UpdateRegistry, TheLayoutTheUpdaterReads) {
  // The suffix is four letters of two UTF-8 bytes each; they have to come back byte for byte.
  const std::string greek_version = "2.0.0-\xCE\xB2\xCE\xAE\xCF\x84\xCE\xB1";
  ASSERT_TRUE(WriteInstalledVersions(
      {{update::UPDATER, "1.4.0"}, {update::SERVICE, greek_version}, {update::COMPONENT_NAME_UNSPECIFIED, "9.9.9"}}));
  // The two writers treat the unnamed component differently: the list writer above leaves it out
  // and still succeeds, while the single writer reports false.
  EXPECT_FALSE(WriteInstalledVersion(update::COMPONENT_NAME_UNSPECIFIED, "9.9.9"));
  // This adds to the key without replacing it: the two values written before are still there when
  // the three are counted below.
  ASSERT_TRUE(WriteInstalledVersion(update::UI, "3.1"));
  ASSERT_TRUE(WriteUpdatedAtNow());

  EXPECT_EQ(Read("SOFTWARE\\Vantorix\\Components", "Updater"), "1.4.0");
  EXPECT_EQ(Read("SOFTWARE\\Vantorix\\Components", "Service"), greek_version);
  EXPECT_EQ(Read("SOFTWARE\\Vantorix\\Components", "UI"), "3.1");
  RegistryKey components;
  ASSERT_EQ(RegistryKey::Open("SOFTWARE\\Vantorix\\Components", &components), kRegistrySuccess);
  EXPECT_EQ(components.ValueNames().size(), 3u);  // nothing for the unnamed component
  EXPECT_EQ(Read("SOFTWARE\\Vantorix", "UpdatedAt").back(), 'Z');

  InstalledVersions record;
  ASSERT_TRUE(ReadInstalledVersions(record));
  EXPECT_EQ(record.versions.size(), 3u);
  EXPECT_EQ(record.versions.at(update::SERVICE), greek_version);
  EXPECT_EQ(record.versions.at(update::UPDATER), "1.4.0");
}

TEST(UpdateRegistry, ValuesTooLongOrOfAnotherTypeAreSkipped) {
  // The writer stores both texts whatever their length; the limit is applied when they are read.
  ASSERT_TRUE(WriteInstalledVersions({{update::DESKTOP, std::string(600, '1')}, {update::LHM, std::string(511, '2')}}));
  // 256 Greek letters: 512 bytes of UTF-8 but 256 UTF-16 units, which fit.
  std::string greek;
  for (int i = 0; i < 256; ++i) greek += "\xCE\xB1";
  ASSERT_TRUE(WriteInstalledVersion(update::DLLS, greek));
  RegistryKey components;
  ASSERT_EQ(RegistryKey::Open("SOFTWARE\\Vantorix\\Components", &components), kRegistrySuccess);
  ASSERT_EQ(components.SetDword("SMARTCTL", 7), kRegistrySuccess);
  RegistryKey base;
  ASSERT_EQ(RegistryKey::Open("SOFTWARE\\Vantorix", &base), kRegistrySuccess);
  ASSERT_EQ(base.SetString("UpdatedAt", std::string(200, 'x')), kRegistrySuccess);

  InstalledVersions record;
  // A value that cannot be used is left out on its own, and the read as a whole still succeeds
  // with the others.
  ASSERT_TRUE(ReadInstalledVersions(record));
  EXPECT_EQ(record.versions.count(update::DESKTOP), 0u);  // 600 units
  EXPECT_EQ(record.versions.at(update::LHM).size(), 511u);
  EXPECT_EQ(record.versions.at(update::DLLS), greek);
  EXPECT_EQ(record.versions.count(update::SMARTCTL), 0u);  // a number, not a text
  EXPECT_EQ(record.updated_at, "");                        // 200 units
}

TEST(UpdateRegistry, TheTimeIsTruncatedToTheMillisecond) {
  using namespace std::chrono;
  // Rounding 999999 microseconds would give 1000 milliseconds and carry into the year 2027;
  // truncating keeps .999 and the old year.
  const system_clock::time_point last =
      sys_days{year{2026} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + microseconds{999999};
  EXPECT_EQ(FormatUpdatedAt(last), "2026-12-31T23:59:59.999Z");
  EXPECT_EQ(FormatUpdatedAt(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
  // A number outside the known components has no value name, and the empty text says so.
  EXPECT_EQ(ComponentRegistryValueName(static_cast<update::ComponentName>(42)), "");
}

}  // namespace
}  // namespace Vantorix
