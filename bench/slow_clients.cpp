// bench-slow-clients: many clients that send a request header one byte a
// second, and one normal client asking for /state meanwhile.
//
// It connects -clients sockets to 127.0.0.1:-port, feeds each one header byte
// per second (never finishing the header), and notes when the server closes
// each. A second thread opens a fresh connection every -probe-ms and times a
// whole GET /state. After -duration seconds (or once every slow client is
// closed and one more second has passed) it prints key=value lines. No
// figure is judged here: the scripts compare them with their targets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/args.h"

namespace {

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Probe {
  bool ok = false;
  double seconds = 0;
};

// One whole GET /state on a fresh connection; gives up after 10 s.
Probe GetState(int port) {
  Probe p;
  double t0 = bench::Seconds();
  int fd = Connect(port);
  if (fd < 0) return p;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  std::string resp;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      resp.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  p.seconds = bench::Seconds() - t0;
  size_t body = resp.find("\r\n\r\n");
  p.ok = resp.rfind("HTTP/1.1 200", 0) == 0 && body != std::string::npos &&
         resp.find("\"waiting\"", body) != std::string::npos;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args args(argc, argv, {{"port", "47821"}, {"clients", "200"}, {"duration", "9"}, {"probe-ms", "200"}});
  const int port = static_cast<int>(args.Int("port"));
  const int clients = static_cast<int>(args.Int("clients"));
  const double duration = args.Num("duration");

  // A header that never ends within the run: one byte a second.
  std::string header = "GET /state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
  header.append(64, 'a');

  struct Slow {
    int fd = -1;
    double opened = 0;
    double closed = -1;
    size_t sent = 0;
    bool answered = false;  // the server wrote something before closing
  };
  std::vector<Slow> slow(static_cast<size_t>(clients));
  int connectFailures = 0;
  const double start = bench::Seconds();
  for (auto& s : slow) {
    s.fd = Connect(port);
    s.opened = bench::Seconds();
    if (s.fd < 0) ++connectFailures;
  }

  std::atomic<bool> stop = false;
  std::vector<Probe> probes;
  std::thread prober([&] {
    const auto every = std::chrono::milliseconds(args.Int("probe-ms"));
    while (!stop) {
      auto next = std::chrono::steady_clock::now() + every;
      probes.push_back(GetState(port));
      std::this_thread::sleep_until(next);
    }
  });

  double nextByte = start;
  for (;;) {
    double now = bench::Seconds();
    int open = 0;
    for (auto& s : slow) open += s.fd >= 0 && s.closed < 0;
    double lastClose = 0;
    for (auto& s : slow) lastClose = std::max(lastClose, s.closed);
    if (now - start >= duration || (open == 0 && now - lastClose >= 1.0)) break;

    if (now >= nextByte) {
      for (auto& s : slow) {
        if (s.fd < 0 || s.closed >= 0) continue;
        char c = header[s.sent % header.size()];
        if (::send(s.fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++s.sent;
      }
      nextByte += 1.0;
    }
    std::vector<pollfd> pfds;
    std::vector<Slow*> who;
    for (auto& s : slow) {
      if (s.fd < 0 || s.closed >= 0) continue;
      pfds.push_back({s.fd, POLLIN | POLLRDHUP, 0});
      who.push_back(&s);
    }
    int wait = static_cast<int>(std::max(0.0, std::min(nextByte - now, 0.1)) * 1000) + 1;
    if (::poll(pfds.data(), pfds.size(), wait) <= 0) continue;
    for (size_t i = 0; i < pfds.size(); ++i) {
      if (!pfds[i].revents) continue;
      char buf[4096];
      ssize_t n = ::recv(pfds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        who[i]->answered = true;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      who[i]->closed = bench::Seconds();
    }
  }
  stop = true;
  prober.join();

  std::vector<double> closeTimes;
  int answered = 0;
  size_t maxSent = 0;
  for (auto& s : slow) {
    if (s.fd < 0) continue;
    if (s.closed >= 0) closeTimes.push_back(s.closed - s.opened);
    answered += s.answered;
    maxSent = std::max(maxSent, s.sent);
    ::close(s.fd);
  }
  std::vector<double> probeTimes;
  int probeFailures = 0, over1s = 0;
  for (auto& p : probes) {
    if (!p.ok) ++probeFailures;
    probeTimes.push_back(p.seconds);
    over1s += p.seconds > 1.0;
  }
  std::printf("clients=%d\nconnect_failures=%d\nclosed=%zu\nstill_open=%zu\nanswered=%d\nmax_bytes_sent=%zu\n", clients,
              connectFailures, closeTimes.size(), slow.size() - closeTimes.size() - connectFailures, answered, maxSent);
  std::printf("close_s_min=%.3f\nclose_s_median=%.3f\nclose_s_max=%.3f\n",
              closeTimes.empty() ? -1 : *std::min_element(closeTimes.begin(), closeTimes.end()), Median(closeTimes),
              closeTimes.empty() ? -1 : *std::max_element(closeTimes.begin(), closeTimes.end()));
  std::printf("probes=%zu\nprobe_failures=%d\nprobe_ms_median=%.1f\nprobe_ms_max=%.1f\nprobes_over_1s=%d\n", probes.size(),
              probeFailures, Median(probeTimes) * 1000,
              probeTimes.empty() ? -1 : *std::max_element(probeTimes.begin(), probeTimes.end()) * 1000, over1s);
  return 0;
}
