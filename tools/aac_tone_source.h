// A 440 Hz tone encoded as raw AAC-LC frames (no ADTS header), for the fake P2P device.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AacToneSource {
 public:
  AacToneSource(int sampleRate, int channels);
  ~AacToneSource();
  AacToneSource(const AacToneSource&) = delete;
  AacToneSource& operator=(const AacToneSource&) = delete;

  bool ok() const { return ok_; }
  // The frames whose first sample lies before ms (the source's own clock), each with its time.
  std::vector<std::pair<uint32_t, std::string>> Until(uint32_t ms);

 private:
  struct Codec;
  std::unique_ptr<Codec> c_;
  bool ok_ = false;
  int rate_ = 0;
  uint64_t samples_ = 0;  // encoded so far, per channel
};
