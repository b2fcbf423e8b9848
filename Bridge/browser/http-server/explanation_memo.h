#pragma once
// The English and Greek texts of open decision records, kept between
// requests. The texts are a pure function of their inputs, and an open
// track's inputs change only when a new proposal arrives, so a listing of
// many tracks mostly asks for texts it built before.
//
// Thread safety: any thread may call Get; the table is guarded by mutex_,
// and texts are built outside it.

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/che/event_explanation.h"

namespace vantorix::service {

class ExplanationMemo {
 public:
  struct Texts {
    std::string description;         // BuildExplanation
    std::string recommended_action;  // BuildRecommendedAction
  };
  // Bounds the table; when full it starts afresh.
  static constexpr std::size_t kCapacity = 1024;

  Texts Get(const Vantorix::CHE::ExplanationContext& context, const std::string& evidence,
            const std::vector<std::string>& reason_codes);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Texts> texts_;  // guarded by mutex_; keyed by every input
};

}  // namespace vantorix::service
