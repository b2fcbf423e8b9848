#pragma once
// The loopback stand-in for the cloud endpoint and the update feed
// (cloud_stand_in.py) as a test object: started on construction, killed and
// reaped on destruction. Replies are scripted per path (SetScript); every
// request is recorded (Requests) before its reply goes out.
//
// Header-only; the test target needs JsonCpp and VANTORIX_SOURCE_DIR.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "Platform/child_process.h"
#include "support/build_paths.h"
#include "support/temp_folder.h"
#include "support/wait_until.h"

namespace vantorix::testing {

class CloudStandIn {
 public:
  struct Options {
    std::filesystem::path root;      // files served for unscripted GETs
    std::filesystem::path tls_cert;  // with tls_key: HTTPS
    std::filesystem::path tls_key;
  };

  struct Request {
    std::string method;
    std::string path;                            // with its query
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  CloudStandIn() : CloudStandIn(Options{}) {}
  explicit CloudStandIn(const Options& options) : tls_(!options.tls_cert.empty()) {
    WriteFile(folder_.path() / "script.json", "{}");
    platform::SpawnRequest request;
    request.executable = "/usr/bin/python3";
    request.arguments = {std::string(VANTORIX_SOURCE_DIR) + "/tests/support/cloud_stand_in.py",
                         "--port-file",
                         folder_.File("port"),
                         "--record",
                         folder_.File("record.jsonl"),
                         "--script",
                         folder_.File("script.json")};
    if (!options.root.empty()) {
      request.arguments.push_back("--root");
      request.arguments.push_back(options.root.string());
    }
    if (tls_) {
      request.arguments.insert(request.arguments.end(),
                               {"--tls-cert", options.tls_cert.string(), "--tls-key", options.tls_key.string()});
    }
    request.environment = {"PATH=/usr/bin:/bin", "PYTHONDONTWRITEBYTECODE=1"};
    int error = 0;
    child_ = platform::ChildProcess::Spawn(request, &error);
    if (!child_) return;
    WaitUntil(
        [this] {
          const std::string text = ReadFile(folder_.path() / "port");
          if (!text.empty()) port_ = std::stoi(text);
          return port_ > 0 || !child_->IsRunning();
        },
        std::chrono::seconds(60));
  }
  ~CloudStandIn() {
    if (child_) platform::KillAndReapOwnChild(child_->Pid(), std::chrono::seconds(10));
  }
  CloudStandIn(const CloudStandIn&) = delete;
  CloudStandIn& operator=(const CloudStandIn&) = delete;

  bool Ready() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string BaseUrl() const { return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }

  // The whole script: {"routes": {path: [reply, ...]}, "default": reply}.
  void SetScript(const std::string& json) {
    const auto temporary = folder_.path() / "script.json.tmp";
    WriteFile(temporary, json);
    std::filesystem::rename(temporary, folder_.path() / "script.json");
  }
  // One path's replies in order, the last repeating; other paths keep theirs.
  // "OPTIONS /path" scripts that method alone.
  void Route(const std::string& path, const std::vector<std::string>& replies) {
    Json::Value script = Script();
    Json::Value& list = script["routes"][path];
    list = Json::Value(Json::arrayValue);
    for (const std::string& reply : replies) list.append(Parse(reply));
    Json::StreamWriterBuilder builder;
    SetScript(Json::writeString(builder, script));
  }

  std::vector<Request> Requests() const {
    std::vector<Request> out;
    std::istringstream lines(ReadFile(folder_.path() / "record.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
      const Json::Value entry = Parse(line);
      if (!entry.isObject()) continue;
      Request request;
      request.method = entry["method"].asString();
      request.path = entry["path"].asString();
      request.body = entry["body"].asString();
      for (const std::string& name : entry["headers"].getMemberNames()) {
        request.headers[name] = entry["headers"][name].asString();
      }
      out.push_back(std::move(request));
    }
    return out;
  }
  // Requests whose path (without the query) is this one.
  std::vector<Request> RequestsTo(const std::string& path) const {
    std::vector<Request> out;
    for (Request& request : Requests()) {
      if (request.path.substr(0, request.path.find('?')) == path) out.push_back(std::move(request));
    }
    return out;
  }
  bool WaitForRequests(const std::string& path, std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return WaitUntil([&] { return RequestsTo(path).size() >= count; }, limit);
  }

  static Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    Json::Value value;
    std::string errors;
    std::istringstream in(text);
    if (!Json::parseFromStream(builder, in, &value, &errors)) return Json::Value();
    return value;
  }

 private:
  Json::Value Script() const {
    Json::Value script = Parse(ReadFile(folder_.path() / "script.json"));
    return script.isObject() ? script : Json::Value(Json::objectValue);
  }

  TempFolder folder_;
  bool tls_ = false;
  std::optional<platform::ChildProcess> child_;
  int port_ = 0;
};

}  // namespace vantorix::testing
