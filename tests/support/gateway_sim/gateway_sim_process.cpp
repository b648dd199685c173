// The gateway simulator as a test's child process; HTTP through libcurl with
// an overall time-out per request.
#include "gateway_sim_process.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace tavrel::testing {
namespace {

size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The integer member `name` of a 200 answer's JSON object, else -1.
int CountFrom(const std::pair<int, std::string>& answer, const char* name) {
  if (answer.first != 200) return -1;
  auto body = nlohmann::json::parse(answer.second, nullptr, false);
  if (!body.is_object() || !body.contains(name) || !body[name].is_number_integer()) return -1;
  return body[name].get<int>();
}

}  // namespace

std::string GatewayRequest::Path() const {
  if (!Target.starts_with("/api/")) return Target;
  const auto slash = Target.find('/', 5);
  return slash == std::string::npos ? std::string() : Target.substr(slash + 1);
}

GatewaySimProcess::GatewaySimProcess(std::chrono::milliseconds requestBound, std::chrono::milliseconds startBound)
    : requestBound_(requestBound), startBound_(startBound) {}

GatewaySimProcess::~GatewaySimProcess() { Stop(); }

std::string GatewaySimProcess::HouseFile() { return std::string(TAVREL_TEST_DATA_DIR) + "/house.json"; }

bool GatewaySimProcess::Start(const std::string& devicesFile, std::vector<std::string> extraArgs) {
  if (child_.Running()) Stop();
  restPort_ = wsPort_ = 0;
  dir_ = std::make_unique<TempDir>();
  const auto out = dir_->Path() / "stdout";
  std::vector<std::string> argv = {TAVREL_GATEWAY_SIM_BIN, "--port", "0", "--ws-port", "0", "--devices", devicesFile};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  if (!child_.Start(argv, out, dir_->Path() / "stderr")) return false;

  // The one line the simulator prints once both ports accept connections.
  auto listening = [&] {
    const std::string text = ReadFile(out);
    const size_t at = text.find("LISTENING ");
    if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
    return std::sscanf(text.c_str() + at, "LISTENING rest=%d ws=%d", &restPort_, &wsPort_) == 2;
  };
  if (WaitUntil([&] { return listening() || !child_.Running(); }, startBound_) && listening()) return true;
  Stop();
  return false;
}

std::pair<int, std::string> GatewaySimProcess::Request(const std::string& method, const std::string& path,
                                                       const std::string& body,
                                                       const std::vector<std::string>& headers) {
  return perform(method, path, body, headers, nullptr);
}

std::string GatewaySimProcess::Login(const std::string& user, const std::string& password) {
  const std::string userPassword = user + ":" + password;
  auto [status, body] = perform("POST", "/api", R"({"devicetype":"tavrel-test"})", {}, &userPassword);
  if (status != 200) return {};
  auto answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_array() || answer.empty() || !answer[0].is_object()) return {};
  const auto success = answer[0].find("success");
  if (success == answer[0].end() || !success->is_object()) return {};
  const auto key = success->find("username");
  return key != success->end() && key->is_string() ? key->get<std::string>() : std::string();
}

int GatewaySimProcess::StreamClients() { return CountFrom(Request("GET", "/sim/stream-clients"), "count"); }

bool GatewaySimProcess::WaitForStreamClients(int n, std::chrono::milliseconds bound) {
  return WaitUntil([&] { return StreamClients() == n; }, bound);
}

int GatewaySimProcess::ForgetKeys(const std::vector<std::string>& keys) {
  const std::string body = keys.empty() ? std::string() : nlohmann::json{{"keys", keys}}.dump();
  return CountFrom(Request("POST", "/sim/forget-keys", body), "forgotten");
}

int GatewaySimProcess::SetState(const nlohmann::json& change) {
  return CountFrom(Request("POST", "/sim/state", change.dump()), "events");
}

std::vector<GatewayRequest> GatewaySimProcess::Requests() {
  auto [status, body] = Request("GET", "/sim/requests");
  std::vector<GatewayRequest> out;
  const auto list = nlohmann::json::parse(body, nullptr, false);
  if (status != 200 || !list.is_array()) {
    ADD_FAILURE() << "GET /sim/requests: " << status << " " << body;
    return out;
  }
  for (const auto& r : list) out.push_back({r.value("method", ""), r.value("target", ""), r.value("body", "")});
  return out;
}

void GatewaySimProcess::ClearRequests() {
  auto [status, body] = Request("DELETE", "/sim/requests");
  EXPECT_EQ(status, 200) << body;
}

std::optional<int> GatewaySimProcess::Stop(std::chrono::milliseconds bound) {
  if (!child_.Running()) return child_.WaitExit(std::chrono::milliseconds(0));
  return child_.Stop(bound);
}

std::string GatewaySimProcess::Stderr() const { return dir_ ? ReadFile(dir_->Path() / "stderr") : std::string(); }

std::pair<int, std::string> GatewaySimProcess::perform(const std::string& method, const std::string& path,
                                                       const std::string& body,
                                                       const std::vector<std::string>& headers,
                                                       const std::string* userPassword) {
  if (restPort_ <= 0) return {0, "simulator not started"};
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {0, "curl_easy_init failed"};
  const std::string url = "http://127.0.0.1:" + std::to_string(restPort_) + path;
  std::string response;
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  const bool sendBody = !body.empty() || method == "POST" || method == "PUT";
  if (sendBody) list = curl_slist_append(list, "Content-Type: application/json");
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(requestBound_.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  if (sendBody) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  if (userPassword != nullptr) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(curl, CURLOPT_USERPWD, userPassword->c_str());
  }
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return {0, curl_easy_strerror(rc)};
  return {static_cast<int>(status), response};
}

}  // namespace tavrel::testing
