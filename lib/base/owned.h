// Owned<T, Free>: sole ownership of a C library object, released with the library's own free
// function (for example Owned<EVP_PKEY, EVP_PKEY_free>). A null pointer is never freed.
#pragma once

#include <memory>

namespace vantor {

template <typename T, void (*Free)(T*)>
struct FreeFn {
  void operator()(T* p) const { Free(p); }
};

template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, FreeFn<T, Free>>;

}  // namespace vantor
