/*
 * Collects engine log lines through an output function that appends to a list shared by the whole
 * process. Captures therefore share their lines, and a new one clears the list before it opens the
 * log.
 */
#include "tests/p2p/session/support/engine_log_capture.h"

#include <mutex>

#include "p2p/transport/mv_log.h"

namespace sessiontest {

namespace {
std::mutex g_mu;
std::vector<std::string> g_lines;
void Output(uint32_t, const char* line) {
  std::lock_guard<std::mutex> guard(g_mu);
  g_lines.emplace_back(line);
}
}  // namespace

EngineLogCapture::EngineLogCapture() {
  Clear();
  mvLogOpen(0xFFFF, m_dir.path().c_str(), "node");
  mvLogAddOutput(&Output);
}

EngineLogCapture::~EngineLogCapture() { mvLogClose(); }

std::vector<std::string> EngineLogCapture::Lines() const {
  std::lock_guard<std::mutex> guard(g_mu);
  return g_lines;
}

int EngineLogCapture::Count(const std::string& text) const {
  int n = 0;
  // Counts lines that contain the text, not occurrences: two hits in one line add 1.
  for (const std::string& l : Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

void EngineLogCapture::Clear() {
  std::lock_guard<std::mutex> guard(g_mu);
  g_lines.clear();
}

}  // namespace sessiontest
