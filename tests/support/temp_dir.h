// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes. Shared by the test suites.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace rz::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "rz-test") : prefix_(prefix) { make(); }
  ~TempDir() { remove(); }
  // Removes the folder and makes a fresh, empty one in its place.
  void renew() {
    remove();
    make();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  void make() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            (prefix_ + "-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  void remove() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }

  std::string prefix_;
  std::filesystem::path path_;
};

}  // namespace rz::testing
