// A tool run as a child process with its stdout on a pipe; killed when the
// object goes.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

namespace brisca::test {

class ChildProcess {
 public:
  // stderrPath: a file that takes the child's stderr; empty: the stderr of the test.
  explicit ChildProcess(std::vector<std::string> argv, const std::string& stderrPath = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads output until pred(output) holds, the pipe ends or timeoutMs pass; pred's last answer.
  template <typename Pred>
  bool ReadUntil(Pred pred, int timeoutMs) {
    while (!pred(out_)) {
      if (!ReadSome(&timeoutMs)) return pred(out_);
    }
    return true;
  }
  // Exit status once the child has ended within timeoutMs, else -1.
  int Wait(int timeoutMs);
  void Interrupt() const;
  const std::string& out() const { return out_; }
  pid_t pid() const { return pid_; }

 private:
  // One read within the time left (counted down); false at the end of the pipe or time.
  bool ReadSome(int* timeoutMs);

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string out_;
};

}  // namespace brisca::test
