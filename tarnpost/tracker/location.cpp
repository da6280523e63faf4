/*
 * Finds where a tracker listens by looking up its DNS SRV records with c-ares. LookupSRV first
 * rejects names that cannot hold records, without touching the network. It then runs one SRV query
 * on a private channel, using either the system's name servers or those set by SetDnsServers, and
 * drives that query with poll until its callback fires. The answer is ordered by priority and
 * weight. GetTrackingServerLocationFromURL turns the first record into "target:port" and falls
 * back to the name itself. The server override is the only state shared across calls, and a mutex
 * guards it.
 */
#include "tarnpost/tracker/location.h"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <poll.h>

#include <algorithm>
#include <mutex>
#include <random>

#include "lib/base/mutex.h"
#include "lib/log/diag.h"

namespace tarnpost::tracker {

using orvella::Error;
using orvella::Fail;
using orvella::Result;

namespace {

// Process-wide name server override. Each lookup copies it under the lock, so SetDnsServers
// affects only lookups that start afterwards.
orvella::Mutex servers_mu;
std::string servers_override GUARDED_BY(servers_mu);

std::string CurrentServers() {
  orvella::MutexLock guard(servers_mu);
  return servers_override;
}

// A name the resolver could ask for at all: labels of letters, digits, '-'
// and '_'. Anything else (a name that carries a port, say) has no records,
// and asking the network about it would only cost time.
bool IsDomainName(const std::string& s) {
  // Caps are 254 characters in all and 63 per label. An empty label, as in ".a" or "a..b", is
  // refused. A single trailing dot ("a.") passes.
  if (s.empty() || s.size() > 254) return false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// An address literal names a host, never a zone that could hold records:
// "127.0.0.1" would otherwise pass as a domain name of four numeric labels.
bool IsAddressLiteral(const std::string& s) {
  std::string host = s;
  // Brackets are stripped, so "[::1]" parses as "::1". "[::1]:2048" keeps them, is no literal, and
  // is then refused by the domain name check instead.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

struct QueryState {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<SrvRecord> records;
};

// c-ares calls this once, from within ares_process_fd. done is set before any early return, so the
// poll loop ends on failure too. status holds the query's result first and then the parser's.
void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* st = static_cast<QueryState*>(arg);
  st->done = true;
  st->status = status;
  if (status != ARES_SUCCESS) return;
  ares_srv_reply* reply = nullptr;
  st->status = ares_parse_srv_reply(abuf, alen, &reply);
  if (st->status != ARES_SUCCESS) return;
  for (ares_srv_reply* r = reply; r; r = r->next) {
    // A record without a host becomes "." after the final-dot rule.
    std::string target = r->host ? r->host : "";
    // The resolver drops the root label; the record's name keeps it.
    if (target.empty() || target.back() != '.') target += '.';
    st->records.push_back(SrvRecord{target, r->port, r->priority, r->weight});
  }
  // The parsed reply list belongs to c-ares and is released once its records are copied.
  ares_free_data(reply);
}

void LibraryInit() {
  static std::once_flag once;
  // ares_library_init runs once per process, however many threads look up at once.
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// RFC 2782: lower priority first; within a priority, pick each next record
// at random with probability proportional to its weight.
void OrderRecords(std::vector<SrvRecord>& recs) {
  // The stable sort orders by priority, then by ascending weight. Zero-weight records therefore
  // lead each group and come first when a group's weights are all zero.
  std::stable_sort(recs.begin(), recs.end(), [](const SrvRecord& a, const SrvRecord& b) {
    return a.priority < b.priority || (a.priority == b.priority && a.weight < b.weight);
  });
  // Each thread has its own generator, so concurrent lookups share no random state.
  thread_local std::mt19937 rng{std::random_device{}()};
  for (size_t start = 0; start < recs.size();) {
    size_t end = start;
    while (end < recs.size() && recs[end].priority == recs[start].priority) ++end;
    // Each position takes a weighted pick from the records not yet placed. Weights 1 and 3 give a
    // total of 4. A pick of 0 chooses the first record, and a pick of 1 to 3 chooses the second,
    // for odds of 1/4 and 3/4.
    for (size_t i = start; i + 1 < end; ++i) {
      uint64_t total = 0;
      for (size_t j = i; j < end; ++j) total += recs[j].weight;
      // When only zero-weight records remain, they stay in sorted order.
      if (total == 0) break;
      uint64_t pick = std::uniform_int_distribution<uint64_t>(0, total - 1)(rng);
      size_t chosen = i;
      for (size_t j = i; j < end; ++j) {
        if (pick < recs[j].weight) {
          chosen = j;
          break;
        }
        pick -= recs[j].weight;
      }
      // The chosen record moves to position i, and the records it passes shift right one place in
      // their order.
      std::rotate(recs.begin() + i, recs.begin() + chosen, recs.begin() + chosen + 1);
    }
    start = end;
  }
}

}  // namespace

void SetDnsServers(std::string servers) {
  orvella::MutexLock guard(servers_mu);
  servers_override = std::move(servers);
}

Result<std::vector<SrvRecord>> LookupSRV(const std::string& service, const std::string& proto,
                                         const std::string& name) {
  // For example, "tptp", "tcp" and "trackers.test" give "_tptp._tcp.trackers.test".
  std::string qname = "_" + service + "._" + proto + "." + name;
  // Refused names fail with the same text as a name error, so callers see one message for either.
  if (IsAddressLiteral(name) || !IsDomainName(qname)) {
    return Fail("lookup " + qname + ": no such host");
  }

  LibraryInit();
  ares_channel channel = nullptr;
  ares_options opts{};
  // With NOSEARCH the name is queried as given, and no search domains are appended.
  opts.flags = ARES_FLAG_NOSEARCH;
  int rc = ares_init_options(&channel, &opts, ARES_OPT_FLAGS);
  if (rc != ARES_SUCCESS) return Fail(std::string("lookup ") + qname + ": " + ares_strerror(rc));
  // The guard destroys the channel on every return after a successful init, including the failure
  // returns.
  struct ChannelGuard {
    ares_channel c;
    ~ChannelGuard() { ares_destroy(c); }
  } guard{channel};

  if (std::string servers = CurrentServers(); !servers.empty()) {
    // The override is a comma-separated list of host:port entries. A list c-ares rejects fails the
    // lookup rather than falling back to the system's servers.
    rc = ares_set_servers_ports_csv(channel, servers.c_str());
    if (rc != ARES_SUCCESS) {
      return Fail("lookup " + qname + ": bad name servers " + servers + ": " + ares_strerror(rc));
    }
  }

  QueryState st;
  // The query only starts here. The loop below feeds the channel's sockets to c-ares until
  // OnAnswer sets done.
  ares_query(channel, qname.c_str(), ns_c_in, ns_t_srv, OnAnswer, &st);
  // Poll rather than select: descriptors of a busy process may lie above FD_SETSIZE.
  while (!st.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Each socket slot has readable and writable bits. Slots with neither bit set are left out of
    // the poll set.
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (!events) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    timeval tv{};
    timeval* tvp = ares_timeout(channel, nullptr, &tv);
    // The next c-ares deadline is converted to milliseconds; for example, 1 s and 500000 µs give
    // 1500. Without any deadline, the loop waits one second.
    int wait_ms = tvp ? static_cast<int>(tvp->tv_sec * 1000 + tvp->tv_usec / 1000) : 1000;
    int ready = poll(fds, n, wait_ms);
    // A time-out or a failed poll still lets c-ares run its time-outs, which is how retries and
    // the final failure reach OnAnswer.
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      ares_socket_t r =
          (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
      ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
      if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel, r, w);
    }
  }

  // Both "not found" and "no data" use the same message as a refused name.
  if (st.status == ARES_ENOTFOUND || st.status == ARES_ENODATA) {
    return Fail("lookup " + qname + ": no such host");
  }
  if (st.status != ARES_SUCCESS) {
    return Fail("lookup " + qname + ": " + ares_strerror(st.status));
  }
  OrderRecords(st.records);
  return std::move(st.records);
}

std::string GetTrackingServerLocationFromURL(const std::string& name) {
  auto records = LookupSRV("tptp", "tcp", name);
  if (!records) {
    // The failure goes only to the diagnostic log. The caller gets the name back as if it were
    // already a location.
    orvella::log::Println("Got error looking up server location", records.error());
    return name;
  }
  if (records->empty()) return name;
  const SrvRecord& first = records->front();
  // The target keeps its final dot, e.g. "near.test.:2048".
  return first.target + ":" + std::to_string(first.port);
}

}  // namespace tarnpost::tracker
