#include "tests/p2p/session/support/test_server.h"

namespace sessiontest {

// The node stops before the list goes.
TestServer::~TestServer() { Node().Clean(); }

std::vector<TestServer::Request> TestServer::Seen() {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_seen;
}

void TestServer::OnRequest(uint32_t method, const std::string& text, uint32_t peer) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_seen.push_back(Request{method, text, peer});
}

}  // namespace sessiontest
