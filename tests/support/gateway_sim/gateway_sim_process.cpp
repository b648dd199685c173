// The gateway simulator as a test's child process; HTTP through the
// adapter's own REST client, with an overall time-out per request.
#include "gateway_sim_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

#include "conbee/http_adapter.h"

namespace tavrel::testing {
namespace {

// Answers far larger than any the simulator gives.
constexpr std::size_t kMaxAnswerBytes = 64u << 20;

// The integer member `name` of a 200 answer's JSON object, else -1.
int CountFrom(const std::pair<int, std::string>& answer, const char* name) {
  // A status other than 200 gives -1 before any parsing, so a transport failure (status 0) and an
  // error answer read the same as a missing member.
  if (answer.first != 200) return -1;
  // With exceptions off, malformed text parses to a discarded value, which is not an object, so
  // the next check turns it into -1 instead of throwing.
  auto body = nlohmann::json::parse(answer.second, nullptr, false);
  if (!body.is_object() || !body.contains(name) || !body[name].is_number_integer()) return -1;
  return body[name].get<int>();
}

}  // namespace

std::string GatewayRequest::Path() const {
  // A target that does not begin with "/api/" is returned whole; "/api" itself is such a target.
  if (!Target.starts_with("/api/")) return Target;
  // The search starts after the five characters of "/api/": for "/api/KEY/lights/1/state" it finds
  // the slash at index 8 and returns "lights/1/state", while "/api/KEY" has no further slash and
  // gives an empty string.
  const auto slash = Target.find('/', 5);
  return slash == std::string::npos ? std::string() : Target.substr(slash + 1);
}

GatewaySimProcess::GatewaySimProcess(std::chrono::milliseconds requestBound, std::chrono::milliseconds startBound)
    : requestBound_(requestBound), startBound_(startBound) {}

GatewaySimProcess::~GatewaySimProcess() {
  Stop();
}

std::string GatewaySimProcess::HouseFile() {
  return std::string(TAVREL_TEST_DATA_DIR) + "/house.json";
}

std::string GatewaySimProcess::WholeHouseFile() {
  return std::string(TAVREL_TEST_DATA_DIR) + "/whole_house.json";
}

bool GatewaySimProcess::Start(const std::string& devicesFile, std::vector<std::string> extraArgs) {
  // The old child is stopped before dir_ is replaced, because replacing dir_ removes the directory
  // that holds its output files.
  if (child_.Running()) Stop();
  // With the ports back at 0, perform() refuses requests until the new LISTENING line has been
  // read.
  restPort_ = wsPort_ = 0;
  dir_ = std::make_unique<TempDir>();
  const auto out = dir_->Path() / "stdout";
  // Port 0 lets the simulator choose its own ports; the real numbers come only from its LISTENING
  // line.
  std::vector<std::string> argv = {TAVREL_GATEWAY_SIM_BIN, "--port", "0", "--ws-port", "0", "--devices", devicesFile};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  if (!child_.Start(argv, out, dir_->Path() / "stderr")) return false;

  // The one line the simulator prints once both ports accept connections.
  auto listening = [&] {
    const std::string text = ReadFile(out);
    const size_t at = text.find("LISTENING ");
    // A LISTENING line counts only once its newline has been written, so a line that is still half
    // written is never parsed.
    if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
    // sscanf writes the two ports straight into the members; both must be read for the line to
    // count.
    return std::sscanf(text.c_str() + at, "LISTENING rest=%d ws=%d", &restPort_, &wsPort_) == 2;
  };
  // The wait also ends when the child exits, so listening() is checked again: a child that printed
  // the line and then exited still counts, and one that exited without it is stopped and reported
  // as a failure.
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
  // Only Login passes credentials to perform(); the body names a device type, as a key request on
  // this API needs.
  auto [status, body] = perform("POST", "/api", R"({"devicetype":"tavrel-test"})", {}, &userPassword);
  if (status != 200) return {};
  auto answer = nlohmann::json::parse(body, nullptr, false);
  // The expected answer is an array whose first element is {"success":{"username":"..."}}; any
  // other shape, error entries included, gives an empty key.
  if (!answer.is_array() || answer.empty() || !answer[0].is_object()) return {};
  const auto success = answer[0].find("success");
  if (success == answer[0].end() || !success->is_object()) return {};
  const auto key = success->find("username");
  return key != success->end() && key->is_string() ? key->get<std::string>() : std::string();
}

int GatewaySimProcess::StreamClients() {
  return CountFrom(Request("GET", "/sim/stream-clients"), "count");
}

bool GatewaySimProcess::WaitForStreamClients(int n, std::chrono::milliseconds bound) {
  // Each poll is a full HTTP request bounded by requestBound_; a failed read gives -1, which never
  // equals a count of zero or more.
  return WaitUntil([&] { return StreamClients() == n; }, bound);
}

int GatewaySimProcess::ForgetKeys(const std::vector<std::string>& keys) {
  // With no keys the body is empty, but since this is a POST, perform() still sends it with a JSON
  // content type.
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
  // The status is checked together with the parse, so an error answer whose body happens to be a
  // JSON array is still a failure.
  if (status != 200 || !list.is_array()) {
    // ADD_FAILURE does not stop the test, and the caller gets an empty list.
    ADD_FAILURE() << "GET /sim/requests: " << status << " " << body;
    return out;
  }
  // Members that are missing become empty strings.
  for (const auto& r : list) out.push_back({r.value("method", ""), r.value("target", ""), r.value("body", "")});
  return out;
}

void GatewaySimProcess::ClearRequests() {
  auto [status, body] = Request("DELETE", "/sim/requests");
  // A non-200 status fails the test without stopping it, and the body is printed with the failure.
  EXPECT_EQ(status, 200) << body;
}

std::optional<int> GatewaySimProcess::Stop(std::chrono::milliseconds bound) {
  // When the child is not running, nothing is signalled: this returns its stored exit status, or
  // nothing if no child was ever started.
  if (!child_.Running()) return child_.WaitExit(std::chrono::milliseconds(0));
  return child_.Stop(bound);
}

std::string GatewaySimProcess::Stderr() const {
  // Empty before the first Start(), because dir_ does not exist yet.
  return dir_ ? ReadFile(dir_->Path() / "stderr") : std::string();
}

std::pair<int, std::string> GatewaySimProcess::perform(const std::string& method, const std::string& path,
                                                       const std::string& body, const std::vector<std::string>& headers,
                                                       const std::string* userPassword) {
  // Before a successful Start() no connection is tried; status 0 marks a failure that is not HTTP,
  // the same as a transport error.
  if (restPort_ <= 0) return {0, "simulator not started"};
  conbee::HttpRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(restPort_) + path;
  // POST and PUT always carry a body and a content type, even an empty one; other methods send one
  // only when the body is not empty.
  const bool sendBody = !body.empty() || method == "POST" || method == "PUT";
  if (sendBody) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body;
  }
  for (const auto& h : headers) {
    const std::size_t colon = h.find(':');
    if (colon == std::string::npos) return {0, "header without a colon: " + h};
    // Spaces after the colon are skipped: "X-A:  b" gives name "X-A" and value "b", while "X-A:"
    // gives an empty value; the name is not trimmed.
    const std::size_t value = h.find_first_not_of(' ', colon + 1);
    request.headers.emplace_back(h.substr(0, colon), value == std::string::npos ? "" : h.substr(value));
  }
  if (userPassword != nullptr) {
    // The split is at the first colon, so "u:p:q" gives user "u" and password "p:q"; without a
    // colon the whole text is the user and the password is empty.
    const std::size_t colon = userPassword->find(':');
    request.basicAuth = conbee::HttpRequest::Credentials{
        userPassword->substr(0, colon), colon == std::string::npos ? "" : userPassword->substr(colon + 1)};
  }
  // A new adapter for each request picks up the bound in force at that moment, so
  // SetRequestBound() takes effect from the next call.
  conbee::HttpAdapter http(requestBound_, kMaxAnswerBytes);
  auto [response, err] = http.Do(request);
  // Transport errors are returned as status 0 with the error's text, the same form as the failures
  // above.
  if (err.failed()) return {0, err.error().text};
  return {response->statusCode, std::move(response->body)};
}

}  // namespace tavrel::testing
