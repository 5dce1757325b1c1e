// Public interface of the control for hosts: class and interface ids, DISPIDs,
// IBriscaCtrl and the event interface _IBriscaCtrlEvents.
#pragma once
#include <brisca/BriscaResults.h>
#include <brisca/com/connection.h>
#include <brisca/com/dispatch.h>

// {DFC358A9-1A85-4987-A7CC-27F8DE384D06}
inline constexpr CLSID CLSID_BriscaCtrl{0xDFC358A9, 0x1A85, 0x4987, {0xA7, 0xCC, 0x27, 0xF8, 0xDE, 0x38, 0x4D, 0x06}};
// {2CE9D1FD-A27A-46FD-92D5-54731F7210B5}
inline constexpr IID IID_IBriscaCtrl{0x2CE9D1FD, 0xA27A, 0x46FD, {0x92, 0xD5, 0x54, 0x73, 0x1F, 0x72, 0x10, 0xB5}};
// {ACC22814-0642-4513-853A-3FB78FE390C8}
inline constexpr IID DIID__IBriscaCtrlEvents{0xACC22814, 0x0642, 0x4513, {0x85, 0x3A, 0x3F, 0xB7, 0x8F, 0xE3, 0x90, 0xC8}};
// {89E07A70-072F-4DC3-8B83-7BA46CC89A88}
inline constexpr GUID LIBID_BriscaLib{0x89E07A70, 0x072F, 0x4DC3, {0x8B, 0x83, 0x7B, 0xA4, 0x6C, 0xC8, 0x9A, 0x88}};
// {90B95F36-65BC-458D-9807-D5A1719A3AE6}
inline constexpr GUID APPID_Brisca{0x90B95F36, 0x65BC, 0x458D, {0x98, 0x07, 0xD5, 0xA1, 0x71, 0x9A, 0x3A, 0xE6}};

// Registration writes this as the ProgID of the class and as the CurVer of the id below.
// Unregistering deletes the key of this name, so after a change of the text, keys registered under
// the old one stay behind.
inline constexpr const char* kBriscaProgId = "Brisca.BriscaCtrl.1";
// Lets a host ask for the control without naming a version; its own CLSID subkey leads to the
// class.
inline constexpr const char* kBriscaVersionIndependentProgId = "Brisca.BriscaCtrl";

// DISPIDs of IBriscaCtrl (8 and 9 are not used).
enum : DISPID {
  // Late-bound hosts call by these numbers and may have them compiled in, so an existing method
  // keeps its number and a new one takes a number not yet used.
  DISPID_BRISCA_ADD = 1,
  DISPID_BRISCA_DELETE = 2,
  DISPID_BRISCA_ADDEX = 3,
  DISPID_BRISCA_SETTCS = 4,
  DISPID_BRISCA_ADDREMOTE = 5,
  DISPID_BRISCA_STOPALL = 6,
  DISPID_BRISCA_STOPSTREAMS = 7,
  DISPID_BRISCA_REGISTERREADER = 10,
  DISPID_BRISCA_UNREGISTERREADER = 11,
  DISPID_BRISCA_READONEVIDEOFRAME = 12,
  DISPID_BRISCA_READONEAUDIOFRAME = 13,
  DISPID_BRISCA_ADDEX2 = 14,
  DISPID_BRISCA_WRITEPTZSTRING = 15,
  DISPID_BRISCA_SETAUDIOON = 16,
};

// DISPIDs of _IBriscaCtrlEvents.
enum : DISPID {
  // A number space of its own: 1 is an event here but Add in the list above.
  // CBriscaEventSink::Invoke demands four arguments for ids 1 and 2, and five for 3 and 4.
  DISPID_BRISCA_NETWORKEVENT = 1,
  DISPID_BRISCA_MEDIARECV = 2,
  DISPID_BRISCA_VIDEORECV = 3,
  DISPID_BRISCA_AUDIORECV = 4,
};

// Every method returns S_OK (E_OUTOFMEMORY when a text argument cannot be copied,
// E_POINTER for a null out pointer) and gives its result in the last parameter
// (BriscaResults.h).
struct IBriscaCtrl : IDispatch {
  // The order of the declarations fixes the vtable slots. Inserting, removing or swapping a method
  // would make hosts built against the earlier header call the wrong one.
  virtual HRESULT Add(BSTR pUrl, BSTR pUser, BSTR pPassword, LONG* pStreamID) = 0;
  virtual HRESULT Delete(LONG StreamID, LONG* pRetVal) = 0;
  virtual HRESULT AddEx(BSTR pUrl, BSTR pUser, BSTR pPassword, LONG RTPOverRTSP, LONG* pStreamID) = 0;
  virtual HRESULT SetTCS(BSTR strServer, USHORT usServerPort, LONG* pRetVal) = 0;
  virtual HRESULT AddRemote(BSTR strSerialNumber, USHORT usPort, BSTR strStreamName, BSTR strUsername,
                            BSTR strPassword, LONG RTPOverRTSP, LONG* pStreamID) = 0;
  virtual HRESULT StopAll(LONG* pRetVal) = 0;
  // count is needed because the pointer carries no length; DispatchArgs::LongList yields only 0 or
  // 1 for it.
  virtual HRESULT StopStreams(LONG* stream_list, int32_t count, LONG* pRetVal) = 0;
  virtual HRESULT RegisterReader(LONG StreamID, LONG ReaderID, LONG* pRetVal) = 0;
  virtual HRESULT UnregisterReader(LONG StreamID, LONG ReaderID, LONG* pRetVal) = 0;
  virtual HRESULT ReadOneVideoFrame(LONG StreamID, LONG ReaderID, BYTE* pVideoBuf, LONG* pVideoBufSize, BYTE* pExtraBuf,
                                    LONG* pExtraBufSize, LONG* pRetVal) = 0;
  virtual HRESULT ReadOneAudioFrame(LONG StreamID, LONG ReaderID, BYTE* pAudioBuf, LONG* pAudioBufSize, BYTE* pExtraBuf,
                                    LONG* pExtraBufSize, LONG* pRetVal) = 0;
  virtual HRESULT AddEx2(BSTR pUrl, BSTR pUser, BSTR pPassword, BSTR pVendorId, LONG RTPOverRTSP,
                         LONG* pStreamID) = 0;
  virtual HRESULT WritePTZString(LONG StreamID, BSTR PTZString, LONG* pRetVal) = 0;
  virtual HRESULT SetAudioOn(LONG StreamID, LONG OnOffValue, LONG* pRetVal) = 0;

 protected:
  // Protected, so that a host cannot delete the object through an interface pointer and has to
  // give up its reference with Release.
  ~IBriscaCtrl() = default;
};

// The standard COM query whether an interface reports rich errors: S_OK means that its failures
// come with an error object, S_FALSE that they do not.
struct ISupportErrorInfo : IUnknown {
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID riid) = 0;

 protected:
  ~ISupportErrorInfo() = default;
};
