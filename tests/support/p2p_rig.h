// The P2P server program and the fake P2P device as child processes, on loopback or each in a
// network namespace: the accounts files, the server's port, the device's "ready" line and
// what it printed since, and the p2p:// URL that reaches it.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace brisca::test {

class P2PRig {
 public:
  static constexpr const char* kDeviceId = "CAM7";
  static constexpr const char* kViewerUser = "viewer";
  static constexpr const char* kViewerPassword = "viewer-pw";

  P2PRig(std::string serverPath, std::string devicePath);

  // ns empty: this host's namespace. False when the server printed no port.
  bool StartServer(const std::string& address = "127.0.0.1", const std::string& ns = "");
  // The device with extra options (faults, codecs); false when it did not log in.
  bool StartDevice(const std::vector<std::string>& extra = {}, const std::string& ns = "");
  // Kills the server or the device and starts it again as before (the server on its port).
  void StopServer() { server_.reset(); }
  bool RestartServer();
  bool RestartDevice();
  // Waits until the device printed line (a whole line) count times.
  bool WaitDeviceLine(const std::string& line, int count = 1, int timeoutMs = 60000);
  // What the device printed so far, earlier runs first (reading what waits in its pipe for up to
  // 200 ms).
  std::string DeviceOutput();

  std::string Url() const;
  // "user password" of the viewer, for brisca-host --p2p-account.
  std::string ViewerAccountFile() const { return dir_ / "viewer"; }

 private:
  static std::vector<std::string> InNamespace(const std::string& ns, std::vector<std::string> argv);

  std::string serverPath_, devicePath_;
  TempDir dir_;
  std::string address_, serverNs_, deviceNs_;
  std::vector<std::string> deviceExtra_;
  std::string earlierDeviceOut_;  // of the devices before a restart
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_, device_;
};

}  // namespace brisca::test
