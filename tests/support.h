#pragma once
// Test fixtures on real parts: a temporary QOR_HOME per test, child processes, files.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::testing {

// Sets an environment variable for the life of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh temporary directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A test whose QOR_HOME is a fresh temporary directory ("home" inside a TempDir).
class HomeTest : public ::testing::Test {
 protected:
  HomeTest();
  std::filesystem::path home() const { return temp_.path() / "home"; }
  std::filesystem::path outside() const { return temp_.path(); }

 private:
  TempDir temp_;
  ScopedEnv qor_home_;
};

// A child process (sleep) that lives until the object dies or kill_and_reap() is called.
class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  std::uint32_t pid() const { return pid_; }
  // Waits for the child to end (after something killed it); returns its raw wait status.
  int reap();
  void kill_and_reap();

 private:
  std::uint32_t pid_ = 0;
  bool reaped_ = false;
};

// A pid that no process has (a child that was started, ended and reaped).
std::uint32_t dead_pid();

// Runs a program (by path) to its end with `input` on its standard input, in the current
// environment; returns its exit code (-1 when killed) and what it printed.
struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
CommandResult run_command(const std::vector<std::string>& argv, std::string_view input = {});

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file_or_empty(const std::filesystem::path& path);

// An info.json text with the six required fields and the given pid (a JSON value) and state.
std::string info_json(std::string_view pid_json, std::string_view state,
                      std::string_view extra = {});

}  // namespace kiv::testing
