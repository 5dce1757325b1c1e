// A sink for the control's events: advise it on the control's connection point and
// override the typed calls. Events arrive on the host's thread while it pumps messages.
// pData blocks stay valid only until the call returns.
#pragma once
#include <atomic>

#include <brisca/BriscaCtrl_i.h>

class CBriscaEventSink : public IDispatch {
 public:
  virtual void NetworkEvent(LONG /*StreamID*/, LONG /*EventID*/, BSTR /*EventString*/, BYTE* /*pData*/) {}
  virtual void MediaRecv(LONG /*StreamID*/, LONG /*MediaType*/, BYTE* /*pData*/, LONG /*DataLength*/) {}
  virtual void VideoRecv(LONG /*StreamID*/, BYTE* /*pFrame*/, LONG /*FrameLength*/, BYTE* /*pExtra*/, LONG /*ExtraLength*/) {}
  virtual void AudioRecv(LONG /*StreamID*/, BYTE* /*pFrame*/, LONG /*FrameLength*/, BYTE* /*pExtra*/, LONG /*ExtraLength*/) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // The event interface is called through Invoke alone, so the IDispatch pointer serves for all
    // three ids.
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID__IBriscaCtrlEvents) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is kept in a local because refs_ is gone after the delete.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo) *pctinfo = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }

  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    if (!p || p->cNamedArgs) return DISP_E_PARAMNOTFOUND;
    // Arguments arrive last first: of 4, arg(0) reads rgvarg[3]. The count has to be checked
    // before use, as the index would wrap if there were too few.
    auto arg = [p](UINT i) -> const VARIANT& { return p->rgvarg[p->cArgs - 1 - i]; };
    // Nothing is coerced here: any type other than VT_I4 reads as 0.
    auto l = [&](UINT i) { return arg(i).vt == VT_I4 ? arg(i).lVal : 0; };
    auto ptr = [&](UINT i) -> BYTE* {
      const VARIANT& v = arg(i);
      // A block's address may come as a 64-bit integer or as a byte reference; other types read as
      // null.
      if (v.vt == VT_I8) return reinterpret_cast<BYTE*>(static_cast<intptr_t>(v.llVal));
      if (v.vt == (VT_UI1 | VT_BYREF)) return v.pbVal;
      return nullptr;
    };
    switch (id) {
      case DISPID_BRISCA_NETWORKEVENT:
        if (p->cArgs != 4) return DISP_E_BADPARAMCOUNT;
        NetworkEvent(l(0), l(1), arg(2).vt == VT_BSTR ? arg(2).bstrVal : nullptr, ptr(3));
        return S_OK;
      case DISPID_BRISCA_MEDIARECV:
        if (p->cArgs != 4) return DISP_E_BADPARAMCOUNT;
        MediaRecv(l(0), l(1), ptr(2), l(3));
        return S_OK;
      case DISPID_BRISCA_VIDEORECV:
      case DISPID_BRISCA_AUDIORECV:
        if (p->cArgs != 5) return DISP_E_BADPARAMCOUNT;
        if (id == DISPID_BRISCA_VIDEORECV)
          VideoRecv(l(0), ptr(1), l(2), ptr(3), l(4));
        else
          AudioRecv(l(0), ptr(1), l(2), ptr(3), l(4));
        return S_OK;
      default:
        return DISP_E_MEMBERNOTFOUND;
    }
  }

 protected:
  // Virtual so that the delete in Release runs the derived destructor, protected so that outsiders
  // must use Release.
  virtual ~CBriscaEventSink() = default;

 private:
  std::atomic<ULONG> refs_{1};  // the creator holds the first reference
};
