// The reference echo server: libevent, one thread, bufferevents.
//
//   bench_echo_libevent PORT [BACKLOG]
#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Listens on loopback and sends the bytes each client writes back to that client. The listener,
// the two signal events and the clients' bufferevents share one event base, so their callbacks run
// in turn on the thread inside event_base_dispatch and need no locks. A signal ends that loop, and
// main then frees its own objects, the base last.
constexpr int kBacklog = 4096;

void OnRead(bufferevent* bev, void*) {
  // Moves the received chains to the output without copying.
  evbuffer_add_buffer(bufferevent_get_output(bev), bufferevent_get_input(bev));
}

void OnEvent(bufferevent* bev, short events, void*) {
  if (events & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) bufferevent_free(bev);
}

void OnAccept(evconnlistener* listener, evutil_socket_t fd, sockaddr*, int, void*) {
  event_base* base = evconnlistener_get_base(listener);
  bufferevent* bev = bufferevent_socket_new(base, fd, BEV_OPT_CLOSE_ON_FREE);
  // Without a bufferevent nothing owns fd yet, so it has to be closed here.
  if (!bev) {
    evutil_closesocket(fd);
    return;
  }
  bufferevent_setcb(bev, OnRead, nullptr, OnEvent, nullptr);
  // A new bufferevent has reading disabled; without EV_READ, OnRead would not run.
  bufferevent_enable(bev, EV_READ | EV_WRITE);
}

void OnSignal(evutil_socket_t, short, void* arg) { event_base_loopbreak(static_cast<event_base*>(arg)); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_echo_libevent PORT\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  // A missing, zero or non-numeric BACKLOG gives 4096, while "512" gives 512.
  const int backlog = argc > 2 && std::atoi(argv[2]) > 0 ? std::atoi(argv[2]) : kBacklog;
  event_base* base = event_base_new();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  evconnlistener* listener =
      evconnlistener_new_bind(base, OnAccept, nullptr, LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, backlog,
                              reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  if (!listener) {
    std::perror("bench_echo_libevent: bind");
    return 1;
  }
  event* term = evsignal_new(base, SIGTERM, OnSignal, base);
  event* intr = evsignal_new(base, SIGINT, OnSignal, base);
  event_add(term, nullptr);
  event_add(intr, nullptr);
  std::printf("LISTENING %d\n", port);
  // A piped stdout is block-buffered, so a waiting parent would not see the line without this
  // flush.
  std::fflush(stdout);
  event_base_dispatch(base);
  event_free(term);
  event_free(intr);
  evconnlistener_free(listener);
  event_base_free(base);
  return 0;
}
