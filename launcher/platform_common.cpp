// Parts of the platform layer that standard C++ covers the same way everywhere.
#include <chrono>
#include <thread>
#include <utility>

#include "platform.h"
#include "platform_detail.h"

namespace ondrel {

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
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

bool EndWatch::requested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requested_;
}

bool EndWatch::sleepUnlessEnded(int milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [this] { return requested_; });
}

void EndWatch::waitFor(Process& process) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waitingFor_ = &process;
    changed_.notify_all();
  }
  process.waitUntilEnded();
  // Released under the lock, so the watcher never signals a process number that was given away.
  std::lock_guard<std::mutex> lock(mutex_);
  process.release();
  waitingFor_ = nullptr;
  changed_.notify_all();
}

void EndWatch::finished() {
  std::unique_lock<std::mutex> lock(mutex_);
  finished_ = true;
  changed_.notify_all();
  // The request is answered before this returns (on Windows, the end of the session is let go
  // on only then), however soon the process ends afterwards.
  changed_.wait_for(lock, std::chrono::milliseconds(kGraceMs), [this] { return !answering_; });
}

void EndWatch::endRequested() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  requested_ = true;
  answering_ = true;
  changed_.notify_all();
  Process* asked = nullptr;
  Clock::time_point forceAt;
  while (!finished_) {
    if (waitingFor_ && waitingFor_ != asked) {
      asked = waitingFor_;
      asked->askToEnd();
      forceAt = Clock::now() + std::chrono::milliseconds(kGraceMs);
    }
    if (asked && waitingFor_ == asked) {
      if (Clock::now() >= forceAt) {
        asked->forceEnd();
        // Once is enough: the system ends it; now only wait for the launcher to finish.
        forceAt = Clock::time_point::max();
      }
      if (forceAt != Clock::time_point::max()) {
        changed_.wait_until(lock, forceAt);
        continue;
      }
    }
    changed_.wait(lock);
  }
}

void EndWatch::answered() {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = false;
  changed_.notify_all();
}

}  // namespace ondrel
