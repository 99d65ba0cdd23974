/*
 * Runs the shared store suite against the in-memory store. mem_store_kind supplies the name, the
 * error texts and progress values to expect, and a factory that wraps a fresh store in
 * OpenedMemStore for each opening.
 */
#include "blobs/store/mem/mem_store.h"

#include "blobs/api/suite/store_suite.h"

namespace brennoak::blobs::store {
namespace {

using api::suite::OpenedStore;
using api::suite::StoreKind;

class OpenedMemStore final : public OpenedStore {
 public:
  explicit OpenedMemStore(runtime::Runtime& rt) : store_(mem_store_new(rt)) {}
  // Call once per opened store: the handle is moved out, and the optional stays engaged around a
  // moved-from value.
  api::Store take_client() override { return std::move(*store_); }

 private:
  std::optional<api::Store> store_;
};

StoreKind mem_store_kind() {
  api::suite::StoreTraits traits;
  traits.cut_byte_stream = "inner error: byte stream ended unexpectedly";
  traits.import_copy_progress = {{65536, 100000}};
  traits.reference_export_progress = {0, 65536};
  traits.export_path_missing = "inner error: hash not found";
  traits.export_ranges_missing = "hash not found";
  traits.rename_missing_tag = "inner error: tag not found: Tag(\"zz\")";
  traits.second_shutdown = "Send error: Receiver closed";
  return {"Mem", traits, [](runtime::Runtime& rt, const std::filesystem::path&) {
            return std::unique_ptr<OpenedStore>(std::make_unique<OpenedMemStore>(rt));
          }};
}

using api::suite::StoreSuite;
// GoogleTest allows only letters, digits and underscores in this name.
INSTANTIATE_TEST_SUITE_P(Mem, StoreSuite, ::testing::Values(mem_store_kind()),
                         [](const auto& info) { return info.param.name; });

}  // namespace

}  // namespace brennoak::blobs::store
