// Thin platform layer: environment, files, clock, processes, the default browser, temp directories.
// All text crossing this layer is UTF-8. Nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondrel {

// The variable's value, or empty text when it is unset or empty.
std::string getEnv(const char* name);

// True when the path's status can be read and it is not a directory.
bool isNonDirectory(const std::string& path);

// Wall-clock time as nanoseconds since the Unix epoch.
std::int64_t nowNs();

void sleepMs(int milliseconds);

// A started child process. Owns its handle; destruction neither waits nor kills.
class Process {
 public:
#ifdef _WIN32
  explicit Process(void* handle) : handle_(handle) {}
#else
  explicit Process(int pid) : pid_(pid) {}
#endif
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Blocks until the process ends. Its status and any error from waiting are ignored.
  void wait();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int pid_ = -1;
#endif
};

// Starts `program` with exactly `args` after it. A bare program name is looked up on the executable
// search path. Empty when the process could not be started.
std::optional<Process> startProcess(const std::string& program,
                                    const std::vector<std::string>& args);

// Hands the URL to the system's URL handler, which opens it in the default browser.
// Does not wait; a failure to start the handler is ignored.
void openDefault(const std::string& url);

// Removes a directory and everything in it, never following a link out of it.
// True when nothing is left at the path.
bool removeTree(const std::string& path);

// A new, uniquely named directory in the system's temporary directory, removed with everything in
// it when this object goes away. Removal is retried for about two seconds, since browsers can hold
// files for a moment after their main process has ended.
class TempDir {
 public:
  static std::optional<TempDir> create(const std::string& prefix);

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  void release();
  std::string path_;
};

}  // namespace ondrel
