#pragma once
// Runs a program of this suite as a child process in tests; its standard error goes to a
// file that the test reads, its standard input and output to the null device. The child
// gets this process's environment with the given changes (a nullopt value removes a
// variable). POSIX: fork and exec; Windows: CreateProcess.

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/testing/env.hpp"

namespace norvoc_testing {

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> args, const EnvChanges& env = {}) {
    static int counter = 0;
    stderr_path_ = std::filesystem::temp_directory_path() /
                   ("norvoc-child-" + std::to_string(process_id()) + "-" +
                    std::to_string(++counter) + ".txt");
    start(args, env);
  }
  ~ChildProcess() {
    if (!exit_code_) kill_and_reap();
#ifdef _WIN32
    if (process_ != nullptr) ::CloseHandle(process_);
#endif
    std::error_code ec;
    std::filesystem::remove(stderr_path_, ec);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

#ifndef _WIN32
  // Sends a signal to the process while it runs.
  void send_signal(int sig) {
    if (!exit_code_) ::kill(pid_, sig);
  }
#endif

  // The exit code once the process has ended within the time (-1 after a signal).
  std::optional<int> wait(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!exit_code_) {
      if (auto code = poll_exit()) {
        exit_code_ = code;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exit_code_;
  }

  // What the child wrote to standard error so far; Windows' CR LF line ends read as LF.
  std::string stderr_text() const {
    std::ifstream in(stderr_path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
#ifdef _WIN32
    std::string::size_type at = 0;
    while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at, 1);
#endif
    return text;
  }

  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds within) const {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (stderr_text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
#ifdef _WIN32
  // One argument as the C runtime's command-line parser reads it back.
  static std::string quote(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
  }

  void start(const std::vector<std::string>& args, const EnvChanges& env) {
    std::string command_line;
    for (const auto& a : args) {
      if (!command_line.empty()) command_line += ' ';
      command_line += quote(a);
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE err = ::CreateFileW(stderr_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE null = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = null;
    si.hStdOutput = null;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    // The child inherits the environment: change it around the start, then put it back.
    const auto saved = apply(env);
    const BOOL ok = ::CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                     nullptr, &si, &pi);
    apply(saved);
    ::CloseHandle(err);
    ::CloseHandle(null);
    if (!ok) throw std::runtime_error("cannot start " + command_line);
    ::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
  }

  std::optional<int> poll_exit() {
    if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
  }

  void kill_and_reap() {
    ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
  }

  HANDLE process_ = nullptr;
#else
  void start(std::vector<std::string>& args, const EnvChanges& env) {
    const int fd = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + stderr_path_.string());
    pid_ = ::fork();
    if (pid_ == 0) {
      apply(env);
      ::dup2(fd, 2);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fd);
  }

  std::optional<int> poll_exit() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void kill_and_reap() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid_ = -1;
#endif

  // Applies the changes; returns what undoes them.
  static EnvChanges apply(const EnvChanges& env) {
    EnvChanges undo;
    for (const auto& [name, value] : env) {
      const char* old = std::getenv(name.c_str());
      undo.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        set_env(name, *value);
      } else {
        unset_env(name);
      }
    }
    return undo;
  }

  std::filesystem::path stderr_path_;
  std::optional<int> exit_code_;
};

}  // namespace norvoc_testing
