// Base of the stream clients: stream id, entry and owner, parsed URL, user and password.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "control/util/ThreadClass.h"

struct BRISCA_ENTRY;
class CBriscaCtrl;

class CStreamer : public CThreadClass {
 public:
  CStreamer(uint32_t streamId, BRISCA_ENTRY* entry) : m_pEntry(entry), m_nStreamId(streamId) {}

  int32_t Thread() override = 0;

  // Sets the stop request to -1; 0.
  virtual int32_t Interrupt();
  virtual int32_t StopThread(int32_t timeoutMs);
  // The watchdog's restart request, after it raised the stop request; the base gives -1.
  virtual int32_t OnReconnect();

  // Parses "rtsp://host[:port]/path" and "vnl://host[:port]/path"; a "p2p://" URL is only
  // kept. 0, or -1.
  int32_t SetUrl(const char* url);
  // Replaces both when both are given and the user is not empty.
  void SetUserPass(const char* user, const char* password);
  void SetOwner(CBriscaCtrl* owner) { m_pOwner = owner; }
  uint32_t GetStreamId() const { return m_nStreamId; }

  // Network byte order, 0xFFFFFFFF when the host is not a dotted address.
  uint32_t GetAddr() const { return m_nAddr; }
  uint16_t GetPort() const { return m_nPort; }
  uint32_t GetVideoStream() const { return m_nVideoStream; }
  std::string GetUrl() const;
  const std::string& GetUser() const { return m_strUser; }
  const std::string& GetPassword() const { return m_strPassword; }
  const std::string& GetAgentSerialNumber() const { return m_strAgentSerialNumber; }
  const std::string& GetAgentStreamName() const { return m_strAgentStreamName; }
  BRISCA_ENTRY* GetEntry() const { return m_pEntry; }
  CBriscaCtrl* GetOwner() const { return m_pOwner; }
  uint32_t GetRestartTick() const { return m_dwRestartTick.load(); }
  void SetRestartTick(uint32_t tick) { m_dwRestartTick.store(tick); }

 protected:
  uint32_t m_nAddr = 0;
  uint16_t m_nPort = 0;
  uint32_t m_nVideoStream = 0;
  std::string m_strAgentSerialNumber;
  std::string m_strAgentStreamName;
  std::string m_strUser;
  std::string m_strPassword;
  BRISCA_ENTRY* m_pEntry;
  CBriscaCtrl* m_pOwner = nullptr;

 private:
  mutable std::mutex m_urlLock;  // the watchdog reads the URL copy while the thread sets it
  std::string m_strUrl;
  uint32_t m_nStreamId;
  std::atomic<uint32_t> m_dwRestartTick{0};
};

// 1 for an Annex B frame (4-byte start code) that starts a key frame, else 0.
int32_t IsH264KeyFrame(const uint8_t* frame, int32_t length);
int32_t IsH265KeyFrame(const uint8_t* frame, int32_t length);
