/*
 * Hands commands to the store's channel, renders requests and commands as debug text, and encodes
 * requests as length-prefixed frames. Debug text takes two steps: a value becomes a tree of Form
 * nodes, then render() prints that tree on one line or expanded. Encoding runs one field writer
 * twice, first into a Counter to learn the length, then into a Writer that appends to a
 * FrameBuffer, so the length can be checked and written ahead of the body. The order of the
 * alternatives in Request is part of the encoding, because each body starts with the variant
 * index.
 */
#include "blobs/api/proto.h"

#include <bit>
#include <cstring>

#include "blobs/util/varint.h"

namespace brennoak::blobs::api {

std::string_view to_string(ImportMode mode) {
  return mode == ImportMode::TryReference ? "TryReference" : "Copy";
}

// Success means only that the channel took the command; the answer arrives through the channels
// the command carries. The command is moved from, so the caller cannot send it again after a
// failure.
runtime::Task<std::expected<void, RpcError>> Store::send(Command command) {
  bool sent = co_await tx_.send(std::move(command));
  if (!sent) co_return std::unexpected(RpcError::send_closed());
  co_return std::expected<void, RpcError>{};
}

// ---- Debug forms ----

namespace {

// A named field of a record. Not a std::pair: clang with libstdc++ 12 cannot check a pair's
// constructors while the Form it holds is still incomplete.
struct Field;

// One node of the debug tree. k decides which members count: an Atom's name is its finished text,
// a Struct uses name and fields, a Tuple name and values, a List values alone.
struct Form {
  enum class K { Atom, Struct, Tuple, List } k = K::Atom;
  std::string name;
  std::vector<Field> fields;
  std::vector<Form> values;

  // The factories are only declared here. Their bodies build vectors of Field, which need Field to
  // be complete, so they are defined after it.
  static Form atom(std::string text);
  static Form tuple(std::string name, std::vector<Form> v);
  static Form list(std::vector<Form> v);
  static Form record(std::string name, std::vector<std::pair<std::string, Form>> f);
};

struct Field {
  std::string first;
  Form second;
};

Form Form::atom(std::string text) { return Form{K::Atom, std::move(text), {}, {}}; }
Form Form::tuple(std::string name, std::vector<Form> v) { return Form{K::Tuple, std::move(name), {}, std::move(v)}; }
Form Form::list(std::vector<Form> v) { return Form{K::List, "", {}, std::move(v)}; }
// Takes pairs so that callers can write nested braces, and moves them into Field. The order given
// is the order printed.
Form Form::record(std::string name, std::vector<std::pair<std::string, Form>> f) {
  std::vector<Field> fields;
  fields.reserve(f.size());
  for (auto& [field, value] : f) fields.push_back(Field{std::move(field), std::move(value)});
  return Form{K::Struct, std::move(name), std::move(fields), {}};
}

// Appends f to out, calling itself for nested forms. indent is the column of the line on which f
// starts: children go four columns deeper and the closing mark returns to indent. A Scope tuple
// holding 7 prints as Scope(7) when compact; expanded, it is "Scope(", then "7," indented by four,
// then ")" on a line of its own.
void render(const Form& f, bool expanded, int indent, std::string& out) {
  std::string pad(static_cast<std::size_t>(indent), ' ');
  std::string inner(static_cast<std::size_t>(indent + 4), ' ');
  switch (f.k) {
    case Form::K::Atom:
      out += f.name;
      return;
    case Form::K::Struct:
      out += f.name;
      // A record without fields is its bare name in both modes, with no braces.
      if (f.fields.empty()) return;
      if (!expanded) {
        out += " { ";
        for (std::size_t i = 0; i < f.fields.size(); ++i) {
          if (i) out += ", ";
          out += f.fields[i].first + ": ";
          render(f.fields[i].second, false, indent, out);
        }
        out += " }";
      } else {
        out += " {\n";
        for (const auto& [name, value] : f.fields) {
          out += inner + name + ": ";
          render(value, true, indent + 4, out);
          // The expanded form ends every entry with a comma, the last one included, while the
          // compact form only puts commas between entries.
          out += ",\n";
        }
        out += pad + "}";
      }
      return;
    case Form::K::Tuple:
    case Form::K::List: {
      bool is_list = f.k == Form::K::List;
      out += is_list ? "[" : f.name + "(";
      const char* close = is_list ? "]" : ")";
      // An empty list or tuple takes the compact path even when expanded, so it prints as [] or ()
      // and not over two lines.
      if (!expanded || f.values.empty()) {
        for (std::size_t i = 0; i < f.values.size(); ++i) {
          if (i) out += ", ";
          render(f.values[i], false, indent, out);
        }
      } else {
        out += "\n";
        for (const auto& v : f.values) {
          out += inner;
          render(v, true, indent + 4, out);
          out += ",\n";
        }
        out += pad;
      }
      out += close;
      return;
    }
  }
}

std::string render(const Form& f, bool expanded) {
  std::string out;
  render(f, expanded, 0, out);
  return out;
}

Form hash_form(const Hash& h) { return Form::tuple("Hash", {Form::atom(h.to_hex())}); }
// The empty name leaves bare parentheses around hash and format. The hash is plain hex here,
// without the Hash(...) that hash_form() puts around it.
Form haf_form(const HashAndFormat& v) {
  return Form::tuple("", {Form::atom(v.hash.to_hex()), Form::atom(std::string(to_string(v.format)))});
}
Form tag_form(const Tag& t) { return Form::tuple("Tag", {Form::atom(t.to_string())}); }
Form opt_tag_form(const std::optional<Tag>& t) {
  return t ? Form::tuple("Some", {tag_form(*t)}) : Form::atom("None");
}
// Scope 0 is the global scope and prints as Global; any other number prints wrapped, so 7 gives
// Scope(7).
Form scope_form(std::uint64_t s) {
  return s == 0 ? Form::atom("Global") : Form::tuple("Scope", {Form::atom(std::to_string(s))});
}
Form bool_form(bool b) { return Form::atom(b ? "true" : "false"); }
Form num_form(std::uint64_t n) { return Form::atom(std::to_string(n)); }
// Quotes and backslashes get a backslash in front, so the closing quote can be told from one
// inside the path: a"b prints as "a\"b". Other bytes are copied unchanged.
Form path_form(const std::string& p) {
  std::string out = "\"";
  for (char c : p) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return Form::atom(out + "\"");
}
Form ranges_form(const ChunkSet& r) { return Form::atom(r.to_string()); }

// The branch is chosen at compile time from the type held in the variant. The final else takes
// whatever type has no branch of its own and names it ClearProtectedRequest, so a new request type
// needs a branch here or it will be printed under that name.
Form request_form(const Request& request) {
  return std::visit(
      [](const auto& r) -> Form {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, ListRequest>) return Form::atom("ListRequest");
        else if constexpr (std::is_same_v<T, BatchRequest>) return Form::atom("BatchRequest");
        else if constexpr (std::is_same_v<T, BlobDeleteRequest>) {
          std::vector<Form> hs;
          for (const auto& h : r.hashes) hs.push_back(hash_form(h));
          return Form::record("BlobDeleteRequest", {{"hashes", Form::list(std::move(hs))}, {"force", bool_form(r.force)}});
        } else if constexpr (std::is_same_v<T, ImportBaoRequest>) {
          return Form::record("ImportBaoRequest", {{"hash", hash_form(r.hash)}, {"size", num_form(r.size)}});
        } else if constexpr (std::is_same_v<T, ExportBaoRequest>) {
          return Form::record("ExportBaoRequest", {{"hash", hash_form(r.hash)}, {"ranges", ranges_form(r.ranges)}});
        } else if constexpr (std::is_same_v<T, ExportRangesRequest>) {
          return Form::record("ExportRangesRequest", {{"hash", hash_form(r.hash)}, {"ranges", ranges_form(r.ranges)}});
        } else if constexpr (std::is_same_v<T, ObserveRequest>) {
          return Form::record("ObserveRequest", {{"hash", hash_form(r.hash)}});
        } else if constexpr (std::is_same_v<T, BlobStatusRequest>) {
          return Form::record("BlobStatusRequest", {{"hash", hash_form(r.hash)}});
        } else if constexpr (std::is_same_v<T, ImportBytes>) {
          // Shows the number of bytes and not the bytes themselves: a five-byte blob prints as
          // data: 5, and the text does not grow with the content.
          return Form::record("ImportBytes", {{"data", num_form(r.data.size())},
                                              {"format", Form::atom(std::string(to_string(r.format)))},
                                              {"scope", scope_form(r.scope)}});
        } else if constexpr (std::is_same_v<T, ImportByteStreamRequest>) {
          return Form::record("ImportByteStreamRequest", {{"format", Form::atom(std::string(to_string(r.format)))},
                                                          {"scope", scope_form(r.scope)}});
        } else if constexpr (std::is_same_v<T, ImportPathRequest>) {
          return Form::record("ImportPathRequest", {{"path", path_form(r.path)},
                                                    {"mode", Form::atom(std::string(to_string(r.mode)))},
                                                    {"format", Form::atom(std::string(to_string(r.format)))},
                                                    {"scope", scope_form(r.scope)}});
        } else if constexpr (std::is_same_v<T, ExportPathRequest>) {
          return Form::record("ExportPathRequest", {{"hash", hash_form(r.hash)},
                                                    {"mode", Form::atom(std::string(to_string(r.mode)))},
                                                    {"target", path_form(r.target)}});
        } else if constexpr (std::is_same_v<T, ListTagsRequest>) {
          return Form::record("ListTagsRequest", {{"hash_seq", bool_form(r.hash_seq)}, {"raw", bool_form(r.raw)},
                                                  {"from", opt_tag_form(r.from)}, {"to", opt_tag_form(r.to)}});
        } else if constexpr (std::is_same_v<T, SetTagRequest>) {
          return Form::record("SetTagRequest", {{"name", tag_form(r.name)}, {"value", haf_form(r.value)}});
        } else if constexpr (std::is_same_v<T, DeleteTagsRequest>) {
          return Form::record("DeleteTagsRequest", {{"from", opt_tag_form(r.from)}, {"to", opt_tag_form(r.to)}});
        } else if constexpr (std::is_same_v<T, RenameTagRequest>) {
          return Form::record("RenameTagRequest", {{"from", tag_form(r.from)}, {"to", tag_form(r.to)}});
        } else if constexpr (std::is_same_v<T, CreateTagRequest>) {
          return Form::record("CreateTagRequest", {{"value", haf_form(r.value)}});
        } else if constexpr (std::is_same_v<T, ListTempTagsRequest>) return Form::atom("ListTempTagsRequest");
        else if constexpr (std::is_same_v<T, CreateTempTagRequest>) {
          return Form::record("CreateTempTagRequest", {{"scope", scope_form(r.scope)}, {"value", haf_form(r.value)}});
        } else if constexpr (std::is_same_v<T, SyncDbRequest>) return Form::atom("SyncDbRequest");
        else if constexpr (std::is_same_v<T, WaitIdleRequest>) return Form::atom("WaitIdleRequest");
        else if constexpr (std::is_same_v<T, ShutdownRequest>) return Form::atom("ShutdownRequest");
        else return Form::atom("ClearProtectedRequest");
      },
      request);
}

// These overloads let debug_string() treat tx and rx alike whatever channel a command has. A
// one-shot channel prints as the bare word, with no counts.
template <class T>
Form channel_form(const Oneshot<T>&) {
  return Form::atom(kInProcWord);
}
// The counts are read while the form is built, so the text is a snapshot: avail may already differ
// when it is read.
template <class T>
Form channel_form(const ItemSender<T>& s) {
  return Form::record(kInProcWord, {{"avail", num_form(s.available())}, {"cap", num_form(s.capacity())}});
}
template <class T>
Form channel_form(const ItemReceiver<T>& r) {
  return Form::record(kInProcWord, {{"avail", num_form(r.available())}, {"cap", num_form(r.capacity())}});
}
// Fills the receiver's place for commands that have none, so the printed tuple keeps its three
// parts.
inline Form channel_form(const NoReceiver&) { return Form::atom("NoReceiver"); }

}  // namespace

// Copies the request out of the command and leaves the command whole, channels included, so it can
// still be sent.
Request request_of(const Command& command) {
  return std::visit([](const auto& msg) -> Request { return msg.inner; }, command);
}

std::string debug_string(const Request& request, bool expanded) {
  return render(request_form(request), expanded);
}

std::string debug_string(const Command& command, bool expanded) {
  Form f = std::visit(
      [](const auto& msg) {
        // An unnamed tuple of request, sender side and receiver side, in that order. The inner
        // request is copied into a Request because request_form() visits the variant.
        return Form::tuple("", {request_form(Request(msg.inner)), channel_form(msg.tx), channel_form(msg.rx)});
      },
      command);
  return render(f, expanded);
}

// The compact result has the shape Store { client: Client(Local(...), Marker<...>) }, where Local
// holds the command channel's free and total places at the moment of the call.
std::string Store::debug_string(bool expanded) const {
  Form sender = Form::record(kInProcWord, {{"avail", num_form(tx_.available())}, {"cap", num_form(tx_.capacity())}});
  Form client = Form::tuple("Client", {Form::tuple("Local", {sender}),
                                       Form::atom(std::string("Marker<") + kRequestTypeName + ">")});
  return render(Form::record("Store", {{"client", client}}), expanded);
}

// ---- Encoding ----

void FrameBuffer::append(const std::uint8_t* data, std::size_t n) {
  // An empty piece may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n == 0) return;
  // Bytes stay inline for as long as the total fits, an exact fit included. Once heap_ is set this
  // path is closed for good, because the earlier bytes now live on the heap.
  if (!heap_ && size_ + n <= inline_.size()) {
    std::memcpy(inline_.data() + size_, data, n);
    size_ += n;
    return;
  }
  if (!heap_) {
    // The storage is rounded up to a power of two and the inline bytes are copied over first, so
    // the frame stays in one piece. If 100 bytes are held and 200 more no longer fit inline, 300
    // rounds up to 512.
    heap_.emplace(std::bit_ceil(size_ + n));
    std::memcpy(heap_->data(), inline_.data(), size_);
  } else if (size_ + n > heap_->size()) {
    // heap_->size() is the storage and size_ the part in use. As the storage is already a power of
    // two, outgrowing it at least doubles it, which keeps reallocations few over many small
    // appends. data must not point into this buffer, since a resize may move it.
    heap_->resize(std::bit_ceil(size_ + n));
  }
  std::memcpy(heap_->data() + size_, data, n);
  size_ += n;
}

namespace {

// Writes the fields of a request; a sink that only counts (size pass) or one that appends.
struct Counter {
  std::size_t n = 0;
  void bytes(const std::uint8_t*, std::size_t len) { n += len; }
  // Must agree with what put_varint() produces for the same value; otherwise the length written in
  // front of the frame would not match its body.
  void varint(std::uint64_t v) { n += varint_size(v); }
};
struct Writer {
  FrameBuffer& out;
  void bytes(const std::uint8_t* p, std::size_t len) { out.append(p, len); }
  void varint(std::uint64_t v) {
    // put_varint() fills a vector, so the encoded number passes through a temporary before it
    // reaches the frame.
    std::vector<std::uint8_t> tmp;
    put_varint(tmp, v);
    out.append(tmp.data(), tmp.size());
  }
};

// Reduces each field type to the sink's two operations, raw bytes and varints. Counter and Writer
// both sit beneath it, so a layout change made here reaches the size pass and the writing pass
// together.
template <class Sink>
struct FieldWriter {
  Sink& s;
  void u64(std::uint64_t v) { s.varint(v); }
  void boolean(bool b) {
    std::uint8_t v = b ? 1 : 0;
    s.bytes(&v, 1);
  }
  // For choices between two values: one byte, 1 when the caller's test holds. The callers test for
  // HashSeq or TryReference, so the other value is written as 0.
  void index1(bool is_one) { boolean(is_one); }
  // A hash has a fixed length, so its 32 bytes go out with no length in front.
  void hash(const Hash& h) { s.bytes(h.bytes.data(), 32); }
  // Variable data is preceded by its length as a varint: three bytes become the number 3 and then
  // the bytes. Empty data is just the number 0.
  void bytes(const std::uint8_t* p, std::size_t n) {
    s.varint(n);
    s.bytes(p, n);
  }
  void text(const std::string& t) { bytes(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()); }
  void tag(const Tag& t) { bytes(t.bytes().data(), t.size()); }
  // A presence byte comes first, so an absent tag is a single 0 and differs from an empty tag,
  // which is 1 followed by length 0.
  void opt_tag(const std::optional<Tag>& t) {
    boolean(t.has_value());
    if (t) tag(*t);
  }
  void haf(const HashAndFormat& v) {
    hash(v.hash);
    index1(v.format == BlobFormat::HashSeq);
  }
  // The number of boundaries, then each boundary as its full value and not as a distance from the
  // one before: boundaries 0 and 16 are written as 2, 0, 16.
  void set(const ChunkSet& c) {
    s.varint(c.boundaries().size());
    for (auto b : c.boundaries()) s.varint(b);
  }
};

// Writes one request body to either sink. The order of the calls in each branch is the encoded
// layout, so reordering them changes the format even though both passes still agree. Types without
// a branch, such as SyncDbRequest, consist of their index alone.
template <class Sink>
std::expected<void, RpcError> write_fields(Sink& sink, const Request& request) {
  FieldWriter<Sink> w{sink};
  // The index tells the request types apart in the encoding. Inserting or reordering alternatives
  // in Request changes the numbers of those that follow.
  w.u64(request.index());
  return std::visit(
      [&](const auto& r) -> std::expected<void, RpcError> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, BlobDeleteRequest>) {
          w.u64(r.hashes.size());
          for (const auto& h : r.hashes) w.hash(h);
          w.boolean(r.force);
        } else if constexpr (std::is_same_v<T, ImportBaoRequest>) {
          w.hash(r.hash);
          w.u64(r.size);
        } else if constexpr (std::is_same_v<T, ExportBaoRequest> || std::is_same_v<T, ExportRangesRequest>) {
          w.hash(r.hash);
          w.set(r.ranges);
        } else if constexpr (std::is_same_v<T, ObserveRequest> || std::is_same_v<T, BlobStatusRequest>) {
          w.hash(r.hash);
        } else if constexpr (std::is_same_v<T, ImportBytes>) {
          w.bytes(r.data.data(), r.data.size());
          w.index1(r.format == BlobFormat::HashSeq);
          w.u64(r.scope);
        } else if constexpr (std::is_same_v<T, ImportByteStreamRequest>) {
          w.index1(r.format == BlobFormat::HashSeq);
          w.u64(r.scope);
        } else if constexpr (std::is_same_v<T, ImportPathRequest>) {
          // A path that is not UTF-8 cannot be encoded as text. The size pass meets this check
          // first, so the request is refused before anything reaches the frame buffer.
          if (!is_utf8(r.path)) return std::unexpected(RpcError::serialize_failed());
          w.text(r.path);
          w.index1(r.mode == ImportMode::TryReference);
          w.index1(r.format == BlobFormat::HashSeq);
          w.u64(r.scope);
        } else if constexpr (std::is_same_v<T, ExportPathRequest>) {
          if (!is_utf8(r.target)) return std::unexpected(RpcError::serialize_failed());
          w.hash(r.hash);
          w.index1(r.mode == ExportMode::TryReference);
          w.text(r.target);
        } else if constexpr (std::is_same_v<T, ListTagsRequest>) {
          w.boolean(r.hash_seq);
          w.boolean(r.raw);
          w.opt_tag(r.from);
          w.opt_tag(r.to);
        } else if constexpr (std::is_same_v<T, SetTagRequest>) {
          w.tag(r.name);
          w.haf(r.value);
        } else if constexpr (std::is_same_v<T, DeleteTagsRequest>) {
          w.opt_tag(r.from);
          w.opt_tag(r.to);
        } else if constexpr (std::is_same_v<T, RenameTagRequest>) {
          w.tag(r.from);
          w.tag(r.to);
        } else if constexpr (std::is_same_v<T, CreateTagRequest>) {
          w.haf(r.value);
        } else if constexpr (std::is_same_v<T, CreateTempTagRequest>) {
          w.u64(r.scope);
          w.haf(r.value);
        }
        return {};
      },
      request);
}

}  // namespace

// Runs the field writer over a Counter, so nothing is stored. The result is the body length
// without the length prefix. Where small varints take one byte, a Raw ImportBytes of three bytes
// in scope 0 counts 1 for the index, 1 + 3 for the data, 1 for the format and 1 for the scope: 7.
std::expected<std::size_t, RpcError> request_encoded_size(const Request& request) {
  Counter c;
  if (auto r = write_fields(c, request); !r) return std::unexpected(r.error());
  return c.n;
}

// Appends one frame, the body length and then the body, after whatever out already holds. Both
// failures found before the Writer is made, a request that cannot be encoded and one that is too
// large, leave out unchanged.
std::expected<void, RpcError> serialize_request(FrameBuffer& out, const Request& request) {
  auto n = request_encoded_size(request);
  if (!n) return std::unexpected(n.error());
  // The limit applies to the body without its prefix, and a body of exactly kMaxMessageSize still
  // passes.
  if (*n > kMaxMessageSize) return std::unexpected(RpcError::too_large());
  Writer w{out};
  w.varint(*n);
  // The same request has just been through the size pass, so the UTF-8 checks give the same result
  // again and the body has the length announced above.
  return write_fields(w, request);
}

}  // namespace brennoak::blobs::api
