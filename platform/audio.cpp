/*
 * Holds the process-wide capture settings behind a mutex and opens sources from them.
 */
#include "platform/audio.h"

#include <mutex>

namespace brisca {

namespace {
std::mutex g_settingsLock;
AudioCaptureSettings& Settings() {
  static AudioCaptureSettings settings;
  return settings;
}
}  // namespace

void SetAudioCaptureSettings(const AudioCaptureSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  Settings() = settings;
}

AudioCaptureSettings GetAudioCaptureSettings() {
  std::lock_guard<std::mutex> lock(g_settingsLock);
  return Settings();
}

std::unique_ptr<IAudioCaptureSource> OpenAudioCaptureSource(std::string* error) {
  // Working on a copy means the lock is free again while the factory or ALSA runs, so a factory
  // may itself read or change the settings.
  const AudioCaptureSettings settings = GetAudioCaptureSettings();
  std::string ignored;
  if (!error) error = &ignored;
  if (settings.factory) return settings.factory(error);
  return OpenAlsaCaptureSource(settings.device, error);
}

}  // namespace brisca
