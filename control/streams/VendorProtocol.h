// Wire constants of the vendor protocol: link framing, media-frame header, message names.
#pragma once
#include <cstddef>
#include <cstdint>

inline constexpr uint32_t LINK_PACKET_MAGIC = 0x51589158;
inline constexpr uint32_t MEDIA_FRAME_MAGIC = 0x1a2b3c4d;

// Little-endian on the wire, like the host.
struct VNL_LINK_HEADER {
  uint32_t magic;   // LINK_PACKET_MAGIC
  int32_t length;   // body length
};
static_assert(sizeof(VNL_LINK_HEADER) == 8);
static_assert(offsetof(VNL_LINK_HEADER, magic) == 0);
static_assert(offsetof(VNL_LINK_HEADER, length) == 4);

struct MEDIA_FRAME_HEADER {
  uint32_t magic;      // MEDIA_FRAME_MAGIC
  uint8_t reserved1;
  uint8_t frameKind;   // 2 audio; otherwise video, non-zero a key frame
  uint16_t reserved2;
  uint32_t dataLength;
  uint32_t timestamp;  // milliseconds
};
static_assert(sizeof(MEDIA_FRAME_HEADER) == 16);
static_assert(offsetof(MEDIA_FRAME_HEADER, magic) == 0);
static_assert(offsetof(MEDIA_FRAME_HEADER, reserved1) == 4);
static_assert(offsetof(MEDIA_FRAME_HEADER, frameKind) == 5);
static_assert(offsetof(MEDIA_FRAME_HEADER, reserved2) == 6);
static_assert(offsetof(MEDIA_FRAME_HEADER, dataLength) == 8);
static_assert(offsetof(MEDIA_FRAME_HEADER, timestamp) == 12);

inline constexpr uint8_t kMediaFrameKindAudio = 2;

// Message families (Msg_type) and commands (Msg_code).
inline constexpr const char kVnlUserAuthMessage[] = "USER_AUTH_MESSAGE";
inline constexpr const char kVnlCmdUserAuth[] = "CMD_USER_AUTH";
inline constexpr const char kVnlLiveStreamMessage[] = "LIVE_STREAM_MESSAGE";
inline constexpr const char kVnlCmdStreamStart[] = "CMD_STREAM_START";
inline constexpr const char kVnlCmdStreamStop[] = "CMD_STREAM_STOP";
inline constexpr const char kVnlHeartbeatMessage[] = "VNL_HEARTBEAT_MESSAGE";
inline constexpr const char kVnlCmdHeartbeat[] = "CMD_HEARTBEAT";
inline constexpr const char kVnlPtzControlMessage[] = "PTZ_CONTROL_MESSAGE";
inline constexpr const char kVnlCmdPtz[] = "PTZ_CMD";
inline constexpr const char kVnlReverseAudioMessage[] = "REVERSE_AUDIO_MESSAGE";
inline constexpr const char kVnlCmdRaStart[] = "CMD_RA_START";
inline constexpr const char kVnlCmdRaStop[] = "CMD_RA_STOP";
inline constexpr const char kVnlAlarmReportMessage[] = "ALARM_REPORT_MESSAGE";
inline constexpr const char kVnlCmdReportAlarm[] = "CMD_REPORT_ALARM";
inline constexpr const char kVnlMediaDataMessage[] = "MEDIA_DATA_MESSAGE";

// Sizes of the buffers the senders build their requests in.
inline constexpr int32_t kVnlControlMessageSize = 1024;  // login, stream start and stop, heartbeat
inline constexpr int32_t kVnlTalkMessageSize = 10240;    // talk-back start and stop
inline constexpr int32_t kVnlPtzMessageSize = 51200;     // PTZ
