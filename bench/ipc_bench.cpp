// hello.ping round trips per second against the real ombrix-service on 127.0.0.1:17374, over one
// connection and over 100 at once, and the same against a trivial asio line-echo server running
// in this process on 127.0.0.1:17375, so the ratio shows what the service costs over the bare
// socket. Run it in a network namespace of its own (see bench/README.md); it starts the service
// with a private temporary home and stops it at the end.
//
//   OMBRIX_SERVICE_EXE  the service to measure (default: ../ombrix-service beside this program)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/streambuf.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "platform/process.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr unsigned short kServicePort = 17374;
constexpr unsigned short kEchoPort = 17375;
const std::string kPing = "{\"v\":1,\"type\":\"hello.ping\",\"id\":\"b1\"}\n";

// A blocking loopback client that reads reply lines.
class Client {
 public:
  explicit Client(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(Client&& other) noexcept : fd_(other.fd_), buffer_(std::move(other.buffer_)) { other.fd_ = -1; }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool round_trip(const std::string& line) {
    if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return false;
    for (;;) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        buffer_.erase(0, nl + 1);
        return true;
      }
      char chunk[4096];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

std::optional<Client> connect_when_up(unsigned short port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    Client c(port);
    if (c.ok()) return std::optional<Client>(std::move(c));
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

// The bare socket: each line read is written straight back.
asio::awaitable<void> echo_session(asio::ip::tcp::socket socket) {
  asio::streambuf buffer;
  std::error_code ec;
  for (;;) {
    std::size_t n = co_await asio::async_read_until(socket, buffer, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    co_await asio::async_write(socket, buffer.data(), asio::transfer_exactly(n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    buffer.consume(n);
  }
}

asio::awaitable<void> echo_listener(asio::ip::tcp::acceptor acceptor) {
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    auto executor = socket.get_executor();
    asio::co_spawn(asio::make_strand(executor), echo_session(std::move(socket)), asio::detached);
  }
}

void round_trips(benchmark::State& state, unsigned short port) {
  std::optional<Client> client = connect_when_up(port, 5s);
  if (!client) {
    state.SkipWithError("cannot connect");
    return;
  }
  for (auto _ : state) {
    if (!client->round_trip(kPing)) {
      state.SkipWithError("connection lost");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ServicePing(benchmark::State& state) { round_trips(state, kServicePort); }
void BM_EchoPing(benchmark::State& state) { round_trips(state, kEchoPort); }

BENCHMARK(BM_ServicePing)->Threads(1)->Threads(100)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EchoPing)->Threads(1)->Threads(100)->UseRealTime()->MinTime(2.0);

fs::path service_exe() {
  if (const char* e = std::getenv("OMBRIX_SERVICE_EXE")) return e;
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "ombrix-service";
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (Client(kServicePort).ok()) {
    std::fprintf(stderr, "something already listens on 127.0.0.1:%u; run this in its own network namespace\n",
                 kServicePort);
    return 1;
  }

  std::random_device rd;
  fs::path home = fs::temp_directory_path() / ("ombrix-bench-" + std::to_string(rd()));
  for (const char* sub : {"appdata", "localappdata", "tmp", "home"}) fs::create_directories(home / sub);
  platform::SpawnOptions o;
  o.program = service_exe();
  o.env_set = {{"APPDATA", (home / "appdata").string()},   {"LOCALAPPDATA", (home / "localappdata").string()},
               {"HOME", (home / "home").string()},         {"TMPDIR", (home / "tmp").string()},
               {"QT_QPA_PLATFORM", "offscreen"},           {"OMBRIX_AGENT_CORE", "0"}};
  o.in = o.out = o.err = platform::StdStream::Null;
  auto [child, error] = platform::spawn(o);
  if (!child) {
    std::fprintf(stderr, "cannot start %s: %s\n", o.program.c_str(), error.c_str());
    return 1;
  }
  if (!connect_when_up(kServicePort, 20s)) {
    std::fprintf(stderr, "the service did not start listening\n");
    ::kill(child->pid, SIGKILL);
    return 1;
  }

  // The echo server gets as many threads as the service's runtime.
  asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  asio::ip::tcp::acceptor acceptor(pool, {asio::ip::make_address_v4("127.0.0.1"), kEchoPort});
  asio::co_spawn(pool, echo_listener(std::move(acceptor)), asio::detached);

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  ::kill(child->pid, SIGTERM);
  platform::wait_process(child->pid);
  std::error_code ec;
  fs::remove_all(home, ec);
  pool.stop();
  pool.join();
  return 0;
}
