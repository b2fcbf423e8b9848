/*
 * Scores records against the current autoencoder and retrains it from the samples gathered in the
 * buffer. Predict or StartTraining claims training_active_, LaunchLocked passes the claim on to
 * TrainingBody, and each way out of that body goes through FinishRun, which gives the claim back.
 * main_mutex_ is taken before parts_mutex_ or idle_mutex_, and TrainingBody never takes it, so a
 * finished run can be joined while it is held.
 */
#include "Core/che/lstm_network.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <system_error>
#include <utility>

#include "Core/shared-utils/logger.h"
#include "Platform/thread_name.h"

namespace Vantorix::CHE {
namespace {

// Training iterations are counted in batches of this size whatever the
// configured batch size.
constexpr std::size_t kIterationBatch = 32;

}  // namespace

LSTMNetwork::~LSTMNetwork() { StopTraining(); }

// One lock covers both copies, so the pair comes from the same Initialize and stays alive while
// the caller uses it.
LSTMNetwork::Parts LSTMNetwork::CurrentParts() const {
  std::lock_guard lock(parts_mutex_);
  return {model_, buffer_};
}

std::shared_ptr<LSTMAutoencoder> LSTMNetwork::Model() const { return CurrentParts().model; }

std::shared_ptr<LSTMSequenceBuffer> LSTMNetwork::Buffer() const { return CurrentParts().buffer; }

void LSTMNetwork::Initialize(const LSTMConfig& config, std::optional<std::uint32_t> seed) {
  StopTraining();
  auto model = std::make_shared<LSTMAutoencoder>(config, seed);
  auto buffer = std::make_shared<LSTMSequenceBuffer>(config.sequence_length, config.input_size);
  std::lock_guard lock(main_mutex_);
  {
    std::lock_guard parts(parts_mutex_);
    model_ = std::move(model);
    buffer_ = std::move(buffer);
  }
  // StopTraining has just set both stop flags; clearing them lets automatic runs start again.
  // initialized_ comes last, so whoever sees it set finds the pair in place.
  has_trained_model_ = false;
  training_requested_ = false;
  stop_requested_ = false;
  shutdown_requested_ = false;
  initialized_ = true;
}

bool LSTMNetwork::LoadModel(const std::string& path) {
  const auto model = Model();
  if (!initialized_.load() || !model || training_active_.load()) return false;
  if (!model->LoadModel(path)) return false;
  has_trained_model_ = true;
  return true;
}

bool LSTMNetwork::SaveModel(const std::string& path) {
  const auto model = Model();
  if (!model || training_active_.load()) return false;
  return model->SaveModel(path);
}

void LSTMNetwork::AddSample(const StateMetrics& metrics) {
  if (const auto buffer = Buffer()) buffer->AddSample(metrics);
}

double LSTMNetwork::Predict(const StateMetrics& metrics) {
  if (!initialized_.load()) return 0.0;
  const Parts parts = CurrentParts();
  if (!parts.model || !parts.buffer) return 0.0;
  parts.buffer->AddSample(metrics);
  const LSTMSequence step{
      LSTMSequenceBuffer::ExtractFeatures(metrics, static_cast<std::size_t>(parts.model->InputWidth()))};
  const double error = parts.model->ScoreSequence(step);
  // fetch_add gives each caller its own number, so just one of several threads gets 1100. If the
  // buffer is not ready then, the next try is at 2200.
  const std::int32_t count = prediction_count_.fetch_add(1) + 1;
  if (count % kAutoTrainingEvery == 0 && parts.buffer->IsReady()) {
    bool idle = false;
    if (training_active_.compare_exchange_strong(idle, true)) {
      // StopTraining sets its flags under this lock, so a stop is either seen here or comes after
      // the launch and finds the thread to join.
      std::lock_guard lock(main_mutex_);
      // After a stop automatic runs stay off until StartTraining.
      if (StopRequested()) {
        FinishRun();
      } else {
        LaunchLocked(parts);
      }
    }
  }
  return error;
}

double LSTMNetwork::GetAnomalyScore(const StateMetrics& metrics) {
  const double error = Predict(metrics);
  const auto model = Model();
  // Without this test a NaN error would score 100, because std::min returns its first argument
  // when the comparison is false.
  if (!model || !std::isfinite(error)) return 0.0;
  const double threshold = model->AnomalyThreshold();
  return threshold > 0.0 ? std::min(100.0, error / threshold * 100.0) : 0.0;
}

double LSTMNetwork::PeekAnomalyScore(const StateMetrics& metrics) const {
  if (!initialized_.load()) return 0.0;
  const Parts parts = CurrentParts();
  if (!parts.model) return 0.0;
  const LSTMSequence step{
      LSTMSequenceBuffer::ExtractFeatures(metrics, static_cast<std::size_t>(parts.model->InputWidth()))};
  const double error = parts.model->ReconstructionError(step);
  if (!std::isfinite(error)) return 0.0;
  const double threshold = parts.model->AnomalyThreshold();
  return threshold > 0.0 ? std::min(100.0, error / threshold * 100.0) : 0.0;
}

bool LSTMNetwork::StartTraining() {
  std::lock_guard lock(main_mutex_);
  if (training_requested_.load()) return false;
  training_requested_ = true;
  const Parts parts = CurrentParts();
  if (!parts.model || !parts.buffer || !parts.buffer->IsReady()) {
    training_requested_ = false;
    return false;
  }
  // A run the predictions started may be under way: it is left to finish.
  bool idle = false;
  if (!training_active_.compare_exchange_strong(idle, true)) {
    training_requested_ = false;
    return false;
  }
  // Cleared only once the claim is won: clearing earlier could take back a stop that an active run
  // has yet to see.
  shutdown_requested_ = false;
  stop_requested_ = false;
  return LaunchLocked(parts);
}

// Assigning to a joinable std::thread ends the program, so the old thread is joined first. The
// wait is short, as FinishRun is the last step of a run.
bool LSTMNetwork::LaunchLocked(const Parts& parts) {
  // The claim was free, so an earlier thread has finished its run.
  if (training_thread_.joinable()) training_thread_.join();
  if (train_on_caller_.load()) {
    TrainingBody(parts, false);
    return true;
  }
  try {
    // parts is captured by value, so the run keeps its model and buffer alive after the caller has
    // returned.
    training_thread_ = std::thread([this, parts] {
      vantorix::platform::SetCurrentThreadName("vx-lstm-train");
      TrainingBody(parts, true);
    });
    return true;
  } catch (const std::exception& e) {
    // Without this the claim would stay taken: no save, no load, no run again.
    VLOG_ERROR(CHE_ENGINE, "[LSTM] Cannot start the training thread: {}", e.what());
    training_requested_ = false;
    FinishRun();
    return false;
  }
}

void LSTMNetwork::FinishRun() {
  {
    // Changed under idle_mutex_, so WaitUntilIdle cannot test the flag and then miss the
    // notification before it sleeps.
    std::lock_guard lock(idle_mutex_);
    training_active_ = false;
  }
  idle_cv_.notify_all();
}

void LSTMNetwork::TrainingBody(const Parts& parts, bool cool_down) {
  try {
    if (!parts.buffer->IsReady()) {
      training_requested_ = false;
      FinishRun();
      return;
    }
    {
      // Counted while it trains, so an overlap of two runs would show.
      struct Running {
        std::atomic<std::int32_t>& count;
        ~Running() { count.fetch_sub(1); }
      };
      const std::int32_t at_once = running_bodies_.fetch_add(1) + 1;
      const Running running{running_bodies_};
      std::int32_t most = most_at_once_.load();
      // Raises the maximum without a lock: a failed exchange reloads most, and the loop ends once
      // the stored value is at least at_once.
      while (at_once > most && !most_at_once_.compare_exchange_weak(most, at_once)) {
      }
      runs_started_.fetch_add(1);
      // A run that starts trains at least one batch: a stop right after the
      // start still leaves a trained model to save.
      const LSTMSequenceSet set = parts.buffer->GetSequences();
      const std::size_t n = set.Count();
      bool first = true;
      const std::size_t batches = parts.model->Train(
          n, [&set](std::size_t i) { return set.Sequence(i); },
          [this, &first] { return !std::exchange(first, false) && StopRequested(); });
      // Rounds up to whole batches of the full set, whatever count Train returned: 1081 sequences
      // give (1081 + 31) / 32 = 34.
      training_iterations_.fetch_add(static_cast<std::int32_t>((n + kIterationBatch - 1) / kIterationBatch));
      if (batches > 0) has_trained_model_ = true;
    }
    if (cool_down) {
      std::unique_lock lock(idle_mutex_);
      // The claim is still held during this wait, so no other run can start until it ends.
      idle_cv_.wait_for(lock, kCoolDown, [this] { return StopRequested(); });
    }
    // The request is cleared before the claim is released; otherwise a caller that sees the
    // network idle could still have StartTraining refused.
    training_requested_ = false;
    FinishRun();
  } catch (const std::exception& e) {
    VLOG_ERROR(CHE_ENGINE, "[LSTM CRITICAL ERROR] Training thread failed: {}", e.what());
    // A failed run counts as a stop, so automatic runs stay off until StartTraining or Initialize
    // clears the flags.
    shutdown_requested_ = true;
    stop_requested_ = true;
    training_requested_ = false;
    FinishRun();
  } catch (...) {
    VLOG_ERROR(CHE_ENGINE, "[LSTM CRITICAL ERROR] Training thread failed with unknown exception");
    shutdown_requested_ = true;
    stop_requested_ = true;
    training_requested_ = false;
    FinishRun();
  }
}

std::thread LSTMNetwork::RequestStopLocked() {
  training_requested_ = false;
  shutdown_requested_ = true;
  stop_requested_ = true;
  { std::lock_guard lock(idle_mutex_); }  // a cool-down between its test and its wait cannot miss the wake
  idle_cv_.notify_all();
  // Moving the thread out lets StopTraining join it after releasing main_mutex_, and leaves
  // nothing for a second stop to join.
  return std::move(training_thread_);
}

void LSTMNetwork::StopTraining() {
  std::thread thread;
  {
    std::lock_guard lock(main_mutex_);
    thread = RequestStopLocked();
  }
  if (!thread.joinable()) return;
  // A thread cannot join itself: std::thread::join would throw std::system_error.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

bool LSTMNetwork::WaitUntilIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(idle_mutex_);
  // The cool-down counts as active, so a limit shorter than kCoolDown can run out although the
  // training itself is over.
  return idle_cv_.wait_for(lock, limit, [this] { return !training_active_.load(); });
}

}  // namespace Vantorix::CHE
