/*
 * Writes and removes the registry entries through which COM finds the control.
 * RegisterBriscaServer makes its writes in a fixed sequence and returns at the first failure,
 * leaving the earlier ones in place. UnregisterBriscaServer deletes the same trees and accepts
 * missing ones, so it can be repeated or run after a partial registration.
 */
#include "control/Registration.h"

#include <string>

#include "control/include/brisca/BriscaCtrl_i.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace brisca {
namespace {

// Win32 codes are packed into an HRESULT: ERROR_ACCESS_DENIED, which is 5, becomes 0x80070005.
HRESULT FromStatus(LSTATUS rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<uint32_t>(rc)); }

// Removes a key tree below HKEY_CLASSES_ROOT; a key that is not there is no failure.
HRESULT RemoveTree(const std::string& path) {
  const LSTATUS rc = RegDeleteTree(HKEY_CLASSES_ROOT, Utf8ToUtf16(path).c_str());
  return (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) ? S_OK : FromStatus(rc);
}

// For keys that count by their presence alone: no value is written, and the handle is closed at
// once.
HRESULT CreateKey(const std::string& path) {
  HKEY h = nullptr;
  const LSTATUS rc = RegCreateKeyEx(HKEY_CLASSES_ROOT, Utf8ToUtf16(path).c_str(), &h);
  if (rc == ERROR_SUCCESS) RegCloseKey(h);
  return FromStatus(rc);
}

// An empty name addresses the default value of the key.
HRESULT SetText(const std::string& path, const std::string& name, const std::string& value) {
  return FromStatus(RegSetString(HKEY_CLASSES_ROOT, path, name, value));
}

}  // namespace

HRESULT RegisterBriscaServer(const std::string& modulePath) {
  const std::string appId = GuidToString(APPID_Brisca);
  const std::string clsid = GuidToString(CLSID_BriscaCtrl);
  const std::string libId = GuidToString(LIBID_BriscaLib);
  const std::string cls = "CLSID\\" + clsid;
  const std::string name = "BriscaCtrl Class";
  const std::string progId = kBriscaProgId;
  const std::string viProgId = kBriscaVersionIndependentProgId;
  // The flags are stored as decimal text: 0x20591 is written as "132497".
  const std::string oleMisc = std::to_string(kBriscaOleMisc);

  HRESULT hr = S_OK;
#define STEP(x)            \
  if (FAILED(hr = (x))) { \
    return hr;            \
  }
  // The AppID script.
  STEP(SetText("AppID\\" + appId, "", "Brisca"));
  STEP(SetText("AppID\\Brisca.DLL", "AppID", appId));
  // The class script. The class key, Programmable, Control and ToolboxBitmap32 are rewritten
  // from scratch; the CLSID and AppID roots are never removed.
  STEP(SetText(progId, "", name));
  STEP(SetText(progId + "\\CLSID", "", clsid));
  STEP(SetText(viProgId, "", name));
  STEP(SetText(viProgId + "\\CLSID", "", clsid));
  STEP(SetText(viProgId + "\\CurVer", "", progId));
  // Has to precede the writes below cls: it clears values left by an earlier registration, and
  // further down it would delete the new ones.
  STEP(RemoveTree(cls));
  STEP(SetText(cls, "", name));
  STEP(SetText(cls + "\\ProgID", "", progId));
  STEP(SetText(cls + "\\VersionIndependentProgID", "", viProgId));
  STEP(CreateKey(cls + "\\Programmable"));
  STEP(SetText(cls + "\\InprocServer32", "", modulePath));
  // Apartment asks COM to create the object in a single-threaded apartment.
  STEP(SetText(cls + "\\InprocServer32", "ThreadingModel", "Apartment"));
  STEP(SetText(cls, "AppID", appId));
  STEP(CreateKey(cls + "\\Control"));
  STEP(SetText(cls + "\\ToolboxBitmap32", "", modulePath + ", 102"));
  STEP(SetText(cls + "\\MiscStatus", "", "0"));
  // Subkey 1 is for the content aspect (DVASPECT_CONTENT); the 0 written above covers the other
  // aspects.
  STEP(SetText(cls + "\\MiscStatus\\1", "", oleMisc));
  STEP(SetText(cls + "\\TypeLib", "", libId));
  STEP(SetText(cls + "\\Version", "", "1.0"));
#undef STEP
  // There is no type library to register on this platform.
  return S_OK;
}

HRESULT UnregisterBriscaServer() {
  const std::string clsid = GuidToString(CLSID_BriscaCtrl);
  // The list has to match what registration creates. The first failure ends the loop and leaves
  // the trees after it in place.
  for (const std::string& path : {"CLSID\\" + clsid, std::string(kBriscaProgId), std::string(kBriscaVersionIndependentProgId),
                                  "AppID\\" + GuidToString(APPID_Brisca), std::string("AppID\\Brisca.DLL")}) {
    if (const HRESULT hr = RemoveTree(path); FAILED(hr)) return hr;
  }
  return S_OK;
}

}  // namespace brisca
