#pragma once
// Resets of the motherboard read's process-wide caches, each kept in the
// unit that owns it (used by ResetMotherboardCaches).

namespace vantorix::hardware {

void ResetIdentityCaches();
void ResetDellCheck();

}  // namespace vantorix::hardware
