#include "control/BriscaConnectionPoint.h"

#include "control/ComBoundary.h"

#include <atomic>
#include <new>

#include "control/include/brisca/BriscaCtrl_i.h"
#include "platform/com/runtime.h"

namespace {

// A snapshot of the connections, each holding a reference to its sink.
class CConnectionEnum final : public IEnumConnections {
 public:
  explicit CConnectionEnum(std::vector<CONNECTDATA> items) : items_(std::move(items)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IEnumConnections) {
      *ppv = static_cast<IEnumConnections*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT Next(ULONG n, CONNECTDATA* out, ULONG* fetched) override {
    if (!out || (n > 1 && !fetched)) return E_POINTER;
    ULONG got = 0;
    for (; got < n && pos_ < items_.size(); ++got, ++pos_) {
      out[got] = items_[pos_];
      out[got].pUnk->AddRef();
    }
    if (fetched) *fetched = got;
    return got == n ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG n) override {
    pos_ += n;
    if (pos_ > items_.size()) {
      pos_ = items_.size();
      return S_FALSE;
    }
    return S_OK;
  }
  HRESULT Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(IEnumConnections** pp) override {
    if (!pp) return E_POINTER;
    std::vector<CONNECTDATA> copy = items_;
    for (auto& c : copy) c.pUnk->AddRef();
    auto* e = new (std::nothrow) CConnectionEnum(std::move(copy));
    if (!e) return E_OUTOFMEMORY;
    e->pos_ = pos_;
    e->AddRef();
    *pp = e;
    return S_OK;
  }

 private:
  ~CConnectionEnum() {
    for (auto& c : items_) c.pUnk->Release();
  }
  std::atomic<ULONG> refs_{0};
  std::vector<CONNECTDATA> items_;
  size_t pos_ = 0;
};

}  // namespace

CBriscaConnectionPoint::~CBriscaConnectionPoint() {
  for (DWORD c : slots_)
    if (c) GitRevokeInterface(c);
}

HRESULT CBriscaConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
      *ppv = static_cast<IConnectionPoint*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  });
}

HRESULT CBriscaConnectionPoint::GetConnectionInterface(IID* pIID) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pIID) return E_POINTER;
    *pIID = DIID__IBriscaCtrlEvents;
    return S_OK;
  });
}

HRESULT CBriscaConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!ppCPC) return E_POINTER;
    *ppCPC = cpc_;
    cpc_->AddRef();
    return S_OK;
  });
}

HRESULT CBriscaConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!pdwCookie) return E_POINTER;
    *pdwCookie = 0;
    if (!pUnkSink) return E_POINTER;
    brisca::ComPtr<IUnknown> events;
    if (FAILED(pUnkSink->QueryInterface(DIID__IBriscaCtrlEvents, events.put_void()))) return CONNECT_E_CANNOTCONNECT;
    std::lock_guard<std::mutex> g(mu_);
    DWORD git = 0;
    if (FAILED(GitRegisterInterface(events.get(), DIID__IBriscaCtrlEvents, &git))) return CONNECT_E_CANNOTCONNECT;
    for (size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i] == 0) {
        slots_[i] = git;
        *pdwCookie = static_cast<DWORD>(i + 1);
        return S_OK;
      }
    try {
      slots_.push_back(git);
    } catch (const std::bad_alloc&) {
      GitRevokeInterface(git);
      return CONNECT_E_ADVISELIMIT;
    }
    *pdwCookie = static_cast<DWORD>(slots_.size());
    return S_OK;
  });
}

HRESULT CBriscaConnectionPoint::Unadvise(DWORD dwCookie) {
  return brisca::ComBoundary([&]() -> HRESULT {
    DWORD git = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (dwCookie == 0 || dwCookie > slots_.size() || slots_[dwCookie - 1] == 0) return CONNECT_E_NOCONNECTION;
      git = slots_[dwCookie - 1];
      slots_[dwCookie - 1] = 0;
    }
    GitRevokeInterface(git);
    return S_OK;
  });
}

HRESULT CBriscaConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
  return brisca::ComBoundary([&]() -> HRESULT {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<CONNECTDATA> items;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i]) continue;
        IUnknown* sink = nullptr;
        if (SUCCEEDED(GitGetInterface(slots_[i], IID_IUnknown, reinterpret_cast<void**>(&sink))))
          items.push_back(CONNECTDATA{sink, static_cast<DWORD>(i + 1)});
      }
    }
    auto* e = new (std::nothrow) CConnectionEnum(std::move(items));
    if (!e) return E_OUTOFMEMORY;
    e->AddRef();
    *ppEnum = e;
    return S_OK;
  });
}

HRESULT CBriscaConnectionPoint::Fire(DISPID dispid, DISPPARAMS* params) {
  HRESULT result = S_OK;
  for (size_t i = 0;; ++i) {
    brisca::ComPtr<IUnknown> sink;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (i >= slots_.size()) break;
      if (slots_[i] == 0 || FAILED(GitGetInterface(slots_[i], DIID__IBriscaCtrlEvents, sink.put_void()))) continue;
    }
    brisca::ComPtr<IDispatch> disp;
    if (FAILED(sink->QueryInterface(IID_IDispatch, disp.put_void()))) continue;
    result = disp->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params, nullptr, nullptr, nullptr);
  }
  return result;
}
