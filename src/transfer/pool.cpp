#include "transfer/pool.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "url/url.h"

struct pool_job {
  std::string host;
  job_order place;
  bool urgent = false;
  long long order = 0;
  std::function<void()> work;
  bool started = false;
  bool finished = false;
};

namespace {

// The heap keeps the job that should start first at the front.
bool later(const job_ticket& a, const job_ticket& b) {
  if (a->urgent != b->urgent) return b->urgent;
  if (a->place && b->place) {
    if (place_before(*b->place, *a->place)) return true;
    if (place_before(*a->place, *b->place)) return false;
  }
  return a->order > b->order;
}

transfer_pool* the_pool = nullptr;

}  // namespace

job_order place_under(const job_order& parent, uint32_t index) {
  auto node = std::make_shared<job_place>();
  node->parent = parent;
  node->index = index;
  node->depth = parent ? parent->depth + 1 : 0;
  return node;
}

namespace {

constexpr size_t max_place_depth = 64;

// The path from the top of the tree down to `p`; false when it is deeper than max_place_depth.
bool path_of(const job_place* p, std::array<const job_place*, max_place_depth>& path,
             size_t& length) {
  length = 0;
  for (; p; p = p->parent.get()) {
    if (length == max_place_depth) return false;
    path[length++] = p;
  }
  std::reverse(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(length));
  return true;
}

}  // namespace

bool place_before(const job_place& a, const job_place& b) {
  if (a.depth >= max_place_depth || b.depth >= max_place_depth) return false;
  std::array<const job_place*, max_place_depth> pa;
  std::array<const job_place*, max_place_depth> pb;
  size_t na = 0;
  size_t nb = 0;
  if (!path_of(&a, pa, na) || !path_of(&b, pb, nb)) return false;
  size_t i = 0;
  while (i < na && i < nb && pa[i] == pb[i]) ++i;
  if (i == na) return i < nb;  // a is b, or above it
  if (i == nb) return false;   // b is above a
  return pa[i]->index < pb[i]->index;
}

void transfer_pool::move_places(const std::vector<place_move>& moves) {
  if (moves.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const place_move& m : moves) {
    // Only below a parent whose way up is known to be short and free of the moved place.
    bool fits = true;
    size_t steps = 0;
    const job_place* p = m.parent.get();
    for (; p && fits; p = p->parent.get()) fits = p != m.place.get() && ++steps < max_place_depth;
    if (!fits || !m.place) continue;
    m.place->parent = m.parent;
    m.place->index = m.index;
    m.place->depth = m.parent ? m.parent->depth + 1 : 0;
  }
  std::make_heap(queue_.begin(), queue_.end(), later);
}

transfer_pool::transfer_pool(int connections, int per_host, job_hooks hooks)
    : hooks_(std::move(hooks)), per_host_(std::max(1, per_host)) {
  const int n = std::max(1, connections);
  workers_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) workers_.emplace_back([this, i] { work(static_cast<size_t>(i)); });
}

transfer_pool::~transfer_pool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

transfer_pool::host_state& transfer_pool::host(const std::string& name) {
  for (auto& [key, state] : hosts_)
    if (key == name) return state;
  hosts_.emplace_back(name, host_state{});
  hosts_.back().second.cap = per_host_;
  return hosts_.back().second;
}

job_ticket transfer_pool::submit(const std::string& host, job_order place,
                                 std::function<void()> work, bool urgent) {
  auto job = std::make_shared<pool_job>();
  job->host = host;
  job->place = std::move(place);
  job->urgent = urgent;
  job->work = std::move(work);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job->order = order_++;
    ++this->host(host).queued;
    queue_.push_back(job);
    std::push_heap(queue_.begin(), queue_.end(), later);
  }
  wake_.notify_one();
  return job;
}

void transfer_pool::hurry(const job_ticket& job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (job->started) return;
    job->urgent = true;
    std::make_heap(queue_.begin(), queue_.end(), later);
  }
  wake_.notify_one();
}

void transfer_pool::wait(const job_ticket& job) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [&] { return job->finished; });
}

bool transfer_pool::done(const job_ticket& job) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return job->finished;
}

void transfer_pool::hold_host(const std::string& name,
                              std::chrono::steady_clock::time_point until) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_state& h = host(name);
  h.not_before = std::max(h.not_before, until);
}

bool transfer_pool::ease_off(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_state& h = host(name);
  if (h.running < 2) return false;
  h.cap = std::max(1, std::min(h.cap, h.running) - 1);
  return true;
}

void transfer_pool::allow_streams(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  host_state& h = host(name);
  if (h.cap >= connections()) return;
  h.cap = connections();
  wake_.notify_all();
}

void transfer_pool::take_turn(const std::string& name, std::chrono::seconds spacing) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A host that eased off has more jobs running than it now takes: this one steps aside (its
  // slot no longer counted) until the others leave room, so that its next try does not open a
  // connection the server refuses again.
  if (host(name).running > host(name).cap) {
    --host(name).running;
    ended_.wait(lock, [&] { return host(name).running < host(name).cap || stopping_; });
    ++host(name).running;
  }
  for (;;) {
    host_state& h = host(name);
    auto at = h.not_before;
    if (h.had_turn) at = std::max(at, h.last_turn + spacing);
    const auto now = std::chrono::steady_clock::now();
    if (at <= now) {
      h.last_turn = now;
      h.had_turn = true;
      return;
    }
    lock.unlock();
    std::this_thread::sleep_until(at);
    lock.lock();
  }
}

long transfer_pool::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

long transfer_pool::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

long transfer_pool::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<long>(queue_.size());
}

bool transfer_pool::room_for(const host_state& h, std::chrono::steady_clock::time_point now) const {
  return h.not_before <= now && h.running < h.cap;
}

job_ticket transfer_pool::pick(std::chrono::steady_clock::time_point now,
                               std::chrono::steady_clock::time_point& next_time) {
  // Most of the time every queued job's host is full (one site, all slots busy): then nothing
  // of the queue is looked at.
  bool room = false;
  for (auto& [name, h] : hosts_) {
    if (h.queued == 0) continue;
    if (h.not_before > now) next_time = std::min(next_time, h.not_before);
    if (room_for(h, now)) room = true;
  }
  if (!room) return nullptr;
  // The heap's order is walked by popping into a side list, then pushing back what stays: only
  // jobs of full or held hosts are passed over.
  std::vector<job_ticket> skipped;
  job_ticket chosen;
  while (!queue_.empty()) {
    std::pop_heap(queue_.begin(), queue_.end(), later);
    job_ticket job = std::move(queue_.back());
    queue_.pop_back();
    host_state& h = host(job->host);
    if (room_for(h, now)) {
      chosen = std::move(job);
      break;
    }
    if (h.not_before > now) next_time = std::min(next_time, h.not_before);
    skipped.push_back(std::move(job));
  }
  for (job_ticket& job : skipped) {
    queue_.push_back(std::move(job));
    std::push_heap(queue_.begin(), queue_.end(), later);
  }
  return chosen;
}

void transfer_pool::work(size_t) {
  std::string previous_host;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto next_time = std::chrono::steady_clock::time_point::max();
    job_ticket job = pick(now, next_time);
    if (!job) {
      if (stopping_ && queue_.empty()) break;
      if (next_time == std::chrono::steady_clock::time_point::max())
        wake_.wait(lock);
      else
        wake_.wait_until(lock, next_time);
      continue;
    }
    job->started = true;
    host_state& h = host(job->host);
    ++h.running;
    --h.queued;
    ++running_;
    lock.unlock();
    if (hooks_.before) hooks_.before(job->host, previous_host);
    job->work();
    job->work = nullptr;  // what the job captured goes now, not when its last ticket does
    if (hooks_.after) hooks_.after();
    lock.lock();
    previous_host = job->host;
    --host(job->host).running;
    --running_;
    job->finished = true;
    ++finished_;
    ended_.notify_all();
    // The host has room again: one idle worker may start a job there (this one looks too).
    wake_.notify_one();
  }
  lock.unlock();
  if (hooks_.worker_exit) hooks_.worker_exit();
}

std::string pool_host_key(const url_record& u) {
  return ascii_lower(u.host) + ":" + std::to_string(u.port);
}

transfer_pool* run_pool() { return the_pool; }

void set_run_pool(transfer_pool* pool) { the_pool = pool; }
