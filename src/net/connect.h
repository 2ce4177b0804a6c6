// Connections and timed socket I/O: outgoing TCP connections, the one listening socket of FTP
// active mode, and reads and writes bounded by opt.timeout. Used by the HTTP and FTP clients
// and the transfer loop. Nothing here prints messages; errno is left for the caller.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "base/xfer_status.h"
#include "net/host.h"  // net_address

// Connects to `host` (name or dotted quad) on `port` (host byte order). On success `sock`
// holds the connected socket: NOERR. Otherwise HOSTFAIL (h_errno set), SOCKFAIL, CONNREFUSED
// or CONNFAIL (errno set); after a failed connect `sock` still owns the socket.
xfer_status make_connection(unique_fd& sock, const std::string& host, unsigned short port);

// Connects to the one address `address` on `port`, without a name lookup: NOERR, SOCKFAIL,
// CONNREFUSED or CONNFAIL (errno set; ETIME when the try's deadline came first); after a
// failed connect `sock` still owns the socket.
xfer_status connect_address(unique_fd& sock, const net_address& address, unsigned short port);

// The listening socket of FTP active mode, empty when there is none.
extern thread_local unique_fd msock;

// Opens `msock` on `*port` (0: the system chooses, and the chosen port is written back): on
// every local IPv4 address, or, given an IPv6 `local` address, on that address alone.
// BINDDONE, SOCKFAIL, BINDFAIL, PORTFAIL or LISTENFAIL.
xfer_status bindport(unsigned short* port, const net_address* local = nullptr);

// Waits up to opt.timeout seconds (0: only a connection already pending), and no longer than
// the try's deadline (errno ETIME), for a connection
// from `peer` on `msock` and accepts it into `sock`: ACCEPTDONE or ACCEPTFAIL (errno ETIMEDOUT
// when the time ran out). Connections from any other address are closed and the wait goes on
// within the same time. `msock` stays open.
xfer_status acceptport(unique_fd& sock, const net_address& peer);

// Closes the data connection `sock` (when open) and the listening socket.
void closeport(unique_fd& sock);

// The local IPv4 address (network byte order) of the connected socket `fd`, or nullopt.
std::optional<std::array<unsigned char, 4>> conaddr(int fd);

// The local address, or the peer's, of the connected socket `fd` (IPv4 or IPv6), or nullopt.
std::optional<net_address> local_address(int fd);
std::optional<net_address> peer_address(int fd);

// The text of an address: a dotted quad, or an IPv6 address without brackets ("::1").
std::string address_text(const net_address& address);

// Waits up to `seconds` for `fd` to become readable (for_write 0) or writable (non-zero).
// >0 ready (an error or hang-up on fd also counts as ready), 0 timed out, -1 error.
int select_fd(int fd, int seconds, int for_write);

// The deadline of the current try of a document. While one is in force, every timed wait of
// this thread (connecting, accepting, reading, writing) ends by it with errno ETIME, as if the
// peer had fallen silent; the idle time-out opt.timeout still bounds each wait on its own. It
// belongs to the thread, so transfers that run side by side each keep their own.
class try_deadline {
 public:
  // A deadline `length` from now; zero or less: none for this scope (an enclosing one stays).
  explicit try_deadline(std::chrono::milliseconds length);
  ~try_deadline();
  try_deadline(const try_deadline&) = delete;
  try_deadline& operator=(const try_deadline&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> saved_;
};

// Milliseconds left before this thread's deadline: -1 when there is none, 0 once it passed.
long long deadline_left_ms();

// Waits for `fd` as select_fd does, retrying interruptions and handling the log's signals; 0
// when ready, -1 with errno set (ETIMEDOUT when the idle time ran out, ETIME when the try's
// deadline did). opt.timeout 0: no idle limit.
int wait_ready(int fd, int for_write);

// One read of up to `len` bytes, waiting at most opt.timeout seconds (0: no limit) for data.
// >0 bytes read, 0 end of stream, -1 error or time-out (errno ETIMEDOUT, or ETIME past the
// try's deadline, even while data keeps coming). EINTR is retried.
int iread(int fd, char* buf, int len);

// Writes all `len` bytes, waiting at most opt.timeout seconds for each chunk to be accepted.
// >0 when everything was written, 0 when len <= 0 or nothing could be written, -1 on error
// or time-out (errno ETIMEDOUT). Callers test only for a negative result.
int iwrite(int fd, const char* buf, int len);
