// The transfer slots of a run with more than one connection (--connections): each job is one
// retrieval, run on a worker thread, at most `connections` at once and at most `per_host` of
// them for one host; among the jobs whose host has room, the lowest priority number starts
// first. The URL loop, the recursion engine and FTP trees submit jobs and wait for the ones
// whose results they need. With one connection no pool exists and retrievals run where they
// are asked for, as designed.
//
// A worker is a slot, not a connection: the persistent connections left idle are shared by all
// slots (net/keep_alive), and each job's messages reach the log as one block.
// A connection that carries several requests at once (HTTP/2 streams) would be shared by the
// slots of one host; the pool's counting of slots per host stays as it is.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct pool_job;
using job_ticket = std::shared_ptr<pool_job>;

// A job's place in the order jobs start: a node of a tree, the jobs compared depth-first (a
// node before everything under it, and everything under it before its next sibling). The walk
// places each link under its page, so that its next document is fetched first, and moves a
// place (with all under it) where the walk actually meets the document; a list of URLs is a row
// of nodes without parents. Nodes share their parents: a place costs one node. The order only
// decides what starts first, never what is fetched: places deeper than 64 levels
// compare as equal.
struct job_place {
  std::shared_ptr<job_place> parent;  // changed only by transfer_pool::move_places
  uint32_t index = 0;
  // The depth when the place was made or last moved (the places under a moved one keep theirs):
  // a quick test that a place is too deep to compare, never used to walk the tree.
  uint32_t depth = 0;
};
using job_order = std::shared_ptr<job_place>;

// The place of the `index`-th child of `parent` (null: a place of the top row).
job_order place_under(const job_order& parent, uint32_t index);
// True when `a` comes before `b` depth-first.
bool place_before(const job_place& a, const job_place& b);

// A place to move under a new parent.
struct place_move {
  job_order place;
  job_order parent;
  uint32_t index;
};

class transfer_pool {
 public:
  // Called on the worker before and after each job (the log block, the kept connection).
  struct job_hooks {
    std::function<void(const std::string& host, const std::string& previous_host)> before;
    std::function<void()> after;
    std::function<void()> worker_exit;  // on the worker thread as it ends
  };

  transfer_pool(int connections, int per_host, job_hooks hooks = {});
  transfer_pool(const transfer_pool&) = delete;
  transfer_pool& operator=(const transfer_pool&) = delete;
  // Runs every job still queued, then ends the workers.
  ~transfer_pool();

  // Queues `work` for `host` (any text naming the server: jobs with equal texts share the
  // per-host count). Jobs start in the order of their places; equal places in the order
  // submitted. An `urgent` job (one that the caller waits for now) goes before all others.
  job_ticket submit(const std::string& host, job_order place, std::function<void()> work,
                    bool urgent = false);
  // Makes a job that has not started urgent.
  void hurry(const job_ticket& job);
  // Moves places (with the places under them), reordering the queue once. A move that would put
  // a place under itself is skipped.
  void move_places(const std::vector<place_move>& moves);
  // Blocks until the job has run.
  void wait(const job_ticket& job);
  bool done(const job_ticket& job) const;

  // No job for `host` starts before `until` (a server that asked to be left alone).
  void hold_host(const std::string& host, std::chrono::steady_clock::time_point until);
  // A connection to `host` was refused or reset while other jobs for it ran: the server takes
  // fewer connections than the cap, so the host gets one slot fewer from now on (never fewer
  // than one). True when that was so (the caller then tries again over the slots that work).
  bool ease_off(const std::string& host);
  // The connection to `host` carries several requests at once (HTTP/2): up to `connections()`
  // of its jobs may run, since the per-host cap limits connections, not requests.
  void allow_streams(const std::string& host);
  // Called before each request to `host`: waits until `spacing` has passed since the previous
  // request to it began (--wait), and until any hold on it ends.
  void take_turn(const std::string& host, std::chrono::seconds spacing);

  int connections() const { return static_cast<int>(workers_.size()); }
  int per_host() const { return per_host_; }

  // Jobs running now; jobs finished and jobs waiting to start, for the progress display.
  long running() const;
  long finished() const;
  long waiting() const;

 private:
  struct host_state {
    int running = 0;
    int queued = 0;
    int cap = 0;  // the most jobs at once; 0 until the host is first seen (then per_host_)
    std::chrono::steady_clock::time_point not_before{};
    std::chrono::steady_clock::time_point last_turn{};
    bool had_turn = false;
  };
  void work(size_t worker);
  // The next job that may start now, or null; with mutex_ held. `next_time` is lowered to the
  // earliest time a held host opens.
  job_ticket pick(std::chrono::steady_clock::time_point now,
                  std::chrono::steady_clock::time_point& next_time);
  // Whether a job for a host in state `h` may start now.
  bool room_for(const host_state& h, std::chrono::steady_clock::time_point now) const;
  host_state& host(const std::string& name);

  mutable std::mutex mutex_;
  std::condition_variable wake_;   // a job was queued or finished, or the pool ends
  std::condition_variable ended_;  // a job finished
  std::vector<job_ticket> queue_;  // a heap by (priority, order)
  std::vector<std::pair<std::string, host_state>> hosts_;
  std::vector<std::thread> workers_;
  job_hooks hooks_;
  int per_host_;
  long long order_ = 0;
  long finished_ = 0;
  long running_ = 0;
  bool stopping_ = false;
};

// The text that names the server of `u` to the pool: its host, lower-cased, and port.
struct url_record;
std::string pool_host_key(const url_record& u);

// The run's pool: started by main when opt.connections is above 1, null otherwise.
transfer_pool* run_pool();
void set_run_pool(transfer_pool* pool);
