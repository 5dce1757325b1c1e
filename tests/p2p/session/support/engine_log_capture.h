// Opens the engine log in a temporary folder and keeps every line logged
// while the capture lives.
#pragma once
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace sessiontest {

class EngineLogCapture {
 public:
  EngineLogCapture();
  ~EngineLogCapture();
  EngineLogCapture(const EngineLogCapture&) = delete;
  EngineLogCapture& operator=(const EngineLogCapture&) = delete;

  std::vector<std::string> Lines() const;
  int Count(const std::string& text) const;
  void Clear();

 private:
  brisca::test::TempDir m_dir;
};

}  // namespace sessiontest
