#pragma once
// A COM interface pointer released when it goes out of scope (Windows build only).

namespace orvn {

template <typename T>
class TComPtr {
public:
    TComPtr() = default;
    ~TComPtr()
    {
        if (p_)
            p_->Release();
    }
    TComPtr(const TComPtr&) = delete;
    TComPtr& operator=(const TComPtr&) = delete;
    T** Out() { return &p_; }
    void** OutVoid() { return reinterpret_cast<void**>(&p_); }
    T* operator->() const { return p_; }
    T* Get() const { return p_; }

private:
    T* p_ = nullptr;
};

} // namespace orvn
