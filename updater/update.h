// Self-update: asks the update feed for a newer version, downloads the new
// application bundle as a ZIP archive with progress, unpacks it, checks its
// code signature, puts it in place of the running bundle and hands over to
// the relauncher "updater" inside it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/stream.h"
#include "lib/channel/channel.h"
#include "lib/hosts/hosts.h"
#include "lib/json/json.h"

namespace orvella::db {
class RowType;
}  // namespace orvella::db

namespace orvella::updater {

inline constexpr const char* kBundleName = "Orvella.app";
inline constexpr const char* kRelauncherName = "updater";
inline constexpr const char* kDownloadPrefix = "orvella_update";
inline constexpr const char* kUnpackPrefix = "orvella_update_extract";
inline constexpr const char* kOldBundleName = ".orvella.old";
// What an update archive may unpack to: a bundle is some hundred MiB, and a
// small archive can expand to far more than any disk holds.
inline constexpr int64_t kMaxUnpackBytes = int64_t{4} << 30;

// What the update steps take of the program's settings.
struct Settings {
  hosts::Hosts hosts;                  // the feed, and the time-out of every request
  std::string temp_dir = "/tmp";       // $TMPDIR: where the download is kept and unpacked
  std::string controller_port;         // $ORVPORT: the host asked to stop after an update
};

// The update feed's record; keys are read without regard to case.
struct Update {
  std::string Version;
  std::string Changelog;
  std::string Download;

  // Read with db/row_json.h: the fields whose keys are present are set.
  static const db::RowType& Describe();
  json::Json ToJSON() const;
};

// The outcome of an update step.
class UpdateStatus {
 public:
  UpdateStatus() = default;
  UpdateStatus(std::string msg, bool no_update, bool updated)
      : Msg(std::move(msg)), NoUpdate(no_update), Updated(updated) {}
  static UpdateStatus Failed(std::string msg, std::optional<Error> error = std::nullopt) {
    UpdateStatus s(std::move(msg), false, false);
    s.error_ = error ? std::move(*error) : Error::Text("");
    return s;
  }

  bool HasError() const { return error_.has_value(); }
  // Msg and the error's text, one blank between (Msg alone when the failure
  // has no further cause).
  std::string Error() const {
    if (!error_ || error_->text.empty()) return Msg;
    return Msg + " " + error_->text;
  }

  std::string Msg;
  bool NoUpdate = false;
  bool Updated = false;

 private:
  std::optional<orvella::Error> error_;
};

// Asks the feed at settings.hosts.update_feed for "/api/updates/<version>/<platform>".
std::pair<std::optional<Update>, UpdateStatus> CheckForUpdate(const Settings& settings,
                                                              const std::string& version,
                                                              const std::string& platform);

// A writer that offers the fraction written so far on its queue, never
// waiting: a fraction nobody is ready for is dropped. Without a length
// nothing is offered until Finish, which offers 1.0.
class ProgressManager : public orvella::Writer {
 public:
  ProgressManager(orvella::Writer& writer, int64_t length, channel::Channel<double> progress)
      : Length(length), Progress(std::move(progress)), writer_(writer) {}
  Status Write(BytesView data) override;
  void Finish();
  int64_t total() const { return total_; }

  int64_t Length;
  channel::Channel<double> Progress;

 private:
  orvella::Writer& writer_;
  int64_t total_ = 0;
};

// Downloads and unpacks the archive at url into a new directory of the
// temporary directory that only this user can enter, with the entries' modes
// set as a signature states them; the unpacked directory (empty on failure,
// when nothing of it is left).
std::pair<std::string, UpdateStatus> DownloadUpdate(const Settings& settings,
                                                    const std::string& url,
                                                    channel::Channel<double> progress,
                                                    int64_t max_unpack_bytes = kMaxUnpackBytes);

// Checks dir/Orvella.app's signature against the bundle at app (and that dir
// and every entry of the bundle are this user's and writable by nobody else,
// and that the signed version is newer than running_version), swaps the
// bundles, starts the new relauncher and asks the host on
// settings.controller_port to stop. Returns instead of ending the process; a
// failure leaves app in place.
UpdateStatus PlaceUpdate(const Settings& settings, const std::string& dir, const std::string& app,
                         const std::string& running_version);

// PlaceUpdate, then removes what is left of dir (the bundle that was
// refused, or what came with the installed one), and the process ends with
// exit code 0 when the update is in place.
UpdateStatus InstallUpdate(const Settings& settings, const std::string& dir,
                           const std::string& app, const std::string& running_version);

// What an update cut short left behind: its archive and unpacked directory
// in the temporary directory, and an old bundle beside app that its
// relauncher did not delete. For the start, before any download.
void RemoveLeftovers(const Settings& settings, const std::string& app);

// Starts a program with its arguments, without a shell, in a session of its
// own, and does not wait for it.
Status StartDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace orvella::updater
