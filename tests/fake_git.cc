// A stand-in for git that the tests build and put first on the executable search path, so that
// the child-process runner can be checked for each behaviour git may show, on every OS (git is
// not reachable from Wine). The first argument picks the behaviour:
//   --version              prints a version line
//   args A B ...           prints each further argument on a line of its own, as received
//   out TEXT               prints TEXT unchanged on standard output
//   fail CODE TEXT         prints TEXT on standard error and exits with CODE
//   sleep MS [CODE]        sleeps MS milliseconds, then exits with CODE (default 0)
//   flood BYTES            prints BYTES bytes on standard output and as many on standard error
//   stdin                  prints how many bytes standard input held
//   grandchild MS          runs "git sleep MS" through the shell and waits for it, so a
//                          grandchild holds the output pipes open as long as it lives
//   lend PID               (Windows) gives copies of its output handles to process PID, so a
//                          process outside its job holds the pipes open, then exits

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

// Windows opens the standard streams in text mode, which would turn "\n" into "\r\n"; git
// writes bytes as they are, and so does this stand-in.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
namespace {
void binary_output() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}
bool lend_output(unsigned long pid) {
  HANDLE target = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE, pid);
  if (target == nullptr) return false;
  bool lent = true;
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE copy = nullptr;
    lent = lent && ::DuplicateHandle(::GetCurrentProcess(), ::GetStdHandle(which), target, &copy, 0,
                                     FALSE, DUPLICATE_SAME_ACCESS);
  }
  ::CloseHandle(target);
  return lent;
}
}  // namespace
#else
namespace {
void binary_output() {}
bool lend_output(unsigned long) {
  return false;
}
}  // namespace
#endif

namespace {

int usage() {
  std::cerr << "fake git: unknown behaviour\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  binary_output();
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode == "--version") {
    std::cout << "git version 2.0.0.fake\n";
    return 0;
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::cout << argv[i] << '\n';
    return 0;
  }
  if (mode == "out" && argc == 3) {
    std::cout << argv[2];
    return 0;
  }
  if (mode == "fail" && argc == 4) {
    std::cerr << argv[3];
    return std::atoi(argv[2]);
  }
  if (mode == "sleep" && argc >= 3) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[2])));
    return argc >= 4 ? std::atoi(argv[3]) : 0;
  }
  if (mode == "flood" && argc == 3) {
    const std::string chunk(4096, 'x');
    for (long left = std::atol(argv[2]); left > 0; left -= static_cast<long>(chunk.size())) {
      const auto n =
          static_cast<std::size_t>(std::min<long>(left, static_cast<long>(chunk.size())));
      std::cout.write(chunk.data(), static_cast<std::streamsize>(n));
      std::cerr.write(chunk.data(), static_cast<std::streamsize>(n));
    }
    return 0;
  }
  if (mode == "stdin") {
    std::size_t total = 0;
    char buffer[4096];
    while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
      total += static_cast<std::size_t>(std::cin.gcount());
    }
    std::cout << total << '\n';
    return 0;
  }
  if (mode == "grandchild" && argc == 3) {
    std::cout << "started\n" << std::flush;
    const std::string command = std::string(argv[0]) + " sleep " + argv[2];
    return std::system(command.c_str()) == 0 ? 0 : 1;
  }
  if (mode == "lend" && argc == 3) {
    if (!lend_output(std::strtoul(argv[2], nullptr, 10))) {
      std::cerr << "fake git: cannot lend the output handles\n";
      return 2;
    }
    std::cout << "lent\n";
    return 0;
  }
  return usage();
}
