/*
 * Runs the road benchmarks' helper processes: it forks engine and stunnel children on pipes and
 * reads their CPU time and memory from /proc. Each engine is this same binary running engineMain,
 * which reads one command line from stdin and always writes one answer line. Road::start is the
 * parent side of that exchange and must send start, pair, mirror, share, route and cipher in that
 * order, because each answer supplies the id, key or port the next command needs. Stunnel::start
 * builds a two-hop TLS-PSK chain and polls a caller's test until it passes. median and spread
 * summarise the measured samples.
 */
#include "bench/RoadRig.h"

#include "brimvale/foundation/PairKeys.h"
#include "brimvale/foundation/SecureChannel.h"
#include "brimvale/foundation/ServiceRecords.h"
#include "brimvale/network/RoadSteps.h"
#include "brimvale/platform/Connection.h"
#include "brimvale/platform/Crypto.h"
#include "brimvale/platform/MemorySecretStore.h"
#include "brimvale/platform/RegistryDnsSd.h"
#include "brimvale/platform/SerialQueue.h"
#include "tests/e2e/Engine.h"
#include "tests/support/LoopbackPorts.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace corvane::bench {

using namespace corvane::e2e;
using Clock = std::chrono::steady_clock;

namespace {

// The DNS-SD service type under which the mirror command publishes the other engine's
// announcement.
constexpr const char *serviceType = "_corvane._tcp";
// The share command shares a service under this id, and the route command looks the route up under
// it, so both must use the same id.
constexpr const char *benchServiceID = "B3AC0000-0000-4000-8000-000000000001";
// Stunnel::start returns false unless this path is executable.
constexpr const char *stunnelProgram = "/usr/bin/stunnel4";

} // namespace

// Returns 0 when the stat file can't be read or has no ')'. Searching for the last ')' still works
// when the command name itself holds spaces or parentheses.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')': state is field 3,
  // utime 14, stime 15.
  const auto end = text.rfind(')');
  if (end == std::string::npos)
    return 0;
  // Adding 2 skips the ')' and the space after it, so the first word read is field 3.
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  // index is the field number, and only fields 14 and 15 are added. For example, utime 250 and
  // stime 50 at 100 ticks per second give 3.0 s. The loop stops early if the line runs out of
  // words.
  for (int index = 3; index <= 15 && fields >> field; ++index)
    if (index >= 14)
      ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Returns the VmRSS figure in kB, because atol skips the spaces after the colon. It returns -1
// when no such line is read, as for a process that is gone.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0)
      return std::atol(line.c_str() + 6);
  return -1;
}

// execv takes argv[0] as a path and does no PATH search, so callers pass absolute paths. The char
// pointers point into `argv`, which outlives the call because execv returns only on failure.
void execute(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const auto &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// The `in` pipe carries the parent's writes to the child's stdin, and `out` carries the child's
// stdout back. If either pipe fails, the object is left with pid -1 and no streams.
Child::Child(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0)
    return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // The child inherits ROAD_BENCH_LOGS from the parent through fork. Only when it is unset does
    // stderr go to /dev/null.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0 && std::getenv("ROAD_BENCH_LOGS") == nullptr)
      ::dup2(null, 2);
    // After dup2, the child closes all four original pipe ends and keeps only 0 and 1. If it still
    // held in[1], its own stdin would never reach EOF when the parent closes to_.
    for (int fd : {in[0], in[1], out[0], out[1]})
      ::close(fd);
    // setenv after fork changes only the child's environment, which execv then passes on. These
    // entries are added to the inherited variables, not put in their place.
    for (const auto &[key, value] : env)
      ::setenv(key.c_str(), value.c_str(), 1);
    execute(argv);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent first closes the child's ends, so from_ reads EOF once the child exits. It then
  // wraps the two remaining ends in stdio streams.
  to_ = ::fdopen(in[1], "w");
  from_ = ::fdopen(out[0], "r");
}

// Closing to_ first gives the child EOF on stdin. SIGTERM and waitpid then end the child and reap
// it, so no zombie is left.
Child::~Child() {
  if (to_)
    std::fclose(to_);
  if (from_)
    std::fclose(from_);
  // pid_ is -1 both when a pipe failed and when fork failed, so neither case signals anything.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Writes the command with a newline and flushes it, so the child sees it at once. It then reads up
// to a newline or EOF and splits the answer on whitespace.
std::vector<std::string> Child::ask(const std::string &command) {
  std::fprintf(to_, "%s\n", command.c_str());
  std::fflush(to_);
  // An answer may be longer than any buffer (the steps of every connection).
  std::string line;
  char piece[4096];
  while (std::fgets(piece, sizeof piece, from_)) {
    line += piece;
    // fgets stops after a newline, so a piece ending in '\n' completes the answer. Shorter pieces
    // mean the line was longer than the buffer.
    if (!line.empty() && line.back() == '\n')
      break;
  }
  std::istringstream words(line);
  std::vector<std::string> answer;
  for (std::string word; words >> word;)
    answer.push_back(word);
  return answer;
}

// Holds at most one engine, made by start. pair, route and the error paths check for it, but share
// and cipher need start to have run first. Each command answers with exactly one line through say,
// whose endl flushes it, so the parent's fgets returns. Failures also answer, as a line that
// starts with "error".
int engineMain() {
  auto registry = DnsSdRegistry::create();
  auto dnsSd = RegistryDnsSd::create(registry);
  std::shared_ptr<Engine> engine;
  // Holds the mirror handles until engineMain returns, so the published announcements stay for as
  // long as commands are served.
  std::vector<std::unique_ptr<DnsSd::Handle>> mirrors;
  auto say = [](const std::string &line) { std::cout << line << std::endl; };
  // The steps of the road's connections as this engine's gateway ('g') and proxy ('p') see
  // them: " <side><step>:<steady clock ns>" each.
  struct StepLog {
    // The lock lets the step observers and the steps command use text without a race, whatever
    // thread calls onStep.
    std::mutex lock;
    std::string text;
  };
  // A shared_ptr, so every observer closure co-owns the log for as long as any copy of onStep
  // exists.
  auto steps = std::make_shared<StepLog>();
  // observer(side) returns a callback that appends one entry per step. For example, step 3 on the
  // gateway side at 123456789 ns adds " g3:123456789".
  auto observer = [steps](char side) {
    return [steps, side](RoadStep step) {
      const auto now =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
      std::lock_guard guard(steps->lock);
      steps->text += ' ';
      steps->text += side;
      steps->text += std::to_string(static_cast<int>(step)) + ":" + std::to_string(now.count());
    };
  };
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    // The count after the name is optional. If it is absent, the extraction fails and relayQueues
    // stays -1, which keeps the engine's default. "start MachineA 4" sets both the gateway and the
    // proxy to 4.
    if (command == "start") {
      std::string name;
      long relayQueues = -1;
      words >> name >> relayQueues;
      Engine::Options options;
      options.name = name;
      if (relayQueues >= 0) {
        options.gateway.relayQueues = static_cast<std::size_t>(relayQueues);
        options.proxy.relayQueues = static_cast<std::size_t>(relayQueues);
      }
      options.gateway.onStep = observer('g');
      options.proxy.onStep = observer('p');
      options.dnsSd = dnsSd;
      options.secrets = std::make_shared<MemorySecretStore>();
      // A fixed port: pairing restarts the gateway, and the other side's copy of the
      // announcement must still lead to it.
      options.gateway.preferredPort = corvane::testing::quietLoopbackPort();
      // Any earlier engine held in `engine` is replaced by the new one.
      engine = Engine::create(std::move(options));
      engine->start();
      if (!engine->waitUntil([](const auto &seen) { return seen.gatewayPort.has_value(); }, 30.0)) {
        say("error no gateway");
        continue;
      }
      // The answer is exactly four words: "engine", the device id, the base64 public key and the
      // gateway port. Road::start checks for that form.
      say("engine " + engine->deviceID() + " " + base64Encode(engine->identity().publicKey()) +
          " " + std::to_string(*engine->snapshot().gatewayPort));
    } else if (command == "pair") {
      // Expects an id, a name and a base64 key. It answers with an error when no engine exists or
      // the key does not decode.
      std::string id, name, key;
      words >> id >> name >> key;
      auto publicKey = base64Decode(key);
      if (!engine || !publicKey) {
        say("error cannot pair");
        continue;
      }
      engine->pairDirectly(id, name, *publicKey);
      say("paired");
    } else if (command == "mirror") {
      // The other engine's announcement, as this machine's browser would find it.
      std::string name, key;
      // The port is read as unsigned and narrowed to 16 bits when published.
      unsigned port = 0;
      words >> name >> key >> port;
      auto publicKey = base64Decode(key);
      if (!publicKey) {
        say("error bad key");
        continue;
      }
      // The handle is appended to mirrors, so the announcement outlives this command.
      mirrors.push_back(dnsSd->publish(advertisedService(name, serviceType, *publicKey),
                                       static_cast<std::uint16_t>(port)));
      say("mirrored");
    } else if (command == "share") {
      // Shares a list holding only the one Bench service, marked running, on the given port.
      unsigned port = 0;
      words >> port;
      SharedServiceInfo service;
      service.id = benchServiceID;
      service.name = "Bench";
      service.port = static_cast<int>(port);
      service.running = true;
      service.category = "Tool";
      engine->share({service});
      say("shared");
    } else if (command == "route") {
      std::string peer;
      words >> peer;
      // Pairs the peer's device id with the fixed service id, so the route found is for the share
      // the other engine made.
      const RouteKey key{peer, benchServiceID};
      if (engine &&
          engine->waitUntil([&](const auto &seen) { return seen.listeningPort(key).has_value(); },
                            30.0))
        say("route " + std::to_string(*engine->snapshot().listeningPort(key)));
      else
        say("error no route");
    } else if (command == "cipher") {
      // The suite this engine's client and the peer's gateway agree on.
      std::string peer, key;
      // Derives the pair's keys from this engine's identity and the peer's public key. It then
      // opens a control-mode client channel to the peer's gateway on the loopback port and answers
      // with the suite the two sides agreed on.
      unsigned port = 0;
      words >> peer >> key >> port;
      auto publicKey = base64Decode(key);
      std::optional<PairKeys> keys;
      if (publicKey)
        if (auto derived = PairKeys::deriveKeys(engine->identity(), *publicKey))
          keys = *derived;
      if (!keys) {
        say("error no keys");
        continue;
      }
      // The channel's completion runs on this queue, and answered.get() blocks the command loop
      // until the completion has set a value.
      auto queue = SerialQueue::create("bench.cipher");
      std::promise<std::string> answer;
      auto answered = answer.get_future();
      SecureChannel::openClient(
          Endpoint::hostPort(Endpoint::Host::loopbackIPv4(), static_cast<std::uint16_t>(port)),
          *keys, engine->deviceID(), Frame::Mode::control, std::nullopt, queue,
          [&answer](SecureChannel::OpenCompletion::argument_type result) {
            // A failed open still sets the promise, so the parent gets a single error line.
            if (!result) {
              answer.set_value("error " + describe(result.error()));
              return;
            }
            auto suite = (*result)->negotiatedCipherSuite();
            // The suite is written as "0x" and four uppercase hex digits, so 52396 becomes
            // "0xCCAC". When no suite is reported, 0 is used.
            char text[16];
            std::snprintf(text, sizeof text, "0x%04X", suite.value_or(0));
            (*result)->cancel();
            answer.set_value(std::string("cipher ") + text);
          });
      say(answered.get());
      // Waits for an empty block on the serial queue, so work queued before it has run before
      // answer and queue go out of scope.
      queue->sync([] {});
    } else if (command == "steps") {
      std::string text;
      {
        std::lock_guard guard(steps->lock);
        // exchange takes the log and leaves it empty, so each answer lists only the steps since
        // the previous one. When nothing happened, it is just "steps".
        text = std::exchange(steps->text, {});
      }
      say("steps" + text);
    } else if (command == "quit") {
      // quit sends no answer. EOF on stdin also ends the loop, since getline then fails.
      break;
    } else {
      say("error unknown command");
    }
  }
  // The engine is stopped only after the loop ends, before the process exits.
  if (engine)
    engine->stop();
  return 0;
}

// Gives each engine its own XDG config, data and runtime folders under home/<name>, so the two
// engines keep apart whatever they store there.
bool Road::start(const std::filesystem::path &home, std::uint16_t target, int relayQueues,
                 std::string &why) {
  auto environment = [&](const std::string &name) {
    std::map<std::string, std::string> env;
    for (const char *sub : {"config", "data", "runtime"}) {
      const auto path = home / name / sub;
      std::filesystem::create_directories(path);
      // Maps "config" to XDG_CONFIG_HOME, "data" to XDG_DATA_HOME and "runtime" to
      // XDG_RUNTIME_DIR.
      env[std::string("XDG_") + (std::string(sub) == "config" ? "CONFIG_HOME"
                                 : std::string(sub) == "data" ? "DATA_HOME"
                                                              : "RUNTIME_DIR")] = path.string();
    }
    return env;
  };
  // Both children are this same binary, found through /proc/self/exe and started with --engine.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  a = std::make_unique<Child>(std::vector<std::string>{self, "--engine"}, environment("a"));
  b = std::make_unique<Child>(std::vector<std::string>{self, "--engine"}, environment("b"));
  // A count of 4 appends " 4" to both start commands. A count of -1 appends nothing, so the
  // engines keep their default.
  const std::string relaySetting =
      relayQueues >= 0 ? " " + std::to_string(relayQueues) : std::string();
  auto aInfo = a->ask("start MachineA" + relaySetting);
  auto bInfo = b->ask("start MachineB" + relaySetting);
  if (aInfo.size() != 4 || bInfo.size() != 4 || aInfo[0] != "engine" || bInfo[0] != "engine") {
    why = "an engine did not start";
    return false;
  }
  // These are references into aInfo and bInfo, which live until the function returns.
  const std::string &aID = aInfo[1], &aKey = aInfo[2], &aPort = aInfo[3];
  const std::string &bID = bInfo[1], &bKey = bInfo[2];
  // Each engine pairs with the other's id and key. Each process makes its own DnsSdRegistry, so B
  // can find A's gateway only through the mirror of A's announcement and port.
  a->ask("pair " + bID + " MachineB " + bKey);
  b->ask("pair " + aID + " MachineA " + aKey);
  b->ask("mirror MachineA " + aKey + " " + aPort);
  // A shares the target port. The route command then waits on B for a listening port for A's share
  // and answers with it.
  a->ask("share " + std::to_string(target));
  auto route = b->ask("route " + aID);
  if (route.size() != 2 || route[0] != "route") {
    why = "B's proxy never offered A's share";
    return false;
  }
  // route[1] was written by std::to_string in engineMain, so stoi reads a plain number.
  port = static_cast<std::uint16_t>(std::stoi(route[1]));
  auto agreed = b->ask("cipher " + aID + " " + aKey + " " + aPort);
  // Keeps the second word of a two-word answer, and "unknown" otherwise.
  cipher = agreed.size() == 2 ? agreed[1] : "unknown";
  return true;
}

// engineMain sends no answer to quit, so each ask returns once the child has stopped its engine
// and exited, when fgets reads EOF.
void Road::quit() {
  if (a)
    a->ask("quit");
  if (b)
    b->ask("quit");
}

// Writes the PSK file as "identity:key" and limits it to owner read and write. The server stunnel
// listens on middle and connects to target, and the client listens on port and connects to middle.
bool Stunnel::start(const std::filesystem::path &home, std::uint16_t target,
                    const std::function<bool(std::uint16_t)> &ready) {
  if (::access(stunnelProgram, X_OK) != 0)
    return false;
  folder = home / "stunnel";
  std::filesystem::create_directories(folder);
  const auto secrets = folder / "psk.txt";
  {
    std::ofstream out(secrets);
    out << baselineIdentity << ":" << baselineKey << "\n";
  }
  std::filesystem::permissions(secrets, std::filesystem::perms::owner_read |
                                            std::filesystem::perms::owner_write);
  port = corvane::testing::quietLoopbackPort();
  const std::uint16_t middle = corvane::testing::quietLoopbackPort(port);
  auto config = [&](const std::string &name, bool isClient, std::uint16_t accept,
                    std::uint16_t connect) {
    const auto path = folder / (name + ".conf");
    std::ofstream out(path);
    // foreground = yes keeps stunnel from daemonising, so the forked pid stays the process that
    // the destructor's SIGTERM reaches.
    out << "foreground = yes\npid =\nsyslog = no\ndebug = 3\n"
        << "[" << name << "]\n"
        << "client = " << (isClient ? "yes" : "no") << "\n"
        << "accept = 127.0.0.1:" << accept << "\nconnect = 127.0.0.1:" << connect << "\n"
        << "PSKsecrets = " << secrets.string() << "\n"
        << "ciphers = ECDHE-PSK-CHACHA20-POLY1305\n"
        << "sslVersionMin = TLSv1.2\nsslVersionMax = TLSv1.2\n"
        << "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
    return path.string();
  };
  server = std::make_unique<Child>(
      std::vector<std::string>{stunnelProgram, config("server", false, middle, target)},
      std::map<std::string, std::string>{});
  client = std::make_unique<Child>(
      std::vector<std::string>{stunnelProgram, config("client", true, port, middle)},
      std::map<std::string, std::string>{});
  // Calls ready with the front port every 100 ms and gives up after 30 s.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (ready(port))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Takes values by value, so sorting leaves the caller's copy unchanged. {3,1,2} gives 2, and
// {4,1,3,2} gives (2+3)/2 = 2.5.
double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// {2,4,9} gives "     4.0  (2.0–9.0, n=3)". With no samples, it reports "failed", since no run
// succeeded.
std::string spread(const std::vector<double> &values) {
  if (values.empty())
    return "failed";
  char text[128];
  std::snprintf(text, sizeof text, "%8.1f  (%.1f–%.1f, n=%zu)", median(values),
                *std::min_element(values.begin(), values.end()),
                *std::max_element(values.begin(), values.end()), values.size());
  return text;
}

} // namespace corvane::bench
