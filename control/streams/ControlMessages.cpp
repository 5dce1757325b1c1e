/*
 * Passes events and media blocks from worker threads to the control's window thread as heap
 * records carried in message parameters. Each helper builds its record under a smart pointer,
 * posts the raw pointer and releases ownership only once the post has succeeded, so a failed post
 * frees everything on return. FreePostedRecord is the counterpart for messages that are discarded,
 * and must match the layout each helper posts.
 */
#include "control/streams/ControlMessages.h"

#include <cstring>
#include <memory>

#include "control/BriscaCtrl.h"

namespace brisca {
namespace {


// A size of 0 gives a single zero byte, so the result is still a real pointer and block is not
// read.
std::unique_ptr<uint8_t[]> CopyBlock(const void* block, uint32_t size) {
  auto copy = std::make_unique<uint8_t[]>(size ? size : 1);
  if (size) std::memcpy(copy.get(), block, size);
  return copy;
}

// The window-exists test comes just before the post; a failed post leaves ownership here.
bool Post(CBriscaCtrl* owner, UINT msg, WPARAM w, LPARAM l) {
  if (!owner) return false;
  HWND h = owner->GetHiddenWindow();
  return h && IsWindow(h) && PostMessage(h, msg, w, l);
}

struct NetworkItemDeleter {
  void operator()(NETWORK_EVENT_ITEM* p) const {
    SysFreeString(p->bstrText);
    delete p;
  }
};
using NetworkItemPtr = std::unique_ptr<NETWORK_EVENT_ITEM, NetworkItemDeleter>;

NetworkItemPtr MakeNetworkItem(uint32_t streamId, uint32_t eventId, std::string_view text) {
  // The text starts as null and is filled in once the smart pointer owns the record, so the record
  // is freed even if the conversion throws.
  NetworkItemPtr item(new NETWORK_EVENT_ITEM{streamId, eventId, nullptr});
  item->bstrText = BstrFromUtf8(text);
  return item;
}

bool PostNetworkItem(CBriscaCtrl* owner, UINT msg, uint32_t streamId, uint32_t eventId, std::string_view text) {
  NetworkItemPtr item = MakeNetworkItem(streamId, eventId, text);
  if (!Post(owner, msg, reinterpret_cast<WPARAM>(item.get()), 0)) return false;
  // The window's thread may already have freed the record by now. Releasing only clears the local
  // pointer and must not be replaced by anything that reads the record.
  item.release();
  return true;
}

}  // namespace

bool PostNetworkEvent(CBriscaCtrl* owner, uint32_t streamId, uint32_t eventId, std::string_view text) {
  return PostNetworkItem(owner, WM_NETWORK_EVENT, streamId, eventId, text);
}

bool PostStatusEvent(CBriscaCtrl* owner, uint32_t streamId, uint32_t eventId, std::string_view text) {
  return PostNetworkItem(owner, WM_STATUS_EVENT, streamId, eventId, text);
}

bool PostAlarmEvent(CBriscaCtrl* owner, uint32_t streamId, uint32_t eventId, std::string_view text,
                    const void* alarm, uint32_t alarmSize) {
  NetworkItemPtr item = MakeNetworkItem(streamId, eventId, text);
  std::unique_ptr<uint8_t[]> block = CopyBlock(alarm, alarmSize);
  if (!Post(owner, WM_ALARM_EVENT, reinterpret_cast<WPARAM>(item.get()), reinterpret_cast<LPARAM>(block.get())))
    return false;
  item.release();
  block.release();
  return true;
}

bool PostMediaRecv(CBriscaCtrl* owner, uint32_t streamId, uint32_t mediaType, const void* block, uint32_t size) {
  std::unique_ptr<uint8_t[]> copy = CopyBlock(block, size);
  // The record holds a plain pointer and does not free the block itself, so until the post
  // succeeds the block belongs to copy alone and is not freed twice.
  std::unique_ptr<MEDIA_RECV_ITEM> item(new MEDIA_RECV_ITEM{streamId, mediaType, copy.get(), size});
  if (!Post(owner, WM_MEDIA_RECV, reinterpret_cast<WPARAM>(item.get()), 0)) return false;
  copy.release();
  item.release();
  return true;
}

void FreePostedRecord(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_NETWORK_EVENT:
    case WM_STATUS_EVENT:
      // The unnamed smart pointer dies at the end of the statement, which frees the text and then
      // the record.
      NetworkItemPtr(reinterpret_cast<NETWORK_EVENT_ITEM*>(wParam));
      break;
    case WM_ALARM_EVENT:
      NetworkItemPtr(reinterpret_cast<NETWORK_EVENT_ITEM*>(wParam));
      delete[] reinterpret_cast<uint8_t*>(lParam);
      break;
    case WM_MEDIA_RECV: {
      std::unique_ptr<MEDIA_RECV_ITEM> item(reinterpret_cast<MEDIA_RECV_ITEM*>(wParam));
      // The block goes first, as an array, while the record that points to it still exists.
      if (item) delete[] item->pBlock;
      break;
    }
    default:
      break;
  }
}

}  // namespace brisca
