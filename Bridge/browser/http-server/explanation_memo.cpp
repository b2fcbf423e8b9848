/*
 * Looks up the texts for a set of inputs under one key packed from all of them, and builds and
 * stores them on a miss. The lock is taken once for the search and again for the insertion.
 */
#include "Bridge/browser/http-server/explanation_memo.h"

#include <cstring>

namespace vantorix::service {
namespace {

// Each input with its length in front, so no two input sets share a key.
void Add(std::string& key, const std::string& text) {
  // "ab" then "c" gives 2:ab1:c, while "a" then "bc" gives 1:a2:bc.
  key += std::to_string(text.size());
  key += ':';
  key += text;
}

void Add(std::string& key, double value) {
  // Raw bytes have a fixed width and need no length; values match only bit for bit.
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  key.append(bytes, sizeof bytes);
}

}  // namespace

ExplanationMemo::Texts ExplanationMemo::Get(const Vantorix::CHE::ExplanationContext& context,
                                            const std::string& evidence, const std::vector<std::string>& reason_codes) {
  std::string key;
  Add(key, context.component_type);
  Add(key, context.metric_name);
  Add(key, context.units);
  Add(key, context.value);
  Add(key, context.reference);
  Add(key, context.cause_process);
  Add(key, context.source);
  Add(key, evidence);
  for (const std::string& code : reason_codes) Add(key, code);
  {
    std::lock_guard lock(mutex_);
    if (auto found = texts_.find(key); found != texts_.end()) return found->second;
  }
  Texts texts{Vantorix::CHE::BuildExplanation(context, evidence, reason_codes),
              Vantorix::CHE::BuildRecommendedAction(context, reason_codes)};
  std::lock_guard lock(mutex_);
  if (texts_.size() >= kCapacity) texts_.clear();
  // If another thread stored this key meanwhile, emplace keeps its entry.
  texts_.emplace(std::move(key), texts);
  return texts;
}

}  // namespace vantorix::service
