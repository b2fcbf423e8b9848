#pragma once
// The slow checks behind a security verdict, run one job at a time on the
// security checker's worker. Paths are paths in the system root's namespace
// ("/usr/bin/ls"); files are opened without following a final symbolic link,
// regular files only, with bounded reads. keep_going is asked between blocks
// of every long read; when it answers false the check ends at once and its
// result is meaningless (the caller drops the job).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vantorix::hardware {

using KeepGoing = std::function<bool()>;

// true = clean. The system offers no content-scan interface, so an absent
// scanner counts as clean: it is never a signal.
bool ScanFileWithAmsi(const std::string& path);

// true = the file belongs to an installed package and matches the package's
// recorded checksum (the counterpart of a valid signature).
bool VerifyAuthenticodeSignature(const std::string& path, const KeepGoing& keep_going);

// Shannon entropy of the bytes in bits per byte (0.0 to 8.0); 0.0 when the
// file cannot be read or is empty. Reads at most kMaxExaminedBytes.
double CalculateFileEntropy(const std::string& path, const KeepGoing& keep_going);

// true = suspicious: a command shell as parent, or more than 5000 open handles.
bool CheckProcessBehavior(std::uint32_t pid);

// true = a trusted vendor's file: owned by an installed package whose checksum
// matches and whose Maintainer names a trusted vendor.
bool CheckFileMetadata(const std::string& path, const KeepGoing& keep_going);

// 64 lower-case hexadecimal digits, empty on any failure (also for files
// larger than kMaxExaminedBytes).
std::string ComputeFileSha256(const std::string& path, const KeepGoing& keep_going);

// 0 listed, 1 not listed, -1 no answer (also when zone is empty: lookups off).
int LookupMalwareHash(const std::string& hash, const std::string& zone, std::chrono::seconds timeout);

// The name asked for a digest: a 64-digit SHA-256 does not fit in one DNS label
// (63 octets at most), so it travels as two labels of 32 digits before the zone.
std::string MalwareHashQueryName(const std::string& hash, const std::string& zone);

inline constexpr std::uint64_t kMaxExaminedBytes = 256ull * 1024 * 1024;

// The outcome of the checks of one job.
struct SecuritySignals {
  bool clean = true;
  bool is_signed = false;
  double entropy = 0.0;
  bool behaviour = false;
  bool trusted = false;
  bool hash_computed = false;
  int hash_answer = -1;  // LookupMalwareHash's answer when hash_computed
};

// "SAFE" when clean, entropy <= 7.5 and the signals are fewer than half the
// checks that answered (5, or 6 with an answer from the hash registry);
// "SUSPICIOUS" otherwise.
std::string DecideVerdict(const SecuritySignals& signals);

}  // namespace vantorix::hardware
