#pragma once

// The store's failures are the project's Status and Result: nothing in the
// store throws past its interface.

#include "result.h"

namespace mirvo::store {

using mirvo::Status;
template <class T>
using Result = mirvo::Result<T>;

}  // namespace mirvo::store
