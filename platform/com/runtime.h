// Object creation through the registry, and the global interface table.
#pragma once
#include <brisca/com/classfactory.h>

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_ALL = 0x17;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

HRESULT CoInitialize(void* reserved);
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
void CoUninitialize();

// Looks rclsid up under HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32, loads that module
// (it stays loaded) and asks its DllGetClassObject. A module path that is not absolute, or
// that another user could have written, is refused (E_ACCESSDENIED) and never loaded.
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid, void** ppv);
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid, void** ppv);

// The process's global interface table: a cookie (never 0) for an AddRef'd interface pointer.
HRESULT GitRegisterInterface(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie);
HRESULT GitRevokeInterface(DWORD dwCookie);
// Hands back a new reference, asked for riid.
HRESULT GitGetInterface(DWORD dwCookie, REFIID riid, void** ppv);
