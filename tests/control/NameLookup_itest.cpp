// Host names of stream URLs go through the bounded resolver at add time and on the stream
// threads: a name server that never answers holds neither the add nor the stop.
#include <gtest/gtest.h>

#include "control/BriscaCtrl.h"
#include "control/util/resolve_settings.h"
#include "platform/registry.h"
#include "tests/support/fake_name_server.h"
#include "tests/support/log_capture.h"

namespace {

using brisca::Bstr;
using brisca::ComPtr;
using brisca::test::FakeNameServer;
using brisca::test::FakeNameServerScript;

class NameLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    brisca::RegUseMemoryStore();
    ASSERT_EQ(CBriscaCtrl::CreateInstance(nullptr, IID_IBriscaCtrl, ctrl_.put_void()), S_OK);
  }
  void TearDown() override {
    LONG r = 0;
    if (ctrl_) ctrl_->StopAll(&r);
    brisca::SetResolveSettings(brisca::ResolveSettings{});
  }
  void Point(const FakeNameServer& server) {
    brisca::ResolveSettings s;
    s.nameServers = server.Servers();
    brisca::SetResolveSettings(s);
  }
  std::string EntryUrl(LONG id) {
    auto* c = static_cast<CBriscaCtrl*>(ctrl_.get());
    std::lock_guard<std::recursive_mutex> g(c->EntryListLock());
    std::lock_guard<std::recursive_mutex> u(c->EntryUrlLock());  // the stream thread rewrites it
    BRISCA_ENTRY* e = brisca::entry_list::FindById(c->EntryListHead(), static_cast<uint32_t>(id));
    return e ? e->bstrUrl.utf8() : "";
  }

  brisca::test::LogCapture log_;
  ComPtr<IBriscaCtrl> ctrl_;
};

TEST_F(NameLookup, ASilentServerHoldsNeitherTheAddNorTheStop) {
  FakeNameServerScript script;
  script.silent = true;
  FakeNameServer server(script);
  Point(server);
  for (const char* url : {"rtsp://cam.test/h264", "vnl://cam.test/mpeg4"}) {
    SCOPED_TRACE(url);
    const size_t before = server.Queried().size();
    Bstr u(url);
    LONG id = 0;
    ASSERT_EQ(ctrl_->AddEx(u.get(), nullptr, nullptr, 0, &id), S_OK);
    ASSERT_GT(id, 0);  // the add-time look-up ended at its bound; the URL keeps the name
    EXPECT_EQ(EntryUrl(id), url);
    EXPECT_TRUE(log_.Contains("GetIpAddressFromDomain(): resolve domain cam.test failed"));
    // The stream thread's own look-up is under way when the stream is stopped.
    ASSERT_GE(server.Queried(before + 2, 10000).size(), before + 2);
    LONG r = 1;
    ASSERT_EQ(ctrl_->Delete(id, &r), S_OK);
    EXPECT_EQ(r, 0);
  }
}

TEST_F(NameLookup, ALateAnswerGivesTheAddress) {
  FakeNameServerScript script;
  script.delayMs = 2000;
  script.hosts["cam.test"] = "127.0.0.1";
  FakeNameServer server(script);
  Point(server);
  Bstr u("rtsp://admin:pw@cam.test:1/h264");
  LONG id = 0;
  ASSERT_EQ(ctrl_->AddEx(u.get(), nullptr, nullptr, 0, &id), S_OK);
  ASSERT_GT(id, 0);
  EXPECT_EQ(EntryUrl(id), "rtsp://127.0.0.1:1/h264");
  EXPECT_EQ(server.Queried().front(), "cam.test");
}

}  // namespace
