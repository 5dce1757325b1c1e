// Points the control's log at a UDP receiver of the test's own: drives c:, d:, e: become
// temporary folders, c: holds a "player_dbg.cfg" with network output on, and the monitor
// port is the receiver's. Construct before the log starts (before the first control).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace brisca::test {

class LogCapture {
 public:
  explicit LogCapture(const std::string& extraConfig = "");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Datagrams received so far (waits up to waitMs for at least one more when asked).
  std::vector<std::string> Lines(int waitMs = 50);
  // True when some line received so far (or within waitMs) contains text.
  bool Contains(const std::string& text, int waitMs = 500);
  int CountContaining(const std::string& text, int waitMs = 100);
  const TempDir& driveC() const { return c_; }

 private:
  void Drain(int waitMs);

  TempDir c_, d_, e_;
  ScopedEnv envC_, envD_, envE_;
  int fd_ = -1;
  std::unique_ptr<ScopedEnv> envPort_;
  std::vector<std::string> lines_;
};

}  // namespace brisca::test
