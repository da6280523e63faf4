// Attachment uploads started over the WebSocket channel: the checks of an
// upload request, the upload itself, and the file source that reports how
// far the upload has got without ever slowing it down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/controllers/account.h"
#include "app/controllers/realtime.h"
#include "app/models/store.h"
#include "dap/client.h"
#include "db/db.h"
#include "lib/base/result.h"
#include "lib/base/stream.h"
#include "lib/channel/channel.h"
#include "lib/json/json.h"
#include "tarnpost/identity/identity.h"

namespace orvella::controllers {

// Uploads one connection may have running at once; the next one is refused.
inline constexpr int kMaxUploadsPerConnection = 8;

// Upload tasks that have not ended yet, over all connections.
size_t RealtimeUploads();

// The attachment's address on the data site: http://data.<zone><suffix>/
// alias/name, each piece escaped as a URL path needs.
std::string AttachmentURL(const std::string& zone, const std::string& suffix,
                          const std::string& alias, const std::string& name);

// The file an upload reads three times: twice to hash it, once to send it.
// During the last pass it offers the fraction sent on notifier, dropping it
// when nobody is ready, and closes notifier when that pass is done.
class FileUploader : public dap::RewindableReader {
 public:
  int64_t total = 0;      // the file's size
  int64_t read = 0;       // bytes read in the current pass
  int64_t timesRead = 0;  // completed passes
  channel::Channel<double> notifier;

  // Opens a regular file only: a device or a pipe could be read for ever.
  static Result<std::unique_ptr<FileUploader>> Open(const std::string& path,
                                                    channel::Channel<double> notifier);

  Result<size_t> Read(std::span<char> buf) override;
  Status Rewind() override;
  // Closes notifier unless a finished pass has done so already.
  void CloseNotifier();

 private:
  explicit FileUploader(int fd) : file_(fd, /*owned=*/true) {}
  FdStream file_;
};

class UploadController {
 public:
  std::shared_ptr<models::Store> Store;
  std::shared_ptr<controllers::Accounts> Accounts;  // the current identity's account
  std::shared_ptr<const db::TableMap> Tables;
  std::string Zone;    // the attachment's address: the data site's zone
  std::string Suffix;  // and its port suffix

  // Checks the request's fields and runs UploadFile with them.
  Status HandleWSRequest(const json::Json& data, const Outbox& events,
                         const std::string& id);
  // Publishes the file as an attachment of the current identity; progress
  // and the outcome reach events from this task, the progress offered
  // without waiting.
  Status UploadFile(const std::string& filename,
                    const std::vector<tarnpost::identity::AddressPtr>& to, const std::string& type,
                    const std::string& name, const Outbox& events,
                    const std::string& id);
};

}  // namespace orvella::controllers
