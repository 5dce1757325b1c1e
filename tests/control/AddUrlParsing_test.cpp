#include "control/AddUrlParsing.h"

#include <gtest/gtest.h>

namespace brisca {
namespace {

TEST(AddUrlParsing, CredentialsInsideTheUrl) {
  struct Case {
    std::string url, wantUrl, wantUser, wantPass;
    bool taken;
  } cases[] = {
      {"rtsp://admin:se:cret@10.0.0.5/live", "rtsp://10.0.0.5/live", "admin", "se:cret", true},
      {"RTSP://u:p@10.0.0.5:554/a", "RTSP://10.0.0.5:554/a", "u", "p", true},
      {"vnl://u:p@10.0.0.5/mpeg4", "vnl://10.0.0.5/mpeg4", "u", "p", true},
      {"rtsp://u@10.0.0.5:554/live", "rtsp://u@10.0.0.5:554/live", "", "", false},  // no ':' before '@'
      {"rtsp://10.0.0.5/live@x:y", "rtsp://10.0.0.5/live@x:y", "", "", false},      // '@' after the path
      {"rtsp://:p@10.0.0.5/x", "rtsp://:p@10.0.0.5/x", "", "", false},              // ':' first
      {"p2p://DEV:1@srv/x#l", "p2p://DEV:1@srv/x#l", "", "", false},                // never from p2p
      {"rtsp://", "rtsp://", "", "", false},
      {"rtsp://u:p@h", "rtsp://h", "u", "p", true},
      {"rtsp://" + std::string(70, 'u') + ":" + std::string(70, 'p') + "@h/x", "rtsp://h/x", std::string(63, 'u'),
       std::string(63, 'p'), true},
  };
  for (const auto& c : cases) {
    std::string url = c.url, user, pass;
    EXPECT_EQ(TakeUrlCredentials(url, user, pass), c.taken) << c.url;
    EXPECT_EQ(url, c.wantUrl) << c.url;
    EXPECT_EQ(user, c.wantUser) << c.url;
    EXPECT_EQ(pass, c.wantPass) << c.url;
  }
}

TEST(AddUrlParsing, OptionLinesAndChannelSuffix) {
  std::map<std::string, std::string> opts;
  std::string url = "p2p://DEV@srv/x#l\r\nonlylogin=1\r\n\r\n=x\r\nk=v=w\r\nonlylogin=true\r\nbare";
  TakeOptionLines(url, opts);
  EXPECT_EQ(url, "p2p://DEV@srv/x#l");
  EXPECT_EQ(opts, (std::map<std::string, std::string>{{"onlylogin", "true"}, {"k", "v"}}));

  struct Case {
    std::string url, wantUrl;
    int32_t channel;
  } cases[] = {
      {"vnl://10.0.0.5/stream-3", "vnl://10.0.0.5/stream", 3},
      {"vnl://10.0.0.5/stream-", "vnl://10.0.0.5/stream-", 0},
      {"vnl://10.0.0.5/stream-3x", "vnl://10.0.0.5/stream-3x", 0},
      {"rtsp://10.0.0.5/main-stream", "rtsp://10.0.0.5/main-stream", 0},  // RTSP paths stay whole
      {"rtsp://10.0.0.5/ch-2", "rtsp://10.0.0.5/ch-2", 0},
      {"p2p://DEV@srv/x-2#relay-1", "p2p://DEV@srv/x#relay-1", 2},
      {"p2p://DEV@srv/x-2", "p2p://DEV@srv/x", 2},
      {"p2p://DEV-9@srv/x#l", "p2p://DEV-9@srv/x#l", 0},  // the '-' is before the path
      {"vnl://10-0-0-5", "vnl://10-0-0-5", 0},
  };
  for (const auto& c : cases) {
    std::string u = c.url;
    EXPECT_EQ(TakeChannelSuffix(u), c.channel) << c.url;
    EXPECT_EQ(u, c.wantUrl) << c.url;
  }
}

}  // namespace
}  // namespace brisca
