// A state database with one owned vorle, its keys, a runtime and a recording publisher, for the
// tests of sharing's logic.
#pragma once

#include <gtest/gtest.h>

#include "core/drive_marker/drive_marker.h"
#include "core/keys/keys.h"
#include "core/share/clock.h"
#include "core/share/publisher.h"
#include "core/store/sqlite/store_test_support.h"
#include "platform/runtime/runtime.h"

namespace brennoak::core::share::testing {

class ShareTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto rt = runtime::Runtime::build({.workers = 2, .thread_name = "share-test",
                                       .blocking_threads = 2});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
    id_ = VorleId{key_.public_key()};
    auto row = store::testing::owned_row(id_);
    row.root_path = dir_.path() / "vorle";
    std::filesystem::create_directories(row.root_path);
    root_ = row.root_path;
    // An app vorle: its folder carries the drive marker, which passes check.
    ASSERT_TRUE(write_drive_marker(root_, id_));
    ASSERT_TRUE(store_->add_owned_vorle(row));
    cache_ = data_dir() / "cache" / id_.to_hex();
    std::filesystem::create_directories(cache_ / "outboards");
    publisher_ = std::make_unique<RecordingPublisher>(cache_);
    vorle_key_.fill(0x42);
    cipher_ = derive_blob_keys(CipherId::XChaCha20Poly1305, vorle_key_);
  }
  void TearDown() override { rt_->shutdown(); }

  template <class T>
  T run(runtime::Task<T> task) {
    return rt_->block_on(std::move(task));
  }

  std::unique_ptr<runtime::Runtime> rt_;
  SigningKey key_ = new_signing_key();
  VorleId id_;
  std::filesystem::path root_;
  std::filesystem::path cache_;
  std::unique_ptr<RecordingPublisher> publisher_;
  std::array<std::uint8_t, 32> vorle_key_{};
  std::shared_ptr<const Cipher> cipher_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(1'700'000'000'000);
};

}  // namespace brennoak::core::share::testing
