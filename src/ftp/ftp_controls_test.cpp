#include "ftp/ftp_controls.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A logged-in session stand-in: one end of a socket pair, the other end (the "server") kept
// by the test so that it can close it.
struct fake_session {
  lent_control control;
  unique_fd server;
};

fake_session open_session(const std::string& dir) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  fake_session s;
  s.control.con = std::make_unique<ftp_session>();
  s.control.con->control.reset(fds[0]);
  rbuf_initialize(s.control.con->rb, fds[0]);
  s.control.dir = dir;
  s.server.reset(fds[1]);
  return s;
}

TEST(ControlShelf, GivenBackSessionIsLentAgainInItsDirectory) {
  control_shelf shelf;
  lent_control c;
  ASSERT_EQ(shelf.try_borrow("k", 3, c), lend_outcome::open_new);
  fake_session s = open_session("Lpub");
  const int fd = s.control.con->rb.fd;
  shelf.give_back("k", std::move(s.control), false);
  lent_control again;
  ASSERT_EQ(shelf.try_borrow("k", 3, again), lend_outcome::lent);
  EXPECT_EQ(again.con->rb.fd, fd);
  EXPECT_EQ(again.dir, "Lpub");
  EXPECT_EQ(shelf.open_count("k"), 1);
  // Another user's or server's sessions are not lent for this key.
  lent_control other;
  EXPECT_EQ(shelf.try_borrow("other", 3, other), lend_outcome::open_new);
}

TEST(ControlShelf, NeverMoreOpenThanTheCap) {
  control_shelf shelf;
  lent_control a, b, c;
  EXPECT_EQ(shelf.try_borrow("k", 2, a), lend_outcome::open_new);
  EXPECT_EQ(shelf.try_borrow("k", 2, b), lend_outcome::open_new);
  EXPECT_EQ(shelf.try_borrow("k", 2, c), lend_outcome::full);
  shelf.give_back("k", lent_control{}, false);  // that login failed: no longer open
  EXPECT_EQ(shelf.try_borrow("k", 2, c), lend_outcome::open_new);
}

TEST(ControlShelf, TurnedAwayLoginCapsSessionsAtThoseAccepted) {
  control_shelf shelf;
  lent_control a, b;
  ASSERT_EQ(shelf.try_borrow("k", 5, a), lend_outcome::open_new);
  ASSERT_EQ(shelf.try_borrow("k", 5, b), lend_outcome::open_new);
  shelf.give_back("k", lent_control{}, true);  // the second login was refused
  EXPECT_EQ(shelf.accepted("k"), 1);
  lent_control c;
  EXPECT_EQ(shelf.try_borrow("k", 5, c), lend_outcome::full);
  // A server that refuses the only one beside the walk's: files go back to the walk.
  shelf.give_back("k", lent_control{}, true);
  EXPECT_EQ(shelf.accepted("k"), 0);
  EXPECT_EQ(shelf.try_borrow("k", 5, c), lend_outcome::none);
}

TEST(ControlShelf, SessionTheServerClosedIsNotLent) {
  control_shelf shelf;
  lent_control c;
  ASSERT_EQ(shelf.try_borrow("k", 1, c), lend_outcome::open_new);
  fake_session s = open_session("");
  shelf.give_back("k", std::move(s.control), false);
  s.server.reset();  // the server ends the idle session
  lent_control next;
  EXPECT_EQ(shelf.try_borrow("k", 1, next), lend_outcome::open_new);
  EXPECT_EQ(next.con, nullptr);
}

TEST(ControlShelf, LastWalkClosesIdleSessions) {
  control_shelf shelf;
  shelf.walk_begins("k");
  shelf.walk_begins("k");
  lent_control c;
  ASSERT_EQ(shelf.try_borrow("k", 1, c), lend_outcome::open_new);
  fake_session s = open_session("");
  shelf.give_back("k", std::move(s.control), false);
  shelf.walk_ends("k");
  EXPECT_EQ(shelf.open_count("k"), 1);
  shelf.walk_ends("k");
  EXPECT_EQ(shelf.open_count("k"), 0);
  char byte;
  EXPECT_EQ(read(s.server.get(), &byte, 1), 0);  // the server sees the session end
}

}  // namespace
