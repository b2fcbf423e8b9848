// VantorixLHMService: the hardware-sensor program the service starts as its
// child. Usage: VantorixLHMService <service process id>
//
// It listens on PipeFolder()/VantorixLHMService (SOCK_SEQPACKET, mode 0600,
// peers must be the service's user or root), answers "BATCH:ALL\n" with one
// message holding the six sections, exits on "SHUTDOWN\n", on SIGTERM and as
// soon as the service process is gone.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Core/shared-utils/product_names.h"
#include "Platform/local_socket.h"
#include "Platform/paths.h"
#include "Platform/programs/lhm-service/answer_writer.h"
#include "Platform/programs/lhm-service/sensor_reader.h"

namespace {

using vantorix::platform::MessageListener;
using vantorix::platform::MessageSocket;

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

bool ParentAlive(pid_t parent) {
  if (::getppid() != parent) return false;  // re-parented: the service is gone
  return ::kill(parent, 0) == 0 || errno == EPERM;
}

bool TrustedPeer(const MessageSocket& socket) {
  const auto peer = socket.Peer();
  return peer && (peer->uid == 0 || peer->uid == ::getuid());
}

void SendAnswer(MessageSocket& client, const std::string& answer) {
  // One answer is one message: the send buffer must hold all of it.
  const int wanted = static_cast<int>(answer.size() * 2 + 65536);
  client.SetSendBufferBytes(wanted);
  if (client.Send(answer) == EMSGSIZE) {
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof(wanted));
    client.Send(answer);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <service process id>\n", argv[0]);
    return 2;
  }
  pid_t parent = 0;
  const std::string_view arg = argv[1];
  const auto [ptr, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), parent);
  if (ec != std::errc() || ptr != arg.data() + arg.size() || parent <= 1) {
    std::fprintf(stderr, "invalid service process id: %s\n", argv[1]);
    return 2;
  }
  // Die with the thread that started us; then check that the service did not
  // go before the request took effect.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (!ParentAlive(parent)) return 0;

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int error = 0;
  MessageListener listener =
      MessageListener::Listen(vantorix::platform::PipeFolder() / Vantorix::kSensorServiceName, &error);
  if (!listener.IsOpen()) {
    std::fprintf(stderr, "cannot listen on the sensor socket: %s\n", std::strerror(error));
    return 1;
  }

  vantorix::lhm_service::SensorReader reader;
  std::vector<MessageSocket> clients;
  constexpr std::size_t kMaxClients = 8;
  bool shutdown = false;
  while (!shutdown && !g_stop) {
    std::vector<pollfd> fds;
    fds.push_back({listener.Fd(), POLLIN, 0});
    for (const auto& c : clients) fds.push_back({c.Fd(), POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), 500);
    if (!ParentAlive(parent)) break;
    if (ready <= 0) continue;

    if (fds[0].revents & POLLIN) {
      MessageSocket client = listener.Accept();
      if (client.IsOpen()) {
        if (TrustedPeer(client) && clients.size() < kMaxClients) clients.push_back(std::move(client));
      }
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      MessageSocket& client = clients[i - 1];
      int rc = 0;
      const std::string request = client.Receive(std::chrono::milliseconds(0), 256, &rc);
      if (rc != 0) {
        client.Close();
        continue;
      }
      if (request == "BATCH:ALL\n") {
        SendAnswer(client, vantorix::lhm_service::WriteAnswer(reader.Read()));
      } else if (request == "SHUTDOWN\n") {
        shutdown = true;
        break;
      }
    }
    std::erase_if(clients, [](const MessageSocket& c) { return !c.IsOpen(); });
  }
  listener.Close();
  return 0;
}
