// Every tool's command line: --help on stdout with status 0; a bad option, a bad number or a
// missing companion option refused with status 2 and a message that names it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

struct Case {
  const char* tool;
  std::vector<std::string> args;
  int status;
  const char* out;  // in stdout
  const char* err;  // in stderr
};

// A URL that no stream can reach, so that a tool that wrongly runs ends by its --seconds.
const char kUrl[] = "rtsp://127.0.0.1:9/x";

const Case kCases[] = {
    {BRISCA_HOST_PATH, {"--help"}, 0, "usage: brisca-host", ""},
    {BRISCA_HOST_PATH, {"-h"}, 0, "usage: brisca-host", ""},
    {BRISCA_HOST_PATH, {"--seconds", "abc", kUrl}, 2, "", "--seconds"},
    {BRISCA_HOST_PATH, {"--seconds", "-1", kUrl}, 2, "", "--seconds"},
    {BRISCA_HOST_PATH, {"--seconds=10x", kUrl}, 2, "", "--seconds"},
    {BRISCA_HOST_PATH, {"--seconds", "1", "-x", kUrl}, 2, "", "'x'"},
    {BRISCA_HOST_PATH, {"--seconds", "1", "--bogus", kUrl}, 2, "", "'--bogus'"},
    {BRISCA_HOST_PATH, {"--seconds", "1", "--remote", "CAM1,99999,live"}, 2, "", "PORT"},
    {BRISCA_HOST_PATH, {"--seconds", "1", "--method", "addx", kUrl}, 2, "", "--method"},
    {BRISCA_REGSVR_PATH, {"--help"}, 0, "usage: brisca-regsvr", ""},
    {BRISCA_REGSVR_PATH, {"--bogus", "module.so"}, 2, "", "'--bogus'"},
    {BRISCA_TEST_CAMERA_PATH, {"--help"}, 0, "usage: brisca-test-camera", ""},
    {BRISCA_TEST_CAMERA_PATH, {"--seconds", "1", "--port", "abc"}, 2, "", "--port"},
    {BRISCA_TEST_CAMERA_PATH, {"--seconds", "1", "--port", "70000"}, 2, "", "--port"},
    {BRISCA_TEST_CAMERA_PATH, {"--seconds", "abc", "--port", "0"}, 2, "", "--seconds"},
    {BRISCA_TEST_CAMERA_PATH, {"--seconds", "1", "--port", "0", "--auth", "digest"}, 2, "", "--auth without --user"},
    {BRISCA_TEST_CAMERA_PATH, {"--seconds", "1", "--port", "0", "--password", "p"}, 2, "", "--password without"},
    {BRISCA_P2P_SERVER_PATH, {"--help"}, 0, "usage: brisca-p2p-server", ""},
    {BRISCA_P2P_SERVER_PATH, {"--credentials", "/dev/null", "--port", "-3"}, 2, "", "--port"},
    {BRISCA_TEST_DEVICE_PATH, {"--help"}, 0, "usage: brisca-test-device", ""},
    {BRISCA_TEST_DEVICE_PATH, {"--seconds", "1", "--port", "-3"}, 2, "", "--port"},
    {BRISCA_TEST_DEVICE_PATH, {"--seconds", "1", "--port", "abc"}, 2, "", "--port"},
    {BRISCA_TEST_P2P_DEVICE_PATH, {"--help"}, 0, "usage: brisca-test-p2p-device", ""},
    {BRISCA_TEST_P2P_DEVICE_PATH,
     {"--id", "D", "--server", "127.0.0.1:9", "--credentials", "/dev/null", "--seconds", "1", "--drop", "x"},
     2, "", "--drop"},
};

TEST(CommandLine, HelpGoesToStdoutAndABadOptionNamesItselfWithStatus2) {
  brisca::test::TempDir dir;
  for (const Case& c : kCases) {
    std::string line = c.tool;
    for (const std::string& a : c.args) line += " " + a;
    SCOPED_TRACE(line);
    std::vector<std::string> argv{c.tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    brisca::test::ChildProcess child(argv, dir / "stderr");
    child.ReadUntil([](const std::string&) { return false; }, 20000);  // to the end of its output
    EXPECT_EQ(child.Wait(20000), c.status);
    const std::string err = brisca::test::ReadFile(dir / "stderr");
    EXPECT_NE(child.out().find(c.out), std::string::npos) << child.out();
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (c.status == 0) EXPECT_EQ(err, "");
    // brisca-regsvr --help used to load a module called "--help".
    EXPECT_EQ(err.find("cannot load"), std::string::npos) << err;
  }
}

}  // namespace
