/*
 * Pins the byte layout of request frames, the debug and error texts, and how the client's reply
 * readers behave when a store answers, falls silent or is gone. No real store runs: a test opens a
 * command channel, wraps the sending end in a Store and gives the receiving end to a small
 * coroutine that plays the store, or destroys it to play a stopped one. The fixture supplies the
 * runtime, and its run() blocks the test thread until the test's coroutine has finished.
 */
#include <gtest/gtest.h>

#include "blobs/api/blobs.h"
#include "blobs/api/errors.h"
#include "blobs/api/proto.h"
#include "blobs/api/tags.h"
#include "platform/encoding/hex.h"
#include "platform/runtime/runtime.h"

namespace brennoak::blobs::api {
namespace {

using runtime::Task;

// A failed serialization is recorded as a test failure but does not stop the test, so the hex
// comparison in the caller still runs.
std::string frame_hex(const Request& r) {
  FrameBuffer buf;
  auto ok = serialize_request(buf, r);
  EXPECT_TRUE(ok);
  return encoding::to_hex(std::span(buf.data(), buf.size()));
}

// A frame is a length, a variant byte and the fields, and the length does not count itself. "0115"
// is one byte, variant 0x15; a request with only a hash starts with 0x21, which is 33 = 1 + 32. An
// empty hash list or chunk set is a single 0 byte, while the full chunk set takes two, 01 00.
TEST(RequestFrame, FixedSizesAndFields) {
  EXPECT_EQ(frame_hex(ShutdownRequest{}), "0115");
  EXPECT_EQ(frame_hex(ListTempTagsRequest{}), "0111");
  EXPECT_EQ(frame_hex(ListRequest{}), "0100");
  EXPECT_EQ(frame_hex(BlobDeleteRequest{{}, false}), "03020000");
  Hash h = empty_hash();
  EXPECT_EQ(frame_hex(ObserveRequest{h}), "2106" + h.to_hex());
  EXPECT_EQ(frame_hex(BlobStatusRequest{h}), "2107" + h.to_hex());
  EXPECT_EQ(frame_hex(CreateTagRequest{{h, BlobFormat::HashSeq}}), "2210" + h.to_hex() + "01");
  EXPECT_EQ(frame_hex(ExportBaoRequest{h, ChunkSet()}), "2204" + h.to_hex() + "00");
  EXPECT_EQ(frame_hex(ExportBaoRequest{h, ChunkSet::all()}), "2304" + h.to_hex() + "0100");
  // hash_seq before raw, then from (absent: one 0 byte), then to.
  EXPECT_EQ(frame_hex(ListTagsRequest{true, false, std::nullopt, Tag("a")}), "070c010000010161");
}

TEST(RequestFrame, SizeLimitAndPaths) {
  // 1 variant byte + 4 length bytes + data + format + scope = exactly 16 MiB.
  std::size_t len = kMaxMessageSize - 7;
  // The limit applies to the encoded request without the frame's length prefix, so a request of
  // exactly kMaxMessageSize still goes through.
  ImportBytes at_limit{Bytes(std::vector<std::uint8_t>(len)), BlobFormat::Raw, 0};
  EXPECT_EQ(*request_encoded_size(at_limit), kMaxMessageSize);
  FrameBuffer buf;
  EXPECT_TRUE(serialize_request(buf, at_limit));
  EXPECT_TRUE(buf.on_heap());
  // One data byte more crosses the limit. The refusal must leave the buffer empty, so that no part
  // of a frame can be sent.
  ImportBytes over{Bytes(std::vector<std::uint8_t>(len + 1)), BlobFormat::Raw, 0};
  FrameBuffer buf2;
  auto refused = serialize_request(buf2, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RpcError::Kind::Write);
  EXPECT_EQ(display_alternate(refused.error()), "Recv error: Maximum message size exceeded");
  EXPECT_EQ(buf2.size(), 0u);

  // The byte ff cannot occur in UTF-8, so the path cannot be encoded. The failure already shows
  // when the size is computed, before any buffer is involved.
  ExportPathRequest bad_path{Hash{}, ExportMode::Copy, std::string("/tmp/\xff")};
  auto e = request_encoded_size(bad_path);
  ASSERT_FALSE(e);
  EXPECT_EQ(display(*e.error().cause()), "Error serializing");

  FrameBuffer small;
  ASSERT_TRUE(serialize_request(small, ShutdownRequest{}));
  EXPECT_FALSE(small.on_heap());
}

// Passing true as second argument selects the form spread over several lines. Scope 0 prints as
// Global and other scopes by number, and a tag that is not valid UTF-8 prints as hex.
TEST(DebugForms, RequestsAndEnvelopes) {
  Hash h = empty_hash();
  EXPECT_EQ(debug_string(Request(ListTempTagsRequest{})), "ListTempTagsRequest");
  EXPECT_EQ(debug_string(Request(ImportBytes{Bytes(), BlobFormat::Raw, 0})),
            "ImportBytes { data: 0, format: Raw, scope: Global }");
  EXPECT_EQ(debug_string(Request(ListTagsRequest{true, false, std::nullopt, Tag(std::string_view("\xff"))})),
            "ListTagsRequest { hash_seq: true, raw: false, from: None, to: Some(Tag(ff)) }");
  EXPECT_EQ(debug_string(Request(CreateTempTagRequest{3, {h, BlobFormat::HashSeq}})),
            "CreateTempTagRequest { scope: Scope(3), value: (" + h.to_hex() + ", HashSeq) }");
  EXPECT_EQ(debug_string(Request(ObserveRequest{h}), true),
            "ObserveRequest {\n    hash: Hash(\n        " + h.to_hex() + ",\n    ),\n}");
  EXPECT_EQ(debug_string(Request(ShutdownRequest{}), true), "ShutdownRequest");

  auto [otx, orx] = runtime::oneshot<std::monostate>();
  Command shutdown(ShutdownMsg{ShutdownRequest{}, std::move(otx), {}});
  EXPECT_EQ(debug_string(shutdown), "(ShutdownRequest, InProc, NoReceiver)");

  // Two items fill the channel of capacity 2, so the command's sender must report avail 0; avail
  // counts free places, not queued items.
  auto [tx, rx] = item_channel<Bitfield>(2);
  (void)tx.try_send(Bitfield{});
  (void)tx.try_send(Bitfield{});
  Command obs(ObserveMsg{ObserveRequest{h}, tx, {}});
  EXPECT_EQ(debug_string(obs), "(ObserveRequest { hash: Hash(" + h.to_hex() +
                                   ") }, InProc { avail: 0, cap: 2 }, NoReceiver)");

  auto [btx, brx] = runtime::oneshot<std::uint64_t>();
  auto [utx, urx] = item_channel<BatchUpdate>(4);
  Command batch(BatchMsg{BatchRequest{}, std::move(btx), std::move(urx)});
  EXPECT_EQ(debug_string(batch), "(BatchRequest, InProc, InProc { avail: 4, cap: 4 })");

  auto [ctx, crx] = item_channel<Command>(kCommandChannelSize);
  Store store(ctx);
  EXPECT_EQ(store.debug_string(),
            "Store { client: Client(Local(InProc { avail: 32, cap: 32 }), "
            "Marker<blobs::api::proto::Request>) }");
}

TEST(Errors, Texts) {
  auto rpc = RpcError::send_closed();
  // display gives the outer text alone, here without "Receiver closed"; the cause stays reachable
  // through source().
  ExportBaoError mpsc(ExportBaoError::Kind::MpscRecv, share_error(rpc));
  EXPECT_EQ(display(mpsc), "mpsc recv error");
  EXPECT_NE(mpsc.source(), nullptr);

  ProgressError internal(ProgressError::Kind::Internal, share_error(rpc));
  EXPECT_EQ(display(internal), "Send error");
  // The exact texts with their causes are compared only while location capture is off.
  if (!location_capture_on()) {
    EXPECT_EQ(display_alternate(internal), "Send error: Receiver closed");
    EXPECT_EQ(debug_report(internal), "Send error\nCaused by:\n    Receiver closed");
  }

  HandleGetError invalid(HandleGetError::Kind::InvalidHashSeq);
  EXPECT_EQ(display(invalid), "Invalid hash sequence");
  HandleGetError wrapped(HandleGetError::Kind::ExportBao,
                         share_error(ExportBaoError(ExportBaoError::Kind::ExportBaoInner,
                                                    share_error(IoError::custom(IoKind::Other, "x")))));
  EXPECT_EQ(display(wrapped), "encode error");

  EXPECT_EQ(display(RequestError::inner(unexpected_end_of_stream())),
            "inner error: unexpected end of stream");
  EXPECT_EQ(display(RequestError::rpc(RpcError::oneshot_closed())), "rpc error: Oneshot recv error");

  auto io = RpcError::send_closed().to_io();
  EXPECT_EQ(io.kind(), IoKind::BrokenPipe);
  EXPECT_EQ(io.message(), "Receiver closed");
  // The mapping depends on the kind of RPC error: a request that is too large becomes ExportBaoIo,
  // while a closed channel becomes Send, as StoppedStoreFailures checks.
  EXPECT_EQ(export_bao_error_from_rpc(RpcError::too_large()).kind(), ExportBaoError::Kind::ExportBaoIo);
}

// ---- Collectors against a scripted store ----

class ScriptedStore : public testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so run() can use rt_ without
  // checking it.
  void SetUp() override {
    auto rt = runtime::Runtime::build({.workers = 2, .thread_name = "api-test", .blocking_threads = 1});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
  }
  template <class T>
  T run(Task<T> t) {
    return rt_->block_on(std::move(t));
  }
  std::unique_ptr<runtime::Runtime> rt_;
};

// Answers export-path requests with the given items, then ends the stream.
Task<void> answer_export(ItemReceiver<Command> rx, std::vector<ExportProgressItem> items) {
  // The receiver and the items are taken by value because the coroutine is spawned detached and
  // must own what it uses after the spawning expression has ended.
  auto cmd = co_await rx.recv();
  if (!cmd) co_return;
  auto& msg = std::get<ExportPathMsg>(*cmd);
  // The command holds the only sender of the reply stream. Returning destroys the command, and
  // that is what ends the stream for the reader.
  for (auto& item : items) co_await msg.tx.send(std::move(item));
}

TEST_F(ScriptedStore, ExportPathCollector) {
  // An empty size means that finish() must fail with an unexpected end of stream.
  struct Case {
    std::vector<ExportProgressItem> items;
    std::optional<std::uint64_t> size;
  };
  std::vector<Case> cases;
  // A size of 0 is a valid result and differs from no size at all, which fails even when
  // ExportDone arrives. When the size is announced twice, the later value counts: 5, then 7, gives
  // 7.
  cases.push_back({{SizeKnown{0}, ExportDone{}}, 0});
  cases.push_back({{ExportDone{}}, std::nullopt});
  cases.push_back({{SizeKnown{5}, CopyProgress{0}}, std::nullopt});  // ends before Done
  cases.push_back({{SizeKnown{5}, SizeKnown{7}, ExportDone{}}, 7});
  for (auto& c : cases) {
    auto result = run([](std::vector<ExportProgressItem> items) -> Task<std::expected<std::uint64_t, RequestError>> {
      auto [tx, rx] = item_channel<Command>(kCommandChannelSize);
      Store store(tx);
      // The answering coroutine has to be started before finish() is awaited, since finish() waits
      // for the items it sends.
      asio::co_spawn(co_await asio::this_coro::executor, answer_export(std::move(rx), std::move(items)),
                     asio::detached);
      ExportPathRequest req{Hash{}, ExportMode::Copy, "/tmp/x"};
      co_return co_await export_path(store, req).finish();
    }(std::move(c.items)));
    if (c.size) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, *c.size);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(display(result.error()), "inner error: unexpected end of stream");
    }
  }
}

TEST_F(ScriptedStore, StoppedStoreFailures) {
  run([]() -> Task<void> {
    auto [tx, rx] = item_channel<Command>(kCommandChannelSize);
    Store store(tx);
    {
      // Moving the receiver into the inner scope destroys it at the closing brace, so the channel
      // is closed before the first request is sent.
      auto dropped = std::move(rx);  // the store is gone
    }
    auto s = co_await shutdown(store);
    // ASSERT macros use a plain return, which a coroutine does not allow; hence EXPECT followed by
    // an if that guards the access.
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_EQ(s.error().kind(), RpcError::Kind::Send);
    }

    // The import progress of a stopped store: exactly one Error item, broken pipe.
    AddBytesOptions opts{Bytes::copy_from("hi")};
    auto progress = add_bytes(store, opts);
    auto first = co_await progress.next();
    EXPECT_TRUE(first && std::holds_alternative<IoError>(*first));
    if (first && std::holds_alternative<IoError>(*first)) {
      EXPECT_EQ(std::get<IoError>(*first).kind(), IoKind::BrokenPipe);
      EXPECT_EQ(std::get<IoError>(*first).message(), "Receiver closed");
    }
    // The error item set the end mark, so next() reports the end without sending or reading again.
    EXPECT_FALSE(co_await progress.next());

    auto bytes = co_await export_bao_stream(store, Hash{});
    EXPECT_FALSE(bytes);
    if (!bytes) {
      EXPECT_EQ(bytes.error().kind(), ExportBaoError::Kind::Send);
    }
  }());
}

// Receives up to count commands and destroys each at the end of its pass, which closes its reply
// channel unanswered. The receiver goes when the coroutine returns.
Task<void> drop_unanswered(ItemReceiver<Command> rx, int count) {
  for (int i = 0; i < count; ++i) {
    auto cmd = co_await rx.recv();
    if (!cmd) co_return;
  }
}

TEST_F(ScriptedStore, UnansweredAndEarlyEnds) {
  run([]() -> Task<void> {
    auto [tx, rx] = item_channel<Command>(kCommandChannelSize);
    Store store(tx);
    // The count matches the requests below: shutdown, observe, import and export. with_tag() fails
    // before it would send a fifth. With a smaller count, a later request could find the command
    // channel closed and fail with a different error.
    asio::co_spawn(co_await asio::this_coro::executor, drop_unanswered(std::move(rx), 4), asio::detached);
    auto s = co_await shutdown(store);
    EXPECT_FALSE(s);
    if (!s) {
      // The command was delivered but its answer channel was dropped, so the kind is OneshotRecv
      // and not Send as with a stopped store.
      EXPECT_EQ(s.error().kind(), RpcError::Kind::OneshotRecv);
    }
    auto first = co_await observe(store, Hash{}).first();
    EXPECT_FALSE(first);
    if (!first) {
      EXPECT_EQ(display(first.error()), "inner error: unexpected end of stream");
    }
    // An import that ends without Done never reaches CreateTag.
    AddBytesOptions opts{Bytes::copy_from("x")};
    auto tagged = co_await add_bytes(store, opts).with_tag();
    EXPECT_FALSE(tagged);
    if (!tagged) {
      EXPECT_EQ(display(tagged.error()), "inner error: unexpected end of stream");
    }
    // A verified-stream read that ends without Done is an error, not a shorter blob.
    auto bytes = co_await export_bao_stream(store, Hash{});
    EXPECT_FALSE(bytes);
    if (!bytes) {
      EXPECT_EQ(bytes.error().kind(), ExportBaoError::Kind::ExportBaoIo);
      EXPECT_EQ(display(*bytes.error().source()), "unexpected end of stream");
    }
  }());
}

TEST_F(ScriptedStore, ObserveOfEmptyContentAsksNobody) {
  run([]() -> Task<void> {
    auto [tx, rx] = item_channel<Command>(kCommandChannelSize);
    Store store(tx);
    { auto gone = std::move(rx); }
    // With the receiver gone a real request would fail to send, so a successful first item proves
    // that observe answered by itself.
    auto progress = observe(store, empty_hash());
    auto first = co_await progress.next();
    EXPECT_TRUE(first && *first && (*first)->is_complete() && (*first)->size == 0);
    auto second = co_await progress.next();
    // The outer value says that no RPC error occurred; the empty inner one is the end of the
    // stream.
    EXPECT_TRUE(second && !*second);
  }());
}

}  // namespace
}  // namespace brennoak::blobs::api
