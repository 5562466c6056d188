// A pool of database clients through the road and through an stunnel PSK chain, interleaved in
// one run: mysqlslap's mixed load (every client alternates an INSERT with a SELECT of the whole
// table, whose reply grows from about 0.4 to 0.7 MB in rows of 150 bytes) against a private
// MariaDB on a loopback port, with pools of 32 and 63 clients. It reports queries per second
// and the CPU per query of the two relaying processes of each path (the two engines, the two
// stunnels), counted over the pool's own run, without the table's set-up before it.
//
//   bench_db_pool_bench [--rounds N] [--queries N] [--rows N] [--relay-queues N]
//                       [--load mixed|read|write]
//
// --queries is the whole pool's, half of them INSERTs; --rows is the table's size before them.
// --load read makes every query a SELECT of the whole table, --load write every one an INSERT.
// It skips, saying why, where mysqlslap, MariaDB or stunnel is not installed.
//
// The same binary runs an engine when started with --engine (driven over stdin/stdout).
#include "bench/RoadRig.h"
#include "tests/catalogue/ServerFixture.h"
#include "tests/e2e/Sockets.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace corvane;
using namespace corvane::bench;

namespace {

constexpr const char *slapProgram = "/usr/bin/mysqlslap";

struct Options {
  int rounds = 2;
  int queries = 4000;
  int rows = 2800;
  int relayQueues = -1;
  std::string load = "mixed";
};

// The threads of a process, from /proc; 0 once it is gone.
int threadsOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0)
      return std::atoi(line.c_str() + 8);
  return 0;
}

double cpuOf(const std::vector<pid_t> &pids) {
  double total = 0;
  for (pid_t pid : pids)
    total += cpuSeconds(pid);
  return total;
}

struct SlapRun {
  double perSecond = 0;
  double cpuPerQuery = 0; // µs, the relaying processes together
};

// One mysqlslap run of `clients` clients through `port`. Its clients run as threads of their
// own, made once the table is set up: the CPU of `relays` is counted while they exist.
std::optional<SlapRun> slapThrough(std::uint16_t port, int clients, const Options &options,
                                   const std::vector<pid_t> &relays, std::string &why) {
  const std::vector<std::string> argv{slapProgram,
                                      "--host=127.0.0.1",
                                      "--port=" + std::to_string(port),
                                      "--protocol=tcp",
                                      "--user=root",
                                      "--skip-ssl",
                                      "--concurrency=" + std::to_string(clients),
                                      "--iterations=1",
                                      "--number-of-queries=" + std::to_string(options.queries),
                                      "--auto-generate-sql",
                                      "--auto-generate-sql-load-type=" + options.load,
                                      "--auto-generate-sql-write-number=" +
                                          std::to_string(options.rows)};
  int out[2];
  if (::pipe(out) != 0)
    return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    ::close(out[1]);
    execute(argv);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::optional<double> poolStart, poolEnd;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    const int threads = threadsOf(pid);
    if (!poolStart && threads > 1)
      poolStart = cpuOf(relays);
    else if (poolStart && !poolEnd && threads == 1)
      poolEnd = cpuOf(relays);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string output;
  char piece[4096];
  for (ssize_t n; (n = ::read(out[0], piece, sizeof piece)) > 0;)
    output.append(piece, static_cast<std::size_t>(n));
  ::close(out[0]);
  std::smatch found;
  static const std::regex average(R"(Average number of seconds to run all queries: ([0-9.]+))");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      !std::regex_search(output, found, average) || std::atof(found[1].str().c_str()) <= 0) {
    why = output.substr(0, 400);
    return std::nullopt;
  }
  if (!poolStart || !poolEnd) {
    why = "the pool's run was too short to see";
    return std::nullopt;
  }
  SlapRun run;
  run.perSecond = options.queries / std::atof(found[1].str().c_str());
  run.cpuPerQuery = (*poolEnd - *poolStart) / options.queries * 1e6;
  return run;
}

int driverMain(const Options &options) {
  for (const char *program :
       {slapProgram, "/usr/sbin/mariadbd", "/usr/bin/mariadb-install-db", "/usr/bin/stunnel4"})
    if (::access(program, X_OK) != 0) {
      std::printf("db_pool_bench: skipped, %s is not installed\n", program);
      return 0;
    }
  auto database = testing::ServerFixture::start(testing::ServerFixture::Server::mariadb, 60);
  if (!database) {
    std::cerr << "db_pool_bench: " << database.error() << "\n";
    return 1;
  }
  const auto target = static_cast<std::uint16_t>((*database)->port());
  const auto home =
      std::filesystem::temp_directory_path() / ("corvane-db-bench-" + std::to_string(::getpid()));
  auto cleanUp = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  };
  Road road;
  std::string why;
  if (!road.start(home, target, options.relayQueues, why)) {
    std::cerr << "db_pool_bench: " << why << "\n";
    cleanUp();
    return 1;
  }
  Stunnel stunnel;
  // Ready once the server's greeting comes through the whole chain.
  if (!stunnel.start(home, target, [](std::uint16_t port) {
        e2e::Client client(port, 5.0);
        std::uint8_t header[4];
        return client.connected() && client.receiveExactly(header, sizeof header);
      })) {
    std::cerr << "db_pool_bench: stunnel did not start\n";
    road.quit();
    cleanUp();
    return 1;
  }
  std::printf("db pool bench: mysqlslap %s load, %d queries per run, %d rows before the run, %d "
              "interleaved rounds\n",
              options.load.c_str(), options.queries, options.rows, options.rounds);
  std::printf("cipher: road %s, stunnel ECDHE-PSK-CHACHA20-POLY1305 (TLS 1.2)\n",
              road.cipher.c_str());

  struct Path {
    std::string name;
    std::uint16_t port;
    std::vector<pid_t> relays;
  };
  std::vector<Path> paths{{"stunnel", stunnel.port, {stunnel.client->pid(), stunnel.server->pid()}},
                          {"road", road.port, {road.a->pid(), road.b->pid()}}};
  const std::vector<int> pools{32, 63};
  // Per path, per pool size.
  std::map<std::string, std::map<int, std::vector<double>>> rate, cpu;
  int failures = 0;
  for (int round = 0; round < options.rounds; ++round)
    for (int clients : pools)
      // Each path goes first in every other round, so that a drift of the machine's load
      // weighs on both alike.
      for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto &path = paths[(i + static_cast<std::size_t>(round)) % paths.size()];
        if (auto run = slapThrough(path.port, clients, options, path.relays, why)) {
          rate[path.name][clients].push_back(run->perSecond);
          cpu[path.name][clients].push_back(run->cpuPerQuery);
        } else {
          ++failures;
          std::cerr << "db_pool_bench: " << path.name << ", " << clients << " clients: " << why
                    << "\n";
        }
      }

  auto ratio = [](const std::vector<double> &x, const std::vector<double> &y) {
    return x.empty() || y.empty() ? 0.0 : median(x) / median(y);
  };
  std::printf("\nqueries/s (median (min–max)), CPU µs per query of both relaying processes\n");
  for (int clients : pools)
    for (const char *name : {"stunnel", "road"})
      std::printf("  %2d clients, %-8s %s  %7.1f\n", clients, name,
                  spread(rate[name][clients]).c_str(), median(cpu[name][clients]));
  std::printf("\nratios (medians)\n");
  for (int clients : pools) {
    std::printf("  road / stunnel, %d clients, queries/s     %.2f  (target ≥ 0.95)\n", clients,
                ratio(rate["road"][clients], rate["stunnel"][clients]));
    std::printf("  road / stunnel, %d clients, CPU per query %.2f\n", clients,
                ratio(cpu["road"][clients], cpu["stunnel"][clients]));
  }
  road.quit();
  cleanUp();
  return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--engine")
      return engineMain();
    auto next = [&]() -> long { return i + 1 < argc ? std::atol(argv[++i]) : 0; };
    if (arg == "--rounds")
      options.rounds = static_cast<int>(std::clamp(next(), 1L, 100L));
    else if (arg == "--queries")
      options.queries = static_cast<int>(std::clamp(next(), 100L, 1000000L));
    else if (arg == "--rows")
      options.rows = static_cast<int>(std::clamp(next(), 0L, 1000000L));
    else if (arg == "--relay-queues")
      options.relayQueues = static_cast<int>(std::clamp(next(), 0L, 64L));
    else if (arg == "--load" && i + 1 < argc &&
             (std::string_view(argv[i + 1]) == "mixed" || std::string_view(argv[i + 1]) == "read" ||
              std::string_view(argv[i + 1]) == "write"))
      options.load = argv[++i];
    else {
      std::cerr << "usage: " << argv[0]
                << " [--rounds N] [--queries N] [--rows N] [--relay-queues N] "
                   "[--load mixed|read|write]\n";
      return 2;
    }
  }
  return driverMain(options);
}
