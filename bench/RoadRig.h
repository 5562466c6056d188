#pragma once

// What the road benchmarks share: engines in processes of their own (the same binary started
// with --engine and driven over stdin/stdout), a road from one to the other in front of a
// server, an stunnel PSK chain in front of the same server, and looks at the processes.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace corvane::bench {

// User and system CPU seconds a process has used so far.
double cpuSeconds(pid_t pid);
long residentKiB(pid_t pid);

// In a forked child: runs `argv` in its place, or ends the child with 127.
[[noreturn]] void execute(const std::vector<std::string> &argv);

class Child {
public:
  // Starts `argv` with its stdin and stdout on pipes and its stderr dropped (kept with
  // ROAD_BENCH_LOGS set).
  Child(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env);
  ~Child();
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  pid_t pid() const { return pid_; }

  // Sends one command line and returns the answer's words (empty when the child is gone).
  std::vector<std::string> ask(const std::string &command);

private:
  pid_t pid_ = -1;
  FILE *to_ = nullptr;
  FILE *from_ = nullptr;
};

// The engine side: what a benchmark's main runs when started with --engine.
int engineMain();

// Machine A shares `target`; machine B's proxy offers it at `port`. Each engine runs in a child
// process: `a` the gateway's side, `b` the route's.
struct Road {
  std::unique_ptr<Child> a, b;
  std::uint16_t port = 0;
  std::string cipher; // the suite B and A's gateway agree on, as "0xCCAC"

  // Starts both engines from this binary, pairs them and waits for B's route; `relayQueues`
  // -1 leaves the engines' default. Says why when it fails.
  bool start(const std::filesystem::path &home, std::uint16_t target, int relayQueues,
             std::string &why);
  void quit();
};

// A client stunnel in front of a server stunnel in front of `target`, TLS 1.2 with the suite
// and key of the baselines.
struct Stunnel {
  std::filesystem::path folder;
  std::unique_ptr<Child> client, server;
  std::uint16_t port = 0; // where clients connect

  // False when stunnel is missing or the chain did not become `ready` (asked with the front
  // port) within 30 s.
  bool start(const std::filesystem::path &home, std::uint16_t target,
             const std::function<bool(std::uint16_t)> &ready);
};

// The PSK identity and key of the stunnel baseline (stunnel wants printable keys of 16+ bytes).
inline constexpr const char *baselineIdentity = "bench";
inline constexpr const char *baselineKey = "0123456789abcdef0123456789abcdef";

// The middle of `values` (0 when empty), and it with the range and count, for a report line.
double median(std::vector<double> values);
std::string spread(const std::vector<double> &values);

} // namespace corvane::bench
