// Host-name resolution of stream URLs: the host of an "rtsp://" or "vnl://" URL becomes a
// dotted IPv4 address, through the system resolver or the dynamic-DNS lookup.
#pragma once
#include <cstdint>
#include <string>

#include "control/util/resolve_settings.h"
#include "control/util/seekova_lookup.h"
#include "platform/com/bstr.h"

// Stream-thread rules (URL up to 510 bytes; public DDNS domains to the system resolver,
// every other name to the HTTP lookup). A new BSTR: the URL with its host replaced, or a copy.
BSTR GetUrlWithIp(BSTR url, const void* logObj = nullptr, const ResolveStopCheck& stop = {});

// Add-time rules (URL up to 255 bytes; the vendor's domain to the HTTP lookup, every other
// name to GetIpAddressFromDomain). A new BSTR, as above.
BSTR GetUrlWithIpAtAdd(BSTR url, const void* logObj = nullptr);

// System resolver, first IPv4 address in dotted form. 1, or 0.
int32_t GetIpAddressFromDomain(const char* domain, std::string* ip, const void* logObj = nullptr);
