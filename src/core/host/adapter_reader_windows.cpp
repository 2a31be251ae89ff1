// Adapters on Windows: a WMI query of Win32_NetworkAdapterConfiguration for the
// IP-enabled adapters, over a new connection at every reading. COM is initialised on
// the monitor's thread (a single-threaded apartment) before its first reading.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemidl.h>

#include "core/host/adapter_reader.h"

#include <optional>
#include <stdexcept>
#include <string>

#ifdef _MSC_VER
#pragma comment(lib, "wbemuuid.lib")
#pragma comment(lib, "ole32.lib")
#pragma comment(lib, "oleaut32.lib")
#endif

namespace qv {
namespace {

// Converts UTF-16 to UTF-8 in two calls: the first, without a buffer, returns the number of bytes,
// the second fills a string of that size. Length 0 leaves early because WideCharToMultiByte treats
// it as an error. As the length is passed in, no terminating zero is counted or written.
std::string narrow(const wchar_t* text, std::size_t length) {
    if (length == 0) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
    return out;
}

// A null BSTR stands for an empty string by COM's convention. The length comes from the BSTR
// itself, not from a search for a terminator.
std::string narrow(BSTR text) { return text ? narrow(text, SysStringLen(text)) : std::string(); }

// Throws on failure codes alone. Success codes other than S_OK, such as S_FALSE, pass, so a caller
// that cares about them has to look at hr itself.
void check(HRESULT hr, const char* what) {
    if (FAILED(hr)) {
        char code[16];
        wsprintfA(code, "0x%08lX", static_cast<unsigned long>(hr));
        throw std::runtime_error(std::string("WMI: ") + what + " failed (" + code + ")");
    }
}

// Owns one COM reference and releases it at the end of the scope, also when check() throws halfway
// through a reading. Copying is deleted because two owners would release the same reference twice.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    // Gives a COM call the slot to store its result in. A pointer already held is released first,
    // since the call overwrites the slot; the new reference arrives already counted, so no AddRef
    // is needed.
    T** out() {
        reset();
        return &p_;
    }
    void reset() {
        if (p_) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

class Bstr {
public:
    explicit Bstr(const wchar_t* text) : b_(SysAllocString(text)) {
        if (!b_) throw std::bad_alloc();
    }
    ~Bstr() { SysFreeString(b_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return b_; }

private:
    BSTR b_;
};

// VariantClear frees the string or array inside, so whatever is needed from the value must be
// copied out before the Variant leaves its scope.
class Variant {
public:
    Variant() { VariantInit(&v_); }
    ~Variant() { VariantClear(&v_); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
    VARIANT* get() { return &v_; }
    const VARIANT& operator*() const { return v_; }

private:
    VARIANT v_;
};

bool is_null(const VARIANT& v) { return v.vt == VT_NULL || v.vt == VT_EMPTY; }

// A property that WMI gives as an array of strings.
std::vector<std::string> string_list(const VARIANT& v, const char* property) {
    if (v.vt != (VT_ARRAY | VT_BSTR) || v.parray == nullptr)
        throw std::runtime_error(std::string("WMI: adapter without a list in ") + property);
    // An empty array has an upper bound one below its lower bound, so the loop does not run and
    // the list stays empty.
    LONG low = 0, high = -1;
    check(SafeArrayGetLBound(v.parray, 1, &low), "SafeArrayGetLBound");
    check(SafeArrayGetUBound(v.parray, 1, &high), "SafeArrayGetUBound");
    std::vector<std::string> list;
    for (LONG i = low; i <= high; ++i) {
        // SafeArrayGetElement hands out a copy of the string, which belongs to this loop and is
        // freed after the conversion.
        BSTR item = nullptr;
        check(SafeArrayGetElement(v.parray, &i, &item), "SafeArrayGetElement");
        list.push_back(narrow(item));
        SysFreeString(item);
    }
    return list;
}

class WmiAdapterReader : public AdapterReader {
public:
    void begin_thread() override {
        HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // S_FALSE: already initialised on this thread; it still has to be balanced.
        com_initialised_ = SUCCEEDED(hr);
        check(hr, "CoInitializeEx");
    }

    // Must run on the thread that called begin_thread(), as COM counts initialisations per thread.
    // Clearing the flag makes a second call do nothing.
    void end_thread() override {
        if (com_initialised_) CoUninitialize();
        com_initialised_ = false;
    }

    std::vector<InterfaceConfig> read() override {
        // The COM pointers are locals of read(), so they are released before it returns and thus
        // before end_thread() can close the apartment they live in.
        ComPtr<IWbemLocator> locator;
        check(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                               reinterpret_cast<void**>(locator.out())),
              "CoCreateInstance(WbemLocator)");
        ComPtr<IWbemServices> services;
        Bstr space(L"ROOT\\CIMV2");
        check(locator->ConnectServer(space.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.out()),
              "ConnectServer");
        // Sets the security of calls through this proxy: WMI may act with the caller's identity
        // while it answers. It has to come before ExecQuery, which is the first call that depends
        // on it.
        check(CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE),
              "CoSetProxyBlanket");

        Bstr language(L"WQL");
        Bstr query(L"SELECT * FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = TRUE");
        ComPtr<IEnumWbemClassObject> rows;
        // The query returns before its rows are ready, so an error in running it may show up only
        // in Next() below. Forward-only rows can be walked once, which is all the loop does.
        check(services->ExecQuery(language.get(), query.get(), WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY,
                                  nullptr, rows.out()),
              "ExecQuery");

        std::vector<InterfaceConfig> adapters;
        for (;;) {
            ComPtr<IWbemClassObject> row;
            ULONG returned = 0;
            // Waits without a time limit for one row. The end of the rows is a success code other
            // than WBEM_S_NO_ERROR, so it passes check() and is caught by the test after it.
            HRESULT hr = rows->Next(static_cast<long>(WBEM_INFINITE), 1, row.out(), &returned);
            check(hr, "IEnumWbemClassObject::Next");
            if (hr != WBEM_S_NO_ERROR || returned == 0) break;
            if (auto a = adapter(*row.get())) adapters.push_back(std::move(*a));
        }
        return adapters;
    }

private:
    // An adapter that has no address yet (cable unplugged, DHCP pending, interface
    // down) is IP-enabled all the same but gives null address lists: it is left out,
    // as it offers nothing to choose, instead of ending the monitor.
    static std::optional<InterfaceConfig> adapter(IWbemClassObject& row) {
        InterfaceConfig c;
        {
            Variant v;
            check(row.Get(L"Index", 0, v.get(), nullptr, nullptr), "Get(Index)");
            if (is_null(*v)) throw std::runtime_error("WMI: adapter without Index");
            // Converted in place to one fixed type, so that llVal is the valid member whichever
            // integer type WMI delivered.
            check(VariantChangeType(v.get(), v.get(), 0, VT_I8), "Index as a number");
            c.index = (*v).llVal;
        }
        {
            Variant v;
            check(row.Get(L"Description", 0, v.get(), nullptr, nullptr), "Get(Description)");
            if ((*v).vt == VT_BSTR) c.description = narrow((*v).bstrVal);
        }
        {
            Variant v;
            check(row.Get(L"IPAddress", 0, v.get(), nullptr, nullptr), "Get(IPAddress)");
            if (is_null(*v)) return std::nullopt;
            c.ip_addresses = string_list(*v, "IPAddress");
        }
        {
            Variant v;
            check(row.Get(L"IPSubnet", 0, v.get(), nullptr, nullptr), "Get(IPSubnet)");
            if (is_null(*v)) return std::nullopt;
            c.subnet_addresses = string_list(*v, "IPSubnet");
        }
        {
            // No default gateway: WMI gives null, which stays "no value", not an empty list.
            Variant v;
            check(row.Get(L"DefaultIPGateway", 0, v.get(), nullptr, nullptr), "Get(DefaultIPGateway)");
            if (is_null(*v))
                c.gateway_addresses = std::nullopt;
            else
                c.gateway_addresses = string_list(*v, "DefaultIPGateway");
        }
        {
            Variant v;
            check(row.Get(L"DHCPEnabled", 0, v.get(), nullptr, nullptr), "Get(DHCPEnabled)");
            // VARIANT_TRUE is -1, not 1, hence the comparison with VARIANT_FALSE. A value of
            // another type leaves the record's default.
            if ((*v).vt == VT_BOOL) c.dhcp_enabled = (*v).boolVal != VARIANT_FALSE;
        }
        return c;
    }

    bool com_initialised_ = false;
};

}  // namespace

std::shared_ptr<AdapterReader> make_platform_adapter_reader() { return std::make_shared<WmiAdapterReader>(); }

}  // namespace qv
