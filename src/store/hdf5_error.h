#pragma once

// HDF5's failures as Status values: its own printing of the error stack is
// off, and what the stack says goes into the text instead.

#include <filesystem>
#include <string_view>

#include "status.h"

namespace mirvo::store {

// Turns off HDF5's printing of errors for the calling thread (its error
// stacks are per thread).
void silence_hdf5_errors();

// "cannot <action> <path>: <the system's reason or HDF5's>" from this thread's
// error stack, which it clears. error_number is the errno HDF5 saw, if any.
Status hdf5_failure(std::string_view action, const std::filesystem::path &path);

}  // namespace mirvo::store
