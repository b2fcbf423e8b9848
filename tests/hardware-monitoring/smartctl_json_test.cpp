/*
 * Smartctl answers go through two steps here: InterpretSmartctlOutput decides whether a run gave a
 * usable answer and holds it as JSON, then ParseSmartctlJson turns that JSON into a SmartInfo. The
 * tests keep two judgements apart: ok speaks about the run, while smart_passed and verdict_known
 * speak about the disk, so a failing disk still yields a usable run. Whole answers come from
 * fixture files through FromFixture; single rules are checked with short inline JSON, mostly
 * through Parse. The tests share no state and can run in any order.
 */
#include "Core/hardware-monitoring/smartctl_json.h"

#include <gtest/gtest.h>

#include "support/fixture_file.h"

namespace vantorix::hardware {
namespace {

using vantorix::testing::ReadFixture;

// The emptiness check names the fixture, so an unreadable or empty file is not mistaken for a
// parser failure. The default exit code of 0 suits JSON fixtures, whose verdict comes from the
// exit status inside the answer.
SmartctlResult FromFixture(const std::string& name, int exit_code = 0) {
  const std::string text = ReadFixture("smartctl/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return InterpretSmartctlOutput(text, exit_code);
}

TEST(SmartctlJson, SataDiskWithReallocatedAndPendingSectors) {
  const SmartctlResult run = FromFixture("sata_reallocated_pending.json");
  ASSERT_TRUE(run.ok);  // exit status 64 (error log entries) is a finding, not a failed run
  const SmartInfo info = ParseSmartctlJson(run.json);
  EXPECT_EQ(info.model, "WDC WD10EZEX-08WN4A0");
  EXPECT_EQ(info.serial_number, "WD-WCC6Y3KJ4NRT");
  EXPECT_EQ(info.firmware_version, "01.01A01");
  EXPECT_EQ(info.form_factor, "3.5 inches");
  EXPECT_EQ(info.rotation_rate, 7200);
  EXPECT_TRUE(info.smart_available);
  EXPECT_TRUE(info.smart_passed);
  EXPECT_TRUE(info.verdict_known);
  EXPECT_FALSE(info.is_nvme);
  EXPECT_EQ(info.reallocated_sectors, 24u);
  EXPECT_EQ(info.pending_sectors, 8u);
  EXPECT_EQ(info.uncorrectable_errors, 0u);
  EXPECT_EQ(info.crc_errors, 2u);
  EXPECT_EQ(info.power_on_hours, 31245u);
  EXPECT_EQ(info.power_cycles, 1512u);
  EXPECT_EQ(info.unsafe_shutdowns, 87u);
  EXPECT_DOUBLE_EQ(info.temperature, 38);
  EXPECT_DOUBLE_EQ(info.max_temperature, 52);  // (109 - 95) + 38: no lifetime maximum reported
  // An ASSERT, because the lines below index up to element 9 and must not run on a shorter list.
  ASSERT_EQ(info.attributes.size(), 10u);
  EXPECT_EQ(info.attributes[1].id, 5);
  EXPECT_EQ(info.attributes[1].name, "Reallocated_Sector_Ct");
  EXPECT_EQ(info.attributes[1].current_value, 197u);
  EXPECT_EQ(info.attributes[1].threshold, 140u);
  EXPECT_EQ(info.attributes[1].status, "OK");
  EXPECT_EQ(info.attributes[9].status, "Warning");  // "past"
}

TEST(SmartctlJson, NvmeDisk) {
  const SmartctlResult run = FromFixture("nvme.json");
  ASSERT_TRUE(run.ok);
  const SmartInfo info = ParseSmartctlJson(run.json);
  EXPECT_EQ(info.model, "Samsung SSD 980 PRO 1TB");
  EXPECT_TRUE(info.is_nvme);
  EXPECT_TRUE(info.smart_available);
  EXPECT_TRUE(info.smart_passed);
  EXPECT_EQ(info.critical_warning, 0);
  EXPECT_DOUBLE_EQ(info.temperature, 41);
  EXPECT_EQ(info.available_spare, 100);
  EXPECT_EQ(info.available_spare_threshold, 10);
  EXPECT_EQ(info.percentage_used, 3);
  EXPECT_EQ(info.data_units_read, 23456789u);
  EXPECT_EQ(info.data_units_written, 34567890u);
  EXPECT_EQ(info.power_cycles, 1234u);
  EXPECT_EQ(info.power_on_hours, 5678u);
  EXPECT_EQ(info.unsafe_shutdowns, 56u);
  EXPECT_EQ(info.media_errors, 0u);
  // The attribute table belongs to ATA disks; an NVMe disk reports through its health log, so an
  // empty list is the normal result here and no sign of a failed read.
  EXPECT_TRUE(info.attributes.empty());
}

TEST(SmartctlJson, FailingDiskIsKeptWithAFailedVerdict) {
  // Exit status 24: bit 3 "disk failing" and bit 4 "prefail attribute below threshold".
  const SmartctlResult run = FromFixture("failing_disk.json");
  // If the failing-disk bits made the run unusable, the disk most in need of a warning would lose
  // its readings, so ok has to hold before the failed verdict is checked.
  ASSERT_TRUE(run.ok);
  const SmartInfo info = ParseSmartctlJson(run.json);
  EXPECT_EQ(info.model, "ST2000DM001-1CH164");
  EXPECT_TRUE(info.smart_available);
  EXPECT_FALSE(info.smart_passed);
  EXPECT_TRUE(info.verdict_known);
  EXPECT_EQ(info.reallocated_sectors, 65528u);
  EXPECT_EQ(info.pending_sectors, 4456u);
  EXPECT_EQ(info.uncorrectable_errors, 1210u);
  EXPECT_DOUBLE_EQ(info.temperature, 36);
  ASSERT_FALSE(info.attributes.empty());
  EXPECT_EQ(info.attributes[0].status, "Critical");  // "now"
}

TEST(SmartctlJson, UsbBridgeWithoutSmartGivesIdentityOnly) {
  const SmartctlResult run = FromFixture("usb_bridge_no_smart.json");
  ASSERT_TRUE(run.ok);
  const SmartInfo info = ParseSmartctlJson(run.json);
  EXPECT_EQ(info.model, "JMicron Generic");
  EXPECT_EQ(info.serial_number, "0123456789ABCDEF");
  EXPECT_FALSE(info.smart_available);
  // With verdict_known false, smart_passed carries no meaning. A caller has to look at this flag
  // first, or a bridge that passes no SMART data on would look like a failed disk.
  EXPECT_FALSE(info.verdict_known);
}

TEST(SmartctlJson, VirtualDiskAnswerIsNotUsable) {
  // Recorded on a virtio disk: "Unable to detect device type", exit status 1.
  EXPECT_FALSE(FromFixture("virtual_disk_no_smart.json", 1).ok);
}

TEST(SmartctlJson, MessageObjectsAreReadNotThrown) {
  const SmartctlResult run = FromFixture("message_objects.json", 4);
  ASSERT_TRUE(run.ok);
  const SmartInfo info = ParseSmartctlJson(run.json);
  EXPECT_TRUE(info.smart_available);  // from {"string": "SMART support is: Available ..."}
  // False here means "not reported": the next check shows that no verdict was found, unlike the
  // failing disk above, where verdict_known is true.
  EXPECT_FALSE(info.smart_passed);
  EXPECT_FALSE(info.verdict_known);  // no self-assessment in the answer
  EXPECT_EQ(info.model, "KINGSTON SA400S37240G");
  EXPECT_EQ(info.power_on_hours, 9120u);
  EXPECT_DOUBLE_EQ(info.temperature, 29);
}

TEST(SmartctlJson, ValuesOfUnexpectedTypesAreIgnored) {
  const SmartctlResult run = FromFixture("unexpected_types.json");
  ASSERT_TRUE(run.ok);
  // Declared outside the macro because ASSERT_NO_THROW runs its statement in a block of its own,
  // and the checks below still need the result.
  SmartInfo info;
  ASSERT_NO_THROW(info = ParseSmartctlJson(run.json));
  EXPECT_EQ(info.model, "ODD DISK 1");
  EXPECT_TRUE(info.smart_available);  // the one text message
  EXPECT_FALSE(info.verdict_known);   // "passed": "yes" is no boolean
  EXPECT_FALSE(info.is_nvme);
  EXPECT_EQ(info.serial_number, "");
  EXPECT_EQ(info.rotation_rate, 0);
  EXPECT_DOUBLE_EQ(info.temperature, 0);
  // One field of the wrong type must not discard its neighbours: the current temperature is
  // dropped and stays 0, while the minimum beside it is still read.
  EXPECT_DOUBLE_EQ(info.min_temperature, 20);
  EXPECT_EQ(info.power_on_hours, 0u);
  EXPECT_EQ(info.power_cycles, 0u);
  EXPECT_EQ(info.pending_sectors, 3u);
  ASSERT_EQ(info.attributes.size(), 3u);
  EXPECT_EQ(info.attributes[0].raw_value, 0u);
  EXPECT_EQ(info.attributes[0].status, "OK");  // when_failed present, not text
  EXPECT_EQ(info.attributes[1].id, 0);
  EXPECT_EQ(info.attributes[1].name, "Unknown");
}

// Shortcut for tests that care only about parsing. It reports an unusable run together with its
// text but still returns the JSON, so the caller's own checks go on.
Json::Value Parse(const std::string& text) {
  const SmartctlResult run = InterpretSmartctlOutput(text, 0);
  EXPECT_TRUE(run.ok) << text;
  return run.json;
}

// In the first row the raw value packs three bytes: 0x32 = 50 is the current temperature, 0x1A =
// 26 the minimum and 0x2D = 45 the maximum. The second row packs nothing, so the maximum is
// derived as (65 - 55) + 35 = 45 and the minimum stays 0. A worst value of 0, or one equal to the
// current value, gives no maximum, as the last two rows show.
TEST(SmartctlJson, TemperatureAttributeRule) {
  struct Case {
    std::string attribute;
    double temperature, min_temperature, max_temperature;
  } cases[] = {
      {R"({"id":194,"value":50,"worst":40,"raw":{"value":2955826}})", 50, 26, 45},  // 0x2D1A32 packed
      {R"({"id":194,"value":65,"worst":55,"raw":{"value":35}})", 35, 0, 45},
      {R"({"id":194,"value":65,"worst":0,"raw":{"value":35}})", 35, 0, 0},
      {R"({"id":194,"value":30,"worst":30,"raw":{"value":150}})", 130, 0, 0},  // limited to 130
  };
  for (const Case& c : cases) {
    const SmartInfo info = ParseSmartctlJson(Parse(R"({"ata_smart_attributes":{"table":[)" + c.attribute + "]}}"));
    EXPECT_DOUBLE_EQ(info.temperature, c.temperature) << c.attribute;
    EXPECT_DOUBLE_EQ(info.min_temperature, c.min_temperature) << c.attribute;
    EXPECT_DOUBLE_EQ(info.max_temperature, c.max_temperature) << c.attribute;
  }
}

// The status depends on when_failed alone: an empty text means the attribute never failed, while
// an absent field leaves the status Unknown. Both the long spellings and the short JSON ones are
// accepted for "now" and "past".
TEST(SmartctlJson, AttributeStatusFromWhenFailed) {
  const SmartInfo info = ParseSmartctlJson(Parse(R"({"ata_smart_attributes":{"table":[
      {"id":1,"when_failed":""},{"id":2},{"id":3,"when_failed":"FAILING_NOW"},
      {"id":4,"when_failed":"In_the_past"},{"id":6,"when_failed":"now"},{"id":7,"when_failed":"past"}]}})"));
  ASSERT_EQ(info.attributes.size(), 6u);
  const char* expected[] = {"OK", "Unknown", "Critical", "Warning", "Critical", "Warning"};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(info.attributes[i].status, expected[i]) << i;
}

// Without a self-assessment the verdict is derived from the health log: a critical_warning of 4
// fails the disk, and a log without that field passes it. The two answers also show that either
// the device type or the protocol is enough to mark the disk as NVMe.
TEST(SmartctlJson, NvmeHealthLogWithoutSelfAssessment) {
  SmartInfo info = ParseSmartctlJson(Parse(
      R"({"device":{"type":"nvme"},"nvme_smart_health_information_log":{"critical_warning":4,"percentage_used":300}})"));
  EXPECT_TRUE(info.is_nvme);
  EXPECT_TRUE(info.smart_available);
  EXPECT_FALSE(info.smart_passed);
  EXPECT_TRUE(info.verdict_known);
  EXPECT_EQ(info.percentage_used, 300 % 256);  // kept to one byte
  info = ParseSmartctlJson(Parse(R"({"device":{"protocol":"NVMe"},"nvme_smart_health_information_log":{}})"));
  EXPECT_TRUE(info.smart_passed);
}

// The flag stands for a disk recognised from plain text output. It short-circuits the parser: the
// disk counts as available and passed, and only the model is taken, with "NVMe SSD" as the
// fallback name.
TEST(SmartctlJson, NvmeDetectedFromText) {
  SmartInfo info = ParseSmartctlJson(Parse(R"({"nvme_detected_from_text":true,"model_name":"X","serial_number":"S"})"));
  EXPECT_TRUE(info.is_nvme && info.smart_available && info.smart_passed);
  EXPECT_EQ(info.model, "X");
  EXPECT_EQ(info.serial_number, "");  // nothing else is read
  info = ParseSmartctlJson(Parse(R"({"nvme_detected_from_text":true})"));
  EXPECT_EQ(info.model, "NVMe SSD");
}

// For JSON the exit_status inside the answer decides: bit 0 or bit 1 makes the run unusable and
// the device unreachable, while higher bits are findings. So 68 (64 + 4) is accepted, but 70 (64 +
// 4 + 2) is not, because bit 1 is set.
TEST(SmartctlJson, RunOutcome) {
  struct Case {
    std::string output;
    int exit_code;
    bool ok;
    bool unreachable;  // the device could not be talked to this way
  } cases[] = {
      {R"({"smartctl":{"exit_status":0}})", 0, true, false},
      {R"({"smartctl":{"exit_status":4}})", 0, true, false},
      {R"({"smartctl":{"exit_status":68}})", 0, true, false},
      {R"({"smartctl":{"exit_status":36}})", 0, true, false},  // bits 2 and 5: findings only
      {R"({"smartctl":{"exit_status":8}})", 0, true, false},   // disk failing: the answer is kept
      {R"({"smartctl":{"exit_status":2}})", 0, false, true},   // device open failed
      {R"({"smartctl":{"exit_status":1}})", 0, false, true},   // command line not parsed
      {R"({"smartctl":{"exit_status":70}})", 0, false, true},
      {R"({"smartctl":{"exit_status":"2"}})", 2, true, false},  // no usable status: nothing judged
      {R"({"devices":[]})", 3, true, false},                    // the exit code is not read for JSON
      {"  \n{ broken", 2, false, false},                        // not smartctl's answer
      {"smartctl 7.3 plain text\n", 0, true, false},
      {"smartctl 7.3 plain text\n", 1, false, true},
      {"smartctl 7.3 plain text\n", 8, false, false},
      {"", -1, false, false},  // killed by a signal
      {" \n\t", 1, false, true},
      {"", 0, false, false},
  };
  for (const Case& c : cases) {
    // Without JSON the process exit code decides. Text with code 8 is neither ok nor unreachable,
    // and empty output is not ok even with code 0. The code -1 has all its bits set, so it must be
    // kept out of the bit test or a killed run would count as unreachable.
    const SmartctlResult run = InterpretSmartctlOutput(c.output, c.exit_code);
    EXPECT_EQ(run.ok, c.ok) << c.output << " exit " << c.exit_code;
    EXPECT_EQ(run.device_unreachable, c.unreachable) << c.output << " exit " << c.exit_code;
  }
  const SmartctlResult text = InterpretSmartctlOutput("Model Number: X\n", 0);
  EXPECT_EQ(text.json["raw_output"].asString(), "Model Number: X\n");
  EXPECT_TRUE(InterpretSmartctlOutput("[1,2]", 0).json.isMember("raw_output"));  // only '{' starts JSON
}

// JsonCpp does not allow looking up a member by name on an array or a string, so the parser has to
// check the type of the root first and return a default reading.
TEST(SmartctlJson, NonObjectAnswerGivesEmptyReading) {
  EXPECT_TRUE(ParseSmartctlJson(Json::Value(Json::arrayValue)).model.empty());
  EXPECT_FALSE(ParseSmartctlJson(Json::Value("x")).smart_available);
}

}  // namespace
}  // namespace vantorix::hardware
