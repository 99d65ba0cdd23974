// The cases every blob store answers alike, run against any store through its Store handle: a
// store's own test program instantiates them with the StoreKind that makes it,
//   INSTANTIATE_TEST_SUITE_P(Mem, StoreSuite, ::testing::Values(mem_store_kind()));
// Each case gets a fresh store in a folder of its own, and a runtime of its own to drive it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "blobs/api/proto.h"
#include "platform/runtime/runtime.h"
#include "tests/support/temp_dir.h"

namespace brennoak::blobs::api::suite {

// A store opened for one case. Dropping it waits until the store has stopped, once the case has
// given up its handles.
class OpenedStore {
 public:
  virtual ~OpenedStore() = default;
  // The store's one client handle; the store holds no other, so dropping every copy stops it.
  virtual Store take_client() = 0;
};

// Where stores answer apart, each as its own design fixes it.
struct StoreTraits {
  // The status of empty content before anything was imported: Complete(0), else Partial(None).
  bool empty_blob_always_complete = false;
  // Observing an unknown hash makes a (partial) entry for it.
  bool observe_makes_entry = true;
  // Verified-stream items are checked against the hash (else that is the sender's job).
  bool import_bao_verifies = true;
  std::string cut_byte_stream;  // the failure of a byte stream that ends without its end
  // Copy progress of a 100,000-byte path import (any of these; a clone may send none).
  std::vector<std::vector<std::uint64_t>> import_copy_progress;
  // Copy progress of its export in TryReference mode.
  std::vector<std::uint64_t> reference_export_progress;
  std::string export_path_missing;  // exporting a hash the store does not have to a path
  std::string export_ranges_missing;
  std::string rename_missing_tag;  // renaming tag "zz", which does not exist
  std::string second_shutdown;     // a Shutdown after the store was shut down
};

struct StoreKind {
  std::string name;
  StoreTraits traits;
  std::function<std::unique_ptr<OpenedStore>(runtime::Runtime& rt,
                                             const std::filesystem::path& dir)>
      open;
  friend void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }
};

class StoreSuite : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override;
  void TearDown() override;
  Store make_store();
  const StoreTraits& traits() const { return GetParam().traits; }
  template <class T>
  T run(runtime::Task<T> t) {
    return rt_->block_on(std::move(t));
  }

  brennoak::testing::TempDir dir_;
  std::unique_ptr<runtime::Runtime> rt_;
  std::unique_ptr<OpenedStore> opened_;
};

}  // namespace brennoak::blobs::api::suite
