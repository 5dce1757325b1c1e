#include "tests/support/p2p_rig.h"

#include <regex>

namespace brisca::test {
namespace {

// Counts whole, finished lines only. The search resumes at the match's own newline, so a repeat
// right after it still counts: "a\na\n" holds "a" twice, while "ba\n" holds it zero times.
size_t CountLines(const std::string& out, const std::string& line) {
  size_t n = 0;
  for (size_t at = 0; (at = out.find(line + "\n", at)) != std::string::npos; at += line.size())
    if (at == 0 || out[at - 1] == '\n') ++n;
  return n;
}

}  // namespace

P2PRig::P2PRig(std::string serverPath, std::string devicePath)
    : serverPath_(std::move(serverPath)), devicePath_(std::move(devicePath)) {
  WriteFile(dir_ / "accounts", std::string("_CMR_") + kDeviceId + " device-pw\n_CLT_* " + kViewerPassword + "\n");
  WriteFile(dir_ / "viewer", std::string(kViewerUser) + " " + kViewerPassword + "\n");
}

std::vector<std::string> P2PRig::InNamespace(const std::string& ns, std::vector<std::string> argv) {
  if (!ns.empty()) argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
  return argv;
}

bool P2PRig::StartServer(const std::string& address, const std::string& ns) {
  address_ = address;
  serverNs_ = ns;
  std::vector<std::string> argv = {serverPath_, "--credentials", dir_ / "accounts", "--address", address, "--seconds", "600"};
  if (port_ != 0) argv.insert(argv.end(), {"--port", std::to_string(port_)});
  server_ = std::make_unique<ChildProcess>(InNamespace(ns, std::move(argv)));
  const std::regex ready(R"(ready port=(\d+)\n)");
  std::smatch m;
  if (!server_->ReadUntil([&](const std::string& o) { return std::regex_search(o, m, ready); }, 20000)) return false;
  port_ = std::stoi(m[1]);
  return true;
}

bool P2PRig::StartDevice(const std::vector<std::string>& extra, const std::string& ns) {
  std::vector<std::string> argv = {devicePath_,     "--id",          kDeviceId, "--server",
                                   address_ + ":" + std::to_string(port_), "--credentials", dir_ / "accounts",
                                   "--seconds",     "600"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  deviceExtra_ = extra;
  deviceNs_ = ns;
  device_ = std::make_unique<ChildProcess>(InNamespace(ns, std::move(argv)));
  return WaitDeviceLine(std::string("ready id=") + kDeviceId);
}

bool P2PRig::RestartServer() {
  StopServer();
  return StartServer(address_, serverNs_);
}

bool P2PRig::RestartDevice() {
  if (device_) earlierDeviceOut_ = DeviceOutput();
  device_.reset();
  return StartDevice(std::vector<std::string>(deviceExtra_), deviceNs_);
}

bool P2PRig::WaitDeviceLine(const std::string& line, int count, int timeoutMs) {
  return device_ &&
         device_->ReadUntil([&](const std::string& o) { return CountLines(o, line) >= static_cast<size_t>(count); },
                            timeoutMs);
}

std::string P2PRig::DeviceOutput() {
  if (!device_) return earlierDeviceOut_;
  device_->ReadUntil([](const std::string&) { return false; }, 200);
  return earlierDeviceOut_ + device_->out();
}

std::string P2PRig::Url() const {
  return std::string("p2p://") + kDeviceId + "@" + address_ + ":" + std::to_string(port_) + "/live";
}

}  // namespace brisca::test
