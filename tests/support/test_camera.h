// Runs tools/brisca-test-camera as a child process on a free loopback port and collects what
// it prints (its url lines, "request METHOD /path" lines, "stall N" lines).
#pragma once
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brisca::test {

class TestCamera {
 public:
  // args: further options (--user, --password, --auth, --file, --stall-seconds...); --port 0
  // is given. Throws std::runtime_error when the camera does not come up within 20 s.
  explicit TestCamera(const std::vector<std::string>& args = {});
  ~TestCamera();  // SIGTERM, then SIGKILL after 3 s
  TestCamera(const TestCamera&) = delete;
  TestCamera& operator=(const TestCamera&) = delete;

  int port() const { return port_; }
  // "rtsp://127.0.0.1:PORT/h264" for mount "/h264"; "" when the camera has no such mount.
  std::string Url(const std::string& mount) const;
  // Every line printed so far.
  std::vector<std::string> Lines() const;
  // True once a line containing text was printed (waits up to timeoutMs).
  bool WaitForLine(const std::string& text, int timeoutMs) const;
  int CountLines(const std::string& text) const;
  // Holds the media of every mount back for the camera's --stall-seconds; waits for its answer.
  bool Stall();

  // The camera binary: $BRISCA_TEST_CAMERA, else tools/brisca-test-camera in the first folder
  // above the running test executable that holds it.
  static std::string BinaryPath();
  // Writes seconds of 1280x720 25 fps H.264 (about 2 Mbit/s, a key frame every 2 s) to path, for
  // --file, with the ffmpeg command; false when that fails.
  static bool MakeClip(const std::string& path, int seconds);

 private:
  void ReadOutput();
  void Stop();
  bool HasLineLocked(const std::string& text) const;
  int CountLinesLocked(const std::string& text) const;

  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::string> urls_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

}  // namespace brisca::test
