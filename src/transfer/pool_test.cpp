#include "transfer/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(JobPlaces, DepthFirstOrder) {
  job_order a = place_under(nullptr, 0);
  job_order b = place_under(nullptr, 1);
  job_order a0 = place_under(a, 0);
  job_order a1 = place_under(a, 1);
  job_order a0x = place_under(a0, 7);
  struct row {
    job_order first, second;
    bool before;
  };
  const row rows[] = {
      {a, b, true},   {b, a, false},   {a, a0, true},    {a0, a, false},
      {a0, a1, true}, {a0x, a1, true}, {a1, a0x, false}, {a0x, b, true},
      {a1, b, true},  {a, a, false},   {a0x, a0, false}, {a0, a0x, true},
  };
  for (const row& r : rows) EXPECT_EQ(place_before(*r.first, *r.second), r.before);
}

// A pool whose one worker is held by a first job until `release`, so that the jobs queued
// meanwhile start in the pool's order.
struct held_pool {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> started;
  transfer_pool pool{1, 1};
  job_ticket first = pool.submit("h", nullptr, [g = gate] { g.wait(); });

  std::function<void()> note(const std::string& name) {
    return [this, name] {
      std::lock_guard<std::mutex> lock(mutex);
      started.push_back(name);
    };
  }
};

TEST(TransferPool, StartsByPlaceThenUrgentFirst) {
  held_pool p;
  job_order page = place_under(nullptr, 0);
  job_order later_page = place_under(nullptr, 1);
  p.pool.submit("h", place_under(later_page, 0), p.note("later page's link"));
  p.pool.submit("h", place_under(page, 1), p.note("second link"));
  job_order moved_place = place_under(later_page, 1);
  job_ticket moved = p.pool.submit("h", moved_place, p.note("moved link"));
  p.pool.submit("h", place_under(page, 0), p.note("first link"));
  job_ticket urgent = p.pool.submit("h", place_under(later_page, 5), p.note("urgent"), true);
  job_ticket hurried = p.pool.submit("h", place_under(later_page, 9), p.note("hurried"));
  p.pool.hurry(hurried);
  // The walk met the moved link on the first page, after its second link.
  p.pool.move_places({{moved_place, page, 2}});
  p.release.set_value();
  p.pool.wait(moved);
  p.pool.wait(urgent);
  p.pool.wait(p.pool.submit("h", place_under(nullptr, 9), [] {}));  // after every other job
  EXPECT_EQ(p.started, (std::vector<std::string>{"urgent", "hurried", "first link", "second link",
                                                 "moved link", "later page's link"}));
}

TEST(TransferPool, MovedPlacesTakeTheirSubtreeAlong) {
  held_pool p;
  job_order page = place_under(nullptr, 0);
  job_order other = place_under(nullptr, 1);
  job_order fetched_ahead = place_under(other, 0);  // a page found under `other` first
  p.pool.submit("h", place_under(page, 3), p.note("page's link"));
  job_ticket last = p.pool.submit("h", place_under(fetched_ahead, 0), p.note("its link"));
  p.pool.move_places({{fetched_ahead, page, 1}});  // the walk meets it on `page`, earlier
  // A move under its own subtree would make a loop: refused.
  p.pool.move_places({{page, place_under(fetched_ahead, 2), 0}});
  p.release.set_value();
  p.pool.wait(last);
  p.pool.wait(p.pool.submit("h", nullptr, [] {}));
  EXPECT_EQ(p.started, (std::vector<std::string>{"its link", "page's link"}));
}

TEST(TransferPool, NeverMoreJobsForOneHostThanItsCap) {
  std::mutex mutex;
  std::map<std::string, int> running, most;
  int most_in_all = 0, in_all = 0;
  {
    transfer_pool pool(4, 2);
    for (int i = 0; i < 12; ++i) {
      std::string host = i % 3 == 0 ? "b" : "a";
      pool.submit(host, place_under(nullptr, static_cast<uint32_t>(i)), [&, host] {
        {
          std::lock_guard<std::mutex> lock(mutex);
          most[host] = std::max(most[host], ++running[host]);
          most_in_all = std::max(most_in_all, ++in_all);
        }
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> lock(mutex);
        --running[host];
        --in_all;
      });
    }
  }  // every job has run
  EXPECT_EQ(most["a"], 2);
  EXPECT_EQ(most["b"], 2);
  EXPECT_LE(most_in_all, 4);
  EXPECT_GE(most_in_all, 3);  // the other host's jobs ran beside the full one's
}

TEST(TransferPool, HeldHostWaitsWhileOthersGoOn) {
  transfer_pool pool(2, 2);
  const auto start = std::chrono::steady_clock::now();
  pool.hold_host("busy", start + 300ms);
  std::atomic<bool> other_done{false};
  std::chrono::steady_clock::time_point busy_started;
  bool other_done_first = false;
  job_ticket busy = pool.submit("busy", nullptr, [&] {
    busy_started = std::chrono::steady_clock::now();
    other_done_first = other_done;
  });
  job_ticket other = pool.submit("other", nullptr, [&] { other_done = true; });
  pool.wait(busy);
  pool.wait(other);
  EXPECT_GE(busy_started - start, 300ms);
  EXPECT_TRUE(other_done_first);
  EXPECT_EQ(pool.finished(), 2);
  EXPECT_EQ(pool.waiting(), 0);
}

TEST(TransferPool, TurnsOfOneHostAreSpaced) {
  transfer_pool pool(1, 1);
  std::vector<std::chrono::steady_clock::time_point> turns;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    pool.take_turn("h", 0s);  // no spacing: at once
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  pool.hold_host("h", std::chrono::steady_clock::now() + 200ms);
  pool.take_turn("h", 0s);
  turns.push_back(std::chrono::steady_clock::now());
  pool.take_turn("g", 1s);  // another host's first turn does not wait
  EXPECT_LT(std::chrono::steady_clock::now() - turns[0], 500ms);
  EXPECT_GE(turns[0] - start, 200ms);
}

}  // namespace

namespace {

TEST(TransferPool, StreamsOfOneConnectionLiftTheHostsCap) {
  // One job per host, until the first learns that its connection carries several requests at
  // once: then every slot may take a job of that host.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  transfer_pool pool(3, 1);
  std::vector<job_ticket> jobs;
  jobs.push_back(pool.submit("h", nullptr, [&pool, gate] {
    pool.allow_streams("h");
    gate.wait();
  }));
  for (int i = 0; i < 3; ++i) jobs.push_back(pool.submit("h", nullptr, [gate] { gate.wait(); }));
  const auto give_up = std::chrono::steady_clock::now() + 10s;  // bounds the wait, not a speed
  while (pool.running() < 3 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.running(), 3);
  EXPECT_EQ(pool.waiting(), 1);  // never more than the slots
  release.set_value();
  for (const job_ticket& job : jobs) pool.wait(job);
}

TEST(TransferPool, EasingOffLowersTheHostsCap) {
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::mutex mutex;
  int running = 0, most = 0;
  bool eased = false, alone_eased = true;
  {
    transfer_pool pool(4, 3);
    std::vector<job_ticket> first;
    for (int i = 0; i < 3; ++i)
      first.push_back(pool.submit("h", nullptr, [&, gate] { gate.wait(); }));
    // Three run at once; the server refuses one more connection.
    while (pool.waiting() > 0) std::this_thread::yield();
    eased = pool.ease_off("h");
    alone_eased = pool.ease_off("other");  // nothing else runs there: a plain refusal
    release.set_value();
    for (const job_ticket& t : first) pool.wait(t);
    for (int i = 0; i < 6; ++i)
      pool.submit("h", nullptr, [&] {
        {
          std::lock_guard<std::mutex> lock(mutex);
          most = std::max(most, ++running);
        }
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> lock(mutex);
        --running;
      });
  }
  EXPECT_TRUE(eased);
  EXPECT_FALSE(alone_eased);
  EXPECT_EQ(most, 2);
}

}  // namespace
