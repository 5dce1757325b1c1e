// What every tool's command line shares: checked numbers and the answer to a bad option.
// Header-only, as the test camera is built without the sanitizers that the other tools carry.
#pragma once
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace brisca::tools {

// Run times: up to a hundred years.
inline constexpr long long kMaxSeconds = 100LL * 365 * 86400;

// text as a whole decimal number from min to max; nothing else counts ("", "abc", "5x", " 5",
// "+5", a value out of range). On failure says so on stderr, naming the option.
template <typename T>
bool NumberOption(const char* tool, const char* option, const char* text, long long min, long long max, T* out) {
  char* end = nullptr;
  errno = 0;
  const long long v = text != nullptr ? std::strtoll(text, &end, 10) : 0;
  const bool ok = text != nullptr && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9')) && end != text &&
                  *end == '\0' && errno == 0 && v >= min && v <= max;
  if (!ok) {
    std::fprintf(stderr, "%s: %s takes a whole number from %lld to %lld, not '%s'\n", tool, option, min, max,
                 text != nullptr ? text : "");
    return false;
  }
  *out = static_cast<T>(v);
  return true;
}

// After getopt_long has named a bad option (or a tool has named a bad value): exit status 2.
inline int UsageError(const char* tool) {
  std::fprintf(stderr, "Try '%s --help' for more information.\n", tool);
  return 2;
}

// getopt_long over argv, with -h and --help printing usage on stdout; take(option, value) takes
// every other option and says whether it was good. -1 when all were taken, else the exit status.
// optind is left at the first argument that is not an option.
template <typename Take>
int ParseOptions(int argc, char** argv, const char* shortOptions, const option* longOptions, const char* tool,
                 const char* usage, Take take) {
  for (int c; (c = getopt_long(argc, argv, shortOptions, longOptions, nullptr)) != -1;) {
    if (c == 'h') {
      std::fputs(usage, stdout);
      return 0;
    }
    if (c == '?' || c == ':' || !take(c, optarg)) return UsageError(tool);  // getopt_long names its own
  }
  return -1;
}

// Says so and gives 2 when argv holds more than the options.
inline int OnlyOptions(int argc, char** argv, const char* tool) {
  if (optind >= argc) return -1;
  std::fprintf(stderr, "%s: unexpected argument '%s'\n", tool, argv[optind]);
  return UsageError(tool);
}

}  // namespace brisca::tools
