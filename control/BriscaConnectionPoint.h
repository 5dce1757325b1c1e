// The control's one connection point, for _IBriscaCtrlEvents. Sinks are kept in the
// global interface table; a slot holds the table's cookie (0 free), the connection cookie
// handed out is the slot's index + 1.
#pragma once
#include <mutex>
#include <vector>

#include "platform/com/connection.h"
#include "platform/com/dispatch.h"

class CBriscaConnectionPoint final : public IConnectionPoint {
 public:
  // References go to the container, which owns this object.
  CBriscaConnectionPoint(IUnknown* container, IConnectionPointContainer* cpc) : container_(container), cpc_(cpc) {}
  ~CBriscaConnectionPoint();  // revokes every registration still held
  CBriscaConnectionPoint(const CBriscaConnectionPoint&) = delete;
  CBriscaConnectionPoint& operator=(const CBriscaConnectionPoint&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return container_->AddRef(); }
  ULONG Release() override { return container_->Release(); }

  HRESULT GetConnectionInterface(IID* pIID) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  HRESULT Unadvise(DWORD dwCookie) override;
  HRESULT EnumConnections(IEnumConnections** ppEnum) override;

  // Calls Invoke(dispid) on every sink in slot order; the result of the last Invoke.
  // The lock is not held while a sink runs, so sinks may advise or unadvise.
  HRESULT Fire(DISPID dispid, DISPPARAMS* params);

 private:
  IUnknown* container_;
  IConnectionPointContainer* cpc_;
  std::mutex mu_;
  std::vector<DWORD> slots_;
};
