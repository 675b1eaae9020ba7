// The way back to the page for one bridge call: the first answer is sent, later ones are dropped.
// The bridge derives the channel that replies into the web view; tests derive one that records.
#pragma once

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::webview::detail {

class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  ReplyChannel() = default;
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;

  void resolve(const nlohmann::ordered_json& value);
  void reject(std::string text);
  bool answered() const { return answered_.load(); }

 protected:
  // Called once, on the answering thread. `json` is the serialised answer.
  virtual void send_value(std::string json) = 0;
  virtual void send_error(std::string text) = 0;
  // True when this call claims the one answer.
  bool claim() { return !answered_.exchange(true); }

 private:
  std::atomic<bool> answered_{false};
};

}  // namespace velmora::webview::detail
