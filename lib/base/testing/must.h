// must(result): the value of a Result that a test's set-up cannot go on without; an error ends
// the test program at once with the error's text. For test set-up only, never in checks.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lib/base/error.h"

namespace vantor::testing {

template <class T>
T must(Result<T> r) {
  if (!r) {
    (void)std::fprintf(stderr, "test set-up failed: %s\n", r.error().Text().c_str());
    std::abort();
  }
  return std::move(r).value();
}

}  // namespace vantor::testing
