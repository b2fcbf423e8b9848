/*
 * Pins the exact bytes the generated messages produce, so that a changed field number or type
 * shows up as a changed hex string. Most checks are rows of a table: each row builds a message,
 * serializes it, compares the hex, then parses the bytes into a fresh message and serializes that
 * again. The remaining tests cover behaviour around the format: unassigned numbers, invalid UTF-8,
 * merging zeros, empty input and unknown enum values.
 */
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/hardware_service.pb.h"
#include "proto/telemetry.pb.h"
#include "proto/update_manifest.pb.h"

namespace {

using google::protobuf::Message;

// Writes two lower-case digits per byte, so expected strings must be lower case too. The loop
// variable has to be unsigned: as a signed char, 0xff would be negative and index before the digit
// table.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Inverse of Hex: "0863" becomes the bytes 0x08 and 0x63. A trailing odd digit is dropped, and
// std::stoi throws if a pair does not start with a hex digit.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

const std::string kOne = "000000000000f03f";    // 1.0 as a little-endian double
const std::string kTwo = "0000000000000040";    // 2.0
const std::string kThree = "0000000000000840";  // 3.0
// A negative int32 is sign-extended to 64 bits before encoding. Nine bytes carry seven one-bits
// apiece, 63 in total, and the final 01 holds the last bit.
const std::string kMinusOneVarint = "ffffffffffffffffff01";

struct WireCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> build;
  std::string hex;
};

// Wraps a typed setter in a factory that returns the base class, so different message types fit in
// one table. M must be named by the caller, since it cannot be deduced from a lambda taking auto&.
// The setter is captured by copy and runs on a new message at every call.
template <typename M>
std::function<std::unique_ptr<Message>()> Build(std::function<void(M&)> fill) {
  return [fill] {
    auto message = std::make_unique<M>();
    fill(*message);
    return std::unique_ptr<Message>(std::move(message));
  };
}

TEST(WireFormat, FieldNumbersAndTypesOnTheWire) {
  using namespace vantorix;
  // A record starts with a varint tag, number * 8 + wire type: 0 varint, 1 eight bytes, 2
  // length-prefixed, 5 four bytes. Field 20 as a varint gives 160, written a001. Varints put the
  // low seven bits first.
  const std::vector<WireCase> cases = {
      {"empty snapshot writes nothing", Build<TelemetrySnapshot>([](auto&) {}), ""},
      {"empty storage writes nothing", Build<StorageTelemetry>([](auto&) {}), ""},
      {"positive zero double not written", Build<CpuTelemetry>([](auto& m) { m.set_utilization_percent(0.0); }), ""},
      {"negative zero double written", Build<CpuTelemetry>([](auto& m) { m.set_utilization_percent(-0.0); }),
       "090000000000000080"},
      {"core_usages packed", Build<CpuTelemetry>([](auto& m) {
         // One tag for the whole list: 2a is field 5 with type 2, and 18 is the length, 24 bytes
         // for three doubles.
         m.add_core_usages(1);
         m.add_core_usages(2);
         m.add_core_usages(3);
       }),
       "2a18" + kOne + kTwo + kThree},
      {"gpu: 20, then fan_speeds 21, then 22", Build<GpuTelemetry>([](auto& m) {
         m.set_driver_installed(true);
         // An added element is written even when empty, as its tag and a zero length: aa0100.
         m.add_fan_speeds();
         m.set_bus_width(1);
       }),
       "a00101aa0100b00101"},
      {"gpu: last-declared fields keep numbers 22 and 23", Build<GpuTelemetry>([](auto& m) {
         // Declared last in its message but written first here: bytes follow field numbers, and 23
         // (ba01) comes before 28 (e201).
         m.set_driver_status_message("a");
         m.set_vendor_name("b");
       }),
       "ba0101"
       "61"
       "e2010162"},
      {"fan speed: is_controllable 13, control_mode 14, curve 15", Build<FanSpeed>([](auto& m) {
         m.set_is_controllable(true);
         m.set_control_mode("a");
         // Calling the mutable accessor is enough to make a submessage present, so 7a00 appears
         // although nothing in the curve is set.
         m.mutable_current_curve();
       }),
       "6801"
       "720161"
       "7a00"},
      {"storage temperature_sensors packed", Build<StorageTelemetry>([](auto& m) {
         m.add_temperature_sensors(1);
         m.add_temperature_sensors(2);
         m.add_temperature_sensors(3);
       }),
       "a20118" + kOne + kTwo + kThree},
      {"storage sensor names one record each", Build<StorageTelemetry>([](auto& m) {
         // Strings cannot be packed, so the tag aa01 is repeated for every element.
         m.add_temperature_sensor_names("a");
         m.add_temperature_sensor_names("b");
       }),
       "aa010161"
       "aa010162"},
      {"storage smart attributes 47, history 97", Build<StorageTelemetry>([](auto& m) {
         m.add_smart_attributes();
         m.add_temperature_history();
       }),
       "fa0200"
       "8a0600"},
      {"storage model_family 90 between 89 and 91", Build<StorageTelemetry>([](auto& m) {
         // Set in the order 90 first and 13 last, yet the bytes run 13, 89, 90, 91.
         m.set_model_family("x");
         m.set_daily_timeouts(1);
         m.set_load_cycle_count(1);
         m.set_model("y");
       }),
       "6a0179"
       "c80501"
       "d2050178"
       "d80501"},
      {"storage 86 then 88, nothing between", Build<StorageTelemetry>([](auto& m) {
         m.set_queue_full_events(1);
         m.set_time_above_80c_minutes(1);
       }),
       "b00501"
       "c00501"},
      {"storage negative threshold is a ten-byte varint",
       Build<StorageTelemetry>([](auto& m) { m.set_temperature_warning_threshold(-1); }), "8804" + kMinusOneVarint},
      {"smart attribute raw_value uint64", Build<SmartAttribute>([](auto& m) { m.set_raw_value(1ull << 40); }),
       "30808080808020"},
      {"motherboard three temperatures, 27 bytes", Build<MotherboardTelemetry>([](auto& m) {
         // Tags 09, 11 and 19 are fields 1, 2 and 3 with type 1. Three records of one tag byte and
         // eight value bytes make 27.
         m.set_chipset_temperature_celsius(1);
         m.set_pch_temperature_celsius(2);
         m.set_system_temperature_celsius(3);
       }),
       "09" + kOne + "11" + kTwo + "19" + kThree},
      {"motherboard empty rgb_status present", Build<MotherboardTelemetry>([](auto& m) { m.mutable_rgb_status(); }),
       "4200"},
      {"motherboard superio 21 between 20 and 22", Build<MotherboardTelemetry>([](auto& m) {
         // Set in the order 22, 21, 20, so the expected bytes also show that the order of calls
         // has no effect.
         m.set_motherboard_serial("m");
         m.set_superio_chip("s");
         m.add_load_sensors();
       }),
       "a20100"
       "aa010173"
       "b201016d"},
      {"motherboard batteries 33, capabilities 34", Build<MotherboardTelemetry>([](auto& m) {
         m.add_batteries();
         m.add_fan_capabilities();
       }),
       "8a0200"
       "920200"},
      {"motherboard fan: is_controllable 6, control_mode 13, curve 14", Build<MotherboardFanSensor>([](auto& m) {
         m.set_is_controllable(true);
         m.set_control_mode("a");
         m.mutable_current_curve();
       }),
       "3001"
       "6a0161"
       "7200"},
      {"battery floats are fixed 32-bit", Build<BatteryInfo>([](auto& m) { m.set_charge_percent(50); }), "1500004842"},
      {"battery negative int32 fields are ten-byte varints", Build<BatteryInfo>([](auto& m) {
         // 50 and 68 are the tags of fields 10 and 13. Each -1 costs ten bytes, where a small
         // positive value would take one.
         m.set_charge_cycles(-1);
         m.set_time_remaining_minutes(-1);
         m.set_is_present(true);
       }),
       "50" + kMinusOneVarint + "68" + kMinusOneVarint + "7001"},
      {"fan capabilities negative rpm, curve 7", Build<FanControlCapabilities>([](auto& m) {
         m.set_min_rpm(-1);
         m.mutable_fan_curve();
       }),
       "28" + kMinusOneVarint + "3a00"},
      {"network link speed uint64 18, dhcp 39", Build<NetworkTelemetry>([](auto& m) {
         // 1000 is 7 * 128 + 104: the low part is sent first as e8, with the continuation bit set,
         // then 07.
         m.set_link_speed_mbps(1000);
         m.set_dhcp_enabled(true);
       }),
       "9001e807"
       "b80201"},
      {"network dns servers one record each", Build<NetworkTelemetry>([](auto& m) {
         // 16 is the lowest field number whose tag needs two bytes: 16 * 8 + 2 = 130, written
         // 8201.
         m.add_dns_servers("a");
         m.add_dns_servers("b");
       }),
       "82010161"
       "82010162"},
      {"process connections_count 22", Build<ProcessMetrics>([](auto& m) { m.set_connections_count(3); }), "b00103"},
      {"component properties map entry",
       Build<HardwareComponent>([](auto& m) { (*m.mutable_properties())["a"] = "b"; }),
       "2a06"
       "0a0161"
       "120162"},
      {"snapshot data_sources map 9", Build<TelemetrySnapshot>([](auto& m) { (*m.mutable_data_sources())["a"] = "b"; }),
       "4a06"
       "0a0161"
       "120162"},
      {"health reply enum and uint64", Build<HealthCheckResponse>([](auto& m) {
         m.set_status(HealthCheckResponse::SERVING);
         m.set_uptime_seconds(5);
       }),
       "0801"
       "1805"},
      {"stream request interval", Build<StreamTelemetryRequest>([](auto& m) { m.set_interval_ms(1000); }), "08e807"},
      {"process reply timestamp_ms", Build<GetNetworkProcessesResponse>([](auto& m) {
         m.add_processes();
         m.set_timestamp_ms(1);
       }),
       "0a00"
       "1001"},
      {"inventory reply current_inventory present",
       Build<GetHardwareInventoryResponse>([](auto& m) { m.mutable_current_inventory(); }), "0a00"},
      {"decision record reason codes 11, source 13", Build<DecisionRecord>([](auto& m) {
         m.add_reason_codes("a");
         m.set_confidence(1);
         m.set_source("x");
       }),
       "39" + kOne +
           "5a0161"
           "6a0178"},
      {"manifest timestamp int64", Build<update::Manifest>([](auto& m) { m.set_timestamp_unix(1); }), "1001"},
      {"component enum name, bytes digest, install 6, id 7", Build<update::Component>([](auto& m) {
         m.set_name(update::SERVICE);
         // Two bytes are enough here, as protobuf puts no length rule on a bytes field.
         m.set_sha256(std::string(2, '\x01'));
         m.mutable_install();
         m.set_id("x");
       }),
       "0802"
       "22020101"
       "3200"
       "3a0178"},
      {"install spec reload_ui 5", Build<update::InstallSpec>([](auto& m) { m.set_reload_ui(true); }), "2801"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = c.build();
    // The map rows hold a single entry because protobuf does not define the order in which map
    // entries are written. A second entry could make the comparison unstable.
    const std::string bytes = message->SerializeAsString();
    EXPECT_EQ(Hex(bytes), c.hex);

    // New() gives an empty message of the same concrete type, owned by the caller.
    std::unique_ptr<Message> parsed(message->New());
    // A failure here ends the whole test, so later rows do not run. The hex mismatches above and
    // below let the loop continue.
    ASSERT_TRUE(parsed->ParseFromString(bytes));
    EXPECT_EQ(Hex(parsed->SerializeAsString()), c.hex);
  }
}

TEST(WireFormat, NegativeZeroSurvivesTheRoundTrip) {
  vantorix::CpuTelemetry cpu;
  cpu.set_utilization_percent(-0.0);
  vantorix::CpuTelemetry back;
  ASSERT_TRUE(back.ParseFromString(cpu.SerializeAsString()));
  // -0.0 compares equal to 0.0, so only the sign bit tells whether the value survived.
  EXPECT_TRUE(std::signbit(back.utilization_percent()));
}

// Numbers the schema leaves unassigned are kept as unknown fields and written
// back after the known ones.
TEST(WireFormat, UnassignedNumbersAreCarriedAlong) {
  struct Case {
    const char* name;
    std::unique_ptr<Message> message;
    std::string input_hex;
    std::string output_hex;
  };
  // Filled by push_back because Case owns a unique_ptr and cannot be copied, which an initializer
  // list would require.
  std::vector<Case> cases;
  // 38 is field 7 as a varint holding 5, a001 is field 20. The input puts the unassigned field
  // first, so the expected output shows it moved behind the known one.
  cases.push_back({"gpu 7", std::make_unique<vantorix::GpuTelemetry>(),
                   "3805"
                   "a00101",
                   "a00101"
                   "3805"});
  cases.push_back({"fan speed 4", std::make_unique<vantorix::FanSpeed>(),
                   "2005"
                   "1001",
                   "1001"
                   "2005"});
  cases.push_back({"storage 87", std::make_unique<vantorix::StorageTelemetry>(),
                   "b80505"
                   "4001",
                   "4001"
                   "b80505"});
  cases.push_back({"motherboard 12", std::make_unique<vantorix::MotherboardTelemetry>(),
                   "6005"
                   "4200",
                   "4200"
                   "6005"});
  cases.push_back({"motherboard fan 8", std::make_unique<vantorix::MotherboardFanSensor>(),
                   "4005"
                   "3001",
                   "3001"
                   "4005"});
  cases.push_back({"manifest 9", std::make_unique<vantorix::update::Manifest>(),
                   "4801"
                   "1001",
                   "1001"
                   "4801"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.message->ParseFromString(Unhex(c.input_hex)));
    EXPECT_EQ(Hex(c.message->SerializeAsString()), c.output_hex);
  }
}

TEST(WireFormat, InvalidUtf8StringMakesTheReceiverRejectTheMessage) {
  vantorix::ProcessMetrics process;
  // The n ends the \xfe escape. A letter from a to f in its place would be read as another hex
  // digit.
  process.set_name("bad\xff\xfename");
  vantorix::TelemetrySnapshot snapshot;
  *snapshot.add_top_processes() = process;
  vantorix::TelemetrySnapshot received;
  // The bad name sits in one nested process, but parsing fails for the entire snapshot. The check
  // happens on the receiving side, after the sender has already produced the bytes.
  EXPECT_FALSE(received.ParseFromString(snapshot.SerializeAsString()));
}

// The field has no presence of its own, so a zero looks the same as unset and MergeFrom skips it:
// 37.5 stays. Code that reuses a message for fresh readings must clear or copy it instead of
// merging.
TEST(WireFormat, MergeNeverClearsWithZero) {
  vantorix::TelemetrySnapshot destination;
  destination.mutable_cpu()->set_utilization_percent(37.5);
  vantorix::TelemetrySnapshot source;
  source.mutable_cpu()->set_utilization_percent(0);
  destination.MergeFrom(source);
  EXPECT_EQ(destination.cpu().utilization_percent(), 37.5);
}

// Zero bytes are a valid encoding with every field at its default. A successful parse therefore
// does not show that the file had any content.
TEST(UpdateManifest, EmptyFileIsAManifestWithNoComponents) {
  const char empty[1] = {0};
  vantorix::update::Manifest manifest;
  ASSERT_TRUE(manifest.ParseFromArray(empty, 0));
  EXPECT_EQ(manifest.components_size(), 0);
  EXPECT_EQ(manifest.channel(), "");
}

// Proto3 enums are open: 99 has no name in the schema, but it is stored in the field and written
// back unchanged. Code that switches on name() has to expect values outside the declared ones.
TEST(UpdateManifest, OpenEnumKeepsUnknownComponentNames) {
  vantorix::update::Component component;
  ASSERT_TRUE(component.ParseFromString(Unhex("0863")));  // name = 99
  EXPECT_EQ(static_cast<int>(component.name()), 99);
  EXPECT_EQ(Hex(component.SerializeAsString()), "0863");
}

}  // namespace
