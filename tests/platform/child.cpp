// A small program that the process tests start: what it does is named by its
// first argument, so the same test runs against every system's backend.
//   args A B ...   prints each argument on a line of its own
//   cat            copies standard input to standard output
//   stderr TEXT    writes TEXT to standard error and "out" to standard output
//   env NAME       prints the variable's value
//   cwd            prints the working folder's name in UTF-8
//   sleep S        prints "sleeping", then sleeps S seconds
//   exit N         ends with exit code N
//   flood          writes "y" lines without end
//   spawn MODE ... starts a grandchild "sleep 60" that shares standard output,
//                  prints its process id on a line, then goes on as MODE ...
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/system.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "spawn" && argc > 2) {
    auto self = platform::executablePath();
    if (!self) return 3;
    auto grandchild = platform::startProcess({*self, "sleep", "60"});
    if (!grandchild) return 3;
    std::printf("%d\n", (*grandchild)->pid());
    std::fflush(stdout);
    return main(argc - 1, argv + 1);
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
  } else if (mode == "cat") {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
  } else if (mode == "stderr" && argc > 2) {
    std::fprintf(stderr, "%s", argv[2]);
    std::printf("out");
  } else if (mode == "env" && argc > 2) {
    std::printf("%s", platform::getEnv(argv[2]).c_str());
  } else if (mode == "cwd") {
    const std::u8string name = std::filesystem::current_path().filename().u8string();
    std::fwrite(name.data(), 1, name.size(), stdout);
  } else if (mode == "sleep" && argc > 2) {
    std::printf("sleeping\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
  } else if (mode == "exit" && argc > 2) {
    return std::atoi(argv[2]);
  } else if (mode == "flood") {
    while (std::fputs("y\n", stdout) >= 0) {
    }
  } else {
    return 2;
  }
  return 0;
}
