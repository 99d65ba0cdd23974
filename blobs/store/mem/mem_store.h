// The in-memory blob store: one actor that owns the store's blobs, tags and temp tags and answers
// the whole request set through a Store handle. It answers the bookkeeping requests itself, in
// the order they arrive, and starts one task for each request that moves blob data. Nothing is
// kept on disk; nothing survives the store. The actor and its tasks run on the runtime given to
// mem_store_new; file work runs on that runtime's blocking pool.
#pragma once

#include "blobs/api/proto.h"
#include "platform/runtime/runtime.h"

namespace brennoak::blobs::store {

struct MemStoreOptions {
  // The garbage-collection setting: never used in this system, so there is none.
};

// Starts the actor on `runtime` and returns the store's handle. The store stops on a Shutdown
// request or when every handle is dropped.
api::Store mem_store_new(runtime::Runtime& runtime, MemStoreOptions options = {});

}  // namespace brennoak::blobs::store
