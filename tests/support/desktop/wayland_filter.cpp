/*
 * Relays Wayland traffic on one background thread between accepted clients and connections to the
 * session's compositor, leaving the hidden globals' announcements out on the way down. Each
 * direction has a Stream that gathers bytes and descriptors, cuts whole messages out of them and
 * sends those on. The upward pass notes which object ids are registries, and the downward pass
 * uses these ids to tell an announcement from other events. The socket and the eventfd must exist
 * before the thread starts, and the destructor wakes and joins the thread before it closes them.
 */
#include "support/desktop/wayland_filter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>

namespace quor::desktop::wl {

namespace {

// libwayland takes at most this many descriptors with one message batch.
constexpr std::size_t kMaxFds = 28;

// Returns a connected descriptor that the caller must close, or -1. A failed socket() shows up in
// connect(), which fails on -1 as well.
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the field holds keeps the zero of addr{} as the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies the word because an offset into the string need not be aligned. The wire uses the host's
// byte order, so nothing is swapped; the caller must know that four bytes are there.
std::uint32_t word(const std::string& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// One direction of one client's connection: bytes cut into whole messages.
struct Stream {
  // May end in part of a message, which stays here until later reads complete it.
  std::string bytes;
  // Received but not yet passed on; the Stream owns these and closes what is left.
  std::deque<int> fds;

  // Reads what is there; false at the end or on an error.
  bool read_from(int fd) {
    char buf[8192];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 64)];
    iovec iov{buf, sizeof(buf)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    if (n <= 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // cmsg_len counts the header too: with two descriptors it is CMSG_LEN(8), so 8 bytes remain
      // and the count is 2.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int received;
        std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        fds.push_back(received);
      }
    }
    bytes.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // The next whole message, if one is there.
  bool next(std::string& message) {
    if (bytes.size() < 8) return false;
    // The second header word holds the size in its upper half and the opcode in its lower:
    // 0x000C0001 is a 12-byte message with opcode 1.
    const std::size_t size = word(bytes, 4) >> 16;
    // The size includes the 8-byte header. A size of 0 must not get through: it would erase
    // nothing and keep the callers' loops running forever.
    if (size < 8 || bytes.size() < size) return false;
    message = bytes.substr(0, size);
    bytes.erase(0, size);
    return true;
  }

  // Sends the messages with the descriptors received so far: a descriptor
  // reaches the other side no later than the message that carries it.
  bool send_to(int fd, const std::string& out) {
    std::size_t sent = 0;
    // With no whole message to send, the loop is skipped and the descriptors stay queued for a
    // later call.
    while (sent < out.size()) {
      std::vector<int> batch;
      // With 30 descriptors queued, the first pass sends 28 with a single byte and the second
      // sends the other 2 with the remaining bytes.
      while (!fds.empty() && batch.size() < kMaxFds) {
        batch.push_back(fds.front());
        fds.pop_front();
      }
      // More descriptors than one batch: the rest go with the next byte.
      const std::size_t len = fds.empty() ? out.size() - sent : 1;
      iovec iov{const_cast<char*>(out.data() + sent), len};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
      if (!batch.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * batch.size());
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * batch.size());
        std::memcpy(CMSG_DATA(c), batch.data(), sizeof(int) * batch.size());
      }
      // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the whole test
      // process.
      const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
      // The kernel holds its own references to descriptors in flight, so our copies are closed
      // whether or not the send worked.
      for (int b : batch) ::close(b);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  ~Stream() {
    for (int f : fds) ::close(f);
  }
};

// Owns both sockets of one client, so destroying it hangs up on the client and the compositor
// together.
struct Client {
  int client = -1, server = -1;
  Stream up, down;                          // client to compositor, and back
  std::set<std::uint32_t> registries;       // ids of the client's registries
  std::set<std::uint32_t> hidden_names;     // the hidden globals' names
  ~Client() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  // Returns false when either side is gone, which makes run() drop the client. Object 1 is the
  // display, and its request 1 carries the new registry's id in the first argument.
  bool pass_up() {
    if (!up.read_from(client)) return false;
    std::string out, m;
    while (up.next(m)) {
      // wl_display.get_registry(new_id)
      if (word(m, 0) == 1 && (word(m, 4) & 0xffff) == 1 && m.size() >= 12) registries.insert(word(m, 8));
      out += m;
    }
    // Sent after the ids are noted, so the compositor cannot answer on a registry that pass_down()
    // does not know yet.
    return up.send_to(server, out);
  }

  bool pass_down(const std::vector<std::string>& hidden) {
    if (!down.read_from(server)) return false;
    std::string out, m;
    while (down.next(m)) {
      const std::uint32_t opcode = word(m, 4) & 0xffff;
      if (registries.count(word(m, 0)) && m.size() >= 16) {
        const std::uint32_t name = word(m, 8);
        if (opcode == 0) {  // global(name, interface, version)
          // The length counts the terminating zero: "wl_seat" comes as 8, and the 7 characters
          // before the zero are compared. A length reaching past the message gives an empty name.
          const std::uint32_t len = word(m, 12);
          const std::string interface = len > 0 && 16 + len <= m.size() ? m.substr(16, len - 1) : "";
          if (std::find(hidden.begin(), hidden.end(), interface) != hidden.end()) {
            hidden_names.insert(name);
            continue;
          }
        } else if (opcode == 1 && hidden_names.count(name)) {  // global_remove(name)
          continue;
        }
      }
      out += m;
    }
    return down.send_to(client, out);
  }
};

}  // namespace

// Without a runtime directory, or when bind() or listen() fails, no thread starts and listening()
// stays false.
RegistryFilter::RegistryFilter(std::string name, std::vector<std::string> hidden)
    : name_(std::move(name)), hidden_(std::move(hidden)) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime) return;
  // A socket file left under this path would make bind() fail, so it is removed first.
  path_ = std::string(runtime) + "/" + name_;
  ::unlink(path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

// The join has to come before the closes, because run() polls both descriptors until it returns.
RegistryFilter::~RegistryFilter() {
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)::write(stop_fd_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void RegistryFilter::run() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const std::string upstream = std::string(runtime ? runtime : "") + "/" + (display ? display : "wayland-0");
  std::vector<std::unique_ptr<Client>> clients;
  for (;;) {
    // Rebuilt every round, since clients come and go between polls.
    std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& c : clients) {
      fds.push_back({c->client, POLLIN, 0});
      fds.push_back({c->server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      auto c = std::make_unique<Client>();
      c->client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // If the compositor cannot be reached, c is destroyed at the end of the block and the client
      // sees its connection closed.
      c->server = c->client >= 0 ? connect_to(upstream) : -1;
      if (c->server >= 0) clients.push_back(std::move(c));
    }
    std::vector<Client*> gone;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      Client* c = clients[i].get();
      const pollfd& from_client = fds[2 + 2 * i];
      const pollfd& from_server = fds[3 + 2 * i];
      bool alive = true;
      // Hang-ups and errors are read as well: the failing read is what ends the client, and
      // ignoring them would make poll() return at once forever.
      if (from_client.revents & (POLLIN | POLLHUP | POLLERR)) alive = c->pass_up();
      if (alive && (from_server.revents & (POLLIN | POLLHUP | POLLERR))) alive = c->pass_down(hidden_);
      if (!alive) gone.push_back(c);
    }
    std::erase_if(clients, [&](const auto& c) { return std::find(gone.begin(), gone.end(), c.get()) != gone.end(); });
  }
}

}  // namespace quor::desktop::wl
