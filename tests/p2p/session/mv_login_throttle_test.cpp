// The server's slowing of failed logins, step by step on a given clock.
#include <gtest/gtest.h>

#include "p2p/session/mv_login_throttle.h"

namespace {

using Source = CMVLoginThrottle::Source;
const Source kGuesser{0, 0, 0, 1}, kOwner{0, 0, 0, 2}, kOther1{0, 0, 0, 3}, kOther2{0, 0, 0, 4};

enum Outcome { kNone, kFail, kPass };
struct Step {
  Source source;
  const char* user;
  uint64_t ms;
  bool may;
  Outcome outcome = kNone;
};

void RunSteps(CMVLoginThrottle& t, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    EXPECT_EQ(t.MayCheck(s.source, s.user, s.ms), s.may) << "step " << i;
    if (s.outcome == kFail) t.Failed(s.source, s.user, s.ms);
    if (s.outcome == kPass) t.Succeeded(s.source);
  }
}

TEST(LoginThrottle, AGuessingSourceWaitsDoublingUpToAMinuteAfterFiveFailures) {
  CMVLoginThrottle t;
  std::vector<Step> steps;
  for (uint64_t i = 0; i < 5; ++i) steps.push_back({kGuesser, "cam", 1000 * i, true, kFail});
  steps.insert(steps.end(), {
                                {kGuesser, "cam", 4001, false},  // 1 s after the fifth failure
                                {kGuesser, "cam", 5000, true, kFail},
                                {kGuesser, "cam", 6999, false},  // then 2 s
                                {kGuesser, "cam", 7000, true, kFail},
                                {kGuesser, "cam", 10999, false},  // then 4 s
                                {kOwner, "cam", 10999, true, kPass},  // the owner is answered at once
                                {kGuesser, "cam", 11000, true, kFail},
                            });
  uint64_t at = 11000;
  for (uint64_t wait : {8000, 16000, 32000, 60000, 60000}) {
    steps.push_back({kGuesser, "cam", at + wait - 1, false});
    steps.push_back({kGuesser, "cam", at + wait, true, kFail});
    at += wait;
  }
  // A correct login ends the wait; failures age out.
  steps.push_back({kGuesser, "cam", at + 60000, true, kPass});
  for (uint64_t i = 0; i < 5; ++i) steps.push_back({kGuesser, "cam", at + 61000 + 1000 * i, true, kFail});
  steps.push_back({kGuesser, "cam", at + 65500, false});
  steps.push_back({kGuesser, "cam", at + 65000 + CMVLoginThrottle::kForgetMs, true});
  RunSteps(t, steps);
}

TEST(LoginThrottle, AUserTakesAFewFailuresASecondFromSourcesThatFailedButACleanSourceIsChecked) {
  CMVLoginThrottle t;
  RunSteps(t, {
             {kGuesser, "cam", 10000, true, kFail},
             {kOther1, "cam", 10100, true, kFail},
             {kOther2, "cam", 10200, true, kFail},
             {kGuesser, "cam", 10300, false},  // three failures of "cam" this second
             {kGuesser, "door", 10300, true},  // another user's count is its own
             {kOwner, "cam", 10400, true, kPass},
             {kGuesser, "cam", 11000, true},  // the next second
         });
}

}  // namespace
