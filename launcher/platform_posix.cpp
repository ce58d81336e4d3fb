// Platform layer for Linux and macOS.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "platform.h"

extern char** environ;

namespace ondrel {

std::string getEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool isNonDirectory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Process::Process(Process&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Process& Process::operator=(Process&& other) noexcept {
  pid_ = std::exchange(other.pid_, -1);
  return *this;
}

Process::~Process() = default;

void Process::wait() {
  if (pid_ <= 0) return;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

namespace {

// A child's output would only be noise: the launcher has no console of its own to speak on.
pid_t spawnQuiet(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::optional<Process> startProcess(const std::string& program,
                                    const std::vector<std::string>& args) {
  if (program.empty()) return std::nullopt;
  const pid_t pid = spawnQuiet(program, args);
  if (pid <= 0) return std::nullopt;
  return Process(pid);
}

void openDefault(const std::string& url) {
#ifdef __APPLE__
  const char* handler = "open";
#else
  const char* handler = "xdg-open";
#endif
  const pid_t pid = spawnQuiet(handler, {url});
  if (pid <= 0) return;
  // Nobody waits for the handler, but it must not linger as a zombie: reap it on the side.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

bool removeTree(const std::string& path) {
  std::error_code ec;
  // remove_all removes links themselves and never descends through them.
  std::filesystem::remove_all(path, ec);
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::optional<TempDir> TempDir::create(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string templ = (base / (prefix + "XXXXXX")).string();
  // mkdtemp creates the directory with mode 0700 and a name no one else holds.
  if (::mkdtemp(templ.data()) == nullptr) return std::nullopt;
  return TempDir(std::move(templ));
}

}  // namespace ondrel
