// StateStore: the one object through which every subsystem reads and writes the state database
// `state.sqlite`, with its 58 operations in their fixed order, and the rows they read and write.
//
// Threads: any thread may call any operation; calls are serialised on one connection behind one
// mutex and run on the calling thread. Calls block on SQLite (and on another process's write
// lock for up to 5 s): async callers hand them to the blocking pool. The two operations that
// call back into caller code while the store is locked (`visit_owned_files` and the check of
// `put_space_claim`) must not call the store from that callback; doing so ends the process with
// a message instead of deadlocking.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "blobs/hash/hash.h"
#include "core/blob/cipher_id/cipher_id.h"
#include "core/ids/ids.h"
#include "core/manifest/record.h"
#include "core/names/names.h"
#include "core/report/report.h"
#include "core/secret_backend/secret_backend.h"
#include "core/store/sqlite/store_error.h"

namespace brennoak::core::store {

template <class T>
using StoreResult = std::expected<T, StoreError>;

// Which program lists a vorle: stored "app" or "cli".
enum class OwningProgram { App, Cli };


struct DeviceRow {
  std::optional<NodeId> node_id;
  SecretBackend secret_backend;
  std::uint64_t created_at_ms = 0;
  bool operator==(const DeviceRow&) const = default;
};

enum class ReportOutcome { Stored = 0, Old = 1, Full = 2, NothingToForget = 3 };

// A reader's report-signing public key.
using ReaderId = PublicKeyBytes;

struct ReaderReportRow {
  ReaderId reader_id{};
  std::uint64_t counter = 0;
  std::uint64_t seq = 0;
  ReportState state;
  bool everything = false;
  ComputerKind kind = ComputerKind::Other;
  std::optional<std::string> name;
  std::uint64_t first_ms = 0;
  std::uint64_t received_ms = 0;
  bool operator==(const ReaderReportRow&) const = default;
};

enum class ClaimKind { Cache, Download, Scratch };
// "cache", "download", "scratch".
const char* claim_kind_text(ClaimKind kind);

struct SpaceClaim {
  VorleId vorle_id;
  ClaimKind kind = ClaimKind::Download;
  std::string disk;  // "dev:<st_dev>"
  std::uint64_t bytes = 0;
  bool operator==(const SpaceClaim&) const = default;
};

struct LinkedEntry {
  std::string name;
  std::filesystem::path path;
  bool is_dir = false;
  std::optional<std::uint64_t> disk;  // st_dev when linked
  std::uint64_t added_at_ms = 0;
  bool operator==(const LinkedEntry&) const = default;
};

struct RetiredVorle {
  VorleId vorle_id;
  VorleId replaced_by;
  bool operator==(const RetiredVorle&) const = default;
};

struct OwnedVorle {
  VorleId vorle_id;
  std::string name;
  std::filesystem::path root_path;
  CipherId cipher = CipherId::XChaCha20Poly1305;
  std::uint64_t last_signed_seq = 0;
  std::optional<SignedManifestRecord> latest_record;
  std::uint64_t created_at_ms = 0;
  std::optional<char32_t> drive_letter;
  bool latest_partial = false;
  std::optional<NodeId> node_id;
  OwningProgram kind = OwningProgram::App;
  std::optional<std::filesystem::path> image_path;
  bool sharing_wanted = true;
  bool operator==(const OwnedVorle&) const = default;
};

struct OwnedFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;
  blobs::Hash blob_hash;
  std::optional<blobs::Hash> plaintext_hash;
  bool operator==(const OwnedFile&) const = default;
};

// One version of a vorle as its signed record names it.
struct VersionRef {
  std::uint64_t seq = 0;
  blobs::Hash manifest_hash;
  bool operator==(const VersionRef&) const = default;
};

struct JoinedVorle {
  VorleId vorle_id;
  std::filesystem::path output_dir;
  std::optional<VersionRef> completed;
  std::uint64_t joined_at_ms = 0;
  OwningProgram kind = OwningProgram::App;
  std::optional<std::string> name;
  bool paused = false;
  bool operator==(const JoinedVorle&) const = default;
};

// One column of a received vorle's row to change.
struct JoinedChange {
  struct Name {
    std::string name;
  };
  struct Kind {
    OwningProgram kind;
  };
  struct Paused {
    bool paused;
  };
  struct Forgetting {};
  std::variant<Name, Kind, Paused, Forgetting> value;
};

struct DownloadedFile {
  std::string path;
  std::string saved_as;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::uint64_t ctime_ns = 0;
  blobs::Hash blob_hash = {};
  bool operator==(const DownloadedFile&) const = default;
};

// Called with each owned file in path order; answers true to stop.
using OwnedFileVisitor = std::function<bool(const OwnedFile&)>;
// Given every claim, answers the claims to write (possibly none).
using ClaimCheck = std::function<std::vector<SpaceClaim>(const std::vector<SpaceClaim>&)>;

class StateStore {
 public:
  virtual ~StateStore() = default;

  // 0-1: the device row.
  virtual StoreResult<std::optional<DeviceRow>> device() = 0;
  virtual StoreResult<void> create_device(const DeviceRow& row) = 0;
  // 2-7: owned vorles.
  virtual StoreResult<void> add_owned_vorle(const OwnedVorle& row) = 0;
  virtual StoreResult<std::optional<OwnedVorle>> owned_vorle(const VorleId& id) = 0;
  virtual StoreResult<std::vector<OwnedVorle>> list_owned_vorles() = 0;
  virtual StoreResult<void> set_root_path(const VorleId& id, const std::filesystem::path& path) = 0;
  virtual StoreResult<void> set_drive_letter(const VorleId& id, std::optional<char32_t> letter) = 0;
  virtual StoreResult<void> record_signed_version(const SignedManifestRecord& record,
                                                  bool partial) = 0;
  // 8-12: owned files.
  virtual StoreResult<std::vector<OwnedFile>> list_owned_files(const VorleId& id) = 0;
  virtual StoreResult<void> visit_owned_files(const VorleId& id,
                                              const OwnedFileVisitor& visitor) = 0;
  virtual StoreResult<void> put_owned_files(const VorleId& id,
                                            const std::vector<OwnedFile>& files) = 0;
  virtual StoreResult<void> delete_owned_files(const VorleId& id,
                                               const std::vector<std::string>& paths) = 0;
  virtual StoreResult<void> prune_owned_files(const VorleId& id,
                                              const std::vector<std::string>& keep) = 0;
  // 13-19: removal and the rest of owned vorles.
  virtual StoreResult<std::vector<OwnedVorle>> list_removing_vorles() = 0;
  virtual StoreResult<void> mark_removing(const VorleId& id) = 0;
  virtual StoreResult<void> finish_removal(const VorleId& id) = 0;
  virtual StoreResult<void> rename_owned(const VorleId& id, const std::string& name) = 0;
  virtual StoreResult<void> set_sharing_wanted(const VorleId& id, bool wanted) = 0;
  virtual StoreResult<void> set_image_path(const VorleId& id,
                                           const std::filesystem::path& path) = 0;
  virtual StoreResult<void> replace_link(const VorleId& old_id, const OwnedVorle& new_row,
                                         std::uint64_t retired_at_ms) = 0;
  // 20-24: retired ids and linked entries.
  virtual StoreResult<std::vector<RetiredVorle>> list_retired_vorles() = 0;
  virtual StoreResult<void> forget_retired(const VorleId& id) = 0;
  virtual StoreResult<void> add_linked_entry(const VorleId& id, const LinkedEntry& entry) = 0;
  // All of them in one immediate transaction, or none.
  virtual StoreResult<void> add_linked_entries(const VorleId& id,
                                               const std::vector<LinkedEntry>& entries) = 0;
  virtual StoreResult<std::vector<LinkedEntry>> linked_entries(const VorleId& id) = 0;
  virtual StoreResult<void> remove_linked_entry(const VorleId& id, const std::string& name) = 0;
  // 25-28: room claims.
  virtual StoreResult<std::vector<SpaceClaim>> space_claims() = 0;
  virtual StoreResult<std::vector<SpaceClaim>> put_space_claim(const ClaimCheck& check) = 0;
  virtual StoreResult<void> set_claim_bytes(const VorleId& id, ClaimKind kind,
                                            std::uint64_t bytes) = 0;
  virtual StoreResult<void> delete_space_claim(const VorleId& id, ClaimKind kind) = 0;
  // 29-36: received vorles.
  virtual StoreResult<void> add_joined_vorle(const JoinedVorle& row) = 0;
  virtual StoreResult<std::optional<JoinedVorle>> joined_vorle(const VorleId& id) = 0;
  virtual StoreResult<std::vector<JoinedVorle>> list_joined_vorles() = 0;
  virtual StoreResult<void> set_output_dir(const VorleId& id,
                                           const std::filesystem::path& folder) = 0;
  virtual StoreResult<void> update_joined(const VorleId& id, const JoinedChange& change) = 0;
  virtual StoreResult<std::vector<JoinedVorle>> list_forgetting_vorles() = 0;
  virtual StoreResult<void> forget_joined(const VorleId& id) = 0;
  virtual StoreResult<void> complete_download(const VorleId& id, const VersionRef& version) = 0;
  // 37-44: downloaded files and left-out names.
  virtual StoreResult<std::vector<DownloadedFile>> downloaded_files(const VorleId& id) = 0;
  virtual StoreResult<void> put_downloaded_files(const VorleId& id,
                                                 const std::vector<DownloadedFile>& files) = 0;
  virtual StoreResult<void> put_downloaded_file(const VorleId& id, const DownloadedFile& file) = 0;
  virtual StoreResult<std::vector<std::string>> left_out_names(const VorleId& id) = 0;
  virtual StoreResult<void> set_left_out(const VorleId& id,
                                         const std::vector<std::string>& entries) = 0;
  virtual StoreResult<bool> downloaded_file_exists(const VorleId& id, const std::string& path) = 0;
  virtual StoreResult<void> delete_downloaded_file(const VorleId& id, const std::string& path) = 0;
  virtual StoreResult<std::vector<DownloadedFile>> moved_downloaded_files(const VorleId& id) = 0;
  // 45-46: record floors.
  virtual StoreResult<std::optional<VersionRef>> record_floor(const VorleId& id) = 0;
  virtual StoreResult<void> raise_record_floor(const ManifestRecord& record) = 0;
  // 47-50: reader reports.
  virtual StoreResult<ReportOutcome> put_reader_report(const VorleId& id, const ReaderId& reader,
                                                       const Report& report,
                                                       std::uint64_t received_ms) = 0;
  virtual StoreResult<std::vector<ReaderReportRow>> reader_reports(const VorleId& id,
                                                                   std::uint64_t now_ms) = 0;
  virtual StoreResult<void> hide_reader(const VorleId& id, const ReaderId& reader) = 0;
  virtual StoreResult<void> hide_all_readers(const VorleId& id) = 0;
  // 51-56: device settings.
  virtual StoreResult<std::optional<std::string>> read_receiver_name() = 0;
  virtual StoreResult<void> write_receiver_name(const std::optional<std::string>& name) = 0;
  virtual StoreResult<void> move_to_protected_keychain(bool old_keys_left) = 0;
  virtual StoreResult<bool> old_keys_left() = 0;
  virtual StoreResult<bool> read_local_network_explained() = 0;
  virtual StoreResult<bool> write_local_network_explained() = 0;
  // 57: the counter of the next report sent to a received vorle's owner.
  virtual StoreResult<std::uint64_t> next_report_counter(const VorleId& id,
                                                         std::uint64_t now_ms) = 0;
};

}  // namespace brennoak::core::store
