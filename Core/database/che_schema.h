#pragma once
// Creates the analysis engine's tables, their indexes, the default adaptive
// thresholds and the single cloud-statistics row. Runs inside
// DatabaseSchema::CreateAllTables' transaction.

namespace Vantorix::Database::CHE {

class CHESchema {
 public:
  static bool CreateAllCHETables();
  // The five enhancement tables, their indexes and the default thresholds.
  static bool CreateCHEv2EnhancementTables();
  static bool CreateCHEIndexes();
};

}  // namespace Vantorix::Database::CHE
