// Parts of the platform layer that standard C++ covers the same way everywhere.
#include <chrono>
#include <thread>
#include <utility>

#include "platform.h"

namespace ondrel {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void sleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, std::string());
  }
  return *this;
}

TempDir::~TempDir() { release(); }

void TempDir::release() {
  if (path_.empty()) return;
  // About two seconds in all: helper processes of a browser may still hold files.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (removeTree(path_)) break;
    sleepMs(100);
  }
  path_.clear();
}

}  // namespace ondrel
