#pragma once
// A seam for tests of the adapter's start-up: thread creation fails only when the system runs out
// of resources, which a test cannot arrange reliably.

#include <functional>
#include <string_view>

namespace kestova::output_ndi::testing {

// Called just before each adapter thread is created, with "sender" or "input"; an exception it
// throws is taken as that thread's creation failure. An empty hook removes it.
void setThreadStartHook(std::function<void(std::string_view thread)> hook);

}  // namespace kestova::output_ndi::testing
