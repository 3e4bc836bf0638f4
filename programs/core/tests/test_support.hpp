/*
 * Gives a test its own folder for as long as a ScratchDir lives, and moves whole files in and out
 * of it as raw bytes.
 */
#pragma once
// Small helpers shared by the Core's tests: a scratch folder per test and file helpers.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kestova/platform/process.hpp"

namespace kestova::core::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Test name, process id and counter together keep parallel runs and several folders within one
    // test apart.
    path_ = std::filesystem::temp_directory_path() /
            ("kestova-core-" + std::string(info != nullptr ? info->name() : "test") + "-" +
             std::to_string(platform::currentProcessId()) + "-" + std::to_string(counter++));
    // An earlier process with the same id may have left files here.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace kestova::core::testing
