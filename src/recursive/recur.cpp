#include "recursive/recur.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fingerprint_set.h"
#include "base/options.h"
#include "base/text.h"
#include "http/http_request.h"
#include "log/log.h"
#include "net/host.h"
#include "recursive/robots.h"
#include "retrieval/retr.h"
#include "transfer/pool.h"
#include "url/convert.h"
#include "url/links.h"
#include "url/local_names.h"
#include "url/originals.h"
#include "url/rules.h"
#include "url/saved.h"
#include "url/url.h"

namespace {

// A retrieval that runs on the pool (several connections): what retrieve_url gave back.
struct pool_fetch {
  job_ticket job;
  std::string url;        // the canonical URL asked for
  job_order place;        // its place in the walk's order: under the page that links to it
  bool ahead = false;     // fetched ahead of the walk
  bool finished = false;  // the retrieval ended (under walk_events.mutex)
  xfer_status status = RETRIEVED;
  std::optional<std::string> local;
  std::optional<std::string> newloc;
  int dt = 0;
  // The links of an HTML page fetched ahead, read when its links were fetched ahead too: the
  // walk entering it takes them instead of reading the page again.
  std::optional<urlpos_list> links;
};

// What the transfers tell the walk: each ended retrieval, and the HTML pages fetched ahead,
// whose links the walk may fetch ahead in turn while it waits.
struct walk_events_t {
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<std::shared_ptr<pool_fetch>> pages;
  size_t ended_ahead = 0;  // retrievals fetched ahead that have ended
} walk_events;

// The robots rules of one site, kept for the run when several connections walk at once.
struct known_robots {
  robots_site site;
  std::optional<string_vector> forbidden;
  bool ahead = false;  // fetched for the links fetched ahead; the walk has not come to it yet
};

// The lists of one run. The seen-list holds a fingerprint of each canonical URL, so that a link
// costs constant time and some 20 bytes however large the site and however long the URL.
struct recursion_state {
  fingerprint_set ulist;
  int depth = 0;
  bool first_time = true;
  std::optional<std::string> base_dir;
  std::optional<robots_site> robots_for;  // the site whose rules are loaded
  std::optional<string_vector> forbidden;
  // Several connections: the URL the walk started from (its host is the site's), the links
  // fetched ahead of the walk by canonical URL, and the robots rules of every site met.
  std::string start_url;
  std::unordered_map<std::string, std::shared_ptr<pool_fetch>> ahead;
  size_t started_ahead = 0;  // retrievals fetched ahead so far
  size_t kept_lists = 0;     // link lists of pages fetched ahead, kept for the walk's entry
  std::vector<known_robots> robots;
};

recursion_state rs;

bool quota_exceeded() { return opt.quota != 0 && opt.downloaded > opt.quota; }

// With page assets, the stylesheets that the last level's pages need are scanned beyond the
// depth limit through at most this many nested imports, so that an endless chain of
// stylesheets ends as an endless chain of pages does.
constexpr int max_stylesheet_nesting = 4;

// Whether a document at the present depth, beyond the depth limit, is still scanned for the
// assets its page needs: a page of the level just below the limit, and its stylesheets.
bool scanned_for_assets(bool css) {
  if (!opt.pageassets) return false;
  if (css) return rs.depth <= opt.reclevel + 1 + max_stylesheet_nesting;
  return rs.depth == opt.reclevel + 1;
}

// A retrieved document that is a stylesheet: so said by its type, or, where no type came (FTP),
// by its name.
bool stylesheet_p(int dt, const std::optional<std::string>& local) {
  if (dt & DOC_HTML) return false;
  if (dt & DOC_CSS) return true;
  std::optional<std::string> suf = local ? suffix(*local) : std::nullopt;
  return suf && iequals(*suf, "css");
}

// The texts a frame owns, in one allocation of exactly their size (a chain of N pages holds N
// frames at once), or none when all are empty: their sizes, then the local file and the
// document's URL (unless the saved-file lists hold them), its canonical URL when that differs,
// the conversion marks (see document_frame) and the local name of the pending link.
class frame_texts {
 public:
  enum part : uint8_t { file, url, own, marks, pending, part_count };

  frame_texts() = default;
  frame_texts(std::string_view file_text, std::string_view url_text, std::string_view own_text) {
    rebuild({{{file_text}, {url_text}, {own_text}, {}, {}}});
  }

  std::string_view get(part p) const {
    if (!bytes_) return {};
    return {bytes_.get() + offset(p), sizes()[p]};
  }
  void set(part p, std::string_view text) { change(p, text, {}); }
  void append(part p, std::string_view text) { change(p, get(p), text); }

 private:
  using sizes_t = std::array<uint32_t, part_count>;
  // Each part as its head and its tail.
  using parts_t = std::array<std::array<std::string_view, 2>, part_count>;

  size_t offset(part p) const {
    const sizes_t s = sizes();
    size_t at = sizeof(sizes_t);
    for (size_t i = 0; i < p; ++i) at += s[i];
    return at;
  }
  sizes_t sizes() const {
    sizes_t s{};
    if (bytes_) std::memcpy(s.data(), bytes_.get(), sizeof s);
    return s;
  }
  // Part `p` becomes `head` followed by `tail` (views of the present texts are allowed). A part
  // of the same size is written in place: the walk sets the pending link's name for each link,
  // and names of one size are common.
  void change(part p, std::string_view head, std::string_view tail) {
    if (bytes_ && tail.empty() && head.size() == sizes()[p]) {
      if (!head.empty()) std::memmove(bytes_.get() + offset(p), head.data(), head.size());
      return;
    }
    parts_t parts;
    for (uint8_t i = 0; i < part_count; ++i) parts[i][0] = get(static_cast<part>(i));
    parts[p] = {head, tail};
    rebuild(parts);
  }
  void rebuild(const parts_t& parts) {
    sizes_t s{};
    size_t total = 0;
    for (size_t i = 0; i < part_count; ++i) {
      s[i] = static_cast<uint32_t>(parts[i][0].size() + parts[i][1].size());
      total += s[i];
    }
    std::unique_ptr<char[]> bytes;
    if (total != 0) {
      bytes = std::make_unique_for_overwrite<char[]>(sizeof s + total);
      std::memcpy(bytes.get(), s.data(), sizeof s);
      char* at = bytes.get() + sizeof s;
      for (const auto& piece : parts)
        for (std::string_view text : piece) {
          if (!text.empty()) std::memcpy(at, text.data(), text.size());
          at += text.size();
        }
    }
    bytes_ = std::move(bytes);
  }

  std::unique_ptr<char[]> bytes_;
};

static_assert(LINK_ASSET < 256, "a link's flags fit in a byte");

// One document being processed: its links and how far the walk through them has come. The
// walk keeps these on an explicit stack rather than the call stack, so that a chain of pages
// of any length (with no depth limit) cannot exhaust the stack; a chain of N pages holds N
// frames at once, so a frame is kept small (64 bytes, and its texts). With link conversion the
// saved-file lists hold the local file and URL of every document saved, so the frame refers to
// them there instead of keeping copies.
struct document_frame {
  frame_texts texts;
  urlpos_list links;  // emptied once walked (see drop_walked_links)
  job_order place;    // several connections: the page's place in the walk's order
  // The link whose target was fetched and whose document is processed above this frame (link
  // next - 1), with what conversion needs of it once the list is gone.
  long pending_offset = 0;
  uint32_t next = 0;           // the next link to walk (a page holds far fewer than 2^32)
  uint32_t saved = 0;          // the saved pair of the local file and URL; 0: in `texts`
  uint32_t pending_saved = 0;  // the saved pair of the pending link's local file; 0: in `texts`
  uint32_t pending_length = 0;
  uint8_t pending_flags = 0;
  bool from_ftp : 1 = false;
  bool assets_only : 1 = false;    // beyond the depth limit: only the page's assets are followed
  bool links_dropped : 1 = false;  // the walked links were let go; their marks are in `texts`
  bool has_pending : 1 = false;
  bool pending_retrieved : 1 = false;  // its document was retrieved (DOC_RETRIEVED)
  bool pending_has_local : 1 = false;

  // A conversion mark: one link to rewrite, kept as this header and its local name.
  struct mark_header {
    long offset;
    uint32_t length;
    int flags;
    uint32_t local_size;
  };

  std::string file() const {
    return std::string(saved != 0 ? saved_pair_file(saved) : texts.get(frame_texts::file));
  }
  std::string this_url() const {
    return std::string(saved != 0 ? saved_pair_url(saved) : texts.get(frame_texts::url));
  }
  // The canonical URL when known, else this_url.
  std::string own_url() const {
    std::string_view own = texts.get(frame_texts::own);
    return own.empty() ? this_url() : std::string(own);
  }
  // `saved_as`: the saved pair that holds `local`, or 0.
  void set_pending(const urlpos& link, const std::optional<std::string>& local, int dt,
                   uint32_t saved_as) {
    has_pending = true;
    pending_offset = link.offset;
    pending_length = static_cast<uint32_t>(link.length);
    pending_flags = static_cast<uint8_t>(link.flags);
    pending_retrieved = (dt & DOC_RETRIEVED) != 0;
    pending_has_local = local.has_value();
    pending_saved = local ? saved_as : 0;
    if (local && saved_as == 0) texts.set(frame_texts::pending, *local);
  }
  std::optional<std::string> pending_local() const {
    if (!has_pending || !pending_has_local) return std::nullopt;
    return std::string(pending_saved != 0 ? saved_pair_file(pending_saved)
                                          : texts.get(frame_texts::pending));
  }
  // The pending name stays in `texts` (unread) until the next one replaces it.
  void clear_pending() {
    has_pending = false;
    pending_saved = 0;
  }
  // Notes that the link at `offset` is to be rewritten to `local`, as set_local marks a link.
  static void add_mark(std::string& marks, long offset, uint32_t length, int flags,
                       std::string_view local) {
    const mark_header h{offset, length, (flags & ~LINK_NOT_LOCAL) | LINK_TO_LOCAL,
                        static_cast<uint32_t>(local.size())};
    char bytes[sizeof h];
    std::memcpy(bytes, &h, sizeof h);
    marks.append(bytes, sizeof h);
    marks += local;
  }
  // The list that conversion reads: the walked list, or one made of the marks.
  urlpos_list conversion_links() const {
    urlpos_list out;
    const std::string_view marks = texts.get(frame_texts::marks);
    for (size_t at = 0; at < marks.size();) {
      mark_header h{};
      std::memcpy(&h, marks.data() + at, sizeof h);
      at += sizeof h;
      urlpos link;
      link.offset = h.offset;
      link.length = h.length;
      link.flags = h.flags;
      link.local_file = std::string(marks.substr(at, h.local_size));
      at += h.local_size;
      out.push_back(link);
    }
    return out;
  }
};

static_assert(sizeof(void*) != 8 || sizeof(document_frame) <= 64, "eight frames to a deque block");

// Lets go of a walked list that nothing reads again. Without link conversion nothing does; with
// it, only the links marked for rewriting matter, so a short list is traded for their marks: a
// chain of pages then keeps a few names per open page, not the links of every page on it. A
// long list stays (its marks would cost as much), and so does every list with -d, whose
// conversion logs each link.
void drop_walked_links(document_frame& f) {
  constexpr size_t max_marked_list = 64;
  if (opt.convertlinks) {
    if (opt.debug || f.links.size() > max_marked_list) return;
    std::string marks;
    for (const urlpos& link : f.links) {
      if (!(link.flags & LINK_TO_LOCAL) || !link.local_file) continue;
      document_frame::add_mark(marks, link.offset, static_cast<uint32_t>(link.length), link.flags,
                               *link.local_file);
    }
    if (!marks.empty()) f.texts.append(frame_texts::marks, marks);
    f.links_dropped = true;
  }
  f.links = urlpos_list{};
}

std::string referer_of(const std::string& own_url);

// Several connections. The walk's retrievals run on the pool; the walk waits for each result
// it needs in its own order, so that it decides as the walk of one connection does, while the
// links of the pages it has entered are fetched ahead of it.

// Marks `fetch` ended and tells the walk, which may be waiting for it or for any page.
void report_end(const std::shared_ptr<pool_fetch>& fetch) {
  {
    std::lock_guard<std::mutex> lock(walk_events.mutex);
    fetch->finished = true;
    if (fetch->ahead) ++walk_events.ended_ahead;
    if (fetch->ahead && (fetch->dt & DOC_HTML) && (fetch->dt & DOC_RETRIEVED) && fetch->local)
      walk_events.pages.push_back(fetch);
  }
  walk_events.ended.notify_all();
}

// Starts retrieving `cand`, a link of the page `referer`, at `place` in the walk's order, on the
// pool: `ahead` of the walk, or `urgent` when the walk waits for it now.
std::shared_ptr<pool_fetch> start_fetch(const std::string& cand, const url_record& u,
                                        const std::string& referer, job_order place, bool ahead,
                                        bool urgent) {
  auto fetch = std::make_shared<pool_fetch>();
  fetch->url = cand;
  fetch->place = place;
  fetch->ahead = ahead;
  std::optional<std::string> credentials = http_credentials_host();
  fetch->job = run_pool()->submit(
      pool_host_key(u), std::move(place),
      [fetch, referer, credentials] {
        set_http_credentials_host(credentials);
        if (quota_exceeded()) {  // no new transfer once the quota is used up
          fetch->status = QUOTAEXCEEDED;
        } else {
          // FTP recursion is not driven from HTML.
          fetch->status = retrieve_url(fetch->url, &fetch->local, &fetch->newloc, referer,
                                       &fetch->dt, false, false);
        }
        report_end(fetch);
      },
      urgent);
  return fetch;
}

// The robots rules of the site of `u`: its robots.txt is fetched (on the pool, before any
// other request of the walk to the site) the first time the site is met, and kept for the run.
// Fetches robots.txt of the site of `u` on the pool (before any other request of the walk)
// and reads its rules.
std::optional<string_vector> fetch_robots(const std::string& cand, const url_record& u) {
  auto saved = std::make_shared<std::optional<std::string>>();
  auto status = std::make_shared<xfer_status>(ROBOTSFETCHED);
  std::optional<std::string> credentials = http_credentials_host();
  job_ticket job = run_pool()->submit(
      pool_host_key(u), nullptr,
      [cand, saved, status, credentials] {
        set_http_credentials_host(credentials);
        *status = retrieve_robots(cand, "robots.txt", saved.get());
      },
      true);
  run_pool()->wait(job);
  if (*status == ROBOTSFETCHED && *saved) return parse_robots(**saved);
  return std::nullopt;
}

known_robots* known_site(const url_record& u) {
  for (known_robots& k : rs.robots)
    if (same_robots_site(k.site, u)) return &k;
  return nullptr;
}

// The robots rules of the site of `u` for a link fetched ahead: fetched the first time the site
// is met, then kept.
const std::optional<string_vector>& robots_rules(const std::string& cand, const url_record& u) {
  if (known_robots* k = known_site(u)) return k->forbidden;
  rs.robots.push_back(known_robots{robots_site_of(u), fetch_robots(cand, u), true});
  return rs.robots.back().forbidden;
}

// The walk comes to a link of another site than its last one's: the walk of one connection
// fetches that site's robots.txt again there, and so does this one (the run's files and totals
// are the same), unless it was fetched ahead for this very meeting.
void walk_meets_site(const std::string& cand, const url_record& u) {
  known_robots* k = known_site(u);
  if (k && k->ahead) {
    k->ahead = false;
    return;
  }
  std::optional<string_vector> rules = fetch_robots(cand, u);
  if ((k = known_site(u)) != nullptr) {
    k->forbidden = std::move(rules);
  } else {
    rs.robots.push_back(known_robots{robots_site_of(u), std::move(rules), false});
  }
}

// The directory rules (-I, -X) refuse the link's directory.
bool directory_refused(const url_record& u) {
  return (!opt.includedirectories.empty() || !opt.excludedirectories.empty()) &&
         !accdir(u.dir, IGNORE_LEADING_SLASH);
}

// The file rules (-A, -R) refuse the link's file. Pages are fetched to be scanned, and deleted
// after; a stylesheet, like every page asset, is a file like any other: the rules that refuse it
// keep it from being requested.
bool file_refused(const url_record& u) {
  if (u.file.empty()) return false;
  std::optional<std::string> suf = suffix(u.url);
  bool html = suf && (*suf == "html" || *suf == "htm");
  return !html && !acceptable(u.file);
}

// The host part of a link made canonical, as the walk compares and records it.
void canonicalise(url_record& u) {
  if (!opt.simplehostcheck) {
    opt_url(u);
  } else {
    for (char& c : u.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::optional<std::string> s = str_url(u, false)) u.url = *s;
  }
}

// A link of page `f` that the walk will retrieve wherever it meets the link first, so that it
// may be fetched ahead: an HTTP link that passes every filter, where no filter that depends on
// the page a link is met on could refuse it on another page of the walk. Nothing is logged.
std::optional<url_record> fetch_ahead_candidate(const document_frame& f, const urlpos& link,
                                                pool_fetch** queued) {
  if (opt.relativeonly || f.from_ftp) return std::nullopt;
  if (f.assets_only && !(link.flags & LINK_ASSET)) return std::nullopt;
  url_record u;
  if (parseurl(link.url, u, false) != URLOK || u.proto != URLHTTP) return std::nullopt;
  if (rs.ulist.contains(u.url) || !accept_domain(u)) return std::nullopt;
  if (opt.noparent && !(rs.base_dir && frontcmp(*rs.base_dir, u.dir))) return std::nullopt;
  if (directory_refused(u) || file_refused(u)) return std::nullopt;
  canonicalise(u);
  if (auto it = rs.ahead.find(u.url); it != rs.ahead.end()) {
    *queued = it->second.get();
    return std::nullopt;
  }
  if (rs.ulist.contains(u.url)) return std::nullopt;
  if (!opt.spanhosts && !(same_host(f.this_url(), u.url) && same_host(rs.start_url, u.url)))
    return std::nullopt;
  if (opt.robots && !robots_match(u, robots_rules(u.url, u))) return std::nullopt;
  return u;
}

// Queues the links of a page that the walk will retrieve, under the page's place (deeper pages'
// first, each page's in document order). Their local names are given out now, in the order the
// pages were met, so that names numbered for a clash do not depend on which transfer ends
// first. When the walk has `entered` the page, its links fetched ahead from elsewhere move under
// it: the walk meets them here first.
void queue_links(const document_frame& f, const urlpos_list& links, const job_order& place,
                 bool entered) {
  const std::string referer = referer_of(f.own_url());
  std::vector<place_move> moves;
  for (size_t i = 0; i < links.size() && !quota_exceeded(); ++i) {
    pool_fetch* queued = nullptr;
    std::optional<url_record> u = fetch_ahead_candidate(f, links[i], &queued);
    if (queued && entered) moves.push_back({queued->place, place, static_cast<uint32_t>(i)});
    if (!u) continue;
    url_record named;
    if (parseurl(u->url, named, false) == URLOK) claim_url_filename(named);
    ++rs.started_ahead;
    rs.ahead.emplace(
        u->url, start_fetch(u->url, *u, referer, place_under(place, static_cast<uint32_t>(i)), true,
                            false));
  }
  run_pool()->move_places(moves);
}

void fetch_ahead(const document_frame& f) {
  if (run_pool()) queue_links(f, f.links, f.place, true);
}

// The most retrievals fetched ahead at once beyond the pages entered: what keeps every
// connection busy while the walk waits, without holding a large site's frontier in memory.
// Retrievals fetched ahead and not ended are kept to a few dozen a connection; the ones that
// ended and wait for the walk (it follows its own order) to a few thousand a connection.
bool deep_ahead_room() {
  const size_t slots = static_cast<size_t>(opt.connections);
  size_t ended = 0;
  {
    std::lock_guard<std::mutex> lock(walk_events.mutex);
    ended = walk_events.ended_ahead;
  }
  return rs.started_ahead - ended < 64 * slots && rs.ahead.size() < 4096 * slots;
}

// A page fetched ahead and not yet entered: with no depth limit the walk enters every HTML page
// it retrieves, so the links of this one are fetched ahead too (then the walk, entering it,
// finds its first links already fetched instead of waiting a round trip for each page down).
// With a depth limit, the depth at which the walk will meet the page is not known yet, nor so
// whether it enters it; then only the links of entered pages are fetched ahead.
void fetch_ahead_of_page(pool_fetch& page) {
  if (opt.reclevel != 0 || !deep_ahead_room()) return;
  if (rs.ahead.count(page.url) == 0) return;  // the walk took it: it fetches ahead on entry
  const std::string& own = page.newloc ? *page.newloc : page.url;
  if (!opt.spanhosts && !same_host(rs.start_url, own)) return;
  document_frame f;
  f.texts = frame_texts({}, own, {});
  urlpos_list links = get_urls_html(server_copy(*page.local), own, false);
  queue_links(f, links, page.place, false);
  // Kept for the walk's entry while few are kept (each page's list costs a KB or two).
  if (rs.kept_lists < 16 * static_cast<size_t>(opt.connections)) {
    page.links = std::move(links);
    ++rs.kept_lists;
  }
}

// Waits for `fetch` to end; meanwhile fetches ahead the links of pages that ended.
void wait_for(const std::shared_ptr<pool_fetch>& fetch) {
  for (;;) {
    std::vector<std::shared_ptr<pool_fetch>> pages;
    {
      std::unique_lock<std::mutex> lock(walk_events.mutex);
      walk_events.ended.wait(lock, [&] { return fetch->finished || !walk_events.pages.empty(); });
      pages.swap(walk_events.pages);
      if (pages.empty()) break;
    }
    for (const auto& page : pages) fetch_ahead_of_page(*page);
  }
  run_pool()->wait(fetch->job);  // its messages are in the log
}

// The retrieval of `cand` for the walk: the one fetched ahead, hurried, or a new one; waits
// for its end.
std::shared_ptr<pool_fetch> fetch_for_walk(const std::string& cand, const url_record& u,
                                           const std::string& referer, const job_order& place) {
  transfer_pool* pool = run_pool();
  std::shared_ptr<pool_fetch> fetch;
  if (auto it = rs.ahead.find(cand); it != rs.ahead.end()) {
    fetch = std::move(it->second);
    rs.ahead.erase(it);
    pool->hurry(fetch->job);
  } else {
    fetch = start_fetch(cand, u, referer, place, false, true);
  }
  wait_for(fetch);
  return fetch;
}

// Steps 1 to 5 of one document: QUOTAEXCEEDED or DEPTHEXCEEDED when it is not entered,
// RETRIEVED after its frame was pushed.
xfer_status enter_document(const std::string& file, const std::string& this_url,
                           std::deque<document_frame>& stack, bool css = false,
                           job_order place = nullptr, uint32_t saved_as = 0,
                           std::optional<urlpos_list> links = std::nullopt) {
  if (quota_exceeded()) return QUOTAEXCEEDED;
  std::optional<std::string> own_url;
  if (rs.first_time) {
    rs.ulist.insert(this_url);
    clear_saved_lists();
    url_record u;
    if (parseurl(this_url, u, false) == URLOK) {
      rs.ulist.insert(u.url);
      add_downloaded(u.url, file);
      add_saved_html(file);
      if (opt.noparent) rs.base_dir = u.dir;
      own_url = u.url;
    } else {
      debug_logprintf("Double yuck!  The *base* URL is broken.\n");
      rs.base_dir.reset();
    }
    rs.depth = 1;
    rs.robots_for.reset();
    rs.forbidden.reset();
    rs.robots.clear();
    rs.start_url = this_url;
    rs.first_time = false;
  } else {
    ++rs.depth;
  }
  const bool beyond = opt.reclevel != 0 && rs.depth > opt.reclevel;
  if (beyond && !scanned_for_assets(css)) {
    debug_logprintf("Recursion depth %d exceeded max. depth %d.\n", rs.depth, opt.reclevel);
    --rs.depth;
    return DEPTHEXCEEDED;
  }
  document_frame f;
  if (saved_as != 0)
    f.saved = saved_as;
  else
    f.texts = frame_texts(file, this_url, own_url && *own_url != this_url ? *own_url : "");
  f.from_ftp = urlproto(this_url) == URLFTP;
  f.assets_only = beyond;
  if (run_pool()) f.place = place ? std::move(place) : place_under(nullptr, 0);
  if (links && !css) {
    f.links = std::move(*links);  // read when the page was fetched ahead
  } else {
    // A converted page kept its original: the links are read from what the server sent.
    const std::string source = server_copy(file);
    f.links =
        css ? get_urls_css(source, f.own_url(), false) : get_urls_html(source, f.own_url(), false);
  }
  stack.push_back(std::move(f));
  fetch_ahead(stack.back());
  return RETRIEVED;
}

// The filters that run before the host is canonicalised; the refusal message, or nullptr.
bool refused_before_canonical(const document_frame& f, const urlpos& link, const url_record& u,
                              const std::string& cand) {
  const bool ftp = u.proto == URLFTP;
  if (ftp && !opt.followftp && !f.from_ftp) {
    debug_logprintf("Uh, it is FTP but i'm not in the mood to follow FTP.\n");
    return true;
  }
  if (!ftp && opt.relativeonly && !(link.flags & LINK_RELATIVE)) {
    debug_logprintf("It doesn't really look like a relative link.\n");
    return true;
  }
  if (!accept_domain(u)) {
    debug_logprintf("I don't like the smell of that domain.\n");
    return true;
  }
  if (opt.noparent && !(ftp && !f.from_ftp)) {
    if (!(rs.base_dir && frontcmp(*rs.base_dir, u.dir))) {
      url_record t;
      if (parseurl(f.this_url(), t, false) != URLOK) {
        debug_logprintf("Double yuck!  The *base* URL is broken.\n");
      } else if (!frontcmp(t.dir, u.dir)) {
        debug_logprintf("Trying to escape parental guidance with no_parent on.\n");
        return true;
      }
    }
  }
  if (directory_refused(u)) {
    if (opt.debug)
      debug_logprintf("%s (%s) is excluded/not-included.\n", mask_url_text(cand).c_str(),
                      u.dir.c_str());
    return true;
  }
  if (file_refused(u)) {
    if (opt.debug)
      debug_logprintf("%s (%s) does not match acc/rej rules.\n", mask_url_text(cand).c_str(),
                      u.file.c_str());
    return true;
  }
  return false;
}

bool refused_after_canonical(const document_frame& f, const url_record& u,
                             const std::string& cand) {
  const bool ftp = u.proto == URLFTP;
  if (!(ftp && !f.from_ftp) && !opt.spanhosts && !same_host(f.this_url(), cand)) {
    debug_logprintf("This is not the same hostname as the parent's.\n");
    return true;
  }
  if (opt.robots && u.proto == URLHTTP && run_pool()) {
    if (!rs.robots_for || !same_robots_site(*rs.robots_for, u)) {
      rs.robots_for = robots_site_of(u);
      walk_meets_site(cand, u);
    }
    if (!robots_match(u, robots_rules(cand, u))) {
      if (opt.debug)
        debug_logprintf("Stuffing %s because %s forbids it.\n", mask_url_text(cand).c_str(),
                        "robots.txt");
      return true;
    }
  } else if (opt.robots && u.proto == URLHTTP) {
    if (!rs.robots_for || !same_robots_site(*rs.robots_for, u)) {
      rs.robots_for = robots_site_of(u);
      rs.forbidden.reset();
      // The rules are read from the file this retrieval wrote: naming it again could give
      // another name (a numbered one, with -nd, now that robots.txt exists).
      std::optional<std::string> saved;
      if (retrieve_robots(cand, "robots.txt", &saved) == ROBOTSFETCHED && saved)
        rs.forbidden = parse_robots(*saved);
    }
    if (!robots_match(u, rs.forbidden)) {
      if (opt.debug)
        debug_logprintf("Stuffing %s because %s forbids it.\n", mask_url_text(cand).c_str(),
                        "robots.txt");
      return true;
    }
  }
  return false;
}

// The referring URL sent with the links of a document: its own URL without user information.
// Cut from the text rather than parsed again, so that the parser's trace does not come between
// "I've decided to load it -> " and the retrieval's own messages.
std::string referer_of(const std::string& own_url) {
  std::string_view text(own_url);
  size_t at = skip_url(text);
  at += skip_proto(text.substr(at));
  size_t uname = skip_uname(text.substr(at));
  return own_url.substr(0, at) + own_url.substr(at + uname);
}

// Steps after a fetched link's document was processed: delete it when it should not stay,
// and mark the link for conversion.
void finish_link(document_frame& f) {
  const std::optional<std::string> local = f.pending_local();
  bool retrieved = f.pending_retrieved;
  f.clear_pending();
  if (local && (opt.deleteafter || !acceptable(*local))) {
    if (opt.deleteafter)
      logprintf(LV_VERBOSE, "Removing %s.\n", local->c_str());
    else
      logprintf(LV_VERBOSE, "Removing %s since it should be rejected.\n", local->c_str());
    if (::unlink(local->c_str()) != 0) logprintf(LV_NOTQUIET, "unlink: %s\n", std::strerror(errno));
    drop_original(*local);
    retrieved = false;
    forget_downloaded(*local);
  }
  if (!opt.convertlinks || !retrieved || !local) return;
  if (f.links_dropped) {
    std::string mark;
    document_frame::add_mark(mark, f.pending_offset, f.pending_length, f.pending_flags, *local);
    f.texts.append(frame_texts::marks, mark);
  } else {
    f.links.set_local(f.next - 1, *local);
  }
}

// Considers the next link of the top frame; may push the frame of a fetched HTML document.
void process_link(std::deque<document_frame>& stack) {
  document_frame& f = stack.back();
  const size_t index = f.next++;
  const urlpos link = f.links[index];
  if (f.next == f.links.size()) drop_walked_links(f);
  if (f.assets_only && !(link.flags & LINK_ASSET)) {
    if (opt.debug)
      debug_logprintf("%s is no page asset; not followed beyond the depth limit.\n",
                      mask_url_text(link.url).c_str());
    return;
  }

  url_record u;
  if (parseurl(link.url, u, false) != URLOK) {
    debug_logprintf("Yuck!  A bad URL.\n");
    return;
  }
  std::string cand = u.url;
  bool refused = rs.ulist.contains(cand);
  if (!refused && refused_before_canonical(f, link, u, cand)) {
    rs.ulist.insert(cand);
    refused = true;
  }
  if (!refused) {
    canonicalise(u);
    cand = u.url;
    refused = rs.ulist.contains(cand);
    if (!refused && refused_after_canonical(f, u, cand)) {
      rs.ulist.insert(cand);
      refused = true;
    }
  }
  if (refused) {
    if (opt.debug)
      debug_logprintf("%s already in list, so we don't load.\n", mask_url_text(cand).c_str());
    return;
  }

  debug_logprintf("I've decided to load it -> ");
  rs.ulist.insert(cand);
  int dt = 0;
  std::optional<std::string> local;
  std::optional<std::string> newloc;
  // One link's failure does not end the walk: what was fetched shows in `dt` and `local`. FTP
  // recursion is not driven from HTML.
  job_order place;
  std::optional<urlpos_list> links;
  if (run_pool()) {
    std::shared_ptr<pool_fetch> fetch = fetch_for_walk(
        cand, u, referer_of(f.own_url()), place_under(f.place, static_cast<uint32_t>(index)));
    // The page's place is where the walk meets it: its links move there as it enters it.
    place = place_under(f.place, static_cast<uint32_t>(index));
    local = std::move(fetch->local);
    newloc = std::move(fetch->newloc);
    dt = fetch->dt;
    if (fetch->links) {
      links = std::move(fetch->links);
      --rs.kept_lists;
    }
  } else {
    (void)retrieve_url(cand, &local, &newloc, referer_of(f.own_url()), &dt, false, false);
  }
  if (newloc) cand = *newloc;

  const bool css = opt.pageassets && stylesheet_p(dt, local);
  uint32_t saved_as = 0;  // the saved pair that holds `local` and `cand`
  if (opt.convertlinks && local && (dt & DOC_RETRIEVED)) {
    saved_as = add_downloaded(cand, *local, (dt & DOC_SERVER_NAMED) != 0);
    if (dt & DOC_HTML) add_saved_html(*local);
    if (css) add_saved_css(*local);
  }
  f.set_pending(link, local, dt, saved_as);
  if ((dt & DOC_HTML) || css) {
    if ((dt & DOC_RETRIEVED) && local) {
      // Quota and depth are checked again before the next link, so the verdict can go.
      (void)enter_document(*local, cand, stack, css, std::move(place), saved_as, std::move(links));
    }
  } else {
    debug_logprintf("%s is not text/html so we don't chase.\n", local ? local->c_str() : "(null)");
  }
}

}  // namespace

xfer_status recursive_retrieve(const std::string& file, const std::string& this_url) {
  std::deque<document_frame> stack;
  xfer_status entered = enter_document(file, this_url, stack);
  if (stack.empty()) return entered;

  while (!stack.empty()) {
    document_frame& f = stack.back();
    if (f.has_pending) finish_link(f);
    if (f.next < f.links.size() && !quota_exceeded()) {
      process_link(stack);
      continue;
    }
    if (opt.convertlinks) {
      if (f.links_dropped)
        convert_links(f.file(), f.conversion_links());
      else
        convert_links(f.file(), f.links);
    }
    stack.pop_back();
    --rs.depth;
  }
  // Links fetched ahead that the walk did not reach (the quota ended it) end before the walk.
  for (auto& [url, fetch] : rs.ahead) run_pool()->wait(fetch->job);
  rs.ahead.clear();
  if (run_pool()) {
    std::lock_guard<std::mutex> lock(walk_events.mutex);
    walk_events.pages.clear();
    walk_events.ended_ahead = 0;  // every retrieval of the walk has ended
    rs.started_ahead = 0;
    rs.kept_lists = 0;
  }
  return quota_exceeded() ? QUOTAEXCEEDED : RETRIEVED;
}

void recursive_reset() { rs.first_time = true; }

void recursive_cleanup() {
  rs = recursion_state{};
  clear_saved_lists();
}
