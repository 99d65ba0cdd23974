// Private: the one implementation of StateStore, one SQLite connection behind one mutex.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "core/store/sqlite/connection.h"
#include "core/store/sqlite/state_store.h"

namespace brennoak::core::store::detail {

// A public operation such as space_claims first builds a Locked and then works on conn_, while a
// private helper such as read_claims expects the lock to be held already. Keep to this split: an
// operation that calls another public operation would take the lock twice on one thread, which
// ends the process.
class SqliteStateStore final : public StateStore {
 public:
  explicit SqliteStateStore(sqlite3* db) : conn_(db) {}

  // The result has two levels: an error means that the read failed, and an empty optional means
  // that it worked but there is no device row.
  StoreResult<std::optional<DeviceRow>> device() override;
  StoreResult<void> create_device(const DeviceRow& row) override;
  StoreResult<void> add_owned_vorle(const OwnedVorle& row) override;
  StoreResult<std::optional<OwnedVorle>> owned_vorle(const VorleId& id) override;
  StoreResult<std::vector<OwnedVorle>> list_owned_vorles() override;
  StoreResult<void> set_root_path(const VorleId& id, const std::filesystem::path& path) override;
  StoreResult<void> set_drive_letter(const VorleId& id, std::optional<char32_t> letter) override;
  StoreResult<void> record_signed_version(const SignedManifestRecord& record,
                                          bool partial) override;
  StoreResult<std::vector<OwnedFile>> list_owned_files(const VorleId& id) override;
  // The lock is held until the last call of the visitor returns. A visitor that wants to change
  // the store has to collect what it needs and write after this call.
  StoreResult<void> visit_owned_files(const VorleId& id, const OwnedFileVisitor& visitor) override;
  StoreResult<void> put_owned_files(const VorleId& id,
                                    const std::vector<OwnedFile>& files) override;
  StoreResult<void> delete_owned_files(const VorleId& id,
                                       const std::vector<std::string>& paths) override;
  StoreResult<void> prune_owned_files(const VorleId& id,
                                      const std::vector<std::string>& keep) override;
  StoreResult<std::vector<OwnedVorle>> list_removing_vorles() override;
  // From here on put_reader_report answers VorleNotFound for this id, although the row is still
  // there for the removal to finish.
  StoreResult<void> mark_removing(const VorleId& id) override;
  StoreResult<void> finish_removal(const VorleId& id) override;
  StoreResult<void> rename_owned(const VorleId& id, const std::string& name) override;
  StoreResult<void> set_sharing_wanted(const VorleId& id, bool wanted) override;
  StoreResult<void> set_image_path(const VorleId& id, const std::filesystem::path& path) override;
  StoreResult<void> replace_link(const VorleId& old_id, const OwnedVorle& new_row,
                                 std::uint64_t retired_at_ms) override;
  StoreResult<std::vector<RetiredVorle>> list_retired_vorles() override;
  StoreResult<void> forget_retired(const VorleId& id) override;
  StoreResult<void> add_linked_entry(const VorleId& id, const LinkedEntry& entry) override;
  // Cannot be a loop over add_linked_entry, since each of those calls takes the lock itself.
  StoreResult<void> add_linked_entries(const VorleId& id,
                                       const std::vector<LinkedEntry>& entries) override;
  StoreResult<std::vector<LinkedEntry>> linked_entries(const VorleId& id) override;
  StoreResult<void> remove_linked_entry(const VorleId& id, const std::string& name) override;
  StoreResult<std::vector<SpaceClaim>> space_claims() override;
  // Returns the claims that check chose, not the whole table after the write.
  StoreResult<std::vector<SpaceClaim>> put_space_claim(const ClaimCheck& check) override;
  // The new total, not an amount to add.
  StoreResult<void> set_claim_bytes(const VorleId& id, ClaimKind kind,
                                    std::uint64_t bytes) override;
  StoreResult<void> delete_space_claim(const VorleId& id, ClaimKind kind) override;
  StoreResult<void> add_joined_vorle(const JoinedVorle& row) override;
  StoreResult<std::optional<JoinedVorle>> joined_vorle(const VorleId& id) override;
  StoreResult<std::vector<JoinedVorle>> list_joined_vorles() override;
  StoreResult<void> set_output_dir(const VorleId& id, const std::filesystem::path& folder) override;
  // A JoinedChange holds one alternative, so changing the name and the paused flag takes two
  // calls, and another thread can see the row between them.
  StoreResult<void> update_joined(const VorleId& id, const JoinedChange& change) override;
  StoreResult<std::vector<JoinedVorle>> list_forgetting_vorles() override;
  StoreResult<void> forget_joined(const VorleId& id) override;
  StoreResult<void> complete_download(const VorleId& id, const VersionRef& version) override;
  StoreResult<std::vector<DownloadedFile>> downloaded_files(const VorleId& id) override;
  StoreResult<void> put_downloaded_files(const VorleId& id,
                                         const std::vector<DownloadedFile>& files) override;
  StoreResult<void> put_downloaded_file(const VorleId& id, const DownloadedFile& file) override;
  StoreResult<std::vector<std::string>> left_out_names(const VorleId& id) override;
  StoreResult<void> set_left_out(const VorleId& id,
                                 const std::vector<std::string>& entries) override;
  StoreResult<bool> downloaded_file_exists(const VorleId& id, const std::string& path) override;
  StoreResult<void> delete_downloaded_file(const VorleId& id, const std::string& path) override;
  StoreResult<std::vector<DownloadedFile>> moved_downloaded_files(const VorleId& id) override;
  StoreResult<std::optional<VersionRef>> record_floor(const VorleId& id) override;
  StoreResult<void> raise_record_floor(const ManifestRecord& record) override;
  // Only a counter above the stored one is accepted: after 5, both 5 and 4 are Old and 6 is
  // Stored. The caller's received_ms also drives the clean-up, which drops rows more than 90 days
  // old. With 200 readers present a new one gets Full, unless a visible reader has been silent for
  // 30 days or a hidden row can go.
  StoreResult<ReportOutcome> put_reader_report(const VorleId& id, const ReaderId& reader,
                                               const Report& report,
                                               std::uint64_t received_ms) override;
  // Lists visible rows up to and including 90 days old at now_ms, the newest first and equal times
  // by id. A single row that breaks the rules makes the whole call fail as Corrupt.
  StoreResult<std::vector<ReaderReportRow>> reader_reports(const VorleId& id,
                                                           std::uint64_t now_ms) override;
  // The row stays in the table and still counts towards the 200 readers, but it can be dropped
  // early to make room for a new reader.
  StoreResult<void> hide_reader(const VorleId& id, const ReaderId& reader) override;
  StoreResult<void> hide_all_readers(const VorleId& id) override;
  StoreResult<std::optional<std::string>> read_receiver_name() override;
  StoreResult<void> write_receiver_name(const std::optional<std::string>& name) override;
  StoreResult<void> move_to_protected_keychain(bool old_keys_left) override;
  StoreResult<bool> old_keys_left() override;
  StoreResult<bool> read_local_network_explained() override;
  StoreResult<bool> write_local_network_explained() override;
  // The receiving store answers Old to a counter that is not above the last one it stored, so a
  // counter that repeats or falls back would have its report ignored.
  StoreResult<std::uint64_t> next_report_counter(const VorleId& id, std::uint64_t now_ms) override;

 private:
  // One linked entry's checks and insert, with the store's lock held.
  StoreResult<void> insert_linked_entry(const VorleId& id, const LinkedEntry& entry);
  // Holds the store's lock for one operation. A call made from inside one of the store's own
  // callbacks (the thread that holds the lock) ends the process with a message: it could only
  // deadlock.
  class Locked {
   public:
    explicit Locked(SqliteStateStore& s);
    ~Locked();
    // A copy would release the same lock a second time in its destructor.
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

   private:
    // A reference, so the guard must not outlive the store; it is meant as a local variable of one
    // operation.
    SqliteStateStore& s_;
  };

  StoreResult<void> insert_owned(const OwnedVorle& row);
  StoreResult<void> delete_owned_children_and_row(const VorleId& id);
  // Lockless so that put_space_claim can read inside its own transaction, where the lock is
  // already held.
  StoreResult<std::vector<SpaceClaim>> read_claims();
  // Takes no values to bind, unlike select_downloaded, so any condition has to be written in the
  // statement text.
  StoreResult<std::vector<OwnedVorle>> select_owned(const char* sql);
  StoreResult<std::vector<JoinedVorle>> select_joined(const char* sql);
  StoreResult<std::vector<DownloadedFile>> select_downloaded(const char* sql, const VorleId& id);
  // The list points to a temporary array of the caller, so params must not be kept after the call.
  StoreResult<void> update_one(const char* sql, std::initializer_list<Param> params);
  // The span only borrows the files, so one file or a whole vector can be passed without a copy.
  StoreResult<void> put_downloaded_locked(const VorleId& id, std::span<const DownloadedFile> files);
  StoreResult<void> require_live_owned(const VorleId& id);

  // Not recursive: a second lock by the same thread would never return, which is why owner_
  // exists.
  std::mutex mu_;
  // Starts as the id that belongs to no running thread. The test for a call from inside a callback
  // has to come before waiting for mu_, so this is read without the mutex and must be atomic.
  std::atomic<std::thread::id> owner_{};
  // A transaction belongs to the connection, not to a thread. Without the mutex, a statement from
  // another thread would run inside a transaction that is open here.
  Connection conn_;
};

}  // namespace brennoak::core::store::detail
