// The configuration file: template, parse rules, canonical rewrite, safe writes.

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Core/shared-utils/config_manager.h"
#include "Platform/event_log.h"
#include "Platform/paths.h"
#include "support/build_paths.h"
#include "support/temp_folder.h"
#include "support/test_roots.h"

namespace Vantorix {
namespace {

using vantorix::testing::ReadFile;
using vantorix::testing::TempFolder;
using vantorix::testing::WriteFile;

const std::string kGolden = ReadFile(std::filesystem::path(VANTORIX_FIXTURES_DIR) / "config/template.golden.conf");

TEST(ConfigFile, FirstStartWritesTheTemplateByteForByte) {
  TempFolder root;
  // The root must be in place before ProgramDataFolder is asked, so that the folder lies inside
  // the temporary one.
  vantorix::testing::ScopedPlatformRoot scope(root.path());
  const auto folder = vantorix::platform::ProgramDataFolder() / "Vantorix" / "config";
  ConfigManager manager;
  manager.Initialize(folder);
  // An empty kGolden would mean that the fixture was not loaded, and the comparisons with it would
  // say nothing about the template.
  ASSERT_FALSE(kGolden.empty());
  EXPECT_EQ(ReadFile(folder / "vantorix.conf"), kGolden);
  auto config = manager.GetConfig();
  EXPECT_EQ(config->HARDWARE_POLL_MS, 1000u);  // the template's value, not the record's
  EXPECT_EQ(config->PROCESS_POLL_MS, 2000u);
  EXPECT_EQ(config->category_levels.at(CHE_ENGINE), LogLevel::TRACE);
  EXPECT_EQ(config->category_levels.at(DATABASE), LogLevel::WARN);
  EXPECT_EQ(config->category_levels.size(), 2u);
  EXPECT_EQ(manager.GetInt("HTTP_PORT"), 8123);
  // The canonical rewrite of an untouched template changes nothing.
  EXPECT_TRUE(manager.WriteCanonicalConfig({}));
  EXPECT_EQ(ReadFile(folder / "vantorix.conf"), kGolden);
}

TEST(ConfigFile, ParseRules) {
  std::vector<std::string> warnings;
  const auto values = ParseConfigText(
      "  http_port =  9000 \r\n"
      "# comment\n"
      "   # indented comment\n"
      "\t\n"
      "LANGUAGE=EL # not a comment\n"
      "EQ=a=b\n"
      "no equals here\r\n"
      "= orphan\n"
      "DUP=1\n"
      "dup=2\n"
      "EMPTY=\n"
      "LAST=no newline",
      warnings);
  // Keys are trimmed and put in upper case, and the first '=' splits the line, so "EQ=a=b" gives
  // EQ the value "a=b". A '#' starts a comment only as the first non-blank character of a line. Of
  // two equal keys the later wins, whatever their case. An empty value is kept, and the last line
  // needs no line end.
  const ConfigValues expected = {{"HTTP_PORT", "9000"}, {"LANGUAGE", "EL # not a comment"},
                                 {"EQ", "a=b"},         {"DUP", "2"},
                                 {"EMPTY", ""},         {"LAST", "no newline"}};
  EXPECT_EQ(values, expected);
  // Comments and blank lines pass without a warning; the two faulty lines are reported in the
  // order of the text.
  EXPECT_EQ(warnings, (std::vector<std::string>{"Ignoring malformed config line: 'no equals here'.",
                                                "Skipping config entry with empty key."}));
  // CR LF and LF files read the same.
  std::vector<std::string> w1, w2;
  EXPECT_EQ(ParseConfigText("A=1\r\nB=2\r\n", w1), ParseConfigText("A=1\nB=2\n", w2));
}

TEST(ConfigFile, RewriteIsCanonicalAndKeepsCustomKeysInTheirSection) {
  TempFolder dir;
  // The rewrite takes the template, puts the file's known values in their places and appends the
  // custom keys in sorted order, so ALPHA_CUSTOM comes before ZETA_CUSTOM. The operator's own
  // comment is not carried over.
  WriteFile(dir.path() / "vantorix.conf",
            "\xEF\xBB\xBFLOG_LEVEL=INFO\n"  // the byte-order mark stays part of the key
            "http_port = 8130\n"
            "# my own comment\n"
            "zeta_custom = kept value\n"
            "garbage line\n"
            "ALPHA_CUSTOM=1\n"
            "language = El\n");
  ConfigManager manager;
  manager.Initialize(dir.path());
  ASSERT_TRUE(manager.WriteCanonicalConfig({}));
  const std::string text = ReadFile(dir.path() / "vantorix.conf");

  std::string expected = kGolden;
  // The ASSERT leaves this lambda and not the test, but a text that is missing from the template
  // still fails the test.
  auto replace = [&](const std::string& from, const std::string& to) {
    const auto at = expected.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected.replace(at, from.size(), to);
  };
  replace("HTTP_PORT=8123\n", "HTTP_PORT=8130\n");
  // The file keeps the value as it was typed, "El", while the settings record holds it in lower
  // case, as checked below.
  replace("LANGUAGE=en\n", "LANGUAGE=El\n");
  // The marked key is not a key the file may hold: it stays only in the copy
  // of the file as it was, with the garbage line.
  expected +=
      "\n# === Custom overrides preserved from previous versions ===\n"
      "ALPHA_CUSTOM=1\n"
      "ZETA_CUSTOM=kept value\n";
  EXPECT_EQ(text, expected);
  const std::string kept = ReadFile(dir.path() / "vantorix.conf.bad");
  // rfind from position 0 can match only at the very start, so this tests the prefix.
  EXPECT_EQ(kept.rfind("\xEF\xBB\xBFLOG_LEVEL=INFO\n", 0), 0u);
  EXPECT_NE(kept.find("\ngarbage line\n"), std::string::npos);
  EXPECT_EQ(manager.GetConfig()->LANGUAGE, "el");
  EXPECT_EQ(manager.GetConfig()->LOG_LEVEL, LogLevel::WARN);  // the marked key is not LOG_LEVEL
}

TEST(ConfigFile, RewritesMergeOverTheFileAsItIsNow) {
  TempFolder dir;
  ConfigManager manager;
  manager.Initialize(dir.path());
  const auto file = dir.path() / "vantorix.conf";
  // The port write-back, then a hand edit, then a settings change: none undoes another.
  ASSERT_TRUE(manager.WriteCanonicalConfig({{"HTTP_PORT", "8125"}}));
  std::string text = ReadFile(file);
  // 11 is the length of "TEMP_UNIT=c". If the text were not found, replace would throw, so the
  // hand edit cannot be skipped unnoticed.
  text.replace(text.find("TEMP_UNIT=c"), 11, "TEMP_UNIT=f");
  WriteFile(file, text);
  // The lower-case key must land on the existing LANGUAGE line and not become a custom key.
  ASSERT_TRUE(manager.WriteCanonicalConfig({{"language", "el"}}));
  text = ReadFile(file);
  // The leading line break ties the match to the start of a line, so a longer key with the same
  // ending does not count.
  EXPECT_NE(text.find("\nHTTP_PORT=8125\n"), std::string::npos);
  EXPECT_NE(text.find("\nTEMP_UNIT=f\n"), std::string::npos);
  EXPECT_NE(text.find("\nLANGUAGE=el\n"), std::string::npos);
  EXPECT_EQ(manager.GetValue("LANGUAGE"), "en");  // raw values change only at a read
  ASSERT_TRUE(manager.Reload());
  EXPECT_EQ(manager.GetValue("language"), "el");

  // A failed read keeps the settings and the rewrite base.
  ASSERT_TRUE(manager.WriteCanonicalConfig({{"CPU_TEMP_THRESHOLD", "90"}}));
  ASSERT_TRUE(manager.Reload());
  std::filesystem::remove(file);
  EXPECT_FALSE(manager.Reload());
  // The two views part here: the failed read empties the raw values, while the settings record
  // keeps its last good state.
  EXPECT_FALSE(manager.GetValue("HTTP_PORT").has_value());
  EXPECT_EQ(manager.GetConfig()->CPU_TEMP_THRESHOLD, 90);
  // The file is gone, so the port and the CPU threshold found below can come only from the values
  // of the last good read.
  ASSERT_TRUE(manager.WriteCanonicalConfig({{"GPU_TEMP_THRESHOLD", "70"}}));
  text = ReadFile(file);
  EXPECT_NE(text.find("\nHTTP_PORT=8125\n"), std::string::npos);
  EXPECT_NE(text.find("\nCPU_TEMP_THRESHOLD=90\n"), std::string::npos);
  EXPECT_NE(text.find("\nGPU_TEMP_THRESHOLD=70\n"), std::string::npos);
}

TEST(ConfigFile, RefusesInjectedLinesAndBadKeysWhole) {
  TempFolder dir;
  ConfigManager manager;
  manager.Initialize(dir.path());
  const auto file = dir.path() / "vantorix.conf";
  const std::string before = ReadFile(file);
  // Each entry would break the one-line KEY=value form. The string with the NUL is given its
  // length, because a plain literal would end at the NUL. The last entry pairs a valid setting
  // with a key outside ASCII, and shows that one bad key refuses the whole update.
  const ConfigValues refused[] = {
      {{"LANGUAGE", "en\nALLOW_ADVANCED_CHE_TUNING=true"}},
      {{"LANGUAGE", "en\r"}},
      {{"LANGUAGE", std::string("e\0n", 3)}},
      {{"BAD KEY", "1"}},
      {{"KEY=X", "1"}},
      {{"", "1"}},
      {{"CPU_TEMP_THRESHOLD", "70"}, {"K\xC3\xA4Y", "1"}},
  };
  for (const auto& updates : refused) {
    EXPECT_FALSE(manager.WriteCanonicalConfig(updates));
    EXPECT_EQ(ReadFile(file), before);
  }
  // '=' and '#' are allowed in a value, because the parser splits at the first '=' and looks for
  // '#' only at the start of a line.
  EXPECT_TRUE(manager.WriteCanonicalConfig({{"custom_key_2", "any text = fine # here"}}));
  EXPECT_NE(ReadFile(file).find("\nCUSTOM_KEY_2=any text = fine # here\n"), std::string::npos);
}

TEST(ConfigFile, AFailedWriteReturnsFalseAndKeepsTheOldFile) {
  TempFolder dir;
  ConfigManager manager;
  manager.Initialize(dir.path());
  const auto file = dir.path() / "vantorix.conf";
  const std::string before = ReadFile(file);
  ::signal(SIGXFSZ, SIG_IGN);
  // Kept for the restore below. With SIGXFSZ ignored, a write past the size limit fails with an
  // error; the signal's default action would end the process.
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  // The copy keeps the hard limit, and only the soft one is lowered, so the process may raise it
  // again.
  rlimit small = old_limit;
  small.rlim_cur = 100;  // the canonical file is far larger: the disk is "full"
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The result is stored and checked later, because the limit holds for the whole process and must
  // be lifted before a check can write its own output to a file.
  const bool ok = manager.WriteCanonicalConfig({{"HTTP_PORT", "8124"}});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ReadFile(file), before);

  // Never given a folder, so it has no file to write to and must refuse.
  ConfigManager uninitialised;
  EXPECT_FALSE(uninitialised.WriteCanonicalConfig({{"HTTP_PORT", "8124"}}));
}

TEST(ConfigFile, GetIntFollowsStrtol) {
  TempFolder dir;
  // A number may be followed by other text, but without leading digits there is no value. C is one
  // above the largest 32-bit int and is refused rather than wrapped; D is the smallest one and is
  // accepted.
  WriteFile(dir.path() / "vantorix.conf", "A=  42abc\nB=abc\nC=2147483648\nD=-2147483648\nE=+7\n");
  ConfigManager manager;
  manager.Initialize(dir.path());
  EXPECT_EQ(manager.GetInt("A"), 42);
  EXPECT_EQ(manager.GetInt("B"), std::nullopt);
  EXPECT_EQ(manager.GetInt("C"), std::nullopt);
  // Written as a difference because the literal 2147483648 does not fit an int.
  EXPECT_EQ(manager.GetInt("D"), -2147483647 - 1);
  EXPECT_EQ(manager.GetInt("e"), 7);
  EXPECT_EQ(manager.GetInt("MISSING"), std::nullopt);
}

TEST(ConfigFile, AnUnreadableFirstReadLeavesTheRecordDefaults) {
  TempFolder dir;
  std::filesystem::create_directories(dir.path() / "vantorix.conf");  // a folder: exists, cannot be read
  ConfigManager manager;
  manager.Initialize(dir.path());
  EXPECT_TRUE(manager.IsInitialized());
  auto config = manager.GetConfig();
  // The template would have given 1000 and 2000 ms, so these values show that the record's own
  // defaults apply when the file cannot be read.
  EXPECT_EQ(config->HARDWARE_POLL_MS, 30000u);
  EXPECT_EQ(config->PROCESS_POLL_MS, 5000u);
  EXPECT_TRUE(config->category_levels.empty());
  EXPECT_TRUE(config->is_admin);
}

// Reports at WARN and above reach the event log: the observer sees them.
class ObservedWarnings {
 public:
  // The observer is set for the whole process and keeps this object's address, so the destructor
  // must remove it before the messages go away.
  ObservedWarnings() {
    vantorix::platform::SetEventObserver([this](std::string_view, vantorix::platform::EventType, std::string_view m) {
      std::lock_guard lock(mutex_);
      // Copied, because the view refers to text that need not outlive the call.
      messages_.emplace_back(m);
    });
  }
  ~ObservedWarnings() { vantorix::platform::SetEventObserver(nullptr); }
  // Empties the list as it returns it, so the next call shows only what was reported in between.
  std::vector<std::string> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }
  bool Holds(const std::vector<std::string>& messages, const std::string& part) {
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& m) { return m.find(part) != std::string::npos; });
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> messages_;
};

TEST(ConfigFile, AnUnreadableConfigurationStaysInItsFolderAndIsKeptAsBad) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& file)> make;
    const char* reason;
  } cases[] = {
      // Existence itself cannot be told: the read used to throw and the
      // start-up went on in the executable's folder.
      {"a link to itself", [](const auto& file) { std::filesystem::create_symlink(file, file); }, "Too many levels"},
      // Root reads any file mode; this one fails at the read itself.
      {"a link to an unreadable file",
       [](const auto& file) { std::filesystem::create_symlink("/proc/self/mem", file); }, "read error"},
      {"a link to a folder",
       [](const auto& file) {
         // The target must exist, or the link would lead nowhere and test a different failure.
         std::filesystem::create_directories(file.parent_path() / "elsewhere");
         std::filesystem::create_symlink(file.parent_path() / "elsewhere", file);
       },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    const auto file = dir.path() / "vantorix.conf";
    c.make(file);
    // Set up before Initialize, since the warnings come from the first read.
    ObservedWarnings warnings;
    ConfigManager manager;
    ASSERT_NO_THROW(manager.Initialize(dir.path())) << c.what;
    EXPECT_TRUE(manager.IsInitialized()) << c.what;
    EXPECT_EQ(manager.GetConfigFilePath(), file) << c.what;
    EXPECT_EQ(manager.GetConfig()->HARDWARE_POLL_MS, 30000u) << c.what;  // the record's defaults
    const auto told = warnings.Take();
    EXPECT_TRUE(warnings.Holds(told, "Configuration file '" + file.string() + "' cannot be read: ")) << c.what;
    EXPECT_TRUE(warnings.Holds(told, c.reason)) << c.what;

    // The start-up rewrite moves the operator's file aside instead of over it.
    EXPECT_TRUE(manager.WriteCanonicalConfig({})) << c.what;
    std::error_code ec;
    // is_symlink looks at the link itself, while exists would follow it and fail for the link to
    // itself. It also shows that the link was moved, not its target copied.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "vantorix.conf.bad", ec)) << c.what;
    // No value could be read, so the rewrite gives the plain template, even though the running
    // settings are the record's defaults.
    EXPECT_EQ(ReadFile(file), kGolden) << c.what;
  }
}

TEST(ConfigFile, WarningsAreLoggedOnceAndTheRewriteKeepsWhatItCannotCarry) {
  TempFolder dir;
  const auto file = dir.path() / "vantorix.conf";
  std::string original = "HTTP_PORT=8130\nthis line has no equals sign\n=orphan value\nLOG_TO_FILES=maybe\n";
  // The NUL is added as a single character, because a literal converted to a string would end at
  // it.
  original += std::string("BIN\x01KEY=1\n") + std::string("NUL", 3) + '\0' + "KEY=2\n" + "my key=3\nGOOD_CUSTOM=4\n";
  original += std::string(100000, 'x') + "\n";  // a huge malformed line
  WriteFile(file, original);
  ObservedWarnings warnings;
  ConfigManager manager;
  manager.Initialize(dir.path());
  auto told = warnings.Take();
  EXPECT_TRUE(warnings.Holds(told, "[CONFIG] Ignoring malformed config line: 'this line has no equals sign'."));
  EXPECT_TRUE(warnings.Holds(told, "[CONFIG] Skipping config entry with empty key."));
  EXPECT_TRUE(warnings.Holds(told, "[CONFIG] Invalid boolean value for LOG_TO_FILES: 'maybe'."));
  // The line of 100000 characters would break this limit if its warning quoted it in full.
  for (const auto& m : told) EXPECT_LT(m.size(), 400u) << "a warning quotes a line whole";

  EXPECT_TRUE(manager.Reload());
  // The file has not changed, so the reload meets the same faults but must not report them again.
  EXPECT_TRUE(warnings.Take().empty()) << "the same warnings told again";

  ASSERT_TRUE(manager.WriteCanonicalConfig({}));
  // The copy must match byte for byte, with the NUL and the huge line, since the rewritten file
  // drops both.
  EXPECT_EQ(ReadFile(dir.path() / "vantorix.conf.bad"), original);
  const std::string rewritten = ReadFile(file);
  EXPECT_NE(rewritten.find("\nHTTP_PORT=8130\n"), std::string::npos);
  EXPECT_NE(rewritten.find("\nGOOD_CUSTOM=4\n"), std::string::npos);
  // Keys are written in upper case, so "my key" would show up as "MY KEY" if it had been carried
  // over.
  for (const char* gone : {"BIN", "NUL", "MY KEY", "xxxx", "no equals"}) {
    EXPECT_EQ(rewritten.find(gone), std::string::npos) << gone;
  }
  // Searched for as a character, because the strings in the loop above end at a NUL.
  EXPECT_EQ(rewritten.find('\0'), std::string::npos);
  told = warnings.Take();
  // The control character appears as an escape, so the log line stays printable.
  EXPECT_TRUE(warnings.Holds(told, "Dropping invalid configuration key \"BIN\\u0001KEY\""));
  EXPECT_TRUE(warnings.Holds(told, "vantorix.conf.bad"));

  // A clean file is rewritten without a copy.
  std::filesystem::remove(dir.path() / "vantorix.conf.bad");
  ASSERT_TRUE(manager.WriteCanonicalConfig({}));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "vantorix.conf.bad"));
}

}  // namespace
}  // namespace Vantorix
