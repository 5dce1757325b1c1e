// IDispatch of the control: names to DISPIDs and Invoke onto the vtable methods.

#include <algorithm>
#include <array>

#include "control/ComBoundary.h"

#include "control/BriscaCtrl.h"
#include "control/DispatchArgs.h"

namespace {

// One row of the name table. GetIDsOfNames turns a host's name into the DISPID held here, and the
// host passes that DISPID to Invoke, whose switch picks the method. A method callable by name
// therefore needs both a row in the table and a case in the switch.
struct MethodName {
  const char16_t* name;
  DISPID id;
};

// The size must match the number of rows. With fewer rows the leftover elements would have a null
// name, which SameName would dereference once a lookup got that far; with more rows the array does
// not compile.
constexpr std::array<MethodName, 14> kMethods{{
    {u"Add", DISPID_BRISCA_ADD},
    {u"Delete", DISPID_BRISCA_DELETE},
    {u"AddEx", DISPID_BRISCA_ADDEX},
    {u"SetTCS", DISPID_BRISCA_SETTCS},
    {u"AddRemote", DISPID_BRISCA_ADDREMOTE},
    {u"StopAll", DISPID_BRISCA_STOPALL},
    {u"StopStreams", DISPID_BRISCA_STOPSTREAMS},
    {u"RegisterReader", DISPID_BRISCA_REGISTERREADER},
    {u"UnregisterReader", DISPID_BRISCA_UNREGISTERREADER},
    {u"ReadOneVideoFrame", DISPID_BRISCA_READONEVIDEOFRAME},
    {u"ReadOneAudioFrame", DISPID_BRISCA_READONEAUDIOFRAME},
    {u"AddEx2", DISPID_BRISCA_ADDEX2},
    {u"WritePTZString", DISPID_BRISCA_WRITEPTZSTRING},
    {u"SetAudioOn", DISPID_BRISCA_SETAUDIOON},
}};

// Folds the ASCII letters A to Z only, whatever the locale: u'Q' becomes 81 - 65 + 97 = 113, which
// is u'q'. Other code units come back unchanged.
char16_t Fold(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// Ignores ASCII case, so "stopall" matches "StopAll". Both strings must be non-null and
// zero-terminated.
bool SameName(const char16_t* a, const char16_t* b) {
  for (; *a && *b; ++a, ++b)
    if (Fold(*a) != Fold(*b)) return false;
  // The loop also ends when just one string runs out, so the ends are compared: "Add" against
  // "AddEx" stops at the terminator and u'E', which differ, giving false.
  return *a == *b;
}

}  // namespace

HRESULT CBriscaCtrl::GetTypeInfoCount(UINT* pctinfo) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 0;  // no registered type library on this platform
    return S_OK;
  });
}

HRESULT CBriscaCtrl::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo) {
  return brisca::ComBoundary([&]() -> HRESULT {
    // Cleared before failing, so the caller is not left with a stray pointer to release.
    if (ppTInfo) *ppTInfo = nullptr;
    return E_NOTIMPL;
  });
}

// Only the first name is looked up. For {"Add", "url"} rgDispId becomes {DISPID_BRISCA_ADD,
// DISPID_UNKNOWN} and the call returns DISP_E_UNKNOWNNAME.
HRESULT CBriscaCtrl::GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    if (!rgszNames || !rgDispId || cNames == 0) return E_INVALIDARG;
    // Filling every slot first means each return below leaves the whole array defined.
    for (UINT i = 0; i < cNames; ++i) rgDispId[i] = DISPID_UNKNOWN;
    if (!rgszNames[0]) return DISP_E_UNKNOWNNAME;
    for (const auto& m : kMethods)
      if (SameName(rgszNames[0], m.name)) {
        rgDispId[0] = m.id;
        // The methods take positional arguments only.
        return cNames == 1 ? S_OK : DISP_E_UNKNOWNNAME;
      }
    return DISP_E_UNKNOWNNAME;
  });
}

// Each known case checks the argument count, converts the arguments by index and calls the vtable
// method with &result; index 0 is the method's first parameter. The shared tail then hands result
// to the host.
HRESULT CBriscaCtrl::Invoke(DISPID dispIdMember, REFIID riid, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                            VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (riid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    // wFlags is a bit mask and hosts may combine DISPATCH_METHOD with DISPATCH_PROPERTYGET, so the
    // bit is tested rather than the whole value.
    if (!(wFlags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    brisca::DispatchArgs a(pDispParams);
    LONG result = 0;
    HRESULT hr = S_OK;
    UINT* e = puArgErr;

  // Returns from the whole lambda, so a failed conversion neither calls the method nor touches
  // pVarResult. The uninitialised locals in the cases are therefore read only after their
  // conversions succeeded.
  #define BRISCA_TRY(expr)    \
    if (FAILED(hr = (expr))) { \
      return hr;              \
    }

    switch (dispIdMember) {
      case DISPID_BRISCA_ADD: {
        BSTR url, user, pass;
        BRISCA_TRY(a.Expect(3));
        BRISCA_TRY(a.Text(0, &url, e));
        BRISCA_TRY(a.Text(1, &user, e));
        BRISCA_TRY(a.Text(2, &pass, e));
        hr = Add(url, user, pass, &result);
        break;
      }
      case DISPID_BRISCA_DELETE: {
        LONG id;
        BRISCA_TRY(a.Expect(1));
        BRISCA_TRY(a.Long(0, &id, e));
        hr = Delete(id, &result);
        break;
      }
      case DISPID_BRISCA_ADDEX: {
        BSTR url, user, pass;
        LONG rtp;
        BRISCA_TRY(a.Expect(4));
        BRISCA_TRY(a.Text(0, &url, e));
        BRISCA_TRY(a.Text(1, &user, e));
        BRISCA_TRY(a.Text(2, &pass, e));
        BRISCA_TRY(a.Long(3, &rtp, e));
        hr = AddEx(url, user, pass, rtp, &result);
        break;
      }
      case DISPID_BRISCA_SETTCS: {
        BSTR server;
        USHORT port;
        BRISCA_TRY(a.Expect(2));
        BRISCA_TRY(a.Text(0, &server, e));
        BRISCA_TRY(a.UShort(1, &port, e));
        hr = SetTCS(server, port, &result);
        break;
      }
      case DISPID_BRISCA_ADDREMOTE: {
        BSTR serial, name, user, pass;
        USHORT port;
        LONG rtp;
        BRISCA_TRY(a.Expect(6));
        BRISCA_TRY(a.Text(0, &serial, e));
        BRISCA_TRY(a.UShort(1, &port, e));
        BRISCA_TRY(a.Text(2, &name, e));
        BRISCA_TRY(a.Text(3, &user, e));
        BRISCA_TRY(a.Text(4, &pass, e));
        BRISCA_TRY(a.Long(5, &rtp, e));
        hr = AddRemote(serial, port, name, user, pass, rtp, &result);
        break;
      }
      case DISPID_BRISCA_STOPALL:
        BRISCA_TRY(a.Expect(0));
        hr = StopAll(&result);
        break;
      case DISPID_BRISCA_STOPSTREAMS: {
        LONG* list;
        // held receives the array's own length, count the host's figure: with 3 held and 10 asked
        // for, 3 ids are passed on. A negative count goes through std::min unchanged, and
        // StopStreams then stops nothing.
        LONG count, held;
        BRISCA_TRY(a.Expect(2));
        BRISCA_TRY(a.LongList(0, &list, &held, e));
        BRISCA_TRY(a.Long(1, &count, e));
        // The count can never reach past what the argument holds.
        hr = StopStreams(list, std::min(count, held), &result);
        break;
      }
      case DISPID_BRISCA_REGISTERREADER:
      case DISPID_BRISCA_UNREGISTERREADER: {
        LONG id, reader;
        BRISCA_TRY(a.Expect(2));
        BRISCA_TRY(a.Long(0, &id, e));
        BRISCA_TRY(a.Long(1, &reader, e));
        // Both DISPIDs take the same arguments, so they share the conversions and part ways only
        // here.
        hr = dispIdMember == DISPID_BRISCA_REGISTERREADER ? RegisterReader(id, reader, &result)
                                                          : UnregisterReader(id, reader, &result);
        break;
      }
      case DISPID_BRISCA_READONEVIDEOFRAME:
      case DISPID_BRISCA_READONEAUDIOFRAME: {
        LONG id, reader;
        BYTE *buf, *extra;
        LONG *size, *extraSize;
        BRISCA_TRY(a.Expect(6));
        BRISCA_TRY(a.Long(0, &id, e));
        BRISCA_TRY(a.Long(1, &reader, e));
        BRISCA_TRY(a.Bytes(2, &buf, e));
        BRISCA_TRY(a.LongRef(3, &size, e));
        BRISCA_TRY(a.Bytes(4, &extra, e));
        BRISCA_TRY(a.LongRef(5, &extraSize, e));
        hr = dispIdMember == DISPID_BRISCA_READONEVIDEOFRAME
                 ? ReadOneVideoFrame(id, reader, buf, size, extra, extraSize, &result)
                 : ReadOneAudioFrame(id, reader, buf, size, extra, extraSize, &result);
        break;
      }
      case DISPID_BRISCA_ADDEX2: {
        BSTR url, user, pass, vendor;
        LONG rtp;
        BRISCA_TRY(a.Expect(5));
        BRISCA_TRY(a.Text(0, &url, e));
        BRISCA_TRY(a.Text(1, &user, e));
        BRISCA_TRY(a.Text(2, &pass, e));
        BRISCA_TRY(a.Text(3, &vendor, e));
        // rtp is at index 4 here, after vendor, but at index 3 in AddEx.
        BRISCA_TRY(a.Long(4, &rtp, e));
        hr = AddEx2(url, user, pass, vendor, rtp, &result);
        break;
      }
      case DISPID_BRISCA_WRITEPTZSTRING: {
        LONG id;
        BSTR ptz;
        BRISCA_TRY(a.Expect(2));
        BRISCA_TRY(a.Long(0, &id, e));
        BRISCA_TRY(a.Text(1, &ptz, e));
        hr = WritePTZString(id, ptz, &result);
        break;
      }
      case DISPID_BRISCA_SETAUDIOON: {
        LONG id, onOff;
        BRISCA_TRY(a.Expect(2));
        BRISCA_TRY(a.Long(0, &id, e));
        BRISCA_TRY(a.Long(1, &onOff, e));
        hr = SetAudioOn(id, onOff, &result);
        break;
      }
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  #undef BRISCA_TRY
    // A refusal such as -1 still comes with S_OK and reaches the host as a VT_I4 value; a failed
    // HRESULT leaves pVarResult as it was.
    if (SUCCEEDED(hr) && pVarResult) {
      // Frees whatever the variant held. It reads the old vt, so the host must pass an initialised
      // VARIANT.
      VariantClear(pVarResult);
      pVarResult->vt = VT_I4;
      pVarResult->lVal = result;
    }
    return hr;
  });
}
