#pragma once
// The message of a caught failure, for the error an audio source keeps for the results.

#include <exception>
#include <string>
#include <string_view>

namespace poc {

// what() of a std::exception; `fallback` for anything else thrown.
inline std::string exceptionText(const std::exception_ptr& failure, std::string_view fallback) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return std::string(fallback);
  }
}

}  // namespace poc
