// brennoak-probe fsstore import|status|export|delete|encode|import-stream: a file-system blob
// store under ROOT, driven through its client interface, for shell-level comparisons (b3sum,
// cmp). Each command opens the store, does its work and waits until the store has stopped.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "blobs/api/blobs.h"
#include "blobs/api/tags.h"
#include "blobs/store/fs/store.h"
#include "blobs/store/util/partial_mem_storage.h"
#include "platform/encoding/hex.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "platform/verified/verified.h"
#include "tools/probe/fsstore_commands.h"
#include "tools/probe/fsstore_session.h"

namespace {

namespace b = brennoak::blobs;
namespace api = brennoak::blobs::api;
using brennoak::runtime::Task;

// These texts begin with the subcommand; the registrations at the end of the file hand them on
// together with the functions.
constexpr const char* kImportUsage = "import ROOT FILE [--mode copy|reference] [--progress]";
constexpr const char* kStatusUsage = "status ROOT HASH";
constexpr const char* kExportUsage = "export ROOT HASH OUT";
constexpr const char* kDeleteUsage = "delete ROOT HASH [--force]";
constexpr const char* kEncodeUsage = "encode [ROOT] HASH-OR-FILE RANGES";
constexpr const char* kImportStreamUsage = "import-stream ROOT HASH [RANGES]";

// Gives nothing unless the text is exactly 64 hex digits. encode_command relies on this quiet
// failure to tell a file name from a hash, so the messages are left to the callers.
std::optional<b::Hash> parse_hash(const std::string& text) {
  if (text.size() != 64) return std::nullopt;
  auto bytes = brennoak::encoding::from_hex(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  b::Hash h;
  std::copy(bytes->begin(), bytes->end(), h.bytes.begin());
  return h;
}

// "0-16,32-48" (chunks [0, 16) and [32, 48)); "16-" is open-ended; "all" is every chunk.
std::optional<b::ChunkSet> parse_ranges(const std::string& text) {
  if (text == "all") return b::ChunkSet::all();
  return probe::parse_chunk_ranges(text);
}

using Session = probe::FsSession;

// On failure the result is empty and status holds the exit code the command has to return. Parse
// the arguments before this call: a return after it has to go through close_store.
std::optional<Session> open_store(const std::string& root, int& status) {
  return probe::open_fs_store(root, 1, status);
}

// Takes the task's status and gives the one to exit with. The commands come here even after a
// failed task, which is why the tasks report errors by their return value.
int close_store(Session& s, int status) { return probe::close_fs_store(s, status); }

std::string progress_text(const api::AddProgressItem& item) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // if constexpr is needed because the alternatives have different members: a branch that
        // does not fit the type is not instantiated. The last branch takes whatever is left and
        // compiles only for a type with message().
        if constexpr (std::is_same_v<T, api::CopyProgress>) {
          return "CopyProgress(" + std::to_string(v.offset) + ")";
        } else if constexpr (std::is_same_v<T, api::SizeKnown>) {
          return "Size(" + std::to_string(v.size) + ")";
        } else if constexpr (std::is_same_v<T, api::CopyDone>) {
          return "CopyDone";
        } else if constexpr (std::is_same_v<T, api::OutboardProgress>) {
          return "OutboardProgress(" + std::to_string(v.offset) + ")";
        } else if constexpr (std::is_same_v<T, api::AddDone>) {
          return "Done";
        } else {
          return "Error(" + v.message() + ")";
        }
      },
      item);
}

// Follows the import to its end, then makes the blob permanent with a named tag. The hash is
// printed last, so a hash on standard output means that both steps succeeded.
Task<int> import_task(api::Store store, std::string file, api::ImportMode mode, bool show) {
  api::ImportPathRequest req{file, mode, b::BlobFormat::Raw, 0};
  auto progress = api::import_path(store, req);
  std::optional<b::TempTag> tag;
  for (;;) {
    auto item = co_await progress.next();
    if (!item) break;
    // The final item is left out because the hash stands for it. With --progress an error item is
    // printed here and again on standard error below.
    if (show && !std::holds_alternative<api::AddDone>(*item)) {
      std::printf("%s\n", progress_text(*item).c_str());
    }
    if (auto* e = std::get_if<b::IoError>(&*item)) {
      std::fprintf(stderr, "error %s\n", e->message().c_str());
      co_return 1;
    }
    // The tag is moved out of the item, which goes away with this turn of the loop. It then lives
    // in this coroutine until create_tag has answered, and the loop goes on until the stream
    // itself ends.
    if (auto* d = std::get_if<api::AddDone>(&*item)) tag.emplace(std::move(d->tag));
  }
  // A stream that ends with neither an error nor a final item leaves no tag, and that counts as a
  // failure.
  if (!tag) {
    std::fprintf(stderr, "error unexpected end of stream\n");
    co_return 1;
  }
  // A named tag keeps the blob.
  auto named = co_await api::create_tag(store, tag->value());
  if (!named) {
    std::fprintf(stderr, "error %s\n", b::display(named.error()).c_str());
    co_return 1;
  }
  std::printf("%s\n", tag->hash().to_hex().c_str());
  co_return 0;
}

int import_command(std::span<const std::string> args) {
  if (args.size() < 2) return probe::usage(kImportUsage);
  api::ImportMode mode = api::ImportMode::Copy;
  bool show = false;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--progress") {
      show = true;
    } else if (args[i] == "--mode" && i + 1 < args.size()) {
      const std::string& m = args[++i];
      if (m == "copy") {
        mode = api::ImportMode::Copy;
      } else if (m == "reference") {
        mode = api::ImportMode::TryReference;
      } else {
        return probe::usage(kImportUsage);
      }
    } else {
      return probe::usage(kImportUsage);
    }
  }
  int status = 0;
  auto s = open_store(args[0], status);
  if (!s) return status;
  // The path is made absolute, so what the store receives does not depend on the working
  // directory.
  std::string file = std::filesystem::absolute(args[1]).string();
  status = s->rt->block_on(import_task(s->store->client(), file, mode, show));
  return close_store(*s, status);
}

// A hash the store does not know is an answer and not an error: it prints "not found" and exits
// with 0. Status 1 means that the query itself failed.
Task<int> status_task(api::Store store, b::Hash h) {
  auto st = co_await api::blob_status(store, h);
  if (!st) {
    std::fprintf(stderr, "error %s\n", st.error().message().c_str());
    co_return 1;
  }
  if (std::holds_alternative<api::BlobNotFound>(*st)) {
    std::printf("not found\n");
  } else if (auto* p = std::get_if<api::BlobPartial>(&*st)) {
    // A partial blob may not have a known size yet, and then "-" is printed. The temporary string
    // lives until printf returns.
    std::printf("partial %s\n", p->size ? std::to_string(*p->size).c_str() : "-");
  } else {
    std::printf("complete %llu\n",
                static_cast<unsigned long long>(std::get<api::BlobComplete>(*st).size));
  }
  co_return 0;
}

int status_command(std::span<const std::string> args) {
  if (args.size() != 2) return probe::usage(kStatusUsage);
  auto h = parse_hash(args[1]);
  if (!h) return probe::fail("not a hash: " + args[1]);
  int status = 0;
  auto s = open_store(args[0], status);
  if (!s) return status;
  status = s->rt->block_on(status_task(s->store->client(), *h));
  return close_store(*s, status);
}

Task<int> export_task(api::Store store, b::Hash h, std::string out) {
  api::ExportPathRequest req{h, b::ExportMode::Copy, out};
  // finish waits for the whole export and gives either the size or the error, so the size is
  // printed after the work is done.
  auto size = co_await api::export_path(store, req).finish();
  if (!size) {
    std::fprintf(stderr, "error %s\n", b::display(size.error()).c_str());
    co_return 1;
  }
  std::printf("%llu\n", static_cast<unsigned long long>(*size));
  co_return 0;
}

int export_command(std::span<const std::string> args) {
  if (args.size() != 3) return probe::usage(kExportUsage);
  auto h = parse_hash(args[1]);
  if (!h) return probe::fail("not a hash: " + args[1]);
  int status = 0;
  auto s = open_store(args[0], status);
  if (!s) return status;
  std::string out = std::filesystem::absolute(args[2]).string();
  status = s->rt->block_on(export_task(s->store->client(), *h, out));
  return close_store(*s, status);
}

Task<int> delete_task(api::Store store, b::Hash h, bool force) {
  std::vector<b::Hash> hashes = {h};
  auto deleted = co_await api::delete_blobs(store, std::move(hashes), force);
  if (!deleted) {
    std::fprintf(stderr, "error %s\n", b::display(deleted.error()).c_str());
    co_return 1;
  }
  // Once synced, the removal is on disk.
  auto synced = co_await api::sync_db(store);
  if (!synced) {
    std::fprintf(stderr, "error %s\n", b::display(synced.error()).c_str());
    co_return 1;
  }
  co_return 0;
}

int delete_command(std::span<const std::string> args) {
  if (args.size() < 2 || args.size() > 3) return probe::usage(kDeleteUsage);
  bool force = false;
  if (args.size() == 3) {
    if (args[2] != "--force") return probe::usage(kDeleteUsage);
    force = true;
  }
  auto h = parse_hash(args[1]);
  if (!h) return probe::fail("not a hash: " + args[1]);
  int status = 0;
  auto s = open_store(args[0], status);
  if (!s) return status;
  status = s->rt->block_on(delete_task(s->store->client(), *h, force));
  return close_store(*s, status);
}

bool write_out(std::span<const std::uint8_t> bytes) {
  // Empty input counts as written without calling fwrite, since data() may be null then. A short
  // count from fwrite gives false.
  return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

// Writes the stored blob as a raw stream: the size, then parents and leaves in the order the store
// sends them. Node numbers and leaf offsets are not written, so a reader has to know the root hash
// and the same ranges, as import_stream_task does.
Task<int> encode_stored(api::Store store, b::Hash h, b::ChunkSet ranges) {
  api::ExportBaoRequest req{h, ranges};
  auto progress = api::export_bao(store, req, 32);
  bool done = false;
  for (;;) {
    auto item = co_await progress.next();
    // The result has three layers: no value is a failed stream, an empty optional is its end, and
    // otherwise there is an item. That is why the tests below dereference twice.
    if (!item) {
      std::fprintf(stderr, "error %s\n", item.error().message().c_str());
      co_return 1;
    }
    if (!*item) break;
    std::vector<std::uint8_t> wire;
    if (auto* s = std::get_if<api::EncodedSize>(&**item)) {
      // The size goes out as eight bytes, lowest first. 5000 is 0x1388 and becomes 88 13 followed
      // by six zero bytes.
      for (int i = 0; i < 8; ++i) wire.push_back(static_cast<std::uint8_t>(s->size >> (8 * i)));
    } else if (auto* p = std::get_if<api::BaoParent>(&**item)) {
      wire.insert(wire.end(), p->left.begin(), p->left.end());
      wire.insert(wire.end(), p->right.begin(), p->right.end());
    } else if (auto* l = std::get_if<api::BaoLeaf>(&**item)) {
      wire.insert(wire.end(), l->data.data(), l->data.data() + l->data.size());
    } else if (auto* e = std::get_if<b::IoError>(&**item)) {
      std::fprintf(stderr, "error %s\n", e->message().c_str());
      co_return 1;
    } else {
      done = true;
      break;
    }
    if (!write_out(wire)) co_return probe::fail("cannot write the stream");
  }
  // A stream without its end is not the blob: never report a shorter one as done.
  if (!done) {
    std::fprintf(stderr, "error unexpected end of stream\n");
    co_return 1;
  }
  std::fflush(stdout);
  co_return 0;
}

// Needs no store: the whole file is read into memory, hashed, and encoded for the given ranges.
// Memory use therefore grows with the file, plus its outboard and the finished stream.
int encode_file(const std::string& path, const b::ChunkSet& ranges) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return probe::fail("cannot open " + path);
  std::vector<std::uint8_t> data;
  std::uint8_t buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
  }
  std::fclose(f);
  auto ob = brennoak::verified::hash_and_outboard(data);
  brennoak::verified::MemoryReadAt d(data), o(ob.outboard);
  auto stream = brennoak::verified::encode_stream(data.size(), ranges, d, o);
  if (!stream) return probe::fail(stream.error().message());
  if (!write_out(*stream)) return probe::fail("cannot write the stream");
  std::fflush(stdout);
  return 0;
}

int encode_command(std::span<const std::string> args) {
  if (args.size() != 2 && args.size() != 3) return probe::usage(kEncodeUsage);
  std::string root = args.size() == 3 ? args[0] : ".";
  // The hash or file is always the last argument but one: index 1 of three, index 0 of two.
  // Without a ROOT argument the current directory is the root.
  const std::string& what = args[args.size() - 2];
  auto ranges = parse_ranges(args.back());
  if (!ranges) return probe::usage(kEncodeUsage);
  auto h = parse_hash(what);
  // With two arguments an existing regular file wins, even if its name looks like a hash. With
  // three, a store was named, so anything but a hash is refused.
  if (!h || (args.size() == 2 && std::filesystem::is_regular_file(what))) {
    if (args.size() == 3) return probe::fail("not a hash: " + what);
    return encode_file(what, *ranges);
  }
  int status = 0;
  auto s = open_store(root, status);
  if (!s) return status;
  status = s->rt->block_on(encode_stored(s->store->client(), *h, *ranges));
  return close_store(*s, status);
}

// Fills out with exactly n bytes from standard input. One read may bring less, as from a pipe: if
// 40 of 64 bytes arrive, the next call asks for the other 24 behind them. On false the rest of the
// buffer holds no input, so the caller must not use it.
bool read_exact(std::vector<std::uint8_t>& out, std::size_t n) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(STDIN_FILENO, out.data() + got, n - got);
    // A read interrupted by a signal has lost nothing and is tried again. Zero means the input has
    // ended, which is a failure because bytes are still missing.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Reads a stream from standard input, lets the decoder check each piece, and passes on to the
// store only what it accepted. Problems are noted in failure instead of returning at once, because
// an import that was opened still has to be closed and its answer awaited.
Task<int> import_stream_task(api::Store store, b::Hash h, b::ChunkSet ranges) {
  brennoak::verified::Digest root;
  std::copy(h.bytes.begin(), h.bytes.end(), root.begin());
  brennoak::verified::StreamDecoder decoder(root, ranges);
  std::optional<api::ImportBaoHandle> handle;
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> failure;
  while (!decoder.finished()) {
    // The decoder dictates the reads: it names the length of the next piece, then takes exactly
    // that many bytes. Reading more would swallow the start of the piece after it.
    std::size_t n = decoder.bytes_needed();
    if (!read_exact(bytes, n)) {
      failure = "the stream ended early";
      break;
    }
    auto item = decoder.next(bytes);
    if (!item) {
      failure = item.error().message();
      break;
    }
    std::optional<api::BaoContentItem> out;
    if (auto* s = std::get_if<brennoak::verified::SizeItem>(&*item)) {
      // The import can be opened only now, since it needs the size that the stream carries. Items
      // sent to the store must therefore come after the size.
      auto opened = co_await api::import_bao(store, h, s->size, 32);
      if (!opened) {
        failure = opened.error().message();
        break;
      }
      handle.emplace(std::move(*opened));
      continue;
    }
    if (auto* p = std::get_if<brennoak::verified::ParentItem>(&*item)) {
      // The decoder's node number is converted to the store's chunk-level numbering; the two
      // hashes pass through as they are.
      out.emplace(api::BaoParent{b::store::chunk_level_node(p->node.value), p->left, p->right});
    } else {
      const auto& l = std::get<brennoak::verified::LeafItem>(*item);
      // The leaf is copied because the item is handed to the store, while the bytes buffer is
      // filled again on the next turn.
      out.emplace(api::BaoLeaf{l.offset, b::Bytes::copy_from(l.data)});
    }
    if (!handle) {
      failure = "a stream without its size";
      break;
    }
    // A false result means that nobody takes items any more. The loop stops, but the answer is
    // still fetched below, and an error given there is reported in place of this text.
    bool sent = co_await handle->items.send(std::move(*out));
    if (!sent) {
      failure = "the store stopped taking the stream";
      break;
    }
  }
  if (!failure) {
    std::uint8_t extra = 0;
    // Asks for one byte more than the decoder needed, so input that continues is noticed. If the
    // writer keeps its end of a pipe open, the command waits here.
    if (::read(STDIN_FILENO, &extra, 1) > 0) failure = "bytes after the end of the stream";
  }
  // Without a handle nothing was sent to the store, so there is no answer to wait for.
  if (!handle) {
    std::fprintf(stderr, "error %s\n", failure ? failure->c_str() : "no stream");
    co_return 1;
  }
  // What verified is kept either way; a cut-off stream still fails the command.
  { auto done = std::move(handle->items); }
  auto answer = co_await handle->answer.recv();
  // An empty result means that the channel closed without an answer; an inner error is the store's
  // own. Both are reported ahead of a failure noted while reading.
  if (!answer || !*answer) {
    std::fprintf(stderr, "error %s\n", answer ? answer->error().message().c_str() : "no answer");
    co_return 1;
  }
  if (failure) {
    std::fprintf(stderr, "error %s\n", failure->c_str());
    co_return 1;
  }
  co_return 0;
}

int import_stream_command(std::span<const std::string> args) {
  if (args.size() != 2 && args.size() != 3) return probe::usage(kImportStreamUsage);
  auto h = parse_hash(args[1]);
  if (!h) return probe::fail("not a hash: " + args[1]);
  // The ranges must be the ones the stream was encoded with, because the decoder works out from
  // them which pieces to expect. Without the argument the stream has to cover the whole blob.
  auto ranges = parse_ranges(args.size() == 3 ? args[2] : "all");
  if (!ranges) return probe::usage(kImportStreamUsage);
  int status = 0;
  auto s = open_store(args[0], status);
  if (!s) return status;
  status = s->rt->block_on(import_stream_task(s->store->client(), *h, *ranges));
  return close_store(*s, status);
}

// These register under fsstore and not as commands of their own, so the word given here is the one
// that follows "fsstore".
probe::FsstoreSubcommand import_registration{"import", kImportUsage, import_command};
probe::FsstoreSubcommand status_registration{"status", kStatusUsage, status_command};
probe::FsstoreSubcommand export_registration{"export", kExportUsage, export_command};
probe::FsstoreSubcommand delete_registration{"delete", kDeleteUsage, delete_command};
probe::FsstoreSubcommand encode_registration{"encode", kEncodeUsage, encode_command};
probe::FsstoreSubcommand import_stream_registration{"import-stream", kImportStreamUsage,
                                                    import_stream_command};

}  // namespace
