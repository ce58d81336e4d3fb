// Parts of the platform layer that standard C++ covers the same way everywhere.
#include <chrono>
#include <thread>
#include <utility>

#include "platform.h"
#include "platform_detail.h"

namespace ondrel {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

ProfileDir::ProfileDir(ProfileDir&& other) noexcept
    : path_(std::exchange(other.path_, std::string())),
      marker_(std::exchange(other.marker_, detail::kNoMarker)) {}

ProfileDir& ProfileDir::operator=(ProfileDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::exchange(other.path_, std::string());
    marker_ = std::exchange(other.marker_, detail::kNoMarker);
  }
  return *this;
}

ProfileDir::~ProfileDir() { release(); }

void ProfileDir::release() {
  if (path_.empty()) return;
  // About two seconds in all: helper processes of a browser may still hold files, or even write
  // new ones. The marker goes last, so a profile left behind can be recognised later.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (detail::removeAllBut(path_, kProfileMarkerName) &&
        detail::removeMarkedDirectory(path_, std::exchange(marker_, detail::kNoMarker))) {
      break;
    }
    sleepMs(100);
  }
  closeMarker();
  path_.clear();
}

void ProfileDir::closeMarker() {
  detail::closeMarker(marker_);
  marker_ = detail::kNoMarker;
}

}  // namespace ondrel
