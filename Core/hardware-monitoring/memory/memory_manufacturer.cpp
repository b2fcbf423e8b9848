// Turning a module's raw maker text (a name or a JEDEC code) and its part
// number into the maker's display name.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/memory/wmi_memory_detector.h"
#include "Platform/ascii_text.h"

namespace vantorix::hardware {
namespace {

using platform::ToUpperAscii;

// Rows are grouped by maker for reading and flattened once, on first use, into a map from code to
// name. Codes are written in upper case without blanks, so a caller must bring its text to that
// form before looking it up.
const std::map<std::string, std::string>& JedecTable() {
  static const std::map<std::string, std::string> table = [] {
    const std::vector<std::pair<const char*, std::vector<const char*>>> rows = {
        {"Samsung", {"CE", "80CE"}},
        {"SK hynix", {"AD", "80AD"}},
        {"Micron Technology", {"2C", "802C"}},
        {"Nanya Technology", {"0B", "830B"}},
        {"Winbond", {"DA"}},
        {"Elpida", {"FE", "7F7FFE"}},
        {"Rambus", {"40"}},
        {"Infineon", {"C1"}},
        {"AMD", {"01"}},
        {"AMI", {"02"}},
        {"Fairchild", {"83"}},
        {"Fujitsu", {"04"}},
        {"Harris", {"86"}},
        {"Hitachi", {"07"}},
        {"Intel", {"89"}},
        {"Mostek", {"0D"}},
        {"Motorola/Freescale", {"0E"}},
        {"National Semiconductor", {"8F"}},
        {"NEC", {"10"}},
        {"Texas Instruments", {"97"}},
        {"Toshiba", {"98"}},
        {"Xilinx", {"A9"}},
        {"Zilog", {"B0"}},
        {"Mitsubishi", {"1C"}},
        {"STMicroelectronics", {"20"}},
        {"SST", {"BF"}},
        {"VLSI Technology", {"B7"}},
        {"Atmel", {"1F"}},
        {"Lattice Semiconductor", {"C2"}},
        {"NCR", {"23"}},
        {"Wafer Scale Integration", {"94"}},
        {"IBM", {"A4"}},
        {"Tristar", {"25"}},
        {"Visic", {"26"}},
        {"Intl. CMOS Technology", {"A7"}},
        {"SSSI", {"A8"}},
        {"Microchip Technology", {"29"}},
        {"Ricoh", {"2A"}},
        {"VLSI", {"AB"}},
        {"Kingston", {"7F98", "80F2"}},
        {"Transcend", {"7F4F", "4F"}},
        {"Smart Modular", {"7F94"}},
        {"Qlogic", {"7F97"}},
        {"Eon Silicon", {"7F1C"}},
        {"ISD", {"7F9E"}},
        {"LSI Logic", {"7F10"}},
        {"Corsair", {"7F7F9E", "9E", "B404"}},
        {"Viking", {"7F7F40"}},
        {"Apacer", {"7F7F45", "45", "B604"}},
        {"Marvell", {"7F7F11"}},
        {"Super Talent", {"7F7FB3"}},
        {"Mushkin", {"7F7FB2", "B2", "B904"}},
        {"Nanya", {"7F7F7F0B"}},
        {"ASint", {"7F7F7F65"}},
        {"Datarath", {"7F7F7FB1"}},
        {"GeIL", {"7F7F7F3F", "3F", "B504"}},
        {"PNY", {"7F7F7F40", "B805"}},
        {"ADATA", {"7F7F7F7F04", "98B5"}},
        {"PQI", {"7F7F7F7F7F"}},
        {"Team Group", {"7F7F7F7FEF", "EF"}},
        {"Zeppelin", {"7F7F7F7FB0"}},
        {"Patriot Memory", {"7F7F7F7F7F02", "9B85"}},
        {"Crucial Technology", {"7F7F7F7F7F9B"}},
        {"Crucial", {"9B"}},
        {"OCZ", {"7F7F7F7F7F34", "34"}},
        {"Gigaram", {"7F7F7F7F7F10"}},
        {"G.Skill", {"B02A"}},
        {"Ramaxel", {"7F7F7F7F7F7F43", "43"}},
        {"V-Color", {"7F7F7F7F7F7F6C", "6C"}},
        {"KingMax", {"7F7F7F7F7F7F64", "64"}},
        {"Lexar", {"C104"}},
        {"GoodRAM", {"C204"}},
        {"OLOy", {"C304"}},
        {"Silicon Power", {"C404"}},
        {"KLEVV", {"C504"}},
        {"Avexir", {"C604"}},
        {"Qimonda (Infineon)", {"AD00"}},
        {"Dell (OEM)", {"A699", "A79", "A80", "A81", "SNP"}},
        {"HP (OEM)", {"HMT", "P", "7"}},
    };
    std::map<std::string, std::string> t;
    // emplace leaves an existing key alone, so if two rows list the same code the earlier row
    // wins.
    for (const auto& [name, codes] : rows)
      for (const char* code : codes) t.emplace(code, name);
    return t;
  }();
  return table;
}

// Part-number prefixes, matched case-sensitively from the first character. Prefixes may overlap,
// as "M" and "MTA" do; DetectBrandFromPartNumber sorts that out by length, so a new row can go
// anywhere in the list.
const std::vector<std::pair<std::string, std::string>>& PrefixTable() {
  static const std::vector<std::pair<std::string, std::string>> table = [] {
    const std::vector<std::pair<const char*, std::vector<const char*>>> rows = {
        {"G.Skill", {"F4-", "F5-"}},
        {"Kingston", {"KVR", "KSM", "KCP", "KHX"}},
        {"HyperX", {"HX"}},
        {"Kingston Fury", {"KF"}},
        {"Crucial", {"CT", "BLS"}},
        {"Crucial Ballistix", {"BL"}},
        {"Micron", {"MTA"}},
        {"SK hynix", {"HMA", "HMC", "HMAA"}},
        {"Hynix", {"HM"}},
        {"HP (OEM)", {"HMT"}},
        {"Samsung", {"M378", "M471", "M47"}},
        {"Corsair", {"CM", "CMK", "CMW", "CMT"}},
        {"TeamGroup", {"TH", "TED", "TF"}},
        {"Team", {"TL"}},
        {"ADATA", {"AD"}},
        {"ADATA XPG", {"AX", "AX4"}},
        {"Patriot", {"P"}},
        {"Patriot Viper", {"PV"}},
        {"GeIL", {"GL", "G"}},
        {"Apacer", {"EK", "AH"}},
        {"Transcend", {"TS", "JM"}},
        {"Nanya", {"NT"}},
        {"PNY", {"MD", "8G"}},
        {"Mushkin", {"MES", "M"}},
        {"Lexar", {"LD"}},
        {"GoodRAM", {"GR"}},
        {"OLOy", {"MD4", "ND4"}},
        {"Silicon Power", {"SP"}},
        {"Klevv", {"KLE"}},
        {"Avexir", {"AV"}},
        {"Elixir (Nanya)", {"EL"}},
        {"V7", {"V7"}},
        {"Qimonda", {"Q"}},
        {"VisionTek", {"V"}},
        {"Thermaltake", {"TM"}},
        {"Dell (OEM)", {"A699", "SNP"}},
    };
    std::vector<std::pair<std::string, std::string>> t;
    for (const auto& [brand, prefixes] : rows)
      for (const char* prefix : prefixes) t.emplace_back(prefix, brand);
    return t;
  }();
  return table;
}

// Names that count as module sellers in ResolveManufacturerDisplayName. They are compared with the
// names JedecTable yields, so the spelling must match exactly. A name in neither this set nor
// IcMakers is passed over there: "89" decodes to Intel, is ignored at that stage, and is found
// again only by the second stage of ResolveManufacturer.
const std::set<std::string>& ModuleBrands() {
  static const std::set<std::string> brands = {
      "Kingston", "Corsair",       "G.Skill", "Crucial", "ADATA", "Adata",   "Team Group",    "Patriot Memory",
      "Patriot",  "PNY",           "Ramaxel", "V-Color", "GeIL",  "Mushkin", "Smart Modular", "Transcend",
      "Apacer",   "Silicon Power", "KLEVV",   "GoodRAM", "OLOy",  "Lexar",   "HyperX",        "Kingston Fury"};
  return brands;
}

// Names that count as makers of the memory chips. Such a name is reported alone when no module
// brand was found, otherwise in brackets after the brand.
const std::set<std::string>& IcMakers() {
  static const std::set<std::string> makers = {"Samsung",          "SK hynix", "Micron Technology",
                                               "Nanya Technology", "Winbond",  "Elpida"};
  return makers;
}

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A JEDEC code is written with hexadecimal digits only, bytes optionally
// separated by blanks; a maker's name has other letters.
bool LooksLikeHexCode(const std::string& raw) {
  bool digit = false;
  for (char c : raw) {
    if (IsHexDigit(c)) {
      digit = true;
    } else if (c != ' ') {
      return false;
    }
  }
  // Empty or all-blank text has no digit and so is not taken for a code.
  return digit;
}

// Exact, case-sensitive search. "Unknown" is the marker for a miss, and the callers compare
// against it to decide whether to try the next form.
std::string Lookup(const std::string& code) {
  const auto& t = JedecTable();
  const auto it = t.find(code);
  return it == t.end() ? "Unknown" : it->second;
}

}  // namespace

// Shortens padded or repeated codes, then tries the result as written, in upper case and, for two
// characters, with "80" in front. The first hit wins. Text that is no code falls through to
// "Unknown", so a plain name may be passed in.
std::string WMIMemoryDetector::DecodeJedecManufacturer(const std::string& code) {
  if (code.empty() || code == "Unknown") return "Unknown";
  std::string s = code;
  if (s.size() > 3) {
    if (s.size() > 7) {
      // A code written twice is cut to one copy: "80CE80CE" becomes "80CE", which is Samsung.
      if (s.compare(0, 4, s, s.size() - 4, 4) == 0) {
        // A code followed by zero padding keeps the part before the first "0000": in
        // "80CE000000000000" the zeros start at 4, which is below 16 - 4, so "80CE" remains. The
        // bounds ensure that there is text on both sides of the zeros.
        s = s.substr(0, 4);
      } else if (const auto n = s.find("0000"); n != std::string::npos && n > 0 && n < s.size() - 4) {
        const std::string left = s.substr(0, n);
        const std::string right = s.substr(n + 4);
        if (left != "0000") {
          s = left;
        } else if (!right.empty() && right != "0000") {
          s = right;
        }
      }
    }
    // A leading zero byte carries no bank, so "00CE" is looked up as "CE". This runs after the
    // shortening above and therefore also applies to its four-character results.
    if (s.size() == 4 && s.compare(0, 2, "00") == 0) s = s.substr(2);
  }
  if (std::string r = Lookup(s); r != "Unknown") return r;
  const std::string upper = ToUpperAscii(s);
  if (std::string r = Lookup(upper); r != "Unknown") return r;
  // A lone byte may be listed only with its bank byte: "F2" has no row of its own, but "80F2"
  // gives Kingston.
  if (upper.size() == 2) {
    if (std::string r = Lookup("80" + upper); r != "Unknown") return r;
  }
  // The shortening can destroy a code that is listed in full. "7F7F7F7F7F" begins and ends with
  // the same four characters and was cut to "7F7F", which has no row; the untouched text still
  // finds PQI.
  return Lookup(code);
}

// Reads the text byte by byte and looks for a module brand and a chip maker separately, so that
// both can be shown. "7F98 80CE" gives "Kingston (ICs: Samsung)": 98 after the 7F is Kingston, and
// CE is Samsung.
std::string WMIMemoryDetector::ResolveManufacturerDisplayName(const std::string& raw) {
  if (raw.empty() || raw == "Unknown" || !LooksLikeHexCode(raw)) return "Unknown";
  std::string digits;
  for (char c : raw)
    if (IsHexDigit(c)) digits += c;
  digits = ToUpperAscii(digits);
  if (digits.size() < 2) return "Unknown";
  std::vector<std::string> pairs;
  // An odd last digit forms no byte and is dropped. Zero bytes are padding, so "CE00000000000000"
  // leaves the single byte CE.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    std::string pair = digits.substr(i, 2);
    if (pair != "00") pairs.push_back(std::move(pair));
  }
  if (pairs.empty()) return "Unknown";
  std::string brand;
  std::string chip;
  std::string prefix;
  for (const std::string& p : pairs) {
    // 7F is the JEDEC continuation byte: it names no maker but selects the bank of the code after
    // it. The prefix is not reset, so it also applies to the later bytes.
    if (p == "7F") {
      prefix += "7F";
      continue;
    }
    // The bare byte comes before the prefixed forms, and this order matters because the first
    // brand found is kept.
    std::vector<std::string> candidates = {p, "80" + p};
    if (!prefix.empty()) {
      candidates.push_back(prefix + p);
      candidates.push_back(prefix + "80" + p);
    }
    for (const std::string& candidate : candidates) {
      const std::string name = DecodeJedecManufacturer(candidate);
      if (name == "Unknown") continue;
      // The first brand stays, while a later chip maker replaces an earlier one.
      if (brand.empty() && ModuleBrands().count(name) != 0) brand = name;
      if (IcMakers().count(name) != 0) chip = name;
    }
  }
  if (!brand.empty()) return chip.empty() || chip == brand ? brand : brand + " (ICs: " + chip + ")";
  return chip.empty() ? "Unknown" : chip;
}

// The longest matching prefix decides, whatever the row order: "MTA8" matches both "M" (Mushkin)
// and "MTA" (Micron), and Micron is returned.
std::string WMIMemoryDetector::DetectBrandFromPartNumber(const std::string& part_number) {
  if (part_number.size() < 2 || part_number == "Unknown") return "Unknown";
  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& row : PrefixTable()) {
    // compare stops at the end of the part number, so a part number shorter than the prefix does
    // not match and needs no length check.
    if (part_number.compare(0, row.first.size(), row.first) != 0) continue;
    if (!best || row.first.size() > best->first.size()) best = &row;
  }
  return best ? best->second : "Unknown";
}

// Goes from the most detailed source to the weakest: the bytewise reading, the whole text as one
// code, the part number, and last the raw text itself. Each stage runs only while the maker is
// still "Unknown".
std::string WMIMemoryDetector::ResolveManufacturer(const std::string& raw, const std::string& part_number) {
  std::string maker = "Unknown";
  if (std::string r = ResolveManufacturerDisplayName(raw); r != "Unknown") maker = r;
  if (maker == "Unknown") {
    if (std::string r = DecodeJedecManufacturer(raw); r != "Unknown") maker = r;
  }
  if (maker == "Unknown") {
    // The part number goes before a readable maker name because it can be more specific: raw
    // "Kingston" with a part number starting "KF" gives "Kingston Fury". The raw text is shown
    // only if no prefix matches and it has at least three characters.
    if (std::string r = DetectBrandFromPartNumber(part_number); r != "Unknown") {
      maker = r;
    } else if (raw.size() >= 3 && raw != "Unknown" && raw != "0000" && raw != "None") {
      maker = raw;
    }
  }
  return maker;
}

}  // namespace vantorix::hardware
