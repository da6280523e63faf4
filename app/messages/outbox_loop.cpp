/*
 * Runs SendKeptAlerts in a thread of its own. Start keeps the credentials and starts the thread
 * only when none is running. Wake, Drop and Stop change the guarded state and signal changed_, and
 * Stop also joins the thread. Each pass copies the credentials under mu_ and sends with mu_
 * released, so these calls never wait on the network.
 */
#include "app/messages/outbox_loop.h"

#include <algorithm>
#include <system_error>

#include "lib/log/diag.h"

namespace orvella::messages {

namespace {

FailureLines::Options LinesOn(const Clock& clock) {
  FailureLines::Options o;
  o.clock = clock;
  return o;
}

}  // namespace

OutboxLoop::OutboxLoop(Options options)
    : options_(std::move(options)), lines_(LinesOn(options_.clock)) {}

OutboxLoop::~OutboxLoop() { Stop(); }

void OutboxLoop::Start(OutboxCredentials credentials) {
  // Incomplete credentials are ignored: the kept ones stay and no thread starts.
  if (!credentials.Router || !credentials.Table || !credentials.Store || !credentials.Sender) {
    return;
  }
  MutexLock control(control_mu_);
  MutexLock lock(mu_);
  creds_ = std::move(credentials);
  woken_ = true;
  changed_.NotifyAll();
  if (thread_.joinable()) return;
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (const std::system_error& e) {
    // The next send or fetch starts it again.
    log::Println("Cannot start sending kept alerts again:", e.what());
  }
}

void OutboxLoop::Wake() {
  MutexLock lock(mu_);
  woken_ = true;
  changed_.NotifyAll();
}

void OutboxLoop::Drop() {
  MutexLock lock(mu_);
  creds_.reset();
  changed_.NotifyAll();
}

void OutboxLoop::Stop() {
  MutexLock control(control_mu_);
  std::thread ending;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    creds_.reset();
    changed_.NotifyAll();
    // The thread is joined with mu_ released, since Loop needs mu_ to see stopping_ and end.
    ending = std::move(thread_);
  }
  if (ending.joinable()) ending.join();
  MutexLock lock(mu_);
  stopping_ = false;
}

bool OutboxLoop::Running() const {
  MutexLock lock(mu_);
  return thread_.joinable();
}

uint64_t OutboxLoop::Passes() const {
  MutexLock lock(mu_);
  return passes_;
}

void OutboxLoop::Loop() {
  MutexLock lock(mu_);
  while (!stopping_) {
    if (!creds_) {
      changed_.Wait(mu_, [this]() REQUIRES(mu_) { return stopping_ || creds_.has_value(); });
      continue;
    }
    OutboxCredentials c = *creds_;
    // Cleared before the pass, so a Wake during the pass cuts the wait after it short.
    woken_ = false;
    lock.Unlock();
    ResendPass pass;
    try {
      pass = SendKeptAlerts(*c.Router, *c.Table, *c.Store, *c.Sender, options_.retry,
                            options_.clock, lines_);
    } catch (const std::exception& e) {
      log::Println(e.what());
    }
    lines_.Flush();
    lock.Lock();
    ++passes_;
    auto wait = options_.idle;
    // The loop sleeps until the earliest next due time, capped at idle. For example, a next alert
    // due in 5 s with idle 30 s gives a 5 s wait; one already due gives 0, so the next pass starts
    // at once.
    if (pass.next) {
      const auto left = std::chrono::milliseconds(*pass.next - UnixMillis(options_.clock));
      wait = std::clamp(left, std::chrono::milliseconds(0), options_.idle);
    }
    if (wait.count() > 0) {
      changed_.WaitFor(mu_, wait, [this]() REQUIRES(mu_) { return stopping_ || woken_; });
    }
  }
}

}  // namespace orvella::messages
