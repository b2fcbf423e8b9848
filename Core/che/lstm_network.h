#pragma once
// The engine's LSTM predictor as the rest of the system sees it: it owns the
// autoencoder and the sequence buffer, scores workload records, and trains
// the model on its own thread, when the engine asks (StartTraining) or by
// itself every 1100 predictions.
//
// Training runs one at a time: StartTraining and the automatic run claim the
// one "training active" flag by compare-and-set, and whoever does not get it
// skips. The run's thread is owned here: a new run joins the finished one
// before it starts, StopTraining asks a running one to stop (it stops after
// its current batch and skips its cool-down) and joins it, and the destructor
// stops and joins. A run trains on a copy of the buffer taken when it starts.
//
// Scoring and training use the same feature scaling (ExtractFeatures of
// LSTMSequenceBuffer): the model is scored on inputs like those it learnt.
//
// Thread-safe: Predict and GetAnomalyScore (the engine's worker, and readers
// that score), AddSample, StartTraining and StopTraining, the saves and the
// getters may be called from any thread; counters and flags are atomic.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Core/che/lstm_autoencoder.h"
#include "Core/che/lstm_config.h"
#include "Core/che/lstm_sequence_buffer.h"
#include "Core/che/state_metrics.h"

namespace Vantorix::CHE {

class LSTMNetwork {
 public:
  // Every 1100th prediction may start a training run by itself.
  static constexpr std::int32_t kAutoTrainingEvery = 1100;
  // After a run the thread stays "training" this long (stopped at once by a stop).
  static constexpr std::chrono::seconds kCoolDown{5};

  LSTMNetwork() = default;
  // Stops training and joins its thread.
  ~LSTMNetwork();
  LSTMNetwork(const LSTMNetwork&) = delete;
  LSTMNetwork& operator=(const LSTMNetwork&) = delete;

  // A new model from the configuration and a new, empty buffer, replacing
  // the earlier ones after a running training run was stopped and joined;
  // the new model counts as untrained. A seed makes the model reproducible.
  void Initialize(const LSTMConfig& config, std::optional<std::uint32_t> seed = std::nullopt);
  // The model file (see LSTMAutoencoder): false before Initialize, while a
  // training run is active, or when the file is refused; a load makes the
  // model count as trained.
  bool LoadModel(const std::string& path);
  bool SaveModel(const std::string& path);

  // Feeds the buffer; nothing before Initialize.
  void AddSample(const StateMetrics& metrics);
  // Feeds the buffer, scores the record (the reconstruction error of its
  // feature vector as a one-step sequence, recorded in the model's error
  // history) and counts the prediction; every kAutoTrainingEvery-th one
  // starts a run when the buffer is ready, no run is active and training was
  // not stopped. 0 before Initialize.
  double Predict(const StateMetrics& metrics);
  // Predict's error against the model's anomaly threshold: min(100, error /
  // threshold × 100), 0 for a threshold that is not positive.
  double GetAnomalyScore(const StateMetrics& metrics);
  // The same score for a reader that must leave no trace: the buffer, the
  // model's error history and the prediction count stay as they are, and no
  // training run starts.
  double PeekAnomalyScore(const StateMetrics& metrics) const;

  // Starts a run on a copy of the buffer. Nothing when a request is pending,
  // the buffer is not ready (more than 99 sequences) or another run is
  // active. Clears the stop flags. True when a run started.
  bool StartTraining();
  // Asks a run to stop and joins its thread. Automatic runs stay off until
  // the next StartTraining.
  void StopTraining();
  // Waits (real time) until no run is active; true when none is.
  bool WaitUntilIdle(std::chrono::milliseconds limit);
  // Every run then trains on the thread that starts it, to its end and
  // without the cool-down: a replay's samples meet the model at fixed points
  // instead of wherever a training thread has got to.
  void SetTrainOnCallerForTesting(bool on) { train_on_caller_ = on; }

  std::int32_t GetTrainingIterations() const { return training_iterations_.load(); }
  // A fixed figure, not a measurement: 0.85 once a prediction was made, else 0.
  double GetAccuracy() const { return prediction_count_.load() != 0 ? kNominalAccuracy : 0.0; }
  std::int32_t GetPredictionCount() const { return prediction_count_.load(); }
  bool IsTrained() const { return has_trained_model_.load(); }
  bool IsTraining() const { return training_active_.load(); }
  bool IsInitialized() const { return initialized_.load(); }

  // Training runs that reached the model, and the most that ever trained at
  // the same time (1 once any did: runs never overlap).
  std::int32_t GetTrainingRuns() const { return runs_started_.load(); }
  std::int32_t MostRunsAtOnce() const { return most_at_once_.load(); }

  // For the engine's statistics, tests and benchmarks; null before Initialize.
  std::shared_ptr<LSTMAutoencoder> Model() const;
  std::shared_ptr<LSTMSequenceBuffer> Buffer() const;

  static constexpr double kNominalAccuracy = 0.85;

 private:
  struct Parts {
    std::shared_ptr<LSTMAutoencoder> model;
    std::shared_ptr<LSTMSequenceBuffer> buffer;
  };
  Parts CurrentParts() const;
  bool StopRequested() const { return stop_requested_.load() || shutdown_requested_.load(); }
  // Starts the run's thread; the caller holds main_mutex_ and has claimed
  // training_active_. False (and the claim released) when it cannot start.
  bool LaunchLocked(const Parts& parts);
  // One run; the cool-down follows on the run's own thread.
  void TrainingBody(const Parts& parts, bool cool_down);
  // Ends a run: releases the claim and wakes the waiters.
  void FinishRun();
  // Moves the stop request into effect and hands back the thread to join.
  std::thread RequestStopLocked();

  mutable std::mutex parts_mutex_;  // guards model_ and buffer_ (the pointers)
  std::shared_ptr<LSTMAutoencoder> model_;
  std::shared_ptr<LSTMSequenceBuffer> buffer_;

  std::mutex main_mutex_;  // serialises Initialize, StartTraining, StopTraining and launches; guards training_thread_
  std::thread training_thread_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> training_requested_{false};
  std::atomic<bool> has_trained_model_{false};
  std::atomic<bool> training_active_{false};  // the one claim of a training run
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> shutdown_requested_{false};
  std::atomic<bool> train_on_caller_{false};
  std::atomic<std::int32_t> prediction_count_{0};
  std::atomic<std::int32_t> training_iterations_{0};
  std::atomic<std::int32_t> runs_started_{0};
  std::atomic<std::int32_t> running_bodies_{0};
  std::atomic<std::int32_t> most_at_once_{0};

  std::mutex idle_mutex_;  // with idle_cv_: the cool-down's wait and WaitUntilIdle
  std::condition_variable idle_cv_;
};

}  // namespace Vantorix::CHE
