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
      // Raw '/', '?', '#', '@' and blanks belong to the password: the last '@' ends it.
      {"rtsp://admin:Sl4sh/Secret@host/h264", "rtsp://host/h264", "admin", "Sl4sh/Secret", true},
      {"rtsp://admin:At@Secret@host/h264", "rtsp://host/h264", "admin", "At@Secret", true},
      {"rtsp://admin:q?x#y@host:8554/h264", "rtsp://host:8554/h264", "admin", "q?x#y", true},
      {"rtsp://admin:my pass@host/h264", "rtsp://host/h264", "admin", "my pass", true},
      {"vnl://admin:a/b@c@10.0.0.5/mpeg4", "vnl://10.0.0.5/mpeg4", "admin", "a/b@c", true},
      // Percent-escapes are decoded once; a '%' without two hex digits stays.
      {"rtsp://us:p%3Aw%40x@host/h264", "rtsp://host/h264", "us", "p:w@x", true},
      {"rtsp://d%40m:p%2541@host/x", "rtsp://host/x", "d@m", "p%41", true},
      {"rtsp://u:50%off%4@host/x", "rtsp://host/x", "u", "50%off%4", true},
      {"rtsp://admin:@host/x", "rtsp://host/x", "admin", "", true},
      // No password, or an empty user: the URL stays and the arguments count.
      {"rtsp://u@10.0.0.5:554/live", "rtsp://u@10.0.0.5:554/live", "", "", false},
      {"rtsp://10.0.0.5/live@x", "rtsp://10.0.0.5/live@x", "", "", false},
      {"rtsp://:p@10.0.0.5/x", "rtsp://:p@10.0.0.5/x", "", "", false},
      {"p2p://DEV:1@srv/x#l", "p2p://DEV:1@srv/x#l", "", "", false},  // never from p2p
      {"rtsp://", "rtsp://", "", "", false},
      {"rtsp://u:p@h", "rtsp://h", "u", "p", true},
      // The scheme is read at the start only.
      {"rtsp://admin:pw@10.0.0.1/live?via=vnl://x", "rtsp://10.0.0.1/live?via=vnl://x", "admin", "pw", true},
      {"rtsp://vnl://:@h/", "rtsp://h/", "vnl", "//:", true},
      {"Vnl://u:p@h/x", "Vnl://h/x", "u", "p", true},
      {"lvNl://u:p@h/x", "lvNl://u:p@h/x", "", "", false},
      {"http://rtsp://u:p@h/x", "http://rtsp://u:p@h/x", "", "", false},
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
