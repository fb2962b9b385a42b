// One owner for a C handle that is released by a function (FILE*, DIR*,
// getifaddrs lists, ...): a std::unique_ptr whose deleter calls `Free`.
#pragma once

#include <memory>

namespace kel {

template <auto Free>
struct FreeWith {
    template <typename T>
    void operator()(T* handle) const
    {
        Free(handle);
    }
};

template <typename T, auto Free>
using UniqueHandle = std::unique_ptr<T, FreeWith<Free>>;

} // namespace kel
