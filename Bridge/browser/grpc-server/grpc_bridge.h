/*
 * Declares an abstract interface that pairs a setter with a getter for each kind of answer, and
 * one final class that keeps a std::function behind each pair. A call goes from the getter to
 * CallOr, which either runs the stored function with the getter's arguments or returns that
 * getter's fixed JSON text. The retrievers are independent of each other, so some may be installed
 * while others stay empty. There is no lock and no cache: each getter call runs its retriever anew
 * on the calling thread.
 */
#pragma once
// GrpcBridge: the table of JSON retrievers through which the local HTTP API
// reaches the telemetry service without knowing its classes. The service host
// installs each retriever through its setter at start-up, then hands the HTTP
// server a pointer; the route handlers call the getters, which call the
// retriever or, when none is installed, answer its fixed error text.
//
// Thread safety: the setters run before the bridge is handed out; afterwards
// the getters may run on any number of threads at once, so every installed
// retriever must be safe to call concurrently. The bridge catches nothing: a
// retriever's exception reaches the caller of the getter.
//
// Header only, so the HTTP server and its tests need no library of the
// telemetry service.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vantorix::service {

// Route code can depend on this interface alone and be given another implementation in a test. A
// new retriever needs five additions: a pure setter and a pure getter here, their two overrides in
// GrpcBridgeImpl, and a field there for the function.
class GrpcBridge {
 public:
  using Retriever = std::function<std::string()>;
  using ProcessListRetriever = std::function<std::string(std::uint32_t limit)>;
  using ActiveViewSetter = std::function<std::string(const std::string& view)>;
  using ProcessVerifier = std::function<std::string(const std::string& name, const std::string& path)>;

  // Needed because Create() returns the implementation as a pointer to this base: deleting it
  // through that pointer must run the derived destructor, which frees the stored functions and
  // whatever they captured.
  virtual ~GrpcBridge() = default;

  // Setters take the function by value and keep it, so whatever it captures by reference or raw
  // pointer must outlive the bridge or the last getter call. The process lists by resource take a
  // limit; the plain process list takes none.
  virtual void SetSensorsRetriever(Retriever retriever) = 0;
  virtual void SetProcessesRetriever(Retriever retriever) = 0;
  virtual void SetCpuProcessesRetriever(ProcessListRetriever retriever) = 0;
  virtual void SetMemoryProcessesRetriever(ProcessListRetriever retriever) = 0;
  virtual void SetGpuProcessesRetriever(ProcessListRetriever retriever) = 0;
  virtual void SetDiskProcessesRetriever(ProcessListRetriever retriever) = 0;
  virtual void SetNetworkProcessesRetriever(ProcessListRetriever retriever) = 0;
  virtual void SetTelemetryRetriever(Retriever retriever) = 0;
  virtual void SetNetworkTelemetryRetriever(Retriever retriever) = 0;
  virtual void SetInventoryRetriever(Retriever retriever) = 0;
  virtual void SetDiskRefreshRetriever(Retriever retriever) = 0;
  // This one and the active view setter store functions with text parameters, so their types
  // differ from the plain Retriever and cannot be swapped with it by mistake.
  virtual void SetProcessVerifier(ProcessVerifier verifier) = 0;
  virtual void SetSystemStatusRetriever(Retriever retriever) = 0;
  virtual void SetActiveViewSetter(ActiveViewSetter setter) = 0;
  virtual void SetHealthPredictionsRetriever(Retriever retriever) = 0;

  // Getters return the retriever's text as it stands. The bridge neither parses nor checks it, so
  // producing valid JSON is the retriever's duty.
  virtual std::string GetSensorsJson() = 0;
  virtual std::string GetProcessesJson() = 0;
  virtual std::string GetCpuProcessesJson(std::uint32_t limit) = 0;
  virtual std::string GetMemoryProcessesJson(std::uint32_t limit) = 0;
  virtual std::string GetGpuProcessesJson(std::uint32_t limit) = 0;
  virtual std::string GetDiskProcessesJson(std::uint32_t limit) = 0;
  virtual std::string GetNetworkProcessesJson(std::uint32_t limit) = 0;
  virtual std::string GetTelemetryJson() = 0;
  virtual std::string GetNetworkTelemetryJson() = 0;
  virtual std::string GetInventoryJson() = 0;
  // Despite the different name this works like the getters: it runs the function given to
  // SetDiskRefreshRetriever and returns its text.
  virtual std::string RefreshDisks() = 0;
  // Not one of the installing setters: it passes the view to the function installed by
  // SetActiveViewSetter, and so belongs to the calls made while the service runs.
  virtual std::string SetActiveView(const std::string& view) = 0;
  virtual std::string VerifyProcess(const std::string& name, const std::string& path) = 0;
  virtual std::string GetSystemStatusJson() = 0;
  virtual std::string GetHealthPredictionsJson() = 0;

  virtual void SetCHEStatusRetriever(Retriever retriever) = 0;
  virtual void SetCHEStatisticsRetriever(Retriever retriever) = 0;
  virtual void SetCHELearningProgressRetriever(Retriever retriever) = 0;
  virtual std::string GetCHEStatusJson() = 0;
  virtual std::string GetCHEStatisticsJson() = 0;
  virtual std::string GetCHELearningProgressJson() = 0;

  virtual void SetCHEv2EnsembleRetriever(Retriever retriever) = 0;
  virtual void SetCHEv2PipelineRetriever(Retriever retriever) = 0;
  virtual void SetCHEv2ThresholdsRetriever(Retriever retriever) = 0;
  virtual void SetCHEv2FeedbackRetriever(Retriever retriever) = 0;
  virtual std::string GetCHEv2EnsembleJson() = 0;
  virtual std::string GetCHEv2PipelineJson() = 0;
  virtual std::string GetCHEv2ThresholdsJson() = 0;
  virtual std::string GetCHEv2FeedbackJson() = 0;
};

// The one implementation: 22 owned retrievers, all empty when created.
class GrpcBridgeImpl final : public GrpcBridge {
 public:
  // The constructor is private, which std::make_unique cannot reach, hence the plain new; the
  // unique_ptr takes ownership at once. Callers get the interface type only.
  static std::unique_ptr<GrpcBridge> Create() { return std::unique_ptr<GrpcBridge>(new GrpcBridgeImpl()); }

  // Here and in the setters below, a second call replaces the earlier function, and passing an
  // empty function puts the getter back to its fixed text. Moving avoids copying the captured
  // state.
  void SetSensorsRetriever(Retriever retriever) override { sensors_ = std::move(retriever); }
  void SetProcessesRetriever(Retriever retriever) override { processes_ = std::move(retriever); }
  void SetCpuProcessesRetriever(ProcessListRetriever retriever) override { cpu_processes_ = std::move(retriever); }
  void SetMemoryProcessesRetriever(ProcessListRetriever retriever) override {
    memory_processes_ = std::move(retriever);
  }
  void SetGpuProcessesRetriever(ProcessListRetriever retriever) override { gpu_processes_ = std::move(retriever); }
  void SetDiskProcessesRetriever(ProcessListRetriever retriever) override { disk_processes_ = std::move(retriever); }
  void SetNetworkProcessesRetriever(ProcessListRetriever retriever) override {
    network_processes_ = std::move(retriever);
  }
  void SetTelemetryRetriever(Retriever retriever) override { telemetry_ = std::move(retriever); }
  void SetNetworkTelemetryRetriever(Retriever retriever) override { network_telemetry_ = std::move(retriever); }
  void SetInventoryRetriever(Retriever retriever) override { inventory_ = std::move(retriever); }
  void SetDiskRefreshRetriever(Retriever retriever) override { disk_refresh_ = std::move(retriever); }
  void SetProcessVerifier(ProcessVerifier verifier) override { process_verifier_ = std::move(verifier); }
  void SetSystemStatusRetriever(Retriever retriever) override { system_status_ = std::move(retriever); }
  void SetActiveViewSetter(ActiveViewSetter setter) override { active_view_setter_ = std::move(setter); }
  void SetHealthPredictionsRetriever(Retriever retriever) override { health_predictions_ = std::move(retriever); }

  std::string GetSensorsJson() override { return CallOr(sensors_, R"({"error":"Sensors retriever not set"})"); }
  std::string GetProcessesJson() override { return CallOr(processes_, R"({"error":"Processes retriever not set"})"); }
  // The limit reaches the retriever unchanged, 0 included; what 0 or a very large value means is
  // for the retriever to settle. When none is installed the limit is ignored.
  std::string GetCpuProcessesJson(std::uint32_t limit) override {
    return CallOr(cpu_processes_, R"({"error":"CPU processes retriever not set"})", limit);
  }
  std::string GetMemoryProcessesJson(std::uint32_t limit) override {
    return CallOr(memory_processes_, R"({"error":"Memory processes retriever not set"})", limit);
  }
  std::string GetGpuProcessesJson(std::uint32_t limit) override {
    return CallOr(gpu_processes_, R"({"error":"GPU processes retriever not set"})", limit);
  }
  std::string GetDiskProcessesJson(std::uint32_t limit) override {
    return CallOr(disk_processes_, R"({"error":"Disk processes retriever not set"})", limit);
  }
  std::string GetNetworkProcessesJson(std::uint32_t limit) override {
    return CallOr(network_processes_, R"({"error":"Network processes retriever not set"})", limit);
  }
  std::string GetTelemetryJson() override { return CallOr(telemetry_, R"({"error":"Telemetry retriever not set"})"); }
  std::string GetNetworkTelemetryJson() override {
    return CallOr(network_telemetry_, R"({"error":"Network telemetry retriever not set"})");
  }
  std::string GetInventoryJson() override { return CallOr(inventory_, R"({"error":"Inventory retriever not set"})"); }
  // The fallback carries a "status" key where the other getters use "error", so a client that
  // looks only for "error" will not notice that nothing was refreshed.
  std::string RefreshDisks() override { return CallOr(disk_refresh_, R"({"status":"Disk refresh not available"})"); }
  // The view name is not checked here; an unknown or empty one goes to the installed function as
  // it is.
  std::string SetActiveView(const std::string& view) override {
    return CallOr(active_view_setter_, R"({"error":"Active view setter not available"})", view);
  }
  // The name comes before the path. Both are strings, so a swapped order would compile without
  // complaint.
  std::string VerifyProcess(const std::string& name, const std::string& path) override {
    return CallOr(process_verifier_, R"({"error":"Process verifier not set"})", name, path);
  }
  std::string GetSystemStatusJson() override {
    return CallOr(system_status_, R"({"error":"System status retriever not set"})");
  }
  std::string GetHealthPredictionsJson() override {
    return CallOr(health_predictions_, R"({"error":"Health predictions retriever not set"})");
  }

  // These follow the same rule as above: each has its own function and its own text, so one
  // missing CHE retriever does not affect the other answers.
  void SetCHEStatusRetriever(Retriever retriever) override { che_status_ = std::move(retriever); }
  void SetCHEStatisticsRetriever(Retriever retriever) override { che_statistics_ = std::move(retriever); }
  void SetCHELearningProgressRetriever(Retriever retriever) override { che_learning_progress_ = std::move(retriever); }
  std::string GetCHEStatusJson() override { return CallOr(che_status_, R"({"error":"CHE status retriever not set"})"); }
  std::string GetCHEStatisticsJson() override {
    return CallOr(che_statistics_, R"({"error":"CHE statistics retriever not set"})");
  }
  std::string GetCHELearningProgressJson() override {
    return CallOr(che_learning_progress_, R"({"error":"CHE learning progress retriever not set"})");
  }

  // The v2 functions are kept apart from the three CHE ones above; installing one set does not
  // fill in for the other.
  void SetCHEv2EnsembleRetriever(Retriever retriever) override { che_v2_ensemble_ = std::move(retriever); }
  void SetCHEv2PipelineRetriever(Retriever retriever) override { che_v2_pipeline_ = std::move(retriever); }
  void SetCHEv2ThresholdsRetriever(Retriever retriever) override { che_v2_thresholds_ = std::move(retriever); }
  void SetCHEv2FeedbackRetriever(Retriever retriever) override { che_v2_feedback_ = std::move(retriever); }
  std::string GetCHEv2EnsembleJson() override {
    return CallOr(che_v2_ensemble_, R"({"error":"CHE v2 ensemble retriever not set"})");
  }
  std::string GetCHEv2PipelineJson() override {
    return CallOr(che_v2_pipeline_, R"({"error":"CHE v2 pipeline retriever not set"})");
  }
  std::string GetCHEv2ThresholdsJson() override {
    return CallOr(che_v2_thresholds_, R"({"error":"CHE v2 thresholds retriever not set"})");
  }
  std::string GetCHEv2FeedbackJson() override {
    return CallOr(che_v2_feedback_, R"({"error":"CHE v2 feedback retriever not set"})");
  }

 private:
  GrpcBridgeImpl() = default;

  // Shared by all the getters. The argument pack is empty for a plain Retriever, holds the limit
  // for a process list, the view for SetActiveView, and name and path for VerifyProcess. Arguments
  // are passed on by const reference, and the stored function is not changed by the call.
  template <typename F, typename... Args>
  static std::string CallOr(const F& retriever, const char* fixed, const Args&... args) {
    // The test is needed because calling an empty std::function throws std::bad_function_call.
    // With nothing installed, GetCpuProcessesJson(5) therefore returns its "not set" text; with a
    // retriever installed it returns retriever(5).
    return retriever ? retriever(args...) : std::string(fixed);
  }

  // The fields have no guard of their own: a setter that ran during a getter call would change a
  // function while it is being read. Each is written by its setter alone and starts empty, which
  // is the state CallOr tests for.
  Retriever sensors_;
  Retriever processes_;
  ProcessListRetriever cpu_processes_;
  ProcessListRetriever memory_processes_;
  ProcessListRetriever gpu_processes_;
  ProcessListRetriever disk_processes_;
  ProcessListRetriever network_processes_;
  Retriever telemetry_;
  Retriever network_telemetry_;
  Retriever inventory_;
  Retriever disk_refresh_;
  ProcessVerifier process_verifier_;
  Retriever system_status_;
  ActiveViewSetter active_view_setter_;
  Retriever health_predictions_;
  Retriever che_status_;
  Retriever che_statistics_;
  Retriever che_learning_progress_;
  Retriever che_v2_ensemble_;
  Retriever che_v2_pipeline_;
  Retriever che_v2_thresholds_;
  Retriever che_v2_feedback_;
};

}  // namespace vantorix::service
