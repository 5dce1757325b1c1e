// The parameters of a device's stream-start reply.
#pragma once
#include <cstdint>

struct LIVE_STREAM_PARAM {
  int32_t StreamID;
  int32_t VideoStream;
  int32_t AudioEnable;
  int32_t Multicast;
  uint32_t MulticastAddress;  // network byte order, as inet_addr gives it
  int32_t VideoPort;
  int32_t AudioPort;
  int32_t UseTcp;
  char VideoEncoder[256];     // zero-terminated, at most 255 characters
  int32_t Width;
  int32_t Height;
  int32_t Framerate;
  int32_t Bitrate;
  uint8_t Config[256];
  int32_t ConfigLength;
  char AudioEncoder[256];
  int32_t SampleRate;
  int32_t SampleWidth;
  int32_t Channels;
  int32_t AudioBitrate;
};
