// What worker threads hand to the host: heap records posted to the control's hidden window.
// Ownership passes with a successful post; when the window is gone or the post fails, the
// posting helpers free what they allocated.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/window.h"

class CBriscaCtrl;

constexpr UINT WM_NETWORK_EVENT = WM_USER + 1000;
constexpr UINT WM_MEDIA_RECV = WM_USER + 1001;
constexpr UINT WM_ALARM_EVENT = WM_USER + 1004;
constexpr UINT WM_STATUS_EVENT = WM_USER + 1005;

struct NETWORK_EVENT_ITEM {
  uint32_t nStreamId;
  uint32_t nEventId;
  BSTR bstrText;  // owned by the record
};

struct MEDIA_RECV_ITEM {
  uint32_t nStreamId;
  uint32_t nMediaType;
  uint8_t* pBlock;  // owned by the record
  uint32_t nSize;
};

namespace brisca {

// Each answers true when the record was posted. text is ANSI (UTF-8) text.
bool PostNetworkEvent(CBriscaCtrl* owner, uint32_t streamId, uint32_t eventId, std::string_view text);
bool PostStatusEvent(CBriscaCtrl* owner, uint32_t streamId, uint32_t eventId, std::string_view text);
// alarm: a copy of the 176-byte alarm record is posted with the event.
bool PostAlarmEvent(CBriscaCtrl* owner, uint32_t streamId, uint32_t eventId, std::string_view text,
                    const void* alarm, uint32_t alarmSize);
// block: copied; the host receives the copy during MediaRecv.
bool PostMediaRecv(CBriscaCtrl* owner, uint32_t streamId, uint32_t mediaType, const void* block, uint32_t size);

// Frees a record taken off the queue without firing, by its message.
void FreePostedRecord(UINT message, WPARAM wParam, LPARAM lParam);

}  // namespace brisca
