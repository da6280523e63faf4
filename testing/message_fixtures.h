// Shared pieces of the message and error tests: a few identities made once,
// a message with any body and type, and a loopback server that handles one
// connection with deadlines, so that a fault fails instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/net/tcp.h"
#include "tarnpost/message/message.h"

namespace tarnpost::message::testing {

inline constexpr std::chrono::milliseconds kDeadline{5000};

// Identities 0..3, generated once per test program (RSA key generation is slow).
inline const identity::Identity& TestIdentity(int i) {
  static std::shared_ptr<identity::Identity> ids[4];
  if (!ids[i]) {
    auto made = identity::CreateIdentity();
    if (!made) throw std::runtime_error(made.error().text);
    ids[i] = *made;
  }
  return *ids[i];
}

inline identity::AddressPtr WithLocation(const identity::AddressPtr& a, std::string location) {
  auto copy = std::make_shared<identity::Address>(*a);
  copy->Location = std::move(location);
  return copy;
}

// A message with a given body and type; fail makes ToBytes report an encoding failure.
class RawMessage : public Message {
 public:
  RawMessage(message::Header header, Bytes body, std::string type, bool fail = false)
      : header_(std::move(header)), body_(std::move(body)), type_(std::move(type)), fail_(fail) {}
  const message::Header& Header() const override { return header_; }
  Result<Bytes> ToBytes() const override {
    if (fail_) return orvella::Fail("proto: cannot encode");
    return body_;
  }
  std::string Type() const override { return type_; }

 private:
  message::Header header_;
  Bytes body_;
  std::string type_;
  bool fail_;
};

// Accepts one connection on 127.0.0.1 and runs handler on it in a thread.
// Join waits for the handler up to the deadline and then closes the listener,
// so a client that never came does not leave the thread waiting.
class OneShotServer {
 public:
  explicit OneShotServer(std::function<void(orvella::net::Conn&)> handler) {
    auto l = orvella::net::Listener::Listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().text);
    listener_ = std::move(*l);
    done_ = finished_.get_future();
    thread_ = std::thread([this, handler = std::move(handler)] {
      auto conn = listener_->Accept();
      if (conn) {
        (void)(*conn)->SetTimeout(kDeadline);
        handler(**conn);
        accepted_ = true;
      }
      finished_.set_value();
    });
  }
  ~OneShotServer() { Join(); }
  void Join() {
    if (!thread_.joinable()) return;
    if (done_.wait_for(kDeadline) != std::future_status::ready) listener_->Close();
    thread_.join();
  }
  bool Served() const { return accepted_; }
  std::string Location() const { return "127.0.0.1:" + std::to_string(listener_->Port()); }

 private:
  std::unique_ptr<orvella::net::Listener> listener_;
  std::promise<void> finished_;
  std::future<void> done_;
  std::thread thread_;
  bool accepted_ = false;
};

}  // namespace tarnpost::message::testing
