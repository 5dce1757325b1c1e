/*
 * Replaces the host name in a stream URL with its IPv4 address, once for adding and once for
 * streaming. Both functions convert to UTF-8, cut out the host with SplitUrl, skip numeric hosts,
 * resolve the name and put the address in its place. They differ in length limit, in the test for
 * a numeric host and in which names go to which resolver. Where a step fails or nothing needs
 * resolving, they return a new copy of the URL as it came.
 */
#include "control/util/addAPI.h"

#include <strings.h>

#include <string_view>

#include "control/util/UrlUserPart.h"
#include "control/util/debug_util.h"

namespace {

// Both limits count UTF-8 bytes, not characters of the BSTR.
constexpr size_t kAddUrlMax = 255;
constexpr size_t kStreamUrlMax = 510;

size_t FindNoCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= text.size(); ++i) {
    // The comparison is bounded by the needle's length, so it stays inside text, which need not
    // end in a NUL.
    if (strncasecmp(text.data() + i, needle.data(), needle.size()) == 0) return i;
  }
  return std::string_view::npos;
}

struct HostSpan {
  size_t start = 0;
  size_t end = 0;
};

// The host of an "rtsp://" or "vnl://" URL: from the scheme to the first of endChars.
bool SplitUrl(std::string_view url, std::string_view endChars, HostSpan* span, const void* logObj) {
  size_t at = FindNoCase(url, "rtsp://");
  size_t schemeLen = 7;
  if (at == std::string_view::npos) {
    at = FindNoCase(url, "vnl://");
    schemeLen = 6;
  }
  if (at == std::string_view::npos) {
    DebugLog("GetUrlWithIp", __FILE__, __LINE__, 0, logObj, "GetUrlWithIp(): domainStart not found!\n");
    return false;
  }
  // A user part left in the URL is not part of the host.
  span->start = brisca::FindUrlUserPart(url, at + schemeLen).HostStart();
  span->end = url.find_first_of(endChars, span->start);
  if (span->end == std::string_view::npos) {
    DebugLog("GetUrlWithIp", __FILE__, __LINE__, 0, logObj, "GetUrlWithIp(): domainEnd not found!\n");
    return false;
  }
  return true;
}

// The dot count is complete only when the result is true. An empty host also gives true, with 0
// dots.
bool DigitsAndDots(std::string_view host, int* dots) {
  *dots = 0;
  for (char c : host) {
    if (c == '.')
      ++*dots;
    else if (c < '0' || c > '9')
      return false;
  }
  return true;
}

bool ContainsSetting(std::string_view host, const std::string& domain) {
  // Searching for an empty string succeeds at position 0, so without the first test an unset
  // domain would match every host. The match is case-sensitive and may lie anywhere in the host.
  return !domain.empty() && host.find(domain) != std::string_view::npos;
}

BSTR Copy(BSTR url) { return SysAllocStringLen(url, SysStringLen(url)); }

BSTR Replace(const std::string& url, const HostSpan& span, const std::string& ip) {
  return brisca::BstrFromUtf8(url.substr(0, span.start) + ip + url.substr(span.end));
}

}  // namespace

int32_t GetIpAddressFromDomain(const char* domain, std::string* ip, const void* logObj) {
  const std::string name = domain ? domain : "";
  // Success with an empty address counts as failure, so a result of 1 comes with text in *ip.
  if (brisca::ResolveFirstIpv4(brisca::GetResolveSettings(), name, ip) && !ip->empty()) {
    BSC_LOG(logObj, "GetIpAddressFromDomain(): resolve domain %s got ip %s\n", name.c_str(), ip->c_str());
    return 1;
  }
  ip->clear();
  BSC_LOG(logObj, "GetIpAddressFromDomain(): resolve domain %s failed\n", name.c_str());
  return 0;
}

BSTR GetUrlWithIpAtAdd(BSTR url, const void* logObj) {
  const std::string text = brisca::BstrToUtf8(url);
  if (text.size() > kAddUrlMax) {
    DebugLog("GetUrlWithIp", __FILE__, __LINE__, 0, logObj, "GetUrlWithIp(): ConvertBSTRToString() failed!\n");
    return Copy(url);
  }
  HostSpan span;
  if (!SplitUrl(text, ":/", &span, logObj)) return Copy(url);
  const std::string host = text.substr(span.start, span.end - span.start);

  int dots = 0;
  // The number of dots does not matter here: a host such as "10.1" is left alone, while
  // GetUrlWithIp would try to resolve it.
  if (DigitsAndDots(host, &dots)) {
    DebugLog("GetUrlWithIp", __FILE__, __LINE__, 0, logObj,
             "GetUrlWithIp(): domain %s is ip address, don't need to resolve!\n", host.c_str());
    return Copy(url);
  }

  std::string ip;
  // Only hosts containing the vendor domain take the vendor lookup; the rest go through the
  // ordinary resolver. GetUrlWithIp sends names that match neither public domain to its vendor
  // lookup instead.
  if (ContainsSetting(host, brisca::GetResolveSettings().vendorDomain)) {
    if (!seekova_get_ip_at_add(host.c_str(), &ip, logObj)) {
      DebugLog("GetUrlWithIp", __FILE__, __LINE__, 0, logObj, "GetUrlWithIp(): resolve seekova domain %s failed\n",
               host.c_str());
      return Copy(url);
    }
    DebugLog("GetUrlWithIp", __FILE__, __LINE__, 0, logObj, "GetUrlWithIp(): resolve seekova domain %s got ip %s\n",
             host.c_str(), ip.c_str());
  } else if (!GetIpAddressFromDomain(host.c_str(), &ip, logObj)) {
    return Copy(url);
  }
  return Replace(text, span, ip);
}

BSTR GetUrlWithIp(BSTR url, const void* logObj, const ResolveStopCheck& stop) {
  const std::string text = brisca::BstrToUtf8(url);
  if (text.size() > kStreamUrlMax) {
    BSC_LOG(logObj, "GetUrlWithIp(): ConvertBSTRToString() failed,url length=%d!\n", static_cast<int>(text.size()));
    return Copy(url);
  }
  HostSpan span;
  // A backslash also ends the host here, unlike at add time.
  if (!SplitUrl(text, ":/\\", &span, logObj)) return Copy(url);
  const std::string host = text.substr(span.start, span.end - span.start);

  int dots = 0;
  // Exactly three dots are required, so a shorter number such as "10.1" goes on to be resolved as
  // a name.
  if (DigitsAndDots(host, &dots) && dots == 3) {
    BSC_LOG(logObj, "GetUrlWithIp(): domain %s is ip address, don't need to resolve!\n", host.c_str());
    return Copy(url);
  }

  // One copy serves both domain tests and the lookup, so a change of settings meanwhile cannot mix
  // old and new values.
  const brisca::ResolveSettings settings = brisca::GetResolveSettings();
  std::string ip;
  if (ContainsSetting(host, settings.publicDomains[0]) || ContainsSetting(host, settings.publicDomains[1])) {
    // Called directly rather than through GetIpAddressFromDomain, which has no way to pass stop
    // on.
    if (!brisca::ResolveFirstIpv4(settings, host, &ip, stop) || ip.empty()) {
      BSC_LOG(logObj, "GetUrlWithIp(): resolve domain %s failed\n", host.c_str());
      return Copy(url);
    }
    BSC_LOG(logObj, "GetUrlWithIp(): resolve domain %s got ip %s\n", host.c_str(), ip.c_str());
  } else {
    if (!seekova_get_ip(host.c_str(), &ip, logObj, stop)) {
      BSC_LOG(logObj, "GetUrlWithIp(): resolve seekova domain %s failed\n", host.c_str());
      return Copy(url);
    }
    BSC_LOG(logObj, "GetUrlWithIp(): resolve seekova domain %s got ip %s\n", host.c_str(), ip.c_str());
  }
  return Replace(text, span, ip);
}
